// The 2D physics classes: fall times under gravity against the fixed step,
// walls that follow the world's size, contacts between bodies, pinned and
// hinged bodies, forces in the body's frame, refused masses, and bodies and
// worlds destroyed while they touch (run under the sanitizers).
#include "app/classes.h"
#include "scene/physics_2d.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/vm.h"
#include "render/image.h"
#include "render/visobj.h"

#include "support/native_call.h"

#include <gtest/gtest.h>
#include <ode/ode.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace
{

// Writes a property's field and runs its setter, as a script assignment does.
template <typename T>
void set(object_header *o, const char *name, T value)
{
    property_descriptor *p = find_property(atom_intern_name(name), o->type_id);
    ASSERT_NE(p, nullptr) << name;
    *reinterpret_cast<T *>(reinterpret_cast<char *>(o) + p->offset) = value;
    if (p->setter) p->setter(o);
}

class Physics2dTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        dInitODE2(0);
        register_all_classes();
    }
    static void TearDownTestSuite() { dCloseODE(); }
    void SetUp() override { vm_reset(); }
    void TearDown() override
    {
        for (auto it = made.rbegin(); it != made.rend(); ++it) object_free(*it);
        made.clear();
        object_release_pending();
    }
    world_2d_object *world(float gravity)
    {
        object_header *o = object_create(WORLD_2D_TYPE_ID);
        made.push_back(o);
        set(o, "gravity", gravity);
        return world_2d_of(o);
    }
    body_2d_object *body(world_2d_object *w, uint8_t type, float x, float y)
    {
        object_header *o = object_create(BODY_2D_TYPE_ID);
        made.push_back(o);
        object_add_child(&w->base.base.base.header, o);
        set(o, "type", type);
        body_2d_object *b = body_2d_of(o);
        // The geom follows the object's size: a 100 x 100 box or a disc of radius 50.
        b->base.base.width = 100;
        b->base.base.height = 100;
        visobj_2d_set_width(o);
        native_call(o, "set_position", x, y);
        return b;
    }
    void destroy(object_header *o)
    {
        made.erase(std::remove(made.begin(), made.end(), o), made.end());
        object_free(o);
    }
    static void step(world_2d_object *w, int n = 1)
    {
        for (int i = 0; i < n; i++) world_2d_step(&w->base.base.base.header);
    }
    static bool in_contact(world_2d_object *w, body_2d_object *b)
    {
        for (int32_t i = 0; i < world_2d_contact_count(&w->base.base.base.header); i++)
            if (world_2d_contact(&w->base.base.base.header, i) == &b->base.base.base.header) return true;
        return false;
    }
    static object_header *header(body_2d_object *b) { return &b->base.base.base.header; }
    std::vector<object_header *> made;
};

TEST_F(Physics2dTest, ClassesFollowTheirParentsAndKeepTheirTypeIds)
{
    struct row {
        int32_t type, parent;
        const char *name;
    };
    for (const row &r :
         {row{WORLD_2D_TYPE_ID, GROUP_TYPE_ID, "world_2d"}, row{BODY_2D_TYPE_ID, GROUP_TYPE_ID, "body_2d"},
          row{WORLD_TYPE_ID, VISOBJ_3D_TYPE_ID, "world"}}) {
        class_record *c = find_class_by_name(atom_intern_name(r.name), false);
        ASSERT_NE(c, nullptr) << r.name;
        EXPECT_EQ(c->type_id, r.type) << r.name;
        ASSERT_NE(c->parent, nullptr) << r.name;
        EXPECT_EQ(c->parent->type_id, r.parent) << r.name;
        // The parent's fields come first: a body's x is the group's x.
        EXPECT_GE(c->instance_size, c->parent->instance_size) << r.name;
    }
    object_header *g = object_create(WORLD_TYPE_ID);
    made.push_back(g);
    EXPECT_FLOAT_EQ(reinterpret_cast<world_3d_object *>(g)->gravity_y, -9.81f);
}

