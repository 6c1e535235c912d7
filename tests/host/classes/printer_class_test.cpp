// Printing: the print clients' output read into settings, the dialog over
// fake clients (a printer, none, and no clients at all) with margins from a
// fake margin source, the document steps and their failures, a PDF file in
// the documents folder without a print system, and an object tree printed
// to PDF whose first page, rasterised by pdftoppm, shows the scene's pixels
// where they were put.
#include "host/classes/printer_class.h"

#include "app/classes.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/vm.h"
#include "host/classes/system_class.h"
#include "host/window.h"
#include "imaging/image.h"
#include "imaging/imagefile.h"
#include "platform/print.h"
#include "platform/spawn.h"
#include "platform/window.h"
#include "render/context.h"
#include "render/device.h"
#include "render/image.h"
#include "render/opengl/gl_device.h"
#include "render/scene.h"
#include "render/texture.h"
#include "support/offscreen_gl.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// The stream is a temporary, so the script is flushed and closed at the end of that statement,
// before chmod makes it executable. Writing to an existing path replaces the script, which lets a
// test change a client between two dialogs.
void write_program(const std::string &path, const std::string &body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0700);
}

TEST(PrintSettings, ClientOutputIsReadIntoSettings)
{
    // The name is taken after the colon, so a translated label works as well as the English one,
    // and a line without a colon yields an empty name. A name starting with a dash is refused
    // because lp would read it as an option.
    EXPECT_EQ(pp_parse_default_destination("system default destination: Office_Laser\n"), "Office_Laser");
    EXPECT_EQ(pp_parse_default_destination("Standardziel des Systems: Farbe-2\n"), "Farbe-2");
    EXPECT_EQ(pp_parse_default_destination("no system default destination\n"), "");
    EXPECT_EQ(pp_parse_default_destination("system default destination: -o evil\n"), "");
    EXPECT_EQ(pp_parse_default_destination(""), "");
    // A carriage return before the newline is dropped and the last line counts without a newline.
    // Blank lines and names with a leading dash, a space or a slash are skipped without ending the
    // list.
    EXPECT_EQ(pp_parse_destinations("one\r\ntwo\n\n-x\nbad name\nthree/x\nfour"),
              (std::vector<std::string>{"one", "two", "four"}));
    // A name of 200 characters is refused, yet the line after it is still read.
    EXPECT_EQ(pp_parse_destinations(std::string(200, 'a') + "\nok\n"), (std::vector<std::string>{"ok"}));

    struct row {
        const char *text;
        // For from and to, 0 means that the options gave no page range. Of several ranges the
        // first counts: 2-5,7 gives 2 and 5, and a single page 4 gives 4 and 4.
        int32_t copies, from, to, dpi_x, dpi_y;
        // Millimetres after any quarter turn: 8.5 by 11 inches is 215.9 by 279.4, and a 100 by 150
        // sheet with orientation 4 is expected as 150 by 100, while orientation 6 leaves A3 at 297
        // by 420. The resolution of 118 dots per centimetre is 118 * 2.54 = 299.72, rounded to 300
        // dpi.
        double width, height;
        int32_t orientation;
    } rows[] = {
        {"", 1, 0, 0, 300, 300, 210, 297, 3},
        {"copies=3 media=na_letter_8.5x11in printer-resolution=600dpi", 3, 0, 0, 600, 600, 215.9, 279.4, 3},
        {"media=iso_a5_148x210mm,tray-2 Resolution=300x600dpi page-ranges=2-5,7", 1, 2, 5, 300, 600, 148, 210,
         3},
        {"PageSize=Legal printer-info='Big \\'one\\' here' page-ranges=4", 1, 4, 4, 300, 300, 215.9, 355.6,
         3},
        {"media=Custom.100x150mm orientation-requested=4 printer-resolution=118dpcm", 1, 0, 0, 300, 300, 150,
         100, 4},
        {"media=A3 orientation-requested=6", 1, 0, 0, 300, 300, 297, 420, 6},
        // Out of range or unreadable values keep what was there.
        {"copies=0 copies=1.5 copies=x page-ranges=5-2 printer-resolution=0dpi Resolution=99999dpi "
         "media=huge orientation-requested=7 "
         "media=iso_x_0x10mm media=custom_1x99999mm",
         1, 0, 0, 300, 300, 210, 297, 3},
        {"'unterminated=quote copies=7", 1, 0, 0, 300, 300, 210, 297, 3},
        {"=5 copies copies=\"12\"", 12, 0, 0, 300, 300, 210, 297, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        // Fresh settings for each row, so a value the text does not mention, or gives wrongly, is
        // compared with the default and not with what an earlier row left.
        pp_settings s = pp_file_settings("");
        pp_parse_options(r.text, &s);
        EXPECT_EQ(s.copies, r.copies);
        EXPECT_EQ(s.from_page, r.from);
        EXPECT_EQ(s.to_page, r.to);
        EXPECT_EQ(s.dpi_x, r.dpi_x);
        EXPECT_EQ(s.dpi_y, r.dpi_y);
        EXPECT_DOUBLE_EQ(s.page_width_mm, r.width);
        EXPECT_DOUBLE_EQ(s.page_height_mm, r.height);
        EXPECT_EQ(s.orientation, r.orientation);
    }
}

TEST(PrintSettings, MarginsTurnWithTheSheet)
{
    // Left, top, right, bottom of the upright sheet.
    const double upright[4] = {1, 2, 3, 4};
    // Orientations 4 and 5 are quarter turns in opposite directions and 6 is a half turn. With 4
    // the upright bottom margin (4) becomes the left one and the upright left margin (1) becomes
    // the top one. The unknown value 0 leaves the margins as they are.
    struct row {
        int32_t orientation;
        double left, top, right, bottom;
    } rows[] = {{3, 1, 2, 3, 4}, {4, 4, 1, 2, 3}, {5, 2, 3, 4, 1}, {6, 3, 4, 1, 2}, {0, 1, 2, 3, 4}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.orientation);
        // Left uninitialised, so the function has to write all four values, even when nothing is
        // turned.
        double out[4];
        pp_turn_margins(r.orientation, upright, out);
        EXPECT_EQ(out[0], r.left);
        EXPECT_EQ(out[1], r.top);
        EXPECT_EQ(out[2], r.right);
        EXPECT_EQ(out[3], r.bottom);
    }
}

