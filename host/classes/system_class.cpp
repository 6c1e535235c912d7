// The system class and the machine facts it shows.
#include "host/classes/system_class.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/runtime_hooks.h"
#include "engine/machine/timers.h"
#include "engine/library/tween.h"
#include "engine/wstring.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "host/resource.h"
#include "host/window.h"
#include "media/movie_backends.h"
#include "platform/spawn.h"
#include "platform/window.h"
#include "render/context.h"
#include "scene/font.h"

#include <cerrno>
#include <clocale>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

// Builds the one script object that stands for the program and its machine, and answers the
// engine's queries from it. Registration installs the hooks, describes fields and methods in
// tables, creates the object and publishes it in system_global, which the hooks and the tick
// callback read and test for null. Property setters read the stored field and pass it on to the
// window, renderer or C library, while script methods take their arguments from the VM stack.
// Start facts have to be given before registration, because the object's first values are computed
// then. Instance locking stands apart and shares only a folder of lock files between processes.
system_object *system_global;

static std::u16string system_start_executable;
static std::u16string system_start_directory;
static uint64_t system_start_publication_id;
// Tells facts that were given as empty from facts that were not given at all; only in the second
// case does system_program_folder ask the operating system.
static bool system_start_facts_given;

// ---- text helpers ----

// The window colour is the renderer's clear colour.
static void system_set_window_color(object_header *o)
{
    render_set_clear_color(reinterpret_cast<system_object *>(o)->window_color);
}

// Null text becomes an empty string here, whereas system_set_string stores null for it. The count
// is set to 1 because the caller takes over that single reference.
static wstring *system_new_string(const char16_t *text)
{
    wstring *s = wstring_from_wide(text ? text : u"");
    if (s) s->refcount = 1; // the field's (or the pushed value's) reference
    return s;
}

static wstring *system_new_string_utf8(const std::string &text)
{
    wstring *s = wstring_from_utf8(text.c_str());
    if (s) s->refcount = 1;
    return s;
}

// The new string is built before the old one is released, so text that points into the field's
// present string can still be read while it is copied. Null text clears the field.
void system_set_string(wstring **field, const char16_t *text)
{
    wstring *old = *field;
    *field = text ? system_new_string(text) : nullptr;
    vm_string_unref(old);
}

static void system_set_string_utf8(wstring **field, const std::string &text)
{
    wstring *old = *field;
    *field = system_new_string_utf8(text);
    vm_string_unref(old);
}

// ---- machine facts ----

std::string system_version_text()
{
    char text[64];
    snprintf(text, sizeof text, "%d.%d.%d.%d", TESMOR_VERSION_MAJOR, TESMOR_VERSION_MINOR, 0, 0);
    return text;
}

// Reads up to three dot-separated numbers from the start of the release text and leaves the
// missing ones at 0. "6.8.0-45-generic" yields 6, 8 and 0, then stops at the '-', so with the name
// "Linux" the result is "Linux (6.8.0)". A null release gives 0.0.0.
std::string system_os_text(const char *sysname, const char *release)
{
    unsigned numbers[3] = {0, 0, 0};
    const char *p = release ? release : "";
    for (int i = 0; i < 3; i++) {
        unsigned value = 0;
        bool any = false;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + unsigned(*p++ - '0');
            // The cap leaves room for one more digit: 268435455 * 10 + 9 is 2684354559, which
            // still fits in 32 unsigned bits.
            if (value > 0xFFFFFFF) value = 0xFFFFFFF; // keeps absurd text from overflowing
            any = true;
        }
        // Without a digit here the number keeps its 0, so "6." reads as 6.0.0.
        if (!any) break;
        numbers[i] = value;
        if (*p != '.') break;
        p++;
    }
    char text[320];
    // Only the low 16 bits of the third number are shown, so 70000 would print as 4464.
    snprintf(text, sizeof text, "%s (%u.%u.%u)", sysname && *sysname ? sysname : "unknown", numbers[0],
             numbers[1], numbers[2] & 0xFFFF);
    return text;
}

