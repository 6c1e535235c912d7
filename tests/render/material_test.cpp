/*
 * Checks how render_material records are ordered, how mesh_group records are copied, and how
 * material objects turn into render_material and back. The material_class fixture starts the
 * renderer on a null device and routes texture questions through fake_access, whose functions
 * answer from the fakes map. A typical test writes a small TGA into a temporary folder, hangs a
 * fake texture object on a material's map, converts the material and looks at the texture slots
 * and captured messages. The maps and lists are globals shared by the tests, so SetUp empties them
 * before each one.
 */
#include "render/material.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/log.h"
#include "engine/wstring.h"
#include "imaging/image_fixture.h"
#include "imaging/imagefile.h"
#include "render/device.h"
#include "render/texture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace
{

// Each row alters a copy of the default record and gives the sign expected against the default.
// Rows with two changes fix the order of the fields: diffuse = 0 gives -1 even though clamp = 1
// alone would give 1.
TEST(render_material_compare, the_first_differing_field_decides)
{
    const struct {
        const char *what;
        // The lambdas capture nothing, so they convert to plain function pointers and can sit in a
        // constant table.
        void (*change)(render_material &);
        int sign; // of compare(changed, default)
    } cases[] = {
        {"draw mode", [](render_material &m) { m.draw_mode = 1; }, 1},
        {"slot 0 signed", [](render_material &m) { m.texture_slot[0] = -2; }, -1},
        {"slot 1", [](render_material &m) { m.texture_slot[1] = 0; }, 1},
        {"ambient unsigned", [](render_material &m) { m.ambient = 0xFFFFFFFFu; }, 1},
        {"diffuse", [](render_material &m) { m.diffuse = 0x01u; }, -1},
        {"emissive", [](render_material &m) { m.emissive = 0x80000000u; }, 1},
        {"specular", [](render_material &m) { m.specular = 0; }, -1},
        {"shininess", [](render_material &m) { m.shininess = -1.0f; }, -1},
        {"NaN shininess equal", [](render_material &m) { m.shininess = NAN; }, 0},
        {"wireframe", [](render_material &m) { m.wireframe = 1; }, 1},
        {"smooth", [](render_material &m) { m.smooth = 0; }, -1},
        {"lighting unsigned byte", [](render_material &m) { m.lighting = 200; }, 1},
        {"depth test", [](render_material &m) { m.depth_test = 0; }, -1},
        {"depth write", [](render_material &m) { m.depth_write = 0; }, -1},
        {"cull", [](render_material &m) { m.cull = 1; }, 1},
        {"linear filter", [](render_material &m) { m.linear_filter = 0; }, -1},
        {"mipmap filter", [](render_material &m) { m.mipmap_filter = 1; }, 1},
        {"anisotropic", [](render_material &m) { m.anisotropic = 1; }, 1},
        {"normalize", [](render_material &m) { m.normalize = 1; }, 1},
        {"clamp", [](render_material &m) { m.clamp = 1; }, 1},
        {"names not compared", [](render_material &m) { m.texture_name[0] = 9, m.texture_name[1] = 3; }, 0},
        {"earlier field wins", [](render_material &m) { m.diffuse = 0, m.clamp = 1; }, -1},
        {"earlier field wins over later", [](render_material &m) { m.draw_mode = 4, m.ambient = 0; }, 1},
    };
    // The high values pin down signedness. Emissive 0x80000000 would be the smallest value if read
    // as signed, yet it must sort above the default; lighting 200 would be -56 as a signed byte.
    // NaN is neither less nor greater than a number, so it counts as equal.
    for (const auto &c : cases) {
        render_material m = render_material_default;
        c.change(m);
        EXPECT_EQ(render_material_compare(&m, &render_material_default), c.sign) << c.what;
        // Swapping the operands must flip the sign, or the function could not serve as an
        // ordering. For the rows that expect 0 this asks for 0 both ways.
        EXPECT_EQ(render_material_compare(&render_material_default, &m), -c.sign) << c.what;
    }
    EXPECT_EQ(render_material_compare(&render_material_default, &render_material_default), 0);
}

// A copy takes over the geometry and weight pointers as they are, while the collision and pick
// pointers start out null, so two groups never hold the same picking data.
TEST(mesh_group, copies_share_geometry_but_not_picking_data)
{
    mesh_group *g = mesh_group_alloc();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->vertex_count, 0);
    EXPECT_EQ(g->vertices, nullptr);
    EXPECT_EQ(g->pick_cache, nullptr);

    // Static storage shows who owns what: freeing either group below must leave the vertices and
    // indices alone, since they never came from the heap.
    static mesh_vertex vertices[3];
    static uint32_t indices[3] = {0, 1, 2};
    // Only the addresses of these matter. They are four distinct non-null pointers to tell apart
    // after the copy.
    static int weights, collision, mesh_interface, picks;
    *g = {7,        {1, 2, 3},           {4, 5, 6},          2,        3,
          3,        PRIMITIVE_TRIANGLES, VERTEX_FORMAT_MESH, vertices, indices,
          &weights, &collision,          &mesh_interface,    &picks};
    mesh_group *copy = mesh_group_copy(g);
    ASSERT_NE(copy, nullptr);
    // A new record is required; handing back the same one would make the two frees below release
    // it twice.
    EXPECT_NE(copy, g);
    EXPECT_EQ(copy->name, 7);
    EXPECT_EQ(copy->centre.z, 3.0f);
    EXPECT_EQ(copy->size.x, 4.0f);
    EXPECT_EQ(copy->material_index, 2);
    EXPECT_EQ(
        std::vector<int32_t>({copy->vertex_count, copy->index_count, copy->primitive, copy->vertex_format}),
        std::vector<int32_t>({3, 3, PRIMITIVE_TRIANGLES, VERTEX_FORMAT_MESH}));
    EXPECT_EQ(copy->vertices, vertices);
    EXPECT_EQ(copy->indices, indices);
    EXPECT_EQ(copy->weight_chains, &weights);
    // The source holds non-null pointers in these three fields, so null here proves they were
    // cleared and not just copied.
    EXPECT_EQ(copy->collision_model, nullptr);
    EXPECT_EQ(copy->collision_mesh_interface, nullptr);
    EXPECT_EQ(copy->pick_cache, nullptr);
    EXPECT_EQ(mesh_group_copy(nullptr), nullptr);
    mesh_group_free(copy);
    mesh_group_free(g);
    // Null is accepted by both copy and free, so callers need no check of their own.
    mesh_group_free(nullptr);
    // A freed record comes back zeroed.
    mesh_group *again = mesh_group_alloc();
    EXPECT_EQ(again->vertices, nullptr);
    EXPECT_EQ(again->name, 0);
    mesh_group_free(again);
}

