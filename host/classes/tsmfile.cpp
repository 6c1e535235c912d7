// The tsmfile class: scripts build and edit publication archives.
#include "host/classes/tsmfile.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/library/datetime.h"
#include "engine/log.h"
#include "engine/compiler/source_writer.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Largest local file add_resource_file takes in (a byte buffer's length is
// 32-bit and the archive unpacks no entry above 1 GB).
static const int64_t TSMFILE_MAX_FILE = int64_t(1) << 30;

// ---- text ----

// A name as the archive takes it: '/' separators, UTF-8.
static std::string tsmfile_name(const wstring *s)
{
    std::string name = to_utf8(wstring_chars(s));
    // Replacing byte by byte after the conversion is sound because UTF-8 never uses the value of
    // '\\' inside a multi-byte character. `img\a.png` becomes `img/a.png`.
    for (char &c : name)
        if (c == '\\') c = '/';
    return name;
}

// Takes the object a method was called on and gives its archive, or null when none is open.
// Arguments lie above the object on the stack, so a native pops them first, last one first, and
// tests for null only once everything is popped; an early return would leave operands behind.
static archive_context *tsmfile_pop_archive()
{
    auto *t = object_as<tsmfile_object>(vm_pop_object(), TSMFILE_TYPE_ID);
    return t ? t->archive : nullptr;
}

// ---- the archive behind the object ----

static void tsmfile_close(tsmfile_object *t)
{
    // The setter, the `close` method and the destroy hook can all reach the same object, so a
    // second close must find null here and do nothing.
    if (!t->archive) return;
    tsm_close(t->archive);
    t->archive = nullptr;
}

// Runs once the new name is in the field. The previous archive is closed before the name is looked
// at, so assigning an empty name simply closes it, and assigning the same name again opens the
// file afresh.
static void tsmfile_set_filename(object_header *object)
{
    auto *t = reinterpret_cast<tsmfile_object *>(object);
    tsmfile_close(t);
    if (wstring_is_empty(t->filename)) return;
    // Separators are changed in a copy, so the property still reads back as the script wrote it.
    std::u16string path(wstring_chars(t->filename), size_t(wstring_length(t->filename)));
    for (char16_t &c : path)
        if (c == u'\\') c = u'/';
    t->archive = tsm_open(path.c_str());
}

// The object holds its archive by a plain pointer, so it has to be closed here when the object
// goes. The type test comes first because the cast is valid only for the tsmfile layout.
static void tsmfile_released(object_header *object)
{
    if (object_base_type(object) == TSMFILE_TYPE_ID)
        tsmfile_close(reinterpret_cast<tsmfile_object *>(object));
}

bool tsmfile_add_local_file(archive_context *archive, uint32_t flags, const char16_t *name,
                            const char16_t *file)
{
    if (!archive || !name || !file) return false;
    std::string path = to_utf8(file);
    for (char &c : path)
        if (c == '\\') c = '/';
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_printf("error: unable to open file '%ls'\n", file);
        return false;
    }
    struct stat st;
    // Asking the open descriptor rather than the path ties size and time to the file being read,
    // even if the path is replaced meanwhile. A directory can be opened read-only, so the
    // regular-file test is what turns it away. A file of exactly 1073741824 bytes still passes.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > TSMFILE_MAX_FILE) {
        log_printf("error: unable to determine size of file '%ls'\n", file);
        close(fd);
        return false;
    }
    // The limit plus 2 is 1073741826, which fits an int32_t. The reported size serves only as the
    // starting capacity: the loop reads to the end of the file, since a size can change or, as
    // under /proc, be given as 0.
    byte_buffer *data = buffer_new_capacity(int32_t(st.st_size) + 2, 0);
    bool ok = data != nullptr;
    while (ok) {
        uint8_t piece[65536];
        ssize_t n = read(fd, piece, sizeof piece);
        // A signal may interrupt the read before any byte arrives; that is no failure, so the read
        // is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero means the end of the file and keeps the result good; a negative count is a read
            // error.
            ok = n == 0;
            break;
        }
        // A file that grows while it is read stops at the limit.
        if (int64_t(data->length) + n > TSMFILE_MAX_FILE)
            ok = false;
        else
            buffer_append(data, piece, int32_t(n));
    }
    close(fd);
    // A missing buffer, a read error and growth past the limit all end here, after the descriptor
    // is closed and before the archive is touched, so no partial entry is added.
    if (!ok) {
        log_printf("error: unable to open file '%ls'\n", file);
        buffer_free(data);
        return false;
    }
    std::string entry = to_utf8(name);
    for (char &c : entry)
        if (c == '\\') c = '/';
    tsm_add_entry(archive, flags, entry.c_str(), data, time64_to_datetime(int64_t(st.st_mtime)));
    buffer_free(data);
    return true;
}