// stat follows symbolic links, so a link to a folder counts as a folder. An empty path is refused
// before the call.
static bool system_is_folder(const std::string &path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The documents entry of user-dirs.dirs: XDG_DOCUMENTS_DIR="$HOME/..." or an
// absolute path.
static std::string system_user_dirs_documents(const std::string &home)
{
    // A relative XDG_CONFIG_HOME is ignored in favour of .config under the home folder. A missing
    // or unreadable file gives "", which lets the caller go on to its next choice.
    const char *config = getenv("XDG_CONFIG_HOME");
    std::string file =
        (config && config[0] == '/' ? std::string(config) : home + "/.config") + "/user-dirs.dirs";
    FILE *f = fopen(file.c_str(), "r");
    if (!f) return "";
    std::string found;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        // The array size counts the closing null, hence the - 1: 19 characters are compared and
        // then skipped. The match is at the start of the line, so commented-out entries are passed
        // over.
        const char key[] = "XDG_DOCUMENTS_DIR=\"";
        if (strncmp(line, key, sizeof key - 1) != 0) continue;
        std::string value(line + sizeof key - 1);
        size_t end = value.find('"');
        if (end == std::string::npos) continue;
        value.resize(end);
        // The five characters of $HOME are replaced by the folder passed in: "$HOME/Docs" with
        // home /home/u becomes /home/u/Docs.
        if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
        // The loop goes on after a match, so the last usable entry wins; a value that is still
        // relative is dropped.
        if (!value.empty() && value[0] == '/') found = value;
    }
    fclose(f);
    return found;
}

// Tries the environment variable, then the user-dirs file, then Documents under the home folder.
// Only the final choice is tested, so an absolute XDG_DOCUMENTS_DIR that names no folder gives ""
// and does not fall back to the others.
std::string system_documents_folder()
{
    const char *home_env = getenv("HOME");
    std::string home = home_env ? home_env : "";
    const char *env = getenv("XDG_DOCUMENTS_DIR");
    std::string folder = env && env[0] == '/' ? env : "";
    if (folder.empty() && !home.empty()) folder = system_user_dirs_documents(home);
    if (folder.empty() && !home.empty()) folder = home + "/Documents";
    return system_is_folder(folder) ? folder : "";
}

// Fills at most max entries of out and returns how many were written; a failed query counts as 0.
// The same interface name may appear more than once, which the caller has to allow for.
int system_adapters(system_adapter *out, int max)
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int count = 0;
    for (struct ifaddrs *a = list; a && count < max; a = a->ifa_next) {
        // getifaddrs lists an interface once per address; the AF_PACKET entry is the one that
        // carries the hardware address. Entries may have no address at all, so that is tested
        // before the family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(a->ifa_addr);
        // The format below prints exactly six bytes, so hardware addresses of another length are
        // left out. Bytes 2, 0, 0, 0, 0, 1 print as 02-00-00-00-00-01.
        if (ll->sll_halen != 6) continue;
        char text[32];
        const unsigned char *m = ll->sll_addr;
        snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        out[count].name = a->ifa_name ? a->ifa_name : "";
        out[count].address = text;
        count++;
    }
    freeifaddrs(list);
    return count;
}

// Looks for a non-loopback interface that is up, running and has an IPv4 or IPv6 address. Nothing
// is sent, so true means a configured network link and does not prove that a remote host can be
// reached.
bool system_is_online()
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool online = false;
    for (struct ifaddrs *a = list; a && !online; a = a->ifa_next) {
        if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP) ||
            !(a->ifa_flags & IFF_RUNNING))
            continue;
        online = a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6;
    }
    freeifaddrs(list);
    return online;
}

// ---- instance lock files ----

static int system_lock_fd = -1;
static std::string system_lock_path; // this process's lock file while held

// A folder of the user's own, made when missing; false when it is not a
// folder of ours or is open to others.
static bool system_private_folder(const std::string &folder)
{
    // An existing folder is no error at this point; the checks below decide whether it can be
    // used.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    // lstat does not follow links, so a symbolic link fails the folder test. The mask refuses
    // permissions for group or others: 0700 passes, while 0755 leaves 055 and fails.
    return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
           (st.st_mode & 077) == 0;
}

