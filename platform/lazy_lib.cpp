// Loading of the library groups and the resolver every entry calls first.
#include "platform/lazy_lib.h"

#include "platform/os.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{

std::mutex lazy_lock;

void lazy_log(const char *text)
{
    os_debug_write(text, strlen(text));
}

// Under lazy_lock.
bool lazy_load_locked(lazy_library *lib)
{
    if (lib->state != 0) return lib->state > 0;
    int n = 0;
    for (const char *const *name = lib->sonames; *name; name++, n++) {
        // The libraries stay loaded for the rest of the run: their functions
        // sit in the slots.
        // Global: a later library of the group may use an earlier one's
        // symbols without naming it as needed (the Theora encoder does).
        void *h = dlopen(*name, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
        if (!h) {
            char line[512];
            const char *why = dlerror();
            snprintf(line, sizeof line, "warn: Unable to load %s (%s).\n", lib->label, why ? why : *name);
            lazy_log(line);
            lib->state = -1;
            return false;
        }
        lib->handles[n] = h;
    }
    lib->state = 1;
    return true;
}

void *lazy_find(const lazy_library *lib, const char *name)
{
    for (int i = 0; i < int(sizeof lib->handles / sizeof lib->handles[0]) && lib->handles[i]; i++)
        if (void *at = dlsym(lib->handles[i], name)) return at;
    return nullptr;
}

} // namespace

bool lazy_library_load(lazy_library *lib)
{
    std::lock_guard<std::mutex> hold(lazy_lock);
    return lazy_load_locked(lib);
}

namespace
{

std::string lazy_read_loader_cache()
{
    std::string data;
    FILE *f = fopen("/etc/ld.so.cache", "rb");
    if (!f) return data;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && data.size() < (size_t(64) << 20)) data.append(buf, n);
    fclose(f);
    return data;
}

// The loader's cache (/etc/ld.so.cache) names every library it knows; a
// library name is found in it as a NUL-terminated string. It is read once.
bool lazy_in_loader_cache(const char *soname)
{
    static const std::string data = lazy_read_loader_cache();
    std::string key = std::string(soname) + '\0';
    for (size_t at = data.find(key); at != std::string::npos; at = data.find(key, at + 1))
        if (at == 0 || data[at - 1] == '\0' || data[at - 1] == '/') return true;
    return false;
}

bool lazy_in_folder(const std::string &folder, const char *soname)
{
    if (folder.empty()) return false;
    std::string path = folder + "/" + soname;
    return access(path.c_str(), R_OK) == 0;
}

// The checks that read no library file come first: asking the loader
// whether a library is loaded opens the file.
bool lazy_soname_findable(const char *soname)
{
    if (lazy_in_loader_cache(soname)) return true;
    if (const char *paths = getenv("LD_LIBRARY_PATH")) {
        std::string all(paths);
        size_t from = 0;
        for (;;) {
            size_t colon = all.find(':', from);
            if (lazy_in_folder(
                    all.substr(from, colon == std::string::npos ? std::string::npos : colon - from), soname))
                return true;
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
    }
#if defined(__aarch64__)
#define LAZY_MULTIARCH "aarch64-linux-gnu"
#else
#define LAZY_MULTIARCH "x86_64-linux-gnu"
#endif
    static const char *const folders[] = {
        "/lib/" LAZY_MULTIARCH, "/usr/lib/" LAZY_MULTIARCH, "/lib64", "/usr/lib64", "/lib", "/usr/lib"};
    for (const char *folder : folders)
        if (lazy_in_folder(folder, soname)) return true;
    if (void *h = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD)) {
        dlclose(h);
        return true;
    }
    return false;
}

} // namespace

bool lazy_library_findable(const lazy_library *lib)
{
    {
        std::lock_guard<std::mutex> hold(lazy_lock);
        if (lib->state != 0) return lib->state > 0;
    }
    for (const char *const *name = lib->sonames; *name; name++)
        if (!lazy_soname_findable(*name)) return false;
    return true;
}

void *lazy_library_symbol(lazy_library *lib, const char *name)
{
    std::lock_guard<std::mutex> hold(lazy_lock);
    return lazy_load_locked(lib) ? lazy_find(lib, name) : nullptr;
}

#if defined(__SANITIZE_ADDRESS__)
#define LAZY_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LAZY_LEAK_CHECK 1
#endif
#endif
#ifdef LAZY_LEAK_CHECK
// Under the leak check: libraries loaded at first use keep allocations of
// their own for the whole run (Mesa's driver, fontconfig's configuration),
// which the check tells apart by their module (it stays mapped: the groups
// are never unloaded).
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:_dri.so\nleak:libfontconfig.so\n";
}
// The debug channel is the program's output: no list of what was kept.
extern "C" const char *__lsan_default_options()
{
    return "print_suppressions=0";
}
#endif

