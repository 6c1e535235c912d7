// The recording fake of the Direct3D-shaped interface (d3d_fake_api,
// d3dx_fake_api): draws nothing and logs every call in d3d_fake_log, with
// failures and device loss to order for the tests.
#include "platform/d3d.h"

#include "platform/d3d_records.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Stands in for a real device so that tests can check which calls were made, in what order and
// with what values. A call typically formats one line into d3d_fake_log, then asks d3d_fake_fails
// whether a failure was ordered under its name, and only then changes the device record. Failure
// orders, the lost flag, the display size and the log are shared by all fake objects and devices,
// so tests clear them with the d3d_fake_reset that takes no arguments. Draw calls succeed only
// between begin_scene and end_scene. A lost device comes back through a successful reset or a new
// create_device. The two tables hand these functions to callers.
std::vector<std::string> d3d_fake_failing;
bool d3d_fake_lost;
int32_t d3d_fake_display_width = 640, d3d_fake_display_height = 480;
d3d_object d3d_fake_object_record;

// The format attribute lets the compiler check arguments against the format string. It sits on a
// separate declaration because GCC does not accept it after the declarator of a definition.
void d3d_fake_record(const char *format, ...) __attribute__((format(printf, 1, 2)));
void d3d_fake_record(const char *format, ...)
{
    // vsnprintf cuts the text at 255 characters plus the terminator, so an overlong entry is
    // shortened rather than written past the buffer.
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    d3d_fake_log.emplace_back(line);
}

// Compares the whole string: an order for "create_device" does not match "create_device 64", nor
// the reverse. Orders are not used up by a match, so the call keeps failing until the list is
// cleared.
bool d3d_fake_fails(const char *call)
{
    for (const std::string &f : d3d_fake_failing)
        if (f == call) return true;
    return false;
}

int32_t d3d_fake_result(const char *call)
{
    return d3d_fake_fails(call) ? D3D_ERR_FAIL : D3D_OK;
}

// Separate keys give the two ways loading can fail different codes. When both are ordered, "load"
// wins because it is tested first.
int32_t d3d_fake_load()
{
    d3d_fake_record("load");
    return d3d_fake_fails("load")         ? D3D_ERR_NOT_AVAILABLE
           : d3d_fake_fails("load_entry") ? D3D_ERR_FAIL
                                          : D3D_OK;
}

// Returns null on an ordered failure. The window pointer is only stored, for
// d3d_fake_object_window to give back, and d3d_fake_release does not touch it.
d3d_object *d3d_fake_create(int32_t version, uint32_t sdk, pw_window *window)
{
    d3d_fake_record("create %d %u", version, sdk);
    if (d3d_fake_fails("create")) return nullptr;
    d3d_object *o = new d3d_object{};
    o->window = window;
    o->version = version;
    o->stencil_bits = 8;
    return o;
}

void d3d_fake_release(d3d_object *o)
{
    d3d_fake_record("release");
    delete o;
}

// Fills *out before the result is decided, so the fixed identity is there even when the call
// reports an ordered failure.
int32_t d3d_fake_identifier(d3d_object *, int32_t adapter, d3d_adapter_identifier *out)
{
    d3d_fake_record("get_adapter_identifier %d", adapter);
    *out = d3d_adapter_identifier{};
    std::snprintf(out->driver, sizeof out->driver, "fake");
    std::snprintf(out->description, sizeof out->description, "recording device");
    out->version[0] = 1, out->version[1] = 2, out->version[2] = 3, out->version[3] = 4;
    return d3d_fake_result("get_adapter_identifier");
}

// Reports the size last given to d3d_fake_set_display, 640 by 480 until then.
int32_t d3d_fake_display_mode(d3d_object *, int32_t adapter, d3d_display_mode *out)
{
    d3d_fake_record("get_adapter_display_mode %d", adapter);
    *out = d3d_display_mode{d3d_fake_display_width, d3d_fake_display_height, 60, D3D_FMT_X8R8G8B8};
    return d3d_fake_result("get_adapter_display_mode");
}

