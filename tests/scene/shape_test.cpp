// The shape class: what it builds from its outline and style, vector mesh
// files (loading, sharing, private outlines, damaged files), hit tests, and
// the pixels shapes draw on the offscreen OpenGL context.
#include "app/classes.h"
#include "scene/shape.h"

#include "engine/machine/atom.h"
#include "engine/buffer.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "engine/library/resource_reader.h"
#include "engine/wstring.h"
#include "host/window.h"
#include "render/context.h"
#include "render/device.h"
#include "render/scene.h"
#include "render/texture.h"
#include "scene/fill.h"
#include "scene/mesh_file.h"
#include "scene/stroke.h"
#include "support/native_call.h"
#include "support/mesh_file_writer.h"
#include "support/offscreen_gl.h"
#include "support/scene_fixture.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Width and height of the window in pixels. Probe coordinates must stay below it, and at() uses it
// to turn rows over.
constexpr int32_t SIZE = 64;
// Empty until SetUpTestSuite has made the folder; the teardown checks for that before it removes
// anything.
std::string scratch_folder;

// A command stream of a vector mesh file.
struct commands {
    std::vector<uint8_t> bytes;
    // Returns the object itself, so a chain of calls reads in the order the bytes stand in the
    // stream. Nothing checks that a command gets the operands it needs, which lets the tests below
    // write damaged streams.
    commands &op(uint8_t c)
    {
        bytes.push_back(c);
        return *this;
    }
    commands &u32(uint32_t v)
    {
        // The highest byte goes first: 0x40000000 is written as 40 00 00 00, whatever the byte
        // order of the machine.
        for (int s = 24; s >= 0; s -= 8) bytes.push_back(uint8_t(v >> s));
        return *this;
    }
    commands &real(float f)
    {
        uint32_t v;
        // Copies the bits and does not convert the value, so 5.0f goes out as 0x40A00000. A
        // pointer cast here would break the aliasing rules.
        memcpy(&v, &f, 4);
        return u32(v);
    }
    commands &color(uint32_t rgba) { return u32(rgba); }
    // One command byte and two floats, nine bytes in all. Command 1 starts a subpath and 2 draws a
    // line to the point.
    commands &point(uint8_t c, float x, float y) { return op(c).real(x).real(y); }
    // A closed square path as move and lines.
    commands &square(float x, float y, float side)
    {
        // Five points take 45 bytes. The last repeats the first, so the outline is closed by its
        // own line and needs no closing command.
        return point(1, x, y)
            .point(2, x + side, y)
            .point(2, x + side, y + side)
            .point(2, x, y + side)
            .point(2, x, y);
    }
};

// The older tagged form: tag, version, one stored block.
std::string write_vector_file(const char *name, const std::vector<uint8_t> &data,
                              uint32_t tag = VECTOR_MESH_TAG)
{
    commands file;
    file.u32(tag).u32(1);
    // The length counts the block's own 16 bytes, which are this 64-bit length and the two zero
    // words after it. Ten bytes of data are stored with a length of 26.
    const uint64_t length = 16 + data.size();
    file.u32(uint32_t(length >> 32)).u32(uint32_t(length)).u32(0).u32(0);
    file.bytes.insert(file.bytes.end(), data.begin(), data.end());
    const std::string path = scratch_folder + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(file.bytes.data()), std::streamsize(file.bytes.size()));
    return path;
}

