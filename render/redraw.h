// Idle frames: whether a frame would show anything the last drawn one did
// not. After each drawn frame the state it was drawn from is recorded: the
// root, the shape of the tree below it, the memory of every visual object in
// it and of the objects their object properties name (so a store from script
// code, compiled or not, a native setter, a tween or a physics step are all
// seen), the render context's frame state and a serial of requests. A
// request stands for what lies outside object memory: pixels of a texture,
// a window exposed or resized, a device reset, and drawing that moves with
// the frame clock (particles, a following camera, a caret) asks for the
// next frame itself.
//
// Main thread only.
#pragma once
#include "engine/machine/object.h"

#include <cstdint>

// Something outside object memory changed what a frame shows: the next
// frame is drawn.
void render_request_redraw();
// True when the frame from root would differ from the last drawn one (or
// none was drawn since render_redraw_reset).
bool render_redraw_needed(object_header *root);
// Call before drawing a frame from root, then render_redraw_done after it:
// requests made while the frame is drawn ask for one more.
void render_redraw_begin();
void render_redraw_done(object_header *root);
// Forgets the last frame: the next one is drawn.
void render_redraw_reset();
