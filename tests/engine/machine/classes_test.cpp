/*
 * Checks the class registry that maps type ids and name atoms to class records, and the
 * properties, methods, constants, event slots and handlers hung on those records. The fixture
 * empties the registry before and after a test and fills it with a small hierarchy, from object
 * down through the visual classes to image, models and camera, plus two script classes. The tests
 * then register more on these classes and look the results up by id, by name or through the parent
 * chain. Registration order matters throughout: it decides script class ids, which alias an id
 * finds, the heads of the newest-first lists and the size a child inherits.
 */
#include "engine/machine/classes.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/types.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace
{

// The common header every object starts with, and two classes' instances.
struct test_header {
    // The registry sees this layout through sizeof and offsetof, never through an instance. Its
    // size is where the first field of a script class derived from object is expected, so changing
    // a member moves those offsets along with it.
    int32_t type_id;
    int32_t name;
    void *parent;
    pooled_list children;
    class_record *cls;
};

// Fields here are described to the registry by offsetof. The vector and the string are held as
// pointers, so either takes 8 bytes in the image whatever the size of the thing it refers to.
struct test_image {
    test_header header;
    int32_t width;
    float alpha;
    void *position; // a vector object
    wstring *caption;
};

// Three packed floats at offsets 0, 4 and 8. The field path test relies on these offsets when it
// looks 4 bytes past the start of the image's position and expects y.
struct test_vector {
    float x, y, z;
};

// The five VISOBJ ids must stay consecutive and in this order, because SetUp registers them as
// T_VISOBJ + i. T_WITHOUT_CLASS must stay unused by the fixture, and it lies below 178, where
// script class ids begin, so a new script class does not take it.
enum : int32_t {
    T_VECTOR = 20,
    T_VISOBJ = 29,
    T_VISOBJ_2D = 30,
    T_VISOBJ_3D = 31,
    T_VISOBJ_CAMERA = 32,
    T_VISOBJ_CAMERA_AND_3D = 33,
    T_CAMERA = 70,
    T_IMAGE = 100,
    T_MODEL_3D = 108,
    T_WITHOUT_CLASS = 170,
};

// Interning gives equal names equal atoms, which is why the tests can compare a stored name with a
// freshly made atom instead of comparing text.
int32_t atom(const char *name)
{
    return atom_intern_name(name);
}

// Copies up to the terminating zero and cuts each 16-bit unit down to one char, so the result is
// faithful only for ASCII names such as those used here.
std::string text_of(const wstring *s)
{
    std::string out;
    for (const char16_t *p = wstring_chars(s); *p; p++) out += char(*p);
    return out;
}

// The bodies are empty because the tests compare these functions by address, to see that the
// pointer handed to a registration is the one found in the record.
void native_a() {}
void native_b() {}
void setter_a(object_header *) {}
void init_a(object_header *) {}

// Goes through uint32_t so that the upper half of the result is zero, the form in which the
// registry keeps a 32-bit real in its 64-bit value. For example, 1.0f gives 0x000000003F800000.
uint64_t bits32(float f)
{
    return std::bit_cast<uint32_t>(f);
}
uint64_t bits64(double d)
{
    return std::bit_cast<uint64_t>(d);
}

// The declaration a test's signature check refuses.
const syntax_node *base_decl_of_test;

// Builds the smallest method declaration the registry can work with: the name sits in an
// identifier node in the NODE_RIGHT child. Property handlers take their event name from there, so
// a node for on_get yields the event on_get.
syntax_node *method_node(const char *name)
{
    syntax_node *m = syntax_node_new(NODE_METHOD, 4);
    syntax_node *id = syntax_node_new(NODE_IDENTIFIER, 0);
    id->atom = atom(name);
    m->children[NODE_RIGHT] = id;
    return m;
}

// A value as given to a registration and as the registry stores it.
struct narrowing_row {
    const char *name;
    int32_t type;
    class_value given;
    // The raw bits, zero-extended to 64: an int8 of -1 is expected as 0xFF, not as 64 set bits,
    // and a real as its IEEE bit pattern.
    uint64_t stored;
};

// Every test works on a registry of its own, holding only the classes
// registered here.
class ClassRegistry : public ::testing::Test
{
  protected:
    // Shared by the tests but assigned anew in each SetUp, since the reset before it empties the
    // registry. A pointer kept from an earlier test would not be the record the current registry
    // finds.
    static class_record *object, *array, *visobj_2d, *image, *model_3d, *mesh, *model, *camera;
    static class_record *script_a, *script_b;
    class_signature_check compiler_check = nullptr;

    void SetUp() override
    {
        // Starts from an empty registry, so the ids and list heads a test expects do not depend on
        // which tests ran before it. NONE and UNKNOWN are not registered below, yet tests find
        // them: the registry provides these two itself.
        classes_reset();
        // The compiler's check, which a test replaces and TearDown puts back.
        compiler_check = class_set_signature_check(nullptr);
        // Setting a check returns the one it replaces, so the current check is read by swapping
        // null in and then putting it straight back.
        class_set_signature_check(compiler_check);
        // Comes first because it is the root of the hierarchy: set_parent_class leaves a class
        // without a parent when the parent's id has no class yet.
        object = register_class(TYPE_OBJECT, sizeof(test_header), atom("object"), init_a);
        array = register_class_hidden(TYPE_ARRAY, sizeof(test_header), atom("ARRAY"), nullptr);
        set_parent_class(TYPE_ARRAY, TYPE_OBJECT);
        const struct {
            int32_t id;
            const char *name;
        } values[] = {{TYPE_INT32, "int32"},
                      {TYPE_REAL64, "real64"},
                      {TYPE_STRING, "string"},
                      {TYPE_DATETIME, "datetime"},
                      {T_VECTOR, "vector"}};
        for (const auto &v : values) register_class(v.id, type_size(v.id), atom(v.name), nullptr);
        // These make vector a class with fields of its own, which lets the offset walk go on from
        // an image's position into x, y or z.
        register_property("x", T_VECTOR, offsetof(test_vector, x), TYPE_REAL32, nullptr, 0);
        register_property("y", T_VECTOR, offsetof(test_vector, y), TYPE_REAL32, nullptr, 0);
        register_property("z", T_VECTOR, offsetof(test_vector, z), TYPE_REAL32, nullptr, 0);

        const char *visobj_names[] = {"VISOBJ", "VISOBJ_2D", "VISOBJ_3D", "VISOBJ_CAMERA",
                                      "VISOBJ_CAMERA_AND_3D"};
        // Entry i is the parent of T_VISOBJ + i. A parent always comes earlier in the loop than
        // its children: id 33 hangs below 32, which hangs below 31, which hangs below 29.
        const int32_t visobj_parents[] = {TYPE_OBJECT, T_VISOBJ, T_VISOBJ, T_VISOBJ_3D, T_VISOBJ_CAMERA};
        for (int i = 0; i < 5; i++) {
            register_class_hidden(T_VISOBJ + i, sizeof(test_header), atom(visobj_names[i]), nullptr);
            set_parent_class(T_VISOBJ + i, visobj_parents[i]);
        }
        visobj_2d = find_class(T_VISOBJ_2D);
        image = register_class(T_IMAGE, sizeof(test_image), atom("image"), nullptr);
        set_parent_class(T_IMAGE, T_VISOBJ_2D);
        model_3d = register_class(T_MODEL_3D, sizeof(test_header) + 16, atom("model_3d"), nullptr);
        // Reuses the id of model_3d under another name. The id goes on finding the first record,
        // while this one is reached by its name.
        mesh = register_class(T_MODEL_3D, sizeof(test_header) + 16, atom("mesh"), nullptr);
        model = register_class(T_MODEL_3D, sizeof(test_header) + 16, atom("model"), nullptr);
        set_parent_class(T_MODEL_3D, T_VISOBJ_3D); // after the aliases: reaches model_3d
        camera = register_class(T_CAMERA, sizeof(test_header), atom("camera"), nullptr);
        set_parent_class(T_CAMERA, T_VISOBJ_CAMERA_AND_3D);

        // The first two script classes of the registry.
        script_a = class_new_dynamic(atom("script_a"));
        set_parent_class(script_a->type_id, TYPE_OBJECT);
        script_b = class_new_dynamic(atom("script_b"));
        set_parent_class(script_b->type_id, script_a->type_id);
    }
    void TearDown() override
    {
        // Needed because the event test replaces the check and leaves null behind, and the check
        // is not part of what SetUp rebuilds from scratch.
        class_set_signature_check(compiler_check);
        classes_reset();
    }
};

class_record *ClassRegistry::object, *ClassRegistry::array, *ClassRegistry::visobj_2d, *ClassRegistry::image,
    *ClassRegistry::model_3d, *ClassRegistry::mesh, *ClassRegistry::model, *ClassRegistry::camera,
    *ClassRegistry::script_a, *ClassRegistry::script_b;

TEST_F(ClassRegistry, HiddenClassesNoneAndUnknown)
{
    // Hidden classes are ordinary records for lookups by id and for type_name. Only the lookup by
    // name leaves them out, unless its second argument is true.
    struct row {
        int32_t id;
        const char *name;
    } rows[] = {{TYPE_NONE, "NONE"}, {TYPE_UNKNOWN, "UNKNOWN"}, {TYPE_ARRAY, "ARRAY"}, {T_VISOBJ, "VISOBJ"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        class_record *c = find_class(r.id);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->type_id, r.id);
        EXPECT_EQ(c->name, atom(r.name));
        EXPECT_TRUE(c->flags & CLASS_HIDDEN);
        EXPECT_EQ(find_class_by_name(atom(r.name), false), nullptr);
        EXPECT_EQ(find_class_by_name(atom(r.name), true), c);
        EXPECT_EQ(text_of(type_name(r.id)), r.name);
    }
    // Without this, a lookup that failed for every name would also satisfy the null expectations
    // above.
    EXPECT_EQ(find_class_by_name(atom("image"), false), image);
}

// Lookups by name find a class whatever its name atom: ones far beyond
// every name given out so far, on both sides of 65536, the largest and
// negative ones; a name next to a class's is no class, and a hidden class
// is found only when asked for.
TEST_F(ClassRegistry, ClassesAreFoundByAnyNameAtom)
{
    // The names are spaced so that the atoms next to them stay free: 65534 and 65532 have 65533
    // between them, and that one is never registered. The fourth is INT32_MAX - 1 rather than
    // INT32_MAX so that adding 1 to it below cannot overflow.
    struct {
        int32_t type_id;
        int32_t name;
        bool hidden;
    } const cases[] = {
        {151, (1 << 16) - 2, false}, {152, (1 << 16) - 4, true}, {153, (1 << 16) + 3, false},
        {154, INT32_MAX - 1, false}, {155, -5, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Asked before registering as well as after, so a failed lookup must not keep the name
        // from being found once its class exists.
        EXPECT_EQ(find_class_by_name(c.name, true), nullptr);
        class_record *made = c.hidden ? register_class_hidden(c.type_id, 0, c.name, nullptr)
                                      : register_class(c.type_id, 0, c.name, nullptr);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(find_class_by_name(c.name, true), made);
        EXPECT_EQ(find_class_by_name(c.name, false), c.hidden ? nullptr : made);
        EXPECT_EQ(find_class_by_name(c.name + 1, true), nullptr);
        EXPECT_EQ(find_class_by_name(c.name - 1, true), nullptr);
    }
    // The two ends of the atom range hold no class, though INT32_MAX is right next to a registered
    // name.
    EXPECT_EQ(find_class_by_name(INT32_MAX, true), nullptr);
    EXPECT_EQ(find_class_by_name(INT32_MIN, true), nullptr);
}

TEST_F(ClassRegistry, ParentsBaseTypesAndVisualFlags)
{
    // Used as a mask, so that other flags, such as the one for hidden classes, do not disturb the
    // comparison.
    const uint32_t visual =
        CLASS_VISOBJ | CLASS_VISOBJ_2D | CLASS_VISOBJ_3D | CLASS_VISOBJ_CAMERA | CLASS_VISOBJ_CAMERA_AND_3D;
    // The visual flags tell which classes a class descends from, not which one it is: VISOBJ
    // itself has none, VISOBJ_2D has CLASS_VISOBJ, and image adds CLASS_VISOBJ_2D. The base type
    // is the class itself for a built-in and the nearest built-in ancestor for a script class, so
    // script_b passes through script_a and ends at object.
    struct row {
        int32_t id;
        int32_t parent; // -1: none
        int32_t base;
        uint32_t flags;
    } rows[] = {
        {TYPE_OBJECT, -1, TYPE_OBJECT, 0},
        {TYPE_ARRAY, TYPE_OBJECT, TYPE_ARRAY, 0},
        {T_VISOBJ, TYPE_OBJECT, T_VISOBJ, 0},
        {T_VISOBJ_2D, T_VISOBJ, T_VISOBJ_2D, CLASS_VISOBJ},
        {T_IMAGE, T_VISOBJ_2D, T_IMAGE, CLASS_VISOBJ | CLASS_VISOBJ_2D},
        {T_MODEL_3D, T_VISOBJ_3D, T_MODEL_3D, CLASS_VISOBJ | CLASS_VISOBJ_3D},
        {T_CAMERA, T_VISOBJ_CAMERA_AND_3D, T_CAMERA,
         CLASS_VISOBJ | CLASS_VISOBJ_3D | CLASS_VISOBJ_CAMERA | CLASS_VISOBJ_CAMERA_AND_3D},
        {script_a->type_id, TYPE_OBJECT, TYPE_OBJECT, 0},
        {script_b->type_id, script_a->type_id, TYPE_OBJECT, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.id);
        class_record *c = find_class(r.id);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->parent ? c->parent->type_id : -1, r.parent);
        EXPECT_EQ(c->base_type, r.base);
        EXPECT_EQ(base_builtin_type(r.id), r.base);
        EXPECT_EQ(c->flags & visual, r.flags);
        EXPECT_NE(c->symbol_node, nullptr);
    }
    // The initializer is kept as registered. The other classes of the fixture pass null for it.
    EXPECT_EQ(object->init, init_a);
    // Built-in classes keep the size they registered; a parent adds nothing.
    EXPECT_EQ(image->instance_size, int32_t(sizeof(test_image)));
}

TEST_F(ClassRegistry, AliasesShareTheFirstRecord)
{
    EXPECT_EQ(find_class(T_MODEL_3D), model_3d);
    EXPECT_EQ(find_class_by_name(atom("model_3d"), false), model_3d);
    for (class_record *alias : {mesh, model}) {
        EXPECT_NE(alias, model_3d);
        EXPECT_EQ(find_class_by_name(alias->name, false), alias);
        EXPECT_EQ(alias->type_id, T_MODEL_3D);
        EXPECT_EQ(alias->parent, nullptr); // set_parent_class went to model_3d
    }
    EXPECT_EQ(model_3d->parent, find_class(T_VISOBJ_3D));

    // Registrations through the shared id land on the first record and are
    // found through the alias's type id.
    property_descriptor *p = register_property("scale", mesh->type_id, 40, TYPE_REAL32, nullptr, 1.0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->owner, model_3d);
    EXPECT_EQ(find_property(atom("scale"), mesh->type_id), p);
    EXPECT_EQ(mesh->properties, nullptr);

    // A name registered a second time keeps finding the first record, while
    // the second record is still reachable by its own id.
    class_record *again = register_class(150, 0, atom("image"), nullptr);
    EXPECT_EQ(find_class_by_name(atom("image"), false), image);
    EXPECT_EQ(find_class(150), again);
}

TEST_F(ClassRegistry, PropertyDefaultsAreNarrowedToTheirType)
{
    int dummy = 0;
    // Integers keep their low bits: 300 is 0x12C, so an int8 stores 0x2C, which is 44, and 70000 -
    // 65536 leaves 4464 for a uint16. Reals given for an integer lose their fraction towards zero,
    // so -2.7 becomes -2, stored as 0xFFFFFFFE. Strings, variants, objects, arrays and the unknown
    // type store 0 whatever was given.
    const narrowing_row rows[] = {
        {"d_int8", TYPE_INT8, class_value_of(300), 44},
        {"d_int8_neg", TYPE_INT8, class_value_of(-1), 0xFF},
        {"d_uint8", TYPE_UINT8, class_value_of(511u), 0xFF},
        {"d_bool", TYPE_BOOL, class_value_of(true), 1},
        {"d_int16", TYPE_INT16, class_value_of(-2), 0xFFFE},
        {"d_uint16", TYPE_UINT16, class_value_of(70000), 4464},
        {"d_int32", TYPE_INT32, class_value_of(-7), 0xFFFFFFF9u},
        {"d_int32_real", TYPE_INT32, class_value_of(-2.7), 0xFFFFFFFEu},
        {"d_uint32", TYPE_UINT32, class_value_of(0x1FFFFFFFFll), 0xFFFFFFFFu},
        {"d_color", TYPE_COLOR, class_value_of(0xFF7F00FFu), 0xFF7F00FFu},
        {"d_int64", TYPE_INT64, class_value_of(int64_t(-5)), uint64_t(-5)},
        {"d_uint64", TYPE_UINT64, class_value_of(UINT64_MAX), UINT64_MAX},
        {"d_datetime", TYPE_DATETIME, class_value_of(86400), 86400},
        {"d_real32", TYPE_REAL32, class_value_of(0.1), bits32(0.1f)},
        {"d_real32_int", TYPE_REAL32, class_value_of(3), bits32(3.0f)},
        {"d_real64", TYPE_REAL64, class_value_of(0.1), bits64(0.1)},
        {"d_real64_float", TYPE_REAL64, class_value_of(0.5f), bits64(0.5)},
        {"d_string", TYPE_STRING, class_value_of(5), 0},
        {"d_variant", TYPE_VARIANT, class_value_of(5), 0},
        {"d_object", TYPE_OBJECT, class_value_of(&dummy), 0},
        {"d_array", type_make_array(TYPE_INT32, 1), class_value_of(5), 0},
        {"d_unknown", TYPE_UNKNOWN, class_value_of(5), 0},
        {"d_int32_null", TYPE_INT32, class_value_of(nullptr), 0},
    };
    // Starts behind the last real field of test_image, so these properties do not share offsets
    // with width, alpha, position or caption, which are registered further down.
    int32_t offset = sizeof(test_image);
    for (const narrowing_row &r : rows) {
        SCOPED_TRACE(r.name);
        property_descriptor *p =
            class_register_property_value(r.name, T_IMAGE, offset, r.type, setter_a, r.given, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->default_value, r.stored);
        EXPECT_EQ(p->size, type_size(r.type));
        EXPECT_EQ(p->offset, offset);
        EXPECT_EQ(p->owner, image);
        EXPECT_EQ(p->setter, setter_a);
        EXPECT_EQ(image->properties, p); // newest first
        offset += 8;
    }

    // The templates read each argument by its own C++ type.
    property_descriptor *w =
        register_property("width", T_IMAGE, offsetof(test_image, width), TYPE_INT32, setter_a, 640);
    property_descriptor *a = register_transient_property("alpha", T_IMAGE, offsetof(test_image, alpha),
                                                         TYPE_REAL32, nullptr, 0.25);
    property_descriptor *c =
        register_property("caption", T_IMAGE, offsetof(test_image, caption), TYPE_STRING, nullptr, nullptr);
    register_property("position", T_IMAGE, offsetof(test_image, position), T_VECTOR, nullptr, 0);
    ASSERT_TRUE(w && a && c);
    EXPECT_EQ(w->default_value, 640u);
    EXPECT_EQ(w->flags, 0);
    EXPECT_EQ(a->default_value, bits32(0.25f));
    EXPECT_EQ(a->flags, PROPERTY_TRANSIENT);
    EXPECT_EQ(a->setter, nullptr);
    EXPECT_EQ(c->default_value, 0u);
    EXPECT_EQ(c->size, 8); // references are 8 bytes
    // An id without a class has no record to hang the property on, so the registration yields null
    // instead of a descriptor.
    EXPECT_EQ(register_property("lost", T_WITHOUT_CLASS, 0, TYPE_INT32, nullptr, 1), nullptr);
}

TEST_F(ClassRegistry, ArrayPropertyCarriesOneDimensionAndItsHooks)
{
    // None of the hooks captures anything, which is what lets them turn into the plain function
    // pointers the descriptor stores.
    auto fill = [](void *) {};
    auto get = [](void *, int64_t, void *) {};
    auto put = [](void *, int64_t, void *) {};
    auto release = [](void *) {};
    auto clear = [](void *) {};
    auto count = [](void *) -> int32_t { return 3; };
    property_descriptor *p =
        register_array_property("pixels", T_IMAGE, 200, TYPE_COLOR, fill, get, put, release, clear, count);
    ASSERT_NE(p, nullptr);
    // The caller passes the element type and the registration adds one dimension. The dimension
    // count sits above the low 24 bits, so one dimension adds 1 << 24 and leaves the class id
    // below it untouched.
    EXPECT_EQ(p->value_type, TYPE_COLOR + (1 << 24));
    EXPECT_TRUE(type_is_array(p->value_type));
    EXPECT_EQ(p->size, 8);
    EXPECT_EQ(p->setter, nullptr);
    EXPECT_EQ(p->default_value, 0u);
    // The unary plus turns the lambda into its function pointer, so that two pointers are
    // compared.
    EXPECT_EQ(p->hooks.fill, +fill);
    EXPECT_EQ(p->hooks.get, +get);
    EXPECT_EQ(p->hooks.put, +put);
    EXPECT_EQ(p->hooks.free, +release);
    EXPECT_EQ(p->hooks.clear, +clear);
    // Calling through the stored hook shows that it works, and null is fine as its argument
    // because this lambda ignores it.
    EXPECT_EQ(p->hooks.count(nullptr), 3);
}

TEST_F(ClassRegistry, MethodsWithParameterAndResultTypes)
{
    // These two tell a variable argument list from an ordinary array. In max, a one-dimensional
    // real64 array right after a real64 self gives a parameter count of -1 and keeps just the
    // element type. The int32 matrix in fill and the list that follows an int32 in add_all remain
    // normal parameters.
    const int32_t real64_list = type_make_array(TYPE_REAL64, 1);
    const int32_t int32_matrix = type_make_array(TYPE_INT32, 2);
    // The words after the native function are a result count, the result types, a parameter count
    // and the parameter types. The first parameter is self: it picks the owning class and is not
    // counted. For mid, the words 1, string, 3, string, int32, int32 give one string result, owner
    // string and 2 parameters. With no parameters the method belongs to NONE. A static method
    // names its owner explicitly, yet its first parameter still becomes the self type, as in
    // ident.
    struct row {
        const char *name;
        method_descriptor *m;
        class_record *owner;
        int32_t self;
        std::vector<int32_t> results;
        int32_t param_count;
        std::vector<int32_t> params;
    } rows[] = {
        {"length",
         register_method("length", native_a, 1, TYPE_INT32, 1, TYPE_STRING),
         find_class(TYPE_STRING),
         TYPE_STRING,
         {TYPE_INT32},
         0,
         {}},
        {"mid",
         register_method("mid", native_a, 1, TYPE_STRING, 3, TYPE_STRING, TYPE_INT32, TYPE_INT32),
         find_class(TYPE_STRING),
         TYPE_STRING,
         {TYPE_STRING},
         2,
         {TYPE_INT32, TYPE_INT32}},
        {"split",
         register_method("split", native_a, 2, TYPE_INT32, TYPE_STRING, 1, TYPE_STRING),
         find_class(TYPE_STRING),
         TYPE_STRING,
         {TYPE_INT32, TYPE_STRING},
         0,
         {}},
        {"random",
         register_method("random", native_a, 1, TYPE_INT32, 0),
         find_class(TYPE_NONE),
         TYPE_NONE,
         {TYPE_INT32},
         0,
         {}},
        {"quit", register_method("quit", native_a, 0, 0), find_class(TYPE_NONE), TYPE_NONE, {}, 0, {}},
        {"max",
         register_method("max", native_b, 1, TYPE_REAL64, 2, TYPE_REAL64, real64_list),
         find_class(TYPE_REAL64),
         TYPE_REAL64,
         {TYPE_REAL64},
         -1,
         {TYPE_REAL64}},
        {"fill",
         register_method("fill", native_a, 0, 2, TYPE_INT32, int32_matrix),
         find_class(TYPE_INT32),
         TYPE_INT32,
         {},
         1,
         {int32_matrix}},
        {"add_all",
         register_method("add_all", native_a, 0, 3, TYPE_OBJECT, TYPE_INT32, real64_list),
         object,
         TYPE_OBJECT,
         {},
         2,
         {TYPE_INT32, real64_list}},
        {"now",
         register_static_method("now", TYPE_DATETIME, native_a, 1, TYPE_DATETIME, 0),
         find_class(TYPE_DATETIME),
         TYPE_NONE,
         {TYPE_DATETIME},
         0,
         {}},
        {"ident",
         register_static_method("ident", T_MODEL_3D, native_a, 0, 1, TYPE_INT32),
         model_3d,
         TYPE_INT32,
         {},
         0,
         {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NE(r.m, nullptr);
        EXPECT_EQ(r.m->name, atom(r.name));
        EXPECT_EQ(r.m->owner, r.owner);
        EXPECT_EQ(r.m->self_type, r.self);
        EXPECT_EQ(std::vector<int32_t>(r.m->result_types, r.m->result_types + r.m->result_count), r.results);
        EXPECT_EQ(r.m->param_count, r.param_count);
        // A count of -1 stands for a variable argument list, which stores a single element type,
        // so one entry is compared instead of a negative range.
        int32_t n = r.m->param_count < 0 ? 1 : r.m->param_count;
        EXPECT_EQ(std::vector<int32_t>(r.m->param_types, r.m->param_types + n), r.params);
        EXPECT_EQ(find_method(atom(r.name), r.owner->type_id), r.m);
    }
    EXPECT_EQ(find_method(atom("max"), TYPE_REAL64)->native, native_b);
    // The rows register as they are initialized, and a braced list is evaluated from left to
    // right, so split is the last of the three string methods and heads the list.
    EXPECT_EQ(find_class(TYPE_STRING)->methods->name, atom("split")); // newest first
}

TEST_F(ClassRegistry, MalformedMethodListsRegisterNothing)
{
    // The string class would own several of the bad lists below, so an unchanged list head shows
    // that a refused call did not leave a half-built method there.
    method_descriptor *before = find_class(TYPE_STRING)->methods;
    EXPECT_EQ(register_method("bad", native_a), nullptr);
    EXPECT_EQ(register_method("bad", native_a, 0), nullptr);                             // no parameter count
    // Announces two results but gives one type, after which neither a second result nor a
    // parameter count is left to read.
    EXPECT_EQ(register_method("bad", native_a, 2, TYPE_INT32), nullptr);                 // results run out
    EXPECT_EQ(register_method("bad", native_a, 0, 2, TYPE_STRING), nullptr);             // parameters run out
    // One parameter is announced and two are given. The registry knows how many words it was
    // passed, so it can refuse the surplus rather than ignore it.
    EXPECT_EQ(register_method("bad", native_a, 0, 1, TYPE_STRING, TYPE_INT32), nullptr); // words left over
    EXPECT_EQ(register_method("bad", native_a, -1, 1, TYPE_STRING), nullptr);
    EXPECT_EQ(register_method("bad", native_a, 0, -1), nullptr);
    EXPECT_EQ(register_method("bad", native_a, 0, 1, T_WITHOUT_CLASS), nullptr); // self without class
    EXPECT_EQ(register_static_method("bad", T_WITHOUT_CLASS, native_a, 0, 0), nullptr);
    EXPECT_EQ(find_class(TYPE_STRING)->methods, before);
    // Methods without a self parameter go to NONE, so this is where a wrongly accepted list with
    // no parameters would turn up.
    EXPECT_EQ(find_method(atom("bad"), TYPE_NONE), nullptr);
}

TEST_F(ClassRegistry, ConstantsAreNarrowedToTheirType)
{
    int dummy = 0;
    // Narrowing works as it does for property defaults: 0x123456789 keeps its low 32 bits,
    // 0x23456789, and -1 becomes 0xFFFF in a uint16. Objects differ, though: a constant keeps the
    // pointer, where a property default becomes 0.
    const narrowing_row rows[] = {
        {"K_INT8", TYPE_INT8, class_value_of(300), 44},
        {"K_UINT16", TYPE_UINT16, class_value_of(-1), 0xFFFF},
        {"K_INT32", TYPE_INT32, class_value_of(int64_t(0x123456789)), 0x23456789},
        {"K_INT64", TYPE_INT64, class_value_of(INT64_MIN), uint64_t(INT64_MIN)},
        {"K_REAL32", TYPE_REAL32, class_value_of(3.14159), bits32(3.14159f)},
        {"K_REAL64", TYPE_REAL64, class_value_of(2), bits64(2.0)},
        {"K_COLOR", TYPE_COLOR, class_value_of(0x11223344u), 0x11223344u},
        {"K_STRING", TYPE_STRING, class_value_of(9), 0},
        {"K_VARIANT", TYPE_VARIANT, class_value_of(9), 0},
        {"K_NONE", TYPE_NONE, class_value_of(9), 0},
        {"K_OBJECT", TYPE_OBJECT, class_value_of(&dummy), uint64_t(reinterpret_cast<uintptr_t>(&dummy))},
    };
    for (const narrowing_row &r : rows) {
        SCOPED_TRACE(r.name);
        // Registered on VISOBJ but looked up from image, two steps further down, so each lookup
        // has to climb through VISOBJ_2D.
        class_constant *k = class_register_constant_value(r.name, T_VISOBJ, r.type, r.given);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->value_type, r.type);
        EXPECT_EQ(k->value, r.stored);
        EXPECT_EQ(find_constant(atom(r.name), T_IMAGE), k); // found through the parents
    }
    // Takes a name that VISOBJ already uses. From image the new int32 constant hides the older
    // one, while a lookup starting at VISOBJ_2D, above image, still gets the narrowed 44.
    class_constant *k = register_constant("K_INT8", T_IMAGE, TYPE_INT32, 7);
    EXPECT_EQ(find_constant(atom("K_INT8"), T_IMAGE), k); // nearest class first
    EXPECT_EQ(find_constant(atom("K_INT8"), T_VISOBJ_2D)->value, 44u);
    EXPECT_EQ(register_constant("K_LOST", T_WITHOUT_CLASS, TYPE_INT32, 1), nullptr);
}

TEST_F(ClassRegistry, LookupsThroughTheClassChain)
{
    // Two properties share the name tag. Image meets the one on VISOBJ_2D first, while the models
    // and the script classes do not pass through VISOBJ_2D and reach the one on object.
    register_property("tag", TYPE_OBJECT, offsetof(test_header, name), TYPE_INT32, nullptr, 0);
    property_descriptor *own_tag = register_property("tag", T_VISOBJ_2D, 16, TYPE_INT32, nullptr, 0);
    method_descriptor *self_m = register_method("self", native_a, 1, TYPE_OBJECT, 1, TYPE_OBJECT);
    // This is the only constant on object here, so the head of object's constant list can serve as
    // the expected record below.
    register_constant("LEVEL", TYPE_OBJECT, TYPE_INT32, 1);

    struct row {
        const char *what;
        const void *found;
        const void *expected;
    } rows[] = {
        {"property in an ancestor", find_property(atom("tag"), T_IMAGE), own_tag},
        {"property at the root", find_property(atom("tag"), TYPE_OBJECT),
         find_class(TYPE_OBJECT)->properties},
        {"property of an alias id", find_property(atom("tag"), mesh->type_id),
         find_class(TYPE_OBJECT)->properties},
        {"property of a script class", find_property(atom("tag"), script_b->type_id),
         find_class(TYPE_OBJECT)->properties},
        {"property never registered", find_property(atom("never"), T_IMAGE), nullptr},
        {"property of an id without class", find_property(atom("tag"), T_WITHOUT_CLASS), nullptr},
        {"method at the root", find_method(atom("self"), T_CAMERA), self_m},
        {"method of an array type id", find_method(atom("length"), type_make_array(TYPE_STRING, 1)),
         find_method(atom("length"), TYPE_STRING)},
        {"method of an id without class", find_method(atom("self"), T_WITHOUT_CLASS), nullptr},
        {"constant at the root", find_constant(atom("LEVEL"), script_b->type_id),
         find_class(TYPE_OBJECT)->constants},
        {"constant of an id without class", find_constant(atom("LEVEL"), T_WITHOUT_CLASS), nullptr},
        {"class of an array type id", find_class(type_make_array(T_IMAGE, 2)), image},
        {"class of an id without class", find_class(T_WITHOUT_CLASS), nullptr},
        {"class by a name never registered", find_class_by_name(atom("never"), true), nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.found, r.expected);
    }
    EXPECT_EQ(class_name(T_IMAGE), atom("image"));
    // Atoms may be negative, as the lookups by name show, but -1 is what a missing class gives.
    EXPECT_EQ(class_name(T_WITHOUT_CLASS), -1);
}

TEST_F(ClassRegistry, ScriptClassesGetIdsFrom178AndFieldsAfterTheParent)
{
    const int32_t header = sizeof(test_header);
    EXPECT_EQ(script_a->type_id, 178);
    EXPECT_EQ(script_b->type_id, 179);
    EXPECT_EQ(script_a->base_type, TYPE_OBJECT);
    EXPECT_FALSE(script_a->flags & CLASS_HIDDEN);
    EXPECT_EQ(find_class_by_name(atom("script_a"), false), script_a);

    // script_a: 8 bytes of fields after the object header; script_b got
    // script_a's size before placing its own fields.
    EXPECT_EQ(class_add_field(atom("a_long"), script_a->type_id, TYPE_INT64), header);
    EXPECT_EQ(script_a->instance_size, header + 8);
    // Created after a_long was added, so set_parent_class hands it the grown size, header + 8, and
    // its own fields cannot overlap a_long.
    class_record *c = class_new_dynamic(atom("script_c"));
    set_parent_class(c->type_id, script_a->type_id);
    EXPECT_EQ(c->instance_size, header + 8);
    // An offset is the current size rounded up to the alignment of the field, and the size then
    // ends exactly at the field, without padding. After c_byte the size is header + 13, so c_short
    // goes to header + 14. After c_flag it is header + 25, so c_real goes to header + 32.
    struct row {
        const char *name;
        int32_t type;
        int32_t offset;
        int32_t size_after;
    } rows[] = {
        {"c_int", TYPE_INT32, header + 8, header + 12},
        {"c_byte", TYPE_UINT8, header + 12, header + 13},
        {"c_short", TYPE_INT16, header + 14, header + 16}, // aligned to 2
        {"c_text", TYPE_STRING, header + 16, header + 24}, // references: 8 bytes
        {"c_flag", TYPE_BOOL, header + 24, header + 25},
        {"c_real", TYPE_REAL64, header + 32, header + 40}, // aligned to 8
        {"c_list", type_make_array(TYPE_INT32, 1), header + 40, header + 48},
        {"c_int", TYPE_INT32, header + 8, header + 48},   // already there: same offset, no growth
        {"a_long", TYPE_INT64, header + 48, header + 56}, // a parent's field is not the class's own
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(class_add_field(atom(r.name), c->type_id, r.type), r.offset);
        EXPECT_EQ(c->instance_size, r.size_after);
        // Walks the class's own list instead of calling find_property, which would go on to the
        // parents and could return script_a's a_long.
        property_descriptor *p = c->properties;
        while (p && p->name != atom(r.name)) p = p->next;
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->offset, r.offset);
        EXPECT_EQ(p->owner, c);
        EXPECT_EQ(p->setter, nullptr);
        EXPECT_EQ(p->default_value, 0u);
    }
    // Both classes now have an a_long, and the lookup stops at the nearer one.
    EXPECT_EQ(find_property(atom("a_long"), c->type_id)->owner, c);
    EXPECT_EQ(class_add_field(atom("x"), T_WITHOUT_CLASS, TYPE_INT32), -1);
}

TEST_F(ClassRegistry, LookupsByIdStayRightForIdsSharingLowBits)
{
    // Ids that differ only above their low bits, looked up in turns, from
    // this thread and from another; an id without a class stays unknown
    // however often its neighbours are found.
    std::vector<class_record *> made;
    // With 258 consecutive ids, the first and the last two pairs up as 0 with 256 and 1 with 257,
    // which agree in their low 8 bits. A lookup that remembers results by low bits alone would mix
    // them up.
    for (int i = 0; i < 258; i++)
        made.push_back(class_new_dynamic(atom(("low_bits_" + std::to_string(i)).c_str())));
    // The pairs above exist only if the ids have no gaps, so the test stops here when they do.
    ASSERT_EQ(made[256]->type_id - made[0]->type_id, 256);
    std::vector<int32_t> ids;
    for (class_record *c : made) ids.push_back(c->type_id);
    // Equals the first id plus 258, so it agrees with made[2] in its low 8 bits and can be
    // mistaken for that class.
    int32_t unknown = made.back()->type_id + 1; // the id the next script class gets
    auto check = [&] {
        // Repeating the rounds puts known and unknown ids in turns, so that an answer remembered
        // from one lookup gets the chance to spoil the next.
        for (int round = 0; round < 3; round++)
            for (size_t i = 0; i < made.size(); i++) {
                EXPECT_EQ(find_class(ids[i]), made[i]);
                // Setting the dimension bits turns the id into an array type of that class, and it
                // must still find the class of the element.
                EXPECT_EQ(find_class(ids[i] | TYPE_DIMS_MASK), made[i]); // by the low 24 bits
                EXPECT_EQ(find_class(unknown), nullptr);
                EXPECT_EQ(find_class(unknown + 256), nullptr);
            }
    };
    check();
    // The second thread starts after the first check has ended and is joined before anything is
    // registered, so registrations and lookups never overlap here. That also keeps the locals
    // captured by reference alive and unchanged while it runs.
    std::thread other(check);
    other.join();
    // Registered later, the id that was unknown is found from then on.
    class_record *late = class_new_dynamic(atom("low_bits_late"));
    ASSERT_EQ(late->type_id, unknown);
    // Both threads have asked for this id and got null many times, so a remembered miss must not
    // outlive the registration.
    EXPECT_EQ(find_class(unknown), late);
}

TEST_F(ClassRegistry, BadParentsLeaveTheChainIntact)
{
    class_record *d = class_new_dynamic(atom("script_d"));
    set_parent_class(d->type_id, T_WITHOUT_CLASS); // no such parent: no parent, no growth
    EXPECT_EQ(d->parent, nullptr);
    EXPECT_EQ(d->instance_size, 0);
    // Gives d a child, so that the next call, making e the parent of d, would form the loop from d
    // to e and back.
    class_record *e = class_new_dynamic(atom("script_e"));
    set_parent_class(e->type_id, d->type_id);
    set_parent_class(d->type_id, e->type_id); // would close a loop: refused
    set_parent_class(e->type_id, e->type_id);
    EXPECT_EQ(d->parent, nullptr);
    EXPECT_EQ(e->parent, d);
    // A lookup that fails has to walk the whole chain, so this call would not return if one of the
    // refused parents had been accepted.
    EXPECT_EQ(find_property(atom("never"), d->type_id), nullptr);
    set_parent_class(T_WITHOUT_CLASS, TYPE_OBJECT); // unknown class: nothing happens
}

TEST_F(ClassRegistry, EventSlotsAndHandlerBindings)
{
    class_record *base = class_new_dynamic(atom("ev_base"));
    set_parent_class(base->type_id, TYPE_OBJECT);
    class_record *derived = class_new_dynamic(atom("ev_derived"));
    set_parent_class(derived->type_id, base->type_id);

    syntax_node *base_decl = method_node("on_hit");
    syntax_node *derived_decl = method_node("on_hit");
    // Base and derived both get a slot for on_hit, with separate declarations, so a later binding
    // has to choose between them and the signature check can tell them apart.
    int32_t base_slot = class_add_event_slot(atom("on_hit"), base->type_id, base_decl);
    int32_t derived_slot = class_add_event_slot(atom("on_hit"), derived->type_id, derived_decl);
    int32_t other_slot = class_add_event_slot(atom("on_miss"), derived->type_id, nullptr);
    // Real slots have positive ids, which leaves 0 free to mean that there is no slot, both here
    // and in a binding.
    EXPECT_GT(base_slot, 0);
    EXPECT_EQ(derived_slot, base_slot + 1); // one counter for all classes
    EXPECT_EQ(other_slot, base_slot + 2);
    ASSERT_NE(derived->event_slots, nullptr);
    EXPECT_EQ(derived->event_slots->slot_id, other_slot); // newest first
    EXPECT_EQ(derived->event_slots->next->declaration, derived_decl);
    EXPECT_EQ(derived->event_slots->owner, derived);
    EXPECT_EQ(class_add_event_slot(atom("on_hit"), T_WITHOUT_CLASS, nullptr), 0);

    // Without a check, the name alone decides and the slot of the most distant ancestor is taken.
    // With one, slots whose declaration it refuses are skipped, so refusing base_decl leaves
    // derived_slot. When nothing fits, the binding is still made, with slot 0.
    struct row {
        const char *what;
        int32_t name;
        class_signature_check check;
        int32_t slot;
    } rows[] = {
        {"the slot highest in the chain wins", atom("on_hit"), nullptr, base_slot},
        {"a mismatching ancestor slot is passed over", atom("on_hit"),
         [](const syntax_node *slot, const syntax_node *) { return slot != base_decl_of_test; },
         derived_slot},
        {"no matching declaration", atom("on_hit"),
         [](const syntax_node *, const syntax_node *) { return false; }, 0},
        {"the class's only slot of that name", atom("on_miss"), nullptr, other_slot},
        {"no slot of that name", atom("on_tick"), nullptr, 0},
    };
    base_decl_of_test = base_decl;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Set again for each row, null included, so that a row does not run with the check of the
        // row before it.
        class_set_signature_check(r.check);
        syntax_node *handler = method_node("on_hit");
        script_handler_binding *b = class_bind_handler(r.name, derived->type_id, handler);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->slot_id, r.slot);
        EXPECT_EQ(b->name, r.name);
        EXPECT_EQ(b->owner, derived);
        EXPECT_EQ(b->handler, handler);
        EXPECT_EQ(derived->handler_bindings, b); // newest first
    }
    class_set_signature_check(nullptr);
    // Bindings are kept by the class that declares the handler, even when the slot they are bound
    // to belongs to its parent.
    EXPECT_EQ(base->handler_bindings, nullptr);
    EXPECT_EQ(class_bind_handler(atom("on_hit"), T_WITHOUT_CLASS, nullptr), nullptr);
}

