// The mesh file reader.
#include "scene/mesh_file.h"

#include "engine/machine/atom.h"
#include "engine/log.h"
#include "engine/wstring.h"
#include "engine/machine/types.h"
#include "engine/library/resource_reader.h"
#include "render/texture.h"
#include "scene/motion.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{

// A record too short for what the file claims: the reason is logged.
struct mesh_damage {
    // Printed after the file name in the single warning line that mesh_file_guarded logs.
    std::string why;
};

// Smallest encodings of the counted records, for the count checks.
constexpr int64_t MIN_GROUP = 4 + 4 + 4 + 4 + 4; // empty name, ignored, material, vertex and triangle counts
// 26 bytes for a vertex without weights. Weights add 6 bytes each and are checked on their own
// once their count is read.
constexpr int64_t MIN_VERTEX = 4 + 20 + 2;       // ignored, position, uv, weight count
constexpr int64_t WEIGHT_SIZE = 2 + 4;
constexpr int64_t TRIANGLE_SIZE = 4 + 3 * (2 + 12);
// 84 bytes with the three strings empty, of which only their length fields remain.
constexpr int64_t MIN_MATERIAL = 4 + 4 * 16 + 4 + 4 + 4 + 4; // empty strings
constexpr int64_t MIN_BONE_0 = 4 + 4 + 4 + 12 + 16 + 4 + 4;
// A bone whose 16-bit field is nonzero ends right after it, so the matrix and key lists cannot be
// part of the minimum.
constexpr int64_t MIN_BONE_1 = 4 + 4 + 2;
constexpr int64_t KEY_0_POSITION = 16, KEY_0_ROTATION = 20;
// Frame and mask only, a loose lower bound: the values after them depend on the list and the mask,
// and their reads are checked one by one.
constexpr int64_t MIN_KEY_1 = 4 + 2;

// A cursor over a payload it does not own; the buffer must outlive the reader. Each read moves the
// cursor, so the calls must follow the record layout exactly, ignored fields included.
struct mesh_reader {
    const byte_buffer *b;
    const uint8_t *cursor;

    // Signed 64-bit, so that it compares directly with the products of counts and record sizes.
    int64_t remaining() const { return int64_t(b->data + b->length - cursor); }
    // A count of records of at least min_size bytes each must fit the rest.
    uint32_t count(const char *what, int64_t min_size)
    {
        uint32_t n = u32();
        // The product is taken in 64 bits, where a 32-bit count times these small sizes cannot
        // overflow. Three vertices need 3 * 26 = 78 bytes, so with 77 left the count is refused
        // before anything is allocated for it.
        if (int64_t(n) * min_size > remaining())
            throw mesh_damage{std::string(what) + " count " + std::to_string(n) + " exceeds the data"};
        return n;
    }
    uint32_t u32()
    {
        uint32_t v;
        buffer_get_u32(b, cursor, v);
        return v;
    }
    uint16_t u16()
    {
        uint16_t v;
        buffer_get_u16(b, cursor, v);
        return v;
    }
    float real()
    {
        float v;
        buffer_get_real32(b, cursor, v);
        return v;
    }
    uint32_t color()
    {
        uint32_t v;
        buffer_get_color(b, cursor, v);
        return v;
    }
    void skip(int64_t n)
    {
        // Tested before the cursor moves, so it never passes the end of the payload.
        if (n > remaining()) throw stream_error("Read past EOF");
        cursor += n;
    }
    // The string's raw bytes (one character each).
    std::string text()
    {
        uint32_t n = u32();
        // The length comes from the file, so it is compared with the rest before a string of that
        // size is built.
        if (int64_t(n) > remaining()) throw stream_error("Read past EOF");
        std::string s(reinterpret_cast<const char *>(cursor), n);
        cursor += n;
        return s;
    }
    void skip_text() { skip(u32()); }
};

// Lower-cased and interned, as bone and group names are kept.
int32_t mesh_intern_lower(const std::string &s)
{
    std::u16string w(s.begin(), s.end());
    // Where char is signed, copying widens byte 0xE9 to 0xFFE9; going through unsigned char brings
    // it back to 0x00E9.
    for (char16_t &c : w) c = char16_t(static_cast<unsigned char>(c));
    wstring *text = wstring_from_wide(w.c_str());
    if (!text) return -1;
    wstring_lower_in_place(text);
    int32_t atom = atom_intern(text);
    wstring_free(text);
    return atom;
}

