// The image walk over ZBar's linear scanner. A new scan starts whenever a
// walked pixel lies in column 0 or row 0, so each line is decoded on its
// own; the decoder's handler keeps the text of the newest full symbol.
#include "imaging/barcode.h"

#include <zbar.h>

#include <cstddef>
#include <cstring>

using namespace zbar;

namespace
{

// The result the decoder's handler writes during one read.
std::u16string barcode_result;

struct barcode_name {
    zbar_symbol_type_t type;
    const char *name;
};

// The symbologies the reader reports, with their result names.
const barcode_name barcode_names[] = {
    {ZBAR_EAN8, "EAN8"},    {ZBAR_UPCE, "UPC-E"},       {ZBAR_UPCA, "UPC-A"},
    {ZBAR_EAN13, "EAN-13"}, {ZBAR_CODE128, "CODE-128"},
};

void append_ascii(std::u16string &out, const char *text, size_t n)
{
    for (size_t i = 0; i < n; ++i) out.push_back(char16_t(uint8_t(text[i])));
}

// Only the five symbologies count: the decoder also reports what it takes
// for other symbols (QR finder lines, for one), and add-on symbols (+2, +5)
// arrive on their own, which must not replace the code they belong to.
void barcode_result_text(zbar_decoder_t *decoder)
{
    zbar_symbol_type_t type = zbar_decoder_get_type(decoder);
    if (type < ZBAR_EAN2) return;
    const char *name = nullptr;
    for (const barcode_name &n : barcode_names)
        if (n.type == (type & ZBAR_SYMBOL)) name = n.name;
    if (!name) return;
    const char *addon = zbar_get_addon_name(type);
    const char *data = zbar_decoder_get_data(decoder);
    unsigned int length = zbar_decoder_get_data_length(decoder);
    barcode_result.clear();
    append_ascii(barcode_result, name, std::strlen(name));
    if (addon) append_ascii(barcode_result, addon, std::strlen(addon));
    barcode_result.push_back(u':');
    if (data) append_ascii(barcode_result, data, length);
}

struct barcode_feed_state {
    zbar_scanner_t *scanner;
    bool grey;
};

bool barcode_feed(void *user, int32_t x, int32_t y, const uint8_t *pixel)
{
    auto *s = static_cast<barcode_feed_state *>(user);
    if (x == 0 || y == 0) zbar_scanner_new_scan(s->scanner);
    zbar_scan_y(s->scanner, s->grey ? pixel[0] : pixel[0] + pixel[1] + pixel[2]);
    return true;
}

struct walk {
    const uint8_t *pixels;
    int32_t width, height, bpp, row_bytes;
    barcode_walk_fn feed;
    void *user;
    bool stopped;

    bool visit(int32_t x, int32_t y)
    {
        if (!stopped && !feed(user, x, y, pixels + ptrdiff_t(y) * row_bytes + ptrdiff_t(x) * bpp))
            stopped = true;
        return !stopped;
    }

    void straight()
    {
        const int32_t W = width, H = height;
        if (H < W) {
            const int32_t n = H / 8;
            for (int32_t k = 2; k <= 6; ++k)
                for (int32_t x = 0; x < W; ++x)
                    if (!visit(x, k * n)) return;
        } else {
            const int32_t n = W / 8;
            for (int32_t k = 2; k <= 6; ++k)
                for (int32_t y = 0; y < H; ++y)
                    if (!visit(k * n, y)) return;
        }
    }

    // One row every 2W / H columns, wrapping at the right edge.
    void shallow(int32_t x, int32_t y, int32_t dy)
    {
        const int64_t W = width, H = height;
        int64_t e = H - W;
        while (y >= 0 && y < H && !stopped) {
            visit(x, y);
            if (e >= 0) {
                y += dy;
                e -= 2 * W;
            }
            x = x + 1 < W ? x + 1 : 0;
            e += H;
        }
    }

    // One column every 2H / W rows.
    void steep(int32_t x, int32_t y, int32_t dy)
    {
        const int64_t W = width, H = height;
        int64_t e = W - H;
        while (y >= 0 && y < H && !stopped) {
            visit(x, y);
            if (e >= 0) {
                x = x + 1 < W ? x + 1 : 0;
                e -= 2 * H;
            }
            y += dy;
            e += W;
        }
    }

    void run()
    {
        straight();
        const int32_t f = width / 4 > 0 ? width / 4 : 1;
        for (int32_t x = 0; x < width; x += f) shallow(x, 0, 1);
        for (int32_t x = 0; x < width; x += f) shallow(x, height - 1, -1);
        const int32_t g = width / 8 > 0 ? width / 8 : 1;
        for (int32_t x = 0; x < width; x += g) steep(x, height - 1, -1);
        for (int32_t x = 0; x < width; x += g) steep(x, 0, 1);
    }
};

} // namespace

void barcode_walk(const uint8_t *pixels, int32_t width, int32_t height, int32_t bytes_per_pixel,
                  int32_t row_bytes, barcode_walk_fn feed, void *user)
{
    const int32_t bpp = bytes_per_pixel > 0 ? bytes_per_pixel : 1;
    if (!pixels || !feed || width <= 0 || height <= 0 || int64_t(row_bytes) < int64_t(width) * bpp) return;
    walk w = {pixels, width, height, bpp, row_bytes, feed, user, false};
    w.run();
}

std::u16string barcode_read(const image_record *image)
{
    barcode_result.clear();
    if (!image_has_pixels(image) ||
        (image->format != IMAGE_ALPHA && image->format != IMAGE_RGB && image->format != IMAGE_RGBA))
        return barcode_result;
    zbar_decoder_t *decoder = zbar_decoder_create();
    if (!decoder) return barcode_result;
    zbar_decoder_set_handler(decoder, barcode_result_text);
    // UPC-A and UPC-E are reported under their own names, not folded into EAN-13.
    zbar_decoder_set_config(decoder, ZBAR_UPCA, ZBAR_CFG_ENABLE, 1);
    zbar_decoder_set_config(decoder, ZBAR_UPCE, ZBAR_CFG_ENABLE, 1);
    zbar_scanner_t *scanner = zbar_scanner_create(decoder);
    if (scanner) {
        barcode_feed_state state = {scanner, image->format == IMAGE_ALPHA};
        const int32_t bpp = image->bytes_per_pixel;
        barcode_walk(image->pixels, image->width, image->height, bpp, image->width * bpp, barcode_feed,
                     &state);
        zbar_scanner_destroy(scanner);
    }
    zbar_decoder_destroy(decoder);
    std::u16string out;
    out.swap(barcode_result);
    return out;
}