TEST_F(ClassRegistry, PropertyHandlersAttachToTheClassOwnProperty)
{
    class_record *k = class_new_dynamic(atom("watched"));
    set_parent_class(k->type_id, TYPE_OBJECT);
    class_add_field(atom("level"), k->type_id, TYPE_INT32);
    // Placed on object, so a lookup from the watched class finds it but the class does not own it.
    // That is the case in which a handler has to be refused.
    register_property("inherited", TYPE_OBJECT, 0, TYPE_INT32, nullptr, 0);

    syntax_node *get = method_node("on_get");
    syntax_node *set = method_node("on_set");
    property_handler_binding *g = property_add_handler(atom("level"), k->type_id, get);
    property_handler_binding *s = property_add_handler(atom("level"), k->type_id, set);
    ASSERT_TRUE(g && s);
    property_descriptor *level = find_property(atom("level"), k->type_id);
    // Both handlers hang on the same property with the newest first, so set comes before get,
    // though get was added earlier.
    EXPECT_EQ(level->handlers, s);
    EXPECT_EQ(s->next, g);
    EXPECT_EQ(g->event_name, atom("on_get"));
    EXPECT_EQ(s->event_name, atom("on_set"));
    EXPECT_EQ(s->owner, k);
    EXPECT_EQ(s->reserved, 0);
    EXPECT_EQ(s->handler, set);

    // Only the class's own properties take handlers.
    EXPECT_EQ(property_add_handler(atom("inherited"), k->type_id, get), nullptr);
    EXPECT_EQ(property_add_handler(atom("never"), k->type_id, get), nullptr);
    EXPECT_EQ(property_add_handler(atom("level"), T_WITHOUT_CLASS, get), nullptr);
    // The refused call must not have attached its handler to the parent's property either, since
    // other classes derived from object would share it.
    EXPECT_EQ(find_property(atom("inherited"), TYPE_OBJECT)->handlers, nullptr);
}

