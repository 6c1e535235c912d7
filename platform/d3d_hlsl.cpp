// HLSL to GLSL through glslang and SPIRV-Cross (see platform/d3d_hlsl.h).
// glslang comes as static libraries only, so it is linked; SPIRV-Cross is
// loaded at the first compilation (platform/lazy_lib.h).
#include "platform/d3d_hlsl.h"

#include "platform/lazy_lib.h"

// The library is built with its HLSL front end.
#define ENABLE_HLSL 1
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv_cross/spirv_cross_c.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// Tests ASCII letters, digits and underscore only, whatever the locale; the text edits below use
// it to tell a whole identifier from part of a longer one.
bool hlsl_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every whole-word use of name in text becomes replacement.
void hlsl_replace_word(std::string *text, const std::string &name, const std::string &replacement)
{
    size_t at = 0;
    // The search resumes behind each replacement, so a replacement that contains name is not
    // replaced again. name must not be empty, or the search could not advance. With name
    // "d3d_io_0_1", the text "d3d_io_0_12" is left alone because a word character follows the
    // match.
    while ((at = text->find(name, at)) != std::string::npos) {
        bool start = at == 0 || !hlsl_word_char((*text)[at - 1]);
        size_t end = at + name.size();
        bool stop = end >= text->size() || !hlsl_word_char((*text)[end]);
        if (start && stop) {
            text->replace(at, name.size(), replacement);
            at += replacement.size();
        } else {
            at = end;
        }
    }
}

// A varying that stands for one of OpenGL's own: its declaration goes and
// its uses read or write the built-in, cut to the varying's width.
void hlsl_use_builtin(std::string *text, const std::string &name, const std::string &builtin)
{
    // The two tables run in parallel: the built-ins are vec4, so a vec2 varying needs ".xy" to
    // keep its type in expressions and assignments, while a vec4 needs no cut.
    static const char *const types[] = {"float", "vec2", "vec3", "vec4"};
    static const char *const cuts[] = {".x", ".xy", ".xyz", ""};
    for (const char *qualifier : {"varying ", "attribute "})
        for (int i = 0; i < 4; i++) {
            std::string declaration = std::string(qualifier) + types[i] + " " + name + ";\n";
            size_t at = text->find(declaration);
            if (at == std::string::npos) continue;
            // The declaration must go before the uses are replaced, or it would itself be
            // rewritten into a declaration of the built-in. For a vec2 standing for
            // gl_TexCoord[1], each use then becomes gl_TexCoord[1].xy.
            text->erase(at, declaration.size());
            hlsl_replace_word(text, name, builtin + cuts[i]);
            return;
        }
}

// The semantic's name without its number, and the number (0 without one).
void hlsl_semantic(const char *semantic, std::string *name, int *index)
{
    std::string s = semantic ? semantic : "";
    // HLSL semantics ignore case, so upper case lets hlsl_io_target compare exact strings:
    // "texcoord3" gives "TEXCOORD" and 3. A null semantic gives an empty name and 0.
    for (char &c : s) c = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    // Walks back over the trailing digits. Only one or two digits are converted, which keeps
    // std::stoi within range; otherwise the index is 0.
    size_t digits = s.size();
    while (digits > 0 && s[digits - 1] >= '0' && s[digits - 1] <= '9') digits--;
    *name = s.substr(0, digits);
    *index = digits < s.size() && s.size() - digits < 3 ? std::stoi(s.substr(digits)) : 0;
}

// What a stage's inputs and outputs become: vertex inputs the layer's input
// registers, the rest OpenGL's varyings. "" leaves the variable alone.
std::string hlsl_io_target(bool vertex, bool input, const std::string &semantic, int index, int *usage)
{
    *usage = -1;
    // Only vertex inputs set usage, and the caller relies on that to tell register names from
    // built-ins. TEXCOORD2 gives usage 5 and the name "v5"; a semantic outside these four cases
    // gives -1 and "", which the caller reports as an error.
    if (vertex && input) {
        if (semantic == "POSITION" && index == 0) *usage = 0;
        if (semantic == "NORMAL" && index == 0) *usage = 1;
        if (semantic == "COLOR" && index == 0) *usage = 2;
        if (semantic == "TEXCOORD" && index < 3) *usage = 3 + index;
        return *usage >= 0 ? "v" + std::to_string(*usage) : "";
    }
    // GLSL names the same interpolated colour differently on each side: the vertex stage writes
    // gl_FrontColor and the fragment stage reads gl_Color. A pixel program's colour outputs get ""
    // because the caller places them by location instead.
    if (semantic == "COLOR" && index < 2) {
        if (vertex) return index == 0 ? "gl_FrontColor" : "gl_FrontSecondaryColor";
        if (input) return index == 0 ? "gl_Color" : "gl_SecondaryColor";
        return "";
    }
    // Both stages use the same array element, so a vertex output and a pixel input with equal
    // numbers meet.
    if (semantic == "TEXCOORD" && index < 8) return "gl_TexCoord[" + std::to_string(index) + "]";
    if (vertex && !input && semantic == "POSITION") return "gl_Position";
    if (!vertex && input && semantic == "VPOS") return "gl_FragCoord";
    return "";
}