// Gives the tests a window, a scene with a root, and shapes whose outline is known exactly. Nearly
// all of them follow one pattern: write fields, mark the shape dirty if it was drawn before, call
// shape_draw, then look at the mesh in own.
class ShapeTest : public SceneFixture
{
  protected:
    static void SetUpTestSuite()
    {
        start_suite(SIZE, SIZE);
        scratch_folder = test_folder_new("shape_test");
    }
    static void TearDownTestSuite()
    {
        end_suite();
        if (!scratch_folder.empty()) std::filesystem::remove_all(scratch_folder);
    }
    void SetUp() override
    {
        // The machine is reset before the base fixture sets up its scene, so the reset can't
        // disturb what that SetUp makes.
        vm_reset();
        SceneFixture::SetUp();
    }
    // A shape under the root with a square outline (and a square hole).
    shape_object *square_shape(float x, float y, float side, bool hole = false)
    {
        // Being a child of the root is what puts the shape into the frames of the pixel tests.
        object_header *o = make(SHAPE_TYPE_ID, root);
        shape_object *s = shape_of(o);
        s->path.base.x = x;
        s->path.base.y = y;
        // The outline starts at its own origin, and x and y alone say where the shape stands. The
        // fifth corner repeats the first to close the square.
        const float corners[5][2] = {{0, 0}, {side, 0}, {side, side}, {0, side}, {0, 0}};
        for (int i = 0; i < 5; i++) {
            const float p[3] = {corners[i][0], corners[i][1], 1};
            path_append_node(o, i ? LINETO_TYPE_ID : MOVETO_TYPE_ID, p, nullptr, nullptr);
        }
        if (hole) {
            // The hole runs from a quarter to three quarters of the side: 8 to 24 for a side of
            // 32. It is wound the same way as the outer square, so its winding number is 2. The
            // odd rule therefore leaves it open and the nonzero rule fills it.
            const float q = side / 4;
            const float inner[5][2] = {{q, q}, {3 * q, q}, {3 * q, 3 * q}, {q, 3 * q}, {q, q}};
            for (int i = 0; i < 5; i++) {
                const float p[3] = {inner[i][0], inner[i][1], 1};
                path_append_node(o, i ? LINETO_TYPE_ID : MOVETO_TYPE_ID, p, nullptr, nullptr);
            }
        }
        return s;
    }
    static object_header *header(shape_object *s) { return &s->path.base.base.header; }
    static void set_file(shape_object *s, const std::string &path)
    {
        // The field holds a counted reference, so the old string is released before it is
        // replaced, and the new one gets a count of 1 for the field itself.
        vm_string_unref(s->filename);
        s->filename = wstring_from_utf8(path.c_str());
        s->filename->refcount = 1;
        property_descriptor *p = find_property(atom_intern_name("filename"), SHAPE_TYPE_ID);
        // In a helper this returns from the helper alone; the calling test goes on, with the
        // failure recorded.
        ASSERT_NE(p, nullptr);
        // The setter does the loading. Tests look at cached, own and native_width straight after
        // this call, without a draw.
        p->setter(header(s));
    }
};

} // namespace

TEST_F(ShapeTest, DefaultsAndWhatTheStyleBuilds)
{
    shape_object *s = square_shape(0, 0, 10);
    EXPECT_EQ(s->stroke_join, STROKE_JOIN_ROUND);
    EXPECT_FLOAT_EQ(s->miter_limit, 10);
    EXPECT_FLOAT_EQ(s->stroke_width, 1);
    EXPECT_EQ(s->fill_color, 0xFFFFFFFFu);
    EXPECT_EQ(s->path.core.stroke, 0x000000FFu);
    class_constant *mitre = find_constant(atom_intern_name("join_mitre"), SHAPE_TYPE_ID);
    ASSERT_NE(mitre, nullptr);
    // The script constant must carry the same number as the enum, since scripts store it straight
    // into stroke_join.
    EXPECT_EQ(mitre->value, uint64_t(STROKE_JOIN_MITER));

    struct row {
        const char *what;
        bool filled;
        float stroke_width;
        bool outlines;
        // One primitive type per expected group, in drawing order: fill, outline, stroke. A stroke
        // of width 1 is drawn as lines and a wider one as triangles.
        std::vector<int32_t> primitives;
    } rows[] = {
        {"hairline stroke only", false, 1, false, {PRIMITIVE_LINES}},
        {"fill only", true, 0, false, {PRIMITIVE_TRIANGLES}},
        {"fill and wide stroke", true, 3, false, {PRIMITIVE_TRIANGLES, PRIMITIVE_TRIANGLES}},
        {"fill, outline, stroke",
         true,
         3,
         true,
         {PRIMITIVE_TRIANGLES, PRIMITIVE_TRIANGLES, PRIMITIVE_TRIANGLES}},
    };
    for (const row &r : rows) {
        s->filled = r.filled;
        s->stroke_width = r.stroke_width;
        s->outlines = r.outlines;
        s->outline_width = 2;
        // The style fields were written directly and no setter ran, so the shape must be told that
        // its mesh is out of date.
        shape_mark_dirty(header(s));
        shape_draw(header(s));
        ASSERT_NE(s->own, nullptr) << r.what;
        // Stops on a mismatch, because the loop below indexes the groups by the expected list.
        ASSERT_EQ(s->own->groups.size(), r.primitives.size()) << r.what;
        for (size_t i = 0; i < r.primitives.size(); i++)
            EXPECT_EQ(s->own->groups[i]->primitive, r.primitives[i]) << r.what << " " << i;
        // The length is that of the path, 4 * 10, and does not change with the style.
        EXPECT_FLOAT_EQ(s->path.core.length, 40) << r.what;
        // A stroke lies half outside its outline, so a width of 3 needs a margin of 1.5 around the
        // bounds.
        EXPECT_FLOAT_EQ(s->path.base.bounds_margin, r.stroke_width / 2) << r.what;
    }
    // The outline moves to the origin of the shape.
    shape_object *t = square_shape(0, 0, 10);
    // After a shift of 5 and 7 the mesh must still be 10 wide and begin at (0, 0): an offset
    // inside the outline must not show up in the mesh.
    native_call_reals(header(t), "do_shift", {5, 7});
    shape_draw(header(t));
    EXPECT_FLOAT_EQ(t->own->width, 10);
    EXPECT_TRUE(t->own->groups.size() == 1);
    const auto *v = static_cast<const vertex_textured *>(t->own->groups[0]->vertices);
    EXPECT_FLOAT_EQ(v[0].x, 0);
    EXPECT_FLOAT_EQ(v[0].y, 0);
}

