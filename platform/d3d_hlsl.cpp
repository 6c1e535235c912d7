// HLSL to GLSL through glslang and SPIRV-Cross (see platform/d3d_hlsl.h).
#include "platform/d3d_hlsl.h"

int32_t d3d_hlsl_compile(const char *, size_t, const char *, const char *, std::string *,
                         std::vector<d3dx_constant> *, std::string *errors)
{
    if (errors) *errors = "HLSL compiler not built yet\n";
    return -1;
}
