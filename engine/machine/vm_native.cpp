// Machine code for hot loops and methods: the plan common to the back ends
// (where a loop's pass or a method's stretch begins and how many steps it
// needs, which registers the code writes) and the choice of the back end
// for this machine, x86-64 (vm_native_x64.cpp) or AArch64
// (vm_native_a64.cpp), both written through asmjit; its runtime holds the
// code's executable memory. On other machines nothing is compiled and the
// code runs as records.
#include "engine/machine/vm_native.h"

#include "engine/machine/vm_native_emit.h"

#include <new>
#include <vector>

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#define VM_NATIVE_HOST 1
#endif

int64_t vm_native_compiled = 0;
int64_t vm_native_runs = 0;
bool vm_native_enabled = true;

#ifdef VM_NATIVE_HOST
namespace
{

// The executable memory of every loop's code (made at first use, kept for
// the process).
asmjit::JitRuntime &vm_native_runtime()
{
    static asmjit::JitRuntime *runtime = new asmjit::JitRuntime();
    return *runtime;
}

// The first error of an emitter (an operand the instruction does not
// take, an immediate it cannot encode): code with one is not used.
struct vm_native_errors : asmjit::ErrorHandler {
    asmjit::Error first = asmjit::kErrorOk;
    void handleError(asmjit::Error error, const char *, asmjit::BaseEmitter *) override
    {
        if (first == asmjit::kErrorOk) first = error;
    }
};

} // namespace