// The folder of the lock files: in $XDG_RUNTIME_DIR, else one of the user's
// own in the temporary folder; "" when neither can be had safely.
static std::string system_lock_folder()
{
    // The lock and the scan both come through here, so two processes see each other only when
    // their environment leads them to the same folder.
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && system_private_folder(std::string(runtime) + "/tesmor"))
        return std::string(runtime) + "/tesmor";
    const char *tmp = getenv("TMPDIR");
    // The temporary folder is shared between users, so the user id in the name gives each user a
    // separate folder.
    std::string folder =
        std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/tesmor-" + std::to_string(getuid());
    return system_private_folder(folder) ? folder : "";
}

// Takes an exclusive lock on a file named after the process id and keeps the descriptor open,
// since the lock lasts only as long as the open file. Calling it again while the lock is held just
// returns true. On failure no descriptor is kept.
bool system_instance_lock()
{
    if (system_lock_fd >= 0) return true;
    std::string folder = system_lock_folder();
    if (folder.empty()) return false;
    // Locked under a name the scan skips, then renamed, so another instance
    // never sees the file unlocked and takes it for a stale one.
    std::string name = folder + "/instance-" + std::to_string(getpid());
    std::string tmp = name + ".new";
    // O_CLOEXEC closes the descriptor when a child executes another program; otherwise that
    // program could keep the lock alive after this process has ended.
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // flock belongs to the open file and not to its name, so the lock survives the rename. LOCK_NB
    // makes a conflict fail at once instead of waiting.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || rename(tmp.c_str(), name.c_str()) != 0) {
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    system_lock_fd = fd;
    system_lock_path = name;
    return true;
}

void system_instance_unlock()
{
    if (system_lock_fd < 0) return;
    // The name is removed while the lock is still held; closing first would let a scan find the
    // file unlocked under its final name.
    unlink(system_lock_path.c_str());
    close(system_lock_fd);
    // The descriptor alone records whether the lock is held. The path keeps its old text until the
    // next successful lock.
    system_lock_fd = -1;
}

// Tests each other instance's file by trying to lock it: a refusal means a live holder, a success
// means a leftover, which is deleted on the way. The scan stops at the first live one, so later
// leftovers stay for another call.
bool system_another_instance()
{
    std::string folder = system_lock_folder();
    if (folder.empty()) return false;
    DIR *dir = opendir(folder.c_str());
    if (!dir) return false;
    std::string own = "instance-" + std::to_string(getpid());
    bool found = false;
    while (struct dirent *e = readdir(dir)) {
        std::string entry = e->d_name;
        // Accepts only the prefix followed by digits: instance-412 is tested, instance-412.new is
        // skipped. The size test is needed because a bare "instance-" has no wrong character to
        // find. This process's own file must be skipped, since a second descriptor would conflict
        // with our own lock and look like another instance.
        if (entry.compare(0, 9, "instance-") != 0 || entry == own ||
            entry.find_first_not_of("0123456789", 9) != std::string::npos || entry.size() == 9)
            continue;
        std::string path = folder + "/" + entry;
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A shared lock is enough to collide with the exclusive one of a live instance, and two
        // processes scanning at the same moment do not block each other and so do not pass for
        // live instances.
        if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
            // Only EWOULDBLOCK means that somebody holds the lock; after other errors the file is
            // neither counted nor deleted.
            found = found || errno == EWOULDBLOCK;
        } else {
            unlink(path.c_str()); // its instance has ended
        }
        close(fd);
        if (found) break;
    }
    closedir(dir);
    return found;
}

// ---- setters ----

static system_object *system_of(object_header *object)
{
    return reinterpret_cast<system_object *>(object);
}

// Serves both window_x and window_y: it sends the pair from the fields, so the coordinate that was
// not changed keeps its stored value.
static void system_set_window_position(object_header *o)
{
    window_set_position(system_of(o)->window_x, system_of(o)->window_y);
}

static void system_set_window_size(object_header *o)
{
    window_set_size(system_of(o)->window_width, system_of(o)->window_height);
}

static void system_set_window_title(object_header *o)
{
    window_set_title(wstring_chars(system_of(o)->window_title));
}

static void system_set_cursor(object_header *o)
{
    window_set_cursor_shape(system_of(o)->cursor);
}

static void system_set_cursor_visible(object_header *o)
{
    window_show_cursor(system_of(o)->cursor_visible != 0);
}