// A constant block flattened to the array of that name, and the register
// its first element is.
struct hlsl_block {
    std::string name;
    // Counted in registers of 16 bytes, not in bytes.
    int32_t base;
};

// The blocks' arrays become one array of registers: their declarations go
// (the first gives way to ours), and each name[i] reads array[base + (i)].
bool hlsl_merge_blocks(std::string *text, const std::vector<hlsl_block> &blocks, const char *array,
                       int32_t registers)
{
    // The earliest place a declaration was removed. Blocks are edited at or behind their own
    // declaration, so this position stays valid, and an array declared here comes before its first
    // use.
    size_t declared = std::string::npos;
    for (const hlsl_block &b : blocks) {
        std::string head = "uniform vec4 " + b.name + "[";
        size_t at = text->find(head);
        if (at == std::string::npos) continue; // unused: nothing reads it
        size_t end = text->find(";\n", at);
        if (end == std::string::npos) return false;
        text->erase(at, end + 2 - at);
        if (declared == std::string::npos || at < declared) declared = at;
        std::string use = b.name + "[";
        for (size_t i = text->find(use); i != std::string::npos; i = text->find(use, i)) {
            // A longer identifier that merely ends in this name is not a use of the block.
            if (i > 0 && hlsl_word_char((*text)[i - 1])) {
                i += use.size();
                continue;
            }
            size_t close = i + use.size();
            // Brackets are counted because an index may hold brackets of its own; the loop stops
            // at the one that closes the use.
            for (int depth = 1; close < text->size(); close++) {
                if ((*text)[close] == '[') depth++;
                if ((*text)[close] == ']' && --depth == 0) break;
            }
            if (close >= text->size()) return false;
            std::string index = text->substr(i + use.size(), close - i - use.size());
            // With base 4, d3d_cb1[i * 4 + 1] becomes vc[4 + (i * 4 + 1)]. The parentheses keep
            // the index whole whatever operators it holds.
            std::string read = std::string(array) + "[" + std::to_string(b.base) + " + (" + index + ")]";
            text->replace(i, close + 1 - i, read);
            i += read.size();
        }
    }
    // If no block appears in the text, no array is declared. Otherwise it has the full register
    // count, even when some blocks were dropped as unused, so the registers in constants still fit
    // it.
    if (declared != std::string::npos)
        text->insert(declared,
                     "uniform vec4 " + std::string(array) + "[" + std::to_string(registers) + "];\n");
    return true;
}

// The context owns what the SPIRV-Cross C calls hand out: parsed code, compiler, options, resource
// lists and result text. Destroying it here releases them on every return path, so nothing from it
// may be kept past the function.
struct hlsl_spvc {
    spvc_context context = nullptr;
    ~hlsl_spvc()
    {
        if (context) spvc_context_destroy(context);
    }
};

void hlsl_spvc_error(void *user, const char *error)
{
    std::string *errors = static_cast<std::string *>(user);
    *errors += error ? error : "SPIRV-Cross failed";
    *errors += "\n";
}