TEST_F(ShapeTest, DashesEditingAndRescaling)
{
    shape_object *s = square_shape(0, 0, 40);
    s->stroke_width = 2;
    // Butt caps and no joins add no triangles, so the counts below come from the straight pieces
    // alone.
    s->stroke_cap = STROKE_CAP_BUTT;
    s->stroke_join = STROKE_JOIN_NONE;
    shape_draw(header(s));
    // Saved as a number because the next draw replaces the mesh it is read from.
    const int32_t solid = s->own->groups[0]->index_count;
    native_call_reals(header(s), "dashes", {10, 10});
    shape_draw(header(s));
    // Eight dashes of four triangles each, instead of four sides.
    EXPECT_EQ(s->own->groups[0]->index_count, 8 * 4 * 3);
    EXPECT_EQ(solid, 4 * 4 * 3);

    // edit_off without edit_on only marks the shape dirty.
    s->path.base.x = 3;
    native_call_reals(header(s), "edit_off");
    // There was no edit_on to save a position, so edit_off must not put one back over the 3 just
    // set.
    EXPECT_FLOAT_EQ(s->path.base.x, 3);
    EXPECT_EQ(s->shape_dirty, 1);

    // Rescaled points fill the shape's size.
    s->rescale_points = 1;
    // The outline is 40 by 40, so 80 by 20 gives scales of 2 and 0.5. The mesh itself takes the
    // new size.
    s->path.base.width = 80;
    s->path.base.height = 20;
    shape_mark_dirty(header(s));
    shape_draw(header(s));
    EXPECT_FLOAT_EQ(s->scale_x, 2);
    EXPECT_FLOAT_EQ(s->scale_y, 0.5f);
    EXPECT_FLOAT_EQ(s->own->width, 80);
    EXPECT_FLOAT_EQ(s->own->height, 20);

    // A stroke width node narrows the points after it.
    shape_object *w = square_shape(0, 0, 10);
    native_call_reals(header(w), "do_stroke_width", {0.5f});
    native_call_reals(header(w), "do_line", {20, 20});
    w->stroke_width = 4;
    shape_draw(header(w));
    ASSERT_NE(w->own, nullptr);
    // The third component of a flattened point carries the stroke width factor, so the line added
    // after the node ends with 0.5 where ordinary points have the 1 they were given.
    EXPECT_EQ(w->path.core.flat->back().z, 0.5);
}

