// Printers over CUPS' command-line clients, pages into a cairo PDF.
#include "platform/print.h"

#include "platform/file_replace.h"
#include "platform/lazy_lib.h"
#include "platform/spawn.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace
{

constexpr double MM_PER_INCH = 25.4;
constexpr int32_t DPI_MAX = 9600;
constexpr int32_t COPIES_MAX = 9999;
// Also caps how much pp_parse_destinations and option_words scan when they are handed text that
// did not come through capture.
constexpr size_t TEXT_MAX = 1 << 20; // more output than any client writes is not read

struct media_row {
    const char *name;
    double width_mm, height_mm;
};
// Names must be lower case here: pp_media_size lowers the name it is given before comparing. Sizes
// are upright, width before height.
const media_row media_table[] = {
    {"a3", 297, 420},
    {"a4", 210, 297},
    {"a5", 148, 210},
    {"b5", 176, 250},
    {"letter", 215.9, 279.4},
    {"legal", 215.9, 355.6},
    {"executive", 184.15, 266.7},
    {"tabloid", 279.4, 431.8},
};

// Lowers ASCII letters only and ignores the locale, so bytes of UTF-8 text pass through unchanged.
std::string lower(std::string s)
{
    for (char &c : s) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// A decimal number (digits with at most one '.') at the start of text;
// false when there is none or it is out of reach.
bool read_number(const std::string &text, size_t *at, double *out)
{
    size_t i = *at, digits = 0;
    bool point = false;
    double value = 0, scale = 1;
    // Stopping after 12 digits keeps the value below 10^12. The digits of a longer number stay
    // unread, and the callers refuse it because they check what follows the number.
    for (; i < text.size() && digits < 12; i++) {
        const char c = text[i];
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            digits++;
            // Behind the point each digit weighs a tenth of the one before: "8.5" gives 8, then 8
            // + 0.1 * 5.
            if (point)
                value += (scale /= 10) * (c - '0');
            else
                value = value * 10 + (c - '0');
        } else {
            break;
        }
    }
    // On failure neither *at nor *out has been touched. "5." and ".5" are both numbers; a lone "."
    // is not.
    if (digits == 0) return false;
    *at = i;
    *out = value;
    return true;
}

// "WxHunit" (mm or in): a size in millimetres.
bool read_size(const std::string &text, double *w, double *h)
{
    size_t at = 0;
    double a = 0, b = 0;
    if (!read_number(text, &at, &a) || at >= text.size() || text[at] != 'x') return false;
    at++;
    if (!read_number(text, &at, &b)) return false;
    const std::string unit = text.substr(at);
    // The unit is compared in lower case, and a missing or unknown one gives factor 0, which is
    // refused below. "8.5x11in" becomes 215.9 x 279.4 mm.
    const double factor = unit == "mm" ? 1.0 : unit == "in" ? MM_PER_INCH : unit == "cm" ? 10.0 : 0.0;
    // Written as !(a > 0) to refuse zero. No side may exceed 10000 mm, and the outputs are written
    // only when both sides pass.
    if (factor == 0 || !(a > 0) || !(b > 0) || a * factor > 10000 || b * factor > 10000) return false;
    *w = a * factor;
    *h = b * factor;
    return true;
}

// Splits lpoptions' words: key=value with quoting.
std::vector<std::pair<std::string, std::string>> option_words(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> out;
    size_t i = 0;
    const size_t n = std::min(text.size(), TEXT_MAX);
    while (i < n) {
        while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) i++;
        if (i >= n) break;
        std::string word;
        char quote = 0;
        // Quotes may open and close in the middle of a word and are dropped, so media='a b' yields
        // the value "a b". A backslash takes the next character literally, inside either kind of
        // quote as well; one at the very end of the text is kept as it is. An unclosed quote runs
        // to the end.
        for (; i < n; i++) {
            const char c = text[i];
            if (quote) {
                if (c == quote)
                    quote = 0;
                else if (c == '\\' && i + 1 < n)
                    word += text[++i];
                else
                    word += c;
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '\\' && i + 1 < n) {
                word += text[++i];
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                break;
            } else {
                word += c;
            }
        }
        // Words without '=' or with nothing before it are dropped. Only the first '=' splits, so a
        // value may contain more of them.
        const size_t eq = word.find('=');
        if (eq != std::string::npos && eq > 0) out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
    return out;
}

// Reads "600dpi" as 600 x 600 and "600x1200dpi" as 600 x 1200; without a unit the number is taken
// as dpi. Both outputs are written or neither, so a bad value leaves the earlier resolution
// standing.
bool read_resolution(const std::string &value, int32_t *x, int32_t *y)
{
    size_t at = 0;
    double a = 0, b = 0;
    if (!read_number(value, &at, &a)) return false;
    b = a;
    if (at < value.size() && value[at] == 'x') {
        at++;
        if (!read_number(value, &at, &b)) return false;
    }
    const std::string unit = lower(value.substr(at));
    // Dots per centimetre are turned into dots per inch: "118dpcm" is 299.72, rounded to 300.
    const double factor = unit == "dpi" || unit.empty() ? 1.0 : unit == "dpcm" ? 2.54 : 0.0;
    a = std::round(a * factor);
    b = std::round(b * factor);
    if (factor == 0 || a < 1 || b < 1 || a > DPI_MAX || b > DPI_MAX) return false;
    *x = int32_t(a);
    *y = int32_t(b);
    return true;
}

// Accepts a whole number from low to high that fills the entire value; anything else leaves *out
// alone, which is how pp_parse_options keeps its defaults. The range is tested on the double,
// before the cast, so a value too large for int32_t cannot overflow.
bool read_count(const std::string &value, int32_t low, int32_t high, int32_t *out)
{
    size_t at = 0;
    double v = 0;
    if (!read_number(value, &at, &v) || at != value.size() || v != std::floor(v) || v < low || v > high)
        return false;
    *out = int32_t(v);
    return true;
}

// Runs a client found on the PATH and returns its output. *ran is true only when the program was
// found and spawn_capture returned 0; text may come back even when it is false, so callers that
// care must look at the flag.
std::string capture(const char *program, const std::vector<std::string> &args, bool *ran)
{
    std::string text;
    const std::string path = spawn_find_program(program);
    *ran = !path.empty() && spawn_capture(path, args, &text, true) == 0;
    if (text.size() > TEXT_MAX) text.resize(TEXT_MAX);
    return text;
}

} // namespace