// ---- natives ----

static void tsmfile_native_add_file_source()
{
    vm_string_arg source = vm_pop_string();
    archive_context *a = tsmfile_pop_archive();
    if (a && !wstring_is_empty(source)) tsm_add_source(a, tsmfile_name(source).c_str());
}

static void tsmfile_native_add_resource()
{
    vm_string_arg name = vm_pop_string();
    uint32_t flags = vm_pop_uint32();
    archive_context *a = tsmfile_pop_archive();
    if (a && !wstring_is_empty(name)) tsm_add_resource(a, flags, tsmfile_name(name).c_str());
}

static void tsmfile_native_add_resource_file()
{
    // Scripts pass flags, name, file; they come off in reverse. The result of the add is dropped,
    // so a script learns of a failure only through the log.
    vm_string_arg file = vm_pop_string();
    vm_string_arg name = vm_pop_string();
    uint32_t flags = vm_pop_uint32();
    archive_context *a = tsmfile_pop_archive();
    if (a && !wstring_is_empty(name) && !wstring_is_empty(file))
        tsmfile_add_local_file(a, flags, wstring_chars(name), wstring_chars(file));
}

static void tsmfile_native_add_resource_string()
{
    vm_string_arg text = vm_pop_string();
    vm_string_arg name = vm_pop_string();
    uint32_t flags = vm_pop_uint32();
    archive_context *a = tsmfile_pop_archive();
    // Only the name must be non-empty; empty text is not refused.
    if (!a || wstring_is_empty(name)) return;
    std::string bytes = to_utf8(wstring_chars(text));
    byte_buffer *data = buffer_from_bytes(bytes.data(), int32_t(bytes.size()));
    if (!data) return;
    // Literal text has no file behind it, so the entry carries the current time.
    tsm_add_entry(a, flags, tsmfile_name(name).c_str(), data, datetime_now());
    buffer_free(data);
}

static void tsmfile_native_add_resource_from()
{
    object_header *tree = vm_pop_object();
    // The flags lie between the tree and the object, so they must come off even though their value
    // is dropped.
    vm_pop_uint32(); // the writer chooses the flags of each file
    archive_context *a = tsmfile_pop_archive();
    if (a && tree) collect_referenced_files(a, tree);
}

static void tsmfile_native_do_thumbnail()
{
    vm_string_arg name = vm_pop_string();
    archive_context *a = tsmfile_pop_archive();
    if (a) tsm_set_thumbnail(a, tsmfile_name(name).c_str());
}

static void tsmfile_native_do_keyword()
{
    vm_string_arg text = vm_pop_string();
    archive_context *a = tsmfile_pop_archive();
    // Keywords are not paths, so backslashes stay as they are.
    if (a && !wstring_is_empty(text)) tsm_add_keyword(a, to_utf8(wstring_chars(text)).c_str());
}

// Any number of strings: their count, the object, then the texts in order.
static void tsmfile_native_do_keywords()
{
    int32_t count = vm_pop_int32();
    archive_context *a = tsmfile_pop_archive();
    for (int32_t i = 0; i < count; i++) {
        // Popped even when there is no archive: with a count of 3, three strings lie on the stack
        // and all must come off.
        vm_string_arg text = vm_pop_string();
        if (a && !wstring_is_empty(text)) tsm_add_keyword(a, to_utf8(wstring_chars(text)).c_str());
    }
}

