// The image_source class: its natives pop their arguments (last first),
// find the images involved and call the image library. Rectangles are
// top-down (x, y, w, h); the library clips them.
#include "imaging/image_source.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "engine/library/vector_class.h"
#include "engine/machine/vm.h"
#include "platform/os_helpers.h"
#include "imaging/adjust.h"
#include "imaging/barcode.h"
#include "imaging/blit.h"
#include "imaging/colour.h"
#include "imaging/distort.h"
#include "imaging/filter.h"
#include "imaging/generate.h"
#include "imaging/imagefile.h"
#include "imaging/keying.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Type ids used for the liveness-and-type checks below and as argument types when the methods are
// registered.
constexpr int32_t IS = IMAGE_SOURCE_TYPE_ID;
constexpr int32_t IC = IMAGE_CONNECTOR_TYPE_ID;

// The vector do_get_blob answers with, made on its first call.
vector_object *blob_vector;

// The audio engine's reader, and the sound do_wave_draw keeps open with its
// file name.
const image_source_wave_reader *wave_reader;
// Stays open between calls. It is null until a first open succeeds and again after a failed one,
// and wave_name is empty whenever it is null.
void *wave_sound;
std::u16string wave_name;

// Liveness is tested before the type, so a dead object is never asked what it is.
bool is_source(const object_header *o)
{
    return object_is_live(o) && object_is_a(o, IS);
}

// Gives null for anything that is not a live image source. The natives rely on that null instead
// of checking the popped object themselves.
image_source_object *as_source(object_header *o)
{
    return is_source(o) ? reinterpret_cast<image_source_object *>(o) : nullptr;
}

image_source_object *pop_source()
{
    return as_source(vm_pop_object());
}

// Reads through image_out, the public link, and not own_out, so a source linked to another
// connector works on that connector's image. Null covers a missing source, a link that is no
// connector and a connector without an image, so one test in the caller is enough.
image_record *image_of(const image_source_object *s)
{
    if (!s || !image_connector_is(reinterpret_cast<const object_header *>(s->image_out))) return nullptr;
    return s->image_out->image;
}

// Width and height are plain copies that image_source_get_pixel and native_auto use as bounds.
// They do not follow the image by themselves, so the operations here that replace or resize it
// must call this afterwards. Without an image both become 0.
void sync_size(image_source_object *s)
{
    image_record *image = image_of(s);
    s->width = image ? image->width : 0;
    s->height = image ? image->height : 0;
}

// A non-null image_of also proves that image_out is a valid connector, which makes the write
// through it legal.
void restamp(image_source_object *s)
{
    if (image_of(s)) s->image_out->stamp = clock_ms();
}

struct rect {
    int32_t x, y, w, h;
};

// Arguments come off the stack in reverse, so h is first and x last. Separate statements fix that
// order.
rect pop_rect()
{
    rect r;
    r.h = vm_pop_int32();
    r.w = vm_pop_int32();
    r.y = vm_pop_int32();
    r.x = vm_pop_int32();
    return r;
}

// self, rect, target, dx, dy: popped from dy back to self.
struct region {
    image_record *source;
    rect r;
    image_record *target;
    int32_t dx, dy;
    bool ok() const { return source && target; }
};

// Pops all eight arguments before anything is tested. A missing image therefore still leaves the
// stack balanced, and the caller finds out through ok().
region pop_region()
{
    region g;
    g.dy = vm_pop_int32();
    g.dx = vm_pop_int32();
    g.target = image_of(pop_source());
    g.r = pop_rect();
    g.source = image_of(pop_source());
    return g;
}

// --- Filename ---

void set_filename_native(object_header *o)
{
    image_source_set_filename(o);
}

// --- Keys, filters, size ---

void native_chroma_key()
{
    // Declarators separated by commas are initialised left to right, so the pops run in the
    // written order: d is the last script argument and a the first after self. The other natives
    // depend on the same rule.
    float d = vm_pop_real32(), c = vm_pop_real32(), b = vm_pop_real32(), a = vm_pop_real32();
    image_record *image = image_of(pop_source());
    if (!image) return;
    // Zeros ask for defaults, one pair at a time and only when both values of the pair are 0.
    // Arguments (0, 0, 0.2, 0.5) become (0.6, 0.7, 0.2, 0.5), while (0, 0.5) as the first pair is
    // kept as given.
    if (a == 0 && b == 0) {
        a = 0.6f;
        b = 0.7f;
    }
    if (c == 0 && d == 0) {
        c = 0.1f;
        d = 0.9f;
    }
    image_chroma_key(image, a, b, c, d);
}

void native_blue_key()
{
    float e = vm_pop_real32(), d = vm_pop_real32(), c = vm_pop_real32(), b = vm_pop_real32(),
          a = vm_pop_real32();
    image_record *image = image_of(pop_source());
    if (!image) return;
    // The bit pattern gives one exact float, about 0.666666, with no rounding from a decimal
    // literal.
    if (a == 0) a = std::bit_cast<float>(0x3F2AAA9Fu);
    // Only b and c are tested, but all four values are replaced, so a d or e passed along with two
    // zeros is dropped: (0, 0, 5, 5) becomes (0.1, 1.9, 1, 1).
    if (b == 0 && c == 0) {
        b = 0.1f;
        c = 1.9f;
        d = 1.0f;
        e = 1.0f;
    }
    image_blue_key(image, a, b, c, d, e);
}

void native_blue_key_fast()
{
    // The script passes end before begin, while the library call takes begin first. The defaults
    // apply only when both are 0, so a single 0 is used as it stands.
    int32_t begin = vm_pop_int32(), end = vm_pop_int32();
    image_record *image = image_of(pop_source());
    if (!image) return;
    if (end == 0 && begin == 0) {
        end = 120;
        begin = 16;
    }
    image_blue_key_fast(image, begin, end);
}