vm_native_loop *vm_native_compile(const vm_native_ins *ins, int32_t count, bool routine,
                                  const vm_native_site &site, int64_t last_pc)
{
    if (!vm_native_enabled || count < 2) return nullptr;
    const uint8_t end = ins[count - 1].op;
    if (!routine &&
        ((end != VM_NO_JUMP && end != VM_NO_BEQ && end != VM_NO_BNE) || ins[count - 1].target != 0))
        return nullptr;
    vm_native_plan plan;
    plan.ins = ins;
    plan.count = count;
    plan.routine = routine;
    plan.site = &site;
    plan.stretches = routine;
    plan.falls_out = routine || end != VM_NO_JUMP;
    // A loop calling methods: their code takes down the budget, so each
    // stretch (after a call too) tests it for itself.
    bool calls = false, strings = false;
    for (int32_t i = 0; i < count; i++) calls = calls || ins[i].op == VM_NO_CALL;
    if (calls) plan.stretches = true;
    for (int32_t i = 0; i < count; i++) {
        if (ins[i].op != VM_NO_STRING) continue;
        if (!site.release || !site.holds || !ins[i].call) return nullptr;
        strings = true;
        if (ins[i].holds) plan.string_holds |= uint64_t(1) << (ins[i].a & 63);
    }
    uint64_t writes = 0;
    for (int32_t i = 0; i < count; i++)
        if (vm_native_writes_a(ins[i].op)) writes |= uint64_t(1) << (ins[i].a & 63);
    // A method, or a loop calling methods, holding strings: its callees
    // may leave strings held in any register, so every register it writes
    // drops its hold first (and its calls are made only while no register
    // holds one).
    plan.drops_all = strings && (routine || calls);
    if (plan.drops_all) plan.string_holds |= writes;
    // (registers whose writes drop their holds may hold strings at entry;
    // a callee may write any register, unless calls wait for none held)
    const uint64_t own = writes;
    writes &= ~plan.string_holds;
    if (calls && !plan.drops_all) writes = ~uint64_t(0);
    // (without strings a method's code writes every register without
    // dropping holds: none may hold a string after a native)
    plan.unheld = plan.drops_all ? own & ~plan.string_holds : routine ? ~uint64_t(0) : writes;
    plan.entered.assign(size_t(count) + 1, 0);
    plan.entered[0] = 1;
    for (int32_t i = 0; i < count; i++) {
        uint8_t op = ins[i].op;
        if ((op == VM_NO_BEQ || op == VM_NO_BNE || op == VM_NO_JUMP) && ins[i].target >= 0) {
            plan.entered[size_t(ins[i].target)] = 1;
            // (a branch back inside the loop: a loop in it)
            if (ins[i].target > 0 && ins[i].target <= i) plan.stretches = true;
        }
        if (op == VM_NO_CALL) plan.entered[size_t(i) + 1] = 1;
    }
    // Long stretches (and passes) are cut into pieces of at most
    // VM_NATIVE_PIECE instructions, each testing the steps for itself: near
    // a pump, what the steps left no longer cover runs as records, and that
    // stays short. (Never at a NOP, which may stand for a member of a group
    // its head ran.)
    constexpr int32_t VM_NATIVE_PIECE = 16;
    for (int32_t i = 0, run = 0; i < count; i++) {
        if (plan.entered[size_t(i)] || ++run < VM_NATIVE_PIECE || ins[i].op == VM_NO_NOP) {
            if (plan.entered[size_t(i)]) run = 0;
            continue;
        }
        plan.entered[size_t(i)] = 1;
        plan.stretches = true;
        run = 0;
    }
    // A loop's pass, or a stretch, only with the steps for all of it: a
    // stretch runs each of its instructions at most once before it reaches
    // the first of another (a pass of a loop without loops in it likewise).
    plan.steps.assign(size_t(count), 0);
    for (int32_t i = 0; i < count; i++) {
        if (i != 0 && !(plan.stretches && plan.entered[size_t(i)])) continue;
        int32_t n = i + 1;
        if (plan.stretches)
            while (n < count && !plan.entered[size_t(n)]) n++;
        else
            n = count;
        plan.steps[size_t(i)] = n - i;
    }

    asmjit::JitRuntime &runtime = vm_native_runtime();
    asmjit::CodeHolder code;
    if (code.init(runtime.environment()) != asmjit::kErrorOk) return nullptr;
    vm_native_errors errors;
    code.setErrorHandler(&errors);
    asmjit::Label inner;
    std::vector<asmjit::Label> at;
#if defined(__x86_64__)
    bool made = vm_native_emit_x64(code, plan, &inner, &at);
#else
    bool made = vm_native_emit_a64(code, plan, &inner, &at);
#endif
    if (!made || errors.first != asmjit::kErrorOk) return nullptr;
    void *entry = nullptr;
    if (runtime.add(&entry, &code) != asmjit::kErrorOk) return nullptr;
    auto *loop = new (std::nothrow) vm_native_loop;
    if (!loop) {
        runtime.release(entry);
        return nullptr;
    }
    loop->code = entry;
    loop->inner = static_cast<uint8_t *>(entry) + code.labelOffsetFromBase(inner);
    loop->code_bytes = code.codeSize();
    loop->routine = routine;
    loop->last_pc = last_pc;
    loop->writes = writes;
    // A method's places after its calls, each sharing its code (no call
    // enters there: not a routine).
    vm_native_loop *last = loop;
    for (int32_t i = count - 1; i > 0; i--) {
        if (!vm_native_resumes_at(plan, i)) continue;
        auto *resume = new (std::nothrow) vm_native_loop;
        if (!resume) break;
        *resume = *loop;
        resume->routine = false;
        resume->code_bytes = 0; // (the method's: released with it)
        resume->inner = static_cast<uint8_t *>(entry) + code.labelOffsetFromBase(at[size_t(i)]);
        resume->resumed_at = i;
        resume->next = last->next;
        last->next = resume;
    }
    vm_native_compiled++;
    return loop;
}

void vm_native_free(vm_native_loop *list)
{
    while (list) {
        vm_native_loop *next = list->next;
        if (list->resumed_at < 0) vm_native_runtime().release(list->code);
        delete list;
        list = next;
    }
}

const void *vm_native_run(const vm_native_loop *loop, uint64_t *registers, vm_native_context *context)
{
    using entry = const void *(*) (uint64_t *, vm_native_context *);
    vm_native_runs++;
    return reinterpret_cast<entry>(loop->code)(registers, context);
}

#else

vm_native_loop *vm_native_compile(const vm_native_ins *, int32_t, bool, const vm_native_site &, int64_t)
{
    return nullptr;
}

void vm_native_free(vm_native_loop *list)
{
    while (list) {
        vm_native_loop *next = list->next;
        delete list;
        list = next;
    }
}

const void *vm_native_run(const vm_native_loop *, uint64_t *, vm_native_context *)
{
    return nullptr;
}

#endif
