// The shader assembler: what programs become, and how bad ones fail.
#include "platform/d3d_asm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

struct translated {
    int result;
    std::string glsl, errors;
    bool vertex;
};

translated translate(const std::string &source)
{
    translated t{};
    t.result = d3d_asm_translate(source.data(), source.size(), &t.glsl, &t.errors, &t.vertex);
    return t;
}

TEST(D3dAsm, ProgramsBecomeGlslStatements)
{
    struct row {
        const char *source;
        bool vertex;
        const char *expected[3]; // pieces of the GLSL text
    } rows[] = {
        {"vs_1_1\ndcl_position v0\nm4x4 oPos, v0, c0\nmov oD0, c4",
         true,
         {"// inputs 0 -1", "oPos = vec4(dot(v0, vc[0]), dot(v0, vc[1]), dot(v0, vc[2]), dot(v0, vc[3]));",
          "gl_FrontColor = oD0;"}},
        // Version 8 spelling, no declarations: the layout decides the inputs.
        {"vs.1.1\nmov oPos, v0 ; comment\nmov oT0.xy, v1",
         true,
         {"// inputs -1 -1", "oT0.xy = (v1).xy;", "gl_TexCoord[0] = oT0;"}},
        {"vs_2_0\ndcl_texcoord1 v3\nrcp r0.x, v3.y\nmov a0.x, r0.x\nmov oPos, c[a0.x + 2]",
         true,
         {"// inputs -1 -1 -1 4", "vec4(1.0 / ((v3).yyyy).y)", "vc[clamp(int(a0.x) + 2, 0, 255)]"}},
        {"ps_1_1\ndef c0, 1, 0.5, 0, 1\ntex t0\nmul_sat r0, t0, c0",
         false,
         {"const vec4 d0 = vec4(1.0, 0.5, 0.0, 1.0);", "t0 = texture2D(s0, gl_TexCoord[0].xy);",
          "r0 = clamp((t0 * d0), 0.0, 1.0);"}},
        {"ps_1_4\ntexld r1, t0\nmad_x2 r0, r1_bx2, v0, 1-c1",
         false,
         {"r1 = texture2D(s1, (gl_TexCoord[0]).xy);", "(2.0 * r1 - 1.0)", "gl_FragColor = r0;"}},
        {"ps_2_0\ndcl t0.xy\ndcl_2d s2\ntexld r0, t0, s2\nmov oC0, -r0.bgra",
         false,
         {"uniform sampler2D s2;", "r0 = texture2D(s2, (gl_TexCoord[0]).xy);", "oC0 = (-(r0).zyxw);"}},
    };
    for (const row &r : rows) {
        translated t = translate(r.source);
        ASSERT_EQ(t.result, 0) << r.source << "\n" << t.errors;
        EXPECT_EQ(t.vertex, r.vertex);
        for (const char *piece : r.expected)
            EXPECT_NE(t.glsl.find(piece), std::string::npos) << piece << "\n" << t.glsl;
    }
}

TEST(D3dAsm, BadProgramsFailWithTheirLine)
{
    struct row {
        const char *source;
        const char *error;
    } rows[] = {
        {"", "empty program"},
        {"mov r0, v0", "line 1: the program must start with its version"},
        {"vs_3_0\nmov oPos, v0", "must start with its version"},
        {"vs_1_1\nmov r12, v0", "line 2: register index out of range"},
        {"vs_1_1\nmov r0, c256", "register index out of range"},
        {"vs_1_1\nm4x4 oPos, v0, c254", "register index out of range"}, // rows past the last constant
        {"ps_1_1\nmov r2, v0", "register index out of range"},
        {"ps_1_1\nmov r0, v2", "register index out of range"},
        {"ps_2_0\ntexld r0, t0, s16", "register index out of range"},
        {"vs_1_1\nmov v0, r0", "register cannot be written"},
        {"ps_1_1\nmov oPos, r0", "register cannot be written"},
        {"vs_1_1\nmov r0.yx, v0", "bad destination"},
        {"vs_1_1\nmov r0, v0.xq", "bad source"},
        {"vs_1_1\nadd r0, v0", "wrong number of operands"},
        {"ps_1_1\ntexbem t1, t0", "unsupported instruction 'texbem'"},
        {"vs_1_1\ntex t0", "not available in this kind of program"},
        {"ps_1_1\ntexld r0, t0", "not available in this version"},
        {"ps_1_4\nmov r0, c[a0.x + 1]", "relative addressing is only for vertex constants"},
        {"vs_1_1\ndef c0, 1, two, 0, 1", "bad number"},
        {"vs_1_1\ndcl_tangent v0", "unknown declaration usage"},
        {"ps_2_0\ndcl_cube s0", "only 2D samplers"},
        {"vs_1_1\nmul_x2 r0, v0, v0", "result scaling is for pixel programs"},
        {"vs_1_1\nmov_foo r0, v0", "unknown instruction modifier"},
    };
    for (const row &r : rows) {
        translated t = translate(r.source);
        EXPECT_EQ(t.result, -1) << r.source;
        EXPECT_NE(t.errors.find(r.error), std::string::npos) << r.source << "\n" << t.errors;
    }
}

TEST(D3dAsm, SizeLimitsHold)
{
    std::string many = "vs_1_1\n";
    for (int i = 0; i <= D3D_ASM_MAX_INSTRUCTIONS; i++) many += "mov r0, v0\n";
    EXPECT_NE(translate(many).errors.find("too many instructions"), std::string::npos);
    std::string exactly = "vs_1_1\n";
    for (int i = 0; i < D3D_ASM_MAX_INSTRUCTIONS; i++) exactly += "nop\n";
    EXPECT_EQ(translate(exactly).result, 0);
    std::string huge(D3D_ASM_MAX_SOURCE + 1, ' ');
    EXPECT_NE(translate("vs_1_1\n" + huge).errors.find("too long"), std::string::npos);
    // A NUL inside the text is refused, not read past.
    std::string nul = std::string("vs_1_1\nmov r0,") + '\0' + "v0";
    EXPECT_EQ(translate(nul).result, -1);
    EXPECT_EQ(d3d_asm_translate(nullptr, 0, nullptr, nullptr, nullptr), -1);
}

} // namespace
