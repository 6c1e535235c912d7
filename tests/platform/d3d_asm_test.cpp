// The shader assembler: what programs become, and how bad ones fail.
#include "platform/d3d_asm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// Feeds small assembler programs to d3d_asm_translate and checks the result code, the GLSL text or
// the error text. The tests share translate, which gathers everything one call returns into one
// value. Accepted programs must return 0 and contain certain pieces of GLSL; refused ones must
// return -1 with a certain piece of message. The last test builds its programs in loops to reach
// the size limits and also tries a NUL and a null source. No state passes from one call to the
// next, so rows can be added or moved freely.
struct translated {
    // 0 when the program was accepted, -1 when it was refused.
    int result;
    std::string glsl, errors;
    bool vertex;
};

// The length comes from size(), not from a search for a NUL, so a zero byte inside the text is
// handed over with everything after it.
translated translate(const std::string &source)
{
    // Value-initialised, so vertex reads as false even when the translator returns before it has
    // learned the kind of program.
    translated t{};
    t.result = d3d_asm_translate(source.data(), source.size(), &t.glsl, &t.errors, &t.vertex);
    return t;
}

TEST(D3dAsm, ProgramsBecomeGlslStatements)
{
    // The inputs comment in the GLSL has one number per v register. With dcl_texcoord1 on v3 the
    // registers v0 to v2 stay at -1 and v3 gets 4, hence "-1 -1 -1 4". Without declarations the
    // registers read -1.
    struct row {
        const char *source;
        bool vertex;
        // A row with fewer pieces fills the rest with "", which find locates at position 0 and so
        // passes. Leaving an entry out would make it a null pointer, which find must not be given.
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
         {"const vec4 d0 = vec4(1.0, 0.5, 0.0, 1.0);", "t0 = d3d_tex0(gl_TexCoord[0]);",
          "r0 = clamp((t0 * d0), 0.0, 1.0);"}},
        // Version 1 constants hold -1 .. 1, defined ones too.
        {"ps_1_3\ndef c1, 2, -3, 0.5, 1\nadd r0, c1, c2",
         false,
         {"const vec4 d1 = vec4(1.0, -1.0, 0.5, 1.0);", "(d1 + clamp(pc[2], -1.0, 1.0))",
          "gl_FragColor = r0;"}},
        // Co-issued: the second reads r0 before the first writes it.
        {"ps_1_1\nmov r0.rgb, v0\n+mov r0.a, r0.r",
         false,
         {"vec4 q0 = (r0).xxxx;\n    r0.xyz = (gl_Color).xyz;\n    r0.w = (q0).w;", "", ""}},
        {"ps_1_4\ntexld r0, t0_dw.xyw\ntexcrd r1.rgb, t1_dz",
         false,
         {"r0 = d3d_tex0((vec4((gl_TexCoord[0]).xy / (gl_TexCoord[0]).w, (gl_TexCoord[0]).zw)).xyww);",
          "#if D3D_KIND0 == 1", "(gl_TexCoord[1]).xy / (gl_TexCoord[1]).z"}},
        {"ps_2_0\ndcl t0.xyz\ndcl_cube s1\ndcl_volume s2\ntexld r0, t0, s1\ntexldp r1, t0, s2\nmov oC0, r0\n"
         "mov oC2, r1",
         false,
         {"r0 = textureCube(s1, (gl_TexCoord[0]).xyz);", "r1 = texture3DProj(s2, (gl_TexCoord[0]));",
          "gl_FragData[2] = oC2;"}},
        {"ps_1_4\ntexld r1, t0\nmad_x2 r0, r1_bx2, v0, 1-c1",
         false,
         {"r1 = d3d_tex1(gl_TexCoord[0]);", "(2.0 * r1 - 1.0)", "gl_FragColor = r0;"}},
        {"ps_2_0\ndcl t0.xy\ndcl_2d s2\ntexld r0, t0, s2\nmov oC0, -r0.bgra",
         false,
         {"uniform sampler2D s2;", "r0 = texture2D(s2, (gl_TexCoord[0]).xy);", "oC0 = (-(r0).zyxw);"}},
    };
    for (const row &r : rows) {
        translated t = translate(r.source);
        // A refused program ends the whole test here, because there is no GLSL worth searching;
        // the message shows the assembler's own errors.
        ASSERT_EQ(t.result, 0) << r.source << "\n" << t.errors;
        EXPECT_EQ(t.vertex, r.vertex);
        // Each piece is searched from the start of the text, so neither the order of the pieces
        // nor what stands between them is checked. Where order matters, as for the co-issued pair,
        // the row keeps the lines in one piece.
        for (const char *piece : r.expected)
            EXPECT_NE(t.glsl.find(piece), std::string::npos) << piece << "\n" << t.glsl;
    }
}

