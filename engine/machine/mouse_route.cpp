// Mouse routing and hover tracking.
//
// Routing only posts events (handlers run at the next dispatch), but the
// scene's hooks are outside code, so every walk goes over a copy of the
// drawn-object list and of the lists it changes, and skips objects that are
// no longer live. The destroy hook keeps every object reference of this
// module pointing at live objects.
#include "engine/machine/mouse_route.h"

#include "engine/machine/events.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/types.h"

#include <algorithm>
#include <vector>

namespace
{

// Nearest built-in type of text objects, whose layout records link areas.
constexpr int32_t MOUSE_ROUTE_TEXT_TYPE = 146;

mouse_route_scene mouse_route_hooks = {};
mouse_route_window_capture_fn mouse_route_window_capture;
bool mouse_route_ready;

std::vector<object_header *> mouse_route_hovered_set;
std::vector<object_header *> mouse_route_leave_candidates;
std::vector<object_header *> mouse_route_newly_entered;
object_header *mouse_route_pressed;
object_header *mouse_route_captured;

bool mouse_route_contains(const std::vector<object_header *> &list, const object_header *object)
{
    return std::find(list.begin(), list.end(), object) != list.end();
}

void mouse_route_remove(std::vector<object_header *> &list, const object_header *object)
{
    list.erase(std::remove(list.begin(), list.end(), object), list.end());
}

// The drawn objects of the last frame, copied so that the walk is not
// disturbed by a scene that changes its list meanwhile.
std::vector<object_header *> mouse_route_drawn()
{
    std::vector<object_header *> drawn;
    if (!mouse_route_hooks.drawn_objects) return drawn;
    int32_t count = 0;
    object_header *const *objects = mouse_route_hooks.drawn_objects(&count);
    if (objects && count > 0) drawn.assign(objects, objects + count);
    return drawn;
}

// The point inside the object's screen box, inclusive on all sides.
bool mouse_route_inside_box(object_header *object, int32_t x, int32_t y)
{
    float box[4];
    if (!mouse_route_hooks.screen_box || !mouse_route_hooks.screen_box(object, box)) return false;
    float fx = float(x), fy = float(y);
    return fx >= box[0] && fx <= box[2] && fy >= box[1] && fy <= box[3];
}

// The window point in the object's local coordinates.
bool mouse_route_local(object_header *object, int32_t x, int32_t y, float *local_x, float *local_y)
{
    return mouse_route_hooks.screen_to_local &&
           mouse_route_hooks.screen_to_local(object, float(x), float(y), local_x, local_y);
}

bool mouse_route_hit(object_header *object, float local_x, float local_y)
{
    return !mouse_route_hooks.hit_test || mouse_route_hooks.hit_test(object, local_x, local_y);
}

// One object of the walk: its text links and its own handler when the
// point is inside its box, else on_mouse_down_outside for a press. True
// when a delivery set the stop flag.
bool mouse_route_object(object_header *object, int32_t event, int32_t x, int32_t y, int32_t buttons,
                        int32_t delta)
{
    bool stop = false;
    float lx = 0, ly = 0;
    if (mouse_route_inside_box(object, x, y)) {
        bool has_local = mouse_route_local(object, x, y, &lx, &ly);
        int32_t ix = type_real_to_int32(lx), iy = type_real_to_int32(ly);
        if (has_local && mouse_route_hooks.route_text_links &&
            object_base_type(object) == MOUSE_ROUTE_TEXT_TYPE &&
            mouse_route_hooks.route_text_links(object, event, ix, iy, buttons, delta))
            stop = true;
        // The link hook is outside code: the text object may be gone after it.
        if (!object_is_live(object)) return stop;
        event_binding *binding = event_find_handler(event, object);
        if (binding && has_local && mouse_route_hit(object, lx, ly))
            deliver_mouse_event(event, buttons, iy, object, binding, ix, delta, &stop);
    } else if (event == EVENT_ON_MOUSE_DOWN) {
        if (event_find_handler(EVENT_ON_MOUSE_DOWN_OUTSIDE, object) &&
            mouse_route_local(object, x, y, &lx, &ly))
            post_on_mouse_down_outside(object, type_real_to_int32(lx), type_real_to_int32(ly), buttons);
    }
    return stop;
}

// The walk over the drawn objects from the top-most down.
void mouse_route_walk(int32_t event, int32_t x, int32_t y, int32_t buttons, int32_t delta)
{
    std::vector<object_header *> drawn = mouse_route_drawn();
    for (size_t i = drawn.size(); i-- > 0;) {
        object_header *object = drawn[i];
        if (!object_is_live(object)) continue;
        if (mouse_route_object(object, event, x, y, buttons, delta)) break;
    }
}

// After a routed move: the objects under the point that take on_mouse_enter
// join the hovered set, those that no longer are under it leave it; every
// leave is posted before any enter. With enter_needs_local an entered object
// whose local point cannot be computed gets no on_mouse_enter; otherwise it
// gets the window point.
void mouse_route_track_hover(int32_t x, int32_t y, int32_t buttons, bool enter_needs_local)
{
    mouse_route_leave_candidates = mouse_route_hovered_set;
    mouse_route_newly_entered.clear();
    mouse_route_walk(EVENT_ON_MOUSE_ENTER, x, y, buttons, 0);

    std::vector<object_header *> leaving = mouse_route_leave_candidates;
    std::vector<object_header *> entered = mouse_route_newly_entered;
    mouse_route_leave_candidates.clear();
    mouse_route_newly_entered.clear();
    for (object_header *object : leaving) {
        mouse_route_remove(mouse_route_hovered_set, object);
        if (object_is_live(object)) post_on_mouse_leave(object);
    }
    for (object_header *object : entered) {
        if (!object_is_live(object) || !mouse_route_contains(mouse_route_hovered_set, object)) continue;
        float lx = 0, ly = 0;
        if (mouse_route_local(object, x, y, &lx, &ly))
            post_on_mouse_enter(object, type_real_to_int32(lx), type_real_to_int32(ly), buttons);
        else if (!enter_needs_local)
            post_on_mouse_enter(object, x, y, buttons);
    }
}

// References to an object that is about to be released.
void mouse_route_forget_object(object_header *object)
{
    mouse_route_remove(mouse_route_hovered_set, object);
    mouse_route_remove(mouse_route_leave_candidates, object);
    mouse_route_remove(mouse_route_newly_entered, object);
    if (mouse_route_pressed == object) mouse_route_pressed = nullptr;
    if (mouse_route_captured == object) {
        // The window held the mouse for this object only.
        mouse_route_captured = nullptr;
        if (mouse_route_window_capture) mouse_route_window_capture(false);
    }
}

} // namespace