int32_t d3d_fake_check_multisample(d3d_object *, int32_t format, uint8_t windowed, int32_t type,
                                   uint32_t *quality)
{
    d3d_fake_record("check_multisample %d %d %d", format, windowed, type);
    if (quality) *quality = 2;
    // The failure key depends on the sample type, so a test can refuse two-sample mode and still
    // accept the others, or the reverse. The quality count is written in either case.
    return d3d_fake_fails(type == D3D_MULTISAMPLE_2_SAMPLES ? "check_multisample_2"
                                                            : "check_multisample_nonmaskable")
               ? D3D_ERR_NOT_AVAILABLE
               : D3D_OK;
}

int32_t d3d_fake_check_depth_format(d3d_object *, int32_t display, int32_t depth)
{
    d3d_fake_record("check_depth_stencil_format %d %d", display, depth);
    return d3d_fake_result("check_depth_stencil_format");
}

int32_t d3d_fake_check_depth_match(d3d_object *, int32_t display, int32_t depth)
{
    d3d_fake_record("check_depth_stencil_match %d %d", display, depth);
    return d3d_fake_result("check_depth_stencil_match");
}

// Shared by device creation and reset so that both log the parameters in one layout; the leading
// word, "params" or "reset", tells them apart.
void d3d_fake_log_params(const char *call, const d3d_present_parameters *p)
{
    d3d_fake_record("%s %dx%d format %d count %d samples %d quality %d swap %d windowed %d depth %d flags %u "
                    "interval %u",
                    call, p->back_buffer_width, p->back_buffer_height, p->back_buffer_format,
                    p->back_buffer_count, p->multisample_type, p->multisample_quality, p->swap_effect,
                    p->windowed, p->depth_stencil_format, p->flags, p->presentation_interval);
}

int32_t d3d_fake_create_device(d3d_object *o, int32_t adapter, uint32_t behaviour, d3d_present_parameters *p,
                               d3d_device **out)
{
    d3d_fake_record("create_device %d %u", adapter, behaviour);
    d3d_fake_log_params("params", p);
    *out = nullptr;
    // Builds a second key from the behaviour flags, so a test can refuse one kind of device and
    // let a fallback succeed. With "create_device 64" ordered, a call with behaviour 64 fails and
    // one with 32 goes through, while plain "create_device" refuses both.
    char name[48];
    std::snprintf(name, sizeof name, "create_device %u", behaviour);
    if (d3d_fake_fails("create_device") || d3d_fake_fails(name)) return D3D_ERR_FAIL;
    d3d_device *d = new d3d_device{};
    d->object = o;
    d->params = *p;
    d->fake = 1;
    d->max_lights = 8;
    // Runs after the parameters and the light limit are stored, so the defaults are applied to a
    // record that already has them.
    d3d_defaults(d);
    d3d_fake_lost = false;
    *out = d;
    return D3D_OK;
}

void d3d_fake_release_device(d3d_device *d)
{
    d3d_fake_record("release_device");
    delete d;
}

int32_t d3d_fake_caps(d3d_device *, d3d_caps *out)
{
    d3d_fake_record("get_device_caps");
    *out = d3d_caps{};
    // Here the key does not make the call fail: it leaves the stencil operations at zero, so a
    // test can see how a caller copes with a device that lacks them.
    if (!d3d_fake_fails("stencil_caps"))
        out->stencil_caps = D3D_STENCILCAPS_KEEP | D3D_STENCILCAPS_REPLACE | D3D_STENCILCAPS_INCRSAT;
    out->max_anisotropy = 32;
    out->max_active_lights = 8;
    out->vertex_shader_version = out->pixel_shader_version = 0x200;
    return D3D_OK;
}