// Works in two phases: names and decorations are set on the compiler by reflection, then the
// generated text is edited to suit. Returns 0, or -1 with or without a message in errors. glsl is
// written only on success, but constants may already hold entries on failure.
int32_t hlsl_to_glsl(const std::vector<unsigned int> &spirv, bool vertex, std::string *glsl,
                     std::vector<d3dx_constant> *constants, std::string *errors)
{
    hlsl_spvc s;
    spvc_parsed_ir ir = nullptr;
    spvc_compiler compiler = nullptr;
    spvc_compiler_options options = nullptr;
    spvc_resources resources = nullptr;
    if (spvc_context_create(&s.context) != SPVC_SUCCESS) return -1;
    spvc_context_set_error_callback(s.context, hlsl_spvc_error, errors);
    if (spvc_context_parse_spirv(s.context, spirv.data(), spirv.size(), &ir) != SPVC_SUCCESS ||
        spvc_context_create_compiler(s.context, SPVC_BACKEND_GLSL, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP,
                                     &compiler) != SPVC_SUCCESS ||
        spvc_compiler_create_compiler_options(compiler, &options) != SPVC_SUCCESS)
        return -1;
    // GLSL 1.20 still has the attribute and varying keywords and the built-in varyings that the
    // text edits below depend on.
    spvc_compiler_options_set_uint(options, SPVC_COMPILER_OPTION_GLSL_VERSION, 120);
    spvc_compiler_options_set_bool(options, SPVC_COMPILER_OPTION_GLSL_ES, SPVC_FALSE);
    spvc_compiler_options_set_bool(options, SPVC_COMPILER_OPTION_GLSL_EMIT_UNIFORM_BUFFER_AS_PLAIN_UNIFORMS,
                                   SPVC_TRUE);
    spvc_compiler_install_compiler_options(compiler, options);
    if (spvc_compiler_create_shader_resources(compiler, &resources) != SPVC_SUCCESS) return -1;

    // The global constants and the cbuffers: one flat array of registers.
    // The globals keep their registers; each cbuffer follows the registers
    // taken before it, its members at their offsets inside it.
    const char *array = vertex ? "vc" : "pc";
    const spvc_reflected_resource *list = nullptr;
    size_t count = 0;
    spvc_resources_get_resource_list_for_type(resources, SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, &list, &count);
    std::vector<size_t> order;
    for (size_t i = 0; i < count; i++) {
        const char *name = spvc_compiler_get_name(compiler, list[i].base_type_id);
        bool globals = name && std::strcmp(name, "$Global") == 0;
        // The globals go to the front whatever order reflection lists them in, so their base is 0
        // and their own register numbers hold.
        order.insert(globals ? order.begin() : order.end(), i);
    }
    int32_t limit = vertex ? 256 : 32, taken = 0;
    std::vector<hlsl_block> blocks;
    for (size_t i : order) {
        spvc_type block = spvc_compiler_get_type_handle(compiler, list[i].base_type_id);
        // base stays fixed for the block while taken grows with its members.
        int32_t base = taken;
        unsigned members = spvc_type_get_num_member_types(block);
        for (unsigned m = 0; m < members; m++) {
            unsigned offset = 0;
            spvc_compiler_type_struct_member_offset(compiler, block, m, &offset);
            spvc_type t = spvc_compiler_get_type_handle(compiler, spvc_type_get_member_type(block, m));
            d3dx_constant k;
            const char *name = spvc_compiler_get_member_name(compiler, list[i].base_type_id, m);
            k.name = name ? name : "";
            // Offsets are in bytes, 16 to a register: with base 3, a member at offset 32 lands in
            // register 5.
            k.reg = base + int32_t(offset / 16);
            unsigned columns = spvc_type_get_columns(t), size = spvc_type_get_vector_size(t);
            // A matrix takes one register per column of the reflected type: 3 columns of 4 give
            // rows 4, columns 3, registers 3. A vector or scalar is one row in one register.
            k.rows = columns > 1 ? int32_t(size) : 1;
            k.columns = columns > 1 ? int32_t(columns) : int32_t(size);
            k.registers = columns > 1 ? int32_t(columns) : 1;
            if (spvc_type_get_num_array_dimensions(t) > 0) {
                k.registers *= int32_t(spvc_type_get_array_dimension(t, 0));
                k.rows = 0; // arrays are placed but not set by name
            }
            // The sum is the register after the last one used: in a pixel program a member at 30
            // taking 3 registers gives 33, past the limit of 32, and the compilation fails.
            if (k.reg + k.registers > limit) {
                *errors += "constant " + k.name + " lies past the constant registers\n";
                return -1;
            }
            // A maximum rather than a running sum, since members may leave gaps or come out of
            // register order.
            if (k.reg + k.registers > taken) taken = k.reg + k.registers;
            constants->push_back(k);
        }
        // Each block becomes a flat array of its own, which the text then
        // reads from ours at its first register.
        std::string name = "d3d_cb" + std::to_string(blocks.size());
        blocks.push_back({name, base});
        // Variable and type get the same name, so the text carries it whichever of the two the
        // generator prints, and hlsl_merge_blocks can find it.
        spvc_compiler_set_name(compiler, list[i].id, name.c_str());
        spvc_compiler_set_name(compiler, list[i].base_type_id, name.c_str());
        if (spvc_compiler_flatten_buffer_block(compiler, list[i].id) != SPVC_SUCCESS) return -1;
    }

    // Samplers by register: "s0", "s1" ...
    spvc_resources_get_resource_list_for_type(resources, SPVC_RESOURCE_TYPE_SAMPLED_IMAGE, &list, &count);
    for (size_t i = 0; i < count; i++) {
        // GLSL 1.20 has no binding qualifier, so the register is carried in the name: binding 2
        // becomes "s2".
        unsigned binding = spvc_compiler_get_decoration(compiler, list[i].id, SpvDecorationBinding);
        spvc_compiler_set_name(compiler, list[i].id, ("s" + std::to_string(binding)).c_str());
    }

    // Inputs and outputs by semantic.
    struct io_rename {
        std::string placeholder, builtin;
    };
    std::vector<io_rename> renames;
    // Slots 0 to 6 can be filled, each with its own number; the others stay -1, and all 16 are
    // printed in the header.
    int8_t usage[16];
    for (int8_t &u : usage) u = -1;
    for (int pass = 0; pass < 2; pass++) {
        bool input = pass == 0;
        spvc_resources_get_resource_list_for_type(
            resources, input ? SPVC_RESOURCE_TYPE_STAGE_INPUT : SPVC_RESOURCE_TYPE_STAGE_OUTPUT, &list,
            &count);
        for (size_t i = 0; i < count; i++) {
            std::string semantic;
            int index = 0, u = -1;
            hlsl_semantic(
                spvc_compiler_get_decoration_string(compiler, list[i].id, SpvDecorationHlslSemanticGOOGLE),
                &semantic, &index);
            std::string target = hlsl_io_target(vertex, input, semantic, index, &u);
            // Colour outputs 0 to 3 go to the draw buffers of their number.
            if (!vertex && !input && semantic == "COLOR" && index < 4)
                spvc_compiler_set_decoration(compiler, list[i].id, SpvDecorationLocation, unsigned(index));
            if (target.empty()) {
                // A vertex input without a register would have no data source, so it is an error;
                // other variables without a target keep the generator's name.
                if (vertex && input) {
                    *errors += "vertex input " + semantic + " is not fed\n";
                    return -1;
                }
                continue;
            }
            // A name such as "v3" is a plain identifier, so it can be set before generation and
            // needs no text edit.
            if (u >= 0) {
                usage[u] = int8_t(u);
                spvc_compiler_set_name(compiler, list[i].id, target.c_str());
                continue;
            }
            std::string placeholder = "d3d_io_" + std::to_string(pass) + "_" + std::to_string(i);
            spvc_compiler_set_name(compiler, list[i].id, placeholder.c_str());
            renames.push_back({placeholder, target});
        }
    }
    const char *text = nullptr;
    if (spvc_compiler_compile(compiler, &text) != SPVC_SUCCESS || !text) return -1;
    // Copied because the text belongs to the context and the edits need a string of their own.
    std::string out = text;
    for (const io_rename &r : renames) hlsl_use_builtin(&out, r.placeholder, r.builtin);
    if (!hlsl_merge_blocks(&out, blocks, array, taken)) return -1;
    // The header the layer reads, and the half-pixel step of vertex programs.
    std::string header = "// inputs";
    // A program fed only POSITION and TEXCOORD0 gets "// inputs 0 -1 -1 3" followed by twelve more
    // -1.
    for (int8_t u : usage) header += " " + std::to_string(u);
    header += "\n";
    // The header goes behind the first line, so the #version directive stays first.
    size_t version_end = out.find('\n');
    if (version_end == std::string::npos) return -1;
    out.insert(version_end + 1, header);
    if (vertex) {
        // After the directives that must come first.
        size_t at = version_end + 1 + header.size();
        // The scan starts behind the header, whose comment line would otherwise end it at once.
        while (at < out.size() && (out[at] == '#' || out[at] == '\n')) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos) return -1;
            at = end + 1;
        }
        out.insert(at, "uniform vec2 d3d_half_pixel;\n");
    }
    if (vertex) {
        // The generator emits main last, so the last brace closes it and the step runs after the
        // program has written its position.
        size_t last = out.rfind('}');
        if (last == std::string::npos) return -1;
        // The step is scaled by w because the later division by w undoes it: with w 2, a step of
        // 0.001 is added as 0.002 and ends as 0.001 on screen.
        out.insert(last, "    gl_Position.xy += d3d_half_pixel * gl_Position.w;\n");
    }
    *glsl = out;
    return 0;
}

