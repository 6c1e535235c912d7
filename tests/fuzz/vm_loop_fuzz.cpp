// libFuzzer target over the machine code made for loops and methods: the
// bytes choose a body among the instructions it takes, and the body in a
// loop and in a recursive method, run as machine code, must leave at every
// pump, in what it logs and where it ends what its decoded steps leave.
#include "engine/machine/vm.h"

#include <cstddef>
#include <cstdint>

#include "support/vm_loops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte chooses how many of the values are reals.
    size_t at = size ? 1 : 0;
    std::string body =
        vm_loop_body([&] { return at < size ? uint32_t(data[at++]) : 0u; }, size ? data[0] % 5 : 1);
    vm_hooks = vm_hook_table{};
    vm_reset();
    // The body in a loop, and in a method calling itself.
    for (int32_t method = 0; method < 2; method++) {
        vm_loop_runs runs;
        std::string error;
        bool ran = method ? vm_code_run_both(vm_method_program(body), 0, &runs, &error)
                          : vm_loop_run_both(body, 0, &runs, &error);
        if (!ran) __builtin_trap(); // the body is always code
        if (runs.states[0] != runs.states[1] || runs.logged[0] != runs.logged[1]) __builtin_trap();
    }
    return 0;
}
