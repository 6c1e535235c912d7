// Pins the code the compiler emits for every script of tests/scripts and
// bench/scripts: each is compiled as the start file of a fresh process (a
// fork taken after the classes are registered, so one script's atoms and
// classes never shift another's), and a hash of its code is compared with
// the one recorded here. Pointers in the code (natives, string and object
// immediates) are hashed by what they stand for, so the hashes do not move
// with the address layout, and name atoms and class ids by their names, so
// they do not move when classes or names are registered before the script.
// A script whose source no longer has its recorded hash is not compared
// (the script changed, not the compiler).
//
// After an intended change of the emitted code, record the table again:
// TESMOR_RECORD_CODE_HASHES=1 prints it.
#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/compiler/codegen.h"
#include "engine/compiler/compile.h"
#include "engine/log.h"
#include "engine/machine/opcodes.h"
#include "engine/compiler/parser.h"
#include "engine/machine/program.h"
#include "engine/compiler/typepass.h"
#include "engine/wstring.h"
#include "host/classes/system_class.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct recorded_hash {
    const char *file;   // relative to the source tree
    uint64_t source;    // hash of the script's bytes
    uint64_t code;      // hash of its emitted code and compiler messages
};

// Recorded with TESMOR_RECORD_CODE_HASHES=1.
const std::vector<recorded_hash> codegen_recorded_hashes = {
    {"bench/scripts/array_int_keys.t", 0x7d600a8d966036bdull, 0x7b5f5b6c9c582980ull},
    {"bench/scripts/array_string_keys.t", 0x9ed32ec0bd6faa87ull, 0x650626a78cffc19aull},
    {"bench/scripts/fib.t", 0xf52264b57bafd64full, 0x3fe1e4f455d5a93dull},
    {"bench/scripts/int_loop.t", 0x7ba967ee9a1366eaull, 0x6c3195e73bbe0f64ull},
    {"bench/scripts/method_calls.t", 0xe570cde919c1c41eull, 0x531d35dbfb7f6277ull},
    {"bench/scripts/object_creation.t", 0x4e459e3363e9ee27ull, 0xaaa0e4691ac7c402ull},
    {"bench/scripts/object_properties.t", 0xcba5bc8e3c619297ull, 0x2079fe3d7249f617ull},
    {"bench/scripts/string_concat.t", 0xa22bb2ad7d895710ull, 0xa993f1339060fe3dull},
    {"tests/scripts/array_elements.t", 0x7e8a6e52beaab31aull, 0x282e5cbd62f25f34ull},
    {"tests/scripts/array_keys.t", 0x507ae82bbeb1a6a2ull, 0x3c35afd9c951984bull},
    {"tests/scripts/assignments.t", 0xefcc16a99bed065eull, 0xba96dfbdd662d9d3ull},
    {"tests/scripts/audio_dsp.t", 0xe5d6db22efdd0e50ull, 0xcd3f30aa78687d4eull},
    {"tests/scripts/camera_lights_texture.t", 0xd756d964792bf8d3ull, 0x2cba00ebfb994db7ull},
    {"tests/scripts/color_channels.t", 0x68e819bbc373b8e1ull, 0x04c511925fd8a6d3ull},
    {"tests/scripts/color_names.t", 0xa185200c2750bb8cull, 0x740929c907c5f99aull},
    {"tests/scripts/compiler_constant_properties.t", 0x14924c032d5660fbull, 0x94310f52a0480c8eull},
    {"tests/scripts/compiler_hidden_methods.t", 0x6d980ee5e86c995aull, 0x25fe1975a28be683ull},
    {"tests/scripts/compiler_native_results.t", 0xf0a9da8e3b41afe4ull, 0x09f87f297c44d3beull},
    {"tests/scripts/compiler_nul_source.t", 0xc756313108e48709ull, 0x2bdf9e7479afe52full},
    {"tests/scripts/compiler_postfix_members.t", 0x7adfd3d528be5935ull, 0xfe4e6dad9b304c75ull},
    {"tests/scripts/control_flow.t", 0xe2862253065ee547ull, 0x3b4e3b67fb9329ddull},
    {"tests/scripts/crypt_blocks.t", 0x27d555803acc3e1aull, 0x406dde4c6939bb48ull},
    {"tests/scripts/crypt_round_trips.t", 0xa5dec1d175d40d88ull, 0xa08054a15216f21aull},
    {"tests/scripts/database_sqlite.t", 0xfe0bbc87e74746b6ull, 0xb67b4d0db25df9cdull},
    {"tests/scripts/datetime_calendar.t", 0xa3d7966d581c8af6ull, 0x506dbea3a216d7a6ull},
    {"tests/scripts/datetime_format.t", 0x3b50c21f5f575a39ull, 0xc11c72acd14e9c64ull},
    {"tests/scripts/destroy.t", 0x6a693a647aa05d3full, 0xb069321750cf6931ull},
    {"tests/scripts/destroyed_variables.t", 0xf694688f79cb29e1ull, 0xe5482a4521cee2b4ull},
    {"tests/scripts/eval.t", 0xc12f5621af33a1fbull, 0x7a3c7cc61f365accull},
    {"tests/scripts/events_on_set.t", 0x499455addb3a1b14ull, 0x4044b90b14f354ffull},
    {"tests/scripts/events_proxy.t", 0x7d1d036d859f245eull, 0x28208358d368819aull},
    {"tests/scripts/events_tick.t", 0x37e05f16497f410cull, 0xc7b248c8cba16684ull},
    {"tests/scripts/expressions.t", 0x4c322944e2c63c2cull, 0x9fe216b5d59d1119ull},
    {"tests/scripts/files_copy.t", 0x42e62622e451224aull, 0x3dbd2b1fd2cf4857ull},
    {"tests/scripts/files_listing.t", 0x829b8d79aa2a278dull, 0xe11659ed5b0cbfbfull},
    {"tests/scripts/flags.t", 0xe96ac3cab5884e04ull, 0xe7787ca5ff2d8e3cull},
    {"tests/scripts/http_refused.t", 0x3672d29666267c8dull, 0xbae89b7d774b72e9ull},
    {"tests/scripts/image_source_effects.t", 0xd266f0d6d3bba22eull, 0x24159f6d1261161full},
    {"tests/scripts/image_source_files.t", 0x60bdc6d53a93fe0eull, 0xb9f14645201d2d9aull},
    {"tests/scripts/include.t", 0xecf5c65b63b68629ull, 0x57308e0a9e114dd5ull},
    {"tests/scripts/key_constants.t", 0x3e83b65061ed1963ull, 0x75c480b5e7c00a4bull},
    {"tests/scripts/lazy_libraries.t", 0xa950e7538a821507ull, 0xdc158ad95cdc85f3ull},
    {"tests/scripts/load_to.t", 0x766c9df74eb1972eull, 0xa0651b74a39b8aa9ull},
    {"tests/scripts/material_objects.t", 0x89ebb0f8f5a02257ull, 0xd1f6164878ee8942ull},
    {"tests/scripts/messages.t", 0xd007ac224950524bull, 0x6f697acfefe052e3ull},
    {"tests/scripts/methods.t", 0xc9fe46b2d8d39c0eull, 0x6d39cbd88e0d7c7dull},
    {"tests/scripts/model_classes.t", 0xe78534772ede8eacull, 0x086410af636860afull},
    {"tests/scripts/numeric_constants.t", 0x1e8c87c9885727ecull, 0xd0d10ca3e417502aull},
    {"tests/scripts/numeric_functions.t", 0xc09724d6eed338e9ull, 0x2428e25ab26b6fcaull},
    {"tests/scripts/numeric_random.t", 0xf033d5d7bbfb9546ull, 0xf42ab9b8350d8e3full},
    {"tests/scripts/numeric_statistics.t", 0xcdd3aff3e1a06936ull, 0x0e5b77a4235cb2bcull},
    {"tests/scripts/object_create.t", 0xad77595d950f4b9eull, 0xe3a9379da54113c9ull},
    {"tests/scripts/object_methods.t", 0xc71daafb97d3fff1ull, 0xf4812f735f9462a5ull},
    {"tests/scripts/objects.t", 0x494da3e29ff4c661ull, 0x95e10492549dc538ull},
    {"tests/scripts/particles.t", 0x82ebaea72afc1f79ull, 0x9394af2871d7c75aull},
    {"tests/scripts/paths_and_shapes.t", 0x504ebb7043bf3096ull, 0x0011491f1dff301bull},
    {"tests/scripts/physics_2d.t", 0x0c7602466096b9e2ull, 0xdf57f08b04c81a2aull},
    {"tests/scripts/pipeline_sinks.t", 0x2be3ff95f9681baaull, 0xab0aefa340fee14full},
    {"tests/scripts/regex_match.t", 0x6598c8e911f1afceull, 0x8bc2299521c505d8ull},
    {"tests/scripts/runaway_recursion.t", 0x43f73f314fbd3e3aull, 0xce7ed1d09bb760a1ull},
    {"tests/scripts/save_source.t", 0xc1369822adb1cdf2ull, 0x874c6759f1066248ull},
    {"tests/scripts/sound_class.t", 0x764b0063c86f580full, 0x84e605254bb59c2dull},
    {"tests/scripts/static_slots.t", 0x2e9e71e4fc25081aull, 0xc8e67d3f8e7f5358ull},
    {"tests/scripts/string_digests.t", 0x6369c51c8e1cf1deull, 0x23ddb1080e3ccb34ull},
    {"tests/scripts/string_eval.t", 0xe0842fbfc99c140aull, 0xeef25ecd569a63edull},
    {"tests/scripts/string_files.t", 0x82ef1d32c1b67bd4ull, 0x40bb52dbfcca553dull},
    {"tests/scripts/string_methods.t", 0x4751325ab097a583ull, 0x10c2eaddfefe1b38ull},
    {"tests/scripts/system_properties.t", 0xbfefb8c1a599bc99ull, 0x4b21d40be4a00606ull},
    {"tests/scripts/timers_classes.t", 0x62b990a30645c963ull, 0x58b03f4bdcb56703ull},
    {"tests/scripts/tsmfile_archive.t", 0x1eaba1fa70652adaull, 0xff14d4748d810232ull},
    {"tests/scripts/tweens_timed.t", 0x7c679caea6b6eac4ull, 0xab83defcaf782074ull},
    {"tests/scripts/undefined_method.t", 0x4da23deb7d8bc47dull, 0x7c0ab0628ac3c852ull},
    {"tests/scripts/undo_basic.t", 0xebd413ec0c7e5bb8ull, 0xcfae065210877ab1ull},
    {"tests/scripts/user_fields.t", 0x3cc9d2f3155a3916ull, 0x9887245f2df744eeull},
    {"tests/scripts/variant_ops.t", 0x5f76de397933be1dull, 0x940580154981d047ull},
    {"tests/scripts/variant_strings.t", 0x018a3732c4e886d5ull, 0xa4e2d5ca882fbf68ull},
    {"tests/scripts/vector_objects.t", 0xd75d644567bb7d70ull, 0x8376209f5823302cull},
    {"tests/scripts/video_classes.t", 0x71c37f3652320a0full, 0x0396da229b3f2dc5ull},
    {"tests/scripts/video_source_class.t", 0xdb52a5c79f900098ull, 0x3d98956f006054ceull},
    {"tests/scripts/visobj_group.t", 0xf20b2471bfc76a8cull, 0x06d2b2b45c84d459ull},
    {"tests/scripts/xml_reader.t", 0x4dbf08028efac8b3ull, 0x1cb83cbe8db07c79ull},
};

