/*
 * Exercises the archive code from new and open through load and commit, checking the exact bytes
 * on disk, what a reopened archive returns and how damaged input is refused. Each test gets its
 * own temporary folder, and the hooks serve outside content from an in-memory map while errors are
 * collected in a list for comparison. The resource index is global and keeps entries after an
 * archive is closed, so tests clear it before reopening when they need lookups to show what was
 * read from the file. Commits that fail are followed by a check that the old file and the folder
 * listing are unchanged.
 */
#include "formats/archive.h"

#include "engine/buffer.h"
#include "engine/log.h"
#include "engine/wstring.h"

#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// The left operand is taken by value, so a chain such as header + empty_sources + data grows
// temporaries and leaves the shared constants as they were.
bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes text_bytes(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

// lstat does not follow links, so a dangling symlink still counts as existing.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Sorted because readdir returns names in no fixed order and the tests compare whole lists. Names
// starting with a dot are kept, so a leftover hidden file would show up. A folder that cannot be
// opened reads as empty.
std::vector<std::string> folder_names(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *d = opendir(folder.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Deletes depth first, since rmdir accepts only an empty folder. lstat makes a symlink to a folder
// count as a plain name, so the link itself is unlinked and its target is not entered.
void remove_tree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A folder left without write or read permission could not be listed or emptied, so its
        // owner's rights are restored first.
        chmod(path.c_str(), 0700);
        for (const std::string &name : folder_names(path)) remove_tree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Filled by capture_message in the process that runs the code: messages logged in a forked child
// are not visible to the parent.
std::vector<std::string> messages;
void capture_message(const char *text)
{
    messages.push_back(text);
}

// The size is narrowed to int32_t, so test data has to stay under 2 GiB.
buffer_ptr buffer_of(const bytes &b)
{
    return buffer_ptr(buffer_from_bytes(b.data(), int32_t(b.size())));
}
buffer_ptr buffer_of(const std::string &s)
{
    return buffer_of(text_bytes(s));
}

// Null gives "(null)" rather than an empty string, which lets a test tell an entry without data
// from one holding zero bytes.
std::string content(const byte_buffer *b)
{
    return b ? std::string(b->data, b->data + b->length) : "(null)";
}

// Outside content the hooks hand out, by name.
std::map<std::string, std::string> outside;
std::string cache_folder;

// An unknown name returns null and leaves file_time untouched. A known one reports the fixed time
// 12345, which tests look for to prove that an entry's time came from here.
byte_buffer *fetch_outside(archive_context *, const char *name, int64_t *file_time)
{
    auto it = outside.find(name);
    if (it == outside.end()) return nullptr;
    *file_time = 12345;
    return buffer_from_bytes(it->second.data(), int32_t(it->second.size()));
}

// Looks the URL up in the same map as entry names, so a test publishes a document by using its
// full URL as the key.
byte_buffer *read_url(const char *url)
{
    int64_t unused;
    return fetch_outside(nullptr, url, &unused);
}

// Null while cache_folder is empty, which is the state SetUp leaves, so a test has to set the
// folder to take part in caching. The returned pointer is good only until cache_folder is next
// changed.
const char *cache_directory()
{
    return cache_folder.empty() ? nullptr : cache_folder.c_str();
}

// Runs fn as an unprivileged user (root ignores file modes); its result is
// the child's exit status. Without root, fn runs here.
int without_privileges(const std::function<int()> &fn)
{
    // Here fn shares the test's own memory, while under root it runs in a child. It must therefore
    // report through its return value, because an EXPECT failing in the child would not be counted
    // by the parent.
    if (geteuid() != 0) return fn();
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to go first: once the user id is dropped, the process may no longer change
        // its group. Status 100 marks a failure here, apart from the small codes that fn returns.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        // _exit skips exit handlers and the flushing of stdio buffers inherited from the parent,
        // which would otherwise be printed twice.
        _exit(fn());
    }
    // A child killed by a signal has no exit status and is reported as 101, so a crash cannot pass
    // for the 0 that tests expect.
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// The bytes of a committed archive, element by element.
const bytes header = {0x1A, 0x45, 0xDF, 0xA3, 0x8F, 0x42, 0x82, 0x86, 't',  'e',
                      's',  'm',  'o',  'r',  0x42, 0x87, 0x83, 0x01, 0x00, 0x00};
// Four id bytes followed by a size byte. The top bit of the size marks a one-byte size and the
// rest is the value, so 0x80 means no content. In the header above, 0x8F means 15 bytes, which
// makes the whole header 5 + 15 = 20 bytes.
const bytes empty_sources = {0x11, 0xA2, 0xCF, 0x79, 0x80};
const bytes empty_directory = {0x19, 0x11, 0xCE, 0xD7, 0x80};
const bytes empty_data = {0x15, 0x5C, 0x03, 0xFA, 0x80};

struct archive_test : testing::Test {
    std::string dir;

    void SetUp() override
    {
        char templ[] = "/tmp/archive_test_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        // mkdtemp creates the folder with mode 0700, which would keep the user that
        // without_privileges switches to from reaching the files inside.
        chmod(dir.c_str(), 0755);
        messages.clear();
        outside.clear();
        cache_folder.clear();
        set_error_message_handler(capture_message);
        archive_hooks hooks = {};
        hooks.fetch_from_sources = fetch_outside;
        hooks.cache_directory = cache_directory;
        hooks.read_url = read_url;
        archive_set_hooks(&hooks);
    }
    void TearDown() override
    {
        // Closed archives leave their entries in the global index, and without this the next test
        // could find them by name.
        resource_index_clear();
        archive_set_hooks(nullptr);
        set_error_message_handler(nullptr);
        remove_tree(dir);
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }
    // The archive functions take UTF-16 paths while the helpers and system calls here take narrow
    // ones, so both forms of the same path are needed.
    std::u16string wat(const std::string &name) const { return to_utf16(at(name)); }
};

} // namespace

// ---- exact bytes ----

TEST_F(archive_test, a_committed_empty_archive)
{
    archive_context *a = tsm_new(wat("empty.tsm").c_str());
    ASSERT_NE(a, nullptr);
    // A new archive starts dirty. Without that, the commit would have nothing to do and no file
    // would be written.
    EXPECT_EQ(a->dirty, 1);
    EXPECT_EQ(tsm_commit(a), 0);
    EXPECT_EQ(a->dirty, 0);
    tsm_close(a);
    EXPECT_EQ(read_file_bytes(at("empty.tsm")), header + empty_sources + empty_directory + empty_data);
    // A single name also proves that the commit left no temporary or backup file behind.
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"empty.tsm"});
    struct stat st;
    ASSERT_EQ(stat(at("empty.tsm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(messages.empty());
}

TEST_F(archive_test, an_archive_with_one_stored_entry)
{
    archive_context *a = tsm_new(wat("one.tsm").c_str());
    // The flags are 0, so the content is stored as it is and the expected bytes can be written out
    // by hand.
    tsm_add_entry(a, 0, "A.txt", buffer_of("hello").get(), 0);
    ASSERT_EQ(tsm_commit(a), 0);
    tsm_close(a);
    // The sizes nest: the name takes 2 + 5 bytes, the length field 3 and the zero offset 2, giving
    // 12 (0x8C). With its own 3 bytes of id and size the entry makes 15 (0x8F). Zero is written as
    // an integer of no bytes, 0xF2 0x80.
    const bytes directory = {0x19, 0x11, 0xCE, 0xD7, 0x8F, 0x7D, 0x16, 0x8C, 0x83, 0x85,
                             'a',  '.',  't',  'x',  't',  0xF0, 0x81, 0x05, 0xF2, 0x80};
    // The innermost element holds the 5 bytes of "hello" behind 3 bytes of id and size, so the
    // blob around it is 8 (0x88) and the outer element 8 + 3 = 11 (0x8B).
    const bytes data = {0x15, 0x5C, 0x03, 0xFA, 0x8B, 0x61, 0x2D, 0x88,
                        0x54, 0x6C, 0x85, 'h',  'e',  'l',  'l',  'o'};
    EXPECT_EQ(read_file_bytes(at("one.tsm")), header + empty_sources + directory + data);
}

// ---- open, index, load, add ----

TEST_F(archive_test, entries_round_trip_through_commit_and_open)
{
    std::string compressible(5000, 'z');
    std::string noise;
    // 251 is prime, so the first 251 bytes are all different (13, 151, 38 and so on) and only the
    // last 49 repeat earlier ones. That leaves bzip2 almost nothing to gain, and the values are
    // the same on each run.
    for (int i = 0; i < 300; i++) noise.push_back(char((i * 7919 + 13) % 251));
    archive_context *a = tsm_new(wat("pub.tsm").c_str());
    tsm_add_source(a, "http://example.invalid/pub");
    tsm_add_source(a, "/opt/pub");
    // Added twice on purpose: the reopened list must end after one copy.
    tsm_add_source(a, "/opt/pub");
    // The time is 60,480,000,000, too large for 32 bits, so it survives only if the field is kept
    // at 64 bits throughout. The cast makes the multiplication itself 64-bit.
    tsm_add_entry(a, 0, "start.t", buffer_of("print(1)").get(), int64_t(86400) * 700000);
    // Keywords and the thumbnail go to the entry added last, so these three calls must come before
    // the next tsm_add_entry.
    tsm_add_keyword(a, "script");
    tsm_add_keyword(a, "main");
    tsm_set_thumbnail(a, "thumb.png");
    tsm_add_entry(a, ARCHIVE_COMPRESSED, "big.txt", buffer_of(compressible).get(), 0);
    tsm_add_entry(a, ARCHIVE_COMPRESSED | ARCHIVE_ENCRYPTED, "noise.bin", buffer_of(noise).get(), 0);
    tsm_add_entry(a, ARCHIVE_ON_DEMAND, "later.png", nullptr, 0);
    tsm_add_entry(a, ARCHIVE_ALWAYS_ON_DEMAND, "live.png", nullptr, 0);
    tsm_add_entry(a, 0, "empty.txt", buffer_of("").get(), 0);
    ASSERT_EQ(tsm_commit(a), 0);
    // Noise does not shrink under bzip2: stored plain, the flag dropped.
    EXPECT_EQ(resource_index_find("noise.bin")->flags, ARCHIVE_ENCRYPTED);
    tsm_close(a);
    // Without this, the lookups below could be answered by entries left over from the closed
    // archive instead of those read from the file.
    resource_index_clear();

    a = tsm_open(wat("pub.tsm").c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->dirty, 0);
    EXPECT_STREQ(a->stream.doc_type, "tesmor");
    EXPECT_EQ(a->stream.doc_type_version, TSM_DOC_TYPE_VERSION);
    ASSERT_NE(a->sources, nullptr);
    EXPECT_STREQ(a->sources->text, "http://example.invalid/pub");
    ASSERT_NE(a->sources->next, nullptr);
    EXPECT_STREQ(a->sources->next->text, "/opt/pub");
    EXPECT_EQ(a->sources->next->next, nullptr);
    EXPECT_EQ(a->entries->count, 6);

    struct row {
        const char *name;
        uint32_t flags;
        bool stored;
        std::string data;
    } rows[] = {
        {"start.t", 0, true, "print(1)"},
        {"big.txt", ARCHIVE_COMPRESSED, true, compressible},
        {"noise.bin", ARCHIVE_ENCRYPTED, true, noise},
        {"later.png", ARCHIVE_ON_DEMAND, false, "(null)"},
        {"live.png", ARCHIVE_ALWAYS_ON_DEMAND, false, "(null)"},
        {"empty.txt", 0, true, ""},
    };
    for (const row &r : rows) {
        archive_entry *e = resource_index_find(r.name);
        ASSERT_NE(e, nullptr) << r.name;
        EXPECT_EQ(e->archive, a);
        EXPECT_EQ(e->flags, r.flags) << r.name;
        // A blob_offset of 0 or more means that content is stored in the file; entries without
        // stored content carry a negative one. It is checked before the load on the next line, so
        // it shows what opening alone produced.
        EXPECT_EQ(e->blob_offset >= 0, r.stored) << r.name;
        EXPECT_EQ(content(tsm_load_entry(a, r.name)), r.data) << r.name;
    }
    archive_entry *start = resource_index_find("start.t");
    EXPECT_EQ(start->file_time, int64_t(86400) * 700000);
    EXPECT_STREQ(start->thumbnail, "thumb.png");
    ASSERT_NE(start->keywords, nullptr);
    EXPECT_EQ(start->keywords->count, 2);
    // avlFind reports through the tree's cursor, which is null when the key is absent.
    avlFind(start->keywords, "main");
    EXPECT_NE(start->keywords->cursor, nullptr);
    // The length is that of the unpacked content, not of the compressed blob.
    EXPECT_EQ(resource_index_find("big.txt")->length, 5000);
    // The packed entry is smaller on disk than its content.
    struct stat st;
    stat(at("pub.tsm").c_str(), &st);
    EXPECT_LT(st.st_size, 2000);
    tsm_close(a);
}

TEST_F(archive_test, loading_marks_dirty_unless_always_on_demand)
{
    outside["live.png"] = "L";
    outside["later.png"] = "D";
    archive_context *a = tsm_new(wat("d.tsm").c_str());
    tsm_add_entry(a, 0, "s.txt", buffer_of("s").get(), 0);
    tsm_add_entry(a, ARCHIVE_ALWAYS_ON_DEMAND, "live.png", nullptr, 0);
    tsm_add_entry(a, ARCHIVE_ON_DEMAND, "later.png", nullptr, 0);
    ASSERT_EQ(tsm_commit(a), 0);
    tsm_close(a);

    a = tsm_open(wat("d.tsm").c_str());
    ASSERT_NE(a, nullptr);
    // The always-on-demand entry must be loaded first. Loading later.png sets dirty, after which
    // the check for 0 could no longer succeed.
    EXPECT_EQ(content(tsm_load_entry(a, "live.png")), "L");
    EXPECT_EQ(a->dirty, 0);
    EXPECT_EQ(resource_index_find("live.png")->file_time, 12345);
    EXPECT_EQ(content(tsm_load_entry(a, "later.png")), "D");
    EXPECT_EQ(a->dirty, 1);
    EXPECT_EQ(tsm_load_entry(a, "missing"), nullptr);
    tsm_close(a);
}

TEST_F(archive_test, names_are_normalised_and_replaced_in_archive_and_index)
{
    archive_context *a = tsm_new(wat("n.tsm").c_str());
    // Case and backslashes are folded, so this is stored as images/logo.png and the second add
    // below replaces it rather than adding a second entry.
    tsm_add_entry(a, 0, "Images\\Logo.PNG", buffer_of("first").get(), 0);
    archive_entry *first = resource_index_find("images/logo.png");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(content(tsm_load_entry(a, "images/logo.png")), "first");
    tsm_add_entry(a, 0, "images/logo.png", buffer_of("second").get(), 0);
    EXPECT_EQ(a->entries->count, 1);
    EXPECT_EQ(content(tsm_load_entry(a, "IMAGES\\LOGO.png")), "second");
    EXPECT_EQ(content(resource_index_find("images/logo.png")->data), "second");
    tsm_close(a);
}

TEST_F(archive_test, add_resource_takes_data_from_the_index_or_the_sources)
{
    // Belongs to no archive and is known only to the index, which makes the index the only place
    // tsm_add_resource can take this data from.
    archive_entry *loose = archive_entry_new("loose.txt", 0);
    loose->data = buffer_from_bytes("LOOSE", 5);
    loose->file_time = 777;
    resource_index_put(loose);
    outside["fetched.txt"] = "FETCHED";
    archive_context *a = tsm_new(wat("r.tsm").c_str());
    archive_entry *from_index = tsm_add_resource(a, 0, "Loose.txt");
    ASSERT_NE(from_index, nullptr);
    EXPECT_EQ(content(from_index->data), "LOOSE");
    EXPECT_EQ(from_index->file_time, 777);
    EXPECT_EQ(resource_index_find("loose.txt"), from_index); // the loose entry was replaced
    EXPECT_EQ(content(tsm_add_resource(a, ARCHIVE_COMPRESSED, "fetched.txt")->data), "FETCHED");
    // The on-demand flag leaves the entry without data although the same name was fetched
    // successfully just before.
    EXPECT_EQ(tsm_add_resource(a, ARCHIVE_ON_DEMAND, "fetched.txt")->data, nullptr);
    archive_entry *nowhere = archive_entry_new("nowhere.txt", 0);
    resource_index_put(nowhere);
    EXPECT_EQ(tsm_add_resource(a, 0, "nowhere.txt")->data, nullptr); // logged as not found, still added
    // There were four adds, but fetched.txt was added twice and replaced itself, leaving
    // loose.txt, fetched.txt and nowhere.txt.
    EXPECT_EQ(a->entries->count, 3);
    tsm_close(a);
}

TEST_F(archive_test, removed_and_closed_entries_stay_in_the_index_detached)
{
    archive_context *a = tsm_new(wat("c.tsm").c_str());
    tsm_add_entry(a, 0, "keep.txt", buffer_of("K").get(), 0);
    tsm_add_entry(a, 0, "gone.txt", buffer_of("G").get(), 0);
    tsm_remove_entry(a, "GONE.txt");
    EXPECT_EQ(tsm_load_entry(a, "gone.txt"), nullptr);
    archive_entry *gone = resource_index_find("gone.txt");
    ASSERT_NE(gone, nullptr);
    // Removal only cuts the tie to the archive. The index still holds the entry, so a null archive
    // pointer has to be expected on entries found there.
    EXPECT_EQ(gone->archive, nullptr);
    tsm_add_keyword(a, "ignored: no last entry");
    tsm_close(a);
    archive_entry *keep = resource_index_find("keep.txt");
    ASSERT_NE(keep, nullptr);
    EXPECT_EQ(keep->archive, nullptr);
    EXPECT_EQ(content(keep->data), "K");
}

TEST_F(archive_test, a_missing_file_opens_as_a_new_archive_and_a_folder_not_at_all)
{
    archive_context *a = tsm_open(wat("none.tsm").c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->dirty, 1);
    EXPECT_FALSE(a->has_stream);
    tsm_close(a);
    // Opening a missing path only prepares a context. The file appears on commit, and closing
    // without one leaves the disk untouched.
    EXPECT_FALSE(exists(at("none.tsm")));
    mkdir(at("folder.tsm").c_str(), 0755);
    EXPECT_EQ(tsm_open(wat("folder.tsm").c_str()), nullptr);
    // A file in a missing folder does not exist either; its commit fails.
    a = tsm_open(wat("missing/x.tsm").c_str());
    ASSERT_NE(a, nullptr);
    // errno 2 is ENOENT: the commit does not create the missing folder.
    EXPECT_EQ(tsm_commit(a), -1);
    tsm_close(a);
    EXPECT_EQ(messages, std::vector<std::string>{"tsm_commit failed (_topen errno=2)\n"});
}

TEST_F(archive_test, an_archive_inside_an_archive_opens_from_memory)
{
    archive_context *inner = tsm_new(wat("inner.tsm").c_str());
    tsm_add_entry(inner, 0, "deep.txt", buffer_of("DEEP").get(), 0);
    ASSERT_EQ(tsm_commit(inner), 0);
    tsm_close(inner);
    bytes inner_bytes = read_file_bytes(at("inner.tsm"));
    // With the file gone and the index cleared, the archive can be opened only through the entry
    // of the outer one, whose name is the full path.
    unlink(at("inner.tsm").c_str());
    resource_index_clear();

    archive_context *outer = tsm_new(wat("outer.tsm").c_str());
    tsm_add_entry(outer, 0, at("inner.tsm").c_str(), buffer_of(inner_bytes).get(), 0);
    archive_context *opened = tsm_open(wat("inner.tsm").c_str());
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(opened->stream.is_memory);
    EXPECT_EQ(content(tsm_load_entry(opened, "deep.txt")), "DEEP");
    // Readers of what follows the index find the Data content.
    ASSERT_TRUE(tsm_seek_data(opened));
    uint32_t id;
    int64_t size;
    ASSERT_EQ(ebml_read_element_header(&opened->stream, &id, &size), 0);
    EXPECT_EQ(id, TSM_ID_BLOB);
    tsm_close(opened);
    tsm_close(outer);
}

// ---- commit ----

TEST_F(archive_test, commit_of_a_read_archive_rewrites_it_identically_through_the_backup_swap)
{
    archive_context *a = tsm_new(wat("p.tsm").c_str());
    tsm_add_entry(a, ARCHIVE_COMPRESSED, "a.txt", buffer_of(std::string(1000, 'a')).get(), 5);
    tsm_add_entry(a, 0, "b.txt", buffer_of("bee").get(), 6);
    ASSERT_EQ(tsm_commit(a), 0);
    tsm_close(a);
    bytes before = read_file_bytes(at("p.tsm"));
    // Left over as if from an earlier run. The clean commit below must not touch it, and the real
    // one must get past it and leave no backup behind.
    write_file(at("p.tsm.bak"), text_bytes("stale backup"));

    a = tsm_open(wat("p.tsm").c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(tsm_commit(a), 0); // not dirty: nothing happens
    EXPECT_TRUE(exists(at("p.tsm.bak")));
    // The load is what makes the archive dirty and so forces a rewrite. Nothing in the content
    // changes, which is why the result can be compared byte for byte. b.txt is not loaded here, so
    // the commit has to carry it over from the old file.
    tsm_load_entry(a, "a.txt");
    EXPECT_EQ(a->dirty, 1);
    ASSERT_EQ(tsm_commit(a), 0);
    EXPECT_EQ(read_file_bytes(at("p.tsm")), before);
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"p.tsm"});
    // The context goes on working from memory after the swap.
    EXPECT_EQ(content(tsm_load_entry(a, "b.txt")), "bee");
    tsm_add_entry(a, 0, "c.txt", buffer_of("sea").get(), 0);
    ASSERT_EQ(tsm_commit(a), 0);
    tsm_close(a);
    resource_index_clear();
    a = tsm_open(wat("p.tsm").c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(content(tsm_load_entry(a, "a.txt")), std::string(1000, 'a'));
    EXPECT_EQ(content(tsm_load_entry(a, "c.txt")), "sea");
    tsm_close(a);
    EXPECT_TRUE(messages.empty());
}

TEST_F(archive_test, a_stored_entry_that_cannot_be_loaded_stops_the_commit)
{
    // A directory whose entry points past the only blob.
    const bytes directory = {0x19, 0x11, 0xCE, 0xD7, 0x8C, 0x7D, 0x16, 0x89, 0x83,
                             0x81, 'x',  0xF0, 0x81, 0x02, 0xF2, 0x81, 0x40};
    const bytes data = {0x15, 0x5C, 0x03, 0xFA, 0x88, 0x61, 0x2D, 0x85, 0x54, 0x6C, 0x82, 'o', 'k'};
    bytes doc = header + empty_sources + directory + data;
    write_file(at("bad.tsm"), doc);
    archive_context *a = tsm_open(wat("bad.tsm").c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(tsm_load_entry(a, "x"), nullptr);
    // Makes the archive dirty; a clean one would return 0 without trying to read x.
    tsm_add_entry(a, 0, "new.txt", buffer_of("n").get(), 0);
    EXPECT_EQ(tsm_commit(a), -1);
    EXPECT_EQ(messages, std::vector<std::string>{"tsm_commit failed (x cannot be loaded)\n"});
    tsm_close(a);
    EXPECT_EQ(read_file_bytes(at("bad.tsm")), doc);
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"bad.tsm"});
}

TEST_F(archive_test, a_commit_onto_a_full_disk_leaves_the_old_archive)
{
    archive_context *a = tsm_new(wat("full.tsm").c_str());
    tsm_add_entry(a, 0, "small.txt", buffer_of("small").get(), 0);
    ASSERT_EQ(tsm_commit(a), 0);
    bytes before = read_file_bytes(at("full.tsm"));
    std::string large(200000, 'q');
    // Scrambled bytes well over the 65536-byte limit set below, so the write of the new file is
    // sure to hit it.
    for (size_t i = 0; i < large.size(); i++) large[i] = char((i * 2654435761u) >> 13);
    tsm_add_entry(a, 0, "large.bin", buffer_of(large).get(), 0);

    // Writes past 64 KiB fail as on a full disk.
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so an ordinary process can raise the
    // soft one again afterwards.
    small.rlim_cur = 65536;
    // The default action of SIGXFSZ ends the process. When it is ignored, the write fails with
    // errno 27 (EFBIG) and the commit can report it.
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int32_t result = tsm_commit(a);
    // Limit and signal are restored before any check runs, so that neither test output nor later
    // commits are affected.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(messages, std::vector<std::string>{"tsm_commit failed (_write errno=27)\n"});
    EXPECT_EQ(a->dirty, 1);
    EXPECT_EQ(read_file_bytes(at("full.tsm")), before);
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"full.tsm"});
    // With room again the same context commits.
    messages.clear();
    EXPECT_EQ(tsm_commit(a), 0);
    tsm_close(a);
    resource_index_clear();
    a = tsm_open(wat("full.tsm").c_str());
    EXPECT_EQ(content(tsm_load_entry(a, "large.bin")), large);
    tsm_close(a);
}

