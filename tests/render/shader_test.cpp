/*
 * Checks how a tree of shader, program, technique and uniform objects becomes calls on the
 * recording null device. shader_prepare reads the tree into the shader's runtime record: the
 * source per stage, the uniform lists and the flags for changed text. render_set_shader makes a
 * record current, and shader_apply then compiles what changed and sends the uniforms, with
 * shader_after_draw closing the draw. Tests compare the slot numbers of the recorded calls in
 * exact order, so a reordered or extra device call fails them. All of them share render_global and
 * device_null_calls, which the fixture sets up and empties around each test.
 */
#include "render/shader.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "render/context.h"
#include "render/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Each test gets a fresh context with a null device and GLSL as its shader type. Tests that need
// another type, or other device functions, change render_global after SetUp and before they
// prepare or draw.
class Shader : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { register_all_classes(); }
    void SetUp() override
    {
        render_init();
        device_null_create();
        render_global->shader_type = SHADER_GLSL;
        // Comes last, so that calls recorded during set-up don't show up in a test's expectations.
        device_null_reset();
    }
    void TearDown() override
    {
        // Objects go before the context, since freeing the current shader still calls the device
        // and writes to render_global. Freeing a parent leaves its children alive, so each object
        // in the list is freed by itself, in any place of the tree.
        for (object_header *o : made) object_free(o);
        made.clear();
        render_free();
        device_null_reset();
    }

    std::vector<object_header *> made;

    // Registers the object for TearDown. A test that frees one itself must also erase it from
    // made, or it would be freed twice.
    object_header *make(int32_t type, object_header *parent = nullptr, const char *name = nullptr)
    {
        object_header *o = object_create(type);
        EXPECT_NE(o, nullptr);
        if (name) o->name = atom_intern_name(name);
        if (parent) object_add_child(parent, o);
        made.push_back(o);
        return o;
    }

    // A technique as a script writes it: profile and program, then the setter.
    object_header *technique(object_header *program, int32_t profile, const char *text)
    {
        object_header *t = make(TECHNIQUE_TYPE_ID, program);
        auto *to = reinterpret_cast<technique_object *>(t);
        to->profile = uint8_t(profile);
        set_text(t, text);
        return t;
    }

    // Stands in for a script's write to the property: the technique owns its string, so the old
    // one is freed first, and the setter is called by hand because a direct write to the field
    // does not run it.
    static void set_text(object_header *t, const char *text)
    {
        auto *to = reinterpret_cast<technique_object *>(t);
        wstring_free(to->program);
        to->program = wstring_from_utf8(text);
        technique_program_changed(t);
    }

    object_header *uniform(object_header *program, int32_t type, const char *name, int32_t reg, float first)
    {
        object_header *u = make(type, program, name);
        auto *uo = reinterpret_cast<uniform_object *>(u);
        uo->reg = reg;
        // Relies on the float uniform types having consecutive ids: UNIFORM_FLOAT3 gives 3, so a
        // first value of 0.5 fills 0.5, 1.5 and 2.5. The loop's cap of 4 bounds the writes for the
        // matrix types.
        int32_t values = type - UNIFORM_FLOAT_TYPE_ID + 1; // what the instance holds
        for (int i = 0; i < values && i < 4; i++) uo->values[i] = first + float(i);
        return u;
    }

    // A shader with a vertex and a fragment program, each with a GLSL
    // technique when a text is given.
    struct shader_tree {
        // Tests unpack this as [s, v, f], so the order of the members matters.
        object_header *shader, *vertex, *fragment;
    };
    shader_tree tree(const char *vertex_text = nullptr, const char *fragment_text = nullptr)
    {
        shader_tree t;
        t.shader = make(SHADER_TYPE_ID);
        t.vertex = make(VERTEX_PROGRAM_TYPE_ID, t.shader);
        t.fragment = make(FRAGMENT_PROGRAM_TYPE_ID, t.shader);
        if (vertex_text) technique(t.vertex, SHADER_GLSL, vertex_text);
        if (fragment_text) technique(t.fragment, SHADER_GLSL, fragment_text);
        return t;
    }

    static std::string source(const char *s) { return s ? s : "(none)"; }

    static std::vector<int32_t> slots()
    {
        std::vector<int32_t> out;
        for (const device_null_call &c : device_null_calls) out.push_back(c.slot);
        return out;
    }

    // Makes the record current and runs the shader step of one draw.
    static void draw_with(shader_runtime_record *r)
    {
        // The record is set before the reset, so the calls left to inspect come from shader_apply
        // and shader_after_draw alone. Passing null draws with no shader.
        render_set_shader(r);
        device_null_reset();
        shader_apply(nullptr);
        shader_after_draw(nullptr);
    }
};