void native_gaussian()
{
    int32_t radius = vm_pop_int32();
    if (image_record *image = image_of(pop_source())) image_gaussian(image, radius);
}

void native_resize()
{
    // The source object is kept, not just its image, because its size properties must be read
    // again afterwards. They are taken from the image and not from w and h, so they match what the
    // image really holds.
    int32_t h = vm_pop_int32(), w = vm_pop_int32();
    image_source_object *s = pop_source();
    if (image_record *image = image_of(s)) {
        image_resize(image, w, h);
        sync_size(s);
    }
}

void native_save()
{
    float quality = vm_pop_real32();
    vm_string_arg path = vm_pop_string();
    image_record *image = image_of(pop_source());
    if (image && path) image_save(wstring_chars(path), image, quality);
}

void native_convert_format()
{
    vm_pop_int32(); // a second format word, unused by the conversion
    int32_t format = vm_pop_int32();
    image_source_object *s = pop_source();
    if (image_record *image = image_of(s)) {
        image_convert_format(image, format);
        // The connector still points to the same image_record after the conversion, so the stamp
        // is what shows that its content changed.
        restamp(s);
    }
}

void native_new()
{
    vm_pop_int32(); // ignored
    int32_t format = vm_pop_int32(), h = vm_pop_int32(), w = vm_pop_int32();
    image_source_object *s = pop_source();
    // Tests the connector and not the image, because a source that has no image yet must be able
    // to get its first one here.
    if (!s || !image_connector_is(reinterpret_cast<object_header *>(s->image_out))) return;
    image_connector_set_image(s->image_out, image_new(w, h, format, nullptr));
    sync_size(s);
}

void native_copy()
{
    // The source to copy from is the last argument, so it is popped before self.
    image_source_object *from = pop_source();
    image_source_object *s = pop_source();
    image_record *source = image_of(from);
    if (!s || !source || !image_connector_is(reinterpret_cast<object_header *>(s->image_out))) return;
    // An empty target first gets an image of the source's size and format, since image_assign
    // needs a record to write into. An existing record is reused.
    if (!s->image_out->image)
        image_connector_set_image(s->image_out,
                                  image_new(source->width, source->height, source->format, nullptr));
    // The image is looked up again because it may have been created just above, and that creation
    // can have given null.
    if (image_record *image = image_of(s)) image_assign(image, source);
    sync_size(s);
}

void native_crop()
{
    // As with native_resize, the size properties are refreshed from the image, since the rectangle
    // actually kept can be smaller than the one asked for.
    rect r = pop_rect();
    image_source_object *s = pop_source();
    if (image_record *image = image_of(s)) {
        image_crop(image, r.x, r.y, r.w, r.h);
        sync_size(s);
    }
}

// --- Region operations ---

void native_blt()
{
    int32_t mode = vm_pop_int32();
    region g = pop_region();
    if (g.ok()) image_blt(g.source, g.r.x, g.r.y, g.r.w, g.r.h, g.target, g.dx, g.dy, mode);
}

void native_kernel()
{
    // The script order is region, divisor, then nine weights. Filling from index 8 down to 0 puts
    // the first weight in k[0]. With the eight region arguments this makes 8 + 1 + 9 = 18, the
    // count given at registration.
    int32_t k[9];
    for (int i = 8; i >= 0; --i) k[i] = vm_pop_int32();
    int32_t divisor = vm_pop_int32();
    region g = pop_region();
    if (g.ok()) image_kernel(g.source, g.r.x, g.r.y, g.r.w, g.r.h, g.target, g.dx, g.dy, divisor, k);
}

void native_brightness_contrast()
{
    // Filled from the end so that v[0] is the argument right after dy. The five values are handed
    // to the library in script order.
    int32_t v[5];
    for (int i = 4; i >= 0; --i) v[i] = vm_pop_int32();
    region g = pop_region();
    if (g.ok())
        image_brightness_contrast(g.source, g.r.x, g.r.y, g.r.w, g.r.h, g.target, g.dx, g.dy, v[0], v[1],
                                  v[2], v[3], v[4]);
}

// Region operations with one int32 or none after the destination.
typedef void (*region_int_fn)(const image_record *, int32_t, int32_t, int32_t, int32_t, image_record *,
                              int32_t, int32_t, int32_t);
typedef void (*region_fn)(const image_record *, int32_t, int32_t, int32_t, int32_t, image_record *, int32_t,
                          int32_t);

// The library function is a template argument because a native takes no parameters: each
// instantiation is a plain function that can be registered under its own name. F must match
// region_int_fn exactly, with the extra value last.
template <region_int_fn F>
void native_region_int()
{
    int32_t v = vm_pop_int32();
    region g = pop_region();
    if (g.ok()) F(g.source, g.r.x, g.r.y, g.r.w, g.r.h, g.target, g.dx, g.dy, v);
}

// The same scheme for operations that need nothing beyond the region.
template <region_fn F>
void native_region()
{
    region g = pop_region();
    if (g.ok()) F(g.source, g.r.x, g.r.y, g.r.w, g.r.h, g.target, g.dx, g.dy);
}

void native_rotate_zoom()
{
    // In script order dw, dh, angle and zoom follow dy. The two sizes are integers and the last
    // two are reals, so each needs the pop of its own type.
    float zoom = vm_pop_real32(), angle = vm_pop_real32();
    int32_t dh = vm_pop_int32(), dw = vm_pop_int32();
    region g = pop_region();
    if (g.ok())
        image_rotate_zoom(g.source, g.r.x, g.r.y, g.r.w, g.r.h, g.target, g.dx, g.dy, dw, dh, angle, zoom);
}

void native_hsl()
{
    int32_t l = vm_pop_int32(), s = vm_pop_int32(), h = vm_pop_int32();
    region g = pop_region();
    if (g.ok()) image_hsl(g.source, g.r.x, g.r.y, g.r.w, g.r.h, g.target, g.dx, g.dy, h, s, l);
}