TEST_F(archive_test, a_read_only_archive_opens_with_its_entries)
{
    archive_context *a = tsm_new(wat("ro.tsm").c_str());
    tsm_add_entry(a, 0, "inside.txt", buffer_of("installed").get(), 0);
    ASSERT_EQ(tsm_commit(a), 0);
    tsm_close(a);
    resource_index_clear();
    // Committed files have mode 0600, so the unprivileged user could not even read this one. 0444
    // allows reading and rules out opening it for writing.
    chmod(at("ro.tsm").c_str(), 0444);
    int status = without_privileges([&] {
        archive_context *c = tsm_open(wat("ro.tsm").c_str());
        if (!c) return 1;
        if (!c->has_stream || c->entries->count != 1) return 2;
        if (content(tsm_load_entry(c, "inside.txt")) != "installed") return 3;
        tsm_close(c);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(archive_test, a_commit_into_a_read_only_folder_leaves_the_old_archive)
{
    archive_context *a = tsm_new(wat("lock.tsm").c_str());
    tsm_add_entry(a, 0, "one.txt", buffer_of("1").get(), 0);
    ASSERT_EQ(tsm_commit(a), 0);
    tsm_close(a);
    resource_index_clear();
    bytes before = read_file_bytes(at("lock.tsm"));
    chmod(at("lock.tsm").c_str(), 0644);
    // The file itself stays readable, but no new file can be created next to it, so the commit
    // fails with errno 13 (EACCES) before the old archive is touched.
    chmod(dir.c_str(), 0555);
    int status = without_privileges([&] {
        archive_context *c = tsm_open(wat("lock.tsm").c_str());
        if (!c) return 1;
        tsm_add_entry(c, 0, "two.txt", buffer_of("2").get(), 0);
        if (tsm_commit(c) != -1) return 2;
        // Has to be checked inside the function, because under root the messages are collected in
        // the child's copy of the list.
        if (messages != std::vector<std::string>{"tsm_commit failed (_topen errno=13)\n"}) return 3;
        tsm_close(c);
        return 0;
    });
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file_bytes(at("lock.tsm")), before);
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"lock.tsm"});
}

