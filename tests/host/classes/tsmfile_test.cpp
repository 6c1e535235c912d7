// The tsmfile class through its natives: archives opened by setting the
// file name, filled, written and read back with the archive module.
#include "app/classes.h"
#include "host/classes/tsmfile.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/library/datetime.h"
#include "engine/machine/vm.h"
#include "formats/archive.h"
#include "host/classes/files.h"
#include "engine/wstring.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace
{

// lstat looks at the name itself, so even a link whose target is missing counts as existing.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The overload with an error code does not report failures by throwing, so clean-up goes on even
// if the folder is already gone.
void remove_tree(const std::string &path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// The new string gets one reference, the one that vm_string_unref gives up when set_filename
// replaces the name or release drops it.
wstring *script_string(const std::string &s)
{
    wstring *w = wstring_from_utf8(s.c_str());
    w->refcount = 1;
    return w;
}

// An argument of a native call.
struct arg {
    // The implicit constructors let a braced list mix texts, numbers and objects. A number must be
    // written unsigned, as in 0u: a plain 0 would also convert to either pointer type, and the
    // call would be ambiguous.
    enum { text, number, object } kind;
    std::string s;
    uint32_t n = 0;
    object_header *o = nullptr;
    arg(const char *v) : kind(text), s(v) {}
    arg(const std::string &v) : kind(text), s(v) {}
    arg(uint32_t v) : kind(number), n(v) {}
    arg(object_header *v) : kind(object), o(v) {}
};

// Gives every test a folder and an object of its own, and calls methods the way compiled script
// code does, by pushing values and running the native. Tests read results either from the object's
// open archive or from the written file through reopen.
struct tsmfile_test : testing::Test {
    static void SetUpTestSuite() { register_all_classes(); }

    std::string dir;
    tsmfile_object *t = nullptr;

    void SetUp() override
    {
        std::string base = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
        std::string templ = base + "/tsmfile_test_XXXXXX";
        // mkdtemp fills in the name inside the string's own buffer, so dir can be set after this
        // has succeeded.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        vm_reset();
        t = reinterpret_cast<tsmfile_object *>(object_create(TSMFILE_TYPE_ID));
        ASSERT_NE(t, nullptr);
    }
    void TearDown() override
    {
        // The object goes first so that its archive is closed while the folder still exists. The
        // index is shared by the process and is emptied so that no name leaks into the next test.
        // The stack check at the end catches a native that took or left the wrong number of
        // values.
        if (t) release(t);
        resource_index_clear();
        remove_tree(dir);
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
    }
    static void release(tsmfile_object *object)
    {
        // The pointer has to be read before object_free, because the field goes away with the
        // object.
        wstring *name = object->filename;
        object_free(&object->header); // closes the archive; strings stay with their owner
        vm_string_unref(name);
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }

    // Writes `filename` as a script store does: the field, then the setter.
    void set_filename(tsmfile_object *object, const std::string &name)
    {
        // The old name is released before its field is overwritten. The setter then sees just the
        // new name and closes or opens archives accordingly.
        vm_string_unref(object->filename);
        object->filename = script_string(name);
        property_descriptor *p = find_property(atom_intern_name("filename"), TSMFILE_TYPE_ID);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(p->setter, nullptr);
        p->setter(&object->header);
    }
    // Calls the method on the object with the arguments; the count of a
    // method taking any number of strings is pushed when variadic.
    void call(const char *method, std::vector<arg> args = {}, bool variadic = false,
              tsmfile_object *on = nullptr)
    {
        method_descriptor *m = find_method(atom_intern_name(method), TSMFILE_TYPE_ID);
        ASSERT_NE(m, nullptr) << method;
        // An explicit object wins over the fixture's own one, which lets a test drive two
        // archives.
        object_header *self = on ? &on->header : t ? &t->header : nullptr;
        if (variadic) {
            // Strings go on in reverse, then the object, then the count on top. For "a", "", "b"
            // the order is "b", "", "a", object, 3, so the native can read the count first and
            // then knows how many strings lie below. This branch reads just the text of an
            // argument, so numbers and objects cannot be passed this way.
            for (size_t i = args.size(); i-- > 0;) vm_push_string(script_string(args[i].s));
            vm_push_object(self);
            vm_push_int32(int32_t(args.size()));
        } else {
            // With a fixed number of arguments the object lies at the bottom and the last argument
            // on top, the reverse of the layout above.
            vm_push_object(self);
            for (const arg &a : args) {
                if (a.kind == arg::text)
                    vm_push_string(script_string(a.s));
                else if (a.kind == arg::number)
                    vm_push_uint32(a.n);
                else
                    vm_push_object(a.o);
            }
        }
        m->native();
    }
    std::vector<std::string> manifest(tsmfile_object *on = nullptr)
    {
        call("manifest", {}, false, on);
        auto *array = reinterpret_cast<array_object *>(vm_pop_object());
        std::vector<std::string> names;
        // A null result gets a text of its own, so it cannot be mistaken for an archive without
        // entries.
        if (!array) return {"(no array)"};
        for (int32_t i = 0; i < array_count(array->table); i++) {
            uint64_t *slot = array_get_index(array->table, i);
            // A slot is a 64-bit value that holds the string's address.
            auto *s = slot ? reinterpret_cast<wstring *>(*slot) : nullptr;
            names.push_back(s ? wstring_to_utf8(s) : "(missing)");
        }
        // The list is made for the caller, so it is destroyed here once its texts are copied.
        array_destroy(array);
        return names;
    }
    // The archive on disk, opened afresh.
    archive_context *reopen(const std::string &name)
    {
        // The index is emptied before opening, so entries left from an earlier archive do not
        // stand in for what is on disk. The caller closes the returned context with tsm_close.
        resource_index_clear();
        return tsm_open(to_utf16(at(name)).c_str());
    }
    static archive_entry *entry(archive_context *a, const char *name)
    {
        // The lookup takes the name in its stored form, lower case with '/' separators, and gives
        // null for an unknown one.
        return static_cast<archive_entry *>(avlFind(a->entries, name));
    }
    // The keywords of an entry (a set: keys without data), in order.
    static std::vector<std::string> keywords_of(const archive_entry *e)
    {
        std::vector<std::string> out;
        if (!e->keywords) return out;
        // The walk moves a cursor kept inside the tree itself, so two walks over the same tree
        // cannot be nested. It stops at the count or at a null cursor, whichever comes first.
        avlFirst(e->keywords);
        for (int32_t i = 0; i < e->keywords->count && e->keywords->cursor; i++) {
            out.push_back(static_cast<const char *>(e->keywords->cursor->key));
            avlNext(e->keywords);
        }
        return out;
    }
    static std::string data_of(archive_context *a, const char *name)
    {
        byte_buffer *b = tsm_load_entry(a, name);
        // The buffer's length is used instead of a terminator, so data with zero bytes inside
        // comes back whole.
        return b ? std::string(reinterpret_cast<const char *>(b->data), size_t(b->length)) : "(none)";
    }
};

} // namespace

TEST_F(tsmfile_test, registration_gives_the_property_and_the_flag_constants)
{
    class_record *c = find_class(TSMFILE_TYPE_ID);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->parent, nullptr);
    EXPECT_EQ(c->parent->type_id, TYPE_OBJECT);
    // The load modes use the values 0 to 2, and compressed and encrypted are separate bits above
    // them, so a mode and both bits can be combined. Two names share the value 0.
    struct row {
        const char *name;
        uint64_t value;
    } rows[] = {{"load_now", 0},   {"load_on_demand", 1}, {"load_always_on_demand", 2},
                {"load_first", 0}, {"compressed", 256},   {"encrypted", 512}};
    for (const row &r : rows) {
        const class_constant *k = nullptr;
        for (const class_constant *q = c->constants; q; q = q->next)
            if (q->name == atom_intern_name(r.name)) k = q;
        // The search leaves null when no constant has the name, and the next checks read through
        // the pointer.
        ASSERT_NE(k, nullptr) << r.name;
        EXPECT_EQ(k->value_type, TYPE_UINT32) << r.name;
        EXPECT_EQ(k->value, r.value) << r.name;
    }
}

