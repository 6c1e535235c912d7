// The tesmor binary as a user starts it: which shared libraries the dynamic
// loader maps (its own record of them, LD_DEBUG=files) for a script that
// never draws, and for one that draws a frame.
#include <gtest/gtest.h>
#include "support/test_files.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

std::string read_file(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return text;
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    fclose(f);
    return text;
}

struct loaded_run {
    int status = -1;
    std::string log;    // the debug channel
    std::string loader; // the loader's lines of every process of the run
};

// Runs tesmor on a script headless, the loader writing what it maps to
// files in the folder.
loaded_run run_script(const std::string &dir, const std::string &script)
{
    loaded_run r;
    const char *binary = getenv("TESMOR_BINARY");
    if (!binary) return r;
    FILE *f = fopen((dir + "/app.t").c_str(), "w");
    if (!f) return r;
    fputs(script.c_str(), f);
    fclose(f);
    std::vector<std::string> env;
    // The run's own home and settings (where the publication identifier is kept).
    for (char **e = environ; *e; e++) {
        std::string v = *e;
        if (v.rfind("HOME=", 0) != 0 && v.rfind("XDG_CONFIG_HOME=", 0) != 0 && v.rfind("LD_DEBUG", 0) != 0)
            env.push_back(v);
    }
    env.push_back("HOME=" + dir);
    env.push_back("XDG_CONFIG_HOME=" + dir);
    env.push_back("SDL_VIDEODRIVER=offscreen");
    env.push_back("SDL_AUDIODRIVER=dummy");
    env.push_back("LD_DEBUG=files");
    env.push_back("LD_DEBUG_OUTPUT=" + dir + "/loader");
    std::vector<char *> envp, argv;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = binary, name = "app.t";
    argv = {program.data(), name.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = -1;
    int failed = posix_spawn(&pid, binary, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.log = read_file(dir + "/err");
    // One file per process: loader.PID (removed, so the next run starts afresh).
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind("loader.", 0) == 0) {
                r.loader += read_file(dir + "/" + e->d_name);
                unlink((dir + "/" + e->d_name).c_str());
            }
        closedir(d);
    }
    return r;
}

class LazyStartTest : public testing::Test
{
  protected:
    std::string dir;
    void SetUp() override
    {
        if (!getenv("TESMOR_BINARY")) GTEST_SKIP() << "TESMOR_BINARY is not set";
        char folder[] = "/tmp/lazy_start_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir = folder;
    }
    void TearDown() override { test_folder_remove(dir); }
};

// Libraries only drawing, the window, sound or rarely used classes need.
const char *const HEAVY[] = {"libavcodec", "libavformat", "libswscale", "libcurl",   "libmariadb",
                             "libsqlite3", "libzbar",     "liboggz",    "libtheora", "libGLEW",
                             "libGLU",     "libGLX",      "libEGL",     "_dri.so",   "libLLVM",
                             "libjpeg",    "libfftw3",    "libode",     "libccd",    "libSDL2",
                             "libX11",     "libXi",       "libpulse",   "libasound", "libwayland-client",
                             "libsndfile", "libvorbis",   "libogg",     "libFLAC",   "libpng"};

// The loader logs "calling init: PATH" for every library it maps.
bool loaded(const loaded_run &r, const char *name)
{
    for (size_t at = 0; (at = r.loader.find("calling init: ", at)) != std::string::npos; at++) {
        std::string line = r.loader.substr(at, r.loader.find('\n', at) - at);
        if (line.find(std::string("/") + name) != std::string::npos) return true;
    }
    return false;
}

TEST_F(LazyStartTest, AnEmptyScriptLoadsNoDriverAndNoHeavyLibrary)
{
    // A user's first run makes the publication identifier, which needs the
    // crypto library; the runs after it are the usual start.
    loaded_run first = run_script(dir, "system.quit()\n");
    ASSERT_EQ(first.status, 0) << first.log;
    EXPECT_TRUE(loaded(first, "libbotan"));
    loaded_run r = run_script(dir, "system.quit()\n");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_FALSE(loaded(r, "libbotan"));
    // The loader did record: the C library is always there.
    ASSERT_TRUE(loaded(r, "libc.so")) << r.loader.substr(0, 2000);
    for (const char *name : HEAVY) EXPECT_FALSE(loaded(r, name)) << name;
    EXPECT_EQ(r.log.find("info: OpenGL "), std::string::npos) << r.log;
}

TEST_F(LazyStartTest, AScriptThatDrawsAFrameLoadsTheDriverThen)
{
    loaded_run r = run_script(dir, "method on_tick()\n  debug(\"ticked\")\n  system.quit()\nend method\n");
    ASSERT_EQ(r.status, 0) << r.log;
    // The first frame made the device: its lines come before the tick's.
    size_t device = r.log.find("info: Using GLEW ");
    ASSERT_NE(device, std::string::npos) << r.log;
    EXPECT_LT(device, r.log.find("ticked\n")) << r.log;
    EXPECT_TRUE(loaded(r, "libGLEW")) << r.log;
    EXPECT_TRUE(loaded(r, "libEGL")) << r.log;
    // The window (and SDL with it) came with that frame.
    EXPECT_TRUE(loaded(r, "libSDL2")) << r.log;
    // Movies are still not needed.
    EXPECT_FALSE(loaded(r, "libavcodec"));
}

} // namespace
