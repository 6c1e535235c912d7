/*
 * Drives the image cache with real picture files. A test writes a TGA into its own temporary
 * folder, asks for it by full path with a set of flag bits, and checks the returned entry, the
 * image it holds and the messages captured on the way. The fixture routes error messages into one
 * shared list, so a refusal can be told from a silent null. Requests build on the ones before
 * them, since a cached image outlives its file and a resize stays, so the order of calls within a
 * test matters.
 */
#include "imaging/image_cache.h"

#include "engine/machine/atom.h"
#include "engine/log.h"
#include "engine/wstring.h"
#include "engine/library/resource_reader.h"
#include "host/classes/system_class.h"
#include "host/resource.h"
#include "imaging/image_fixture.h"
#include "imaging/imagefile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// Files are read through the runtime's resource lookup, as in the program.
static const bool runtime_hooks_lent =
    (system_install_runtime_hooks(), resource_reader_set(resource_read_named), true);

namespace
{

// At namespace scope because the handler is a plain function that receives only the text and has
// no fixture to reach.
std::vector<std::string> messages;
void capture_message(const char *text)
{
    // Stored as a std::string, so the text outlives the buffer the caller formatted it in.
    messages.push_back(text);
}

// Entries stay for the life of the process, so every test uses names of its own.
struct image_cache_test : testing::Test {
    std::string folder;

    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/image_cache_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        messages.clear();
        set_error_message_handler(capture_message);
    }
    void TearDown() override
    {
        set_error_message_handler(nullptr);
        EXPECT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
    }

    // Writes a grey TGA of the size and gives its name.
    std::u16string picture(const std::string &name, int32_t width, int32_t height)
    {
        image_ptr image = make_image(width, height, IMAGE_ALPHA);
        std::u16string path = to_utf16(folder + "/" + name);
        EXPECT_EQ(image_save_tga(image.get(), path.c_str()), 0);
        return path;
    }
    // Messages show the name in double quotes. Narrowing one character at a time is enough because
    // the folder and file names here are ASCII.
    std::string quoted(const std::u16string &name) const
    {
        return "\"" + std::string(name.begin(), name.end()) + "\"";
    }
};

TEST_F(image_cache_test, a_name_is_loaded_once_and_shared)
{
    std::u16string name = picture("shared.tga", 4, 2);
    image_cache_entry *first = image_cache_get(name.c_str(), 0);
    ASSERT_NE(first, nullptr);
    // The file is gone: the second request is served from the cache.
    ASSERT_EQ(unlink(std::string(name.begin(), name.end()).c_str()), 0);
    image_cache_entry *second = image_cache_get(name.c_str(), 0);
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->image, first->image);
    EXPECT_EQ(second->image->width, 4);

    wstring *text = wstring_from_wide(name.c_str());
    // The entry carries the atom of the full path text, and looking up that atom leads back to the
    // same entry without a name.
    EXPECT_EQ(first->atom, atom_find(text));
    wstring_free(text);
    EXPECT_EQ(image_cache_lookup(first->atom), first);
    EXPECT_TRUE(messages.empty());
}

