// The script classes `webcam` (type 171) and `webcam_source` (type 172), and
// the global functions enum_webcams and enum_webcam_sources.
//
// Both classes address a capture device by `index` (media/capture.h). A
// `webcam` is a 2D visual object that shows the newest frame of its device
// as a textured rectangle: its texture slot is uploaded again whenever the
// device's frame stamp is later than the one last uploaded. A
// `webcam_source` puts the frames into the image pipeline: once started,
// every frame tick (webcam_sources_update) copies a newer frame into the
// image its `image_out` connector owns and announces it. Its `audio_out` is
// a connector that nothing feeds; `updates` is stored only.
//
// The devices are listed once, by the first of enum_webcams,
// enum_webcam_sources or the creation of a webcam or webcam_source; the
// functions answer a new ARRAY of the names each call. Main thread only.
#pragma once
#include "imaging/connector.h"
#include "media/audio_connector.h"
#include "render/material.h"
#include "render/visobj.h"

#include <cstdint>

constexpr int32_t WEBCAM_TYPE_ID = 171;
constexpr int32_t WEBCAM_SOURCE_TYPE_ID = 172;

struct webcam_object {
    visobj_2d base;
    int32_t updates;        // property `updates`, 100: stored
    int32_t index;          // property `index`: the device
    int32_t slot;           // texture slot, -1 none
    mesh_group *quad;       // made on the first draw
    int32_t uploaded_stamp; // frame stamp of the last upload
    vertex_textured quad_vertices[4];
    uint32_t quad_indices[6];
};

struct webcam_source_object {
    object_header header;
    int32_t width, height;             // the size asked for; the device's once started
    int32_t updates;                   // 100: stored
    int32_t index;                     // the device
    audio_connector_object *audio_out; // transient
    image_connector *image_out;        // transient
    image_connector *own_out;          // the connector its creation made
    int32_t stamp;                     // frame stamp last delivered
};

// The methods, for the natives and for tests.
void webcam_start(webcam_object *w);
void webcam_stop(webcam_object *w);
void webcam_source_start(webcam_source_object *s);
void webcam_source_stop(webcam_source_object *s);
// The frame-tick step: each started source with an `image_out` whose
// device has a newer frame gets it copied (RGB) and announced.
void webcam_sources_update();
// Number of started sources.
int32_t webcam_sources_started();

// Registers webcam (under VISOBJ_2D) and the two global functions.
void register_webcam_class();
// Registers webcam_source (under object).
void register_webcam_source_class();
