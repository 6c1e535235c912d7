// Starting other programs: always with an argument vector through
// posix_spawn, never through a shell, so no text handed over can become a
// command. URLs go to the desktop's opener (xdg-open) as one argument.
#pragma once
#include <string>
#include <vector>

// Replaces the real start of spawn_program and spawn_open_url (for tests):
// receives the argument vector, argv[0] being the program's path; returns
// what the start function returns. Null restores the real start.
typedef int (*spawn_runner)(const std::vector<std::string> &argv);
void spawn_set_runner(spawn_runner runner);

// Starts the program (an absolute path) with argv[0] = path followed by the
// arguments, without waiting; the child is reaped in the background.
// 0, or -1 when it could not be started.
int spawn_program(const std::string &path, const std::vector<std::string> &args);
// Runs the program and waits for it, with standard input from /dev/null and
// standard output collected into *output (and standard error to /dev/null
// when quiet, so its messages stay out of the debug channel). The exit
// status, or -1 when it could not be started or did not exit normally. An
// ending signal (platform/os.h) kills the program, ending the wait.
int spawn_capture(const std::string &path, const std::vector<std::string> &args, std::string *output,
                  bool quiet = false);
// Hands the URL to xdg-open (found on the PATH). 0, or -1.
int spawn_open_url(const std::string &url);

// The absolute path of a program on the PATH, skipping relative PATH entries
// (so the current folder never supplies one); "" when none.
std::string spawn_find_program(const char *name);
// The running executable (/proc/self/exe) and its folder, "" when unknown.
std::string spawn_executable_path();
std::string spawn_executable_folder();

// Splits a parameter text into arguments as a command line is split:
// white space separates, double quotes group (a doubled or backslashed
// quote inside stands for itself), backslashes are literal otherwise.
std::vector<std::string> spawn_split_arguments(const std::string &text);
