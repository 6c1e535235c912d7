// The classes registered (in the empty registry each suite starts with) with
// the manual-pump audio output, so that sound tests drive the mixer themselves.
#pragma once
#include "app/classes.h"
#include "engine/machine/classes.h"
#include "host/startup.h"
#include "media/audio/audio.h"

inline void register_classes_with_manual_audio()
{
    audio_output_type = AUDIO_OUTPUT_MANUAL;
    register_all_classes();
}