void native_tint()
{
    // The script gives amount before colour, so colour comes off first; the library call keeps the
    // script's order.
    uint32_t colour = vm_pop_uint32();
    int32_t amount = vm_pop_int32();
    region g = pop_region();
    if (g.ok()) image_tint(g.source, g.r.x, g.r.y, g.r.w, g.r.h, g.target, g.dx, g.dy, amount, colour);
}

void native_blt_channel()
{
    // pop_region does not fit here: the source channel stands between the rectangle and the
    // target, so the pieces are popped one by one. The order from the script is self, rectangle,
    // source channel, target, dx, dy, target channel.
    int32_t target_channel = vm_pop_int32(), dy = vm_pop_int32(), dx = vm_pop_int32();
    image_record *target = image_of(pop_source());
    int32_t source_channel = vm_pop_int32();
    rect r = pop_rect();
    image_record *source = image_of(pop_source());
    if (source && target)
        image_blt_channel(source, r.x, r.y, r.w, r.h, source_channel, target, dx, dy, target_channel);
}

void native_blt_alpha()
{
    // The region comes first in the script, followed by mode, mask, mx, my and channel. The mask
    // has to be popped between integers, and it is tested along with the two region images because
    // all three are needed.
    int32_t channel = vm_pop_int32(), my = vm_pop_int32(), mx = vm_pop_int32();
    image_record *mask = image_of(pop_source());
    int32_t mode = vm_pop_int32();
    region g = pop_region();
    if (g.ok() && mask)
        image_blt_alpha(g.source, g.r.x, g.r.y, g.r.w, g.r.h, g.target, g.dx, g.dy, mode, mask, mx, my,
                        channel);
}

// --- Whole-image operations ---

void native_picker()
{
    uint32_t colour = vm_pop_uint32();
    rect r = pop_rect();
    if (image_record *image = image_of(pop_source())) image_picker(image, r.x, r.y, r.w, r.h, colour);
}

void native_get_pixel()
{
    // x and y are popped in their own statement because self lies below them. C++ does not fix the
    // order in which the arguments of one call are evaluated, so the three pops could not share
    // the call.
    int32_t y = vm_pop_int32(), x = vm_pop_int32();
    vm_push_uint32(image_source_get_pixel(pop_source(), x, y));
}

void native_find_color()
{
    uint32_t colour = vm_pop_uint32();
    rect r = pop_rect();
    image_record *image = image_of(pop_source());
    // Both start at 0, so without an image the script still gets its two results, 0 and 0.
    int32_t column = 0, row = 0;
    if (image) image_find_color(image, r.x, r.y, r.w, r.h, colour, &column, &row);
    // The first result packs both coordinates and the second is the row alone. Column 5 in row 2
    // gives 2 * 65536 + 5 = 131077, then 2.
    vm_push_int32(row * 65536 + column);
    vm_push_int32(row);
}

// Retinex over the pixels as the size properties describe them, never
// more than the image holds.
void native_auto()
{
    image_source_object *s = pop_source();
    image_record *image = image_of(s);
    // The 3 passed below is the number of bytes per pixel, which holds only for this format; other
    // images are left unchanged.
    if (!image || image->format != IMAGE_RGB) return;
    const int32_t w = std::min(s->width, image->width), h = std::min(s->height, image->height);
    if (w > 0 && h > 0) image_auto_retinex(image->pixels, w, h, 3);
}

void native_red_eye()
{
    int32_t y = vm_pop_int32(), x = vm_pop_int32();
    if (image_record *image = image_of(pop_source())) image_red_eye(image, x, y);
}

void native_fill_color()
{
    uint32_t colour = vm_pop_uint32();
    // The four values are declared unsigned to the script and turned into signed ones for the
    // library, so 0xFFFFFFFF arrives as -1.
    uint32_t d = vm_pop_uint32(), c = vm_pop_uint32(), b = vm_pop_uint32(), a = vm_pop_uint32();
    if (image_record *image = image_of(pop_source()))
        image_fill_color(image, int32_t(a), int32_t(b), int32_t(c), int32_t(d), colour);
}

void native_normalize()
{
    uint8_t wrap = vm_pop_uint8();
    // The second image lies on top of self, so it is popped first. Swapping these two lines would
    // change the wrong image.
    image_record *other = image_of(pop_source());
    image_record *image = image_of(pop_source());
    if (image && other) image_normalize(image, other, wrap);
}

void native_cell()
{
    uint8_t wrap = vm_pop_uint8();
    uint32_t seed = vm_pop_uint32(), count = vm_pop_uint32();
    if (image_record *image = image_of(pop_source())) image_cell(image, count, seed, wrap);
}

typedef void (*splatter_fn)(image_record *, const image_record *, const image_record *, const image_record *,
                            const image_record *, const image_record *, uint32_t, uint32_t, uint32_t,
                            uint32_t);

// One native for both splatter functions. Only the image drawn into is required: a map source
// without an image reaches F as a null pointer, so F has to accept null maps.
template <splatter_fn F>
void native_splatter()
{
    uint32_t tint = vm_pop_uint32(), seed = vm_pop_uint32(), jitter = vm_pop_uint32(), grid = vm_pop_uint32();
    image_record *maps[5];
    // The maps are popped last first, so maps[0] is the first one after self.
    for (int i = 4; i >= 0; --i) maps[i] = image_of(pop_source());
    if (image_record *image = image_of(pop_source()))
        F(image, maps[0], maps[1], maps[2], maps[3], maps[4], grid, jitter, seed, tint);
}

void native_points()
{
    uint32_t seed = vm_pop_uint32(), count = vm_pop_uint32();
    if (image_record *image = image_of(pop_source())) image_points(image, count, seed);
}

void native_brick()
{
    // The script passes courses, then bricks.
    uint32_t bricks = vm_pop_uint32(), courses = vm_pop_uint32();
    if (image_record *image = image_of(pop_source())) image_brick(image, courses, bricks);
}

