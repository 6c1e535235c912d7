// Writes mesh files from known geometry for the tests, the fuzz corpus and
// the benchmark, with switches that damage them on purpose.
#pragma once
#include "engine/buffer.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Turns plain descriptions of groups, materials and bones into the bytes of a mesh file, held in
// memory. Each of the three sections is built in a buffer of its own and then framed with its
// size, a tag and its pack mode behind a 64-byte lead. Numbers are written with the high byte
// first. The damage settings mostly change the stated counts and sizes while the data stays as it
// was, so that a reader meets contradictions.
struct fixture_vertex {
    float x, y, z, u, v;
    std::vector<std::pair<uint16_t, float>> weights;
};
// Corners are indices into the vertices of the same group, and normal[k] belongs to corner[k].
struct fixture_triangle {
    uint16_t corner[3];
    float normal[3][3];
};
struct fixture_group {
    std::string name;
    uint32_t material;
    std::vector<fixture_vertex> vertices;
    std::vector<fixture_triangle> triangles;
};
struct fixture_material {
    std::string name;
    float ambient[4], diffuse[4], specular[4], emissive[4];
    float shininess;
    std::string texture;
};
// The parent is given by name and written unchecked, so a test can name a bone that does not
// exist.
struct fixture_bone {
    std::string name, parent;
};

// Counts written in place of the true ones (-1: the true count).
struct fixture_damage {
    // Signed 64-bit, so that any 32-bit count, 0 and 0xFFFFFFFF included, can be forced while -1
    // keeps its meaning. The vertex, triangle and string values touch only the first group, and
    // the weight count only that group's first vertex.
    int64_t group_count = -1, vertex_count = -1, triangle_count = -1, material_count = -1, bone_count = -1,
            weight_count = -1, string_length = -1;
    int section = 0; // 1..3: that section's size is replaced by section_size
    uint64_t section_size = 0;
    int packed_garbage = 0; // 1..3: that section claims zlib but holds noise
    size_t cut = 0;         // > 0: the file is cut to this many bytes
};

struct fixture_mesh {
    std::vector<fixture_group> groups;
    std::vector<fixture_material> materials;
    std::vector<fixture_bone> bones;
    int skeleton_kind = 0;      // 0, 1, 2, or -1 for an empty section
    uint32_t geometry_pack = 0; // pack mode of the geometry payload
    fixture_damage damage;
};

namespace fixture_detail
{
// Keeps only the low 16 bits: 0x12345 is written as 23 45.
inline void u16(std::vector<uint8_t> &o, uint32_t v)
{
    o.push_back(uint8_t(v >> 8));
    o.push_back(uint8_t(v));
}
inline void u32(std::vector<uint8_t> &o, uint32_t v)
{
    u16(o, v >> 16);
    u16(o, v & 0xFFFF);
}
inline void u64(std::vector<uint8_t> &o, uint64_t v)
{
    u32(o, uint32_t(v >> 32));
    u32(o, uint32_t(v));
}
inline void real(std::vector<uint8_t> &o, float f)
{
    // Copies the bit pattern, not the value: 1.0f becomes 3F 80 00 00.
    uint32_t bits;
    memcpy(&bits, &f, 4);
    u32(o, bits);
}
// A given length replaces only the prefix. "cube" with length 100 states 100 but is still followed
// by its four bytes.
inline void text(std::vector<uint8_t> &o, const std::string &s, int64_t length = -1)
{
    u32(o, length >= 0 ? uint32_t(length) : uint32_t(s.size()));
    o.insert(o.end(), s.begin(), s.end());
}
inline uint32_t count(int64_t override_value, size_t real_count)
{
    return override_value >= 0 ? uint32_t(override_value) : uint32_t(real_count);
}
// Takes the payload by value because noise or packed bytes may replace it, while the caller's
// buffer stays as it was.
inline void section(std::vector<uint8_t> &file, std::vector<uint8_t> payload, uint32_t pack, int index,
                    const fixture_damage &d)
{
    // Noise wins over the requested pack mode, so the section is never really compressed. A zlib
    // stream starts with a byte whose low four bits are 8, which 0x5A does not have.
    if (d.packed_garbage == index) {
        payload.assign(40, 0x5A);
        pack = 1;
    } else if (pack != 0) {
        byte_buffer *b = buffer_from_bytes(payload.data(), int32_t(payload.size()));
        uint32_t flags = pack;
        buffer_compress(b, &flags);
        // The mode written to the file is the one left in the flags after the call, not the one
        // asked for.
        pack = flags & 0xF;
        payload.assign(b->data, b->data + b->length);
        buffer_free(b);
    }
    // The size is taken after packing and includes the 16 bytes of size, tag and mode: a payload
    // of 100 bytes states 116.
    u64(file, d.section == index ? d.section_size : payload.size() + 16);
    u32(file, 0x4D455348);
    u32(file, pack);
    file.insert(file.end(), payload.begin(), payload.end());
}
} // namespace fixture_detail

