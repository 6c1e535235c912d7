// Start-up, command line and shut-down.
#include "host/startup.h"

#include "engine/machine/classes.h"
#include "engine/compiler/codegen.h"
#include "engine/compiler/compile.h"
#include "engine/machine/events.h"
#include "engine/compiler/lexer.h"
#include "engine/log.h"
#include "engine/machine/mouse_route.h"
#include "engine/machine/program.h"
#include "engine/library/tween.h"
#include "engine/compiler/typepass.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "host/activex_pipe.h"
#include "formats/archive.h"
#include "host/classes/database_class.h"
#include "host/classes/files.h"
#include "host/input.h"
#include "host/mainloop.h"
#include "host/classes/network_class.h"
#include "platform/os_helpers.h"
#include "host/publication.h"
#include "host/resource.h"
#include "host/classes/system_class.h"
#include "host/urlfetch.h"
#include "host/pen.h"
#include "host/window.h"
#include "media/capture.h"
#include "media/movie_backends.h"
#include "media/sound.h"
#include "media/video.h"
#include "platform/os.h"
#include "platform/spawn.h"
#include "platform/window.h"
#include "render/context.h"
#include "render/device.h"
#include "render/scene.h"
#include "render/texture.h"
#include "scene/mesh_file.h"
#include "scene/motion_file.h"
#include "scene/mesh_util.h"
#include "scene/text.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

uint64_t publication_id;

static std::u16string startup_executable;
static std::u16string startup_cwd;
static std::u16string startup_start;
static std::u16string startup_cache;
static bool startup_has_cache;
static uint32_t startup_fps_timer;
static archive_context *startup_archive; // the start archive, open while the program runs

const char16_t *startup_executable_path()
{
    if (startup_executable.empty()) {
        std::string exe = spawn_executable_path();
        wstring *w = wstring_from_utf8(exe.c_str());
        startup_executable.assign(wstring_chars(w), size_t(wstring_length(w)));
        wstring_free(w);
    }
    return startup_executable.c_str();
}

const char16_t *startup_cache_directory()
{
    return startup_has_cache ? startup_cache.c_str() : nullptr;
}

// ---- text ----

static std::u16string startup_forward_slashes(std::u16string text)
{
    for (char16_t &c : text)
        if (c == u'\\') c = u'/';
    return text;
}

static bool startup_starts_with(const std::u16string &text, const char16_t *prefix)
{
    return text.compare(0, std::char_traits<char16_t>::length(prefix), prefix) == 0;
}

// ASCII case-insensitive equality (option values and extensions).
static bool startup_same_text(const std::u16string &a, const char *b)
{
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; i++) {
        char16_t c = a[i] >= u'A' && a[i] <= u'Z' ? char16_t(a[i] + 32) : a[i];
        char d = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] + 32) : b[i];
        if (c != char16_t(d)) return false;
    }
    return true;
}

// ---- options ----

struct startup_name_value {
    const char *name;
    int32_t value;
};

// The value of the first name matching the text, else the previous value.
static int32_t startup_lookup(const startup_name_value *table, size_t n, const std::u16string &text,
                              int32_t previous)
{
    for (size_t i = 0; i < n; i++)
        if (startup_same_text(text, table[i].name)) return table[i].value;
    return previous;
}

static const startup_name_value STARTUP_RENDERERS[] = {
    {"null", 1}, {"software", 5}, {"direct3d8", 3}, {"d3d", 4}, {"direct3d9", 4}, {"opengl", 2}, {"auto", 0},
};
static const startup_name_value STARTUP_AUDIO[] = {
    {"null", 2}, {"directsound", 6}, {"dsound", 6}, {"winmm", 7}, {"mm", 7}, {"asio", 10},
};
static const startup_name_value STARTUP_SHADERS[] = {
    {"null", 1}, {"arb", 2}, {"glsl", 3}, {"hlsl", 5}, {"auto", 0},
};

#define STARTUP_TABLE(t) t, sizeof t / sizeof t[0]

