// The printer class over the print layer and the tiled renderer.
#include "host/classes/printer_class.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "host/classes/system_class.h"
#include "host/window.h"
#include "platform/print.h"
#include "platform/window.h"
#include "render/context.h"
#include "render/tiled.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace
{

// The printer and the rectangle a tiled render is drawing into.
struct printer_band_target {
    // Null except during printer_render, which is how printer_band tells that no render is under
    // way.
    printer_object *printer;
    // Page coordinates are 64-bit because printer_band multiplies them by row and column counts
    // before dividing.
    int64_t x, y, width, height;
    int64_t source_width, source_height;
} band_target;

bool fits(int64_t v)
{
    return v >= INT32_MIN && v <= INT32_MAX;
}

// One band (rows counted from the output's bottom). Its edges on the page
// come from the rows above it, so neighbouring bands meet without a gap.
int printer_band(int32_t first, int32_t first_row, int32_t width, int32_t rows, const uint8_t *pixels)
{
    const printer_band_target &t = band_target;
    if (!t.printer || !t.printer->job || t.source_width < 1 || t.source_height < 1) return 0;
    // Bands count rows from the bottom and the page from the top, so the position is turned round.
    // With 1000 source rows drawn 500 high at y 0, the band of rows 0 to 399 has 600 above it and
    // covers 300 to 500; rows 400 to 799 cover 100 to 300 and meet it exactly.
    const int64_t above = t.source_height - first_row - rows;
    const int64_t y0 = t.y + above * t.height / t.source_height;
    const int64_t y1 = t.y + (above + rows) * t.height / t.source_height;
    // Both edges are scaled from the column numbers, instead of scaling the width by itself, so
    // rounding leaves no gap between neighbours.
    const int64_t x0 = t.x + int64_t(first) * t.width / t.source_width;
    const int64_t x1 = t.x + (int64_t(first) + width) * t.width / t.source_width;
    // A band that shrinks to nothing on the page, or whose place does not fit the 32-bit drawing
    // call, is skipped and the render goes on.
    if (y1 <= y0 || x1 <= x0 || !fits(x0) || !fits(y0) || !fits(x1 - x0) || !fits(y1 - y0)) return 0;
    pp_draw_bgr(t.printer->job, int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0), pixels, width,
                rows);
    return 0;
}

void printer_drop_job(printer_object *p)
{
    pp_job_free(p->job);
    // Clearing the pointer makes later page calls fail cleanly and keeps the job from being freed
    // twice.
    p->job = nullptr;
}

// A PDF in the documents folder named after the document, not yet taken
// ("Report.pdf", else "Report (2).pdf", ...); "" without a documents folder.
std::string printer_default_file(const std::string &title)
{
    const std::string folder = system_documents_folder();
    if (folder.empty()) return std::string();
    std::string name;
    for (unsigned char c : title) {
        // The limit is 96 bytes, but the loop stops only at the start of a character. A three-byte
        // character begun at 95 bytes is finished, giving 98.
        if (name.size() >= 96 && (c & 0xC0) != 0x80) break; // whole characters only
        // Control characters and slashes become underscores, so "a/b" turns into "a_b" and cannot
        // name another folder. The unsigned loop variable matters: as signed values, the bytes of
        // non-ASCII characters would fall below the space and be replaced.
        name += c < ' ' || c == 0x7F || c == '/' ? '_' : char(c);
    }
    while (!name.empty() && (name[0] == '.' || name[0] == ' ')) name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // A title made of nothing but dots and spaces has been trimmed away by now.
    if (name.empty()) name = "print";
    for (int n = 1; n < 1000; n++) {
        const std::string path =
            folder + "/" + name + (n == 1 ? std::string() : " (" + std::to_string(n) + ")") + ".pdf";
        struct stat st;
        // lstat sees a symbolic link itself, so a link whose target is missing still counts as
        // taken.
        if (lstat(path.c_str(), &st) != 0) return path;
    }
    // With all 999 names taken the answer is the same as without a folder, and printer_dialog then
    // has no file to fall back on.
    return std::string();
}

// The dialog of the desktop can be shown: the window is on a display.
bool printer_on_desktop()
{
    const std::string driver = pw_driver();
    return window_global && window_global->handle && (driver == "x11" || driver == "wayland");
}

