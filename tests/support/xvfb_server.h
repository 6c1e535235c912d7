// An X server of the test's own (Xvfb) on a display it picks, stopped when
// the record ends; its output goes to the log file.
#pragma once
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

struct xvfb_server {
    // A copy would hold the same pid, so two destructors would signal and reap one process.
    xvfb_server(const xvfb_server &) = delete;
    xvfb_server &operator=(const xvfb_server &) = delete;
    pid_t pid = -1;
    std::string display; // ":N", empty when none could start

    explicit xvfb_server(const std::string &log)
    {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return;
        int fds[2];
        if (pipe(fds) != 0) return;
        // Must outlive the spawn, since argv points into its buffer; the child inherits the pipe's
        // write end under this same number.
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
        // With the parent's write end closed, a server that exits early gives end of file at the
        // read instead of leaving poll to wait out its time.
        close(fds[1]);
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        // Each byte gets up to 20 seconds; the newline ends the number, so "99" and a newline give
        // ":99".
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
        // Blocks until the server has exited, so no zombie is left.
        waitpid(pid, nullptr, 0);
    }
};