static void startup_opt_ignore(startup_options *, const std::u16string &) {}
static void startup_opt_usage(startup_options *o, const std::u16string &)
{
    o->usage = true;
}
static void startup_opt_version(startup_options *o, const std::u16string &)
{
    o->version = true;
}
static void startup_opt_fullscreen(startup_options *o, const std::u16string &)
{
    o->fullscreen = true;
}
static void startup_opt_vsync(startup_options *o, const std::u16string &)
{
    o->vsync = true;
}
static void startup_opt_fsaa(startup_options *o, const std::u16string &)
{
    o->fsaa = true;
}
static void startup_opt_install(startup_options *o, const std::u16string &)
{
    o->install = true;
}
static void startup_opt_renderer(startup_options *o, const std::u16string &v)
{
    o->renderer_type = startup_lookup(STARTUP_TABLE(STARTUP_RENDERERS), v, o->renderer_type);
}
static void startup_opt_audio(startup_options *o, const std::u16string &v)
{
    o->audio_output_type = startup_lookup(STARTUP_TABLE(STARTUP_AUDIO), v, o->audio_output_type);
}
static void startup_opt_shader(startup_options *o, const std::u16string &v)
{
    o->shader_type = startup_lookup(STARTUP_TABLE(STARTUP_SHADERS), v, o->shader_type);
}
static void startup_opt_cacheto(startup_options *o, const std::u16string &v)
{
    o->cache_directory = startup_forward_slashes(v);
    o->has_cache_directory = true;
}

struct startup_option_row {
    const char *name;
    bool has_argument;
    void (*apply)(startup_options *options, const std::u16string &argument);
};

static const startup_option_row STARTUP_OPTIONS[] = {
    {"vmcode", true, startup_opt_ignore},     {"usage", false, startup_opt_usage},
    {"version", false, startup_opt_version},  {"fullscreen", false, startup_opt_fullscreen},
    {"renderer", true, startup_opt_renderer}, {"vsync", false, startup_opt_vsync},
    {"fsaa", false, startup_opt_fsaa},        {"cacheto", true, startup_opt_cacheto},
    {"install", false, startup_opt_install},  {"audio", true, startup_opt_audio},
    {"shader", true, startup_opt_shader},     {"help", false, startup_opt_usage},
};

// The row named exactly, else the one row the text abbreviates; null when
// none or several do.
static const startup_option_row *startup_find_option(const std::u16string &name)
{
    const startup_option_row *found = nullptr;
    int prefixes = 0;
    for (const startup_option_row &row : STARTUP_OPTIONS) {
        std::u16string full = to_utf16(row.name);
        if (full == name) return &row;
        if (!name.empty() && full.compare(0, name.size(), name) == 0) {
            found = &row;
            prefixes++;
        }
    }
    return prefixes == 1 ? found : nullptr;
}

void startup_parse_options(const std::vector<std::u16string> &args, startup_options *out)
{
    size_t i = 1;
    while (i < args.size()) {
        const std::u16string &arg = args[i];
        if (arg == u"--") {
            i++;
            break;
        }
        if (arg == u"-h") { // the short help option of every Linux program
            out->usage = true;
            i++;
            break;
        }
        if (arg.size() < 3 || arg[0] != u'-' || arg[1] != u'-') break;
        i++;
        size_t equals = arg.find(u'=');
        std::u16string name =
            arg.substr(2, equals == std::u16string::npos ? std::u16string::npos : equals - 2);
        const startup_option_row *row = startup_find_option(name);
        if (!row) continue;
        std::u16string value;
        if (row->has_argument) {
            if (equals != std::u16string::npos) {
                value = arg.substr(equals + 1);
            } else if (i < args.size()) {
                value = args[i++];
            } else {
                continue; // the value is missing
            }
        } else if (equals != std::u16string::npos) {
            continue; // a value given to an option that takes none
        }
        row->apply(out, value);
        if (out->usage || out->version || out->install) break;
    }
    out->next_argument = i;
}

const char *startup_usage_text()
{
    return "Usage: tesmor [--version] [--vmcode FILE] [--cacheto DIRECTORY] [--install] [START_FILE]\n";
}

// ---- start file ----

static bool startup_is_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::u16string startup_choose_start_name(const std::vector<std::u16string> &args, size_t next)
{
    if (next < args.size() && args[next].compare(0, 5, u"-psn_") == 0) next++;
    if (next < args.size()) return startup_forward_slashes(args[next]);
    return startup_is_file("start.t") ? u"start.t" : u"ide.tsm";
}

static void startup_read_working_directory()
{
    char buffer[4096];
    startup_cwd = getcwd(buffer, sizeof buffer) ? startup_forward_slashes(to_utf16(buffer)) : u"";
}

static bool startup_change_directory(const std::u16string &folder)
{
    if (chdir(to_utf8(folder).c_str()) != 0) return false;
    startup_read_working_directory();
    return true;
}

static bool startup_is_url(const std::u16string &name)
{
    return startup_starts_with(name, u"http://") || startup_starts_with(name, u"https://") ||
           startup_starts_with(name, u"ftp://");
}

