// The texture and texture_2d classes.
#include "render/texture_class.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/library/color.h"
#include "engine/log.h"
#include "engine/library/random.h"
#include "engine/machine/vm.h"
#include "imaging/image.h"
#include "render/context.h"
#include "render/material.h"
#include "render/noise.h"
#include "render/scene.h"
#include "render/texture.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

// Implements the methods that paint, filter and recolour the pixels of a texture_2d, and registers
// them with the virtual machine. A method with a fixed argument list pops its arguments last one
// first, then the object, and hands a value function or pixel function to a shared loop. The loop
// calls texture_2d_prepare for a slot and an image, edits the image in main memory and marks the
// slot dirty; the pixels reach the device when texture_2d_upload_callback runs. A slot is either
// the object's own or shared through the file cache: naming a file switches to the shared one, and
// the next painting method switches back.
static_assert(TEXTURE_TYPE_ID == MATERIAL_TEXTURE_TYPE_ID &&
                  TEXTURE_2D_TYPE_ID == MATERIAL_TEXTURE_2D_TYPE_ID,
              "materials name the texture classes by these ids");

namespace
{

// The base class adds no fields of its own; the type gives register_texture_classes a size to
// register.
struct texture_object {
    object_header header;
};

// The object's slot is its own (not a shared file slot).
bool texture_owns_slot(const texture_2d_object *t)
{
    // A valid slot number alone proves nothing, because a file's slot is stored in the same field.
    // That one carries the file's atom and the file-loading callback, so both the callback and the
    // user data have to match here.
    const texture_slot *s = t->slot >= 0 ? texture_slot_get(t->slot) : nullptr;
    return s && s->regenerate == texture_2d_upload_callback && s->user_data == intptr_t(t);
}

// An own slot given up stops pointing at the object, which may go away.
void texture_drop_own_slot(texture_2d_object *t)
{
    // A shared file slot is left untouched, since other objects may be drawing with it. t->slot
    // keeps its number; both callers overwrite it themselves.
    if (!texture_owns_slot(t)) return;
    texture_slot_free_area(t->slot);
    texture_slot *s = texture_slot_get(t->slot);
    // From here on texture_owns_slot is false for this slot, so a later texture_2d_prepare
    // registers a fresh one instead of taking this one up again.
    s->regenerate = nullptr;
    s->user_data = 0;
}

// Destroy hook of texture_2d. The slot is detached before the image is freed, so the upload
// callback cannot be reached through it with pixels that are gone.
void texture_destroyed(object_header *object)
{
    texture_2d_object *t = texture_2d_of(object);
    if (!t) return;
    texture_drop_own_slot(t);
    t->slot = -1;
    image_free(t->image);
    t->image = nullptr;
}

// Zero would pass the slot >= 0 tests as a real slot, so a new object has to start at -1.
void texture_init(object_header *object)
{
    if (texture_2d_object *t = texture_2d_of(object)) t->slot = -1;
}

// The limits are applied before the cast because converting a double outside the byte range to
// uint8_t is undefined. 254.9 gives 254, 300 gives 255 and -3.2 gives 0; NaN fails both
// comparisons and falls through to 0.
uint8_t texture_clamp_byte(double v)
{
    // Truncated, then held to 0..255 (NaN counts as 0).
    double t = std::trunc(v);
    return uint8_t(t >= 255 ? 255 : t > 0 ? t : 0);
}

// Every operation but multiply works on v scaled to byte range; multiply uses v itself as a
// factor. With v = 0.5 and an old byte of 100, n is 127.5: set gives 127, add 227, max 127, min
// 100, multiply 50 and subtract 0, because -27.5 is clamped.
uint8_t texture_combine(int32_t op, double v, uint8_t old)
{
    const double n = v * 255.0;
    switch (op) {
        case TEXTURE_OP_ADD: return texture_clamp_byte(n + old);
        case TEXTURE_OP_MAX: return texture_clamp_byte(std::max(n, double(old)));
        case TEXTURE_OP_MIN: return texture_clamp_byte(std::min(n, double(old)));
        case TEXTURE_OP_MULTIPLY: return texture_clamp_byte(v * old);
        case TEXTURE_OP_SUBTRACT: return texture_clamp_byte(old - n);
        default: return texture_clamp_byte(n); // set, and the codes no operation has
    }
}

// The channel bytes of an RGBA pixel the flags select, as a 4-bit mask.
uint32_t texture_channels(int32_t flags)
{
    // The flags 16, 32, 64 and 128 become bits 0 to 3, which are also the byte offsets of the
    // channels within a pixel. 112 (rgb) gives 7 and 240 (rgba) gives 15; the operation bits are
    // shifted out and higher bits masked off.
    return uint32_t(flags) >> 4 & 15u;
}

// Each selected channel through f; the slot is marked dirty.
template <typename F>
void texture_map_channels(texture_2d_object *t, int32_t flags, F f)
{
    // Must come before t->image is read, since it may create or resize the image. It also
    // guarantees RGBA, on which the step of four bytes per pixel depends.
    if (!texture_2d_prepare(t)) return;
    image_record *im = t->image;
    const uint32_t mask = texture_channels(flags);
    const size_t n = size_t(im->width) * size_t(im->height);
    for (size_t i = 0; i < n; i++) {
        uint8_t *p = im->pixels + i * 4;
        for (int c = 0; c < 4; c++)
            if (mask >> c & 1u) p[c] = f(p[c], c);
    }
    texture_slot_mark_dirty(t->slot);
}

// Each pixel's colour word through f (all four channels).
template <typename F>
void texture_map_colours(texture_2d_object *t, F f)
{
    // Unlike texture_map_channels, f sees the whole pixel and its result replaces all four bytes,
    // so f also decides the alpha that is stored.
    if (!texture_2d_prepare(t)) return;
    image_record *im = t->image;
    const size_t n = size_t(im->width) * size_t(im->height);
    for (size_t i = 0; i < n; i++) {
        uint8_t *p = im->pixels + i * 4;
        uint32_t c = f(color_make(p[0], p[1], p[2], p[3]));
        p[0] = color_red(c);
        p[1] = color_green(c);
        p[2] = color_blue(c);
        p[3] = color_alpha(c);
    }
    texture_slot_mark_dirty(t->slot);
}

// --- value generators ---

// x / (n - 1); an axis of one pixel gives 0 rather than 0 / 0.
double texture_ramp(int32_t x, int32_t n)
{
    // Dividing by n - 1 lets the last pixel reach exactly 1: for n = 5 the values are 0, 0.25,
    // 0.5, 0.75 and 1.
    return n > 1 ? double(x) / double(n - 1) : 0.0;
}

// A falling ramp times a rising one, which peaks at 0.5 * 0.5 in the middle; the factor 4 lifts
// that peak to 1. For w = 5 the columns give 0, 0.75, 1, 0.75 and 0.
double value_bell(int32_t x, int32_t, int32_t w, int32_t, void *)
{
    return texture_ramp(w - x - 1, w) * texture_ramp(x, w) * 4.0;
}
double value_horizontal(int32_t x, int32_t, int32_t w, int32_t, void *)
{
    return texture_ramp(x, w);
}
double value_vertical(int32_t, int32_t y, int32_t, int32_t h, void *)
{
    return texture_ramp(y, h);
}
// Falls linearly from 1 at the centre to 0 at a distance of half the width: with w = 128, a pixel
// 16 away gives (64 - 16) / 64 = 0.75. The radius ignores the height, so a wide, low image cuts
// the circle off and a tall one has zeros above and below it.
double value_radial(int32_t x, int32_t y, int32_t w, int32_t h, void *)
{
    const double r = w / 2.0, dx = x - w / 2.0, dy = y - h / 2.0;
    const double d = std::sqrt(dx * dx + dy * dy);
    return d > r || !(r > 0) ? 0.0 : (r - d) / r;
}
// Position plays no part. The writing loop asks for one value per pixel, so the selected channels
// of a pixel share the same random number.
double value_noise(int32_t, int32_t, int32_t, int32_t, void *)
{
    return double(random_next()) / 32767.0;
}
// user points at a single float, which has to stay alive until the last pixel is written.
double value_constant(int32_t, int32_t, int32_t, int32_t, void *user)
{
    return *static_cast<const float *>(user);
}
// user is an array of w * h floats stored row by row, with no bounds check here: for w = 4, pixel
// (1, 2) reads element 9. The array therefore has to be made with the image's own width and
// height.
double value_of_array(int32_t x, int32_t y, int32_t w, int32_t, void *user)
{
    return static_cast<const float *>(user)[size_t(y) * size_t(w) + size_t(x)];
}

// The object lies beneath the fixed arguments, so this call comes after they have been popped. It
// gives null when the object is not a texture_2d, and the callers then do nothing.
texture_2d_object *texture_pop_self()
{
    return texture_2d_of(vm_pop_object());
}

// Shared tail of the generators: flags are the first script argument and so the last one popped
// before the object. A method with further arguments has to pop them before calling this.
void texture_generate(texture_value_fn fn, void *user = nullptr)
{
    int32_t flags = vm_pop_int32();
    if (texture_2d_object *t = texture_pop_self()) texture_2d_write_values(t, flags, fn, user);
}

void native_do_bell()
{
    texture_generate(value_bell);
}
void native_do_noise()
{
    texture_generate(value_noise);
}
void native_do_horizontal_gradient()
{
    texture_generate(value_horizontal);
}
void native_do_vertical_gradient()
{
    texture_generate(value_vertical);
}
void native_do_radial_gradient()
{
    texture_generate(value_radial);
}

// The value comes after the flags in the script call, so it is popped first. Passing the address
// of a local works because texture_generate writes the pixels before it returns.
void native_do_constant()
{
    float v = vm_pop_real32();
    texture_generate(value_constant, &v);
}

// Scripts may pass any integer; 0 or -3 becomes 1, and anything above NOISE_MAX_OCTAVES becomes
// that limit.
int texture_octaves(int32_t octaves)
{
    return octaves < 1 ? 1 : octaves > NOISE_MAX_OCTAVES ? NOISE_MAX_OCTAVES : octaves;
}

// Makes width * height values, row by row, in a buffer that the caller releases with std::free;
// null means failure.
typedef float *(*noise_image_fn)(float h, float lacunarity, int octaves, float offset, int width, int height);

void texture_noise(noise_image_fn make, float h, float lacunarity, int32_t octaves, float offset)
{
    int32_t flags = vm_pop_int32();
    texture_2d_object *t = texture_pop_self();
    // The image has to exist first, because its actual width and height decide how many values are
    // made and how value_of_array indexes them.
    if (!t || !texture_2d_prepare(t)) return;
    float *values = make(h, lacunarity, texture_octaves(octaves), offset, t->image->width, t->image->height);
    if (!values) return;
    texture_2d_write_values(t, flags, value_of_array, values);
    std::free(values);
}

// This noise takes no offset; the wrapper drops the argument so that the function fits the
// signature the method templates expect.
float *noise_fbm_4(float h, float l, int o, float, int w, int ht)
{
    return noise_fbm_image(h, l, o, w, ht);
}
float *noise_turbulence_4(float h, float l, int o, float, int w, int ht)
{
    return noise_turbulence_image(h, l, o, w, ht);
}

// For scripts the order is flags, h, lacunarity, octaves, so the pops run backwards and leave
// flags and object for texture_noise. Declarators are evaluated left to right, so lacunarity must
// be written before h.
template <noise_image_fn Make>
void native_noise3()
{
    int32_t octaves = vm_pop_int32();
    float lacunarity = vm_pop_real32(), h = vm_pop_real32();
    texture_noise(Make, h, lacunarity, octaves, 0);
}

// As native_noise3, with the offset as the last script argument and therefore the first one
// popped.
template <noise_image_fn Make>
void native_noise4()
{
    float offset = vm_pop_real32();
    int32_t octaves = vm_pop_int32();
    float lacunarity = vm_pop_real32(), h = vm_pop_real32();
    texture_noise(Make, h, lacunarity, octaves, offset);
}

// --- pixel methods (channel bits only) ---

template <double (*Wave)(double)>
void native_do_wave()
{
    int32_t flags = vm_pop_int32();
    texture_2d_object *t = texture_pop_self();
    if (!t) return;
    // 1.40625 degrees is 360 / 256, so the 256 byte values span one full turn. The wave runs over
    // a channel's value, not over its position in the image.
    const double step = 1.40625 * 3.14159265358979323846 / 180.0;
    // Wave's range of -1..1 becomes 0..255, so no clamp is needed. With cosine, byte 0 gives 255,
    // 64 gives 127 and 128 gives 0.
    texture_map_channels(
        t, flags, [step](uint8_t c, int) { return uint8_t(std::trunc((Wave(c * step) + 1) * 127.5)); });
}

double texture_cos(double a)
{
    return std::cos(a);
}
double texture_sin(double a)
{
    return std::sin(a);
}

void native_do_invert()
{
    int32_t flags = vm_pop_int32();
    if (texture_2d_object *t = texture_pop_self())
        texture_map_channels(t, flags, [](uint8_t c, int) { return uint8_t(255 - c); });
}

// Cubes the channel as a fraction of 255, which darkens the middle tones and keeps both ends: 0
// stays 0, 128 becomes 32 and 255 stays 255.
void native_do_power()
{
    int32_t flags = vm_pop_int32();
    if (texture_2d_object *t = texture_pop_self())
        texture_map_channels(t, flags, [](uint8_t c, int) {
            const double v = c / 255.0;
            return uint8_t(std::trunc(v * v * v * 255.0));
        });
}

void native_do_stair_step()
{
    int32_t steps = vm_pop_int32();
    int32_t flags = vm_pop_int32();
    texture_2d_object *t = texture_pop_self();
    if (!t) return;
    // Fewer than one step would divide by zero or flip the stairs: one step.
    const double q = 1.0 / double(steps < 1 ? 1 : steps);
    texture_map_channels(t, flags, [q](uint8_t c, int) {
        // Rounds down to a multiple of q. With 4 steps q is 0.25, and 100 becomes 63: 0.392 / 0.25
        // truncates to 1, and 0.25 * 255 is 63.75. The results are 0, 63, 127, 191 and 255, the
        // last reached only by 255 itself.
        return texture_clamp_byte(q * std::trunc((c / 255.0) / q) * 255.0);
    });
}

void native_do_normalise()
{
    int32_t flags = vm_pop_int32();
    texture_2d_object *t = texture_pop_self();
    // The pixels are scanned before texture_map_channels runs, so the image has to be prepared
    // here already.
    if (!t || !texture_2d_prepare(t)) return;
    // Starting at the opposite ends of the range makes the first pixel replace both limits. All
    // four channels are measured, whichever the flags select.
    int lo[4] = {255, 255, 255, 255}, hi[4] = {0, 0, 0, 0};
    const image_record *im = t->image;
    const size_t n = size_t(im->width) * size_t(im->height);
    for (size_t i = 0; i < n; i++)
        for (int c = 0; c < 4; c++) {
            lo[c] = std::min(lo[c], int(im->pixels[i * 4 + c]));
            hi[c] = std::max(hi[c], int(im->pixels[i * 4 + c]));
        }
    // A channel whose values are all equal has nothing to stretch: it stays.
    int32_t spread = flags;
    // TEXTURE_CHANNEL_R << c is the flag of channel c, for example 64 for c = 2. Clearing it keeps
    // the division by hi - lo below from meeting a zero.
    for (int c = 0; c < 4; c++)
        if (hi[c] == lo[c]) spread &= ~(TEXTURE_CHANNEL_R << c);
    // With a lowest value of 50 and a highest of 150, 50 becomes 0, 100 becomes 127 and 150
    // becomes 255.
    texture_map_channels(t, spread, [&lo, &hi](uint8_t v, int c) {
        // 255 (c - min) / (max - min): the largest value comes out as 255 exactly.
        return uint8_t(std::trunc(255.0 * double(v - lo[c]) / double(hi[c] - lo[c])));
    });
}

// --- tone and colour maps (all channels) ---

void native_do_monochrome()
{
    if (texture_2d_object *t = texture_pop_self()) texture_map_colours(t, pixel_to_grey);
}

void native_do_sepia()
{
    if (texture_2d_object *t = texture_pop_self()) texture_map_colours(t, pixel_sepia);
}

void native_do_lighten()
{
    double factor = vm_pop_real32();
    if (texture_2d_object *t = texture_pop_self())
        texture_map_colours(t, [factor](uint32_t c) { return pixel_brighten(c, factor); });
}

void native_do_darken()
{
    double factor = vm_pop_real32();
    if (texture_2d_object *t = texture_pop_self())
        texture_map_colours(t, [factor](uint32_t c) { return pixel_darken(c, factor); });
}

// The extra arguments of a method taking any number of them.
std::vector<uint32_t> texture_pop_list(texture_2d_object **self)
{
    // Here the count lies on top, the object next and the listed values beneath, so the object is
    // popped before them. The values are popped even when the object is null, which keeps the
    // stack balanced; a count of zero or less gives an empty list.
    int32_t count = vm_pop_int32();
    *self = texture_pop_self();
    std::vector<uint32_t> values;
    for (int32_t i = 0; i < count; i++) values.push_back(vm_pop_uint32());
    return values;
}

void native_do_pseudo_color()
{
    texture_2d_object *t;
    std::vector<uint32_t> keys = texture_pop_list(&t);
    if (!t || keys.empty()) return;
    // The red byte of the grey pixel is the position looked up among the keys. out starts as the
    // pixel's own colour, which stays if the lookup writes nothing.
    texture_map_colours(t, [&keys](uint32_t c) {
        uint32_t out = c;
        pixel_gradient_lookup(&out, color_red(pixel_to_grey(c)), keys.data(), int32_t(keys.size()));
        return out;
    });
}

// The list holds pairs of a position and a colour. Positions may use any scale, since they are
// stretched so that the lowest becomes 0 and the highest 1.
void native_do_colorize()
{
    texture_2d_object *t;
    std::vector<uint32_t> pairs = texture_pop_list(&t);
    const size_t n = pairs.size() / 2; // an unpaired last value is ignored
    // Also protects the reads of pairs[0] below.
    if (!t || n == 0) return;
    std::vector<uint32_t> colours(n);
    std::vector<float> positions(n);
    uint32_t lo = pairs[0], hi = pairs[0];
    for (size_t i = 0; i < n; i++) {
        lo = std::min(lo, pairs[2 * i]);
        hi = std::max(hi, pairs[2 * i]);
        colours[i] = pairs[2 * i + 1];
    }
    for (size_t i = 0; i < n; i++)
        positions[i] = hi > lo ? float(double(pairs[2 * i] - lo) / double(hi - lo)) : 0.0f;
    // Keys all at one position span nothing: the first colour everywhere.
    const int32_t keys = hi > lo ? int32_t(n) : 1;
    texture_map_colours(t, [&](uint32_t c) {
        uint32_t out = c;
        pixel_palette_interpolate(&out, color_red(pixel_to_grey(c)), colours.data(), positions.data(), keys);
        return out;
    });
}

// --- render_from ---

void native_render_from()
{
    // Script order is x, y, w, h, so they are popped in reverse. The four describe the area of the
    // scene to show; the size in pixels comes from the image.
    int32_t h = vm_pop_int32(), w = vm_pop_int32(), y = vm_pop_int32(), x = vm_pop_int32();
    object_header *object = vm_pop_object();
    texture_2d_object *t = texture_pop_self();
    render_context *c = render_global;
    if (!t || !c || c->renderer_type != RENDERER_OPENGL || !c->ops.set_render_target || !c->ops.begin_frame)
        return;
    // Image and own slot are tested separately because one can exist without the other: naming a
    // file gives up the own slot but keeps the image.
    if (!t->image && !texture_2d_prepare(t)) return;
    if (!texture_owns_slot(t) && !texture_2d_prepare(t)) return;
    const int32_t tw = t->image->width, th = t->image->height;
    texture_slot_set_format(t->slot, TEXTURE_FORMAT_RGB, tw, th);
    // Zeroed RGB pixels, three bytes each to match the format just set. The upload comes before
    // the test for a device texture, which the rendering needs as its target. The rendering stays
    // on the device: t->image is not changed, so the next upload by texture_2d_upload_callback
    // replaces it.
    std::vector<uint8_t> blank(size_t(tw) * size_t(th) * 3);
    if (texture_slot_upload(t->slot, blank.data()) != 0) return;
    texture_slot *s = texture_slot_get(t->slot);
    if (!s || !s->page || !s->page->texture) return;
    // The viewport and client size are switched to the texture's size for this one rendering, so
    // the window's values are kept here and put back afterwards.
    const render_rect viewport = c->viewport;
    const int32_t client_w = c->client_width, client_h = c->client_height;
    render_set_viewport(0, 0, tw, th);
    render_set_client_size(tw, th);
    render_set_render_target(s->page->texture);
    c->ops.begin_frame();
    render_scene(object, true, float(x), float(y), float(w), float(h));
    render_set_viewport_rect(&viewport);
    render_set_client_size(client_w, client_h);
    render_set_render_target(nullptr);
}

// --- size and file ---

void texture_set_size(object_header *object)
{
    texture_2d_object *t = texture_2d_of(object);
    if (!t) return;
    // The new size is already stored in the object when this setter runs, so refusing it means
    // writing back the image's size, or 0 without an image.
    if (t->width < 0 || t->height < 0) {
        log_printf("err: texture_2d size %d x %d refused: sizes must not be negative.\n", t->width,
                   t->height);
        t->width = t->image ? t->image->width : 0;
        t->height = t->image ? t->image->height : 0;
        return;
    }
    // Without a slot the size is only remembered; texture_2d_prepare applies it when the image is
    // first needed.
    if (t->slot < 0) return;
    if (t->image) {
        image_resize(t->image, t->width, t->height);
        texture_slot_set_format(t->slot, TEXTURE_FORMAT_RGBA, t->image->width, t->image->height);
    } else {
        // Puts the slot back to the empty format and size it was registered with.
        texture_slot_set_format(t->slot, TEXTURE_FORMAT_NONE, 0, 0);
    }
    texture_slot_mark_dirty(t->slot);
}

// Objects naming the same file share one slot, found by the atom of the name. A failed
// registration returns a negative number and is not cached, so a later call tries again.
int32_t texture_file_slot(int32_t atom)
{
    int32_t slot = texture_cache_find_slot(atom);
    if (slot >= 0) return slot;
    slot = texture_slot_register(TEXTURE_FORMAT_NONE, 0, 0, intptr_t(atom), texture_load_image_callback,
                                 nullptr, TEXTURE_SLOT_OWN_PAGE);
    if (slot >= 0) texture_cache_add(atom, slot, 0, 0);
    return slot;
}

void texture_set_filename(object_header *object)
{
    texture_2d_object *t = texture_2d_of(object);
    if (!t) return;
    // Has to run while t->slot still holds the old number. An empty or null name then leaves the
    // object with no slot until a painting method makes one.
    texture_drop_own_slot(t);
    t->slot = -1;
    if (!t->filename || wstring_length(t->filename) == 0) return;
    const int32_t atom = atom_intern(t->filename);
    t->slot = texture_file_slot(atom);
    // Setting the name again reads the file again.
    if (texture_cache_record *record = texture_cache_find(atom)) record->load_failed = false;
}

// --- how materials read texture objects ---

const char16_t *texture_access_file_name(object_header *texture)
{
    texture_2d_object *t = texture_2d_of(texture);
    return t && t->filename ? wstring_chars(t->filename) : nullptr;
}

// Returns whichever slot the object holds, which is the shared one after a file was named.
int32_t texture_access_own_slot(object_header *texture)
{
    texture_2d_object *t = texture_2d_of(texture);
    return t ? t->slot : -1;
}

object_header *texture_access_make_for_file(const char16_t *file_name)
{
    object_header *object = object_create(TEXTURE_2D_TYPE_ID);
    texture_2d_object *t = texture_2d_of(object);
    if (!t) return object;
    // The object owns a reference to its name, so the old string is released and the new one
    // starts with a count of one. A null file name is stored as an empty string.
    vm_string_unref(t->filename);
    t->filename = wstring_from_wide(file_name ? file_name : u"");
    if (t->filename) t->filename->refcount = 1;
    // The field was written directly, so the property's setter has to be called by hand to find
    // the slot.
    texture_set_filename(object);
    return object;
}

// Handed over by address in register_texture_classes, so it has to live as long as the program; a
// local would not do.
const material_texture_access texture_access = {texture_access_file_name, texture_access_own_slot,
                                                texture_access_make_for_file};

} // namespace