// An ordered failure returns before anything changes, so the old parameters and the lost state
// remain and the caller can try again. Success takes the new parameters, puts the state back to
// its defaults and ends the loss.
int32_t d3d_fake_reset(d3d_device *d, d3d_present_parameters *p)
{
    d3d_fake_log_params("reset", p);
    if (d3d_fake_fails("reset")) return D3D_ERR_FAIL;
    d->params = *p;
    d3d_defaults(d);
    d3d_fake_lost = false;
    return D3D_OK;
}

int32_t d3d_fake_cooperative(d3d_device *)
{
    d3d_fake_record("test_cooperative_level");
    if (!d3d_fake_lost) return D3D_OK;
    // A lost device normally answers that it is ready to be reset. Ordering
    // "test_cooperative_level" keeps it at the lost stage, where a caller has to wait. While the
    // device is not lost, that order has no effect.
    return d3d_fake_fails("test_cooperative_level") ? D3D_ERR_DEVICE_LOST : D3D_ERR_DEVICE_NOT_RESET;
}

int32_t d3d_fake_clear(d3d_device *, uint32_t flags, uint32_t color, float z, uint32_t stencil)
{
    d3d_fake_record("clear %u %08X %g %u", flags, color, double(z), stencil);
    return d3d_fake_result("clear");
}

int32_t d3d_fake_begin_scene(d3d_device *d)
{
    d3d_fake_record("begin_scene");
    // Scenes do not nest: a second begin without an end fails and leaves the first scene open.
    // d3d_fake_end_scene mirrors this by failing when no scene is open.
    if (d3d_fake_fails("begin_scene") || d->in_scene) return D3D_ERR_FAIL;
    d->in_scene = 1;
    return D3D_OK;
}

int32_t d3d_fake_end_scene(d3d_device *d)
{
    d3d_fake_record("end_scene");
    if (d3d_fake_fails("end_scene") || !d->in_scene) return D3D_ERR_FAIL;
    d->in_scene = 0;
    return D3D_OK;
}

int32_t d3d_fake_present(d3d_device *)
{
    d3d_fake_record("present");
    // Loss is tested before ordered failures, so a lost device reports the loss even when
    // "present" was also told to fail.
    if (d3d_fake_lost) return D3D_ERR_DEVICE_LOST;
    return d3d_fake_result("present");
}

int32_t d3d_fake_set_transform(d3d_device *, int32_t which, const float *m)
{
    // Only elements 0, 5 and 12 are logged, which are the first two diagonal entries and the first
    // of the last four. Matrices that differ elsewhere give the same line.
    d3d_fake_record("set_transform %d %g %g %g", which, double(m[0]), double(m[5]), double(m[12]));
    return D3D_OK;
}

int32_t d3d_fake_set_render_state(d3d_device *d, int32_t state, uint32_t v)
{
    d3d_fake_record("set_render_state %d %u", state, v);
    // The check comes after the logging, so refused calls show in the log too, and before the
    // write, so an index outside the table never reaches d->rs. The stage, sampler and texture
    // setters follow the same order.
    if (state < 0 || state >= D3D_RS_COUNT) return D3D_ERR_INVALID_CALL;
    d->rs[state] = v;
    return D3D_OK;
}

int32_t d3d_fake_set_stage_state(d3d_device *d, int32_t stage, int32_t type, uint32_t v)
{
    d3d_fake_record("set_texture_stage_state %d %d %u", stage, type, v);
    if (stage < 0 || stage >= D3D_MAX_STAGES || type < 0 || type >= D3D_TSS_COUNT)
        return D3D_ERR_INVALID_CALL;
    d->tss[stage][type] = v;
    return D3D_OK;
}

int32_t d3d_fake_set_sampler_state(d3d_device *d, int32_t sampler, int32_t type, uint32_t v)
{
    d3d_fake_record("set_sampler_state %d %d %u", sampler, type, v);
    if (sampler < 0 || sampler >= D3D_MAX_STAGES || type < 0 || type >= D3D_SAMP_COUNT)
        return D3D_ERR_INVALID_CALL;
    d->samp[sampler][type] = v;
    return D3D_OK;
}

