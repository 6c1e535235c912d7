// Whole-file replacement: what the new file keeps of the old one, a link
// replaced through, and the failures that leave the target alone.
#include "platform/file_replace.h"

#include "support/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Runs file_replace on real files in a folder made anew for each test. Replacements go either
// through file_replace_whole or through a file_replace record that is begun, written and ended,
// and some are failed, dropped or killed on the way. Afterwards the tests compare the content of
// the target and the sorted list of names in the folder. The list is what shows a temporary file
// left behind, so nothing else may be created there without being expected.
class FileReplace : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir = test_folder_new("file_replace");
        // A fatal failure here keeps the test body from running; with an empty dir, at() would
        // name files in the root folder.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string at(const char *name) const { return dir + "/" + name; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            out.push_back(e.path().filename().string());
        // The directory iterator promises no order, and the tests compare whole vectors.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string dir;
};

TEST_F(FileReplace, TheNewFileKeepsTheOldPermissionsAndALinkIsReplacedThrough)
{
    write_file(at("kept"), "old");
    // Set explicitly, because the mode a new file gets depends on the umask. 0640 is also unlike
    // the usual 0644, so a replacement made with default permissions would show.
    chmod(at("kept").c_str(), 0640);
    ASSERT_EQ(file_replace_whole(at("kept").c_str(), "new", 3), 0);
    struct stat st;
    ASSERT_EQ(stat(at("kept").c_str(), &st), 0);
    // st_mode holds the file type too; the mask leaves only the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(read_file(at("kept")), "new");

    // The link text is relative and resolves against the folder of the link, not the working
    // directory of the process.
    ASSERT_EQ(symlink("kept", at("link").c_str()), 0);
    ASSERT_EQ(file_replace_whole(at("link").c_str(), "through", 7), 0);
    // lstat describes the link itself. stat would follow it and report a regular file even if the
    // link had survived.
    ASSERT_EQ(lstat(at("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(at("kept")), "through");
    EXPECT_EQ(names(), (std::vector<std::string>{"kept", "link"}));
}

TEST_F(FileReplace, AFailureLeavesTheTargetAndLogsOneLineUnlessQuiet)
{
    write_file(at("target"), "old");
    struct Case {
        const char *what;
        bool quiet;
        // A plain function pointer, so the lambdas in the table cannot capture anything and work
        // only on the record they are given.
        void (*write)(file_replace *f);
        // The system's text for the error number given to file_replace_fail, for example ENOSPC
        // for the first row.
        const char *reason; // "" when quiet
    } cases[] = {
        {"a failed write of the caller", false, [](file_replace *f) { file_replace_fail(f, ENOSPC); },
         "No space left on device"},
        {"a stream's failure", false,
         [](file_replace *f) {
             FILE *s = file_replace_stream(f);
             fputs("part", s);
             file_replace_fail(f, EFBIG);
         },
         "File too large"},
        {"quiet", true, [](file_replace *f) { file_replace_fail(f, EIO); }, ""},
    };
    for (const Case &c : cases) {
        // Capturing starts before the record exists and ends after its scope has closed, so output
        // from its destructor is counted as well. The log must equal one line exactly, which also
        // catches a second report.
        testing::internal::CaptureStderr();
        {
            file_replace f;
            ASSERT_TRUE(file_replace_begin(&f, at("target").c_str(), 0666, c.quiet));
            file_replace_write(&f, "new", 3);
            c.write(&f);
            // The caller asks for the replacement to go through, but a failure noted earlier must
            // win.
            EXPECT_EQ(file_replace_end(&f, true), -1) << c.what;
        }
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, c.quiet ? "" : "err: Unable to write \"" + at("target") + "\": " + c.reason + ".\n")
            << c.what;
        EXPECT_EQ(read_file(at("target")), "old") << c.what;
        EXPECT_EQ(names(), std::vector<std::string>{"target"}) << c.what;
    }
    // A record dropped unfinished takes its temporary file with it, quietly.
    testing::internal::CaptureStderr();
    {
        file_replace f;
        ASSERT_TRUE(file_replace_begin(&f, at("target").c_str()));
        file_replace_write(&f, "new", 3);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(names(), std::vector<std::string>{"target"});
    // A folder that does not exist: nothing to begin.
    testing::internal::CaptureStderr();
    EXPECT_EQ(file_replace_whole(at("none/file").c_str(), "x", 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "err: Unable to write \"" + at("none/file") + "\": No such file or directory.\n");
}

// A writer killed half-way leaves the old file as it was.
TEST_F(FileReplace, AKilledWriterLeavesTheOldFileWhole)
{
    write_file(at("target"), "old");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        file_replace f;
        // The record is never ended. SIGKILL cannot be caught, so no destructor runs either and
        // the temporary file stays on disk.
        if (file_replace_begin(&f, at("target").c_str())) file_replace_write(&f, "half of the new", 15);
        kill(getpid(), SIGKILL);
        _exit(1);
    }
    int status = 0;
    // Besides giving the status, this reaps the child. Until then its process id would still exist
    // as a zombie, and the part below needs an id that belongs to no running process.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(read_file(at("target")), "old");
    // Its temporary file goes at the next replacement of the target; the
    // temporaries of running writers and files of other names stay.
    const std::string dead = std::to_string(child), alive = std::to_string(getppid());
    // Names that come close to a dead writer's temporary file without being one. With a child id
    // of 4242 the file "target.tmp4242-1x" has a tail too many and "target.tmp04242-1" a leading
    // zero. The parent of this process supplies the id of a running writer.
    const std::vector<std::string> kept = {
        "other.tmp" + dead + "-1",      // another target's
        "target.tmp" + alive + "-1",    // a running writer's
        "target.tmp" + dead + "-",      // not of the pattern
        "target.tmp" + dead + "-1x",    //
        "target.tmp0" + dead + "-1",    //
        "target.tmp" + dead + "-1.bak", //
    };
    for (const std::string &name : kept) write_file(at(name.c_str()), "x");
    // The two extra names are the target and the temporary file of the killed child.
    ASSERT_EQ(names().size(), kept.size() + 2) << "the killed writer left its temporary file";
    ASSERT_EQ(file_replace_whole(at("target").c_str(), "new", 3), 0);
    EXPECT_EQ(read_file(at("target")), "new");
    std::vector<std::string> expected = kept;
    expected.push_back("target");
    std::sort(expected.begin(), expected.end());
    // Equal lists prove both halves: the dead writer's file is gone and no near miss went with it.
    EXPECT_EQ(names(), expected);
}

} // namespace
