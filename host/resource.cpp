// Resource lookup, path aliases, fetching archive entries from their
// sources, and read positions over loaded resources.
#include "host/resource.h"

#include "engine/library/datetime.h"
#include "engine/log.h"
#include "engine/compiler/source_writer.h"
#include "engine/library/resource_reader.h"
#include "engine/wstring.h"
#include "formats/archive.h"
#include "host/classes/system_class.h"
#include "host/urlfetch.h"
#include "media/audio_2d.h"
#include "media/audio_resource.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Pieces of the reads that pump the progress display between them.
static const int32_t RESOURCE_PIECE = 2048;
static const int32_t RESOURCE_BLOCK = 65536;
static const size_t RESOURCE_MAX_WIDE_NAME = 2048;

static const char RESOURCE_ALIAS_DOC[] = "%path_doc%";
static const char RESOURCE_ALIAS_PERSONAL[] = "%path_personal%";

// The folders as the system object holds them (for the source writer), their
// lower-cased '/' form (expansion) and that form without a trailing '/'
// (the prefix that abbreviation matches).
struct resource_folder {
    std::u16string given;
    std::string lower;
    std::string prefix;
};
static resource_folder resource_doc;
static resource_folder resource_personal;
// The fields the folders follow (the system object's), null for fixed folders.
static wstring *const *resource_doc_field;
static wstring *const *resource_personal_field;
static std::string resource_cache;
static bool resource_has_cache;
static void (*resource_pump)();

// The last abbreviated and the last expanded name.
static std::string resource_alias_text;
static std::string resource_expand_text;

static void resource_folder_set(resource_folder *f, const char16_t *text)
{
    f->given = text ? std::u16string(text) : std::u16string();
    f->lower = to_utf8(text);
    ascii_normalise_name(f->lower.data());
    f->prefix = f->lower;
    while (!f->prefix.empty() && f->prefix.back() == '/') f->prefix.pop_back();
}

void resource_set_paths(const char16_t *path, const char16_t *path_personal)
{
    resource_doc_field = resource_personal_field = nullptr;
    resource_folder_set(&resource_doc, path);
    resource_folder_set(&resource_personal, path_personal);
}

// A folder made again when its field's text changed since.
static void resource_folder_follow(resource_folder *f, wstring *const *field)
{
    if (!field) return;
    const char16_t *now = *field ? wstring_chars(*field) : u"";
    if (f->given != now) resource_folder_set(f, now);
}

static void resource_follow_fields()
{
    resource_folder_follow(&resource_doc, resource_doc_field);
    resource_folder_follow(&resource_personal, resource_personal_field);
}

void resource_follow_paths(wstring *const *path, wstring *const *path_personal)
{
    resource_doc_field = path;
    resource_personal_field = path_personal;
    resource_folder_set(&resource_doc, nullptr);
    resource_folder_set(&resource_personal, nullptr);
    resource_follow_fields();
}

void resource_set_cache_directory(const char16_t *folder)
{
    resource_has_cache = folder && *folder;
    resource_cache = to_utf8(folder);
    for (char &c : resource_cache)
        if (c == '\\') c = '/';
}

const char *resource_cache_directory()
{
    return resource_has_cache ? resource_cache.c_str() : nullptr;
}

void resource_set_progress_hook(void (*pump)())
{
    resource_pump = pump;
}

static void resource_pump_progress()
{
    if (resource_pump) resource_pump();
}

// ---- aliases ----