TEST_F(Shader, ClassesPropertiesAndConstants)
{
    struct row {
        const char *name;
        int32_t type;
        std::vector<const char *> properties;
    } rows[] = {
        {"shader", SHADER_TYPE_ID, {}},
        {"vertex_program", VERTEX_PROGRAM_TYPE_ID, {}},
        {"fragment_program", FRAGMENT_PROGRAM_TYPE_ID, {}},
        {"technique", TECHNIQUE_TYPE_ID, {"profile", "program"}},
        {"uniform_float", UNIFORM_FLOAT_TYPE_ID, {"reg", "x"}},
        {"uniform_float2", UNIFORM_FLOAT2_TYPE_ID, {"reg", "x", "y"}},
        {"uniform_float3", UNIFORM_FLOAT3_TYPE_ID, {"reg", "x", "y", "z"}},
        {"uniform_float4", UNIFORM_FLOAT4_TYPE_ID, {"reg", "x", "y", "z", "w"}},
        {"uniform_matrix2", UNIFORM_MATRIX2_TYPE_ID, {"reg"}},
        {"uniform_matrix3", UNIFORM_MATRIX3_TYPE_ID, {"reg"}},
        {"uniform_matrix4", UNIFORM_MATRIX4_TYPE_ID, {"reg"}},
    };
    for (const row &r : rows) {
        class_record *c = find_class_by_name(atom_intern_name(r.name), false);
        ASSERT_NE(c, nullptr) << r.name;
        EXPECT_EQ(c->type_id, r.type) << r.name;
        ASSERT_NE(c->parent, nullptr) << r.name;
        EXPECT_EQ(c->parent->type_id, TYPE_OBJECT) << r.name;
        int32_t own = 0;
        // Counts the class's own list only. Together with the lookups below this pins the exact
        // set: a property added to a class fails the count, a renamed one fails the lookup.
        for (property_descriptor *p = c->properties; p; p = p->next) own++;
        EXPECT_EQ(own, int32_t(r.properties.size())) << r.name;
        for (const char *p : r.properties)
            EXPECT_NE(find_property(atom_intern_name(p), r.type), nullptr) << r.name << "." << p;
    }
    // The values follow reg, x first.
    property_descriptor *x = find_property(atom_intern_name("x"), UNIFORM_FLOAT3_TYPE_ID);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->offset, int32_t(offsetof(uniform_object, values)));
    // Without a setter, a script's new program text would not reach technique_program_changed.
    EXPECT_NE(find_property(atom_intern_name("program"), TECHNIQUE_TYPE_ID)->setter, nullptr);

    const struct {
        const char *name;
        uint64_t value;
    } constants[] = {{"arb", 2}, {"glsl", 3}, {"asm", 4}, {"hlsl", 5}};
    for (const auto &k : constants) {
        class_constant *c = find_constant(atom_intern_name(k.name), TECHNIQUE_TYPE_ID);
        ASSERT_NE(c, nullptr) << k.name;
        EXPECT_EQ(c->value, k.value) << k.name;
    }
}

