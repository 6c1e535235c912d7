// Barcode reading: codes drawn here from the symbologies' own encoding
// tables are read back from images of each format; images without a code,
// noise and degenerate sizes read as empty; the walk stays inside the image.
#include "imaging/barcode.h"

#include "imaging/image_fixture.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

// --- Bar patterns: one entry per module, true for a bar ---

using modules = std::vector<bool>;

void add_bits(modules &m, const char *bits)
{
    for (const char *p = bits; *p; ++p) m.push_back(*p == '1');
}

// Left-hand odd-parity (L) codes; R is L inverted and G is R reversed.
const char *const EAN_L[10] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                               "0110001", "0101111", "0111011", "0110111", "0001011"};

std::string ean_code(int digit, char set)
{
    std::string l = EAN_L[digit], r;
    for (char c : l) r.push_back(c == '1' ? '0' : '1');
    if (set == 'L') return l;
    if (set == 'R') return r;
    return std::string(r.rbegin(), r.rend()); // G
}

// Parity of the six left digits of EAN-13 by its first digit.
const char *const EAN13_PARITY[10] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                      "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"};
// Parity of UPC-E's six digits (number system 0) by its check digit.
const char *const UPCE_PARITY[10] = {"GGGLLL", "GGLGLL", "GGLLGL", "GGLLLG", "GLGGLL",
                                     "GLLGGL", "GLLLGG", "GLGLGL", "GLGLLG", "GLLGLG"};

modules ean13(const std::string &d)
{
    modules m;
    add_bits(m, "101");
    for (int i = 1; i <= 6; ++i) add_bits(m, ean_code(d[i] - '0', EAN13_PARITY[d[0] - '0'][i - 1]).c_str());
    add_bits(m, "01010");
    for (int i = 7; i <= 12; ++i) add_bits(m, ean_code(d[i] - '0', 'R').c_str());
    add_bits(m, "101");
    return m;
}

// UPC-A is EAN-13 with first digit 0, whose left half is all L.
modules upca(const std::string &d)
{
    return ean13("0" + d);
}

modules ean8(const std::string &d)
{
    modules m;
    add_bits(m, "101");
    for (int i = 0; i < 4; ++i) add_bits(m, ean_code(d[i] - '0', 'L').c_str());
    add_bits(m, "01010");
    for (int i = 4; i < 8; ++i) add_bits(m, ean_code(d[i] - '0', 'R').c_str());
    add_bits(m, "101");
    return m;
}

// d: number system 0, six digits, check digit.
modules upce(const std::string &d)
{
    modules m;
    add_bits(m, "101");
    for (int i = 1; i <= 6; ++i) add_bits(m, ean_code(d[i] - '0', UPCE_PARITY[d[7] - '0'][i - 1]).c_str());
    add_bits(m, "010101");
    return m;
}

// The add-ons: a start "1011", then the digits in L and G codes with "01"
// between them; the parity comes from the value (two digits) or from a
// weighted checksum (five digits).
const char *const EAN2_PARITY[4] = {"LL", "LG", "GL", "GG"};
const char *const EAN5_PARITY[10] = {"GGLLL", "GLGLL", "GLLGL", "GLLLG", "LGGLL",
                                     "LLGGL", "LLLGG", "LGLGL", "LGLLG", "LLGLG"};

modules addon(const std::string &d)
{
    int value = 0, sum = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        value = value * 10 + (d[i] - '0');
        sum += (d[i] - '0') * (i % 2 ? 9 : 3);
    }
    const char *parity = d.size() == 2 ? EAN2_PARITY[value % 4] : EAN5_PARITY[sum % 10];
    modules m;
    add_bits(m, "1011");
    for (size_t i = 0; i < d.size(); ++i) {
        if (i) add_bits(m, "01");
        add_bits(m, ean_code(d[i] - '0', parity[i]).c_str());
    }
    return m;
}

// A code, the gap of nine modules, its add-on.
modules with_addon(modules code, const std::string &digits)
{
    modules a = addon(digits);
    code.insert(code.end(), 9, false);
    code.insert(code.end(), a.begin(), a.end());
    return code;
}

