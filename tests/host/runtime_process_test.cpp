// The runtime as a process, started headless with folders of its own: the
// ending signals run the normal shut-down, and the datagram service opens
// its socket only once the script uses it.
#include "platform/registry.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace
{

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The local addresses ("0100007F:1234", as the kernel writes them) of the
// process's UDP sockets: the sockets of the process's network namespace
// whose inodes the process holds open.
std::vector<std::string> udp_sockets_of(pid_t pid)
{
    std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> held;
    if (DIR *d = opendir((proc + "/fd").c_str())) {
        while (dirent *e = readdir(d)) {
            char target[256];
            ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (strncmp(target, "socket:[", 8) == 0)
                held.insert(std::string(target + 8, strcspn(target + 8, "]")));
        }
        closedir(d);
    }
    std::vector<std::string> found;
    for (const char *table : {"/net/udp", "/net/udp6"}) {
        std::istringstream lines(read_file(proc + table, ""));
        std::string line;
        std::getline(lines, line); // column names
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            if (held.count(inode)) found.push_back(local);
        }
    }
    return found;
}

class RuntimeProcessTest : public ::testing::Test
{
  protected:
    std::string binary, dir, work;
    pid_t pid = -1;

    void SetUp() override
    {
        const char *b = getenv("TESMOR_BINARY");
        if (!b || !exists(b)) GTEST_SKIP() << "TESMOR_BINARY is not set";
        binary = b;
        std::string base = getenv("TMPDIR") && getenv("TMPDIR")[0] == '/' ? getenv("TMPDIR") : "/tmp";
        std::string templ = base + "/runtime_process_test.XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        work = dir + "/work";
        for (const char *sub : {"/home", "/config", "/data", "/cache", "/run", "/work"})
            mkdir((dir + sub).c_str(), 0700);
        // The datagram service, once started, stays on loopback.
        const char *config = getenv("XDG_CONFIG_HOME");
        std::string saved = config ? config : "";
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        bool stored = registry_set("network", "bind_address", "127.0.0.1") &&
                      registry_set("network", "broadcast_address", "127.0.0.1") &&
                      registry_set("network", "port", "0");
        if (config)
            setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        ASSERT_TRUE(stored);
    }

    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) system(("rm -rf '" + dir + "'").c_str());
    }

    // Starts the binary on the script in the work folder with the default
    // actions for the ending signals (a shell's background job would have
    // SIGINT ignored). SDL's dummy audio driver makes the audio layer start
    // SDL audio, which would install SDL's own signal handlers.
    // With a display (":N") the window opens on that X server.
    void start(const std::string &script, const std::string &display = "")
    {
        write_file(work + "/app.t", script);
        std::vector<std::pair<std::string, std::string>> replaced = {
            {"HOME", dir + "/home"},           {"XDG_CONFIG_HOME", dir + "/config"},
            {"XDG_DATA_HOME", dir + "/data"},  {"XDG_CACHE_HOME", dir + "/cache"},
            {"XDG_RUNTIME_DIR", dir + "/run"}, {"SDL_AUDIODRIVER", "dummy"},
        };
        replaced.push_back(display.empty()
                               ? std::make_pair(std::string("SDL_VIDEODRIVER"), std::string("offscreen"))
                               : std::make_pair(std::string("DISPLAY"), display));
        std::vector<std::string> env;
        for (char **e = environ; *e; e++) {
            std::string entry = *e, name = entry.substr(0, entry.find('='));
            bool drop = name == "DISPLAY" || name == "SDL_VIDEODRIVER";
            for (auto &[key, value] : replaced) drop = drop || name == key;
            if (!drop) env.push_back(entry);
        }
        for (auto &[key, value] : replaced) env.push_back(key + "=" + value);
        std::vector<char *> envp, argv = {binary.data(), const_cast<char *>("app.t"), nullptr};
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGINT);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        int failed = posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(failed, 0);
    }

    std::string log() { return read_file(dir + "/stderr", ""); }

    // Waits until the script logged the line; false when the process ended
    // first (or a generous limit passed, which only guards against a hang).
    bool wait_for_line(const std::string &line)
    {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit) {
            if (log().find(line + "\n") != std::string::npos) return true;
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            usleep(10000);
        }
        return false;
    }

    // The exit status (128 + the signal when one ended it); -1 when the
    // process did not end before the limit (then it is killed).
    int wait_for_exit(int seconds)
    {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() >= limit) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = -1;
                return -1;
            }
            usleep(10000);
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// The processes whose parent is the given one.
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> found;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            char *end = nullptr;
            const long id = strtol(e->d_name, &end, 10);
            if (id <= 0 || *end) continue;
            std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat", "");
            size_t close = stat.rfind(')');
            char state = 0;
            long ppid = 0;
            if (close != std::string::npos &&
                sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
                found.push_back(pid_t(id));
        }
        closedir(d);
    }
    return found;
}