// A disc of radius 50 falls from rest: after n steps of dt under gravity g
// it has fallen g dt^2 n (n + 1) / 2, so it meets the floor wall (the
// world's height, 600 by default) in the first step where that reaches the
// drop height.
TEST_F(Physics2dTest, ADroppedDiscReachesTheFloorAfterTheStepsGravityGives)
{
    struct row {
        float gravity, start_y, world_height; // 0: the default walls
    };
    const row rows[] = {{1000, 450, 0}, {500, 300, 0}, {100, 450, 0}, {2000, 50, 0}, {1000, 500, 900}};
    for (const row &r : rows) {
        world_2d_object *w = world(r.gravity);
        if (r.world_height > 0) {
            w->base.base.width = 1000;
            w->base.base.height = r.world_height;
            visobj_2d_set_width(&w->base.base.base.header);
        }
        body_2d_object *disc = body(w, 1, 400, r.start_y);
        set(header(disc), "friction", 1.0f);
        const double floor_y = (r.world_height > 0 ? r.world_height : 600) - 50;
        const double drop = floor_y - r.start_y, per = r.gravity * WORLD_2D_STEP * WORLD_2D_STEP / 2;
        int expected = 0;
        while (per * expected * (expected + 1) < drop) expected++;
        int steps = 0;
        while (steps < 10000 && disc->base.base.y < floor_y - 0.05) {
            step(w);
            steps++;
        }
        EXPECT_NEAR(steps, expected, 1) << "gravity " << r.gravity << " from " << r.start_y;
        // It then rests on the floor instead of passing through.
        step(w, 200);
        EXPECT_NEAR(disc->base.base.y, floor_y, 2.0) << "gravity " << r.gravity;
        EXPECT_NEAR(disc->base.base.x, 400, 1e-3);
        destroy(&w->base.base.base.header);
        destroy(header(disc));
    }
}

TEST_F(Physics2dTest, TwoBoxesStartAndEndAContact)
{
    world_2d_object *w = world(0);
    body_2d_object *a = body(w, 0, 200, 300), *b = body(w, 0, 400, 300);
    set(header(a), "friction", 1.0f);
    set(header(b), "friction", 1.0f);
    dBodySetLinearVel(a->body, 500, 0, 0);
    int started = -1, ended = -1;
    for (int i = 0; i < 200 && ended < 0; i++) {
        step(w);
        const bool touching = in_contact(w, a) && in_contact(w, b);
        if (touching && started < 0) started = i;
        if (!touching && started >= 0) ended = i;
    }
    // 100 units apart at 500 per second: about 20 steps.
    EXPECT_NEAR(started, 20, 2);
    EXPECT_GT(ended, started);
    // The bounce sent b on to the right and a slower or back.
    EXPECT_GT(dBodyGetLinearVel(b->body)[0], 0);
    EXPECT_LT(dBodyGetLinearVel(a->body)[0], dBodyGetLinearVel(b->body)[0]);
}

TEST_F(Physics2dTest, PinnedBodiesStayPutAndUnpinnedOnesFall)
{
    world_2d_object *w = world(1000);
    body_2d_object *pinned = body(w, 0, 300, 100), *loose = body(w, 0, 500, 100);
    set(header(pinned), "is_fixed", uint8_t(1));
    step(w, 50);
    // The joint is soft (the world's CFM): it gives a little under the
    // weight, once, and holds there.
    EXPECT_NEAR(pinned->base.base.x, 300, 1e-3);
    EXPECT_NEAR(pinned->base.base.y, 100, 0.1);
    const float held = pinned->base.base.y;
    step(w, 50);
    EXPECT_NEAR(pinned->base.base.y, held, 1e-3);
    EXPECT_GT(loose->base.base.y, 200);
    // Unpinned, it falls too.
    set(header(pinned), "is_fixed", uint8_t(0));
    step(w, 20);
    EXPECT_GT(pinned->base.base.y, 110);
}

TEST_F(Physics2dTest, AHingeKeepsItsBodiesAtTheirAnchorDistanceWithoutTurning)
{
    world_2d_object *w = world(300);
    body_2d_object *a = body(w, 1, 300, 200), *b = body(w, 1, 420, 200);
    native_call(header(a), "hinge", header(b), 360.0f, 200.0f);
    for (int i = 0; i < 120; i++) {
        native_call(header(a), "add_rel_force", 0.0f, -1.0f, 500.0f);
        step(w);
        const float dx = b->base.base.x - a->base.base.x, dy = b->base.base.y - a->base.base.y;
        ASSERT_NEAR(std::sqrt(dx * dx + dy * dy), 120, 1.0) << "step " << i;
        ASSERT_NEAR(a->base.base.angle, b->base.base.angle, 0.5) << "step " << i;
    }
}

