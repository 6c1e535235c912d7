// The image_writer class.
#include "imaging/image_writer.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "imaging/imagefile.h"

#include <cstddef>

namespace
{

// Gives scripts the `image_writer` class, whose `write` method saves a connected image to a file.
// The native method takes its object from the stack, checks that it is live and of this class, and
// hands it to image_writer_write, which checks its inputs before calling image_save. The status
// that call returns is dropped, so a script gets no result from `write`.
void image_writer_native_write()
{
    object_header *o = vm_pop_object();
    if (o && object_is_live(o) && object_base_type(o) == IMAGE_WRITER_TYPE_ID)
        image_writer_write(reinterpret_cast<image_writer_object *>(o));
}

} // namespace

int32_t image_writer_write(image_writer_object *w)
{
    // Scripts set `image_in`, so the connector's own type is tested before its image is read.
    if (!w || !w->image_in || !image_connector_is(&w->image_in->header)) return -1;
    const image_record *image = w->image_in->image;
    // An unset or empty file name counts as nothing to save.
    if (!image_has_pixels(image) || !w->filename || wstring_is_empty(w->filename)) return -1;
    return image_save(wstring_chars(w->filename), image, w->quality);
}

void register_image_writer_class()
{
    const int32_t W = IMAGE_WRITER_TYPE_ID;
    register_class(W, int32_t(sizeof(image_writer_object)), atom_intern_name("image_writer"), nullptr);
    set_parent_class(W, TYPE_OBJECT);
    register_property("width", W, int32_t(offsetof(image_writer_object, width)), TYPE_INT32, nullptr, 0);
    register_property("height", W, int32_t(offsetof(image_writer_object, height)), TYPE_INT32, nullptr, 0);
    register_property("filename", W, int32_t(offsetof(image_writer_object, filename)), TYPE_STRING, nullptr,
                      nullptr);
    register_property("quality", W, int32_t(offsetof(image_writer_object, quality)), TYPE_REAL32, nullptr,
                      0.8);
    register_property("image_in", W, int32_t(offsetof(image_writer_object, image_in)),
                      IMAGE_CONNECTOR_TYPE_ID, nullptr, nullptr);
    register_method("write", image_writer_native_write, 0, 1, W);
}
