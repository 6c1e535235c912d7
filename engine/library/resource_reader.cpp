// The one reader of named resources, and its local-file default.
#include "engine/library/resource_reader.h"

#include "engine/library/datetime.h"
#include "engine/wstring.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Sends each request for a named resource to the installed function pointer, or to the local-file
// reader while that pointer is null. The choice is made at the call, so a reader installed later
// serves the next read. resource_read_new takes the same path with a buffer of its own, which it
// frees on failure.
static resource_reader resource_installed;

resource_reader resource_reader_set(resource_reader reader)
{
    const resource_reader prior = resource_installed;
    resource_installed = reader;
    return prior;
}

bool resource_reader_installed()
{
    return resource_installed != nullptr;
}

bool resource_read(const char16_t *name, byte_buffer *out, int64_t *file_time)
{
    if (file_time) *file_time = 0;
    if (!name || !out) return false;
    return (resource_installed ? resource_installed : resource_read_local_file)(name, out, file_time);
}

byte_buffer *resource_read_new(const char16_t *name, int64_t *file_time)
{
    buffer_ptr out(buffer_new());
    if (!out || !resource_read(name, out.get(), file_time)) return nullptr;
    return out.release();
}

bool resource_read_local_file(const char16_t *name, byte_buffer *out, int64_t *file_time)
{
    if (!name) return false;
    // O_NONBLOCK keeps the open of a pipe with no writer from hanging before fstat can refuse it.
    int fd = open(to_utf8(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < INT32_MAX / 2;
    if (ok) {
        buffer_reserve(out, out->length + int32_t(st.st_size) + 2);
        char piece[65536];
        for (ssize_t n; (n = read(fd, piece, sizeof piece)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            const int32_t before = out->length;
            // The limit is tested before the append, so the int32_t length cannot overflow. On
            // failure out may keep the pieces read so far.
            if (n < 0 || before > INT32_MAX / 2 - n ||
                (buffer_append(out, piece, int32_t(n)), out->length) != before + n) {
                ok = false;
                break;
            }
        }
    }
    close(fd);
    if (ok && file_time) *file_time = time64_to_datetime(int64_t(st.st_mtime));
    return ok;
}