TEST_F(Physics2dTest, ForcesInTheBodysFrameAndWorldFrame)
{
    world_2d_object *w = world(0);
    body_2d_object *b = body(w, 0, 400, 300);
    set(header(b), "friction", 1.0f);
    native_call(header(b), "set_angle", 90.0f);
    native_call(header(b), "add_rel_force", 1.0f, 0.0f, 5.0f);
    step(w);
    const dReal *v = dBodyGetLinearVel(b->body);
    EXPECT_NEAR(v[0], 0, 1e-6);
    EXPECT_NEAR(v[1], 5 * WORLD_2D_STEP, 1e-6);
    EXPECT_NEAR(b->base.base.angle, 90, 1e-3);
    // track_position pulls towards the point in world axes.
    dBodySetLinearVel(b->body, 0, 0, 0);
    native_call(header(b), "track_position", 300.0f, 300.0f, 2.0f);
    step(w);
    EXPECT_NEAR(dBodyGetLinearVel(b->body)[0], -200 * WORLD_2D_STEP, 1e-4);
    // Non-finite arguments change nothing.
    native_call(header(b), "set_position", NAN, 10.0f);
    step(w);
    EXPECT_TRUE(std::isfinite(b->base.base.x));
}

TEST_F(Physics2dTest, MassRescalesAndRefusesValuesThatAreNotPositive)
{
    world_2d_object *w = world(0);
    body_2d_object *b = body(w, 0, 400, 300);
    set(header(b), "mass", 4.0f);
    dMass m;
    dBodyGetMass(b->body, &m);
    EXPECT_NEAR(m.mass, 4, 1e-9);
    for (float bad : {0.0f, -2.0f, NAN, INFINITY}) {
        set(header(b), "mass", bad);
        EXPECT_FLOAT_EQ(b->mass, 4) << bad;
        dBodyGetMass(b->body, &m);
        EXPECT_NEAR(m.mass, 4, 1e-9) << bad;
    }
    set(header(b), "friction", 1.5f);
    set(header(b), "rotational_friction", -1.0f);
    step(w);
    EXPECT_FLOAT_EQ(b->friction, 1);
    EXPECT_FLOAT_EQ(b->rotational_friction, 0);
}

TEST_F(Physics2dTest, ABodyMadeBeforeAnyWorldHasNoPhysics)
{
    object_header *o = object_create(BODY_2D_TYPE_ID);
    made.push_back(o);
    body_2d_object *b = body_2d_of(o);
    EXPECT_EQ(b->body, nullptr);
    native_call(o, "set_position", 1.0f, 2.0f);
    native_call(o, "add_rel_force", 1.0f, 0.0f, 5.0f);
    set(o, "mass", 3.0f);
    set(o, "is_fixed", uint8_t(1));
    EXPECT_EQ(b->body, nullptr);
}

TEST_F(Physics2dTest, ACopyHasABodyOfItsOwnAtTheSourcesPlace)
{
    world_2d_object *w = world(1000);
    body_2d_object *disc = body(w, 1, 250, 100);
    set(header(disc), "mass", 3.0f);
    object_header *copy_header = object_clone_tree(header(disc), false);
    ASSERT_NE(copy_header, nullptr);
    made.push_back(copy_header);
    object_add_child(&w->base.base.base.header, copy_header);
    body_2d_object *copy = body_2d_of(copy_header);
    ASSERT_NE(copy->body, nullptr);
    EXPECT_NE(copy->body, disc->body);
    EXPECT_NE(copy->geom, disc->geom);
    EXPECT_EQ(dGeomGetClass(copy->geom), dSphereClass);
    dMass m;
    dBodyGetMass(copy->body, &m);
    EXPECT_NEAR(m.mass, 3, 1e-9);
    EXPECT_NEAR(dGeomGetPosition(copy->geom)[0], 250, 1e-9);
    // The source goes; the copy falls on by itself.
    destroy(header(disc));
    step(w, 20);
    EXPECT_GT(copy->base.base.y, 110);
}

// The plain stepping of the same bodies, made straight on the library: one
// space of every geom, every body held by its plane-2D joint in every step,
// then after each step the friction and the clean-up to a rotation about z
// only. The library's gyroscopic term, zero for these bodies' inertia but
// for rounding, is on or off as asked.
struct plain_world {
    dWorldID world = dWorldCreate();
    dSpaceID space = dSimpleSpaceCreate(nullptr);
    dJointGroupID contacts = dJointGroupCreate(0);
    bool gyroscopic;
    std::vector<dBodyID> bodies;