TEST_F(ShapeTest, HitTestsFollowTheFilledArea)
{
    shape_object *s = square_shape(0, 0, 40, true);
    s->filled = 1;
    s->fill_rule = FILL_RULE_ODD;
    // Without a stroke the fill's triangles are all there is to hit, so the results show the fill
    // rule alone.
    s->stroke_width = 0;
    EXPECT_FALSE(shape_hit_test(header(s), 5, 5)); // nothing built yet
    shape_draw(header(s));
    struct {
        float x, y;
    } probes[] = {{5, 5}, {35, 20}, {20, 20}, {45, 5}};
    // With a side of 40 the hole runs from 10 to 30. (5, 5) and (35, 20) lie in the frame around
    // it, (20, 20) in the hole, and (45, 5) outside the square.
    const bool expected[] = {true, true, false, false};
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(shape_hit_test(header(s), probes[i].x, probes[i].y), expected[i])
            << probes[i].x << "," << probes[i].y;
    // Drawn twice as large: local points scale back to the outline.
    s->path.base.width = 80;
    s->path.base.height = 80;
    // The size changed without a redraw, so the test point is scaled back to the 40-unit outline:
    // (70, 10) becomes (35, 5) in the frame, and (40, 40) becomes (20, 20) in the hole.
    EXPECT_TRUE(shape_hit_test(header(s), 70, 10));
    EXPECT_FALSE(shape_hit_test(header(s), 40, 40));

    // The fill's triangles are picked from either side: a square wound the
    // other way round hits all the same.
    object_header *other = make(SHAPE_TYPE_ID, root);
    // Goes along y first, where square_shape goes along x first, which turns the winding round.
    const float corners[5][2] = {{0, 0}, {0, 20}, {20, 20}, {20, 0}, {0, 0}};
    for (int i = 0; i < 5; i++) {
        const float p[3] = {corners[i][0], corners[i][1], 1};
        path_append_node(other, i ? LINETO_TYPE_ID : MOVETO_TYPE_ID, p, nullptr, nullptr);
    }
    shape_object *reversed = shape_of(other);
    reversed->filled = 1;
    reversed->stroke_width = 0;
    shape_draw(other);
    EXPECT_TRUE(shape_hit_test(other, 10, 10));
    EXPECT_TRUE(shape_hit_test(other, 2, 18));
    EXPECT_FALSE(shape_hit_test(other, 25, 10));

    // An outline that draws nothing (no fill, an invisible stroke) is never hit.
    shape_object *empty = square_shape(0, 0, 40);
    // The low byte is alpha, so this stroke is fully transparent and gives no group.
    empty->path.core.stroke = 0x00000000;
    shape_draw(header(empty));
    // The mesh exists but holds no groups. This differs from the state before the first draw, when
    // own is still null, and a hit test must cope with both.
    ASSERT_NE(empty->own, nullptr);
    EXPECT_TRUE(empty->own->groups.empty());
    EXPECT_FALSE(shape_hit_test(header(empty), 20, 20));
    EXPECT_FALSE(shape_hit_test(header(empty), 0, 0));
}

