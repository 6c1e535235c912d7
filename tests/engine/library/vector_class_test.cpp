// The script classes `vector` and `matrix`: their records, the x, y and z
// properties over the vec3 of a vector object, and new objects of both.
#include "engine/library/vector_class.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace
{

// Holds no state per test. The object classes are registered before the vector ones, which have
// TYPE_OBJECT as their parent.
class VectorClasses : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Once per process: registration is not undone between tests.
        static const bool registered = (register_object_classes(), vector_register_classes(), true);
        (void) registered;
    }
};

TEST_F(VectorClasses, Records)
{
    struct {
        int32_t type;
        const char *name;
        int32_t size;
    } cases[] = {
        {VECTOR_TYPE_ID, "vector", int32_t(sizeof(vector_object))},
        {MATRIX_TYPE_ID, "matrix", int32_t(sizeof(matrix_object))},
    };
    for (auto &c : cases) {
        class_record *r = find_class(c.type);
        ASSERT_NE(r, nullptr) << c.name;
        // Looking up by id and by name must give the same record, not merely equal ones.
        EXPECT_EQ(r, find_class_by_name(atom_intern_name(c.name), false));
        EXPECT_EQ(r->instance_size, c.size);
        ASSERT_NE(r->parent, nullptr);
        EXPECT_EQ(r->parent->type_id, TYPE_OBJECT);
        EXPECT_EQ(r->methods, nullptr);
    }
    EXPECT_EQ(find_class(MATRIX_TYPE_ID)->properties, nullptr);
    // The vector class does have an x, so finding none here shows that its properties do not leak
    // into matrix.
    EXPECT_EQ(find_property(atom_intern_name("x"), MATRIX_TYPE_ID), nullptr);
}

TEST_F(VectorClasses, ComponentPropertiesAddressTheVector)
{
    // A plain local is enough, because a property is only an offset applied to the object's
    // address; the header is never consulted.
    vector_object v{};
    v.value = {1.5f, -2.0f, 8.25f};
    struct {
        const char *name;
        float expected;
    } cases[] = {{"x", 1.5f}, {"y", -2.0f}, {"z", 8.25f}};
    for (auto &c : cases) {
        property_descriptor *p = find_property(atom_intern_name(c.name), VECTOR_TYPE_ID);
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(p->value_type, TYPE_REAL32);
        EXPECT_EQ(p->size, 4);
        EXPECT_EQ(p->setter, nullptr);
        EXPECT_EQ(p->default_value, 0u);
        // Offsets count from the start of the object, header included, so a smaller one would
        // overwrite the header when the component is set.
        EXPECT_GE(p->offset, int32_t(sizeof(object_header)));
        float read;
        // Copies the bytes at the property's offset, so y must find -2.0 at its own place and not
        // a neighbour's value.
        std::memcpy(&read, reinterpret_cast<const char *>(&v) + p->offset, sizeof read);
        EXPECT_EQ(read, c.expected) << c.name;
    }
}

TEST_F(VectorClasses, NewObjectsAreZero)
{
    auto *v = reinterpret_cast<vector_object *>(object_create(VECTOR_TYPE_ID));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->header.type_id, VECTOR_TYPE_ID);
    EXPECT_EQ(v->value.x, 0.0f);
    EXPECT_EQ(v->value.y, 0.0f);
    EXPECT_EQ(v->value.z, 0.0f);
    object_free(&v->header);

    auto *m = reinterpret_cast<matrix_object *>(object_create(MATRIX_TYPE_ID));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->header.type_id, MATRIX_TYPE_ID);
    for (float e : m->value.m) EXPECT_EQ(e, 0.0f);
    // A new matrix is all zeros with the flag at 0, so it is not an identity until mat4_identity
    // fills it.
    EXPECT_EQ(m->value.identity, 0);
    // The record serves the matrix operations in place.
    mat4_identity(&m->value);
    EXPECT_EQ(m->value.identity, 1);
    object_free(&m->header);
}

} // namespace
