// Script sources included from an open archive's entries that it does not
// store: the compiler asks the resource layer, which fetches the entry from
// the local name, the cache folder or the archive's sources.
#include "app/classes.h"
#include "engine/machine/classes.h"
#include "engine/compiler/compile.h"
#include "engine/log.h"
#include "engine/compiler/parser.h"
#include "engine/library/resource_reader.h"
#include "engine/wstring.h"
#include "formats/archive.h"
#include "host/resource.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::vector<std::string> messages;
void capture_message(const char *text)
{
    messages.push_back(text);
}

// The loader start-up installs: a source is a resource.
class ResourceInclude : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(compiler_init());
        register_all_classes();
        parser_mark_baseline();
    }

    void SetUp() override
    {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/inc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // Relative names are looked up from a folder that holds nothing.
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        std::filesystem::create_directories(root + "/work/here");
        ASSERT_EQ(chdir((root + "/work/here").c_str()), 0);
        std::filesystem::create_directories(root + "/cache");
        resource_install();
        resource_set_paths(nullptr, nullptr);
        resource_set_cache_directory(to_utf16(root + "/cache").c_str());
        messages.clear();
        set_error_message_handler(capture_message);
        resource_reader_set(resource_read_named);
    }

    void TearDown() override
    {
        if (archive) tsm_close(archive);
        resource_index_clear();
        resource_set_cache_directory(nullptr);
        resource_reader_set(nullptr);
        set_error_message_handler(nullptr);
        parser_reset_all(nullptr);
        EXPECT_EQ(chdir(old_cwd), 0);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    void put(const std::string &relative, const std::string &content)
    {
        std::string path = root + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }

    // An archive whose entries are all fetched on demand from root/src.
    void open_archive(const std::vector<std::string> &names)
    {
        std::string path = root + "/pub.tsm";
        archive_context *a = tsm_new(to_utf16(path).c_str());
        tsm_add_source(a, (root + "/src").c_str());
        testing::internal::CaptureStderr();
        for (const std::string &name : names) tsm_add_entry(a, ARCHIVE_ON_DEMAND, name.c_str(), nullptr, 0);
        ASSERT_EQ(tsm_commit(a), 0);
        testing::internal::GetCapturedStderr();
        tsm_close(a);
        resource_index_clear();
        archive = tsm_open(to_utf16(path).c_str());
        ASSERT_NE(archive, nullptr);
    }

    // Compiles the text as the start file: true when it compiled. The debug
    // channel's lines go to log.
    bool compile(const std::string &text, std::string *log = nullptr)
    {
        wstring *w = wstring_from_utf8(text.c_str());
        testing::internal::CaptureStderr();
        syntax_node *tree = compile_string(w, "start.t");
        std::string out = testing::internal::GetCapturedStderr();
        if (log) *log = out;
        wstring_free(w);
        compile_release_tree(tree);
        return tree != nullptr;
    }

    std::string root;
    char old_cwd[4096];
    archive_context *archive = nullptr;
};

// A name refused as a cache name is not looked up below the cache folder,
// where "../inc.t" would find the file beside the folder (here one that
// includes itself, which used to end in "nesting too deep"): the entry is
// not found.
TEST_F(ResourceInclude, NameRefusedAsCacheNameIsNotFoundBesideTheCache)
{
    put("inc.t", "include \"../inc.t\"\n");
    open_archive({"../inc.t"});
    EXPECT_FALSE(compile("include \"../inc.t\"\n"));
    EXPECT_EQ(messages, std::vector<std::string>{"start.t(1) : error: file '../inc.t' not found"});
}

// Refused names still come from the sources (they are only not cached), and
// cache names from the cache folder.
TEST_F(ResourceInclude, EntriesComeFromTheSourcesAndTheCache)
{
    put("src/./from_source.inc", "int32 from_source = 1\n");
    put("cache/lib/cached.inc", "int32 cached = 2\n");
    open_archive({"./from_source.inc", "lib/cached.inc"});
    std::string log;
    EXPECT_TRUE(compile("include \"./from_source.inc\"\ninclude \"lib/cached.inc\"\n", &log));
    EXPECT_EQ(messages, std::vector<std::string>{});
    EXPECT_EQ(log, "warn: ./from_source.inc is not a cache name\n");
}

} // namespace
