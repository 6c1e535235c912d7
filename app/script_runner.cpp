// tesmor_script_runner FILE: runs a script's top-level code without a window
// or main loop, for the script tests. It does what start-up does for a
// script up to its main loop: the compiler, the class registry, the start
// file compiled with flags 15 from its own folder into the program object,
// the type pass, the code, one vm_run_main. Timed blocks, tweens and events,
// which the main loop drives, do not run here.
//
// Exit code 0 after the run, 255 when the script does not compile (as the
// runtime's -1), 2 for a wrong command line.
//
// tesmor_script_runner --list FILE prints its code, one instruction a line.
//
// tesmor_script_runner --pairs FILE compiles the script without running it
// and prints each pair of instructions that stand next to each other in its
// code, "count OP_A/kind OP_B/kind" (kinds by number), for bench/pairs.
//
// With TESMOR_NO_NATIVE set (to anything) the machine makes no machine code:
// every record runs in the interpreter, for measuring it alone.
#include "app/classes.h"
#include "engine/machine/classes.h"
#include "engine/machine/opcodes.h"
#include "engine/compiler/codegen.h"
#include "engine/compiler/compile.h"
#include "engine/compiler/parser.h"
#include "engine/machine/program.h"
#include "engine/compiler/typepass.h"
#include "engine/machine/vm.h"
#include "engine/machine/vm_native.h"
#include "engine/wstring.h"
#include "host/classes/system_class.h"

#include <unistd.h>

#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace
{

// The adjacent instruction pairs of the code, in code order.
void script_runner_print_pairs(const byte_buffer *code)
{
    std::map<std::string, int64_t> pairs;
    std::string last;
    opcode_instruction ins;
    for (int32_t at = 0, n; at < code->length; at += n) {
        n = opcode_decode(code->data, code->length, at, &ins);
        if (n <= 0) break;
        std::string name = std::string(opcode_name(ins.op)) + "/" + std::to_string(ins.type);
        if (!last.empty()) pairs[last + " " + name]++;
        last = name;
    }
    for (const auto &[pair, count] : pairs) printf("%lld %s\n", static_cast<long long>(count), pair.c_str());
}

// Every instruction of the code, one a line: position, opcode, kind, a, b,
// k and the immediate.
void script_runner_print_list(const byte_buffer *code)
{
    opcode_instruction ins;
    for (int32_t at = 0, n; at < code->length; at += n) {
        n = opcode_decode(code->data, code->length, at, &ins);
        if (n <= 0) break;
        printf("%6d %-14s %2d r%-2d r%-2d k=%d imm=%lld\n", at, opcode_name(ins.op), ins.type, ins.a, ins.b,
               ins.k, static_cast<long long>(ins.imm));
    }
}

} // namespace

int main(int argc, char **argv)
{
    bool pairs = argc == 3 && strcmp(argv[1], "--pairs") == 0;
    bool list = argc == 3 && strcmp(argv[1], "--list") == 0;
    if ((argc != 2 && !pairs && !list) || !argv[argc - 1][0]) {
        fprintf(stderr, "usage: tesmor_script_runner [--pairs | --list] FILE\n");
        return 2;
    }
    // As at start-up, a path with a folder makes that folder current.
    std::string start = argv[argc - 1];
    size_t slash = start.rfind('/');
    if (slash != std::string::npos) {
        std::string folder = slash == 0 ? "/" : start.substr(0, slash);
        if (chdir(folder.c_str()) != 0) {
            fprintf(stderr, "tesmor_script_runner: cannot enter %s\n", folder.c_str());
            return 2;
        }
        start = start.substr(slash + 1);
    }

    if (getenv("TESMOR_NO_NATIVE")) vm_native_enabled = false;
    if (!compiler_init()) return 1;
    register_all_classes();
    program_object *program = program_instance();
    compile_set_global_objects(system_global ? &system_global->header : nullptr,
                               program ? &program->header : nullptr);

    wstring *path = wstring_from_utf8(start.c_str());
    syntax_node *root = compile_file(path, COMPILE_START_FILE);
    wstring_free(path);
    if (!root) return 255;
    program_set_tree(root);
    byte_buffer *code = buffer_new();
    program_set_code(code);
    bool ok = compile_check_types(root) && compile_generate_code(root, code);
    if (ok && pairs) {
        script_runner_print_pairs(code);
    } else if (ok && list) {
        script_runner_print_list(code);
    } else if (ok) {
        vm_set_clock(0);
        vm_run_main(code);
    }
    // Nodes the parser parked after failed run-time compiles are kept while
    // the program runs; the run is over now.
    parser_free_tree(nullptr);
    return ok ? 0 : 255;
}
