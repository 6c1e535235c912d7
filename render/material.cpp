// Render material ordering, the mesh-group pool, and the script class
// `material` with its conversion to and from render materials.
#include "render/material.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/ds/pool.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "imaging/image_cache.h"
#include "render/texture.h"

#include <cstddef>
#include <cstring>

namespace
{

// Null until the first mesh_group_pool_init; every mesh group handed out by this module comes from
// here.
block_pool *mesh_group_pool;

// Limits of the images behind material maps: at most 2048 each way, both
// sides powers of two.
constexpr int32_t MATERIAL_MAP_LIMITS = IMAGE_CACHE_MAX_2048 | IMAGE_CACHE_POWERS;

// Compares instead of subtracting, so signed values far apart cannot overflow and unsigned values
// order correctly.
template <typename T>
int material_order(T a, T b)
{
    return a < b ? -1 : b < a ? 1 : 0;
}

// --- texture objects read through the class registry ---

property_descriptor *material_filename_property(object_header *texture)
{
    // The property is looked up by the type of this very texture, since the field's offset belongs
    // to the class. A property that is not a string is refused, because callers read the field as
    // a wstring pointer.
    if (!texture) return nullptr;
    property_descriptor *p = find_property(atom_intern_name("filename"), texture->type_id);
    return p && p->value_type == TYPE_STRING ? p : nullptr;
}

// Address of the string pointer inside the object. Neither argument is checked: p must be the
// non-null result of material_filename_property for the same object.
wstring **material_string_field(object_header *object, const property_descriptor *p)
{
    return reinterpret_cast<wstring **>(reinterpret_cast<unsigned char *>(object) + p->offset);
}

const char16_t *material_registry_file_name(object_header *texture)
{
    property_descriptor *p = material_filename_property(texture);
    return p ? wstring_chars(*material_string_field(texture, p)) : nullptr;
}

// The class registry knows nothing of slots, so with these access functions a texture without a
// file name draws with no texture.
int32_t material_registry_own_slot(object_header *)
{
    return -1;
}

object_header *material_registry_make_for_file(const char16_t *file_name)
{
    object_header *texture = object_create(MATERIAL_TEXTURE_2D_TYPE_ID);
    property_descriptor *p = material_filename_property(texture);
    // Covers two cases: no object could be made, and null is returned; or its class has no string
    // "filename", and the object is returned without a name.
    if (!p) return texture;
    wstring **field = material_string_field(texture, p);
    // Gives up the field's reference to the old string before the pointer is overwritten;
    // afterwards nothing here could reach it.
    vm_string_unref(*field);
    *field = wstring_from_wide(file_name ? file_name : u"");
    // The setter receives only the object, so the new name must already be in the field when it
    // runs.
    if (p->setter) p->setter(texture);
    return texture;
}

const material_texture_access material_registry_access = {
    material_registry_file_name,
    material_registry_own_slot,
    material_registry_make_for_file,
};
// Held by value, so the struct passed to material_set_texture_access need not outlive that call.
// Single members may be null: the places that call them test each one first.
material_texture_access material_access = material_registry_access;

// Gives the number under which the texture cache knows a file. The same atom is the slot's user
// data, from which material_texture_load_callback gets the name back. The string made here is only
// temporary.
int32_t material_intern_file(const char16_t *file_name)
{
    wstring *text = wstring_from_wide(file_name);
    int32_t atom = atom_intern(text);
    wstring_free(text);
    return atom;
}

// The image of a material map, within the map limits; null when it cannot
// be loaded or its pixel format has no texture format.
image_record *material_map_image(const char16_t *file_name, int32_t *format)
{
    // The image comes out of the cache entry and stays with the cache; callers read its pixels and
    // do not free it.
    image_cache_entry *entry = image_cache_get(file_name, MATERIAL_MAP_LIMITS);
    if (!entry || !image_has_pixels(entry->image)) return nullptr;
    *format = texture_format_of_image(entry->image->format);
    // The format is written even when it has no texture equivalent, so callers must test the
    // returned pointer and not the format.
    return *format == TEXTURE_FORMAT_NONE ? nullptr : entry->image;
}

// The slot of one map: by file name, or (diffuse maps only) the texture's
// own slot when it names no file.
int32_t material_map_slot(object_header *texture, bool own_slot_allowed)
{
    if (!texture) return -1;
    const char16_t *file_name = material_access.file_name ? material_access.file_name(texture) : nullptr;
    // A non-empty file name settles the matter: if that file cannot be loaded the result is -1,
    // and the texture's own slot is not tried.
    if (file_name && file_name[0]) return material_texture_slot_for_file(file_name);
    if (own_slot_allowed && material_access.own_slot) return material_access.own_slot(texture);
    return -1;
}

// --- the ready-made materials ---

struct material_preset {
    // Colours are fractions from 0 to 1 without alpha. Shininess is a fraction too and is
    // multiplied by 128 when the material is made. The name becomes the name of the script
    // constant.
    const char *name;
    double ambient[3], diffuse[3], specular[3];
    double shininess;
};

const material_preset material_presets[] = {
    {"emerald", {0.0215, 0.1745, 0.0215}, {0.07568, 0.61424, 0.07568}, {0.633, 0.727811, 0.633}, 0.6},
    {"jade", {0.135, 0.2225, 0.1575}, {0.54, 0.89, 0.63}, {0.316228, 0.316228, 0.316228}, 0.1},
    {"obsidian", {0.05375, 0.05, 0.06625}, {0.18275, 0.17, 0.22525}, {0.332741, 0.328634, 0.346435}, 0.3},
    {"pearl", {0.25, 0.20725, 0.20725}, {1.0, 0.829, 0.829}, {0.296648, 0.296648, 0.296648}, 0.088},
    {"ruby", {0.1745, 0.01175, 0.01175}, {0.61424, 0.04136, 0.04136}, {0.727811, 0.626959, 0.626959}, 0.6},
    {"turquoise", {0.1, 0.18725, 0.1745}, {0.396, 0.74151, 0.69102}, {0.297254, 0.30829, 0.306678}, 0.1},
    {"brass",
     {0.329412, 0.223529, 0.027451},
     {0.780392, 0.568627, 0.113725},
     {0.992157, 0.941176, 0.807843},
     0.217949},
    {"bronze", {0.2125, 0.1275, 0.054}, {0.714, 0.4284, 0.18144}, {0.393548, 0.271906, 0.166721}, 0.2},
    {"chrome", {0.25, 0.25, 0.25}, {0.4, 0.4, 0.4}, {0.774597, 0.774597, 0.774597}, 0.6},
    {"copper", {0.19125, 0.0735, 0.0225}, {0.7038, 0.27048, 0.0828}, {0.256777, 0.137622, 0.086014}, 0.1},
    {"gold", {0.24725, 0.1995, 0.0745}, {0.75164, 0.60648, 0.22648}, {0.628281, 0.555802, 0.366065}, 0.4},
    {"silver", {0.19225, 0.19225, 0.19225}, {0.50754, 0.50754, 0.50754}, {0.508273, 0.508273, 0.508273}, 0.4},
    {"black_plastic", {0, 0, 0}, {0.01, 0.01, 0.01}, {0.5, 0.5, 0.5}, 0.25},
    {"cyan_plastic", {0, 0.1, 0.06}, {0, 0.509804, 0.509804}, {0.501961, 0.501961, 0.501961}, 0.25},
    {"green_plastic", {0, 0, 0}, {0.1, 0.35, 0.1}, {0.45, 0.55, 0.45}, 0.25},
    {"red_plastic", {0, 0, 0}, {0.5, 0, 0}, {0.7, 0.6, 0.6}, 0.25},
    {"white_plastic", {0, 0, 0}, {0.55, 0.55, 0.55}, {0.7, 0.7, 0.7}, 0.25},
    {"yellow_plastic", {0, 0, 0}, {0.5, 0.5, 0}, {0.6, 0.6, 0.5}, 0.25},
    {"black_rubber", {0.02, 0.02, 0.02}, {0.01, 0.01, 0.01}, {0.4, 0.4, 0.4}, 0.078125},
    {"cyan_rubber", {0, 0.05, 0.05}, {0.4, 0.5, 0.5}, {0.04, 0.7, 0.7}, 0.078125},
    {"green_rubber", {0, 0.05, 0}, {0.4, 0.5, 0.4}, {0.04, 0.7, 0.04}, 0.078125},
    {"red_rubber", {0.05, 0, 0}, {0.5, 0.4, 0.4}, {0.7, 0.04, 0.04}, 0.078125},
    {"white_rubber", {0.05, 0.05, 0.05}, {0.5, 0.5, 0.5}, {0.7, 0.7, 0.7}, 0.078125},
    {"yellow_rubber", {0.05, 0.05, 0}, {0.5, 0.5, 0.4}, {0.7, 0.7, 0.04}, 0.078125},
};

// Fractions times 255, truncated, in the red, green and blue bytes; alpha 255.
uint32_t material_preset_color(const double rgb[3])
{
    // Starts with alpha 255 and ors in red at bit 24, green at 16 and blue at 8. Emerald's ambient
    // 0.0215, 0.1745, 0.0215 gives 5.48, 44.50 and 5.48, truncated to 5, 44 and 5, so 0x052C05FF.
    // The fractions must stay within 0 to 1 for the products to fit a byte.
    uint32_t c = 0xFF;
    for (int i = 0; i < 3; i++) c |= uint32_t(uint8_t(rgb[i] * 255.0)) << (24 - 8 * i);
    return c;
}

} // namespace