// A margin source standing in for the print system: margins for one
// printer, and the sheet it was asked about.
struct fake_margins {
    // Millimetres in the order left, top, right, bottom, for the upright sheet.
    double margins[4] = {0, 0, 0, 0};
    std::string printer;
    double width = 0, height = 0;
} fake;
// The question is recorded before the name is checked, so a test can see what was asked even when
// the answer is no. On false margins_mm is left untouched.
bool fake_margin_source(const std::string &printer, double width_mm, double height_mm, double margins_mm[4])
{
    fake.printer = printer;
    fake.width = width_mm;
    fake.height = height_mm;
    if (printer != "Office_Laser") return false;
    std::copy(fake.margins, fake.margins + 4, margins_mm);
    return true;
}

// A folder of fake print clients on the PATH, and the temporary folder
// where the PDF is made.
class PrinterTest : public ::testing::Test
{
  protected:
    // The derived fixture inherits this, so a run of both suites registers the classes twice in
    // one process.
    static void SetUpTestSuite() { register_all_classes(); }
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/printer_test_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        fs::create_directories(dir + "/bin");
        fs::create_directories(dir + "/tmp");
        // The values are copied into strings before the first setenv, because changing the
        // environment may invalidate pointers that getenv returned.
        const char *path = getenv("PATH"), *tmp = getenv("TMPDIR"), *home = getenv("HOME");
        saved_home = home ? home : "";
        saved_path = path ? path : "";
        saved_tmp = tmp ? tmp : "";
        // The fake clients come first and hide installed ones of the same name. The system folders
        // stay behind them because the fake lp needs cp and the tests look up the PDF tools there.
        setenv("PATH", (dir + "/bin:/usr/bin:/bin").c_str(), 1);
        // A private temporary folder lets temporary_files_left tell this test's leftovers from
        // those of other processes.
        setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
        // The cast relies on the object header being the first member of printer_object; TearDown
        // hands that same header back to object_free.
        printer = reinterpret_cast<printer_object *>(object_create(PRINTER_TYPE_ID));
    }
    void TearDown() override
    {
        // Freed while the folder still exists, since freeing a printer drops its open document and
        // the temporary file with it. The pointer is null when a test has already freed the
        // printer.
        if (printer) object_free(&printer->header);
        // The margin source is set for the whole process, so a later test would otherwise get the
        // fake's margins.
        pp_set_margin_source(nullptr);
        setenv("PATH", saved_path.c_str(), 1);
        setenv("HOME", saved_home.c_str(), 1);
        unsetenv("XDG_DOCUMENTS_DIR");
        if (saved_tmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", saved_tmp.c_str(), 1);
        fs::remove_all(dir);
    }
    // lpstat answers with the printer, lpoptions with its settings, lp
    // keeps its arguments and the file it was given (and fails with lp_status).
    void install_printer(const std::string &options, int lp_status = 0)
    {
        // Answers the two questions the dialog may put: -d for the default destination and -e for
        // the list of names. Any other argument prints nothing.
        write_program(dir + "/bin/lpstat",
                      "case \"$1\" in -d) echo 'system default destination: Office_Laser';; "
                      "-e) echo Office_Laser;; esac\n");
        // The options stand between double quotes in the script, so they must not contain a double
        // quote or a dollar sign. Asked about any other printer, the script prints nothing and
        // fails.
        write_program(dir + "/bin/lpoptions",
                      "[ \"$1\" = -p ] && [ \"$2\" = Office_Laser ] && echo \"" + options + "\"\n");
        // The arguments are written one to a line. The loop leaves the last argument, the file to
        // print, in a variable, and that file is copied because the job removes its temporary one.
        // The copy is made even when lp_status makes the script fail.
        write_program(dir + "/bin/lp",
                      "printf '%s\\n' \"$@\" > " + dir + "/lp.args\nfor a; do last=$a; done\ncp \"$last\" " +
                          dir + "/out.pdf\necho 'request id is Office_Laser-1 (1 file(s))'\nexit " +
                          std::to_string(lp_status) + "\n");
    }
    bool temporary_files_left() { return !fs::is_empty(dir + "/tmp"); }

    std::string dir, saved_path, saved_tmp, saved_home;
    printer_object *printer = nullptr;
};