// Code 128 symbol widths (bar, space, ...), values 0..105, and the stop.
const char *const CODE128[106] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232"};
const char *const CODE128_STOP = "2331112";

void add_widths(modules &m, const char *widths)
{
    bool bar = true;
    for (const char *p = widths; *p; ++p, bar = !bar)
        for (int k = 0; k < *p - '0'; ++k) m.push_back(bar);
}

// Code set B: start 104, characters (value = ASCII - 32), checksum, stop.
modules code128b(const std::string &text)
{
    modules m;
    add_widths(m, CODE128[104]);
    int sum = 104;
    for (size_t i = 0; i < text.size(); ++i) {
        int v = text[i] - 32;
        add_widths(m, CODE128[v]);
        sum += v * int(i + 1);
    }
    add_widths(m, CODE128[sum % 103]);
    add_widths(m, CODE128_STOP);
    return m;
}

// Bars as black columns of `scale` pixels on white, with a quiet zone of
// ten modules on each side, across an image `height` rows high.
image_ptr draw(const modules &m, int32_t format, int32_t scale = 2, int32_t height = 40, int32_t left = 10,
               int32_t total_width = 0)
{
    int32_t width = total_width ? total_width : int32_t(m.size() + 20) * scale;
    image_ptr image(image_new(width, height, format, nullptr));
    const int32_t bpp = image->bytes_per_pixel;
    memset(image->pixels, 255, size_t(width) * size_t(height) * size_t(bpp));
    for (size_t i = 0; i < m.size(); ++i)
        if (m[i])
            for (int32_t y = 0; y < height; ++y)
                for (int32_t s = 0; s < scale; ++s) {
                    uint8_t *p =
                        image->pixels + (size_t(y) * width + size_t((left + int32_t(i)) * scale + s)) * bpp;
                    memset(p, 0, size_t(bpp));
                }
    return image;
}

TEST(Barcode, Code128PatternsAreElevenModulesEach)
{
    for (int v = 0; v < 106; ++v) {
        int sum = 0;
        for (const char *p = CODE128[v]; *p; ++p) sum += *p - '0';
        EXPECT_EQ(sum, 11) << v;
    }
}

TEST(Barcode, ReadsEverySymbology)
{
    struct row {
        const char *what;
        modules bars;
        const char *expected;
    };
    const std::vector<row> rows = {
        {"EAN-13", ean13("4006381333931"), "EAN-13:4006381333931"},
        {"EAN-13 other parity", ean13("9780201379624"), "EAN-13:9780201379624"},
        {"EAN-8", ean8("96385074"), "EAN8:96385074"},
        {"UPC-A", upca("036000291452"), "UPC-A:036000291452"},
        {"UPC-E", upce("01234565"), "UPC-E:01234565"},
        {"Code 128", code128b("Tesmor-42"), "CODE-128:Tesmor-42"},
        {"EAN-13 +5", with_addon(ean13("4006381333931"), "51234"), "EAN-13+5:400638133393151234"},
        {"EAN-13 +2", with_addon(ean13("9780201379624"), "12"), "EAN-13+2:978020137962412"},
        {"UPC-A +5", with_addon(upca("036000291452"), "90000"), "UPC-A+5:03600029145290000"},
        {"UPC-E +2", with_addon(upce("01234565"), "07"), "UPC-E+2:0123456507"},
        {"an add-on alone", addon("51234"), ""},
    };
    for (const row &r : rows)
        for (int32_t format : {IMAGE_RGB, IMAGE_RGBA, IMAGE_ALPHA}) {
            image_ptr image = draw(r.bars, format);
            EXPECT_EQ(to_utf8(barcode_read(image.get())), r.expected) << r.what << " format " << format;
        }
}

TEST(Barcode, ReadingLeavesTheImageAlone)
{
    image_ptr image = draw(ean13("4006381333931"), IMAGE_RGB);
    std::vector<int> before = image_bytes(image.get());
    EXPECT_EQ(to_utf8(barcode_read(image.get())), "EAN-13:4006381333931");
    EXPECT_EQ(image_bytes(image.get()), before);
}