struct fnv64 {
    uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void *p, size_t n)
    {
        for (size_t i = 0; i < n; i++) h = (h ^ static_cast<const uint8_t *>(p)[i]) * 0x100000001b3ull;
    }
    template <typename T> void value(T v) { bytes(&v, sizeof v); }
};

std::vector<std::string> compiler_messages;
void capture_message(const char *text) { compiler_messages.push_back(text); }

// Numbers a pointer by the order in which it first appears.
uint64_t first_seen(std::map<uint64_t, uint64_t> &seen, uint64_t pointer)
{
    return seen.emplace(pointer, seen.size()).first->second;
}

// The register an instruction's k addresses memory through, or -1 when k is
// not a memory offset. Through r6 a k other than 0 is a property name atom.
int32_t member_base_of(uint8_t op, const opcode_instruction &ins)
{
    switch (op) {
    case OP_LOAD_MEM:
    case OP_ADDR_MEM:
        return ins.b;
    case OP_STORE_MEM:
    case OP_ADD_MEM:
    case OP_SUB_MEM:
    case OP_INC_MEM:
    case OP_DEC_MEM:
    case OP_TWEEN:
    case OP_SET_AT:
        return ins.a;
    default:
        return -1;
    }
}

// Adds a name atom by its text: atom numbers move whenever anyone interns a
// name first (a new class, property or keyword), the names do not.
void hash_atom(fnv64 &h, int32_t atom)
{
    const wstring *text = atom_text(atom);
    std::string utf8 = text ? to_utf8(text) : "(no atom)";
    h.bytes(utf8.data(), utf8.size() + 1);
}