void native_box_blur_tile()
{
    uint32_t radius = vm_pop_uint32();
    if (image_record *image = image_of(pop_source())) image_box_blur_tile(image, int32_t(radius));
}

void native_inset_tile()
{
    uint32_t n = vm_pop_uint32();
    image_record *other = image_of(pop_source());
    image_record *image = image_of(pop_source());
    // Two different sources can be linked to one connector and so share an image. The pointers are
    // compared to keep the operation from reading and writing the same record.
    if (image && other && image != other) image_inset_tile(image, other, int32_t(n));
}

void native_box_blur()
{
    int32_t radius = vm_pop_int32();
    if (image_record *image = image_of(pop_source())) image_box_blur_by_depth(image, radius);
}

void native_noise()
{
    // The script order is seed, columns, rows, the same as in the library call.
    int32_t rows = vm_pop_int32(), columns = vm_pop_int32(), seed = vm_pop_int32();
    if (image_record *image = image_of(pop_source())) image_noise(image, seed, columns, rows);
}

void native_distort()
{
    // Each map is followed by its channel in the script, so popping alternates between uint8 and
    // object. The destination comes after the rectangle here, unlike in native_distort2, where it
    // comes before it.
    int32_t divisor = vm_pop_int32();
    uint8_t channel_y = vm_pop_uint8();
    image_record *map_y = image_of(pop_source());
    uint8_t channel_x = vm_pop_uint8();
    image_record *map_x = image_of(pop_source());
    image_record *destination = image_of(pop_source());
    rect r = pop_rect();
    image_record *image = image_of(pop_source());
    if (image && destination && map_x && map_y)
        image_distort(image, r.x, r.y, r.w, r.h, destination, map_x, channel_x, map_y, channel_y, divisor);
}

typedef void (*distort2_fn)(const image_record *, image_record *, int32_t, int32_t, int32_t, int32_t,
                            const image_record *, int32_t, int32_t, int32_t, const image_record *, int32_t,
                            int32_t, int32_t, int32_t);

template <distort2_fn F>
void native_distort2()
{
    // The script order is self, destination, rectangle, then map, x, y and channel for each of the
    // two maps, then amount: 1 + 1 + 4 + 4 + 4 + 1 = 15 arguments.
    int32_t amount = vm_pop_int32();
    uint8_t channel2 = vm_pop_uint8();
    int32_t m2y = vm_pop_int32(), m2x = vm_pop_int32();
    image_record *map2 = image_of(pop_source());
    uint8_t channel1 = vm_pop_uint8();
    int32_t m1y = vm_pop_int32(), m1x = vm_pop_int32();
    image_record *map1 = image_of(pop_source());
    rect r = pop_rect();
    image_record *destination = image_of(pop_source());
    image_record *image = image_of(pop_source());
    if (image && destination && map1 && map2)
        F(image, destination, r.x, r.y, r.w, r.h, map1, m1x, m1y, channel1, map2, m2x, m2y, channel2, amount);
}

void native_get_format()
{
    image_record *image = image_of(pop_source());
    // A result is pushed even without an image, because the method is registered with one return
    // value.
    vm_push_int32(image ? image->format : 0);
}

void native_get_type()
{
    image_record *image = image_of(pop_source());
    vm_push_int32(image ? image->type : 0);
}

void native_wave_draw()
{
    // The script passes scale as an integer; it becomes a float so that the division in
    // image_source_wave_draw is not an integer one.
    float scale = float(vm_pop_int32());
    int32_t height = vm_pop_int32(), columns = vm_pop_int32(), y = vm_pop_int32(), x = vm_pop_int32();
    int32_t end = vm_pop_int32(), start = vm_pop_int32();
    vm_string_arg file = vm_pop_string();
    image_source_wave_draw(pop_source(), file, start, end, x, y, columns, height, scale);
}

// --- Connector methods ---

image_connector *pop_connector()
{
    // Gives null for anything else, and the functions called with the result test for it.
    object_header *o = vm_pop_object();
    return image_connector_is(o) ? reinterpret_cast<image_connector *>(o) : nullptr;
}

void native_average_color()
{
    rect r = pop_rect();
    vm_push_uint32(image_connector_average_color(pop_connector(), r.x, r.y, r.w, r.h));
}

void native_get_blob()
{
    int32_t tolerance = vm_pop_int32(), saturation = vm_pop_int32();
    uint32_t target = vm_pop_uint32();
    image_connector *c = pop_connector();
    vec3 v = image_connector_blob(c, target, saturation, tolerance);
    // One vector serves all calls, so a script that keeps the result sees it change at the next
    // call. It is created again when it has been destroyed.
    if (!blob_vector || !object_is_live(&blob_vector->header))
        blob_vector = reinterpret_cast<vector_object *>(object_create(VECTOR_TYPE_ID));
    if (blob_vector) blob_vector->value = v;
    vm_push_object(blob_vector ? &blob_vector->header : nullptr);
}

void native_get_barcode()
{
    // A missing connector is passed on as a null image, so the method pushes a result in that case
    // too.
    image_connector *c = pop_connector();
    std::u16string text = barcode_read(c ? c->image : nullptr);
    // Nothing else holds it: the popping code's hold is its reference.
    vm_push_string(wstring_append_wide_n(wstring_new(), text.data(), int32_t(text.size())));
}

// --- Lifecycle ---

void source_create(object_header *o)
{
    auto *s = reinterpret_cast<image_source_object *>(o);
    image_connector_create_owned(&s->own_out, nullptr);
    // Loads and edits change the image in place and only set its stamp.
    if (s->own_out) s->own_out->never_announces = true;
    // own_out is the connector this object must release. image_out is the property others read; it
    // starts as the same connector but can later point elsewhere.
    s->image_out = s->own_out;
}

