// Mouse routing and hover tracking: which visual objects under the cursor
// receive on_mouse_down, on_mouse_up, on_mouse_move, on_mouse_dwell,
// on_mouse_wheel, on_next_mouse_down and on_mouse_down_outside, and the set
// of hovered objects from which on_mouse_enter and on_mouse_leave follow.
//
// The candidates are the 2D visual objects in the order the last frame drew
// them (top-most last); the scene layer lends them, with their screen boxes,
// hit tests and local coordinates, through mouse_route_scene. A handler
// declared `noconsume` lets an event go on to the objects underneath; any
// other handler consumes it.
//
// Main thread only (window callbacks).
#pragma once
#include "engine/machine/object.h"

#include <cstdint>

struct event_binding;

// What routing reads of the scene; the scene layer installs it. A null
// entry answers "no objects", "no box", "accepted" or "no local point".
struct mouse_route_scene {
    // The drawn objects of the last frame in drawing order; *count their number.
    object_header *const *(*drawn_objects)(int32_t *count);
    // The object's screen bounding box {left, top, right, bottom} in window pixels.
    bool (*screen_box)(object_header *object, float box[4]);
    // The object's hit-test hook on a local point; true when it has none.
    bool (*hit_test)(object_header *object, float x, float y);
    // The window point in the object's local coordinates; false for objects
    // that are not visual.
    bool (*screen_to_local)(object_header *object, float x, float y, float *local_x, float *local_y);
    // Text objects: delivers the event to the link objects of the link
    // rectangle under the local point; true when a delivery set the stop flag.
    bool (*route_text_links)(object_header *object, int32_t event, int32_t local_x, int32_t local_y,
                             int32_t buttons, int32_t delta);
};
void mouse_route_set_scene(const mouse_route_scene *scene);

// The window's own mouse capture (the host installs it): true captures the
// mouse for the window, false releases it.
typedef void (*mouse_route_window_capture_fn)(bool capture);
void mouse_route_set_window_capture(mouse_route_window_capture_fn fn);

// Delivers the event to the objects under the window point, top-most first,
// with the press-outside and hover rules.
void route_mouse_event(int32_t event, int32_t x, int32_t y, int32_t buttons, int32_t delta);
// Delivers the event to one object (the capture object or the last-pressed
// object) without box or hit test; on_mouse_move also runs hover tracking.
void route_mouse_event_to(object_header *object, int32_t event, int32_t x, int32_t y, int32_t buttons,
                          int32_t delta);
// Posts the event for the object (on_mouse_enter instead joins the hovered
// set); sets *stop unless the handler is noconsume. Nothing happens without
// a binding or for an object that is not live.
void deliver_mouse_event(int32_t event, int32_t buttons, int32_t local_y, object_header *object,
                         event_binding *binding, int32_t local_x, int32_t delta, bool *stop);

// The object that received the last routed on_mouse_down, or null.
object_header *mouse_route_last_pressed();
void mouse_route_forget_last_pressed();
// The object receiving every mouse event (VISOBJ_2D mouse_trap), or null.
object_header *mouse_route_capture();
// Makes the object the capture object and captures the mouse for the window
// (an object that is not live is refused). When the capture object is
// destroyed, the window's capture is released with it.
void mouse_route_trap(object_header *object);
// Captures the mouse for the window; the capture object is unchanged.
void mouse_route_trap_window();
// Releases the window's capture; no capture object.
void mouse_route_release();
// The objects the cursor is over that received on_mouse_enter.
const object_header *const *mouse_route_hovered(int32_t *count);

// Forgets the hovered set, the last-pressed and capture objects (tests).
void mouse_route_reset();
// Installs the destroy hook that takes a destroyed object out of the
// hovered set and clears it as last-pressed or capture object (once).
void mouse_route_init();