// One section: checked header, payload copied and unpacked.
struct mesh_section {
    // Owned here and freed by the destructor, also when a later section or record throws.
    byte_buffer *payload = nullptr;
    ~mesh_section() { buffer_free(payload); }
};

// Reads the section that starts at *at and moves *at to the next one, only on success. Sections
// have no index, so they must be visited in file order.
void mesh_read_section(const uint8_t *data, size_t size, size_t *at, int index, mesh_section *out)
{
    const std::string name = "section " + std::to_string(index);
    // The subtraction cannot wrap: callers start with *at inside the file, and each accepted
    // length keeps it there.
    if (size - *at < size_t(MESH_SECTION_HEADER_SIZE))
        throw mesh_damage{name + " ends past the end of the file"};
    const uint8_t *h = data + *at;
    uint64_t length = 0;
    // Big-endian, and the size includes the header: final bytes 01 10 mean 272, which leaves a
    // payload of 256. Bytes 8 to 11, the tag, are not looked at.
    for (int i = 0; i < 8; i++) length = length << 8 | h[i];
    const uint32_t flags = uint32_t(h[12]) << 24 | uint32_t(h[13]) << 16 | uint32_t(h[14]) << 8 | h[15];
    if (length < uint64_t(MESH_SECTION_HEADER_SIZE)) throw mesh_damage{name + " is shorter than its header"};
    // Compared with the rest instead of adding to *at, since a huge 64-bit length could wrap the
    // sum.
    if (length > size - *at) throw mesh_damage{name + " ends past the end of the file"};
    const uint64_t payload = length - MESH_SECTION_HEADER_SIZE;
    // The limit also makes the narrowing to int32_t below lossless.
    if (payload > uint64_t(INT32_MAX / 2)) throw mesh_damage{name + " is too large"};
    // A copy, so unpacking can change the buffer while the caller's file bytes stay as they are.
    out->payload = buffer_from_bytes(h + MESH_SECTION_HEADER_SIZE, int32_t(payload));
    if (!out->payload) throw mesh_damage{name + " is too large"};
    uint32_t mode = flags & PACK_MODE_MASK;
    if (mode != PACK_STORED && payload > 0) {
        // The mode is passed by address and read back: a packed payload whose mode returns as
        // stored counts as not unpacked. An empty payload skips this whatever its flags say.
        buffer_decompress(out->payload, &mode, 0);
        if ((mode & PACK_MODE_MASK) == PACK_STORED) throw mesh_damage{name + " cannot be unpacked"};
    }
    *at += size_t(length);
}

// Walks the whole skeleton just to collect names. A name's position in the list is the bone number
// that vertex weights use, so every bone must add one entry, and all its other data must be
// stepped over exactly.
void mesh_read_bone_names(const byte_buffer *payload, mesh_set *set)
{
    if (payload->length == 0) return;
    mesh_reader r{payload, payload->data};
    // Kinds other than 0 and 1 leave the list empty, and mesh_read_groups then drops every weight.
    const uint16_t kind = r.u16();
    if (kind == 0) {
        const uint32_t bones = r.count("bone", MIN_BONE_0);
        for (uint32_t i = 0; i < bones; i++) {
            set->bone_names.push_back(mesh_intern_lower(r.text()));
            r.skip_text();
            // An ignored field, the base position and the base rotation.
            r.skip(4 + 12 + 16);
            r.skip(int64_t(r.count("position key", KEY_0_POSITION)) * KEY_0_POSITION);
            r.skip(int64_t(r.count("rotation key", KEY_0_ROTATION)) * KEY_0_ROTATION);
        }
    } else if (kind == 1) {
        const uint32_t bones = r.count("bone", MIN_BONE_1);
        for (uint32_t i = 0; i < bones; i++) {
            set->bone_names.push_back(mesh_intern_lower(r.text()));
            r.skip_text();
            // Such a bone has no further data, but its name is already recorded, so the numbers of
            // later bones hold.
            if (r.u16() != 0) continue;
            r.skip(16 * 4 + 12 + 16);
            for (int list = 0; list < 3; list++) {
                // The lists are position, rotation and scale; a rotation key has four values, the
                // others three.
                const int values = list == 1 ? 4 : 3;
                const uint32_t keys = r.count("key", MIN_KEY_1);
                for (uint32_t k = 0; k < keys; k++) {
                    r.skip(4);
                    const uint16_t mask = r.u16();
                    int extra = 0;
                    // Each of the low five mask bits that is set adds one float to the key. A
                    // position key with mask 00101 has 2 + 3 floats, 20 bytes.
                    for (int bit = 0; bit < 5; bit++) extra += (mask >> bit) & 1;
                    r.skip(int64_t(extra + values) * 4);
                }
            }
        }
    }
}