TEST_F(ShapeTest, VectorFilesLoadShareAndOutlinePrivately)
{
    commands c;
    // Commands 13 and 10 set the fill and stroke colour, 4 draws the path collected so far, and 0
    // ends the stream. The square spans 10 to 40 in x and 20 to 50 in y.
    c.op(13).color(0x00FF00FF).op(14).op(1).square(10, 20, 30).op(4); // filled square, black hairline
    c.op(6).real(4).op(10).color(0xFF0000FF).op(11).u32(2).real(5).real(5).op(12).real(0);
    c.point(1, 0, 0).point(2, 60, 0).op(4); // a dashed red line
    // None of these commands adds a group, but the reader must step over their operands exactly:
    // four numbers for 15, five for 16, a count and that many pairs of number and colour for 17.
    // One byte too few or too many, and operand bytes would be taken for commands. 99 has no
    // operands here and must not end the load.
    c.op(15).real(1).real(2).real(3).real(4).op(16).real(1).real(2).real(3).real(4).real(5);
    c.op(17).u32(1).real(0.5f).color(0x12345678).op(99).op(0);
    const std::string path = write_vector_file("art.jw2", c.bytes);

    mesh_set *set = load_vector_mesh(path.c_str(), 0, 0);
    ASSERT_NE(set, nullptr);
    // The line reaches x = 60 and the square y = 20 + 30 = 50, so the size comes from both paths
    // together and is measured from the origin.
    EXPECT_FLOAT_EQ(set->width, 60);
    EXPECT_FLOAT_EQ(set->height, 50);
    // The fill, the square's hairline and the line's dashes.
    ASSERT_EQ(set->groups.size(), 3u);
    // A group refers to its colour through an index into the materials of its own set.
    EXPECT_EQ(set->materials[size_t(set->groups[0]->material_index)].diffuse, 0x00FF00FFu);
    EXPECT_EQ(set->groups[1]->primitive, PRIMITIVE_LINES);
    EXPECT_EQ(set->materials[size_t(set->groups[2]->material_index)].diffuse, 0xFF0000FFu);
    // A dash of 5 and a gap of 5 repeat every 10 units, so 60 units hold six dashes of four
    // triangles, or 72 indices.
    EXPECT_EQ(set->groups[2]->index_count, 6 * 4 * 3); // six dashes of 5 in 60
    mesh_set_free(set);

    // Shapes share a file's mesh unless they outline it.
    shape_object *a = square_shape(0, 0, 1), *b = square_shape(0, 0, 1);
    set_file(a, path);
    set_file(b, path);
    ASSERT_NE(a->cached, nullptr);
    // Equal pointers show that the file's mesh exists once. Neither shape may change or free it,
    // which is why own stays null for a.
    EXPECT_EQ(a->cached, b->cached);
    EXPECT_EQ(a->own, nullptr);
    EXPECT_FLOAT_EQ(a->path.base.native_width, 60);
    shape_object *red = square_shape(0, 0, 1), *blue = square_shape(0, 0, 1);
    // These are set before set_file, because the filename setter decides there between the shared
    // mesh and a private one built with the outline.
    red->outlines = blue->outlines = 1;
    red->outline_color = 0xFF0000FF;
    blue->outline_color = 0x0000FFFF;
    set_file(red, path);
    set_file(blue, path);
    ASSERT_NE(red->own, nullptr);
    ASSERT_NE(blue->own, nullptr);
    ASSERT_EQ(red->own->groups.size(), 5u); // the two outlines join the three groups
    // Group 0 is the square's fill and group 1 its outline, with the hairline after it. The colour
    // is looked up in the shape's own set, so the two shapes can differ.
    auto outline_color = [](shape_object *s) {
        return s->own->materials[size_t(s->own->groups[1]->material_index)].diffuse;
    };
    EXPECT_EQ(outline_color(red), 0xFF0000FFu);
    EXPECT_EQ(outline_color(blue), 0x0000FFFFu);
    // The shared mesh is the mesh cache's own.
    EXPECT_EQ(a->cached, mesh_load(to_utf16(path).c_str()));
    // An empty name shows nothing.
    set_file(a, "");
    // Both the mesh and the size it gave must go, or the shape would keep an extent of 60 with
    // nothing in it.
    EXPECT_EQ(a->cached, nullptr);
    EXPECT_EQ(a->path.base.native_width, 0);

    // Any other file comes through the mesh cache as well: a 3D mesh file
    // shows at its extent, and a missing one shows nothing.
    static byte_buffer *cube = nullptr;
    fixture_mesh mesh;
    mesh.groups = {fixture_unit_cube()};
    const std::vector<uint8_t> bytes = write_mesh_file(mesh);
    cube = buffer_from_bytes(bytes.data(), int32_t(bytes.size()));
    // The lambda captures nothing and reaches cube because cube is static. Any name but cube.jw3
    // yields false, which is how the missing file below fails to load.
    resource_reader_set([](const char16_t *name, byte_buffer *out, int64_t *) {
        return std::u16string(name) == u"cube.jw3" && buffer_assign(out, cube);
    });
    set_file(a, "cube.jw3");
    ASSERT_NE(a->cached, nullptr);
    EXPECT_EQ(a->cached, mesh_load(u"cube.jw3"));
    EXPECT_FLOAT_EQ(a->path.base.native_width, 1);
    // The message about the missing file is caught and dropped; the test looks at the state of the
    // shape alone.
    testing::internal::CaptureStderr();
    set_file(b, "missing.jw3");
    testing::internal::GetCapturedStderr();
    // b still showed the shared vector mesh, so a failed load has to clear the old mesh and not
    // leave it in place.
    EXPECT_EQ(b->cached, nullptr);
    EXPECT_EQ(b->path.base.native_width, 0);
    // The reader copies from cube, so it is taken out before the buffer is freed.
    resource_reader_set(nullptr);
    mesh_cache_clear();
    buffer_free(cube);
}