// --- mesh groups ---

void mesh_group_pool_init()
{
    // The test keeps an existing pool: replacing it would cut off the groups already handed out
    // from the pool they must return to.
    if (!mesh_group_pool) mesh_group_pool = pool_create(int32_t(sizeof(mesh_group)));
}

mesh_group *mesh_group_alloc()
{
    // Makes the pool on demand, so no caller depends on start-up having run mesh_group_pool_init
    // first.
    mesh_group_pool_init();
    return mesh_group_pool ? static_cast<mesh_group *>(pool_alloc_zeroed(mesh_group_pool)) : nullptr;
}

mesh_group *mesh_group_copy(const mesh_group *source)
{
    if (!source) return nullptr;
    mesh_group *copy = mesh_group_alloc();
    if (!copy) return nullptr;
    // Copies the front part of the struct by position, up to the end of weight_chains. The fields
    // behind it keep the zeros from the pool, so where a new field is placed in mesh_group decides
    // whether copies share it.
    memcpy(copy, source, offsetof(mesh_group, weight_chains) + sizeof(source->weight_chains));
    return copy;
}

void mesh_group_free(mesh_group *group)
{
    // Only groups from mesh_group_alloc or mesh_group_copy may come here. Copies share their
    // vertex, index and weight data, so freeing one group leaves that data usable for the others.
    if (group && mesh_group_pool) pool_free(mesh_group_pool, group);
}

