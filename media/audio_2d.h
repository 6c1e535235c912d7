// The two ends of an audio graph. `audio_reader` (type 41) streams a sound
// file into its `audio_out` connector: the file is read whole through the
// resource loader (so files inside open archives play too) and decoded by
// the audio engine as it plays, looping; the reader stays silent until
// `start`, and is heard only through a chain that ends in an `audio_2d`.
// `audio_2d` (type 40) is a 2D visual object that draws nothing: setting its
// `audio_in` joins the chain ending there back into the mix through the
// source channel's head, whose volume and pan the object then controls.
// Main thread only.
#pragma once
#include "engine/buffer.h"
#include "engine/wstring.h"
#include "media/audio_connector.h"
#include "render/visobj.h"

#include <cstdint>

constexpr int32_t AUDIO_2D_TYPE_ID = 40;
constexpr int32_t AUDIO_READER_TYPE_ID = 41;

struct audio_2d_joins;

struct audio_2d_object {
    visobj_2d base;
    float volume;                     // property `volume`, default 1
    float pan;                        // property `pan`, default 0
    audio_connector_object *audio_in; // property `audio_in`
    audio_2d_joins *joins;            // the links this object added to the graph
};

struct audio_reader_object {
    object_header header;
    wstring *filename;                 // property `filename`
    audio_connector_object *audio_out; // property `audio_out`, transient
};

// Registers `audio_2d` (under VISOBJ_2D) and `audio_reader`, in that order.
void register_audio_2d_classes();