TEST_F(PrinterTest, DefaultsAreThoseOfTheClass)
{
    EXPECT_EQ(printer->window_width, 800);
    EXPECT_EQ(printer->window_height, 600);
    EXPECT_EQ(printer->copies, 1);
    EXPECT_EQ(printer->horizontal_dpi, 72);
    EXPECT_EQ(printer->vertical_dpi, 72);
    EXPECT_EQ(printer->pages, 0);
    EXPECT_EQ(printer->page_width, 0);
    // A job comes into being with a successful dialog, not with the object.
    EXPECT_EQ(printer->job, nullptr);
}

TEST_F(PrinterTest, WithoutAPrinterOrDocumentsFolderTheDialogAnswersAsCancelled)
{
    // Both ways to a documents folder are closed: the variable is unset and HOME names a folder
    // that does not exist. Otherwise the dialog would fall back to a PDF file and succeed.
    unsetenv("XDG_DOCUMENTS_DIR");
    setenv("HOME", (dir + "/no home").c_str(), 1);
    struct row {
        const char *what;
        const char *lpstat; // null: no clients at all
    } rows[] = {
        {"no clients installed", nullptr},
        {"no destination", "exit 1\n"},
        {"a destination lp could misread", "echo '-d'\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Removes the script of the row before, so that the first row runs with none at all.
        fs::remove(dir + "/bin/lpstat");
        if (r.lpstat) write_program(dir + "/bin/lpstat", r.lpstat);
        // The shortened PATH stays in force for the later rows as well. Their scripts still run,
        // because the interpreter is named by its full path and echo and exit are built into the
        // shell.
        if (!r.lpstat) setenv("PATH", (dir + "/bin").c_str(), 1);
        // Values other than zero, so the zeros expected below prove that a refused dialog clears
        // the properties instead of leaving them alone.
        printer->copies = 4;
        printer->from_page = 2;
        printer->to_page = 3;
        EXPECT_FALSE(printer_dialog(printer));
        EXPECT_EQ(printer->copies, 0);
        EXPECT_EQ(printer->from_page, 0);
        EXPECT_EQ(printer->to_page, 0);
        EXPECT_EQ(printer->job, nullptr);
        // Without a job the steps do nothing and kill_doc is harmless.
        EXPECT_FALSE(printer_start_doc(printer));
        EXPECT_FALSE(printer_new_page(printer));
        EXPECT_FALSE(printer_end_doc(printer));
        printer_kill_doc(printer);
        printer_kill_doc(nullptr);
        EXPECT_FALSE(fs::exists(dir + "/lp.args"));
    }
}

TEST_F(PrinterTest, TheDialogFillsThePropertiesFromThePrintersSettings)
{
    pp_set_margin_source(fake_margin_source);
    // Left 1/4 inch, top 1/2, right 1/8, bottom 1 inch of the upright sheet.
    fake.margins[0] = 6.35, fake.margins[1] = 12.7, fake.margins[2] = 3.175, fake.margins[3] = 25.4;
    struct row {
        // With a known page count the range is filled in and clipped: no range gives 1 to 5, and
        // 4-9 becomes 4 to 5. A count of 0 means it is unknown, and the last page then stays 0.
        int32_t pages;
        const char *options;
        int32_t from, to;
        int32_t width, height, left, top, right, bottom;
    } rows[] = {
        {5, "", 1, 5, 1224, 1584, 36, 72, 18, 144},
        {5, " page-ranges=2-3", 2, 3, 1224, 1584, 36, 72, 18, 144},
        {5, " page-ranges=4-9", 4, 5, 1224, 1584, 36, 72, 18, 144},
        {0, "", 1, 0, 1224, 1584, 36, 72, 18, 144},
        // Landscape: the upright bottom is printed on the left.
        {0, " orientation-requested=4", 1, 0, 1584, 1224, 144, 36, 72, 18},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.options);
        // The extra options begin with a space, which separates them from the resolution before
        // them.
        install_printer(std::string("copies=2 media=na_letter_8.5x11in printer-resolution=144dpi") +
                        r.options);
        printer->pages = r.pages;
        // Runs again in every row although the job of the row before was not started; the new
        // dialog takes its place.
        ASSERT_TRUE(printer_dialog(printer));
        EXPECT_NE(printer->job, nullptr);
        EXPECT_EQ(to_utf8(printer->name), "Office_Laser");
        // The device holds a path when the document goes to a file, so it is empty for a real
        // printer.
        EXPECT_EQ(to_utf8(printer->device), "");
        EXPECT_EQ(printer->copies, 2);
        EXPECT_EQ(printer->from_page, r.from);
        EXPECT_EQ(printer->to_page, r.to);
        EXPECT_EQ(printer->horizontal_dpi, 144);
        EXPECT_EQ(printer->vertical_dpi, 144);
        EXPECT_EQ(printer->page_width, r.width);
        EXPECT_EQ(printer->page_height, r.height);
        EXPECT_EQ(printer->margin_left, r.left);
        EXPECT_EQ(printer->margin_top, r.top);
        EXPECT_EQ(printer->margin_right, r.right);
        EXPECT_EQ(printer->margin_bottom, r.bottom);
        // The print system is asked about the sheet as the printer holds it.
        EXPECT_EQ(fake.printer, "Office_Laser");
        EXPECT_DOUBLE_EQ(fake.width, 215.9);
        EXPECT_DOUBLE_EQ(fake.height, 279.4);
    }
    // Margins that leave nothing of the sheet, or lie outside it, are not
    // believed.
    install_printer("media=na_letter_8.5x11in printer-resolution=144dpi");
    // The first set takes 110 + 110 = 220 mm of a sheet 215.9 wide, the second has a negative top,
    // and the third takes 200 + 80 = 280 mm of 279.4. One bad side or pair discards all four
    // margins but leaves the page size alone.
    for (auto margins : {std::array<double, 4>{110, 0, 110, 0}, {0, -1, 0, 0}, {0, 200, 0, 80}}) {
        std::copy(margins.begin(), margins.end(), fake.margins);
        ASSERT_TRUE(printer_dialog(printer));
        EXPECT_EQ(printer->margin_left + printer->margin_top + printer->margin_right + printer->margin_bottom,
                  0);
        EXPECT_EQ(printer->page_width, 1224);
    }
}