// A copy keeps its own connector, holding a copy of the image.
void source_cloned(object_header *original, object_header *copy)
{
    auto *s = reinterpret_cast<image_source_object *>(copy);
    // The copy must not stay linked to the original's connector, or edits to one would show in the
    // other.
    s->image_out = s->own_out;
    if (s->own_out) {
        // Read through the original's image_out, so the copy gets the image the original was
        // showing, even one from a connector it does not own.
        image_record *image = image_of(as_source(original));
        image_connector_set_image(s->own_out, image ? image_clone(image) : nullptr);
    }
    sync_size(s);
}

// Runs for vectors and for image sources. A vector can only match the first test, since object_as
// gives null for it; a source goes on to give up its connector.
void source_destroyed(object_header *o)
{
    if (o == reinterpret_cast<object_header *>(blob_vector)) blob_vector = nullptr;
    auto *s = object_as<image_source_object>(o, IS);
    if (!s) return;
    // Cleared before the release so that it does not keep pointing to a connector that is gone.
    s->image_out = nullptr;
    image_connector_release_owned(&s->own_out);
}

// The blob grid's cell, 0 outside.
struct blob_grid {
    int32_t W, H;
    std::vector<uint8_t> cells;
    // i is the row and j the column. Out-of-range reads give 0, which lets neighbours be read at
    // the border without separate tests.
    int32_t at(int32_t i, int32_t j) const
    {
        return (i >= 0 && i < H && j >= 0 && j < W) ? cells[size_t(i) * size_t(W) + size_t(j)] : 0;
    }
    // Does no range check, so callers must keep i and j inside the grid.
    uint8_t &cell(int32_t i, int32_t j) { return cells[size_t(i) * size_t(W) + size_t(j)]; }
};

} // namespace

// Adds the live and type test that image_of leaves to its callers, since a pointer coming from
// outside has not been through pop_source.
image_record *image_source_image(const image_source_object *source)
{
    return is_source(reinterpret_cast<const object_header *>(source)) ? image_of(source) : nullptr;
}

void image_source_set_filename(object_header *object)
{
    image_source_object *s = as_source(object);
    if (!s) return;
    // The size and the old image go first, so every early return below leaves an empty source and
    // not the previous file's picture.
    s->width = 0;
    s->height = 0;
    if (!image_connector_is(reinterpret_cast<object_header *>(s->image_out))) return;
    image_connector_set_image(s->image_out, nullptr);
    if (wstring_is_empty(s->filename)) return;
    char16_t path[IMAGE_PATH_CAPACITY];
    const int32_t n = wstring_length(s->filename);
    // A name that fills the buffer is refused because the terminator needs one more element.
    if (n >= IMAGE_PATH_CAPACITY) return;
    std::memcpy(path, wstring_chars(s->filename), size_t(n) * sizeof(char16_t));
    // Only the n characters were copied, so the terminator has to be written here.
    path[n] = 0;
    image_connector_set_image(s->image_out, image_load(path));
    // Set directly and not through restamp, which skips a source without an image: a failed load
    // changes the content too.
    s->image_out->stamp = clock_ms();
    sync_size(s);
    // The loader found the ".tsm" variant: the property names that file.
    if (std::u16string(path) != std::u16string(wstring_chars(s->filename), size_t(n))) {
        // The new string is made before the old one is let go, so when it cannot be made the
        // property keeps its former name. The count of 1 is the property's own hold.
        wstring *found = wstring_from_wide(path);
        if (found) {
            found->refcount = 1;
            vm_string_unref(s->filename);
            s->filename = found;
        }
    }
}

// Checks against both the size properties and the image, because another source sharing the
// connector may have resized the image without updating this one's properties. Any miss gives 0.
uint32_t image_source_get_pixel(const image_source_object *source, int32_t x, int32_t y)
{
    image_record *image = image_source_image(source);
    if (!image_has_pixels(image) || x < 0 || y < 0 || x >= source->width || y >= source->height ||
        x >= image->width || y >= image->height)
        return 0;
    const uint8_t *p = image_pixel(image, x, y);
    switch (image->bytes_per_pixel) {
        // A single channel goes into the lowest byte, so 200 gives 0x000000C8. Three bytes 10, 20,
        // 30 give 0x0A141EFF, with the lowest byte filled in as 255.
        case 1: return p[0];
        case 3: return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | 255u;
        case 4: return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        default: return 0;
    }
}

uint32_t image_connector_average_color(const image_connector *connector, int32_t x, int32_t y, int32_t w,
                                       int32_t h)
{
    if (!connector || w <= 0 || h <= 0) return 0;
    const image_record *image = connector->image;
    if (!image_rect_clip(image, &x, &y, &w, &h)) return 0;
    const int32_t bpp = image->bytes_per_pixel;
    // 64 bits are needed: a 5000 by 5000 area of 255 sums to 6,375,000,000, more than a uint32
    // holds.
    uint64_t sum[4] = {0, 0, 0, 0};
    for (int32_t row = 0; row < h; ++row) {
        const uint8_t *p = image_pixel(image, x, y + row);
        for (int32_t col = 0; col < w; ++col, p += bpp) {
            if (bpp == 1)
                sum[3] += p[0];
            else
                for (int32_t c = 0; c < bpp; ++c) sum[c] += p[c];
        }
    }
    // Taken after the clipping, so the parts of the rectangle outside the image do not pull the
    // average down.
    const uint64_t n = uint64_t(w) * uint64_t(h);
    uint32_t out = 0;
    // The shifts are 24, 16, 8 and 0. A one-byte image fills only the lowest byte, through sum[3];
    // a three-byte image leaves that byte at 0.
    for (int c = 0; c < 4; ++c) out |= uint32_t(sum[c] / n) << (24 - 8 * c);
    return out;
}