// A leading '-' would be read by lp as an option. The loop takes unsigned char so that UTF-8 bytes
// from 0x80 up count as large values and pass; as signed characters they would fall under the test
// against the space.
bool pp_valid_destination(const std::string &name)
{
    if (name.empty() || name.size() > 127 || name[0] == '-') return false;
    for (unsigned char c : name)
        if (c <= ' ' || c == 0x7F || c == '/' || c == '\\' || c == '#' || c == '\'' || c == '"' || c == '?')
            return false;
    return true;
}

std::string pp_parse_default_destination(const std::string &text)
{
    // "system default destination: NAME" (in the user's language: the
    // name follows the line's last ": ").
    const std::string first = text.substr(0, std::min(text.find('\n'), TEXT_MAX));
    // The last ": " is searched because translated wording before the name may hold a colon too.
    // "no system default destination" has none and gives "".
    const size_t colon = first.rfind(": ");
    if (colon == std::string::npos) return std::string();
    std::string name = first.substr(colon + 2);
    while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
    return pp_valid_destination(name) ? name : std::string();
}

std::vector<std::string> pp_parse_destinations(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    const size_t n = std::min(text.size(), TEXT_MAX);
    // Takes at most 1000 names. A last line without a newline counts as well, and lines that are
    // no valid destination are skipped without ending the list.
    while (start < n && out.size() < 1000) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos || end > n) end = n;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (pp_valid_destination(line)) out.push_back(line);
    }
    return out;
}

bool pp_media_size(const std::string &media, double *width_mm, double *height_mm)
{
    // One of a list ("iso_a4_210x297mm,tray-1"): the first.
    const std::string name = lower(media.substr(0, media.find(',')));
    // "Custom.100x150mm" leaves "100x150mm" for read_size; the 7 is the length of "custom.".
    if (name.compare(0, 7, "custom.") == 0) return read_size(name.substr(7), width_mm, height_mm);
    // Self-describing names end in their size: "na_letter_8.5x11in" is read from behind the last
    // '_'. A name with an underscore is therefore never looked up in media_table.
    const size_t last = name.rfind('_');
    if (last != std::string::npos) return read_size(name.substr(last + 1), width_mm, height_mm);
    for (const media_row &r : media_table)
        if (name == r.name) {
            *width_mm = r.width_mm;
            *height_mm = r.height_mm;
            return true;
        }
    return false;
}

