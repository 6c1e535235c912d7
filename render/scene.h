// Scene traversal and render lists. Every frame the main loop begins a
// frame, calls render_scene_current_viewport on the root visual object (the
// system object) and ends the frame. In between, a depth-first walk composes
// each visual object's world matrix and tint from its parent, computes
// bounding boxes, keeps the clip and colour-mask stacks, records the drawn
// 2D objects for mouse routing and calls each object's render hook.
//
// Render hooks do not draw: they queue draw items on one of two lists, the
// 2D list (drawn in queue order) and the 3D list (opaque items sorted by
// state, transparent items back to front). Camera objects open a 3D world
// inside the 2D scene: they flush the 2D list, set the 3D list's projection
// and view from their placement on screen, walk their world and flush the
// 3D list.
//
// Missing device operations are skipped: without draw_mesh nothing is drawn
// but the walk (bounds, drawn list, hooks) still runs.
//
// Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "engine/library/vecmath.h"
#include "render/context.h"
#include "render/material.h"
#include "render/opengl/gl_device.h"

#include <cstdint>
#include <vector>

struct shader_runtime_record;

// One queued draw, copied into its list.
struct draw_item {
    float depth; // filled at flush for sorted lists
    mat4 world;
    uint32_t tint; // effective tint; alpha 0 hides the item in sorted lists
    int32_t blend_mode;
    int32_t sort_key; // first key of the opaque order (the sky dome uses -1)
    render_material material;
    shader_runtime_record *shader; // null: fixed function
    mesh_group *mesh;
};

enum : int32_t {
    RENDER_LIST_QUEUE_ORDER = 0,
    RENDER_LIST_SORTED = 2,
};

struct render_list {
    int32_t kind; // RENDER_LIST_*: 0 queue order, 1 or 2 sorted
    mat4 view, projection;
    vec3 eye; // depth of transparent items is measured from here
    std::vector<draw_item> items;
    std::vector<light_record> lights;
    uint8_t lit;          // some queued item has lighting on
    uint8_t writes_depth; // some queued item writes depth
};

// The two lists, made by render_scene_init (start-up calls it): the 2D
// list of kind 0 and the 3D list of kind 2.
extern render_list *render_list_2d;
extern render_list *render_list_3d;

// The 2D visual objects reached by the last walk, in drawing order (the last
// is top-most). Mouse routing walks it from the end.
const std::vector<object_header *> &drawn_object_list();

// Makes the two lists and the module arrays (once) and installs the scene's
// services for mouse routing and the object writer.
void render_scene_init();
// Frees the lists (shut-down and tests).
void render_scene_free();
// The text class's link routing (mouse_route_scene::route_text_links).
typedef bool (*render_text_links_fn)(object_header *object, int32_t event, int32_t local_x, int32_t local_y,
                                     int32_t buttons, int32_t delta);
void render_scene_set_text_links(render_text_links_fn fn);

// The root frames are drawn from: the object of `render_from`, else the
// default root, the system object, which start-up sets.
void render_set_default_root(object_header *root);
object_header *render_scene_root();

// render_scene over the context viewport {x0, y0, x1 - x0, y1 - y0}.
int render_scene_current_viewport(object_header *root, bool draw);
// One tree for one rectangle of the virtual scene: clears the 2D list, sets
// its projection (y growing downwards, times the pixel scale) and view, stores
// the pixel scale in the context, empties the drawn-object list, walks the
// tree and flushes the 2D list.
int render_scene(object_header *root, bool draw, float x, float y, float width, float height);
int render_traverse_2d(object_header *parent, object_header *object, bool draw);
// Objects that are not visual but draw something each frame (the audio
// visualisations): the 2D walk calls the hook of the object's built-in type
// when it meets such an object in a drawn frame. Installed by the module
// that owns the class; null removes it. Types above the built-in range are
// ignored.
typedef void (*render_refresh_fn)(object_header *object);
void render_set_refresh_hook(int32_t type_id, render_refresh_fn fn);
int render_traverse_3d(object_header *parent, object_header *object, bool draw);
int render_traverse_camera_3d(object_header *object, bool draw);

void render_list_clear(render_list *list);
void render_list_set_view(render_list *list, const mat4 *m);
void render_list_set_projection(render_list *list, const mat4 *m);
void render_list_set_camera_position(render_list *list, const vec3 *eye);
// Appends a copy; marks the list lit or depth-writing when the item's
// material has lighting or depth write on.
void render_queue_item(render_list *list, const draw_item *item);
void render_queue_light(render_list *list, const light_record *light);
// Draws the list (it is not emptied). Kind 0: in queue order. Sorted kinds:
// items with tint alpha 0 are skipped; opaque items by state, then the
// transparent ones (textured with an alpha channel) back to front.
void render_queue_flush(render_list *list);

// Sort orders: sort key ascending, then shader, then material; greater depth first.
bool draw_item_compare_state(const draw_item &a, const draw_item &b);
bool draw_item_compare_depth(const draw_item &a, const draw_item &b);

// Maps a window point into the object's local coordinates through the
// inverse of its view · world; false for objects that are not visual.
bool visual_screen_to_local(object_header *object, float x, float y, float *local_x, float *local_y);

// A shader object ready for drawing (render/shader.h), or null.
shader_runtime_record *visobj_prepared_shader(object_header *object);