    explicit plain_world(bool with_gyroscopic) : gyroscopic(with_gyroscopic)
    {
        dWorldSetCFM(world, 0.001);
        dWorldSetContactMaxCorrectingVel(world, 10);
        dWorldSetContactSurfaceLayer(world, 0.01);
        dCreatePlane(space, 1, 0, 0, 0);
        dCreatePlane(space, -1, 0, 0, -800);
        dCreatePlane(space, 0, 1, 0, 0);
        dCreatePlane(space, 0, -1, 0, -600);
    }
    ~plain_world()
    {
        dJointGroupDestroy(contacts);
        dSpaceDestroy(space);
        dWorldDestroy(world);
    }
    dBodyID add(uint8_t type, double x, double y, double z)
    {
        dBodyID b = dBodyCreate(world);
        dBodySetGyroscopicMode(b, gyroscopic);
        dMass m;
        dMassSetZero(&m);
        if (type == 1)
            dMassSetSphere(&m, 1, 50);
        else
            dMassSetBox(&m, 1, 100, 100, 100);
        dMassAdjust(&m, 1);
        dBodySetMass(b, &m);
        dGeomID g = type == 1 ? dCreateSphere(space, 50) : dCreateBox(space, 100, 100, 100);
        dGeomSetBody(g, b);
        dGeomSetPosition(g, x, y, z);
        dJointAttach(dJointCreatePlane2D(world, nullptr), b, nullptr);
        bodies.push_back(b);
        return b;
    }
    static void near(void *data, dGeomID a, dGeomID b)
    {
        plain_world *p = static_cast<plain_world *>(data);
        dContact c[8];
        const int n = dCollide(a, b, 8, &c[0].geom, sizeof(dContact));
        for (int i = 0; i < n; i++) {
            c[i].surface = dSurfaceParameters{};
            c[i].surface.mode = dContactBounce | dContactSoftCFM;
            c[i].surface.mu = FLT_MAX;
            c[i].surface.bounce = 0.5;
            c[i].surface.bounce_vel = 0.1;
            c[i].surface.soft_cfm = 0.001;
            dJointAttach(dJointCreateContact(p->world, p->contacts, &c[i]), dGeomGetBody(a), dGeomGetBody(b));
        }
    }
    void step()
    {
        dSpaceCollide(space, this, near);
        dWorldStep(world, WORLD_2D_STEP);
        dJointGroupEmpty(contacts);
        const double f = 0.99f; // the friction properties' default
        for (dBodyID b : bodies) {
            const dReal *v = dBodyGetLinearVel(b), *w = dBodyGetAngularVel(b), *q = dBodyGetQuaternion(b);
            dBodySetLinearVel(b, f * v[0], f * v[1], f * v[2]);
            dBodySetAngularVel(b, f * w[0], f * w[1], f * w[2]);
            const dReal length = std::sqrt(q[0] * q[0] + q[3] * q[3]);
            const dQuaternion planar = {q[0] / length, 0, 0, q[3] / length};
            dBodySetQuaternion(b, planar);
            dBodySetAngularVel(b, 0, 0, w[2]);
        }
    }
};

