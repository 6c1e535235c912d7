// The video_writer class: movie files from texture frames.
#include "media/video_writer.h"

#include "engine/log.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "imaging/image.h"
#include "media/media.h"
#include "render/context.h"
#include "render/texture.h"
#include "render/texture_class.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace
{

// Turns regions of texture pages into movie frames for scripts. Opening builds a media record from
// the object's size, quality and frame rate, plus a frame image of the same size. Each texture
// frame then travels from the render device into a temporary page buffer, through
// video_writer_copy_region into the frame image, and on to media_write_frame. The calls share
// `media` and `frame` in the object, so a texture frame does nothing until an open has set both.
// The native functions take their arguments from the script machine's stack, and hooks handle the
// frame image when an object is destroyed or copied.
constexpr int32_t VIDEO_WRITER_BIT_RATE = 1200000;

video_writer_object *video_writer_of(object_header *o)
{
    return o && object_is_live(o) && object_base_type(o) == VIDEO_WRITER_TYPE_ID
               ? reinterpret_cast<video_writer_object *>(o)
               : nullptr;
}

// Checks the type but not whether the object is live, which the destroy and clone hooks need; the
// script methods go through video_writer_of instead.
video_writer_object *video_writer_cast(object_header *o)
{
    return o && object_base_type(o) == VIDEO_WRITER_TYPE_ID ? reinterpret_cast<video_writer_object *>(o)
                                                            : nullptr;
}

void video_writer_native_open()
{
    video_writer_object *w = video_writer_of(vm_pop_object());
    if (!w) return;
    media_record *m = media_new();
    if (!m) return;
    w->media = m;
    // The record takes its own copy of the size. Later frames use that copy, so a script that
    // changes `width` or `height` after opening does not put the record out of step with the frame
    // image made below.
    m->width = w->width;
    m->height = w->height;
    m->quality = w->quality;
    m->bit_rate = VIDEO_WRITER_BIT_RATE;
    // A movie needs a frame rate: 0 (or one beyond 32 bits) is refused.
    if (w->fps == 0 || w->fps > uint32_t(INT32_MAX)) {
        log_printf("warn: Unable to write %ls: frame size %dx%d at %u frames per second.\n",
                   w->filename ? wstring_chars(w->filename) : u"", w->width, w->height, w->fps);
    } else {
        m->frames_per_second = int32_t(w->fps);
        if (w->filename) media_writer_open(m, wstring_chars(w->filename));
    }
    // The image of an earlier open is released before its pointer is replaced. Without a positive
    // width and height the pointer becomes null, and video_writer_texture_frame then returns
    // early.
    image_free(w->frame);
    w->frame = w->width > 0 && w->height > 0 ? image_new(w->width, w->height, IMAGE_RGBA, nullptr) : nullptr;
}

void video_writer_native_close()
{
    video_writer_object *w = video_writer_of(vm_pop_object());
    if (w && w->media) media_writer_close(w->media);
}

// Pops the webcam argument and the object so that the stack stays balanced, and does nothing with
// either.
void video_writer_native_webcam_frame()
{
    vm_pop_object();
    vm_pop_object();
}

// Appends one movie frame from the page that holds the texture. x and y are counted in that page,
// not from the texture's own corner in it. Whenever something needed is missing or the read fails,
// it returns without appending a frame.
void video_writer_texture_frame(video_writer_object *w, object_header *texture, int32_t x, int32_t y)
{
    texture_2d_object *t = texture_2d_of(texture);
    if (!w || !w->media || !w->frame || !image_has_pixels(w->frame) || !t || t->slot < 0) return;
    texture_slot *s = resource_get(t->slot);
    if (!s || !s->page || !s->page->texture) return;
    const atlas_page *page = s->page;
    int32_t bytes = texture_format_bytes(page->texture->format);
    // The device writes the page in its own format, at most 4 bytes a pixel.
    if (bytes <= 0 || bytes > 4 || page->width <= 0 || page->height <= 0) return;
    std::vector<uint8_t> pixels;
    try {
        // Four bytes a pixel are reserved whatever the format, which covers the largest size
        // accepted above. Running out of memory drops this frame rather than letting the exception
        // leave the function.
        pixels.assign(size_t(page->width) * size_t(page->height) * 4, 0);
    } catch (const std::bad_alloc &) {
        return;
    }
    int32_t format = 0;
    if (render_texture_read(page->texture, pixels.data(), &format) != 0) return;
    // The frame image holds width x height packed RGB pixels.
    video_writer_copy_region(pixels.data(), page->width, page->height, bytes, x, y, w->frame->pixels,
                             w->media->width, w->media->height);
    // The writer takes packed RGB rows of the picture size.
    image_record rgb = *w->frame;
    // `rgb` is a shallow copy that points at the frame's own pixels, so only its description
    // changes and it must not be freed. The frame was allocated at 4 bytes a pixel, which leaves
    // room for the 3 used here: a 320 x 240 frame uses 230400 of its 307200 bytes.
    rgb.width = w->media->width;
    rgb.height = w->media->height;
    rgb.format = IMAGE_RGB;
    rgb.bytes_per_pixel = 3;
    media_write_frame(w->media, &rgb);
}

void video_writer_native_texture_frame()
{
    // Arguments come off the stack in reverse: y, x, the texture, and the writer object last.
    int32_t y = vm_pop_int32();
    int32_t x = vm_pop_int32();
    object_header *texture = vm_pop_object();
    video_writer_texture_frame(video_writer_of(vm_pop_object()), texture, x, y);
}

// Releases the frame image but leaves the media record alone; destroying the object does not
// finish the movie.
void video_writer_destroyed(object_header *object)
{
    video_writer_object *w = video_writer_cast(object);
    if (!w) return;
    image_free(w->frame);
    w->frame = nullptr;
}

// A copy writes through records and frames of its own.
void video_writer_cloned(object_header *, object_header *copy)
{
    video_writer_object *w = video_writer_cast(copy);
    if (!w) return;
    // Both pointers are dropped without being freed because they belong to the original. The copy
    // needs an open of its own before it can take frames.
    w->media = nullptr;
    w->frame = nullptr;
}

} // namespace

