// The script class `video_source` (type 169): the pipeline form of an Ogg
// movie. It decodes the Theora video of an Ogg file into the image of its
// `image_out` connector at whatever time the script writes into `time`, and
// plays the file's Vorbis sound through its `audio_out` connector into an
// audio graph. It draws nothing, does not follow the sound's clock and reads
// plain files only. Key frames met while decoding are indexed by time, so
// that a later seek near one starts decoding at its page; a seek far from
// every indexed one finds the key frame before its target by bisection.
//
// `width` and `height` are the movie's picture size (the coded frame may be
// larger; its padding is never shown). The image is RGB, rows stored bottom
// row first like every image of the pipeline.
//
// Threads: the main thread opens, seeks and decodes pictures; the audio
// engine's mixing thread reads the sound through the stream's PCM callback.
// Each object's sound decoder is guarded by the object's own lock.
#pragma once
#include "engine/machine/object.h"
#include "engine/wstring.h"

#include <cstdint>

struct audio_connector_object;
struct image_connector;
struct video_source_media;

constexpr int32_t VIDEO_SOURCE_TYPE_ID = 169;

struct video_source_object {
    object_header header;
    wstring *filename;                 // opens the file
    uint8_t looping;                   // loop count -1 or 0 on the sound and channel
    int32_t width, height;             // the picture size, set when the file opens
    uint32_t time;                     // ms: seeks the video and the sound
    audio_connector_object *audio_out; // transient, made at creation
    image_connector *image_out;        // transient, made at creation
    image_connector *own_image_out;    // the connector made at creation (copies keep their own)
    video_source_media *media;         // the open file's decoders, null when none
};

// Opens `filename` (the setter): -1 for an empty name or a missing
// connector; a file that cannot be read posts on_error "Unable to open %ls
// for playback." and answers -1; else 0.
int video_source_open(video_source_object *v);
// Seeks to ms (the setter of `time`) and decodes the frame of that time
// into image_out's image.
void video_source_seek(video_source_object *v, uint32_t ms);
// Video frames decoded since the file opened (0 without a file). A seek
// decodes from the key frame before its target: from the index of key
// frames met so far when one lies within 3 s before it, else found by
// bisection over the file. A step forward of at most 3 s past the newest
// decoded frame, with no key frame known in between, decodes on from that
// frame instead.
int64_t video_source_frames_decoded(const video_source_object *v);
// The longer of the video and sound lengths in ms (0 without a file).
int64_t video_source_length(const video_source_object *v);

// Builds the colour tables and registers `video_source` under object.
void register_video_source_class();