int32_t d3d_fake_set_texture(d3d_device *d, int32_t stage, d3d_texture *t)
{
    d3d_fake_record("set_texture %d %s", stage, t ? "texture" : "none");
    if (stage < 0 || stage >= D3D_MAX_STAGES) return D3D_ERR_INVALID_CALL;
    // Keeps the bare pointer and takes no ownership; null unbinds the stage.
    d->textures[stage] = t;
    return D3D_OK;
}

// Leaves the device record alone, so the log line is the only trace. Diffuse is rounded to three
// decimals, which keeps the text steady for values such as 1/3, logged as 0.333.
int32_t d3d_fake_set_material(d3d_device *, const d3d_material *m)
{
    d3d_fake_record("set_material diffuse %.3f %.3f %.3f %.3f power %g", double(m->diffuse.r),
                    double(m->diffuse.g), double(m->diffuse.b), double(m->diffuse.a), double(m->power));
    return D3D_OK;
}

int32_t d3d_fake_set_light(d3d_device *, int32_t index, const d3d_light *l)
{
    d3d_fake_record(
        "set_light %d type %d position %g %g %g direction %g %g %g attenuation %g %g %g cone %g %g", index,
        l->type, double(l->position[0]), double(l->position[1]), double(l->position[2]),
        double(l->direction[0]), double(l->direction[1]), double(l->direction[2]), double(l->attenuation0),
        double(l->attenuation1), double(l->attenuation2), double(l->theta), double(l->phi));
    return D3D_OK;
}

int32_t d3d_fake_light_enable(d3d_device *, int32_t index, uint8_t on)
{
    d3d_fake_record("light_enable %d %d", index, on);
    return D3D_OK;
}

int32_t d3d_fake_set_viewport(d3d_device *, const d3d_viewport *v)
{
    d3d_fake_record("set_viewport %d %d %d %d %g %g", v->x, v->y, v->width, v->height, double(v->min_z),
                    double(v->max_z));
    return D3D_OK;
}

int32_t d3d_fake_set_fvf(d3d_device *d, uint32_t fvf)
{
    d3d_fake_record("set_fvf %u", fvf);
    d->fvf = fvf;
    return D3D_OK;
}

// The vertex data is never read, so only the type, count and stride can be checked. Outside a
// scene the call is logged but refused.
int32_t d3d_fake_draw_up(d3d_device *d, int32_t type, int32_t primitives, const void *, int32_t stride)
{
    d3d_fake_record("draw_primitive_up %d %d %d", type, primitives, stride);
    return d->in_scene ? D3D_OK : D3D_ERR_INVALID_CALL;
}

int32_t d3d_fake_draw_indexed_up(d3d_device *d, int32_t type, int32_t vertices, int32_t primitives,
                                 const uint32_t *, const void *, int32_t stride)
{
    d3d_fake_record("draw_indexed_primitive_up %d %d %d %d", type, vertices, primitives, stride);
    return d->in_scene ? D3D_OK : D3D_ERR_INVALID_CALL;
}

int32_t d3d_fake_create_texture(d3d_device *, int32_t width, int32_t height, int32_t levels, int32_t format,
                                d3d_texture **out)
{
    d3d_fake_record("create_texture %d %d %d %d", width, height, levels, format);
    *out = nullptr;
    if (d3d_fake_fails("create_texture")) return D3D_ERR_FAIL;
    d3d_texture *t = new d3d_texture{};
    t->fake = 1;
    // The shared initialiser judges size, levels and format. On refusal the new record is deleted
    // and *out stays null, so the caller has nothing to release.
    if (!d3d_texture_init(&t->common, width, height, levels, format)) {
        delete t;
        return D3D_ERR_INVALID_CALL;
    }
    *out = t;
    return D3D_OK;
}

