// The media record: backend choice by extension, name prefixes, dispatchers.
#include "media/media.h"

#include "engine/log.h"
#include "engine/wstring.h"
#include "engine/library/resource_reader.h"
#include "host/classes/system_class.h"
#include "host/resource.h"
#include "imaging/image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Files are read through the runtime's resource lookup, as in the program.
static const bool runtime_hooks_lent =
    (system_install_runtime_hooks(), resource_reader_set(resource_read_named), true);

namespace
{

// Stop and close calls land here too, as bare words, so one vector shows the order of calls across
// callbacks. SetUp empties it, and a test empties it again just before the step whose calls it
// compares.
std::vector<std::string> opened; // "backend:name" of every open attempt
int seeks;

int fake_stop(media_record *)
{
    opened.push_back("stop");
    return 0;
}

int fake_close(media_record *m)
{
    opened.push_back("close");
    return 0;
}

int fake_seek(media_record *, int32_t)
{
    seeks++;
    return 0;
}

// Each pair of arguments makes a separate function, so the plain function pointers of the media
// layer can tell the backends apart with no user data. A Result of 0 fills the record as a working
// backend would; with any other Result the attempt is only logged and the record stays untouched.
template <const char *Tag, int Result>
int fake_open(media_record *m, const char16_t *name)
{
    opened.push_back(std::string(Tag) + ":" + to_utf8(name));
    if (Result == 0) {
        m->callbacks.stop = fake_stop;
        m->callbacks.close = fake_close;
        // The old image goes first, since a record may be opened again while it still holds one.
        image_free(m->frame_image);
        m->frame_image = image_new(2, 2, IMAGE_RGB, nullptr);
    }
    return Result;
}

// Named arrays, because a string literal can't be a template argument.
const char avi[] = "avi", grf[] = "grf", ogg[] = "ogg", mov[] = "mov", oggw[] = "oggw", movw[] = "movw";

struct Media : ::testing::Test {
    system_object sys{};
    system_object *saved = nullptr;
    std::string log;

    void SetUp() override
    {
        opened.clear();
        seeks = 0;
        media_open_directshow_file = fake_open<avi, 0>;
        media_open_directshow_graph = fake_open<grf, 0>;
        media_open_ogg_player = fake_open<ogg, 0>;
        // The one fake reader that fails: its -1 is what drives the second attempt checked in the
        // QuickTime test.
        media_open_quicktime_player = fake_open<mov, -1>;
        media_open_ogg_writer = fake_open<oggw, 0>;
        media_open_quicktime_writer = fake_open<movw, 0>;
        sys.path_doc = wstring_from_utf8("/home/u/docs");
        sys.path_personal = wstring_from_utf8("/home/u");
        saved = system_global;
        // The path prefixes and the QuickTime retry read their folders from this global, so each
        // test gets known ones.
        system_global = &sys;
        set_error_message_handler(nullptr);
    }
    void TearDown() override
    {
        // The global is put back before the strings are freed, so it never points at an object
        // with dead paths. The tests leave their records open; media_close_all ends them, and what
        // the fake callbacks log then is wiped by the next SetUp.
        system_global = saved;
        wstring_free(sys.path_doc);
        wstring_free(sys.path_personal);
        media_close_all();
    }
};

} // namespace

TEST_F(Media, BackendIsChosenByExtensionAndPrefixesNameFolders)
{
    // The extension is matched without regard to case, yet the name reaches the backend as
    // written: "clip.AVI" stays "clip.AVI". A prefix is replaced by its folder and the rest is
    // kept, so "%path_doc%" + "/movies/a.ogg" becomes "/home/u/docs/movies/a.ogg".
    struct {
        const char16_t *name;
        int result;
        const char *first_open; // null: no backend asked
    } cases[] = {
        {u"clip.AVI", 0, "avi:clip.AVI"},
        {u"graph.grf", 0, "grf:graph.grf"},
        {u"%path_doc%/movies/a.ogg", 0, "ogg:/home/u/docs/movies/a.ogg"},
        {u"%path_personal%/b.Ogg", 0, "ogg:/home/u/b.Ogg"},
        {u"noextension", -1, nullptr},
        {u"picture.png", -1, nullptr},
        {u"dir.v1/name", -1, nullptr}, // the extension is "./v1/name"
    };
    for (auto &c : cases) {
        opened.clear();
        media_record *m = media_new();
        EXPECT_EQ(media_open(m, c.name), c.result) << to_utf8(c.name);
        if (c.first_open) {
            ASSERT_FALSE(opened.empty());
            EXPECT_EQ(opened[0], c.first_open);
        } else {
            EXPECT_TRUE(opened.empty()) << to_utf8(c.name);
        }
    }
}