// A string property (counted references, shared with the machine).
void printer_set_text(wstring **field, const std::string &text)
{
    // An empty text is stored as null rather than as an empty string.
    system_set_string(field, text.empty() ? nullptr : to_utf16(text).c_str());
}

} // namespace

bool printer_dialog(printer_object *p)
{
    if (!p) return false;
    const std::u16string title = system_global ? wstring_chars(system_global->window_title) : u"";
    // What the dialog starts with: the default printer's settings, or
    // without a printer a PDF file in the documents folder.
    pp_settings s{};
    const bool have_printer = pp_dialog(&s);
    if (!have_printer) s = pp_file_settings(printer_default_file(to_utf8(title)));
    pw_cursor_show(true);
    // printer_on_desktop has checked window_global and its handle, so they are used only after it
    // says yes.
    const pp_dialog_answer answer =
        printer_on_desktop() ? pp_dialog_show(&s, pw_window_native_id(window_global->handle), p->pages)
                             : PP_DIALOG_UNAVAILABLE;
    pw_cursor_show(false);
    // Without a dialog the starting settings are the answer.
    const bool confirmed = answer == PP_DIALOG_CONFIRMED ||
                           (answer == PP_DIALOG_UNAVAILABLE && (have_printer || !s.file.empty()));
    // The job of an earlier dialog ends here rather than being lost.
    printer_drop_job(p);
    // The job is made from the settings as the dialog left them. Without a dialog this needs a
    // default printer or a file name; a cancelled dialog makes no job.
    pp_job *job = confirmed ? pp_job_new(&s) : nullptr;
    if (!job) {
        // The zeroed counts tell the script there is nothing to print. The other properties keep
        // their values from an earlier dialog.
        p->copies = p->from_page = p->to_page = 0;
        return false;
    }
    p->job = job;
    // This string is owned by the printer alone and is not a registered property, so it is freed
    // directly, unlike name and device, which go through printer_set_text.
    wstring_free(p->document_title);
    p->document_title = wstring_from_wide(title.c_str());
    printer_set_text(&p->name, s.printer);
    // printer_start_doc later passes this as the output file; it is null when the settings name
    // none.
    printer_set_text(&p->device, s.file);
    p->horizontal_dpi = s.dpi_x;
    p->vertical_dpi = s.dpi_y;
    p->page_width = pp_page_width(job);
    p->page_height = pp_page_height(job);
    int32_t x = 0, y = 0, printable_width = 0, printable_height = 0;
    pp_printable(job, &x, &y, &printable_width, &printable_height);
    p->margin_left = x;
    p->margin_top = y;
    // The right and bottom margins are what remains: a page 2550 wide with a left margin of 75 and
    // 2400 printable leaves 75.
    p->margin_right = p->page_width - p->margin_left - printable_width;
    p->margin_bottom = p->page_height - p->margin_top - printable_height;
    p->copies = s.copies;
    if (s.from_page > 0) {
        p->from_page = s.from_page;
        p->to_page = s.to_page;
        if (p->pages > 0) {
            // The last page is limited first, so that the first can be held against the corrected
            // value: with 5 pages, a range of 8 to 9 becomes 5 to 5. When pages is 0 the range is
            // taken as given.
            if (p->to_page > p->pages) p->to_page = p->pages;
            if (p->from_page > p->to_page) p->from_page = p->to_page;
        }
    } else {
        // Without a chosen range the whole document is meant, so to_page is 0 if the script has
        // not set pages.
        p->from_page = 1;
        p->to_page = p->pages;
    }
    return true;
}

void printer_kill_doc(printer_object *p)
{
    if (p && p->job) printer_drop_job(p);
}

bool printer_start_doc(printer_object *p)
{
    if (!p || !p->job) return false;
    // Opens the document and its first page together, so a script calls new_page only from the
    // second page on. A failure drops the job, and printing again needs a new dialog.
    if (pp_start_doc(p->job, to_utf8(p->document_title), to_utf8(p->device)) && pp_start_page(p->job))
        return true;
    printer_kill_doc(p);
    return false;
}