TEST_F(ClassRegistry, TypeNames)
{
    // Each dimension adds one pair of brackets to the name of the class. A shared id gives the
    // name registered first, model_3d. An id without a class gives an empty name, so a
    // one-dimensional array of it reads as brackets alone.
    struct row {
        int32_t type;
        const char *name;
    } rows[] = {
        {TYPE_INT32, "int32"},
        {type_make_array(TYPE_INT32, 1), "int32[]"},
        {type_make_array(TYPE_INT32, 2), "int32[][]"},
        {T_IMAGE, "image"},
        {type_make_array(T_IMAGE, 3), "image[][][]"},
        {T_MODEL_3D, "model_3d"},
        {script_a->type_id, "script_a"},
        {T_WITHOUT_CLASS, ""},
        {type_make_array(T_WITHOUT_CLASS, 1), "[]"},
    };
    // Kept only to compare addresses. Its text changes with the next call, so callers have to read
    // or copy a type name before asking for another.
    wstring *shared = type_name(TYPE_NONE);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wstring *s = type_name(r.type);
        EXPECT_EQ(s, shared); // one shared string, rewritten by every call
        EXPECT_EQ(text_of(s), r.name);
    }
}

TEST_F(ClassRegistry, FieldPathsForOffsets)
{
    register_property("width", T_IMAGE, offsetof(test_image, width), TYPE_INT32, nullptr, 0);
    register_property("position", T_IMAGE, offsetof(test_image, position), T_VECTOR, nullptr, 0);
    register_property("label", TYPE_OBJECT, offsetof(test_header, name), TYPE_INT32, nullptr, 0);
    // A class that holds itself at offset 0: the walk must still end.
    class_record *loop = register_class(160, 8, atom("loop"), nullptr);
    // The field lies at offset 0 and has the class's own type, so each step into it leaves the
    // remaining offset at 0 and arrives at the same class again.
    register_property("next", loop->type_id, 0, loop->type_id, nullptr, 0);

    const int32_t pos = offsetof(test_image, position);
    // The walk takes the property that covers the offset and goes into its class with the
    // remainder until it meets the target type. For pos + 4 and real32 it enters position, has 4
    // left and finds y. For the same offset and the vector type it stops at position. Offsets
    // outside the fields, negative ones and ids without a class give an empty path.
    struct row {
        int32_t type;
        int32_t target;
        int32_t offset;
        const char *path;
    } rows[] = {
        {T_IMAGE, TYPE_INT32, int32_t(offsetof(test_image, width)), ".width"},
        {T_IMAGE, TYPE_INT32, int32_t(offsetof(test_image, width)) + 3, ".width"}, // inside the field
        {T_IMAGE, TYPE_REAL32, pos + int32_t(offsetof(test_vector, y)), ".position.y"},
        {T_IMAGE, TYPE_REAL32, pos, ".position.x"},
        {T_IMAGE, T_VECTOR, pos + 4, ".position"},
        {T_IMAGE, TYPE_INT32, offsetof(test_header, name), ".label"}, // inherited from object
        {T_IMAGE, TYPE_INT32, 100000, ""},
        {T_IMAGE, TYPE_INT32, -4, ""},
        {T_WITHOUT_CLASS, TYPE_INT32, 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(text_of(field_path_for_offset(r.type, r.target, r.offset)), r.path);
    }
    std::string looped = text_of(field_path_for_offset(loop->type_id, TYPE_INT32, 0));
    // The int32 target is never met, so the path repeats until the walk gives up. The test fixes
    // just its beginning, two steps of 5 characters, and an upper bound on its length, not the
    // exact depth.
    EXPECT_EQ(looped.substr(0, 10), ".next.next");
    EXPECT_LT(looped.size(), 1000u);
}

TEST_F(ClassRegistry, TypeSystemAsksTheRegistry)
{
    class_record *grid = class_new_dynamic(atom("grid"));
    set_parent_class(grid->type_id, TYPE_ARRAY);
    // A script class derived from array has an id without dimension bits, so its element type and
    // dimension count come from these two fields of its record.
    grid->array_element_type = TYPE_REAL32;
    grid->array_dimensions = 2;
    class_record *sub = class_new_dynamic(atom("sub_image"));
    set_parent_class(sub->type_id, T_IMAGE);

    EXPECT_TRUE(type_is_array(grid->type_id));
    EXPECT_EQ(array_type_dims(grid->type_id), 2);
    EXPECT_EQ(array_type_element(grid->type_id), TYPE_REAL32);
    EXPECT_FALSE(type_is_array(script_a->type_id));
    // Asked both through the type system and through the record, because the two have to agree
    // that a script class built on image counts as image.
    EXPECT_EQ(base_builtin_type(sub->type_id), T_IMAGE);
    EXPECT_EQ(sub->base_type, T_IMAGE);
    // The visual flags reach a script class through its parent too, including CLASS_VISOBJ_2D,
    // which it gets by way of image.
    EXPECT_EQ(sub->flags & (CLASS_VISOBJ | CLASS_VISOBJ_2D), CLASS_VISOBJ | CLASS_VISOBJ_2D);
    EXPECT_EQ(sub->instance_size, image->instance_size);
}

// Runs the class modules; the registry's own hidden classes stay as they are.
TEST_F(ClassRegistry, RegisterAllClassesRunsOnce)
{
    // Taken before the modules run, so that the comparison below notices if NONE has been replaced
    // by a new record.
    class_record *none = find_class(TYPE_NONE);
    register_all_classes();
    // The second call has to leave the lookups as they were. It runs on a registry that already
    // holds the fixture's classes, so the checks keep to the two classes the registry provides
    // itself.
    register_all_classes();
    EXPECT_EQ(find_class(TYPE_NONE), none);
    EXPECT_EQ(find_class_by_name(atom("NONE"), true), none);
    EXPECT_EQ(find_class_by_name(atom("UNKNOWN"), true), find_class(TYPE_UNKNOWN));
    EXPECT_EQ(none->instance_size, 0);
}

} // namespace
