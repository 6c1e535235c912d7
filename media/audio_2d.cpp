// The audio_2d and audio_reader classes.
#include "media/audio_2d.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "media/audio_resource.h"
#include "media/sound.h"

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// The links an audio_2d added: (channel head, chain output) pairs.
struct audio_2d_joins {
    // Made by the first link that audio_2d_link adds and deleted by audio_2d_destroyed; an object
    // that joined nothing has none.
    std::vector<std::pair<audio_dsp *, audio_dsp *>> links;
};

namespace
{

// Looping stream, software, 2D: the reader's sound.
constexpr uint32_t AUDIO_READER_MODE =
    AUDIO_MODE_STREAM | AUDIO_MODE_SOFTWARE | AUDIO_MODE_2D | AUDIO_MODE_LOOP;

// The cast relies on the object header lying at the very start of T. The base type must match
// exactly, and null gives null.
template <typename T>
T *object_cast(object_header *o, int32_t type_id)
{
    return o && object_base_type(o) == type_id ? reinterpret_cast<T *>(o) : nullptr;
}

audio_2d_object *audio_2d_of(object_header *o)
{
    // Liveness is tested before the type is read, so a dead object gives null and the setters do
    // nothing.
    return o && object_is_live(o) ? object_cast<audio_2d_object>(o, AUDIO_2D_TYPE_ID) : nullptr;
}

audio_reader_object *reader_of(object_header *o)
{
    return o && object_is_live(o) ? object_cast<audio_reader_object>(o, AUDIO_READER_TYPE_ID) : nullptr;
}

// The input connector while it lives and names a channel.
audio_connector_object *audio_2d_input(audio_2d_object *a)
{
    audio_connector_object *c = a->audio_in ? audio_connector_checked(&a->audio_in->header) : nullptr;
    return c && c->channel ? c : nullptr;
}

bool audio_2d_has_input(audio_dsp *unit, audio_dsp *input)
{
    // Stays 0 when the count call fails, for example on a dead unit, so the loop is skipped and
    // the answer is false.
    int32_t n = 0;
    audio_dsp_get_num_inputs(unit, &n);
    for (int32_t i = 0; i < n; i++) {
        audio_dsp *u = nullptr;
        if (audio_dsp_get_input(unit, i, &u) == AUDIO_OK && u == input) return true;
    }
    return false;
}

// Adds the link once: the same chain joined twice would be mixed twice.
void audio_2d_link(audio_2d_object *a, audio_dsp *unit, audio_dsp *input)
{
    // Links that already exist are not recorded in joins, so destroying this object undoes only
    // the links it made itself.
    if (!unit || !input || audio_2d_has_input(unit, input)) return;
    if (audio_dsp_add_input(unit, input) != AUDIO_OK) return;
    if (!a->joins) a->joins = new audio_2d_joins;
    a->joins->links.emplace_back(unit, input);
}

void audio_2d_set_volume(object_header *o)
{
    audio_2d_object *a = audio_2d_of(o);
    audio_connector_object *c = a ? audio_2d_input(a) : nullptr;
    // Without a connected channel the volume just stays in the field; audio_2d_set_audio_in
    // applies it when a chain is joined. Pan works the same way.
    if (c) audio_channel_set_volume(c->channel, a->volume);
}

void audio_2d_set_pan(object_header *o)
{
    audio_2d_object *a = audio_2d_of(o);
    audio_connector_object *c = a ? audio_2d_input(a) : nullptr;
    if (c) audio_channel_set_pan(c->channel, a->pan);
}

// Joins the chain ending in the connector to the mix: its output into the
// source channel's head, the head into the mixer.
void audio_2d_set_audio_in(object_header *o)
{
    audio_2d_object *a = audio_2d_of(o);
    audio_connector_object *c = a ? audio_2d_input(a) : nullptr;
    if (!c) return;
    audio_dsp *mixer = audio_connector_mixer();
    audio_dsp *head = nullptr;
    // Stops before any link is made if there is no mixer or the channel has no head, so a chain is
    // not left joined by half for that reason.
    if (!mixer || audio_channel_get_dsp_head(c->channel, &head) != AUDIO_OK) return;
    audio_2d_link(a, head, c->output_unit);
    audio_2d_link(a, mixer, head);
    // A volume or pan set before the chain was joined had no channel to act on, so both are
    // applied here.
    audio_channel_set_volume(c->channel, a->volume);
    audio_channel_set_pan(c->channel, a->pan);
}

// The chains it joined leave the mix with it.
void audio_2d_destroyed(object_header *o)
{
    // Checks only the type, not liveness as audio_2d_of does, since this runs while the object is
    // being destroyed.
    auto *a = object_cast<audio_2d_object>(o, AUDIO_2D_TYPE_ID);
    if (!a || !a->joins) return;
    // Results are ignored: a unit may have been released before this object, and the call then
    // only returns an error.
    for (const auto &[unit, input] : a->joins->links) audio_dsp_disconnect_from(unit, input);
    delete a->joins;
    a->joins = nullptr;
}

// --- audio_reader ---

// Ends the connector's earlier sound and play: chains that took the old
// output unit lose it rather than play a sound nobody can reach.
void reader_drop_sound(audio_connector_object *c)
{
    // The channel is stopped before its sound is released, so that nothing is still playing the
    // sound. The cleared pointers then make start, stop, tell and seek do nothing.
    if (c->channel) audio_channel_stop(c->channel);
    if (c->sound) audio_sound_release(c->sound);
    c->sound = nullptr;
    c->channel = nullptr;
    c->output_unit = nullptr;
}

void reader_open(audio_reader_object *r)
{
    audio_connector_object *c = audio_connector_own(&r->header);
    if (!c) return;
    // Happens before the filename is looked at, so setting an empty name, or one that fails to
    // open, also ends the earlier sound.
    reader_drop_sound(c);
    if (!audio_system || !r->filename || wstring_is_empty(r->filename)) return;
    if (audio_resource_open(audio_system, wstring_chars(r->filename), AUDIO_READER_MODE, &c->sound) !=
        AUDIO_OK) {
        c->sound = nullptr;
        return;
    }
    // Starts the play paused, so the channel exists for chains to join while nothing is heard
    // until the script calls start. If the play fails the sound is kept, and length still answers.
    if (audio_play_sound(audio_system, AUDIO_CHANNEL_FREE, c->sound, true, &c->channel) != AUDIO_OK) {
        c->channel = nullptr;
        return;
    }
    // Reached only with both a sound and a paused channel in the connector; the failures above
    // return earlier.
    audio_connector_detach(c);
}

void reader_set_filename(object_header *o)
{
    if (audio_reader_object *r = reader_of(o)) reader_open(r);
}

void reader_create(object_header *o)
{
    // The connector is made at creation, before there is a filename, so audio_out can be wired up
    // first; reader_open later fills that same connector.
    if (auto *r = object_cast<audio_reader_object>(o, AUDIO_READER_TYPE_ID))
        r->audio_out = audio_connector_make(o);
}

// A copy opens the file again into its own connector.
void reader_cloned(object_header *, object_header *copy)
{
    audio_reader_object *r = reader_of(copy);
    if (!r) return;
    r->audio_out = audio_connector_own(copy);
    reader_open(r);
}

audio_connector_object *reader_popped_connector()
{
    // Pops the object itself, so a method with further arguments must pop those first, as
    // reader_native_seek does.
    audio_reader_object *r = reader_of(vm_pop_object());
    return r ? audio_connector_own(&r->header) : nullptr;
}

void reader_native_start()
{
    audio_connector_object *c = reader_popped_connector();
    // A reader with no open file has no channel, and the call does nothing.
    if (c && c->channel) audio_channel_set_paused(c->channel, false);
}

void reader_native_stop()
{
    audio_connector_object *c = reader_popped_connector();
    if (c && c->channel) audio_channel_set_paused(c->channel, true);
}

void reader_native_length()
{
    audio_connector_object *c = reader_popped_connector();
    // A result is pushed on every path, 0 when there is no sound or the query fails, because the
    // method is registered as returning a value. A float holds each whole millisecond only up to
    // 16777216, about 4.6 hours.
    uint32_t ms = 0;
    if (c && c->sound && audio_sound_get_length(c->sound, &ms, AUDIO_UNIT_MS) != AUDIO_OK) ms = 0;
    vm_push_real32(float(ms));
}

void reader_native_tell()
{
    audio_connector_object *c = reader_popped_connector();
    // Like length, pushes 0 when there is no channel, to keep the script's stack balanced.
    uint32_t ms = 0;
    if (c && c->channel && audio_channel_get_position(c->channel, &ms) != AUDIO_OK) ms = 0;
    vm_push_real32(float(ms));
}

void reader_native_seek()
{
    // The last argument is on top of the stack, so the time is popped before the object. 1500.7
    // seeks to 1500; values from 2^32 up are ignored, as they do not fit the conversion to 32
    // bits.
    float ms = vm_pop_real32();
    audio_connector_object *c = reader_popped_connector();
    // Whole milliseconds; no position lies before the start (NaN neither).
    if (c && c->channel && ms >= 0 && ms < 4294967296.0f)
        audio_channel_set_position(c->channel, uint32_t(ms));
}

} // namespace