TEST_F(archive_test, an_archive_without_a_file_path_cannot_be_committed)
{
    archive_context *a = tsm_new(nullptr);
    EXPECT_EQ(tsm_commit(a), -1);
    tsm_free(a);
    EXPECT_EQ(messages, std::vector<std::string>{"tsm_commit failed (_topen errno=22)\n"});
}

// ---- malformed archives ----

TEST_F(archive_test, malformed_archives_load_nothing)
{
    archive_context *a = tsm_new(wat("good.tsm").c_str());
    tsm_add_source(a, "src");
    tsm_add_entry(a, ARCHIVE_COMPRESSED, "a.txt", buffer_of(std::string(300, 'a')).get(), 9);
    tsm_add_keyword(a, "k");
    tsm_add_entry(a, ARCHIVE_ON_DEMAND, "b.txt", nullptr, 0);
    ASSERT_EQ(tsm_commit(a), 0);
    tsm_close(a);
    resource_index_clear();
    bytes good = read_file_bytes(at("good.tsm"));
    size_t index_end = good.size(); // the Data element starts after the Directory
    // Searches for the four id bytes of the Data element; the last match wins. The starting value
    // good.size() is never reached by the cuts below, so it would simply match none of them.
    for (size_t i = 0; i + 4 < good.size(); i++)
        if (good[i] == 0x15 && good[i + 1] == 0x5C && good[i + 2] == 0x03 && good[i + 3] == 0xFA)
            index_end = i;

    // Every cut inside an element is refused; cuts between top-level elements
    // read as shorter documents.
    for (size_t n = 1; n < good.size(); n++) {
        write_file(at("cut.tsm"), bytes(good.begin(), good.begin() + long(n)));
        archive_context *c = tsm_open(wat("cut.tsm").c_str());
        // The header ends at 20. The sources element takes 12 more bytes: 5 of id and size, 4 for
        // the child's id and size, and 3 for "src".
        bool boundary = n == 20 || n == 32 || n == index_end;
        EXPECT_EQ(c != nullptr, boundary) << n;
        if (!boundary) {
            // A refused file must not leave entries in the global index, even when its directory
            // was partly read before the cut was met.
            EXPECT_EQ(resource_index_find("a.txt"), nullptr) << n;
        }
        // Most cuts give a null context, so this relies on tsm_close accepting null.
        tsm_close(c);
        resource_index_clear();
    }

    // Each document breaks one rule. 0xFF is the EBML size reserved for "unknown", and 0x05 starts
    // an id longer than the four bytes allowed. In the nine-byte row all sizes add up (2 + 9 = 11,
    // 3 + 11 = 14), so only the width of the integer can be the reason for refusal.
    struct row {
        const char *what;
        bytes doc;
    } rows[] = {
        {"unknown size", {0x1A, 0x45, 0xDF, 0xA3, 0xFF}},
        {"bad id", {0x05, 0x80}},
        {"child past its parent", header + bytes{0x19, 0x11, 0xCE, 0xD7, 0x83, 0x7D, 0x16, 0x85}},
        {"string past the end",
         header + bytes{0x19, 0x11, 0xCE, 0xD7, 0x88, 0x7D, 0x16, 0x85, 0x83, 0x83, 'a'}},
        {"data past the end", header + empty_sources + empty_directory + bytes{0x15, 0x5C, 0x03, 0xFA, 0x90}},
        {"nine-byte integer", header + bytes{0x19, 0x11, 0xCE, 0xD7, 0x8E, 0x7D, 0x16, 0x8B, 0xF0, 0x89, 1, 2,
                                             3, 4, 5, 6, 7, 8, 9}},
    };
    for (const row &r : rows) {
        write_file(at("bad.tsm"), r.doc);
        archive_context *c = tsm_open(wat("bad.tsm").c_str());
        EXPECT_EQ(c, nullptr) << r.what;
        tsm_close(c);
    }

    // A compressed entry whose blob is not bzip2, and one with a bogus length.
    write_file(at("bad.tsm"),
               header + empty_sources + bytes{0x19, 0x11, 0xCE, 0xD7, 0x99, 0x7D, 0x16, 0x8B, 0x83, 0x81,
                                              'p',  0xF0, 0x81, 0x10, 0xF2, 0x80, 0xB8, 0x81, 0x01, 0x7D,
                                              0x16, 0x88, 0x83, 0x81, 'q',  0xF0, 0x81, 0x7F, 0xF2, 0x80} +
                   bytes{0x15, 0x5C, 0x03, 0xFA, 0x88, 0x61, 0x2D, 0x85, 0x54, 0x6C, 0x82, 'o', 'k'});
    archive_context *c = tsm_open(wat("bad.tsm").c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(tsm_load_entry(c, "p"), nullptr);
    // The directory claims 127 bytes (0x7F) for q, but the blob holds 2. The blob's own size
    // decides what is returned.
    EXPECT_EQ(content(tsm_load_entry(c, "q")), "ok");
    tsm_close(c);
}

// ---- the cache folder ----

TEST_F(archive_test, fetched_entries_are_cached_only_under_the_cache_folder)
{
    cache_folder = at("cache");
    mkdir(cache_folder.c_str(), 0755);
    mkdir(at("outside").c_str(), 0755);
    // A link inside the cache that leads out of it: link/x.txt looks harmless as text, so checking
    // the name alone would not catch it.
    ASSERT_EQ(symlink(at("outside").c_str(), (cache_folder + "/link").c_str()), 0);
    const char *names[] = {"sub/dir/a.txt", "../escape.txt",    "%path_doc%/x.txt", "/abs.txt",
                           "link/x.txt",    "sub/../../up.txt", "plain.txt"};
    archive_context *a = tsm_new(wat("cache.tsm").c_str());
    for (const char *name : names) {
        outside[name] = std::string("content of ") + name;
        tsm_add_entry(a, ARCHIVE_ON_DEMAND, name, nullptr, 0);
    }
    tsm_add_entry(a, 0, "not_on_demand.txt", nullptr, 0);
    outside["not_on_demand.txt"] = "x";
    // Caching and loading are separate: names refused by the cache still deliver their content.
    for (const char *name : names) EXPECT_EQ(content(tsm_load_entry(a, name)), outside[name]) << name;
    tsm_load_entry(a, "not_on_demand.txt");
    tsm_close(a);
    EXPECT_EQ(read_file_bytes(cache_folder + "/sub/dir/a.txt"), text_bytes("content of sub/dir/a.txt"));
    EXPECT_EQ(read_file_bytes(cache_folder + "/plain.txt"), text_bytes("content of plain.txt"));
    // Of the seven names only sub/dir/a.txt and plain.txt are written. link was made by the test,
    // and not_on_demand.txt is absent because its entry lacks an on-demand flag.
    EXPECT_EQ(folder_names(cache_folder), (std::vector<std::string>{"link", "plain.txt", "sub"}));
    EXPECT_EQ(folder_names(at("outside")), std::vector<std::string>{});
    EXPECT_EQ(folder_names(cache_folder + "/sub"), std::vector<std::string>{"dir"});
    EXPECT_FALSE(exists(at("escape.txt")));
    EXPECT_FALSE(exists("/abs.txt"));

    // An existing cache file is left as it is.
    write_file(cache_folder + "/plain.txt", text_bytes("older"));
    resource_index_clear();
    a = tsm_new(wat("cache.tsm").c_str());
    tsm_add_entry(a, ARCHIVE_ALWAYS_ON_DEMAND, "plain.txt", nullptr, 0);
    tsm_load_entry(a, "plain.txt");
    tsm_close(a);
    EXPECT_EQ(read_file_bytes(cache_folder + "/plain.txt"), text_bytes("older"));
}

TEST_F(archive_test, an_archive_behind_a_url_is_read_into_memory)
{
    archive_context *a = tsm_new(wat("web.tsm").c_str());
    tsm_add_entry(a, 0, "page.txt", buffer_of("PAGE").get(), 0);
    ASSERT_EQ(tsm_commit(a), 0);
    tsm_close(a);
    resource_index_clear();
    bytes doc = read_file_bytes(at("web.tsm"));
    // The committed file is served again under a URL, and the index was cleared above, so page.txt
    // can come only from the fetched copy.
    outside["https://example.invalid/web.tsm"] = std::string(doc.begin(), doc.end());
    a = tsm_open(u"https://example.invalid/web.tsm");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(content(tsm_load_entry(a, "page.txt")), "PAGE");
    tsm_close(a);
    // Unlike a missing local file, which opens as a new archive, a URL that yields nothing gives
    // null.
    EXPECT_EQ(tsm_open(u"http://example.invalid/missing.tsm"), nullptr);
}