// Needs the bone names already in the set, because their number decides which weights are kept.
void mesh_read_groups(const byte_buffer *payload, mesh_set *set)
{
    mesh_reader r{payload, payload->data};
    const uint32_t groups = r.count("group", MIN_GROUP);
    const size_t bones = set->bone_names.size();
    for (uint32_t gi = 0; gi < groups; gi++) {
        mesh_group *g = mesh_group_alloc();
        if (!g) throw mesh_damage{"out of memory"};
        // Added to the set before it is filled, so that a throw further down leaves it to
        // mesh_set_free along with its arrays.
        set->groups.push_back(g);
        g->name = mesh_intern_lower(r.text());
        r.skip(4);
        g->material_index = int32_t(r.u32());
        g->primitive = PRIMITIVE_TRIANGLES;
        g->vertex_format = VERTEX_FORMAT_MESH;
        const uint32_t n = r.count("vertex", MIN_VERTEX);
        // At least one element is requested, since calloc may return null for zero and that would
        // be taken for lack of memory. The zeroing matters too: normals are summed into these
        // vertices, and a null chain is a vertex without weights.
        auto *vertices = static_cast<mesh_vertex *>(calloc(n ? n : 1, sizeof(mesh_vertex)));
        auto *chains = static_cast<weight_node **>(calloc(n ? n : 1, sizeof(weight_node *)));
        // Stored before the null test, so that if only one allocation succeeds it is still freed
        // with the group.
        g->vertices = vertices;
        g->weight_chains = chains;
        if (!vertices || !chains) throw mesh_damage{"out of memory"};
        g->vertex_count = int32_t(n);
        for (uint32_t v = 0; v < n; v++) {
            r.skip(4);
            mesh_vertex &m = vertices[v];
            m.x = r.real();
            m.y = r.real();
            m.z = r.real();
            m.u = r.real();
            m.v = r.real();
            const uint16_t weights = r.u16();
            if (int64_t(weights) * WEIGHT_SIZE > r.remaining())
                throw mesh_damage{"weight count " + std::to_string(weights) + " exceeds the data"};
            for (uint16_t k = 0; k < weights; k++) {
                // Both fields are read before the bone number is tested, so a dropped weight still
                // moves the cursor. Kept weights go to the front of the chain, which ends up in
                // reverse file order.
                const uint16_t bone = r.u16();
                const float weight = r.real();
                // A weight naming a bone the skeleton lacks is dropped.
                if (bone < bones) mesh_set_add_weight(set, &chains[v], bone, weight);
            }
        }
        const uint32_t t = r.count("triangle", TRIANGLE_SIZE);
        g->indices = static_cast<uint32_t *>(malloc(size_t(t ? t : 1) * 3 * sizeof(uint32_t)));
        if (!g->indices) throw mesh_damage{"out of memory"};
        // Counts indices, not triangles: it grows by three for each kept triangle and may end
        // below 3 * t.
        int32_t kept = 0;
        for (uint32_t i = 0; i < t; i++) {
            r.skip(4);
            uint32_t corner[3];
            // All three corners are read in full before the triangle is judged, or skipping one
            // would leave the cursor inside its record.
            float normal[3][3];
            for (int c = 0; c < 3; c++) {
                corner[c] = r.u16();
                for (float &value : normal[c]) value = r.real();
            }
            // Only triangles of three different vertices of the group survive.
            if (corner[0] >= n || corner[1] >= n || corner[2] >= n || corner[0] == corner[1] ||
                corner[1] == corner[2] || corner[0] == corner[2])
                continue;
            for (int c = 0; c < 3; c++) {
                g->indices[kept++] = corner[c];
                mesh_vertex &m = vertices[corner[c]];
                // The file gives normals per triangle corner, the vertex keeps their sum: one
                // shared by corners with (0, 0, 1) and (0, 1, 0) gets (0, 1, 1). The sum is not
                // brought to unit length here.
                m.nx += normal[c][0];
                m.ny += normal[c][1];
                m.nz += normal[c][2];
            }
        }
        g->index_count = kept;
    }
}

