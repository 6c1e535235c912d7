// Image connectors and the eleven effects. Every processor runs the same
// frame (effect_run): skip a frame already done, size the output, compute
// the pixels, copy the stamp and announce the output. Pixel work reads the
// input by its bytes per pixel (1: grey, 3: RGB with alpha 255, 4: RGBA)
// and writes RGBA, except the blur and the resize, which keep the input's
// format.
#include "imaging/connector.h"

#include "engine/log.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "imaging/filter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <unordered_set>

// Computes effect images as they travel from connector to connector. A producer announces a new
// stamp on a connector, which calls its one listener; for an effect that is effect_processor,
// which enters effect_run, runs the class's compute function and announces the output in turn, so
// one announcement carries down a whole chain by recursion. Two pieces of state are shared:
// connector_live, against which pointers are checked before use, and connector_depth, which bounds
// the recursion. register_image_connector_classes must run first, because it builds the palette
// and installs the hooks that keep listeners and owners from naming destroyed objects.
uint32_t effect_colorize_palette[256];

namespace
{

// Every live connector, so a destroyed listener can be forgotten.
std::unordered_set<image_connector *> connector_live;

// Nested announcements allowed before a chain is cut off: a chain of
// effects recurses once per link, and an endless one must not exhaust the
// stack.
constexpr int32_t CONNECTOR_MAX_DEPTH = 256;
// The number of announcements now on the call stack, not a running total; image_connector_announce
// raises it before the listener call and lowers it after.
int32_t connector_depth;

// Liveness is tested before the class, so the class question is put only to a live object.
bool class_below(const object_header *o, int32_t type_id)
{
    return object_is_live(o) && object_is_a(o, type_id);
}

// Limits first and narrows second: a bare cast would turn 300 into 44, while this gives 255, and
// -5 gives 0.
inline uint8_t clamp_byte(int32_t v)
{
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Channels are kept as wide signed integers so that effect arithmetic may leave 0..255 for a
// while; write_pixel brings the values back into range.
struct rgba {
    int32_t r, g, b, a;
};

// Any pixel size other than 1 or 3 is read as four bytes, so bpp must be the real size of the
// image or the read runs into the next pixel.
inline rgba read_pixel(const uint8_t *p, int32_t bpp)
{
    if (bpp == 1) return {p[0], p[0], p[0], 255};
    if (bpp == 3) return {p[0], p[1], p[2], 255};
    return {p[0], p[1], p[2], p[3]};
}

inline void write_pixel(uint8_t *d, int32_t r, int32_t g, int32_t b, int32_t a)
{
    d[0] = clamp_byte(r);
    d[1] = clamp_byte(g);
    d[2] = clamp_byte(b);
    d[3] = clamp_byte(a);
}

// The output image as an RGBA image of the size; false when it cannot be
// had (the frame is then skipped and the stamp left alone).
bool size_output(image_connector *out, int32_t width, int32_t height)
{
    // The output's image must not be null here; effect_run checks that before it calls a compute
    // function.
    image_record *image = out->image;
    if (image->format != IMAGE_RGBA) {
        // Another format needs a new record. Setting it frees the old one, so callers must fetch
        // out->image again after this function instead of keeping an earlier pointer.
        image_record *fresh = image_new(width, height, IMAGE_RGBA, nullptr);
        if (!fresh) return false;
        image_connector_set_image(out, fresh);
        return true;
    }
    image_resize(image, width, height);
    // Success is judged by the resulting size and pixels. An image of no area may have null pixels
    // and still counts as success, since the pixel loops then do nothing.
    return image->width == width && image->height == height && (width * height == 0 || image->pixels);
}

// Per-pixel effects: f(in pixel) -> out pixel, same size.
template <class F>
void map_pixels(const image_record *in, image_record *out, F f)
{
    // The product is taken in 64 bits so that large sides cannot overflow it. The walk treats rows
    // as packed without padding, and the output as four bytes per pixel with at least as many
    // pixels as the input.
    const int64_t count = int64_t(in->width) * in->height;
    const int32_t bpp = in->bytes_per_pixel;
    const uint8_t *s = in->pixels;
    uint8_t *d = out->pixels;
    for (int64_t i = 0; i < count; ++i, s += bpp, d += 4) f(s, d);
}

// The output sized to the input, then f(input pixel as RGBA, output pixel)
// for every pixel.
template <class F>
bool point_effect(const image_record *in, image_connector *out, F f)
{
    if (!size_output(out, in->width, in->height)) return false;
    const int32_t bpp = in->bytes_per_pixel;
    // out->image is read only now because size_output may have replaced the record.
    map_pixels(in, out->image, [bpp, &f](const uint8_t *s, uint8_t *d) { f(read_pixel(s, bpp), d); });
    return true;
}

// --- The processors' pixel work ---

typedef bool (*effect_compute_fn)(effect_object *e, const image_record *in, image_connector *out);

// Uses brightness as an index into the palette. The three weights add up to 1, and the clamp keeps
// the index inside the 256 entries whatever the rounding does. Pure red gives 0.239 * 255, about
// 60.9 before it becomes an integer. A grey byte is already a valid index.
bool compute_colorize(effect_object *, const image_record *in, image_connector *out)
{
    const bool grey = in->bytes_per_pixel == 1;
    return point_effect(in, out, [grey](rgba p, uint8_t *d) {
        int32_t y =
            grey ? p.r
                 : clamp_byte(image_trunc(0.239f * float(p.r) + 0.686f * float(p.g) + 0.075f * float(p.b)));
        // Only the top three bytes of the palette word are used; alpha comes from the input pixel,
        // not from the palette.
        uint32_t c = effect_colorize_palette[y];
        write_pixel(d, int32_t(c >> 24), int32_t(c >> 16 & 255), int32_t(c >> 8 & 255), p.a);
    });
}

// Uses the same weights as compute_colorize but in double precision, so the two may differ by a
// step for the same pixel. Grey input skips the weights and so passes through without rounding.
bool compute_greyscale(effect_object *, const image_record *in, image_connector *out)
{
    const bool grey = in->bytes_per_pixel == 1;
    return point_effect(in, out, [grey](rgba p, uint8_t *d) {
        int32_t y = grey ? p.r : image_trunc(0.239 * p.r + 0.686 * p.g + 0.075 * p.b);
        write_pixel(d, y, y, y, p.a);
    });
}

// Brightness a, scaled to 0..1, is shifted by a fixed amount for each channel: red up, green
// slightly down, blue further down. White (a = 1) gives red 255, green about 241 and blue about
// 198; black gives red about 48 and the others 0, so the darkest tone is a brown.
bool compute_sepia(effect_object *, const image_record *in, image_connector *out)
{
    return point_effect(in, out, [](rgba p, uint8_t *d) {
        const float k = 0.003921569f;
        float a = float(p.r) * k * 0.299f + float(p.g) * k * 0.587f + float(p.b) * k * 0.114f;
        int32_t r = a + 0.191f > 1.0f ? 255 : image_trunc((a + 0.191f) * 255.0f);
        int32_t g = a - 0.054f < 0.0f ? 0 : image_trunc((a - 0.054f) * 255.0f);
        int32_t b = a - 0.221f < 0.0f ? 0 : image_trunc((a - 0.221f) * 255.0f);
        write_pixel(d, r, g, b, p.a);
    });
}

// Mirrors the colour channels around the middle, 0 becoming 255 and 30 becoming 225; alpha is
// kept, so transparency is not inverted.
bool compute_invert(effect_object *, const image_record *in, image_connector *out)
{
    return point_effect(in, out,
                        [](rgba p, uint8_t *d) { write_pixel(d, 255 - p.r, 255 - p.g, 255 - p.b, p.a); });
}

// A gain that keeps the hue: when a channel would pass 255, all three are
// scaled back together. Negative or NaN gains come out as 0.
bool compute_gamma(effect_object *e, const image_record *in, image_connector *out)
{
    // The cast is valid because this function is the processor of effect_gamma only, whose objects
    // are registered with the size of effect_gamma_object.
    const float m = reinterpret_cast<effect_gamma_object *>(e)->gamma;
    return point_effect(in, out, [m](rgba p, uint8_t *d) {
        float c[3] = {float(p.r) * m, float(p.g) * m, float(p.b) * m};
        // The smallest factor wins, so the brightest channel lands on 255 and the others keep
        // their ratio to it. For (200, 100, 50) with gain 2 the products are 400, 200 and 100, k
        // is 0.6375, and the result is 255, 127.5 and 63.75 before conversion to integers.
        float k = 1.0f;
        for (float v : c)
            if (v > 255.0f) k = std::min(k, 255.0f / v);
        write_pixel(d, image_trunc(c[0] * k), image_trunc(c[1] * k), image_trunc(c[2] * k), p.a);
    });
}

bool compute_blur(effect_object *e, const image_record *in, image_connector *out)
{
    // The blur works in place, so the input is copied into the output first and stays untouched
    // for its producer and other readers.
    image_assign(out->image, in);
    // A copy that did not come about shows as a mismatch in size or format; returning false then
    // leaves the stamp old, so the frame is not announced.
    if (out->image->width != in->width || out->image->height != in->height ||
        out->image->bytes_per_pixel != in->bytes_per_pixel)
        return false;
    image_box_blur(out->image, reinterpret_cast<effect_amount_object *>(e)->amount);
    return true;
}

// Blends the input with the bytes already in the output image, which makes the effect feed on its
// own last result. With amount 0.5, an input of 200 over an old 100 gives 150. Amount 0 shows the
// input alone, and alpha is blended like the colours.
bool compute_decay(effect_object *e, const image_record *in, image_connector *out)
{
    const float amount = reinterpret_cast<effect_decay_object *>(e)->amount;
    return point_effect(in, out, [amount](rgba p, uint8_t *d) {
        const int32_t v[4] = {p.r, p.g, p.b, p.a};
        for (int c = 0; c < 4; ++c)
            d[c] = clamp_byte(image_trunc((1.0f - amount) * float(v[c]) + amount * float(d[c])));
    });
}

// The output is replaced only once its copy exists, so a failed copy
// leaves the previous output (and the effect working on the next frame).
bool compute_resize(effect_object *e, const image_record *in, image_connector *out)
{
    auto *r = reinterpret_cast<effect_resize_object *>(e);
    // Resizing is done on a clone because the input record belongs to the input connector.
    image_record *copy = image_clone(in);
    if (!copy) return false;
    image_resize(copy, r->width, r->height);
    // Ownership of the clone passes to the connector, which frees its former image.
    image_connector_set_image(out, copy);
    return true;
}

bool compute_chroma_key(effect_object *e, const image_record *in, image_connector *out)
{
    auto *k = reinterpret_cast<effect_chroma_key_object *>(e);
    // The unsigned 32-bit properties are widened to signed 64 bits so that comparing with i and
    // subtracting work for every property value.
    const int64_t begin = k->blue_begin, end = k->blue_end;
    // The index used below is (b - r) + (b - g) with b greater than both, so it runs from 2 to 510
    // and stays inside the table.
    uint8_t table[512];
    for (int64_t i = 0; i < 512; ++i) {
        // Alpha is opaque below begin, falls in a straight line to 0 at end and stays 0 after it.
        // With 16 and 120, index 68 gives 52 / 104, half of 255. Equal bounds would divide by
        // zero, so that one entry is set to 0 directly.
        if (i < begin)
            table[i] = 255;
        else if (i <= end)
            table[i] = end == begin ? 0 : uint8_t(image_trunc(double(end - i) / double(end - begin) * 255.0));
        else
            table[i] = 0;
    }
    return point_effect(in, out, [&table](rgba p, uint8_t *d) {
        // Only pixels in which blue is the strict maximum can become transparent. (100, 100, 134)
        // has index 268 - 200 = 68. The input's own alpha is replaced in every case.
        int32_t a = (p.r < p.b && p.g < p.b) ? table[2 * p.b - p.g - p.r] : 255;
        write_pixel(d, p.r, p.g, p.b, a);
    });
}

// --- Half-size grey frames of effect_difference and effect_motion ---

// Grey of the 2 x 2 block at half-size (j, i): the mean of the bytes that
// exist (a block at an odd right or top edge has fewer pixels).
inline int32_t block_grey(const image_record *in, int32_t j, int32_t i)
{
    const int32_t bpp = in->bytes_per_pixel;
    // Alpha is left out of the mean, so a change in transparency alone does not count as a
    // difference.
    const int32_t channels = bpp == 1 ? 1 : 3;
    int32_t sum = 0, count = 0;
    // The second condition in each loop stops at the image's edge. In a 3 x 3 image, block (1, 1)
    // holds only pixel (2, 2), and count makes the mean fit that one pixel.
    for (int32_t y = 2 * i; y < 2 * i + 2 && y < in->height; ++y)
        for (int32_t x = 2 * j; x < 2 * j + 2 && x < in->width; ++x) {
            const uint8_t *p = in->pixels + (ptrdiff_t(y) * in->width + x) * bpp;
            for (int32_t c = 0; c < channels; ++c) sum += p[c];
            count += channels;
        }
    return count ? sum / count : 0;
}

// Sizes the output to half size and shifts the frames: frames[0] gets the
// last frame, frames[1] the current one. A first frame (or one after the
// input grew) is its own previous frame, so it shows no change.
struct frame_pair {
    // These pointers are borrowed from the effect's buffers and output image; they hold only until
    // the next frame swaps or resizes them.
    const uint8_t *prev, *cur; // the half-size grey frames
    uint8_t *out;              // the output's RGBA pixels
    int32_t w, h;              // the half size
};

// Once this returns true, both frames hold at least w * h bytes and the output is w by h RGBA,
// which is what the loops of compute_difference and compute_motion rely on.
bool shift_frames(effect_object *e, const image_record *in, image_connector *out, frame_pair *fp)
{
    auto *f = reinterpret_cast<effect_frames_object *>(e);
    // Halves are rounded up so that an odd last column or row keeps a block of its own: width 5
    // gives 3.
    const int32_t W = (in->width + 1) / 2, H = (in->height + 1) / 2;
    if (!size_output(out, W, H)) return false;
    const int32_t n = W * H;
    bool fresh = false;
    for (byte_buffer *&b : f->frames) {
        if (!b) b = buffer_new();
        if (!b) return false;
        // Buffers only grow. After a smaller input they stay long and just their first n bytes are
        // used.
        if (b->length < n) {
            buffer_reserve(b, n);
            if (!b->data || b->capacity < n) return false;
            b->length = n;
            fresh = true;
        }
    }
    // Swapping the pointers makes last time's current frame the previous one without a copy; the
    // older frame becomes the space for the new one. Both buffers must be large enough before this
    // point.
    std::swap(f->frames[0], f->frames[1]);
    uint8_t *current = f->frames[1]->data;
    for (int32_t i = 0; i < H; ++i)
        for (int32_t j = 0; j < W; ++j) current[i * W + j] = uint8_t(block_grey(in, j, i));
    // A newly grown buffer holds no earlier picture to compare with, so the current frame is
    // copied over the previous one and the difference is 0.
    if (fresh) std::memcpy(f->frames[0]->data, current, size_t(n));
    *fp = {f->frames[0]->data, current, out->image->pixels, W, H};
    return true;
}

bool compute_difference(effect_object *e, const image_record *in, image_connector *out)
{
    frame_pair f;
    if (!shift_frames(e, in, out, &f)) return false;
    const float decay = reinterpret_cast<effect_frames_object *>(e)->decay;
    for (int32_t k = 0; k < f.w * f.h; ++k) {
        uint8_t *d = f.out + 4 * k;
        // The old output, read from its red byte since all three are equal, fades by decay and is
        // added to the new change, leaving a trail. A change of 40 over an old 100 with decay 0.5
        // gives 90; sums past 255 are clamped by write_pixel.
        int32_t v = image_trunc(float(std::abs(f.prev[k] - f.cur[k])) + decay * float(d[0]));
        write_pixel(d, v, v, v, 255);
    }
    return true;
}

// Normal flow: the spatial gradient of both frames times their difference.
bool compute_motion(effect_object *e, const image_record *in, image_connector *out)
{
    frame_pair f;
    if (!shift_frames(e, in, out, &f)) return false;
    const int32_t w = f.w;
    for (int32_t k = 0; k < f.w * f.h; ++k) {
        // An empty frame never gets here, so w is not 0 in these divisions.
        const int32_t i = k / w, j = k % w;
        const uint8_t *c = f.cur, *p = f.prev;
        int32_t gx = 0, gy = 0;
        // The slope is the central difference summed over both frames and halved. Edge columns and
        // rows lack a neighbour on one side and keep a slope of 0.
        if (j > 0 && j < w - 1) gx = (c[k + 1] + p[k + 1] - c[k - 1] - p[k - 1]) / 2;
        if (i > 0 && i < f.h - 1) gy = (c[k + w] + p[k + w] - c[k - w] - p[k - w]) / 2;
        // The added 100 keeps the root away from zero and damps the result in flat areas. With gx
        // 30, gy 40 and diff 10 the root is about 51, so green is about 128 + 5.9 and blue about
        // 128 + 7.8; 128 stands for no motion.
        double u = 1.0 / std::sqrt(double(gx * gx + gy * gy + 100));
        int32_t diff = p[k] - c[k];
        write_pixel(f.out + 4 * k, 0, image_trunc(u * gx * diff + 128.0), image_trunc(u * gy * diff + 128.0),
                    255);
    }
    return true;
}

// The common frame of every processor.
void effect_run(object_header *object, effect_compute_fn compute)
{
    if (!effect_is(object)) return;
    auto *e = reinterpret_cast<effect_object *>(object);
    image_connector *in = e->image_in, *out = e->image_out;
    // The input belongs to its producer and may be gone, so both pointers are looked up among the
    // live connectors before anything is read through them. Equal stamps mean that this input is
    // already done.
    if (!image_connector_is(reinterpret_cast<object_header *>(in)) ||
        !image_connector_is(reinterpret_cast<object_header *>(out)) || !in->image || !out->image ||
        out->stamp == in->stamp)
        return;
    // On failure the output keeps its old stamp, so the next call for the same input tries again.
    if (!compute(e, in->image, out)) return;
    // The announcement comes last, because the listener may read the output image at once.
    image_connector_announce(out, in->stamp);
}

// Fixes the compute function at compile time, so an effect object needs to store just one plain
// function pointer.
template <effect_compute_fn F>
void effect_processor(object_header *effect)
{
    effect_run(effect, F);
}

// --- Colorize palette ---

struct gradient_key {
    // Position along the palette, from 0 to 1.
    float position;
    uint32_t colour;
};

// Fills each entry by mixing the two keys around it, byte by byte. Entry 64 has p of about 0.251,
// between keys 1 and 2, with d about 0.506; red goes from 75 towards 0 and gives about 37, blue
// from 130 towards 255 and gives about 193.
void build_palette()
{
    // Positions must rise strictly: the search expects ascending order, and two equal neighbours
    // would make the division below divide by zero.
    static const gradient_key keys[] = {
        {0.0f, 0xEE82EEFF},        {1.0f / 6.0f, 0x4B0082FF}, {1.0f / 3.0f, 0x0000FFFF}, {0.5f, 0x008000FF},
        {2.0f / 3.0f, 0xFFFF00FF}, {5.0f / 6.0f, 0xFFA500FF}, {1.0f, 0xFF0000FF},
    };
    const int n = int(sizeof keys / sizeof keys[0]);
    for (int i = 0; i < 256; ++i) {
        float p = float(i) * 0.003921569f;
        // The rounded factor can push entry 255 a hair past 1, and the clamp puts it back onto the
        // last key.
        p = std::clamp(p, keys[0].position, keys[n - 1].position);
        int k = 0;
        while (k < n - 2 && !(keys[k].position <= p && p <= keys[k + 1].position)) ++k;
        float d = (p - keys[k].position) / (keys[k + 1].position - keys[k].position);
        uint32_t word = 0;
        for (int shift = 24; shift >= 0; shift -= 8) {
            float a = float(keys[k].colour >> shift & 255), b = float(keys[k + 1].colour >> shift & 255);
            word |= uint32_t(uint8_t(image_trunc(d * (b - a) + a))) << shift;
        }
        effect_colorize_palette[i] = word;
    }
}

// --- Lifecycle ---

// Runs while the object is still intact but no longer live; with no
// connector alive there is nothing to let go.
void connector_destroyed(object_header *o)
{
    if (connector_live.empty()) return;
    // This hook runs for objects of every class, since any object may be a listener, so all live
    // connectors are searched.
    for (image_connector *c : connector_live)
        if (c->listener_object == o) {
            c->listener_object = nullptr;
            c->listener_function = nullptr;
        }
    // The cast pointer serves only as a lookup key until erase confirms that the object really is
    // a connector.
    auto *self = reinterpret_cast<image_connector *>(o);
    if (connector_live.erase(self)) {
        image_free(self->image);
        self->image = nullptr;
        // Tells the owner that its connector is gone, so it cannot release it a second time.
        if (self->owner_slot) *self->owner_slot = nullptr;
        self->owner_slot = nullptr;
    }
}

// An effect lets go of its frames and its output; named for the effect
// class and added right after connector_destroyed, so it runs where that
// hook's own part for effects ran.
void effect_destroyed(object_header *o)
{
    auto *e = reinterpret_cast<effect_object *>(o);
    // Only these two classes have the frames array; reading it in another effect would run past
    // that object's memory.
    if (object_is_a(o, EFFECT_DIFFERENCE_TYPE_ID) || object_is_a(o, EFFECT_MOTION_TYPE_ID))
        for (byte_buffer *&b : reinterpret_cast<effect_frames_object *>(o)->frames) {
            buffer_free(b);
            b = nullptr;
        }
    e->image_out = nullptr;
    image_connector_release_owned(&e->own_out);
}

// Entry into this set is what makes image_connector_is accept the object; connector_destroyed
// takes it out again.
void connector_init(object_header *o)
{
    connector_live.insert(reinterpret_cast<image_connector *>(o));
}

// A copy keeps the output connector its own creation made.
void effect_cloned(object_header *, object_header *copy)
{
    auto *e = reinterpret_cast<effect_object *>(copy);
    e->image_out = e->own_out;
}

template <effect_compute_fn F>
void effect_init(object_header *o)
{
    effect_create_common(reinterpret_cast<effect_object *>(o), effect_processor<F>);
}

} // namespace

bool image_connector_is(const object_header *object)
{
    // The lookup compares addresses alone and comes before object_is_live, so a pointer to a
    // destroyed connector is turned away without being read.
    return object &&
           connector_live.count(reinterpret_cast<image_connector *>(const_cast<object_header *>(object))) &&
           object_is_live(object);
}

// If creation fails, *slot becomes null and the image has already been freed. The slot must stay
// at its address while the connector lives, since the connector writes to it when destroyed; a
// connector it named before is not released here.
image_connector *image_connector_create_owned(image_connector **slot, image_record *image)
{
    image_connector *c = image_connector_create(image);
    if (slot) *slot = c;
    if (c) c->owner_slot = slot;
    return c;
}

void image_connector_release_owned(image_connector **slot)
{
    if (!slot || !*slot) return;
    image_connector *c = *slot;
    *slot = nullptr;
    // Both links are cut before the object is freed, so connector_destroyed finds no slot left to
    // write to.
    c->owner_slot = nullptr;
    object_free(&c->header);
}

bool effect_is(const object_header *object)
{
    return class_below(object, EFFECT_TYPE_ID);
}

image_connector *image_connector_create(image_record *image)
{
    object_header *o = object_create(IMAGE_CONNECTOR_TYPE_ID);
    if (!o) {
        // The image is taken over even on failure, so a caller never has to free it after this
        // call.
        image_free(image);
        return nullptr;
    }
    auto *c = reinterpret_cast<image_connector *>(o);
    c->image = image;
    return c;
}

void image_connector_set_image(image_connector *connector, image_record *image)
{
    if (!connector) {
        image_free(image);
        return;
    }
    // Setting the same record again must not free it, because it is about to be stored. The stamp
    // is left alone, so listeners learn of the change only through an announcement.
    if (connector->image != image) image_free(connector->image);
    connector->image = image;
}

void image_connector_announce(image_connector *connector, int32_t stamp)
{
    if (!connector) return;
    // The stamp is set before the call because effect_run compares it, and it is set even when the
    // depth limit stops the listener from being called.
    connector->stamp = stamp;
    if (!connector->listener_function || connector_depth >= CONNECTOR_MAX_DEPTH) return;
    ++connector_depth;
    // The connector is not touched after this call, so a listener may destroy it.
    connector->listener_function(connector->listener_object);
    --connector_depth;
}

void effect_create_common(effect_object *effect, effect_process_fn processor)
{
    // If no image can be had, the connector holds null and effect_run skips the effect.
    image_connector_create_owned(&effect->own_out, image_new(0, 0, IMAGE_RGBA, nullptr));
    effect->image_out = effect->own_out;
    effect->processor = processor;
}

void effect_set_image_in(object_header *object)
{
    if (!effect_is(object)) return;
    auto *e = reinterpret_cast<effect_object *>(object);
    if (!image_connector_is(reinterpret_cast<object_header *>(e->image_in))) return;
    // A connector has room for one listener, so a second effect given the same input takes the
    // place of the first.
    e->image_in->listener_object = object;
    e->image_in->listener_function = e->processor;
    if (e->image_in->never_announces)
        log_printf("warn: %ls.image_in is an image_source's image_out, which never announces a new image: "
                   "the effect is not computed\n",
                   object->cls ? wstring_chars(atom_text(object->cls->name)) : u"effect");
}

void register_image_connector_classes()
{
    build_palette();
    object_add_destroy_hook(connector_destroyed);
    object_add_destroy_hook_for(EFFECT_TYPE_ID, effect_destroyed);

    const int32_t C = IMAGE_CONNECTOR_TYPE_ID;
    register_class_hidden(C, int32_t(sizeof(image_connector)), atom_intern_name("IMAGE_CONNECTOR"),
                          connector_init);
    set_parent_class(C, TYPE_OBJECT);

    const int32_t E = EFFECT_TYPE_ID;
    register_class_hidden(E, int32_t(sizeof(effect_object)), atom_intern_name("EFFECT"), nullptr);
    set_parent_class(E, TYPE_OBJECT);
    // The setter hooks the effect onto its input; storing the field alone would leave the effect
    // without calls.
    register_property("image_in", E, int32_t(offsetof(effect_object, image_in)), C, effect_set_image_in,
                      nullptr);
    register_transient_property("image_out", E, int32_t(offsetof(effect_object, image_out)), C, nullptr,
                                nullptr);
    object_add_clone_hook(E, effect_cloned);

    // Each size must be that of the struct to which the class's compute function casts, or its
    // property fields would lie outside the object.
    struct effect_class {
        int32_t type_id;
        const char *name;
        int32_t size;
        init_callback init;
    };
    const effect_class classes[] = {
        {EFFECT_BLUR_TYPE_ID, "effect_blur", int32_t(sizeof(effect_amount_object)),
         effect_init<compute_blur>},
        {EFFECT_CHROMA_KEY_TYPE_ID, "effect_chroma_key", int32_t(sizeof(effect_chroma_key_object)),
         effect_init<compute_chroma_key>},
        {EFFECT_COLORIZE_TYPE_ID, "effect_colorize", int32_t(sizeof(effect_object)),
         effect_init<compute_colorize>},
        {EFFECT_DECAY_TYPE_ID, "effect_decay", int32_t(sizeof(effect_decay_object)),
         effect_init<compute_decay>},
        {EFFECT_DIFFERENCE_TYPE_ID, "effect_difference", int32_t(sizeof(effect_frames_object)),
         effect_init<compute_difference>},
        {EFFECT_GAMMA_TYPE_ID, "effect_gamma", int32_t(sizeof(effect_gamma_object)),
         effect_init<compute_gamma>},
        {EFFECT_GREYSCALE_TYPE_ID, "effect_greyscale", int32_t(sizeof(effect_object)),
         effect_init<compute_greyscale>},
        {EFFECT_INVERT_TYPE_ID, "effect_invert", int32_t(sizeof(effect_object)), effect_init<compute_invert>},
        {EFFECT_MOTION_TYPE_ID, "effect_motion", int32_t(sizeof(effect_frames_object)),
         effect_init<compute_motion>},
        {EFFECT_RESIZE_TYPE_ID, "effect_resize", int32_t(sizeof(effect_resize_object)),
         effect_init<compute_resize>},
        {EFFECT_SEPIA_TYPE_ID, "effect_sepia", int32_t(sizeof(effect_object)), effect_init<compute_sepia>},
    };
    for (const effect_class &k : classes) {
        register_class(k.type_id, k.size, atom_intern_name(k.name), k.init);
        set_parent_class(k.type_id, E);
    }
    register_property("amount", EFFECT_BLUR_TYPE_ID, int32_t(offsetof(effect_amount_object, amount)),
                      TYPE_INT32, nullptr, 5);
    register_property("blue_begin", EFFECT_CHROMA_KEY_TYPE_ID,
                      int32_t(offsetof(effect_chroma_key_object, blue_begin)), TYPE_UINT32, nullptr, 16u);
    register_property("blue_end", EFFECT_CHROMA_KEY_TYPE_ID,
                      int32_t(offsetof(effect_chroma_key_object, blue_end)), TYPE_UINT32, nullptr, 120u);
    register_property("amount", EFFECT_DECAY_TYPE_ID, int32_t(offsetof(effect_decay_object, amount)),
                      TYPE_REAL32, nullptr, 0.5);
    // Registered for effect_difference alone; effect_motion shares the struct but never reads this
    // field.
    register_property("decay", EFFECT_DIFFERENCE_TYPE_ID, int32_t(offsetof(effect_frames_object, decay)),
                      TYPE_REAL32, nullptr, 0.5);
    register_property("gamma", EFFECT_GAMMA_TYPE_ID, int32_t(offsetof(effect_gamma_object, gamma)),
                      TYPE_REAL32, nullptr, 1.0);
    register_property("width", EFFECT_RESIZE_TYPE_ID, int32_t(offsetof(effect_resize_object, width)),
                      TYPE_INT32, nullptr, 64);
    register_property("height", EFFECT_RESIZE_TYPE_ID, int32_t(offsetof(effect_resize_object, height)),
                      TYPE_INT32, nullptr, 64);
}
