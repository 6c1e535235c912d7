// The shader classes and the shader step of drawing: gathering techniques
// and uniforms into a shader's runtime record, and compiling, binding and
// feeding it through the device's shader slots.
#include "render/shader.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "render/context.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

// Records that have been prepared or compiled, so that a lost device can
// release their device parts and a destroyed uniform can leave their lists.
static std::vector<shader_runtime_record *> shader_records;

// The linear search keeps each record in the list once, so shader_device_lost handles it a single
// time. The stored pointer leads into the shader object itself, which is why shader_destroy_hook
// has to take it out again before the object's memory goes away.
static void shader_track(shader_runtime_record *record)
{
    if (std::find(shader_records.begin(), shader_records.end(), record) == shader_records.end())
        shader_records.push_back(record);
}

shader_runtime_record *shader_record(object_header *shader)
{
    // The type check makes the cast valid. The result points inside the object, so it must not be
    // kept beyond the object's life.
    if (!shader || object_base_type(shader) != SHADER_TYPE_ID) return nullptr;
    return &reinterpret_cast<shader_object *>(shader)->record;
}

void technique_program_changed(object_header *technique)
{
    // Only raises a flag. The new text is read when shader_prepare next reaches this technique,
    // and shader_take_technique lowers the flag once it has a copy.
    if (technique && object_base_type(technique) == TECHNIQUE_TYPE_ID)
        reinterpret_cast<technique_object *>(technique)->changed = 1;
}

static int32_t shader_uniform_components(int32_t base_type)
{
    // Relies on the four float type ids being consecutive: uniform_float3 lies 2 above
    // uniform_float, giving 2 + 1 = 3 components. Callers also use the 0 as the answer "not one of
    // these uniforms".
    return base_type >= UNIFORM_FLOAT_TYPE_ID && base_type <= UNIFORM_FLOAT4_TYPE_ID
               ? base_type - UNIFORM_FLOAT_TYPE_ID + 1
               : 0;
}

// Takes the technique's text as the stage's source when it was written
// since it was last taken, or differs from the source (a copied or newly
// chosen technique).
static void shader_take_technique(technique_object *t, char **source, uint32_t changed_bit,
                                  shader_runtime_record *record)
{
    const char *text = wstring_to_utf8(t->program);
    // A raised flag forces a new compile even for identical text. With the flag down the texts are
    // still compared, because another technique may have become the matching one since the last
    // call.
    if (!t->changed && *source && std::strcmp(*source, text) == 0) return;
    // Nothing was taken before and there is nothing to take now, so the source stays null and no
    // compile is requested.
    if (!t->changed && !*source && !*text) return;
    // The copy is made before the old source is freed. If the allocation fails, the old source and
    // the technique's flag are both untouched, so the next prepare tries again.
    char *copy = strdup(text);
    if (!copy) return;
    std::free(*source);
    *source = copy;
    // Picked up by shader_apply, which compiles the stage at the next draw that uses this record.
    record->flags |= changed_bit;
    t->changed = 0;
}

// Walks the children of one program object. The first technique whose profile equals the context's
// shader type supplies the source; float uniforms are appended to the stage's list in child order,
// wherever they stand relative to the technique.
static void shader_collect(object_header *program, object_header *shader, bool vertex)
{
    shader_runtime_record *record = shader_record(shader);
    if (!program || !record || !program->children) return;
    int32_t type = render_global ? render_global->shader_type : 0;
    bool chosen = false;
    dynamic_array *uniforms = vertex ? &record->vertex_uniforms : &record->fragment_uniforms;
    for (list_node *n = program->children->first; n; n = n->next) {
        object_header *child = static_cast<object_header *>(n->item);
        int32_t base = object_base_type(child);
        if (base == TECHNIQUE_TYPE_ID) {
            technique_object *t = reinterpret_cast<technique_object *>(child);
            // The range test matters because an equal profile is not enough: a type outside
            // SHADER_ARB to SHADER_HLSL, such as the 0 used without a context, selects no
            // technique.
            if (chosen || t->profile != type || type < SHADER_ARB || type > SHADER_HLSL) continue;
            chosen = true;
            if (vertex)
                shader_take_technique(t, &record->vertex_source, SHADER_VERTEX_CHANGED, record);
            else
                shader_take_technique(t, &record->fragment_source, SHADER_FRAGMENT_CHANGED, record);
        } else if (int32_t components = shader_uniform_components(base)) {
            uniform_object *u = reinterpret_cast<uniform_object *>(child);
            // The entry points at the uniform's own values instead of copying them, so a changed
            // value reaches the device at the next draw without another prepare. The register is
            // cut to its low 16 bits: -1 becomes 65535.
            shader_uniform_entry e{components, u->header.name, int32_t(uint16_t(u->reg)), u->values, child};
            dynamic_array_push(uniforms, &e, sizeof e);
        }
    }
}

