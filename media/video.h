// The script class `video` (type 168): a 2D visual object that plays a movie
// file through a media record (media/media.h) and draws its newest frame as
// one textured quad. Its render hook drives the movie every frame: it opens
// the file on first use, runs the backend's update, and uploads the frame
// again whenever the backend stored a newer one (a greater frame stamp).
//
// The movie's picture size is the object's native size; `width` and
// `height` left at 0 take it when the file opens, and the quad is scaled
// from the picture size to `width` x `height`.
//
// Main thread only. A released object closes its movie; the record stays
// in the media list until video_shutdown.
#pragma once
#include "engine/wstring.h"
#include "render/material.h"
#include "render/visobj.h"

#include <cstdint>

struct media_record;

constexpr int32_t VIDEO_TYPE_ID = 168;

struct video_object {
    visobj_2d base;
    wstring *filename;      // property `filename`: (re)opens the movie
    uint8_t looping;        // property `looping`: copied into the media record
    float volume;           // property `volume`: copied into the media record
    uint8_t state;          // property `state`: 1 after `play`, 0 after `stop`
    int32_t slot;           // texture slot, -1 none
    mesh_group *quad;       // made on the first draw
    media_record *media;    // made on the first open or draw
    int32_t uploaded_stamp; // the frame stamp last uploaded
    vertex_textured quad_vertices[4];
    uint32_t quad_indices[6];
};

// Shut-down: closes every movie being played or written (media_close_all).
// Runs before the audio engine is released, since players feed it.
void video_shutdown();

// Registers `video` under VISOBJ_2D.
void register_video_class();
