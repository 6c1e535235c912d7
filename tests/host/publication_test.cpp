#include "host/publication.h"

#include "platform/os_helpers.h"
#include "support/desktop_query.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace
{

std::string registry_text(const char *key)
{
    char text[512];
    return read_classes_root_value(key, "", text, sizeof text) == 0 ? text : "(missing)";
}

// Each test gets registry and data folders of its own.
class PublicationTest : public ::testing::Test
{
  protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/publication_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    }
    void TearDown() override { test_folder_remove(dir); }
};

TEST(PublicationCommands, ExecutableFolderServesIconsAndDevelopmentEnvironment)
{
    publication_commands c = publication_make_commands("/apps/run", "/work");
    EXPECT_EQ(c.program, "/apps/run");
    EXPECT_EQ(c.play, "\"/apps/run\" \"%1\"");
    // The development environment sits beside the program, not in the
    // folder the installation happened to run in.
    EXPECT_EQ(c.document, "\"/apps/run\" \"/apps/ide.tsm\" \"%1\"");
    EXPECT_EQ(c.source_icon, "\"/apps/bin/t.ico\"");
    EXPECT_EQ(c.archive_icon, "\"/apps/bin/tsm.ico\"");
}

TEST(PublicationCommands, ExecutableWithoutFolderIsTakenInTheWorkingDirectory)
{
    publication_commands c = publication_make_commands("run", "/work");
    EXPECT_EQ(c.program, "/work/run");
    EXPECT_EQ(c.document, "\"/work/run\" \"/work/ide.tsm\" \"%1\"");
    EXPECT_EQ(c.source_icon, "\"/work/bin/t.ico\"");
}

TEST(PublicationDesktopExec, QuotesEveryCharacterTheEntryGivesMeaning)
{
    struct row {
        const char *program;
        const char *extra;
        const char *exec;
    } rows[] = {
        {"/opt/tesmor/tesmor", "", "\"/opt/tesmor/tesmor\" %f"},
        {"/my apps/tesmor", "/my apps/ide.tsm", "\"/my apps/tesmor\" \"/my apps/ide.tsm\" %f"},
        // '$', '`', '"' and '\' are escaped inside the quotes, then the
        // value's own escape doubles every backslash; '%' is doubled.
        {"/a$b/t", "", "\"/a\\\\$b/t\" %f"},
        {"/a`b\"c/t", "", "\"/a\\\\`b\\\\\"c/t\" %f"},
        {"/a\\b/t", "", "\"/a\\\\\\\\b/t\" %f"},
        {"/100%/t", "", "\"/100%%/t\" %f"},
        // A path no entry can carry.
        {"/a\nb/t", "", ""},
        {"/ok/t", "/bad\t/ide.tsm", ""},
    };
    for (const row &r : rows) EXPECT_EQ(publication_desktop_exec(r.program, r.extra), r.exec) << r.program;
}

TEST_F(PublicationTest, IdentifierIsCreatedOnceAndReadBack)
{
    EXPECT_EQ(read_publication_id(), 0u);
    uint64_t id = create_publication_id();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(id >> 63, 0u);
    EXPECT_EQ(read_publication_id(), id);
    EXPECT_EQ(registry_text("Tesmor.Publication.1\\Id"), std::to_string(id));
    uint64_t next = create_publication_id();
    EXPECT_NE(next, id);
    EXPECT_EQ(read_publication_id(), next);
}

TEST_F(PublicationTest, TextThatIsNoIdentifierReadsAsMissing)
{
    struct row {
        const char *text;
        uint64_t id;
    } rows[] = {
        {"12345", 12345},
        {"9223372036854775807", 9223372036854775807ull},
        {"9223372036854775808", 0}, // the top bit is never set
        {"99999999999999999999999", 0},
        {"", 0},
        {"12x", 0},
        {"-5", 0},
        {"abc", 0},
    };
    for (const row &r : rows) {
        write_classes_root_value("Tesmor.Publication.1\\Id", "", 1, r.text);
        EXPECT_EQ(read_publication_id(), r.id) << r.text;
    }
}