// The folder of the file with its trailing '/', backslashes read as '/'.
std::u16string mesh_texture_folder(const char16_t *file_name)
{
    // "data\mesh\a.j3d" gives "data/mesh/". A null name or one without a slash gives an empty
    // folder, so textures are then looked up by bare file name.
    std::u16string folder = file_name ? file_name : u"";
    for (char16_t &c : folder)
        if (c == u'\\') c = u'/';
    const size_t slash = folder.rfind(u'/');
    return slash == std::u16string::npos ? std::u16string() : folder.substr(0, slash + 1);
}

// Adds one material per record, textured or not, because groups refer to materials by their
// position in this list.
void mesh_read_materials(const byte_buffer *payload, mesh_set *set, const char16_t *file_name)
{
    mesh_reader r{payload, payload->data};
    const uint32_t count = r.count("material", MIN_MATERIAL);
    const std::u16string folder = mesh_texture_folder(file_name);
    for (uint32_t i = 0; i < count; i++) {
        render_material m = render_material_default;
        // The file has no such switches; its materials get all five turned on over the defaults.
        m.lighting = m.depth_test = m.depth_write = m.cull = m.normalize = 1;
        r.skip_text();
        m.ambient = r.color();
        m.diffuse = r.color();
        m.specular = r.color();
        m.emissive = r.color();
        m.shininess = r.real();
        r.skip(4);
        std::string texture = r.text();
        r.skip_text();
        // -1 marks no texture; it stays when the record names none or the name cannot be interned.
        m.texture_slot[0] = m.texture_slot[1] = -1;
        m.texture_name[0] = m.texture_name[1] = -1;
        if (!texture.empty()) {
            for (char &c : texture)
                if (c == '\\') c = '/';
            const size_t slash = texture.rfind('/');
            // Only the last part of the stored path is used, placed in the mesh's own folder:
            // "C:\art\wood.png" in a mesh from "data/" becomes "data/wood.png".
            const std::string base = slash == std::string::npos ? texture : texture.substr(slash + 1);
            std::u16string path = folder;
            for (char c : base) path.push_back(char16_t(static_cast<unsigned char>(c)));
            wstring *text = wstring_from_wide(path.c_str());
            const int32_t atom = text ? atom_intern(text) : -1;
            wstring_free(text);
            if (atom >= 0) {
                // Only the slot is reserved here; the image is not read while the mesh loads.
                m.texture_slot[0] = mesh_texture_slot(atom);
                m.texture_name[0] = atom;
            }
        }
        set->materials.push_back(m);
    }
}

// Passes over a section without unpacking it (its header checked).
void mesh_skip_section(const uint8_t *data, size_t size, size_t *at, int index)
{
    // Applies the same length checks as mesh_read_section, but copies nothing, so damage inside
    // the payload goes unnoticed.
    const std::string name = "section " + std::to_string(index);
    if (size - *at < size_t(MESH_SECTION_HEADER_SIZE))
        throw mesh_damage{name + " ends past the end of the file"};
    uint64_t length = 0;
    for (int i = 0; i < 8; i++) length = length << 8 | data[*at + size_t(i)];
    if (length < uint64_t(MESH_SECTION_HEADER_SIZE)) throw mesh_damage{name + " is shorter than its header"};
    if (length > size - *at) throw mesh_damage{name + " ends past the end of the file"};
    *at += size_t(length);
}

// Unlike mesh_intern_lower alone, gives -1 for an empty name, so a bone without a parent name gets
// -1 as its parent.
int32_t mesh_intern_bone_name(const std::string &s)
{
    return s.empty() ? -1 : mesh_intern_lower(s);
}