// Every category but the numeric one: numbers are always read and written
// with a '.' whatever the user's locale.
static void system_set_locale(object_header *o)
{
    // A null string selects the "C" locale. The result of setlocale is not looked at: a name the C
    // library does not know leaves that category as it was, although the field holds the new text.
    const wstring *text = system_of(o)->locale;
    std::string name = text ? wstring_to_utf8(text) : "C";
    static const int categories[] = {LC_COLLATE, LC_CTYPE, LC_MONETARY, LC_TIME, LC_MESSAGES};
    for (int c : categories) setlocale(c, name.c_str());
}

static void system_set_window_state(object_header *o)
{
    window_set_state_property(system_of(o)->window_state);
}

static void system_set_window_mode(object_header *o)
{
    // The property's numbers are the reverse of the window call's: 0 is passed as 1 and 1 as 0.
    // Larger values stay in the field and leave the window alone.
    uint8_t mode = system_of(o)->window_mode;
    if (mode == 0)
        window_set_mode(1);
    else if (mode == 1)
        window_set_mode(0);
}

// ---- methods ----

static void system_native_time()
{
    vm_pop_object();
    vm_push_uint32(vm_clock());
}

// The array kept in the field, made on the first call (and again should a
// script have destroyed it).
static array_object *system_kept_array(array_object **field, bool *made)
{
    *made = false;
    // An array that is still live is returned as it is, with made left false. Callers fill the
    // array only when made is true, so its contents are a snapshot from the first call.
    if (*field && object_is_live(&(*field)->header)) return *field;
    *field = array_new(TYPE_STRING, 1);
    *made = *field != nullptr;
    return *field;
}

static void system_native_devices()
{
    auto *s = object_as<system_object>(vm_pop_object(), SYSTEM_TYPE_ID);
    bool made = false;
    array_object *a = s ? system_kept_array(&s->devices, &made) : nullptr;
    vm_push_object(a ? &a->header : nullptr);
}

static void system_native_window_xy()
{
    // Arguments come off the stack last one first, with the object at the end.
    int32_t y = vm_pop_int32();
    int32_t x = vm_pop_int32();
    auto *s = object_as<system_object>(vm_pop_object(), SYSTEM_TYPE_ID);
    if (!s) return;
    // Both fields are stored directly and the window is moved once, instead of once for each
    // coordinate.
    s->window_x = x;
    s->window_y = y;
    window_set_position(x, y);
}

static void system_native_quit()
{
    vm_pop_object();
    window_request_quit();
}

static void system_native_cursor_clip()
{
    int32_t height = vm_pop_int32();
    int32_t width = vm_pop_int32();
    int32_t y = vm_pop_int32();
    int32_t x = vm_pop_int32();
    vm_pop_object();
    // The arguments have already been popped, so the stack stays balanced when there is no window
    // to clip to.
    if (window_global && window_global->handle) pw_cursor_clip(window_global->handle, x, y, width, height);
}

static void system_native_cursor_clip_restore()
{
    vm_pop_object();
    if (window_global && window_global->handle) pw_cursor_clip_release(window_global->handle);
}

// The family names of the font registry, listed on the first call and kept.
static void system_native_font_families()
{
    auto *s = object_as<system_object>(vm_pop_object(), SYSTEM_TYPE_ID);
    bool made = false;
    array_object *a = s ? system_kept_array(&s->font_families, &made) : nullptr;
    if (a && made) {
        int64_t i = 0;
        for (const std::u16string &name : font_family_names()) {
            void *slot = array_slot_by_index(&a->header, i++, ARRAY_SLOT_CREATE);
            // The index has already moved on, so a name without a usable slot is dropped and the
            // following ones keep their positions. The shared zero slot must not be written.
            if (!slot || slot == array_zero_slot()) continue;
            wstring *text = wstring_from_wide(name.c_str());
            text->refcount = 1;
            // The slot stores the pointer itself, and the count of 1 set above is the slot's
            // reference.
            memcpy(slot, &text, sizeof text);
        }
    }
    vm_push_object(a ? &a->header : nullptr);
}

static void system_native_empty_caches()
{
    vm_pop_object();
}