TEST(Barcode, NothingReadableGivesEmptyText)
{
    std::vector<image_ptr> images;
    images.push_back(make_image(120, 40, IMAGE_RGB)); // black
    image_ptr noise = make_image(160, 60, IMAGE_RGB);
    uint32_t state = 12345;
    for (int64_t i = 0; i < 160 * 60 * 3; ++i) {
        state = state * 214013u + 2531011u;
        noise->pixels[i] = uint8_t(state >> 16);
    }
    images.push_back(std::move(noise));
    images.push_back(draw(ean13("4006381333931"), IMAGE_LUMINANCE)); // not a format that is read
    images.push_back(make_image(1, 1, IMAGE_RGB));
    images.push_back(make_image(3, 2, IMAGE_ALPHA));
    images.push_back(make_image(2, 50, IMAGE_RGBA));
    images.push_back(make_image(0, 0, IMAGE_RGB));
    for (const image_ptr &image : images)
        EXPECT_EQ(to_utf8(barcode_read(image.get())), "") << image->width << "x" << image->height;
    EXPECT_EQ(to_utf8(barcode_read(nullptr)), "");
}

TEST(Barcode, TwoCodesGiveOneWholeResult)
{
    modules a = ean8("96385074"), b = ean13("4006381333931");
    modules both = a;
    for (int i = 0; i < 20; ++i) both.push_back(false);
    both.insert(both.end(), b.begin(), b.end());
    image_ptr image = draw(both, IMAGE_RGB);
    std::string got = to_utf8(barcode_read(image.get()));
    EXPECT_TRUE(got == "EAN8:96385074" || got == "EAN-13:4006381333931") << got;
}

// --- The walk itself ---

struct visits {
    std::vector<std::pair<int32_t, int32_t>> at;
    int32_t width, height;
    size_t stop_after = SIZE_MAX;
    bool outside = false;
};

bool record(void *user, int32_t x, int32_t y, const uint8_t *)
{
    auto *v = static_cast<visits *>(user);
    if (x < 0 || y < 0 || x >= v->width || y >= v->height) v->outside = true;
    v->at.push_back({x, y});
    return v->at.size() < v->stop_after;
}

TEST(Barcode, WalkStaysInsideAndEnds)
{
    struct size {
        int32_t w, h;
    };
    for (size s :
         {size{64, 16}, size{16, 64}, size{1, 1}, size{3, 1}, size{1, 5}, size{7, 7}, size{100, 3}}) {
        std::vector<uint8_t> pixels(size_t(s.w) * size_t(s.h) * 3);
        visits v;
        v.width = s.w;
        v.height = s.h;
        barcode_walk(pixels.data(), s.w, s.h, 3, s.w * 3, record, &v);
        EXPECT_FALSE(v.outside) << s.w << "x" << s.h;
        EXPECT_FALSE(v.at.empty());
    }
}

TEST(Barcode, WalkStartsWithFiveStraightLines)
{
    std::vector<uint8_t> pixels(64 * 16);
    visits v;
    v.width = 64;
    v.height = 16;
    barcode_walk(pixels.data(), 64, 16, 1, 64, record, &v);
    ASSERT_GE(v.at.size(), size_t(5 * 64));
    for (int k = 0; k < 5; ++k)
        for (int x = 0; x < 64; ++x) EXPECT_EQ(v.at[size_t(k * 64 + x)], std::make_pair(x, (k + 2) * 2));
    // Taller than wide: vertical lines at columns 2n .. 6n.
    visits t;
    t.width = 16;
    t.height = 64;
    barcode_walk(pixels.data(), 16, 64, 1, 16, record, &t);
    EXPECT_EQ(t.at[0], std::make_pair(4, 0));
    EXPECT_EQ(t.at[64], std::make_pair(6, 0));
}

TEST(Barcode, WalkStopsWhenTheFeedAsks)
{
    std::vector<uint8_t> pixels(32 * 32);
    visits v;
    v.width = v.height = 32;
    v.stop_after = 10;
    barcode_walk(pixels.data(), 32, 32, 1, 32, record, &v);
    EXPECT_EQ(v.at.size(), 10u);
    visits bad;
    bad.width = bad.height = 32;
    barcode_walk(pixels.data(), 32, 32, 1, 16, record, &bad); // row step too short
    EXPECT_TRUE(bad.at.empty());
}

} // namespace
