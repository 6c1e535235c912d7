// Each example application in a real window on an X server of the test's
// own (Xvfb): one row per example says which files it needs, which frame to
// wait for, the input to give it (through xdotool) with the log line that
// shows the input was handled, and the pixels of the window to check
// (captured with xwd). One runner serves every row.
#include <gtest/gtest.h>
#include "support/test_files.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <ostream>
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

// Channels within 0x30 of the wanted colour (decoded video is not exact).
bool near_rgb(uint32_t c, uint32_t want)
{
    for (int shift = 0; shift <= 16; shift += 8) {
        int a = int(c >> shift & 0xFF), b = int(want >> shift & 0xFF);
        if (a - b > 0x30 || b - a > 0x30) return false;
    }
    return true;
}

// A pixel, or with a size a rectangle in which at least one pixel matches
// (with `every`, all of them).
struct probe {
    uint32_t x, y;
    const char *what;
    bool (*check)(uint32_t rgb);
    uint32_t width = 1, height = 1;
    bool every = false;
};

// An input given with xdotool (its arguments after the window search), then
// the log text that shows the application handled it.
struct step {
    const char *xdotool;
    const char *log_after;
};

struct rect {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

struct example_row {
    const char *name;   // the test's name
    const char *script; // in examples/
    const char *title;  // the window's title
    // Makes the files the example needs in the folder and names them as its
    // arguments; null when it needs nothing.
    void (*fixture)(const std::string &dir, std::vector<std::string> *args);
    // The frame to wait for (frames drawn while the top-level code runs show
    // only the background).
    std::vector<probe> ready;
    const char *log_ready;
    // A part of the window that must change on its own before the input.
    rect moving;
    std::vector<step> steps;
    // Checked on the frames after the input, until they hold or time runs out.
    std::vector<probe> probes;
    // A part of the window that must not change after the input.
    rect still;
    // Checks on the example's files after it has run; null when none.
    void (*verify)(const std::string &dir);
};

bool holds(const picture &shot, const probe &p, uint32_t *seen)
{
    *seen = 0;
    if (p.x + p.width > shot.width || p.y + p.height > shot.height) return false;
    for (uint32_t y = p.y; y < p.y + p.height; y++)
        for (uint32_t x = p.x; x < p.x + p.width; x++) {
            *seen = shot.at(x, y);
            if (p.check(*seen) != p.every) return !p.every;
        }
    if (!p.every) *seen = shot.at(p.x, p.y);
    return p.every;
}

bool same_region(const picture &a, const picture &b, const rect &r)
{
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

bool garden_red(uint32_t c)
{
    return (c >> 16) > 0xB0 && (c >> 8 & 0xFF) < 0x60 && (c & 0xFF) < 0x60;
}
bool garden_cyan(uint32_t c)
{
    return (c >> 16) < 0x60 && (c >> 8 & 0xFF) > 0xA0 && (c & 0xFF) > 0xC0;
}
bool garden_yellow(uint32_t c)
{
    return (c >> 16) > 0xB0 && (c >> 8 & 0xFF) > 0xA0 && (c & 0xFF) < 0x60;
}
bool garden_background(uint32_t c)
{
    return c == 0x203048;
}
bool player_background(uint32_t c)
{
    return c == 0x202020;
}
bool bright(uint32_t c)
{
    return (c >> 16) > 0xC0 && (c >> 8 & 0xFF) > 0xC0 && (c & 0xFF) > 0xC0;
}
bool game_background(uint32_t c)
{
    return c == 0x102030;
}
bool notes_background(uint32_t c)
{
    return c == 0xF4F0E6;
}
bool notes_ink(uint32_t c)
{
    return (c >> 16) < 0x80 && (c >> 8 & 0xFF) < 0x80 && (c & 0xFF) < 0x80;
}

const example_row examples[] = {
    {"MouseGarden",
     "mouse_garden.t",
     "Mouse garden",
     nullptr,
     {{10, 10, "background", garden_background}, {260, 240, "the red ball", garden_red}},
     "mouse garden: move the mouse, press a ball",
     {},
     {},
     {
         {10, 10, "background", garden_background},
         {320, 240, "the swarm's empty middle (the ring is hidden until the mouse moves)", garden_background},
         {260, 240, "the red ball", garden_red},
         {380, 240, "the cyan ball", garden_cyan},
         {290, 188, "the yellow ball", garden_yellow},
     },
     {},
     nullptr},
    // The clip sits at (160, 115) in its own size of 320 x 240.
    {"VideoPlayer",
     "video_player.t",
     "Video player",
     make_clip,
     {{10, 10, "background", player_background},
      {340, 150, "the yellow bar", [](uint32_t c) { return near_rgb(c, 0xFFFF00); }}},
     "video player: playing ",
     {160, 115, 480, 355},
     {{"mousemove --window %1 320 240 click 1", "video player: paused at"}},
     {
         {10, 10, "background", player_background},
         {300, 150, "the blue bar", [](uint32_t c) { return near_rgb(c, 0x0000FF); }},
         {340, 150, "the yellow bar", [](uint32_t c) { return near_rgb(c, 0xFFFF00); }},
         {380, 150, "the green bar", [](uint32_t c) { return near_rgb(c, 0x00FF00); }},
         {150, 150, "left of the clip", player_background},
         {490, 150, "right of the clip", player_background},
     },
     {160, 115, 480, 355},
     nullptr},
    {"VideoPlayerWithoutClip",
     "video_player.t",
     "Video player",
     name_missing_clip,
     {{10, 10, "background", player_background}, {60, 200, "the message", bright, 520, 130}},
     "video player: no clip ",
     {},
     {},
     {
         {10, 10, "background", player_background},
         {60, 200, "the message saying the clip is missing", bright, 520, 130},
         {320, 150, "no picture where the clip would play", player_background},
     },
     {},
     nullptr},
    // The rings start at (140, 330), (320, 250) and (500, 340), 64 across; a
    // ball dropped above the middle one strikes it.
    {"PhysicsGame",
     "physics_game.t",
     "Ball drop",
     nullptr,
     {{600, 460, "background", game_background},
      {293, 250, "the green ring", [](uint32_t c) { return c == 0x60FF80; }}},
     "ball drop: click to drop balls onto the rings",
     {},
     {{"mousemove --window %1 320 120 click 1", "hit ring_b, score 1"}},
     {
         {600, 460, "background", game_background},
         {112, 330, "the red ring's left side", [](uint32_t c) { return c == 0xFF6060; }},
         {168, 330, "the red ring's right side", [](uint32_t c) { return c == 0xFF6060; }},
         {140, 330, "the red ring's hole", game_background},
         {528, 340, "the blue ring", [](uint32_t c) { return c == 0x60A0FF; }},
         {16, 10, "the score", [](uint32_t c) { return near_rgb(c, 0xFFE070); }, 200, 30},
     },
     {},
     nullptr},
    // Rows of the list are 32 pixels apart from y 96.
    {"DataNotes",
     "data_notes.t",
     "Data notes",
     make_notes,
     {{600, 300, "background", notes_background}, {30, 160, "the third note", notes_ink, 200, 30}},
     "data notes: search \"\" shows 3 of 3",
     {},
     {
         {"type --delay 100 gar", "search \"gar\" shows 2 of 3"},
         {"mousemove --window %1 100 110 click 1", "deleted \"Beta garden\""},
         {"key ctrl+z", "search \"gar\" shows 2 of 3"},
         {"key ctrl+y", "search \"gar\" shows 1 of 2"},
         {"key ctrl+z", "search \"gar\" shows 2 of 3"},
     },
     {
         {600, 300, "background", notes_background},
         {84, 44, "the search text", notes_ink, 60, 30},
         {30, 96, "the first garden note", notes_ink, 200, 30},
         {30, 128, "the second garden note", notes_ink, 200, 30},
         {30, 160, "nothing in the third row", notes_background, 200, 30, true},
     },
     {},
     notes_restored},
};

void PrintTo(const example_row &row, std::ostream *out)
{
    *out << row.script;
}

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
    if (!row.steps.empty() && !is_program("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed";
    char folder[] = "/tmp/screenshot_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    std::vector<std::string> args = {binary, row.script};
    if (row.fixture) {
        row.fixture(dir, &args);
        if (HasFatalFailure()) {
            system(("rm -rf '" + dir + "'").c_str());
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
    if (number.empty()) {
        stop(server);
        GTEST_SKIP() << "Xvfb could not start";
    }
    const std::string display_env = "DISPLAY=:" + number;

    const std::string examples = std::string(source) + "/examples";
    pid_t app = spawn(args, {display_env, "HOME=" + dir}, examples.c_str(), (dir + "/app.log").c_str());
    ASSERT_GT(app, 0);

    // Deadlines rather than counts: under a loaded machine the sanitized
    // build and each xwd run take much longer than on an idle one.
    std::vector<std::string> failures;
    picture shot, first;
    size_t log_at = 0;
    // Waits for the text in the log after what was seen so far.
    auto log_shows = [&](const char *text, time_t deadline) {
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
    // Waits for a frame on which every probe holds; the failing probes of
    // the last frame are reported.
    auto frame_shows = [&](const std::vector<probe> &probes, time_t deadline) {
        std::vector<std::string> wrong = {"no frame could be captured"};
        while (time(nullptr) < deadline) {
            usleep(200000);
            if (!capture(display_env, dir, row.title, &shot)) continue;
            wrong.clear();
            for (const probe &p : probes) {
                uint32_t seen;
                if (holds(shot, p, &seen)) continue;
                char hex[16];
                snprintf(hex, sizeof hex, "0x%06x", seen);
                wrong.push_back(std::string(p.what) + ": " + hex);
            }
            if (wrong.empty()) return true;
        }
        failures.insert(failures.end(), wrong.begin(), wrong.end());
        return false;
    };

    bool going = log_shows(row.log_ready, time(nullptr) + 120) && frame_shows(row.ready, time(nullptr) + 60);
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
    for (size_t i = 0; going && i < row.steps.size(); i++) {
        const std::string command = display_env + " /usr/bin/xdotool search --name '" + row.title + "' " +
                                    row.steps[i].xdotool + " > /dev/null 2>&1";
        if (system(command.c_str()) != 0) {
            failures.push_back("xdotool failed: " + command);
            going = false;
        }
        going = going && log_shows(row.steps[i].log_after, time(nullptr) + 60);
    }
    if (going) going = frame_shows(row.probes, time(nullptr) + 60);
    if (going && !row.still.empty()) {
        first = shot;
        usleep(1500000);
        if (!capture(display_env, dir, row.title, &shot) || !same_region(first, shot, row.still))
            failures.push_back("the still part changed");
    }
    std::string log = read_file(dir + "/app.log", "");
    stop(app);
    stop(server);
    if (row.verify) row.verify(dir);
    system(("rm -rf '" + dir + "'").c_str());
    std::string all;
    for (const std::string &f : failures) all += f + "\n";
    EXPECT_TRUE(failures.empty()) << all << log;
}

INSTANTIATE_TEST_SUITE_P(Examples, Screenshot, testing::ValuesIn(examples),
                         [](const testing::TestParamInfo<example_row> &info) { return info.param.name; });

} // namespace
