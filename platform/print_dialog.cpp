// The desktop's print dialog: GTK 3's print dialog, run modally on the main
// thread. GTK is loaded at its first use; its own display connection leaves
// the window layer's alone, and the process locale is left as it is.
#include "platform/lazy_lib.h"
#include "platform/print.h"

#include <gdk/gdkx.h>
#include <gtk/gtkunixprint.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace
{

void (*dialog_hook)(void *dialog) = nullptr;
int gtk_state = 0;    // 0 not tried, 1 running, -1 unavailable
bool gtk_x11 = false; // on an X display (dialogs can be owned by X windows)

bool gtk_start(bool on_x11)
{
    if (gtk_state == 0) {
        gtk_state = -1;
        // No reaching for an accessibility bus the desktop may lack.
        setenv("NO_AT_BRIDGE", "1", 0);
        if (lazy_library_load(&lazy_lib_gtk)) {
            // GTK would set the locale of the whole process, number formats
            // included.
            gtk_disable_setlocale();
            // Over the window's own X display when there is one, so that the
            // dialog can be owned by the window.
            if (on_x11) gdk_set_allowed_backends("x11");
            if (gtk_init_check(nullptr, nullptr)) {
                gtk_state = 1;
                gtk_x11 = GDK_IS_X11_DISPLAY(gdk_display_get_default());
            }
        }
    }
    return gtk_state == 1;
}

gboolean call_hook(gpointer widget)
{
    if (dialog_hook) dialog_hook(widget);
    return FALSE;
}
// Once the dialog's run has begun (it maps the dialog before it listens).
void on_map(GtkWidget *widget, gpointer)
{
    if (dialog_hook) g_idle_add(call_hook, widget);
}

std::string file_of_uri(const char *uri)
{
    if (!uri) return std::string();
    gchar *name = g_filename_from_uri(uri, nullptr, nullptr);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

// The page range as one span: the first page of the first range to the last
// of the last (GTK counts from 0).
void read_range(GtkPrintSettings *settings, pp_settings *out)
{
    out->from_page = out->to_page = 0;
    if (gtk_print_settings_get_print_pages(settings) != GTK_PRINT_PAGES_RANGES) return;
    gint n = 0;
    GtkPageRange *ranges = gtk_print_settings_get_page_ranges(settings, &n);
    int32_t from = INT32_MAX, to = 0;
    for (gint i = 0; i < n; i++) {
        from = std::min(from, int32_t(std::max(0, ranges[i].start)) + 1);
        to = std::max(to, int32_t(std::max(ranges[i].start, ranges[i].end)) + 1);
    }
    g_free(ranges);
    if (n > 0) out->from_page = from, out->to_page = to;
}

// The dialog's answer; false when it names nothing this layer can print to.
bool read_answer(GtkPrintUnixDialog *dialog, pp_settings *out)
{
    GtkPrinter *printer = gtk_print_unix_dialog_get_selected_printer(dialog);
    GtkPrintSettings *settings = gtk_print_unix_dialog_get_settings(dialog);
    GtkPageSetup *setup = gtk_print_unix_dialog_get_page_setup(dialog);
    if (!printer || !settings || !setup) {
        if (settings) g_object_unref(settings);
        return false;
    }
    pp_settings s = *out;
    if (gtk_printer_is_virtual(printer)) {
        s.printer.clear();
        // Print to a file: the file the dialog chose, else the one offered.
        const std::string chosen =
            file_of_uri(gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_URI));
        if (!chosen.empty()) s.file = chosen;
    } else {
        s.printer = gtk_printer_get_name(printer);
        s.file.clear();
    }
    s.copies = std::clamp(int32_t(gtk_print_settings_get_n_copies(settings)), 1, 9999);
    read_range(settings, &s);
    const int32_t rx = gtk_print_settings_get_resolution_x(settings),
                  ry = gtk_print_settings_get_resolution_y(settings);
    if (rx >= 1 && rx <= 9600 && ry >= 1 && ry <= 9600) s.dpi_x = rx, s.dpi_y = ry;
    // The sheet and its margins as printed (GTK turns them with the orientation).
    s.page_width_mm = gtk_page_setup_get_paper_width(setup, GTK_UNIT_MM);
    s.page_height_mm = gtk_page_setup_get_paper_height(setup, GTK_UNIT_MM);
    s.margin_mm[0] = gtk_page_setup_get_left_margin(setup, GTK_UNIT_MM);
    s.margin_mm[1] = gtk_page_setup_get_top_margin(setup, GTK_UNIT_MM);
    s.margin_mm[2] = gtk_page_setup_get_right_margin(setup, GTK_UNIT_MM);
    s.margin_mm[3] = gtk_page_setup_get_bottom_margin(setup, GTK_UNIT_MM);
    static const int32_t orientations[] = {3, 4, 6, 5}; // GTK's order
    const int o = int(gtk_page_setup_get_orientation(setup));
    s.orientation = o >= 0 && o < 4 ? orientations[o] : 3;
    g_object_unref(settings);
    const bool sheet =
        s.page_width_mm > 0 && s.page_height_mm > 0 && s.page_width_mm < 10000 && s.page_height_mm < 10000;
    bool margins = true;
    for (double m : s.margin_mm) margins = margins && m >= 0;
    if (!margins || s.margin_mm[0] + s.margin_mm[2] >= s.page_width_mm ||
        s.margin_mm[1] + s.margin_mm[3] >= s.page_height_mm)
        std::fill(std::begin(s.margin_mm), std::end(s.margin_mm), 0.0);
    if (!sheet || (s.file.empty() && !pp_valid_destination(s.printer))) return false;
    *out = s;
    return true;
}

} // namespace

