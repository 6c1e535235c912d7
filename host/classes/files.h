// Files and folders: modification times and folder creation for the rest of
// the host, the io_ functions behind the script globals (listing, copying,
// deleting, file status, starting the converter programs or a web page, the
// open and save dialogs), and the script classes `file` and `directory`.
// Paths are UTF-16 here and UTF-8 at the system call.
#pragma once
#include "engine/machine/object.h"
#include "engine/wstring.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr int32_t FILE_TYPE_ID = 83;
constexpr int32_t DIRECTORY_TYPE_ID = 52;

struct file_object {
    object_header header;
    wstring *filename; // property `filename` (the field owns one reference)
};

struct directory_object {
    object_header header;
    wstring *path; // property `path`: a folder, '/', and an expression for the names
};

// --- Used by other modules ---

// True with the modification time as a datetime value when the file exists.
bool file_mtime_narrow(const char *path, int64_t *datetime);
bool file_mtime(const char16_t *path, int64_t *datetime);
// The modification time as a datetime value, or -1 when the file does not exist.
int64_t file_time(const char16_t *path);
// Creates every folder of a '/'-separated path, the last component included,
// passing over folders that exist; the result of creating the last one (0 or -1).
int32_t make_dirs(const char16_t *path);

// --- Behind the script functions ---

// Names of the files (or sub-folders) matching the pattern in `path`: the
// text up to its last '/' is the folder, the rest an extended regular
// expression matched against whole names ending there, ignoring case. A
// path without '/' is taken in the working directory. Names starting with
// '.' are never listed; the order is the file system's.
std::vector<std::u16string> directory_list(const char16_t *path, bool directories);

int32_t io_dir_make(const char16_t *path);
// 0, or -1 when the file could not be deleted. An empty folder is removed
// as well; one that holds anything is not.
int32_t io_files_delete(const char16_t *path);
// Copies a file, creating the folders of both paths; 0, or -1 when either
// file cannot be opened or a read or write fails. Copying a file onto
// itself changes nothing.
int32_t io_files_copy(const char16_t *source, const char16_t *destination);
// "audio_converter" and "video_converter" start converters/audio.exe and
// converters/vcx.exe beside the running executable, "tesmor" the executable
// itself, each with the parameters split into arguments; a target beginning
// with "http://", "https://" or "mailto:" goes to the desktop's URL opener.
// Anything else starts nothing. Always 0.
int32_t io_execute(const char16_t *target, const char16_t *parameters, int32_t show_mode);
// 1 last access, 2 creation, 3 modification (seconds since 1970), 4 size in
// bytes, 5 device number; 0 for another value or a missing file.
int32_t io_file_info(const char16_t *path, int32_t what);
int32_t io_file_exists(const char16_t *path);
// The chosen path with '/' separators (at most 1024 characters), or the
// empty text when cancelled or when no dialog can be shown (zenity needs to
// be installed and a display present). The filter is pairs of description
// and pattern list ("*.txt;*.doc"), each ended by a zero character.
std::u16string file_dialog(bool save, const char16_t *title, const char16_t *initial,
                           const std::u16string &filter);

// Registers `file` (83) and `directory` (52) with their properties and
// methods and the global functions open_dialog, save_as_dialog and io_*.
void files_register_classes();
