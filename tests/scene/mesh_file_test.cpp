// Mesh files read back to the geometry, materials and bone names they were
// written from; damaged files refused with one line each; the mesh cache.
#include "scene/mesh_file.h"

#include "engine/machine/atom.h"
#include "engine/library/resource_reader.h"
#include "engine/wstring.h"
#include "render/texture.h"
#include "scene/mesh_set.h"
#include "support/mesh_file_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace
{

// Owns its buffers, which put_file replaces and TearDown frees. Keys match exactly, so "box.jw3"
// and "BOX.JW3" are two files.
std::map<std::u16string, byte_buffer *> served;

// A name that was never put gives false, which the loader sees as a file that cannot be read. The
// end check comes first, so the iterator is not followed when nothing was found.
bool serve(const char16_t *name, byte_buffer *out, int64_t *)
{
    auto it = served.find(name);
    return it != served.end() && buffer_assign(out, it->second);
}

void put_file(const std::u16string &name, const std::vector<uint8_t> &bytes)
{
    // For a new name operator[] inserts a null pointer, which is what buffer_free then gets. For a
    // known name the old buffer is released before its pointer is overwritten.
    buffer_free(served[name]);
    served[name] = buffer_from_bytes(bytes.data(), int32_t(bytes.size()));
}

// Names in a mesh are stored as atoms, so tests compare numbers. Interning equal text gives the
// same number again, and the temporary string is not needed once it is interned.
int32_t atom_of(const char *text)
{
    wstring *w = wstring_from_utf8(text);
    int32_t a = atom_intern(w);
    wstring_free(w);
    return a;
}

fixture_material plain_material(const std::string &texture)
{
    // Each colour has a different channel set, so swapped colours or channels would show up in the
    // packed values. The emissive 0.5 shows how fractions are rounded.
    return {"m", {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {0.5f, 0.5f, 0.5f, 1}, 12.0f, texture};
}

// Two groups: a triangle and a quad of two triangles with a third that
// repeats an index and a fourth that names a vertex the group lacks.
fixture_mesh sample_mesh()
{
    fixture_mesh m;
    // Uses material 1, so an index that was dropped and left at 0 would be noticed. Vertex 0 has
    // two weights, vertex 1 a single weight for bone 5, which the two-bone skeleton lacks, and
    // vertex 2 none.
    fixture_group tri{"Left", 1, {}, {}};
    tri.vertices = {
        {0, 0, 0, 0, 0, {{0, 0.25f}, {1, 0.75f}}}, {1, 0, 0, 1, 0, {{5, 1.0f}}}, {0, 1, 0, 0, 1, {}}};
    tri.triangles = {{{0, 1, 2}, {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}}};
    fixture_group quad{"Right", 0, {}, {}};
    // The corners span x 2 to 4, y 0 to 3 and z -1 to 2. The expected centre and sizes follow from
    // these numbers and change with them.
    quad.vertices = {{2, 0, -1, 0, 0, {}}, {4, 0, -1, 1, 0, {}}, {4, 3, 2, 1, 1, {}}, {2, 3, 2, 0, 1, {}}};
    quad.triangles = {{{0, 1, 2}, {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}}},
                      {{0, 2, 3}, {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}}},
                      {{0, 0, 3}, {}},
                      {{0, 1, 4}, {}}};
    m.groups = {tri, quad};
    // Covers a relative folder, a drive path with other letter case, and no texture at all.
    m.materials = {plain_material("maps\\Brick.TGA"), plain_material("c:\\art\\brick.tga"),
                   plain_material("")};
    m.bones = {{"Hip", ""}, {"Knee", "Hip"}};
    return m;
}

class MeshFileTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Reading a mesh gives its materials texture slots, so the texture cache has to be ready
        // before any test reads a file.
        texture_cache_init();
        resource_reader_set(serve);
    }
    // Sets from mesh_load belong to the cache and go here, so tests do not free them. The reader
    // is removed before the buffers it serves from are freed, and the texture registry goes last.
    void TearDown() override
    {
        mesh_cache_clear();
        resource_reader_set(nullptr);
        for (auto &entry : served) buffer_free(entry.second);
        served.clear();
        texture_registry_free();
    }
    // Parses the bytes directly, past the reader and the mesh cache, so the caller frees the set.
    // The name still matters: its folder is put before texture names, and warnings quote it.
    static mesh_set *read(const std::vector<uint8_t> &bytes, const char16_t *name = u"models/thing.jw3")
    {
        return mesh_read_j3d_bytes(bytes.data(), bytes.size(), name);
    }
};