TEST_F(tsmfile_test, an_archive_built_by_the_methods_reads_back)
{
    // The length 4 is given because the third byte is zero; without it the string would end after
    // two bytes.
    write_file(at("local.bin"), std::string("\x01\x02\x00\x03", 4));
    // A fixed modification time on the local file gives the stored file_time a known value to be
    // compared with.
    struct utimbuf times = {1000000000, 1000000000};
    ASSERT_EQ(utime(at("local.bin").c_str(), &times), 0);

    set_filename(t, dir + "\\pub.tsm"); // '\' separators are turned to '/'
    ASSERT_NE(t->archive, nullptr);
    EXPECT_EQ(manifest(), std::vector<std::string>{});
    call("add_file_source", {"http://example.invalid/base/"});
    // An empty source is ignored: the reopened archive has one source and nothing after it.
    call("add_file_source", {""});
    // The name is brought to its stored form on the way in, so this entry is later found as
    // "scripts/start.t".
    call("add_resource_string", {0u, "Scripts\\Start.T", "debug(\"é\")"});
    // Keywords and the thumbnail go to the entry added last, so these calls have to stand before
    // the next add. The empty keyword in the middle is skipped and does not end the list.
    call("do_keyword", {"first"});
    call("do_keywords", {"a", "", "b"}, true);
    call("do_thumbnail", {"images\\thumb.png"});
    call("add_resource_file", {0u, "data/local.bin", at("local.bin")});
    // An entry without a name is dropped silently; the manifest below has no trace of it.
    call("add_resource_string", {0u, "", "nameless"});
    call("add_resource_string", {0u, "gone.txt", "x"});
    // The name to remove is matched after the same lowering, so "GONE.TXT" takes out "gone.txt".
    call("remove_resource", {"GONE.TXT"});
    // The list comes in name order, not in the order of adding.
    EXPECT_EQ(manifest(), (std::vector<std::string>{"data/local.bin", "scripts/start.t"}));
    call("write");
    EXPECT_TRUE(exists(at("pub.tsm")));
    EXPECT_FALSE(exists(at("pub.tsm.bak")));
    call("close");
    EXPECT_EQ(t->archive, nullptr);
    // A closed object still answers with an array, which is empty, and not with null.
    EXPECT_EQ(manifest(), std::vector<std::string>{});

    archive_context *a = reopen("pub.tsm");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->sources, nullptr);
    EXPECT_STREQ(a->sources->text, "http://example.invalid/base/");
    EXPECT_EQ(a->sources->next, nullptr);
    archive_entry *start = entry(a, "scripts/start.t");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(data_of(a, "scripts/start.t"), "debug(\"\xC3\xA9\")"); // UTF-8, no terminator
    EXPECT_EQ(keywords_of(start), (std::vector<std::string>{"a", "b", "first"}));
    EXPECT_STREQ(start->thumbnail, "images/thumb.png");
    archive_entry *local = entry(a, "data/local.bin");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(data_of(a, "data/local.bin"), std::string("\x01\x02\x00\x03", 4));
    EXPECT_EQ(local->file_time, time64_to_datetime(1000000000));
    // The thumbnail was set before this entry was added and must not carry over to it.
    EXPECT_EQ(local->thumbnail, nullptr);
    EXPECT_EQ(entry(a, "gone.txt"), nullptr);
    tsm_close(a);
}