// --- render materials ---

int render_material_compare(const render_material *a, const render_material *b)
{
    // The order of the steps is the sort order: the first field that differs decides, so materials
    // with the same draw mode and texture slots end up next to each other whatever their colours.
    if (int d = material_order(a->draw_mode, b->draw_mode)) return d;
    for (int i = 0; i < 2; i++)
        if (int d = material_order(a->texture_slot[i], b->texture_slot[i])) return d;
    // Tables of member pointers let one loop compare fields of the same type. The position in the
    // table is the field's rank, so emissive decides before specular.
    const uint32_t render_material::*const colors[] = {&render_material::ambient, &render_material::diffuse,
                                                       &render_material::emissive,
                                                       &render_material::specular};
    for (auto field : colors)
        if (int d = material_order(a->*field, b->*field)) return d;
    // A NaN is neither below nor above anything, so it compares as equal.
    if (int d = material_order(a->shininess, b->shininess)) return d;
    // A switch that is not listed here does not count: two materials differing only in it would
    // compare as equal.
    const uint8_t render_material::*const switches[] = {
        &render_material::wireframe,     &render_material::smooth,        &render_material::lighting,
        &render_material::depth_test,    &render_material::depth_write,   &render_material::cull,
        &render_material::linear_filter, &render_material::mipmap_filter, &render_material::anisotropic,
        &render_material::normalize,     &render_material::clamp,
    };
    for (auto field : switches)
        if (int d = material_order(a->*field, b->*field)) return d;
    return 0;
}