// Same course as d3d_fake_create_texture, with the kind and depth passed on and a failure key of
// its own.
int32_t d3d_fake_create_layered(d3d_device *, int32_t kind, int32_t width, int32_t height, int32_t depth,
                                int32_t format, d3d_texture **out)
{
    d3d_fake_record("create_layered_texture %d %d %d %d %d", kind, width, height, depth, format);
    *out = nullptr;
    if (d3d_fake_fails("create_layered_texture")) return D3D_ERR_FAIL;
    d3d_texture *t = new d3d_texture{};
    t->fake = 1;
    if (!d3d_texture_init_layered(&t->common, kind, width, height, depth, format)) {
        delete t;
        return D3D_ERR_INVALID_CALL;
    }
    *out = t;
    return D3D_OK;
}

void d3d_fake_release_texture(d3d_texture *t)
{
    d3d_fake_record("release_texture");
    delete t;
}

int32_t d3d_fake_lock(d3d_texture *t, int32_t level, int32_t *pitch, void **bits)
{
    d3d_fake_record("lock_rect %d", level);
    if (d3d_fake_fails("lock_rect")) return D3D_ERR_FAIL;
    return d3d_lock(t, level, pitch, bits);
}

int32_t d3d_fake_unlock(d3d_texture *t, int32_t level)
{
    d3d_fake_record("unlock_rect %d", level);
    // Only level 0 of a locked texture can be unlocked, so a second unlock in a row is refused.
    // The null test must come first because the last one reads the record.
    if (!t || level != 0 || !t->common.locked) return D3D_ERR_INVALID_CALL;
    t->common.locked = 0;
    return D3D_OK;
}

// Common to both shader kinds, with the log line and the failure key chosen by the vertex flag.
// The code text does not affect the result: it only goes to d3d_read_inputs, and null is replaced
// by an empty text first.
int32_t d3d_fake_make_shader(bool vertex, uint32_t declaration, const char *code, d3d_shader **out)
{
    d3d_fake_record("create_%s_shader %u", vertex ? "vertex" : "pixel", declaration);
    *out = nullptr;
    if (d3d_fake_fails(vertex ? "create_vertex_shader" : "create_pixel_shader")) return D3D_ERR_FAIL;
    d3d_shader *s = new d3d_shader{};
    s->vertex = vertex;
    s->fake = 1;
    s->declaration = declaration;
    d3d_read_inputs(s, code ? code : "");
    *out = s;
    return D3D_OK;
}

int32_t d3d_fake_create_vs(d3d_device *, uint32_t declaration, const char *code, d3d_shader **out)
{
    return d3d_fake_make_shader(true, declaration, code, out);
}

int32_t d3d_fake_create_ps(d3d_device *, const char *code, d3d_shader **out)
{
    // Pixel shaders have no vertex declaration, so 0 is stored and logged in its place.
    return d3d_fake_make_shader(false, 0, code, out);
}

void d3d_fake_release_shader(d3d_shader *s)
{
    d3d_fake_record("release_shader");
    delete s;
}

int32_t d3d_fake_set_vs(d3d_device *d, d3d_shader *s)
{
    d3d_fake_record("set_vertex_shader %s", s ? "program" : "none");
    d->vs = s;
    return D3D_OK;
}

int32_t d3d_fake_set_ps(d3d_device *d, d3d_shader *s)
{
    d3d_fake_record("set_pixel_shader %s", s ? "program" : "none");
    d->ps = s;
    return D3D_OK;
}

int32_t d3d_fake_vs_constant(d3d_device *d, int32_t reg, const float *values, int32_t count)
{
    d3d_fake_record("set_vertex_shader_constant %d %d %g", reg, count, values ? double(values[0]) : 0.0);
    // Passes the register count of the file, 256 here and 32 for pixel constants, and returns the
    // helper's verdict. The log holds just the first float, or 0 when values is null.
    return d3d_set_constants(d->vs_constants, 256, reg, values, count);
}

int32_t d3d_fake_ps_constant(d3d_device *d, int32_t reg, const float *values, int32_t count)
{
    d3d_fake_record("set_pixel_shader_constant %d %d %g", reg, count, values ? double(values[0]) : 0.0);
    return d3d_set_constants(d->ps_constants, 32, reg, values, count);
}

