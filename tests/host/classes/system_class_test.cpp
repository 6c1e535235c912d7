/*
 * Checks what the host layer reports about the machine and how the system class hands it to
 * scripts. The first tests call plain functions after pointing environment variables at a
 * temporary directory. The SystemClassTest fixture registers the classes once, then runs natives
 * through the VM stack and writes properties as a raw field store followed by the setter. Its
 * tests share the object in system_global and the record in window_global, so a value stored by
 * one test is still there in the next. The defaults are therefore checked before the tests that
 * change the window size and the locale.
 */
#include "host/classes/system_class.h"

#include "app/classes.h"
#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/timers.h"
#include "engine/library/tween.h"
#include "engine/machine/vm.h"
#include "host/window.h"
#include "platform/spawn.h"

#include <gtest/gtest.h>
#include "support/test_files.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// mkdtemp replaces the X characters in place, so the template has to be a writable array and holds
// the finished path once the call succeeds. A failure gives an empty string.
std::string make_temp_dir()
{
    char tmpl[] = "/tmp/system_class_test.XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

void remove_tree(const std::string &dir)
{
    test_folder_remove(dir);
}

// A null string turns into visible text, so a missing value fails a comparison with a readable
// message instead of being dereferenced.
std::string text_of(const wstring *s)
{
    return s ? wstring_to_utf8(s) : "(null)";
}

TEST(SystemFacts, OsTextHasTheKernelNameAndThreeNumbers)
{
    // Numbers the release lacks count as 0, so "5.10" gives 5.10.0, and text after the third
    // number is dropped. For the third number 70000, 70000 - 65536 leaves 4464. A first number too
    // long for an integer comes out as 268435455, which is 2^28 - 1.
    struct row {
        const char *sysname, *release, *text;
    } rows[] = {
        {"Linux", "6.1.0-18-amd64", "Linux (6.1.0)"},
        {"Linux", "5.10", "Linux (5.10.0)"},
        {"Linux", "4.4.70000", "Linux (4.4.4464)"}, // the build keeps its low 16 bits
        {"Linux", "", "Linux (0.0.0)"},
        {"", "x.y", "unknown (0.0.0)"},
        {"Linux", "99999999999999999999.1.2", "Linux (268435455.1.2)"},
    };
    for (const row &r : rows) EXPECT_EQ(system_os_text(r.sysname, r.release), r.text) << r.release;
}

TEST(SystemFacts, VersionComesFromTheBuildConstants)
{
    // The version property in the defaults test of the class expects this same text, so a new
    // build version has to be entered in both places.
    EXPECT_EQ(system_version_text(), "1.0.0.0");
}

// Walks the sources from the weakest to the strongest: the Documents folder under HOME, then the
// entry in user-dirs.dirs, then the XDG_DOCUMENTS_DIR variable. The chosen source decides alone,
// and a folder that does not exist gives an empty result.
TEST(SystemFacts, DocumentsFolderFollowsTheUserDirectories)
{
    std::string dir = make_temp_dir();
    // The value is copied because the pointer from getenv may no longer be valid after setenv
    // changes the same variable.
    std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    // A value inherited from the session would win over both the file and the default folder and
    // hide the first three checks.
    unsetenv("XDG_DOCUMENTS_DIR");

    EXPECT_EQ(system_documents_folder(), ""); // $HOME/Documents does not exist
    mkdir((dir + "/Documents").c_str(), 0700);
    EXPECT_EQ(system_documents_folder(), dir + "/Documents");

    mkdir((dir + "/config").c_str(), 0700);
    // Documents and Papers both exist from here on, so getting Papers back proves that the file
    // entry is preferred. The entry also shows that $HOME inside the quotes is expanded by the
    // function, since no shell reads it.
    mkdir((dir + "/Papers").c_str(), 0700);
    FILE *f = fopen((dir + "/config/user-dirs.dirs").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("# written by a test\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", f);
    fclose(f);
    EXPECT_EQ(system_documents_folder(), dir + "/Papers");

    setenv("XDG_DOCUMENTS_DIR", dir.c_str(), 1);
    EXPECT_EQ(system_documents_folder(), dir);
    // Papers and its entry are still in place, so the empty result shows that a variable naming a
    // missing folder does not fall back to them.
    setenv("XDG_DOCUMENTS_DIR", (dir + "/missing").c_str(), 1);
    EXPECT_EQ(system_documents_folder(), "");

    unsetenv("XDG_DOCUMENTS_DIR");
    setenv("HOME", old_home.c_str(), 1);
    remove_tree(dir);
}

TEST(SystemFacts, AdaptersLeaveLoopbackOut)
{
    system_adapter adapters[16];
    int n = system_adapters(adapters, 16);
    // A machine with no adapter but loopback gives n = 0 and passes without entering the loop. The
    // length 17 is six pairs of hex digits with five separators, 12 + 5.
    for (int i = 0; i < n; i++) {
        EXPECT_NE(adapters[i].name, "lo");
        EXPECT_EQ(adapters[i].address.size(), 17u) << adapters[i].address;
    }
    // With room for nothing the result is 0, whatever adapters the machine has.
    EXPECT_EQ(system_adapters(adapters, 0), 0);
}

// Another instance is a process holding its lock file; one that ended
// leaves a stale file, which the check removes.
TEST(SystemInstances, AnotherRunningInstanceIsSeenAndAnEndedOneForgotten)
{
    std::string dir = make_temp_dir();
    // The lock files are kept below this folder, so a program really running for the same user
    // cannot disturb the result.
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    chmod(dir.c_str(), 0700);

    // The first pipe tells the parent that the child has tried to take its lock; the second keeps
    // the child alive until the parent has looked. Without them the parent could check before the
    // lock exists or after it is gone.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips the exit handlers and stdio buffers it inherited
    // from the test program. Codes 2 and 3 tell which pipe failed, and the parent expects 0.
    if (child == 0) {
        char c = system_instance_lock() ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        if (read(release[0], &c, 1) != 1) _exit(3);
        _exit(0); // the lock file stays behind, as after a crash
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');

    // The parent holds no lock yet, so the instance seen here can be none but the child.
    EXPECT_TRUE(system_another_instance());
    ASSERT_TRUE(system_instance_lock());
    EXPECT_TRUE(system_another_instance()); // its own file is never counted

    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    // The wait has to come before the next check: once it returns, the child has ended and the
    // kernel has dropped the locks it held. Looking earlier could still find the lock taken.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A lock file is named after the process id of its owner, which lets the test find the child's
    // file and later its own.
    std::string stale = dir + "/tesmor/instance-" + std::to_string(child);
    struct stat st;
    // The file is there before the check and gone after it, so the removal is the work of
    // system_another_instance itself and not of the child's exit.
    EXPECT_EQ(stat(stale.c_str(), &st), 0);
    EXPECT_FALSE(system_another_instance());
    EXPECT_NE(stat(stale.c_str(), &st), 0);

    system_instance_unlock();
    // Unlocking deletes the caller's own file as well as giving up the lock.
    EXPECT_NE(stat((dir + "/tesmor/instance-" + std::to_string(getpid())).c_str(), &st), 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
    remove_tree(dir);
}

TEST(SystemInstances, FolderOpenToOthersIsNotUsed)
{
    std::string dir = make_temp_dir();
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    mkdir((dir + "/tesmor").c_str(), 0777);
    // The mode given to mkdir is cut down by the umask, for instance 0777 to 0755 under a mask of
    // 022, so chmod is needed to really open the folder to others. The fallback folder gets the
    // same treatment.
    chmod((dir + "/tesmor").c_str(), 0777);
    std::string fallback = dir + "/tesmor-" + std::to_string(getuid());
    mkdir(fallback.c_str(), 0777);
    chmod(fallback.c_str(), 0777);
    // Both candidate folders are open to others at this point, so no lock can be taken and no
    // other instance is reported.
    EXPECT_FALSE(system_instance_lock());
    EXPECT_FALSE(system_another_instance());
    // A private folder in the temporary folder serves when the runtime
    // folder cannot.
    chmod(fallback.c_str(), 0700);
    EXPECT_TRUE(system_instance_lock());
    struct stat st;
    EXPECT_EQ(stat((fallback + "/instance-" + std::to_string(getpid())).c_str(), &st), 0);
    system_instance_unlock();
    unsetenv("TMPDIR");
    remove_tree(dir);
}

// ---- the class ----

class SystemClassTest : public ::testing::Test
{
  protected:
    // The start facts are given before the registration that makes the object. The defaults test
    // then finds the number in unique_id and the folder part of the program path in path. The
    // window and quit tests need the window state to exist as well.
    static void SetUpTestSuite()
    {
        system_set_start_facts(u"/opt/tesmor/tesmor", u"/work", 1234567);
        register_all_classes();
        window_state_new();
    }

    system_object *sys() { return system_global; }

    // TYPE_NONE as the type looks up a global function, a class id looks up a method. An unknown
    // name gives null, which the callers assert against.
    static native_function native(const char *name, int32_t type)
    {
        method_descriptor *m = find_method(atom_intern_name(name), type);
        return m ? m->native : nullptr;
    }

    // Calls a method of the system object with int32 arguments.
    void call(const char *name, std::initializer_list<int32_t> args = {})
    {
        native_function fn = native(name, SYSTEM_TYPE_ID);
        // A failed assertion returns from this helper alone, and the calling test carries on with
        // its next statement.
        ASSERT_NE(fn, nullptr) << name;
        // Clears whatever an earlier call left on the stack. A result of this call stays there for
        // the test to pop.
        vm_reset();
        // The receiver goes below the arguments, which follow from left to right.
        vm_push_object(&sys()->header);
        for (int32_t a : args) vm_push_int32(a);
        fn();
    }

    // Writes a property as a script store does: the field, then its setter.
    template <typename T>
    void store(const char *name, T value)
    {
        // The value is written raw at the property's offset, so T has to have exactly the width of
        // the field: uint8_t for window_mode, int32_t for the sizes. The old value is overwritten
        // without being released.
        property_descriptor *p = find_property(atom_intern_name(name), SYSTEM_TYPE_ID);
        ASSERT_NE(p, nullptr) << name;
        *reinterpret_cast<T *>(reinterpret_cast<char *>(sys()) + p->offset) = value;
        if (p->setter) p->setter(&sys()->header);
    }
};

TEST_F(SystemClassTest, RegistrationMakesTheOneObjectWithItsDefaults)
{
    ASSERT_NE(sys(), nullptr);
    class_record *c = find_class(SYSTEM_TYPE_ID);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->flags & CLASS_HIDDEN);
    EXPECT_EQ(c->parent ? c->parent->type_id : -1, TYPE_OBJECT);
    EXPECT_EQ(sys()->header.name, atom_intern_name("system"));
    EXPECT_EQ(sys()->window_width, 800);
    EXPECT_EQ(sys()->window_height, 600);
    EXPECT_EQ(sys()->window_color, 0xFFFFFFFFu);
    EXPECT_EQ(sys()->debug_color, 0x4682B4FFu);
    EXPECT_EQ(sys()->show_splash, 1);
    EXPECT_EQ(sys()->show_progress_bar, 1);
    EXPECT_EQ(sys()->show_wireframe, 0);
    EXPECT_EQ(sys()->progress_bar_x, 20);
    EXPECT_EQ(sys()->cursor, 1);
    EXPECT_EQ(sys()->cursor_visible, 1);
    EXPECT_EQ(sys()->unique_id, 1234567u);
    EXPECT_EQ(text_of(sys()->version), "1.0.0.0");
    EXPECT_EQ(text_of(sys()->path), "/opt/tesmor");
    EXPECT_EQ(text_of(sys()->locale), "C");
    // A search limited to position 0 is a test for the beginning of the text; the numbers behind
    // it depend on the running kernel.
    EXPECT_EQ(text_of(sys()->os).rfind("Linux (", 0), 0u) << text_of(sys()->os);
    EXPECT_EQ(sys()->window_title, nullptr); // start-up sets it
}

TEST_F(SystemClassTest, TransientPropertiesAreMarked)
{
    const char *transient[] = {"version",  "is_tablet",     "ink_support",    "cursor_x",
                               "cursor_y", "syscursor_x",   "syscursor_y",    "fullscreen",
                               "name",     "desktop_width", "desktop_height", "unique_id",
                               "os",       "has_quicktime"};
    const char *stored[] = {"window_x",     "window_title", "window_colour", "show_lights",
                            "debug_colour", "cursor",       "locale",        "window_state",
                            "window_mode",  "path",         "path_doc",      "default_font"};
    for (const char *name : transient) {
        property_descriptor *p = find_property(atom_intern_name(name), SYSTEM_TYPE_ID);
        ASSERT_NE(p, nullptr) << name;
        // Masking before the comparison lets a property carry other flags without failing here.
        EXPECT_EQ(p->flags & PROPERTY_TRANSIENT, PROPERTY_TRANSIENT) << name;
    }
    for (const char *name : stored) {
        property_descriptor *p = find_property(atom_intern_name(name), SYSTEM_TYPE_ID);
        ASSERT_NE(p, nullptr) << name;
        EXPECT_EQ(p->flags & PROPERTY_TRANSIENT, 0) << name;
    }
    // The two spellings of each colour share one field.
    EXPECT_EQ(find_property(atom_intern_name("window_color"), SYSTEM_TYPE_ID)->offset,
              find_property(atom_intern_name("window_colour"), SYSTEM_TYPE_ID)->offset);
}

TEST_F(SystemClassTest, WindowSettersOnlyStoreWhileTheWindowIsClosed)
{
    // The precondition of the whole test: with no window handle the setters have just the record
    // to update, which is where the results are read.
    ASSERT_EQ(window_global->handle, nullptr);
    store<int32_t>("window_width", 320);
    store<int32_t>("window_height", 200);
    EXPECT_EQ(window_global->width, 320);
    EXPECT_EQ(window_global->height, 200);
    store<int32_t>("window_x", 7);
    EXPECT_EQ(window_global->x, 7);
    // One call has to change both copies, the script-visible fields and the window record.
    call("window_xy", {30, 40});
    EXPECT_EQ(sys()->window_x, 30);
    EXPECT_EQ(sys()->window_y, 40);
    EXPECT_EQ(window_global->x, 30);
    EXPECT_EQ(window_global->y, 40);

    system_set_string(&sys()->window_title, u"Demo");
    // The field already holds this pointer, so storing it again changes nothing and serves to run
    // the setter. Storing a different pointer would lose the old string, because store does not
    // release it.
    store<wstring *>("window_title", sys()->window_title);
    EXPECT_EQ(text_of(window_global->title), "Demo");
    system_set_string(&sys()->window_title, nullptr);
    store<wstring *>("window_title", nullptr);
    // A null title reaches the record as empty text; a null there would read "(null)".
    EXPECT_EQ(text_of(window_global->title), "");

    // window_mode 1 is the popup (record mode bit 0 clear); others do nothing.
    store<uint8_t>("window_mode", 1);
    EXPECT_EQ(window_global->mode, 0);
    store<uint8_t>("window_mode", 7);
    EXPECT_EQ(window_global->mode, 0);
    // The two values are opposites: property 1 gave record mode 0, and property 0 gives 1. It also
    // shows that the mode can still change after the ignored 7.
    store<uint8_t>("window_mode", 0);
    EXPECT_EQ(window_global->mode, 1);
}

TEST_F(SystemClassTest, LocaleChangesEverythingButNumbers)
{
    // Passing null asks for the current setting without changing it. The answer is copied because
    // a later setlocale call may overwrite the returned text.
    std::string numeric_before = setlocale(LC_NUMERIC, nullptr);
    system_set_string(&sys()->locale, u"C.UTF-8");
    store<wstring *>("locale", sys()->locale);
    EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C.UTF-8");
    EXPECT_STREQ(setlocale(LC_TIME, nullptr), "C.UTF-8");
    EXPECT_EQ(setlocale(LC_NUMERIC, nullptr), numeric_before);
    // An unknown name leaves the previous locale in force, so C.UTF-8 is still expected.
    system_set_string(&sys()->locale, u"no_SUCH.locale");
    store<wstring *>("locale", sys()->locale);
    EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C.UTF-8");
    // Null selects the plain C locale, which also puts the process back for the tests that follow.
    system_set_string(&sys()->locale, nullptr);
    store<wstring *>("locale", nullptr);
    EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
}

TEST_F(SystemClassTest, TimeAndQuit)
{
    vm_set_clock(4321);
    call("time");
    EXPECT_EQ(vm_pop_uint32(), 4321u);
    window_global->quit = 0;
    call("quit");
    EXPECT_EQ(window_global->quit, 1);
    // The record is shared by the suite, so the request to quit is taken back.
    window_global->quit = 0;
}

TEST_F(SystemClassTest, ListsAreBuiltOnceAndKept)
{
    for (const char *name : {"devices", "font_families", "mac_addresses"}) {
        call(name);
        object_header *first = vm_pop_object();
        ASSERT_NE(first, nullptr) << name;
        EXPECT_TRUE(array_is_array(first));
        call(name);
        // The same pointer from a second call proves that the list was kept and not built again.
        EXPECT_EQ(vm_pop_object(), first) << name;
        // A list a script destroyed is made again.
        object_destroy(first);
        call(name);
        object_header *again = vm_pop_object();
        ASSERT_NE(again, nullptr);
        // Liveness is tested rather than a different address, since a new object may be placed
        // where the old one was.
        EXPECT_TRUE(object_is_live(again));
    }
    call("mac_addresses");
    auto *macs = reinterpret_cast<array_object *>(vm_pop_object());
    system_adapter adapters[16];
    EXPECT_EQ(array_count(macs->table), system_adapters(adapters, 16));
}

TEST_F(SystemClassTest, GlobalFunctions)
{
    native_function online = native("is_online", TYPE_NONE);
    ASSERT_NE(online, nullptr);
    vm_reset();
    online();
    // The answer depends on the machine, so the check is just that it is a clean boolean: the
    // value is unsigned, and at most 1 leaves 0 and 1.
    EXPECT_LE(vm_pop_uint8(), 1);

    native_function another = native("is_another_tesmor", TYPE_NONE);
    ASSERT_NE(another, nullptr);
    vm_reset();
    another();
    EXPECT_LE(vm_pop_uint8(), 1);

    // reset_scheduler drops every continuation and tween.
    byte_buffer *code = buffer_new();
    vm_timed_queue_insert(code, 0, 100, 50);
    tween_add(sys(), int32_t(offsetof(system_object, progress_bar_x)), nullptr, 6, TYPE_INT32, 5, 100, 1);
    // Both lists must be filled first, or finding them empty after the reset would prove nothing.
    ASSERT_NE(vm_timed_queue_first(), nullptr);
    ASSERT_NE(tween_nodes(), nullptr);
    native_function reset = native("reset_scheduler", TYPE_NONE);
    ASSERT_NE(reset, nullptr);
    reset();
    EXPECT_EQ(vm_timed_queue_first(), nullptr);
    EXPECT_EQ(tween_nodes(), nullptr);
    // Resetting drops the queue entry but leaves the code buffer to the test, which made it.
    buffer_free(code);
}

TEST_F(SystemClassTest, TweensReadTheTickDelta)
{
    // The tween library gets the frame time through this hook, which has to be connected by the
    // time the classes are registered.
    ASSERT_NE(tween_tick_delta_hook, nullptr);
    sys()->tick_delta = 33;
    EXPECT_EQ(tween_tick_delta_hook(), 33u);
}

// The root of the tree stays for the whole run: destroying it is refused
// with a warning and changes nothing.
TEST_F(SystemClassTest, SystemObjectCannotBeDestroyed)
{
    system_object *s = sys();
    s->tick_delta = 21;
    testing::internal::CaptureStderr();
    object_destroy(&s->header);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warn: object 'system' of type system cannot be destroyed\n");
    EXPECT_EQ(system_global, s);
    EXPECT_TRUE(object_is_live(&s->header));
    // The value 21 written before the attempt comes back through the hook, so the object kept its
    // contents and is still the one the tweens read.
    EXPECT_EQ(tween_tick_delta_hook(), 21u);
}

} // namespace
