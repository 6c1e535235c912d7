// The `text` class (also registered as `text_2d`): a 2D visual object that
// shows a styled, marked-up string and can act as an editable field, and
// the layout that turns the string into glyph quads.
//
// Markup: "<name attr=value ...>" switches to the style object of that name
// (looked up among the object's children, then its ancestors'); "</name>"
// switches back. Characters 9001 and 9002 stand for a literal '<' and '>'.
// Indices count UTF-16 units of the string, markup included.
//
// Editing goes through the sending methods (send_keydown, send_keypress,
// send_mouse_down, ...) that a script forwards its events to; only the
// focused object shows the cursor and the selection.
//
// The layout keeps module-wide style states (one per distinct tag stack);
// lines' hit boxes name them, and mouse routing sends events over a hit box
// to the copies of the tag styles its state keeps. States no hit box uses
// are freed after each layout.
//
// Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "render/visobj.h"
#include "scene/mesh_set.h"

#include <cstdint>
#include <vector>

constexpr int32_t TEXT_TYPE_ID = 146;

struct text_line {
    int32_t first; // first character index
    int32_t end;   // one past the character the cursor stands on at the line's end
    float x, y;    // origin and top, set by placement
    float slack;   // width minus the used advance (negative without a width)
    float height;  // largest line spacing x font size of its glyphs
    float descent; // smallest baseline offset x scale (negative)
    int32_t words;
    int32_t glyphs;
    uint8_t ended; // ended by a line feed or the end of the text
    int32_t first_box;
    int32_t box_count;
};

struct text_hit_box {
    int32_t state;             // style-state index
    int32_t first, end;        // character run [first, end)
    float x, y, width, height; // set by placement
};

struct text_object {
    visobj_2d base;
    wstring *text;
    object_header *style;
    uint8_t multiline;
    int32_t cursor_char; // the cursor's character index
    // internal
    uint8_t dirty;
    mesh_set *mesh; // of the last layout
    float world_scale;
    int32_t cursor_line;
    uint8_t overwrite;
    float preferred_x;
    uint8_t update_preferred_x;
    float cursor_x, cursor_width, cursor_y, cursor_height;
    int32_t select_anchor, select_start, select_end;
    std::vector<text_hit_box> *boxes;
    std::vector<text_line> *lines;
};

// The text record of an object whose nearest built-in class is text, else null.
text_object *text_of(object_header *object);

// --- Layout (scene/text_layout.cpp) ---

// Lays out one line from *position with the style state *state; appends it
// to the object's lines. False when no line was produced.
bool text_layout_line(text_object *t, const char16_t *text, int32_t length, int32_t *position, float width,
                      int32_t *state);
// Mode 0 places the glyphs of line `index` from (x, *y), advancing *y; mode
// 1 answers the character under hit_x (the cursor position) instead.
int32_t text_place_line(text_object *t, const char16_t *text, int32_t length, int32_t index, float x,
                        float *y, int32_t mode, float hit_x);
// Lays the text out into the object's mesh set at the object's width and
// height; sets the measured extent (native size).
void text_build_mesh(text_object *t, float width, float height);
// The render hook of text objects.
void text_render(object_header *object);
// Renders and answers the glyph quad count of the last build (tests).
int32_t text_last_quad_count();
// Forgets the object's hit boxes' hold on the style states (destroy).
void text_release_boxes(text_object *t);
// Frees every style state no hit box holds (keep_recent: except those the
// latest layout used).
void text_prune_states(bool keep_recent = false);
// The number of style states alive (tests).
int32_t text_state_count();
// Mouse routing over the hit boxes: delivers the event to the copies of the
// tag styles of the box under the local point; true when a delivery stopped it.
bool text_route_links(object_header *object, int32_t event, int32_t local_x, int32_t local_y, int32_t buttons,
                      int32_t delta);
// The state's merged style (its `attributes` hold the tag attributes), or null.
object_header *text_state_style(int32_t state);

// Markup-safe form of outside text: '<' and '>' become 9001 and 9002, so the
// text shows literally and can name no style.
std::u16string text_escape_markup(const char16_t *text, int32_t length);

// --- Editing (scene/text.cpp) ---

// Where the editing keys read the modifier bits of the window (shift 8,
// controls 0x20 and 0x40, 0x200); the host installs it.
void text_set_modifier_source(int32_t (*source)());

// Registers text and text_2d with their properties and methods.
void register_text_classes();