texture_2d_object *texture_2d_of(object_header *object)
{
    return object_as<texture_2d_object>(object, TEXTURE_2D_TYPE_ID);
}

bool texture_2d_prepare(texture_2d_object *t)
{
    if (!t) return false;
    // A shared file slot is never painted on: the object gets a slot of its own instead. The slot
    // is made before the image, so a false result can leave a new slot behind, which the next call
    // reuses.
    if (!texture_owns_slot(t)) {
        int32_t slot = texture_slot_register(TEXTURE_FORMAT_NONE, 0, 0, intptr_t(t),
                                             texture_2d_upload_callback, nullptr, TEXTURE_SLOT_OWN_PAGE);
        if (slot < 0) return false;
        t->slot = slot;
    }
    if (t->width < 0 || t->height < 0) return false; // refused by the size setter; set from C++
    if (t->image) {
        if (t->image->width != t->width || t->image->height != t->height)
            image_resize(t->image, t->width, t->height);
    } else {
        // The defaults are written back to the object so that its fields agree with the image;
        // otherwise the next call would see a difference and resize.
        if (t->width == 0) t->width = 128;
        if (t->height == 0) t->height = 128;
        t->image = image_new(t->width, t->height, IMAGE_RGBA, nullptr);
    }
    // Callers step through the pixels four bytes at a time, so any other format has to fail here.
    return t->image && image_has_pixels(t->image) && t->image->format == IMAGE_RGBA;
}