// Reads the three key lists of a kind 1 bone into its channel, and raises the motion's end time to
// the latest frame seen. The layout must stay in step with the skipping loop in
// mesh_read_bone_names.
void mesh_read_motion_keys(mesh_reader &r, motion *m, motion_channel *c)
{
    for (int list = 0; list < 3; list++) {
        const int values = list == 1 ? 4 : 3;
        const uint32_t keys = r.count("key", MIN_KEY_1);
        for (uint32_t k = 0; k < keys; k++) {
            // Frames above INT32_MAX are held at that value; a plain cast would make them
            // negative.
            const int32_t frame = int32_t(std::min<uint32_t>(r.u32(), uint32_t(INT32_MAX)));
            const uint16_t mask = r.u16();
            int extra = 0;
            for (int bit = 0; bit < 5; bit++) extra += (mask >> bit) & 1;
            // The floats announced by the mask come before the key's values and are not kept.
            r.skip(int64_t(extra) * 4);
            float v[4] = {0, 0, 0, 0};
            for (int i = 0; i < values; i++) v[i] = r.real();
            if (list == 0)
                c->position.keys.push_back({frame, v[0], v[1], v[2]});
            else if (list == 1)
                c->rotation.keys.push_back({frame, v[0], v[1], v[2], v[3]});
            else
                c->scale.keys.push_back({frame, v[0], v[1], v[2]});
            if (float(frame) > m->end_time) m->end_time = float(frame);
        }
    }
}

// Fills the motion from the skeleton section. An empty payload is no error: the motion is returned
// as motion_alloc made it. Kinds other than 0 and 1 set the motion kind but add no channels.
void mesh_read_motion(const byte_buffer *payload, motion *m)
{
    if (payload->length == 0) return;
    mesh_reader r{payload, payload->data};
    const uint16_t kind = r.u16();
    m->kind = kind == 0   ? MOTION_KIND_ON_BASE
              : kind == 1 ? MOTION_KIND_KEYS
              : kind == 2 ? MOTION_KIND_NO_SKELETON
                          : MOTION_KIND_NONE;
    if (kind == 0) {
        const uint32_t bones = r.count("bone", MIN_BONE_0);
        for (uint32_t i = 0; i < bones; i++) {
            motion_channel c;
            motion_channel_init(&c);
            c.name = mesh_intern_bone_name(r.text());
            c.parent_name = mesh_intern_bone_name(r.text());
            r.skip(4);
            // Braces evaluate their items from left to right, which keeps the reads in file order;
            // function arguments would give no such promise.
            c.base_position = {r.real(), r.real(), r.real()};
            c.base_rotation = {r.real(), r.real(), r.real(), r.real()};
            // Neither kind of skeleton carries a base scale, so zeros are stored.
            c.base_scale = {0, 0, 0};
            const uint32_t positions = r.count("position key", KEY_0_POSITION);
            for (uint32_t k = 0; k < positions; k++) {
                // Kind 0 stores the frame as a real number, kind 1 as an integer.
                const int32_t frame = type_real_to_int32(r.real());
                const float x = r.real(), y = r.real(), z = r.real();
                c.position.keys.push_back({frame, x, y, z});
                if (float(frame) > m->end_time) m->end_time = float(frame);
            }
            const uint32_t rotations = r.count("rotation key", KEY_0_ROTATION);
            for (uint32_t k = 0; k < rotations; k++) {
                const int32_t frame = type_real_to_int32(r.real());
                const float x = r.real(), y = r.real(), z = r.real(), w = r.real();
                c.rotation.keys.push_back({frame, x, y, z, w});
                if (float(frame) > m->end_time) m->end_time = float(frame);
            }
            motion_add_channel(m, &c);
        }
    } else if (kind == 1) {
        const uint32_t bones = r.count("bone", MIN_BONE_1);
        for (uint32_t i = 0; i < bones; i++) {
            motion_channel c;
            motion_channel_init(&c);
            c.name = mesh_intern_bone_name(r.text());
            c.parent_name = mesh_intern_bone_name(r.text());
            // A bone without key data gets no channel, so channel positions may differ from bone
            // numbers; the channel's name tells which bone it is.
            if (r.u16() != 0) continue;
            for (float &e : c.bind.m) e = r.real();
            // The matrix carries an identity flag beside its elements; it is cleared because they
            // now come from the file.
            c.bind.identity = 0;
            c.base_position = {r.real(), r.real(), r.real()};
            c.base_rotation = {r.real(), r.real(), r.real(), r.real()};
            c.base_scale = {0, 0, 0};
            mesh_read_motion_keys(r, m, &c);
            motion_add_channel(m, &c);
        }
    }
}

} // namespace

