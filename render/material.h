// Render materials and mesh groups, and the script class `material`.
//
// The render_material record itself (and its defaults and dirty-mask
// comparison) lives in render/context.h; this module orders materials,
// converts between script `material` objects and render materials (loading
// the texture files of their maps into shared texture slots), and keeps the
// mesh_group records that devices draw, taken zeroed from a pool of their
// own.
//
// Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "engine/library/vecmath.h"
#include "render/context.h"

#include <cstdint>

// --- Vertex formats of mesh groups (tightly packed) ---
enum : int32_t {
    VERTEX_FORMAT_TEXTURED = 1, // position, u v: 20 bytes
    VERTEX_FORMAT_COLORED = 2,  // position, R G B A bytes, u v: 24 bytes
    VERTEX_FORMAT_MESH = 3,     // mesh_vertex: 56 bytes
};

struct vertex_textured {
    float x, y, z;
    float u, v;
};
struct vertex_colored {
    float x, y, z;
    uint8_t r, g, b, a; // in the device's byte order: write them with vertex_set_color
    float u, v;
};
// The vertex that meshes, primitives and strokes build.
struct mesh_vertex {
    float x, y, z;
    float nx, ny, nz;
    float u, v;
    float tx, ty, tz; // tangent
    float bx, by, bz; // binormal
};
static_assert(sizeof(vertex_textured) == 20 && sizeof(vertex_colored) == 24 && sizeof(mesh_vertex) == 56,
              "vertex formats are tightly packed");

// Stores 0xRRGGBBAA as the vertex's colour bytes in the order the current
// device reads them (render_color_to_device): every producer of coloured
// vertices writes them through here.
void vertex_set_color(vertex_colored *v, uint32_t rgba);

// Primitive kinds of a mesh group.
enum : int32_t {
    PRIMITIVE_POINTS = 0,
    PRIMITIVE_LINES = 1,
    PRIMITIVE_LINE_STRIP = 2,
    PRIMITIVE_TRIANGLES = 3,
    PRIMITIVE_TRIANGLE_STRIP = 4,
    PRIMITIVE_TRIANGLE_FAN = 5,
};

// One drawable batch of vertices and optional indices.
struct mesh_group {
    int32_t name;           // atom, -1 none
    vec3 centre;            // centre of the bounds (depth point of transparent sorting)
    vec3 size;              // extent of the bounds
    int32_t material_index; // into the owning mesh set's materials, -1 none
    int32_t vertex_count;
    int32_t index_count;   // indices, or vertices to draw without indices; 0 draws nothing
    int32_t primitive;     // PRIMITIVE_*
    int32_t vertex_format; // VERTEX_FORMAT_*
    void *vertices;
    uint32_t *indices;     // null: the vertices in order
    void *weight_chains;   // skinning weights
    void *collision_model; // picking data
    void *collision_mesh_interface;
    void *pick_cache;
};

// Makes the mesh-group pool (once; mesh_group_alloc makes it when missing).
void mesh_group_pool_init();
// A zeroed mesh group from the pool; null only when memory runs out.
mesh_group *mesh_group_alloc();
// A new group with the source's fields from name up to and including the
// weight chains (vertex, index and weight data are shared); the collision
// and pick fields are null. Null for a null source.
mesh_group *mesh_group_copy(const mesh_group *source);
// Gives the record back to the pool; the data it points at belongs to its
// owner and is not freed. Null does nothing.
void mesh_group_free(mesh_group *group);

// --- Render materials ---

// Orders by fields draw mode .. clamp, the first difference deciding: draw
// mode and slots as signed integers, colours as unsigned, shininess as a
// float (a NaN compares equal), switches as unsigned bytes. -1, 0 or 1.
int render_material_compare(const render_material *a, const render_material *b);

// --- The script class `material` ---
constexpr int32_t MATERIAL_TYPE_ID = 99;
// The texture classes whose objects material maps hold.
constexpr int32_t MATERIAL_TEXTURE_TYPE_ID = 35;
constexpr int32_t MATERIAL_TEXTURE_2D_TYPE_ID = 149;

// The instance layout: the object header, then the fields in property order.
struct material_object {
    object_header header;
    uint32_t ambient, diffuse, specular, emissive; // 0xRRGGBBAA
    float shininess;                               // copied unchanged into the render material
    float transparency;                            // kept for scripts
    object_header *ambient_map;                    // texture objects, null none
    object_header *diffuse_map;                    // becomes texture slot 0
    object_header *specular_map;
    object_header *glossiness_map;
    object_header *bump_map; // becomes texture slot 1
    object_header *reflection_map;
    object_header *refraction_map;
};

// How this module reads texture objects. The texture class module installs
// its own; until then the file name is read through the class registry (the
// string property "filename"), a texture has no slot of its own (-1), and
// a new texture_2d is made with object_create with its "filename" property
// written and its setter run.
struct material_texture_access {
    // The file name of the texture (may be null or empty).
    const char16_t *(*file_name)(object_header *texture);
    // The texture's own slot (procedural textures), -1 none.
    int32_t (*own_slot)(object_header *texture);
    // A new texture_2d object naming the file; null when it cannot be made.
    object_header *(*make_for_file)(const char16_t *file_name);
};
// Installs the access functions (null restores the registry-based ones).
void material_set_texture_access(const material_texture_access *access);

// Does nothing when m is null. Copies the colours and shininess, sets both
// texture slots to -1 and resolves diffuse_map into slot 0 and bump_map into
// slot 1 (loading the map files into shared slots). Other fields of out are
// left as the caller set them. 0.
int material_to_render(render_material *out, object_header *m);
// Does nothing when m is null. Copies the colours and shininess into m;
// when r's texture slot 0 is set, diffuse_map becomes a new texture_2d
// naming r's texture 0 file. 0.
int material_from_render(object_header *m, const render_material *r);
// The slot of an image file for a material map: the cached slot, or a new
// one (a page of its own) loaded and uploaded now and entered in the cache.
// -1 when the file cannot be loaded within the texture limits.
int32_t material_texture_slot_for_file(const char16_t *file_name);
// The slot a texture object draws with: its file's slot (as
// material_texture_slot_for_file), else the texture's own slot (a texture_2d
// drawn into or made by script); -1 for none or null.
int32_t material_texture_object_slot(object_header *texture);
// Regenerate callback of material map slots (user data = the file's atom).
int material_texture_load_callback(int32_t slot, intptr_t user_data);

// Registers class `material`, its properties and its 24 ready-made
// material constants.
void register_material_class();