void shader_collect_vertex(object_header *program, object_header *shader)
{
    shader_collect(program, shader, true);
}

void shader_collect_fragment(object_header *program, object_header *shader)
{
    shader_collect(program, shader, false);
}

// Rebuilds the record from the shader's child objects without touching the device; compiling and
// binding are left to shader_apply. Without a context, children or shader support the record keeps
// its previous contents.
void shader_prepare(object_header *shader)
{
    shader_runtime_record *record = shader_record(shader);
    render_context *c = render_global;
    if (!record || !c || !shader->children || c->shader_type == SHADER_NONE) return;
    shader_track(record);
    // The lists are refilled from nothing on each prepare; otherwise every uniform would be added
    // again and removed ones would linger. Only the counts are reset, so the storage is reused.
    record->vertex_uniforms.count = 0;
    record->fragment_uniforms.count = 0;
    for (list_node *n = shader->children->first; n; n = n->next) {
        object_header *child = static_cast<object_header *>(n->item);
        int32_t base = object_base_type(child);
        if (base == FRAGMENT_PROGRAM_TYPE_ID)
            shader_collect_fragment(child, shader);
        else if (base == VERTEX_PROGRAM_TYPE_ID)
            shader_collect_vertex(child, shader);
    }
}

// Compiles one changed stage: ready only when the device accepts it.
static void shader_compile_stage(shader_runtime_record *record, uint32_t changed_bit, uint32_t ready_bit,
                                 int (*create)(shader_runtime_record *, const char *), const char *source)
{
    // The changed bit is left set here, since shader_apply clears both stages' bits together after
    // linking.
    if (!(record->flags & changed_bit)) return;
    // Ready is withdrawn before the attempt, so a rejected source leaves the stage not ready and
    // shader_apply sends it no uniforms. The create operation reports success with 0.
    record->flags &= ~ready_bit;
    if (create && source && create(record, source) == 0) record->flags |= ready_bit;
}

static void shader_send_uniforms(shader_runtime_record *record, dynamic_array *list,
                                 void (*by_name)(shader_runtime_record *, int32_t, int32_t, const float *),
                                 void (*by_register)(shader_runtime_record *, int32_t, int32_t,
                                                     const float *))
{
    const shader_uniform_entry *e = static_cast<const shader_uniform_entry *>(list->data);
    for (int32_t i = 0; i < list->count; i++) {
        // Addressing by name wins when the device offers both ways; with neither operation the
        // values are not sent.
        if (by_name)
            by_name(record, e[i].components, e[i].name, e[i].values);
        else if (by_register)
            by_register(record, e[i].components, e[i].reg, e[i].values);
    }
}