TEST_F(PrinterTest, WithoutAPrintSystemTheDocumentIsAPdfInTheDocumentsFolder)
{
    const std::string documents = dir + "/Documents";
    fs::create_directories(documents);
    setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);
    // Looked up before PATH shrinks to the fake folder, where it could not be found any more.
    const std::string pdfinfo = spawn_find_program("pdfinfo");
    setenv("PATH", (dir + "/bin").c_str(), 1); // no print clients
    // The slash cannot stand in a file name and becomes an underscore there, while the title
    // inside the PDF keeps it.
    system_set_string(&system_global->window_title, u"Quarterly/report");
    ASSERT_TRUE(printer_dialog(printer));
    EXPECT_EQ(printer->copies, 1);
    EXPECT_EQ(to_utf8(printer->name), "");
    EXPECT_EQ(to_utf8(printer->device), documents + "/Quarterly_report.pdf");
    EXPECT_EQ(printer->horizontal_dpi, 300);
    // A4 at 300 dpi: 210 / 25.4 * 300 = 2480.3 and 297 / 25.4 * 300 = 3507.9, each rounded to the
    // nearest pixel.
    EXPECT_EQ(printer->page_width, 2480);
    EXPECT_EQ(printer->page_height, 3508);
    EXPECT_EQ(printer->margin_left + printer->margin_top + printer->margin_right + printer->margin_bottom, 0)
        << "a file has no unprintable edges";
    ASSERT_TRUE(printer_start_doc(printer));
    EXPECT_FALSE(fs::exists(documents + "/Quarterly_report.pdf")) << "the file appears whole at the end";
    // Starting the document opens the first page already, so one call here gives the two pages
    // that pdfinfo reports.
    ASSERT_TRUE(printer_new_page(printer));
    ASSERT_TRUE(printer_end_doc(printer));
    std::string info;
    ASSERT_EQ(spawn_capture(pdfinfo, {documents + "/Quarterly_report.pdf"}, &info, true), 0);
    EXPECT_NE(info.find("Title:           Quarterly/report\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Pages:           2\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Page size:       595.276 x 841.89 pts (A4)"), std::string::npos) << info;

    // The next one does not overwrite it; a job killed leaves nothing.
    ASSERT_TRUE(printer_dialog(printer));
    EXPECT_EQ(to_utf8(printer->device), documents + "/Quarterly_report (2).pdf");
    ASSERT_TRUE(printer_start_doc(printer));
    printer_kill_doc(printer);
    // Counts every entry of the folder, so a half-written file under some other name would be
    // noticed too.
    EXPECT_EQ(std::distance(fs::directory_iterator(documents), fs::directory_iterator()), 1);

    // The script names the file; one that cannot be made fails the step.
    ASSERT_TRUE(printer_dialog(printer));
    // The path is read when the document starts, so a script may replace the dialog's suggestion
    // up to that point.
    system_set_string(&printer->device, to_utf16(dir + "/mine.pdf").c_str());
    ASSERT_TRUE(printer_start_doc(printer));
    ASSERT_TRUE(printer_end_doc(printer));
    EXPECT_EQ(read_file(dir + "/mine.pdf", "").substr(0, 5), "%PDF-");
    ASSERT_TRUE(printer_dialog(printer));
    system_set_string(&printer->device, to_utf16(dir + "/no folder/x.pdf").c_str());
    // The reason goes to stderr while the caller gets just false, so both are checked, along with
    // the job being gone.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(printer_start_doc(printer));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printer->job, nullptr);
    EXPECT_NE(log.find("Unable to write"), std::string::npos) << log;
    // The title is shared by the whole process and TearDown does not touch it, so the test sets it
    // again itself.
    system_set_string(&system_global->window_title, u"Tesmor Viewer");
}