// --- the material class ---

std::vector<std::string> messages;
// Keeps its own copy of the text, so the list stays valid after the caller's buffer is gone.
void capture_message(const char *text)
{
    messages.push_back(text);
}

// Stand-in texture objects: plain objects whose file name and own slot the
// test's access functions look up here.
struct fake_texture {
    // The access table hands out a pointer into this string, which holds as long as the map entry
    // stays and the string is not changed.
    std::u16string file;
    // Slot the texture brings along itself, or -1 for none.
    int32_t own_slot;
};
// Keyed by object address. Freeing an object does not remove its entry, so texture() overwrites
// whatever an earlier object at the same address left behind.
std::map<object_header *, fake_texture> fakes;
// File names for which a texture object was requested, in call order; from_render is checked
// against it.
std::vector<std::u16string> made_for;

// Three functions in order: file name of a texture, its own slot, and creation of a texture for a
// name. The first two test count() before indexing, because operator[] would add an empty entry
// for an unknown object.
const material_texture_access fake_access = {
    [](object_header *t) -> const char16_t * { return fakes.count(t) ? fakes[t].file.c_str() : nullptr; },
    [](object_header *t) { return fakes.count(t) ? fakes[t].own_slot : -1; },
    [](const char16_t *name) {
        // Besides logging the name, the new object is entered in fakes, so the two lookups above
        // recognise it like one made by texture().
        made_for.push_back(name);
        object_header *t = object_create(TYPE_OBJECT);
        fakes[t] = {name, -1};
        return t;
    },
};

// Gives each test a fresh renderer, null device, folder and set of hooks, and takes them down
// again afterwards.
struct material_class : testing::Test {
    std::string folder;