// The vertex program has one ARB and two GLSL techniques, the fragment program one GLSL technique.
// Of two matching profiles the earlier child wins, and a context type that no technique matches
// leaves the source null, with no fallback to another profile.
TEST_F(Shader, FirstTechniqueOfTheContextsTypeGivesTheSource)
{
    struct row {
        int32_t shader_type;
        const char *vertex, *fragment;
    } rows[] = {
        {SHADER_ARB, "arb vertex", "(none)"}, {SHADER_GLSL, "glsl vertex one", "glsl fragment"},
        {SHADER_HLSL, "(none)", "(none)"},    {SHADER_AUTO, "(none)", "(none)"},
        {SHADER_NONE, "(none)", "(none)"},
    };
    for (const row &r : rows) {
        auto [s, v, f] = tree();
        technique(v, SHADER_ARB, "arb vertex");
        technique(v, SHADER_GLSL, "glsl vertex one");
        technique(v, SHADER_GLSL, "glsl vertex two");
        technique(f, SHADER_GLSL, "glsl fragment");
        // Must be set before shader_prepare, which is where the technique is chosen.
        render_global->shader_type = r.shader_type;
        shader_prepare(s);
        shader_runtime_record *rec = shader_record(s);
        EXPECT_EQ(source(rec->vertex_source), r.vertex) << r.shader_type;
        EXPECT_EQ(source(rec->fragment_source), r.fragment) << r.shader_type;
        // The changed flag is raised exactly when a vertex source was found, so a stage without
        // one is not handed to the compiler.
        EXPECT_EQ((rec->flags & SHADER_VERTEX_CHANGED) != 0, std::strcmp(r.vertex, "(none)") != 0);
    }
}

// The matrix uniform sits between two float ones to show that it is passed over without leaving a
// gap: "bias" follows "scale" directly at index 1.
TEST_F(Shader, UniformsAreCollectedPerStageInOrder)
{
    auto [s, v, f] = tree();
    uniform(v, UNIFORM_FLOAT2_TYPE_ID, "scale", 3, 1.0f);
    uniform(v, UNIFORM_MATRIX4_TYPE_ID, "skipped", 0, 0.0f);
    uniform(v, UNIFORM_FLOAT_TYPE_ID, "bias", 0x10005, 9.0f);
    uniform(f, UNIFORM_FLOAT4_TYPE_ID, "colour", 1, 5.0f);
    shader_prepare(s);
    shader_prepare(s); // a second prepare starts the lists afresh
    shader_runtime_record *r = shader_record(s);
    // Had the second prepare appended, the counts would be 4 and 2.
    ASSERT_EQ(r->vertex_uniforms.count, 2);
    ASSERT_EQ(r->fragment_uniforms.count, 1);
    auto *ve = static_cast<shader_uniform_entry *>(r->vertex_uniforms.data);
    EXPECT_EQ(ve[0].components, 2);
    EXPECT_EQ(ve[0].name, atom_intern_name("scale"));
    EXPECT_EQ(ve[0].reg, 3);
    EXPECT_EQ(ve[0].values[1], 2.0f);
    EXPECT_EQ(ve[1].components, 1);
    // 0x10005 keeps only its low 16 bits, which gives 5.
    EXPECT_EQ(ve[1].reg, 5); // the register is a 16-bit number
    auto *fe = static_cast<shader_uniform_entry *>(r->fragment_uniforms.data);
    EXPECT_EQ(fe[0].components, 4);
    // "colour" was filled from 5.0 upwards, so its fourth value is 8.
    EXPECT_EQ(fe[0].values[3], 8.0f);
}

TEST_F(Shader, BecomingCurrentCompilesLinksBindsAndSendsUniforms)
{
    auto [s, v, f] = tree("void main() {}", "void main() {}");
    uniform(v, UNIFORM_FLOAT3_TYPE_ID, "light", 2, 0.5f);
    uniform(f, UNIFORM_FLOAT_TYPE_ID, "gain", 4, 1.5f);
    shader_prepare(s);
    shader_runtime_record *r = shader_record(s);

    draw_with(r);
    // Slots 16 to 19 build and bind the program. Each stage then gets its automatic uniforms (25,
    // 26) before its named ones (23, 24). The final 28 comes from shader_after_draw, which is why
    // lists taken after shader_apply alone end at 27.
    EXPECT_EQ(slots(), (std::vector<int32_t>{16, 17, 18, 19, 25, 23, 26, 24, 27, 28}));
    // Index 5 is the slot 23 call, which carries the component count and the name of "light".
    EXPECT_EQ(device_null_calls[5].args[0], 3);
    EXPECT_EQ(device_null_calls[5].args[1], atom_intern_name("light"));
    // An exact comparison: compiling must also have cleared both changed bits, or the next draw
    // would compile again.
    EXPECT_EQ(r->flags, uint32_t(SHADER_VERTEX_READY | SHADER_FRAGMENT_READY));
    EXPECT_EQ(render_global->dirty & RENDER_DIRTY_SHADER, 0u);

    // Staying current: nothing is compiled again, the uniforms are re-sent.
    device_null_reset();
    // Prepares again with the same text, which refills the uniform lists but must not mark either
    // stage as changed.
    shader_prepare(s);
    shader_apply(nullptr);
    EXPECT_EQ(slots(), (std::vector<int32_t>{25, 23, 26, 24, 27}));

    // Replaced by no shader: the old one is unbound, nothing else runs.
    draw_with(nullptr);
    EXPECT_EQ(slots(), (std::vector<int32_t>{20}));
    // The unbind call receives the outgoing record, not the new null one.
    EXPECT_EQ(device_null_calls[0].pointer, r);
}