void texture_2d_write_values(texture_2d_object *t, int32_t flags, texture_value_fn value, void *user)
{
    if (!value || !texture_2d_prepare(t)) return;
    image_record *im = t->image;
    const int32_t op = flags & TEXTURE_OP_MASK, w = im->width, h = im->height;
    const uint32_t mask = texture_channels(flags);
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) {
            // Asked once per pixel, row by row, even when no channel is selected; the selected
            // channels then combine the same value with their own old bytes.
            const double v = value(x, y, w, h, user);
            uint8_t *p = im->pixels + (size_t(y) * size_t(w) + size_t(x)) * 4;
            for (int c = 0; c < 4; c++)
                if (mask >> c & 1u) p[c] = texture_combine(op, v, p[c]);
        }
    texture_slot_mark_dirty(t->slot);
}

int texture_2d_upload_callback(int32_t slot, intptr_t object)
{
    object_header *o = reinterpret_cast<object_header *>(object);
    // The slot keeps the object only as an integer, which does not keep it alive, so it is checked
    // before its fields are read.
    texture_2d_object *t = object_is_live(o) ? texture_2d_of(o) : nullptr;
    if (!t || !t->image || !image_has_pixels(t->image)) return -1;
    const int32_t format = texture_format_of_image(t->image->format);
    if (format == TEXTURE_FORMAT_NONE) return -1;
    // The upload call takes no dimensions, so the slot has to know the image's format and size
    // first.
    texture_slot_set_format(slot, format, t->image->width, t->image->height);
    return texture_slot_upload(slot, t->image->pixels) == 0 ? 0 : -1;
}