TEST_F(PrinterTest, DocumentStepsSendThePdfAndFailuresAbortTheJob)
{
    // The clients must be in place before the dialog, which is what runs them.
    install_printer("media=iso_a4_210x297mm printer-resolution=72dpi");
    ASSERT_TRUE(printer_dialog(printer));
    ASSERT_TRUE(printer_start_doc(printer));
    // The document is collected in a temporary file until it is sent, so the folder is not empty
    // while a document is open.
    EXPECT_TRUE(temporary_files_left());
    EXPECT_FALSE(printer_start_doc(printer)) << "a document is open already";
    EXPECT_EQ(printer->job, nullptr) << "the failure aborted the job";
    EXPECT_FALSE(temporary_files_left());
    EXPECT_FALSE(fs::exists(dir + "/lp.args"));

    // The document is named after the window's title when the dialog ran.
    system_set_string(&system_global->window_title, u"Quarterly -report");
    ASSERT_TRUE(printer_dialog(printer));
    // Changed between the dialog and the start of the document, to show that the title given to lp
    // was taken by the dialog.
    system_set_string(&system_global->window_title, u"Tesmor Viewer");
    ASSERT_TRUE(printer_start_doc(printer));
    ASSERT_TRUE(printer_new_page(printer));
    ASSERT_TRUE(printer_new_page(printer));
    ASSERT_TRUE(printer_end_doc(printer));
    EXPECT_EQ(printer->job, nullptr);
    EXPECT_FALSE(temporary_files_left());
    const std::string args = read_file(dir + "/lp.args", "");
    // The temporary file's name cannot be predicted, so the comparison stops before the first
    // argument that begins with a slash, which is its path.
    EXPECT_EQ(args.substr(0, args.find("\n/")), "-d\nOffice_Laser\n-t\nQuarterly -report");
    std::string info;
    ASSERT_EQ(spawn_capture(spawn_find_program("pdfinfo"), {dir + "/out.pdf"}, &info, true), 0);
    // The page opened by the start plus two new ones.
    EXPECT_NE(info.find("Pages:           3\n"), std::string::npos) << info;
    // 595.276 is 210 / 25.4 * 72. The file's sheet thus follows the millimetres and not the whole
    // pixels, which at 72 dpi would give 595.
    EXPECT_NE(info.find("Page size:       595.276 x 841.89 pts (A4)"), std::string::npos) << info;

    // lp refuses: end_doc fails, the job is gone and nothing is left behind.
    install_printer("media=iso_a4_210x297mm", 1);
    ASSERT_TRUE(printer_dialog(printer));
    ASSERT_TRUE(printer_start_doc(printer));
    EXPECT_FALSE(printer_end_doc(printer));
    EXPECT_EQ(printer->job, nullptr);
    EXPECT_FALSE(temporary_files_left());

    // A printer destroyed with an open document drops it.
    ASSERT_TRUE(printer_dialog(printer));
    ASSERT_TRUE(printer_start_doc(printer));
    object_free(&printer->header);
    // Keeps TearDown from freeing the same object a second time.
    printer = nullptr;
    EXPECT_FALSE(temporary_files_left());
}