// Looks for the patch closest to the target colour on a grid of 8 by 8 pixel cells: cells are
// marked by hue and saturation, small gaps are closed, cells deep inside a patch are grown, and
// the centre is weighted around the highest cell. x and y are in pixels, z is that cell's value.
// Without an image the result is all zeros.
vec3 image_connector_blob(const image_connector *connector, uint32_t target, int32_t saturation,
                          int32_t tolerance)
{
    vec3 out = {0, 0, 0};
    const image_record *image = connector ? connector->image : nullptr;
    if (!image) return out;
    double th, ts, tl;
    // The colour has its channels in the three upper bytes; the lowest byte is ignored. Scaling to
    // 0..1 matches the cell averages computed below.
    rgb_to_hsl(((target >> 24) & 255) / 255.0, ((target >> 16) & 255) / 255.0, ((target >> 8) & 255) / 255.0,
               &th, &ts, &tl);
    blob_grid g;
    // Whole cells only: an image 100 pixels wide has 12 columns, and its last 4 pixels are not
    // looked at.
    g.W = image->width / 8;
    g.H = image->height / 8;
    g.cells.assign(size_t(g.W) * size_t(g.H), 0);
    const int32_t bpp = image->bytes_per_pixel;
    if (image_has_pixels(image) && (bpp == 3 || bpp == 4))
        for (int32_t i = 0; i < g.H; ++i)
            for (int32_t j = 0; j < g.W; ++j) {
                uint32_t sum[3] = {0, 0, 0};
                for (int32_t row = 8 * i; row < 8 * i + 8; ++row) {
                    const uint8_t *p = image->pixels + (ptrdiff_t(row) * image->width + 8 * j) * bpp;
                    for (int32_t k = 0; k < 8; ++k, p += bpp)
                        for (int c = 0; c < 3; ++c) sum[c] += p[c];
                }
                double h, s, l;
                // A cell has 64 pixels of up to 255 per channel, so dividing by 64 * 255 averages
                // and scales to 0..1 in one step.
                rgb_to_hsl(sum[0] / (64.0 * 255.0), sum[1] / (64.0 * 255.0), sum[2] / (64.0 * 255.0), &h, &s,
                           &l);
                // saturation and tolerance use a 0..255 scale: a tolerance of 51 accepts hues less
                // than 0.2 apart. The comparison is strict, so a tolerance of 0 marks nothing.
                // Lightness plays no part.
                g.cell(i, j) = s > saturation / 255.0 && std::fabs(h - th) < tolerance / 255.0;
            }
    // Closes gaps. With the cell in row i - 1 set, two of the other three neighbours are enough;
    // with it empty, 1 is subtracted and all three are needed, since 2 - 1 is not above 1. Cells
    // filled here count as neighbours for those visited later.
    for (int32_t i = 1; i <= g.H - 2; ++i)
        for (int32_t j = 1; j <= g.W - 2; ++j)
            if (!g.at(i, j) && (g.at(i + 1, j) != 0) + (g.at(i, j - 1) != 0) + (g.at(i, j + 1) != 0) -
                                       (g.at(i - 1, j) == 0) >
                                   1)
                g.cell(i, j) = 1;
    // If no cell grows, the position stays at 0, 0 and the sums below use the corner cell, with 0
    // for the neighbours outside.
    int32_t best = 0, bg = 0, bh = 0;
    for (int round = 0; round < 4; ++round)
        for (int32_t i = 1; i <= g.H - 2; ++i)
            for (int32_t j = 1; j <= g.W - 2; ++j) {
                if (!g.at(i, j) || !g.at(i - 1, j) || !g.at(i + 1, j) || !g.at(i, j - 1) || !g.at(i, j + 1))
                    continue;
                // Only cells with four set neighbours grow, so values rise towards the middle of a
                // patch. The grid changes in place: with all cells at 1, the first becomes ((1 +
                // 1) >> 1) + 1 = 2. One round can at most triple the highest value, so four rounds
                // stay within 81 and fit a uint8.
                uint8_t v = uint8_t(((g.at(i, j - 1) + g.at(i, j + 1)) >> 1) + g.at(i, j));
                g.cell(i, j) = v;
                // Strictly greater, so among equal cells the first one reached keeps the position.
                if (v > best) {
                    best = v;
                    bg = j;
                    bh = i;
                }
            }
    // up is row bh + 1 and down is row bh - 1. The weights below use the same pairing, so the
    // names do not affect the result.
    const int32_t t = g.at(bh, bg), up = g.at(bh + 1, bg), down = g.at(bh - 1, bg);
    const int32_t left = g.at(bh, bg - 1), right = g.at(bh, bg + 1);
    const int32_t v = left + right + t + up + down;
    double x8 = 0, y8 = 0;
    // Avoids dividing by zero when the cell and its neighbours are all empty.
    if (v > 0) {
        // Weighted mean of the row numbers, times 8 for pixels. With bh = 5, left = right = 2, t =
        // 4, up = 3 and down = 1, v is 12 and the result is 8 * (40 + 18 + 4) / 12, about 41.3.
        y8 = 8.0 * double(bh * (left + right + t) + up * (bh + 1) + down * (bh - 1)) / v;
        x8 = 8.0 * double(bg * (up + down + t) + right * (bg + 1) + left * (bg - 1)) / v;
    }
    out.x = float(x8);
    // Turned to count from the bottom: 41.3 in an image 240 high gives 198.7. When v is 0 this is
    // the full height, and z is 0.
    out.y = float(image->height - y8);
    out.z = float(t);
    return out;
}

// The kept sound is opened again only when the name changes. At most the
// samples the sound holds past the start are read, so a large end cannot
// ask for more memory than the file has.
void image_source_set_wave_reader(const image_source_wave_reader *reader)
{
    // Only the pointer is kept, so the reader must outlive its use here. Null turns waveform
    // drawing off.
    wave_reader = reader;
}