// Applies the words in order, so a later one overrides an earlier one for the same setting. The
// sheet is turned only after the loop, because media and orientation can come in either order.
void pp_parse_options(const std::string &text, pp_settings *out)
{
    if (!out) return;
    for (const auto &[key, value] : option_words(text)) {
        if (key == "copies") {
            read_count(value, 1, COPIES_MAX, &out->copies);
        } else if (key == "page-ranges") {
            // Only the first range counts: "2-5,8" gives pages 2 to 5, and a single "7" gives 7 to
            // 7. A range that runs backwards or lacks an end is ignored.
            const std::string first = value.substr(0, value.find(','));
            const size_t dash = first.find('-');
            int32_t from = 0, to = 0;
            if (dash == std::string::npos) {
                if (read_count(first, 1, INT32_MAX, &from)) out->from_page = out->to_page = from;
            } else if (read_count(first.substr(0, dash), 1, INT32_MAX, &from) &&
                       read_count(first.substr(dash + 1), 1, INT32_MAX, &to) && from <= to) {
                out->from_page = from;
                out->to_page = to;
            }
        } else if (key == "media" || key == "PageSize") {
            double w = 0, h = 0;
            if (pp_media_size(value, &w, &h)) out->page_width_mm = w, out->page_height_mm = h;
        } else if (key == "printer-resolution" || key == "Resolution") {
            read_resolution(value, &out->dpi_x, &out->dpi_y);
        } else if (key == "orientation-requested") {
            read_count(value, 3, 6, &out->orientation);
        }
    }
    // Swapping only an upright sheet keeps one that is already wider than tall from being turned
    // back: A4 becomes 297 x 210, while media given as 297 x 210 stays.
    const bool landscape = out->orientation == 4 || out->orientation == 5;
    if (landscape && out->page_width_mm < out->page_height_mm)
        std::swap(out->page_width_mm, out->page_height_mm);
}

namespace
{

// The destination's media of that size, as the print system describes it
// (hundredths of millimetres).
bool cups_margins(const std::string &printer, double width_mm, double height_mm, double margins_mm[4])
{
    // The library has to be loaded before the first cups call below; failure just means the
    // margins are unknown.
    if (!lazy_library_load(&lazy_lib_cups)) return false;
    cups_dest_t *dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr);
    if (!dest) return false;
    cups_dinfo_t *info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
    // CUPS measures in hundredths of a millimetre: a 210 mm width is asked for as 21000, and a
    // left margin of 423 comes back as 4.23 mm.
    cups_size_t size{};
    const bool found = info && cupsGetDestMediaBySize(
                                   CUPS_HTTP_DEFAULT, dest, info, int(std::lround(width_mm * 100)),
                                   int(std::lround(height_mm * 100)), CUPS_MEDIA_FLAGS_DEFAULT, &size) != 0;
    // Both objects are released before the result is looked at, so the not-found path leaks
    // nothing. The margins are plain numbers in size and outlive them.
    if (info) cupsFreeDestInfo(info);
    cupsFreeDests(1, dest);
    if (!found) return false;
    margins_mm[0] = size.left / 100.0;
    margins_mm[1] = size.top / 100.0;
    margins_mm[2] = size.right / 100.0;
    margins_mm[3] = size.bottom / 100.0;
    return true;
}

// Never null, since pp_set_margin_source puts cups_margins back for a null source; pp_dialog calls
// it without a check.
pp_margin_source margin_source = cups_margins;

} // namespace

void pp_set_margin_source(pp_margin_source source)
{
    margin_source = source ? source : cups_margins;
}

void pp_turn_margins(int32_t orientation, const double portrait[4], double out[4])
{
    // Which portrait edge (left, top, right, bottom) lies at each printed
    // edge: landscape turns the content a quarter to the left, reverse
    // landscape a quarter to the right, reverse portrait half round.
    static const int from[4][4] = {{0, 1, 2, 3}, {3, 0, 1, 2}, {1, 2, 3, 0}, {2, 3, 0, 1}};
    // Picks the row of the table; any orientation other than 4, 5 or 6 counts as portrait. For
    // landscape, portrait margins {1, 2, 3, 4} become {4, 1, 2, 3}: the printed top edge is the
    // sheet's left one.
    const int turn = orientation == 4 ? 1 : orientation == 5 ? 2 : orientation == 6 ? 3 : 0;
    // The copy lets out be the same array as portrait.
    const double p[4] = {portrait[0], portrait[1], portrait[2], portrait[3]};
    for (int i = 0; i < 4; i++) out[i] = p[from[turn][i]];
}

