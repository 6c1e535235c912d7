// What the desktop's own tools find in a set of XDG data folders: the
// application xdg-mime names as a MIME type's default, asked with nothing
// but those folders (no desktop session, empty configuration folders), and
// the cache update-desktop-database makes of the entries.
#pragma once
#include "platform/spawn.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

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

// Each MIME type of the runtime opens with its entry: in the cache of the
// applications folder (so the refresh ran there) and as xdg-mime answers.
inline void expect_desktop_finds_entries(const std::string &applications, const std::string &data_home,
                                         const std::string &data_dirs, const std::string &empty_folder)
{
    std::string cache = read_file(applications + "/mimeinfo.cache");
    for (const desktop_default_entry &r : DESKTOP_DEFAULT_ENTRIES) {
        EXPECT_NE(cache.find(std::string("\n") + r.type + "=" + r.entry + ";\n"), std::string::npos) << cache;
        EXPECT_EQ(desktop_default_application(r.type, data_home, data_dirs, empty_folder), r.entry) << r.type;
    }
}