bool printer_new_page(printer_object *p)
{
    if (!p || !p->job) return false;
    // The current page has to be closed before the next is opened; failure of either step abandons
    // the document.
    if (pp_end_page(p->job) && pp_start_page(p->job)) return true;
    printer_kill_doc(p);
    return false;
}

bool printer_end_doc(printer_object *p)
{
    if (!p || !p->job) return false;
    // The document is ended only if its last page closed properly. The job is freed in both cases,
    // so each document needs its own dialog call.
    const bool ok = pp_end_page(p->job) && pp_end_doc(p->job);
    printer_drop_job(p);
    return ok;
}

bool printer_render(printer_object *p, object_header *object, int32_t x, int32_t y, int32_t width,
                    int32_t height, int32_t source_width, int32_t source_height)
{
    render_context *rc = render_global;
    window_record *w = window_global;
    // Without an object, the whole tree under the system object is rendered.
    object_header *root = object ? object : system_global ? &system_global->header : nullptr;
    if (!p || !rc || !root || source_width < 1 || source_width > INT32_MAX - 3) return false;
    // Rounds up to a multiple of 4, so 801 becomes 804; the limit of INT32_MAX - 3 above keeps the
    // addition from overflowing. printer_band divides by the rounded width, so the image still
    // fills the requested width on the page.
    source_width = (source_width + 3) & ~3;
    tiled_render_job job{};
    tiled_job_set_tile_size(&job, 512, 512, 10);
    tiled_job_set_output_size(&job, source_width, source_height);
    tiled_job_set_band_callback(&job, printer_band);

    // The render borrows the live window record and render context, so everything changed below
    // has to be put back before returning.
    const int32_t saved_width = w ? w->width : 0, saved_height = w ? w->height : 0;
    const render_rect saved_viewport = rc->viewport;
    const uint32_t saved_clear = rc->clear_color;
    // Measured against the window's real width, so it must be computed before that width is
    // replaced: 1600 columns for an 800-wide window give 2.0.
    const float scale = saved_width > 0 ? float(source_width) / float(saved_width) : 1.0f;
    rc->scale_x = rc->scale_y = scale;
    if (w) {
        // While the tiles are drawn, the window record reports the size the script set on the
        // printer, 800 by 600 by default.
        w->width = p->window_width;
        w->height = p->window_height;
    }
    render_set_clear_color(0xFFFFFFFFu);
    // The band callback has no parameter for its own data, so the target is passed through this
    // shared variable. It must be set before the render starts, and one render at a time can use
    // it.
    band_target = {p, x, y, width, height, source_width, source_height};
    const bool rendered = visobj_render_tiled(&job, root, float(p->window_width), float(p->window_height));
    // Cleared at once, so that printer_band holds no pointer to the printer after the render.
    band_target = {};
    render_set_clear_color(saved_clear);
    rc->scale_x = rc->scale_y = 1.0f;
    if (w) {
        w->width = saved_width;
        w->height = saved_height;
    }
    render_set_viewport_rect(&saved_viewport);
    return rendered;
}

// ---- The class ----

namespace
{

printer_object *printer_pop_self()
{
    object_header *o = vm_pop_object();
    // A dead object gives null. The functions called with this result check for null themselves,
    // so the natives need no test of their own.
    return object_is_live(o) ? object_as<printer_object>(o, PRINTER_TYPE_ID) : nullptr;
}

void printer_native_dialog()
{
    vm_push_uint8(printer_dialog(printer_pop_self()) ? 1 : 0);
}
void printer_native_start_doc()
{
    vm_push_uint8(printer_start_doc(printer_pop_self()) ? 1 : 0);
}
void printer_native_new_page()
{
    vm_push_uint8(printer_new_page(printer_pop_self()) ? 1 : 0);
}
void printer_native_end_doc()
{
    vm_push_uint8(printer_end_doc(printer_pop_self()) ? 1 : 0);
}
void printer_native_kill_doc()
{
    printer_kill_doc(printer_pop_self());
}

void printer_native_render()
{
    // The arguments come off in reverse of their registered order. Separate declarators are
    // evaluated left to right; popping inside the call's argument list would leave the order open.
    const int32_t source_height = vm_pop_int32(), source_width = vm_pop_int32();
    const int32_t height = vm_pop_int32(), width = vm_pop_int32(), y = vm_pop_int32(), x = vm_pop_int32();
    object_header *object = vm_pop_object();
    printer_object *p = printer_pop_self();
    // Tested after everything is popped, so the stack stays balanced. A dead object cancels the
    // render, whereas a null one means the whole tree.
    if (object && !object_is_live(object)) return;
    printer_render(p, object, x, y, width, height, source_width, source_height);
}

void printer_released(object_header *o)
{
    if (!object_is_a(o, PRINTER_TYPE_ID)) return;
    auto *p = reinterpret_cast<printer_object *>(o);
    // Destroying a printer in the middle of a document drops its job without ending the document.
    // The job and document_title are not registered properties, so they are released here.
    printer_drop_job(p);
    wstring_free(p->document_title);
    p->document_title = nullptr;
}

} // namespace