TEST_F(ShapeTest, DamagedVectorFilesAreRefused)
{
    commands ok;
    // A good stream of 48 bytes: command 5, the 45-byte square, command 4 and the final 0. The
    // damaged rows are cut from it or built to claim more data than they have.
    ok.op(5).square(0, 0, 10).op(4).op(0);
    // Cutting at 7 bytes keeps command 5, the move command, its x and one byte of y, so the data
    // ends inside a number. The dash count is chosen for its product: 0x40000000 dashes of four
    // bytes are 2^32 bytes, which wraps to 0 in 32-bit arithmetic, so a size check done that way
    // would miss it.
    struct row {
        const char *what;
        std::vector<uint8_t> data;
        uint32_t tag;
        // The exact text expected on stderr. A foreign tag is turned away without a message,
        // unlike a stream that runs out.
        const char *log;
    } rows[] = {
        {"no end command", std::vector<uint8_t>(ok.bytes.begin(), ok.bytes.end() - 1), VECTOR_MESH_TAG,
         "An exception occurred: Read past EOF\n"},
        {"cut inside a number", std::vector<uint8_t>(ok.bytes.begin(), ok.bytes.begin() + 7), VECTOR_MESH_TAG,
         "An exception occurred: Read past EOF\n"},
        {"dash count beyond the data", commands().op(11).u32(0x40000000).real(1).op(0).bytes, VECTOR_MESH_TAG,
         "An exception occurred: Read past EOF\n"},
        {"colour table beyond the data", commands().op(17).u32(0xFFFFFFFF).op(0).bytes, VECTOR_MESH_TAG,
         "An exception occurred: Read past EOF\n"},
        {"another tag", ok.bytes, 0x6A776920, ""},
        {"empty stream", {}, VECTOR_MESH_TAG, "An exception occurred: Read past EOF\n"},
    };
    for (const row &r : rows) {
        const std::string path = write_vector_file("bad.jw2", r.data, r.tag);
        testing::internal::CaptureStderr();
        mesh_set *set = load_vector_mesh(path.c_str(), 1, 0x000000FF);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(set, nullptr) << r.what;
        EXPECT_EQ(log, r.log) << r.what;
        mesh_set_free(set);
    }
    // A file that can't be opened gives null as well, so callers need to test for one result only.
    EXPECT_EQ(load_vector_mesh((scratch_folder + "/missing.jw2").c_str(), 0, 0), nullptr);
    // The uncut stream loads, so the refusals above come from the damage. It also has another
    // extension than the files before it.
    mesh_set *fine = load_vector_mesh(write_vector_file("ok.j2d", ok.bytes).c_str(), 0, 0);
    ASSERT_NE(fine, nullptr);
    mesh_set_free(fine);
}

