// A real window on an X server of the test's own (Xvfb): the example
// application is started, its window captured with xwd and a few pixels of
// the scene checked.
#include <gtest/gtest.h>
#include "support/test_files.h"
#include "support/xvfb_server.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

bool is_program(const char *path)
{
    return access(path, X_OK) == 0;
}

pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &extra_env, const char *cwd,
            const char *out_file)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string entry = *e, name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string &x : extra_env) replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced && name != "SDL_VIDEODRIVER") env.push_back(entry);
    }
    for (const std::string &x : extra_env) env.push_back(x);
    std::vector<char *> argv, envp;
    std::vector<std::string> copies = args;
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out_file, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

uint32_t be32(const std::string &d, size_t at)
{
    return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 |
           uint32_t(uint8_t(d[at + 2])) << 8 | uint32_t(uint8_t(d[at + 3]));
}

// A window dump of xwd: 24 or 32 bits per pixel, blue first.
struct picture {
    uint32_t width = 0, height = 0, bytes_per_line = 0, bytes_per_pixel = 0;
    size_t pixels = 0;
    std::string data;
    bool read(const std::string &d)
    {
        if (d.size() < 100) return false;
        const uint32_t header = be32(d, 0), colours = be32(d, 76);
        width = be32(d, 16);
        height = be32(d, 20);
        bytes_per_pixel = be32(d, 44) / 8;
        bytes_per_line = be32(d, 48);
        pixels = size_t(header) + size_t(colours) * 12;
        data = d;
        return (bytes_per_pixel == 3 || bytes_per_pixel == 4) &&
               pixels + size_t(bytes_per_line) * height <= d.size();
    }
    uint32_t at(uint32_t x, uint32_t y) const
    {
        size_t p = pixels + size_t(y) * bytes_per_line + size_t(x) * bytes_per_pixel;
        return uint32_t(uint8_t(data[p + 2])) << 16 | uint32_t(uint8_t(data[p + 1])) << 8 | uint8_t(data[p]);
    }
};

TEST(Screenshot, TheExampleSceneInARealWindow)
{
    const char *binary = getenv("TESMOR_BINARY");
    const char *source = getenv("TESMOR_SOURCE_DIR");
    if (!binary || !source || !is_program(binary))
        GTEST_SKIP() << "TESMOR_BINARY or TESMOR_SOURCE_DIR is not set";
    if (!is_program("/usr/bin/Xvfb") || !is_program("/usr/bin/xwd"))
        GTEST_SKIP() << "Xvfb or xwd is not installed";
    char folder[] = "/tmp/screenshot_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;

    auto server = std::make_unique<xvfb_server>(dir + "/xvfb.log");
    if (server->display.empty()) GTEST_SKIP() << "Xvfb could not start";
    const std::string display_env = "DISPLAY=" + server->display;

    const std::string examples = std::string(source) + "/examples";
    pid_t app = spawn({binary, "mouse_garden.t"}, {display_env, "HOME=" + dir}, examples.c_str(),
                      (dir + "/app.log").c_str());
    ASSERT_GT(app, 0);

    // Until the window shows a frame of the scene (frames drawn while the
    // top-level code runs show only the background).
    picture shot;
    bool drawn = false;
    // A deadline rather than a count: under a loaded machine the sanitized
    // build and each xwd run take much longer than on an idle one.
    const time_t deadline = time(nullptr) + 120;
    while (!drawn && time(nullptr) < deadline) {
        usleep(200000);
        std::string command =
            display_env + " /usr/bin/xwd -silent -name 'Mouse garden' > '" + dir + "/shot.xwd' 2>/dev/null";
        if (system(command.c_str()) != 0) continue;
        drawn = shot.read(read_file(dir + "/shot.xwd", "")) && shot.width >= 640 && shot.height >= 480 &&
                shot.at(10, 10) == 0x203048 && shot.at(260, 240) != 0x203048;
    }
    std::string log = read_file(dir + "/app.log", "");
    stop(app);
    server.reset();
    system(("rm -rf '" + dir + "'").c_str());
    ASSERT_TRUE(drawn) << log;

    struct probe {
        uint32_t x, y;
        const char *what;
        bool (*check)(uint32_t rgb);
    } probes[] = {
        {10, 10, "background", [](uint32_t c) { return c == 0x203048; }},
        {320, 240, "the swarm's empty middle (the ring is hidden until the mouse moves)",
         [](uint32_t c) { return c == 0x203048; }},
        {260, 240, "the red ball",
         [](uint32_t c) { return (c >> 16) > 0xB0 && (c >> 8 & 0xFF) < 0x60 && (c & 0xFF) < 0x60; }},
        {380, 240, "the cyan ball",
         [](uint32_t c) { return (c >> 16) < 0x60 && (c >> 8 & 0xFF) > 0xA0 && (c & 0xFF) > 0xC0; }},
        {290, 188, "the yellow ball",
         [](uint32_t c) { return (c >> 16) > 0xB0 && (c >> 8 & 0xFF) > 0xA0 && (c & 0xFF) < 0x60; }},
    };
    for (const probe &p : probes)
        EXPECT_TRUE(p.check(shot.at(p.x, p.y))) << p.what << std::hex << ": 0x" << shot.at(p.x, p.y);
    EXPECT_NE(log.find("mouse garden: move the mouse, press a ball"), std::string::npos) << log;
}

} // namespace