bool pp_dialog(pp_settings *out)
{
    if (!out) return false;
    bool ran = false;
    std::string printer = pp_parse_default_destination(capture("lpstat", {"-d"}, &ran));
    // Without a usable default the first listed destination is taken. *out is written only at the
    // very end, so a false return leaves it untouched.
    if (printer.empty()) {
        const std::vector<std::string> all = pp_parse_destinations(capture("lpstat", {"-e"}, &ran));
        if (!ran || all.empty()) return false;
        printer = all.front();
    }
    pp_settings s = pp_file_settings("");
    s.printer = printer;
    // The flag is not looked at here: if lpoptions gives no text, the defaults from
    // pp_file_settings stay in force.
    pp_parse_options(capture("lpoptions", {"-p", printer}, &ran), &s);
    // The printer holds the sheet upright; margins out of reach of the
    // sheet are not believed.
    const bool turned = s.orientation == 4 || s.orientation == 5;
    // Undoes the turn for the query: landscape A4 is 297 x 210 in s, but the margin source is
    // asked about 210 x 297.
    const double w = turned ? s.page_height_mm : s.page_width_mm,
                 h = turned ? s.page_width_mm : s.page_height_mm;
    double m[4] = {0, 0, 0, 0};
    if (margin_source(printer, w, h, m) && m[0] >= 0 && m[1] >= 0 && m[2] >= 0 && m[3] >= 0 &&
        m[0] + m[2] < w && m[1] + m[3] < h)
        pp_turn_margins(s.orientation, m, s.margin_mm);
    *out = s;
    return true;
}

pp_settings pp_file_settings(const std::string &file)
{
    // Value-initialised, so the page range is 0, 0 (none), the margins are zero and printer is
    // empty.
    pp_settings s{};
    s.file = file;
    s.copies = 1;
    s.dpi_x = s.dpi_y = 300;
    s.page_width_mm = 210;
    s.page_height_mm = 297;
    s.orientation = 3;
    return s;
}

// ---- Jobs ----

struct pp_job {
    pp_settings settings;
    int32_t page_width, page_height;    // device pixels
    std::string path;                   // the PDF for lp while a document is open
    std::unique_ptr<file_replace> file; // the PDF for a file while a document is open
    // A non-null surface means a document is open. The surface and context are set and cleared
    // together, except while pp_start_doc is still setting up. With a file output the surface
    // writes through the file_replace above, which must outlive it.
    cairo_surface_t *surface;
    cairo_t *cr;
    bool in_page;
    int32_t pages;
    // Kept from pp_start_doc because lp gets it only when the document ends.
    std::string title;
};

// Must run before pp_drop_output: destroying an unfinished PDF surface can still write its
// remaining bytes, through the file_replace or to the temporary path. Null members are skipped, so
// it also cleans up after a start that failed halfway.
static void pp_close_surface(pp_job *job)
{
    if (job->cr) cairo_destroy(job->cr);
    if (job->surface) cairo_surface_destroy(job->surface);
    job->cr = nullptr;
    job->surface = nullptr;
    job->in_page = false;
}

// The PDF's bytes into the file being replaced.
static cairo_status_t pp_write_file(void *closure, const unsigned char *data, unsigned int length)
{
    // A failed write puts the surface into an error state that lasts, which is how pp_end_doc
    // learns of it.
    return file_replace_write(static_cast<file_replace *>(closure), data, length) ? CAIRO_STATUS_SUCCESS
                                                                                  : CAIRO_STATUS_WRITE_ERROR;
}

// Drops the open document's file or temporary PDF.
static void pp_drop_output(pp_job *job)
{
    // A document has either a path or a file, so one of these steps does nothing. This also runs
    // after a successful end, to remove the temporary PDF that lp was given.
    if (!job->path.empty()) unlink(job->path.c_str());
    job->path.clear();
    job->file.reset();
}

