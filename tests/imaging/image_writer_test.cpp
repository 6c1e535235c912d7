// image_writer: the connector's image saved by the file name's extension
// and read back.
#include "app/classes.h"
#include "imaging/image_writer.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "imaging/connector.h"
#include "imaging/image.h"
#include "imaging/imagefile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{

// Widens byte by byte, which is right for ASCII only. The folder and the file names used here are
// ASCII.
std::u16string wide(const std::string &s)
{
    return std::u16string(s.begin(), s.end());
}

// A smooth RGBA picture with a different value in every channel, so a
// flipped, swapped or shifted copy does not compare equal.
image_record *gradient(int32_t width, int32_t height)
{
    // Width and height must be at least 2, because the ramps divide by size minus one. The caller
    // gets a raw image, which the tests hand to a connector and never free themselves.
    image_record *image = image_new(width, height, IMAGE_RGBA, nullptr);
    for (int32_t y = 0; y < height; y++)
        for (int32_t x = 0; x < width; x++) {
            uint8_t *p = image_pixel(image, x, y);
            p[0] = uint8_t(x * 255 / (width - 1));
            p[1] = uint8_t(y * 255 / (height - 1));
            p[2] = uint8_t(128 + (x - y) / 2);
            p[3] = 255;
        }
    return image;
}

// Classes are registered once for the suite, while each test starts with a reset machine, a new
// folder and a new writer. The writer is created after the reset, so that it belongs to the state
// the test runs in.
class ImageWriterTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { register_all_classes(); }
    void SetUp() override
    {
        vm_reset();
        // This must be a writable array, since mkdtemp puts the real name over the X characters.
        char pattern[] = "/tmp/image_writer_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        writer = reinterpret_cast<image_writer_object *>(object_create(IMAGE_WRITER_TYPE_ID));
        ASSERT_NE(writer, nullptr);
    }
    void TearDown() override
    {
        // The writer goes first because its image_in may still point at the connector, which the
        // test frees separately.
        object_free(&writer->header);
        if (connector) object_free(&connector->header);
        std::filesystem::remove_all(folder);
    }
    std::u16string path(const char *name) const { return wide(folder + "/" + name); }
    // Calls the writer's native method the way the machine does: the object is pushed as the
    // receiver, then the method is found by name and run. The new file name gets one reference for
    // the field holding it, and the old one is released after it has been replaced.
    void write_to(const std::u16string &name)
    {
        wstring *old = writer->filename;
        writer->filename = wstring_from_wide(name.c_str());
        writer->filename->refcount = 1;
        vm_string_unref(old);
        vm_push_object(&writer->header);
        find_method(atom_intern_name("write"), IMAGE_WRITER_TYPE_ID)->native();
    }

    std::string folder;
    image_writer_object *writer = nullptr;
    image_connector *connector = nullptr;
};

TEST_F(ImageWriterTest, WritesTheConnectorImageByExtension)
{
    EXPECT_FLOAT_EQ(writer->quality, 0.8f);
    connector = image_connector_create(gradient(40, 24));
    writer->image_in = connector;
    const image_record *source = connector->image;
    // TGA has to give back exact colours. JPEG may be off by 12 in a single channel, but by no
    // more than 12 / 4 = 3 on average, so a picture that is slightly wrong all over fails too.
    struct row {
        const char *name;
        int max_difference;
    } rows[] = {{"copy.tga", 0}, {"copy.TGA", 0}, {"copy.jpg", 12}, {"copy.jpeg", 12}};
    for (const row &r : rows) {
        std::u16string name = path(r.name);
        write_to(name);
        image_record *back = image_load(name.data());
        ASSERT_NE(back, nullptr) << r.name;
        ASSERT_EQ(back->width, source->width) << r.name;
        ASSERT_EQ(back->height, source->height) << r.name;
        int worst = 0;
        long total = 0;
        for (int32_t y = 0; y < back->height; y++)
            for (int32_t x = 0; x < back->width; x++)
                for (int ch = 0; ch < 3; ch++) {
                    // Only the three colours are compared, because a JPEG brings back no alpha.
                    int d = std::abs(int(image_pixel(back, x, y)[ch]) - int(image_pixel(source, x, y)[ch]));
                    worst = std::max(worst, d);
                    total += d;
                }
        EXPECT_LE(worst, r.max_difference) << r.name;
        EXPECT_LE(total / (back->width * back->height * 3), r.max_difference / 4) << r.name;
        image_free(back);
    }
}

// Takes away one reason at a time: first no connector, then a connector without an image, and
// finally a real image, so that only the extension can stop the last write.
TEST_F(ImageWriterTest, NothingIsWrittenWithoutAnImage)
{
    const char *names[] = {"none.tga", "empty.tga", "unknown.xyz"};
    write_to(path(names[0])); // no connector
    connector = image_connector_create(nullptr);
    writer->image_in = connector;
    write_to(path(names[1])); // a connector without an image
    image_connector_set_image(connector, gradient(4, 4));
    write_to(path(names[2])); // an extension no writer takes
    for (const char *name : names) EXPECT_FALSE(std::filesystem::exists(folder + "/" + name)) << name;
}

} // namespace
