// Audio connectors, the DSP effect classes, the oscillator and the microphone.
#include "media/audio_connector.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "media/sound.h"
#include "platform/os.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <unordered_map>
#include <utility>

namespace
{

// The output type whose driver records without a warm-up.
constexpr int32_t AUDIO_OUTPUT_ASIO = 10;

// Recording target of the microphone: a looping user sound of 16-bit stereo.
constexpr uint32_t MIC_SOUND_MODE = AUDIO_MODE_USER | AUDIO_MODE_SOFTWARE | AUDIO_MODE_2D | AUDIO_MODE_LOOP;
// One frame is two 16-bit samples, 4 bytes, so 35280 bytes hold 8820 frames, or 0.2 seconds at
// 44100 Hz. Changing the channel count or rate changes how long the loop lasts.
constexpr uint32_t MIC_SOUND_BYTES = 35280;
constexpr int32_t MIC_CHANNELS = 2;
constexpr int32_t MIC_RATE = 44100;
// At 44100 Hz this is 4410 frames, half of the recording loop, so playback starts well behind the
// point where new samples are being written.
constexpr uint32_t MIC_WARM_UP_MS = 100;

constexpr int32_t OSC_WAVEFORMS = 5; // highest waveform: noise
constexpr float OSC_RATE_LOW = 1, OSC_RATE_HIGH = 22000;

// Parameter numbers of one parametric EQ unit. They follow the order of the dsp_parameq row in
// DSP_EFFECTS: center 0, bandwidth 1, gain 2.
constexpr int32_t PARAMEQ_CENTRE = 0, PARAMEQ_BANDWIDTH = 1, PARAMEQ_GAIN = 2;
constexpr float EQ_BANDWIDTH = 0.5f;
// Indexed by band number, so entry i belongs to units[i] and property gain<i>. Neighbours lie
// about a factor of 1.4 apart, half an octave. A list shorter than DSP_EQ_BANDS would compile and
// leave the remaining centres at zero.
constexpr float EQ_CENTRES[DSP_EQ_BANDS] = {31,   44,   63,   88,   125,  180,  250,  355,   500,   710,
                                            1000, 1400, 2000, 2800, 4000, 5600, 8000, 11300, 16000, 22000};
// The same default and range as the gain row of dsp_parameq, since each band is such a unit.
constexpr float EQ_GAIN_DEFAULT = 1, EQ_GAIN_LOW = 0.05f, EQ_GAIN_HIGH = 3;

// One effect parameter: property name, default, range. Parameter i of the
// class is parameter i of its unit.
struct dsp_param_def {
    const char *name;
    float value, low, high;
};

// One row describes a whole effect class that is backed by a single engine unit. Registration,
// creation, clamping and cloning all read it, so a new effect of this kind needs a row and a type
// id but no code of its own.
struct dsp_effect_def {
    const char *name;
    int32_t type_id;
    int32_t unit_type;
    // How many entries of params are filled, at most DSP_EFFECT_MAX_PARAMS. It also sets the size
    // of the script object, so it bounds the valid indices of value.
    int32_t count;
    dsp_param_def params[DSP_EFFECT_MAX_PARAMS];
};

// The order of parameters within a row is fixed by the engine unit, because the index is sent as
// the unit's parameter number. dsp_eq has no row: it drives twenty units and is handled separately
// wherever the base type is tested.
const dsp_effect_def DSP_EFFECTS[] = {
    {"dsp_lowpass",
     DSP_LOWPASS_TYPE_ID,
     AUDIO_DSP_LOWPASS,
     2,
     {{"cutoff", 5000, 1, 22000}, {"resonance", 1, 1, 10}}},
    {"dsp_highpass",
     DSP_HIGHPASS_TYPE_ID,
     AUDIO_DSP_HIGHPASS,
     2,
     {{"cutoff", 5000, 10, 22000}, {"resonance", 1, 1, 10}}},
    {"dsp_echo",
     DSP_ECHO_TYPE_ID,
     AUDIO_DSP_ECHO,
     2,
     {{"delay", 500, 10, 5000}, {"decay_ratio", 0.5f, 0, 1}}},
    {"dsp_flange",
     DSP_FLANGE_TYPE_ID,
     AUDIO_DSP_FLANGE,
     4,
     {{"drymix", 0.45f, 0, 1}, {"wetmix", 0.55f, 0, 1}, {"depth", 1, 0.01f, 1}, {"rate", 0.1f, 0, 20}}},
    {"dsp_distortion", DSP_DISTORTION_TYPE_ID, AUDIO_DSP_DISTORTION, 1, {{"level", 0.5f, 0, 1}}},
    {"dsp_normalize",
     DSP_NORMALIZE_TYPE_ID,
     AUDIO_DSP_NORMALIZE,
     3,
     {{"fadetime", 5000, 0, 20000}, {"threshold", 0.1f, 0, 1}, {"maxamp", 20, 1, 100000}}},
    {"dsp_parameq",
     DSP_PARAMEQ_TYPE_ID,
     AUDIO_DSP_PARAMEQ,
     3,
     {{"center", 8000, 20, 22000}, {"bandwidth", 1, 0.2f, 5}, {"gain", 1, 0.05f, 3}}},
    {"dsp_pitchshift", DSP_PITCHSHIFT_TYPE_ID, AUDIO_DSP_PITCHSHIFT, 1, {{"pitch", 1, 0.5f, 2}}},
    {"dsp_chorus",
     DSP_CHORUS_TYPE_ID,
     AUDIO_DSP_CHORUS,
     8,
     {{"drymix", 0.5f, 0, 1},
      {"wetmix1", 0.5f, 0, 1},
      {"wetmix2", 0.5f, 0, 1},
      {"wetmix3", 0.5f, 0, 1},
      {"delay", 40, 0.1f, 100},
      {"rate", 0.8f, 0, 20},
      {"depth", 0.03f, 0, 1},
      {"feedback", 0, 0, 1}}},
    {"dsp_reverb",
     DSP_REVERB_TYPE_ID,
     AUDIO_DSP_REVERB,
     5,
     {{"roomsize", 0.5f, 0, 1},
      {"damp", 0.5f, 0, 1},
      {"wetmix", 0.33f, 0, 1},
      {"drymix", 0.66f, 0, 1},
      {"width", 1, 0, 1}}},
};

// Owner -> the connector it made. Copies of an owner get their own
// connector at creation, but copying the owner's properties overwrites
// `audio_out` with the original's; this table gives the copy's back.
std::unordered_map<object_header *, audio_connector_object *> audio_connector_owned;

// Null for a type outside the table, which includes dsp_eq, the oscillator and the microphone.
// Callers use that both as a guard and as the test for a single-unit effect.
const dsp_effect_def *dsp_effect_of(int32_t base_type)
{
    for (const dsp_effect_def &d : DSP_EFFECTS)
        if (d.type_id == base_type) return &d;
    return nullptr;
}

// Into low..high; NaN reads as low.
float dsp_clamp(float v, float low, float high)
{
    // The test is negated on purpose: a comparison with NaN is false, so `v < low` would let NaN
    // through to the engine. For an EQ gain, 0 gives 0.05 and 5 gives 3.
    if (!(v >= low)) return low;
    return v > high ? high : v;
}

template <typename T>
T *object_as(object_header *o)
{
    // Relies on the object header being the first member of T, directly or through a leading
    // dsp_object. The type is not checked, so the caller must already know it.
    return reinterpret_cast<T *>(o);
}

// --- Units ---

void dsp_drop_inputs(audio_dsp *unit)
{
    audio_dsp *input = nullptr;
    // Input 0 is asked for again each time because a removed input makes room for the next one. If
    // a disconnect fails the same input would come back forever, hence the break.
    while (audio_dsp_get_input(unit, 0, &input) == AUDIO_OK && input)
        if (audio_dsp_disconnect_from(unit, input) != AUDIO_OK) break;
}

// Writes parameter i of the object's class: clamped, stored back, sent to its unit.
void dsp_apply_param(object_header *o, int32_t i)
{
    int32_t base = object_base_type(o);
    audio_connector_object *own = audio_connector_own(o);
    if (base == DSP_EQ_TYPE_ID) {
        auto *eq = object_as<dsp_eq_object>(o);
        if (i < 0 || i >= DSP_EQ_BANDS) return;
        // The clamped value is written back into the object, so a script that reads the property
        // sees what the unit was given.
        eq->gain[i] = dsp_clamp(eq->gain[i], EQ_GAIN_LOW, EQ_GAIN_HIGH);
        if (eq->units[i]) audio_dsp_set_parameter(eq->units[i], PARAMEQ_GAIN, eq->gain[i]);
        return;
    }
    const dsp_effect_def *def = dsp_effect_of(base);
    // The bound by count protects memory as well as the engine: a dsp_distortion object is
    // allocated with room for one float, so value[1] would lie past its end.
    if (!def || i < 0 || i >= def->count || i >= DSP_EFFECT_MAX_PARAMS) return;
    auto *e = object_as<dsp_effect_object>(o);
    const dsp_param_def &p = def->params[i];
    e->value[i] = dsp_clamp(e->value[i], p.low, p.high);
    // Without a unit, for example when there is no audio system, the clamped value still stays in
    // the object and nothing is sent.
    if (own && own->input_unit) audio_dsp_set_parameter(own->input_unit, i, e->value[i]);
}

// A setter callback receives just the object, not which property changed, so the parameter index
// is baked into a separate function for each I.
template <int I>
void dsp_param_setter(object_header *o)
{
    dsp_apply_param(o, I);
}

template <size_t... I>
constexpr std::array<setter_callback, sizeof...(I)> dsp_make_setters(std::index_sequence<I...>)
{
    return {&dsp_param_setter<int(I)>...};
}

// Entry i applies parameter i. The table is sized for the EQ's twenty gains, and the effects, with
// at most eight parameters, share its first entries.
constexpr std::array<setter_callback, DSP_EQ_BANDS> DSP_PARAM_SETTERS =
    dsp_make_setters(std::make_index_sequence<DSP_EQ_BANDS>());

// --- DSP ---

void dsp_set_bypass(object_header *o)
{
    auto *d = object_as<dsp_object>(o);
    // An EQ is a chain of bands: bypassing it bypasses every band.
    if (object_base_type(o) == DSP_EQ_TYPE_ID) {
        for (audio_dsp *u : object_as<dsp_eq_object>(o)->units)
            if (u) audio_dsp_set_bypass(u, d->bypass != 0);
        return;
    }
    audio_connector_object *own = audio_connector_own(o);
    // In an effect with one unit the input and output units are the same, so bypassing the output
    // unit bypasses the whole effect.
    if (own && own->output_unit) audio_dsp_set_bypass(own->output_unit, d->bypass != 0);
}

audio_dsp *dsp_make_unit(int32_t type)
{
    audio_dsp *unit = nullptr;
    if (!audio_system || audio_dsp_create_by_type(audio_system, type, &unit) != AUDIO_OK) return nullptr;
    return unit;
}

// The connector is made before the unit, so `audio_out` is usable even when the unit can't be
// created; dsp_set_audio_in then finds no input unit and does nothing. Input and output are one
// unit, since audio enters and leaves the effect there.
void dsp_effect_create(object_header *o)
{
    auto *d = object_as<dsp_object>(o);
    const dsp_effect_def *def = dsp_effect_of(object_base_type(o));
    d->audio_out = audio_connector_make(o);
    if (!def || !d->audio_out) return;
    audio_dsp *unit = dsp_make_unit(def->unit_type);
    d->audio_out->input_unit = unit;
    d->audio_out->output_unit = unit;
}

void dsp_eq_create(object_header *o)
{
    auto *eq = object_as<dsp_eq_object>(o);
    eq->dsp.audio_out = audio_connector_make(o);
    for (int32_t i = 0; i < DSP_EQ_BANDS; i++) {
        audio_dsp *u = dsp_make_unit(AUDIO_DSP_PARAMEQ);
        eq->units[i] = u;
        if (!u) continue;
        audio_dsp_set_parameter(u, PARAMEQ_CENTRE, EQ_CENTRES[i]);
        audio_dsp_set_parameter(u, PARAMEQ_BANDWIDTH, EQ_BANDWIDTH);
        // Band i takes band i - 1 as its input and is activated at once. Band 0 has nothing to
        // feed it yet; dsp_set_audio_in links and activates it when the script sets `audio_in`.
        if (i > 0) {
            if (eq->units[i - 1]) audio_dsp_add_input(u, eq->units[i - 1]);
            audio_dsp_set_active(u, true);
        }
    }
    if (eq->dsp.audio_out) {
        // Audio enters at the 31 Hz band and leaves at the 22000 Hz band, so to its neighbours in
        // the graph the chain looks like a single unit.
        eq->dsp.audio_out->input_unit = eq->units[0];
        eq->dsp.audio_out->output_unit = eq->units[DSP_EQ_BANDS - 1];
    }
}

// A copy's fields came from the original: point `audio_out` back at the
// copy's own connector and send the copied settings to the copy's units.
void dsp_cloned(object_header *, object_header *copy)
{
    auto *d = object_as<dsp_object>(copy);
    d->audio_out = audio_connector_own(copy);
    int32_t base = object_base_type(copy);
    const dsp_effect_def *def = dsp_effect_of(base);
    // Twenty for an EQ, the row's count for a table effect, and zero for another kind of DSP,
    // which then gets its bypass and input alone.
    int32_t count = base == DSP_EQ_TYPE_ID ? DSP_EQ_BANDS : def ? def->count : 0;
    for (int32_t i = 0; i < count; i++) dsp_apply_param(copy, i);
    dsp_set_bypass(copy);
    // The copied `audio_in` still names the original's upstream connector, so this adds the copy's
    // own unit as a further listener to the same source.
    dsp_set_audio_in(copy);
}

// After a source played on the connector's channel (paused): detach it, or
// forget the channel when none was given.
void dsp_source_started(audio_connector_object *c, int32_t played)
{
    if (played != AUDIO_OK)
        c->channel = nullptr;
    else
        audio_connector_detach(c);
}

// --- Oscillator ---

void dsp_oscillator_set_type(object_header *o)
{
    auto *osc = object_as<dsp_oscillator_object>(o);
    // The field is unsigned, so just the upper end needs a check: 9 becomes 5, noise.
    if (osc->type > OSC_WAVEFORMS) osc->type = OSC_WAVEFORMS;
    // Parameter 0 of the oscillator unit is the waveform, parameter 1 the rate.
    if (osc->unit) audio_dsp_set_parameter(osc->unit, 0, float(osc->type));
}

void dsp_oscillator_set_rate(object_header *o)
{
    auto *osc = object_as<dsp_oscillator_object>(o);
    osc->rate = dsp_clamp(osc->rate, OSC_RATE_LOW, OSC_RATE_HIGH);
    if (osc->unit) audio_dsp_set_parameter(osc->unit, 1, osc->rate);
}

// The unit is played paused to obtain a channel, then detached from the mixer, so a new oscillator
// is silent until `start` unpauses it and a chain carries its output. If the connector or unit is
// missing the channel stays null, and `start` and `stop` have no effect.
void dsp_oscillator_create(object_header *o)
{
    auto *osc = object_as<dsp_oscillator_object>(o);
    audio_connector_object *c = audio_connector_make(o);
    osc->audio_out = c;
    osc->unit = dsp_make_unit(AUDIO_DSP_OSCILLATOR);
    if (!c || !osc->unit) return;
    dsp_source_started(c, audio_play_dsp(audio_system, AUDIO_CHANNEL_REUSE, osc->unit, true, &c->channel));
}

// The copy has its own unit and channel from creation. The setters run again because the copied
// fields have not reached that unit yet; nothing here unpauses the copy.
void dsp_oscillator_cloned(object_header *, object_header *copy)
{
    object_as<dsp_oscillator_object>(copy)->audio_out = audio_connector_own(copy);
    dsp_oscillator_set_type(copy);
    dsp_oscillator_set_rate(copy);
}

// The own connector of the object a method is called on.
audio_connector_object *dsp_popped_own()
{
    object_header *o = vm_pop_object();
    return o ? audio_connector_own(o) : nullptr;
}

// start / stop of the oscillator: the channel of its own connector.
void dsp_pause_own(bool paused)
{
    audio_connector_object *c = dsp_popped_own();
    // The channel stays valid for control after detaching: it no longer feeds the mixer itself,
    // but pausing it still stops the source that feeds the chain.
    if (c && c->channel) audio_channel_set_paused(c->channel, paused);
}

void dsp_native_unpause()
{
    dsp_pause_own(false);
}
void dsp_native_pause()
{
    dsp_pause_own(true);
}

// --- Microphone ---

void dsp_microphone_create(object_header *o)
{
    // The connector is published first, so `audio_out` is set even without an audio system or when
    // the recording sound can't be created. The sound starts as an empty loop, and `start` later
    // records into it.
    auto *mic = object_as<dsp_microphone_object>(o);
    audio_connector_object *c = audio_connector_make(o);
    mic->audio_out = c;
    if (!c || !audio_system) return;
    audio_sound_info info = {};
    info.length_bytes = MIC_SOUND_BYTES;
    info.channels = MIC_CHANNELS;
    info.frequency = MIC_RATE;
    info.format = AUDIO_FORMAT_PCM16;
    if (audio_sound_create(audio_system, nullptr, MIC_SOUND_MODE, &info, &c->sound) != AUDIO_OK) {
        c->sound = nullptr;
        return;
    }
    dsp_source_started(c, audio_play_sound(audio_system, AUDIO_CHANNEL_FREE, c->sound, true, &c->channel));
}

void dsp_microphone_cloned(object_header *, object_header *copy)
{
    object_as<dsp_microphone_object>(copy)->audio_out = audio_connector_own(copy);
}

// The order matters: recording begins, the loop gets time to fill, and then playback is unpaused.
// Unpausing first would play parts of the loop that hold no recording yet.
void dsp_microphone_native_start()
{
    audio_connector_object *c = dsp_popped_own();
    if (!c || !audio_system) return;
    audio_record_start(audio_system, c->sound, true);
    // A capture device needs a moment before the recording is worth
    // playing; without one nothing would arrive in that time anyway.
    int32_t output = 0;
    audio_system_get_output(audio_system, &output);
    // The sleep blocks the calling thread, the main one, for the full 100 ms. It is skipped for
    // ASIO output and when no device is present.
    if (output != AUDIO_OUTPUT_ASIO && audio_system_has_device(audio_system)) os_sleep_ms(MIC_WARM_UP_MS);
    if (c->channel) audio_channel_set_paused(c->channel, false);
}

void dsp_microphone_native_stop()
{
    audio_connector_object *c = dsp_popped_own();
    if (!c || !audio_system) return;
    // Playback pauses before recording ends, the reverse of `start`; otherwise the loop would go
    // on repeating its last samples.
    if (c->channel) audio_channel_set_paused(c->channel, true);
    audio_record_stop(audio_system);
}

// --- Object life ---

// What an owner made in the engine goes with it: a source's play and sound
// end, and the units it created leave the graph and are freed, so nothing
// keeps mixing for an object that is gone. An effect's channel belongs to
// its upstream source and is left alone.
void audio_connector_release_engine(object_header *owner, audio_connector_object *c)
{
    int32_t base = object_base_type(owner);
    // A set sound marks a source whatever its type, which covers owners such as file readers. The
    // oscillator has no sound and a microphone may have failed to get one, so both are named by
    // type.
    bool source = c->sound || base == DSP_OSCILLATOR_TYPE_ID || base == DSP_MICROPHONE_TYPE_ID;
    // The channel is stopped before the sound it plays is released.
    if (source && c->channel) audio_channel_stop(c->channel);
    if (c->sound) audio_sound_release(c->sound);
    if (base == DSP_EQ_TYPE_ID) {
        for (audio_dsp *&u : object_as<dsp_eq_object>(owner)->units) {
            audio_dsp_release(u);
            u = nullptr;
        }
    } else if (base == DSP_OSCILLATOR_TYPE_ID) {
        auto *osc = object_as<dsp_oscillator_object>(owner);
        audio_dsp_release(osc->unit);
        osc->unit = nullptr;
    } else if (dsp_effect_of(base)) {
        // input_unit and output_unit are the same unit here, so one release covers both.
        audio_dsp_release(c->input_unit);
    }
    c->sound = nullptr;
    c->channel = nullptr;
    c->input_unit = c->output_unit = nullptr;
}

// An owner takes its connector with it; a connector released on its own
// leaves its owner's entry.
void audio_connector_destroyed(object_header *o)
{
    if (object_base_type(o) == AUDIO_CONNECTOR_TYPE_ID) {
        auto *c = object_as<audio_connector_object>(o);
        auto it = audio_connector_owned.find(c->owner);
        // The entry is erased just when it still names this connector; the owner may have been
        // given another one since.
        if (it != audio_connector_owned.end() && it->second == c) audio_connector_owned.erase(it);
        c->owner = nullptr;
        return;
    }
    if (audio_connector_owned.empty()) return; // no owner to take its connector with it
    auto it = audio_connector_owned.find(o);
    if (it == audio_connector_owned.end()) return;
    audio_connector_object *c = it->second;
    // The entry and the owner pointer are cleared before the connector is freed, so if freeing
    // runs this hook again for the connector, it finds nothing left to undo. The engine side is
    // released in between, while both the owner and the connector can still be read.
    audio_connector_owned.erase(it);
    audio_connector_release_engine(o, c);
    c->owner = nullptr;
    object_free(&c->header);
}

// Neither a setter nor a default is given: wiring happens on the downstream side, when an object's
// `audio_in` takes this connector.
void register_transient_audio_out(int32_t type_id, int32_t offset)
{
    register_transient_property("audio_out", type_id, offset, AUDIO_CONNECTOR_TYPE_ID, nullptr, nullptr);
}

} // namespace