// One entry's slot, laid out by the entry's assembly: the target it jumps
// to (its resolver until the first call), its name and its group.
struct lazy_slot {
    void *target;
    const char *name;
    lazy_library *lib;
};

// Called by lazy_entry_resolve with the slot of the entry that ran first:
// the function's address, stored in the slot for every later call.
extern "C" __attribute__((visibility("hidden"))) void *lazy_entry_target(lazy_slot *slot)
{
    std::lock_guard<std::mutex> hold(lazy_lock);
    void *at = lazy_load_locked(slot->lib) ? lazy_find(slot->lib, slot->name) : nullptr;
    if (!at) {
        char line[512];
        snprintf(line, sizeof line, "err: Cannot call %s from %s; ending.\n", slot->name, slot->lib->label);
        lazy_log(line);
        abort();
    }
    __atomic_store_n(&slot->target, at, __ATOMIC_RELEASE);
    return at;
}

// The shared first-call path of every entry: the entry passes its slot in
// a scratch register (r11, x9). Saves the argument registers, asks
// lazy_entry_target for the function and jumps to it with the arguments as
// they came (the stack too), so the function returns straight to the caller.
#if defined(__x86_64__)
// Integer, vector and al, which a variadic call counts vectors in.
asm(R"(
    .text
    .globl lazy_entry_resolve
    .hidden lazy_entry_resolve
    .type lazy_entry_resolve, @function
    .p2align 4
lazy_entry_resolve:
    .cfi_startproc
    push %rdi
    push %rsi
    push %rdx
    push %rcx
    push %r8
    push %r9
    push %rax
    sub $128, %rsp
    .cfi_adjust_cfa_offset 184
    movdqu %xmm0, 0(%rsp)
    movdqu %xmm1, 16(%rsp)
    movdqu %xmm2, 32(%rsp)
    movdqu %xmm3, 48(%rsp)
    movdqu %xmm4, 64(%rsp)
    movdqu %xmm5, 80(%rsp)
    movdqu %xmm6, 96(%rsp)
    movdqu %xmm7, 112(%rsp)
    mov %r11, %rdi
    call lazy_entry_target
    mov %rax, %r11
    movdqu 0(%rsp), %xmm0
    movdqu 16(%rsp), %xmm1
    movdqu 32(%rsp), %xmm2
    movdqu 48(%rsp), %xmm3
    movdqu 64(%rsp), %xmm4
    movdqu 80(%rsp), %xmm5
    movdqu 96(%rsp), %xmm6
    movdqu 112(%rsp), %xmm7
    add $128, %rsp
    pop %rax
    pop %r9
    pop %r8
    pop %rcx
    pop %rdx
    pop %rsi
    pop %rdi
    .cfi_adjust_cfa_offset -184
    jmp *%r11
    .cfi_endproc
    .size lazy_entry_resolve, .-lazy_entry_resolve
)");
#elif defined(__aarch64__)
// x0-x7, x8 (where a large result goes) and the whole of v0-v7.
asm(R"(
    .text
    .globl lazy_entry_resolve
    .hidden lazy_entry_resolve
    .type lazy_entry_resolve, %function
    .p2align 4
lazy_entry_resolve:
    .cfi_startproc
    stp x29, x30, [sp, #-224]!
    .cfi_def_cfa_offset 224
    .cfi_offset 29, -224
    .cfi_offset 30, -216
    mov x29, sp
    stp x0, x1, [sp, #16]
    stp x2, x3, [sp, #32]
    stp x4, x5, [sp, #48]
    stp x6, x7, [sp, #64]
    str x8, [sp, #80]
    stp q0, q1, [sp, #96]
    stp q2, q3, [sp, #128]
    stp q4, q5, [sp, #160]
    stp q6, q7, [sp, #192]
    mov x0, x9
    bl lazy_entry_target
    mov x9, x0
    ldp q6, q7, [sp, #192]
    ldp q4, q5, [sp, #160]
    ldp q2, q3, [sp, #128]
    ldp q0, q1, [sp, #96]
    ldr x8, [sp, #80]
    ldp x6, x7, [sp, #64]
    ldp x4, x5, [sp, #48]
    ldp x2, x3, [sp, #32]
    ldp x0, x1, [sp, #16]
    ldp x29, x30, [sp], #224
    .cfi_restore 29
    .cfi_restore 30
    .cfi_def_cfa_offset 0
    br x9
    .cfi_endproc
    .size lazy_entry_resolve, .-lazy_entry_resolve
)");
#else
#error "the lazy library resolver is written for x86-64 and AArch64 only"
#endif
