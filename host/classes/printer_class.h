// The script class `printer` (type 131): prints object trees. `dialog`
// shows the desktop's print dialog when the window is on a display (else
// it takes the default printer and its settings from the print system, or
// without one a PDF file in the documents folder) and opens a job on the
// choice; `start_doc`, `new_page`, `end_doc` and `kill_doc` drive the
// job's document; `render` draws an object subtree off-screen in tiles and
// stretches the bands into the open page. The document is a PDF sent to
// the printer, or written to the file `device` names, when it ends. `name`
// is the printer chosen ("" for a file). Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "engine/wstring.h"

#include <cstdint>

constexpr int32_t PRINTER_TYPE_ID = 131;

struct pp_job;

struct printer_object {
    object_header header;
    wstring *name;                       // the printer chosen; none for a file
    int32_t pages;                       // page count offered in the dialog
    int32_t window_width, window_height; // virtual window size while rendering
    int32_t copies;
    int32_t from_page, to_page;
    wstring *device;   // the file the document goes to; none for a printer
    wstring *doc_name; // stored
    int32_t horizontal_dpi, vertical_dpi;
    int32_t margin_bottom, margin_left, margin_right, margin_top; // device pixels
    uint8_t orientation;                                          // stored
    int32_t page_width, page_height;                              // device pixels

    // Run-time fields.
    pp_job *job;             // the device; null when no job
    wstring *document_title; // window_title when the dialog ran
};

// The script methods, for callers in C++ (a null printer does nothing;
// true when the step was carried out).
bool printer_dialog(printer_object *p);
bool printer_start_doc(printer_object *p);
bool printer_new_page(printer_object *p);
bool printer_end_doc(printer_object *p);
void printer_kill_doc(printer_object *p);
// Renders the object (the system object when null) into the page; false
// when the tiled render could not run (nothing drawn).
bool printer_render(printer_object *p, object_header *object, int32_t x, int32_t y, int32_t width,
                    int32_t height, int32_t source_width, int32_t source_height);

void register_printer_class();