static void tsmfile_native_remove_resource()
{
    vm_string_arg name = vm_pop_string();
    archive_context *a = tsmfile_pop_archive();
    if (a && !wstring_is_empty(name)) tsm_remove_entry(a, tsmfile_name(name).c_str());
}

// An archive that was opened and only listed is clean, yet `write` rewrites
// it all the same: the script asked for the file to be written.
static void tsmfile_native_write()
{
    archive_context *a = tsmfile_pop_archive();
    if (!a) return;
    a->dirty = 1;
    // The archive stays open afterwards, so a script can go on editing and write again.
    tsm_commit(a);
}

static void tsmfile_native_close()
{
    auto *t = object_as<tsmfile_object>(vm_pop_object(), TSMFILE_TYPE_ID);
    if (t) tsmfile_close(t);
}

static void tsmfile_native_manifest()
{
    archive_context *a = tsmfile_pop_archive();
    array_object *array = array_new(TYPE_STRING, 1);
    if (array && a) {
        // Advances only when a name is stored, so a failed string leaves no gap in the list.
        int64_t i = 0;
        for (void *p = avlFirst(a->entries); p; p = avlNext(a->entries)) {
            wstring *s = wstring_from_utf8(static_cast<archive_entry *>(p)->name);
            if (s) array_store_string(array->table, i++, s);
        }
    }
    // The method is registered with one result, so something is pushed in every case: an empty
    // array without an archive, null if the array could not be made.
    vm_push_object(array ? &array->header : nullptr);
}

void register_tsmfile_classes()
{
    const int32_t T = TSMFILE_TYPE_ID, S = TYPE_STRING, U = TYPE_UINT32;
    register_class(T, int32_t(sizeof(tsmfile_object)), atom_intern_name("tsmfile"), nullptr);
    set_parent_class(T, TYPE_OBJECT);
    register_property("filename", T, int32_t(offsetof(tsmfile_object, filename)), S, tsmfile_set_filename,
                      nullptr);

    // `load_now` and `load_first` are both 0, so or-ing either into other flags changes nothing.
    static const struct {
        const char *name;
        uint32_t value;
    } constants[] = {
        {"load_now", TSMFILE_LOAD_NOW},
        {"load_on_demand", TSMFILE_LOAD_ON_DEMAND},
        {"load_always_on_demand", TSMFILE_LOAD_ALWAYS_ON_DEMAND},
        {"load_first", TSMFILE_LOAD_FIRST},
        {"compressed", TSMFILE_COMPRESSED},
        {"encrypted", TSMFILE_ENCRYPTED},
    };
    for (const auto &c : constants) register_constant(c.name, T, U, c.value);

    // The number before the type list counts the object itself, and each native must pop what its
    // list declares, in reverse.
    register_method("add_file_source", tsmfile_native_add_file_source, 0, 2, T, S);
    register_method("add_resource", tsmfile_native_add_resource, 0, 3, T, U, S);
    register_method("add_resource_file", tsmfile_native_add_resource_file, 0, 4, T, U, S, S);
    register_method("add_resource_string", tsmfile_native_add_resource_string, 0, 4, T, U, S, S);
    register_method("add_resource_from", tsmfile_native_add_resource_from, 0, 3, T, U, TYPE_OBJECT);
    register_method("do_thumbnail", tsmfile_native_do_thumbnail, 0, 2, T, S);
    register_method("do_keyword", tsmfile_native_do_keyword, 0, 2, T, S);
    register_method("do_keywords", tsmfile_native_do_keywords, 0, 2, T, type_make_array(S, 1));
    register_method("remove_resource", tsmfile_native_remove_resource, 0, 2, T, S);
    register_method("write", tsmfile_native_write, 0, 1, T);
    register_method("close", tsmfile_native_close, 0, 1, T);
    register_method("manifest", tsmfile_native_manifest, 1, type_make_array(S, 1), 1, T);
    object_add_destroy_hook_for(TSMFILE_TYPE_ID, tsmfile_released);
}