void image_source_wave_draw(image_source_object *source, const wstring *file, int32_t start, int32_t end,
                            int32_t x, int32_t y, int32_t columns, int32_t height, float scale)
{
    const image_source_wave_reader *r = wave_reader;
    if (end < start || !file || !r || !r->ready()) return;
    std::u16string name(wstring_chars(file), size_t(wstring_length(file)));
    if (!wave_sound || name != wave_name) {
        if (wave_sound) r->close(wave_sound);
        // Cleared before opening, so a failed open leaves no name behind and the next call tries
        // again.
        wave_name.clear();
        wave_sound = r->open(name.c_str());
        if (!wave_sound) return;
        wave_name = name;
    }
    image_record *image = image_source_image(source);
    // Four bytes are written per pixel below, so only this format can be drawn into.
    if (!image_has_pixels(image) || image->format != IMAGE_RGBA || columns <= 0 || height <= 0) return;
    uint32_t ms = 0, frames = 0, bytes = 0;
    int32_t channels = 0, bits = 0;
    // ms is a divisor on the next line, and the samples are read as int16_t, so other sample sizes
    // are refused.
    if (!r->describe(wave_sound, &ms, &frames, &bytes, &channels, &bits) || ms == 0 || frames == 0 ||
        bits != 16)
        return;
    // Frames per millisecond, to turn the start and end times into positions. 48000 frames in 1000
    // ms give 48, so start 500 becomes frame 24000, and end 1000 gives n = 24000.
    const double d = double(frames) / double(ms);
    const int64_t s0 = image_trunc(d * start);
    if (s0 < 0 || s0 >= int64_t(frames)) return;
    int64_t n = image_trunc(d * end - double(s0));
    // Counts 16-bit values over all channels. A stereo file of 192000 bytes read from frame 24000
    // has (192000 - 96000) / 2 = 48000 left.
    const int64_t available = (int64_t(bytes) - s0 * channels * 2) / 2;
    n = std::clamp<int64_t>(n, 0, available);
    std::vector<int16_t> samples(static_cast<size_t>(n));
    uint32_t got = n > 0 ? r->read(wave_sound, uint32_t(s0), samples.data(), uint32_t(n * 2)) : 0;
    // The reader may deliver less than asked. Shrinking the buffer to what arrived keeps zeros
    // that were never read out of the drawing.
    samples.resize(got / 2);
    n = int64_t(samples.size());

    // Samples per column: 24000 over 300 columns are 80 each. With fewer samples than columns the
    // step is below 1, and some columns get none.
    const float step = float(n) / float(columns);
    const int32_t half = height / 2;
    float t = 0;
    // Tests each pixel against the image, so a waveform box that hangs over an edge is cut off
    // there.
    auto put = [&](int32_t column, int32_t row, bool bar) {
        if (column < 0 || column >= image->width || row < 0 || row >= image->height) return;
        uint8_t *p = image->pixels + (ptrdiff_t(row) * image->width + column) * 4;
        const uint8_t bar_px[4] = {0, 0, 255, 255}, blank[4] = {255, 255, 255, 0};
        std::memcpy(p, bar ? bar_px : blank, 4);
    };
    for (int32_t i = 0; i < columns; ++i, t += step) {
        // Adding step in float can drift past the end, so the upper bound is held at n.
        int64_t from = image_trunc(t), to = std::min<int64_t>(image_trunc(t + step), n);
        int32_t lo = height, hi = height; // a column without samples stays blank
        if (from < to) {
            // Both start outside the int16 range, so the first sample replaces each of them.
            int32_t mn = 128000, mx = -128000;
            for (int64_t k = std::max<int64_t>(from, 0); k < to; ++k) {
                mn = std::min<int32_t>(mn, samples[size_t(k)]);
                mx = std::max<int32_t>(mx, samples[size_t(k)]);
            }
            // Scales to half the height, then moves the zero level to the middle row. With height
            // 100 and scale 32768, samples from -16384 to 16384 give -25 and 25, so rows 25 to 74
            // are filled. The sum is made in 64 bits so that a huge value cannot overflow before
            // the clamp.
            lo = image_trunc(double(mn) * half / scale);
            hi = image_trunc(double(mx) * half / scale);
            lo = lo == INT32_MIN ? 0 : std::clamp<int64_t>(int64_t(lo) + half, 0, height);
            hi = hi == INT32_MIN ? 0 : std::clamp<int64_t>(int64_t(hi) + half, 0, height);
            // A constant signal has equal bounds and would vanish; silence thus becomes a line one
            // pixel thick in the middle row.
            if (lo == hi && hi < height) ++hi;
            hi = std::max(hi, lo);
        }
        // Every row of the column is written, bar or blank, which erases an earlier waveform in
        // the same box. The loop's r is a row and hides the reader of that name.
        for (int32_t r = 0; r < height; ++r) put(x + i, y + r, r >= lo && r < hi);
    }
}