// A vector file's work is bounded by its size: a stream either loads within
// VECTOR_MESH_WORK_PER_BYTE vertices per byte, or is refused, however far
// its points lie, however wide its strokes and however fine its dashes.
TEST_F(ShapeTest, VectorFileWorkIsBoundedByItsSize)
{
    const char *refused = "An exception occurred: Vector mesh too complex for its size\n";
    // The refused rows are tiny streams that ask for huge work. Dashes of 1e-3 on a line of 1e7
    // would be 1e10 pieces from 29 bytes. A NaN control point fails every ordered comparison, so a
    // subdivision that waits for the curve to test as flat would not stop by itself.
    struct row {
        const char *what;
        commands c;
        // Empty for a stream that must load, otherwise the whole message; the checks below also
        // read refusal from it.
        const char *log;
    } rows[] = {
        {"a filled square", commands().op(13).color(0x00FF00FF).square(10, 20, 30).op(4).op(0), ""},
        {"round-capped dashes on a line",
         commands()
             .op(6)
             .real(4)
             .op(7)
             .op(1)
             .op(11)
             .u32(2)
             .real(5)
             .real(5)
             .point(1, 0, 0)
             .point(2, 60, 0)
             .op(4)
             .op(0),
         ""},
        {"wide round-capped dashes along a far curve",
         commands()
             .op(6)
             .real(2e34f)
             .op(7)
             .op(1)
             .op(11)
             .u32(2)
             .real(5)
             .real(3)
             .point(1, 0, 0)
             .op(3)
             .real(30)
             .real(0)
             .real(30)
             .real(12)
             .real(-6e29f)
             .real(0)
             .op(4)
             .op(0),
         refused},
        {"fine dashes on a long line",
         commands().op(11).u32(1).real(1e-3f).point(1, 0, 0).point(2, 1e7f, 0).op(4).op(0), refused},
        {"a curve that never becomes flat",
         commands()
             .point(1, 0, 0)
             .op(3)
             .real(1)
             .real(1)
             .real(std::nanf(""))
             .real(0)
             .real(0)
             .real(1)
             .op(4)
             .op(0),
         refused},
        {"a wide round-joined zigzag",
         [] {
             // Built by a lambda that is called on the spot, since a loop can't stand in the
             // initializer.
             commands c;
             c.op(6).real(1e4f).op(8).op(1).point(1, 0, 0);
             // The points alternate between y = 0 and y = 1, so all inner points are sharp
             // corners. The stroke is 1e4 wide and the segments under 2 long, yet the work grows
             // with the number of corners and stays within the limit.
             for (int i = 1; i < 40; i++) c.point(2, float(i), float(i % 2));
             return c.op(4).op(0);
         }(),
         ""},
    };
    for (const row &r : rows) {
        // The commands go in bare here, without the tag, version and block header that
        // write_vector_file puts before them.
        byte_buffer *stream = buffer_from_bytes(r.c.bytes.data(), int32_t(r.c.bytes.size()));
        testing::internal::CaptureStderr();
        // An outline of 1.5 is asked for too, so its vertices count towards the limit.
        mesh_set *set = vector_mesh_from_commands(stream, 1.5f, 0x000000FF);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.log) << r.what;
        // The message and the null result must go together: a refusal is not silent, and a logged
        // stream gives no partial mesh.
        EXPECT_EQ(set == nullptr, *r.log != 0) << r.what;
        size_t vertices = 0;
        // A refused stream has no set, so the loop runs over an empty vector. Otherwise it runs
        // over a copy of the pointers, and the groups still belong to the set.
        for (const mesh_group *g : set ? set->groups : std::vector<mesh_group *>())
            vertices += g->vertex_count;
        EXPECT_LE(vertices, r.c.bytes.size() * VECTOR_MESH_WORK_PER_BYTE) << r.what;
        // An accepted stream must draw something, or an empty mesh would pass the limit with zero
        // vertices.
        if (!*r.log) {
            EXPECT_GT(vertices, 0u) << r.what;
        }
        mesh_set_free(set);
        buffer_free(stream);
    }
}

// --- pixels on the offscreen OpenGL context ---

class ShapeDrawTest : public ShapeTest
{
  protected:
    // The scene must stand before the renderer is chosen, so the base SetUp runs first.
    void SetUp() override
    {
        ShapeTest::SetUp();
        use_opengl();
    }
    // Draws the scene and leaves the frame open. The caller reads its pixels first and then calls
    // render_end_frame.
    void frame()
    {
        // Opaque black, the same value as BLACK, so a probe for BLACK means that nothing was drawn
        // there.
        render_set_clear_color(0x000000FF);
        render_begin_frame();
        render_scene_current_viewport(root, true);
    }
    // OpenGL counts rows from the bottom and the scene from the top, so y = 0 reads row 63.
    static uint32_t at(int32_t x, int32_t y) { return gl_pixel(x, SIZE - 1 - y); }
    struct probe {
        int32_t x, y;
        uint32_t colour;
    };
    // Allows a difference of 1 for rounding in blending. A failing probe does not stop the others,
    // so one run shows them all.
    void expect_pixels(const std::vector<probe> &probes, const char *what)
    {
        for (const probe &p : probes)
            EXPECT_PRED3(colour_near, at(p.x, p.y), p.colour, 1)
                << what << " at " << p.x << "," << p.y << std::hex << ": 0x" << at(p.x, p.y) << " vs 0x"
                << p.colour;
    }
};

// Colours are 0xRRGGBBAA, with alpha in the low byte.
const uint32_t BLACK = 0x000000FF, RED = 0xFF0000FF, GREEN = 0x00FF00FF, WHITE = 0xFFFFFFFF;

