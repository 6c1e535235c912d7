// Start-up, command line and shut-down: reads the options, chooses and
// fetches the start file, brings every subsystem up in its fixed order,
// compiles the start script, runs its top-level code, hands over to the main
// loop and shuts down when it ends. Nothing else decides the order in which
// the subsystems start. Main thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The machine's publication identifier (the default of `unique_id`).
extern uint64_t publication_id;

// The running program's file ('/' separators): /proc/self/exe, else the
// first argument.
const char16_t *startup_executable_path();
// The folder of --cacheto ('/' separators), or null.
const char16_t *startup_cache_directory();

// What the options chose.
struct startup_options {
    int32_t renderer_type = 2; // 0 auto, 1 null, 2 opengl, 3 direct3d8, 4 direct3d9, 5 software
    int32_t shader_type = 2;   // 0 auto, 1 null, 2 arb, 3 glsl, 5 hlsl
    bool fullscreen = false;
    bool vsync = false;
    bool fsaa = false;
    int32_t audio_output_type = 0;  // 0 automatic, 2 null, 6 directsound, 7 winmm, 10 asio
    std::u16string cache_directory; // empty: none
    bool has_cache_directory = false;
    bool usage = false, version = false, install = false; // each ends the process with 0
    size_t next_argument = 1;                             // index of the first argument after the options
};

// Parses the long options of args (args[0] is the program): "--name",
// "--name=value" or "--name value", a unique abbreviation of a name too.
// Parsing stops at "--" or at the first argument that is no option; options
// not in the table (and misused ones) are ignored. Stops at the first of
// usage, version or install, which the caller then carries out.
void startup_parse_options(const std::vector<std::u16string> &args, startup_options *out);
// The one-line usage text (with its newline).
const char *startup_usage_text();

// The start name chosen from the arguments after the options: a leading
// "-psn_..." is skipped; with none, "start.t" when the working directory
// has such a file, else "ide.tsm". Back slashes become '/'.
std::u16string startup_choose_start_name(const std::vector<std::u16string> &args, size_t next_argument);

// Start-up up to the main loop. STARTUP_RUN when the main loop is to run
// next; otherwise the process's exit code (0 after --usage, --version and
// --install, -1 when the start script does not compile), start-up having
// finished its last step.
// register_classes builds the class registry in the program's fixed order.
constexpr int STARTUP_RUN = 1000;
int startup_begin(int argc, char **argv, void (*register_classes)());
// After the main loop: shutdown_subsystems and start-up's last step.
void startup_end();

// The program: startup_begin, main_loop, startup_end. 0 after a normal run.
int runtime_main(int argc, char **argv, void (*register_classes)());

// Closes the databases, stops video playback and releases the audio engine
// (each once its subsystem exists).
void shutdown_subsystems();

// The handler of compiler and archive messages during the start-up compile:
// the text to the debug channel and, where a display exists, in a message
// box titled "Error". Nothing once more than 5 errors were counted.
void show_error_box(const char *text);
