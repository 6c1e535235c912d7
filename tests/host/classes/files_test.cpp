#include "host/classes/files.h"

#include "app/classes.h"
#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/library/datetime.h"
#include "engine/machine/object.h"
#include "engine/machine/vm.h"
#include "platform/spawn.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::u16string u(const std::string &s)
{
    return std::u16string(s.begin(), s.end());
}

std::string narrow(const std::u16string &s)
{
    return std::string(s.begin(), s.end());
}

std::vector<std::string> sorted(const std::vector<std::u16string> &names)
{
    std::vector<std::string> out;
    for (const std::u16string &n : names) out.push_back(narrow(n));
    std::sort(out.begin(), out.end());
    return out;
}

void remove_tree(const std::string &path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::vector<std::vector<std::string>> started;
int record_start(const std::vector<std::string> &argv)
{
    started.push_back(argv);
    return 0;
}

struct files_test : testing::Test {
    std::string dir;
    char saved_cwd[PATH_MAX];

    void SetUp() override
    {
        ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
        std::string base = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
        std::string templ = base + "/files_test_XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        started.clear();
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(saved_cwd), 0);
        spawn_set_runner(nullptr);
        remove_tree(dir);
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }
};

} // namespace

// ---- listing ----

TEST_F(files_test, listing_files_and_folders_by_pattern)
{
    for (const char *name : {"a.txt", "B.TXT", "c.txt.bak", ".hidden.txt", "notes.md"})
        write_file(at(name), "x");
    mkdir(at("sub").c_str(), 0755);
    mkdir(at("Folder.txt").c_str(), 0755);
    mkdir(at(".git").c_str(), 0755);
    ASSERT_EQ(symlink(at("a.txt").c_str(), at("link.txt").c_str()), 0);

    struct row {
        std::string path;
        bool directories;
        std::vector<std::string> expected;
    } rows[] = {
        {dir + "/.*\\.txt", false, {"B.TXT", "a.txt", "link.txt"}},
        {dir + "/.*\\.TXT", false, {"B.TXT", "a.txt", "link.txt"}},
        {dir + "/", false, {"B.TXT", "a.txt", "c.txt.bak", "link.txt", "notes.md"}},
        {dir + "/.*", true, {"Folder.txt", "sub"}},
        {dir + "/.*\\.txt", true, {"Folder.txt"}},
        {dir + "/(a|notes)\\..*", false, {"a.txt", "notes.md"}},
        {dir + "/x", false, {}},
        {dir + "/(", false, {}},
        {dir + "/missing/.*", false, {}},
        {"", false, {}},
    };
    for (const row &r : rows)
        EXPECT_EQ(sorted(directory_list(u(r.path).c_str(), r.directories)), r.expected) << r.path;

    // Without '/', the pattern applies to the working directory.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(sorted(directory_list(u".*\\.txt", false)),
              (std::vector<std::string>{"B.TXT", "a.txt", "link.txt"}));
    EXPECT_EQ(sorted(directory_list(u"s.*", true)), std::vector<std::string>{"sub"});
}

// ---- times, sizes, existence ----