inline std::vector<uint8_t> write_mesh_file(const fixture_mesh &m)
{
    using namespace fixture_detail;
    const fixture_damage &d = m.damage;
    std::vector<uint8_t> file(64, 0);
    std::vector<uint8_t> geometry, materials, skeleton;
    u32(geometry, count(d.group_count, m.groups.size()));
    bool first_group = true;
    for (const fixture_group &g : m.groups) {
        text(geometry, g.name, first_group ? d.string_length : -1);
        u32(geometry, 0);
        u32(geometry, g.material);
        // Later groups state their true counts, so the damage sits in one known place.
        u32(geometry, first_group ? count(d.vertex_count, g.vertices.size()) : uint32_t(g.vertices.size()));
        bool first_vertex = true;
        for (const fixture_vertex &v : g.vertices) {
            u32(geometry, 0);
            for (float f : {v.x, v.y, v.z, v.u, v.v}) real(geometry, f);
            // The field has 16 bits, so a forced count of 70000 is written as 4464.
            u16(geometry, first_group && first_vertex ? count(d.weight_count, v.weights.size()) & 0xFFFF
                                                      : uint32_t(v.weights.size()));
            for (auto &w : v.weights) {
                u16(geometry, w.first);
                real(geometry, w.second);
            }
            first_vertex = false;
        }
        u32(geometry,
            first_group ? count(d.triangle_count, g.triangles.size()) : uint32_t(g.triangles.size()));
        // Each triangle takes 46 bytes: 4, then three corners of 2 + 12.
        for (const fixture_triangle &t : g.triangles) {
            u32(geometry, 0);
            for (int c = 0; c < 3; c++) {
                u16(geometry, t.corner[c]);
                for (float f : t.normal[c]) real(geometry, f);
            }
        }
        first_group = false;
    }
    u32(materials, count(d.material_count, m.materials.size()));
    for (const fixture_material &mat : m.materials) {
        text(materials, mat.name);
        for (const float *c : {mat.ambient, mat.diffuse, mat.specular, mat.emissive})
            for (int i = 0; i < 4; i++) real(materials, c[i]);
        real(materials, mat.shininess);
        real(materials, 0);
        text(materials, mat.texture);
        text(materials, "");
    }
    // With a kind of -1 the payload stays empty, but the section is still framed below, so the
    // file keeps its three sections.
    if (m.skeleton_kind >= 0) {
        u16(skeleton, uint32_t(m.skeleton_kind));
        // Kind 2 has no count field, so a forced bone count has no effect there.
        if (m.skeleton_kind == 0 || m.skeleton_kind == 1) u32(skeleton, count(d.bone_count, m.bones.size()));
        for (const fixture_bone &b : m.bones) {
            text(skeleton, b.name);
            text(skeleton, b.parent);
            if (m.skeleton_kind == 0) {
                u32(skeleton, 0);
                for (int i = 0; i < 7; i++) real(skeleton, i == 6 ? 1.0f : 0.0f);
                u32(skeleton, 1); // one position key
                for (float f : {2.9f, 1.0f, 2.0f, 3.0f}) real(skeleton, f);
                u32(skeleton, 0);
            } else if (m.skeleton_kind == 1) {
                u16(skeleton, 0);
                for (int i = 0; i < 16 + 7; i++) real(skeleton, 0);
                u32(skeleton, 1); // one position key with two masked extras
                u32(skeleton, 4);
                // The mask has two bits set, which is why two extra reals come with the three of
                // the position below. The number of reals must change with the mask.
                u16(skeleton, 0x5);
                for (int i = 0; i < 2 + 3; i++) real(skeleton, 0);
                u32(skeleton, 0);
                u32(skeleton, 0);
            }
        }
    }
    // The order and the index go together: the index is what the damage settings use to pick a
    // section. Only the geometry can be packed on request.
    section(file, geometry, m.geometry_pack, 1, d);
    section(file, materials, 0, 2, d);
    section(file, skeleton, 0, 3, d);
    // The cut comes last, so the section sizes still describe the whole file. A cut at or beyond
    // the end changes nothing.
    if (d.cut > 0 && d.cut < file.size()) file.resize(d.cut);
    return file;
}

// A unit cube centred on the origin: 6 faces of 4 vertices each (24, no
// sharing), 12 triangles wound counter-clockwise seen from outside.
inline fixture_group fixture_unit_cube(const std::string &name = "cube", uint32_t material = 0)
{
    fixture_group g{name, material, {}, {}};
    // +x, -x, +y, -y, +z, -z.
    const float h = 0.5f;
    // The corners of each face go round its edge, so the fan of two triangles below keeps their
    // winding.
    const float faces[6][4][3] = {
        {{h, -h, -h}, {h, h, -h}, {h, h, h}, {h, -h, h}},
        {{-h, -h, h}, {-h, h, h}, {-h, h, -h}, {-h, -h, -h}},
        {{-h, h, -h}, {-h, h, h}, {h, h, h}, {h, h, -h}},
        {{-h, -h, h}, {-h, -h, -h}, {h, -h, -h}, {h, -h, h}},
        {{-h, -h, h}, {h, -h, h}, {h, h, h}, {-h, h, h}},
        {{h, -h, -h}, {-h, -h, -h}, {-h, h, -h}, {h, h, -h}},
    };
    const float normals[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    const float uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int f = 0; f < 6; f++) {
        // The first vertex of this face, 4 * f, since each face before it added four.
        const uint16_t base = uint16_t(g.vertices.size());
        for (int k = 0; k < 4; k++)
            g.vertices.push_back({faces[f][k][0], faces[f][k][1], faces[f][k][2], uv[k][0], uv[k][1], {}});
        for (int t = 0; t < 2; t++) {
            fixture_triangle tri{};
            // Both triangles start at the first corner: the face at base 8 gives 8, 9, 10 and 8,
            // 10, 11.
            const uint16_t c[3] = {base, uint16_t(base + 1 + t), uint16_t(base + 2 + t)};
            for (int k = 0; k < 3; k++) {
                tri.corner[k] = c[k];
                for (int i = 0; i < 3; i++) tri.normal[k][i] = normals[f][i];
            }
            g.triangles.push_back(tri);
        }
    }
    return g;
}