// Adds a class type id by its class name and the flag bits above the id.
void hash_class(fnv64 &h, int32_t type)
{
    h.value(uint32_t(type) & 0xff000000u);
    int32_t name = class_name(type);
    if (name >= 0)
        hash_atom(h, name);
    else
        h.value(type);
}

// Adds the code, instruction by instruction, to the hash.
void hash_code(fnv64 &h, const byte_buffer *code)
{
    std::map<uint64_t, uint64_t> natives, references;
    opcode_instruction ins;
    for (int32_t at = 0, n; at < code->length; at += n) {
        n = opcode_decode(code->data, code->length, at, &ins);
        if (n <= 0) {
            h.value(n);
            return;
        }
        uint64_t imm = ins.imm;
        opcode_format format = opcode_format_of(ins.op);
        if (format == OPF_NATIVE) {
            imm = first_seen(natives, ins.imm);
        } else if (format == OPF_IMM && ins.type == KIND_STRING) {
            std::string text = ins.imm ? to_utf8(reinterpret_cast<const wstring *>(uintptr_t(ins.imm))) : "(null)";
            h.bytes(text.data(), text.size());
            imm = text.size();
        } else if (format == OPF_IMM && (ins.type == KIND_VARIANT || ins.type == KIND_OBJECT)) {
            imm = first_seen(references, ins.imm);
        }
        uint64_t k = uint64_t(uint32_t(ins.k)), class_id = uint64_t(uint32_t(ins.class_id));
        if (ins.op == OP_NEW || (member_base_of(ins.op, ins) == CODEGEN_SELF_REGISTER && ins.k != 0)) {
            hash_atom(h, ins.k);
            k = 0;
        }
        if (ins.op == OP_NEW) {
            hash_class(h, ins.class_id);
            class_id = 0;
        }
        for (uint64_t field : {uint64_t(ins.op), uint64_t(ins.type), uint64_t(ins.a), uint64_t(ins.b), k, class_id,
                               uint64_t(ins.time_reg), imm})
            h.value(field);
    }
}