void register_texture_classes()
{
    const int32_t T = TEXTURE_TYPE_ID, T2 = TEXTURE_2D_TYPE_ID, I = TYPE_INT32, F = TYPE_REAL32;
    register_class_hidden(T, int32_t(sizeof(texture_object)), atom_intern_name("texture"), nullptr);
    set_parent_class(T, TYPE_OBJECT);
    // These numbers have to agree with the TEXTURE_OP_ and TEXTURE_CHANNEL_ values. A script adds
    // one operation to its channels: add + rgb is 1 + 112 = 113. Without an operation the low bits
    // are 0, which means set.
    const struct {
        const char *name;
        int32_t value;
    } constants[] = {{"min", 3}, {"add", 1}, {"max", 2},   {"multiply", 4}, {"subtract", 5}, {"r", 16},
                     {"g", 32},  {"b", 64},  {"rgb", 112}, {"rgba", 240},   {"alpha", 128}};
    for (const auto &k : constants) register_constant(k.name, T, I, k.value);
    register_constant("repeat", T, TYPE_UINT8, 1);
    register_constant("clamp", T, TYPE_UINT8, 0);

    register_class(T2, int32_t(sizeof(texture_2d_object)), atom_intern_name("texture_2d"), texture_init);
    set_parent_class(T2, T);
    using O = texture_2d_object;
    register_property("width", T2, int32_t(offsetof(O, width)), I, texture_set_size, 0);
    register_property("height", T2, int32_t(offsetof(O, height)), I, texture_set_size, 0);
    register_property("filename", T2, int32_t(offsetof(O, filename)), TYPE_STRING, texture_set_filename,
                      nullptr);
    register_property("wrap_s", T2, int32_t(offsetof(O, wrap_s)), TYPE_UINT8, nullptr, 0);
    register_property("wrap_t", T2, int32_t(offsetof(O, wrap_t)), TYPE_UINT8, nullptr, 0);

    const struct {
        const char *name;
        native_function fn;
    } flag_methods[] = {
        {"do_bell", native_do_bell},
        {"do_cosine_wave", native_do_wave<texture_cos>},
        {"do_invert", native_do_invert},
        {"do_noise", native_do_noise},
        {"do_power", native_do_power},
        {"do_sine_wave", native_do_wave<texture_sin>},
        {"do_normalise", native_do_normalise},
        {"do_horizontal_gradient", native_do_horizontal_gradient},
        {"do_vertical_gradient", native_do_vertical_gradient},
        {"do_radial_gradient", native_do_radial_gradient},
    };
    // The count includes the object itself, so 2 stands for the object and the flags. The types
    // listed have to match, in reverse, what the native function pops.
    for (const auto &m : flag_methods) register_method(m.name, m.fn, 0, 2, T2, I);
    register_method("do_stair_step", native_do_stair_step, 0, 3, T2, I, I);
    register_method("do_constant", native_do_constant, 0, 3, T2, I, F);
    register_method("do_perlin", native_noise3<noise_fbm_4>, 0, 5, T2, I, F, F, I);
    register_method("do_turbulence", native_noise3<noise_turbulence_4>, 0, 5, T2, I, F, F, I);
    register_method("do_multifractal", native_noise4<noise_multifractal_image>, 0, 6, T2, I, F, F, I, F);
    register_method("do_hetero_multifractal", native_noise4<noise_hetero_multifractal_image>, 0, 6, T2, I, F,
                    F, I, F);
    register_method("do_hybrid_multifractal", native_noise4<noise_hybrid_multifractal_image>, 0, 6, T2, I, F,
                    F, I, F);
    register_method("do_monochrome", native_do_monochrome, 0, 1, T2);
    register_method("do_sepia", native_do_sepia, 0, 1, T2);
    register_method("do_lighten", native_do_lighten, 0, 2, T2, F);
    register_method("do_darken", native_do_darken, 0, 2, T2, F);
    // The list methods declare a single array parameter; their natives read it through
    // texture_pop_list as a count and separate values.
    register_method("do_pseudo_color", native_do_pseudo_color, 0, 2, T2, type_make_array(TYPE_COLOR, 1));
    register_method("do_colorize", native_do_colorize, 0, 2, T2, type_make_array(TYPE_UINT32, 1));
    register_method("render_from", native_render_from, 0, 6, T2, TYPE_OBJECT, I, I, I, I);
    object_add_destroy_hook_for(TEXTURE_2D_TYPE_ID, texture_destroyed);
    material_set_texture_access(&texture_access);
}
