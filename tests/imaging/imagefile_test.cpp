/*
 * Builds small image files byte by byte, decodes them and compares the pixels, then saves images
 * and checks the written bytes or loads them back. The decoders get raw memory; the load and save
 * tests go through real files in a temporary folder made for each test, with the file name
 * choosing the format. A second fixture also swaps the global system object, so that tests can set
 * the folders behind the path aliases. Pixel lists are top row first throughout, whatever order a
 * file or an image stores.
 */
#include "imaging/imagefile.h"

#include "engine/buffer.h"
#include "engine/wstring.h"
#include "engine/library/resource_reader.h"
#include "host/classes/system_class.h"
#include "host/resource.h"
#include "imaging/apt1.h"
#include "imaging/image_fixture.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

// Files are read through the runtime's resource lookup, as in the program.
static const bool runtime_hooks_lent =
    (system_install_runtime_hooks(), resource_reader_set(resource_read_named), true);

namespace
{

using bytes = std::vector<uint8_t>;

// Joins byte lists left to right, so the expressions below read in file order. The left side is
// taken by value, which leaves named pieces such as a shared pixel list unchanged.
bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Low byte first, as TGA stores its numbers: 0x7FFF becomes FF 7F.
bytes le16(int v)
{
    return {uint8_t(v), uint8_t(v >> 8)};
}
// Writes the n lowest bytes of the value, highest first, as PNG, EBML and the tagged files need:
// be(300, 2) gives 1, 44.
bytes be(uint64_t v, int n)
{
    bytes out;
    for (int i = n - 1; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

// A TGA header with the given fields (the rest 0).
bytes tga_header(int type, int width, int height, int bits, int descriptor = 0, int id_length = 0,
                 int map_type = 0, int map_length = 0)
{
    // The pieces add up to the 18 bytes of a TGA header. The 24 is the size of a colour map entry
    // in bits, at byte 7, so a map of two entries takes 6 bytes after the image ID.
    return bytes{uint8_t(id_length), uint8_t(map_type), uint8_t(type)} + le16(0) + le16(map_length) +
           bytes{24} + le16(0) + le16(0) + le16(width) + le16(height) +
           bytes{uint8_t(bits), uint8_t(descriptor)};
}

image_ptr decode_tga(const bytes &file)
{
    return image_ptr(image_decode_tga(file.data(), file.size()));
}

struct imagefile_test : testing::Test {
    std::string folder;

    void SetUp() override
    {
        char pattern[] = "/tmp/imagefile_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    // The removal also clears whatever a failing test left in the folder.
    void TearDown() override { EXPECT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0); }

    std::string file(const std::string &name) const { return folder + "/" + name; }
    void write(const std::string &name, const bytes &content) const
    {
        std::ofstream(file(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(content.data()), std::streamsize(content.size()));
    }
    bytes read(const std::string &name) const
    {
        std::ifstream in(file(name), std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string &name) const { return access(file(name).c_str(), F_OK) == 0; }
    // Files in the folder (the savers leave no temporary files behind).
    int file_count() const
    {
        // The shell compares the number of names with 0 to 15 in turn until one fits. The -A flag
        // includes hidden names, so a leftover temporary file is counted even if its name starts
        // with a dot. With 16 or more entries the result is -1.
        std::string command = "test $(ls -A '" + folder + "' | wc -l) -eq ";
        for (int n = 0; n < 16; n++)
            if (system((command + std::to_string(n)).c_str()) == 0) return n;
        return -1;
    }

    image_ptr load(const std::string &name) const { return image_ptr(image_load_any(file(name))); }
    static image_record *image_load_any(const std::string &path)
    {
        // image_load can rewrite the path in the caller's buffer, so the buffer is stretched to
        // the full capacity. The added units are zero and also end the string.
        std::u16string p = to_utf16(path);
        p.resize(IMAGE_PATH_CAPACITY);
        return image_load(p.data());
    }
    int32_t save(const std::string &name, const image_record *image, float quality = 1.0f) const
    {
        return image_save(to_utf16(file(name)).c_str(), image, quality);
    }
};

// ---- TGA ----

TEST(tga_decode, refuses_headers_it_cannot_read)
{
    // At least as many bytes as any of the 2 x 2 cases needs, so those are refused for their
    // header and not for missing data.
    const bytes pixels(64, 7);
    // In the last case 40000 * 40000 is 1.6e9 pixels, which still fits the int32 byte limit at one
    // byte each. It fails because a run packet takes two bytes and gives at most 128 pixels, so
    // 100 bytes describe no more than 6400.
    const struct {
        const char *what;
        bytes file;
    } cases[] = {
        {"type 0", tga_header(0, 2, 2, 8) + pixels},
        {"type 4", tga_header(4, 2, 2, 8) + pixels},
        {"type 12", tga_header(12, 2, 2, 8) + pixels},
        {"width 0", tga_header(2, 0, 2, 24) + pixels},
        {"height 0", tga_header(2, 2, 0, 24) + pixels},
        {"0 bits", tga_header(2, 2, 2, 0) + pixels},
        {"12 bits", tga_header(2, 2, 2, 12) + pixels},
        {"colour map of 257", tga_header(1, 2, 2, 8, 0, 0, 1, 257) + bytes(800) + pixels},
        {"short header", bytes(17)},
        // Far more pixels than the data could ever describe.
        {"huge size, no data", tga_header(2, 65535, 65535, 8)},
        {"huge size, few bytes", tga_header(10, 40000, 40000, 8) + bytes(100, 0xFF)},
    };
    for (const auto &c : cases) EXPECT_EQ(decode_tga(c.file), nullptr) << c.what;
    EXPECT_EQ(image_decode_tga(nullptr, 100), nullptr);
}

// A file a decoder reads and the image it must give.
struct decoded_case {
    const char *what;
    bytes file;
    int32_t format;
    std::vector<int> top_down; // expected bytes, top row first
};

// Takes the decoder as a function, so TGA and PNG share the same checks. A missing image ends this
// helper and skips the cases after it, because the later checks would read through null.
void expect_decodes(image_record *(*decode)(const uint8_t *data, size_t size),
                    const std::vector<decoded_case> &cases)
{
    for (const decoded_case &c : cases) {
        image_ptr image(decode(c.file.data(), c.file.size()));
        ASSERT_NE(image, nullptr) << c.what;
        EXPECT_EQ(image->format, c.format) << c.what;
        EXPECT_EQ(image_bytes(image.get()), c.top_down) << c.what;
    }
}

// TGA rows normally start at the bottom, so the file bytes 1, 2, 3, 4 of a 2 x 2 image read 3, 4,
// 1, 2 from the top; descriptor bit 0x20 reverses that. Colours are stored blue first. In 16 bits
// each colour has five bits, moved up by three, so the full value 31 becomes 248 and not 255. A
// colour map is skipped and the indexes themselves become the ALPHA pixels.
TEST(tga_decode, converts_every_pixel_layout)
{
    // In a packet head the high bit marks a run and the low seven bits hold the count minus one:
    // 0x82 repeats one pixel three times, 0x02 announces three separate pixels. A packet may cross
    // a row end, and one that is too long stops at the last pixel. When data runs out, a pixel
    // that is only partly present is dropped and stays 0. A small image with no data at all
    // therefore still loads, as zeros.
    expect_decodes(
        image_decode_tga,
        {
            {"8 bits", tga_header(3, 2, 2, 8) + bytes{1, 2, 3, 4}, IMAGE_ALPHA, {3, 4, 1, 2}},
            {"colour-mapped indexes", tga_header(1, 2, 1, 8) + bytes{9, 200}, IMAGE_ALPHA, {9, 200}},
            {"16 bits",
             tga_header(2, 2, 1, 16) + le16(0x7FFF) + le16(0x001F),
             IMAGE_RGB,
             {248, 248, 248, 0, 0, 248}},
            {"15 bits, bit 15 ignored",
             tga_header(2, 2, 1, 15) + le16(0xFC00) + le16(0x83E0),
             IMAGE_RGB,
             {248, 0, 0, 0, 248, 0}},
            {"24 bits", tga_header(2, 1, 2, 24) + bytes{1, 2, 3, 4, 5, 6}, IMAGE_RGB, {6, 5, 4, 3, 2, 1}},
            {"32 bits", tga_header(2, 1, 1, 32) + bytes{1, 2, 3, 4}, IMAGE_RGBA, {3, 2, 1, 4}},
            {"image ID and colour map skipped",
             tga_header(1, 2, 1, 8, 0, 3, 1, 2) + bytes{1, 1, 1} + bytes(6, 5) + bytes{7, 8},
             IMAGE_ALPHA,
             {7, 8}},
            {"top-down rows",
             tga_header(2, 1, 3, 24, 0x20) + bytes{1, 1, 1, 2, 2, 2, 3, 3, 3},
             IMAGE_RGB,
             {1, 1, 1, 2, 2, 2, 3, 3, 3}},
            {"run of three",
             tga_header(10, 3, 1, 24) + bytes{0x82, 1, 2, 3},
             IMAGE_RGB,
             {3, 2, 1, 3, 2, 1, 3, 2, 1}},
            {"three literals", tga_header(11, 3, 1, 8) + bytes{0x02, 4, 5, 6}, IMAGE_ALPHA, {4, 5, 6}},
            {"mixed packets over rows",
             tga_header(11, 2, 2, 8) + bytes{0x00, 1, 0x81, 2, 0x00, 3},
             IMAGE_ALPHA,
             {2, 3, 1, 2}},
            {"run cut at the last pixel", tga_header(11, 2, 1, 8) + bytes{0xFF, 9}, IMAGE_ALPHA, {9, 9}},
            {"literals cut at the last pixel",
             tga_header(11, 2, 1, 8) + bytes{0x05, 1, 2, 3, 4, 5, 6},
             IMAGE_ALPHA,
             {1, 2}},
            {"run-length 16 bits",
             tga_header(10, 2, 1, 16) + bytes{0x81} + le16(0x03E0),
             IMAGE_RGB,
             {0, 248, 0, 0, 248, 0}},
            {"run-length 32 bits",
             tga_header(10, 2, 1, 32) + bytes{0x01, 1, 2, 3, 4, 5, 6, 7, 8},
             IMAGE_RGBA,
             {3, 2, 1, 4, 7, 6, 5, 8}},
            // Short files: what is missing stays 0.
            {"8 bits cut short", tga_header(3, 3, 1, 8) + bytes{5}, IMAGE_ALPHA, {5, 0, 0}},
            {"24 bits cut inside a pixel",
             tga_header(2, 2, 1, 24) + bytes{1, 2, 3, 4},
             IMAGE_RGB,
             {3, 2, 1, 0, 0, 0}},
            {"run without its pixel",
             tga_header(10, 2, 1, 24) + bytes{0x00, 1, 2, 3, 0x80, 1},
             IMAGE_RGB,
             {3, 2, 1, 0, 0, 0}},
            {"literals cut short", tga_header(11, 4, 1, 8) + bytes{0x03, 1, 2}, IMAGE_ALPHA, {1, 2, 0, 0}},
            {"no pixel data", tga_header(3, 2, 1, 8), IMAGE_ALPHA, {0, 0}},
        });
}

// Compares the whole file, so header fields, row order and colour order are all fixed. The 1 x 2
// RGBA image shows both swaps: its lower pixel 5, 6, 7, 8 comes first in the file, as 7, 6, 5, 8.
TEST_F(imagefile_test, tga_writes_exact_bytes)
{
    const struct {
        const char *what;
        image_ptr image;
        bytes file;
    } cases[] = {
        {"RGB", make_image(2, 1, IMAGE_RGB, {1, 2, 3, 4, 5, 6}),
         tga_header(2, 2, 1, 24) + bytes{3, 2, 1, 6, 5, 4}},
        {"RGBA", make_image(1, 2, IMAGE_RGBA, {1, 2, 3, 4, 5, 6, 7, 8}),
         tga_header(2, 1, 2, 32) + bytes{7, 6, 5, 8, 3, 2, 1, 4}},
        {"ALPHA", make_image(2, 2, IMAGE_ALPHA, {1, 2, 3, 4}), tga_header(3, 2, 2, 8) + bytes{3, 4, 1, 2}},
    };
    for (const auto &c : cases) {
        // The header the helper builds carries entry size 24; the writer writes 0 there.
        bytes expected = c.file;
        expected[7] = 0;
        ASSERT_EQ(image_save_tga(c.image.get(), to_utf16(file("out.tga")).c_str()), 0) << c.what;
        EXPECT_EQ(read("out.tga"), expected) << c.what;
    }
    // The three saves replaced the same file, and no temporary file remains next to it.
    EXPECT_EQ(file_count(), 1);
}

TEST_F(imagefile_test, tga_round_trips_through_the_extension)
{
    const struct {
        const char *name;
        image_ptr image;
    } cases[] = {
        {"grey.TGA", make_image(3, 2, IMAGE_ALPHA, {0, 10, 255, 30, 40, 50})},
        {"rgb.tga", make_image(2, 2, IMAGE_RGB, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
        {"rgba.Tga", make_image(1, 2, IMAGE_RGBA, {1, 2, 3, 0, 5, 6, 7, 255})},
    };
    // The names also mix upper and lower case, so a save and a load that treated the extension
    // differently would not meet. The zero alpha in the RGBA case shows that hidden colours are
    // kept.
    for (const auto &c : cases) {
        ASSERT_EQ(save(c.name, c.image.get()), 0) << c.name;
        image_ptr back = load(c.name);
        ASSERT_NE(back, nullptr) << c.name;
        EXPECT_EQ(back->format, c.image->format) << c.name;
        EXPECT_EQ(image_bytes(back.get()), image_bytes(c.image.get())) << c.name;
    }
    // A LUMINANCE image is written as its bytes and read back as ALPHA.
    image_ptr grey = make_image(2, 1, IMAGE_LUMINANCE, {7, 9});
    ASSERT_EQ(save("lum.tga", grey.get()), 0);
    image_ptr back = load("lum.tga");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->format, IMAGE_ALPHA);
    EXPECT_EQ(image_bytes(back.get()), (std::vector<int>{7, 9}));
}

TEST_F(imagefile_test, tga_save_refuses_what_it_cannot_write)
{
    // TGA holds its sizes in 16 bits, so 70000 does not fit although the image itself is valid.
    image_ptr wide_image = make_image(70000, 1, IMAGE_ALPHA);
    image_ptr empty = make_image(0, 0, IMAGE_RGB);
    image_ptr fine = make_image(1, 1, IMAGE_RGB);
    EXPECT_EQ(image_save_tga(wide_image.get(), to_utf16(file("a.tga")).c_str()), -1);
    EXPECT_EQ(image_save_tga(empty.get(), to_utf16(file("a.tga")).c_str()), -1);
    EXPECT_EQ(image_save_tga(nullptr, to_utf16(file("a.tga")).c_str()), -1);
    EXPECT_EQ(image_save_tga(fine.get(), to_utf16(file("missing/a.tga")).c_str()), -1);
    // A refusal must leave nothing behind, not even an empty or temporary file.
    EXPECT_EQ(file_count(), 0);
}

TEST_F(imagefile_test, a_failed_save_keeps_the_old_file)
{
    write("keep.tga", {1, 2, 3});
    // The target is a folder: the new file cannot be moved there.
    ASSERT_EQ(mkdir(file("dir.tga").c_str(), 0700), 0);
    image_ptr image = make_image(1, 1, IMAGE_RGB);
    EXPECT_EQ(save("dir.tga", image.get()), -1);
    EXPECT_EQ(read("keep.tga"), (bytes{1, 2, 3}));
    // The two entries are keep.tga and the folder dir.tga. A temporary file left by the failed
    // save would make three.
    EXPECT_EQ(file_count(), 2);
}

// ---- JPEG ----

// A smooth picture, so JPEG keeps it close.
image_ptr smooth_image(int32_t width, int32_t height, int32_t format)
{
    image_ptr image(image_new(width, height, format, nullptr));
    // The largest value in a 24 x 16 RGBA image is 20 + 69 + 30 + 120 = 239. Staying below 256
    // matters there, because a wrap to 0 would make a sharp edge that JPEG blurs.
    for (int32_t y = 0; y < height; y++)
        for (int32_t x = 0; x < width; x++)
            for (int32_t c = 0; c < image->bytes_per_pixel; c++)
                image_pixel(image.get(), x, y)[c] = uint8_t(20 + 3 * x + 2 * y + 40 * c);
    return image;
}

int max_difference(const image_record *a, const image_record *b)
{
    std::vector<int> x = image_bytes(a), y = image_bytes(b);
    // Different sizes give 1000, more than two bytes can ever differ, so any limit a test sets is
    // exceeded.
    if (x.size() != y.size()) return 1000;
    int worst = 0;
    for (size_t i = 0; i < x.size(); i++) worst = std::max(worst, std::abs(x[i] - y[i]));
    return worst;
}

// The manager must stay the first member: libjpeg only knows the pointer to it, and the error
// handler casts that pointer back to the whole guard.
struct jpeg_test_guard {
    jpeg_error_mgr manager;
    jmp_buf back;
};

void jpeg_test_fail(j_common_ptr cinfo)
{
    // An error handler of libjpeg must not return to its caller, and the default one ends the
    // process. The jump goes back to the setjmp in jpeg_header_of, which then returns 1.
    longjmp(reinterpret_cast<jpeg_test_guard *>(cinfo->err)->back, 1);
}

// The first quantisation table and component count of a JPEG file; false
// when libjpeg cannot read its header.
bool jpeg_header_of(const std::string &path, std::vector<int> *table, int *components)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    jpeg_decompress_struct cinfo;
    jpeg_test_guard guard;
    // The error manager has to be in place before any other libjpeg call, since even creating the
    // decoder can report an error.
    cinfo.err = jpeg_std_error(&guard.manager);
    guard.manager.error_exit = jpeg_test_fail;
    // Passed once with 0 on the way in. Any libjpeg error below comes back here with 1, and this
    // branch then releases the decoder and closes the file.
    if (setjmp(guard.back)) {
        jpeg_destroy_decompress(&cinfo);
        fclose(f);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    // The table belongs to the decoder, so its 64 values are copied out before the decoder is
    // destroyed. Reading the header is enough; no pixels are decoded.
    table->assign(cinfo.quant_tbl_ptrs[0]->quantval, cinfo.quant_tbl_ptrs[0]->quantval + DCTSIZE2);
    *components = cinfo.num_components;
    jpeg_destroy_decompress(&cinfo);
    fclose(f);
    return true;
}

// A 4 x 4 CMYK JPEG made with libjpeg directly.
void write_cmyk_jpeg(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr manager;
    cinfo.err = jpeg_std_error(&manager);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = 4;
    cinfo.image_height = 4;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_CMYK;
    // The defaults depend on the input colour space, so that has to be set first.
    jpeg_set_defaults(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    // One row is 4 pixels of 4 components, and the same zero row is written four times.
    uint8_t row[16] = {};
    JSAMPROW line = row;
    while (cinfo.next_scanline < cinfo.image_height) jpeg_write_scanlines(&cinfo, &line, 1);
    // Finishing writes the remaining data and the end marker, so it has to come before the file is
    // closed.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    fclose(f);
}

TEST_F(imagefile_test, jpeg_round_trips_grey_and_colour)
{
    // JPEG has no alpha channel, so the RGBA image returns as RGB. ALPHA is stored as a single
    // grey component and returns as ALPHA.
    const struct {
        const char *name;
        int32_t format, expected_format;
    } cases[] = {
        {"grey.jpg", IMAGE_ALPHA, IMAGE_ALPHA},
        {"rgb.JPEG", IMAGE_RGB, IMAGE_RGB},
        {"rgba.jpe", IMAGE_RGBA, IMAGE_RGB},
    };
    for (const auto &c : cases) {
        image_ptr image = smooth_image(24, 16, c.format);
        ASSERT_EQ(save(c.name, image.get(), 0.95f), 0) << c.name;
        image_ptr back = load(c.name);
        ASSERT_NE(back, nullptr) << c.name;
        EXPECT_EQ(back->format, c.expected_format) << c.name;
        ASSERT_EQ(back->width, 24);
        ASSERT_EQ(back->height, 16);
        // The expected picture goes through the same format change on a copy, which drops the
        // alpha, so only coding losses remain in the comparison.
        image_ptr expected(image_clone(image.get()));
        image_convert_format(expected.get(), c.expected_format);
        // Rows keep their order: the gradient runs the same way.
        EXPECT_LE(max_difference(back.get(), expected.get()), 6) << c.name;
    }
}

TEST_F(imagefile_test, jpeg_quality_is_clamped)
{
    image_ptr image = smooth_image(8, 8, IMAGE_RGB);
    // The quality is read back from the quantisation table. At full quality all of its entries
    // fall to the smallest value 1, at the lowest they reach the cap of 255. An out-of-range
    // quality must therefore give the same table as its nearest limit.
    const struct {
        float quality;
        int table_value; // every entry of the luminance table
    } cases[] = {{1.7f, 1}, {1.0f, 1}, {-0.5f, 255}, {0.0f, 255}};
    for (const auto &c : cases) {
        ASSERT_EQ(image_save_jpeg(to_utf16(file("q.jpg")).c_str(), image.get(), c.quality), 0);
        std::vector<int> table;
        int components = 0;
        ASSERT_TRUE(jpeg_header_of(file("q.jpg"), &table, &components));
        EXPECT_EQ(table, std::vector<int>(DCTSIZE2, c.table_value)) << c.quality;
        EXPECT_EQ(components, 3);
    }
}

// Separates files that give no image from a damaged one that still does. A missing header is
// fatal, because the size is unknown. Missing scan data is not, because the size is already known
// by then.
TEST_F(imagefile_test, jpeg_refuses_what_it_cannot_read_or_write)
{
    write_cmyk_jpeg(file("cmyk.jpg"));
    EXPECT_EQ(load("cmyk.jpg"), nullptr);

    image_ptr image = smooth_image(64, 64, IMAGE_RGB);
    ASSERT_EQ(save("good.jpg", image.get(), 0.8f), 0);
    bytes good = read("good.jpg");
    write("garbage.jpg", bytes(500, 0x5A));
    // The first 20 bytes end before the frame header, which holds the picture's size.
    write("head_only.jpg", bytes(good.begin(), good.begin() + 20));
    write("empty.jpg", {});
    for (const char *name : {"garbage.jpg", "head_only.jpg", "empty.jpg", "absent.jpg"})
        EXPECT_EQ(load(name), nullptr) << name;
    // A file cut inside its scan still gives a picture of the full size.
    write("cut.jpg", bytes(good.begin(), good.end() - 40));
    image_ptr cut = load("cut.jpg");
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->width, 64);

    image_ptr lum = make_image(2, 2, IMAGE_LUMINANCE);
    // The JPEG saver refuses LUMINANCE although it writes ALPHA, so such an image has to be
    // converted first.
    EXPECT_EQ(save("lum.jpg", lum.get()), -1);
    image_ptr too_wide = make_image(70000, 1, IMAGE_ALPHA);
    EXPECT_EQ(save("wide.jpg", too_wide.get()), -1);
    EXPECT_FALSE(exists("lum.jpg"));
    EXPECT_FALSE(exists("wide.jpg"));
    // Six files come from the test itself: cmyk, good, garbage, head_only, empty and cut. The two
    // refused saves add none.
    EXPECT_EQ(file_count(), 6);
}

// ---- Image documents ----

bytes ebml_size(uint64_t n)
{
    // An EBML size carries seven value bits per byte, and the position of the first set bit gives
    // its length. The value of all ones is reserved, so a length L holds sizes below 2^(7L) - 1:
    // 126 becomes FE, but 127 already needs two bytes, 40 7F.
    int length = 1;
    while (n >= (uint64_t(1) << (7 * length)) - 1) length++;
    bytes out = be(n, length);
    out[0] |= uint8_t(0x80 >> (length - 1));
    return out;
}

bytes element(const bytes &id, const bytes &body)
{
    // The size is taken from the finished body, so nested elements come out right as long as the
    // inner ones are built first.
    return id + ebml_size(body.size()) + body;
}

const bytes ebml_header =
    element({0x1A, 0x45, 0xDF, 0xA3}, element({0x42, 0x82}, {'t', 'e', 's', 'm', 'o', 'r'}) +
                                          element({0x42, 0x87}, {0x01, 0x00, 0x00}));

bytes document(const bytes &data_content)
{
    // The data element stands beside the header element and not inside it.
    return ebml_header + element({0x15, 0x5C, 0x03, 0xFA}, data_content);
}

bytes stream_of(const image_record *image, float quality)
{
    // The encoder hands over a buffer that the caller must free, so its bytes are copied out
    // first.
    byte_buffer *stream = apt_encode_image(image, quality);
    bytes out(stream->data, stream->data + stream->length);
    buffer_free(stream);
    return out;
}

TEST_F(imagefile_test, document_writes_exact_bytes)
{
    image_ptr image = make_image(2, 1, IMAGE_RGB, {1, 2, 3, 4, 5, 6});
    // The quality 2.5 is outside the range on purpose: the file must hold the same stream that the
    // encoder gives for 1.0.
    ASSERT_EQ(image_save_tsm(image.get(), to_utf16(file("a.tsm")).c_str(), 2.5f), 0);
    bytes image_element =
        element({0x4E, 0x9A}, element({0x82}, {2}) + element({0xDF}, {1}) + element({0xD5}, {0x19, 0x07}) +
                                  element({0xD6}, {0x3F, 0x80, 0x00, 0x00}) +
                                  element({0x89}, stream_of(image.get(), 1.0f)));
    EXPECT_EQ(read("a.tsm"), document(element({0x61, 0x2D}, image_element)));
    struct stat st;
    ASSERT_EQ(stat(file("a.tsm").c_str(), &st), 0);
    // Only the owner may read or write the new file. The mask removes the bits that tell the file
    // type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(imagefile_test, document_round_trips)
{
    const struct {
        const char *name;
        image_ptr image;
    } cases[] = {
        {"grey.tsm", make_image(3, 2, IMAGE_ALPHA, {0, 10, 255, 30, 40, 50})},
        {"rgb.TSM", make_image(2, 2, IMAGE_RGB, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
        {"rgba.tesmor-publication", make_image(1, 2, IMAGE_RGBA, {1, 2, 3, 0, 5, 6, 7, 255})},
        {"lum.tsm", make_image(2, 1, IMAGE_LUMINANCE, {7, 9})},
    };
    // At quality 1.0 the pixels come back exactly. LUMINANCE also keeps its format here, while a
    // TGA file would return it as ALPHA.
    for (const auto &c : cases) {
        ASSERT_EQ(save(c.name, c.image.get(), 1.0f), 0) << c.name;
        image_ptr back = load(c.name);
        ASSERT_NE(back, nullptr) << c.name;
        EXPECT_EQ(back->format, c.image->format) << c.name;
        EXPECT_EQ(image_bytes(back.get()), image_bytes(c.image.get())) << c.name;
    }
}

TEST_F(imagefile_test, document_reader_refuses_damaged_files)
{
    image_ptr image = make_image(2, 1, IMAGE_RGB, {1, 2, 3, 4, 5, 6});
    bytes stream = stream_of(image.get(), 1.0f);
    bytes pixels = element({0x89}, stream);
    // The smallest document that loads has just the pixels element, so the image's size and format
    // come out of the stream itself.
    bytes good = document(element({0x61, 0x2D}, element({0x4E, 0x9A}, pixels)));
    // Children that are not needed are skipped, and the last pixels element wins, so a useless
    // first one does no harm. The first child of the data element must be the blob, though. In the
    // oversized case the bytes 10 FF FF FF are a four-byte size of 16,777,215, far beyond the end
    // of the file, and it has to be checked against the bytes that are really there.
    const struct {
        const char *what;
        bytes file;
        bool loads;
    } cases[] = {
        {"pixels alone", good, true},
        {"other blob children skipped",
         document(element({0x61, 0x2D}, element({0x80}, {1}) + element({0x4E, 0x9A}, pixels))), true},
        {"a later pixels element replaces",
         document(element({0x61, 0x2D}, element({0x4E, 0x9A}, element({0x89}, {1, 2}) + pixels))), true},
        {"first data element not the blob", document(element({0x62, 0x2D}, element({0x4E, 0x9A}, pixels))),
         false},
        {"no pixels element", document(element({0x61, 0x2D}, element({0x4E, 0x9A}, element({0x82}, {2})))),
         false},
        {"no data element", ebml_header, false},
        {"pixels that are no stream",
         document(element({0x61, 0x2D}, element({0x4E, 0x9A}, element({0x89}, {1, 2})))), false},
        {"cut inside the pixels", bytes(good.begin(), good.end() - 3), false},
        {"pixels claiming more than the file",
         document(element({0x61, 0x2D}, element({0x4E, 0x9A}, bytes{0x89, 0x10, 0xFF, 0xFF, 0xFF}))), false},
        {"not EBML", bytes(40, 0x42), false},
    };
    for (const auto &c : cases) {
        write("d.tsm", c.file);
        image_ptr back = load("d.tsm");
        EXPECT_EQ(back != nullptr, c.loads) << c.what;
        if (back && c.loads) {
            EXPECT_EQ(image_bytes(back.get()), image_bytes(image.get())) << c.what;
        }
    }
}

// ---- Tagged image files ----

bytes jwi_file(const std::string &tag, uint32_t mode, const bytes &content)
{
    // With mode 0 the content is stored as it is; any other mode is passed to the compressor as
    // its flags.
    bytes packed = content;
    if (mode != 0) {
        byte_buffer *b = buffer_from_bytes(content.data(), int32_t(content.size()));
        uint32_t flags = mode;
        buffer_compress(b, &flags);
        // The compressor can change the flags it is given. The header below stores the requested
        // mode, so both have to agree or the file would name the wrong packing.
        EXPECT_EQ(flags, mode);
        packed.assign(b->data, b->data + b->length);
        buffer_free(b);
    }
    // The 8-byte length counts itself, the two 4-byte fields after it and the content, hence 16
    // plus the packed size: 100 packed bytes give 116. The tag and the first number are not
    // counted.
    return bytes(tag.begin(), tag.end()) + be(1, 4) + be(16 + packed.size(), 8) + be(0, 4) + be(mode, 4) +
           packed;
}

TEST_F(imagefile_test, tagged_image_files)
{
    image_ptr image = make_image(16, 16, IMAGE_ALPHA);
    // Each row has a single value, and the rows go up by 3 from 0 to 45.
    for (int i = 0; i < 256; i++) image->pixels[i] = uint8_t(i / 16 * 3);
    bytes stream = stream_of(image.get(), 1.0f);
    // Kept by name so that a case below can cut its last byte, which leaves one byte less than the
    // length field promises.
    bytes stored = jwi_file("jwi ", 0, stream);
    const struct {
        const char *what;
        bytes file;
        bool loads;
    } cases[] = {
        {"stored", jwi_file("jwi ", 0, stream), true},
        {"zlib", jwi_file("jwiZ", 1, stream), true},
        {"other tag", jwi_file("abcd", 0, stream), false},
        {"container magic", jwi_file("jwEX", 0, stream), false},
        {"not a stream", jwi_file("jwi ", 0, bytes(40, 1)), false},
        {"block cut short", bytes(stored.begin(), stored.end() - 1), false},
        {"tag only", {'j', 'w', 'i', ' '}, false},
    };
    for (const auto &c : cases) {
        write("t.jwi", c.file);
        image_ptr back = load("t.jwi");
        EXPECT_EQ(back != nullptr, c.loads) << c.what;
        if (back) {
            EXPECT_EQ(image_bytes(back.get()), image_bytes(image.get())) << c.what;
        }
        // The same bytes also go straight to the decoder, without file or name, and both ways must
        // agree on what loads. The buffer stays with the test, which frees it after decoding.
        byte_buffer *b = buffer_from_bytes(c.file.data(), int32_t(c.file.size()));
        image_ptr direct(image_decode_jwi(b));
        buffer_free(b);
        EXPECT_EQ(direct != nullptr, c.loads) << c.what;
    }
    // Tagged image files can only be read: saving under that extension fails even with a valid
    // image.
    EXPECT_EQ(save("t.jwi", image.get()), -1);
}

// ---- PNG ----

// A chunk: length, type, data and the CRC of type and data.
bytes png_chunk(const char *type, const bytes &data)
{
    // The CRC covers the type and the data but not the length, and the length counts the data
    // alone.
    bytes body = bytes(type, type + 4) + data;
    return be(data.size(), 4) + body + be(crc32(0, body.data(), uInt(body.size())), 4);
}

// A whole PNG file of the rows given (each with its filter byte).
bytes png_file(uint32_t width, uint32_t height, int depth, int colour, const bytes &rows,
               const bytes &extra_chunks = {}, uint8_t interlace = 0)
{
    // compressBound gives room for the worst case. The variable n goes in as that capacity and
    // comes out as the bytes used, to which the buffer is then cut.
    bytes packed(compressBound(uLong(rows.size())));
    uLongf n = uLongf(packed.size());
    compress(packed.data(), &n, rows.data(), uLong(rows.size()));
    packed.resize(n);
    bytes header = be(width, 4) + be(height, 4) + bytes{uint8_t(depth), uint8_t(colour), 0, 0, interlace};
    // The extra chunks stand between the header and the pixels, because a palette and its
    // transparency must be known before the pixels are read.
    return bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A} + png_chunk("IHDR", header) + extra_chunks +
           png_chunk("IDAT", packed) + png_chunk("IEND", {});
}

image_ptr decode_png(const bytes &file)
{
    return image_ptr(image_decode_png(file.data(), file.size()));
}

TEST(png_decode, every_layout_becomes_grey_rgb_or_rgba)
{
    // Each row in the lists starts with filter byte 0, and interlaced passes have their own rows
    // with their own filter bytes. The 1-bit row 0xA0 is 101 in its top bits, hence 255, 0, 255.
    // Transparency turns grey or palette images into RGBA. A tRNS chunk shorter than the palette
    // leaves the remaining entries opaque, so the second colour gets alpha 255.
    expect_decodes(
        image_decode_png,
        {
            {"grey 8", png_file(2, 2, 8, 0, {0, 10, 11, 0, 20, 21}), IMAGE_ALPHA, {10, 11, 20, 21}},
            {"grey 16 keeps the high bytes",
             png_file(1, 2, 16, 0, {0, 0x12, 0x34, 0, 0xAB, 0xCD}),
             IMAGE_ALPHA,
             {0x12, 0xAB}},
            {"grey 1 expands to 0 and 255", png_file(3, 1, 1, 0, {0, 0xA0}), IMAGE_ALPHA, {255, 0, 255}},
            {"rgb 8", png_file(1, 2, 8, 2, {0, 1, 2, 3, 0, 4, 5, 6}), IMAGE_RGB, {1, 2, 3, 4, 5, 6}},
            {"grey and alpha", png_file(1, 1, 8, 4, {0, 7, 99}), IMAGE_RGBA, {7, 7, 7, 99}},
            {"rgba 8", png_file(1, 1, 8, 6, {0, 1, 2, 3, 4}), IMAGE_RGBA, {1, 2, 3, 4}},
            // Seven passes: (0, 0) in the first, (1, 0) in the sixth, the bottom row in the seventh.
            {"interlaced rgb",
             png_file(2, 2, 8, 2, {0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 10, 11, 12}, {}, 1),
             IMAGE_RGB,
             {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
            {"palette with a transparent entry",
             png_file(2, 1, 8, 3, {0, 0, 1},
                      png_chunk("PLTE", {10, 20, 30, 40, 50, 60}) + png_chunk("tRNS", {0})),
             IMAGE_RGBA,
             {10, 20, 30, 0, 40, 50, 60, 255}},
            {"grey with a transparent value",
             png_file(2, 1, 8, 0, {0, 5, 6}, png_chunk("tRNS", {0, 5})),
             IMAGE_RGBA,
             {5, 5, 5, 0, 6, 6, 6, 255}},
        });
}

TEST(png_decode, refuses_damaged_files)
{
    // Two RGB pixels and a filter byte make 7 bytes a row, so two rows are 14.
    const bytes good = png_file(2, 2, 8, 2, bytes(14, 0));
    bytes bad_crc = good;
    // The signature takes 8 bytes, the chunk's length and type 8 more and its data 13, so byte 29
    // is the first of the CRC. One flipped bit there has to be enough for a refusal.
    bad_crc[29] ^= 1; // the header chunk's CRC
    bytes bad_signature = good;
    bad_signature[1] = 'Q';
    // Unlike TGA and JPEG, a PNG with missing pixels gives no image at all. The case with missing
    // rows needs 4 * (1 + 4) = 20 bytes and has 3. The cut of 20 bytes reaches past the 12-byte
    // end chunk into the pixel chunk.
    const struct {
        const char *what;
        bytes file;
    } cases[] = {
        {"empty", {}},
        {"signature only", bytes(good.begin(), good.begin() + 8)},
        {"bad signature", bad_signature},
        {"bad header CRC", bad_crc},
        {"cut inside the pixels", bytes(good.begin(), good.end() - 20)},
        {"width 0", png_file(0, 2, 8, 0, bytes(4, 0))},
        {"depth 3", png_file(2, 2, 3, 0, bytes(4, 0))},
        {"palette missing", png_file(1, 1, 8, 3, {0, 0})},
        {"rows missing", png_file(4, 4, 8, 0, bytes(3, 0))},
        // A tiny body cannot hold a huge picture: refused before anything is allocated.
        {"huge size, few bytes", png_file(0x7FFFFFFF, 0x7FFFFFFF, 8, 6, bytes(100, 0))},
        {"large size, few bytes", png_file(40000, 40000, 8, 6, bytes(100, 0))},
    };
    for (const auto &c : cases) EXPECT_EQ(decode_png(c.file), nullptr) << c.what;
}

TEST_F(imagefile_test, png_round_trips_pixels_and_alpha)
{
    // The three formats are saved under one name, so each save also has to replace the previous
    // file.
    for (int32_t format : {IMAGE_ALPHA, IMAGE_RGB, IMAGE_RGBA}) {
        image_ptr image = smooth_image(5, 3, format);
        ASSERT_EQ(save("a.PNG", image.get()), 0) << format;
        EXPECT_EQ(file_count(), 1); // no temporary file left behind
        bytes written = read("a.PNG");
        ASSERT_GE(written.size(), 8u);
        EXPECT_EQ(bytes(written.begin(), written.begin() + 4), (bytes{0x89, 'P', 'N', 'G'}));
        image_ptr back = load("a.PNG");
        ASSERT_NE(back, nullptr) << format;
        EXPECT_EQ(back->format, format);
        EXPECT_EQ(back->width, 5);
        EXPECT_EQ(back->height, 3);
        EXPECT_EQ(image_bytes(back.get()), image_bytes(image.get())) << format;
    }
    image_ptr lum = make_image(2, 2, IMAGE_LUMINANCE, {1, 2, 3, 4});
    ASSERT_EQ(save("lum.png", lum.get()), 0);
    image_ptr back = load("lum.png");
    ASSERT_NE(back, nullptr);
    // Only the bytes are compared for LUMINANCE, not the format that comes back.
    EXPECT_EQ(image_bytes(back.get()), image_bytes(lum.get()));
    image_ptr empty = make_image(0, 0, IMAGE_RGB);
    EXPECT_EQ(save("empty.png", empty.get()), -1);
    EXPECT_FALSE(exists("empty.png"));
}

// A load that gives no image says why, in one line naming the file.
TEST_F(imagefile_test, a_failed_load_logs_one_line)
{
    // The file is a well-formed PNG whose rows are missing, so it passes the name lookup and fails
    // in the decoder.
    write("bad.png", png_file(4, 4, 8, 0, bytes(3, 0)));
    write("picture.bmp", bytes(64, 1));
    write("noext", bytes(64, 1));
    const struct {
        const char *name;
        const char *why;
    } cases[] = {
        {"bad.png", "damaged or not an image of its type"},
        {"absent.png", "file not found"},
        {"absent.tga", "file not found"},
        {"absent.tsm", "file not found"},
        {"picture.bmp", "unknown image file type"},
        {"noext", "unknown image file type"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(load(c.name), nullptr) << c.name;
        // The captured text is compared as a whole, so a second line from the fallback to a
        // document or from a library would fail the test too.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "warn: Image file \"" + file(c.name) + "\" not loaded: " + c.why + "\n");
    }
    // An empty name is no file at all and says nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(image_load_any(""), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- Choosing by name ----

struct imagefile_names_test : imagefile_test {
    // Stands in for the global system object. Its folder fields start as null, and the strings the
    // tests put there belong to the fixture.
    system_object fake{};
    system_object *saved = nullptr;
    image_ptr picture = make_image(2, 1, IMAGE_RGB, {1, 2, 3, 4, 5, 6});

    void SetUp() override
    {
        imagefile_test::SetUp();
        // The real object is remembered before the swap and put back in TearDown, so later tests
        // see it again.
        saved = system_global;
        system_global = &fake;
    }
    void TearDown() override
    {
        wstring_free(fake.path_doc);
        wstring_free(fake.path_personal);
        system_global = saved;
        imagefile_test::TearDown();
    }
    // Loads through the path buffer and gives the buffer's text afterwards.
    image_ptr load_path(const std::string &path, std::string *after = nullptr)
    {
        // A full-size, zero-filled buffer, because expanding an alias or falling back to a
        // document writes a longer or different path into it.
        std::u16string p = to_utf16(path);
        p.resize(IMAGE_PATH_CAPACITY);
        image_ptr image(image_load(p.data()));
        // Only the text before the first zero is copied, not the rest of the buffer. Code units
        // are narrowed to char, which is enough for ASCII paths.
        if (after) after->assign(p.begin(), p.begin() + long(wide_length(p.data())));
        return image;
    }
};

TEST_F(imagefile_names_test, folder_aliases_expand)
{
    ASSERT_EQ(save("a.tga", picture.get()), 0);
    // In this table null means the test folder and an empty string means an alias without a
    // folder. For an empty alias the path already holds the full folder after it, so the same file
    // is found in all four cases.
    const struct {
        const char *what;
        const char *path_doc, *path_personal;
        std::string path;
    } cases[] = {
        {"path_doc", nullptr, nullptr, "%path_doc%/a.tga"},
        {"path_personal", nullptr, nullptr, "%path_personal%/a.tga"},
        {"path_doc unset", "", nullptr, "%path_doc%" + folder + "/a.tga"},
        {"path_personal unset", nullptr, "", "%path_personal%" + folder + "/a.tga"},
    };
    for (const auto &c : cases) {
        // Releases the strings of the previous round before new ones are stored.
        wstring_free(fake.path_doc);
        wstring_free(fake.path_personal);
        fake.path_doc = wstring_from_utf8(c.path_doc ? c.path_doc : folder.c_str());
        fake.path_personal = wstring_from_utf8(c.path_personal ? c.path_personal : folder.c_str());
        EXPECT_NE(load_path(c.path), nullptr) << c.what;
    }
    // An unset folder reads as empty: /a.tga is not there.
    wstring_free(fake.path_personal);
    // The field must not keep the freed pointer, because TearDown would free it again.
    fake.path_personal = nullptr;
    EXPECT_EQ(load_path("%path_personal%/a.tga"), nullptr);
    // An expansion that does not fit the path buffer gives nothing.
    wstring_free(fake.path_doc);
    fake.path_doc = wstring_from_utf8((folder + "/" + std::string(2040, 'x')).c_str());
    EXPECT_EQ(load_path("%path_doc%/a.tga"), nullptr);
}

// A load that finds no file for the given name tries the same name with the document extension. On
// success the buffer holds the path that was really read, so the caller can see which file was
// used.
TEST_F(imagefile_names_test, unknown_extensions_fall_back_to_a_document)
{
    ASSERT_EQ(save("pic.tsm", picture.get()), 0);
    std::string after;
    image_ptr image = load_path(file("pic.bmp"), &after);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image_bytes(image.get()), image_bytes(picture.get()));
    EXPECT_EQ(after, file("pic.tsm"));

    // A known extension whose file is missing tries the document too.
    EXPECT_NE(load_path(file("pic.jpg"), &after), nullptr);
    EXPECT_EQ(after, file("pic.tsm"));
    // The alias is expanded in the path handed back.
    fake.path_doc = wstring_from_utf8(folder.c_str());
    EXPECT_NE(load_path("%path_doc%/pic.tga", &after), nullptr);
    EXPECT_EQ(after, file("pic.tsm"));

    // Without a success the buffer has to keep the caller's text. The document pic.tsm does exist,
    // yet the name without an extension finds nothing: there has to be an extension to replace,
    // and a dot in a folder name is not one.
    const struct {
        const char *what;
        std::string path;
    } misses[] = {
        {"missing document", file("absent.tsm")},
        {"no fallback exists", file("absent.png")},
        {"no extension", file("pic")},
        {"dot only in a folder name", folder + "/pic.d/pic"},
        {"empty", ""},
    };
    for (const auto &c : misses) {
        EXPECT_EQ(load_path(c.path, &after), nullptr) << c.what;
        EXPECT_EQ(after, c.path) << c.what;
    }
    EXPECT_EQ(image_load(nullptr), nullptr);
}

TEST_F(imagefile_names_test, save_chooses_by_extension)
{
    // A TGA file has no mark at its start, so its check looks at byte 2, the image type, which is
    // 2 for plain colour. The formats without a saver expect -1.
    const struct {
        const char *name;
        int32_t result;
        size_t magic_offset;
        bytes magic; // bytes expected at magic_offset
    } cases[] = {
        {"a.TGA", 0, 2, {2}},
        {"a.jpeg", 0, 0, {0xFF, 0xD8}},
        {"a.tsm", 0, 0, {0x1A, 0x45, 0xDF, 0xA3}},
        {"a.jwi", -1, 0, {}},
        {"a.png", 0, 0, {0x89, 'P', 'N', 'G'}},
        {"a.bmp", -1, 0, {}},
        {"noextension", -1, 0, {}},
        {"dir.tga/x", -1, 0, {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(save(c.name, picture.get()), c.result) << c.name;
        // A refused save must not create the file, and then there is nothing to read.
        if (c.result != 0) {
            EXPECT_FALSE(exists(c.name)) << c.name;
            continue;
        }
        bytes written = read(c.name);
        // The length is checked first, because the comparison below reads that many bytes from the
        // written file.
        ASSERT_GE(written.size(), c.magic_offset + c.magic.size()) << c.name;
        EXPECT_TRUE(std::equal(c.magic.begin(), c.magic.end(), written.begin() + long(c.magic_offset)))
            << c.name;
    }
    // No alias expansion when saving.
    fake.path_doc = wstring_from_utf8(folder.c_str());
    // When saving, the alias is taken as a plain folder name. No such folder exists, so the save
    // fails although path_doc is set.
    EXPECT_EQ(image_save(u"%path_doc%/b.tga", picture.get(), 1.0f), -1);
    EXPECT_EQ(image_save(nullptr, picture.get(), 1.0f), -1);
    // The four files are a.TGA, a.jpeg, a.tsm and a.png.
    EXPECT_EQ(file_count(), 4);
}

} // namespace
