// Plays any input as a video_source's file: open, seek about (before the
// start, inside, past the end, back), play and stop on a manual audio
// output, loop, release. Inputs whose Theora header declares a large
// picture are skipped so each run stays short.
#include "media/video_source.h"

#include "support/theora_size.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "media/sound.h"
#include "media/audio/audio.h"
#include "support/manual_audio.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

static const uint64_t fuzz_max_pixels = 1u << 16;

static bool fuzz_large(const uint8_t *data, size_t size)
{
    return theora_declares_large_picture(data, size, fuzz_max_pixels);
}

static void fuzz_call(object_header *o, const char *method)
{
    vm_push_object(o);
    find_method(atom_intern_name(method), VIDEO_SOURCE_TYPE_ID)->native();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18) || fuzz_large(data, size)) return 0;
    register_classes_with_manual_audio();
    static std::string path = "/tmp/video_source_fuzz_" + std::to_string(getpid()) + ".ogg";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    auto *v = reinterpret_cast<video_source_object *>(object_create(VIDEO_SOURCE_TYPE_ID));
    if (!v) return 0;
    v->filename = wstring_from_utf8(path.c_str());
    if (v->filename) v->filename->refcount = 1;
    if (video_source_open(v) == 0) {
        static const uint32_t times[] = {0, 1500, 40, 0xFFFFFFFFu, 700, 0};
        for (uint32_t t : times) video_source_seek(v, t);
        fuzz_call(&v->header, "play");
        for (int i = 0; i < 6; i++) audio_output_pump(audio_system, nullptr, 512);
        v->looping = 1;
        find_property(atom_intern_name("looping"), VIDEO_SOURCE_TYPE_ID)->setter(&v->header);
        for (int i = 0; i < 6; i++) audio_output_pump(audio_system, nullptr, 512);
        fuzz_call(&v->header, "stop");
    }
    vm_string_unref(v->filename);
    v->filename = nullptr;
    object_free(&v->header);
    object_release_pending();
    unlink(path.c_str());
    return 0;
}