// Free bodies, spinning ones, discs meeting head-on and a wall, boxes
// meeting face to face and the floor (whose contacts lie off the plane of
// motion), a box moving and turned out of the plane: the classes' stepping gives the plain stepping's
// positions, speeds and rotations to the bit, in every step, and stays within rounding of it with the
// gyroscopic term. Each touching pair is an island of its own, so the order contacts are found in does not
// matter.
TEST_F(Physics2dTest, StepsMatchThePlainSteppingOfTheSameBodies)
{
    struct start {
        uint8_t type;
        double x, y, vx, vy, spin;
        double z = 0, tip = 0; // off the plane, and turned out of it about x (radians)
    };
    const start starts[] = {
        {1, 150, 300, 200, 0, 0},       {1, 350, 300, -200, 0, 0}, // discs meeting head-on
        {1, 700, 150, 300, 0, 0},                                  // a disc into the right wall
        {1, 400, 500, 0, 0, 3},                                    // a disc spinning in place
        {0, 600, 450, -60, -60, -2},                               // a box drifting and turning
        {0, 100, 520, 0, 200, 0},                                  // a box onto the floor
        {0, 250, 120, 300, 0, 0.5},     {0, 420, 120, 0, 0, 0},    // boxes meeting face to face
        {0, 580, 250, 0, 0, 1, 5, 0.2},                            // a box out of the plane
    };
    world_2d_object *w = world(0);
    plain_world plain(false), gyroscopic(true);
    std::vector<body_2d_object *> ours;
    for (const start &b : starts) {
        ours.push_back(body(w, b.type, float(b.x), float(b.y)));
        dGeomSetPosition(ours.back()->geom, b.x, b.y, b.z);
        const dQuaternion turned = {std::cos(b.tip / 2), std::sin(b.tip / 2), 0, 0};
        for (dBodyID id :
             {ours.back()->body, plain.add(b.type, b.x, b.y, b.z), gyroscopic.add(b.type, b.x, b.y, b.z)}) {
            dBodySetQuaternion(id, turned);
            dBodySetLinearVel(id, b.vx, b.vy, b.z);
            dBodySetAngularVel(id, b.tip, -b.tip, b.spin);
        }
    }
    int discs_met = 0, boxes_met = 0;
    for (int i = 0; i < 150; i++) {
        step(w);
        plain.step();
        gyroscopic.step();
        discs_met += in_contact(w, ours[0]) && in_contact(w, ours[1]);
        boxes_met += in_contact(w, ours[6]) && in_contact(w, ours[7]);
        for (size_t k = 0; k < ours.size(); k++) {
            for (dBodyID other : {plain.bodies[k], gyroscopic.bodies[k]}) {
                const dBodyID a = ours[k]->body;
                const dReal *values[][2] = {{dBodyGetPosition(a), dBodyGetPosition(other)},
                                            {dBodyGetLinearVel(a), dBodyGetLinearVel(other)},
                                            {dBodyGetAngularVel(a), dBodyGetAngularVel(other)},
                                            {dBodyGetQuaternion(a), dBodyGetQuaternion(other)}};
                for (auto &v : values)
                    for (int j = 0; j < 3; j++)
                        if (other == plain.bodies[k])
                            ASSERT_EQ(v[0][j], v[1][j]) << "body " << k << ", step " << i;
                        else
                            ASSERT_NEAR(v[0][j], v[1][j], 1e-12 * (1 + std::fabs(v[1][j])))
                                << "body " << k << ", step " << i;
            }
            ASSERT_EQ(dBodyGetQuaternion(ours[k]->body)[3], dBodyGetQuaternion(plain.bodies[k])[3])
                << "body " << k;
        }
    }
    // The meetings happened: the discs and the boxes touched, the disc and
    // the box sent against the wall and the floor came back.
    EXPECT_GT(discs_met, 0);
    EXPECT_GT(boxes_met, 0);
    EXPECT_LT(dBodyGetLinearVel(ours[0]->body)[0], 0);
    EXPECT_LT(dBodyGetLinearVel(ours[2]->body)[0], 0);
    EXPECT_LE(dBodyGetLinearVel(ours[5]->body)[1], 0);
    EXPECT_GT(dBodyGetLinearVel(ours[7]->body)[0], 0);
    // The box out of the plane was brought back to it, turning about z only.
    EXPECT_NEAR(dBodyGetPosition(ours[8]->body)[2], 0, 1e-3);
    EXPECT_EQ(dBodyGetQuaternion(ours[8]->body)[1], 0);
}

// Destroying bodies while they touch, while hinged and while their world
// steps, and destroying the world under its bodies: the sanitizers catch
// any step that reaches a freed ODE object or object.
TEST_F(Physics2dTest, DestroyingBodiesAndWorldsMidContactIsClean)
{
    world_2d_object *w = world(1000);
    body_2d_object *floor_box = body(w, 0, 400, 550), *top = body(w, 0, 400, 400),
                   *side = body(w, 1, 600, 300);
    native_call(header(top), "hinge", header(side), 500.0f, 350.0f);
    int steps = 0;
    while (!in_contact(w, top) && steps < 500) {
        step(w);
        steps++;
    }
    ASSERT_TRUE(in_contact(w, top));
    destroy(header(top));
    EXPECT_FALSE(in_contact(w, top));
    step(w, 30);
    EXPECT_FALSE(in_contact(w, top));
    EXPECT_NE(side->body, nullptr);
    // A second world takes the new bodies; the first keeps stepping its own.
    world_2d_object *w2 = world(1000);
    body_2d_object *other = body(w2, 0, 100, 100);
    step(w, 10);
    step(w2, 10);
    EXPECT_GT(other->base.base.y, 100);
    // The world goes first: its bodies lose their ODE parts and do nothing.
    destroy(&w->base.base.base.header);
    EXPECT_EQ(floor_box->body, nullptr);
    EXPECT_EQ(side->body, nullptr);
    native_call(header(side), "set_position", 1.0f, 2.0f);
    native_call(header(floor_box), "hinge", header(side), 0.0f, 0.0f);
    destroy(header(side));
    // New bodies now join the remaining world.
    body_2d_object *late = body(w2, 0, 300, 100);
    EXPECT_EQ(late->world, w2);
    step(w2, 10);
    destroy(header(other));
    step(w2, 10);
    EXPECT_GT(late->base.base.y, 100);
}

} // namespace
