// The movie layer over FFmpeg: reading a movie file's first video stream as
// packed RGB frames (top row first) with its sound as interleaved 16-bit PCM,
// seeking, position and duration in milliseconds; and writing RGB frames as
// JPEG-coded samples into a QuickTime (".mov", ".m4v") or AVI (".avi") file.
//
// A reader or writer belongs to one thread at a time; calls answer 0 (or a
// count) on success and a negative FFmpeg error code on failure. Paths are
// UTF-8. Bad files are refused at open or end the stream; they never crash.
#pragma once
#include <cstddef>
#include <cstdint>

struct movie_reader;
struct movie_writer;

// Largest picture either side accepts (per side, and in pixels).
constexpr int32_t MOVIE_MAX_SIDE = 16384;
constexpr int64_t MOVIE_MAX_PIXELS = int64_t(4096) * 4096;

// What an open reader found.
struct movie_info {
    int32_t width, height; // picture size
    int64_t duration_ms;   // 0 when the file does not say
    bool has_audio;
    int32_t audio_channels; // of the decoded PCM: 1 or 2
    int32_t audio_rate;     // Hz
};

// Opens the file; null with *error set (an AVERROR code) when it cannot be
// opened, holds no decodable video stream or its picture is too large;
// *error is 0 when the file opened but holds no usable video.
movie_reader *movie_open(const char *path, int *error);
void movie_close(movie_reader *r);
const movie_info *movie_get_info(const movie_reader *r);

// Decodes the next video frame into rgb (width x height x 3 bytes, top row
// first) and its presentation time in ms from the movie's start. 1 when a
// frame came, 0 at the end of the stream, negative on an error. Sound met on
// the way is decoded into the reader's PCM queue.
int movie_next_frame(movie_reader *r, uint8_t *rgb, int64_t *time_ms);
// Reads on for sound only: decodes the next audio packet into the PCM queue
// (video packets are passed over undecoded). 1 when a packet was read, 0 at
// the end of the stream or without sound, negative on an error. A reader
// used this way serves the sound of a movie whose pictures another reader
// of the same file decodes.
int movie_next_audio(movie_reader *r);
// Stops decoding sound on this reader (its info then says it has none): for
// the picture reader of a movie whose sound another reader serves.
void movie_drop_sound(movie_reader *r);
// Moves to ms: the next frame given is the first one whose time is at or
// after the key frame before ms. 0 or negative. Empties the PCM queue; the
// sound decoded next starts at ms (earlier samples are dropped).
int movie_seek(movie_reader *r, int64_t ms);
// Takes up to max_samples interleaved samples from the PCM queue; answers
// how many were taken.
size_t movie_read_audio(movie_reader *r, int16_t *out, size_t max_samples);

// A writer of width x height pictures at fps frames per second; the codec
// quality 0..1024 sets the JPEG quantiser. Null with *error on failure.
// Each frame lasts 600 / fps units of 1/600 second (at least one unit).
movie_writer *movie_writer_open(const char *path, int32_t width, int32_t height, int32_t fps,
                                int32_t codec_quality, int *error);
// Appends one frame of packed RGB rows, top row first. 0 or negative.
int movie_write_frame(movie_writer *w, const uint8_t *rgb);
// Finishes the file and frees the writer (also after a failed frame). 0 or
// negative when the file could not be completed.
int movie_writer_close(movie_writer *w);
