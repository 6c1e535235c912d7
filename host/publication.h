// The machine's publication identifier and the file associations: both live
// under the registry's classes root (platform/registry). `--install` also
// registers the associations with the desktop: a .desktop file per command,
// a shared-mime-info package and the icon under $XDG_DATA_HOME (the files of
// host/desktop/, which `cmake --install` puts under its prefix).
#pragma once
#include <cstdint>
#include <string>

// The identifier from the registry ("Tesmor.Publication.1\Id"); 0 when the
// value is missing or is no decimal number in 1 .. 2^63 - 1.
uint64_t read_publication_id();
// A new identifier from Botan's generator (8 little-endian bytes, top bit
// cleared, drawn again while 0), stored in the registry; returns it.
uint64_t create_publication_id();

// The texts the association values are made of.
struct publication_commands {
    std::string program;      // the program's absolute path
    std::string play;         // "program" "%1"
    std::string document;     // "program" "folder/ide.tsm" "%1"
    std::string source_icon;  // "folder/bin/t.ico"
    std::string archive_icon; // "folder/bin/tsm.ico"
    std::string folder;       // the executable's folder
};
// From the executable path and the working directory ('/' separators,
// UTF-8). An executable path without '/' is taken in the working directory;
// the folder of both the icons and the development environment is the
// executable's.
publication_commands publication_make_commands(const std::string &executable_path,
                                               const std::string &working_directory);

// Writes the association values in their fixed order, then installs the
// desktop entries, the MIME package and the icon and tells the desktop
// (through update-desktop-database and update-mime-database when they are
// installed). Failures are not reported.
void register_file_types(const std::string &executable_path, const std::string &working_directory);

// $XDG_DATA_HOME, else $HOME/.local/share.
std::string publication_data_home();
// The Exec line's value of a desktop entry as written in the file: the
// program and the extra argument (none when empty) quoted as desktop entries
// require, then the file's field code. "" when a path holds a control
// character, which an entry cannot carry.
std::string publication_desktop_exec(const std::string &program, const std::string &extra_argument);