TEST_F(MeshFileTest, ReadsGeometryMaterialsAndBoneNames)
{
    // Both skeleton kinds, with either packing of the geometry, have to give exactly the same
    // mesh.
    for (int kind : {0, 1}) {
        for (uint32_t pack : {0u, 1u}) {
            SCOPED_TRACE("skeleton kind " + std::to_string(kind) + ", pack " + std::to_string(pack));
            fixture_mesh m = sample_mesh();
            m.skeleton_kind = kind;
            m.geometry_pack = pack;
            mesh_set *set = read(write_mesh_file(m));
            ASSERT_NE(set, nullptr);
            ASSERT_EQ(set->bone_names.size(), 2u);
            // The file says "Hip" and the set holds "hip": bone names are put in lower case on
            // reading. Texture names further down keep their case.
            EXPECT_EQ(set->bone_names[0], atom_of("hip"));
            EXPECT_EQ(set->bone_names[1], atom_of("knee"));
            ASSERT_EQ(set->groups.size(), 2u);

            const mesh_group *a = set->groups[0], *b = set->groups[1];
            EXPECT_EQ(a->name, atom_of("left"));
            EXPECT_EQ(a->material_index, 1);
            EXPECT_EQ(a->vertex_format, VERTEX_FORMAT_MESH);
            EXPECT_EQ(a->primitive, PRIMITIVE_TRIANGLES);
            ASSERT_EQ(a->vertex_count, 3);
            const auto *va = static_cast<const mesh_vertex *>(a->vertices);
            EXPECT_EQ(va[1].x, 1.0f);
            EXPECT_EQ(va[2].v, 1.0f);
            EXPECT_EQ(va[0].nz, 1.0f); // the corner normals are summed per vertex
            // Chains list the file's weights in reverse; bone 5 is past the skeleton.
            const auto *chains = static_cast<weight_node *const *>(a->weight_chains);
            ASSERT_NE(chains[0], nullptr);
            EXPECT_EQ(chains[0]->bone, 1);
            EXPECT_EQ(chains[0]->weight, 0.75f);
            ASSERT_NE(chains[0]->next, nullptr);
            EXPECT_EQ(chains[0]->next->bone, 0);
            EXPECT_EQ(chains[0]->next->next, nullptr);
            // The only weight of this vertex names bone 5 of 2. It is dropped and leaves an empty
            // chain, and the file is still accepted.
            EXPECT_EQ(chains[1], nullptr);

            // Only the two whole triangles of the quad are kept.
            ASSERT_EQ(b->index_count, 6);
            const uint32_t expect[6] = {0, 1, 2, 0, 2, 3};
            for (int i = 0; i < 6; i++) EXPECT_EQ(b->indices[i], expect[i]);
            const auto *vb = static_cast<const mesh_vertex *>(b->vertices);
            // Vertex 0 is in both kept triangles, each with the corner normal (0, 1, 0), so the
            // sum is 2. Plain reading does not normalise; mesh_load does.
            EXPECT_EQ(vb[0].ny, 2.0f);
            // The centre is the middle of the group's box, (2 + 4) / 2 = 3, and its z size is 2 -
            // (-1) = 3.
            EXPECT_EQ(b->centre.x, 3.0f);
            EXPECT_EQ(b->size.y, 3.0f);
            EXPECT_EQ(b->size.z, 3.0f);
            // The set's size spans both groups: x runs from 0 in the triangle to 4 in the quad, so
            // the width is 4 though neither group is that wide.
            EXPECT_EQ(set->width, 4.0f);
            EXPECT_EQ(set->height, 3.0f);
            EXPECT_EQ(set->depth, 3.0f);

            ASSERT_EQ(set->materials.size(), 3u);
            const render_material &m0 = set->materials[0];
            // Colours are packed with red in the top byte and alpha in the lowest. Fractions are
            // cut, not rounded: 0.5 * 255 = 127.5 gives 0x7F.
            EXPECT_EQ(m0.ambient, 0xFF0000FFu);
            EXPECT_EQ(m0.diffuse, 0x00FF00FFu);
            EXPECT_EQ(m0.specular, 0x0000FFFFu);
            EXPECT_EQ(m0.emissive, 0x7F7F7FFFu);
            EXPECT_EQ(m0.shininess, 12.0f);
            EXPECT_EQ(m0.cull, 1);
            EXPECT_EQ(m0.lighting, 1);
            // The texture's own folder is dropped for the mesh file's folder;
            // the two materials naming one file share its slot.
            EXPECT_EQ(m0.texture_name[0], atom_of("models/Brick.TGA"));
            // A slot is given by name alone; nothing is served in this test, so no texture bytes
            // were read for it.
            EXPECT_GE(m0.texture_slot[0], 0);
            EXPECT_EQ(set->materials[1].texture_name[0], atom_of("models/brick.tga"));
            // An empty texture name leaves both slot and name at -1, the same mark as on the
            // unused second layer.
            EXPECT_EQ(set->materials[2].texture_slot[0], -1);
            EXPECT_EQ(set->materials[2].texture_name[0], -1);
            EXPECT_EQ(m0.texture_slot[1], -1);
            mesh_set_free(set);
        }
    }
    // One file name twice: one slot.
    fixture_mesh m = sample_mesh();
    m.materials = {plain_material("a.tga"), plain_material("sub/a.tga")};
    // Backslashes in the mesh's own name become slashes, and "sub/" is dropped: both materials end
    // up as "a/b/a.tga".
    mesh_set *set = read(write_mesh_file(m), u"a\\b\\m.j3d");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->materials[0].texture_name[0], atom_of("a/b/a.tga"));
    EXPECT_EQ(set->materials[0].texture_slot[0], set->materials[1].texture_slot[0]);
    mesh_set_free(set);
}

