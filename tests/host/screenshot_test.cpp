// Each example application in a real window on an X server of the test's
// own (Xvfb): the example is started, input is sent to its window through
// the XTest extension, the window is captured with xwd and a few pixels of
// the scene are checked. One row of the table below per example.
#include <gtest/gtest.h>
#include "support/test_files.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
    std::vector<std::string> env; // added to the example's environment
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

// A window dump of xwd: 24 or 32 bits per pixel, blue first; the window's
// place on the screen comes with it.
struct picture {
    uint32_t width = 0, height = 0, bytes_per_line = 0, bytes_per_pixel = 0;
    int32_t window_x = 0, window_y = 0;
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
        window_x = int32_t(be32(d, 88));
        window_y = int32_t(be32(d, 92));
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

// The pieces of Xlib and XTest the input needs, loaded at run time so the
// test builds without their development files.
struct x_input {
    void *x11 = nullptr, *xtst = nullptr, *display = nullptr;
    void *(*open_display)(const char *) = nullptr;
    int (*close_display)(void *) = nullptr;
    int (*flush)(void *) = nullptr;
    unsigned long (*string_to_keysym)(const char *) = nullptr;
    unsigned char (*keysym_to_keycode)(void *, unsigned long) = nullptr;
    int (*fake_motion)(void *, int, int, int, unsigned long) = nullptr;
    int (*fake_button)(void *, unsigned, int, unsigned long) = nullptr;
    int (*fake_key)(void *, unsigned, int, unsigned long) = nullptr;