TEST_F(Media, QuicktimeRetriesBesideTheDocuments)
{
    std::string lines;
    testing::internal::CaptureStderr();
    media_record *m = media_new();
    EXPECT_EQ(media_open(m, u"/elsewhere/films/trip.MOV"), -1);
    lines = testing::internal::GetCapturedStderr();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], "mov:/elsewhere/films/trip.MOV");
    // The retry keeps just the last part of the name, "trip.MOV", and puts it after the documents
    // folder and a slash. Both attempts fail here, so the open still answers -1.
    EXPECT_EQ(opened[1], "mov:/home/u/docs/trip.MOV");
    EXPECT_NE(lines.find("Looking for quicktime movie /home/u/docs/trip.MOV\n"), std::string::npos) << lines;

    wstring_clear(sys.path_doc); // an empty folder adds no slash
    opened.clear();
    testing::internal::CaptureStderr();
    media_open(m, u"x/y.m4v");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened.back(), "mov:y.m4v");
}

TEST_F(Media, WritersByExtension)
{
    media_record *m = media_new();
    EXPECT_EQ(media_writer_open(m, u"out.OGG"), 0);
    EXPECT_EQ(media_writer_open(m, u"out.mov"), 0);
    EXPECT_EQ(media_writer_open(m, u"out.avi"), -1);
    EXPECT_EQ(media_writer_open(m, u"out"), -1);
    // The refused names leave no entry, so an unknown or absent extension is turned down before a
    // backend is asked.
    EXPECT_EQ(opened, (std::vector<std::string>{"oggw:out.OGG", "movw:out.mov"}));
    media_open_ogg_writer = nullptr; // no backend: the open fails
    EXPECT_EQ(media_writer_open(m, u"out.ogg"), -1);
}

TEST_F(Media, DispatchersAnswerMinusOneForMissingSlots)
{
    media_record *m = media_new();
    uint32_t ms = 7;
    EXPECT_EQ(media_update(m), -1);
    // A new record has no callbacks, so there is nothing to play, but the state changes all the
    // same. Seek differs: it restores the old state when its slot is empty, and leaves
    // MEDIA_SOUGHT only after the callback succeeds.
    EXPECT_EQ(media_play(m), -1);
    EXPECT_EQ(m->state, MEDIA_PLAYING);
    EXPECT_EQ(media_seek(m, 100), -1);
    EXPECT_EQ(m->state, MEDIA_PLAYING); // put back
    EXPECT_EQ(media_tell(m, &ms), -1);
    EXPECT_EQ(media_length(m, &ms), -1);
    EXPECT_EQ(media_write_frame(m, nullptr), -1);
    EXPECT_EQ(media_writer_close(m), -1);
    EXPECT_EQ(media_update(nullptr), -1);
    EXPECT_EQ(media_close(nullptr), -1);

    m->callbacks.seek = fake_seek;
    EXPECT_EQ(media_seek(m, 100), 0);
    EXPECT_EQ(m->state, MEDIA_SOUGHT);
    EXPECT_EQ(seeks, 1);
}

TEST_F(Media, CloseStopsClosesAndZeroesAndIsHarmlessTwice)
{
    media_record *m = media_new();
    ASSERT_EQ(media_open(m, u"a.avi"), 0);
    // The fake open doesn't touch the width, so it is set by hand to show that close zeroes plain
    // fields as well as the image and callbacks.
    m->width = 320;
    opened.clear();
    EXPECT_EQ(media_close(m), 0);
    EXPECT_EQ(opened, (std::vector<std::string>{"stop", "close"}));
    EXPECT_EQ(m->width, 0);
    EXPECT_EQ(m->frame_image, nullptr);
    EXPECT_EQ(m->callbacks.close, nullptr);
    opened.clear();
    // The first close emptied the callback slots, so this one calls nothing and still answers 0.
    EXPECT_EQ(media_close(m), 0);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(media_open(m, u"b.avi"), 0); // the record opens again
}
