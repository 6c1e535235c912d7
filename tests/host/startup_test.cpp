// Start-up: the option parser in the process, and the real binary started
// headless with folders of its own for everything it reads and writes.
#include "host/startup.h"

#include "engine/buffer.h"
#include "formats/archive.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <thread>
#include <atomic>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Checks how command-line arguments pick the options and the start file, first by calling the
// parser in this process, then by starting the real program and comparing its exit code, output
// and log. The program tests share a fixture that builds a fresh folder tree, spawns the binary
// with its environment pointed into that tree, and hands back the log with machine-dependent lines
// removed. Exact comparisons are built as header() plus the lines a test expects, so a changed
// start-up line shows up in many tests at once. The download tests also run a small HTTP server on
// a thread of this process, which the spawned program fetches from.
extern char **environ;

namespace
{

// ---- options ----

std::vector<std::u16string> args_of(std::initializer_list<const char *> list)
{
    // Widens each char to one UTF-16 unit without decoding, so the lists may hold plain ASCII
    // only.
    std::vector<std::u16string> out;
    for (const char *a : list) out.emplace_back(a, a + strlen(a));
    return out;
}

startup_options parse(std::initializer_list<const char *> list)
{
    // Starts from a default-constructed object, so whatever the arguments leave alone shows its
    // default: renderer 2, shader 2 and audio 0 in the tests below.
    startup_options o;
    startup_parse_options(args_of(list), &o);
    return o;
}

TEST(StartupOptions, ValuesAreComparedWithoutCaseAndUnknownOnesKeepThePrevious)
{
    // Each row gives all three results, so an option that changed a neighbour's field would fail
    // too. Rows with an unlisted value, such as vulkan, cg or pulse, expect the defaults 2, 2 and
    // 0.
    struct row {
        const char *arg;
        int32_t renderer, shader, audio;
    } rows[] = {
        {"--renderer=OpenGL", 2, 2, 0},    {"--renderer=null", 1, 2, 0},   {"--renderer=SOFTWARE", 5, 2, 0},
        {"--renderer=direct3d8", 3, 2, 0}, {"--renderer=D3D", 4, 2, 0},    {"--renderer=direct3d9", 4, 2, 0},
        {"--renderer=auto", 0, 2, 0},      {"--renderer=vulkan", 2, 2, 0}, {"--shader=GLSL", 2, 3, 0},
        {"--shader=hlsl", 2, 5, 0},        {"--shader=null", 2, 1, 0},     {"--shader=auto", 2, 0, 0},
        {"--shader=cg", 2, 2, 0},          {"--audio=DSound", 2, 2, 6},    {"--audio=directsound", 2, 2, 6},
        {"--audio=mm", 2, 2, 7},           {"--audio=WinMM", 2, 2, 7},     {"--audio=asio", 2, 2, 10},
        {"--audio=null", 2, 2, 2},         {"--audio=pulse", 2, 2, 0},
    };
    // Every row is parsed into a new object; no choice carries over from the row before.
    for (const row &r : rows) {
        startup_options o = parse({"tesmor", r.arg});
        EXPECT_EQ(o.renderer_type, r.renderer) << r.arg;
        EXPECT_EQ(o.shader_type, r.shader) << r.arg;
        EXPECT_EQ(o.audio_output_type, r.audio) << r.arg;
    }
    // An unlisted value keeps what an earlier option chose.
    EXPECT_EQ(parse({"tesmor", "--renderer=null", "--renderer=bogus"}).renderer_type, 1);
}

TEST(StartupOptions, FlagsValuesAndWhereParsingStops)
{
    // Counting from the program name at 0, app.t is argument 7: --cacheto takes the following
    // argument as its value, while --vmcode carries its value after the equals sign and uses one
    // place.
    startup_options o = parse({"tesmor", "--fullscreen", "--vsync", "--fsaa", "--cacheto", "C:\\cache\\x",
                               "--vmcode=code.bin", "app.t", "--install"});
    EXPECT_TRUE(o.fullscreen);
    EXPECT_TRUE(o.vsync);
    EXPECT_TRUE(o.fsaa);
    EXPECT_TRUE(o.has_cache_directory);
    // Backslashes in the folder come out as forward slashes.
    EXPECT_EQ(o.cache_directory, u"C:/cache/x");
    // Arguments after the start file belong to the program.
    EXPECT_FALSE(o.install);
    EXPECT_EQ(o.next_argument, 7u);

    // The unknown option and the flag with an unwanted value are passed over without ending the
    // parse. --vers then matches --version alone and stops it, leaving index 4, the unread --fsaa.
    o = parse({"tesmor", "--bogus", "--fullscreen=1", "--vers", "--fsaa"});
    EXPECT_FALSE(o.fullscreen); // takes no value
    EXPECT_TRUE(o.version);     // a unique abbreviation
    EXPECT_FALSE(o.fsaa);       // parsing stopped at --version
    EXPECT_EQ(o.next_argument, 4u);

    // --v could be --version, --vsync or --vmcode, and --f could be --fullscreen or --fsaa, so
    // neither sets anything. --renderer is last and has no value to take, so the type stays 2 and
    // the index ends at the argument count, 4.
    o = parse({"tesmor", "--v", "--f", "--renderer"}); // ambiguous, ambiguous, value missing
    EXPECT_FALSE(o.version || o.vsync || o.fullscreen || o.fsaa);
    EXPECT_EQ(o.renderer_type, 2);
    EXPECT_EQ(o.next_argument, 4u);

    // A bare double dash ends the options and is itself consumed, so the index points at 2 and
    // --install there is left to the program.
    o = parse({"tesmor", "--", "--install"});
    EXPECT_FALSE(o.install);
    EXPECT_EQ(o.next_argument, 2u);
    EXPECT_TRUE(parse({"tesmor", "--install", "app.t"}).install);
    EXPECT_TRUE(parse({"tesmor", "--usage"}).usage);
    EXPECT_TRUE(parse({"tesmor", "--help"}).usage);
    EXPECT_TRUE(parse({"tesmor", "--fsaa", "-h", "--version"}).usage);
    EXPECT_FALSE(parse({"tesmor", "-h", "--version"}).version); // parsing stopped at -h
}

TEST(StartupOptions, StartNameSkipsTheProcessSerialNumber)
{
    // The last parameter is the index where the search begins. Only an argument of the longer form
    // with the number is skipped; a plain -psn counts as a start name, as the next line shows. The
    // chosen name also gets forward slashes.
    EXPECT_EQ(startup_choose_start_name(args_of({"tesmor", "-psn_0_1234", "a\\b.t"}), 1), u"a/b.t");
    EXPECT_EQ(startup_choose_start_name(args_of({"tesmor", "-psn", "x.t"}), 1), u"-psn");
    EXPECT_EQ(startup_choose_start_name(args_of({"tesmor", "--x", "x.t", "y.t"}), 2), u"x.t");
}

TEST(StartupOptions, UsageListsTheOptionsInOrder)
{
    std::string usage = startup_usage_text();
    EXPECT_EQ(usage.rfind("Usage: tesmor ", 0), 0u);
    size_t at = 0;
    for (const char *part : {"[--version]", "[--vmcode", "[--cacheto", "[--install]", "["}) {
        // Each search begins one character past the previous match, which is what enforces the
        // order. The final lone bracket must therefore be a later one than that of --install, so
        // at least one more bracketed part follows it.
        size_t found = usage.find(part, at);
        ASSERT_NE(found, std::string::npos) << part;
        at = found + 1;
    }
    EXPECT_EQ(usage.back(), '\n');
}

// ---- the binary ----

struct run_result {
    int status; // exit code, or 128 + signal
    std::string out, err;
    std::string whole_err; // err with the machine's own lines kept
};

// Any stat failure counts as absent, not just a missing file, and a symbolic link is judged by its
// target.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class StartupBinaryTest : public ::testing::Test
{
  protected:
    std::string binary, dir;

    void SetUp() override
    {
        // The variable should hold an absolute path: it is checked here from this process's
        // folder, but the child starts it after changing to the folder of the test. The check
        // comes before mkdtemp, so a skipped test creates no folder.
        const char *b = getenv("TESMOR_BINARY");
        if (!b || !exists(b)) GTEST_SKIP() << "TESMOR_BINARY is not set";
        binary = b;
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/startup_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (const char *sub : {"/home", "/config", "/data", "/cache", "/run", "/work"})
            mkdir((dir + sub).c_str(), 0700);
    }
    void TearDown() override { test_folder_remove(dir); }

    // Runs the binary in the folder with the arguments; every folder it
    // touches lies in the test's own folder. Stopped after 60 seconds.
    run_result run(const std::string &cwd, std::vector<std::string> args)
    {
        // The status stays -1 when the program could not be started, a value no exit code or
        // signal produces.
        run_result r{-1, "", "", ""};
        // Output goes to files instead of pipes, so a child that writes a lot can't block on a
        // reader. Every run truncates them, and the returned strings keep the text of earlier
        // runs.
        std::string out = dir + "/stdout", err = dir + "/stderr";
        // The environment of this process with the folders replaced.
        const std::vector<std::pair<std::string, std::string>> replaced = {
            {"HOME", dir + "/home"},           {"XDG_CONFIG_HOME", dir + "/config"},
            {"XDG_DATA_HOME", dir + "/data"},  {"XDG_CACHE_HOME", dir + "/cache"},
            {"XDG_RUNTIME_DIR", dir + "/run"}, {"SDL_VIDEODRIVER", "offscreen"},
        };
        std::vector<std::string> env;
        for (char **e = environ; *e; e++) {
            // An entry is NAME=value, and only the part before the first equals sign is compared,
            // so a value that happens to contain HOME is no match.
            std::string entry = *e, name = entry.substr(0, entry.find('='));
            // No proxy either: the loopback server is reached directly.
            bool proxy = name.size() > 6 && (name.compare(name.size() - 6, 6, "_proxy") == 0 ||
                                             name.compare(name.size() - 6, 6, "_PROXY") == 0);
            // DISPLAY and the documents folder are removed without a replacement, so the
            // developer's own session can't leak into the results.
            bool drop = proxy || name == "DISPLAY" || name == "XDG_DOCUMENTS_DIR";
            // Inherited copies of the replaced names must go, since a name listed twice could be
            // read with its old value.
            for (auto &[key, value] : replaced) drop = drop || name == key;
            if (!drop) env.push_back(entry);
        }
        for (auto &[key, value] : replaced) env.push_back(key + "=" + value);
        std::vector<char *> envp, argv;
        // envp and argv hold pointers into env, args and binary, so those strings must be complete
        // by now and stay unchanged until the spawn. Both arrays need the closing null pointer
        // that posix_spawn looks for.
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        argv.push_back(binary.data());
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Only the child changes folder; this process stays where it is. The output paths are
        // absolute and don't depend on it.
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        pid_t pid = -1;
        int failed = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns an error number directly. Without a child there is nothing to wait
        // for and no output to read.
        if (failed) return r;
        int status = 0;
        // Polls 6000 times with 10 ms between, which gives the 60 seconds. On the last round the
        // child is killed and then waited for without WNOHANG, so no zombie stays behind and
        // status holds the signal.
        for (int waited = 0; waited < 6000; waited++) {
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (waited == 5999) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            usleep(10000);
        }
        // A script's failed start arrives here as exit code 255, while a run killed for taking too
        // long gives 128 + 9 = 137, so the two can be told apart.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = read_file(out);
        // The render device's lines name this machine's OpenGL driver, the
        // pen start-up's tell whether it has a tablet.
        std::string log = read_file(err);
        r.whole_err = log;
        // A match counts only at the start of a line, so the same words inside a script's own
        // output stay. Each pass erases through the newline, or to the end of the log if there is
        // none, then searches again from the beginning.
        for (const char *line : {"info: OpenGL ", "info: Using GLEW ", "info: Wacom tablet not installed.\n",
                                 "info: WINTAB services not available.\n"})
            for (size_t at; (at = log.find(line)) != std::string::npos && (at == 0 || log[at - 1] == '\n');)
                log.erase(at, log.find('\n', at) == std::string::npos ? std::string::npos
                                                                      : log.find('\n', at) - at + 1);
        r.err = log;
        return r;
    }

    // An archive in the work folder holding the entries (name, text).
    bool make_archive(const std::string &name,
                      const std::vector<std::pair<const char *, std::string>> &entries)
    {
        std::u16string path;
        // One UTF-16 unit per byte, so the folder and the archive name must be ASCII.
        for (char c : dir + "/work/" + name) path += char16_t(c);
        archive_context *archive = tsm_new(path.c_str());
        if (!archive) return false;
        for (const auto &[entry, text] : entries) {
            byte_buffer *data = buffer_from_bytes(text.data(), int32_t(text.size()));
            tsm_add_entry(archive, 0, entry, data, 0);
            buffer_free(data);
        }
        // The result is kept in a variable because the archive has to be closed and the index
        // cleared whether or not the commit worked. The commit must come before the close.
        bool ok = tsm_commit(archive) == 0;
        tsm_close(archive);
        resource_index_clear();
        return ok;
    }

    // The lines start-up logs before anything of the script.
    std::string header(const std::vector<std::string> &args, const std::string &cwd)
    {
        // Arguments are quoted exactly as given, with no escaping: sub\app/main.t keeps its
        // backslash. The argument at index 0 of the list is logged as argv[1], since the binary
        // itself takes argv[0].
        std::string text = "argv[0] = \"" + binary + "\"\n";
        for (size_t i = 0; i < args.size(); i++)
            text += "argv[" + std::to_string(i + 1) + "] = \"" + args[i] + "\"\n";
        return text + "working_directory = " + cwd + "\n";
    }
};

TEST_F(StartupBinaryTest, VersionLogsAndEndsBeforeAnyWindow)
{
    run_result r = run(dir + "/work", {"--fullscreen", "--version"});
    // The full comparison of the log below also shows that --fullscreen, read before --version,
    // adds no line of its own.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, header({"--fullscreen", "--version"}, dir + "/work") + "Tesmor v1.000\n");
    // A window leaves its instance lock behind in the runtime folder.
    EXPECT_FALSE(exists(dir + "/run/tesmor"));
}

// The usage option and the help options of every Linux program print the
// usage line and end before any start file is opened.
TEST_F(StartupBinaryTest, UsageGoesToStandardOutput)
{
    // The start file exists and would log "ran", so a log of the header alone proves that it was
    // not run, also in the rows that name it.
    write_file(dir + "/work/app.t", "debug(\"ran\")\nsystem.quit()\n");
    const std::vector<std::string> rows[] = {
        {"--usage"}, {"--help"}, {"-h"}, {"--help", "app.t"}, {"-h", "app.t"}};
    for (const std::vector<std::string> &args : rows) {
        run_result r = run(dir + "/work", args);
        EXPECT_EQ(r.status, 0) << args[0];
        // The expected text comes from the function linked into this test, so a change of the
        // usage wording needs no edit here.
        EXPECT_EQ(r.out, startup_usage_text()) << args[0];
        EXPECT_EQ(r.err, header(args, dir + "/work")) << args[0];
    }
    EXPECT_FALSE(exists(dir + "/run/tesmor"));
}

TEST_F(StartupBinaryTest, UnknownOptionsAreIgnored)
{
    // --version at the end makes the program finish by itself, and its line can appear only if
    // parsing got past the three options before it.
    run_result r = run(dir + "/work", {"--bogus", "--renderer=Vulkan", "--color=blue", "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Tesmor v1.000\n"), std::string::npos) << r.err;
}

TEST_F(StartupBinaryTest, InstallReplacesTheIdentifierThatPlainStartsShare)
{
    write_file(dir + "/work/id.t", "debug(\"\" + system.unique_id)\nsystem.quit()\n");
    // Returns the last line of the log, so the script's debug line must be the final one and end
    // in a newline. If there is no earlier newline, npos + 1 wraps to 0 and the line starts at the
    // beginning.
    auto id_of = [&](const run_result &r) {
        size_t end = r.err.rfind('\n');
        size_t start = r.err.rfind('\n', end - 1) + 1;
        return std::string(r.err, start, end - start);
    };
    run_result first = run(dir + "/work", {"id.t"});
    run_result second = run(dir + "/work", {"id.t"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    std::string id = id_of(first);
    EXPECT_EQ(id_of(second), id);
    // strtoull gives 0 for text without digits, which the first check rejects. The second needs
    // the top bit clear, so the number fits a signed 64-bit integer; a negative or overflowing
    // number would set that bit.
    unsigned long long value = strtoull(id.c_str(), nullptr, 10);
    EXPECT_NE(value, 0u) << id;
    EXPECT_EQ(value >> 63, 0u);

    run_result install = run(dir + "/work", {"--install", "id.t"});
    EXPECT_EQ(install.status, 0);
    EXPECT_EQ(install.err, header({"--install", "id.t"}, dir + "/work")); // id.t did not run
    run_result after = run(dir + "/work", {"id.t"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_NE(id_of(after), id);
    // Both files are looked for under the replaced XDG_DATA_HOME, so an install made by this test
    // leaves the user's own desktop entries alone.
    EXPECT_TRUE(exists(dir + "/data/applications/tesmor.desktop"));
    EXPECT_TRUE(exists(dir + "/data/mime/packages/tesmor.xml"));
}

// A renderer type without a device (software) runs the script all the same,
// with one warning; the null type is chosen on purpose and says nothing.
TEST_F(StartupBinaryTest, RendererWithoutADeviceRunsTheScriptWithoutDrawing)
{
    write_file(dir + "/work/app.t", "debug(\"ran\")\nsystem.quit()\n");
    struct row {
        const char *renderer;
        const char *lines;
    } rows[] = {
        {"software", "warn: No render device could be created, nothing will be drawn.\nran\n"},
        {"null", "ran\n"},
    };
    for (const row &c : rows) {
        std::vector<std::string> args = {std::string("--renderer=") + c.renderer, "app.t"};
        run_result r = run(dir + "/work", args);
        EXPECT_EQ(r.status, 0) << c.renderer;
        // The complete log is compared, so the null row would fail on an unexpected warning just
        // as the software row fails on a missing one.
        EXPECT_EQ(r.err, header(args, dir + "/work") + c.lines) << c.renderer;
    }
}

TEST_F(StartupBinaryTest, ExplicitStartFile)
{
    write_file(dir + "/work/app.t", "debug(program.name + \" in \" + program.path)\nsystem.quit()\n");
    // The argument after the start file appears in the logged argument list but changes neither
    // the program's name nor its path.
    run_result r = run(dir + "/work", {"app.t", "extra"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, header({"app.t", "extra"}, dir + "/work") + "app.t in " + dir + "/work\n");
}

TEST_F(StartupBinaryTest, PathWithFoldersMakesThemTheWorkingDirectory)
{
    mkdir((dir + "/work/sub").c_str(), 0700);
    mkdir((dir + "/work/sub/app").c_str(), 0700);
    write_file(dir + "/work/sub/app/main.t",
               "debug(program.name + \" in \" + program.path)\nsystem.quit()\n");
    // The mixed separators show that a backslash splits folders too. The argument is logged as
    // typed, then a second working_directory line follows for the entered folder, and program.name
    // is left with main.t alone.
    run_result r = run(dir + "/work", {"sub\\app/main.t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, header({"sub\\app/main.t"}, dir + "/work") + "working_directory = " + dir +
                         "/work/sub/app\nmain.t in " + dir + "/work/sub/app\n");
}

TEST_F(StartupBinaryTest, FolderThatCannotBeEnteredKeepsTheWholeName)
{
    run_result r = run(dir + "/work", {"missing/main.t"});
    EXPECT_EQ(r.status, 255);
    // There is no second working_directory line because the folder change failed, and the error
    // gives the name with its folder part still on it.
    EXPECT_EQ(r.err,
              header({"missing/main.t"}, dir + "/work") + "(0) : error: file 'missing/main.t' not found\n");
}

TEST_F(StartupBinaryTest, StartFileOfTheWorkingDirectory)
{
    write_file(dir + "/work/start.t", "debug(\"start \" + program.name)\nsystem.quit()\n");
    run_result r = run(dir + "/work", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, header({}, dir + "/work") + "start start.t\n");
    // Pen input came up once the window was open, before the script ran:
    // without a display there is no pen layer to ask.
    EXPECT_EQ(r.whole_err,
              header({}, dir + "/work") + "info: WINTAB services not available.\nstart start.t\n");
}

TEST_F(StartupBinaryTest, WithoutAnyStartFileTheDevelopmentArchiveIsTried)
{
    run_result r = run(dir + "/work", {});
    EXPECT_EQ(r.status, 255);
    // Two steps show in the log: the archive is tried when the folder has neither start file, then
    // start.t is wanted from it and not found, which ends the run with 255.
    EXPECT_EQ(r.err, header({}, dir + "/work") +
                         "info: Nothing to run here (no start.t, no ide.tsm): run a script application with "
                         "\"tesmor FILE.t\", for example \"scripts/run examples/mouse_garden.t\".\n"
                         "Opening ide.tsm\n(0) : error: file 'start.t' not found\n");
    // Trying to open the archive must not create an empty one.
    EXPECT_FALSE(exists(dir + "/work/ide.tsm"));
}

TEST_F(StartupBinaryTest, ArchiveStartFileRunsItsStartScript)
{
    // The capital extension checks that archives are recognised without regard to case.
    // program.name is then the script inside, start.t, and not demo.TSM.
    ASSERT_TRUE(make_archive("demo.TSM",
                             {{"start.t", "debug(\"from the archive \" + program.name)\nsystem.quit()\n"}}));
    run_result r = run(dir + "/work", {"demo.TSM"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, header({"demo.TSM"}, dir + "/work") + "Opening demo.TSM\nfrom the archive start.t\n");
}

TEST_F(StartupBinaryTest, ArchiveErrorLinesNameTheFileInTheArchive)
{
    // The failing access is the debug line in fail(), the eighth line of parts/lib.t: five lines
    // of definition, the variable, the method line, then the access. on_tick is defined before
    // fail() is called, so ticks can still end the program after the error, hence status 0.
    ASSERT_TRUE(make_archive(
        "faulty.tsm",
        {{"start.t", "include \"parts/lib.t\"\nmethod on_tick()\n  system.quit()\nend method\nfail()\n"},
         {"parts/lib.t",
          "define object item\n  property int32 level = 0\n  property item next\n  end\nend define\n"
          "item first\nmethod fail()\n  debug(\"level \" + first.next.level)\nend method\n"}}));
    run_result r = run(dir + "/work", {"faulty.tsm"});
    EXPECT_EQ(r.status, 0);
    // The text right after the @ is not compared; the log is checked up to that sign and then for
    // the message and its position.
    std::string before = header({"faulty.tsm"}, dir + "/work") + "Opening faulty.tsm\nerror: @";
    EXPECT_EQ(r.err.substr(0, before.size()), before);
    EXPECT_NE(r.err.find(" Probable access of object property before instantiation (parts/lib.t line 8)\n"),
              std::string::npos)
        << r.err;
}

TEST_F(StartupBinaryTest, StartFileThatDoesNotCompileRunsNothing)
{
    write_file(dir + "/work/bad.t", "debug(\"before\")\nnothing_here(1)\ndebug(\"after\")\n");
    run_result r = run(dir + "/work", {"bad.t"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err,
              header({"bad.t"}, dir + "/work") + "bad.t(2) : error: method 'nothing_here' not defined\n");
}

// The first interval runs from the top-level code to the first tick, later ones from tick to tick,
// and only the shortest is kept. The limit of 19 leaves one millisecond for rounding of the clock.
TEST_F(StartupBinaryTest, TicksComeAtLeastTwentyMillisecondsApartUntilQuit)
{
    // The script sets properties, binds on_tick, measures every interval on
    // the machine clock and quits after ten ticks.
    write_file(dir + "/work/ticks.t", "system.window_title = \"ticks\"\n"
                                      "system.progress_bar_x = 5\n"
                                      "int32 ticks = 0\n"
                                      "uint32 last = system.time()\n"
                                      "uint32 shortest = 1000000\n"
                                      "method on_tick()\n"
                                      "  uint32 now = system.time()\n"
                                      "  if now - last < shortest\n"
                                      "    shortest = now - last\n"
                                      "  end if\n"
                                      "  last = now\n"
                                      "  ticks = ticks + 1\n"
                                      "  if ticks == 10\n"
                                      "    debug(\"ticks \" + ticks + \" title \" + system.window_title)\n"
                                      "    if shortest >= 19\n"
                                      "      debug(\"intervals ok\")\n"
                                      "    end if\n"
                                      "    system.quit()\n"
                                      "  end if\n"
                                      "end method\n"
                                      "debug(\"top level done\")\n");
    run_result r = run(dir + "/work", {"ticks.t"});
    EXPECT_EQ(r.status, 0);
    // "top level done" comes first because no tick arrives until the top-level code has finished.
    // If an interval was too short, "intervals ok" is absent and the comparison fails.
    EXPECT_EQ(r.err,
              header({"ticks.t"}, dir + "/work") + "top level done\nticks 10 title ticks\nintervals ok\n");
}

TEST_F(StartupBinaryTest, PersonalFolderIsLoggedWhenItExists)
{
    // SetUp makes no Documents folder, so this is the one test whose log has the path_personal
    // line between the header and the script's output.
    mkdir((dir + "/home/Documents").c_str(), 0700);
    write_file(dir + "/work/app.t", "debug(system.path_personal)\nsystem.quit()\n");
    run_result r = run(dir + "/work", {"app.t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, header({"app.t"}, dir + "/work") + "path_personal = " + dir + "/home/Documents\n" + dir +
                         "/home/Documents\n");
}

// A small HTTP server on 127.0.0.1 serving canned answers by path:
// "/app.t" the script with a file time (304 when asked whether it changed
// since), "/cut.t" a body cut short, anything else 404.
struct loopback_server {
    int listener = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::string script;
    std::thread thread;

    bool start(const std::string &body)
    {
        // The script, the listener and the port are set before the thread starts and not changed
        // while it runs, so they need no lock; the members that change meanwhile are atomic.
        script = body;
        // Close-on-exec keeps the spawned program from inheriting the listening socket.
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        // The port in the address is left at 0, so the system picks a free one and parallel test
        // runs don't collide; getsockname then reads back which it was.
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            return false;
        port = ntohs(a.sin_port);
        thread = std::thread([this] { serve(); });
        return true;
    }

    void serve()
    {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            // The 50 ms timeout lets the loop look at stop regularly; a plain accept would block
            // for good once the last client is gone.
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(listener, nullptr, nullptr);
            if (c < 0) continue;
            std::string request;
            char chunk[2048];
            // A request may arrive in several pieces, so it is gathered up to the blank line that
            // ends the headers. A closed connection or an error ends the reading early, and the
            // answer is chosen from what came.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = recv(c, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                request.append(chunk, size_t(got));
            }
            requests++;
            std::string answer;
            bool head = request.rfind("HEAD ", 0) == 0;
            // The spaces on both sides match the path as it stands in a request line. A proxy
            // would be sent the full address instead, which would not match.
            if (request.find(" /app.t ") != std::string::npos) {
                // The date sent by the client is not compared: the header's presence is enough for
                // a 304.
                if (request.find("If-Modified-Since") != std::string::npos)
                    answer = "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n";
                else
                    answer = "HTTP/1.1 200 OK\r\nLast-Modified: Tue, 01 Mar 2022 10:00:00 "
                             "GMT\r\nContent-Length: " +
                             std::to_string(script.size()) + "\r\nConnection: close\r\n\r\n" +
                             (head ? "" : script);
            } else if (request.find(" /cut.t ") != std::string::npos) {
                // Promises 500 bytes but sends 10 and closes, so the client can notice the missing
                // rest. A HEAD request gets the same headers without any body.
                answer = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n" +
                         std::string(head ? "" : "debug(\"cut");
            } else {
                answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            }
            // Without MSG_NOSIGNAL, a client that hung up early would raise SIGPIPE and end the
            // whole test process.
            send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    ~loopback_server()
    {
        // The order matters: the thread polls the listener, so it is told to stop and joined
        // before the socket is closed. If start() failed there is no thread to join, and a
        // listener that was opened is still closed.
        stop = true;
        if (thread.joinable()) thread.join();
        if (listener >= 0) close(listener);
    }
};

TEST_F(StartupBinaryTest, UrlStartFileIsKeptInTheCacheFolder)
{
    loopback_server server;
    ASSERT_TRUE(server.start("debug(\"from the server \" + program.name)\nsystem.quit()\n"));
    std::string base = "http://127.0.0.1:" + std::to_string(server.port);
    // Neither cache nor sub exists under the work folder yet, so the program has to create both
    // levels.
    std::string cache = dir + "/work/cache/sub";

    run_result r = run(dir + "/work", {"--cacheto", cache, base + "/app.t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              header({"--cacheto", cache, base + "/app.t"}, dir + "/work") + "from the server app.t\n");
    EXPECT_EQ(read_file(cache + "/app.t"), server.script);
    struct stat st;
    ASSERT_EQ(stat((cache + "/app.t").c_str(), &st), 0);
    // 1646128800 is 1 March 2022, 10:00:00 GMT in seconds, the Last-Modified value the server
    // sends.
    EXPECT_EQ(st.st_mtime, 1646128800); // the server's file time

    // Not changed since: the copy is used as it is.
    write_file(cache + "/app.t", "debug(\"kept copy\")\nsystem.quit()\n");
    // Rewriting the file gave it the current time, so both its access and modification times are
    // put back to the server's. The new text differs from the server's script, which shows which
    // of the two ran.
    struct timespec times[2] = {{1646128800, 0}, {1646128800, 0}};
    utimensat(AT_FDCWD, (cache + "/app.t").c_str(), times, 0);
    r = run(dir + "/work", {"--cacheto", cache, base + "/app.t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("\nkept copy\n"), std::string::npos) << r.err;
}

TEST_F(StartupBinaryTest, FailedDownloadLeavesNoCopyBehind)
{
    loopback_server server;
    // The body can be empty because neither name asked for below is the one path that serves it.
    ASSERT_TRUE(server.start(""));
    std::string base = "http://127.0.0.1:" + std::to_string(server.port);
    std::string cache = dir + "/cache";
    // gone.t is answered with 404 and cut.t with a body that ends too soon; both must end as a
    // missing start file, with nothing left under the final name.
    for (const char *name : {"gone.t", "cut.t"}) {
        run_result r = run(dir + "/work", {"--cacheto", cache, base + "/" + name});
        EXPECT_EQ(r.status, 255) << name;
        EXPECT_NE(r.err.find(std::string("error: file '") + name + "' not found"), std::string::npos)
            << r.err;
        EXPECT_FALSE(exists(cache + "/" + name)) << name;
    }
    // A copy from an earlier start outlives a failed refresh.
    write_file(cache + "/cut.t", "debug(\"earlier copy\")\nsystem.quit()\n");
    // A time of 1000 seconds after the start of 1970 makes the copy look very old, so keeping it
    // can't be explained by its being recent. The refresh gets the shortened answer again and must
    // not overwrite it.
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    utimensat(AT_FDCWD, (cache + "/cut.t").c_str(), times, 0);
    run_result r = run(dir + "/work", {"--cacheto", cache, base + "/cut.t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("\nearlier copy\n"), std::string::npos) << r.err;
}

// The script test of the system class's table, run through the binary; the
// start-up lines come first.
TEST_F(StartupBinaryTest, SystemClassScriptTable)
{
    const char *source = getenv("TESMOR_SOURCE_DIR");
    if (!source) GTEST_SKIP() << "TESMOR_SOURCE_DIR is not set";
    std::string folder = std::string(source) + "/tests/scripts";
    std::string expected = read_file(folder + "/system_properties.out");
    // This run uses the source tree's script folder as its working directory, while home, config,
    // data and cache still lie in the test's own folder. The path has to be spelled as the program
    // logs it, because header() compares it literally.
    run_result r = run(folder, {"system_properties.t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, header({"system_properties.t"}, folder) + expected);
}

} // namespace
