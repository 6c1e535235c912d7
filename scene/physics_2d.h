// Rigid-body physics for 2D scenes on ODE: a `world_2d` group (type 174)
// holds `body_2d` children (type 44, boxes or discs) that fall under the
// world's gravity, collide with each other and with the world's four walls,
// and report the start and end of contacts as on_collision_start and
// on_collision_end. Bodies move in the x-y plane (plane-2D joints, and every
// rotation but the one about z cleared after each step). Each draw of a
// world runs one fixed step of 0.01 seconds. The class `world` (type 173)
// only stores 3D gravity for scripts.
//
// Bodies join the most recently created live world. A body made while no
// world exists has no physics (its methods do nothing). The ODE body, geom
// and joints of a body are destroyed with its object; destroying a world
// destroys its bodies' ODE parts with it, so no step ever reaches a freed
// body. A mass that is not a positive finite number is refused (the body
// keeps its mass); non-finite method arguments are ignored.
//
// ODE must be initialised (dInitODE2) before the first world is made.
// Main thread only.
#pragma once
#include "render/image.h"

#include <cstdint>

constexpr int32_t BODY_2D_TYPE_ID = 44;
constexpr int32_t WORLD_TYPE_ID = 173;
constexpr int32_t WORLD_2D_TYPE_ID = 174;

// The fixed step of every draw, in seconds.
constexpr double WORLD_2D_STEP = 0.01;

struct dxBody;
struct dxGeom;
struct dxJoint;
struct world_2d_state;

struct world_2d_object {
    group_object base;
    float gravity;
    world_2d_state *state; // ODE world, space, contact group, walls, contact lists; null when not made
};

struct body_2d_object {
    group_object base;
    float mass;
    float friction;
    float rotational_friction;
    uint8_t is_fixed;
    uint8_t type; // 0 box, 1 disc
    dxBody *body; // null: no world to live in
    dxGeom *geom;
    dxJoint *joint; // the fixed or plane-2D joint
    world_2d_object *world;
    uint64_t contact_step; // the world's step in which it was last in contact
};

struct world_3d_object {
    visobj_3d base;
    float gravity_x, gravity_y, gravity_z;
};

world_2d_object *world_2d_of(object_header *object);
body_2d_object *body_2d_of(object_header *object);

// Render hook of world_2d: collide, step once, sync the bodies below the
// world into their objects, post the contact events.
void world_2d_step(object_header *object);
// The objects in contact in the last step of the world, in list order.
int32_t world_2d_contact_count(object_header *world);
object_header *world_2d_contact(object_header *world, int32_t index);

// The class `world` (its place is with the 3D classes).
void register_world_class();
// world_2d and body_2d: registered after `group`, their parent.
void register_physics_2d_classes();
