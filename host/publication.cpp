// Publication identifier and file associations.
#include "host/publication.h"

#include "host/desktop_files.h"

#include "platform/file_replace.h"
#include "platform/os_helpers.h"
#include "platform/spawn.h"

#include <botan/auto_rng.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Stores the machine's publication identifier under the registry's classes root and ties source,
// publication and document files to the program, both there and on the Linux desktop.
// register_file_types derives every path and command once, writes the registry values from them,
// then hands the same struct on for the desktop files. Those are built by quoting the paths into
// Exec values and filling templates, and each refresh tool runs only after the files it indexes
// are written. Reading and creating the identifier share one key, and both use 0 for "none", so a
// caller can read first and create on 0.
static const char PUBLICATION_ID_KEY[] = "Tesmor.Publication.1\\Id";
static const int REG_SZ_TYPE = 1;

// ---- identifier ----

uint64_t read_publication_id()
{
    char text[64];
    if (read_classes_root_value(PUBLICATION_ID_KEY, "", text, sizeof text) != 0) return 0;
    // Only a plain decimal number in range is an identifier; anything else
    // (edited, cut or overflowing text) reads as missing, so a new one is made.
    uint64_t value = 0;
    size_t i = 0;
    for (; text[i] >= '0' && text[i] <= '9'; i++) {
        uint64_t digit = uint64_t(text[i] - '0');
        // Tested before the multiplication so that nothing wraps. The limit is
        // 9223372036854775807: with value at 922337203685477580 a next digit 7 still passes, while
        // 8 returns 0, as does any further digit after a larger value.
        if (value > (UINT64_MAX >> 1) / 10 || value * 10 + digit > (UINT64_MAX >> 1)) return 0;
        value = value * 10 + digit;
    }
    // Empty text fails on i, and "12a" fails because the scan stopped before the terminator. A
    // stored "0" also comes out as missing, while leading zeros are accepted ("007" gives 7).
    return i > 0 && text[i] == 0 ? value : 0;
}

uint64_t create_publication_id()
{
    uint64_t id = 0;
    try {
        Botan::AutoSeeded_RNG rng;
        // 0 is the answer for a missing identifier, so it can't be handed out as a real one.
        while (id == 0) {
            uint8_t bytes[8];
            rng.randomize(bytes, sizeof bytes);
            // Going from the last byte down leaves bytes[0] lowest, so 01 followed by seven zero
            // bytes gives 1 on any machine.
            for (int i = 7; i >= 0; i--) id = (id << 8) | bytes[i];
            // Keeps the number within the range read_publication_id accepts; with the top bit set,
            // the stored text would read back as 0.
            id &= ~(uint64_t(1) << 63);
        }
    } catch (const std::exception &) {
        return 0; // no entropy source: no identifier (start-up tries again next time)
    }
    char text[32];
    snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(id));
    write_classes_root_value(PUBLICATION_ID_KEY, "", REG_SZ_TYPE, text);
    return id;
}

// ---- commands ----

static std::string publication_quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

publication_commands publication_make_commands(const std::string &executable_path,
                                               const std::string &working_directory)
{
    publication_commands c;
    // "/opt/x/run" gives the folder "/opt/x". For "/run" the folder is empty, and the "/ide.tsm"
    // and "/bin/..." added below still make absolute paths.
    size_t slash = executable_path.rfind('/');
    if (slash == std::string::npos) {
        c.program = working_directory + "/" + executable_path;
        c.folder = working_directory;
    } else {
        c.program = executable_path;
        c.folder = executable_path.substr(0, slash);
    }
    // The program runs as it is named: Linux programs carry no extension and
    // paths keep their '/' separators.
    c.play = publication_quoted(c.program) + " \"%1\"";
    // Documents are opened through ide.tsm, which goes before the file: "/opt/x/run"
    // "/opt/x/ide.tsm" "%1".
    c.document = publication_quoted(c.program) + " " + publication_quoted(c.folder + "/ide.tsm") + " \"%1\"";
    c.source_icon = publication_quoted(c.folder + "/bin/t.ico");
    c.archive_icon = publication_quoted(c.folder + "/bin/tsm.ico");
    return c;
}

// ---- desktop entries ----

std::string publication_data_home()
{
    const char *xdg = getenv("XDG_DATA_HOME");
    // An empty or relative value is passed over, as the XDG base directory rules ask.
    if (xdg && xdg[0] == '/') return xdg;
    const char *home = getenv("HOME");
    return std::string(home ? home : ".") + "/.local/share";
}

// One argument of an Exec line: in double quotes with '"', '`', '$' and '\'
// escaped, '%' doubled; false for control characters.
static bool publication_exec_argument(const std::string &text, std::string *out)
{
    *out += '"';
    // Unsigned, so that UTF-8 bytes above 0x7F aren't taken for negative values and refused as
    // control characters. After a refusal out holds a partial argument, which the caller must
    // drop.
    for (unsigned char ch : text) {
        if (ch < 0x20 || ch == 0x7F) return false;
        if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') *out += '\\';
        if (ch == '%') *out += '%';
        *out += char(ch);
    }
    *out += '"';
    return true;
}

