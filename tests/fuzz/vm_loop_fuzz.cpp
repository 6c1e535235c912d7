// libFuzzer target over the machine code made for loops: the bytes choose a
// loop body among the instructions it takes, and the loop, run as machine
// code, must leave at every pump, in what it logs and where it ends what
// its decoded steps leave.
#include "engine/machine/vm.h"

#include <cstddef>
#include <cstdint>

#include "support/vm_loops.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t at = 0;
    std::string body = vm_loop_body([&] { return at < size ? uint32_t(data[at++]) : 0u; });
    vm_hooks = vm_hook_table{};
    vm_reset();
    vm_loop_runs runs;
    std::string error;
    if (!vm_loop_run_both(body, 0, &runs, &error)) __builtin_trap(); // the body is always code
    if (runs.states[0] != runs.states[1] || runs.logged[0] != runs.logged[1]) __builtin_trap();
    return 0;
}
