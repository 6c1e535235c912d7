// Image connectors and effects: how images travel between script objects.
//
// An IMAGE_CONNECTOR (type 19, hidden) holds one image, a stamp that changes
// whenever the image changes, and one listener. A producer puts a new image
// into the connector (or edits the one there), sets a new stamp and then
// calls the listener function with the listener object (image_connector_
// announce does both steps after the edit). An EFFECT (type 18, hidden) has
// an input and an output connector: it listens to its input and, once per
// new input stamp, computes its output with its processor and announces it,
// so effects chain. The eleven effect classes (types 72..82) derive from it.
// An effect given an input whose producer never announces (an image_source's
// output) logs one "warn: " line, since it would never be computed.
//
// Ownership: a connector owns its image (destroying the connector frees
// it); an effect owns its output connector and destroys it with itself; the
// input connector belongs to its producer. A destroyed object stops being a
// listener of every connector, so no call ever reaches a released object.
// Main thread only.
#pragma once
#include "engine/buffer.h"
#include "engine/machine/object.h"
#include "imaging/image.h"

#include <cstdint>

constexpr int32_t EFFECT_TYPE_ID = 18;
constexpr int32_t IMAGE_CONNECTOR_TYPE_ID = 19;

enum : int32_t {
    EFFECT_BLUR_TYPE_ID = 72,
    EFFECT_CHROMA_KEY_TYPE_ID = 73,
    EFFECT_COLORIZE_TYPE_ID = 74,
    EFFECT_DECAY_TYPE_ID = 75,
    EFFECT_DIFFERENCE_TYPE_ID = 76,
    EFFECT_GAMMA_TYPE_ID = 77,
    EFFECT_GREYSCALE_TYPE_ID = 78,
    EFFECT_INVERT_TYPE_ID = 79,
    EFFECT_MOTION_TYPE_ID = 80,
    EFFECT_RESIZE_TYPE_ID = 81,
    EFFECT_SEPIA_TYPE_ID = 82,
};

// Listener functions and effect processors take the object they belong to.
typedef void (*image_listener_fn)(object_header *listener);
typedef void (*effect_process_fn)(object_header *effect);

struct image_connector {
    object_header header;
    image_record *image;                 // owned; may be null
    int32_t stamp;                       // compared only for equality
    object_header *listener_object;      // null when none
    image_listener_fn listener_function; // null when none
    image_connector **owner_slot;        // the owner's field naming it, cleared when it goes
    bool never_announces;                // its producer changes the image without announcing it
};

struct effect_object {
    object_header header;
    image_connector *image_in;  // property image_in (setter effect_set_image_in)
    image_connector *image_out; // property image_out (transient)
    effect_process_fn processor;
    image_connector *own_out; // the output made at creation (copies keep their own)
};

struct effect_amount_object { // effect_blur
    effect_object effect;
    int32_t amount; // 5
};
struct effect_chroma_key_object {
    effect_object effect;
    uint32_t blue_begin; // 16
    uint32_t blue_end;   // 120
};
struct effect_decay_object {
    effect_object effect;
    float amount; // 0.5
};
struct effect_gamma_object {
    effect_object effect;
    float gamma; // 1.0
};
struct effect_resize_object {
    effect_object effect;
    int32_t width;  // 64
    int32_t height; // 64
};
// effect_difference and effect_motion: two half-size grey frames; after a
// frame, frames[0] holds the previous and frames[1] the current one.
struct effect_frames_object {
    effect_object effect;
    float decay; // effect_difference only: 0.5
    byte_buffer *frames[2];
};

// Entries 0..255 of the colorize palette (0xRRGGBBAA words).
extern uint32_t effect_colorize_palette[256];

// True when the object is a live IMAGE_CONNECTOR (or of a class below it).
bool image_connector_is(const object_header *object);
// True when the object is a live effect of any effect class.
bool effect_is(const object_header *object);
// A new connector holding the image (taken over; may be null), stamp 0.
image_connector *image_connector_create(image_record *image);
// The same, owned by another object: *slot names it, and is cleared should
// the connector be destroyed first.
image_connector *image_connector_create_owned(image_connector **slot, image_record *image);
// Destroys the connector *slot names (if any) and clears *slot.
void image_connector_release_owned(image_connector **slot);
// Replaces the connector's image (the old one is freed unless it is the
// same record); nothing else changes.
void image_connector_set_image(image_connector *connector, image_record *image);
// Sets the stamp and then calls the listener, if any.
void image_connector_announce(image_connector *connector, int32_t stamp);

// The create hook of every effect class: a new output connector holding an
// empty RGBA image, and the processor.
void effect_create_common(effect_object *effect, effect_process_fn processor);
// The setter of image_in: the new input's listener becomes this effect.
void effect_set_image_in(object_header *effect);

// Registers IMAGE_CONNECTOR, EFFECT and the eleven effect classes.
void register_image_connector_classes();