// Rows run top to bottom and some share a file, so a name refused under one set of flags must
// still pass under another. Both sides of 128 x 64 are powers of two, so it passes 0x04, while
// 0x0C gets as far as the equal-sides check and fails there. With 0x02 a width of 64 passes at
// height 1 but not at height 2.
TEST_F(image_cache_test, limits_are_checked_in_order)
{
    const struct {
        const char *file;
        int32_t width, height, flags;
        const char *text; // null: the request passes
    } cases[] = {
        {"big.tga", 4096, 16, 0x05, "Image %s is too large\n"},
        {"big.tga", 4096, 16, 0x00, nullptr},
        {"edge.tga", 2048, 2048, 0x01, nullptr},
        {"row.tga", 64, 1, 0x02, nullptr},
        {"tworows.tga", 64, 2, 0x02, "The width of image %s must be a power of two"},
        {"oddrow.tga", 48, 1, 0x02, "The width of image %s must be a power of two"},
        {"rect.tga", 128, 64, 0x04, nullptr},
        {"rect.tga", 128, 64, 0x08, "The width and height of image %s must be the same"},
        {"rect.tga", 128, 64, 0x0C, "The width and height of image %s must be the same"},
        {"npot.tga", 256, 100, 0x05, "The width and height of image %s must be a power of two"},
        {"square.tga", 32, 32, 0x0D, nullptr},
    };
    for (const auto &c : cases) {
        std::u16string name = to_utf16(folder + "/" + c.file);
        // A file used by several rows is written only for the first of them.
        if (access((folder + "/" + c.file).c_str(), F_OK) != 0) picture(c.file, c.width, c.height);
        // Cleared after the picture is written, so the list holds only what this request reports.
        messages.clear();
        image_cache_entry *entry = image_cache_get(name.c_str(), c.flags);
        if (!c.text) {
            ASSERT_NE(entry, nullptr) << c.file << " " << c.flags;
            EXPECT_TRUE(messages.empty()) << c.file;
            continue;
        }
        EXPECT_EQ(entry, nullptr) << c.file << " " << c.flags;
        char expected[4096];
        snprintf(expected, sizeof expected, c.text, quoted(name).c_str());
        // Comparing the whole list proves that a refused request reports exactly one message.
        EXPECT_EQ(messages, std::vector<std::string>{expected}) << c.file;
    }
}

TEST_F(image_cache_test, powers_of_two_are_made_in_the_cache)
{
    std::u16string name = picture("grow.tga", 256, 100);
    // 100 is not a power of two, so the plain request is refused. The 0x10 request below then
    // grows the height to 128 and leaves the width of 256 alone.
    EXPECT_EQ(image_cache_get(name.c_str(), 0x05), nullptr);
    image_cache_entry *entry = image_cache_get(name.c_str(), 0x10);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->image->width, 256);
    EXPECT_EQ(entry->image->height, 128);
    // Every later user sees the resized image.
    EXPECT_EQ(image_cache_get(name.c_str(), 0x05), entry);

    // Each side is rounded up separately: 3 becomes 4, and 5 becomes 8 although 4 is nearer.
    std::u16string both = picture("both.tga", 3, 5);
    entry = image_cache_get(both.c_str(), 0x10);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->image->width, 4);
    EXPECT_EQ(entry->image->height, 8);

    std::u16string fine = picture("fine.tga", 16, 8);
    // Kept only to compare addresses: a picture whose sides already fit must keep the same image
    // record, not get an equal copy.
    image_record *before = image_cache_get(fine.c_str(), 0)->image;
    entry = image_cache_get(fine.c_str(), 0x10);
    EXPECT_EQ(entry->image, before);
    EXPECT_EQ(entry->image->width, 16);
    EXPECT_EQ(entry->image->height, 8);
}

TEST_F(image_cache_test, names_that_give_no_image)
{
    std::u16string missing = to_utf16(folder + "/missing.tga");
    // Asked twice so that the second request meets whatever the first failure left behind. No
    // limit message may appear, as there is no image to measure.
    for (int i = 0; i < 2; i++) EXPECT_EQ(image_cache_get(missing.c_str(), 0x05), nullptr);
    EXPECT_EQ(image_cache_get(u"", 0), nullptr);
    EXPECT_EQ(image_cache_get(nullptr, 0), nullptr);
    EXPECT_TRUE(messages.empty());
    // A failed load adds nothing: once the file exists it is found.
    picture("missing.tga", 2, 2);
    EXPECT_NE(image_cache_get(missing.c_str(), 0), nullptr);

    std::u16string unknown = to_utf16(folder + "/never-asked.tga");
    wstring *text = wstring_from_wide(unknown.c_str());
    // Interning gives the name an atom, but a lookup by atom finds only entries already made, so
    // the result is null.
    EXPECT_EQ(image_cache_lookup(atom_intern(text)), nullptr);
    wstring_free(text);
    EXPECT_EQ(image_cache_lookup(-1), nullptr);
}

} // namespace
