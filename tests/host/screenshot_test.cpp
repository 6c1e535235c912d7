// Each example application in a real window on an X server of the test's
// own (Xvfb): one row per example says which files and environment it needs,
// the log line and the frame to wait for, the input to give it (through the
// XTest extension) with the log lines that show the input was handled, and
// the rectangles of the window whose colours to check afterwards (captured
// with xwd). One runner serves every row.
#include <gtest/gtest.h>
#include "support/test_files.h"

#include <X11/Xlib.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The server's keyboard and pointer driven through XTest; Xlib and XTest
// are loaded at run time so the test builds without their development files.
template <typename F>
bool find_symbol(void *library, const char *name, F *f)
{
    *f = library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
    return *f != nullptr;
}

struct x_input {
    void *x11 = nullptr, *xtst = nullptr;
    Display *display = nullptr;
    decltype(&XOpenDisplay) open_display = nullptr;
    decltype(&XCloseDisplay) close_display = nullptr;
    decltype(&XFlush) flush = nullptr;
    decltype(&XStringToKeysym) string_to_keysym = nullptr;
    decltype(&XKeysymToKeycode) keysym_to_keycode = nullptr;
    Bool (*query)(Display *, int *, int *, int *, int *) = nullptr;
    int (*fake_motion)(Display *, int, int, int, unsigned long) = nullptr;
    int (*fake_button)(Display *, unsigned, Bool, unsigned long) = nullptr;
    int (*fake_key)(Display *, unsigned, Bool, unsigned long) = nullptr;