static void system_native_mac_addresses()
{
    auto *s = object_as<system_object>(vm_pop_object(), SYSTEM_TYPE_ID);
    bool made = false;
    array_object *a = s ? system_kept_array(&s->mac_addresses, &made) : nullptr;
    // made is true only when the array was created, so a is not null inside this block.
    if (made) {
        // As many adapters as a 10,240-byte adapter list holds.
        static const int SYSTEM_MAX_ADAPTERS = 16;
        system_adapter adapters[SYSTEM_MAX_ADAPTERS];
        int n = system_adapters(adapters, SYSTEM_MAX_ADAPTERS);
        for (int i = 0; i < n; i++) {
            wstring *key = wstring_from_utf8(adapters[i].name.c_str());
            // The interface name is the key and the address text the value, so a script looks an
            // address up by name. The key string is needed only for the lookup and is freed at
            // once.
            uint64_t *slot = array_at_key(a->table, key);
            wstring_free(key);
            if (!slot) continue;
            vm_string_unref(reinterpret_cast<wstring *>(uintptr_t(*slot))); // a repeated adapter name
            *slot = reinterpret_cast<uintptr_t>(system_new_string_utf8(adapters[i].address));
        }
    }
    vm_push_object(a ? &a->header : nullptr);
}

static void system_native_reset_scheduler()
{
    // Registered without arguments, so there is no object to pop. It drops the VM's timed queue
    // and the running tweens together.
    vm_timed_queue_clear();
    tween_clear_all();
}

static void system_native_is_online()
{
    vm_push_uint8(system_is_online() ? 1 : 0);
}

static void system_native_is_another_tesmor()
{
    vm_push_uint8(system_another_instance() ? 1 : 0);
}

// ---- registration ----

void system_set_start_facts(const char16_t *executable_path, const char16_t *working_directory,
                            uint64_t publication_id)
{
    // Has to run before register_system_class: the path and unique_id are taken from these values
    // while the object is being created, and a later call does not update them. Null text is kept
    // as empty.
    system_start_executable = executable_path ? executable_path : u"";
    system_start_directory = working_directory ? working_directory : u"";
    system_start_publication_id = publication_id;
    system_start_facts_given = true;
}

// The folder of the program file, else the working directory.
static std::u16string system_program_folder()
{
    std::u16string exe = system_start_executable, folder = system_start_directory;
    if (!system_start_facts_given) {
        exe = to_utf16(spawn_executable_path());
        char buffer[4096];
        folder = getcwd(buffer, sizeof buffer) ? to_utf16(buffer) : u"";
    }
    // "/opt/app/run" gives "/opt/app"; a program path without a slash names no folder, so the
    // working directory is used.
    size_t slash = exe.rfind(u'/');
    return slash != std::u16string::npos ? exe.substr(0, slash) : folder;
}

static uint32_t system_tick_delta()
{
    // Handed to the tween code as a callback; it reports 0 while there is no system object.
    return system_global ? system_global->tick_delta : 0;
}

// A script that destroys a kept array leaves no dangling reference behind
// (the system object itself is never released).
static void system_object_destroyed(object_header *object)
{
    system_object *s = system_global;
    if (!s) return;
    array_object **kept[] = {&s->devices, &s->font_families, &s->mac_addresses};
    // Compares addresses to find which kept array is going away. With the field null again, the
    // next call of that script method creates and fills a new array.
    for (array_object **field : kept)
        if (*field && object == &(*field)->header) *field = nullptr;
}

// The registration-time values: the program's version, the locale, the
// program's folder, the system's name and version, the identifier.
static void system_init(object_header *object)
{
    system_object *s = system_of(object);
    system_set_string_utf8(&s->version, system_version_text());
    // A null second argument only asks for the current locale and changes nothing. The field is
    // written directly, so system_set_locale does not run here.
    const char *locale = setlocale(LC_ALL, nullptr);
    system_set_string_utf8(&s->locale, locale ? locale : "C");
    system_set_string(&s->path, system_program_folder().c_str());
    struct utsname u;
    system_set_string_utf8(&s->os, uname(&u) == 0 ? system_os_text(u.sysname, u.release) : "unknown (0.0.0)");
    s->unique_id = system_start_publication_id;
    s->has_quicktime = uint8_t(quicktime_available());
}

