// Publication archives and the global resource index.
#include "formats/archive.h"

#include "engine/log.h"
#include "engine/wstring.h"
#include "platform/file_replace.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Keeps named resources in EBML archive files and lets the program find any indexed resource by
// its normalised name. Opening an archive parses its directory into entries, held in the context's
// tree and, once the whole document has read well, in one process-wide index. An entry's bytes
// stay on disk, or at a source, until they are first asked for; they are then cached in the entry.
// An entry may belong to both trees, so holder bits decide when it is freed. Changes only touch
// memory and mark the context dirty; a commit loads the data, plans the offsets, writes a new file
// and swaps it in.
static archive_hooks archive_lent;
// Made by the first resource_index_put and set back to null by resource_index_clear, so null means
// an empty index. It outlives the archives: its entries can remain after their archive is closed.
static avl_tree *resource_index;

// Packed entries larger than this are not unpacked (the byte buffer's own
// limit for content of unknown size).
static const int64_t ARCHIVE_MAX_UNPACKED = int64_t(1) << 30;

// Copies the table, so the caller need not keep it. Null resets every hook to null, and each use
// tests its hook first. Names already stored are not normalised again, so a changed to_doc_alias
// can make later lookups miss them.
void archive_set_hooks(const archive_hooks *hooks)
{
    archive_lent = hooks ? *hooks : archive_hooks{};
}

// ---- names ----

archive_name_ptr archive_normalise_name(const char *name)
{
    // The name is normalised in a working copy, since the normaliser may edit its argument in
    // place; the caller's text stays as it was.
    archive_name_ptr work(strdup(name ? name : ""));
    if (!work) return nullptr;
    const char *normal =
        archive_lent.to_doc_alias ? archive_lent.to_doc_alias(work.get()) : ascii_normalise_name(work.get());
    // Duplicated once more because the normaliser may return a pointer into the working copy,
    // which is freed on return, or one it does not hand over. A null answer becomes "". With the
    // default normaliser "Images\Logo.PNG" gives "images/logo.png". The result is null only when
    // memory runs out.
    return archive_name_ptr(strdup(normal ? normal : ""));
}

// The prefixes are compared with their case, on the text as given and not on its normalised form.
// tsm_open uses the answer to choose a download over a file, and tsm_commit to refuse writing.
static bool archive_is_url(const char *text)
{
    return strncmp(text, "http://", 7) == 0 || strncmp(text, "https://", 8) == 0 ||
           strncmp(text, "ftp://", 6) == 0;
}

// ---- entries and the resource index ----

archive_entry *archive_entry_new(const char *name, uint32_t flags)
{
    // The zeroed memory gives no holders, no data and no archive. Until a tree takes the entry,
    // the caller must free it with archive_entry_free.
    auto *e = static_cast<archive_entry *>(calloc(1, sizeof(archive_entry)));
    if (!e) return nullptr;
    e->name = strdup(name ? name : "");
    if (!e->name) {
        free(e);
        return nullptr;
    }
    e->flags = flags;
    // A negative offset means no stored blob, which sends archive_load to the sources instead of
    // the stream. 0 cannot serve for this, as it is the offset of the first blob.
    e->blob_offset = -1;
    return e;
}

// Frees without looking at the holder bits, so it is for entries that no tree holds; others go
// through archive_entry_release.
void archive_entry_free(archive_entry *e)
{
    if (!e) return;
    free(e->name);
    free(e->thumbnail);
    if (e->keywords) avlFreeTree(e->keywords, nullptr);
    buffer_free(e->data);
    buffer_free(e->packed_data);
    free(e);
}

// Drops one holder; the entry goes when nobody holds it.
static void archive_entry_release(archive_entry *e, uint32_t holder)
{
    e->holders &= ~holder;
    // An entry that the index still holds outlives its archive. Clearing the back pointer keeps
    // later lookups from loading through a closed context; data already in memory stays usable.
    if (holder == ARCHIVE_HELD_BY_ARCHIVE) e->archive = nullptr;
    if (e->holders == 0) archive_entry_free(e);
}

// The entry stays owned by its holders, so the pointer is good only until the last of them lets
// go. A name must be normalised first, or it will not match the stored keys.
archive_entry *resource_index_find(const char *normalised_name)
{
    if (!resource_index || !normalised_name) return nullptr;
    return static_cast<archive_entry *>(avlFind(resource_index, normalised_name));
}

void resource_index_put(archive_entry *e)
{
    if (!e) return;
    if (!resource_index) resource_index = avlNewTree(nullptr, 0, 0);
    if (!resource_index) return;
    // The old entry is taken out before the insert but released only after it. Putting the same
    // entry twice gives old == e: it is inserted again and must not be released, or it could be
    // freed while in use. A different old entry lives on if its archive still holds it.
    auto *old = static_cast<archive_entry *>(avlRemove(resource_index, e->name));
    if (avlInsert(resource_index, e->name, e) == 0) e->holders |= ARCHIVE_HELD_BY_INDEX;
    if (old && old != e) archive_entry_release(old, ARCHIVE_HELD_BY_INDEX);
}