// --- Connectors ---

audio_connector_object *audio_connector_make(object_header *owner)
{
    object_header *o = object_create(AUDIO_CONNECTOR_TYPE_ID);
    if (!o) return nullptr;
    auto *c = object_as<audio_connector_object>(o);
    c->owner = owner;
    // The table holds one connector per owner, so a second call for the same owner replaces the
    // entry. A null owner is not listed, and such a connector is not released through this table.
    if (owner) audio_connector_owned[owner] = c;
    return c;
}

audio_connector_object *audio_connector_own(object_header *owner)
{
    auto it = audio_connector_owned.find(owner);
    // A connector can be released on its own, so the entry is checked for life before it is handed
    // out.
    if (it == audio_connector_owned.end() || !object_is_live(&it->second->header)) return nullptr;
    return it->second;
}

audio_connector_object *audio_connector_checked(object_header *object)
{
    // Liveness is tested before the base type, so the type of a released object is not asked for.
    if (!object || !object_is_live(object) || object_base_type(object) != AUDIO_CONNECTOR_TYPE_ID)
        return nullptr;
    return object_as<audio_connector_object>(object);
}

audio_dsp *audio_connector_mixer()
{
    audio_dsp *head = nullptr, *output = nullptr, *mixer = nullptr;
    if (!audio_system || audio_system_get_dsp_head(audio_system, &head) != AUDIO_OK) return nullptr;
    if (audio_dsp_get_input(head, 0, &output) != AUDIO_OK) return nullptr;
    if (audio_dsp_get_input(output, 0, &mixer) != AUDIO_OK) return nullptr;
    return mixer;
}

