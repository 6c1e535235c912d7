// The image walk over ZBar's linear scanner. A new scan starts whenever a
// walked pixel lies in column 0 or row 0, so each line is decoded on its
// own; the decoder's handler keeps the text of the newest full symbol.
// ZBar reports an EAN or UPC code's +2 or +5 add-on as a symbol of its own
// after the code on the same line; it joins that code, and stays with it
// when a later line reads the code without its add-on.
#include "imaging/barcode.h"

#include <zbar.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <utility>

using namespace zbar;

namespace
{

// The result the decoder's handler writes during one read.
std::u16string barcode_result;

// An EAN or UPC code as decoded: its type and digits.
typedef std::pair<int, std::string> barcode_code;
// The last such code read on the current scan line (type 0: none yet), and
// the add-on (its name, then the code's digits followed by its own) each
// code was read with during this read.
barcode_code barcode_line_code;
std::map<barcode_code, std::pair<const char *, std::string>> barcode_addons;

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

const char *barcode_name_of(int type)
{
    for (const barcode_name &n : barcode_names)
        if (n.type == type) return n.name;
    return nullptr;
}

void barcode_set_result(const char *name, const char *addon, const std::string &data)
{
    barcode_result.clear();
    append_ascii(barcode_result, name, std::strlen(name));
    append_ascii(barcode_result, addon, std::strlen(addon));
    barcode_result.push_back(u':');
    append_ascii(barcode_result, data.data(), data.size());
}

// Only the five symbologies count: the decoder also reports what it takes
// for other symbols (QR finder lines, for one). An add-on (+2, +5) counts
// only after an EAN or UPC code on its line: the code with the add-on's
// digits after its own, named "+2" or "+5".
void barcode_result_text(zbar_decoder_t *decoder)
{
    zbar_symbol_type_t type = zbar_decoder_get_type(decoder);
    if (type < ZBAR_EAN2) return;
    int symbol = type & ZBAR_SYMBOL;
    const char *bytes = zbar_decoder_get_data(decoder);
    std::string data(bytes ? bytes : "", bytes ? zbar_decoder_get_data_length(decoder) : 0);
    if (symbol == ZBAR_EAN2 || symbol == ZBAR_EAN5) {
        if (barcode_line_code.first == 0) return;
        auto &addon = barcode_addons[barcode_line_code];
        addon = {symbol == ZBAR_EAN2 ? "+2" : "+5", barcode_line_code.second + data};
        barcode_set_result(barcode_name_of(barcode_line_code.first), addon.first, addon.second);
        return;
    }
    const char *name = barcode_name_of(symbol);
    if (!name) return;
    if (symbol == ZBAR_CODE128) {
        barcode_set_result(name, "", data);
        return;
    }
    barcode_line_code = {symbol, data};
    auto known = barcode_addons.find(barcode_line_code);
    if (known != barcode_addons.end())
        barcode_set_result(name, known->second.first, known->second.second);
    else
        barcode_set_result(name, "", data);
}

struct barcode_feed_state {
    zbar_scanner_t *scanner;
    bool grey;
};

bool barcode_feed(void *user, int32_t x, int32_t y, const uint8_t *pixel)
{
    auto *s = static_cast<barcode_feed_state *>(user);
    if (x == 0 || y == 0) {
        zbar_scanner_new_scan(s->scanner); // may still report the line before
        barcode_line_code = {};
    }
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
    barcode_line_code = {};
    barcode_addons.clear();
    if (!image_has_pixels(image) ||
        (image->format != IMAGE_ALPHA && image->format != IMAGE_RGB && image->format != IMAGE_RGBA))
        return barcode_result;
    zbar_decoder_t *decoder = zbar_decoder_create();
    if (!decoder) return barcode_result;
    zbar_decoder_set_handler(decoder, barcode_result_text);
    // UPC-A and UPC-E are reported under their own names, not folded into EAN-13.
    zbar_decoder_set_config(decoder, ZBAR_UPCA, ZBAR_CFG_ENABLE, 1);
    zbar_decoder_set_config(decoder, ZBAR_UPCE, ZBAR_CFG_ENABLE, 1);
    zbar_decoder_set_config(decoder, ZBAR_EAN2, ZBAR_CFG_ENABLE, 1);
    zbar_decoder_set_config(decoder, ZBAR_EAN5, ZBAR_CFG_ENABLE, 1);
    zbar_scanner_t *scanner = zbar_scanner_create(decoder);
    if (scanner) {
        barcode_feed_state state = {scanner, image->format == IMAGE_ALPHA};
        const int32_t bpp = image->bytes_per_pixel;
        barcode_walk(image->pixels, image->width, image->height, bpp, image->width * bpp, barcode_feed,
                     &state);
        zbar_scanner_destroy(scanner);
    }
    zbar_decoder_destroy(decoder);
    barcode_addons.clear();
    std::u16string out;
    out.swap(barcode_result);
    return out;
}
