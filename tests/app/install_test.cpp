// `cmake --install` of this build (the folder of TESMOR_BINARY) into folders
// of the test's own: the runtime, its desktop entries, MIME package and
// icon where the XDG specifications look, and the desktop's caches made
// for a real prefix but not for a DESTDIR staging.
#include "platform/spawn.h"
#include "support/desktop_query.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

std::string env_or_empty(const char *name)
{
    const char *value = getenv(name);
    return value ? value : "";
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class InstallTest : public ::testing::Test
{
  protected:
    std::string dir, build;
    void SetUp() override
    {
        dir = test_folder_new("install_test");
        ASSERT_FALSE(dir.empty());
        std::string binary = env_or_empty("TESMOR_BINARY");
        ASSERT_FALSE(binary.empty()) << "run by ctest, which names the build";
        ASSERT_EQ(access(binary.c_str(), X_OK), 0) << binary << " is not built";
        build = binary.substr(0, binary.rfind('/'));
    }
    void TearDown() override { test_folder_remove(dir); }
    // Runs the install step; its output is kept for the failure message.
    void install(const std::string &prefix, const std::string &destdir, std::string *log)
    {
        if (destdir.empty())
            unsetenv("DESTDIR");
        else
            setenv("DESTDIR", destdir.c_str(), 1);
        int status =
            spawn_capture(env_or_empty("TESMOR_CMAKE"), {"--install", build, "--prefix", prefix}, log);
        unsetenv("DESTDIR");
        ASSERT_EQ(status, 0) << *log;
    }
};

// The files every install holds, below root (the prefix, or the staged
// prefix); the entries name the installed bin folder as an Exec line
// writes it.
void expect_installed_files(const std::string &root, const std::string &exec_bin)
{
    const std::string program = "\"" + exec_bin + "/tesmor\"";
    EXPECT_EQ(access((root + "/bin/tesmor").c_str(), X_OK), 0);
    std::string package = read_file(root + "/share/mime/packages/tesmor.xml");
    struct mime_row {
        const char *type;
        const char *glob;
    } types[] = {
        {"application/x-tesmor-source", "*.t"},
        {"application/x-tesmor-publication", "*.tsm"},
        {"application/x-tesmor-document", "*.tsd"},
    };
    for (const mime_row &r : types) {
        EXPECT_TRUE(contains(package, std::string("<mime-type type=\"") + r.type + "\">")) << r.type;
        EXPECT_TRUE(contains(package, std::string("<glob pattern=\"") + r.glob + "\"/>")) << r.glob;
    }
    std::string icon = read_file(root + "/share/icons/hicolor/scalable/apps/tesmor.svg");
    EXPECT_TRUE(contains(icon, "<svg xmlns=\"http://www.w3.org/2000/svg\"")) << icon;

    struct entry_row {
        const char *file;
        std::string exec;
        const char *types;
    } entries[] = {
        {"tesmor.desktop", program + " %f",
         "MimeType=application/x-tesmor-source;application/x-tesmor-publication;\n"},
        {"tesmor-document.desktop", program + " \"" + exec_bin + "/ide.tsm\" %f",
         "MimeType=application/x-tesmor-document;\n"},
    };
    for (const entry_row &e : entries) {
        std::string entry = read_file(root + "/share/applications/" + e.file);
        EXPECT_TRUE(contains(entry, "[Desktop Entry]\nType=Application\n")) << entry;
        EXPECT_TRUE(contains(entry, "\nExec=" + e.exec + "\n")) << entry;
        EXPECT_TRUE(contains(entry, "\nIcon=tesmor\n")) << entry;
        EXPECT_TRUE(contains(entry, e.types)) << entry;
        EXPECT_FALSE(contains(entry, "@")) << entry; // every placeholder filled
    }
}

TEST_F(InstallTest, StagingHoldsTheFilesUnderThePrefixAndLeavesTheCaches)
{
    // A prefix with the characters an Exec line must quote: '$' escaped
    // (its backslash doubled by the value's escape), '%' doubled. It
    // exists outside the staging folder too, with the folders the caches
    // are made in, so that a refresh of the wrong place would show.
    std::string log, stage = dir + "/stage", prefix = dir + "/te$t 100%", root = stage + prefix;
    ASSERT_EQ(
        system(("mkdir -p '" + prefix + "/share/mime/packages' '" + prefix + "/share/applications'").c_str()),
        0);
    install(prefix, stage, &log);
    expect_installed_files(root, dir + "/te\\\\$t 100%%/bin");
    // The packager refreshes the caches where the files land.
    for (const std::string &place : {root, prefix}) {
        EXPECT_EQ(read_file(place + "/share/mime/mime.cache"), "(missing)") << place;
        EXPECT_EQ(read_file(place + "/share/applications/mimeinfo.cache"), "(missing)") << place;
    }
    // The manifest lists the entries written by the install step too, as
    // installed (without the staging folder), like every other file.
    std::string manifest = "\n" + read_file(build + "/install_manifest.txt") + "\n"; // one path a line
    for (const char *file :
         {"/bin/tesmor", "/share/applications/tesmor.desktop", "/share/applications/tesmor-document.desktop",
          "/share/mime/packages/tesmor.xml"})
        EXPECT_TRUE(contains(manifest, "\n" + prefix + file + "\n")) << file << "\n" << manifest;
}

TEST_F(InstallTest, PrefixIsRefreshedSoTheDesktopFindsTheEntries)
{
    for (const char *tool :
         {"update-mime-database", "update-desktop-database", "xdg-mime", "desktop-file-validate"})
        ASSERT_FALSE(spawn_find_program(tool).empty())
            << tool << " is not installed (scripts/setup installs it)";
    std::string log, prefix = dir + "/prefix", empty = dir + "/empty";
    // A prefix the desktop searches (else update-mime-database warns).
    setenv("XDG_DATA_DIRS", (prefix + "/share").c_str(), 1);
    install(prefix, "", &log);
    expect_installed_files(prefix, prefix + "/bin");
    for (const char *entry : {"tesmor.desktop", "tesmor-document.desktop"}) {
        std::string out;
        EXPECT_EQ(spawn_capture(spawn_find_program("desktop-file-validate"),
                                {prefix + "/share/applications/" + entry}, &out),
                  0)
            << entry << ": " << out;
    }
    std::string globs = read_file(prefix + "/share/mime/globs2");
    EXPECT_TRUE(contains(globs, ":application/x-tesmor-publication:*.tsm\n")) << globs;
    EXPECT_TRUE(contains(globs, ":application/x-tesmor-document:*.tsd\n")) << globs;

    ASSERT_EQ(system(("mkdir -p '" + empty + "'").c_str()), 0);
    expect_desktop_finds_entries(prefix + "/share/applications", empty, prefix + "/share", empty);
}

} // namespace