// --- material objects ---

void material_set_texture_access(const material_texture_access *access)
{
    // A null argument restores the registry functions, and a given struct replaces all three
    // functions together. A null member therefore switches that ability off and does not fall back
    // to the registry version.
    material_access = access ? *access : material_registry_access;
}

int32_t material_texture_slot_for_file(const char16_t *file_name)
{
    if (!file_name || !file_name[0]) return -1;
    const int32_t atom = material_intern_file(file_name);
    // Looked up before any loading, so maps that name the same file share one slot.
    const int32_t cached = texture_cache_find_slot(atom);
    if (cached >= 0) return cached;
    int32_t format = 0;
    image_record *image = material_map_image(file_name, &format);
    // A failure leaves no entry in the texture cache, so the next request for this name tries
    // again.
    if (!image) return -1;
    // The slot carries the file's atom as user data, which is all the load callback needs to find
    // the file again.
    const int32_t slot =
        texture_slot_register(format, image->width, image->height, intptr_t(atom),
                              material_texture_load_callback, nullptr, TEXTURE_SLOT_OWN_PAGE);
    if (slot < 0) return -1;
    // A failed upload leaves the slot unplaced; its callback retries when it
    // is first drawn.
    texture_slot_upload(slot, image->pixels);
    // Entered even after a failed upload, so later requests find this slot and do not register a
    // second one for the same file.
    texture_cache_add(atom, slot, image->width, image->height);
    return slot;
}

int32_t material_texture_object_slot(object_header *texture)
{
    // Takes the same path as a diffuse map: the file first, then the texture's own slot when no
    // file is named.
    return material_map_slot(texture, true);
}

// Fetches the picture again through the image cache and uploads it into the existing slot, so slot
// numbers already stored in materials stay valid. Returns 0 on success and -1 when the name, the
// picture or the upload fails.
int material_texture_load_callback(int32_t slot, intptr_t user_data)
{
    const int32_t atom = int32_t(user_data);
    const wstring *name = atom_text(atom);
    if (!name) return -1;
    int32_t format = 0;
    image_record *image = material_map_image(wstring_chars(name), &format);
    if (!image) return -1;
    // Format and size are set from the picture just fetched before its pixels are uploaded, so the
    // slot describes the data it receives even if they differ from what was registered.
    texture_slot_set_format(slot, format, image->width, image->height);
    if (texture_slot_upload(slot, image->pixels) != 0) return -1;
    // Restores the cache entry when it is gone; the test avoids a second entry for the same atom.
    if (!texture_cache_find(atom)) texture_cache_add(atom, slot, image->width, image->height);
    return 0;
}

int material_to_render(render_material *out, object_header *m)
{
    // The class check is what makes the cast below valid. The result is 0 here as well, so a
    // caller cannot learn from it whether out was filled.
    if (!out || !object_is_a(m, MATERIAL_TYPE_ID)) return 0;
    const material_object *mat = reinterpret_cast<const material_object *>(m);
    out->ambient = mat->ambient;
    out->diffuse = mat->diffuse;
    out->specular = mat->specular;
    out->emissive = mat->emissive;
    out->shininess = mat->shininess;
    // Both slots are written every time, with -1 for a missing map, so no slot from an earlier use
    // of out remains. Only the diffuse map may fall back to the texture's own slot; a bump map
    // needs a file.
    out->texture_slot[0] = material_map_slot(mat->diffuse_map, true);
    out->texture_slot[1] = material_map_slot(mat->bump_map, false);
    return 0;
}