TEST_F(files_test, times_sizes_and_existence)
{
    std::string path = at("timed.bin");
    write_file(path, std::string(1234, 'z'));
    const time_t modified = 1600000000, accessed = 1500000000;
    struct timespec times[2] = {{accessed, 0}, {modified, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    int64_t value = 0;
    EXPECT_TRUE(file_mtime_narrow(path.c_str(), &value));
    EXPECT_EQ(value, time64_to_datetime(modified));
    value = 0;
    EXPECT_TRUE(file_mtime(u(path).c_str(), &value));
    EXPECT_EQ(value, time64_to_datetime(modified));
    EXPECT_EQ(file_time(u(path).c_str()), time64_to_datetime(modified));
    EXPECT_FALSE(file_mtime_narrow(at("none").c_str(), &value));
    EXPECT_EQ(file_time(u(at("none")).c_str()), -1);

    struct row {
        int32_t what;
        int32_t expected;
    } rows[] = {{1, int32_t(accessed)}, {3, int32_t(modified)}, {4, 1234}, {0, 0}, {6, 0}, {-1, 0}};
    for (const row &r : rows) EXPECT_EQ(io_file_info(u(path).c_str(), r.what), r.expected) << r.what;
    EXPECT_GT(io_file_info(u(path).c_str(), 2), 0);
    EXPECT_EQ(io_file_info(u(at("none")).c_str(), 4), 0);
    EXPECT_EQ(io_file_exists(u(path).c_str()), 1);
    EXPECT_EQ(io_file_exists(u(dir).c_str()), 1);
    EXPECT_EQ(io_file_exists(u(at("none")).c_str()), 0);
}

// ---- copy, delete, folders ----

TEST_F(files_test, copy_creates_folders_and_copies_in_pieces)
{
    std::string content;
    for (int i = 0; i < 5000; i++) content.push_back(char(i * 31 + 7));
    write_file(at("source.bin"), content);
    EXPECT_EQ(io_files_copy(u(at("source.bin")).c_str(), u(at("x/y/z/copy.bin")).c_str()), 0);
    EXPECT_EQ(read_file(at("x/y/z/copy.bin")), content);
    // Back slashes are separators too; an existing destination is replaced.
    write_file(at("x/old.bin"), "older and longer than the new content");
    std::string back = dir + "\\x\\old.bin";
    EXPECT_EQ(io_files_copy(u(at("x/y/z/copy.bin")).c_str(), u(back).c_str()), 0);
    EXPECT_EQ(read_file(at("x/old.bin")), content);
    // Onto itself: unchanged.
    EXPECT_EQ(io_files_copy(u(at("source.bin")).c_str(), u(at("./source.bin")).c_str()), 0);
    EXPECT_EQ(read_file(at("source.bin")), content);

    EXPECT_EQ(io_files_copy(u(at("none.bin")).c_str(), u(at("never.bin")).c_str()), -1);
    EXPECT_EQ(read_file(at("never.bin")), "(missing)");
    mkdir(at("a_folder").c_str(), 0755);
    EXPECT_EQ(io_files_copy(u(at("source.bin")).c_str(), u(at("a_folder")).c_str()), -1);
}

TEST_F(files_test, delete_and_make_folders)
{
    write_file(at("gone.txt"), "x");
    EXPECT_EQ(io_files_delete(u(at("gone.txt")).c_str()), 0);
    EXPECT_EQ(io_file_exists(u(at("gone.txt")).c_str()), 0);
    EXPECT_EQ(io_files_delete(u(at("gone.txt")).c_str()), -1);
    // A folder goes only once it is empty.
    mkdir(at("folder").c_str(), 0755);
    write_file(at("folder/inside.txt"), "y");
    EXPECT_EQ(io_files_delete(u(at("folder")).c_str()), -1);
    EXPECT_EQ(read_file(at("folder/inside.txt")), "y");
    EXPECT_EQ(io_files_delete(u(at("folder/inside.txt")).c_str()), 0);
    EXPECT_EQ(io_files_delete(u(at("folder")).c_str()), 0);
    EXPECT_EQ(io_file_exists(u(at("folder")).c_str()), 0);
    EXPECT_EQ(io_files_delete(u""), -1);

    EXPECT_EQ(make_dirs(u(at("p/q/r")).c_str()), 0);
    struct stat st;
    EXPECT_EQ(stat(at("p/q/r").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(make_dirs(u(at("p/q/r")).c_str()), -1); // the last one exists
    EXPECT_EQ(make_dirs(u(at("p/q/s")).c_str()), 0);
    EXPECT_EQ(io_dir_make(u(dir + "\\m\\n").c_str()), 0);
    EXPECT_EQ(stat(at("m/n").c_str(), &st), 0);
    EXPECT_EQ(io_dir_make(u(dir + "/m/n").c_str()), 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(make_dirs(u"rel/ative"), 0);
    EXPECT_EQ(stat(at("rel/ative").c_str(), &st), 0);
}

// ---- starting programs ----

TEST_F(files_test, execute_starts_only_the_listed_targets_by_argument_vector)
{
    spawn_set_runner(record_start);
    std::string folder = spawn_executable_folder();
    ASSERT_FALSE(folder.empty());
    // A converter planted in the working folder is never the one started.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    mkdir("converters", 0755);
    write_file("converters/audio.exe", "#!/bin/sh\n");

    struct row {
        std::string target, parameters;
        std::vector<std::string> argv; // empty: nothing started
    } rows[] = {
        {"audio_converter",
         "-i \"my file.wav\" -o out.ogg",
         {folder + "/converters/audio.exe", "-i", "my file.wav", "-o", "out.ogg"}},
        {"video_converter", "a;rm -rf x", {folder + "/converters/vcx.exe", "a;rm", "-rf", "x"}},
        {"tesmor", "$(id) `id`", {spawn_executable_path(), "$(id)", "`id`"}},
        {"https://example.invalid/a?b=1&c=2", "ignored", {"", "https://example.invalid/a?b=1&c=2"}},
        {"http://example.invalid/", "", {"", "http://example.invalid/"}},
        {"mailto:someone@example.invalid", "", {"", "mailto:someone@example.invalid"}},
        {"mailto://someone@example.invalid", "", {"", "mailto://someone@example.invalid"}},
        {"http://example.invalid/\n--help", "", {}},
        {"HTTP://example.invalid/", "", {}},
        {"ftp://example.invalid/", "", {}},
        {"file:///etc/passwd", "", {}},
        {"notepad", "x", {}},
        {"", "", {}},
    };
    for (const row &r : rows) {
        started.clear();
        EXPECT_EQ(io_execute(u(r.target).c_str(), u(r.parameters).c_str(), 1), 0) << r.target;
        if (r.argv.empty()) {
            EXPECT_TRUE(started.empty()) << r.target;
            continue;
        }
        ASSERT_EQ(started.size(), 1u) << r.target;
        std::vector<std::string> argv = started[0];
        if (r.argv[0].empty()) { // the URL opener, wherever it is installed
            EXPECT_NE(argv[0].find("xdg-open"), std::string::npos);
            argv[0] = "";
        }
        EXPECT_EQ(argv, r.argv) << r.target;
    }
}

TEST(spawn, arguments_split_like_a_command_line)
{
    struct row {
        std::string text;
        std::vector<std::string> args;
    } rows[] = {
        {"", {}},
        {"   ", {}},
        {"a b  c", {"a", "b", "c"}},
        {"\"two words\" x", {"two words", "x"}},
        {"say \"a \"\"quoted\"\" word\"", {"say", "a \"quoted\" word"}},
        {"back\\\"slash", {"back\"slash"}},
        {"C:\\path\\file.wav", {"C:\\path\\file.wav"}},
        {"\"\"", {""}},
        {"a\"b c\"d", {"ab cd"}},
    };
    for (const row &r : rows) EXPECT_EQ(spawn_split_arguments(r.text), r.args) << r.text;
}

TEST(spawn, programs_run_without_a_shell_and_only_from_absolute_paths)
{
    std::string echo = spawn_find_program("echo");
    ASSERT_FALSE(echo.empty());
    EXPECT_EQ(echo[0], '/');
    std::string out;
    EXPECT_EQ(spawn_capture(echo, {"a  b", "$HOME", ";", "`id`"}, &out), 0);
    EXPECT_EQ(out, "a  b $HOME ; `id`\n");
    EXPECT_EQ(spawn_capture("echo", {"x"}, &out), -1);
    EXPECT_EQ(spawn_program("relative/program", {}), -1);
    EXPECT_EQ(spawn_find_program("no-such-program-here"), "");
    EXPECT_EQ(spawn_find_program("../echo"), "");

    // A relative PATH entry (such as the current folder) is never searched.
    std::string saved = getenv("PATH");
    char templ[] = "/tmp/spawn_test_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    std::string planted = std::string(templ) + "/planted-tool";
    write_file(planted, "#!/bin/sh\n");
    chmod(planted.c_str(), 0755);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(templ), 0);
    setenv("PATH", (".:" + saved).c_str(), 1);
    EXPECT_EQ(spawn_find_program("planted-tool"), "");
    setenv("PATH", (std::string(templ) + ":" + saved).c_str(), 1);
    EXPECT_EQ(spawn_find_program("planted-tool"), planted);
    setenv("PATH", saved.c_str(), 1);
    ASSERT_EQ(chdir(cwd), 0);
    unlink(planted.c_str());
    rmdir(templ);
}

// ---- dialogs ----

TEST(files_dialog, without_a_display_the_dialog_is_cancelled)
{
    const char *display = getenv("DISPLAY");
    std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::u16string filter = u"Text files";
    filter.push_back(0);
    filter += u"*.txt;*.md";
    filter.push_back(0);
    EXPECT_EQ(file_dialog(false, u"Open", u"/tmp", filter), u"");
    EXPECT_EQ(file_dialog(true, u"Save", u"/tmp/new.txt", u""), u"");
    if (display) setenv("DISPLAY", saved.c_str(), 1);
}

// ---- the script classes through their natives ----

struct files_classes : files_test {
    static void SetUpTestSuite() { register_all_classes(); }

    static native_function native(const char *name, int32_t type)
    {
        method_descriptor *m = find_method(atom_intern_name(name), type);
        return m ? m->native : nullptr;
    }
    static wstring *script_string(const std::string &s)
    {
        wstring *w = wstring_from_utf8(s.c_str());
        w->refcount = 1;
        return w;
    }
};

TEST_F(files_classes, directory_methods_answer_arrays_of_names)
{
    write_file(at("one.txt"), "1");
    write_file(at("two.TXT"), "2");
    write_file(at("three.md"), "3");
    mkdir(at("inner").c_str(), 0755);
    ASSERT_NE(find_class(DIRECTORY_TYPE_ID), nullptr);
    ASSERT_NE(find_class(FILE_TYPE_ID), nullptr);
    EXPECT_NE(find_property(atom_intern_name("filename"), FILE_TYPE_ID), nullptr);

    auto *d = reinterpret_cast<directory_object *>(object_create(DIRECTORY_TYPE_ID));
    ASSERT_NE(d, nullptr);
    d->path = script_string(dir + "/.*\\.txt");
    struct row {
        const char *method;
        std::vector<std::string> expected;
    } rows[] = {{"get_files", {"one.txt", "two.TXT"}}, {"get_directories", {}}};
    for (const row &r : rows) {
        native_function fn = native(r.method, DIRECTORY_TYPE_ID);
        ASSERT_NE(fn, nullptr) << r.method;
        vm_reset();
        vm_push_object(&d->header);
        fn();
        auto *array = reinterpret_cast<array_object *>(vm_pop_object());
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
        std::vector<std::u16string> names;
        for (int32_t i = 0; i < array_count(array->table); i++) {
            auto *s = reinterpret_cast<wstring *>(*array_get_index(array->table, i));
            names.emplace_back(wstring_chars(s), size_t(wstring_length(s)));
        }
        EXPECT_EQ(sorted(names), r.expected) << r.method;
        array_destroy(array);
    }
    vm_string_unref(d->path);
    d->path = script_string(dir + "/in.*");
    vm_push_object(&d->header);
    native("get_directories", DIRECTORY_TYPE_ID)();
    auto *array = reinterpret_cast<array_object *>(vm_pop_object());
    ASSERT_EQ(array_count(array->table), 1);
    array_destroy(array);
    vm_string_unref(d->path);
    d->path = nullptr;
    object_free(&d->header);
}

TEST_F(files_classes, global_functions_take_their_arguments_from_the_stack)
{
    write_file(at("data.bin"), "12345");
    vm_reset();
    vm_push_string(script_string(at("data.bin")));
    vm_push_int32(4);
    native("io_file_info", TYPE_STRING)();
    EXPECT_EQ(vm_pop_int32(), 5);

    vm_push_string(script_string(at("data.bin")));
    vm_push_string(script_string(at("deep/copy.bin")));
    native("io_files_copy", TYPE_STRING)();
    EXPECT_EQ(vm_pop_int32(), 0);
    EXPECT_EQ(read_file(at("deep/copy.bin")), "12345");

    vm_push_string(script_string(at("deep/copy.bin")));
    native("io_file_exists", TYPE_STRING)();
    EXPECT_EQ(vm_pop_int32(), 1);

    vm_push_string(script_string(at("deep/copy.bin")));
    native("io_files_delete", TYPE_STRING)();
    EXPECT_EQ(vm_pop_int32(), 0);

    vm_push_string(script_string(dir + "\\made\\here"));
    native("io_dir_make", TYPE_STRING)();
    EXPECT_EQ(vm_pop_int32(), 0);
    EXPECT_EQ(io_file_exists(u(at("made/here")).c_str()), 1);

    for (int i = 0; i < 4; i++) vm_push_string(script_string("x"));
    native("io_dir_copy", TYPE_STRING)();
    EXPECT_EQ(vm_pop_int32(), 0);

    spawn_set_runner(record_start);
    vm_push_string(script_string("unlisted"));
    vm_push_string(script_string(""));
    vm_push_int32(1);
    native("io_execute", TYPE_STRING)();
    EXPECT_EQ(vm_pop_int32(), 0);
    EXPECT_TRUE(started.empty());

    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    vm_push_string(script_string("Open"));
    vm_push_string(script_string(dir));
    vm_push_string(script_string(""));
    native("open_dialog", TYPE_STRING)();
    wstring *chosen = vm_pop_string().take();
    EXPECT_EQ(wstring_length(chosen), 0);
    vm_string_unref(chosen);
    EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
}
