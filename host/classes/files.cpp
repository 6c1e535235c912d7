// Files, folders, program starts and file dialogs; the classes `file` and
// `directory`.
#include "host/classes/files.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/library/datetime.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "host/window.h"
#include "platform/file_replace.h"
#include "platform/spawn.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tre/tre.h>
#include <unistd.h>

static const size_t FILES_COPY_PIECE = 2048;
static const size_t FILES_DIALOG_LIMIT = 1024;

// ---- text ----

static std::string files_forward_slashes(std::string path)
{
    // Working byte by byte is correct for UTF-8, since a backslash byte never occurs inside a
    // multi-byte character.
    for (char &c : path)
        if (c == '\\') c = '/';
    return path;
}

// ---- times and folders ----

bool file_mtime_narrow(const char *path, int64_t *datetime)
{
    // A null `datetime` turns this into a plain existence test. On failure the target is left
    // unwritten.
    struct stat st;
    if (!path || stat(path, &st) != 0) return false;
    if (datetime) *datetime = time64_to_datetime(int64_t(st.st_mtime));
    return true;
}

bool file_mtime(const char16_t *path, int64_t *datetime)
{
    return file_mtime_narrow(to_utf8(path).c_str(), datetime);
}

int64_t file_time(const char16_t *path)
{
    // Left unset on purpose: file_mtime fills it before it returns true, and on false it is not
    // read.
    int64_t value;
    return file_mtime(path, &value) ? value : -1;
}

// Creates each parent in turn, then the folder itself. For "/a/b/c" the loop makes "/a" and
// "/a/b", and the last call makes "/a/b/c"; the search starts at 1 to pass over a leading slash.
// Failures in the loop are ignored, because a parent usually exists already. Only the last mkdir
// decides the result, so a folder that was there before gives -1.
static int32_t files_make_dirs(const std::string &path)
{
    if (path.empty()) return -1;
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0777);
    return mkdir(path.c_str(), 0777) == 0 ? 0 : -1;
}

int32_t make_dirs(const char16_t *path)
{
    // Takes the path as it is; backslashes are turned into slashes only on the io_dir_make route.
    return files_make_dirs(to_utf8(path));
}

// ---- listing ----

std::vector<std::u16string> directory_list(const char16_t *path, bool directories)
{
    std::vector<std::u16string> names;
    std::string pattern = to_utf8(path);
    if (pattern.empty()) return names;
    // A pattern without a slash refers to the working folder. It gets that folder put in front, so
    // the split below always finds a slash.
    if (pattern.find('/') == std::string::npos) {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return names;
        pattern = std::string(cwd) + "/" + pattern;
    }
    // The text behind the last slash is a regular expression, not a wildcard, and is tied to the
    // end of the name only. "/data/b\.txt" searches "/data" with "b\.txt$", which matches "b.txt"
    // and also "ab.txt". "/data/" leaves just "$", which matches every name.
    pattern += "$";
    size_t slash = pattern.rfind('/');
    std::string folder = slash == 0 ? "/" : pattern.substr(0, slash);
    std::string expression = pattern.substr(slash + 1);
    regex_t re;
    if (tre_regcomp(&re, expression.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0) return names;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *entry = readdir(d)) {
            // Drops "." and ".." and with them all hidden entries.
            if (entry->d_name[0] == '.') continue;
            struct stat st;
            // The first call follows a symbolic link, so a link to a folder is listed as a folder.
            // If its target is gone, the second call looks at the link itself, which then counts
            // as a file.
            if (fstatat(dirfd(d), entry->d_name, &st, 0) != 0 &&
                fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(st.st_mode) != directories) continue;
            if (tre_regexec(&re, entry->d_name, 0, nullptr, 0) == 0) names.push_back(to_utf16(entry->d_name));
        }
        closedir(d);
    }
    tre_regfree(&re);
    return names;
}

// ---- the io_ functions ----

int32_t io_dir_make(const char16_t *path)
{
    // The result is not passed on: scripts get 0 whether the folder was made, was there already or
    // could not be made.
    files_make_dirs(files_forward_slashes(to_utf8(path)));
    return 0;
}

