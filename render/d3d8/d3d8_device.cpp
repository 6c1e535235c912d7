// The Direct3D 8 device: the Direct3D 9 device's creation and operations
// (render/d3d9/d3d9_device.cpp) with the version record of 8, from which
// they apply version 8's differences (ambient alpha kept, the tint in the
// texture factor alone, filters as stage states, no anisotropy, no vertical
// sync, assembly programs only).
#include "render/d3d9/d3d9_device.h"

namespace
{

const d3d_version d3d8_version = {8, "Direct3D8", 220};

} // namespace

int d3d8_create_device()
{
    return d3d_create_device(&d3d8_version);
}
