// The movie backends on the FFmpeg layer (platform/movie): ".avi" files play
// (the file backend), ".mov" and ".m4v" files play and are written (the
// QuickTime backend), and media_backends_install hands these and the Ogg
// backend (media/ogg_theora.h) to the media record's openers.
//
// A movie with a sound track plays it through the audio engine
// (`audio_system`): a second reader of the file feeds a stream sound, and
// that channel's position is the movie's clock, so the pictures keep step
// with the sound. Movies without sound (or without an audio engine) run on
// a millisecond clock, `movie_backends_clock` (clock_ms unless replaced,
// e.g. by a test): while playing, the position advances with it. Update
// (each frame, main thread) decodes every frame whose time has come and
// shows the newest in the record's frame image, top row first. A QuickTime
// frame image has a border: (width + 3) x (height + 3) pixels, the picture's
// edge pixels repeated on the left, right, top and bottom and a black last
// column and row.
//
// A ".grf" names a saved Windows filter graph, which has no meaning here:
// opening one always fails with -1 and a log line.
#pragma once
#include <cstdint>

struct media_record;

typedef int32_t (*movie_clock_fn)();
extern movie_clock_fn movie_backends_clock;

// Sets media_open_directshow_file, media_open_directshow_graph,
// media_open_quicktime_player, media_open_quicktime_writer,
// media_open_ogg_player and media_open_ogg_writer. Start-up calls it once.
void media_backends_install();

// The openers: 0 with the slots filled, -1 (with a log line) on failure.
int media_avi_open(media_record *m, const char16_t *name);
int media_graph_open(media_record *m, const char16_t *name);
int media_quicktime_open(media_record *m, const char16_t *name);
int media_quicktime_writer_open(media_record *m, const char16_t *name);

// Whether QuickTime movies can be played and written: 1 when the FFmpeg
// libraries can be found (they are not loaded by asking).
int quicktime_available();
// The codec quality (0..1024) of a writer quality 0..1.
int32_t quicktime_codec_quality(float quality);
