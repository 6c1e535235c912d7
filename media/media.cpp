// The media record, its dispatchers and the choice of backend by extension.
#include "media/media.h"

#include "engine/log.h"
#include "engine/wstring.h"
#include "engine/machine/runtime_hooks.h"
#include "imaging/image.h"

#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

// Opens a movie for playing or writing by handing its record to the backend that the name's
// extension selects, then forwards play, seek and the rest to the functions that backend put in
// the record's slots. The openers below stay null until media_backends_install sets them, so that
// call must come before the first open. Records live in one list from media_new until
// media_close_all; media_close only empties a record, so pointers to it stay valid until then.
media_open_fn media_open_directshow_file;
media_open_fn media_open_directshow_graph;
media_open_fn media_open_ogg_player;
media_open_fn media_open_quicktime_player;
media_open_fn media_open_ogg_writer;
media_open_fn media_open_quicktime_writer;

// Made by the first media_new and null again after media_close_all, so a later media_new starts a
// new list.
static std::vector<media_record *> *media_list;

media_record *media_new()
{
    // The parentheses zero the record; the dispatchers rely on unset slots being null.
    media_record *m = new (std::nothrow) media_record();
    if (!m) return nullptr;
    if (!media_list) media_list = new std::vector<media_record *>;
    media_list->push_back(m);
    return m;
}

static std::u16string media_text(const wstring *s)
{
    return s ? std::u16string(wstring_chars(s), size_t(wstring_length(s))) : std::u16string();
}

// The compared range is clipped to the string, so a shorter name just fails to match; n must be
// the prefix's full length.
static bool media_starts_with(const std::u16string &s, const char16_t *prefix, size_t n)
{
    return s.compare(0, n, prefix) == 0;
}

// Replaces a leading "%path_doc%" or "%path_personal%" by the folder.
static std::u16string media_expand_name(const char16_t *name)
{
    std::u16string s(name);
    // No separator is added: with the folder "/docs", "%path_doc%/a.ogg" becomes "/docs/a.ogg".
    if (media_starts_with(s, u"%path_doc%", 10)) return media_text(runtime_document_folder()) + s.substr(10);
    if (media_starts_with(s, u"%path_personal%", 15))
        return media_text(runtime_personal_folder()) + s.substr(15);
    return s;
}

// The text from the last '.', lower-cased (ASCII); empty when there is none.
static std::u16string media_extension(const std::u16string &name)
{
    // The dot stays in the result, so "Take.2.OGG" gives ".ogg".
    size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos) return std::u16string();
    std::u16string ext = name.substr(dot);
    for (char16_t &c : ext)
        if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    return ext;
}

static int media_call_open(media_open_fn open, media_record *m, const std::u16string &name)
{
    return open ? open(m, name.c_str()) : -1;
}

// Close a record that is already open first: a successful open overwrites its backend pointer
// without releasing the old backend.
int media_open(media_record *m, const char16_t *name)
{
    if (!m || !name) return -1;
    std::u16string file = media_expand_name(name);
    std::u16string ext = media_extension(file);
    if (ext == u".avi") return media_call_open(media_open_directshow_file, m, file);
    if (ext == u".grf") return media_call_open(media_open_directshow_graph, m, file);
    // The other players log their own failures; these two would say nothing.
    if (ext == u".ogg") {
        if (media_call_open(media_open_ogg_player, m, file) == 0) return 0;
        struct stat st;
        // Only picks the wording of the log line; a directory counts as not found.
        bool found = stat(to_utf8(file).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        log_printf("warn: Video file \"%ls\" not loaded: %s\n", name,
                   found ? "damaged or not an Ogg Theora movie" : "file not found");
        return -1;
    }
    if (ext != u".mov" && ext != u".m4v") {
        if (*name) log_printf("warn: Video file \"%ls\" not loaded: unknown video file type\n", name);
        return -1;
    }
    if (media_call_open(media_open_quicktime_player, m, file) == 0) return 0;
    // Not found as named: look beside the application's documents.
    std::u16string again = media_text(runtime_document_folder());
    // Without a folder no slash is added, which would turn the bare name into a path at the root.
    if (!again.empty()) again += u'/';
    size_t slash = file.rfind(u'/');
    // Only the last path part is kept: "/films/a.mov" is retried as "/docs/a.mov". Any failure of
    // the first open leads here, not just a missing file.
    again += slash == std::u16string::npos ? file : file.substr(slash + 1);
    log_printf("Looking for quicktime movie %ls\n", again.c_str());
    return media_call_open(media_open_quicktime_player, m, again);
}

int media_writer_open(media_record *m, const char16_t *name)
{
    if (!m || !name) return -1;
    std::u16string file = media_expand_name(name);
    std::u16string ext = media_extension(file);
    if (ext == u".ogg") return media_call_open(media_open_ogg_writer, m, file);
    if (ext == u".mov" || ext == u".m4v") return media_call_open(media_open_quicktime_writer, m, file);
    return -1;
}

int media_update(media_record *m)
{
    return m && m->callbacks.update ? m->callbacks.update(m) : -1;
}

int media_play(media_record *m)
{
    if (!m) return -1;
    m->state = MEDIA_PLAYING;
    return m->callbacks.play ? m->callbacks.play(m) : -1;
}

int media_stop(media_record *m)
{
    if (!m) return -1;
    m->state = MEDIA_STOPPED;
    return m->callbacks.stop ? m->callbacks.stop(m) : -1;
}

int media_seek(media_record *m, int32_t ms)
{
    if (!m) return -1;
    int32_t before = m->state;
    // Set before the call, so the backend already sees the new state. It is put back only when
    // there is no seek slot; a seek that fails in the backend leaves MEDIA_SOUGHT.
    m->state = MEDIA_SOUGHT;
    if (!m->callbacks.seek) {
        m->state = before;
        return -1;
    }
    // No movie has a time before its start.
    return m->callbacks.seek(m, ms < 0 ? 0 : ms);
}

int media_tell(media_record *m, uint32_t *ms)
{
    return m && m->callbacks.tell ? m->callbacks.tell(m, ms) : -1;
}

int media_length(media_record *m, uint32_t *ms)
{
    return m && m->callbacks.length ? m->callbacks.length(m, ms) : -1;
}

int media_write_frame(media_record *m, image_record *image)
{
    // A null image is passed on; the QuickTime writer then takes the record's own frame image.
    return m && m->callbacks.write_frame ? m->callbacks.write_frame(m, image) : -1;
}

int media_writer_close(media_record *m)
{
    return m && m->callbacks.close_writer ? m->callbacks.close_writer(m) : -1;
}

int media_close(media_record *m)
{
    if (!m) return -1;
    // Stop must precede close, which releases the state that stop works on.
    if (m->callbacks.stop) m->callbacks.stop(m);
    if (m->callbacks.close) m->callbacks.close(m);
    image_free(m->frame_image);
    *m = media_record();
    return 0;
}

void media_close_all()
{
    if (!media_list) return;
    // media_close leaves the list alone, so walking it here is sound.
    for (media_record *m : *media_list) {
        media_close(m);
        delete m;
    }
    delete media_list;
    media_list = nullptr;
}