TEST_F(tsmfile_test, reopening_an_archive_lists_it_and_write_rewrites_it_unchanged)
{
    set_filename(t, at("same.tsm"));
    call("add_resource_string", {0u, "b.txt", "bee"});
    call("add_resource_string", {0u, "a.txt", "ay"});
    call("write");
    struct stat before;
    ASSERT_EQ(stat(at("same.tsm").c_str(), &before), 0);

    // Setting the same name again closes the archive and opens the file just written, so the
    // manifest now comes from disk.
    set_filename(t, at("same.tsm"));
    EXPECT_EQ(manifest(), (std::vector<std::string>{"a.txt", "b.txt"}));
    // A leftover backup must neither stop the write nor survive it.
    write_file(at("same.tsm.bak"), "stale backup");
    call("write");
    EXPECT_FALSE(exists(at("same.tsm.bak")));
    struct stat after;
    ASSERT_EQ(stat(at("same.tsm").c_str(), &after), 0);
    // Another inode means that a new file took the place of the old one; rewriting in place would
    // have kept the number. The equal size fits contents that were not changed.
    EXPECT_NE(after.st_ino, before.st_ino); // written anew
    EXPECT_EQ(after.st_size, before.st_size);
    archive_context *a = reopen("same.tsm");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(data_of(a, "a.txt"), "ay");
    EXPECT_EQ(data_of(a, "b.txt"), "bee");
    tsm_close(a);
}

TEST_F(tsmfile_test, an_empty_file_name_closes_without_writing)
{
    // The file need not exist: naming it gives an empty archive in memory, and nothing appears on
    // disk until write is called.
    set_filename(t, at("never.tsm"));
    ASSERT_NE(t->archive, nullptr);
    call("add_resource_string", {0u, "x.txt", "lost"});
    set_filename(t, "");
    EXPECT_EQ(t->archive, nullptr);
    EXPECT_FALSE(exists(at("never.tsm")));
    // A second name closes the first archive unwritten as well.
    set_filename(t, at("first.tsm"));
    call("add_resource_string", {0u, "x.txt", "lost too"});
    set_filename(t, at("second.tsm"));
    EXPECT_FALSE(exists(at("first.tsm")));
    EXPECT_EQ(manifest(), std::vector<std::string>{});
}