static void archive_release_from_index(void *data)
{
    archive_entry_release(static_cast<archive_entry *>(data), ARCHIVE_HELD_BY_INDEX);
}

void resource_index_clear()
{
    if (!resource_index) return;
    avlFreeTree(resource_index, archive_release_from_index);
    resource_index = nullptr;
}

// Puts the entry into the archive, replacing one of the same name.
static void archive_put(archive_context *context, archive_entry *e)
{
    auto *old = static_cast<archive_entry *>(avlRemove(context->entries, e->name));
    // The replaced entry may be freed a few lines below, so last_added must not keep pointing at
    // it.
    if (old && old == context->last_added) context->last_added = nullptr;
    if (avlInsert(context->entries, e->name, e) == 0) {
        e->holders |= ARCHIVE_HELD_BY_ARCHIVE;
        e->archive = context;
    }
    if (old && old != e) archive_entry_release(old, ARCHIVE_HELD_BY_ARCHIVE);
}

// The archive's entries in name order (the tree's cursor moves on lookups,
// so walks that load entries go over a copy).
static std::vector<archive_entry *> archive_entries(archive_context *context)
{
    std::vector<archive_entry *> list;
    for (void *p = avlFirst(context->entries); p; p = avlNext(context->entries))
        list.push_back(static_cast<archive_entry *>(p));
    return list;
}

static void archive_add_keyword_to(archive_entry *e, const char *text)
{
    if (!text) return;
    if (!e->keywords) e->keywords = avlNewTree(nullptr, 1, 0);
    // Keywords are bare keys with null data. Walks over this tree therefore cannot use the
    // returned data to detect the end; see archive_write_document.
    if (e->keywords) avlInsert(e->keywords, text, nullptr);
}

// ---- contexts ----

archive_context *tsm_new(const char16_t *path)
{
    auto *context = static_cast<archive_context *>(calloc(1, sizeof(archive_context)));
    if (!context) return nullptr;
    context->entries = avlNewTree(nullptr, 0, 0);
    if (!context->entries) {
        free(context);
        return nullptr;
    }
    context->path = path ? wstring_from_wide(path) : nullptr;
    // An empty memory stream gives the context something valid to close from the start, so
    // tsm_close and the attach functions need no special case. has_stream stays false, which tells
    // the readers that there is no document behind it.
    ebml_reader_open_memory(&context->stream, nullptr, 0, false);
    ebml_set_doc_type(&context->stream, "tesmor");
    context->stream.doc_type_version = TSM_DOC_TYPE_VERSION;
    context->data_position = -1;
    // A new archive counts as changed, so committing it writes a file even when nothing was added.
    // tsm_open clears this after reading an existing one.
    context->dirty = 1;
    return context;
}

static void archive_release_from_archive(void *data)
{
    archive_entry_release(static_cast<archive_entry *>(data), ARCHIVE_HELD_BY_ARCHIVE);
}

void tsm_close(archive_context *context)
{
    if (!context) return;
    ebml_reader_close(&context->stream);
    // Drops only the archive's hold. Entries that are also in the resource index stay alive with a
    // null archive; the rest are freed here.
    avlFreeTree(context->entries, archive_release_from_archive);
    for (archive_source *s = context->sources; s;) {
        archive_source *next = s->next;
        free(s->text);
        free(s);
        s = next;
    }
    wstring_free(context->path);
    free(context);
}

void tsm_free(archive_context *context)
{
    tsm_close(context);
}

// Replaces the stream by one over the descriptor or a private copy of the
// document, keeping the document type.
static void archive_attach_fd(archive_context *context, int fd)
{
    ebml_reader_close(&context->stream);
    ebml_reader_open_fd(&context->stream, fd);
    ebml_set_doc_type(&context->stream, "tesmor");
    context->stream.doc_type_version = TSM_DOC_TYPE_VERSION;
    context->has_stream = true;
}

static bool archive_attach_copy(archive_context *context, const byte_buffer *document)
{
    size_t n = size_t(document->length);
    // At least one byte is requested because malloc(0) may return null, which would look like a
    // lack of memory. The allocation comes before the old stream is closed, so a failure leaves
    // the context as it was.
    auto *copy = static_cast<uint8_t *>(malloc(n > 0 ? n : 1));
    if (!copy) return false;
    if (n > 0) memcpy(copy, document->data, n);
    ebml_reader_close(&context->stream);
    ebml_reader_open_memory(&context->stream, copy, int64_t(n), true);
    ebml_set_doc_type(&context->stream, "tesmor");
    context->stream.doc_type_version = TSM_DOC_TYPE_VERSION;
    context->has_stream = true;
    return true;
}