    bool open(const std::string &display_name)
    {
        x11 = dlopen("libX11.so.6", RTLD_NOW);
        xtst = dlopen("libXtst.so.6", RTLD_NOW);
        if (!find_symbol(x11, "XOpenDisplay", &open_display) ||
            !find_symbol(x11, "XCloseDisplay", &close_display) || !find_symbol(x11, "XFlush", &flush) ||
            !find_symbol(x11, "XStringToKeysym", &string_to_keysym) ||
            !find_symbol(x11, "XKeysymToKeycode", &keysym_to_keycode) ||
            !find_symbol(xtst, "XTestQueryExtension", &query) ||
            !find_symbol(xtst, "XTestFakeMotionEvent", &fake_motion) ||
            !find_symbol(xtst, "XTestFakeButtonEvent", &fake_button) ||
            !find_symbol(xtst, "XTestFakeKeyEvent", &fake_key))
            return false;
        display = open_display(display_name.c_str());
        int event, error, major, minor;
        return display && query(display, &event, &error, &major, &minor);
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
    // Presses the keys of a combination such as "ctrl+z" in order and lets
    // them go in reverse; false when a key is not on the keyboard.
    bool keys(const std::string &combination)
    {
        std::vector<unsigned> codes;
        for (size_t at = 0; at <= combination.size();) {
            size_t end = combination.find('+', at);
            if (end == std::string::npos) end = combination.size();
            std::string name = combination.substr(at, end - at);
            if (name == "ctrl") name = "Control_L";
            if (name == " ") name = "space";
            const unsigned code = keysym_to_keycode(display, string_to_keysym(name.c_str()));
            if (!code) return false;
            codes.push_back(code);
            at = end + 1;
        }
        for (unsigned code : codes) {
            fake_key(display, code, True, 0);
            sent();
        }
        for (size_t i = codes.size(); i-- > 0;) {
            fake_key(display, codes[i], False, 0);
            sent();
        }
        return true;
    }
};

// One step of input at window coordinates, or a wait for the log text that
// shows the example handled the steps before it.
struct input_step {
    char kind; // 'm' move, 'c' click, 'd' press, 'u' release, 't' type, 'k' keys, 'l' log
    int32_t x = 0, y = 0;
    const char *text = nullptr;
};

input_step move_to(int32_t x, int32_t y)
{
    return {'m', x, y};
}
input_step click(int32_t button)
{
    return {'c', button};
}
input_step press(int32_t button)
{
    return {'d', button};
}
input_step release(int32_t button)
{
    return {'u', button};
}
// Lower-case letters, digits and spaces, one key each.
input_step type(const char *text)
{
    return {'t', 0, 0, text};
}
// Keys pressed together, as "ctrl+z".
input_step keys(const char *combination)
{
    return {'k', 0, 0, combination};
}
input_step log_shows(const char *text)
{
    return {'l', 0, 0, text};
}

enum coverage { any_pixel, every_pixel };

// A rectangle of the window in which every pixel, or at least one, lies
// between two colours channel by channel (0xRRGGBB).
struct region_check {
    uint32_t x, y, w, h;
    uint32_t low, high;
    coverage cover;
    const char *what;
};

struct rect {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

struct example_row {
    const char *name;             // the test's name
    const char *script;           // in examples/
    const char *title;            // the window's title
    std::vector<std::string> env; // added to the example's environment
    // Makes the files the example needs in the folder and names them as its
    // arguments; null when it needs nothing.
    void (*fixture)(const std::string &dir, std::vector<std::string> *args);
    const char *log_ready; // printed by the example once it runs
    // The frame to wait for (frames drawn while the top-level code runs show
    // only the background).
    std::vector<region_check> ready;
    // A part of the window that must change on its own before the input.
    rect moving;
    std::vector<input_step> input;
    // Checked on the frames after the input, until they hold or time runs
    // out (the ready checks need not hold any more).
    std::vector<region_check> checks;
    // A part of the window that must not change after the input.
    rect still;
    // Checks on the example's files after it has run; null when none.
    void (*verify)(const std::string &dir);
};

// A failing row names its script.
void PrintTo(const example_row &row, std::ostream *out)
{
    *out << row.script;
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
    char text[200];
    if (r.x + r.w > shot.width || r.y + r.h > shot.height) {
        snprintf(text, sizeof text, "%s: outside the %ux%u window", r.what, shot.width, shot.height);
        return text;
    }
    for (uint32_t y = r.y; y < r.y + r.h; y++)
        for (uint32_t x = r.x; x < r.x + r.w; x++) {
            uint32_t c = shot.at(x, y);
            bool ok = within(c, r.low, r.high);
            if (r.cover == every_pixel && !ok) {
                snprintf(text, sizeof text, "%s: 0x%06x at %u,%u", r.what, c, x, y);
                return text;
            }
            if (r.cover == any_pixel && ok) return "";
        }
    if (r.cover == every_pixel) return "";
    snprintf(text, sizeof text, "%s: no pixel in 0x%06x..0x%06x (0x%06x at %u,%u)", r.what, r.low, r.high,
             shot.at(r.x + r.w / 2, r.y + r.h / 2), r.x + r.w / 2, r.y + r.h / 2);
    return text;
}

bool same_region(const picture &a, const picture &b, const rect &r)
{
    if (r.x1 > a.width || r.x1 > b.width || r.y1 > a.height || r.y1 > b.height) return false;
    for (uint32_t y = r.y0; y < r.y1; y++)
        for (uint32_t x = r.x0; x < r.x1; x++)
            if (a.at(x, y) != b.at(x, y)) return false;
    return true;
}

// A clip of five seconds of the test pattern (colour bars, a moving counter).
void make_clip(const std::string &dir, std::vector<std::string> *args)
{
    const std::string clip = dir + "/clip.ogg";
    const std::string command =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=5:size=320x240:rate=25 "
        "-c:v libtheora -q:v 7 '" +
        clip + "' < /dev/null";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    args->push_back(clip);
}

void name_missing_clip(const std::string &dir, std::vector<std::string> *args)
{
    args->push_back(dir + "/no_such_clip.ogg");
}

int run_sql(const std::string &file, const std::string &sql, std::vector<std::string> *rows = nullptr)
{
    sqlite3 *db = nullptr;
    int rc = sqlite3_open(file.c_str(), &db);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(
            db, sql.c_str(),
            [](void *out, int n, char **values, char **) {
                if (out && n > 0)
                    static_cast<std::vector<std::string> *>(out)->push_back(values[0] ? values[0] : "");
                return 0;
            },
            rows, nullptr);
    sqlite3_close(db);
    return rc;
}

// An existing notes file, so that the example shows these rows rather than
// the ones it puts into a new file.
void make_notes(const std::string &dir, std::vector<std::string> *args)
{
    const std::string file = dir + "/notes.db";
    ASSERT_EQ(run_sql(file, "CREATE TABLE notes(place INTEGER, body TEXT);"
                            "INSERT INTO notes VALUES(1, 'Beta garden');"
                            "INSERT INTO notes VALUES(2, 'Alpha apples');"
                            "INSERT INTO notes VALUES(3, 'Gamma garden gate');"),
              SQLITE_OK);
    args->push_back(file);
}

// The deletion was undone, redone and undone again: the file holds all three.
void notes_restored(const std::string &dir)
{
    std::vector<std::string> rows;
    ASSERT_EQ(run_sql(dir + "/notes.db", "SELECT body FROM notes ORDER BY place", &rows), SQLITE_OK);
    EXPECT_EQ(rows, (std::vector<std::string>{"Beta garden", "Alpha apples", "Gamma garden gate"}));
}

// One row per example. Pixels are in window coordinates; decoded video is
// allowed 0x30 either way of each bar's colour.
const example_row examples[] = {
    {"MouseGarden",
     "mouse_garden.t",
     "Mouse garden",
     {},
     nullptr,
     "mouse garden: move the mouse, press a ball",
     {{10, 10, 1, 1, 0x203048, 0x203048, every_pixel, "background"},
      {260, 240, 1, 1, 0xB10000, 0xFF5F5F, every_pixel, "the red ball"}},
     {},
     {},
     {{10, 10, 1, 1, 0x203048, 0x203048, every_pixel, "background"},
      {320, 240, 1, 1, 0x203048, 0x203048, every_pixel, "the swarm's empty middle"},
      // The ring's centre starts at the window's corner.
      {0, 0, 32, 32, 0x203048, 0x203048, every_pixel, "no ring before the mouse moves"},
      {260, 240, 1, 1, 0xB10000, 0xFF5F5F, every_pixel, "the red ball"},
      {380, 240, 1, 1, 0x00A1C1, 0x5FFFFF, every_pixel, "the cyan ball"},
      {290, 188, 1, 1, 0xB1A100, 0xFFFF5F, every_pixel, "the yellow ball"}},
     {},
     nullptr},
    {"Scene3D",
     "scene_3d.t",
     "Scene 3D",
     {},
     nullptr,
     "scene 3d: drag with the mouse to turn around the scene",
     {{10, 10, 1, 1, 0x182030, 0x182030, every_pixel, "background"},
      {422, 252, 6, 6, 0xB08020, 0xFFF080, every_pixel, "the lit side of the gold sphere"},
      {427, 197, 6, 6, 0x405040, 0x708070, every_pixel, "the floor behind the sphere"},
      {190, 190, 50, 60, 0x200000, 0x704838, any_pixel, "the dark veins of the marbled box"},
      {190, 190, 50, 60, 0xB09070, 0xFFFFE0, any_pixel, "the light marble of the box"}},
     {},
     // A drag to the right and up turns the camera around the scene.
     {move_to(300, 300), press(1), move_to(340, 290), move_to(380, 280), move_to(420, 270), release(1)},
     {{427, 197, 6, 6, 0xB08020, 0xFFF080, every_pixel, "the gold sphere, moved up"},
      {422, 252, 6, 6, 0x309080, 0x80D0D0, every_pixel, "the turquoise cone, now in front of the sphere"}},
     {},
     nullptr},
    {"TextStyles",
     "text_styles.t",
     "Text styles",
     {},
     nullptr,
     "text styles: type into the field",
     {{5, 5, 1, 1, 0xF4F0E6, 0xF4F0E6, every_pixel, "background"},
      {20, 20, 180, 30, 0x000000, 0x303870, any_pixel, "the navy heading"},
      {326, 78, 32, 20, 0x900000, 0xFF5050, any_pixel, "the red word"},
      {240, 94, 70, 1, 0x707070, 0xB0B0B0, every_pixel, "the underline"},
      {575, 205, 45, 12, 0x000000, 0x606060, any_pixel, "the right-aligned column's last line"},
      {440, 205, 100, 12, 0xF4F0E6, 0xF4F0E6, every_pixel, "the empty start of that line"},
      {18, 298, 5, 5, 0x607090, 0x8090B0, any_pixel, "the field's border"},
      {108, 312, 40, 18, 0xFFFFFF, 0xFFFFFF, every_pixel, "the field after its text, empty"}},
     {},
     // Keys go to the window under the pointer (there is no window manager).
     {move_to(320, 380), type("hello")},
     {{108, 312, 40, 18, 0x000000, 0x606060, any_pixel, "the typed word"},
      {400, 380, 10, 10, 0xFFFFFF, 0xFFFFFF, every_pixel, "the rest of the field"}},
     {},
     nullptr},
    {"SoundTone",
     "sound_tone.t",
     "Sound tone",
     // Without a sound device the mixer still runs at the device's pace.
     {"SDL_AUDIODRIVER=dummy"},
     nullptr,
     "sound tone: move the mouse to change the sound",
     {{10, 10, 1, 1, 0x101820, 0x101820, every_pixel, "background"},
      {64, 70, 512, 160, 0x40D070, 0x80FFB0, any_pixel, "the oscilloscope"}},
     {},
     // The pointer near the top: a saw tone of 311 Hz, the filter open.
     {move_to(320, 40)},
     {{64, 70, 512, 55, 0x40D070, 0x80FFB0, any_pixel, "the wave's crests, far above the middle"},
      {64, 175, 512, 55, 0x40D070, 0x80FFB0, any_pixel, "the wave's troughs, far below the middle"},
      {64, 300, 200, 80, 0xD09020, 0xFFC060, any_pixel, "a tall bar of the spectrum"},
      // Under the first filter (1500 Hz) no harmonic gets up here.
      {260, 390, 140, 16, 0xD09020, 0xFFC060, any_pixel, "harmonics far up the spectrum, the filter open"},
      {64, 20, 300, 20, 0xC0C0C0, 0xFFFFFF, any_pixel, "the settings line"}},
     {},
     nullptr},
    // The clip sits at (160, 115) in its own size of 320 x 240; a click
    // pauses it.
    {"VideoPlayer",
     "video_player.t",
     "Video player",
     {},
     make_clip,
     "video player: playing ",
     {{10, 10, 1, 1, 0x202020, 0x202020, every_pixel, "background"},
      {340, 150, 1, 1, 0xCFCF00, 0xFFFF30, every_pixel, "the yellow bar"}},
     {160, 115, 480, 355},
     {move_to(320, 240), click(1), log_shows("video player: paused at")},
     {{10, 10, 1, 1, 0x202020, 0x202020, every_pixel, "background"},
      {300, 150, 1, 1, 0x0000CF, 0x3030FF, every_pixel, "the blue bar"},
      {340, 150, 1, 1, 0xCFCF00, 0xFFFF30, every_pixel, "the yellow bar"},
      {380, 150, 1, 1, 0x00CF00, 0x30FF30, every_pixel, "the green bar"},
      {150, 150, 1, 1, 0x202020, 0x202020, every_pixel, "left of the clip"},
      {490, 150, 1, 1, 0x202020, 0x202020, every_pixel, "right of the clip"}},
     {160, 115, 480, 355},
     nullptr},
    {"VideoPlayerWithoutClip",
     "video_player.t",
     "Video player",
     {},
     name_missing_clip,
     "video player: no clip ",
     {{10, 10, 1, 1, 0x202020, 0x202020, every_pixel, "background"},
      {60, 200, 520, 130, 0xC1C1C1, 0xFFFFFF, any_pixel, "the message"}},
     {},
     {},
     {{10, 10, 1, 1, 0x202020, 0x202020, every_pixel, "background"},
      {60, 200, 520, 130, 0xC1C1C1, 0xFFFFFF, any_pixel, "the message saying the clip is missing"},
      {320, 150, 1, 1, 0x202020, 0x202020, every_pixel, "no picture where the clip would play"}},
     {},
     nullptr},
    // The rings start at (140, 330), (320, 250) and (500, 340), 64 across; a
    // ball dropped above the middle one strikes it. A struck ring moves to a
    // random place and the ball bounces on, at times onto another ring, so
    // the rings are checked at their start and the frames after the drop only
    // where neither rings nor resting balls reach.
    {"PhysicsGame",
     "physics_game.t",
     "Ball drop",
     {},
     nullptr,
     "ball drop: click to drop balls onto the rings",
     {{600, 460, 1, 1, 0x102030, 0x102030, every_pixel, "background"},
      {293, 250, 1, 1, 0x60FF80, 0x60FF80, every_pixel, "the green ring"},
      {112, 330, 1, 1, 0xFF6060, 0xFF6060, every_pixel, "the red ring's left side"},
      {168, 330, 1, 1, 0xFF6060, 0xFF6060, every_pixel, "the red ring's right side"},
      {140, 330, 1, 1, 0x102030, 0x102030, every_pixel, "the red ring's hole"},
      {528, 340, 1, 1, 0x60A0FF, 0x60A0FF, every_pixel, "the blue ring"},
      {16, 10, 200, 30, 0xCFB040, 0xFFFFA0, any_pixel, "the score"}},
     {},
     {move_to(320, 120), click(1), log_shows("hit ring_b, score 1")},
     {{600, 100, 1, 1, 0x102030, 0x102030, every_pixel, "background"},
      {16, 10, 200, 30, 0xCFB040, 0xFFFFA0, any_pixel, "the score"}},
     {},
     nullptr},
    // Rows of the list are 32 pixels apart from y 96.
    {"DataNotes",
     "data_notes.t",
     "Data notes",
     {},
     make_notes,
     "data notes: search \"\" shows 3 of 3",
     {{600, 300, 1, 1, 0xF4F0E6, 0xF4F0E6, every_pixel, "background"},
      {30, 160, 200, 30, 0x000000, 0x7F7F7F, any_pixel, "the third note"}},
     {},
     // Keys go to the window under the pointer.
     {move_to(600, 300), type("gar"), log_shows("search \"gar\" shows 2 of 3"), move_to(100, 110), click(1),
      log_shows("deleted \"Beta garden\""), keys("ctrl+z"), log_shows("search \"gar\" shows 2 of 3"),
      keys("ctrl+y"), log_shows("search \"gar\" shows 1 of 2"), keys("ctrl+z"),
      log_shows("search \"gar\" shows 2 of 3")},
     {{600, 300, 1, 1, 0xF4F0E6, 0xF4F0E6, every_pixel, "background"},
      {84, 44, 60, 30, 0x000000, 0x7F7F7F, any_pixel, "the search text"},
      {30, 96, 200, 30, 0x000000, 0x7F7F7F, any_pixel, "the first garden note"},
      {30, 128, 200, 30, 0x000000, 0x7F7F7F, any_pixel, "the second garden note"},
      {30, 160, 200, 30, 0xF4F0E6, 0xF4F0E6, every_pixel, "nothing in the third row"}},
     {},
     notes_restored},
};

class Screenshot : public testing::TestWithParam<example_row>
{
};

// The xwd capture of the window; false when it could not be taken.
bool capture(const std::string &display_env, const std::string &dir, const char *title, picture *shot)
{
    const std::string command =
        display_env + " /usr/bin/xwd -silent -name '" + title + "' > '" + dir + "/shot.xwd' 2>/dev/null";
    return system(command.c_str()) == 0 && shot->read(read_file(dir + "/shot.xwd", ""));
}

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
    std::vector<std::string> args = {binary, row.script};
    if (row.fixture) {
        row.fixture(dir, &args);
        if (HasFatalFailure()) {
            test_folder_remove(dir);
            return;
        }
    }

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
    x_input x;
    if (number.empty() || !x.open(":" + number)) {
        x.close();
        stop(server);
        test_folder_remove(dir);
        if (number.empty()) GTEST_SKIP() << "Xvfb could not start";
        GTEST_SKIP() << "Xlib or the XTest extension is missing";
    }
    const std::string display_env = "DISPLAY=:" + number;
    // The examples' windows open at the screen's corner (there is no window
    // manager). The runtime at times reports the pointer's place as a move
    // when the window opens, wherever the pointer is; from the window's
    // middle that moves nothing the rows check (the mouse garden's swarm is
    // there already).
    x.fake_motion(x.display, -1, 320, 240, 0);
    x.sent();