void register_printer_class()
{
    const int32_t P = PRINTER_TYPE_ID;
    register_class(P, int32_t(sizeof(printer_object)), atom_intern_name("printer"), nullptr);
    set_parent_class(P, TYPE_OBJECT);
#define PRINTER_FIELD(f) int32_t(offsetof(printer_object, f))
    // The values that printer_dialog fills in are mostly registered as transient, while the
    // margins below are ordinary properties.
    register_transient_property("name", P, PRINTER_FIELD(name), TYPE_STRING, nullptr, nullptr);
    register_transient_property("pages", P, PRINTER_FIELD(pages), TYPE_INT32, nullptr, 0);
    register_property("window_width", P, PRINTER_FIELD(window_width), TYPE_INT32, nullptr, 800);
    register_property("window_height", P, PRINTER_FIELD(window_height), TYPE_INT32, nullptr, 600);
    register_transient_property("copies", P, PRINTER_FIELD(copies), TYPE_INT32, nullptr, 1);
    register_transient_property("from_page", P, PRINTER_FIELD(from_page), TYPE_INT32, nullptr, 0);
    register_transient_property("to_page", P, PRINTER_FIELD(to_page), TYPE_INT32, nullptr, 0);
    register_transient_property("device", P, PRINTER_FIELD(device), TYPE_STRING, nullptr, nullptr);
    register_property("doc_name", P, PRINTER_FIELD(doc_name), TYPE_STRING, nullptr, nullptr);
    register_transient_property("horizontal_dpi", P, PRINTER_FIELD(horizontal_dpi), TYPE_INT32, nullptr, 72);
    register_transient_property("vertical_dpi", P, PRINTER_FIELD(vertical_dpi), TYPE_INT32, nullptr, 72);
    register_property("margin_bottom", P, PRINTER_FIELD(margin_bottom), TYPE_INT32, nullptr, 0);
    register_property("margin_left", P, PRINTER_FIELD(margin_left), TYPE_INT32, nullptr, 0);
    register_property("margin_right", P, PRINTER_FIELD(margin_right), TYPE_INT32, nullptr, 0);
    register_property("margin_top", P, PRINTER_FIELD(margin_top), TYPE_INT32, nullptr, 0);
    register_property("orientation", P, PRINTER_FIELD(orientation), TYPE_UINT8, nullptr, 0);
    register_transient_property("page_width", P, PRINTER_FIELD(page_width), TYPE_INT32, nullptr, 0);
    register_transient_property("page_height", P, PRINTER_FIELD(page_height), TYPE_INT32, nullptr, 0);
#undef PRINTER_FIELD
    register_method("dialog", printer_native_dialog, 1, TYPE_BOOL, 1, P);
    register_method("start_doc", printer_native_start_doc, 1, TYPE_BOOL, 1, P);
    register_method("new_page", printer_native_new_page, 1, TYPE_BOOL, 1, P);
    register_method("end_doc", printer_native_end_doc, 1, TYPE_BOOL, 1, P);
    register_method("kill_doc", printer_native_kill_doc, 0, 1, P);
    // The order here must match the pops in printer_native_render: printer, object, x, y, width,
    // height, then the source size.
    register_method("render", printer_native_render, 0, 8, P, TYPE_OBJECT, TYPE_INT32, TYPE_INT32, TYPE_INT32,
                    TYPE_INT32, TYPE_INT32, TYPE_INT32);
    object_add_destroy_hook_for(PRINTER_TYPE_ID, printer_released);
}
