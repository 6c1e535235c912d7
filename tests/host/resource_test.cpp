// Resource lookup: name aliases, case-tolerant local files, the lookup
// order over local files, open archives and their sources, and read
// positions over loaded resources.
#include "host/resource.h"

#include "engine/buffer.h"
#include "engine/library/datetime.h"
#include "formats/archive.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string text_of(const byte_buffer *b)
{
    return b ? std::string(reinterpret_cast<const char *>(b->data), size_t(b->length))
             : std::string("(null)");
}

// A scratch folder whose own name has upper-case letters, so the lower-cased
// form of every path in it differs from the spelling on disk.
class Resource : public testing::Test
{
  protected:
    void SetUp() override
    {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/Res-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        resource_install();
        resource_set_paths(nullptr, nullptr);
        resource_set_cache_directory(nullptr);
    }
    void TearDown() override
    {
        resource_index_clear();
        resource_set_paths(nullptr, nullptr);
        resource_set_cache_directory(nullptr);
        std::string command = "rm -rf '" + root + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // Writes root/relative (making its folders) and answers the full path.
    std::string put(const std::string &relative, const std::string &content)
    {
        std::string path = root + "/" + relative;
        for (size_t at = root.size() + 1; (at = path.find('/', at)) != std::string::npos; at++)
            mkdir(path.substr(0, at).c_str(), 0755);
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr) << path;
        if (f) {
            fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        }
        return path;
    }

    std::string load(std::string name) { return text_of(resource_load(name.data(), 0)); }

    std::string root;
};

TEST_F(Resource, AliasesAbbreviateUnderTheFolderAtASlashBoundary)
{
    resource_set_paths(u"/opt/App", u"/home/U/Docs/");
    const char *const cases[][2] = {
        {"\\opt\\App\\Images\\A.PNG", "%path_doc%/images/a.png"},
        {"/opt/app", "%path_doc%"},
        {"/opt/app/", "%path_doc%/"},
        {"/opt/application/x", "/opt/application/x"},
        {"/opt/ap", "/opt/ap"},
        {"/home/u/docs/Letter.TXT", "%path_personal%/letter.txt"},
        {"/home/u/docsx/a", "/home/u/docsx/a"},
        {"Relative\\Name.TXT", "relative/name.txt"},
        {"", ""},
    };
    for (const auto &c : cases) {
        std::string name = c[0];
        EXPECT_STREQ(path_to_doc_alias(name.data()), c[1]) << c[0];
        std::string in_place = lower(c[0]);
        for (char &ch : in_place)
            if (ch == '\\') ch = '/';
        EXPECT_EQ(name, in_place) << c[0];
    }
    // No folder set: nothing is abbreviated.
    resource_set_paths(nullptr, nullptr);
    std::string name = "/opt/App/x";
    EXPECT_STREQ(path_to_doc_alias(name.data()), "/opt/app/x");
}

// Following the system object's fields, the aliases move with the folder a
// script sets; the names under the old folder are stored as they are.
TEST_F(Resource, AliasesFollowTheCurrentFolders)
{
    wstring *path = wstring_from_utf8("/opt/App"), *personal = nullptr;
    resource_follow_paths(&path, &personal);
    struct step {
        const char *folder; // the new `path`, or null to keep it
        const char *name, *stored;
    } steps[] = {
        {nullptr, "/opt/App/a.png", "%path_doc%/a.png"},
        {"/srv/Other", "/srv/other/b.png", "%path_doc%/b.png"},
        {nullptr, "/opt/app/a.png", "/opt/app/a.png"},
        {"", "/srv/other/b.png", "/srv/other/b.png"},
    };
    for (const step &s : steps) {
        if (s.folder) {
            wstring_free(path);
            path = wstring_from_utf8(s.folder);
        }
        std::string name = s.name;
        EXPECT_STREQ(path_to_doc_alias(name.data()), s.stored) << s.name;
    }
    wstring_free(path);
    path = wstring_from_utf8("/srv/Other");
    personal = wstring_from_utf8("/home/U");
    std::string name = "%path_doc%/b.png", mine = "/home/u/c.txt";
    testing::internal::CaptureStderr();
    EXPECT_STREQ(path_from_doc_alias(name.data()), "/srv/other/b.png");
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(path_to_doc_alias(mine.data()), "%path_personal%/c.txt");
    resource_set_paths(nullptr, nullptr); // fixed folders again: the fields are let go
    wstring_free(path);
    wstring_free(personal);
    EXPECT_STREQ(path_to_doc_alias(mine.data()), "/home/u/c.txt");
}