// Tries three places in turn: the resource index, a download for a URL, then the file system. An
// indexed entry without obtainable data falls through to the next ones. The result is null on
// failure, but a file that does not exist gives a new, empty archive.
archive_context *tsm_open(const char16_t *path)
{
    if (!path) return nullptr;
    std::string file = to_utf8(path);
    archive_context *context = nullptr;

    // An archive stored inside an open archive (or a loose file already loaded).
    archive_entry *inner = resource_index_find(archive_normalise_name(file.c_str()).get());
    if (inner) {
        byte_buffer *data = inner->data;
        // The bytes belong to the inner entry, which can be replaced or freed while this context
        // is open; that is why archive_attach_copy takes its own copy.
        if (!data && inner->archive) data = tsm_load_entry(inner->archive, inner->name);
        if (data) {
            context = tsm_new(path);
            if (context && !archive_attach_copy(context, data)) {
                tsm_close(context);
                return nullptr;
            }
        }
    }
    if (!context && archive_is_url(file.c_str())) {
        byte_buffer *document = archive_lent.read_url ? archive_lent.read_url(file.c_str()) : nullptr;
        if (!document) return nullptr;
        context = tsm_new(path);
        bool attached = context && archive_attach_copy(context, document);
        // The download is owned here and has been copied by now, so it is freed whether or not
        // attaching worked.
        buffer_free(document);
        if (!attached) {
            tsm_close(context);
            return nullptr;
        }
    }
    if (!context) {
        int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        // An installed publication is read-only: read it as it is.
        if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM || errno == ETXTBSY))
            fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        // errno is that of the last open tried. Only ENOENT means a new archive; any other error
        // returns null, so that an unreadable file is not taken for an empty one and later
        // overwritten.
        if (fd < 0) return errno == ENOENT ? tsm_new(path) : nullptr;
        context = tsm_new(path);
        if (!context) {
            close(fd);
            return nullptr;
        }
        archive_attach_fd(context, fd);
    }
    // On failure the entries read so far are held by this context alone, as they join the index
    // last, so closing it frees them all.
    if (!tsm_read_index(context)) {
        tsm_close(context);
        return nullptr;
    }
    // Reading the sources goes through tsm_add_source, which marks the context dirty, so the mark
    // is cleared only after the index is read.
    context->dirty = 0;
    return context;
}

// ---- reading the index ----

// Hands each child of the element just pushed to fn, which reads or skips
// its body; stops at the element's end or at an error.
template <typename F>
static void archive_each_child(ebml_stream *s, F &&fn)
{
    // The caller must have pushed the element first, and fn must consume exactly the n bytes of
    // each body. Reading less or more would make the next header be read from the wrong place.
    while (!ebml_pop_ended_elements(s)) {
        uint32_t id;
        int64_t size;
        if (ebml_read_element_header(s, &id, &size) != 0) return;
        fn(id, size);
    }
}

// The flag elements of an Entry: set when their value is not 0.
static const struct {
    uint32_t id;
    uint32_t flag;
} archive_flag_elements[] = {
    {TSM_ID_ON_DEMAND, ARCHIVE_ON_DEMAND},
    {TSM_ID_ALWAYS_ON_DEMAND, ARCHIVE_ALWAYS_ON_DEMAND},
    {TSM_ID_COMPRESSED, ARCHIVE_COMPRESSED},
    {TSM_ID_ENCRYPTED, ARCHIVE_ENCRYPTED},
};

static uint32_t archive_flag_of(uint32_t id)
{
    // An ID outside the table gives 0, which changes nothing when combined into the flags.
    for (const auto &f : archive_flag_elements)
        if (f.id == id) return f.flag;
    return 0;
}

// Writes the flag elements of the flags that are set among those asked for.
static void archive_write_flags(ebml_stream *w, uint32_t flags, uint32_t asked)
{
    for (const auto &f : archive_flag_elements) {
        // A row is written only if its flag is in both masks: with on-demand and compressed set
        // but only compressed and encrypted asked for, just the compressed element is written.
        // Unset flags are left out, and read back as unset.
        if (!(flags & asked & f.flag)) continue;
        ebml_write_id(w, f.id);
        ebml_write_uint(w, 1);
    }
}

// Hands the text of every child with the wanted ID to fn; others are skipped.
template <typename F>
static void archive_each_text(ebml_stream *s, uint32_t wanted, F &&fn)
{
    archive_each_child(s, [&](uint32_t id, int64_t n) {
        if (id != wanted) {
            ebml_skip(s, n);
            return;
        }
        // The text lives only for the duration of fn; it is freed right after, so fn must copy
        // what it keeps.
        char *text = ebml_read_string(s, n);
        if (text) fn(text);
        free(text);
    });
}

