// Movies being played or written: one record type whatever the backend. The
// backend is chosen by the file extension when the record is opened and fills
// the record's nine operation slots; the video classes call only the
// dispatchers below. Every record stays in one global list until shut-down.
// Main thread only; backends that decode on other threads guard their own state.
#pragma once
#include <cstdint>

struct image_record;
struct media_record;

struct media_callbacks {
    int (*update)(media_record *m);
    int (*play)(media_record *m);
    int (*stop)(media_record *m);
    int (*seek)(media_record *m, int32_t ms);
    int (*tell)(media_record *m, uint32_t *ms);
    int (*length)(media_record *m, uint32_t *ms);
    int (*close)(media_record *m);
    int (*write_frame)(media_record *m, image_record *image);
    int (*close_writer)(media_record *m);
};

enum {
    MEDIA_STOPPED = 1,
    MEDIA_PLAYING = 2,
    MEDIA_SOUGHT = 3, // just moved by media_seek
};

struct media_record {
    int32_t state;
    uint8_t looping;
    float volume; // kept for the backend
    uint8_t has_audio;
    uint8_t has_video;
    int32_t width, height;     // picture size (for a writer, the size asked for)
    image_record *frame_image; // packed RGB rows, top row first: the newest frame
    int32_t frame_stamp;       // clock_ms of the newest frame; consumers redraw when it grows
    float quality;             // writer settings: 0..1
    int32_t frames_per_second;
    int32_t bit_rate;
    media_callbacks callbacks;
    void *backend; // the backend's own state, released by its close slot
};

// How a backend opens a record for playback or writing: 0 on success with
// its slots filled, -1 on failure.
typedef int (*media_open_fn)(media_record *m, const char16_t *name);

// The backends by extension; null until a backend is present, which makes
// opening such a file fail.
extern media_open_fn media_open_directshow_file;  // ".avi"
extern media_open_fn media_open_directshow_graph; // ".grf"
extern media_open_fn media_open_ogg_player;       // ".ogg"
extern media_open_fn media_open_quicktime_player; // ".mov", ".m4v"
extern media_open_fn media_open_ogg_writer;       // ".ogg"
extern media_open_fn media_open_quicktime_writer; // ".mov", ".m4v"

// A zeroed record, appended to the global list.
media_record *media_new();
// Opens a movie for playback by its extension; "%path_doc%" and
// "%path_personal%" prefixes name the system object's folders. 0 or -1.
int media_open(media_record *m, const char16_t *name);
// Opens a movie for writing; width, height, quality, frames per second and
// bit rate must be set first. 0 or -1.
int media_writer_open(media_record *m, const char16_t *name);

// The dispatchers: -1 when the record or the slot is missing. A negative
// seek time goes to the start.
int media_update(media_record *m);
int media_play(media_record *m);
int media_stop(media_record *m);
int media_seek(media_record *m, int32_t ms);
int media_tell(media_record *m, uint32_t *ms);
int media_length(media_record *m, uint32_t *ms);
int media_write_frame(media_record *m, image_record *image);
int media_writer_close(media_record *m);
// Stops and closes the backend, frees the frame image and zeroes the record,
// which stays in the list and may be opened again. -1 for a null record.
int media_close(media_record *m);
// Closes and frees every record and the list (shut-down).
void media_close_all();