TEST_F(MeshFileTest, WithoutSkeletonNoWeightsAreKept)
{
    // Only kinds 0 and 1 carry a skeleton. The groups still have weights in the file, but with no
    // bones to refer to they are all left out.
    for (int kind : {-1, 2, 7}) {
        fixture_mesh m = sample_mesh();
        m.skeleton_kind = kind;
        m.bones.clear();
        mesh_set *set = read(write_mesh_file(m));
        ASSERT_NE(set, nullptr) << kind;
        EXPECT_TRUE(set->bone_names.empty());
        // The chain array itself exists, with one null entry per vertex, so code may index it
        // without asking whether there is a skeleton.
        const auto *chains = static_cast<weight_node *const *>(set->groups[0]->weight_chains);
        for (int v = 0; v < 3; v++) EXPECT_EQ(chains[v], nullptr) << kind;
        mesh_set_free(set);
    }
}

TEST_F(MeshFileTest, DamagedFilesGiveOneLineAndNoMesh)
{
    // The undamaged length, so that one row can cut the file three bytes before its end.
    const size_t whole = write_mesh_file(sample_mesh()).size();
    struct row {
        const char *what;
        fixture_damage damage;
        const char *line;
    };
    auto cut = [](size_t n) {
        fixture_damage d;
        d.cut = n;
        return d;
    };
    // Takes a pointer to member, so one helper can set whichever count field a row names.
    auto counts = [](int64_t fixture_damage::*field, int64_t value) {
        fixture_damage d;
        d.*field = value;
        return d;
    };
    // The largest size, ~uint64_t(0), is there for overflow: 16 plus that value wraps to 15, which
    // would look like a position inside the file. A size check has to hold up against this.
    auto section = [](int index, uint64_t size) {
        fixture_damage d;
        d.section = index;
        d.section_size = size;
        return d;
    };
    fixture_damage garbage;
    garbage.packed_garbage = 1;
    const std::string w = "warn: Damaged mesh file \"models/thing.jw3\": ";
    // Counts must be checked before they are multiplied: 0x10000000 vertices of 16 bytes come to
    // 2^32, which is 0 in 32 bits. They are also printed unsigned, 0xFFFFFFFF as 4294967295 and
    // not -1.
    const std::vector<row> rows = {
        {"empty", cut(1), "the file ends inside its header"},
        {"inside the header", cut(40), "the file ends inside its header"},
        {"inside a section header", cut(70), "section 1 ends past the end of the file"},
        {"inside the last section", cut(whole - 3), "section 3 ends past the end of the file"},
        {"section shorter than its header", section(2, 15), "section 2 is shorter than its header"},
        {"section size past the end", section(1, uint64_t(1) << 40),
         "section 1 ends past the end of the file"},
        {"section size at the top", section(3, ~uint64_t(0)), "section 3 ends past the end of the file"},
        {"unpackable payload", garbage, "section 1 cannot be unpacked"},
        {"group count", counts(&fixture_damage::group_count, 0xFFFFFFFF),
         "group count 4294967295 exceeds the data"},
        {"vertex count", counts(&fixture_damage::vertex_count, 0x10000000),
         "vertex count 268435456 exceeds the data"},
        {"triangle count", counts(&fixture_damage::triangle_count, 0x7FFFFFFF),
         "triangle count 2147483647 exceeds the data"},
        {"weight count", counts(&fixture_damage::weight_count, 0xFFFF),
         "weight count 65535 exceeds the data"},
        {"material count", counts(&fixture_damage::material_count, 1000),
         "material count 1000 exceeds the data"},
        {"bone count", counts(&fixture_damage::bone_count, 0xFFFFFFF0),
         "bone count 4294967280 exceeds the data"},
    };
    for (const row &r : rows) {
        fixture_mesh m = sample_mesh();
        m.damage = r.damage;
        testing::internal::CaptureStderr();
        mesh_set *set = read(write_mesh_file(m));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(set, nullptr) << r.what;
        // The whole of stderr is compared, so a second line would fail the row just as a wrong one
        // does.
        EXPECT_EQ(log, w + r.line + "\n") << r.what;
        // In a row that passes, set is null here; the call matters when a damaged file was read
        // after all.
        mesh_set_free(set);
    }
    // A string that runs past its payload ends inside a record.
    fixture_mesh m = sample_mesh();
    // The counts are all in order here, so the failure comes from the read itself. That is why the
    // line has another wording and does not name the file.
    m.damage.string_length = 5000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read(write_mesh_file(m)), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "An exception occurred: Read past EOF\n");
}