// These device functions are optional. When they are null, the automatic uniforms are left out and
// a named uniform goes through slot 21 with its component count and register, here 2 and 7, while
// its name plays no part.
TEST_F(Shader, WithoutUniformsByNameRegistersAreSet)
{
    render_global->ops.set_vertex_uniform = nullptr;
    render_global->ops.set_fragment_uniform = nullptr;
    render_global->ops.set_vertex_auto_uniforms = nullptr;
    render_global->ops.set_fragment_auto_uniforms = nullptr;
    render_global->shader_type = SHADER_ARB;
    // Built by hand because tree() only adds GLSL techniques, which an ARB context would not pick.
    object_header *s = make(SHADER_TYPE_ID);
    object_header *v = make(VERTEX_PROGRAM_TYPE_ID, s);
    technique(v, SHADER_ARB, "!!ARBvp1.0\nEND\n");
    uniform(v, UNIFORM_FLOAT2_TYPE_ID, "ignored", 7, 0.0f);
    shader_prepare(s);
    draw_with(shader_record(s));
    EXPECT_EQ(slots(), (std::vector<int32_t>{16, 18, 19, 21, 27, 28}));
    EXPECT_EQ(device_null_calls[3].args[0], 2);
    EXPECT_EQ(device_null_calls[3].args[1], 7);
}

// Reports failure and records nothing, so slot 16 is absent from the calls of the test that
// installs it.
int failing_create(shader_runtime_record *, const char *)
{
    return -1;
}

TEST_F(Shader, FailedStageIsNotReadyAndGetsNoUniforms)
{
    render_global->ops.create_vertex_program = failing_create;
    auto [s, v, f] = tree("broken", "fine");
    uniform(v, UNIFORM_FLOAT_TYPE_ID, "a", 0, 0.0f);
    uniform(f, UNIFORM_FLOAT_TYPE_ID, "b", 0, 0.0f);
    shader_prepare(s);
    shader_runtime_record *r = shader_record(s);
    draw_with(r);
    // The changed bit of the broken stage is gone as well, not just its ready bit missing.
    EXPECT_EQ(r->flags, uint32_t(SHADER_FRAGMENT_READY));
    // The program is still linked and bound with the fragment stage alone. Slots 25 and 23 are
    // missing because a stage that is not ready gets neither automatic nor named uniforms.
    EXPECT_EQ(slots(), (std::vector<int32_t>{17, 18, 19, 26, 24, 27, 28}));
    EXPECT_EQ(device_null_calls[4].args[1], atom_intern_name("b"));
}

TEST_F(Shader, EditedProgramIsCompiledAgain)
{
    object_header *s = make(SHADER_TYPE_ID);
    object_header *v = make(VERTEX_PROGRAM_TYPE_ID, s);
    object_header *t = technique(v, SHADER_GLSL, "first");
    shader_prepare(s);
    shader_runtime_record *r = shader_record(s);
    draw_with(r);
    ASSERT_EQ(slots().front(), 16);

    // Edited while it stays current.
    set_text(t, "second");
    shader_prepare(s);
    EXPECT_EQ(source(r->vertex_source), "second");
    device_null_reset();
    shader_apply(nullptr);
    // Only the vertex stage exists, hence no 17 or 26. Slot 25 is called even though the stage has
    // no uniforms of its own.
    EXPECT_EQ(slots(), (std::vector<int32_t>{16, 18, 19, 25, 27}));

    // Edited, then current again after another shader.
    set_text(t, "third");
    // Prepared while current but replaced before any draw: the pending change has to survive until
    // the record is current again.
    shader_prepare(s);
    draw_with(nullptr);
    draw_with(r);
    EXPECT_EQ(slots().front(), 16);
    EXPECT_EQ(source(r->vertex_source), "third");

    // A technique whose text was written without its setter (a copy) is
    // taken as well.
    auto *to = reinterpret_cast<technique_object *>(t);
    // Leaves out technique_program_changed on purpose, so shader_prepare has to notice the new
    // text on its own.
    wstring_free(to->program);
    to->program = wstring_from_utf8("fourth");
    shader_prepare(s);
    EXPECT_EQ(source(r->vertex_source), "fourth");
    EXPECT_NE(r->flags & SHADER_VERTEX_CHANGED, 0u);
}