TEST_F(Resource, ExpansionUsesTheLowerCasedFolderAndIsLogged)
{
    resource_set_paths(u"/opt/App", u"/home/U/Docs");
    struct {
        const char *given, *expanded, *log;
    } cases[] = {
        {"%PATH_DOC%\\Images\\A.png", "/opt/app/images/a.png",
         "/opt/app/images/a.png <- %path_doc%/images/a.png\n"},
        {"%path_personal%/x.txt", "/home/u/docs/x.txt", "/home/u/docs/x.txt <- %path_personal%/x.txt\n"},
        {"images/b.png", "images/b.png", ""},
    };
    for (const auto &c : cases) {
        std::string name = c.given;
        testing::internal::CaptureStderr();
        std::string expanded = path_from_doc_alias(name.data());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.given;
        EXPECT_EQ(expanded, c.expanded) << c.given;
    }
    // An abbreviated name written on another machine expands here.
    std::string name = "\\opt\\App\\Images\\A.PNG";
    std::string stored = path_to_doc_alias(name.data());
    testing::internal::CaptureStderr();
    EXPECT_STREQ(path_from_doc_alias(stored.data()), "/opt/app/images/a.png");
    testing::internal::GetCapturedStderr();
}

// Tried as spelled, then lower-cased, then by a case-insensitive walk; the
// index key is the lower-cased name either way.
TEST_F(Resource, LocalFilesAreFoundWhateverTheCase)
{
    std::string path = put("Data/Logo.PNG", "logo");
    put("Data/logo.png", "lower twin");
    EXPECT_EQ(load(path), "logo");
    EXPECT_EQ(load(root + "/Data/logo.png"), "lower twin");
    EXPECT_EQ(load(lower(root) + "/DATA/LOGO.png"),
              "lower twin"); // lower-cased form exists nowhere; walk finds a match
    archive_entry *e = resource_index_find(lower(path).c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->archive, nullptr);

    std::string only = put("Mixed/Only.Txt", "only");
    EXPECT_EQ(load(lower(only)), "only");
    std::string backslashed = only;
    for (char &c : backslashed)
        if (c == '/') c = '\\';
    EXPECT_EQ(load(backslashed), "only");
    EXPECT_EQ(text_of(resource_load_w(to_utf16(lower(only)).c_str(), 0)), "only");

    // Folders and missing names are not resources.
    EXPECT_EQ(load(root + "/Data"), "(null)");
    EXPECT_EQ(load(root + "/nothing/here.txt"), "(null)");
    EXPECT_EQ(resource_load(nullptr, 0), nullptr);
    std::u16string huge(3000, u'a');
    EXPECT_EQ(resource_load_w(huge.c_str(), 0), nullptr);
}

TEST_F(Resource, RelativeNamesWalkFromTheWorkingFolder)
{
    put("Sub/Read.Me", "relative");
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    std::string got = load("SUB\\read.me");
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(got, "relative");
    EXPECT_NE(resource_index_find("sub/read.me"), nullptr);
}

