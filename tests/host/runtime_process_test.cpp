// The runtime as a process, started headless with folders of its own: the
// ending signals run the normal shut-down, the datagram service opens
// its socket only once the script uses it, and two runtimes with registries
// of their own address each other by their user identifiers.
#include "platform/registry.h"
#include "support/test_files.h"
#include "support/xvfb_server.h"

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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// One runtime process with folders of its own (dir/home, dir/config, ...)
// and its work folder, where the script lies and which is its working
// directory.
struct runtime {
    std::string binary, dir, work;
    pid_t pid = -1;

    // Makes the folders; the datagram service, once started, listens on
    // bind_address at the port and sends to peer_address.
    void make(const std::string &program, const char *bind_address, const char *peer_address,
              const char *port)
    {
        binary = program;
        std::string base = getenv("TMPDIR") && getenv("TMPDIR")[0] == '/' ? getenv("TMPDIR") : "/tmp";
        std::string templ = base + "/runtime_process_test.XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        work = dir + "/work";
        for (const char *sub : {"/home", "/config", "/data", "/cache", "/run", "/work"})
            mkdir((dir + sub).c_str(), 0700);
        ASSERT_TRUE(set_registry("network", "bind_address", bind_address));
        ASSERT_TRUE(set_registry("network", "broadcast_address", peer_address));
        ASSERT_TRUE(set_registry("network", "port", port));
    }

    // Writes into this runtime's registry store.
    bool set_registry(const char *key, const char *name, const std::string &value)
    {
        const char *config = getenv("XDG_CONFIG_HOME");
        std::string saved = config ? config : "";
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        bool stored = registry_set(key, name, value);
        if (config)
            setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        return stored;
    }

    void end()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        test_folder_remove(dir);
        dir.clear();
    }

    // Starts the binary on the script in the work folder, with the extra
    // arguments after it, and the default actions for the ending signals (a
    // shell's background job would have SIGINT ignored). SDL's dummy audio
    // driver makes the audio layer start SDL audio, which would install
    // SDL's own signal handlers. With a display (":N") the window opens on
    // that X server.
    void start(const std::string &script, const std::vector<std::string> &arguments = {},
               const std::string &display = "")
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
        std::vector<std::string> args = {binary, "app.t"};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char *> envp, argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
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

// The end of a tick handler that quits once the file "stop" exists.
const char *const QUIT_ON_STOP = "  if io_file_exists(\"stop\")\n"
                                 "    system.quit()\n"
                                 "  end if\n"
                                 "end method\n";

class RuntimeProcessTest : public ::testing::Test
{
  protected:
    std::string binary;
    runtime one, two;

    void SetUp() override
    {
        const char *b = getenv("TESMOR_BINARY");
        if (!b || !exists(b)) GTEST_SKIP() << "TESMOR_BINARY is not set";
        binary = b;
        // The datagram service, once started, stays on loopback.
        one.make(binary, "127.0.0.1", "127.0.0.1", "0");
    }

    void TearDown() override
    {
        one.end();
        two.end();
    }
};

// With a display, a start file that does not compile shows its error in a
// box, which SDL runs in a child process; an ending signal closes the box
// and ends the runtime (the compile's failure status) instead of waiting
// for someone to press its button.
TEST_F(RuntimeProcessTest, EndingSignalsCloseTheCompileErrorBox)
{
    xvfb_server x(one.dir + "/xvfb.log");
    if (x.display.empty()) GTEST_SKIP() << "Xvfb could not start";
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        one.start("int32 x = \n", {}, x.display);
        ASSERT_TRUE(one.wait_for_line("app.t(1) : error: expects an identifier, not 'NL'")) << one.log();
        // The box is up once its process is.
        std::vector<pid_t> box;
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((box = children_of(one.pid)).empty() && std::chrono::steady_clock::now() < limit)
            usleep(10000);
        ASSERT_EQ(box.size(), 1u) << one.log();
        ASSERT_EQ(kill(one.pid, sig), 0);
        EXPECT_EQ(one.wait_for_exit(30), 255) << one.log();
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
        unlink((one.work + "/kept.db").c_str());
        one.start(script);
        ASSERT_TRUE(one.wait_for_line("ready")) << one.log();
        std::string lock = one.dir + "/run/tesmor/instance-" + std::to_string(one.pid);
        EXPECT_TRUE(exists(one.work + "/kept.db-wal"));
        EXPECT_TRUE(exists(lock));
        ASSERT_EQ(kill(one.pid, sig), 0);
        EXPECT_EQ(one.wait_for_exit(30), 0) << one.log();
        EXPECT_FALSE(exists(one.work + "/kept.db-wal")) << "the database was closed";
        EXPECT_TRUE(exists(one.work + "/kept.db"));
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
        unlink((one.work + "/use").c_str());
        unlink((one.work + "/stop").c_str());
        one.start(std::string("int32 used = 0\n"
                              "method on_tick()\n"
                              "  if used == 0\n"
                              "    if io_file_exists(\"use\")\n"
                              "      used = 1\n") +
                  u.line +
                  "      debug(\"used\")\n"
                  "    end if\n"
                  "  end if\n" +
                  QUIT_ON_STOP + "debug(\"ready\")\n");
        ASSERT_TRUE(one.wait_for_line("ready")) << one.log();
        EXPECT_EQ(udp_sockets_of(one.pid), std::vector<std::string>{});
        write_file(one.work + "/use", "");
        ASSERT_TRUE(one.wait_for_line("used")) << one.log();
        std::vector<std::string> sockets = udp_sockets_of(one.pid);
        ASSERT_EQ(sockets.size(), 1u);
        EXPECT_EQ(sockets[0].substr(0, 9), "0100007F:") << "bound to 127.0.0.1";
        write_file(one.work + "/stop", "");
        EXPECT_EQ(one.wait_for_exit(60), 0) << one.log();
        EXPECT_NE(one.log().find("used\nSERVER: shutting down\n"), std::string::npos) << one.log();
    }
}