static void archive_read_entry(archive_context *context, int64_t size)
{
    ebml_stream *s = &context->stream;
    archive_entry *e = archive_entry_new(nullptr, 0);
    if (!e) {
        s->error = EBML_ERROR_MEMORY;
        return;
    }
    free(e->name);
    // archive_entry_new turns a null name into "". Null is put back so that an entry without a
    // Name element can be recognised and dropped below, instead of being filed under the empty
    // name.
    e->name = nullptr;
    ebml_push_element(s, TSM_ID_ENTRY, size);
    archive_each_child(s, [&](uint32_t id, int64_t n) {
        switch (id) {
            case TSM_ID_NAME:
                // A repeated element replaces the earlier one, so the previous text is freed
                // first.
                free(e->name);
                e->name = ebml_read_string(s, n);
                break;
            case TSM_ID_ON_DEMAND:
            case TSM_ID_ALWAYS_ON_DEMAND:
            case TSM_ID_COMPRESSED:
            case TSM_ID_ENCRYPTED:
                // The value is read even when it is 0, since the body must be consumed; a 0 leaves
                // the flag as it is and does not clear it.
                if (ebml_read_uint(s, n)) e->flags |= archive_flag_of(id);
                break;
            case TSM_ID_LENGTH: e->length = ebml_read_sint(s, n); break;
            case TSM_ID_FILE_TIME: e->file_time = ebml_read_sint(s, n); break;
            case TSM_ID_OFFSET: e->blob_offset = ebml_read_sint(s, n); break;
            case TSM_ID_THUMBNAIL:
                free(e->thumbnail);
                e->thumbnail = ebml_read_string(s, n);
                break;
            case TSM_ID_KEYWORDS:
                ebml_push_element(s, id, n);
                archive_each_text(s, TSM_ID_KEYWORD,
                                  [&](const char *word) { archive_add_keyword_to(e, word); });
                break;
            default: ebml_skip(s, n); break;
        }
    });
    // An entry without a name is dropped and reading goes on, while a stream error also ends the
    // caller's loop. No tree holds the entry yet, so it is freed directly.
    if (s->error || !e->name) {
        archive_entry_free(e);
        return;
    }
    archive_put(context, e);
}

// Reads top-level elements until the stream ends. The blobs are skipped and only the position of
// the data is noted, so opening costs no more memory than the directory needs. Null means that the
// document is damaged or absent, and the caller still owns the context.
archive_context *tsm_read_index(archive_context *context)
{
    if (!context || !context->has_stream) return nullptr;
    ebml_stream *s = &context->stream;
    uint32_t id;
    int64_t size;
    while (ebml_read_element_header(s, &id, &size) == 0) {
        switch (id) {
            case TSM_ID_EBML:
                ebml_push_element(s, id, size);
                archive_each_child(s, [&](uint32_t child, int64_t n) {
                    if (child == TSM_ID_DOC_TYPE) {
                        char *text = ebml_read_string(s, n);
                        // The type and version found here replace the defaults set when the stream
                        // was attached, and tsm_commit writes them back.
                        if (text) ebml_set_doc_type(s, text);
                        free(text);
                    } else if (child == TSM_ID_DOC_TYPE_VERSION) {
                        s->doc_type_version = uint32_t(ebml_read_uint(s, n));
                    } else {
                        ebml_skip(s, n);
                    }
                });
                break;
            case TSM_ID_SOURCES:
                ebml_push_element(s, id, size);
                archive_each_text(s, TSM_ID_SOURCE, [&](const char *text) { tsm_add_source(context, text); });
                break;
            case TSM_ID_DIRECTORY:
                ebml_push_element(s, id, size);
                archive_each_child(s, [&](uint32_t child, int64_t n) {
                    if (child == TSM_ID_ENTRY)
                        archive_read_entry(context, n);
                    else
                        ebml_skip(s, n);
                });
                break;
            case TSM_ID_DATA:
                // Taken after the header was read, so it is the position of the first blob. Entry
                // offsets count from here and not from the start of the file, which lets the
                // directory before it change size without altering them.
                context->data_position = ebml_reader_tell(s);
                ebml_skip(s, size);
                break;
            default: ebml_skip(s, size); break;
        }
    }
    // Only the end of the data between top-level elements is a clean end.
    if (s->error != EBML_ERROR_END || s->depth != 0) return nullptr;
    // The entries join the resource index only once the whole document read.
    for (archive_entry *e : archive_entries(context)) resource_index_put(e);
    return context;
}

// ---- loading ----