// Makes the context's current shader effective for the coming draw of this mesh. Program work
// (unbind, compile, link, bind) runs only after a switch or a source change, while uniforms and
// mesh attributes are set on each call. shader_after_draw undoes the attribute binding.
void shader_apply(mesh_group *mesh)
{
    render_context *c = render_global;
    if (!c) return;
    const device_op_table &ops = c->ops;
    shader_runtime_record *record = c->shader;
    const uint32_t changed_bits = SHADER_VERTEX_CHANGED | SHADER_FRAGMENT_CHANGED;
    bool dirty = c->dirty & RENDER_DIRTY_SHADER;
    // A shader that stays current while its source changes is compiled again
    // as well, or an edited program would never take effect.
    if (dirty || (record && (record->flags & changed_bits))) {
        // Only a switch unbinds the previous shader. With no new record this is the whole step,
        // leaving no program bound for fixed-function drawing.
        if (dirty && c->previous_shader && ops.unbind_program) ops.unbind_program(c->previous_shader);
        if (record) {
            shader_track(record);
            bool changed = record->flags & changed_bits;
            shader_compile_stage(record, SHADER_VERTEX_CHANGED, SHADER_VERTEX_READY,
                                 ops.create_vertex_program, record->vertex_source);
            shader_compile_stage(record, SHADER_FRAGMENT_CHANGED, SHADER_FRAGMENT_READY,
                                 ops.create_fragment_program, record->fragment_source);
            // One changed stage is enough to link again. The bits are cleared even if a compile
            // failed, so a broken source is tried once and not at every draw; a new source or a
            // lost device sets them again.
            if (changed) {
                if (ops.link_program) ops.link_program(record);
                record->flags &= ~changed_bits;
            }
            if (ops.bind_program) ops.bind_program(record);
        }
        // Cleared without a record too, or the previous shader would be unbound again on each
        // draw.
        c->dirty &= ~uint32_t(RENDER_DIRTY_SHADER);
    }
    if (!record) return;
    // Sent on every call, not just after a bind, because the entries point at live values that may
    // have changed since the last draw.
    if (record->flags & SHADER_VERTEX_READY) {
        if (ops.set_vertex_auto_uniforms) ops.set_vertex_auto_uniforms(record);
        shader_send_uniforms(record, &record->vertex_uniforms, ops.set_vertex_uniform,
                             ops.set_vertex_register);
    }
    if (record->flags & SHADER_FRAGMENT_READY) {
        if (ops.set_fragment_auto_uniforms) ops.set_fragment_auto_uniforms(record);
        shader_send_uniforms(record, &record->fragment_uniforms, ops.set_fragment_uniform,
                             ops.set_fragment_register);
    }
    if (ops.bind_mesh_attributes) ops.bind_mesh_attributes(record, mesh);
}

void shader_after_draw(mesh_group *mesh)
{
    render_context *c = render_global;
    // Uses the context's current shader, so that must still be the one shader_apply saw when it
    // bound the attributes.
    if (c && c->shader && c->ops.unbind_mesh_attributes) c->ops.unbind_mesh_attributes(c->shader, mesh);
}

static void shader_release_device_part(shader_runtime_record *record)
{
    // The release callback goes first because it needs the device data that the reset below wipes.
    // After the reset the record can be released again or compiled anew.
    if (record->device.release) record->device.release(record);
    std::free(record->device.uniforms.data);
    record->device = shader_device_part{};
}

void shader_device_lost()
{
    // Sources survive the loss, so marking them changed is enough for shader_apply to rebuild each
    // stage at its next use. A stage without source is not marked, having nothing to compile.
    for (shader_runtime_record *r : shader_records) {
        shader_release_device_part(r);
        r->flags &= ~uint32_t(SHADER_VERTEX_READY | SHADER_FRAGMENT_READY);
        if (r->vertex_source) r->flags |= SHADER_VERTEX_CHANGED;
        if (r->fragment_source) r->flags |= SHADER_FRAGMENT_CHANGED;
    }
    if (render_global) render_global->dirty |= RENDER_DIRTY_SHADER;
}

static void shader_drop_entries_of(dynamic_array *list, const object_header *object)
{
    // Compacts in place and keeps the order: removing b from a, b, c leaves a at 0, moves c to 1
    // and sets the count to 2.
    shader_uniform_entry *e = static_cast<shader_uniform_entry *>(list->data);
    int32_t kept = 0;
    for (int32_t i = 0; i < list->count; i++)
        if (e[i].object != object) e[kept++] = e[i];
    list->count = kept;
}

// A destroyed shader leaves the render context (unbound first when the
// device may still have it bound) and frees what its record owns; a
// destroyed uniform leaves every list that points at its values.
static void shader_destroy_hook(object_header *object)
{
    int32_t base = object_base_type(object);
    if (shader_uniform_components(base)) {
        for (shader_runtime_record *r : shader_records) {
            shader_drop_entries_of(&r->vertex_uniforms, object);
            shader_drop_entries_of(&r->fragment_uniforms, object);
        }
        return;
    }
    if (base != SHADER_TYPE_ID) return; // neither a shader nor a uniform
    shader_runtime_record *record = shader_record(object);
    if (!record) return;
    if (render_context *c = render_global) {
        // Unbinding comes before the device part is released, while the program it refers to still
        // exists.
        if ((c->shader == record || c->previous_shader == record) && c->ops.unbind_program)
            c->ops.unbind_program(record);
        // The context must forget the record before its memory goes, since shader_apply and
        // shader_after_draw follow these pointers. The dirty bit makes the next draw set up its
        // shader state afresh.
        if (c->shader == record) {
            c->shader = nullptr;
            c->dirty |= RENDER_DIRTY_SHADER;
        }
        if (c->previous_shader == record) c->previous_shader = nullptr;
    }
    shader_release_device_part(record);
    std::free(record->vertex_source);
    std::free(record->fragment_source);
    std::free(record->vertex_uniforms.data);
    std::free(record->fragment_uniforms.data);
    *record = shader_runtime_record{};
    // Left in the list, the record would be written to by the next device loss or uniform
    // destruction after its object is gone.
    shader_records.erase(std::remove(shader_records.begin(), shader_records.end(), record),
                         shader_records.end());
}