// glslang's setup is process-wide; the flag runs it once even when several threads compile at the
// same time.
std::once_flag hlsl_process_once;

} // namespace

// Returns 0, or -1 with the reason in errors, which may be null. Null among the other arguments
// gives -1 without a message. After a failure the contents of constants are not to be used.
int32_t d3d_hlsl_compile(const char *source, size_t length, const char *entry, const char *profile,
                         std::string *glsl, std::vector<d3dx_constant> *constants, std::string *errors)
{
    std::string ignored;
    // From here on errors is a valid pointer, so later code writes messages without testing it.
    if (!errors) errors = &ignored;
    errors->clear();
    if (!source || !entry || !profile || !glsl || !constants) return -1;
    constants->clear();
    bool vertex = profile[0] == 'v';
    if (std::strcmp(profile, "vs_1_1") != 0 && std::strcmp(profile, "vs_2_0") != 0 &&
        std::strncmp(profile, "ps_1_", 5) != 0 && std::strcmp(profile, "ps_2_0") != 0) {
        *errors = "unknown profile\n";
        return -1;
    }
    // The limit also keeps the length within int for the conversion below.
    if (length > 262144) {
        *errors = "program too long\n";
        return -1;
    }
    // Must succeed before hlsl_to_glsl makes its first SPIRV-Cross call; testing it here also
    // avoids a parse whose result could not be used.
    if (!lazy_library_load(&lazy_lib_spirv_cross)) {
        *errors = "the SPIRV-Cross library cannot be loaded\n";
        return -1;
    }
    std::call_once(hlsl_process_once, [] { glslang::InitializeProcess(); });
    EShLanguage stage = vertex ? EShLangVertex : EShLangFragment;
    glslang::TShader shader(stage);
    const char *strings[] = {source};
    const int lengths[] = {int(length)};
    shader.setStringsWithLengths(strings, lengths, 1);
    shader.setEntryPoint(entry);
    shader.setEnvInput(glslang::EShSourceHlsl, stage, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
    // Makes glslang write the HLSL semantics into the SPIR-V as decorations. hlsl_to_glsl reads
    // them; without them each vertex input would have an empty semantic and be refused.
    shader.setEnvTargetHlslFunctionality1();
    // Resources and varyings that the source gives no register or location are assigned one, which
    // SPIR-V for Vulkan requires.
    shader.setAutoMapBindings(true);
    shader.setAutoMapLocations(true);
    // EShMsgHlslOffsets applies HLSL packing to block members, so a vector does not straddle a
    // 16-byte register; the division by 16 in hlsl_to_glsl depends on this.
    EShMessages messages = EShMessages(EShMsgReadHlsl | EShMsgSpvRules | EShMsgVulkanRules |
                                       EShMsgHlslOffsets | EShMsgHlslDX9Compatible);
    if (!shader.parse(GetDefaultResources(), 100, false, messages)) {
        *errors = shader.getInfoLog();
        return -1;
    }
    // Declared after the shader so that it is destroyed first, as glslang requires.
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(messages)) {
        *errors = program.getInfoLog();
        return -1;
    }
    std::vector<unsigned int> spirv;
    spv::SpvBuildLogger logger;
    glslang::SpvOptions options;
    glslang::GlslangToSpv(*program.getIntermediate(stage), spirv, &logger, &options);
    // GlslangToSpv returns nothing, so an empty result is the sign of failure.
    if (spirv.empty()) {
        *errors = logger.getAllMessages();
        return -1;
    }
    if (hlsl_to_glsl(spirv, vertex, glsl, constants, errors) != 0) {
        // Some failures inside return without a message; this ensures the caller gets one.
        if (errors->empty()) *errors = "the program cannot be turned into GLSL\n";
        return -1;
    }
    return 0;
}
