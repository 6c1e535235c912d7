// The light classes.
#include "render/light.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "render/context.h"
#include "render/scene.h"

#include <cstddef>

namespace
{

// Class init callback. It fills the render hook only while the slot is empty, so a hook that is
// already installed survives, and running it a second time on the same object changes nothing.
void light_init(object_header *object)
{
    visobj *v = visobj_of(object);
    if (v && !v->hooks.render_hook) v->hooks.render_hook = light_render;
}

// Turns a built-in type id into the kind stored in a light record, so 95 gives LIGHT_POINT.
// Ambient lights and types that are no lights give -1, which light_render takes as "queue
// nothing".
int32_t light_kind_of(int32_t base_type)
{
    switch (base_type) {
        case LIGHT_DIRECTIONAL_TYPE_ID: return LIGHT_DIRECTIONAL;
        case LIGHT_POINT_TYPE_ID: return LIGHT_POINT;
        case LIGHT_SPOT_TYPE_ID: return LIGHT_SPOT;
        default: return -1;
    }
}

} // namespace

void light_record_init(light_record *light)
{
    if (!light) return;
    *light = light_record{};
    // Has to follow the reset above, which overwrites the whole record including the matrix.
    mat4_identity(&light->world);
}

void light_render(object_header *object)
{
    if (!object || !object->cls || !visobj_3d_of(object)) return;
    // The cast by itself reads nothing. Light fields are read only after the base type has matched
    // one of the four light classes, because other 3D objects also pass the check above.
    const light_object *l = reinterpret_cast<const light_object *>(object);
    const int32_t base = object->cls->base_type;
    if (base == LIGHT_AMBIENT_TYPE_ID) {
        // An ambient light changes the render context at once and queues no record; its diffuse,
        // specular and radius fields are not read.
        render_set_ambient(l->ambient);
        return;
    }
    const int32_t kind = light_kind_of(base);
    if (kind < 0) return;
    light_record r;
    light_record_init(&r);
    r.world = l->base.base.world;
    r.kind = kind;
    r.ambient = l->ambient;
    r.diffuse = l->diffuse;
    r.specular = l->specular;
    // The position is the object's own x, y, z, without the transforms of its parents; the world
    // matrix travels separately in the record.
    r.position = {l->base.t.x, l->base.t.y, l->base.t.z};
    // Also catches NaN: a light without a usable radius does not fall off.
    r.radius = kind == LIGHT_DIRECTIONAL || !(l->radius > 0) ? 0.0f : l->radius;
    r.cast_shadows = l->cast_shadows;
    render_queue_light(render_list_3d, &r);
}

void register_light_classes()
{
    struct level {
        int32_t type, parent;
        const char *name, *other_name;
    };
    const level levels[] = {
        {LIGHT_AMBIENT_TYPE_ID, VISOBJ_3D_TYPE_ID, "light_ambient", nullptr},
        {LIGHT_DIRECTIONAL_TYPE_ID, VISOBJ_3D_TYPE_ID, "light_directional", "light"},
        {LIGHT_POINT_TYPE_ID, LIGHT_DIRECTIONAL_TYPE_ID, "light_point", nullptr},
        {LIGHT_SPOT_TYPE_ID, LIGHT_DIRECTIONAL_TYPE_ID, "light_spot", "spotlight"},
    };
    const int32_t size = int32_t(sizeof(light_object));
    for (const level &l : levels) {
        // light_spot takes the hook through its parent's init callback.
        init_callback init = l.type == LIGHT_SPOT_TYPE_ID ? nullptr : light_init;
        // light_point has both its own callback and light_directional as parent, which is harmless
        // because light_init leaves a filled hook slot alone.
        register_class(l.type, size, atom_intern_name(l.name), init);
        // The second name is registered with the same type id, so scripts may use either one and
        // light_render cannot tell them apart.
        if (l.other_name) register_class(l.type, size, atom_intern_name(l.other_name), init);
        set_parent_class(l.type, l.parent);
    }
    const int32_t C = TYPE_COLOR;
    const int32_t ambient = int32_t(offsetof(light_object, ambient));
    // Registered twice because light_ambient descends from VISOBJ_3D and not from
    // light_directional; point and spot lights have light_directional as their parent.
    register_property("ambient", LIGHT_AMBIENT_TYPE_ID, ambient, C, nullptr, 0x333333FFu);
    register_property("ambient", LIGHT_DIRECTIONAL_TYPE_ID, ambient, C, nullptr, 0x333333FFu);
    register_property("diffuse", LIGHT_DIRECTIONAL_TYPE_ID, int32_t(offsetof(light_object, diffuse)), C,
                      nullptr, 0xCCCCCCFFu);
    register_property("specular", LIGHT_DIRECTIONAL_TYPE_ID, int32_t(offsetof(light_object, specular)), C,
                      nullptr, 0x000000FFu);
    register_property("cast_shadows", LIGHT_DIRECTIONAL_TYPE_ID,
                      int32_t(offsetof(light_object, cast_shadows)), TYPE_BOOL, nullptr, 1);
    // The parent class light_directional has no radius property, so the two classes that fall off
    // with distance each register the same field.
    const int32_t radius = int32_t(offsetof(light_object, radius));
    register_property("radius", LIGHT_POINT_TYPE_ID, radius, TYPE_REAL32, nullptr, 10.0);
    register_property("radius", LIGHT_SPOT_TYPE_ID, radius, TYPE_REAL32, nullptr, 10.0);
}