int material_from_render(object_header *m, const render_material *r)
{
    if (!r || !object_is_a(m, MATERIAL_TYPE_ID)) return 0;
    material_object *mat = reinterpret_cast<material_object *>(m);
    mat->ambient = r->ambient;
    mat->diffuse = r->diffuse;
    mat->specular = r->specular;
    mat->emissive = r->emissive;
    mat->shininess = r->shininess;
    // Only texture 0 is carried back; bump_map and the other maps of m stay as they are. A slot
    // without a name atom yields a texture with an empty file name.
    if (r->texture_slot[0] >= 0 && material_access.make_for_file) {
        const wstring *name = r->texture_name[0] >= 0 ? atom_text(r->texture_name[0]) : nullptr;
        object_header *texture = material_access.make_for_file(name ? wstring_chars(name) : u"");
        // When no texture object can be made, the material keeps its previous diffuse map.
        if (texture) mat->diffuse_map = texture;
    }
    return 0;
}

void register_material_class()
{
    const int32_t M = MATERIAL_TYPE_ID, T = MATERIAL_TEXTURE_TYPE_ID;
    // The class and its properties come first, because the ready-made materials at the end are
    // created as instances of it.
    register_class(M, int32_t(sizeof(material_object)), atom_intern_name("material"), nullptr);
    set_parent_class(M, TYPE_OBJECT);
    struct color_field {
        const char *name;
        size_t offset;
        uint32_t value;
    } colors[] = {
        {"ambient", offsetof(material_object, ambient), 0x333333FFu},
        {"diffuse", offsetof(material_object, diffuse), 0x77654AFFu},
        {"specular", offsetof(material_object, specular), 0xFFFFFFFFu},
        {"emissive", offsetof(material_object, emissive), 0x000000FFu},
    };
    for (const color_field &c : colors)
        register_property(c.name, M, int32_t(c.offset), TYPE_COLOR, nullptr, c.value);
    register_property("shininess", M, int32_t(offsetof(material_object, shininess)), TYPE_REAL32, nullptr,
                      0.5);
    register_property("transparency", M, int32_t(offsetof(material_object, transparency)), TYPE_REAL32,
                      nullptr, 1.0);
    struct map_field {
        const char *name;
        size_t offset;
    } maps[] = {
        {"ambient_map", offsetof(material_object, ambient_map)},
        {"diffuse_map", offsetof(material_object, diffuse_map)},
        {"specular_map", offsetof(material_object, specular_map)},
        {"glossiness_map", offsetof(material_object, glossiness_map)},
        {"bump_map", offsetof(material_object, bump_map)},
        {"reflection_map", offsetof(material_object, reflection_map)},
        {"refraction_map", offsetof(material_object, refraction_map)},
    };
    // All seven maps accept texture objects, but material_to_render reads just diffuse_map and
    // bump_map; the others do not reach the render material.
    for (const map_field &f : maps) register_property(f.name, M, int32_t(f.offset), T, nullptr, nullptr);

    for (const material_preset &p : material_presets) {
        object_header *object = object_create(M);
        // One material that cannot be created is skipped, and the rest are still registered.
        if (!object) continue;
        material_object *mat = reinterpret_cast<material_object *>(object);
        mat->ambient = material_preset_color(p.ambient);
        mat->diffuse = material_preset_color(p.diffuse);
        mat->specular = material_preset_color(p.specular);
        // The table's fraction is scaled to the exponent range up to 128: black_rubber's 0.078125
        // becomes 10, emerald's 0.6 becomes 76.8. Emissive, transparency and the maps are not
        // written here and keep what object_create gave them.
        mat->shininess = float(p.shininess * 128.0);
        register_constant(p.name, M, M, object);
    }
}

void vertex_set_color(vertex_colored *v, uint32_t rgba)
{
    const uint32_t device = render_color_to_device(rgba);
    // Writes r, g, b and a in one copy, which relies on the four bytes lying next to each other in
    // that order. The device's byte order is already in the converted value.
    memcpy(&v->r, &device, 4);
}
