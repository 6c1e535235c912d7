// Files replaced whole. Every writer of a user's file writes a temporary
// file beside the target ("<target>.tmp<pid>-<n>") and moves it over the
// target only once every byte is written and synced, so a failure (a full
// disk, a write refused, a killed process) never leaves a cut file and never
// loses the old one. A failure logs one line on the debug channel,
// "err: Unable to write \"<target>\": <reason>.", unless the caller logs its
// own text (quiet). The temporary files that killed writers left beside a
// target go at its next replacement.
//
// The temporary file takes the old target's permission bits, or `mode` (less
// the umask) for a new file. A target that is a symbolic link is replaced
// through the link: the file it names gets the new content. Any thread may
// use its own record.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>

struct file_replace {
    std::string target; // the file replaced
    std::string temp;   // the temporary file; empty once ended
    int fd = -1;
    FILE *stream = nullptr; // made by file_replace_stream
    int error = 0;          // errno of the first failure, 0 while none
    bool quiet = false;     // the caller logs its own line on failure
    bool logged = false;
    bool synced = false; // every byte is on disk: a failure now is the rename's

    file_replace() = default;
    file_replace(const file_replace &) = delete;
    file_replace &operator=(const file_replace &) = delete;
    // A record dropped before file_replace_end removes its temporary file
    // and leaves the target alone.
    ~file_replace();
};

// Creates the temporary file for `path` (UTF-8). False when it cannot be
// made (logged; error set); file_replace_end must still not be called then.
bool file_replace_begin(file_replace *f, const char *path, mode_t mode = 0666, bool quiet = false);

// Writes all n bytes at the end of the file; false once anything failed.
bool file_replace_write(file_replace *f, const void *data, size_t n);

// A stdio stream that writes to the temporary file through the record (so a
// failed write keeps its reason), kept by the record and closed by
// file_replace_end; null (and the failure recorded) when none. The record
// must not move while it has a stream.
FILE *file_replace_stream(file_replace *f);

// Records a failure of the caller's own writing (an errno value; 0 reads as EIO).
void file_replace_fail(file_replace *f, int error);

// Ends the writing. When ok and nothing failed, the file is flushed,
// synced, closed and renamed over the target, and the answer is 0;
// otherwise the temporary file is removed, the target stays as it was, the
// failure is logged (unless quiet) and the answer is -1 (f->error tells why).
int file_replace_end(file_replace *f, bool ok);

// The same for bytes written at once: begin, write, end. 0 or -1.
int file_replace_whole(const char *path, const void *data, size_t n, mode_t mode = 0666, bool quiet = false);