TEST_F(MeshFileTest, LoadCachesByNameAndReportsAFailureOnce)
{
    put_file(u"box.jw3", write_mesh_file(sample_mesh()));
    put_file(u"BOX.JW3", write_mesh_file(sample_mesh()));
    mesh_set *a = mesh_load(u"box.jw3");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name, atom_of("box.jw3"));
    // The same pointer, not an equal mesh: the second call is answered from the cache.
    EXPECT_EQ(mesh_load(u"box.jw3"), a);
    // Another spelling is another atom and another set.
    mesh_set *b = mesh_load(u"BOX.JW3");
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // Loading recomputes smooth normals: the quad's summed normal is unit length.
    const auto *v = static_cast<const mesh_vertex *>(a->groups[1]->vertices);
    EXPECT_NEAR(v[0].nx * v[0].nx + v[0].ny * v[0].ny + v[0].nz * v[0].nz, 1.0f, 1e-5f);

    // Three ways to fail: a file nobody serves, a name without an extension, and an extension that
    // is not a mesh format. The capture spans both loads, so the single line shows that the second
    // one is silent.
    for (const char16_t *name : {u"missing.jw3", u"noextension", u"box.obj"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(mesh_load(name), nullptr);
        EXPECT_EQ(mesh_load(name), nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        std::u16string n(name);
        EXPECT_EQ(log, "Unable to load mesh \"" + std::string(n.begin(), n.end()) + "\"\n");
    }
    // Once the failure is forgotten the file is read again.
    put_file(u"missing.jw3", write_mesh_file(sample_mesh()));
    // Still null although the bytes can now be served: a remembered failure is answered without a
    // new attempt until it is forgotten by its atom.
    EXPECT_EQ(mesh_load(u"missing.jw3"), nullptr);
    mesh_load_forget_failure(atom_of("missing.jw3"));
    EXPECT_NE(mesh_load(u"missing.jw3"), nullptr);
}

TEST_F(MeshFileTest, CopiesShareArraysAndReleaseOnlyTheirOwn)
{
    put_file(u"box.jw3", write_mesh_file(sample_mesh()));
    mesh_set *source = mesh_load(u"box.jw3");
    ASSERT_NE(source, nullptr);
    mesh_set *copy = mesh_set_clone(source);
    ASSERT_NE(copy, nullptr);
    // A clone is anonymous and bare: it takes over groups and size but neither name, materials nor
    // bones.
    EXPECT_EQ(copy->name, 0);
    EXPECT_TRUE(copy->materials.empty());
    EXPECT_TRUE(copy->bone_names.empty());
    EXPECT_EQ(copy->width, source->width);
    ASSERT_EQ(copy->groups.size(), 2u);
    // The arrays still belong to the source, so it has to outlive its clones. It is also why a
    // clone's pointer may be overwritten below without freeing the old array.
    EXPECT_EQ(copy->groups[0]->vertices, source->groups[0]->vertices);
    EXPECT_EQ(copy->groups[0]->weight_chains, source->groups[0]->weight_chains);
    // A copy with its own vertices frees them; a mismatched copy is refused.
    copy->groups[1]->vertices = calloc(4, sizeof(mesh_vertex));
    // With its last group removed this clone has one group against the source's two, which is the
    // mismatch.
    mesh_set *other = mesh_set_clone(source);
    mesh_group_free(other->groups.back());
    other->groups.pop_back();
    EXPECT_EQ(mesh_set_release_copy(source, other), -1);
    // The refused clone was left whole and still belongs to the caller. Once its group count
    // matches again the same call accepts it.
    other->groups.push_back(mesh_group_copy(source->groups[1]));
    EXPECT_EQ(mesh_set_release_copy(source, other), 0);
    EXPECT_EQ(mesh_set_release_copy(source, copy), 0);
    EXPECT_EQ(mesh_set_release_copy(source, nullptr), 0);
    // Read after all the releases, to show that the arrays shared with the source were not freed
    // along with the copies.
    EXPECT_EQ(static_cast<const mesh_vertex *>(source->groups[0]->vertices)[1].x, 1.0f);
}

} // namespace