void audio_connector_detach(audio_connector_object *connector)
{
    audio_dsp *head = nullptr;
    if (!connector || audio_channel_get_dsp_head(connector->channel, &head) != AUDIO_OK) return;
    // In this call the first unit feeds the second, the other way round from dsp_drop_inputs.
    // Without this step the channel would stay connected to the main mix.
    if (audio_dsp *mixer = audio_connector_mixer()) audio_dsp_disconnect_from(head, mixer);
    audio_dsp *source = nullptr;
    if (audio_dsp_get_input(head, 0, &source) != AUDIO_OK) return;
    // Looked up and stored while the link to the head still exists; once cut, the source unit
    // could no longer be found as the head's input 0.
    connector->output_unit = source;
    audio_dsp_disconnect_from(source, head);
}

void dsp_set_audio_in(object_header *object)
{
    auto *d = object_as<dsp_object>(object);
    audio_connector_object *own = audio_connector_own(object);
    if (!own || !own->input_unit) return;
    audio_dsp *u = own->input_unit;
    if (!d->audio_in) {
        // The chain is cut here, as the property now says.
        dsp_drop_inputs(u);
        return;
    }
    audio_connector_object *up = audio_connector_checked(&d->audio_in->header);
    // A released or foreign object leaves the present wiring as it is, unlike null, which cuts the
    // chain.
    if (!up) return;
    dsp_drop_inputs(u);
    // The reset comes after the old inputs are gone and before the new one is added, so that an
    // effect with memory, such as an echo, does not carry the former source into the new one.
    audio_dsp_reset(u);
    if (up->output_unit) audio_dsp_add_input(u, up->output_unit);
    audio_dsp_set_active(u, true);
    // The channel pointer is copied at this moment and later changes upstream are not passed on,
    // so a chain is wired from the source down. In oscillator, lowpass, echo, setting the echo's
    // `audio_in` first would copy the lowpass connector's channel while it is still null.
    own->channel = up->channel;
}