TEST_F(Shader, DestroyedObjectsLeaveTheContextAndTheLists)
{
    object_header *s = make(SHADER_TYPE_ID);
    object_header *v = make(VERTEX_PROGRAM_TYPE_ID, s);
    technique(v, SHADER_GLSL, "x");
    object_header *u = uniform(v, UNIFORM_FLOAT_TYPE_ID, "gone", 0, 0.0f);
    uniform(v, UNIFORM_FLOAT_TYPE_ID, "kept", 0, 0.0f);
    shader_prepare(s);
    shader_runtime_record *r = shader_record(s);
    draw_with(r);

    // The record's list must drop the entry at once, with no shader_prepare in between, and the
    // remaining one moves up to index 0.
    object_free(u);
    made.erase(std::find(made.begin(), made.end(), u));
    ASSERT_EQ(r->vertex_uniforms.count, 1);
    EXPECT_EQ(static_cast<shader_uniform_entry *>(r->vertex_uniforms.data)[0].name, atom_intern_name("kept"));

    device_null_reset();
    // Freeing the current shader unbinds it right away instead of waiting for the next draw. Its
    // program, technique and remaining uniform are still in made for TearDown.
    object_free(s);
    made.erase(std::find(made.begin(), made.end(), s));
    EXPECT_EQ(slots(), (std::vector<int32_t>{20}));
    EXPECT_EQ(render_global->shader, nullptr);
    EXPECT_NE(render_global->dirty & RENDER_DIRTY_SHADER, 0u);
}

// A namespace variable, because the release hook is a plain function pointer and cannot capture a
// counter.
int released = 0;
void count_release(shader_runtime_record *)
{
    released++;
}

TEST_F(Shader, LostDeviceReleasesAndRecompiles)
{
    object_header *s = make(SHADER_TYPE_ID);
    object_header *v = make(VERTEX_PROGRAM_TYPE_ID, s);
    technique(v, SHADER_GLSL, "x");
    shader_prepare(s);
    shader_runtime_record *r = shader_record(s);
    draw_with(r);
    // Installed after the draw, in place of what a real device would have left in the record.
    r->device.release = count_release;
    released = 0;
    shader_device_lost();
    EXPECT_EQ(released, 1);
    // The hook is cleared once called, so the same device objects cannot be released twice.
    EXPECT_EQ(r->device.release, nullptr);
    // Ready bits are dropped and only the stage that has a source is marked for compiling; there
    // is no fragment program here.
    EXPECT_EQ(r->flags, uint32_t(SHADER_VERTEX_CHANGED));
    device_null_reset();
    // The record stayed current and kept its source, so neither shader_prepare nor
    // render_set_shader is needed before it compiles again.
    shader_apply(nullptr);
    EXPECT_EQ(slots().front(), 16);
}

// Callers may pass any object, or null: the record lookup answers null and preparing does nothing.
// A shader without programs does have a record, but with no flags set.
TEST_F(Shader, NonShaderObjectsAndEmptyShadersAreLeftAlone)
{
    object_header *plain = make(TYPE_OBJECT);
    EXPECT_EQ(shader_record(plain), nullptr);
    EXPECT_EQ(shader_record(nullptr), nullptr);
    shader_prepare(plain);
    shader_prepare(nullptr);
    object_header *s = make(SHADER_TYPE_ID);
    shader_prepare(s);
    EXPECT_EQ(shader_record(s)->flags, 0u);
    // No current record: only the shader bit is cleared.
    render_set_shader(nullptr);
    device_null_reset();
    shader_apply(nullptr);
    shader_after_draw(nullptr);
    EXPECT_TRUE(device_null_calls.empty());
}

} // namespace
