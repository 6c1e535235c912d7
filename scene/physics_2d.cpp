// The world_2d, body_2d and world classes.
#include "scene/physics_2d.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/library/vecmath.h"
#include "engine/machine/vm.h"
#include "scene/mesh_util.h"
#include "render/redraw.h"

#include <ode/ode.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

struct world_2d_state {
    dWorldID world;
    dSpaceID space; // the bodies' geoms
    dSpaceID top;   // the walls and the bodies' space
    dJointGroupID contacts;
    dGeomID walls[4];
    std::vector<object_header *> current;  // in contact in this step
    std::vector<object_header *> previous; // in contact in the step before
    std::vector<body_2d_object *> bodies;  // bodies living in this world
    uint64_t step;                         // steps taken, the current one included
};

namespace
{

const double PHYSICS_PI = 3.14159265358979323846;

// A hinge and the angular motor made with it, kept so that either body's
// destruction destroys both joints.
struct physics_hinge {
    dJointID hinge, motor;
    body_2d_object *a, *b;
};

// Live worlds in creation order: new bodies join the last.
std::vector<world_2d_object *> physics_worlds;
std::vector<physics_hinge> physics_hinges;

bool physics_finite(std::initializer_list<double> values)
{
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// A geom side from an object size: negative or NaN sizes become 0, which
// the library accepts.
double physics_side(float v)
{
    return v > 0 && std::isfinite(v) ? double(v) : 0.0;
}

void physics_erase(std::vector<object_header *> &list, object_header *o)
{
    list.erase(std::remove(list.begin(), list.end(), o), list.end());
}

// --- Walls ---

void world_2d_make_walls(world_2d_state *s, double width, double height)
{
    for (dGeomID &w : s->walls)
        if (w) {
            dGeomDestroy(w);
            w = nullptr;
        }
    s->walls[0] = dCreatePlane(s->top, 1, 0, 0, 0);
    s->walls[1] = dCreatePlane(s->top, -1, 0, 0, -width);
    s->walls[2] = dCreatePlane(s->top, 0, 1, 0, 0);
    s->walls[3] = dCreatePlane(s->top, 0, -1, 0, -height);
}

void world_2d_set_bounds(object_header *object)
{
    world_2d_object *w = world_2d_of(object);
    if (!w || !w->state) return;
    world_2d_make_walls(w->state, physics_side(w->base.base.width), physics_side(w->base.base.height));
}

void world_2d_gravity_changed(object_header *object)
{
    world_2d_object *w = world_2d_of(object);
    if (w && w->state && std::isfinite(w->gravity)) dWorldSetGravity(w->state->world, 0, w->gravity, 0);
}

// --- Body parts ---

void body_2d_destroy_joint(body_2d_object *b)
{
    if (b->joint) dJointDestroy(b->joint);
    b->joint = nullptr;
}

void body_2d_destroy_hinges(body_2d_object *b)
{
    for (size_t i = physics_hinges.size(); i-- > 0;) {
        physics_hinge &h = physics_hinges[i];
        if (h.a != b && h.b != b) continue;
        dJointDestroy(h.motor);
        dJointDestroy(h.hinge);
        physics_hinges.erase(physics_hinges.begin() + ptrdiff_t(i));
    }
}

// Destroys every ODE object of the body and leaves it without a world.
void body_2d_release(body_2d_object *b)
{
    body_2d_destroy_hinges(b);
    body_2d_destroy_joint(b);
    if (b->geom) dGeomDestroy(b->geom);
    if (b->body) dBodyDestroy(b->body);
    b->geom = nullptr;
    b->body = nullptr;
    if (b->world && b->world->state) {
        std::vector<body_2d_object *> &list = b->world->state->bodies;
        list.erase(std::remove(list.begin(), list.end(), b), list.end());
    }
    b->world = nullptr;
}

// The fixed joint (at the present pose) or the plane-2D joint, attached to
// the body and the static environment.
void body_2d_make_joint(body_2d_object *b)
{
    body_2d_destroy_joint(b);
    if (!b->body || !b->world) return;
    dWorldID world = b->world->state->world;
    if (b->is_fixed) {
        b->joint = dJointCreateFixed(world, nullptr);
        dJointAttach(b->joint, b->body, nullptr);
        dJointSetFixed(b->joint);
    } else {
        b->joint = dJointCreatePlane2D(world, nullptr);
        dJointAttach(b->joint, b->body, nullptr);
    }
}

void body_2d_attach_geom(body_2d_object *b, double radius, double width, double height)
{
    if (b->geom) dGeomDestroy(b->geom);
    dSpaceID space = b->world->state->space;
    b->geom = b->type == 1 ? dCreateSphere(space, radius) : dCreateBox(space, width, height, 100);
    dGeomSetBody(b->geom, b->body);
}

void body_2d_rebuild_geom(object_header *object)
{
    body_2d_object *b = body_2d_of(object);
    if (!b || !b->body) return;
    const double w = physics_side(b->base.base.width), h = physics_side(b->base.base.height);
    body_2d_attach_geom(b, (w + h) / 4, w, h);
}

void body_2d_type_changed(object_header *object)
{
    body_2d_rebuild_geom(object);
}

void body_2d_fixed_changed(object_header *object)
{
    if (body_2d_object *b = body_2d_of(object)) body_2d_make_joint(b);
}

bool body_2d_mass_valid(float mass)
{
    return mass > 0 && std::isfinite(mass);
}

// The library aborts on a mass that is not positive: such a value is
// refused and the body keeps the mass it had.
void body_2d_mass_changed(object_header *object)
{
    body_2d_object *b = body_2d_of(object);
    if (!b || !b->body) return;
    dMass m;
    dBodyGetMass(b->body, &m);
    if (!body_2d_mass_valid(b->mass)) {
        b->mass = float(m.mass);
        return;
    }
    dMassAdjust(&m, b->mass);
    dBodySetMass(b->body, &m);
}

void body_2d_init(object_header *object)
{
    body_2d_object *b = body_2d_of(object);
    if (!b || physics_worlds.empty()) return;
    world_2d_object *w = physics_worlds.back();
    b->world = w;
    b->body = dBodyCreate(w->state->world);
    dBodySetData(b->body, object);
    // Every body's inertia is a sphere's or a cube's, the same about every
    // axis, and rescaling the mass keeps it so: the gyroscopic torque is
    // zero, and the library's implicit term for it would only add rounding
    // noise at the cost of two matrix products and an inverse per step.
    dBodySetGyroscopicMode(b->body, 0);
    if (!body_2d_mass_valid(b->mass)) b->mass = 1;
    dMass m;
    dMassSetZero(&m);
    if (b->type == 1)
        dMassSetSphere(&m, b->mass, 50);
    else
        dMassSetBox(&m, b->mass, 100, 100, 100);
    dMassAdjust(&m, b->mass);
    dBodySetMass(b->body, &m);
    body_2d_attach_geom(b, 50, 100, 100);
    body_2d_make_joint(b);
    w->state->bodies.push_back(b);
}

// A copy gets ODE parts of its own matching the copied properties, at the
// source's place.
void body_2d_cloned(object_header *source, object_header *copy)
{
    body_2d_object *b = body_2d_of(copy);
    const body_2d_object *from = body_2d_of(source);
    if (!b || !b->body || !from) return;
    const bool sized = b->base.base.width > 0 || b->base.base.height > 0;
    if (sized)
        body_2d_rebuild_geom(copy);
    else
        body_2d_attach_geom(b, 50, 100, 100);
    if (from->geom) {
        const dReal *p = dGeomGetPosition(from->geom);
        dGeomSetPosition(b->geom, p[0], p[1], 0);
    }
    if (!body_2d_mass_valid(b->mass)) b->mass = 1;
    body_2d_mass_changed(copy);
    body_2d_make_joint(b);
}

// --- Worlds ---

void world_2d_release(world_2d_object *w)
{
    world_2d_state *s = w->state;
    if (!s) return;
    while (!s->bodies.empty()) body_2d_release(s->bodies.back());
    for (dGeomID g : s->walls)
        if (g) dGeomDestroy(g);
    dJointGroupDestroy(s->contacts);
    dSpaceDestroy(s->space);
    dSpaceDestroy(s->top);
    dWorldDestroy(s->world);
    delete s;
    w->state = nullptr;
    physics_worlds.erase(std::remove(physics_worlds.begin(), physics_worlds.end(), w), physics_worlds.end());
}

void world_2d_init(object_header *object)
{
    world_2d_object *w = world_2d_of(object);
    if (!w) return;
    visobj_hooks &hooks = w->base.base.base.hooks;
    if (!hooks.render_hook) hooks.render_hook = world_2d_step;
    mesh_pick_init(); // ODE's initialisation, on first use
    world_2d_state *s = new world_2d_state{};
    s->world = dWorldCreate();
    dWorldSetGravity(s->world, 0, std::isfinite(w->gravity) ? w->gravity : 0, 0);
    // Sweep and prune finds the same overlapping pairs as a hash space, in
    // about half the time for a world of many bodies (one sort along x per
    // step instead of hashing every body into each cell level). The walls,
    // which have no bounds along the sorted axis, would meet every body in
    // there (a call of the near callback and the library's plane test per
    // body and wall each step): they sit in a space above the bodies' one,
    // where the bodies' bounding boxes are tested against each wall's
    // half-space first, and only the bodies reaching a wall go on.
    s->top = dSimpleSpaceCreate(nullptr);
    s->space = dSweepAndPruneSpaceCreate(s->top, dSAP_AXES_XYZ);
    s->contacts = dJointGroupCreate(0);
    dWorldSetCFM(s->world, 0.001);
    dWorldSetContactMaxCorrectingVel(s->world, 10);
    dWorldSetContactSurfaceLayer(s->world, 0.01);
    w->state = s;
    world_2d_make_walls(s, 800, 600);
    physics_worlds.push_back(w);
}

// A body or world destroyed: its own state goes.
void physics_destroyed(object_header *object)
{
    if (body_2d_object *b = body_2d_of(object)) body_2d_release(b);
    if (world_2d_object *w = world_2d_of(object)) world_2d_release(w);
}

// Any object destroyed gets no more contact events.
void physics_forget_contacts(object_header *object)
{
    for (world_2d_object *w : physics_worlds) {
        physics_erase(w->state->current, object);
        physics_erase(w->state->previous, object);
    }
}

// True for a body alone in its island (no contact this step, no hinge)
// whose state lies exactly in the plane: no position, speed, force or
// torque out of it and a rotation about z only. Its plane-2D joint would
// then solve to a zero force, and stepping the body without it gives the
// same values to the bit.
bool body_2d_planar_alone(const body_2d_object *b)
{
    dBodyID body = b->body;
    const dReal *p = dBodyGetPosition(body), *v = dBodyGetLinearVel(body), *w = dBodyGetAngularVel(body);
    const dReal *f = dBodyGetForce(body), *t = dBodyGetTorque(body), *q = dBodyGetQuaternion(body);
    return p[2] == 0 && v[2] == 0 && w[0] == 0 && w[1] == 0 && f[2] == 0 && t[0] == 0 && t[1] == 0 &&
           q[1] == 0 && q[2] == 0 && dBodyGetNumJoints(body) == 1;
}

// The plane-2D joints of planar lone bodies sit out the step: each would be
// an island of its own with a constraint solve that finds nothing to do,
// which is most of what stepping a free body costs. Every other joint takes
// part, so a body holds to the plane whenever anything could move it out.
void world_2d_rest_idle_joints(world_2d_state *s)
{
    for (body_2d_object *b : s->bodies) {
        if (b->is_fixed || !b->joint) continue;
        if (body_2d_planar_alone(b))
            dJointDisable(b->joint);
        else
            dJointEnable(b->joint);
    }
}

void world_2d_near_callback(void *data, dGeomID a, dGeomID b)
{
    // A wall and the bodies' space: each body whose box reaches the wall.
    if (dGeomIsSpace(a) || dGeomIsSpace(b)) {
        dSpaceCollide2(a, b, data, world_2d_near_callback);
        return;
    }
    world_2d_state *s = static_cast<world_2d_state *>(data);
    dBodyID ba = dGeomGetBody(a), bb = dGeomGetBody(b);
    if (ba && bb && dAreConnected(ba, bb)) return;
    // Most pairs of overlapping boxes touch nowhere: only the contacts found
    // are filled in.
    dContact contacts[8];
    const int n = dCollide(a, b, 8, &contacts[0].geom, sizeof(dContact));
    for (int i = 0; i < n; i++) {
        dContact &c = contacts[i];
        c.surface = dSurfaceParameters{};
        c.fdir1[0] = c.fdir1[1] = c.fdir1[2] = c.fdir1[3] = 0;
        c.surface.mode = dContactBounce | dContactSoftCFM;
        c.surface.mu = FLT_MAX;
        c.surface.mu2 = 0;
        c.surface.bounce = 0.5;
        c.surface.bounce_vel = 0.1;
        c.surface.soft_cfm = 0.001;
        dJointID j = dJointCreateContact(s->world, s->contacts, &c);
        dJointAttach(j, ba, bb);
        if (!ba || !bb) continue;
        // Each object joins the current list once per step (marked by the
        // step number, so no search); those left in the previous list are
        // sorted out after the collisions.
        for (dBodyID body : {ba, bb}) {
            object_header *o = static_cast<object_header *>(dBodyGetData(body));
            body_2d_object *contact = body_2d_of(o);
            if (!contact || contact->contact_step == s->step) continue;
            contact->contact_step = s->step;
            s->current.push_back(o);
        }
    }
}

void physics_sync_body(body_2d_object *b, const world_2d_object *stepped)
{
    if (!b->body) return;
    const dReal *p = dGeomGetPosition(b->geom);
    b->base.base.x = float(p[0]);
    b->base.base.y = float(p[1]);
    const dReal *r = dGeomGetRotation(b->geom);
    b->base.base.angle =
        std::fabs(r[2]) >= 0.9999999 ? 0.0f : float(-std::atan2(r[1], r[0]) * 180 / PHYSICS_PI);
    b->friction = std::clamp(b->friction, 0.0f, 1.0f);
    b->rotational_friction = std::clamp(b->rotational_friction, 0.0f, 1.0f);
    if (std::isnan(b->friction)) b->friction = 1;
    if (std::isnan(b->rotational_friction)) b->rotational_friction = 1;
    if (b->friction < 1) {
        const dReal *v = dBodyGetLinearVel(b->body);
        dBodySetLinearVel(b->body, b->friction * v[0], b->friction * v[1], b->friction * v[2]);
    }
    if (b->rotational_friction < 1) {
        const dReal *v = dBodyGetAngularVel(b->body);
        const dReal f = b->rotational_friction;
        dBodySetAngularVel(b->body, f * v[0], f * v[1], f * v[2]);
    }
    // Keep the body planar: only the rotation about z stays.
    const dReal *q = dBodyGetQuaternion(b->body);
    const dReal length = std::sqrt(q[0] * q[0] + q[3] * q[3]);
    dQuaternion planar = {1, 0, 0, 0};
    if (length > 1e-12 && std::isfinite(length)) {
        planar[0] = q[0] / length;
        planar[3] = q[3] / length;
    }
    // The library normalises what it is given and derives the rotation
    // matrix from the result: when that result is the rotation the body
    // already has, setting it would change nothing (the matrix is already
    // the one of that rotation, and the step has marked the geom moved).
    dQuaternion settled = {planar[0], planar[1], planar[2], planar[3]};
    dNormalize4(settled);
    if (b->world != stepped || std::memcmp(settled, q, sizeof(settled)) != 0)
        dBodySetQuaternion(b->body, planar);
    const dReal *w = dBodyGetAngularVel(b->body);
    dBodySetAngularVel(b->body, 0, 0, w[2]);
}

void physics_sync_bodies(object_header *object, const world_2d_object *stepped)
{
    if (body_2d_object *b = body_2d_of(object)) physics_sync_body(b, stepped);
    for (list_node *n = object->children ? object->children->first : nullptr; n; n = n->next)
        physics_sync_bodies(static_cast<object_header *>(n->item), stepped);
}

// --- Natives ---

body_2d_object *physics_pop_body()
{
    return body_2d_of(vm_pop_object());
}

void native_add_rel_force()
{
    const float strength = vm_pop_real32(), y = vm_pop_real32(), x = vm_pop_real32();
    body_2d_object *b = physics_pop_body();
    if (!b || !b->body || !physics_finite({x, y, strength})) return;
    dBodyAddRelForce(b->body, dReal(x) * strength, dReal(y) * strength, 0);
}

void native_set_position()
{
    const float y = vm_pop_real32(), x = vm_pop_real32();
    body_2d_object *b = physics_pop_body();
    if (!b || !b->body || !physics_finite({x, y})) return;
    dGeomSetPosition(b->geom, x, y, 0);
}

void native_set_angle()
{
    const float degrees = vm_pop_real32();
    body_2d_object *b = physics_pop_body();
    if (!b || !b->body || !std::isfinite(degrees)) return;
    quaternion q;
    quat_from_euler(&q, 0, 0, double(degrees) * PHYSICS_PI / 180);
    const dQuaternion wxyz = {q.w, q.x, q.y, q.z};
    dGeomSetQuaternion(b->geom, wxyz);
}

void native_track_position()
{
    const float gain = vm_pop_real32(), y = vm_pop_real32(), x = vm_pop_real32();
    body_2d_object *b = physics_pop_body();
    if (!b || !b->body || !physics_finite({x, y, gain})) return;
    const dReal *p = dBodyGetPosition(b->body);
    dBodyAddForce(b->body, (x - p[0]) * gain, (y - p[1]) * gain, 0);
}

void native_hinge()
{
    const float y = vm_pop_real32(), x = vm_pop_real32();
    body_2d_object *other = physics_pop_body();
    body_2d_object *b = physics_pop_body();
    // Both bodies must live in the same world; a body is not hinged to itself.
    if (!b || !other || b == other || !b->body || !other->body || b->world != other->world ||
        !physics_finite({x, y}))
        return;
    dWorldID world = b->world->state->world;
    physics_hinge h{dJointCreateHinge(world, nullptr), dJointCreateAMotor(world, nullptr), b, other};
    dJointAttach(h.hinge, b->body, other->body);
    dJointSetHingeAnchor(h.hinge, x, y, 0);
    dJointSetHingeAxis(h.hinge, 0, 0, 1);
    dJointAttach(h.motor, b->body, other->body);
    dJointSetAMotorNumAxes(h.motor, 1);
    dJointSetAMotorAxis(h.motor, 0, 1, 0, 0, 1);
    dJointSetAMotorParam(h.motor, dParamFMax, FLT_MAX);
    dJointSetAMotorParam(h.motor, dParamVel, 0);
    physics_hinges.push_back(h);
}

} // namespace

world_2d_object *world_2d_of(object_header *object)
{
    return object_as<world_2d_object>(object, WORLD_2D_TYPE_ID);
}

body_2d_object *body_2d_of(object_header *object)
{
    return object_as<body_2d_object>(object, BODY_2D_TYPE_ID);
}

void world_2d_step(object_header *object)
{
    world_2d_object *w = world_2d_of(object);
    if (!w || !w->state) return;
    world_2d_state *s = w->state;
    // The world steps once per drawn frame: it keeps the frames coming.
    render_request_redraw();
    s->previous.swap(s->current);
    s->current.clear();
    s->step++;
    // The bodies with each other, then with the walls.
    dSpaceCollide(s->space, s, world_2d_near_callback);
    dSpaceCollide(s->top, s, world_2d_near_callback);
    // In contact again: no longer only in the previous list.
    const uint64_t now = s->step;
    s->previous.erase(std::remove_if(s->previous.begin(), s->previous.end(),
                                     [now](object_header *o) {
                                         const body_2d_object *b = body_2d_of(o);
                                         return b && b->contact_step == now;
                                     }),
                      s->previous.end());
    world_2d_rest_idle_joints(s);
    dWorldStep(s->world, WORLD_2D_STEP);
    dJointGroupEmpty(s->contacts);
    physics_sync_bodies(object, w);
    for (object_header *o : s->current) post_on_collision_start(o);
    for (object_header *o : s->previous) post_on_collision_end(o);
}

int32_t world_2d_contact_count(object_header *world)
{
    world_2d_object *w = world_2d_of(world);
    return w && w->state ? int32_t(w->state->current.size()) : 0;
}

object_header *world_2d_contact(object_header *world, int32_t index)
{
    world_2d_object *w = world_2d_of(world);
    if (!w || !w->state || index < 0 || size_t(index) >= w->state->current.size()) return nullptr;
    return w->state->current[size_t(index)];
}

void register_world_class()
{
    const int32_t W = WORLD_TYPE_ID, F = TYPE_REAL32;
    register_class(W, int32_t(sizeof(world_3d_object)), atom_intern_name("world"), nullptr);
    set_parent_class(W, VISOBJ_3D_TYPE_ID);
    register_property("gravity_x", W, int32_t(offsetof(world_3d_object, gravity_x)), F, nullptr, 0.0);
    register_property("gravity_y", W, int32_t(offsetof(world_3d_object, gravity_y)), F, nullptr, -9.81);
    register_property("gravity_z", W, int32_t(offsetof(world_3d_object, gravity_z)), F, nullptr, 0.0);
}

void register_physics_2d_classes()
{
    const int32_t W = WORLD_2D_TYPE_ID, B = BODY_2D_TYPE_ID, F = TYPE_REAL32;
    register_class(W, int32_t(sizeof(world_2d_object)), atom_intern_name("world_2d"), world_2d_init);
    set_parent_class(W, GROUP_TYPE_ID);
    register_property("gravity", W, int32_t(offsetof(world_2d_object, gravity)), F, world_2d_gravity_changed,
                      0.0);

    register_class(B, int32_t(sizeof(body_2d_object)), atom_intern_name("body_2d"), body_2d_init);
    set_parent_class(B, GROUP_TYPE_ID);
    using O = body_2d_object;
    register_property("mass", B, int32_t(offsetof(O, mass)), F, body_2d_mass_changed, 1.0);
    register_property("friction", B, int32_t(offsetof(O, friction)), F, nullptr, 0.99);
    register_property("rotational_friction", B, int32_t(offsetof(O, rotational_friction)), F, nullptr, 0.99);
    register_property("is_fixed", B, int32_t(offsetof(O, is_fixed)), TYPE_BOOL, body_2d_fixed_changed, 0);
    register_property("type", B, int32_t(offsetof(O, type)), TYPE_UINT8, body_2d_type_changed, 0);

    register_method("add_rel_force", native_add_rel_force, 0, 4, B, F, F, F);
    register_method("set_position", native_set_position, 0, 3, B, F, F);
    register_method("set_angle", native_set_angle, 0, 2, B, F);
    register_method("track_position", native_track_position, 0, 4, B, F, F, F);
    register_method("hinge", native_hinge, 0, 4, B, B, F, F);

    visobj_set_resize_hook(W, world_2d_set_bounds);
    visobj_set_resize_hook(B, body_2d_rebuild_geom);
    object_add_clone_hook(B, body_2d_cloned);
    object_add_destroy_hook_for(B, physics_destroyed);
    object_add_destroy_hook_for(W, physics_destroyed);
    object_add_destroy_hook(physics_forget_contacts);
}