TEST_F(ShapeDrawTest, FilledShapesWithHolesAtTheirPositionAndTint)
{
    struct row {
        const char *what;
        int32_t rule;
        uint32_t tint;
        // The square covers 10 to 42 in x and 20 to 52 in y, and the hole 18 to 34 and 28 to 44.
        // (26, 36) is the hole's centre, while x = 9 and x = 43 lie just outside the edges.
        std::vector<probe> probes;
    } rows[] = {
        // A 32 x 32 square at (10, 20) with a 16 x 16 hole in its middle.
        {"odd leaves the hole",
         FILL_RULE_ODD,
         WHITE,
         {{12, 22, GREEN}, {40, 50, GREEN}, {26, 36, BLACK}, {9, 30, BLACK}, {43, 30, BLACK}}},
        {"nonzero fills it", FILL_RULE_NONZERO, WHITE, {{26, 36, GREEN}, {12, 22, GREEN}}},
        {"tinted", FILL_RULE_ODD, 0xFF0000FF, {{12, 22, BLACK}, {26, 36, BLACK}}},
        {"half alpha", FILL_RULE_ODD, 0xFFFFFF80, {{12, 22, 0x008000FF}}},
    };
    for (const row &r : rows) {
        shape_object *s = square_shape(10, 20, 32, true);
        s->filled = 1;
        s->fill_color = GREEN;
        s->fill_rule = uint8_t(r.rule);
        s->stroke_width = 0;
        // The tint multiplies the fill. A red tint leaves nothing of pure green, so the shape
        // turns black; alpha 0x80 over black halves the green to 0x80.
        s->path.base.base.tint = r.tint;
        frame();
        expect_pixels(r.probes, r.what);
        render_end_frame();
        // The shape stays in the scene until the fixture goes, so it is hidden to keep it out of
        // the next row's frame.
        s->path.base.base.visible = 0;
    }
}

TEST_F(ShapeDrawTest, StrokesShowJoinsCapsAndDashes)
{
    struct row {
        const char *what;
        uint8_t join, cap;
        // Starting at x = 10, lengths of 6 and 6 give a dash to 16, a gap to 22 and a dash to 28,
        // so x = 13 and 25 are red and 19 is black.
        std::vector<float> dashes;
        // Half the width is 4, so the legs cover y 6 to 14 and x 36 to 44. A miter fills the
        // corner out to (44, 6). A bevel cuts it from (40, 6) to (44, 10), which leaves (43, 7)
        // out and keeps (41, 9). Square caps add 4 units at the ends, so (7, 10) and (40, 42) turn
        // red.
        std::vector<probe> probes;
    } rows[] = {
        // An open L from (10, 10) to (40, 10) to (40, 40), 8 units wide.
        {"miter corner",
         STROKE_JOIN_MITER,
         STROKE_CAP_BUTT,
         {},
         {{43, 7, RED}, {25, 10, RED}, {40, 25, RED}, {8, 10, BLACK}}},
        {"bevel corner", STROKE_JOIN_BEVEL, STROKE_CAP_BUTT, {}, {{43, 7, BLACK}, {41, 9, RED}}},
        {"square caps", STROKE_JOIN_MITER, STROKE_CAP_SQUARE, {}, {{7, 10, RED}, {40, 42, RED}}},
        {"dashes",
         STROKE_JOIN_MITER,
         STROKE_CAP_BUTT,
         {6, 6},
         {{13, 10, RED}, {19, 10, BLACK}, {25, 10, RED}}},
    };
    for (const row &r : rows) {
        object_header *o = make(SHAPE_TYPE_ID, root);
        shape_object *s = shape_of(o);
        const float pts[3][3] = {{10, 10, 1}, {40, 10, 1}, {40, 40, 1}};
        for (int i = 0; i < 3; i++)
            path_append_node(o, i ? LINETO_TYPE_ID : MOVETO_TYPE_ID, pts[i], nullptr, nullptr);
        // The mesh is moved to the shape's origin, so the outline's smallest corner has to be
        // given again as the position to make the probes match the points.
        s->path.base.x = 10;
        s->path.base.y = 10;
        s->path.core.stroke = RED;
        // The shape has no mesh yet, so the style set here is used by the first frame without
        // marking it dirty.
        s->stroke_width = 8;
        s->stroke_join = r.join;
        s->stroke_cap = r.cap;
        *s->dashes = r.dashes;
        frame();
        expect_pixels(r.probes, r.what);
        render_end_frame();
        s->path.base.base.visible = 0;
    }
}