void pp_set_dialog_hook(void (*hook)(void *dialog))
{
    dialog_hook = hook;
}

pp_dialog_answer pp_dialog_show(pp_settings *io, uint64_t owner, int32_t pages)
{
    if (!io || !gtk_start(owner != 0)) return PP_DIALOG_UNAVAILABLE;
    GtkWidget *widget = gtk_print_unix_dialog_new(g_dgettext("gtk30", "Print"), nullptr);
    auto *dialog = reinterpret_cast<GtkPrintUnixDialog *>(widget);
    // The script prints the copies and the range itself; it draws with
    // cairo into PDF pages, and prints no selection.
    gtk_print_unix_dialog_set_manual_capabilities(
        dialog, GtkPrintCapabilities(GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_GENERATE_PDF));
    gtk_print_unix_dialog_set_support_selection(dialog, FALSE);
    gtk_print_unix_dialog_set_current_page(dialog, -1);
    gtk_print_unix_dialog_set_embed_page_setup(dialog, TRUE);
    GtkPrintSettings *settings = gtk_print_settings_new();
    // The printer offered: the settings' one, else GTK's file printer
    // (named in the user's language).
    if (!io->printer.empty())
        gtk_print_settings_set_printer(settings, io->printer.c_str());
    else if (!io->file.empty())
        gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
    gtk_print_settings_set_n_copies(settings, std::max(1, io->copies));
    // Pages 1 to pages (GTK's page numbers count from 0).
    if (pages > 0)
        gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_PAGE_RANGES,
                               ("0-" + std::to_string(pages - 1)).c_str());
    // The file offered (an absolute path): the dialog shows its name.
    gchar *uri = io->file.empty() ? nullptr : g_filename_to_uri(io->file.c_str(), nullptr, nullptr);
    if (uri) {
        gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
        gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    }
    g_free(uri);
    gtk_print_unix_dialog_set_settings(dialog, settings);
    g_object_unref(settings);
    g_signal_connect_data(widget, "map", G_CALLBACK(on_map), nullptr, nullptr, GConnectFlags(0));
    if (owner && gtk_x11) {
        // Owned by the application's window: kept above it by the desktop.
        GdkWindow *foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), Window(owner));
        gtk_widget_realize(widget);
        if (foreign) {
            gdk_window_set_transient_for(gtk_widget_get_window(widget), foreign);
            g_object_unref(foreign);
        }
    }
    const gint response = gtk_dialog_run(reinterpret_cast<GtkDialog *>(widget));
    pp_dialog_answer answer = PP_DIALOG_CANCELLED;
    if (response == GTK_RESPONSE_OK && read_answer(dialog, io)) answer = PP_DIALOG_CONFIRMED;
    gtk_widget_destroy(widget);
    // The dialog leaves the screen before the window draws again.
    while (gtk_events_pending()) gtk_main_iteration();
    return answer;
}
