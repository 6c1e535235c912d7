// The shader assembler of the Direct3D-shaped layer: vertex and pixel
// shader assembly (vs_1_1, vs_2_0, ps_1_1 .. ps_1_4, ps_2_0, also written
// vs.1.1 and ps.1.x) translated into GLSL 1.20 for the OpenGL
// implementation of platform/d3d.h.
//
// Registers keep their meaning: vertex constants c0..c255 are the uniform
// array vc, pixel constants c0..c31 the array pc (def overrides them
// inside the program), vertex inputs v0..v15 are the attributes "v0".."v15"
// whose usages (dcl_position, dcl_normal, dcl_color, dcl_texcoordN) head
// the text as "// inputs u0 .. u15"; samplers s0.. are "s0".. .
//
// The source is outside data: at most D3D_ASM_MAX_SOURCE bytes and
// D3D_ASM_MAX_INSTRUCTIONS instructions, every register index checked
// against the version's register file; anything else is an error, never a
// crash.
#pragma once
#include <cstddef>
#include <string>

constexpr size_t D3D_ASM_MAX_SOURCE = 65536;
constexpr int D3D_ASM_MAX_INSTRUCTIONS = 1024;

// 0 and the GLSL text in *glsl (vertex programs when the version is vs_*);
// -1 and one error line per problem found ("line N: ...") in *errors.
int d3d_asm_translate(const char *source, size_t length, std::string *glsl, std::string *errors,
                      bool *vertex);