// A published archive: its stored entries are found by any spelling of the
// name, and a local file of the same name shadows the entry and replaces it
// in the index.
TEST_F(Resource, OpenArchivesAreSearchedAfterLocalFiles)
{
    resource_set_paths(to_utf16(root + "/App").c_str(), nullptr);
    std::string archive_path = root + "/pub.tsm";
    archive_context *a = tsm_new(to_utf16(archive_path).c_str());
    byte_buffer *logo = buffer_from_bytes("archived logo", 13);
    byte_buffer *local = buffer_from_bytes("archived local", 14);
    testing::internal::CaptureStderr();
    tsm_add_entry(a, 0, (root + "/App/Images/Logo.PNG").c_str(), logo, 0);
    tsm_add_entry(a, 0, (root + "/Shadow.txt").c_str(), local, 0);
    ASSERT_EQ(tsm_commit(a), 0);
    testing::internal::GetCapturedStderr();
    tsm_close(a);
    buffer_free(logo);
    buffer_free(local);
    resource_index_clear();

    EXPECT_EQ(resource_index_find("%path_doc%/images/logo.png"), nullptr);
    a = tsm_open(to_utf16(archive_path).c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(resource_index_find("%path_doc%/images/logo.png"), nullptr);
    EXPECT_EQ(load(root + "\\APP\\images\\logo.png"), "archived logo");
    EXPECT_EQ(load(root + "/Shadow.txt"), "archived local");

    put("Shadow.txt", "on disk");
    EXPECT_EQ(load(root + "/Shadow.txt"), "on disk");
    archive_entry *e = resource_index_find(lower(root + "/shadow.txt").c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->archive, nullptr);
    unlink((root + "/Shadow.txt").c_str());
    // The loose entry keeps answering once the file is gone.
    EXPECT_EQ(load(root + "/Shadow.txt"), "on disk");
    tsm_close(a);
}

// Entries an archive does not store come from outside it: the expanded name
// as a local file, then the cache copy, then each source in order (folders
// here; URL sources are covered with the URL streams).
TEST_F(Resource, EntriesNotStoredComeFromTheSourcesInOrder)
{
    resource_set_paths(to_utf16(root + "/App").c_str(), nullptr);
    resource_set_cache_directory(to_utf16(root + "/Cache").c_str());
    mkdir((root + "/Cache").c_str(), 0755);
    archive_context *a = tsm_new(nullptr);
    tsm_add_source(a, (root + "/missing-source").c_str());
    tsm_add_source(a, (root + "/Src1").c_str());
    tsm_add_source(a, (root + "/Src2/").c_str());

    struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
        const char *expected;
    } cases[] = {
        {"%path_doc%/images/b.png",
         {{"App/Images/B.png", "aliased"},
          {"Cache/%path_doc%/images/b.png", "cached"},
          {"Src1/%path_doc%/images/b.png", "src1"}},
         "aliased"},
        {"pics/c.png", {{"Cache/pics/c.png", "cached"}, {"Src1/pics/c.png", "src1"}}, "cached"},
        {"pics/d.png", {{"Src1/Pics/D.PNG", "src1"}, {"Src2/pics/d.png", "src2"}}, "src1"},
        {"pics/e.png", {{"Src2/pics/e.png", "src2"}}, "src2"},
        {"pics/f.png", {}, "(null)"},
    };
    for (const auto &c : cases) {
        for (const auto &f : c.files) put(f.first, f.second);
        int64_t time = -5;
        testing::internal::CaptureStderr();
        byte_buffer *data = tsm_fetch_from_sources(a, c.name, &time);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(text_of(data), c.expected) << c.name;
        if (data)
            EXPECT_GT(time, 0) << c.name;
        else
            EXPECT_EQ(time, -5) << c.name;
        buffer_free(data);
    }
    tsm_free(a);
}