TEST_F(PrinterTest, RenderWithoutAJobStillRendersTheTiles)
{
    window_record *w = window_state_new();
    w->width = 320;
    w->height = 240;
    render_init();
    render_scene_init();
    // The null device's factory has to be registered before its type is selected and the device
    // created. It records calls instead of drawing, so no display is needed.
    render_device_set_create(RENDERER_NULL, device_null_create);
    render_set_renderer_type(RENDERER_NULL);
    ASSERT_EQ(render_create_device(), 0);
    render_set_client_size(320, 240);
    render_set_viewport(1, 2, 300, 200);
    render_set_clear_color(0x102030FF);
    // A copy, because printer_render changes the live viewport while it draws the tiles.
    const render_rect viewport = render_global->viewport;
    object_header *root = object_create(TYPE_OBJECT);
    // Recording surrounds just the rendering, so calls made while the device was set up cannot
    // satisfy the check that tiles were drawn.
    device_null_reset();
    device_null_set_recording(true);
    // No dialog has run, so there is no job and yet the call succeeds. The source of 1001 by 700
    // is larger than the 320 by 240 window and no multiple of it in either direction.
    EXPECT_TRUE(printer_render(printer, root, 0, 0, 100, 100, 1001, 700));
    device_null_set_recording(false);
    EXPECT_FALSE(device_null_calls.empty()) << "the tiles were drawn";
    // Printing borrows the state of the ordinary display, so viewport, clear colour and window
    // size must be back afterwards or the next frame would be drawn wrongly.
    EXPECT_EQ(render_global->viewport.x0, viewport.x0);
    EXPECT_EQ(render_global->viewport.y1, viewport.y1);
    EXPECT_EQ(render_global->clear_color, 0x102030FFu);
    EXPECT_EQ(w->width, 320);
    EXPECT_EQ(w->height, 240);
    // A source without width is refused, job or no job.
    EXPECT_FALSE(printer_render(printer, root, 0, 0, 100, 100, 0, 700));
    object_free(root);
    render_scene_free();
    render_free();
    device_null_reset();
    window_state_free();
}

// A PPM file (P6, 8 bits) as rows of RGB bytes from the top; empty when it
// is not one.
struct ppm_image {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};
ppm_image read_ppm(const std::string &path)
{
    ppm_image im;
    const std::string data = read_file(path, "");
    std::istringstream in(data);
    std::string magic;
    int max = 0;
    in >> magic >> im.width >> im.height >> max;
    if (magic != "P6" || max != 255 || im.width < 1 || im.height < 1) return {};
    // One whitespace byte separates the header from the pixels, hence the 1. It is skipped by
    // counting, since a pixel byte may itself look like whitespace. For a header of "P6", "2 1"
    // and "255" on three lines, tellg gives 10, the pixels start at 11 and there are 2 * 1 * 3 = 6
    // of them.
    const size_t start = size_t(in.tellg()) + 1, bytes = size_t(im.width) * size_t(im.height) * 3;
    // A truncated file gives an image of width 0, which the tests' size checks catch before any
    // pixel is looked up.
    if (data.size() < start + bytes) return {};
    im.rgb.assign(data.begin() + long(start), data.begin() + long(start + bytes));
    return im;
}

// The same, with an OpenGL window to draw the tiles in.
class PrinterDrawTest : public PrinterTest
{
  protected:
    void SetUp() override
    {
        // The base comes first because the pictures need its folder; TearDown calls the base last
        // for the same reason.
        PrinterTest::SetUp();
        window_record *w = window_state_new();
        w->width = 320;
        w->height = 240;
        render_init();
        render_scene_init();
        const std::string why = offscreen_gl_start(320, 240);
        ASSERT_EQ(why, "");
        // Skipping in SetUp leaves out the test body but still runs TearDown, with root still
        // null. That is why root is tested there.
        if (!gl_has_frame_buffer_objects()) GTEST_SKIP() << "no frame-buffer objects here";
        root = object_create(TYPE_OBJECT);
    }
    void TearDown() override
    {
        // The pictures go before their parent, the newest first, and the objects go before the
        // textures, the scene, the device and the window beneath them.
        for (auto it = made.rbegin(); it != made.rend(); ++it) object_free(*it);
        if (root) object_free(root);
        texture_registry_free();
        render_scene_free();
        render_free();
        window_state_free();
        pw_shutdown();
        PrinterTest::TearDown();
    }
    // A picture of one colour, placed and sized under the root.
    void picture(uint32_t rgba, float x, float y, float w, float h)
    {
        // The file is named after the colour, so two pictures in one test need different colours
        // or the second would overwrite the first one's file.
        const std::string path = dir + "/" + std::to_string(rgba) + ".tga";
        auto *pixels = static_cast<uint8_t *>(malloc(4 * 4 * 4));
        // Writes the four bytes from the highest down, 16 times over: 0xFF0000FF becomes FF 00 00
        // FF, which is opaque red.
        for (int i = 0; i < 64; i++) pixels[i] = uint8_t(rgba >> (24 - 8 * (i % 4)));
        image_record *im = image_new(4, 4, IMAGE_RGBA, pixels);
        // Widening byte by byte is enough because the path is plain ASCII: a fixed prefix, the
        // letters and digits of mkdtemp, and a number.
        const std::u16string wide(path.begin(), path.end());
        ASSERT_EQ(image_save(wide.c_str(), im, 1.0f), 0);
        image_free(im);
        auto *o = reinterpret_cast<image_object *>(object_create(IMAGE_TYPE_ID));
        object_add_child(root, &o->base.base.header);
        made.push_back(&o->base.base.header);
        o->base.x = x;
        o->base.y = y;
        o->base.width = w;
        o->base.height = h;
        image_set_file(&o->base.base.header, wide.c_str());
    }
    object_header *root = nullptr;
    std::vector<object_header *> made;
};