    // Runs once for the whole suite, before the first object_create needs the classes.
    static void SetUpTestSuite() { register_all_classes(); }
    void SetUp() override
    {
        render_init();
        device_null_create();
        device_null_reset();
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/material_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        messages.clear();
        made_for.clear();
        fakes.clear();
        // From here on, error messages land in the list, where tests can require that one was or
        // was not given.
        set_error_message_handler(capture_message);
        material_set_texture_access(&fake_access);
    }
    void TearDown() override
    {
        // The hooks come off first, so the cleanup below cannot call into the fakes or the message
        // list.
        material_set_texture_access(nullptr);
        set_error_message_handler(nullptr);
        texture_registry_free();
        render_free();
        // The quotes keep the path a single shell word. A non-zero exit status fails the test, so
        // leftovers do not go unnoticed.
        EXPECT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
    }

    // Writes an RGBA TGA of the size; its name.
    std::u16string picture(const std::string &name, int32_t width, int32_t height)
    {
        image_ptr image = make_image(width, height, IMAGE_RGBA);
        const std::string path = folder + "/" + name;
        // Widens byte by byte, which is correct for ASCII paths such as the ones built here.
        std::u16string wide(path.begin(), path.end());
        EXPECT_EQ(image_save_tga(image.get(), wide.c_str()), 0);
        return wide;
    }
    // The cast relies on the header being the first member of material_object; the tests go back
    // the other way with &m->header.
    static material_object *new_material()
    {
        return reinterpret_cast<material_object *>(object_create(MATERIAL_TYPE_ID));
    }
    // Builds a plain object, not a real texture class. It acts as a texture only because the
    // access table finds it in fakes.
    static object_header *texture(const std::u16string &file, int32_t own_slot = -1)
    {
        object_header *t = object_create(TYPE_OBJECT);
        fakes[t] = {file, own_slot};
        return t;
    }
};

// Looks properties up by name through the class system, then checks the same fields through the
// C++ struct, so the two views of the layout must agree.
TEST_F(material_class, properties_have_their_types_and_defaults)
{
    const struct {
        const char *name;
        int32_t type;
    } properties[] = {
        {"ambient", TYPE_COLOR},  {"diffuse", TYPE_COLOR},    {"specular", TYPE_COLOR},
        {"emissive", TYPE_COLOR}, {"shininess", TYPE_REAL32}, {"transparency", TYPE_REAL32},
        {"ambient_map", 35},      {"diffuse_map", 35},        {"specular_map", 35},
        {"glossiness_map", 35},   {"bump_map", 35},           {"reflection_map", 35},
        {"refraction_map", 35},
    };
    // Offsets must rise strictly in table order. Starting from 0 also rules out a first property
    // at offset 0, where the object header lies.
    int32_t previous_offset = 0;
    for (const auto &p : properties) {
        property_descriptor *d = find_property(atom_intern_name(p.name), MATERIAL_TYPE_ID);
        ASSERT_NE(d, nullptr) << p.name;
        EXPECT_EQ(d->value_type, p.type) << p.name;
        EXPECT_GT(d->offset, previous_offset) << p.name << " follows the previous field";
        previous_offset = d->offset;
    }
    material_object *m = new_material();
    ASSERT_NE(m, nullptr);
    // Comparing the colours as one vector makes a failure print all four together.
    EXPECT_EQ(std::vector<uint32_t>({m->ambient, m->diffuse, m->specular, m->emissive}),
              std::vector<uint32_t>({0x333333FFu, 0x77654AFFu, 0xFFFFFFFFu, 0x000000FFu}));
    EXPECT_EQ(m->shininess, 0.5f);
    EXPECT_EQ(m->transparency, 1.0f);
    EXPECT_EQ(m->diffuse_map, nullptr);
    class_record *c = find_class(MATERIAL_TYPE_ID);
    ASSERT_NE(c, nullptr);
    // Compares record addresses, so find_class has to return the one registered record for a type.
    EXPECT_EQ(c->parent, find_class(TYPE_OBJECT));
    object_free(&m->header);
}