// Works without any device or object state. Frame pixels outside the copied region are left as
// they were, so they keep what an earlier call put there.
int32_t video_writer_copy_region(const uint8_t *page, int32_t page_width, int32_t page_height,
                                 int32_t bytes_per_pixel, int32_t x, int32_t y, uint8_t *frame,
                                 int32_t frame_width, int32_t frame_height)
{
    if (!page || !frame || (bytes_per_pixel != 3 && bytes_per_pixel != 4) || page_width <= 0 ||
        page_height <= 0 || frame_width <= 0 || frame_height <= 0)
        return 0;
    // From (x, y) to the page's right and bottom edges; a negative x or y
    // shortens the region by as much, which then starts at the page's edge.
    int64_t left = x, top = y;
    // The 64-bit values let even the lowest int32 be negated without overflow. On a page 100 wide,
    // x = 90 leaves 10 columns and x = -10 leaves 90.
    int64_t width = int64_t(page_width) - (left < 0 ? -left : left);
    int64_t height = int64_t(page_height) - (top < 0 ? -top : top);
    // The start is clamped after the sizes are worked out, since those need the original sign.
    left = std::max<int64_t>(left, 0);
    top = std::max<int64_t>(top, 0);
    width = std::min<int64_t>(width, frame_width);
    height = std::min<int64_t>(height, frame_height);
    // A start at or beyond the page's right or bottom edge ends here, before any row is addressed.
    if (width <= 0 || height <= 0) return 0;
    for (int64_t r = 0; r < height; r++) {
        // Turns a row counted from the top into one counted from the bottom. With a page 50 high
        // and top = 5, the first row copied is memory row 44 and the next is 43.
        int64_t memory_row = int64_t(page_height) - 1 - (top + r);
        const uint8_t *in =
            page + (size_t(memory_row) * size_t(page_width) + size_t(left)) * size_t(bytes_per_pixel);
        // Output rows advance by the full frame width even when the region is narrower, so each
        // row starts at the frame's left edge.
        uint8_t *out = frame + size_t(r) * size_t(frame_width) * 3;
        for (int64_t c = 0; c < width; c++) {
            // Copies the first three bytes in their stored order; the fourth byte of a 4-byte
            // pixel is skipped.
            memcpy(out, in, 3);
            out += 3;
            in += bytes_per_pixel;
        }
    }
    return int32_t(height);
}

void register_video_writer_class()
{
    const int32_t W = VIDEO_WRITER_TYPE_ID;
    register_class(W, int32_t(sizeof(video_writer_object)), atom_intern_name("video_writer"), nullptr);
    set_parent_class(W, TYPE_OBJECT);
    register_property("filename", W, int32_t(offsetof(video_writer_object, filename)), TYPE_STRING, nullptr,
                      nullptr);
    register_property("quality", W, int32_t(offsetof(video_writer_object, quality)), TYPE_REAL32, nullptr,
                      1.0);
    // Width and height start at 0, so a script has to set both before opening to get a frame
    // image.
    register_property("width", W, int32_t(offsetof(video_writer_object, width)), TYPE_INT32, nullptr, 0);
    register_property("height", W, int32_t(offsetof(video_writer_object, height)), TYPE_INT32, nullptr, 0);
    register_property("fps", W, int32_t(offsetof(video_writer_object, fps)), TYPE_UINT32, nullptr, 15);
    // The count before the class includes the object itself, so it matches the pops in each native
    // function: 1 for `open`, 4 for `texture_frame`.
    register_method("open", video_writer_native_open, 0, 1, W);
    register_method("close", video_writer_native_close, 0, 1, W);
    register_method("webcam_frame", video_writer_native_webcam_frame, 0, 2, W, VIDEO_WRITER_WEBCAM_TYPE_ID);
    register_method("texture_frame", video_writer_native_texture_frame, 0, 4, W, TEXTURE_2D_TYPE_ID,
                    TYPE_INT32, TYPE_INT32);
    object_add_destroy_hook_for(VIDEO_WRITER_TYPE_ID, video_writer_destroyed);
    object_add_clone_hook(W, video_writer_cloned);
}