TEST(D3dAsm, BadProgramsFailWithTheirLine)
{
    // Register limits follow from the highest register an instruction touches, not just the one it
    // names. m4x4 reads four constants in a row, so c254 would need c254 to c257, while the last
    // one is c255.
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
        {"ps_1_1\ntexfoo t1, t0", "unsupported instruction 'texfoo'"},
        {"ps_1_1\ntexbem t0, t1", "the register read must be one an earlier stage wrote"},
        {"ps_1_1\ntexbem t1, t0_bx2", "needs a texture register to read"},
        {"ps_1_1\ntexdp3 t1, t0", "not available in this version"},
        {"ps_1_2\ntexm3x2depth t1, t0", "not available in this version"},
        {"ps_1_1\ntexm3x2pad t1, t0\nmov r0, t1", "line 3: the matrix lacks its last row"},
        {"ps_1_1\ntexm3x2pad t1, t0", "the matrix lacks its last row"},
        {"ps_1_1\ntexm3x2tex t1, t0", "the matrix starts with its pad instructions"},
        {"ps_1_1\ntexm3x3pad t1, t0\ntexm3x3tex t2, t0", "the matrix lacks its pad instructions"},
        {"ps_1_1\ntexm3x3pad t1, t0\ntexm3x3pad t3, t0", "consecutive registers and one source"},
        {"ps_1_1\ntexm3x2pad t2, t0\ntexm3x2pad t3, t0", "too many pad instructions"},
        {"ps_1_4\ntexld r0, r1", "temporary register only after phase"},
        {"ps_1_4\nmov r0, c0\ntexld r1, t0", "texture instructions come before the arithmetic"},
        {"ps_1_4\nbem r0.rg, r1, r2", "bem belongs to the first phase"},
        {"ps_1_4\nbem r0, r1, r2\nphase", "bem writes rN.rg"},
        {"ps_1_4\nphase\nphase", "one phase instruction"},
        {"ps_1_1\nphase", "not available in this version"},
        {"ps_1_4\ntexdepth r5", "texdepth belongs to the second phase"},
        {"ps_1_4\nphase\ntexdepth r4", "texdepth writes r5"},
        {"ps_1_1\n+mov r0, c0", "pairs with the arithmetic before it"},
        {"ps_1_1\ntex t0\n+mov r0, c0", "pairs with the arithmetic before it"},
        {"ps_1_1\nmov r0.rgb, c0\n+mov r0.a, c0\n+mov r1, c0", "pairs with the arithmetic before it"},
        {"ps_2_0\nmov r0, c0\n+mov r1, c1", "co-issue is for version 1 pixel programs"},
        {"ps_1_1\nmov r0.rgb, c0\n+mov r1.b, c0", "co-issued instructions write different components"},
        {"ps_1_4\nmul r0, r1_dz, c0", "_dz and _dw are for texld and texcrd"},
        {"ps_1_3\ntexkill t0_dw", "bad register"},
        {"ps_2_0\nmov oC4, r0", "register index out of range"},
        {"vs_1_1\ntex t0", "not available in this kind of program"},
        {"ps_1_1\ntexld r0, t0", "not available in this version"},
        {"ps_1_4\nmov r0, c[a0.x + 1]", "relative addressing is only for vertex constants"},
        {"vs_1_1\ndef c0, 1, two, 0, 1", "bad number"},
        {"vs_1_1\ndcl_tangent v0", "unknown declaration usage"},
        {"ps_2_0\ndcl_foo s0", "samplers are 2d, cube or volume"},
        {"vs_1_1\nmul_x2 r0, v0, v0", "result scaling is for pixel programs"},
        {"vs_1_1\nmov_foo r0, v0", "unknown instruction modifier"},
    };
    for (const row &r : rows) {
        translated t = translate(r.source);
        // EXPECT rather than ASSERT, so one wrongly accepted program does not hide the rows after
        // it.
        EXPECT_EQ(t.result, -1) << r.source;
        EXPECT_NE(t.errors.find(r.error), std::string::npos) << r.source << "\n" << t.errors;
    }
}

TEST(D3dAsm, SizeLimitsHold)
{
    std::string many = "vs_1_1\n";
    // The <= adds one instruction more than the limit.
    for (int i = 0; i <= D3D_ASM_MAX_INSTRUCTIONS; i++) many += "mov r0, v0\n";
    EXPECT_NE(translate(many).errors.find("too many instructions"), std::string::npos);
    std::string exactly = "vs_1_1\n";
    // With < the loop stops at exactly the limit, which must still pass with the version line on
    // top.
    for (int i = 0; i < D3D_ASM_MAX_INSTRUCTIONS; i++) exactly += "nop\n";
    EXPECT_EQ(translate(exactly).result, 0);
    // Already one character over the limit before the version line is put in front. Blanks hold no
    // instruction, so length is the only thing to refuse.
    std::string huge(D3D_ASM_MAX_SOURCE + 1, ' ');
    EXPECT_NE(translate("vs_1_1\n" + huge).errors.find("too long"), std::string::npos);
    // A NUL inside the text is refused, not read past.
    std::string nul = std::string("vs_1_1\nmov r0,") + '\0' + "v0";
    // The NUL was appended as a single char, since a literal containing it would have ended there
    // when turned into a string. The translator thus receives the v0 behind it as well.
    EXPECT_EQ(translate(nul).result, -1);
    // Called directly, because translate cannot pass a null source and always supplies the three
    // outputs. With nowhere to write a message, the return value alone must tell of the failure.
    EXPECT_EQ(d3d_asm_translate(nullptr, 0, nullptr, nullptr, nullptr), -1);
}

} // namespace