TEST_F(PrinterDrawTest, PrintedPageShowsTheScenesPixelsWhereTheyWerePut)
{
    // The scene (the virtual window), the source size (three bands of
    // tiles) and the rectangle on the page: stretched by 7/4 across and
    // squeezed by 1099/1200 down, so the bands' edges fall between pixels.
    constexpr int32_t SCENE_W = 200, SCENE_H = 150, SW = 400, SH = 1200;
    constexpr int32_t X = 50, Y = 40, W = 700, H = 1099;
    install_printer("media=na_letter_8.5x11in printer-resolution=144dpi");
    picture(0xFF0000FF, 10, 10, 80, 40);
    picture(0x0000FFFF, 100, 50, 60, 60);
    picture(0x00FF00FF, 20, 70, 40, 20);
    // Reaches exactly to the scene's far corner, 150 + 50 = 200 and 120 + 30 = 150, so a band cut
    // short or shifted at the end would show.
    picture(0xFFFF00FF, 150, 120, 50, 30);

    // The scene's own pixels at the source size, on white.
    std::vector<uint8_t> reference(size_t(SW) * SH * 3);
    // The reference is drawn in one piece into a texture of the full source size, independently of
    // the tiles that printing uses.
    texture_record *target = texture_record_create(TEXTURE_FORMAT_RGB, SW, SH, TEXTURE_RENDER_TARGET);
    ASSERT_NE(target, nullptr);
    render_set_render_target(target);
    render_set_viewport(0, 0, SW, SH);
    render_set_client_size(SW, SH);
    render_set_clear_color(0xFFFFFFFF);
    render_global->ops.begin_frame();
    render_scene(root, true, 0, 0, SCENE_W, SCENE_H);
    // OpenGL returns the rows from the bottom up, here with blue first. A row is 400 * 3 = 1200
    // bytes, a multiple of 4, so the default packing adds no padding.
    ASSERT_EQ(render_read_pixels(0, 0, SW, SH, GL_BGR, GL_UNSIGNED_BYTE, reference.data()), 0);
    render_set_render_target(nullptr);
    texture_record_free(target);
    render_set_client_size(320, 240);
    // Deliberately not white: the sheet must come out white all the same, and this very value must
    // be back after printing.
    render_set_clear_color(0x000000FF);

    printer->pages = 2;
    printer->window_width = SCENE_W;
    printer->window_height = SCENE_H;
    ASSERT_TRUE(printer_dialog(printer));
    EXPECT_EQ(printer->page_width, 1224);
    EXPECT_EQ(printer->page_height, 1584);
    ASSERT_TRUE(printer_start_doc(printer));
    EXPECT_TRUE(printer_render(printer, root, X, Y, W, H, SW, SH));
    EXPECT_EQ(render_global->clear_color, 0x000000FFu);
    // The picture belongs to the page open at the time of rendering, so this second page stays
    // empty and the first one is rasterised below.
    ASSERT_TRUE(printer_new_page(printer));
    ASSERT_TRUE(printer_end_doc(printer));

    std::string info;
    ASSERT_EQ(spawn_capture(spawn_find_program("pdfinfo"), {dir + "/out.pdf"}, &info, true), 0);
    EXPECT_NE(info.find("Pages:           2\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Page size:       612 x 792 pts (letter)"), std::string::npos) << info;
    // Rasterised at the printer's own 144 dpi, so a pixel of the picture is a pixel of the page
    // and the coordinates need no conversion.
    ASSERT_EQ(
        spawn_capture(spawn_find_program("pdftoppm"),
                      {"-r", "144", "-f", "1", "-l", "1", "-singlefile", dir + "/out.pdf", dir + "/page"},
                      nullptr, true),
        0);
    const ppm_image page = read_ppm(dir + "/page.ppm");
    ASSERT_EQ(page.width, 1224);
    ASSERT_EQ(page.height, 1584);
    auto page_pixel = [&](int32_t x, int32_t y) {
        const uint8_t *p = page.rgb.data() + (size_t(y) * size_t(page.width) + size_t(x)) * 3;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | 0xFF;
    };
    // Every page pixel of the rectangle against its source pixel. The
    // rasteriser smooths a stretched picture, so pixels next to a change of
    // colour in the source may lie between the two colours: they are left out.
    auto source = [&](int32_t sx, int32_t sy) {
        // Clamped because the search for edges also asks for neighbours just outside the source.
        sx = std::clamp(sx, 0, SW - 1);
        sy = std::clamp(sy, 0, SH - 1);
        // Turns the row over, since sy counts from the top, and reads the bytes back to front, so
        // that the result has the same layout as page_pixel.
        const uint8_t *s = reference.data() + (size_t(SH - 1 - sy) * SW + size_t(sx)) * 3;
        return uint32_t(s[2]) << 24 | uint32_t(s[1]) << 16 | uint32_t(s[0]) << 8 | 0xFF;
    };
    int32_t checked = 0, differ = 0;
    std::string first;
    for (int32_t y = 0; y < H; y++)
        for (int32_t x = 0; x < W; x++) {
            // Integer division picks the source pixel under each page pixel: the last column gives
            // 699 * 400 / 700 = 399 and the last row 1098 * 1200 / 1099 = 1198.
            const int32_t sx = x * SW / W, sy = y * SH / H;
            const uint32_t want = source(sx, sy);
            bool edge = false;
            for (int32_t dy = -1; dy <= 1; dy++)
                for (int32_t dx = -1; dx <= 1; dx++) edge = edge || source(sx + dx, sy + dy) != want;
            if (edge) continue;
            checked++;
            if (colour_near(page_pixel(X + x, Y + y), want, 4)) continue;
            // The old count is tested, so the position of the first difference is the one kept for
            // the message.
            if (differ++ == 0) first = std::to_string(x) + ", " + std::to_string(y);
        }
    EXPECT_EQ(differ, 0) << "first at " << first;
    // Without this the comparison could pass by leaving out nearly everything; more than 692370 of
    // the 769300 pixels must have been compared.
    EXPECT_GT(checked, W * H * 9 / 10);
    // Something was drawn, and around the rectangle the sheet stays white.
    EXPECT_TRUE(colour_near(page_pixel(X + W * 50 / SCENE_W, Y + H * 30 / SCENE_H), 0xFF0000FF, 8));
    // The scene's point 120, 80 lies inside the blue picture and lands at 50 + 420 = 470 across
    // and 40 + 586 = 626 down.
    EXPECT_TRUE(colour_near(page_pixel(X + W * 120 / SCENE_W, Y + H * 80 / SCENE_H), 0x0000FFFF, 8));
    // Points just beyond the four sides, with a pixel left between for smoothing, and the sheet's
    // corner.
    for (auto [x, y] :
         {std::pair{X - 2, Y + 50}, {X + W + 1, Y + 50}, {X + 50, Y - 2}, {X + 50, Y + H + 1}, {0, 0}})
        EXPECT_TRUE(colour_near(page_pixel(x, y), 0xFFFFFFFF, 8)) << x << ", " << y;
}

