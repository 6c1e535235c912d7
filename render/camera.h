// The `camera` class (type 46, a VISOBJ_CAMERA): a 3D camera steered like a
// vehicle in its own frame (forward, back, strafe, yaw, pitch, roll), that
// can follow a 3D object smoothly from an offset and hands its fog settings
// to the render state every frame it is drawn. Its projection and view come
// from the VISOBJ_CAMERA fields, which the scene walk turns into the 3D
// list's projection and view.
//
// The fog settings reach the render context from the render hook, which the
// walk runs after the camera's world was drawn: they take effect on the next
// frame.
//
// Main thread only.
#pragma once
#include "render/visobj.h"

#include <cstdint>

constexpr int32_t CAMERA_TYPE_ID = 46;

struct camera_object {
    visobj_camera base;
    float lod; // stored for the scene
    uint8_t fog_enabled;
    uint32_t fog_color; // 0xRRGGBBAA
    uint8_t linear_fog; // 1 linear from start to end, 0 by density
    float fog_start, fog_end, fog_density;
    uint8_t pixel_fog, range_fog;
    quaternion orientation;
    vec3 pov_offset;         // followed point relative to the attached object, world axes
    float speed;             // follow rate per second
    object_header *attached; // followed object, null none; cleared when it is destroyed
};

// The camera record of a camera object (or of a script class derived from
// `camera`); null for anything else.
camera_object *camera_of(object_header *object);

// Moves position and look-at by the local vector turned by the orientation.
void camera_move_local(camera_object *camera, const vec3 *local);
// Turns by degrees about a local axis: orientation = orientation q with q
// the rotation by -degrees; look-at keeps its distance along the new -z,
// up becomes the new +y.
void camera_turn(camera_object *camera, const vec3 *axis, float degrees);
// The object to follow (null stops following).
void camera_attach(camera_object *camera, object_header *object);

// Render hook: the fog settings to the render context.
void camera_render(object_header *object);
// Post-render hook: follows the attached 3D object by the frame's delta.
void camera_follow(object_header *object);

void register_camera_class();
