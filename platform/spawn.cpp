// Program starts over posix_spawn.
#include "platform/spawn.h"

#include "platform/os.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

// Null means real starts; otherwise spawn_start hands the argument vector here and no process is
// made.
static spawn_runner spawn_hook;

void spawn_set_runner(spawn_runner runner)
{
    spawn_hook = runner;
}

// The pointers lead into the caller's strings, so argv must outlive the result and stay unchanged
// while it is used. The closing null is the end mark posix_spawn expects.
static std::vector<char *> spawn_argv(std::vector<std::string> &argv)
{
    std::vector<char *> out;
    for (std::string &a : argv) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

static int spawn_start(std::vector<std::string> argv)
{
    if (spawn_hook) return spawn_hook(argv);
    std::vector<char *> args = spawn_argv(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    // The thread exists only to collect the exit status, without which the ended child would stay
    // a zombie. The pid is captured by value because this function returns at once.
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

int spawn_program(const std::string &path, const std::vector<std::string> &args)
{
    // posix_spawn does no PATH search, so a bare name would be taken relative to the current
    // folder; it is refused instead.
    if (path.empty() || path[0] != '/') return -1;
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_start(argv);
}

int spawn_capture(const std::string &path, const std::vector<std::string> &args, std::string *output,
                  bool quiet)
{
    if (path.empty() || path[0] != '/') return -1;
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> list = spawn_argv(argv);
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of other programs started meanwhile; a stray copy of
    // the write end would hold back end of file. The child's copy on descriptor 1, made by dup2,
    // does not carry the flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int error = posix_spawn(&pid, list[0], &actions, nullptr, list.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go before reading, or the read below would never see end of
    // file.
    close(pipe_fds[1]);
    if (error != 0) {
        close(pipe_fds[0]);
        return -1;
    }
    // An ending signal ends the program waited for (a dialog the user
    // would otherwise have to close first).
    char chunk[1024];
    pollfd waits[2] = {{pipe_fds[0], POLLIN, 0}, {os_quit_fd(), POLLIN, 0}};
    // Without a quit descriptor only the pipe is polled.
    nfds_t count = waits[1].fd >= 0 ? 2 : 1;
    for (;;) {
        if (poll(waits, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (count == 2 && waits[1].revents) {
            // The loop goes on after the kill to drain the pipe up to its end. Dropping the quit
            // descriptor from the poll keeps it, still readable, from waking the loop again and
            // again.
            kill(pid, SIGKILL);
            count = 1;
        }
        // Any event counts, not just POLLIN: a closed pipe may show as POLLHUP alone, and the read
        // then returns 0 and ends the loop.
        if (!waits[0].revents) continue;
        ssize_t n = read(pipe_fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output) output->append(chunk, size_t(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A program ended by a signal, such as the SIGKILL above, gives -1 here.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int spawn_open_url(const std::string &url)
{
    std::string opener = spawn_find_program("xdg-open");
    // With a runner set, a missing xdg-open does not matter: the runner gets the bare name.
    if (opener.empty() && !spawn_hook) return -1;
    return spawn_start({opener.empty() ? "xdg-open" : opener, url});
}

std::string spawn_find_program(const char *name)
{
    const char *path = getenv("PATH");
    if (!name || !*name || strchr(name, '/') || !path) return std::string();
    std::string list = path;
    size_t start = 0;
    // The last entry has no colon, so end becomes the list's size and start moves one past it,
    // which ends the loop.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string folder = list.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder[0] != '/') continue;
        std::string candidate = folder + "/" + name;
        struct stat st;
        // Folders can pass the X_OK test too, so the regular-file test is needed.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

std::string spawn_executable_path()
{
    char buffer[PATH_MAX];
    // readlink adds no terminator; the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::string();
    return std::string(buffer, size_t(n));
}

std::string spawn_executable_folder()
{
    std::string exe = spawn_executable_path();
    size_t slash = exe.rfind('/');
    // For a program directly in the root, "/prog", the folder is "/" and not an empty text.
    return slash == std::string::npos ? std::string() : exe.substr(0, slash == 0 ? 1 : slash);
}

std::vector<std::string> spawn_split_arguments(const std::string &text)
{
    std::vector<std::string> args;
    std::string current;
    // Tracked apart from current, so that "" (two quotes) still yields an empty argument.
    bool in_argument = false, quoted = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            if (in_argument) args.push_back(current);
            current.clear();
            in_argument = false;
            continue;
        }
        in_argument = true;
        // Tested before the plain quote, inside and outside quotes alike: a "b c" d\"e splits into
        // a, then b c, then d"e.
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
            current += '"';
            i++;
        } else if (c == '"') {
            if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                current += '"';
                i++;
            } else {
                quoted = !quoted;
            }
        } else {
            current += c;
        }
    }
    if (in_argument) args.push_back(current);
    return args;
}
