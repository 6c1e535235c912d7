// The script class animation: a non-visual object holding one motion
// loaded from a file, so that several models can share it and switch
// motions by assigning the object to their `animation` property. It reports
// the motion's length, saves it, and turns it about the vertical axis.
//
// The motion is the shared cached one of `filename` until rotate_y makes a
// private copy, which the object owns: it is freed when `filename` changes
// and when the object goes.
//
// Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "engine/wstring.h"
#include "scene/motion.h"

#include <cstdint>

constexpr int32_t ANIMATION_TYPE_ID = 37;

struct animation_object {
    object_header header;
    wstring *filename;
    uint8_t looping;
    uint8_t smoothed;   // stored for scripts
    motion *m;          // the shared motion of filename, or the private copy
    uint8_t is_private; // m is this object's copy
    uint8_t loop_flag;  // MOTION_LOOP when looping
};

// The object as an animation, or null for anything else or a dead object.
animation_object *animation_of(object_header *object);
// Registers animation (parent object).
void register_animation_class();