void register_audio_2d_classes()
{
    const int32_t A = AUDIO_2D_TYPE_ID;
    register_class(A, int32_t(sizeof(audio_2d_object)), atom_intern_name("audio_2d"), nullptr);
    set_parent_class(A, VISOBJ_2D_TYPE_ID);
    // Setters receive only the object and read the new value from its field, so the offset given
    // here must be that of the field the setter uses.
    register_property("volume", A, int32_t(offsetof(audio_2d_object, volume)), TYPE_REAL32,
                      audio_2d_set_volume, 1.0);
    register_property("pan", A, int32_t(offsetof(audio_2d_object, pan)), TYPE_REAL32, audio_2d_set_pan, 0.0);
    register_property("audio_in", A, int32_t(offsetof(audio_2d_object, audio_in)), AUDIO_CONNECTOR_TYPE_ID,
                      audio_2d_set_audio_in, nullptr);
    object_add_destroy_hook_for(AUDIO_2D_TYPE_ID, audio_2d_destroyed);

    const int32_t R = AUDIO_READER_TYPE_ID;
    register_class(R, int32_t(sizeof(audio_reader_object)), atom_intern_name("audio_reader"), reader_create);
    set_parent_class(R, TYPE_OBJECT);
    register_property("filename", R, int32_t(offsetof(audio_reader_object, filename)), TYPE_STRING,
                      reader_set_filename, nullptr);
    // Has no setter: the reader assigns audio_out itself, when it is created or cloned.
    register_transient_property("audio_out", R, int32_t(offsetof(audio_reader_object, audio_out)),
                                AUDIO_CONNECTOR_TYPE_ID, nullptr, nullptr);
    object_add_clone_hook(R, reader_cloned);
    register_method("start", reader_native_start, 0, 1, R);
    register_method("stop", reader_native_stop, 0, 1, R);
    // The numbers count the results and then the parameters, each followed by its types; the
    // object itself is the first parameter. These must match what the native function pops and
    // pushes: length takes one and returns one, seek takes two and returns none.
    register_method("length", reader_native_length, 1, TYPE_REAL32, 1, R);
    register_method("tell", reader_native_tell, 1, TYPE_REAL32, 1, R);
    register_method("seek", reader_native_seek, 0, 2, R, TYPE_REAL32);
}
