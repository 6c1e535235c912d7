// Our side of the 2D physics benchmark (bench/physics runs it beside LÖVE
// 11): 2,000 discs of radius 4 in an 800 x 600 world without gravity, set
// moving from a 50 x 40 grid, stepped 600 times. The world and its bodies
// are made as a script makes them (objects, setters, methods); each step is
// the world's render hook: collide, one fixed step of 0.01 s, sync the
// bodies into their objects, post the contact events. Prints
// "steps_per_second N", the contacts of the last step and a checksum of
// every body's final x, y and angle (a change that should leave the
// results alone leaves it alone).
#include "app/classes.h"
#include "engine/ds/pool.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/vm.h"
#include "render/visobj.h"
#include "scene/mesh_util.h"
#include "scene/physics_2d.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr int COLUMNS = 50, ROWS = 40, STEPS = 600;
constexpr float SPACING = 15, RADIUS = 4, SPEED = 40;

void set_property(object_header *o, const char *name)
{
    if (property_descriptor *p = find_property(atom_intern_name(name), o->type_id); p && p->setter)
        p->setter(o);
}

void call(object_header *o, const char *method, std::initializer_list<float> args)
{
    method_descriptor *m = find_method(atom_intern_name(method), o->type_id);
    if (!m) return;
    vm_push_object(o);
    for (float a : args) vm_push_real32(a);
    m->native();
}

// FNV-1a over the bodies' x, y and angle, in child order.
uint64_t state_checksum(object_header *world)
{
    uint64_t h = 14695981039346656037ull;
    for (list_node *n = world->children ? world->children->first : nullptr; n; n = n->next) {
        const auto *b = reinterpret_cast<const body_2d_object *>(n->item);
        const float values[] = {b->base.base.x, b->base.base.y, b->base.base.angle};
        unsigned char bytes[sizeof(values)];
        std::memcpy(bytes, values, sizeof(values));
        for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

} // namespace

int main(int argc, char **argv)
{
    const int steps = argc > 1 ? std::atoi(argv[1]) : STEPS;
    register_all_classes();
    mesh_pick_init(); // ODE's initialisation, as at the first pick or physics world
    vm_reset();
    object_header *world = object_create(WORLD_2D_TYPE_ID);
    auto *w = reinterpret_cast<world_2d_object *>(world);
    w->base.base.width = 800;
    w->base.base.height = 600;
    set_property(world, "width");
    for (int i = 0; i < COLUMNS * ROWS; i++) {
        object_header *o = object_create(BODY_2D_TYPE_ID);
        auto *b = reinterpret_cast<body_2d_object *>(o);
        object_add_child(world, o);
        b->type = 1;
        set_property(o, "type");
        b->base.base.width = b->base.base.height = 2 * RADIUS;
        set_property(o, "width");
        call(o, "set_position", {20 + SPACING * float(i % COLUMNS), 20 + SPACING * float(i / COLUMNS)});
        // A velocity of up to SPEED in each axis, given as one step's force
        // on a body of mass 1.
        const float vx = SPEED * std::sin(1.7f * float(i)), vy = SPEED * std::cos(2.3f * float(i));
        call(o, "add_rel_force", {vx, vy, float(1 / WORLD_2D_STEP)});
    }
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < steps; k++) world_2d_step(world);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("steps_per_second %.1f\n", steps / seconds);
    std::printf("contacts %d\n", world_2d_contact_count(world));
    std::printf("state %016llx\n", static_cast<unsigned long long>(state_checksum(world)));
    object_free(world);
    mesh_pick_shutdown();
    return 0;
}