void mouse_route_set_scene(const mouse_route_scene *scene)
{
    mouse_route_hooks = scene ? *scene : mouse_route_scene{};
}

void mouse_route_set_window_capture(mouse_route_window_capture_fn fn)
{
    mouse_route_window_capture = fn;
}

void route_mouse_event(int32_t event, int32_t x, int32_t y, int32_t buttons, int32_t delta)
{
    mouse_route_walk(event, x, y, buttons, delta);
    if (event == EVENT_ON_MOUSE_MOVE) mouse_route_track_hover(x, y, buttons, false);
}

void route_mouse_event_to(object_header *object, int32_t event, int32_t x, int32_t y, int32_t buttons,
                          int32_t delta)
{
    if (object_is_live(object)) {
        float lx = 0, ly = 0;
        event_binding *binding = event_find_handler(event, object);
        if (binding && mouse_route_local(object, x, y, &lx, &ly)) {
            bool stop = false;
            deliver_mouse_event(event, buttons, type_real_to_int32(ly), object, binding,
                                type_real_to_int32(lx), delta, &stop);
        }
    }
    if (event == EVENT_ON_MOUSE_MOVE) mouse_route_track_hover(x, y, buttons, true);
}

void deliver_mouse_event(int32_t event, int32_t buttons, int32_t local_y, object_header *object,
                         event_binding *binding, int32_t local_x, int32_t delta, bool *stop)
{
    if (!binding || !object_is_live(object)) return;
    switch (event) {
        case EVENT_ON_MOUSE_DOWN:
            mouse_route_pressed = object;
            post_on_mouse_down(object, local_x, local_y, buttons);
            break;
        case EVENT_ON_MOUSE_DWELL: post_on_mouse_dwell(object, local_x, local_y, buttons); break;
        case EVENT_ON_MOUSE_ENTER:
            mouse_route_remove(mouse_route_leave_candidates, object);
            if (!mouse_route_contains(mouse_route_hovered_set, object)) {
                mouse_route_hovered_set.push_back(object);
                mouse_route_newly_entered.push_back(object);
            }
            break;
        case EVENT_ON_MOUSE_MOVE: post_on_mouse_move(object, local_x, local_y, buttons); break;
        case EVENT_ON_MOUSE_UP: post_on_mouse_up(object, local_x, local_y, buttons); break;
        case EVENT_ON_MOUSE_WHEEL: post_on_mouse_wheel(object, local_x, local_y, buttons, delta); break;
        case EVENT_ON_NEXT_MOUSE_DOWN: post_on_next_mouse_down(object, local_x, local_y, buttons); break;
        default: break;
    }
    bool noconsume = binding->handler && binding->handler->op == MODE_METHOD_NOCONSUME;
    if (stop && !noconsume) *stop = true;
}

object_header *mouse_route_last_pressed()
{
    return mouse_route_pressed;
}

void mouse_route_forget_last_pressed()
{
    mouse_route_pressed = nullptr;
}

object_header *mouse_route_capture()
{
    return mouse_route_captured;
}

void mouse_route_trap(object_header *object)
{
    if (!object_is_live(object)) return;
    mouse_route_captured = object;
    if (mouse_route_window_capture) mouse_route_window_capture(true);
}

void mouse_route_trap_window()
{
    if (mouse_route_window_capture) mouse_route_window_capture(true);
}

void mouse_route_release()
{
    mouse_route_captured = nullptr;
    if (mouse_route_window_capture) mouse_route_window_capture(false);
}

const object_header *const *mouse_route_hovered(int32_t *count)
{
    if (count) *count = int32_t(mouse_route_hovered_set.size());
    return mouse_route_hovered_set.data();
}

void mouse_route_reset()
{
    mouse_route_hovered_set.clear();
    mouse_route_leave_candidates.clear();
    mouse_route_newly_entered.clear();
    mouse_route_pressed = nullptr;
    mouse_route_captured = nullptr;
}

void mouse_route_init()
{
    if (mouse_route_ready) return;
    mouse_route_ready = true;
    object_add_destroy_hook(mouse_route_forget_object);
}