static byte_buffer *archive_read_blob(archive_context *context, const archive_entry *e)
{
    // Returns a new buffer that the caller owns, or null on any failure. Expects an offset of 0 or
    // more, which archive_load has checked.
    ebml_stream *s = &context->stream;
    // The limit is tested by subtraction because adding a huge offset from a damaged file to the
    // position could overflow int64_t.
    if (!context->has_stream || context->data_position < 0 ||
        e->blob_offset > INT64_MAX - context->data_position)
        return nullptr;
    // Reading the index leaves the stream with its end-of-data error set, and a failed read may
    // leave elements pushed. Both are reset so that this read starts fresh.
    s->error = EBML_OK;
    s->depth = 0;
    ebml_reader_seek(s, context->data_position + e->blob_offset);
    uint32_t id;
    int64_t size;
    // The ID confirms that the offset leads to a blob and not into the middle of other bytes.
    if (ebml_read_element_header(s, &id, &size) != 0 || id != TSM_ID_BLOB) return nullptr;
    ebml_push_element(s, id, size);
    byte_buffer *data = nullptr;
    archive_each_child(s, [&](uint32_t child, int64_t n) {
        if (child != TSM_ID_BLOB_DATA) {
            ebml_skip(s, n);
            return;
        }
        // Checked before allocating, so a false size in the file cannot ask for more memory than
        // there are bytes left. The second limit keeps n + 2, the room for the terminator
        // included, within int32_t.
        if (n > ebml_reader_remaining(s) || n > INT32_MAX - 2) {
            s->error = EBML_ERROR_IO;
            return;
        }
        // If a blob holds several data elements the last one counts, and the earlier buffer is
        // freed.
        buffer_free(data);
        data = buffer_new_capacity(int32_t(n) + 2, int32_t(n));
        if (!data) {
            s->error = EBML_ERROR_MEMORY;
            return;
        }
        ebml_read_bytes(s, data->data, n);
        buffer_terminate(data);
    });
    bool failed = s->error != EBML_OK;
    s->depth = 0;
    if (failed || !data) {
        buffer_free(data);
        return nullptr;
    }
    if (e->flags & ARCHIVE_COMPRESSED) {
        // The mode goes in as the packing to undo and is checked afterwards: PACK_STORED means
        // that nothing was unpacked. A recorded length outside 1 to 2^30 takes the same path, so
        // packed bytes are never returned as content.
        uint32_t mode = PACK_BZIP2_9;
        if (e->length > 0 && e->length <= ARCHIVE_MAX_UNPACKED)
            buffer_decompress(data, &mode, int32_t(e->length));
        else
            mode = PACK_STORED;
        if (mode == PACK_STORED) {
            buffer_free(data);
            return nullptr;
        }
    }
    return data;
}

// Accepts only relative paths made of plain parts: "a/b.png" passes, while "/a", "a//b", "./a",
// "a/../b" and "a/" do not. The name must not be null.
bool archive_cache_name_ok(const char *name)
{
    if (!*name || name[0] == '/' || name[0] == '%') return false;
    const char *p = name;
    while (*p) {
        const char *end = strchr(p, '/');
        size_t n = end ? size_t(end - p) : strlen(p);
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
        if (!end) break;
        p = end + 1;
        // A slash at the very end leaves no part to check in another round, so it is refused here;
        // otherwise "a/" would be accepted with an empty file name.
        if (!*p) return false;
    }
    return true;
}

