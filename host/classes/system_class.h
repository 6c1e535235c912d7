// The script class `system` (type 28) and its one instance, the system
// object: the root of the visual tree and the place where scripts read and
// change the window, the cursor, the paths and the machine's facts. Also the
// global functions reset_scheduler, is_online and is_another_tesmor.
// Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "engine/wstring.h"

#include <cstdint>
#include <string>

struct array_object;

constexpr int32_t SYSTEM_TYPE_ID = 28;

// Program version: "Tesmor v1.000", system property `version` "1.0.0.0".
constexpr int32_t TESMOR_VERSION_MAJOR = 1;
constexpr int32_t TESMOR_VERSION_MINOR = 0;

struct system_object {
    object_header header;
    wstring *version;
    int32_t window_x, window_y;
    int32_t window_width, window_height;
    wstring *window_title;
    uint32_t window_color; // also `window_colour`
    uint8_t show_frames_per_second;
    uint8_t show_bounding_rectangle;
    uint8_t show_wireframe;
    uint8_t show_normals;
    uint8_t show_skeleton;
    uint8_t show_lights;
    uint8_t show_splash;
    uint8_t show_progress_bar;
    int32_t progress_bar_x, progress_bar_y;
    uint32_t debug_color; // also `debug_colour`
    uint8_t is_tablet;
    uint8_t ink_support;
    uint8_t cursor; // 0 hidden, 1 arrow, 2 wait, 3 size-all, 4 hand
    uint8_t cursor_visible;
    int32_t cursor_x, cursor_y; // client position of the last mouse event
    int32_t syscursor_x, syscursor_y;
    wstring *locale;
    uint8_t fullscreen;
    uint8_t window_state; // 0 restored, 1 minimised, 2 maximised
    uint8_t window_mode;  // 0 framed, 1 borderless popup
    wstring *path;
    wstring *path_personal;
    wstring *path_doc;
    wstring *name;
    int32_t desktop_width, desktop_height;
    uint64_t unique_id;
    wstring *default_font;
    wstring *os;
    uint8_t has_quicktime;

    // Run-time fields without a property.
    uint32_t last_tick_time; // clock_ms of the last frame tick
    uint32_t tick_delta;     // milliseconds between the last two ticks
    uint32_t fps_timer_id;   // the statistics timer
    array_object *devices;   // kept from the first call of each method
    array_object *font_families;
    array_object *mac_addresses;
    object_header *user; // the local user (network class); null until one exists
};

// The system object; null before registration (and after a script destroyed it).
extern system_object *system_global;

// What start-up knows before the class is registered: the executable path
// and the working directory ('/' separators) and the publication identifier.
// Without them: /proc/self/exe, the current folder and 0.
void system_set_start_facts(const char16_t *executable_path, const char16_t *working_directory,
                            uint64_t publication_id);

// Registers the class, its properties, methods and global functions and
// creates the system object with its registration-time values (version,
// locale, path, os, unique_id). Lends the tweens its tick delta.
void register_system_class();

// Replaces a string field of the system object (a new string the field owns;
// null text leaves the field null). No setter runs.
void system_set_string(wstring **field, const char16_t *text);

// Lends the resource lookup and the system object's folders and version to
// the floors below (see engine/runtime_hooks.h). Registering the class and
// resource_install call it.
void system_install_runtime_hooks();

// --- Machine facts, exposed for tests ---

// "1.0.0.0" from the build constants.
std::string system_version_text();
// The kernel's name and version in the shape "Linux (6.1.0)": name, " (",
// major, minor and build (low 16 bits of the third number), ")".
std::string system_os_text(const char *sysname, const char *release);
// The user's documents folder: XDG_DOCUMENTS_DIR, else the documents entry
// of $XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/Documents; "" when that
// folder does not exist.
std::string system_documents_folder();
// Hardware addresses of the network adapters (loopback left out), keyed by
// adapter name, as "%02x-%02x-%02x-%02x-%02x-%02x".
struct system_adapter {
    std::string name;
    std::string address;
};
int system_adapters(system_adapter *out, int max);
// True when some adapter other than loopback is up with an address.
bool system_is_online();

// --- Other running instances ---
// Each instance with an open window holds a locked file in
// $XDG_RUNTIME_DIR/tesmor (else a private folder in the temporary folder).

// Takes this process's lock file; false when the folder cannot be used.
bool system_instance_lock();
// Drops it (window closed, shut-down).
void system_instance_unlock();
// True when another live instance holds its lock file. Stale files of
// instances that ended are removed.
bool system_another_instance();
