// Image files: TGA, JPEG, PNG, image documents and tagged image files.
#include "imaging/imagefile.h"

#include "engine/log.h"
#include "engine/machine/runtime_hooks.h"
#include "engine/library/resource_reader.h"
#include "engine/wstring.h"
#include "formats/archive.h"
#include "formats/ebml.h"
#include "formats/tagged.h"
#include "imaging/apt1.h"
#include "platform/file_replace.h"
#include "platform/jpeg_errors.h"

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace
{

// ---- Output files: replaced whole (platform/file_replace) ----

bool output_begin(file_replace *o, const char16_t *path, mode_t mode)
{
    // A null or empty path fails here, before a replacement file is begun. After a true result the
    // caller must reach file_replace_end on each way out.
    return path && *path && file_replace_begin(o, to_utf8(path).c_str(), mode);
}

// ---- TGA ----

uint16_t tga_le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

void tga_copy_grey(const uint8_t *s, uint8_t *d)
{
    d[0] = s[0];
}
void tga_copy_555(const uint8_t *s, uint8_t *d)
{
    // The top bit is dropped and each 5-bit channel is scaled by 8: the word 0x7C00 gives red 31
    // << 3 = 248, green 0 and blue 0, so full intensity ends at 248, not 255.
    uint16_t w = tga_le16(s);
    d[0] = uint8_t(((w >> 10) & 31) << 3);
    d[1] = uint8_t(((w >> 5) & 31) << 3);
    d[2] = uint8_t((w & 31) << 3);
}
void tga_copy_bgr(const uint8_t *s, uint8_t *d)
{
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
}
void tga_copy_bgra(const uint8_t *s, uint8_t *d)
{
    tga_copy_bgr(s, d);
    d[3] = s[3];
}

// The pixel layouts a file may have: bits per pixel, bytes per file pixel,
// the image format and the conversion of one pixel.
struct tga_layout {
    int32_t bits;
    int32_t bytes;
    int32_t format;
    void (*convert)(const uint8_t *source, uint8_t *destination);
};

// The 15 and 16 bit entries share one conversion, because the sixteenth bit is ignored. The
// `bytes` column must match what `convert` reads, and the format's pixel size what it writes.
const tga_layout tga_layouts[] = {
    {8, 1, IMAGE_ALPHA, tga_copy_grey}, {15, 2, IMAGE_RGB, tga_copy_555},   {16, 2, IMAGE_RGB, tga_copy_555},
    {24, 3, IMAGE_RGB, tga_copy_bgr},   {32, 4, IMAGE_RGBA, tga_copy_bgra},
};

const tga_layout *tga_layout_of(int32_t bits)
{
    for (const tga_layout &l : tga_layouts)
        if (l.bits == bits) return &l;
    return nullptr;
}

// Swaps the rows of a top-down file into bottom-up order.
void tga_flip_rows(image_record *image)
{
    size_t row = size_t(image->width) * size_t(image->bytes_per_pixel);
    std::vector<uint8_t> swap(row);
    // The two indices meet in the middle: with 5 rows, 0 and 4 then 1 and 3 are swapped, and row 2
    // stays where it is.
    for (int32_t y = 0, z = image->height - 1; y < z; y++, z--) {
        uint8_t *a = image->pixels + size_t(y) * row, *b = image->pixels + size_t(z) * row;
        memcpy(swap.data(), a, row);
        memcpy(a, b, row);
        memcpy(b, swap.data(), row);
    }
}

// ---- Tagged image files ----

// The image of a container whose tag marks an image file; frees the container.
image_record *jwi_image(jwex_container *c)
{
    if (!c) return nullptr;
    image_record *image = nullptr;
    // The decoder reads bytes held by the container, so the container is freed only afterwards. It
    // is freed as well when the tag or first chunk does not fit, and the result is then null.
    if ((c->magic == JWI_TAG || c->magic == JWI_TAG_PACKED) && c->chunk_count > 0 && c->chunks[0].data)
        image = apt_decode_image(c->chunks[0].data, nullptr);
    jw_free(c);
    return image;
}

float imagefile_clamp_quality(float quality)
{
    // Written as a negated test because comparisons with NaN are false: NaN and -2 both give 0,
    // while 1.7 gives 1 on the next line.
    if (!(quality > 0.0f)) return 0.0f; // NaN too
    return quality > 1.0f ? 1.0f : quality;
}

// Writes the rows top of the picture first. Only plain C locals live across
// the jump, so nothing needs unwinding.
bool jpeg_write_rows(FILE *file, const image_record *image, int32_t quality_percent)
{
    jpeg_compress_struct cinfo;
    jpeg_guard guard;
    cinfo.err = jpeg_guard_init(&guard);
    // libjpeg errors raised below land here a second time with a nonzero value. The compressor is
    // destroyed and false tells the caller to give up the output file.
    if (setjmp(guard.back)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.input_components = image->bytes_per_pixel;
    // There is no case for 4-byte pixels: image_save_jpeg converts RGBA to RGB first. The colour
    // space has to be set before jpeg_set_defaults, which derives its settings from it.
    cinfo.in_color_space = image->bytes_per_pixel == 1 ? JCS_GRAYSCALE : JCS_RGB;
    cinfo.image_width = JDIMENSION(image->width);
    cinfo.image_height = JDIMENSION(image->height);
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality_percent, TRUE);
    jpeg_default_colorspace(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    size_t row = size_t(image->width) * size_t(image->bytes_per_pixel);
    while (cinfo.next_scanline < cinfo.image_height) {
        // Image rows are stored bottom-up and JPEG wants the top first: with a height of 4,
        // scanline 0 reads stored row 3 and scanline 3 reads row 0.
        JSAMPROW line = image->pixels + size_t(image->height - 1 - int32_t(cinfo.next_scanline)) * row;
        jpeg_write_scanlines(&cinfo, &line, 1);
    }
    // Writes out what the compressor still buffers, so it must come before the destroy call.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// ---- PNG ----

// libpng reports errors through png_error, which must not return: the
// handler jumps back to the call that set up the guard.
struct png_guard {
    // Must stay alive in the calling function's frame for as long as libpng may report an error,
    // since png_fail jumps through it.
    jmp_buf back;
};

void png_fail(png_structp png, png_const_charp)
{
    longjmp(static_cast<png_guard *>(png_get_error_ptr(png))->back, 1);
}

// Warnings (a bad ancillary chunk among them) are not failures and print nothing.
void png_quiet(png_structp, png_const_charp) {}

// A cursor over a file held in memory. `at` never passes `size`, so the subtraction in
// png_read_bytes cannot wrap.
struct png_source {
    const uint8_t *data;
    size_t size;
    size_t at;
};

void png_read_bytes(png_structp png, png_bytep out, size_t n)
{
    auto *src = static_cast<png_source *>(png_get_io_ptr(png));
    // A read past the end does not return: png_error jumps to the cleanup in image_decode_png, so
    // the copy below always has n bytes to take.
    if (n > src->size - src->at) png_error(png, "file is cut short");
    memcpy(out, src->data + src->at, n);
    src->at += n;
}

void png_write_bytes(png_structp png, png_bytep data, size_t n)
{
    // A failed write leaves through the jump in image_save_png, which then ends the replacement as
    // failed.
    if (!file_replace_write(static_cast<file_replace *>(png_get_io_ptr(png)), data, n))
        png_error(png, "write failed");
}

// Passed in place of null, because with a null flush function libpng falls back to its stdio
// flush, and the I/O pointer here is a file_replace, not a FILE.
void png_flush_nothing(png_structp) {}

// Deflate packs at most 1032 bytes into one, so pixels that would need more
// than that of the file's size cannot be there: such a header is refused
// before the pixels are allocated.
constexpr int64_t PNG_MOST_PER_BYTE = 1032;

// ---- Choosing by extension ----

int32_t save_tga_by_name(const char16_t *path, const image_record *image, float)
{
    // Fits the TGA saver to the table's signature. TGA is written uncompressed, so the quality is
    // dropped.
    return image_save_tga(image, path);
}
int32_t save_tsm_by_name(const char16_t *path, const image_record *image, float quality)
{
    return image_save_tsm(image, path, quality);
}

// One row per extension, dot included. Both functions take the path as it is; folder aliases are
// expanded by image_load before `load` is called.
struct imagefile_format {
    const char16_t *extension;
    image_record *(*load)(const char16_t *path);
    int32_t (*save)(const char16_t *path, const image_record *image, float quality); // null: not written
};

const imagefile_format imagefile_formats[] = {
    {u".jwi", image_load_jwi, nullptr},
    {u".tsm", image_load_tsm, save_tsm_by_name},
    {u".tesmor-publication", image_load_tsm, save_tsm_by_name},
    {u".tga", image_load_tga, save_tga_by_name},
    {u".jpe", image_load_jpeg, image_save_jpeg},
    {u".jpg", image_load_jpeg, image_save_jpeg},
    {u".jpeg", image_load_jpeg, image_save_jpeg},
    {u".png", image_load_png, image_save_png},
};

char16_t imagefile_lower(char16_t c)
{
    // Only ASCII letters are folded, so the result does not depend on the locale.
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

bool imagefile_same_extension(const char16_t *a, const char16_t *b)
{
    for (; *a && *b; a++, b++)
        if (imagefile_lower(*a) != imagefile_lower(*b)) return false;
    // True only when both strings ended together: ".JPG" equals ".jpg", but ".jpe" and ".jpeg"
    // differ because one still has a 'g' to go.
    return *a == *b;
}

// The extension: the text from the last '.' of the last path component, or
// null when that component has none.
const char16_t *imagefile_extension(const char16_t *path)
{
    const char16_t *dot = nullptr;
    for (const char16_t *p = path; *p; p++) {
        // A separator discards dots seen so far: "shots.v2/cat" has no extension, while
        // "shots.v2/cat.old.png" gives ".png".
        if (*p == u'/' || *p == u'\\')
            dot = nullptr;
        else if (*p == u'.')
            dot = p;
    }
    return dot;
}

const imagefile_format *imagefile_format_of(const char16_t *extension)
{
    for (const imagefile_format &f : imagefile_formats)
        if (imagefile_same_extension(extension, f.extension)) return &f;
    return nullptr;
}

// Copies n units and a terminator into out (IMAGE_PATH_CAPACITY units) at
// *used: false when they do not fit.
bool imagefile_append(char16_t *out, size_t *used, const char16_t *text, size_t n)
{
    // The test uses >= to keep one unit for the terminator: with 4 units left, 3 characters fit
    // and 4 do not. Since *used stays below the capacity, the subtraction cannot wrap. The source
    // need not be terminated at n.
    if (n >= size_t(IMAGE_PATH_CAPACITY) - *used) return false;
    memcpy(out + *used, text, n * sizeof(char16_t));
    *used += n;
    out[*used] = 0;
    return true;
}

bool imagefile_starts_with(const char16_t *text, const char16_t *prefix, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (text[i] != prefix[i]) return false; // also stops at the end of text
    return true;
}

// The path with a leading folder alias expanded: false when it does not fit.
bool imagefile_expand(const char16_t *path, char16_t *out)
{
    // The lengths must equal the alias texts, as they decide both the comparison and how much of
    // the path is skipped.
    static const struct {
        const char16_t *alias;
        size_t length;
        const wstring *(*folder)();
    } aliases[] = {
        {u"%path_doc%", 10, runtime_document_folder},
        {u"%path_personal%", 15, runtime_personal_folder},
    };
    // At most one alias is replaced, and only at the very start. The rest of the path is appended
    // directly behind the folder with no separator added, so "%path_doc%/a.png" becomes the folder
    // followed by "/a.png".
    size_t used = 0;
    out[0] = 0;
    for (const auto &a : aliases) {
        if (!imagefile_starts_with(path, a.alias, a.length)) continue;
        const wstring *folder = a.folder();
        if (!imagefile_append(out, &used, wstring_chars(folder), size_t(wstring_length(folder))))
            return false;
        path += a.length;
        break;
    }
    return imagefile_append(out, &used, path, wide_length(path));
}

} // namespace

// ---- Decoders ----

image_record *image_decode_tga(const uint8_t *data, size_t size)
{
    if (!data || size < size_t(TGA_HEADER_SIZE)) return nullptr;
    const uint8_t *h = data;
    int32_t type = h[2], width = tga_le16(h + 12), height = tga_le16(h + 14), map_length = tga_le16(h + 5);
    // Types 9 to 11 are the run-length forms of types 1 to 3. Other types are refused, as are
    // empty images.
    bool run_length = type >= 9 && type <= 11;
    if (!(run_length || (type >= 1 && type <= 3)) || map_length > 256 || width == 0 || height == 0)
        return nullptr;
    const tga_layout *layout = tga_layout_of(h[16]);
    if (!layout) return nullptr;

    size_t position = size_t(TGA_HEADER_SIZE) + h[0];
    if (h[1] != 0) position += size_t(map_length) * 3;
    // A header may claim an ID text or colour map longer than the data. Clamping keeps p within
    // the buffer, so `end - p` is zero at worst and never negative.
    const uint8_t *p = data + (position < size ? position : size), *end = data + size;

    // Even run packets cover at most 128 pixels per head and pixel: more
    // pixels than that means the header does not belong to this data.
    int64_t pixels = int64_t(width) * height;
    int64_t available = end - p;
    // With 400 bytes left at 24 bits, a run packet takes 4 bytes, so the limit is 128 * (100 + 1)
    // = 12928 pixels. The added one makes up for the rounding down of the division.
    if (pixels > 128 * (available / (1 + layout->bytes) + 1)) return nullptr;

    image_record *image = image_new(width, height, layout->format, nullptr);
    if (!image) return nullptr;
    const int32_t from = layout->bytes, to = image->bytes_per_pixel;
    uint8_t *d = image->pixels;
    int64_t done = 0;
    auto literal = [&](int64_t n) {
        // Only whole pixels are counted, so trailing bytes of a cut pixel are ignored. The lambda
        // advances p, d and done together and returns false when the data ran out before n pixels.
        int64_t have = (end - p) / from;
        if (have > n) have = n;
        for (int64_t i = 0; i < have; i++, p += from, d += to) layout->convert(p, d);
        done += have;
        return have == n;
    };
    if (!run_length) {
        literal(pixels);
    } else {
        while (done < pixels && p < end) {
            int32_t head = *p++;
            // The low seven bits hold the count less one and the top bit marks a run: 0x83 repeats
            // one pixel 4 times, 0x03 is followed by 4 separate pixels.
            int64_t n = (head & 0x7F) + 1;
            // A packet may reach past the last pixel; cutting it to what is left keeps the writes
            // inside the image.
            if (n > pixels - done) n = pixels - done;
            if (!(head & 0x80)) {
                if (!literal(n)) break;
                continue;
            }
            if (end - p < from) break;
            layout->convert(p, d);
            p += from;
            // The pixel is converted once and its converted form copied to the other n - 1 places.
            // Data that ends early only stops the loop, so the image is still returned with the
            // rest of its pixels as image_new left them.
            for (int64_t i = 1; i < n; i++) memcpy(d + i * to, d, size_t(to));
            d += n * to;
            done += n;
        }
    }
    // This bit marks a file stored from the top row down, whereas images here keep the bottom row
    // first.
    if (h[17] & 0x20) tga_flip_rows(image);
    return image;
}

image_record *image_decode_jwi(const byte_buffer *file)
{
    return jwi_image(jw_open_buffer(file, 0));
}

image_record *image_decode_jpeg(FILE *file)
{
    if (!file) return nullptr;
    jpeg_decompress_struct cinfo;
    jpeg_guard guard;
    // Volatile because it is assigned after setjmp and read after the jump back; without that its
    // value there would be indeterminate and the image could leak or be freed wrongly.
    image_record *volatile image = nullptr;
    cinfo.err = jpeg_guard_init(&guard);
    if (setjmp(guard.back)) {
        jpeg_destroy_decompress(&cinfo);
        image_free(image);
        return nullptr;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    // The output size is known before anything large is allocated: refuse
    // layouts and sizes no image can hold there.
    jpeg_calc_output_dimensions(&cinfo);
    // One component is grey and three are RGB. Others, such as four-component CMYK, get 0 and are
    // refused below.
    int32_t format = cinfo.output_components == 1   ? IMAGE_ALPHA
                     : cinfo.output_components == 3 ? IMAGE_RGB
                                                    : 0;
    if (format == 0 || cinfo.output_width > INT32_MAX || cinfo.output_height > INT32_MAX ||
        image_byte_count(int32_t(cinfo.output_width), int32_t(cinfo.output_height), cinfo.output_components) <
            0) {
        jpeg_destroy_decompress(&cinfo);
        return nullptr;
    }
    jpeg_start_decompress(&cinfo);
    image = image_new(int32_t(cinfo.output_width), int32_t(cinfo.output_height), format, nullptr);
    if (!image || image->width != int32_t(cinfo.output_width) ||
        image->height != int32_t(cinfo.output_height)) {
        jpeg_destroy_decompress(&cinfo);
        image_free(image);
        return nullptr;
    }
    size_t row = size_t(image->width) * size_t(image->bytes_per_pixel);
    // This one-row buffer comes from libjpeg's image pool, so jpeg_destroy_decompress releases it
    // on the normal way out and after an error.
    JSAMPARRAY line =
        (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, JDIMENSION(row), 1);
    while (cinfo.output_scanline < cinfo.output_height) {
        // The first scanline goes to the last stored row: with a height of 4, scanline 0 fills row
        // 3.
        int32_t y = image->height - 1 - int32_t(cinfo.output_scanline);
        if (jpeg_read_scanlines(&cinfo, line, 1) != 1) break;
        memcpy(image->pixels + size_t(y) * row, line[0], row);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return image;
}

image_record *image_decode_png(const uint8_t *data, size_t size)
{
    if (!data || size < 8 || png_sig_cmp(data, 0, 8) != 0) return nullptr;
    png_guard guard;
    png_source source = {data, size, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &guard, png_fail, png_quiet);
    if (!png) return nullptr;
    png_infop info = png_create_info_struct(png);
    image_record *volatile image = nullptr;
    // Both this table and the image are volatile for the same reason: the error branch must see
    // what was assigned after setjmp in order to free it. Null is fine for free if the error came
    // earlier.
    png_bytep *volatile rows = nullptr;
    // When `info` could not be made, the test stops before setjmp and goes straight to the
    // cleanup. Each later png_error ends up here too.
    if (!info || setjmp(guard.back)) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        free(rows);
        image_free(image);
        return nullptr;
    }
    png_set_read_fn(png, &source, png_read_bytes);
    // Lifts libpng's default limits on width and height; the real bound is the byte count check
    // further down.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_read_info(png, info);
    // Every layout becomes 8-bit grey (ALPHA), RGB or RGBA.
    const int color = png_get_color_type(png, info);
    png_set_strip_16(png);
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
    const bool transparent = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (transparent) png_set_tRNS_to_alpha(png);
    // There is no two-channel image format, so grey with transparency is widened to RGBA.
    if (!(color & PNG_COLOR_MASK_COLOR) && (transparent || (color & PNG_COLOR_MASK_ALPHA)))
        png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    // The size is checked before libpng allocates its row buffers.
    const uint32_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    const bool coloured = (color & PNG_COLOR_MASK_COLOR) || transparent || (color & PNG_COLOR_MASK_ALPHA);
    // Predicts what the transformations give: plain grey 1, RGB 3, a palette with transparent
    // entries 3 + 1 = 4, grey with alpha also 4. This must be changed together with the png_set
    // calls above.
    const int channels = (coloured ? 3 : 1) + (transparent || (color & PNG_COLOR_MASK_ALPHA) ? 1 : 0);
    const int32_t format = channels == 1 ? IMAGE_ALPHA : channels == 3 ? IMAGE_RGB : IMAGE_RGBA;
    const int64_t bytes = width <= INT32_MAX && height <= INT32_MAX
                              ? image_byte_count(int32_t(width), int32_t(height), channels)
                              : -1;
    // A 1000 x 1000 RGBA image needs 4000000 bytes, and 4000000 / 1032 is 3875, so a file of fewer
    // than 3875 bytes is refused. The division is on the left so that nothing can overflow.
    if (bytes <= 0 || bytes / PNG_MOST_PER_BYTE > int64_t(size)) png_error(png, "size not possible");
    png_read_update_info(png, info);
    // Rows are decoded straight into the image, so a layout wider than predicted would write past
    // its end.
    if (png_get_channels(png, info) != channels ||
        png_get_rowbytes(png, info) != size_t(width) * size_t(channels))
        png_error(png, "unexpected layout");
    image = image_new(int32_t(width), int32_t(height), format, nullptr);
    rows = static_cast<png_bytep *>(malloc(sizeof(png_bytep) * height));
    if (!image || !rows) png_error(png, "out of memory");
    // The file's first row is the top of the picture, the image's the bottom.
    const size_t row = size_t(width) * size_t(channels);
    // The table is filled backwards, which turns the picture bottom-up without a second copy.
    for (uint32_t y = 0; y < height; y++) rows[y] = image->pixels + size_t(height - 1 - y) * row;
    png_read_image(png, rows);
    // Reads the chunks after the pixels. An error here still goes to the cleanup, so a file broken
    // at its end gives null rather than an image.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    free(rows);
    return image;
}

image_record *image_read_document(archive_context *archive)
{
    // Leaves the stream at the content of the data element, where the first element has to be the
    // blob.
    if (!tsm_seek_data(archive)) return nullptr;
    ebml_stream *s = &archive->stream;
    uint32_t id;
    int64_t size;
    if (ebml_read_element_header(s, &id, &size) != 0 || id != TSM_ID_BLOB) return nullptr;
    // Pushing the element records where it ends; ebml_pop_ended_elements then stops the loop
    // there. The same id and size variables are reused for the children, which is possible because
    // the stream keeps the bounds.
    ebml_push_element(s, id, size);
    buffer_ptr pixels;
    while (!s->error && !ebml_pop_ended_elements(s)) {
        if (ebml_read_element_header(s, &id, &size) != 0) break;
        // Unknown elements are skipped by their size, so a document may hold others beside the
        // image.
        if (id != IMAGE_DOC_ID_IMAGE) {
            ebml_skip(s, size);
            continue;
        }
        ebml_push_element(s, id, size);
        while (!s->error && !ebml_pop_ended_elements(s)) {
            if (ebml_read_element_header(s, &id, &size) != 0) break;
            if (id != IMAGE_DOC_ID_PIXELS) {
                // Width, height and format are taken from the stream itself.
                ebml_skip(s, size);
                continue;
            }
            // Checked before allocating, so a false size cannot ask for more memory than the
            // stream has data. The second bound keeps `size + 2` within 32 bits.
            if (size > ebml_reader_remaining(s) || size > INT32_MAX - 2) {
                s->error = EBML_ERROR_MALFORMED;
                break;
            }
            // The length is the element's size, and the two extra bytes of capacity hold the zeros
            // written below. If a document has several pixel elements, the last one read replaces
            // the earlier ones.
            pixels.reset(buffer_new_capacity(int32_t(size) + 2, int32_t(size)));
            if (!pixels) {
                s->error = EBML_ERROR_MEMORY;
                break;
            }
            ebml_read_bytes(s, pixels->data, size);
            pixels->data[size] = pixels->data[size + 1] = 0;
        }
    }
    // An error found after the pixels were read also rejects the document.
    if (s->error || !pixels) return nullptr;
    return apt_decode_image(pixels.get(), nullptr);
}

// ---- Loaders ----

namespace
{

// A loose file or an entry of an open archive of that name.
bool imagefile_exists(const char16_t *path)
{
    std::string name = to_utf8(path);
    struct stat st;
    // A name found on disk decides the answer at once: a directory counts as not there, and the
    // archives are not searched for it. They are consulted only when stat fails.
    if (stat(name.c_str(), &st) == 0) return S_ISREG(st.st_mode);
    return resource_index_find(archive_normalise_name(name.c_str()).get()) != nullptr;
}

// The one line a failed load logs: the name as given and why.
image_record *imagefile_not_loaded(const char16_t *path, const char16_t *expanded, bool known_type)
{
    // The order matters: an unknown type is reported without looking for the file, and only a file
    // that exists is called damaged.
    const char *why = !known_type                   ? "unknown image file type"
                      : !imagefile_exists(expanded) ? "file not found"
                                                    : "damaged or not an image of its type";
    log_printf("warn: Image file \"%ls\" not loaded: %s\n", path, why);
    return nullptr;
}

} // namespace

image_record *image_load(char16_t *path)
{
    if (!path) return nullptr;
    char16_t expanded[IMAGE_PATH_CAPACITY];
    // The expansion is incomplete here, so the given path stands in for it, and `true` keeps the
    // log from blaming the file type.
    if (!imagefile_expand(path, expanded)) return imagefile_not_loaded(path, path, true);
    const char16_t *extension = imagefile_extension(expanded);
    // An empty path is no failure to report: it gives null without a log line.
    if (!extension) return *path ? imagefile_not_loaded(path, expanded, false) : nullptr;
    const imagefile_format *format = imagefile_format_of(extension);
    image_record *image = format ? format->load(expanded) : nullptr;
    if (image) return image;
    // The document fallback below would only try the same file again.
    if (imagefile_same_extension(extension, u".tsm")) return imagefile_not_loaded(path, expanded, true);

    char16_t document[IMAGE_PATH_CAPACITY];
    size_t used = 0;
    document[0] = 0;
    // Tries a document of the same name beside the file: "photo.jpg" becomes "photo.tsm". This
    // also happens when the extension is unknown, and `format` then selects the reason that is
    // logged.
    if (!imagefile_append(document, &used, expanded, size_t(extension - expanded)) ||
        !imagefile_append(document, &used, u".tsm", 4))
        return imagefile_not_loaded(path, expanded, format != nullptr);
    image = image_load_tsm(document);
    if (!image) return imagefile_not_loaded(path, expanded, format != nullptr);
    // Tells the caller which file was really loaded. The caller's buffer must therefore have room
    // for IMAGE_PATH_CAPACITY units, as the new name can be longer than the old one and has its
    // alias expanded. When the first load succeeds, the path stays as given.
    memcpy(path, document, (used + 1) * sizeof(char16_t));
    return image;
}

image_record *image_load_tga(const char16_t *path)
{
    // A null path gives a null buffer and so a null image. The buffer is released on return, after
    // the decoder has filled an image of its own.
    const buffer_ptr data(path ? resource_read_new(path, nullptr) : nullptr);
    return data ? image_decode_tga(data->data, size_t(data->length)) : nullptr;
}

image_record *image_load_tsm(const char16_t *path)
{
    archive_context *archive = path ? tsm_open(path) : nullptr;
    if (!archive) return nullptr;
    // The archive must stay open while the pixels are read from its stream, and it is closed
    // whether or not an image came out.
    image_record *image = image_read_document(archive);
    tsm_close(archive);
    return image;
}

image_record *image_load_jwi(const char16_t *path)
{
    if (!path) return nullptr;
    return jwi_image(jw_open(to_utf8(path).c_str()));
}

image_record *image_load_jpeg(const char16_t *path)
{
    if (!path) return nullptr;
    FILE *file = fopen(to_utf8(path).c_str(), "rbe");
    if (!file) return nullptr;
    // The decoder reads through the FILE but does not close it, on success or failure, so closing
    // it stays here.
    image_record *image = image_decode_jpeg(file);
    fclose(file);
    return image;
}

image_record *image_load_png(const char16_t *path)
{
    const buffer_ptr data(path ? resource_read_new(path, nullptr) : nullptr);
    return data ? image_decode_png(data->data, size_t(data->length)) : nullptr;
}

// ---- Savers ----

int32_t image_save(const char16_t *path, const image_record *image, float quality)
{
    if (!path || wide_length(path) >= size_t(IMAGE_PATH_CAPACITY)) return -1;
    const char16_t *extension = imagefile_extension(path);
    const imagefile_format *format = extension ? imagefile_format_of(extension) : nullptr;
    // Formats without a save function, such as ".jwi", give -1 just like unknown extensions. The
    // image itself is checked by the chosen saver.
    return format && format->save ? format->save(path, image, quality) : -1;
}

int32_t image_save_tga(const image_record *image, const char16_t *path)
{
    // The header has 16 bits for each side, so 65535 is the largest width or height that can be
    // written.
    if (!image_has_pixels(image) || image->width > 0xFFFF || image->height > 0xFFFF) return -1;
    const int32_t bpp = image->bytes_per_pixel;
    if (bpp != 1 && bpp != 3 && bpp != 4) return -1;
    file_replace out;
    if (!output_begin(&out, path, 0666)) return -1;

    // 1-byte images are written as plain grey files (type 3, no colour map).
    uint8_t header[TGA_HEADER_SIZE] = {};
    header[2] = bpp == 1 ? 3 : 2;
    // Sizes are stored low byte first: a width of 300 is written as 44 then 1, since 1 * 256 + 44
    // = 300.
    header[12] = uint8_t(image->width);
    header[13] = uint8_t(image->width >> 8);
    header[14] = uint8_t(image->height);
    header[15] = uint8_t(image->height >> 8);
    header[16] = uint8_t(8 * bpp);
    bool ok = file_replace_write(&out, header, sizeof header);

    size_t row = size_t(image->width) * size_t(bpp);
    std::vector<uint8_t> line(row);
    // Rows go out in stored order, since a zero descriptor byte means bottom-up in TGA, the order
    // images use. The first failed write ends the loop, and `ok` carries it to file_replace_end.
    for (int32_t y = 0; ok && y < image->height; y++) {
        const uint8_t *s = image->pixels + size_t(y) * row;
        // The image is const, so red and blue are swapped in a copy of the row. A fourth byte, the
        // alpha, keeps its place.
        memcpy(line.data(), s, row);
        if (bpp > 1)
            for (size_t i = 0; i < row; i += size_t(bpp)) std::swap(line[i], line[i + 2]);
        ok = file_replace_write(&out, line.data(), row);
    }
    return file_replace_end(&out, ok);
}

int32_t image_save_tsm(const image_record *image, const char16_t *path, float quality)
{
    if (!image_has_pixels(image)) return -1;
    quality = imagefile_clamp_quality(quality);
    // Encoding comes before the output is begun, so a failed encoding, or one no longer than its
    // header, leaves the file at `path` untouched.
    buffer_ptr stream(apt_encode_image(image, quality));
    if (!stream || stream->length <= APT_FILE_HEADER_SIZE) return -1;
    file_replace out;
    if (!output_begin(&out, path, 0600)) return -1;

    ebml_stream w;
    // The writer uses the descriptor directly and bypasses file_replace_write, which is why its
    // errors have to be passed on by hand at the end.
    ebml_writer_open(&w, out.fd);
    ebml_begin_element(&w, TSM_ID_EBML);
    ebml_write_id(&w, TSM_ID_DOC_TYPE);
    ebml_write_string(&w, "tesmor");
    ebml_write_id(&w, TSM_ID_DOC_TYPE_VERSION);
    ebml_write_uint(&w, TSM_DOC_TYPE_VERSION);
    ebml_end_element(&w);
    // Data, blob and image are nested and closed by the three ebml_end_element calls below.
    // image_read_document expects this nesting, with the blob as the first child of the data
    // element.
    ebml_begin_element(&w, TSM_ID_DATA);
    ebml_begin_element(&w, TSM_ID_BLOB);
    ebml_begin_element(&w, IMAGE_DOC_ID_IMAGE);
    ebml_write_id(&w, IMAGE_DOC_ID_WIDTH);
    ebml_write_uint(&w, uint64_t(image->width));
    ebml_write_id(&w, IMAGE_DOC_ID_HEIGHT);
    ebml_write_uint(&w, uint64_t(image->height));
    ebml_write_id(&w, IMAGE_DOC_ID_FORMAT);
    ebml_write_uint(&w, uint64_t(image->format));
    // The quality is stored as the bit pattern of the float, not as a rounded number: 0.5 is
    // written as 0x3F000000. It is the clamped value, the one the encoder used.
    uint32_t bits;
    memcpy(&bits, &quality, sizeof bits);
    ebml_write_id(&w, IMAGE_DOC_ID_QUALITY);
    ebml_write_uint32(&w, bits);
    ebml_write_id(&w, IMAGE_DOC_ID_PIXELS);
    ebml_write_binary(&w, stream->data, stream->length);
    ebml_end_element(&w);
    ebml_end_element(&w);
    ebml_end_element(&w);
    const int32_t system_error = w.system_error;
    // The error code is copied out before the writer is closed. A failed close is recorded through
    // file_replace_fail, so the end call below can pass true.
    if (ebml_writer_close(&w) != EBML_OK) file_replace_fail(&out, system_error);
    return file_replace_end(&out, true);
}

int32_t image_save_jpeg(const char16_t *path, const image_record *image, float quality)
{
    if (!image_has_pixels(image)) return -1;
    if (image->format == IMAGE_RGBA) {
        // JPEG has no alpha channel. The conversion works on a clone because the caller's image is
        // const, and the nested call then takes the RGB path, so it recurses only once.
        image_ptr rgb(image_clone(image));
        if (!rgb) return -1;
        image_convert_format(rgb.get(), IMAGE_RGB);
        return image_save_jpeg(path, rgb.get(), quality);
    }
    if (image->format != IMAGE_ALPHA && image->format != IMAGE_RGB) return -1;
    // libjpeg takes a whole percentage: 0.5 becomes 50, and fractions are cut off.
    int32_t percent = int32_t(imagefile_clamp_quality(quality) * 100.0f);
    file_replace out;
    if (!output_begin(&out, path, 0666)) return -1;
    FILE *file = file_replace_stream(&out);
    // If no stream could be made, nothing is compressed and the replacement ends as failed.
    return file_replace_end(&out, file && jpeg_write_rows(file, image, percent));
}

int32_t image_save_png(const char16_t *path, const image_record *image, float)
{
    if (!image_has_pixels(image)) return -1;
    const int32_t bpp = image->bytes_per_pixel;
    if (bpp != 1 && bpp != 3 && bpp != 4) return -1;
    file_replace out;
    if (!output_begin(&out, path, 0666)) return -1;
    png_guard guard;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &guard, png_fail, png_quiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Volatile so that the error branch sees the table allocated after setjmp and can free it.
    png_bytep *volatile rows = nullptr;
    // Also taken when either libpng structure could not be created. The output has already been
    // begun, so this branch has to end it with false.
    if (!info || setjmp(guard.back)) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        free(rows);
        return file_replace_end(&out, false);
    }
    png_set_write_fn(png, &out, png_write_bytes, png_flush_nothing);
    const int color = bpp == 1   ? PNG_COLOR_TYPE_GRAY
                      : bpp == 3 ? PNG_COLOR_TYPE_RGB
                                 : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(png, info, png_uint_32(image->width), png_uint_32(image->height), 8, color,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    rows = static_cast<png_bytep *>(malloc(sizeof(png_bytep) * size_t(image->height)));
    if (!rows) png_error(png, "out of memory");
    const size_t row = size_t(image->width) * size_t(bpp);
    // PNG stores the top row first, so entry 0 points at the last stored row. The rows are only
    // read, never copied.
    for (int32_t y = 0; y < image->height; y++) rows[y] = image->pixels + size_t(image->height - 1 - y) * row;
    png_write_info(png, info);
    png_write_image(png, rows);
    // Writes the closing chunk through png_write_bytes, so it must succeed before the replacement
    // is ended with true.
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    free(rows);
    return file_replace_end(&out, true);
}