// The type is registered first, since the hooks, properties and methods all refer to its id.
void register_image_source_class()
{
    register_class(IS, int32_t(sizeof(image_source_object)), atom_intern_name("image_source"), source_create);
    set_parent_class(IS, TYPE_OBJECT);
    // The shared blob vector, and image sources.
    object_add_destroy_hook_for(VECTOR_TYPE_ID, source_destroyed);
    object_add_destroy_hook_for(IS, source_destroyed);
    object_add_clone_hook(IS, source_cloned);
    // The only property here with a setter: assigning it runs image_source_set_filename, which
    // loads the image.
    register_property("filename", IS, int32_t(offsetof(image_source_object, filename)), TYPE_STRING,
                      set_filename_native, nullptr);
    register_transient_property("width", IS, int32_t(offsetof(image_source_object, width)), TYPE_INT32,
                                nullptr, 0);
    register_transient_property("height", IS, int32_t(offsetof(image_source_object, height)), TYPE_INT32,
                                nullptr, 0);
    register_transient_property("image_out", IS, int32_t(offsetof(image_source_object, image_out)), IC,
                                nullptr, nullptr);

    // Short names for the tables below. Each entry gives the number of results and their types,
    // then the number of arguments and their types in script order, self first. Counts and types
    // must agree with the pops in the native, which run in the opposite order.
    const int32_t I = TYPE_INT32, U = TYPE_UINT32, F = TYPE_REAL32, B = TYPE_UINT8;
    register_method("do_chroma_key", native_chroma_key, 0, 5, IS, F, F, F, F);
    register_method("do_blue_key", native_blue_key, 0, 6, IS, F, F, F, F, F);
    register_method("do_blue_key_fast", native_blue_key_fast, 0, 3, IS, I, I);
    register_method("do_gaussian", native_gaussian, 0, 2, IS, I);
    register_method("do_resize", native_resize, 0, 3, IS, I, I);
    register_method("do_save", native_save, 0, 3, IS, TYPE_STRING, F);
    register_method("do_convert_format", native_convert_format, 0, 3, IS, I, I);
    register_method("do_new", native_new, 0, 5, IS, I, I, I, I);
    register_method("do_copy", native_copy, 0, 2, IS, IS);
    register_method("do_blt", native_blt, 0, 9, IS, I, I, I, I, IS, I, I, I);
    register_method("do_kernel", native_kernel, 0, 18, IS, I, I, I, I, IS, I, I, I, I, I, I, I, I, I, I, I,
                    I);
    register_method("do_brightness_contrast", native_brightness_contrast, 0, 13, IS, I, I, I, I, IS, I, I, I,
                    I, I, I, I);
    register_method("do_posterise", native_region_int<image_posterise>, 0, 9, IS, I, I, I, I, IS, I, I, I);
    register_method("do_temperature", native_region_int<image_temperature>, 0, 9, IS, I, I, I, I, IS, I, I,
                    I);
    register_method("do_histogram", native_region<image_histogram>, 0, 8, IS, I, I, I, I, IS, I, I);
    register_method("do_rotate_zoom", native_rotate_zoom, 0, 12, IS, I, I, I, I, IS, I, I, I, I, F, F);
    register_method("do_hsl", native_hsl, 0, 11, IS, I, I, I, I, IS, I, I, I, I, I);
    register_method("do_tint", native_tint, 0, 10, IS, I, I, I, I, IS, I, I, I, U);
    register_method("do_picker", native_picker, 0, 6, IS, I, I, I, I, U);
    register_method("get_pixel", native_get_pixel, 1, TYPE_COLOR, 3, IS, I, I);
    // Two results, matching the two pushes in native_find_color.
    register_method("find_color", native_find_color, 2, I, I, 6, IS, I, I, I, I, U);
    register_method("do_auto", native_auto, 0, 1, IS);
    register_method("do_auto_color", native_region<image_auto_color>, 0, 8, IS, I, I, I, I, IS, I, I);
    register_method("do_auto_contrast", native_region<image_auto_contrast>, 0, 8, IS, I, I, I, I, IS, I, I);
    register_method("do_red_eye", native_red_eye, 0, 3, IS, I, I);
    register_method("do_fill_color", native_fill_color, 0, 6, IS, U, U, U, U, U);
    register_method("do_normalize", native_normalize, 0, 3, IS, IS, B);
    register_method("do_cell", native_cell, 0, 4, IS, U, U, B);
    register_method("do_splatter", native_splatter<image_splatter>, 0, 10, IS, IS, IS, IS, IS, IS, U, U, U,
                    U);
    register_method("do_splatter2", native_splatter<image_splatter2>, 0, 10, IS, IS, IS, IS, IS, IS, U, U, U,
                    U);
    register_method("do_points", native_points, 0, 3, IS, U, U);
    register_method("do_invert", native_region<image_invert>, 0, 8, IS, I, I, I, I, IS, I, I);
    register_method("do_brick", native_brick, 0, 3, IS, U, U);
    register_method("do_box_blur_tile", native_box_blur_tile, 0, 2, IS, U);
    register_method("do_inset_tile", native_inset_tile, 0, 3, IS, IS, U);
    register_method("do_box_blur", native_box_blur, 0, 2, IS, I);
    register_method("do_black_white", native_region<image_black_white>, 0, 8, IS, I, I, I, I, IS, I, I);
    register_method("do_blt_channel", native_blt_channel, 0, 10, IS, I, I, I, I, I, IS, I, I, I);
    register_method("do_blt_alpha", native_blt_alpha, 0, 13, IS, I, I, I, I, IS, I, I, I, IS, I, I, I);
    register_method("do_noise", native_noise, 0, 4, IS, I, I, I);
    register_method("do_distort", native_distort, 0, 11, IS, I, I, I, I, IS, IS, B, IS, B, I);
    // Shares its native with do_distort, so the two names behave the same.
    register_method("do_distort_vector", native_distort, 0, 11, IS, I, I, I, I, IS, IS, B, IS, B, I);
    register_method("do_distort2", native_distort2<image_distort2>, 0, 15, IS, IS, I, I, I, I, IS, I, I, B,
                    IS, I, I, B, I);
    register_method("do_distort_vector2", native_distort2<image_distort_vector2>, 0, 15, IS, IS, I, I, I, I,
                    IS, I, I, B, IS, I, I, B, I);
    register_method("do_crop", native_crop, 0, 5, IS, I, I, I, I);
    register_method("get_format", native_get_format, 1, I, 1, IS);
    register_method("get_type", native_get_type, 1, I, 1, IS);
    register_method("do_wave_draw", native_wave_draw, 0, 9, IS, TYPE_STRING, I, I, I, I, I, I, I);

    // From here on self is a connector, not a source, and the natives fetch it with pop_connector.
    register_method("do_average_color", native_average_color, 1, TYPE_COLOR, 5, IC, I, I, I, I);
    register_method("do_get_blob", native_get_blob, 1, VECTOR_TYPE_ID, 4, IC, TYPE_COLOR, I, I);
    register_method("do_get_barcode", native_get_barcode, 1, TYPE_STRING, 1, IC);
}