    bool open(const std::string &display_name)
    {
        x11 = dlopen("libX11.so.6", RTLD_NOW);
        xtst = dlopen("libXtst.so.6", RTLD_NOW);
        if (!x11 || !xtst) return false;
        open_display = reinterpret_cast<decltype(open_display)>(dlsym(x11, "XOpenDisplay"));
        close_display = reinterpret_cast<decltype(close_display)>(dlsym(x11, "XCloseDisplay"));
        flush = reinterpret_cast<decltype(flush)>(dlsym(x11, "XFlush"));
        string_to_keysym = reinterpret_cast<decltype(string_to_keysym)>(dlsym(x11, "XStringToKeysym"));
        keysym_to_keycode = reinterpret_cast<decltype(keysym_to_keycode)>(dlsym(x11, "XKeysymToKeycode"));
        fake_motion = reinterpret_cast<decltype(fake_motion)>(dlsym(xtst, "XTestFakeMotionEvent"));
        fake_button = reinterpret_cast<decltype(fake_button)>(dlsym(xtst, "XTestFakeButtonEvent"));
        fake_key = reinterpret_cast<decltype(fake_key)>(dlsym(xtst, "XTestFakeKeyEvent"));
        if (!open_display || !close_display || !flush || !string_to_keysym || !keysym_to_keycode ||
            !fake_motion || !fake_button || !fake_key)
            return false;
        display = open_display(display_name.c_str());
        return display != nullptr;
    }
    // Before the server stops: Xlib ends the process when its server goes.
    void close()
    {
        if (display) close_display(display);
        display = nullptr;
    }
    ~x_input()
    {
        close();
        if (xtst) dlclose(xtst);
        if (x11) dlclose(x11);
    }
    void sent()
    {
        flush(display);
        usleep(40000);
    }
    bool key(const char *keysym_name)
    {
        unsigned char code = keysym_to_keycode(display, string_to_keysym(keysym_name));
        if (!code) return false;
        fake_key(display, code, 1, 0);
        sent();
        fake_key(display, code, 0, 0);
        sent();
        return true;
    }
};

// One step of input, at window coordinates: 'm' moves the pointer to (x, y),
// 'd' and 'u' press and release button x, 't' types the text (lower-case
// letters, digits and spaces), 'k' presses the key of that keysym name,
// 'p' pauses x milliseconds.
struct input_step {
    char kind;
    int32_t x, y;
    const char *text;
};

// A rectangle of the window whose pixels (every one, or at least one) lie
// between two colours, channel by channel (0xRRGGBB).
struct region_check {
    uint32_t x, y, w, h;
    uint32_t low, high;
    bool every;
    const char *what;
};

struct example_row {
    const char *name;                 // the test's name
    const char *script;               // in examples/
    const char *title;                // the window's title
    const char *log_line;             // printed by the example at start
    std::vector<std::string> env;     // added to the example's environment
    std::vector<region_check> ready;  // a frame of the scene is up once these hold
    std::vector<input_step> input;    // sent after that
    std::vector<region_check> checks; // must then hold (ready need not)
};

// A failing row names its script.
void PrintTo(const example_row &row, std::ostream *os)
{
    *os << row.script;
}

bool within(uint32_t c, uint32_t low, uint32_t high)
{
    for (int shift = 0; shift <= 16; shift += 8) {
        uint32_t v = c >> shift & 0xFF;
        if (v < (low >> shift & 0xFF) || v > (high >> shift & 0xFF)) return false;
    }
    return true;
}

// Empty when the check holds, else what was found.
std::string check_region(const picture &shot, const region_check &r)
{
    char text[160];
    if (r.x + r.w > shot.width || r.y + r.h > shot.height) {
        snprintf(text, sizeof text, "%s: outside the %ux%u window", r.what, shot.width, shot.height);
        return text;
    }
    for (uint32_t y = r.y; y < r.y + r.h; y++)
        for (uint32_t x = r.x; x < r.x + r.w; x++) {
            uint32_t c = shot.at(x, y);
            bool ok = within(c, r.low, r.high);
            if (r.every && !ok) {
                snprintf(text, sizeof text, "%s: 0x%06x at %u,%u", r.what, c, x, y);
                return text;
            }
            if (!r.every && ok) return "";
        }
    if (r.every) return "";
    snprintf(text, sizeof text, "%s: no pixel in 0x%06x..0x%06x (0x%06x at %u,%u)", r.what, r.low, r.high,
             shot.at(r.x + r.w / 2, r.y + r.h / 2), r.x + r.w / 2, r.y + r.h / 2);
    return text;
}

std::string check_all(const picture &shot, const std::vector<region_check> &checks)
{
    std::string failed;
    for (const region_check &r : checks) {
        std::string f = check_region(shot, r);
        if (!f.empty()) failed += f + "\n";
    }
    return failed;
}

// Shots of the window until the checks hold or the deadline passes; the
// failures of the last shot, or empty.
std::string await_checks(const std::string &display_env, const example_row &row, const std::string &dir,
                         const std::vector<region_check> &checks, int seconds, picture *shot)
{
    // A deadline rather than a count: under a loaded machine the sanitized
    // build and each xwd run take much longer than on an idle one.
    const time_t deadline = time(nullptr) + seconds;
    std::string failed = "no window named '" + std::string(row.title) + "'\n";
    while (time(nullptr) < deadline) {
        usleep(200000);
        std::string command = display_env + " /usr/bin/xwd -silent -name '" + row.title + "' > '" + dir +
                              "/shot.xwd' 2>/dev/null";
        if (system(command.c_str()) != 0 || !shot->read(read_file(dir + "/shot.xwd", ""))) continue;
        failed = check_all(*shot, checks);
        if (failed.empty()) break;
    }
    return failed;
}

std::string send_input(x_input &x, const picture &shot, const std::vector<input_step> &steps)
{
    for (const input_step &s : steps) {
        switch (s.kind) {
            case 'm': x.fake_motion(x.display, -1, shot.window_x + s.x, shot.window_y + s.y, 0); break;
            case 'd': x.fake_button(x.display, unsigned(s.x), 1, 0); break;
            case 'u': x.fake_button(x.display, unsigned(s.x), 0, 0); break;
            case 'p': usleep(useconds_t(s.x) * 1000); break;
            case 'k':
                if (!x.key(s.text)) return std::string("no key for ") + s.text;
                break;
            case 't':
                for (const char *c = s.text; *c; c++) {
                    const char name[2] = {*c, 0};
                    if (!x.key(*c == ' ' ? "space" : name)) return std::string("no key for ") + name;
                }
                break;
            default: return std::string("unknown input step ") + s.kind;
        }
        x.sent();
    }
    return "";
}

// One row per example. Pixels are in window coordinates.
const example_row EXAMPLES[] = {
    {"MouseGarden",
     "mouse_garden.t",
     "Mouse garden",
     "mouse garden: move the mouse, press a ball",
     {},
     // Frames drawn while the top-level code runs show only the background.
     {{10, 10, 1, 1, 0x203048, 0x203048, true, "background"},
      {260, 240, 1, 1, 0xB00000, 0xFF5F5F, true, "the red ball"}},
     {},
     {{320, 240, 1, 1, 0x203048, 0x203048, true,
       "the swarm's empty middle (the ring is hidden until the mouse moves)"},
      {380, 240, 1, 1, 0x00A0C0, 0x5FFFFF, true, "the cyan ball"},
      {290, 188, 1, 1, 0xB0A000, 0xFFFF5F, true, "the yellow ball"}}},
    {"Scene3D",
     "scene_3d.t",
     "Scene 3D",
     "scene 3d: drag with the mouse to turn around the scene",
     {},
     {{10, 10, 1, 1, 0x182030, 0x182030, true, "background"},
      {422, 252, 6, 6, 0xB08020, 0xFFF080, true, "the lit side of the gold sphere"},
      {427, 197, 6, 6, 0x405040, 0x708070, true, "the floor behind the sphere"},
      {190, 190, 50, 60, 0x200000, 0x704838, false, "the dark veins of the marbled box"},
      {190, 190, 50, 60, 0xB09070, 0xFFFFE0, false, "the light marble of the box"}},
     // A drag to the right and up turns the camera around the scene.
     {{'m', 300, 300, nullptr},
      {'d', 1, 0, nullptr},
      {'m', 340, 290, nullptr},
      {'m', 380, 280, nullptr},
      {'m', 420, 270, nullptr},
      {'u', 1, 0, nullptr}},
     {{427, 197, 6, 6, 0xB08020, 0xFFF080, true, "the gold sphere, moved up"},
      {422, 252, 6, 6, 0x309080, 0x80D0D0, true, "the turquoise cone, now in front of the sphere"}}},
    {"TextStyles",
     "text_styles.t",
     "Text styles",
     "text styles: type into the field",
     {},
     {{5, 5, 1, 1, 0xF4F0E6, 0xF4F0E6, true, "background"},
      {20, 20, 180, 30, 0x000000, 0x303870, false, "the navy heading"},
      {326, 78, 32, 20, 0x900000, 0xFF5050, false, "the red word"},
      {240, 94, 70, 1, 0x707070, 0xB0B0B0, true, "the underline"},
      {575, 205, 45, 12, 0x000000, 0x606060, false, "the right-aligned column's last line"},
      {440, 205, 100, 12, 0xF4F0E6, 0xF4F0E6, true, "the empty start of that line"},
      {18, 298, 5, 5, 0x607090, 0x8090B0, false, "the field's border"},
      {108, 312, 40, 18, 0xFFFFFF, 0xFFFFFF, true, "the field after its text, empty"}},
     // Keys go to the window under the pointer (no window manager).
     {{'m', 320, 380, nullptr}, {'t', 0, 0, "hello"}},
     {{108, 312, 40, 18, 0x000000, 0x606060, false, "the typed word"},
      {400, 380, 10, 10, 0xFFFFFF, 0xFFFFFF, true, "the rest of the field"}}},
    {"SoundTone",
     "sound_tone.t",
     "Sound tone",
     "sound tone: move the mouse to change the sound",
     // Without a sound device the mixer still runs at the device's pace.
     {"SDL_AUDIODRIVER=dummy"},
     {{10, 10, 1, 1, 0x101820, 0x101820, true, "background"},
      {64, 70, 512, 160, 0x40D070, 0x80FFB0, false, "the oscilloscope"}},
     // The pointer near the top: a saw tone of 311 Hz, the filter open.
     {{'m', 320, 40, nullptr}},
     {{64, 70, 512, 55, 0x40D070, 0x80FFB0, false, "the wave's crests, far above the middle"},
      {64, 175, 512, 55, 0x40D070, 0x80FFB0, false, "the wave's troughs, far below the middle"},
      {64, 300, 200, 80, 0xD09020, 0xFFC060, false, "a tall bar of the spectrum"},
      {64, 20, 300, 20, 0xC0C0C0, 0xFFFFFF, false, "the settings line"}}},
};

class Screenshot : public testing::TestWithParam<example_row>
{
};

TEST_P(Screenshot, TheExampleInARealWindow)
{
    const example_row &row = GetParam();
    const char *binary = getenv("TESMOR_BINARY");
    const char *source = getenv("TESMOR_SOURCE_DIR");
    if (!binary || !source || !is_program(binary))
        GTEST_SKIP() << "TESMOR_BINARY or TESMOR_SOURCE_DIR is not set";
    if (!is_program("/usr/bin/Xvfb") || !is_program("/usr/bin/xwd"))
        GTEST_SKIP() << "Xvfb or xwd is not installed";
    char folder[] = "/tmp/screenshot_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;

    // The server picks a free display and writes its number to the pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t server = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "800x600x24",
                          "-nolisten", "tcp"},
                         {}, nullptr, (dir + "/xvfb.log").c_str());
    close(fds[1]);
    ASSERT_GT(server, 0);
    std::string number;
    pollfd ready{fds[0], POLLIN, 0};
    while (poll(&ready, 1, 20000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        stop(server);
        GTEST_SKIP() << "Xvfb could not start";
    }
    const std::string display_env = "DISPLAY=:" + number;
    x_input x;
    const bool can_send = x.open(":" + number);

    std::vector<std::string> env = row.env;
    env.push_back(display_env);
    env.push_back("HOME=" + dir);
    const std::string examples = std::string(source) + "/examples";
    pid_t app = spawn({binary, row.script}, env, examples.c_str(), (dir + "/app.log").c_str());
    ASSERT_GT(app, 0);

    picture shot;
    std::string failed = await_checks(display_env, row, dir, row.ready, 120, &shot);
    const bool drawn = failed.empty(), input_blocked = !row.input.empty() && !can_send;
    if (!drawn) failed = "before any input:\n" + failed;
    std::string input_failed;
    if (drawn && !input_blocked) {
        input_failed = send_input(x, shot, row.input);
        if (input_failed.empty()) failed = await_checks(display_env, row, dir, row.checks, 60, &shot);
    }
    std::string log = read_file(dir + "/app.log", "");
    stop(app);
    x.close();
    stop(server);
    system(("rm -rf '" + dir + "'").c_str());
    if (drawn && input_blocked) GTEST_SKIP() << "the XTest extension or its library is missing";
    EXPECT_EQ(input_failed, "");
    EXPECT_EQ(failed, "") << log;
    EXPECT_NE(log.find(row.log_line), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Examples, Screenshot, testing::ValuesIn(EXAMPLES),
                         [](const testing::TestParamInfo<example_row> &info) { return info.param.name; });

} // namespace