// An empty folder goes too, so scripts can take away the folders they made;
// a folder that still holds anything stays.
int32_t io_files_delete(const char16_t *path)
{
    std::string name = to_utf8(path);
    if (name.empty()) return -1;
    if (unlink(name.c_str()) == 0) return 0;
    struct stat st;
    // lstat does not follow links, so only a real folder reaches rmdir, and rmdir itself refuses
    // one that is not empty.
    if (lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && rmdir(name.c_str()) == 0) return 0;
    return -1;
}

static void files_make_parent(const std::string &path)
{
    size_t slash = path.rfind('/');
    // A bare name and a path directly under the root have no parent to make.
    if (slash != std::string::npos && slash > 0) files_make_dirs(path.substr(0, slash));
}

int32_t io_files_copy(const char16_t *source, const char16_t *destination)
{
    std::string from = files_forward_slashes(to_utf8(source));
    std::string to = files_forward_slashes(to_utf8(destination));
    files_make_parent(from);
    files_make_parent(to);
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    // A copy onto the source itself has nothing to do.
    struct stat a, b;
    // Compared by device and inode, not by text, so another spelling, a symbolic link or a hard
    // link to the source is recognised too. This has to come before the replacement is begun.
    if (fstat(in, &a) == 0 && stat(to.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        close(in);
        return 0;
    }
    // The copy replaces the destination only once whole.
    file_replace out;
    if (!file_replace_begin(&out, to.c_str())) {
        close(in);
        return -1;
    }
    // A read error must be told apart from the end of the file, as both end the loop; the flag is
    // handed to file_replace_end so that a partly read source is not taken for a whole copy. A
    // read interrupted by a signal is simply repeated.
    bool read_ok = true;
    char piece[FILES_COPY_PIECE];
    for (;;) {
        ssize_t n = read(in, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read_ok = false;
        if (n <= 0 || !file_replace_write(&out, piece, size_t(n))) break;
    }
    close(in);
    return file_replace_end(&out, read_ok);
}

static bool files_starts_with(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

int32_t io_execute(const char16_t *target, const char16_t *parameters, int32_t show_mode)
{
    // The target is either one of three fixed names, started from paths derived from the running
    // program, or an address with one of three prefixes. Anything else starts nothing, and the
    // result is 0 in every case.
    std::string what = to_utf8(target);
    std::vector<std::string> args = spawn_split_arguments(to_utf8(parameters));
    std::string folder = spawn_executable_folder();
    if (what == "audio_converter") {
        if (!folder.empty()) spawn_program(folder + "/converters/audio.exe", args);
    } else if (what == "video_converter") {
        if (!folder.empty()) spawn_program(folder + "/converters/vcx.exe", args);
    } else if (what == "tesmor") {
        std::string self = spawn_executable_path();
        if (!self.empty()) spawn_program(self, args);
    } else if (files_starts_with(what, "http://") || files_starts_with(what, "https://") ||
               files_starts_with(what, "mailto:")) {
        bool plain = true;
        // Addresses with control characters are not opened. The unsigned type matters: as signed
        // char, the bytes of non-ASCII UTF-8 text would be negative, fail the comparison with 0x20
        // and be refused too.
        for (unsigned char c : what) plain = plain && c >= 0x20 && c != 0x7F;
        if (plain) spawn_open_url(what);
    }
    return 0;
}

int32_t io_file_info(const char16_t *path, int32_t what)
{
    std::string name = to_utf8(path);
    struct stat st;
    // A file that cannot be examined gives 0, the same answer as an unknown `what`.
    if (stat(name.c_str(), &st) != 0) return 0;
    switch (what) {
        case 1: return int32_t(st.st_atime);
        case 2: {
            struct statx sx;
            // The creation time comes from statx, whose mask says whether the file system supplied
            // it. If not, the time of the last status change is used in its place.
            if (statx(AT_FDCWD, name.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
                return int32_t(sx.stx_btime.tv_sec);
            return int32_t(st.st_ctime);
        }
        case 3: return int32_t(st.st_mtime);
        case 4: return int32_t(st.st_size);
        case 5: return int32_t(st.st_dev);
        default: return 0;
    }
}

int32_t io_file_exists(const char16_t *path)
{
    struct stat st;
    // stat follows links, so a link whose target is gone counts as not existing.
    return stat(to_utf8(path).c_str(), &st) == 0 ? 1 : 0;
}

// ---- dialogs ----

std::u16string file_dialog(bool save, const char16_t *title, const char16_t *initial,
                           const std::u16string &filter)
{
    const char *x = getenv("DISPLAY");
    const char *wayland = getenv("WAYLAND_DISPLAY");
    // Without a display no dialog can appear; the empty text returned is the same one a cancelled
    // dialog gives.
    if ((!x || !*x) && (!wayland || !*wayland)) return std::u16string();
    std::string zenity = spawn_find_program("zenity");
    if (zenity.empty()) return std::u16string();

    std::vector<std::string> args = {"--file-selection", "--title=" + to_utf8(title)};
    std::string start = files_forward_slashes(to_utf8(initial));
    struct stat st;
    // The final slash makes zenity open inside the folder; without it the folder would be taken as
    // the entry to select in its parent.
    if (!start.empty() && start.back() != '/' && stat(start.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        start += '/';
    if (!start.empty()) args.push_back("--filename=" + start);
    if (save) {
        args.push_back("--save");
        args.push_back("--confirm-overwrite");
    }
    // Pairs of description and pattern list, each text ended by a zero.
    std::vector<std::string> parts;
    // A filter of "Text\0*.txt;*.md\0" is cut into "Text" and "*.txt;*.md", which become the
    // argument "--file-filter=Text | *.txt *.md".
    size_t begin = 0;
    for (size_t i = 0; i < filter.size(); i++) {
        if (filter[i] != u'\0') continue;
        parts.push_back(to_utf8(std::u16string_view(filter.data() + begin, i - begin)));
        begin = i + 1;
    }
    // A last text without its closing zero still counts.
    if (begin < filter.size()) parts.push_back(to_utf8(std::u16string_view(filter).substr(begin)));
    // Goes by pairs, so a description without patterns at the end is left out. A pair of two empty
    // texts ends the list early.
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].empty() && parts[i + 1].empty()) break;
        std::string patterns = parts[i + 1];
        for (char &c : patterns)
            if (c == ';') c = ' ';
        args.push_back("--file-filter=" + parts[i] + " | " + patterns);
    }

    // The cursor is shown only while the dialog runs and hidden again before the status is tested,
    // so the cancelled path restores it as well.
    window_show_cursor(true);
    std::string chosen;
    int status = spawn_capture(zenity, args, &chosen);
    window_show_cursor(false);
    if (status != 0) return std::u16string();
    while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
    std::u16string result = to_utf16(files_forward_slashes(chosen));
    // The limit counts UTF-16 units; a longer path is cut, not refused.
    if (result.size() > FILES_DIALOG_LIMIT) result.resize(FILES_DIALOG_LIMIT);
    return result;
}

// ---- natives ----

static std::u16string files_text(const wstring *s)
{
    return std::u16string(wstring_chars(s), size_t(wstring_length(s)));
}

static void files_push_text(const std::u16string &text)
{
    // Nothing else holds it: the popping code's hold is its reference.
    vm_push_string(wstring_append_wide_n(wstring_new(), text.data(), int32_t(text.size())));
}

static void files_push_names(const std::vector<std::u16string> &names)
{
    array_object *array = array_new(TYPE_STRING, 1);
    if (array) {
        for (size_t i = 0; i < names.size(); i++) {
            wstring *s = wstring_append_wide_n(wstring_new(), names[i].data(), int32_t(names[i].size()));
            if (s) array_store_string(array->table, int64_t(i), s);
        }
    }
    // Pushed even when the array could not be made, as null, because the method is declared with
    // one result.
    vm_push_object(array ? &array->header : nullptr);
}

static void files_list_native(bool directories)
{
    auto *d = object_as<directory_object>(vm_pop_object(), DIRECTORY_TYPE_ID);
    // With no directory object the path stays empty, and directory_list answers an empty path with
    // an empty list.
    std::u16string path = d ? files_text(d->path) : std::u16string();
    files_push_names(directory_list(path.c_str(), directories));
}

static void files_native_get_files()
{
    files_list_native(false);
}
static void files_native_get_directories()
{
    files_list_native(true);
}

// Pops n strings (the last argument first) into texts, releasing them.
static void files_pop_texts(std::u16string *texts, int n)
{
    // Filling from the back restores the script's order: with n = 3 the first pop is the third
    // argument and goes to texts[2].
    for (int i = n - 1; i >= 0; i--) {
        vm_string_arg s = vm_pop_string();
        texts[i] = files_text(s);
    }
}

static void files_native_dialog(bool save)
{
    std::u16string t[3];
    files_pop_texts(t, 3);
    // The filter is passed as a whole string and not through c_str(), because it has zeros inside
    // and would otherwise end at the first one.
    files_push_text(file_dialog(save, t[0].c_str(), t[1].c_str(), t[2]));
}

static void files_native_open_dialog()
{
    files_native_dialog(false);
}
static void files_native_save_as_dialog()
{
    files_native_dialog(true);
}

static void files_native_dir_make()
{
    std::u16string t[1];
    files_pop_texts(t, 1);
    vm_push_int32(io_dir_make(t[0].c_str()));
}

static void files_native_dir_copy()
{
    std::u16string t[4];
    files_pop_texts(t, 4);
    vm_push_int32(0);
}

static void files_native_files_delete()
{
    std::u16string t[1];
    files_pop_texts(t, 1);
    vm_push_int32(io_files_delete(t[0].c_str()));
}

static void files_native_files_copy()
{
    std::u16string t[2];
    files_pop_texts(t, 2);
    vm_push_int32(io_files_copy(t[0].c_str(), t[1].c_str()));
}

static void files_native_execute()
{
    // The number is the last argument and so lies on top of the stack; it has to be popped before
    // the two strings.
    int32_t show = vm_pop_int32();
    std::u16string t[2];
    files_pop_texts(t, 2);
    vm_push_int32(io_execute(t[0].c_str(), t[1].c_str(), show));
}

static void files_native_file_info()
{
    int32_t what = vm_pop_int32();
    std::u16string t[1];
    files_pop_texts(t, 1);
    vm_push_int32(io_file_info(t[0].c_str(), what));
}

static void files_native_file_exists()
{
    std::u16string t[1];
    files_pop_texts(t, 1);
    vm_push_int32(io_file_exists(t[0].c_str()));
}

void files_register_classes()
{
    const int32_t F = FILE_TYPE_ID, D = DIRECTORY_TYPE_ID, S = TYPE_STRING, I = TYPE_INT32;
    register_class(F, int32_t(sizeof(file_object)), atom_intern_name("file"), nullptr);
    set_parent_class(F, TYPE_OBJECT);
    register_property("filename", F, int32_t(offsetof(file_object, filename)), S, nullptr, nullptr);

    register_class(D, int32_t(sizeof(directory_object)), atom_intern_name("directory"), nullptr);
    set_parent_class(D, TYPE_OBJECT);
    register_property("path", D, int32_t(offsetof(directory_object, path)), S, nullptr, nullptr);
    register_method("get_files", files_native_get_files, 1, type_make_array(S, 1), 1, D);
    register_method("get_directories", files_native_get_directories, 1, type_make_array(S, 1), 1, D);

    // Unlike the two methods above, these list no D among their arguments: they are called without
    // an object, and their natives pop only strings and numbers.
    register_method("open_dialog", files_native_open_dialog, 1, S, 3, S, S, S);
    register_method("save_as_dialog", files_native_save_as_dialog, 1, S, 3, S, S, S);
    register_method("io_dir_make", files_native_dir_make, 1, I, 1, S);
    register_method("io_dir_copy", files_native_dir_copy, 1, I, 4, S, S, S, S);
    register_method("io_files_delete", files_native_files_delete, 1, I, 1, S);
    register_method("io_files_copy", files_native_files_copy, 1, I, 2, S, S);
    register_method("io_execute", files_native_execute, 1, I, 3, S, S, I);
    register_method("io_file_info", files_native_file_info, 1, I, 2, S, I);
    register_method("io_file_exists", files_native_file_exists, 1, I, 1, S);
}