    std::vector<std::string> env = row.env;
    env.push_back(display_env);
    env.push_back("HOME=" + dir);
    const std::string examples = std::string(source) + "/examples";
    pid_t app = spawn(args, env, examples.c_str(), (dir + "/app.log").c_str());
    ASSERT_GT(app, 0);

    // Deadlines rather than counts: under a loaded machine the sanitized
    // build and each xwd run take much longer than on an idle one.
    std::vector<std::string> failures;
    picture shot, first;
    size_t log_at = 0;
    // Waits for the text in the log after what was seen so far.
    auto await_log = [&](const char *text, time_t deadline) {
        while (time(nullptr) < deadline) {
            size_t found = read_file(dir + "/app.log", "").find(text, log_at);
            if (found != std::string::npos) {
                log_at = found + strlen(text);
                return true;
            }
            usleep(100000);
        }
        failures.push_back(std::string("the log never showed \"") + text + "\"");
        return false;
    };
    // Waits for a frame on which every check holds; the failing checks of
    // the last frame are reported.
    auto await_frame = [&](const char *when, const std::vector<region_check> &checks, time_t deadline) {
        std::vector<std::string> wrong = {"no window named '" + std::string(row.title) + "'"};
        while (time(nullptr) < deadline) {
            usleep(200000);
            if (!capture(display_env, dir, row.title, &shot)) continue;
            wrong.clear();
            for (const region_check &r : checks) {
                std::string f = check_region(shot, r);
                if (!f.empty()) wrong.push_back(f);
            }
            if (wrong.empty()) return true;
        }
        for (const std::string &w : wrong) failures.push_back(when + w);
        return false;
    };
    // Sends one step at the window's place on the screen; false when a key
    // is not on the server's keyboard.
    auto send = [&](const input_step &s) {
        switch (s.kind) {
            case 'm': x.fake_motion(x.display, -1, shot.window_x + s.x, shot.window_y + s.y, 0); break;
            case 'c':
                x.fake_button(x.display, unsigned(s.x), True, 0);
                x.sent();
                x.fake_button(x.display, unsigned(s.x), False, 0);
                break;
            case 'd': x.fake_button(x.display, unsigned(s.x), True, 0); break;
            case 'u': x.fake_button(x.display, unsigned(s.x), False, 0); break;
            case 'k': return x.keys(s.text);
            case 't':
                for (const char *c = s.text; *c; c++)
                    if (!x.keys(std::string(1, *c))) return false;
                return true;
            default: return false;
        }
        x.sent();
        return true;
    };