// Runs in the forked child: compiles the script as the runner does and
// answers the hash of its code and messages.
uint64_t compile_and_hash(const std::filesystem::path &script)
{
    if (chdir(script.parent_path().c_str()) != 0) return 0;
    set_error_message_handler(capture_message);
    wstring_ptr path(wstring_from_utf8(script.filename().c_str()));
    syntax_node *root = compile_file(path.get(), COMPILE_START_FILE);
    fnv64 h;
    if (root) {
        program_set_tree(root);
        byte_buffer *code = buffer_new();
        program_set_code(code);
        bool typed = compile_check_types(root);
        bool generated = typed && compile_generate_code(root, code);
        h.value(typed);
        h.value(generated);
        hash_code(h, code);
    }
    for (const std::string &m : compiler_messages) h.bytes(m.data(), m.size() + 1);
    return h.h;
}

// The hash of the script compiled in a child process; 0 when the child failed.
uint64_t code_hash_of(const std::filesystem::path &script)
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return 0;
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        uint64_t hash = compile_and_hash(script);
        ssize_t written = write(pipe_ends[1], &hash, sizeof hash);
        _exit(written == sizeof hash ? 0 : 1);  // no exit handlers: the parent owns them
    }
    close(pipe_ends[1]);
    uint64_t hash = 0;
    if (child < 0 || read(pipe_ends[0], &hash, sizeof hash) != sizeof hash) hash = 0;
    close(pipe_ends[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? hash : 0;
}

uint64_t source_hash_of(const std::filesystem::path &script)
{
    std::ifstream in(script, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    fnv64 h;
    std::string text = bytes.str();
    h.bytes(text.data(), text.size());
    return h.h;
}

std::vector<std::string> scripts_under(const std::filesystem::path &top)
{
    std::vector<std::string> files;
    for (const char *folder : {"tests/scripts", "bench/scripts"})
        for (const auto &entry : std::filesystem::directory_iterator(top / folder))
            if (entry.path().extension() == ".t") files.push_back(std::string(folder) + "/" + entry.path().filename().string());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(codegen_identity, every_script_emits_its_recorded_code)
{
    const char *top = getenv("TESMOR_SOURCE_DIR");
    if (!top) GTEST_SKIP() << "TESMOR_SOURCE_DIR is not set";
    ASSERT_TRUE(compiler_init());
    register_all_classes();
    program_object *program = program_instance();
    compile_set_global_objects(system_global ? &system_global->header : nullptr, program ? &program->header : nullptr);

    std::map<std::string, const recorded_hash *> recorded;
    for (const recorded_hash &r : codegen_recorded_hashes) recorded[r.file] = &r;
    bool record = getenv("TESMOR_RECORD_CODE_HASHES") != nullptr;
    std::vector<std::string> files = scripts_under(top);
    ASSERT_FALSE(files.empty());
    int compared = 0;
    for (const std::string &file : files) {
        std::filesystem::path script = std::filesystem::path(top) / file;
        uint64_t source = source_hash_of(script), code = code_hash_of(script);
        EXPECT_NE(code, 0u) << file << ": the compiling process failed";
        if (record) printf("    {\"%s\", 0x%016" PRIx64 "ull, 0x%016" PRIx64 "ull},\n", file.c_str(), source, code);
        auto it = recorded.find(file);
        if (it == recorded.end() || it->second->source != source) continue;
        EXPECT_EQ(code, it->second->code) << file << ": the emitted code differs from the recorded code";
        compared++;
    }
    // The table is not stale as a whole: most scripts are still compared.
    EXPECT_GE(compared, int(files.size()) / 2);
}

} // namespace
