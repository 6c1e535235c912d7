// HLSL programs of the Direct3D-shaped layer: compiled with glslang's HLSL
// front end to SPIR-V and turned into GLSL 1.20 with SPIRV-Cross (loaded at
// first use), for the OpenGL implementation of platform/d3d.h.
//
// The program's global constants become one flat uniform array ("vc" for
// vertex programs, "pc" for pixel programs) indexed by constant register,
// so register(cN) and the constant table agree with the assembly route.
// Vertex inputs are named by semantic (POSITION, NORMAL, COLOR,
// TEXCOORD0..2) onto the input registers the layer feeds; colours and
// texture coordinates pass between the stages in OpenGL's own varyings, so
// either stage also works beside fixed-function drawing.
#pragma once
#include "platform/d3d.h"

#include <cstddef>
#include <string>
#include <vector>

// profile: vs_1_1, vs_2_0, ps_2_0 (and ps_1_x, compiled as ps_2_0).
// 0 with the GLSL text and the constant table; -1 with the compiler's
// messages in *errors.
int32_t d3d_hlsl_compile(const char *source, size_t length, const char *entry, const char *profile,
                         std::string *glsl, std::vector<d3dx_constant> *constants, std::string *errors);