// A desktop-entry string value, whose escape is '\\'.
static std::string publication_desktop_string(const std::string &text)
{
    std::string value;
    for (char ch : text) {
        if (ch == '\\') value += '\\';
        value += ch;
    }
    return value;
}

std::string publication_desktop_exec(const std::string &program, const std::string &extra_argument)
{
    std::string line;
    if (!publication_exec_argument(program, &line)) return "";
    if (!extra_argument.empty()) {
        line += ' ';
        if (!publication_exec_argument(extra_argument, &line)) return "";
    }
    // The field code is added after quoting, since quoting would double its '%'. String escaping
    // comes last, over the whole line: a '$' in a path becomes \$ as an argument and \\$ in the
    // file.
    return publication_desktop_string(line + " %f");
}

// Creates each missing level from the top: "/a/b" makes "/a", then "/a/b". Starting at 1 steps
// over the leading '/', and levels that already exist are accepted.
static bool publication_make_dirs(const std::string &path)
{
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

// Replaces the file whole: a temporary file beside it, then a rename.
static bool publication_write_file(const std::string &folder, const std::string &name,
                                   const std::string &text)
{
    if (!publication_make_dirs(folder)) return false;
    std::string path = folder + "/" + name;
    return file_replace_whole(path.c_str(), text.data(), text.size(), 0644) == 0;
}

// The text with every "@TESMOR_EXEC@" replaced by the Exec value.
static std::string publication_desktop_entry(const char *entry_template, const std::string &exec)
{
    static const std::string mark = "@TESMOR_EXEC@";
    std::string text = entry_template;
    // The search resumes behind the inserted text, so a path that itself contains the mark is not
    // replaced again without end.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + exec.size()))
        text.replace(at, mark.size(), exec);
    return text;
}

// Runs the desktop's refresh tool on the folder when it is installed.
static void publication_refresh(const char *program, const std::string &folder)
{
    std::string path = spawn_find_program(program);
    if (path.empty()) return;
    std::string ignored;
    spawn_capture(path, {folder}, &ignored, true);
}

static void publication_install_desktop(const publication_commands &c)
{
    std::string data = publication_data_home();
    std::string play = publication_desktop_exec(c.program, "");
    std::string document = publication_desktop_exec(c.program, c.folder + "/ide.tsm");
    // Checked before the first write, so such a path leaves the desktop files untouched.
    if (play.empty() || document.empty()) return; // a path no entry can name
    publication_write_file(data + "/icons/hicolor/scalable/apps", "tesmor.svg", desktop_tesmor_svg);
    bool entries = publication_write_file(data + "/applications", "tesmor.desktop",
                                          publication_desktop_entry(desktop_tesmor_desktop_in, play));
    // Not short-circuited: the second entry is written even if the first failed, but the database
    // is refreshed only when both succeeded.
    entries &=
        publication_write_file(data + "/applications", "tesmor-document.desktop",
                               publication_desktop_entry(desktop_tesmor_document_desktop_in, document));
    if (entries) publication_refresh("update-desktop-database", data + "/applications");
    // Independent of the entries above. The file goes into "packages", while the tool is given the
    // "mime" folder over it.
    if (publication_write_file(data + "/mime/packages", "tesmor.xml", desktop_tesmor_xml))
        publication_refresh("update-mime-database", data + "/mime");
}

void register_file_types(const std::string &executable_path, const std::string &working_directory)
{
    publication_commands c = publication_make_commands(executable_path, working_directory);
    struct value {
        const char *key;
        std::string text;
    };
    // An extension leads to a class name, and that class holds the command: ".t" to
    // "Tesmor.Source.1" to its shell\play\command. Sources and publications share the play
    // command; documents use the one with ide.tsm.
    const value values[] = {
        {"Tesmor.Source.1", "Tesmor Source"},
        {"Tesmor.Source.1\\CurVer", "Tesmor.Source.1"},
        {"Tesmor.Source.1\\DefaultIcon", c.source_icon},
        {".t", "Tesmor.Source.1"},
        {".tesmor-source", "Tesmor.Source.1"},
        {"Tesmor.Source.1\\shell\\play\\command", c.play},
        {"Tesmor.Publication.1", "Tesmor Publication"},
        {"Tesmor.Publication.1\\CurVer", "Tesmor.Publication.1"},
        {"Tesmor.Publication.1\\DefaultIcon", c.archive_icon},
        {".tsm", "Tesmor.Publication.1"},
        {".tesmor-publication", "Tesmor.Publication.1"},
        {"Tesmor.Publication.1\\shell\\play\\command", c.play},
        {"Tesmor.Document.1", "Tesmor Document"},
        {"Tesmor.Document.1\\CurVer", "Tesmor.Document.1"},
        {"Tesmor.Document.1\\DefaultIcon", c.archive_icon},
        {".tsd", "Tesmor.Document.1"},
        {".tesmor-document", "Tesmor.Document.1"},
        {"Tesmor.Document.1\\shell\\play\\command", c.document},
    };
    for (const value &v : values) write_classes_root_value(v.key, "", REG_SZ_TYPE, v.text.c_str());
    publication_install_desktop(c);
}