// A URL start file with a cache folder: the local copy is refreshed when the
// remote file is newer (or fetched when there is none). The download goes
// to a temporary file that replaces the copy only when it arrived whole, so
// a failed fetch never leaves an empty or cut copy behind.
static void startup_fetch_into_cache()
{
    make_dirs(startup_cache.c_str());
    if (!startup_change_directory(startup_cache)) return; // the URL stays the start name
    size_t slash = startup_start.rfind(u'/');
    std::u16string local = slash == std::u16string::npos ? startup_start : startup_start.substr(slash + 1);
    // A URL naming a folder has no file name to keep a copy under.
    if (local.empty() || local == u"." || local == u"..") return;
    std::string url = to_utf8(startup_start);
    std::string path = to_utf8(local);
    int64_t local_time;
    bool fetch =
        !file_mtime_narrow(path.c_str(), &local_time) || url_check_modified(url.c_str(), &local_time);
    if (fetch) url_download_file(url.c_str(), path.c_str());
    startup_start = local;
}

static void startup_prepare_start_file()
{
    if (startup_is_url(startup_start)) {
        if (startup_has_cache) startup_fetch_into_cache();
    } else {
        size_t slash = startup_start.rfind(u'/');
        // A folder that cannot be entered keeps the whole name, so the
        // compile reports the file as given instead of reading another one.
        if (slash != std::u16string::npos &&
            startup_change_directory(slash == 0 ? std::u16string(u"/") : startup_start.substr(0, slash))) {
            log_printf("working_directory = %ls\n", startup_cwd.c_str());
            startup_start = startup_start.substr(slash + 1);
        }
    }
    size_t dot = startup_start.rfind(u'.');
    std::u16string extension = dot == std::u16string::npos ? u"" : startup_start.substr(dot);
    if (startup_same_text(extension, ".tsm") || startup_same_text(extension, ".tsd") ||
        startup_same_text(extension, ".tesmor-publication") ||
        startup_same_text(extension, ".tesmor-document")) {
        log_printf("Opening %ls\n", startup_start.c_str());
        startup_archive = tsm_open(startup_start.c_str()); // a failure shows later as the missing start.t
        startup_start = u"start.t";
    }
}

// ---- messages ----

void show_error_box(const char *text)
{
    if (lex_state.error_count > 5) return;
    log_printf("%s\n", text ? text : "");
    if (strcmp(pw_driver(), "x11") != 0) return; // no display to show a box on
    std::u16string wide = to_utf16(text ? text : "");
    pw_cursor_show(true);
    pw_message_box(nullptr, u"Error", wide.c_str(), PW_MESSAGE_WARNING);
    pw_cursor_show(false);
}

// ---- window slots ----

static void startup_empty_slot(int32_t, int32_t, int32_t, int32_t) {}

static void startup_install_callbacks()
{
    static const window_callback slots[WINDOW_SLOT_COUNT] = {
        startup_empty_slot, app_render_reset,    startup_empty_slot,  app_idle_tick,      app_window_resize,
        app_window_move,    app_window_minimize, app_window_maximize, app_window_restore, app_key_press,
        app_key_down,       app_key_up,          app_mouse_down,      app_mouse_up,       app_mouse_move,
        app_mouse_enter,    app_mouse_leave,     app_mouse_dwell,     app_mouse_wheel,    app_raw_mouse_down,
        app_raw_mouse_up,   app_raw_mouse_move,  app_raw_mouse_wheel, draw_splash,
    };
    for (int32_t i = 0; i < WINDOW_SLOT_COUNT; i++) window_set_callback(i, slots[i]);
}

// Mouse routing, which captures the mouse through the window, and the
// modifier bits that text editing reads.
static void startup_install_mouse_routing()
{
    mouse_route_init();
    text_set_modifier_source([] { return window_global ? window_global->bits : 0; });
    mouse_route_set_window_capture(
        [](bool capture) { capture ? window_set_capture() : window_release_capture(); });
}

// The device of the chosen renderer type. When it cannot be made, the null
// device takes its place, so the scene walk, mouse routing and the scripts
// run on without drawing.
static int startup_make_device()
{
    render_context *c = render_global;
    bool chose_null = c && c->renderer_type == RENDERER_NULL;
    if (!chose_null && render_create_device() == 0) return 0;
    if (!chose_null) log_printf("warn: No render device could be created, nothing will be drawn.\n");
    render_device_set_create(RENDERER_NULL, device_null_create);
    render_set_renderer_type(RENDERER_NULL);
    device_null_set_recording(false);
    render_create_device();
    window_record *w = window_global;
    if (w && w->handle) pw_window_show(w->handle, PW_SHOW_NORMAL);
    return 0;
}