TEST_F(tsmfile_test, without_an_archive_every_method_does_nothing)
{
    object_header *other = object_create(TYPE_OBJECT);
    // The manifest method is checked separately below, because it leaves a result on the stack
    // while these methods leave none.
    struct row {
        const char *method;
        std::vector<arg> args;
        bool variadic;
    } rows[] = {
        {"add_file_source", {"src"}, false},
        {"add_resource", {0u, "a"}, false},
        {"add_resource_file", {0u, "a", "/nonexistent/file"}, false},
        {"add_resource_string", {0u, "a", "b"}, false},
        {"add_resource_from", {0u, other}, false},
        {"do_thumbnail", {"t"}, false},
        {"do_keyword", {"k"}, false},
        {"do_keywords", {"k", "l"}, true},
        {"remove_resource", {"a"}, false},
        {"write", {}, false},
        {"close", {}, false},
    };
    for (const row &r : rows) {
        // Even the file that does not exist causes no message when there is no archive to add it
        // to.
        testing::internal::CaptureStderr();
        call(r.method, r.args, r.variadic);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << r.method;
        // A method that gives up early must still take its object and arguments. A value left
        // behind would shift everything the next call reads.
        EXPECT_EQ(vm_state.registers[VM_R_SP], vm_stack_top()) << r.method; // every argument taken
    }
    EXPECT_EQ(manifest(), std::vector<std::string>{});
    // No entry may reach the shared index either, although several rows tried to add "a".
    EXPECT_EQ(resource_index_find("a"), nullptr);
    object_free(other);
}

TEST_F(tsmfile_test, keywords_and_thumbnails_need_an_added_entry)
{
    set_filename(t, at("k.tsm"));
    // With no entry added yet these calls are dropped, not saved up: "early" does not show up on
    // the entry added afterwards.
    call("do_keyword", {"early"});
    call("do_thumbnail", {"early.png"});
    EXPECT_EQ(t->archive->last_added, nullptr);
    call("add_resource_string", {0u, "e.txt", "e"});
    call("do_keyword", {""});
    // The keyword set is made with the first keyword that has text, so empty ones leave the
    // pointer null rather than an empty set.
    EXPECT_EQ(t->archive->last_added->keywords, nullptr);
    call("do_keywords", {"", ""}, true);
    EXPECT_EQ(t->archive->last_added->keywords, nullptr);
    call("do_keyword", {"late"});
    EXPECT_EQ(keywords_of(t->archive->last_added), std::vector<std::string>{"late"});
}

TEST_F(tsmfile_test, local_files_that_cannot_be_read_are_reported_by_name)
{
    // A folder can be opened for reading but yields no size, so it fails one step later than a
    // missing file and gets a different message.
    mkdir(at("folder").c_str(), 0755);
    struct row {
        std::string file;
        std::string log;
    } rows[] = {
        {at("missing.bin"), "error: unable to open file '" + at("missing.bin") + "'\n"},
        {at("folder"), "error: unable to determine size of file '" + at("folder") + "'\n"},
        {"", ""}, // nothing without a file
    };
    set_filename(t, at("f.tsm"));
    for (const row &r : rows) {
        testing::internal::CaptureStderr();
        call("add_resource_file", {0u, "entry.bin", r.file});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.log) << r.file;
    }
    testing::internal::CaptureStderr();
    write_file(at("real.bin"), "r");
    // A readable file without an entry name is skipped without a message.
    call("add_resource_file", {0u, "", at("real.bin")});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // None of the failed calls left a half-made entry behind.
    EXPECT_EQ(manifest(), std::vector<std::string>{});
}

