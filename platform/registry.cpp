/*
 * Keeps string values under a key and name pair in one escaped text file, with no cache between
 * calls. A read parses the whole file into a sorted map and looks the pair up; a write parses it,
 * changes one entry and hands the full text back to be replaced in one go. One mutex covers both
 * paths, so threads of this process see whole updates. The folder is worked out anew from the
 * environment on each call.
 */
#include "platform/registry.h"

#include "platform/file_replace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

// File format: one entry per line, "key\tname\tvalue\n", with backslash,
// tab and newline escaped as \\ \t \n in each field.

namespace
{
std::mutex store_lock;

std::string config_dir()
{
    const char *xdg = getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, so the store does not move with the current folder.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/tesmor";
    const char *home = getenv("HOME");
    return std::string(home ? home : ".") + "/.config/tesmor";
}

bool make_dirs(const std::string &path)
{
    // Makes each parent in turn: "/a/b" gives mkdir "/a", then "/a/b". Starting at 1 skips the
    // leading slash, which would give an empty name.
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

std::string escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
        } else {
            out += s[i];
        }
    }
    return out;
}

using store = std::map<std::pair<std::string, std::string>, std::string>;

store load(const std::string &path)
{
    store entries;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return entries;
    std::string line;
    int c;
    auto take = [&]() {
        // Tabs inside fields are escaped, so the first two raw tabs are the separators; a line
        // with fewer is skipped.
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 != std::string::npos)
            entries[{unescape(line.substr(0, t1)), unescape(line.substr(t1 + 1, t2 - t1 - 1))}] =
                unescape(line.substr(t2 + 1));
        line.clear();
    };
    while ((c = fgetc(f)) != EOF) {
        if (c == '\n')
            take();
        else
            line += char(c);
    }
    // A last line without its newline is not a whole entry: it is ignored.
    fclose(f);
    return entries;
}

bool save(const std::string &path, const store &entries)
{
    std::string text;
    for (auto &[k, v] : entries) text += escape(k.first) + "\t" + escape(k.second) + "\t" + escape(v) + "\n";
    return file_replace_whole(path.c_str(), text.data(), text.size(), 0600) == 0;
}
} // namespace

std::string registry_path()
{
    return config_dir() + "/registry";
}

bool registry_get(const std::string &key, const std::string &name, std::string &value)
{
    std::lock_guard<std::mutex> g(store_lock);
    store entries = load(registry_path());
    auto it = entries.find({key, name});
    if (it == entries.end()) return false;
    value = it->second;
    return true;
}

bool registry_set(const std::string &key, const std::string &name, const std::string &value)
{
    // Held from load to save: otherwise two threads could load the same state and the later save
    // would lose the other's entry.
    std::lock_guard<std::mutex> g(store_lock);
    std::string dir = config_dir();
    if (!make_dirs(dir)) return false;
    std::string path = dir + "/registry";
    store entries = load(path);
    entries[{key, name}] = value;
    return save(path, entries);
}
