// Printing through the print system's command-line clients (CUPS' lpstat,
// lpoptions and lp, found on the PATH and always started with an argument
// vector): the printer a job goes to and its settings, and print jobs whose
// pages are drawn into a PDF document with cairo (loaded at first use) and
// handed to lp when the document ends, or written to a file. The print
// dialog of the desktop (GTK, loaded at first use) is in print_dialog.cpp.
// Main thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// What a printer's settings say, as the print dialog reports it.
struct pp_settings {
    std::string printer;                  // the destination lp is given; "" for a file
    std::string file;                     // the file chosen in the dialog, "" for a printer
    int32_t copies;                       // 1 and up
    int32_t from_page, to_page;           // 0, 0 when no range was chosen
    int32_t dpi_x, dpi_y;                 // logical pixels per inch
    double page_width_mm, page_height_mm; // the sheet as it is printed (landscape turned)
    // The unprintable edges of that sheet (left, top, right, bottom).
    double margin_mm[4];
    int32_t orientation; // as printed: 3 portrait, 4 landscape, 5 reverse landscape, 6 reverse portrait
};

// Parsers of the clients' output (outside text: every length checked).
// lpstat -d: the default destination, "" when none. lpstat -e: the
// destinations, one a line. Names that lp could misread (empty, with white
// space, control characters or '/', starting with '-', longer than 127
// bytes) are left out.
std::string pp_parse_default_destination(const std::string &text);
std::vector<std::string> pp_parse_destinations(const std::string &text);
bool pp_valid_destination(const std::string &name);
// lpoptions -p NAME: "key=value" words, values quoted with ' or " or with
// backslash escapes. Reads copies, page-ranges (the first range),
// media or PageSize (PWG self-describing names, Custom.WxH, and the common
// sheet names), printer-resolution or Resolution (N, NxM; dpi or dpcm),
// orientation-requested (3 to 6; 4 and 5 turn the sheet). Settings not
// given, or out of range, keep what *out holds.
void pp_parse_options(const std::string &text, pp_settings *out);
// The sheet of a media name in millimetres; false when unknown.
bool pp_media_size(const std::string &media, double *width_mm, double *height_mm);

// Where the margins of a printer's sheet come from: the sheet as the
// printer holds it (portrait, millimetres) in, its unprintable edges
// (left, top, right, bottom, millimetres) out; false when unknown. The
// default asks the print system's library (libcups, loaded at first use)
// for the destination's media of that size.
using pp_margin_source = bool (*)(const std::string &printer, double width_mm, double height_mm,
                                  double margins_mm[4]);
// Null restores the default.
void pp_set_margin_source(pp_margin_source source);
// Margins of the portrait sheet turned as the orientation prints it.
void pp_turn_margins(int32_t orientation, const double portrait[4], double out[4]);

// The settings of the default printer (else the first one), over A4 at
// 300 dpi, one copy, no range and no margins, with the margins the margin
// source gives; false when no printer exists or the clients are not
// installed.
bool pp_dialog(pp_settings *out);
// Settings for printing into a PDF file: A4 at 300 dpi, no margins.
pp_settings pp_file_settings(const std::string &file);

// The desktop's print dialog (print_dialog.cpp), modal, over the window
// of that X id (0: none). *io holds what the dialog starts with (printer,
// file, copies) and receives the answer. The dialog offers pages 1 to
// pages, no selection. PP_DIALOG_UNAVAILABLE when no dialog can be shown
// (no display, GTK missing); *io is then untouched.
enum pp_dialog_answer { PP_DIALOG_UNAVAILABLE, PP_DIALOG_CANCELLED, PP_DIALOG_CONFIRMED };
pp_dialog_answer pp_dialog_show(pp_settings *io, uint64_t owner, int32_t pages);
// Called with the dialog (a GtkPrintUnixDialog) each time it is mapped, for
// tests that answer it; null removes it.
void pp_set_dialog_hook(void (*hook)(void *dialog));

// A print job on one printer: the device pages are drawn into.
struct pp_job;
pp_job *pp_job_new(const pp_settings *settings);
// Aborts what is open and frees the job; null does nothing.
void pp_job_free(pp_job *job);
// The device's sheet in device pixels.
int32_t pp_page_width(const pp_job *job);
int32_t pp_page_height(const pp_job *job);
// Its printable rectangle in device pixels (x, y from the sheet's top left).
void pp_printable(const pp_job *job, int32_t *x, int32_t *y, int32_t *width, int32_t *height);

// Each false when the job is not in the state it needs (a document open,
// a page open, ...) or the PDF cannot be made; the job keeps its state.
// With a file (or when the settings name one) the document is written
// there (made beside it, put in place when it ends) instead of going to
// the printer; the title is the PDF's.
bool pp_start_doc(pp_job *job, const std::string &title, const std::string &file);
bool pp_start_page(pp_job *job);
bool pp_end_page(pp_job *job);
// Finishes the PDF and sends it with lp -d PRINTER -t TITLE, or puts it in
// place as the file; false when the PDF cannot be finished, lp fails (or is
// missing) or the file cannot be replaced. The document is closed either way.
bool pp_end_doc(pp_job *job);
// Drops the document without sending anything.
void pp_abort_doc(pp_job *job);

// Draws 24-bit BGR pixels (rows bottom-up, width * 3 bytes each) of
// width x height stretched to the device rectangle (x, y, w, h) of the open
// page, each pixel copied (no smoothing). False without an open page or
// for sizes below 1.
bool pp_draw_bgr(pp_job *job, int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t *pixels,
                 int32_t width, int32_t height);