TEST_F(tsmfile_test, compression_is_kept_only_where_it_shrinks_the_text)
{
    std::string repetitive(4000, 'a');
    std::string scattered;
    uint32_t state = 12345;
    // A generator with a fixed start gives the same text on every run. The characters run from '!'
    // (33) to 33 + 89 = 122, 'z', so all are printable, and 64 of them hold too little repetition
    // to shrink.
    for (int i = 0; i < 64; i++) {
        state = state * 214013u + 2531011u;
        scattered += char('!' + (state >> 16) % 90);
    }
    set_filename(t, at("c.tsm"));
    // Compression is asked for on both texts, and the entry's flags tell afterwards whether it was
    // kept. The third entry is marked for loading later, so its text is not stored.
    call("add_resource_string", {TSMFILE_COMPRESSED, "repetitive.txt", repetitive});
    call("add_resource_string", {TSMFILE_COMPRESSED, "scattered.txt", scattered});
    call("add_resource_string", {TSMFILE_LOAD_ON_DEMAND, "later.txt", "fetched later"});
    call("write");
    call("close");

    archive_context *a = reopen("c.tsm");
    ASSERT_NE(a, nullptr);
    struct row {
        const char *name;
        uint32_t flags;
        std::string data;
    } rows[] = {
        {"repetitive.txt", ARCHIVE_COMPRESSED, repetitive},
        {"scattered.txt", 0, scattered},
    };
    for (const row &r : rows) {
        archive_entry *e = entry(a, r.name);
        ASSERT_NE(e, nullptr) << r.name;
        EXPECT_EQ(e->flags, r.flags) << r.name;
        // Loading undoes the compression, so the plain text is expected for both rows.
        EXPECT_EQ(data_of(a, r.name), r.data) << r.name;
    }
    archive_entry *later = entry(a, "later.txt");
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->flags, uint32_t(ARCHIVE_ON_DEMAND));
    // An offset of -1 means that the archive holds no data for this entry.
    EXPECT_EQ(later->blob_offset, -1);
    tsm_close(a);
}

TEST_F(tsmfile_test, a_document_that_is_no_archive_leaves_the_object_without_one)
{
    write_file(at("broken.tsm"), std::string("\x1A\x45\xDF\xA3\x8F", 5));
    set_filename(t, at("broken.tsm"));
    // The file exists but cannot be read as an archive, so the object ends up as if it had no
    // name, and the calls below do nothing.
    EXPECT_EQ(t->archive, nullptr);
    call("add_resource_string", {0u, "x.txt", "x"});
    call("write");
    EXPECT_EQ(manifest(), std::vector<std::string>{});
}

TEST_F(tsmfile_test, releasing_the_object_closes_its_archive_unwritten)
{
    // A second object is used because TearDown releases the fixture's own one.
    auto *other = reinterpret_cast<tsmfile_object *>(object_create(TSMFILE_TYPE_ID));
    ASSERT_NE(other, nullptr);
    set_filename(other, at("dropped.tsm"));
    call("add_resource_string", {0u, "x.txt", "x"}, false, other);
    release(other); // the leak checker sees the archive freed
    EXPECT_FALSE(exists(at("dropped.tsm")));
}

TEST_F(tsmfile_test, add_resource_from_adds_the_files_a_tree_names)
{
    // A loose file the resource layer already knows, named by a child's `filename`.
    archive_entry *known = archive_entry_new("pics/logo.png", 0);
    known->data = buffer_from_bytes("PNG bytes", 9);
    // The length has to match the 9 bytes in the buffer, because the entry is filled by hand here.
    known->length = 9;
    resource_index_put(known);
    object_header *tree = object_create(TYPE_OBJECT);
    auto *named = reinterpret_cast<file_object *>(object_create(FILE_TYPE_ID));
    auto *missing = reinterpret_cast<file_object *>(object_create(FILE_TYPE_ID));
    ASSERT_TRUE(tree && named && missing);
    // The mixed-case name with a backslash still finds the entry known as "pics/logo.png".
    named->filename = script_string("Pics\\Logo.PNG");
    missing->filename = script_string("nowhere.png");
    object_add_child(tree, &named->header);
    // The missing file sits one level below the found one, so the warning about it proves that the
    // walk goes down into children.
    object_add_child(&named->header, &missing->header);

    set_filename(t, at("tree.tsm"));
    testing::internal::CaptureStderr();
    call("add_resource_from", {TSMFILE_ENCRYPTED, tree}); // the flags argument is not used
    std::string log = testing::internal::GetCapturedStderr();
    // The text is searched for instead of compared whole, so other messages do not matter.
    EXPECT_NE(log.find("warn: nowhere.png not found\n"), std::string::npos) << log;
    EXPECT_EQ(manifest(), std::vector<std::string>{"pics/logo.png"});
    archive_entry *e = entry(t->archive, "pics/logo.png");
    ASSERT_NE(e, nullptr);
    // The entry asks for compression although the call passed the encrypted flag.
    EXPECT_EQ(e->flags, uint32_t(ARCHIVE_COMPRESSED));
    EXPECT_EQ(data_of(t->archive, "pics/logo.png"), "PNG bytes");

    // Freeing a parent leaves its children alone, so every object is freed by itself, and its name
    // is released while the field can still be read.
    for (file_object *f : {named, missing}) {
        vm_string_unref(f->filename);
        object_free(&f->header);
    }
    object_free(tree);
}