// One row per script property. The offset says where the value lives in system_object, and a null
// setter marks a property with no follow-up action here.
struct system_property_row {
    const char *name;
    int32_t offset;
    int32_t type;
    setter_callback setter;
    uint64_t default_value; // numbers only; string fields start null
    bool transient;
};

static const wstring *system_hook_document_folder()
{
    return system_global ? system_global->path_doc : nullptr;
}

static const wstring *system_hook_personal_folder()
{
    return system_global ? system_global->path_personal : nullptr;
}

// Prefers the text stored in the object and builds it afresh while there is no object or the field
// is null.
static std::string system_hook_version_text()
{
    return system_global && system_global->version ? wstring_to_utf8(system_global->version)
                                                   : system_version_text();
}

static const wstring *system_hook_default_font()
{
    return system_global ? system_global->default_font : nullptr;
}

static const runtime_hooks system_runtime_hooks = {system_hook_document_folder, system_hook_personal_folder,
                                                   system_hook_version_text, system_hook_default_font};

// Can be called without registering the class, because each hook copes with a null system_global.
void system_install_runtime_hooks()
{
    runtime_set_hooks(&system_runtime_hooks);
}

// The order matters: the class exists before its properties and methods are added, and the object
// is created only after both, so that it starts from the complete description.
void register_system_class()
{
    system_install_runtime_hooks();
    const int32_t T = SYSTEM_TYPE_ID, I = TYPE_INT32, S = TYPE_STRING, B = TYPE_BOOL, C = TYPE_COLOR,
                  U8 = TYPE_UINT8;
    register_class_hidden(T, int32_t(sizeof(system_object)), atom_intern_name("system"), system_init);
    set_parent_class(T, TYPE_OBJECT);

#define SYSTEM_OFFSET(field) int32_t(offsetof(system_object, field))
    // The color and colour spellings share one offset, so they are two names for the same field
    // and must keep the same type, setter and default.
    const system_property_row properties[] = {
        {"version", SYSTEM_OFFSET(version), S, nullptr, 0, true},
        {"window_x", SYSTEM_OFFSET(window_x), I, system_set_window_position, 0, false},
        {"window_y", SYSTEM_OFFSET(window_y), I, system_set_window_position, 0, false},
        {"window_width", SYSTEM_OFFSET(window_width), I, system_set_window_size, 800, false},
        {"window_height", SYSTEM_OFFSET(window_height), I, system_set_window_size, 600, false},
        {"window_title", SYSTEM_OFFSET(window_title), S, system_set_window_title, 0, false},
        {"window_color", SYSTEM_OFFSET(window_color), C, system_set_window_color, 0xFFFFFFFFu, false},
        {"window_colour", SYSTEM_OFFSET(window_color), C, system_set_window_color, 0xFFFFFFFFu, false},
        {"show_frames_per_second", SYSTEM_OFFSET(show_frames_per_second), B, nullptr, 0, false},
        {"show_bounding_rectangle", SYSTEM_OFFSET(show_bounding_rectangle), B, nullptr, 0, false},
        {"show_wireframe", SYSTEM_OFFSET(show_wireframe), B, nullptr, 0, false},
        {"show_normals", SYSTEM_OFFSET(show_normals), B, nullptr, 0, false},
        {"show_skeleton", SYSTEM_OFFSET(show_skeleton), B, nullptr, 0, false},
        {"show_lights", SYSTEM_OFFSET(show_lights), B, nullptr, 0, false},
        {"show_splash", SYSTEM_OFFSET(show_splash), B, nullptr, 1, false},
        {"show_progress_bar", SYSTEM_OFFSET(show_progress_bar), B, nullptr, 1, false},
        {"progress_bar_x", SYSTEM_OFFSET(progress_bar_x), I, nullptr, 20, false},
        {"progress_bar_y", SYSTEM_OFFSET(progress_bar_y), I, nullptr, 20, false},
        {"debug_color", SYSTEM_OFFSET(debug_color), C, nullptr, 0x4682B4FFu, false},
        {"debug_colour", SYSTEM_OFFSET(debug_color), C, nullptr, 0x4682B4FFu, false},
        {"is_tablet", SYSTEM_OFFSET(is_tablet), B, nullptr, 0, true},
        {"ink_support", SYSTEM_OFFSET(ink_support), B, nullptr, 0, true},
        {"cursor", SYSTEM_OFFSET(cursor), U8, system_set_cursor, 1, false},
        {"cursor_visible", SYSTEM_OFFSET(cursor_visible), B, system_set_cursor_visible, 1, false},
        {"cursor_x", SYSTEM_OFFSET(cursor_x), I, nullptr, 0, true},
        {"cursor_y", SYSTEM_OFFSET(cursor_y), I, nullptr, 0, true},
        {"syscursor_x", SYSTEM_OFFSET(syscursor_x), I, nullptr, 0, true},
        {"syscursor_y", SYSTEM_OFFSET(syscursor_y), I, nullptr, 0, true},
        {"locale", SYSTEM_OFFSET(locale), S, system_set_locale, 0, false},
        {"fullscreen", SYSTEM_OFFSET(fullscreen), B, nullptr, 0, true},
        {"window_state", SYSTEM_OFFSET(window_state), U8, system_set_window_state, 0, false},
        {"window_mode", SYSTEM_OFFSET(window_mode), U8, system_set_window_mode, 0, false},
        {"path", SYSTEM_OFFSET(path), S, nullptr, 0, false},
        {"path_personal", SYSTEM_OFFSET(path_personal), S, nullptr, 0, false},
        {"path_doc", SYSTEM_OFFSET(path_doc), S, nullptr, 0, false},
        {"name", SYSTEM_OFFSET(name), S, nullptr, 0, true},
        {"desktop_width", SYSTEM_OFFSET(desktop_width), I, nullptr, 0, true},
        {"desktop_height", SYSTEM_OFFSET(desktop_height), I, nullptr, 0, true},
        {"unique_id", SYSTEM_OFFSET(unique_id), TYPE_UINT64, nullptr, system_start_publication_id, true},
        {"default_font", SYSTEM_OFFSET(default_font), S, nullptr, 0, false},
        {"os", SYSTEM_OFFSET(os), S, nullptr, 0, true},
        {"has_quicktime", SYSTEM_OFFSET(has_quicktime), B, nullptr, 0, true},
    };
#undef SYSTEM_OFFSET
    for (const system_property_row &p : properties) {
        if (p.transient)
            register_transient_property(p.name, T, p.offset, p.type, p.setter, p.default_value);
        else
            register_property(p.name, T, p.offset, p.type, p.setter, p.default_value);
    }

    // After the function come the result count, the result type if there is one, the argument
    // count and the argument types. They must agree with what the native pops and pushes:
    // window_xy declares no result and three arguments, and pops y, x and the object.
    register_method("time", system_native_time, 1, TYPE_UINT32, 1, T);
    register_method("devices", system_native_devices, 1, type_make_array(S, 1), 1, T);
    register_method("window_xy", system_native_window_xy, 0, 3, T, I, I);
    register_method("quit", system_native_quit, 0, 1, T);
    register_method("cursor_clip", system_native_cursor_clip, 0, 5, T, I, I, I, I);
    register_method("cursor_clip_restore", system_native_cursor_clip_restore, 0, 1, T);
    register_method("font_families", system_native_font_families, 1, type_make_array(S, 1), 1, T);
    register_method("empty_caches", system_native_empty_caches, 0, 1, T);
    register_method("mac_addresses", system_native_mac_addresses, 1, type_make_array(S, 1), 1, T);
    register_method("reset_scheduler", system_native_reset_scheduler, 0, 0);
    register_method("is_online", system_native_is_online, 1, TYPE_UINT8, 0);
    register_method("is_another_tesmor", system_native_is_another_tesmor, 1, TYPE_UINT8, 0);

    tween_tick_delta_hook = system_tick_delta;
    auto *s = reinterpret_cast<system_object *>(object_create(T));
    // If creation fails, system_global stays null and the hooks fall back to null or to the
    // built-in version text.
    if (!s) return;
    s->header.name = atom_intern_name("system");
    system_global = s;
    // The root of the tree and of every frame: a script cannot destroy it.
    object_keep(&s->header);
    // Limited to arrays, since the three kept fields are the only references this hook has to
    // clear.
    object_add_destroy_hook_for(TYPE_ARRAY, system_object_destroyed); // the kept ARRAYs
}