TEST_F(PrinterDrawTest, WithoutAPrintSystemThePagesPixelsAreInTheFile)
{
    // The tool is found before PATH is reduced to the empty fake folder.
    const std::string documents = dir + "/Documents", pdftoppm = spawn_find_program("pdftoppm");
    fs::create_directories(documents);
    setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);
    setenv("PATH", (dir + "/bin").c_str(), 1); // no print clients
    // Red fills the upper left quarter of the 200 by 150 scene and blue the lower right, so a
    // flipped or mirrored page would fail the checks below.
    picture(0xFF0000FF, 0, 0, 100, 75);
    picture(0x0000FFFF, 100, 75, 100, 75);
    printer->window_width = 200;
    printer->window_height = 150;
    ASSERT_TRUE(printer_dialog(printer));
    const std::string file = to_utf8(printer->device);
    // The machine reading the property takes a reference and drops it.
    vm_string_ref(printer->device);
    vm_string_unref(printer->device);
    ASSERT_TRUE(printer_start_doc(printer));
    // The 400 by 300 source is enlarged four times and covers 300 to 1900 across and 600 to 1800
    // down, with the quarters meeting at 1100, 1200.
    EXPECT_TRUE(printer_render(printer, root, 300, 600, 1600, 1200, 400, 300));
    ASSERT_TRUE(printer_end_doc(printer));
    ASSERT_EQ(spawn_capture(pdftoppm, {"-r", "300", "-singlefile", file, dir + "/page"}, nullptr, true), 0);
    const ppm_image page = read_ppm(dir + "/page.ppm");
    // The A4 sheet at 300 dpi (the rasteriser rounds up).
    ASSERT_NEAR(page.width, 2480, 1);
    ASSERT_NEAR(page.height, 3508, 1);
    auto at = [&](int32_t x, int32_t y) {
        const uint8_t *p = page.rgb.data() + (size_t(y) * size_t(page.width) + size_t(x)) * 3;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | 0xFF;
    };
    // The scene's quarters where the rectangle puts them, white around it.
    EXPECT_TRUE(colour_near(at(700, 900), 0xFF0000FF, 8));
    EXPECT_TRUE(colour_near(at(1500, 1500), 0x0000FFFF, 8));
    // The upper right quarter holds no picture, so the scene's background has to print white. The
    // two points after it lie 50 pixels outside the rectangle, to the left and below.
    EXPECT_TRUE(colour_near(at(1500, 900), 0xFFFFFFFF, 8));
    EXPECT_TRUE(colour_near(at(250, 900), 0xFFFFFFFF, 8));
    EXPECT_TRUE(colour_near(at(1000, 1850), 0xFFFFFFFF, 8));
}

} // namespace