// The identifier in the line "id N" of the log; 0 when there is none.
uint64_t logged_id(const std::string &log)
{
    size_t at = log.find("\nid ");
    return at == std::string::npos ? 0 : strtoull(log.c_str() + at + 4, nullptr, 10);
}

// A UDP port free on both addresses when asked.
uint16_t free_port(const char *first, const char *second)
{
    for (int attempt = 0; attempt < 20; attempt++) {
        int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        inet_pton(AF_INET, first, &at.sin_addr);
        socklen_t size = sizeof at;
        bool bound = bind(probe, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 &&
                     getsockname(probe, reinterpret_cast<sockaddr *>(&at), &size) == 0;
        uint16_t port = ntohs(at.sin_port);
        int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        inet_pton(AF_INET, second, &at.sin_addr);
        bool both = bound && bind(other, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
        close(other);
        close(probe);
        if (both) return port;
    }
    return 0;
}

// Two runtimes with registries of their own, listening on two loopback
// addresses and each sending to the other's: each runtime's user
// identifier is made once and kept, each addresses the other by it, and a
// datagram addressed to a third identifier is dropped by the peer.
TEST_F(RuntimeProcessTest, TwoRuntimesAddressEachOtherByTheirIdentifiers)
{
    uint16_t port = free_port("127.0.0.2", "127.0.0.3");
    ASSERT_NE(port, 0);
    std::string port_text = std::to_string(port);
    one.end();
    one.make(binary, "127.0.0.2", "127.0.0.3", port_text.c_str());
    two.make(binary, "127.0.0.3", "127.0.0.2", port_text.c_str());
    runtime *both[] = {&one, &two};
    uint64_t ids[2] = {};
    for (int i = 0; i < 2; i++) {
        both[i]->start("debug(\"id \" + system.unique_id)\nsystem.quit()\n");
        EXPECT_EQ(both[i]->wait_for_exit(60), 0) << both[i]->log();
        ids[i] = logged_id(both[i]->log());
        ASSERT_NE(ids[i], 0u) << both[i]->log();
    }
    ASSERT_NE(ids[0], ids[1]);

    std::string script = "uint64 peer_id = program.args[2]\n"
                         "user peer\n"
                         "peer.id = peer_id\n"
                         "user stranger\n"
                         "stranger.id = 7\n"
                         "network service\n"
                         "int32 sent = 0\n"
                         "method on_hello(user who)\n"
                         "  debug(\"hello from \" + who.id)\n"
                         "end method\n"
                         "method on_receive(user who, string words)\n"
                         "  debug(\"text from \" + who.id + \": \" + words)\n"
                         "end method\n"
                         "method on_tick()\n"
                         "  if sent == 0\n"
                         "    if io_file_exists(\"go\")\n"
                         "      sent = 1\n"
                         "      stranger.send_string(\"not for the peer\")\n"
                         "      peer.send_hello()\n"
                         "      peer.send_string(\"for \" + peer.id)\n"
                         "    end if\n"
                         "  end if\n" +
                         std::string(QUIT_ON_STOP) + "debug(\"id \" + system.unique_id)\ndebug(\"ready\")\n";
    for (int i = 0; i < 2; i++) both[i]->start(script, {std::to_string(ids[1 - i])});
    for (runtime *r : both) ASSERT_TRUE(r->wait_for_line("ready")) << r->log();
    for (int i = 0; i < 2; i++) EXPECT_EQ(logged_id(both[i]->log()), ids[i]) << "the identifier is kept";
    for (runtime *r : both) write_file(r->work + "/go", "");
    for (int i = 0; i < 2; i++) {
        std::string from = std::to_string(ids[1 - i]), own = std::to_string(ids[i]);
        EXPECT_TRUE(both[i]->wait_for_line("text from " + from + ": for " + own)) << both[i]->log();
        EXPECT_NE(both[i]->log().find("hello from " + from + "\n"), std::string::npos) << both[i]->log();
        EXPECT_EQ(both[i]->log().find("not for the peer"), std::string::npos) << both[i]->log();
    }
    for (runtime *r : both) write_file(r->work + "/stop", "");
    for (runtime *r : both) EXPECT_EQ(r->wait_for_exit(60), 0) << r->log();
}

} // namespace
