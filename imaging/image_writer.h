// The script class `image_writer` (type 90): saves the image of an
// IMAGE_CONNECTOR to a file when a script calls `write`, in the format the
// file name's extension chooses (image_save). Main thread only.
#pragma once
#include "engine/machine/object.h"
#include "engine/wstring.h"
#include "imaging/connector.h"

#include <cstdint>

constexpr int32_t IMAGE_WRITER_TYPE_ID = 90;

struct image_writer_object {
    object_header header;
    int32_t width, height;     // properties kept for scripts; the class does not read them
    wstring *filename;         // property `filename`
    float quality;             // property `quality` (JPEG and image documents), default 0.8
    image_connector *image_in; // property `image_in`
};

// Saves the connector's image to `filename` with `quality`: 0, or -1 when
// there is no image (nothing is written) or it cannot be saved.
int32_t image_writer_write(image_writer_object *writer);

// Registers `image_writer` under `object`.
void register_image_writer_class();
