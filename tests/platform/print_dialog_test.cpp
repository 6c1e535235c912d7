// The desktop's print dialog on an X server of the test's own (Xvfb): it is
// shown (mapped), a cancel is answered as cancelled and leaves the settings
// alone, and a confirm with the file printer answers with the file, the
// copies and the sheet the dialog holds. Without a display there is no dialog.
#include "platform/print.h"
#include "platform/window.h"

#include "support/xvfb_server.h"

#include <gtest/gtest.h>
#include "support/test_files.h"
#include <gtk/gtkunixprint.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

int mapped = 0;
int polls = 0;
bool choose = false; // change the dialog's choices before printing

void answer_cancel(void *dialog)
{
    mapped++;
    gtk_dialog_response(static_cast<GtkDialog *>(dialog), GTK_RESPONSE_CANCEL);
}

// Print once the dialog has chosen a printer (GTK lists them as its
// backends report them); cancel when none comes.
gboolean press_print(gpointer dialog)
{
    auto *d = static_cast<GtkPrintUnixDialog *>(dialog);
    if (gtk_print_unix_dialog_get_selected_printer(d) && ++polls > 2) {
        if (choose) {
            // As a user would: three copies of pages 2 and 4 to 5 (GTK's
            // page numbers count from 0).
            GtkPrintSettings *settings = gtk_print_unix_dialog_get_settings(d);
            gtk_print_settings_set_n_copies(settings, 3);
            gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_PRINT_PAGES, "ranges");
            gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_PAGE_RANGES, "1,3-4");
            gtk_print_unix_dialog_set_settings(d, settings);
            g_object_unref(settings);
            choose = false;
            polls = 0;
            return TRUE;
        }
        gtk_dialog_response(static_cast<GtkDialog *>(dialog), GTK_RESPONSE_OK);
        return FALSE;
    }
    if (polls < 400) return TRUE;
    gtk_dialog_response(static_cast<GtkDialog *>(dialog), GTK_RESPONSE_CANCEL);
    return FALSE;
}
void answer_print(void *dialog)
{
    mapped++;
    g_timeout_add(25, press_print, dialog);
}

TEST(PrintDialog, WithoutADisplayThereIsNone)
{
    // In a process of its own, before GTK started in this one.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        pp_settings s = pp_file_settings("/nowhere.pdf");
        _exit(pp_dialog_show(&s, 0, 1) == PP_DIALOG_UNAVAILABLE && s.file == "/nowhere.pdf" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class PrintDialogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char name[] = "/tmp/print_dialog_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        server = std::make_unique<xvfb_server>(dir + "/xvfb.log");
        if (server->display.empty()) GTEST_SKIP() << "Xvfb could not start";
        setenv("DISPLAY", server->display.c_str(), 1);
        setenv("LANGUAGE", "C", 1);
    }
    void TearDown() override
    {
        pp_set_dialog_hook(nullptr);
        server.reset();
        test_folder_remove(dir);
    }
    std::unique_ptr<xvfb_server> server;
    std::string dir;
};

TEST_F(PrintDialogTest, ShownCancelledAndConfirmedOverTheWindow)
{
    // GTK starts once per process: every answer is asked of one display,
    // with the dialogs owned by the window layer's window.
    ASSERT_TRUE(pw_init(PW_DRIVER_X11));
    const pw_window_params params{u"Tesmor Viewer", 0, 0, 320, 200, true, false, false, false};
    pw_window *window = pw_window_create(&params);
    ASSERT_NE(window, nullptr);
    pw_window_show(window, PW_SHOW_NORMAL);
    const uint64_t owner = pw_window_native_id(window);
    ASSERT_NE(owner, 0u);

    pp_settings s = pp_file_settings(dir + "/Report.pdf");
    s.copies = 2;
    pp_set_dialog_hook(answer_cancel);
    ASSERT_EQ(pp_dialog_show(&s, owner, 4), PP_DIALOG_CANCELLED);
    EXPECT_EQ(mapped, 1) << "the dialog was shown";
    EXPECT_EQ(s.file, dir + "/Report.pdf") << "a cancel changes nothing";
    EXPECT_EQ(s.copies, 2);

    // Printed to the file the dialog offers: the documents folder's name.
    pp_set_dialog_hook(answer_print);
    ASSERT_EQ(pp_dialog_show(&s, owner, 4), PP_DIALOG_CONFIRMED) << "polled " << polls;
    EXPECT_EQ(mapped, 2);
    EXPECT_EQ(s.printer, "");
    EXPECT_EQ(s.file, dir + "/Report.pdf");
    EXPECT_EQ(s.copies, 2);
    EXPECT_EQ(s.from_page, 0) << "all pages";
    EXPECT_EQ(s.orientation, 3);
    EXPECT_GT(s.page_width_mm, 200);
    EXPECT_LT(s.page_width_mm, s.page_height_mm);
    for (double m : s.margin_mm) EXPECT_GE(m, 0);
    EXPECT_GT(s.dpi_x, 0);

    // The choices made in the dialog are the answer.
    choose = true;
    ASSERT_EQ(pp_dialog_show(&s, owner, 6), PP_DIALOG_CONFIRMED) << "polled " << polls;
    EXPECT_EQ(mapped, 3);
    EXPECT_EQ(s.copies, 3);
    EXPECT_EQ(s.from_page, 2);
    EXPECT_EQ(s.to_page, 5);

    // The window layer's own connection still carries its events.
    int marker = 0;
    ASSERT_TRUE(pw_post_app_message(7, &marker));
    bool heard = false;
    for (int i = 0; i < 200 && !heard; i++) {
        pw_event e;
        while (pw_poll(&e))
            heard = heard || (e.kind == PW_EVENT_APP && e.app_code == 7 && e.app_data == &marker);
        if (!heard) usleep(10000);
    }
    EXPECT_TRUE(heard);
    EXPECT_EQ(pw_window_native_id(window), owner);
    pw_window_destroy(window);
    pw_shutdown();
}

} // namespace