static void shader_register_uniform_class(int32_t type, const char *name, int32_t values)
{
    // The object is sized to end right after its own floats: uniform_float3 gets room for 3
    // values, uniform_matrix4 for 16.
    int32_t size = int32_t(offsetof(uniform_object, values) + sizeof(float) * size_t(values));
    register_class(type, size, atom_intern_name(name), nullptr);
    set_parent_class(type, TYPE_OBJECT);
    register_property("reg", type, int32_t(offsetof(uniform_object, reg)), TYPE_INT32, nullptr, 0);
    static const char *const axes[] = {"x", "y", "z", "w"};
    // Also guards the loop below: a 9 or 16 value matrix would run past the four axis names. It
    // depends on the matrix ids being above uniform_float4.
    if (type > UNIFORM_FLOAT4_TYPE_ID) return; // matrices: values without properties
    for (int32_t i = 0; i < values; i++)
        register_property(axes[i], type,
                          int32_t(offsetof(uniform_object, values) + sizeof(float) * size_t(i)), TYPE_REAL32,
                          nullptr, 0.0);
}

void register_shader_classes()
{
    const struct {
        int32_t type;
        const char *name;
        int32_t size;
    } plain[] = {
        {SHADER_TYPE_ID, "shader", int32_t(sizeof(shader_object))},
        {VERTEX_PROGRAM_TYPE_ID, "vertex_program", int32_t(sizeof(object_header))},
        {FRAGMENT_PROGRAM_TYPE_ID, "fragment_program", int32_t(sizeof(object_header))},
        {TECHNIQUE_TYPE_ID, "technique", int32_t(sizeof(technique_object))},
    };
    // The two program classes need no more than the object header, because shader_collect reads
    // only their children.
    for (const auto &p : plain) {
        register_class(p.type, p.size, atom_intern_name(p.name), nullptr);
        set_parent_class(p.type, TYPE_OBJECT);
    }
    const int32_t T = TECHNIQUE_TYPE_ID;
    register_property("profile", T, int32_t(offsetof(technique_object, profile)), TYPE_UINT8, nullptr, 0);
    // The callback is what tells shader_take_technique that the text was written.
    register_property("program", T, int32_t(offsetof(technique_object, program)), TYPE_STRING,
                      technique_program_changed, nullptr);
    // These names give the profile property the same values that shader_collect compares with the
    // context's shader type.
    register_constant("arb", T, TYPE_UINT8, SHADER_ARB);
    register_constant("glsl", T, TYPE_UINT8, SHADER_GLSL);
    register_constant("asm", T, TYPE_UINT8, SHADER_ASM);
    register_constant("hlsl", T, TYPE_UINT8, SHADER_HLSL);

    shader_register_uniform_class(UNIFORM_FLOAT_TYPE_ID, "uniform_float", 1);
    shader_register_uniform_class(UNIFORM_FLOAT2_TYPE_ID, "uniform_float2", 2);
    shader_register_uniform_class(UNIFORM_FLOAT3_TYPE_ID, "uniform_float3", 3);
    shader_register_uniform_class(UNIFORM_FLOAT4_TYPE_ID, "uniform_float4", 4);
    shader_register_uniform_class(UNIFORM_MATRIX2_TYPE_ID, "uniform_matrix2", 4);
    shader_register_uniform_class(UNIFORM_MATRIX3_TYPE_ID, "uniform_matrix3", 9);
    shader_register_uniform_class(UNIFORM_MATRIX4_TYPE_ID, "uniform_matrix4", 16);
    object_add_destroy_hook(shader_destroy_hook);
}