    bool going = await_log(row.log_ready, time(nullptr) + 120) &&
                 await_frame("before any input: ", row.ready, time(nullptr) + 60);
    if (going && !row.moving.empty()) {
        first = shot;
        bool moved = false;
        const time_t deadline = time(nullptr) + 30;
        while (!moved && time(nullptr) < deadline) {
            usleep(300000);
            moved = capture(display_env, dir, row.title, &shot) && !same_region(first, shot, row.moving);
        }
        if (!moved) failures.push_back("the moving part never changed");
        going = moved;
    }
    for (size_t i = 0; going && i < row.input.size(); i++) {
        const input_step &s = row.input[i];
        if (s.kind == 'l') {
            going = await_log(s.text, time(nullptr) + 60);
        } else if (!send(s)) {
            failures.push_back(std::string("input step '") + s.kind + "' could not be sent" +
                               (s.text ? std::string(": ") + s.text : ""));
            going = false;
        }
    }
    if (going) going = await_frame("after any input: ", row.checks, time(nullptr) + 60);
    if (going && !row.still.empty()) {
        first = shot;
        usleep(1500000);
        if (!capture(display_env, dir, row.title, &shot) || !same_region(first, shot, row.still))
            failures.push_back("the still part changed");
    }
    std::string log = read_file(dir + "/app.log", "");
    stop(app);
    x.close();
    stop(server);
    if (row.verify) row.verify(dir);
    test_folder_remove(dir);
    std::string all;
    for (const std::string &f : failures) all += f + "\n";
    EXPECT_TRUE(failures.empty()) << all << log;
}

INSTANTIATE_TEST_SUITE_P(Examples, Screenshot, testing::ValuesIn(examples),
                         [](const testing::TestParamInfo<example_row> &info) { return info.param.name; });

} // namespace