int32_t mesh_texture_slot(int32_t atom)
{
    // Looked up first, so that materials naming the same image share one slot.
    int32_t slot = texture_cache_find_slot(atom);
    if (slot >= 0) return slot;
    // Registered with no format and zero size; the atom travels with the callback, to tell it
    // which image to load.
    slot = texture_slot_register(TEXTURE_FORMAT_NONE, 0, 0, intptr_t(atom), texture_load_image_callback,
                                 nullptr, 4);
    // Only a success is recorded, so a failed registration is tried again at the next call.
    if (slot >= 0) texture_cache_add(atom, slot, 0, 0);
    return slot;
}

namespace
{

// Runs a reader over the file's bytes: true, or false with its one line logged.
template <typename Read>
bool mesh_file_guarded(const char16_t *file_name, Read read)
{
    // The readers report damage only by throwing. When control gets back here their section
    // buffers are already released, and the caller just has to drop its half-built result.
    try {
        read();
        return true;
    } catch (const mesh_damage &d) {
        log_printf("warn: Damaged mesh file \"%ls\": %s\n", file_name ? file_name : u"", d.why.c_str());
    } catch (const stream_error &e) {
        log_printf("An exception occurred: %s\n", e.what());
    }
    return false;
}

// The resource reader's bytes of the file, read by the record reader.
template <typename Record>
Record *mesh_file_load(const char16_t *file_name,
                       Record *(*reader)(const uint8_t *, size_t, const char16_t *) )
{
    // The bytes live only until this function returns, so a reader must copy whatever its result
    // keeps.
    const buffer_ptr content(file_name ? resource_read_new(file_name, nullptr) : nullptr);
    if (!content) return nullptr;
    // A length of zero or less is passed as size 0, which the readers report as a file ending
    // inside its header.
    return reader(content->data, size_t(content->length > 0 ? content->length : 0), file_name);
}

} // namespace

mesh_set *mesh_read_j3d_bytes(const uint8_t *data, size_t size, const char16_t *file_name)
{
    // Frees the set with all groups read so far on every path but the final release.
    std::unique_ptr<mesh_set, void (*)(mesh_set *)> set(mesh_set_alloc(), mesh_set_free);
    if (!set || !data) return nullptr;
    const bool read = mesh_file_guarded(file_name, [&] {
        // Also guarantees that the first section offset lies within the file.
        if (size < size_t(MESH_FILE_HEADER_SIZE)) throw mesh_damage{"the file ends inside its header"};
        size_t at = MESH_FILE_HEADER_SIZE;
        mesh_section sections[3];
        // All three are unpacked before any is interpreted, because they are not used in file
        // order. Messages number them from 1.
        for (int i = 0; i < 3; i++) mesh_read_section(data, size, &at, i + 1, &sections[i]);
        // The skeleton comes last in the file but must be read first: mesh_read_groups compares
        // weights with the number of bone names.
        mesh_read_bone_names(sections[2].payload, set.get());
        mesh_read_groups(sections[0].payload, set.get());
        // Needs the finished groups, whose vertices give the extents.
        mesh_set_compute_bounds(set.get());
        mesh_read_materials(sections[1].payload, set.get(), file_name);
    });
    return read ? set.release() : nullptr;
}

mesh_set *mesh_read_j3d(const char16_t *file_name)
{
    return mesh_file_load(file_name, mesh_read_j3d_bytes);
}

motion *motion_read_j3d_bytes(const uint8_t *data, size_t size, const char16_t *file_name)
{
    std::unique_ptr<motion, void (*)(motion *)> m(motion_alloc(), motion_free);
    if (!m || !data) return nullptr;
    const bool read = mesh_file_guarded(file_name, [&] {
        if (size < size_t(MESH_FILE_HEADER_SIZE)) throw mesh_damage{"the file ends inside its header"};
        size_t at = MESH_FILE_HEADER_SIZE;
        // Geometry and materials are stepped over by their headers, so a motion loads even when
        // their payloads cannot be unpacked.
        mesh_skip_section(data, size, &at, 1);
        mesh_skip_section(data, size, &at, 2);
        mesh_section skeleton;
        mesh_read_section(data, size, &at, 3, &skeleton);
        mesh_read_motion(skeleton.payload, m.get());
    });
    return read ? m.release() : nullptr;
}

motion *motion_read_j3d(const char16_t *file_name)
{
    return mesh_file_load(file_name, motion_read_j3d_bytes);
}