// The named constants must each lead to a material object of their own. All names get the general
// checks, and four of them are compared value by value.
TEST_F(material_class, ready_made_materials_follow_the_table)
{
    const char *names[] = {"emerald",      "jade",          "obsidian",       "pearl",        "ruby",
                           "turquoise",    "brass",         "bronze",         "chrome",       "copper",
                           "gold",         "silver",        "black_plastic",  "cyan_plastic", "green_plastic",
                           "red_plastic",  "white_plastic", "yellow_plastic", "black_rubber", "cyan_rubber",
                           "green_rubber", "red_rubber",    "white_rubber",   "yellow_rubber"};
    std::vector<const void *> seen;
    for (const char *name : names) {
        class_constant *k = find_constant(atom_intern_name(name), MATERIAL_TYPE_ID);
        ASSERT_NE(k, nullptr) << name;
        EXPECT_EQ(k->value_type, MATERIAL_TYPE_ID) << name;
        // The constant stores the object's address as an integer, so it goes through uintptr_t
        // before becoming a pointer.
        object_header *o = reinterpret_cast<object_header *>(uintptr_t(k->value));
        ASSERT_NE(o, nullptr) << name;
        // The type id is checked through the header before the object is read as a material.
        EXPECT_EQ(o->type_id, MATERIAL_TYPE_ID) << name;
        const material_object *m = reinterpret_cast<const material_object *>(o);
        EXPECT_EQ(m->emissive, 0x000000FFu) << name;
        EXPECT_EQ(m->ambient & 0xFF, 0xFFu) << name;
        // Compares with every object seen so far; two names sharing one object would let a change
        // to one material show up in the other.
        for (const void *s : seen) EXPECT_NE(s, o) << name;
        seen.push_back(o);
    }
    const struct {
        const char *name;
        uint32_t ambient, diffuse, specular;
        float shininess;
    } checks[] = {
        {"gold", 0x3F3212FF, 0xBF9A39FF, 0xA08D5DFF, 51.2f},
        {"pearl", 0x3F3434FF, 0xFFD3D3FF, 0x4B4B4BFF, 11.264f},
        {"black_plastic", 0x000000FF, 0x020202FF, 0x7F7F7FFF, 32.0f},
        {"yellow_rubber", 0x0C0C00FF, 0x7F7F66FF, 0xB2B20AFF, 10.0f},
    };
    for (const auto &c : checks) {
        class_constant *k = find_constant(atom_intern_name(c.name), MATERIAL_TYPE_ID);
        const material_object *m = reinterpret_cast<const material_object *>(uintptr_t(k->value));
        EXPECT_EQ(m->ambient, c.ambient) << c.name;
        EXPECT_EQ(m->diffuse, c.diffuse) << c.name;
        EXPECT_EQ(m->specular, c.specular) << c.name;
        // Values such as 51.2 and 11.264 have no exact binary form, so a few units in the last
        // place are allowed.
        EXPECT_FLOAT_EQ(m->shininess, c.shininess) << c.name;
    }
}

// The conversion writes four colours, the shininess and both texture slots, and nothing else. The
// remaining fields are given non-default values first, so an accidental reset would show.
TEST_F(material_class, to_render_copies_colours_and_leaves_the_other_fields)
{
    material_object *m = new_material();
    // Every byte differs, so a swapped field or a changed byte order cannot pass.
    m->ambient = 0x01020304u, m->diffuse = 0x05060708u, m->specular = 0x090A0B0Cu, m->emissive = 0x0D0E0F10u;
    m->shininess = 7.5f;
    render_material out = render_material_default;
    out.draw_mode = DRAW_MODE_ALPHA_CUT;
    out.cull = 1;
    // Stale slots from an earlier use. The material has no maps, so both must come back as -1, or
    // the old textures would still be drawn.
    out.texture_slot[0] = 4, out.texture_slot[1] = 5;
    out.texture_name[0] = 12;
    EXPECT_EQ(material_to_render(&out, &m->header), 0);
    EXPECT_EQ(std::vector<uint32_t>({out.ambient, out.diffuse, out.specular, out.emissive}),
              std::vector<uint32_t>({0x01020304u, 0x05060708u, 0x090A0B0Cu, 0x0D0E0F10u}));
    EXPECT_EQ(out.shininess, 7.5f);
    EXPECT_EQ(out.texture_slot[0], -1);
    EXPECT_EQ(out.texture_slot[1], -1);
    EXPECT_EQ(out.draw_mode, DRAW_MODE_ALPHA_CUT);
    EXPECT_EQ(out.cull, 1);
    EXPECT_EQ(out.texture_name[0], 12);

    // No material, or an object of another class: nothing changes.
    render_material before = out;
    // An object that exists but is not a material, so the function has to look at the type and not
    // only at null.
    object_header *other = object_create(TYPE_OBJECT);
    EXPECT_EQ(material_to_render(&out, nullptr), 0);
    EXPECT_EQ(material_to_render(&out, other), 0);
    // Covers the whole record at once, including fields the test does not name.
    EXPECT_EQ(memcmp(&out, &before, sizeof out), 0);
    // A null destination is also answered with 0, so the return value does not tell whether
    // anything was written.
    EXPECT_EQ(material_to_render(nullptr, &m->header), 0);
    object_free(other);
    object_free(&m->header);
}