TEST_F(PublicationTest, AssociationsGoToTheRegistryAndTheDesktop)
{
    register_file_types("/opt/tesmor/tesmor", "/home/someone");
    struct row {
        const char *key;
        const char *text;
    } rows[] = {
        {"Tesmor.Source.1", "Tesmor Source"},
        {"Tesmor.Source.1\\CurVer", "Tesmor.Source.1"},
        {"Tesmor.Source.1\\DefaultIcon", "\"/opt/tesmor/bin/t.ico\""},
        {".t", "Tesmor.Source.1"},
        {".tesmor-source", "Tesmor.Source.1"},
        {"Tesmor.Source.1\\shell\\play\\command", "\"/opt/tesmor/tesmor\" \"%1\""},
        {"Tesmor.Publication.1", "Tesmor Publication"},
        {"Tesmor.Publication.1\\DefaultIcon", "\"/opt/tesmor/bin/tsm.ico\""},
        {".tsm", "Tesmor.Publication.1"},
        {".tesmor-publication", "Tesmor.Publication.1"},
        {"Tesmor.Publication.1\\shell\\play\\command", "\"/opt/tesmor/tesmor\" \"%1\""},
        {"Tesmor.Document.1", "Tesmor Document"},
        {"Tesmor.Document.1\\CurVer", "Tesmor.Document.1"},
        {".tsd", "Tesmor.Document.1"},
        {".tesmor-document", "Tesmor.Document.1"},
        {"Tesmor.Document.1\\shell\\play\\command", "\"/opt/tesmor/tesmor\" \"/opt/tesmor/ide.tsm\" \"%1\""},
    };
    for (const row &r : rows) EXPECT_EQ(registry_text(r.key), r.text) << r.key;
    // Installing writes no identifier of its own.
    EXPECT_EQ(read_publication_id(), 0u);

    std::string apps = dir + "/data/applications/";
    std::string play = read_file(apps + "tesmor.desktop");
    EXPECT_NE(play.find("\nExec=\"/opt/tesmor/tesmor\" %f\n"), std::string::npos) << play;
    EXPECT_NE(play.find("MimeType=application/x-tesmor-source;application/x-tesmor-publication;"),
              std::string::npos);
    std::string document = read_file(apps + "tesmor-document.desktop");
    EXPECT_NE(document.find("\nExec=\"/opt/tesmor/tesmor\" \"/opt/tesmor/ide.tsm\" %f\n"), std::string::npos)
        << document;
    std::string package = read_file(dir + "/data/mime/packages/tesmor.xml");
    for (const char *glob :
         {"*.t", "*.tesmor-source", "*.tsm", "*.tesmor-publication", "*.tsd", "*.tesmor-document"})
        EXPECT_NE(package.find(std::string("<glob pattern=\"") + glob + "\"/>"), std::string::npos) << glob;
    // The entries show the icon written beside them, by its theme name.
    for (const std::string &entry : {play, document})
        EXPECT_NE(entry.find("\nIcon=tesmor\n"), std::string::npos);
    EXPECT_NE(read_file(dir + "/data/icons/hicolor/scalable/apps/tesmor.svg").find("<svg "),
              std::string::npos);

    // The desktop finds the user's entries, with no system folder at all.
    std::string empty = dir + "/empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    expect_desktop_finds_entries(dir + "/data/applications", dir + "/data", empty, empty);
}

TEST_F(PublicationTest, DataHomeFallsBackToTheHomeFolder)
{
    EXPECT_EQ(publication_data_home(), dir + "/data");
    setenv("XDG_DATA_HOME", "relative/path", 1);
    std::string home = getenv("HOME") ? getenv("HOME") : ".";
    EXPECT_EQ(publication_data_home(), home + "/.local/share");
}

} // namespace