// The deferred device, made at the first frame that draws. Making it (and
// loading the driver) takes as long as it did at start-up, before the
// program ran: that time is not counted towards the next tick either.
static int startup_make_deferred_device()
{
    int result = startup_make_device();
    if (vm_program_started()) mainloop_program_started();
    return result;
}

// The window's show hook: a window without a device yet shows the window
// colour.
static int startup_show_window(window_record *w)
{
    if (!w->handle) return -1;
    uint32_t rgba = system_global ? system_global->window_color : 0xFFFFFFFFu;
    pw_window_fill(w->handle, uint8_t(rgba >> 24), uint8_t(rgba >> 16), uint8_t(rgba >> 8));
    pw_window_show(w->handle, PW_SHOW_NORMAL);
    return 0;
}

// The window's device hook. The device is made at its first use (the first
// frame that draws, or a texture or shader made before it), so a program
// that never draws never loads a driver; until then the window shows the
// window colour.
static int startup_create_device(window_record *w)
{
    render_context *c = render_global;
    // The null device and a type without a device are made at once.
    if (!c || c->renderer_type == RENDERER_NULL || render_defer_device(startup_make_deferred_device) != 0)
        return startup_make_device();
    if (w->handle) startup_show_window(w);
    return 0;
}

// The desktop's mode for the system object. True when it was known without
// starting video: the offscreen driver is the one that would answer (its
// mode is fixed), and nothing of a window could be seen.
static bool startup_read_desktop_mode(system_object *s)
{
    int32_t width = 0, height = 0, depth = 0;
    if (pw_offscreen_desktop_mode(&width, &height, &depth)) {
        if (s) {
            s->desktop_width = width;
            s->desktop_height = height;
        }
        return true;
    }
    if (s) display_mode_get(&s->desktop_width, &s->desktop_height, &depth);
    return false;
}

// ---- start-up ----

// Script sources are resources: a local file first, then the open archives.
static std::vector<std::u16string> startup_arguments(int argc, char **argv)
{
    std::vector<std::u16string> args;
    for (int i = 0; i < argc; i++) args.push_back(to_utf16(argv[i] ? argv[i] : ""));
    return args;
}

// Compiles the start file and runs its top-level code: false when it did
// not compile (nothing of it runs).
static bool startup_compile_and_run()
{
    set_error_message_handler(show_error_box);
    // 21. Pen input comes up once the window exists.
    register_pen_gesture_class();
    wstring *name = wstring_from_wide(startup_start.c_str());
    syntax_node *tree = compile_file(name, COMPILE_START_FILE);
    wstring_free(name);
    program_set_tree(tree);
    set_error_message_handler(nullptr);
    if (!tree) return false;
    // A tree the type pass or the code step refused is not run either.
    if (!compile_check_types(tree)) return false;
    byte_buffer *code = buffer_new();
    program_set_code(code);
    if (!compile_generate_code(tree, code)) return false;
    vm_hooks.pump_messages = mainloop_pump;
    vm_hooks.program_started = mainloop_program_started;
    vm_set_clock(0);
    vm_run_main(code);
    return true;
}

static void startup_last_step()
{
    splash_release();
    render_scene_free();
    texture_registry_free();
    render_free();
    mesh_pick_shutdown();
    motion_cache_clear();
    // Botan 2 needs neither initialising nor shutting down.
    system_instance_unlock();
    if (startup_archive) tsm_close(startup_archive);
    startup_archive = nullptr;
}

