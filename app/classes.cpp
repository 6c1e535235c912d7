// The fixed order in which every module registers its script classes: the
// one place that knows all class modules, at the top of the program.
#include "app/classes.h"

#include "engine/library/color.h"
#include "engine/library/datetime.h"
#include "engine/library/numeric.h"
#include "engine/library/regex_class.h"
#include "engine/library/string_class.h"
#include "engine/library/vector_class.h"
#include "engine/machine/array.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/program.h"
#include "engine/machine/timers.h"
#include "engine/machine/variant.h"
#include "host/classes/database_class.h"
#include "host/classes/files.h"
#include "host/classes/http_class.h"
#include "host/classes/key_class.h"
#include "host/classes/network_class.h"
#include "host/classes/printer_class.h"
#include "host/classes/system_class.h"
#include "host/classes/tsmfile.h"
#include "host/classes/undo_redo.h"
#include "host/classes/user_class.h"
#include "host/classes/xml_class.h"
#include "imaging/connector.h"
#include "imaging/image_source.h"
#include "imaging/image_writer.h"
#include "media/audio_2d.h"
#include "media/audio_connector.h"
#include "media/audio_writer.h"
#include "media/sound.h"
#include "media/video.h"
#include "media/video_source.h"
#include "media/video_writer.h"
#include "media/visualise.h"
#include "media/webcam.h"
#include "render/camera.h"
#include "render/display_2d.h"
#include "render/image.h"
#include "render/light.h"
#include "render/material.h"
#include "render/shader.h"
#include "render/texture_class.h"
#include "render/visobj.h"
#include "scene/animation.h"
#include "scene/model.h"
#include "scene/particles.h"
#include "scene/path.h"
#include "scene/physics_2d.h"
#include "scene/primitive.h"
#include "scene/shape.h"
#include "scene/style.h"
#include "scene/text.h"
#include "scene/sky_dome.h"

// Class modules in their fixed registration order: object; texture,
// texture_2d; vector; matrix; color; ARRAY; system; program; numeric classes;
// real classes; string; datetime; variant; VISOBJ classes; sound; user;
// image; video; style; shader classes; material; text; path classes; shape;
// http; animation; camera; world; lights; sky_dome; model_2d;
// model_static_2d; model_3d; model_static_3d; particles; xml; group; webcam;
// primitives; regex; file, directory; key; video_writer; proxy; clipboard
// methods; audio connector and DSP classes; image connector and effects;
// video_source; webcam_source; display_2d; audio_2d; audio_reader;
// audio_writer; network; undo_redo; image_source; image_writer; timers;
// tsmfile; databases; printer. Each module registers its classes and sets
// their parents right away, so every parent is registered before its
// children. Modules join the table, in that order, as they are built.
static const class_module_fn app_class_modules[] = {
    register_object_classes,          // object
    register_texture_classes,         // texture, texture_2d
    vector_register_classes,          // vector, matrix
    color_register_class,             // color, colour
    register_array_class,             // ARRAY
    register_system_class,            // system
    register_program_class,           // program
    numeric_register_classes,         // numeric classes
    numeric_register_real_classes,    // real classes
    string_class_register,            // string
    datetime_register_classes,        // datetime
    register_variant_class,           // variant
    register_visobj_classes,          // VISOBJ classes
    register_sound_classes,           // sound
    register_user_class,              // user
    register_image_class,             // image
    register_video_class,             // video
    register_style_class,             // style
    register_shader_classes,          // shader classes
    register_material_class,          // material
    register_text_classes,            // text, text_2d
    register_path_classes,            // path classes
    register_shape_classes,           // shape
    register_http_classes,            // http
    register_animation_class,         // animation
    register_camera_class,            // camera
    register_world_class,             // world
    register_light_classes,           // lights
    register_sky_dome_class,          // sky_dome
    register_model_classes,           // model_2d; model_static_2d; model_3d; model_static_3d
    register_particle_classes,        // particles
    register_xml_classes,             // xml
    register_group_class,             // group
    register_physics_2d_classes,      // world_2d, body_2d after group
    register_webcam_class,            // webcam
    register_primitive_classes,       // primitives
    regex_register_classes,           // regex
    files_register_classes,           // file, directory
    register_key_class,               // key
    register_video_writer_class,      // video_writer
    register_proxy_class,             // proxy
    register_clipboard_methods,       // clipboard methods
    register_audio_connector_classes, // audio connector and DSP classes
    register_visualisation_classes,   // audio visualisations
    register_image_connector_classes, // image connector and effects
    register_video_source_class,      // video_source
    register_webcam_source_class,     // webcam_source
    register_display_2d_class,        // display_2d
    register_audio_2d_classes,        // audio_2d, audio_reader
    register_audio_writer_class,      // audio_writer
    register_network_class,           // network
    register_undo_redo_class,         // undo_redo
    register_image_source_class,      // image_source
    register_image_writer_class,      // image_writer
    register_timer_classes,           // timers
    register_tsmfile_classes,         // tsmfile
    register_database_classes,        // databases
    register_printer_class,           // printer
    nullptr,                          // end of the table
};

void register_all_classes()
{
    classes_register_modules(app_class_modules);
}