pw_window *d3d_fake_object_window(d3d_object *o)
{
    return o ? o->window : nullptr;
}

} // namespace

std::vector<std::string> d3d_fake_log;

// Shares its name with the device reset above but takes no arguments. It empties the log, drops
// every failure order and ends a loss; the display size stays as last set.
void d3d_fake_reset()
{
    d3d_fake_log.clear();
    d3d_fake_failing.clear();
    d3d_fake_lost = false;
}

// Adds to the orders already given, so several calls can fail in one test. The text must equal a
// key that some function asks for; calls such as set_texture consult none and cannot be made to
// fail this way.
void d3d_fake_fail(const char *call)
{
    d3d_fake_failing.emplace_back(call);
}
void d3d_fake_lose_device()
{
    d3d_fake_lost = true;
}
void d3d_fake_set_display(int32_t width, int32_t height)
{
    d3d_fake_display_width = width;
    d3d_fake_display_height = height;
}

// Gives tests the stored pixels without a lock and without a log line. The pointer leads into the
// texture's own storage, so it must not be used after the texture is released. For a null texture,
// pitch is left untouched.
const uint8_t *d3d_fake_texture_bits(d3d_texture *t, int32_t *pitch)
{
    if (!t) return nullptr;
    if (pitch) *pitch = t->common.pitch;
    return t->common.bits.data();
}

// Entries are matched to the fields of d3d_api by position, so a new one must go in at the same
// place in both. For d3d_fake_reset the field's type selects the overload that takes a device.
const d3d_api d3d_fake_api = {
    "fake",
    d3d_fake_load,
    d3d_fake_create,
    d3d_fake_release,
    d3d_fake_object_window,
    d3d_fake_identifier,
    d3d_fake_display_mode,
    d3d_fake_check_multisample,
    d3d_fake_check_depth_format,
    d3d_fake_check_depth_match,
    d3d_fake_create_device,
    d3d_fake_release_device,
    d3d_fake_caps,
    d3d_fake_reset,
    d3d_fake_cooperative,
    d3d_fake_clear,
    d3d_fake_begin_scene,
    d3d_fake_end_scene,
    d3d_fake_present,
    d3d_fake_set_transform,
    d3d_fake_set_render_state,
    d3d_fake_set_stage_state,
    d3d_fake_set_sampler_state,
    d3d_fake_set_texture,
    d3d_fake_set_material,
    d3d_fake_set_light,
    d3d_fake_light_enable,
    d3d_fake_set_viewport,
    d3d_fake_set_fvf,
    d3d_fake_draw_up,
    d3d_fake_draw_indexed_up,
    d3d_fake_create_texture,
    d3d_fake_create_layered,
    d3d_fake_release_texture,
    d3d_texture_levels,
    d3d_fake_lock,
    d3d_fake_unlock,
    d3d_fake_create_vs,
    d3d_fake_create_ps,
    d3d_fake_release_shader,
    d3d_fake_set_vs,
    d3d_fake_set_ps,
    d3d_fake_vs_constant,
    d3d_fake_ps_constant,
};

namespace
{

int32_t d3dx_fake_load()
{
    d3d_fake_record("d3dx_load");
    return d3d_fake_fails("d3dx_load") ? -1 : 0;
}

// Leaves the pixels as they are: only the call is recorded, and the result depends on nothing but
// whether a texture was given.
int32_t d3dx_fake_filter(d3d_texture *t)
{
    d3d_fake_record("filter_texture");
    return t ? 0 : -1;
}

} // namespace

// Only loading and filtering are faked. The assemble, compile and profile entries are defined
// elsewhere and cannot see the failure list, which is private to this file, so d3d_fake_fail has
// no effect on them.
const d3dx_api d3dx_fake_api = {"fake",          d3dx_fake_load,         d3dx_assemble,
                                d3dx_compile,    d3dx_gl_vertex_profile, d3dx_gl_pixel_profile,
                                d3dx_fake_filter};