// Returns null for settings that would give a zero scale or an empty sheet; the settings are
// copied, so the caller's may go away. The pixel size is rounded: A4 at 300 dpi is 2480 x 3508.
pp_job *pp_job_new(const pp_settings *settings)
{
    if (!settings || settings->dpi_x < 1 || settings->dpi_y < 1 || !(settings->page_width_mm > 0) ||
        !(settings->page_height_mm > 0))
        return nullptr;
    pp_job *job = new pp_job{};
    job->settings = *settings;
    job->page_width = int32_t(std::lround(settings->page_width_mm * settings->dpi_x / MM_PER_INCH));
    job->page_height = int32_t(std::lround(settings->page_height_mm * settings->dpi_y / MM_PER_INCH));
    return job;
}

void pp_job_free(pp_job *job)
{
    if (!job) return;
    pp_abort_doc(job);
    delete job;
}

int32_t pp_page_width(const pp_job *job)
{
    return job ? job->page_width : 0;
}
int32_t pp_page_height(const pp_job *job)
{
    return job ? job->page_height : 0;
}

// The edges are rounded rather than the width, so x + width lands on the rounded right edge. A4 at
// 300 dpi with 5 mm margins left and right gives x = 59, right edge 2421 and width 2362. Margins
// that leave nothing give 0, not a negative size. The four pointers must not be null.
void pp_printable(const pp_job *job, int32_t *x, int32_t *y, int32_t *width, int32_t *height)
{
    *x = *y = *width = *height = 0;
    if (!job) return;
    const double *m = job->settings.margin_mm;
    const double dx = job->settings.dpi_x / MM_PER_INCH, dy = job->settings.dpi_y / MM_PER_INCH;
    *x = int32_t(std::lround(m[0] * dx));
    *y = int32_t(std::lround(m[1] * dy));
    *width = std::max(0, int32_t(std::lround((job->settings.page_width_mm - m[2]) * dx)) - *x);
    *height = std::max(0, int32_t(std::lround((job->settings.page_height_mm - m[3]) * dy)) - *y);
}

bool pp_start_doc(pp_job *job, const std::string &title, const std::string &to_file)
{
    // A second start while a document is open is refused and leaves the open one alone. Cairo must
    // be loaded before any of its functions is called.
    if (!job || job->surface || !lazy_library_load(&lazy_lib_cairo)) return false;
    // An explicit file wins over the settings' one; with neither, the document goes to the
    // printer.
    const std::string &file = to_file.empty() ? job->settings.file : to_file;
    // PDF pages are measured in points, 72 to the inch.
    const double w = job->settings.page_width_mm * 72 / MM_PER_INCH,
                 h = job->settings.page_height_mm * 72 / MM_PER_INCH;
    if (!file.empty()) {
        job->file = std::make_unique<file_replace>();
        if (!file_replace_begin(job->file.get(), file.c_str())) {
            job->file.reset();
            return false;
        }
        job->surface = cairo_pdf_surface_create_for_stream(pp_write_file, job->file.get(), w, h);
    } else {
        const char *folder = getenv("TMPDIR");
        // TMPDIR is used only when it is an absolute path. The 4 given to mkostemps is the length
        // of ".pdf", which lets the X's stand before the suffix.
        std::string path =
            std::string(folder && *folder == '/' ? folder : "/tmp") + "/tesmor-print-XXXXXX.pdf";
        int fd = mkostemps(path.data(), 4, O_CLOEXEC);
        if (fd < 0) return false;
        // Only the newly created name is needed; cairo opens the file again by its path.
        close(fd);
        job->path = path;
        job->surface = cairo_pdf_surface_create(path.c_str(), w, h);
    }
    // Cairo reports failure through an error status, not a null surface. The context is then not
    // created, and the test below takes the single cleanup path for both outputs.
    if (cairo_surface_status(job->surface) == CAIRO_STATUS_SUCCESS) job->cr = cairo_create(job->surface);
    if (!job->cr || cairo_status(job->cr) != CAIRO_STATUS_SUCCESS) {
        pp_close_surface(job);
        pp_drop_output(job);
        return false;
    }
    if (!title.empty()) cairo_pdf_surface_set_metadata(job->surface, CAIRO_PDF_METADATA_TITLE, title.c_str());
    job->title = title;
    job->pages = 0;
    return true;
}