// Slots are shared by file name. Three separate texture objects name one file here, and all of
// them must end up with the slot of the first load.
TEST_F(material_class, map_files_load_once_into_shared_slots)
{
    // Unequal sides, so that swapped width and height would be caught; both are powers of two,
    // which the loader demands.
    const std::u16string file = picture("bricks.tga", 4, 8);
    material_object *a = new_material();
    material_object *b = new_material();
    a->diffuse_map = texture(file);
    b->diffuse_map = texture(file);
    b->bump_map = texture(file);
    render_material ra = render_material_default, rb = render_material_default;
    material_to_render(&ra, &a->header);
    ASSERT_GE(ra.texture_slot[0], 0);
    // Slot 1 comes from the bump map, which this material lacks.
    EXPECT_EQ(ra.texture_slot[1], -1);
    const texture_slot *s = texture_slot_get(ra.texture_slot[0]);
    EXPECT_EQ(std::vector<int32_t>({s->format, s->width, s->height}),
              std::vector<int32_t>({TEXTURE_FORMAT_RGBA, 4, 8}));
    EXPECT_TRUE(s->flags & TEXTURE_SLOT_OWN_PAGE);
    ASSERT_NE(s->page, nullptr);
    EXPECT_NE(s->page->texture, nullptr);
    // The cache is keyed by the atom of the path. The string is needed only to find that atom and
    // is released at once.
    wstring *text = wstring_from_wide(file.c_str());
    const int32_t atom = atom_find(text);
    wstring_free(text);
    EXPECT_EQ(texture_cache_find_slot(atom), ra.texture_slot[0]);

    // Material b asks for the file twice, as diffuse and as bump map. An unchanged count shows
    // that neither request made a new slot.
    const int32_t slots_before = texture_slot_count();
    material_to_render(&rb, &b->header);
    EXPECT_EQ(rb.texture_slot[0], ra.texture_slot[0]);
    EXPECT_EQ(rb.texture_slot[1], ra.texture_slot[0]);
    EXPECT_EQ(texture_slot_count(), slots_before);

    // After the device dropped its pages the callback refills the slot from
    // the image cache.
    texture_pages_release();
    // The slot record outlives its page, so the pointer s stays usable and the slot number held in
    // ra keeps its meaning.
    EXPECT_EQ(s->page, nullptr);
    // Asking for the resource is what triggers the refill; the page is null before this call and
    // set after it.
    EXPECT_NE(resource_get(ra.texture_slot[0]), nullptr);
    EXPECT_NE(s->page, nullptr);
    EXPECT_TRUE(messages.empty());
    object_free(&a->header);
    object_free(&b->header);
}

