// Whole-file replacement through a temporary file and a rename.
#include "platform/file_replace.h"

#include "platform/os.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::atomic<unsigned> file_replace_serial{0};

void file_replace_log(file_replace *f)
{
    if (f->quiet || f->logged) return;
    f->logged = true;
    const char *why = strerrordesc_np(f->error ? f->error : EIO);
    char line[PATH_MAX + 256];
    int n = snprintf(line, sizeof line, "err: Unable to write \"%s\": %s.\n", f->target.c_str(),
                     why ? why : "unknown error");
    if (n < 0) return;
    size_t length = size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
    if (length && line[length - 1] != '\n') line[length - 1] = '\n';
    os_debug_write(line, length);
}

// Closes the stream (its writes go to the descriptor) and the descriptor;
// false when that fails.
bool file_replace_close(file_replace *f)
{
    bool ok = true;
    if (f->stream) {
        ok = fclose(f->stream) == 0;
        f->stream = nullptr;
    }
    if (f->fd >= 0) {
        ok = close(f->fd) == 0 && ok;
        f->fd = -1;
    }
    return ok;
}

bool file_replace_write_fd(file_replace *f, const char *p, size_t n)
{
    if (f->error || f->fd < 0) return false;
    while (n > 0) {
        ssize_t done = write(f->fd, p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            file_replace_fail(f, done < 0 ? errno : ENOSPC);
            return false;
        }
        p += done;
        n -= size_t(done);
    }
    return true;
}

// The stream writes through the record, so its failure keeps its reason.
ssize_t file_replace_stream_write(void *cookie, const char *data, size_t n)
{
    return file_replace_write_fd(static_cast<file_replace *>(cookie), data, n) ? ssize_t(n) : -1;
}

void file_replace_drop(file_replace *f)
{
    file_replace_close(f);
    if (!f->temp.empty()) unlink(f->temp.c_str());
    f->temp.clear();
}

// The folder of the path, for the sync that makes the rename last.
std::string file_replace_folder(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes the temporary files of the target that writers killed mid-write
// left beside it: names of exactly "<name>.tmp<pid>-<n>" (decimal numbers)
// whose pid is that of no running process, regular files of this user.
// One of this process, or of a process still running, may be in use and
// stays. Best effort: what cannot be read or removed stays too.
void file_replace_sweep(const std::string &target)
{
    size_t slash = target.rfind('/');
    const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp";
    DIR *folder = opendir(file_replace_folder(target).c_str());
    if (!folder) return;
    auto number = [](const char *&p, long long *value) {
        const char *first = p;
        *value = 0;
        while (*p >= '0' && *p <= '9' && p - first < 10) *value = *value * 10 + (*p++ - '0');
        return p > first && *first != '0' && !(*p >= '0' && *p <= '9');
    };
    while (const dirent *e = readdir(folder)) {
        const char *p = e->d_name;
        if (strncmp(p, prefix.c_str(), prefix.size()) != 0) continue;
        p += prefix.size();
        long long pid = 0, serial = 0;
        if (!number(p, &pid) || *p++ != '-' || !number(p, &serial) || *p != 0) continue;
        if (pid > INT_MAX || pid_t(pid) == getpid()) continue;
        if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue; // running (or not ours to ask)
        struct stat st;
        if (fstatat(dirfd(folder), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        (void) unlinkat(dirfd(folder), e->d_name, 0);
    }
    closedir(folder);
}

} // namespace

file_replace::~file_replace()
{
    file_replace_drop(this);
}

bool file_replace_begin(file_replace *f, const char *path, mode_t mode, bool quiet)
{
    file_replace_drop(f); // a record used again gives up what it had begun
    f->quiet = quiet;
    f->error = 0;
    f->logged = false;
    f->synced = false;
    f->target = path ? path : "";
    if (f->target.empty()) {
        file_replace_fail(f, ENOENT);
        file_replace_log(f);
        return false;
    }
    struct stat st;
    if (lstat(f->target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char *real = realpath(f->target.c_str(), nullptr)) {
            f->target = real;
            free(real);
        }
    }
    file_replace_sweep(f->target);
    bool keep_mode = stat(f->target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const std::string stem = f->target + ".tmp" + std::to_string(getpid()) + "-";
    for (int attempt = 0; attempt < 16; attempt++) {
        f->temp = stem + std::to_string(++file_replace_serial);
        f->fd = open(f->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (f->fd >= 0 || errno != EEXIST) break;
    }
    if (f->fd < 0) {
        file_replace_fail(f, errno);
        f->temp.clear();
        file_replace_log(f);
        return false;
    }
    // Best effort: a file of another owner may refuse its bits.
    if (keep_mode) (void) fchmod(f->fd, st.st_mode & 07777);
    return true;
}

void file_replace_fail(file_replace *f, int error)
{
    if (!f->error) f->error = error ? error : EIO;
}

bool file_replace_write(file_replace *f, const void *data, size_t n)
{
    if (f->stream) {
        if (!f->error && n && fwrite(data, 1, n, f->stream) != n) file_replace_fail(f, EIO);
        return !f->error;
    }
    return file_replace_write_fd(f, static_cast<const char *>(data), n);
}

FILE *file_replace_stream(file_replace *f)
{
    if (f->stream || f->fd < 0) return f->stream;
    cookie_io_functions_t io = {nullptr, file_replace_stream_write, nullptr, nullptr};
    f->stream = fopencookie(f, "wb", io);
    if (!f->stream) file_replace_fail(f, errno);
    return f->stream;
}

int file_replace_end(file_replace *f, bool ok)
{
    if (f->temp.empty()) return -1;
    // The stream's last bytes go out first: its failure keeps its reason.
    if (f->stream) {
        if (fclose(f->stream) != 0) file_replace_fail(f, EIO);
        f->stream = nullptr;
    }
    if (!ok) file_replace_fail(f, 0);
    if (!f->error && fsync(f->fd) != 0) file_replace_fail(f, errno);
    errno = 0;
    if (!file_replace_close(f)) file_replace_fail(f, errno);
    f->synced = !f->error;
    if (!f->error && rename(f->temp.c_str(), f->target.c_str()) != 0) file_replace_fail(f, errno);
    if (f->error) {
        file_replace_drop(f);
        file_replace_log(f);
        return -1;
    }
    f->temp.clear();
    int folder = open(file_replace_folder(f->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return 0;
}

int file_replace_whole(const char *path, const void *data, size_t n, mode_t mode, bool quiet)
{
    file_replace f;
    if (!file_replace_begin(&f, path, mode, quiet)) return -1;
    file_replace_write(&f, data, n);
    return file_replace_end(&f, true);
}
