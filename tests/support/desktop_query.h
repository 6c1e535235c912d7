// What the desktop's own tools find in a set of XDG data folders: the
// application xdg-mime names as a MIME type's default, asked with nothing
// but those folders (no desktop session, empty configuration folders).
#pragma once
#include "platform/spawn.h"

#include <cstdlib>
#include <string>

// The entry each of the runtime's MIME types opens with, per-user or installed.
struct desktop_default_entry {
    const char *type;
    const char *entry;
};
inline constexpr desktop_default_entry DESKTOP_DEFAULT_ENTRIES[] = {
    {"application/x-tesmor-source", "tesmor.desktop"},
    {"application/x-tesmor-publication", "tesmor.desktop"},
    {"application/x-tesmor-document", "tesmor-document.desktop"},
};

// The entry name xdg-mime answers (without its line end), "" for none, or
// "(no xdg-mime)" when it is not installed (scripts/setup installs it).
// Sets XDG_DATA_HOME, XDG_DATA_DIRS and the configuration folders of this
// process; the empty folder must exist.
inline std::string desktop_default_application(const std::string &mime_type, const std::string &data_home,
                                               const std::string &data_dirs, const std::string &empty_folder)
{
    std::string xdg_mime = spawn_find_program("xdg-mime");
    if (xdg_mime.empty()) return "(no xdg-mime)";
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    setenv("XDG_DATA_DIRS", data_dirs.c_str(), 1);
    setenv("XDG_CONFIG_HOME", empty_folder.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", empty_folder.c_str(), 1);
    for (const char *session :
         {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
        unsetenv(session);
    std::string out;
    if (spawn_capture(xdg_mime, {"query", "default", mime_type}, &out, true) != 0) return "(xdg-mime failed)";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}