// The folder is a prefix of the name ending at a '/' or the end of the name.
static bool resource_under(const char *name, const std::string &prefix)
{
    if (prefix.empty() || strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
    char next = name[prefix.size()];
    return next == '/' || next == 0;
}

// The two aliases with the folder each stands for.
static const struct {
    const char *alias;
    const resource_folder *folder;
} resource_aliases[] = {{RESOURCE_ALIAS_DOC, &resource_doc}, {RESOURCE_ALIAS_PERSONAL, &resource_personal}};

const char *path_to_doc_alias(char *name)
{
    if (!name) return name;
    ascii_normalise_name(name);
    resource_follow_fields();
    for (const auto &a : resource_aliases) {
        if (!resource_under(name, a.folder->prefix)) continue;
        resource_alias_text = std::string(a.alias) + (name + a.folder->prefix.size());
        return resource_alias_text.c_str();
    }
    return name;
}

const char *path_from_doc_alias(char *name)
{
    if (!name) return name;
    ascii_normalise_name(name);
    resource_follow_fields();
    for (const auto &a : resource_aliases) {
        size_t n = strlen(a.alias);
        if (strncmp(name, a.alias, n) != 0) continue;
        resource_expand_text = a.folder->lower + (name + n);
        log_printf("%s <- %s\n", resource_expand_text.c_str(), name);
        return resource_expand_text.c_str();
    }
    return name;
}

// ---- local files ----

// A regular file opened for reading, or -1. Opened without blocking so that
// a FIFO of that name cannot stall the lookup.
static int resource_open_regular(const char *path)
{
    if (!path || !*path) return -1;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Finds the file by comparing each folder's entries without regard to
// ASCII case. At every level the exact spelling is tried first, then each
// other match in turn, so a folder that differs only in case from the one
// holding the file does not hide it.
static int resource_walk_from(const std::string &folder, const std::vector<std::string> &parts, size_t at)
{
    if (at == parts.size()) {
        std::string path = folder;
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        return resource_open_regular(path.c_str());
    }
    const std::string &part = parts[at];
    std::string exact = folder + part;
    struct stat st;
    bool exists = stat(exact.c_str(), &st) == 0;
    if (exists || part == "." || part == "..") {
        int fd = resource_walk_from(exact + "/", parts, at + 1);
        if (fd >= 0 || part == "." || part == "..") return fd;
    }
    std::vector<std::string> matches;
    if (DIR *dir = opendir(folder.empty() ? "." : folder.c_str())) {
        while (dirent *entry = readdir(dir))
            if (strcasecmp(entry->d_name, part.c_str()) == 0 && part != entry->d_name)
                matches.push_back(entry->d_name);
        closedir(dir);
    }
    for (const std::string &m : matches) {
        int fd = resource_walk_from(folder + m + "/", parts, at + 1);
        if (fd >= 0) return fd;
    }
    return -1;
}

static int resource_open_walk(const char *path)
{
    if (!path || !*path) return -1;
    std::vector<std::string> parts;
    for (const char *p = path; *p;) {
        while (*p == '/') p++;
        if (!*p) break;
        const char *end = strchr(p, '/');
        size_t n = end ? size_t(end - p) : strlen(p);
        parts.emplace_back(p, n);
        p += n;
    }
    if (parts.empty()) return -1;
    return resource_walk_from(path[0] == '/' ? "/" : "", parts, 0);
}

// The name as spelled, then lower-cased, then by the case-insensitive walk.
static int resource_open_local(const char *spelled, const char *lower)
{
    int fd = resource_open_regular(spelled);
    if (fd < 0 && lower && strcmp(lower, spelled) != 0) fd = resource_open_regular(lower);
    if (fd < 0) fd = resource_open_walk(lower ? lower : spelled);
    return fd;
}

// The whole file; null when a read fails or it does not fit a buffer. With
// pieces, the progress pump runs after every 2048 bytes.
static byte_buffer *resource_read_fd(int fd, bool pieces, int64_t *file_time)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return nullptr;
    if (file_time) *file_time = time64_to_datetime(int64_t(st.st_mtime));
    byte_buffer *b = buffer_new();
    if (!b) return nullptr;
    if (st.st_size > 0 && st.st_size < INT32_MAX - 2) buffer_reserve(b, int32_t(st.st_size) + 2);
    static uint8_t chunk[RESOURCE_BLOCK];
    int32_t piece = pieces ? RESOURCE_PIECE : RESOURCE_BLOCK;
    for (;;) {
        ssize_t n = read(fd, chunk, size_t(piece));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return b;
        int32_t before = b->length;
        if (n < 0 || (buffer_append(b, chunk, int32_t(n)), b->length != before + n)) {
            buffer_free(b);
            return nullptr;
        }
        if (pieces) resource_pump_progress();
    }
}

static byte_buffer *resource_read_path(const char *spelled, const char *lower, bool pieces,
                                       int64_t *file_time)
{
    int fd = resource_open_local(spelled, lower);
    if (fd < 0) return nullptr;
    byte_buffer *data = resource_read_fd(fd, pieces, file_time);
    close(fd);
    return data;
}

// ---- URLs ----

static bool resource_is_url(const char *text)
{
    return strncmp(text, "http://", 7) == 0 || strncmp(text, "https://", 8) == 0 ||
           strncmp(text, "ftp://", 6) == 0;
}

// The whole document behind the URL, or null when the transfer fails.
static byte_buffer *resource_read_url(const char *url, int64_t *file_time)
{
    url_stream *s = url_fopen(url);
    if (!s) return nullptr;
    byte_buffer *b = buffer_new();
    uint8_t piece[RESOURCE_PIECE];
    bool ok = b != nullptr;
    while (ok && !url_feof(s)) {
        size_t n = url_fread(piece, 1, sizeof piece, s);
        int32_t before = b->length;
        buffer_append(b, piece, int32_t(n));
        ok = b->length == before + int32_t(n);
        resource_pump_progress();
    }
    if (url_fclose(s, file_time) != 0 || !ok) {
        buffer_free(b);
        return nullptr;
    }
    return b;
}

static byte_buffer *resource_read_url_whole(const char *url)
{
    return resource_read_url(url, nullptr);
}

// A resource name as a URL path: bytes outside the unreserved set and '/'
// are percent-encoded, so a name cannot add a query or fragment.
static std::string resource_url_encode(const char *name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
        unsigned char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            strchr("-._~/", c)) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

static std::string resource_join(const char *folder, const std::string &name)
{
    std::string out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    return out + name;
}

byte_buffer *tsm_fetch_from_sources(archive_context *archive, const char *name, int64_t *file_time)
{
    if (!name) return nullptr;
    int64_t time = 0;
    std::string work = name;
    std::string expanded = path_from_doc_alias(work.data());
    byte_buffer *data = resource_read_path(expanded.c_str(), nullptr, true, &time);
    // Only a name that may be written below the cache folder is read from
    // there: one like "../x" would read beside it (the includer itself,
    // say) instead of reporting the entry as not found.
    if (!data && resource_has_cache && archive_cache_name_ok(name)) {
        std::string cached = resource_join(resource_cache.c_str(), name);
        data = resource_read_path(cached.c_str(), nullptr, true, &time);
    }
    for (archive_source *s = archive ? archive->sources : nullptr; s && !data; s = s->next) {
        if (resource_is_url(s->text)) {
            std::string url = resource_join(s->text, resource_url_encode(name));
            if (url_remote_time(url.c_str(), &time)) data = resource_read_url(url.c_str(), &time);
        } else {
            data = resource_read_path(resource_join(s->text, name).c_str(), nullptr, true, &time);
        }
    }
    if (data && file_time) *file_time = time;
    return data;
}

// ---- lookup ----

static archive_entry *resource_lookup(char *name, uint32_t flags, byte_buffer **data)
{
    *data = nullptr;
    if (!name) return nullptr;
    std::string spelled = name;
    for (char &c : spelled)
        if (c == '\\') c = '/';
    std::string key = path_to_doc_alias(name);

    int64_t time = 0;
    byte_buffer *loaded = resource_read_path(spelled.c_str(), name, false, &time);
    if (loaded) {
        archive_entry *e = archive_entry_new(key.c_str(), flags);
        if (!e) {
            buffer_free(loaded);
            return nullptr;
        }
        e->data = loaded;
        e->length = loaded->length;
        e->file_time = time;
        resource_index_put(e);
        if (!(e->holders & ARCHIVE_HELD_BY_INDEX)) {
            archive_entry_free(e);
            return nullptr;
        }
        *data = loaded;
        return e;
    }
    archive_entry *e = resource_index_find(key.c_str());
    if (!e) return nullptr;
    if (e->data)
        *data = e->data;
    else if (e->archive)
        *data = tsm_load_entry(e->archive, key.c_str());
    return *data ? e : nullptr;
}

byte_buffer *resource_load(char *name, uint32_t flags)
{
    byte_buffer *data;
    resource_lookup(name, flags, &data);
    return data;
}

byte_buffer *resource_load_w(const char16_t *name, uint32_t flags)
{
    if (!name) return nullptr;
    std::string narrow = to_utf8(name);
    if (narrow.size() > RESOURCE_MAX_WIDE_NAME) return nullptr;
    return resource_load(narrow.data(), flags);
}

bool resource_read_named(const char16_t *name, byte_buffer *out, int64_t *file_time)
{
    if (!name) return false;
    std::string narrow = to_utf8(name);
    if (narrow.size() > RESOURCE_MAX_WIDE_NAME) return false;
    byte_buffer *data;
    archive_entry *e = resource_lookup(narrow.data(), 0, &data);
    if (!data) return false;
    if (file_time) *file_time = e->file_time;
    buffer_set_bytes(out, data->data, data->length);
    return out->length == data->length;
}

// ---- what the resource layer lends ----

static const char16_t *resource_writer_path(int32_t which)
{
    resource_follow_fields();
    const resource_folder &f = which == SOURCE_PATH_PERSONAL ? resource_personal : resource_doc;
    return f.given.empty() ? nullptr : f.given.c_str();
}

// A plain file named by a script, opened as the lookup opens local files.
static int resource_open_local_name(const char *name)
{
    if (!name) return -1;
    std::string spelled = name;
    for (char &c : spelled)
        if (c == '\\') c = '/';
    return resource_open_local(spelled.c_str(), name);
}

void resource_install()
{
    system_install_runtime_hooks();
    static const archive_hooks hooks = {path_to_doc_alias, tsm_fetch_from_sources, resource_read_url_whole,
                                        resource_cache_directory};
    archive_set_hooks(&hooks);
    resource_reader_set(resource_read_named);
    audio_resource_set_opener(resource_open_local_name);
    source_writer_set_path_provider(resource_writer_path);
    source_writer_install();
}

// ---- read positions ----

int32_t membuf_read(membuf_stream *s, void *destination, int32_t count)
{
    if (!s || !s->buffer || !destination || count <= 0) return 0;
    int32_t left = s->buffer->length - s->position;
    int32_t n = count < left ? count : left;
    if (n <= 0) return 0;
    memcpy(destination, s->buffer->data + s->position, size_t(n));
    s->position += n;
    return n;
}

int32_t membuf_skip(membuf_stream *s, int32_t count)
{
    if (!s || !s->buffer || count <= 0) return 0;
    int32_t left = s->buffer->length - s->position;
    int32_t n = count < left ? count : left;
    if (n <= 0) return 0;
    s->position += n;
    return n;
}

int32_t membuf_seek(membuf_stream *s, int64_t offset, int32_t origin)
{
    if (!s || !s->buffer) return -1;
    int64_t base = origin == 0 ? 0 : origin == 1 ? s->position : origin == 2 ? s->buffer->length : -1;
    if (base < 0) return -1;
    if (offset < INT64_MIN / 2 || offset > INT64_MAX / 2) return -1;
    int64_t target = base + offset;
    if (target < 0) return -1;
    s->position = target > s->buffer->length ? s->buffer->length : int32_t(target);
    return 0;
}

char *membuf_gets(char *destination, int32_t capacity, membuf_stream *s)
{
    if (!s || !s->buffer || !destination || capacity < 2 || s->position >= s->buffer->length) return nullptr;
    const uint8_t *from = s->buffer->data + s->position;
    int32_t left = s->buffer->length - s->position;
    int32_t limit = capacity - 1 < left ? capacity - 1 : left;
    int32_t n = 0;
    while (n < limit) {
        if (from[n++] == '\n') break;
    }
    memcpy(destination, from, size_t(n));
    destination[n] = 0;
    s->position += n;
    ascii_rtrim(destination);
    return destination;
}