int startup_begin(int argc, char **argv, void (*register_classes)())
{
    // SIGTERM and SIGINT end the program through the main loop and shut-down.
    os_quit_signals_install();
    // 2. Arguments, executable path and working directory.
    std::vector<std::u16string> args = startup_arguments(argc, argv);
    for (size_t i = 0; i < args.size(); i++) log_printf("argv[%d] = \"%ls\"\n", int(i), args[i].c_str());
    startup_executable.clear();
    if (startup_executable_path()[0] == 0 && !args.empty())
        startup_executable = startup_forward_slashes(args[0]);
    startup_read_working_directory();
    log_printf("working_directory = %ls\n", startup_cwd.c_str());

    // 3. Options.
    startup_options options;
    startup_parse_options(args, &options);
    if (options.usage) {
        fputs(startup_usage_text(), stdout);
        fflush(stdout);
        return 0;
    }
    if (options.version) {
        log_printf("Tesmor v%d.%03d\n", TESMOR_VERSION_MAJOR, TESMOR_VERSION_MINOR);
        return 0;
    }
    if (options.install) {
        register_file_types(to_utf8(startup_executable_path()), to_utf8(startup_cwd));
        create_publication_id();
        return 0;
    }
    audio_output_type = options.audio_output_type;
    startup_cache = options.cache_directory;
    startup_has_cache = options.has_cache_directory;

    // 4. Publication identifier.
    publication_id = read_publication_id();
    if (publication_id == 0) publication_id = create_publication_id();

    // 5.-7. Start name, URL or path, archive.
    startup_start = startup_choose_start_name(args, options.next_argument);
    if (startup_start == u"ide.tsm" && !startup_is_file("ide.tsm"))
        log_printf("info: Nothing to run here (no start.t, no ide.tsm): run a script application with "
                   "\"tesmor FILE.t\", for example \"scripts/run examples/mouse_garden.t\".\n");
    resource_set_cache_directory(startup_cache_directory());
    resource_install();
    startup_prepare_start_file();

    // 8. Compiler, events, classes (the system object is made here).
    system_set_start_facts(startup_executable_path(), startup_cwd.c_str(), publication_id);
    resource_set_progress_hook(window_pump_progress);
    compiler_init();
    events_init();
    texture_cache_init();
    if (register_classes) register_classes();
    media_backends_install();
    program_object *program = program_instance();
    compile_set_global_objects(system_global ? &system_global->header : nullptr,
                               program ? &program->header : nullptr);
    system_object *s = system_global;

    // 9.-10. Computer name; the program object.
    if (s) system_set_string(&s->name, computer_name());
    program_set_name(startup_start.c_str());
    program_set_path(startup_cwd.c_str());
    for (const std::u16string &arg : args) program_add_argument(arg.c_str());

    // 11. The system object is the root of the visual tree (the object
    // module's render root defaults to it).
    // 12. The personal folder.
    std::string personal = system_documents_folder();
    if (s && !personal.empty()) {
        std::u16string wide = to_utf16(personal.c_str());
        system_set_string(&s->path_personal, wide.c_str());
        log_printf("path_personal = %ls\n", wide.c_str());
    }
    if (s) resource_follow_paths(&s->path, &s->path_personal);

    // 13.-14.
    tween_init();
    if (s) system_set_string(&s->window_title, u"Tesmor Viewer");

    // 15.-19. The window and the render context.
    window_state_new();
    render_init();
    render_set_renderer_type(options.renderer_type);
    render_set_shader_type(options.shader_type);
    render_scene_init();
    if (s) {
        render_set_default_root(&s->header);
        render_set_clear_color(s->window_color);
    }
    window_set_fullscreen(options.fullscreen);
    window_set_vsync(options.vsync);
    window_set_fsaa(options.fsaa);
    if (s) {
        window_set_title(wstring_chars(s->window_title));
        s->fullscreen = options.fullscreen;
        window_set_position(s->window_x, s->window_y);
        window_set_size(s->window_width, s->window_height);
    }
    startup_install_callbacks();
    startup_install_mouse_routing();
    window_set_device_hook(startup_create_device);
    window_set_show_hook(startup_show_window);
    // Without a display the window, and video with it, opens at its first
    // use (the first frame, as a rule), so a program that never draws never
    // loads SDL. On a display it opens now: the raw-input and pen layers
    // come up with it before the start script compiles; so does a full-screen
    // window, which takes a display mode.
    bool later = startup_read_desktop_mode(s) && !options.fullscreen;
    if ((later ? window_open_at_first_use() : window_open()) == 0) system_instance_lock();

    // 20.-24. Compile and run the start script.
    if (!startup_compile_and_run()) {
        startup_last_step();
        return -1;
    }

    // 25. The splash slot ends; the statistics timer starts.
    window_set_callback(WINDOW_SLOT_PROGRESS, nullptr);
    splash_release();
    startup_fps_timer = timer_start_periodic(fps_overlay_update, 1000);
    if (system_global) system_global->fps_timer_id = startup_fps_timer;
    return STARTUP_RUN;
}

void shutdown_subsystems()
{
    database_close_all();
    webcam_manager_destroy();
    // Movies close before the audio engine their sound plays through; open
    // writers are finished.
    video_shutdown();
    sound_system_release();
    activex_pipe_close();
    network_service_stop();
}

void startup_end()
{
    shutdown_subsystems();
    if (startup_fps_timer) timer_stop(startup_fps_timer);
    startup_fps_timer = 0;
    if (system_global) system_global->fps_timer_id = 0;
    startup_last_step();
}

int runtime_main(int argc, char **argv, void (*register_classes)())
{
    int status = startup_begin(argc, argv, register_classes);
    if (status != STARTUP_RUN) return status;
    main_loop();
    startup_end();
    return 0;
}