static bool archive_write_all(int fd, const uint8_t *data, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        // write may take only part of the data or be interrupted by a signal. An interrupted call
        // is repeated, while a result of 0 counts as failure so that the loop cannot spin for
        // ever.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

// Writes a fetched entry below the cache folder unless a file of that name
// is there. Folders are walked with openat without following links, and the
// file is written under a temporary name and linked in when complete.
static void archive_write_cache(const char *folder, const char *name, const byte_buffer *data)
{
    if (!archive_cache_name_ok(name)) {
        log_printf("warn: %s is not a cache name\n", name);
        return;
    }
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    std::string rest = name;
    size_t slash;
    // For "a/b/c.png" this makes and enters a, then b, and leaves "c.png" in rest. Each step works
    // from the open parent, so swapping a folder on the way cannot redirect the walk.
    while ((slash = rest.find('/')) != std::string::npos) {
        std::string part = rest.substr(0, slash);
        rest.erase(0, slash + 1);
        // The result is ignored because the folder usually exists already; the openat that follows
        // decides whether it can be used.
        mkdirat(dir, part.c_str(), 0777);
        int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        if (next < 0) return;
        dir = next;
    }
    struct stat st;
    // Links are not followed here either, so even a dangling link of that name counts as present.
    if (fstatat(dir, rest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        close(dir);
        return;
    }
    static unsigned counter;
    // The process number and counter keep names apart between processes and between calls: the
    // first "c.png" in process 42 becomes ".c.png.42.1.part". O_EXCL then refuses a name already
    // taken.
    std::string temp =
        "." + rest + "." + std::to_string(getpid()) + "." + std::to_string(++counter) + ".part";
    int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        bool ok = archive_write_all(fd, data->data, size_t(data->length));
        // close comes first in the expression so that the descriptor is closed even after a failed
        // write; its own error also counts as failure.
        ok = close(fd) == 0 && ok;
        // Linking never replaces a file that appeared meanwhile.
        if (ok && linkat(dir, temp.c_str(), dir, rest.c_str(), 0) != 0 && errno != EEXIST)
            log_printf("warn: %s could not be cached\n", name);
        // Removes only the temporary name. After a successful link the file lives on under its
        // real one.
        unlinkat(dir, temp.c_str(), 0);
    }
    close(dir);
}

// Loads on first use and returns the entry's own buffer, which callers must not free. A failure
// leaves the entry without data, so a later call tries again.
static byte_buffer *archive_load(archive_context *context, archive_entry *e)
{
    if (e->data) return e->data;
    if (e->blob_offset < 0) {
        // The hook works on a copy of the time, so a failed fetch does not alter the entry.
        int64_t time = e->file_time;
        byte_buffer *data = archive_lent.fetch_from_sources
                                ? archive_lent.fetch_from_sources(context, e->name, &time)
                                : nullptr;
        if (!data) return nullptr;
        e->data = data;
        e->file_time = time;
        const char *cache = archive_lent.cache_directory ? archive_lent.cache_directory() : nullptr;
        if (cache && *cache && (e->flags & (ARCHIVE_ON_DEMAND | ARCHIVE_ALWAYS_ON_DEMAND)))
            archive_write_cache(cache, e->name, data);
    } else {
        e->data = archive_read_blob(context, e);
        if (!e->data) return nullptr;
    }
    if (!(e->flags & ARCHIVE_ALWAYS_ON_DEMAND)) context->dirty = 1;
    return e->data;
}

// The buffer returned still belongs to the entry and goes when the entry does; clone it to keep it
// longer.
byte_buffer *tsm_load_entry(archive_context *context, const char *name)
{
    if (!context || !name) return nullptr;
    archive_name_ptr normal = archive_normalise_name(name);
    auto *e = normal ? static_cast<archive_entry *>(avlFind(context->entries, normal.get())) : nullptr;
    return e ? archive_load(context, e) : nullptr;
}

bool tsm_seek_data(archive_context *context)
{
    if (!context || !context->has_stream || context->data_position < 0) return false;
    // An earlier read may have left an error or pushed elements behind, so both are reset before
    // moving to the first blob.
    context->stream.error = EBML_OK;
    context->stream.depth = 0;
    ebml_reader_seek(&context->stream, context->data_position);
    return context->stream.error == EBML_OK;
}

// ---- changes ----

void tsm_add_source(archive_context *context, const char *text)
{
    if (!context || !text) return;
    // tail points at the link to fill, not at a source, so the same walk finds duplicates and the
    // end, and an empty list needs no special case. Order is kept; a text already listed changes
    // nothing and leaves the dirty mark alone.
    archive_source **tail = &context->sources;
    for (; *tail; tail = &(*tail)->next)
        if (strcmp((*tail)->text, text) == 0) return;
    auto *source = static_cast<archive_source *>(calloc(1, sizeof(archive_source)));
    if (!source) return;
    source->text = strdup(text);
    if (!source->text) {
        free(source);
        return;
    }
    *tail = source;
    context->dirty = 1;
}

// Adds an entry of a normalised name, taking the data.
static archive_entry *archive_add_normalised(archive_context *context, uint32_t flags, const char *name,
                                             byte_buffer *data, int64_t file_time)
{
    log_printf("Adding %s to TSM %ls\n", name, context->path ? wstring_chars(context->path) : nullptr);
    archive_entry *e = archive_entry_new(name, flags);
    if (!e) {
        // This function owns data from the moment it is called, so it is freed here too; callers
        // never free it after a failure.
        buffer_free(data);
        return nullptr;
    }
    e->data = data;
    e->length = data ? data->length : 0;
    e->file_time = file_time;
    archive_put(context, e);
    resource_index_put(e);
    // Neither tree took the entry, so nothing else would free it. This also frees the data it
    // took.
    if (!e->holders) {
        archive_entry_free(e);
        return nullptr;
    }
    context->last_added = e;
    context->dirty = 1;
    return e;
}

archive_entry *tsm_add_entry(archive_context *context, uint32_t flags, const char *name,
                             const byte_buffer *data, int64_t file_time)
{
    if (!context || !name) return nullptr;
    archive_name_ptr normal = archive_normalise_name(name);
    if (!normal) return nullptr;
    return archive_add_normalised(context, flags, normal.get(), data ? buffer_clone(data) : nullptr,
                                  file_time);
}

// On-demand entries are added without data, which archive_load fetches later. For others the data
// comes from the resource index or, if the name is unknown there, from the sources. The entry is
// added even when no data was found.
archive_entry *tsm_add_resource(archive_context *context, uint32_t flags, const char *name)
{
    if (!context || !name) return nullptr;
    archive_name_ptr normal = archive_normalise_name(name);
    if (!normal) return nullptr;
    byte_buffer *data = nullptr;
    int64_t time = 0;
    if (!(flags & (ARCHIVE_ON_DEMAND | ARCHIVE_ALWAYS_ON_DEMAND))) {
        archive_entry *known = resource_index_find(normal.get());
        if (known) {
            // The bytes are cloned and the time read before the new entry is added: known may be
            // the very entry that gets replaced, and so freed, by archive_add_normalised.
            byte_buffer *source = known->data;
            if (!source && known->archive) source = archive_load(known->archive, known);
            if (source)
                data = buffer_clone(source);
            else
                log_printf("warn: %s not found\n", normal.get());
            time = known->file_time;
        } else if (archive_lent.fetch_from_sources) {
            data = archive_lent.fetch_from_sources(context, normal.get(), &time);
        }
    }
    return archive_add_normalised(context, flags, normal.get(), data, time);
}

void tsm_add_keyword(archive_context *context, const char *text)
{
    // Applies to the entry added last through tsm_add_entry or tsm_add_resource. Entries read from
    // a file do not count, and removing or replacing that entry leaves none, in which case the
    // call does nothing.
    if (!context || !context->last_added || !text) return;
    archive_add_keyword_to(context->last_added, text);
    context->dirty = 1;
}

void tsm_set_thumbnail(archive_context *context, const char *name)
{
    if (!context || !context->last_added) return;
    // A null name removes the thumbnail.
    free(context->last_added->thumbnail);
    context->last_added->thumbnail = name ? strdup(name) : nullptr;
    context->dirty = 1;
}

void tsm_remove_entry(archive_context *context, const char *name)
{
    if (!context || !name) return;
    archive_name_ptr normal = archive_normalise_name(name);
    auto *e = normal ? static_cast<archive_entry *>(avlRemove(context->entries, normal.get())) : nullptr;
    if (!e) return;
    if (e == context->last_added) context->last_added = nullptr;
    // The resource index may still hold the entry, so it can remain findable by name, but only
    // with data already loaded, as its archive pointer is now null.
    archive_entry_release(e, ARCHIVE_HELD_BY_ARCHIVE);
    context->dirty = 1;
}

// ---- committing ----

// What the commit will write for one entry; applied only once the new
// archive is in place.
struct archive_plan_row {
    archive_entry *entry;
    uint32_t flags;
    int64_t offset;
    // The row owns this buffer until the commit hands it to the entry. The row has no destructor,
    // so every early return must go through archive_free_plan. Null means that no blob is written.
    byte_buffer *packed;
};

static void archive_free_plan(std::vector<archive_plan_row> &plan)
{
    for (archive_plan_row &row : plan) buffer_free(row.packed);
    plan.clear();
}

static void archive_write_document(archive_context *context, ebml_stream *w,
                                   const std::vector<archive_plan_row> &plan)
{
    ebml_begin_element(w, TSM_ID_EBML);
    ebml_write_id(w, TSM_ID_DOC_TYPE);
    ebml_write_string(w, context->stream.doc_type ? context->stream.doc_type : "tesmor");
    ebml_write_id(w, TSM_ID_DOC_TYPE_VERSION);
    ebml_write_uint(w, context->stream.doc_type_version);
    ebml_end_element(w);

    ebml_begin_element(w, TSM_ID_SOURCES);
    for (archive_source *s = context->sources; s; s = s->next) {
        ebml_write_id(w, TSM_ID_SOURCE);
        ebml_write_string(w, s->text);
    }
    ebml_end_element(w);

    ebml_begin_element(w, TSM_ID_DIRECTORY);
    for (const archive_plan_row &row : plan) {
        const archive_entry *e = row.entry;
        ebml_begin_element(w, TSM_ID_ENTRY);
        ebml_write_id(w, TSM_ID_NAME);
        ebml_write_string(w, e->name);
        // On-demand entries are written without length, time or offset, so they read back with
        // offset -1 and are fetched from the sources again.
        if (row.flags & (ARCHIVE_ON_DEMAND | ARCHIVE_ALWAYS_ON_DEMAND)) {
            archive_write_flags(w, row.flags, ARCHIVE_ON_DEMAND | ARCHIVE_ALWAYS_ON_DEMAND);
        } else if (e->data) {
            if (e->data->length != 0) {
                ebml_write_id(w, TSM_ID_LENGTH);
                // This is the unpacked length, not that of the blob: archive_read_blob needs it to
                // unpack a compressed entry.
                ebml_write_sint(w, e->data->length);
            }
            if (e->file_time != 0) {
                ebml_write_id(w, TSM_ID_FILE_TIME);
                ebml_write_sint(w, e->file_time);
            }
            ebml_write_id(w, TSM_ID_OFFSET);
            ebml_write_sint(w, row.offset);
        }
        archive_write_flags(w, row.flags, ARCHIVE_COMPRESSED | ARCHIVE_ENCRYPTED);
        if (e->thumbnail) {
            ebml_write_id(w, TSM_ID_THUMBNAIL);
            ebml_write_string(w, e->thumbnail);
        }
        if (e->keywords) {
            ebml_begin_element(w, TSM_ID_KEYWORDS);
            // The walk tests the cursor instead of the value returned by avlFirst or avlNext: the
            // data of every keyword is null, so that value would end the loop at once.
            avlFirst(e->keywords);
            for (const avl_node *n = e->keywords->cursor; n; avlNext(e->keywords), n = e->keywords->cursor) {
                ebml_write_id(w, TSM_ID_KEYWORD);
                ebml_write_string(w, static_cast<const char *>(n->key));
            }
            ebml_end_element(w);
        }
        ebml_end_element(w);
    }
    ebml_end_element(w);

    ebml_begin_element(w, TSM_ID_DATA);
    // Blobs must follow in plan order with nothing between them, since tsm_commit worked out the
    // offsets on that basis.
    for (const archive_plan_row &row : plan) {
        if (!row.packed) continue;
        ebml_begin_element(w, TSM_ID_BLOB);
        ebml_write_id(w, TSM_ID_BLOB_DATA);
        ebml_write_binary(w, row.packed->data, row.packed->length);
        ebml_end_element(w);
    }
    ebml_end_element(w);
}

// Returns 0 when written or when nothing had changed, and -1 on failure. Until the new file is in
// place the entries' flags, lengths and offsets stay as they were and the context stays dirty, so
// the call can be repeated.
int32_t tsm_commit(archive_context *context)
{
    if (!context) return -1;
    if (!context->dirty) return 0;
    std::string path = context->path ? to_utf8(wstring_chars(context->path)) : std::string();
    if (path.empty() || archive_is_url(path.c_str())) {
        error_message("tsm_commit failed (_topen errno=%d)\n", EINVAL);
        return -1;
    }

    // 1. Every entry's data; a stored entry that cannot be loaded stops the
    // commit rather than being written as missing.
    std::vector<archive_entry *> entries = archive_entries(context);
    for (archive_entry *e : entries) {
        if (!e->data) archive_load(context, e);
        // Only an entry that has a blob and is not on demand stops the commit. One that never had
        // data is written with no offset and reads back the same way.
        if (!e->data && e->blob_offset >= 0 && !(e->flags & (ARCHIVE_ON_DEMAND | ARCHIVE_ALWAYS_ON_DEMAND))) {
            error_message("tsm_commit failed (%s cannot be loaded)\n", e->name);
            return -1;
        }
    }

    // 2. Packed forms and blob offsets.
    std::vector<archive_plan_row> plan;
    int64_t running = 0;
    for (archive_entry *e : entries) {
        archive_plan_row row = {e, e->flags, -1, nullptr};
        if (!(e->flags & (ARCHIVE_ON_DEMAND | ARCHIVE_ALWAYS_ON_DEMAND)) && e->data) {
            row.packed = buffer_clone(e->data);
            if (!row.packed) {
                archive_free_plan(plan);
                error_message("tsm_commit failed (_write errno=%d)\n", ENOMEM);
                return -1;
            }
            if (row.flags & ARCHIVE_COMPRESSED) {
                uint32_t mode = PACK_BZIP2_9;
                buffer_compress(row.packed, &mode);
                // If packing left the data as it was, the flag is dropped in the row, so that the
                // reader will not try to unpack plain bytes.
                if (mode == PACK_STORED) row.flags &= ~ARCHIVE_COMPRESSED;
            }
            row.offset = running;
            // n is the blob's body: a 2-byte ID, the size field and the data. The blob's own ID
            // and size field are added on the next line. With 100 packed bytes and 1-byte size
            // fields, n is 103 and the next blob starts at 106. This must match what
            // archive_write_document writes, or every later offset is wrong.
            int64_t n = 2 + ebml_size_length(row.packed->length) + row.packed->length;
            running += 2 + ebml_size_length(n) + n;
        }
        plan.push_back(row);
    }

    // 3. A backup left by an earlier run goes first.
    std::string backup = path + ".bak";
    if (unlink(backup.c_str()) != 0 && errno != ENOENT) {
        // Saved at once, because freeing the plan may change errno before the message is printed.
        int error = errno;
        archive_free_plan(plan);
        error_message("tsm_commit failed (_tunlink errno=%d)\n", error);
        return -1;
    }

    // 4. The new document replaces the old one only once complete and
    // synced, so the old archive stays whole until then.
    file_replace out;
    if (!file_replace_begin(&out, path.c_str(), 0600, true)) {
        archive_free_plan(plan);
        error_message("tsm_commit failed (_topen errno=%d)\n", out.error);
        return -1;
    }
    ebml_stream w;
    ebml_writer_open(&w, out.fd);
    archive_write_document(context, &w, plan);
    // The writer's error is passed on before file_replace_end, so that an incomplete document does
    // not take the old archive's place.
    if (w.error != EBML_OK) file_replace_fail(&out, w.system_error);
    ebml_writer_close(&w);
    if (file_replace_end(&out, true) != 0) {
        archive_free_plan(plan);
        error_message(out.synced ? "tsm_commit failed (_trename errno=%d)\n"
                                 : "tsm_commit failed (_write errno=%d)\n",
                      out.error);
        return -1;
    }

    // 5. The context now describes the new archive; every entry's data is in
    // memory, so the old document's stream is no longer needed.
    std::string doc_type = context->stream.doc_type ? context->stream.doc_type : "tesmor";
    uint32_t version = context->stream.doc_type_version;
    ebml_reader_close(&context->stream);
    ebml_reader_open_memory(&context->stream, nullptr, 0, false);
    ebml_set_doc_type(&context->stream, doc_type.c_str());
    context->stream.doc_type_version = version;
    // The new file is not reopened. Entries answer from memory, and archive_read_blob refuses to
    // use the new offsets without a stream.
    context->has_stream = false;
    context->data_position = -1;
    for (archive_plan_row &row : plan) {
        archive_entry *e = row.entry;
        // Takes the flags as written, so an entry that did not pack is no longer marked
        // compressed.
        e->flags = row.flags;
        e->length = e->data ? e->data->length : 0;
        e->blob_offset = row.offset;
        buffer_free(e->packed_data);
        // Ownership of the packed buffer passes from the row to the entry, and the row's pointer
        // is cleared so that the buffer has one owner.
        e->packed_data = row.packed;
        row.packed = nullptr;
    }
    context->dirty = 0;
    return 0;
}