// Only sets the flag that pp_draw_bgr and pp_end_page require; cairo has no call to begin a page.
bool pp_start_page(pp_job *job)
{
    if (!job || !job->cr || job->in_page) return false;
    job->in_page = true;
    return true;
}

bool pp_end_page(pp_job *job)
{
    if (!job || !job->cr || !job->in_page) return false;
    // Emits the page even if nothing was drawn on it, so a blank page stays in the document.
    cairo_show_page(job->cr);
    job->in_page = false;
    job->pages++;
    return cairo_status(job->cr) == CAIRO_STATUS_SUCCESS;
}

// Finishes a page left open, then settles the PDF before anything is handed on. After a call that
// found a document open, the job can start another, whatever the result.
bool pp_end_doc(pp_job *job)
{
    if (!job || !job->cr) return false;
    if (job->in_page) pp_end_page(job);
    // Finishing writes the rest of the PDF, so write errors can still appear here. The statuses
    // are read afterwards, and before pp_close_surface destroys the objects that hold them.
    cairo_surface_finish(job->surface);
    bool ok = cairo_surface_status(job->surface) == CAIRO_STATUS_SUCCESS &&
              cairo_status(job->cr) == CAIRO_STATUS_SUCCESS;
    pp_close_surface(job);
    if (job->file) {
        // The verdict on the PDF is passed along, so the replacement is ended on the failure path
        // too.
        ok = file_replace_end(job->file.get(), ok) == 0;
    } else if (ok) {
        // lp has copied the file into the spool when it returns.
        const std::string lp = spawn_find_program("lp");
        std::string answer;
        // lp is told only the destination and the title. Copies and page range are not passed, so
        // the pages drawn have to contain them already.
        ok = !lp.empty() && spawn_capture(lp, {"-d", job->settings.printer, "-t", job->title, job->path},
                                          &answer, true) == 0;
    }
    pp_drop_output(job);
    return ok;
}

// Needs no state from the caller: without an open document it does nothing, which lets pp_job_free
// call it for every job.
void pp_abort_doc(pp_job *job)
{
    if (!job || !job->surface) return;
    pp_close_surface(job);
    pp_drop_output(job);
}

bool pp_draw_bgr(pp_job *job, int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t *pixels,
                 int32_t width, int32_t height)
{
    // The product is taken in 64 bits, so large sides cannot overflow before the limit of 2^28
    // pixels is applied.
    if (!job || !job->cr || !job->in_page || !pixels || w < 1 || h < 1 || width < 1 || height < 1 ||
        int64_t(width) * height > (int64_t(1) << 28))
        return false;
    cairo_surface_t *image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        return false;
    }
    // Cairo requires a flush before its pixels are written directly and mark_dirty afterwards.
    cairo_surface_flush(image);
    uint8_t *data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    for (int32_t r = 0; r < height; r++) {
        // The source is bottom-up and cairo's image top-down: with height 3, row 0 is read from
        // source row 2. Source rows follow each other without padding, while the image rows are
        // stride bytes apart.
        const uint8_t *from = pixels + size_t(height - 1 - r) * size_t(width) * 3;
        auto *into = reinterpret_cast<uint32_t *>(data + size_t(r) * size_t(stride));
        // RGB24 is a 32-bit word with red in bits 16 to 23, so the source's third byte goes
        // highest: bytes 10, 20, 30 become 0x1E140A.
        for (int32_t c = 0; c < width; c++, from += 3)
            into[c] = uint32_t(from[2]) << 16 | uint32_t(from[1]) << 8 | from[0];
    }
    cairo_surface_mark_dirty(image);
    cairo_t *cr = job->cr;
    cairo_save(cr);
    // The order matters, since each step acts inside the one before. First a unit becomes a device
    // pixel (0.24 point at 300 dpi), then the origin moves to x, y in those pixels, and last a
    // unit becomes one image pixel stretched to w / width.
    cairo_scale(cr, 72.0 / job->settings.dpi_x, 72.0 / job->settings.dpi_y);
    cairo_translate(cr, x, y);
    cairo_scale(cr, double(w) / width, double(h) / height);
    // Set after the transforms, because a source is placed by the matrix in force at this call.
    // The rectangle is then in image pixels as well.
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);
    // Brings back the matrix and source, so the next picture on the page starts from points again.
    cairo_restore(cr);
    cairo_surface_destroy(image);
    return cairo_status(cr) == CAIRO_STATUS_SUCCESS;
}