// Separates three outcomes: a slot the texture brings itself, a picture that loads but is refused
// with a message, and a file that is not there, which passes silently.
TEST_F(material_class, maps_without_a_usable_file_give_no_slot)
{
    const std::u16string odd = picture("odd.tga", 3, 3); // not powers of two
    const struct {
        const char *what;
        std::u16string diffuse_file;
        int32_t diffuse_own;
        std::u16string bump_file;
        int32_t bump_own;
        int32_t slot0, slot1;
        bool message;
    } cases[] = {
        {"procedural diffuse map", u"", 7, u"", 8, 7, -1, false},
        {"sides not powers of two", odd, 7, odd, -1, -1, -1, true},
        {"missing file", u"/nonexistent/none.tga", -1, u"/nonexistent/none.tga", -1, -1, -1, false},
    };
    // In the first row both textures bring a slot, 7 and 8, but only 7 arrives: the bump map's own
    // slot is not used. In the second row the diffuse map's own slot 7 is ignored once its file
    // has been refused, so slot 0 is -1.
    for (const auto &c : cases) {
        // Cleared for each row, or the message of the second row would count against the third.
        messages.clear();
        material_object *m = new_material();
        m->diffuse_map = texture(c.diffuse_file, c.diffuse_own);
        m->bump_map = texture(c.bump_file, c.bump_own);
        render_material r = render_material_default;
        material_to_render(&r, &m->header);
        EXPECT_EQ(r.texture_slot[0], c.slot0) << c.what;
        EXPECT_EQ(r.texture_slot[1], c.slot1) << c.what;
        EXPECT_EQ(!messages.empty(), c.message) << c.what;
        object_free(&m->header);
    }
    // Called directly with slot -1, the callback answers -1 as well.
    EXPECT_EQ(material_texture_load_callback(0, -1), -1);
}

// The reverse direction copies colours and shininess, and makes a texture object only when slot 0
// is in use.
TEST_F(material_class, from_render_copies_colours_and_names_the_diffuse_file)
{
    material_object *m = new_material();
    render_material r = render_material_default;
    r.ambient = 0x10203040u, r.diffuse = 0x50607080u, r.specular = 0x90A0B0C0u, r.emissive = 0xD0E0F000u;
    r.shininess = 3.25f;
    EXPECT_EQ(material_from_render(&m->header, &r), 0);
    EXPECT_EQ(std::vector<uint32_t>({m->ambient, m->diffuse, m->specular, m->emissive}),
              std::vector<uint32_t>({0x10203040u, 0x50607080u, 0x90A0B0C0u, 0xD0E0F000u}));
    EXPECT_EQ(m->shininess, 3.25f);
    EXPECT_EQ(m->diffuse_map, nullptr); // no texture slot
    EXPECT_TRUE(made_for.empty());

    // Any slot that is not negative will do. No texture is loaded in this test, because the file
    // name comes from the atom in texture_name[0].
    r.texture_slot[0] = 3;
    r.texture_name[0] = atom_intern_name("skin.tga");
    material_from_render(&m->header, &r);
    ASSERT_NE(m->diffuse_map, nullptr);
    // Exactly one creation, although the conversion has now run twice: the first run had no slot
    // and must not ask for a texture.
    ASSERT_EQ(made_for.size(), 1u);
    EXPECT_EQ(made_for[0], u"skin.tga");
    // Null is accepted for the material and answered with 0.
    EXPECT_EQ(material_from_render(nullptr, &r), 0);
    object_free(&m->header);
}

// With no access table installed, the conversion finds the file name through the texture object's
// own class, by a property called "filename".
TEST_F(material_class, without_a_texture_module_the_filename_property_is_read)
{
    material_set_texture_access(nullptr);
    // A class with a "filename" string property stands in for texture_2d.
    class_record *stand_in = class_new_dynamic(atom_intern_name("material_test_texture"));
    ASSERT_NE(stand_in, nullptr);
    set_parent_class(stand_in->type_id, TYPE_OBJECT);
    // The result is the field's byte offset within the object. The path is later written straight
    // to that place, which is why a failed add must stop the test here.
    const int32_t offset = class_add_field(atom_intern_name("filename"), stand_in->type_id, TYPE_STRING);
    ASSERT_GT(offset, 0);
    object_header *t = object_create(stand_in->type_id);
    ASSERT_NE(t, nullptr);
    const std::u16string file = picture("stand_in.tga", 2, 2);
    *reinterpret_cast<wstring **>(reinterpret_cast<unsigned char *>(t) + offset) =
        wstring_from_wide(file.c_str());
    material_object *m = new_material();
    m->diffuse_map = t;
    render_material r = render_material_default;
    material_to_render(&r, &m->header);
    // Which slot it is does not matter; any valid one proves that the path was read and the
    // picture loaded.
    EXPECT_GE(r.texture_slot[0], 0);
    object_free(&m->header);
}

} // namespace