void register_audio_connector_classes()
{
    const int32_t C = AUDIO_CONNECTOR_TYPE_ID, D = DSP_TYPE_ID;
    object_add_destroy_hook(audio_connector_destroyed);

    register_class_hidden(C, int32_t(sizeof(audio_connector_object)), atom_intern_name("AUDIO_CONNECTOR"),
                          nullptr);
    set_parent_class(C, TYPE_OBJECT);

    register_class_hidden(D, int32_t(sizeof(dsp_object)), atom_intern_name("DSP"), nullptr);
    set_parent_class(D, TYPE_OBJECT);
    // Set on the parent class, this one hook serves the table effects and dsp_eq alike, which is
    // why dsp_cloned tells them apart by base type.
    object_add_clone_hook(D, dsp_cloned);
    register_property("bypass", D, int32_t(offsetof(dsp_object, bypass)), TYPE_BOOL, dsp_set_bypass, 0);
    register_property("audio_in", D, int32_t(offsetof(dsp_object, audio_in)), C, dsp_set_audio_in, nullptr);
    register_transient_audio_out(D, int32_t(offsetof(dsp_object, audio_out)));

    const int32_t O = DSP_OSCILLATOR_TYPE_ID;
    register_class(O, int32_t(sizeof(dsp_oscillator_object)), atom_intern_name("dsp_oscillator"),
                   dsp_oscillator_create);
    set_parent_class(O, TYPE_OBJECT);
    object_add_clone_hook(O, dsp_oscillator_cloned);
    register_property("type", O, int32_t(offsetof(dsp_oscillator_object, type)), TYPE_UINT8,
                      dsp_oscillator_set_type, 0);
    register_property("rate", O, int32_t(offsetof(dsp_oscillator_object, rate)), TYPE_REAL32,
                      dsp_oscillator_set_rate, 220.0);
    register_transient_audio_out(O, int32_t(offsetof(dsp_oscillator_object, audio_out)));
    const char *waveforms[] = {"sine", "square", "saw_up", "saw_down", "triangle", "noise"};
    // The bound is inclusive because OSC_WAVEFORMS is the highest value, not a count. A name's
    // position is the number sent to the unit: sine is 0, noise is 5.
    for (int32_t i = 0; i <= OSC_WAVEFORMS; i++) register_constant(waveforms[i], O, TYPE_UINT8, i);
    register_method("start", dsp_native_unpause, 0, 1, O);
    register_method("stop", dsp_native_pause, 0, 1, O);

    for (const dsp_effect_def &def : DSP_EFFECTS) {
        // The object is cut to the parameters in use: dsp_distortion gets one float after the
        // common fields, dsp_reverb five. Code that handles a dsp_effect_object must therefore
        // stay below count and not copy or clear the full struct.
        int32_t size = int32_t(offsetof(dsp_effect_object, value) + sizeof(float) * size_t(def.count));
        register_class(def.type_id, size, atom_intern_name(def.name), dsp_effect_create);
        set_parent_class(def.type_id, D);
        // Offset, setter and engine parameter share the index i. For dsp_echo, `decay_ratio` is i
        // = 1: it lies 4 bytes into value, and its setter sends parameter 1.
        for (int32_t i = 0; i < def.count; i++)
            register_property(def.params[i].name, def.type_id,
                              int32_t(offsetof(dsp_effect_object, value) + sizeof(float) * size_t(i)),
                              TYPE_REAL32, DSP_PARAM_SETTERS[size_t(i)], double(def.params[i].value));
    }

    const int32_t E = DSP_EQ_TYPE_ID;
    register_class(E, int32_t(sizeof(dsp_eq_object)), atom_intern_name("dsp_eq"), dsp_eq_create);
    set_parent_class(E, D);
    for (int32_t i = 0; i < DSP_EQ_BANDS; i++) {
        // The longest name, gain19, takes seven bytes with its terminator.
        char name[8];
        snprintf(name, sizeof name, "gain%d", int(i));
        register_property(name, E, int32_t(offsetof(dsp_eq_object, gain) + sizeof(float) * size_t(i)),
                          TYPE_REAL32, DSP_PARAM_SETTERS[size_t(i)], double(EQ_GAIN_DEFAULT));
    }

    const int32_t M = DSP_MICROPHONE_TYPE_ID;
    register_class(M, int32_t(sizeof(dsp_microphone_object)), atom_intern_name("dsp_microphone"),
                   dsp_microphone_create);
    set_parent_class(M, TYPE_OBJECT);
    object_add_clone_hook(M, dsp_microphone_cloned);
    register_transient_audio_out(M, int32_t(offsetof(dsp_microphone_object, audio_out)));
    register_method("start", dsp_microphone_native_start, 0, 1, M);
    register_method("stop", dsp_microphone_native_stop, 0, 1, M);
}