// An X server of the test's own (Xvfb), on a display it picks.
struct xvfb_server {
    pid_t pid = -1;
    std::string display; // ":N", empty when none could start

    explicit xvfb_server(const std::string &log)
    {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return;
        int fds[2];
        if (pipe(fds) != 0) return;
        std::string fd = std::to_string(fds[1]);
        std::vector<char *> argv = {
            const_cast<char *>("/usr/bin/Xvfb"), const_cast<char *>("-displayfd"), fd.data(),
            const_cast<char *>("-nolisten"),     const_cast<char *>("tcp"),        nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        while (pid > 0 && poll(&ready, 1, 20000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        close(fds[0]);
        if (!number.empty()) display = ":" + number;
    }
    ~xvfb_server()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

// With a display, a start file that does not compile shows its error in a
// box, which SDL runs in a child process; an ending signal closes the box
// and ends the runtime (the compile's failure status) instead of waiting
// for someone to press its button.
TEST_F(RuntimeProcessTest, EndingSignalsCloseTheCompileErrorBox)
{
    xvfb_server x(dir + "/xvfb.log");
    if (x.display.empty()) GTEST_SKIP() << "Xvfb could not start";
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        start("int32 x = \n", x.display);
        ASSERT_TRUE(wait_for_line("app.t(1) : error: expects an identifier, not 'NL'")) << log();
        // The box is up once its process is.
        std::vector<pid_t> box;
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((box = children_of(pid)).empty() && std::chrono::steady_clock::now() < limit) usleep(10000);
        ASSERT_EQ(box.size(), 1u) << log();
        ASSERT_EQ(kill(pid, sig), 0);
        EXPECT_EQ(wait_for_exit(30), 255) << log();
        EXPECT_NE(kill(box[0], 0), 0) << "the box's process ended";
    }
}

// An idle script with an SQLite database in WAL mode: its write-ahead file
// stays beside the database until the database is closed at shut-down,
// which also removes the instance lock of the window.
TEST_F(RuntimeProcessTest, EndingSignalsRunTheNormalShutDown)
{
    const char *script = "database db\n"
                         "db.filename = \"kept.db\"\n"
                         "db.exec(\"PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1)\")\n"
                         "debug(\"ready\")\n";
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        unlink((work + "/kept.db").c_str());
        start(script);
        ASSERT_TRUE(wait_for_line("ready")) << log();
        std::string lock = dir + "/run/tesmor/instance-" + std::to_string(pid);
        EXPECT_TRUE(exists(work + "/kept.db-wal"));
        EXPECT_TRUE(exists(lock));
        ASSERT_EQ(kill(pid, sig), 0);
        EXPECT_EQ(wait_for_exit(30), 0) << log();
        EXPECT_FALSE(exists(work + "/kept.db-wal")) << "the database was closed";
        EXPECT_TRUE(exists(work + "/kept.db"));
        EXPECT_FALSE(exists(lock)) << "the instance lock was dropped";
    }
}

// Each way a script first uses the datagram service opens its socket, on
// the registry's loopback address; before that the process has none.
TEST_F(RuntimeProcessTest, TheDatagramSocketOpensAtFirstUse)
{
    struct use {
        const char *name, *line;
    } uses[] = {
        {"a network object", "      network n\n"},
        {"a sender to everyone", "      send_hello_to_everyone()\n"},
        {"a sender to a user", "      user peer\n      peer.send_ping()\n"},
        {"blocking", "      block_everyone()\n"},
    };
    for (const use &u : uses) {
        SCOPED_TRACE(u.name);
        unlink((work + "/use").c_str());
        unlink((work + "/stop").c_str());
        start(std::string("int32 used = 0\n"
                          "method on_tick()\n"
                          "  if used == 0\n"
                          "    if io_file_exists(\"use\")\n"
                          "      used = 1\n") +
              u.line +
              "      debug(\"used\")\n"
              "    end if\n"
              "  end if\n"
              "  if io_file_exists(\"stop\")\n"
              "    system.quit()\n"
              "  end if\n"
              "end method\n"
              "debug(\"ready\")\n");
        ASSERT_TRUE(wait_for_line("ready")) << log();
        EXPECT_EQ(udp_sockets_of(pid), std::vector<std::string>{});
        write_file(work + "/use", "");
        ASSERT_TRUE(wait_for_line("used")) << log();
        std::vector<std::string> sockets = udp_sockets_of(pid);
        ASSERT_EQ(sockets.size(), 1u);
        EXPECT_EQ(sockets[0].substr(0, 9), "0100007F:") << "bound to 127.0.0.1";
        write_file(work + "/stop", "");
        EXPECT_EQ(wait_for_exit(60), 0) << log();
        EXPECT_NE(log().find("used\nSERVER: shutting down\n"), std::string::npos) << log();
    }
}

} // namespace