// Through the index: an on-demand entry of an open archive is fetched from
// a source when first loaded, and the archive keeps a copy in the cache,
// which serves once the source is gone.
TEST_F(Resource, OnDemandEntriesAreFetchedAndCached)
{
    resource_set_cache_directory(to_utf16(root + "/Cache").c_str());
    mkdir((root + "/Cache").c_str(), 0755);
    put("Src/levels/one.t", "level one");
    std::string archive_path = root + "/demand.tsm";
    archive_context *a = tsm_new(to_utf16(archive_path).c_str());
    tsm_add_source(a, (root + "/Src").c_str());
    testing::internal::CaptureStderr();
    tsm_add_entry(a, ARCHIVE_ON_DEMAND, "Levels\\One.t", nullptr, 0);
    ASSERT_EQ(tsm_commit(a), 0);
    tsm_close(a);
    resource_index_clear();
    a = tsm_open(to_utf16(archive_path).c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(load("levels/one.t"), "level one");
    testing::internal::GetCapturedStderr();
    struct stat st;
    EXPECT_EQ(stat((root + "/Cache/levels/one.t").c_str(), &st), 0);
    tsm_close(a);

    unlink((root + "/Src/levels/one.t").c_str());
    resource_index_clear();
    a = tsm_open(to_utf16(archive_path).c_str());
    EXPECT_EQ(load("LEVELS/one.t"), "level one");
    tsm_close(a);
}

TEST_F(Resource, TheReaderCopiesWithTheFileTime)
{
    std::string path = put("Stamp.txt", "stamped");
    struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    int64_t time = 0;
    byte_buffer *copy = buffer_new();
    ASSERT_TRUE(resource_read_named(to_utf16(path).c_str(), copy, &time));
    EXPECT_EQ(text_of(copy), "stamped");
    EXPECT_EQ(time, time64_to_datetime(1577836800));
    buffer_free(copy);
    byte_buffer *none = buffer_new();
    EXPECT_FALSE(resource_read_named(to_utf16(root + "/none").c_str(), none, &time));
    EXPECT_EQ(none->length, 0);
    buffer_free(none);
}

// ---- read positions ----

struct membuf_fixture {
    byte_buffer *data;
    membuf_stream stream;
    explicit membuf_fixture(const std::string &text)
        : data(buffer_from_bytes(text.data(), int32_t(text.size()))), stream{data, 0}
    {
    }
    ~membuf_fixture() { buffer_free(data); }
};

TEST(Membuf, ReadSkipAndSeekStayInsideTheBuffer)
{
    membuf_fixture m("0123456789");
    char out[32] = {};
    EXPECT_EQ(membuf_read(&m.stream, out, 4), 4);
    EXPECT_EQ(std::string(out, 4), "0123");
    EXPECT_EQ(membuf_skip(&m.stream, 100), 6); // stops at the end
    EXPECT_EQ(membuf_skip(&m.stream, 1), 0);
    EXPECT_EQ(membuf_read(&m.stream, out, 4), 0);

    struct {
        int64_t offset;
        int32_t origin;
        int32_t result;
        int32_t position;
    } seeks[] = {
        {3, 0, 0, 3},  {2, 1, 0, 5},   {-1, 2, 0, 9},   {0, 2, 0, 10}, {50, 0, 0, 10},
        {-4, 1, 0, 6}, {-1, 0, -1, 6}, {-20, 2, -1, 6}, {1, 7, -1, 6}, {INT64_MAX, 1, -1, 6},
    };
    for (const auto &s : seeks) {
        EXPECT_EQ(membuf_seek(&m.stream, s.offset, s.origin), s.result) << s.offset << "," << s.origin;
        EXPECT_EQ(m.stream.position, s.position) << s.offset << "," << s.origin;
    }
    // A seek past the end leaves nothing to read.
    ASSERT_EQ(membuf_seek(&m.stream, 1000, 0), 0);
    EXPECT_EQ(membuf_read(&m.stream, out, 4), 0);
    ASSERT_EQ(membuf_seek(&m.stream, -2, 2), 0);
    EXPECT_EQ(membuf_read(&m.stream, out, 4), 2);
    EXPECT_EQ(std::string(out, 2), "89");
}

TEST(Membuf, GetsCopiesOneTrimmedLineAtATime)
{
    membuf_fixture m("abcdef\nsecond line \t\r\n\nlast");
    char line[64];
    EXPECT_STREQ(membuf_gets(line, 4, &m.stream), "abc");
    EXPECT_EQ(m.stream.position, 3);
    EXPECT_STREQ(membuf_gets(line, 64, &m.stream), "def");
    EXPECT_STREQ(membuf_gets(line, 64, &m.stream), "second line");
    EXPECT_STREQ(membuf_gets(line, 64, &m.stream), "");
    EXPECT_STREQ(membuf_gets(line, 64, &m.stream), "last");
    EXPECT_EQ(membuf_gets(line, 64, &m.stream), nullptr);
    m.stream.position = 0;
    EXPECT_EQ(membuf_gets(line, 1, &m.stream), nullptr);
    EXPECT_EQ(m.stream.position, 0);
}

} // namespace
