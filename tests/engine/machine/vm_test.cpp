// Machine state: the typed stack, string holds, reset, saving around runs
// and the string references of code buffers.
#include "engine/machine/vm.h"

#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

#include "support/vm_asm.h"

namespace
{

class VmState : public testing::Test
{
  protected:
    void SetUp() override { vm_reset(); }
    void TearDown() override { vm_reset(); }
    uint64_t sp() const { return vm_state.registers[VM_R_SP]; }
};

wstring *counted(const char *text, int32_t refs)
{
    wstring *s = wstring_from_utf8(text);
    s->refcount = refs;
    return s;
}

TEST_F(VmState, ResetSetsFixedRegisters)
{
    vm_state.registers[VM_R_PC] = 0xFFFFFFFF12345678ull;
    vm_state.registers[VM_R_SP] = 5;
    vm_reset();
    EXPECT_EQ(vm_pc(), 0u);
    EXPECT_EQ(sp(), vm_stack_top());
    EXPECT_EQ(vm_state.registers[VM_R_FRAME], vm_stack_top());
    EXPECT_EQ(vm_stack_top() - vm_stack_base(), uint64_t(VM_STACK_SIZE));
    EXPECT_EQ(vm_state.registers[VM_R_STATIC1], vm_static_area(1));
    EXPECT_EQ(vm_state.registers[VM_R_STATIC2], vm_static_area(2));
    EXPECT_NE(vm_static_area(1), vm_static_area(2));
    // 32-bit arithmetic on r5 and r7 never carries into the upper half.
    EXPECT_EQ(vm_stack_base() >> 32, vm_stack_top() >> 32);
}

struct push_case {
    const char *name;
    int32_t size;
    std::function<void()> push;
    std::function<bool()> pop_matches;
};

TEST_F(VmState, TypedPushAndPopPerKind)
{
    static wstring text_value;
    static object_header object_value;
    const push_case cases[] = {
        {"int8", 1, [] { vm_push_int8(-5); }, [] { return vm_pop_int8() == -5; }},
        {"int16", 2, [] { vm_push_int16(-30000); }, [] { return vm_pop_int16() == -30000; }},
        {"int32", 4, [] { vm_push_int32(-7); }, [] { return vm_pop_int32() == -7; }},
        {"int64", 8, [] { vm_push_int64(INT64_MIN); }, [] { return vm_pop_int64() == INT64_MIN; }},
        {"uint8", 1, [] { vm_push_uint8(250); }, [] { return vm_pop_uint8() == 250; }},
        {"uint16", 2, [] { vm_push_uint16(65000); }, [] { return vm_pop_uint16() == 65000; }},
        {"uint32", 4, [] { vm_push_uint32(0xDEADBEEF); }, [] { return vm_pop_uint32() == 0xDEADBEEF; }},
        {"uint64", 8, [] { vm_push_uint64(UINT64_MAX); }, [] { return vm_pop_uint64() == UINT64_MAX; }},
        {"real32", 4, [] { vm_push_real32(1.25f); }, [] { return vm_pop_real32() == 1.25f; }},
        {"real64", 8, [] { vm_push_real64(-0.5); }, [] { return vm_pop_real64() == -0.5; }},
        {"string", 8, [] { vm_push_string(&text_value); },
         [] { return vm_pop_string().take() == &text_value; }},
        {"object", 8, [] { vm_push_object(&object_value); }, [] { return vm_pop_object() == &object_value; }},
    };
    for (const push_case &c : cases) {
        uint64_t before = sp();
        c.push();
        EXPECT_EQ(before - sp(), uint64_t(c.size)) << c.name;
        EXPECT_TRUE(c.pop_matches()) << c.name;
        EXPECT_EQ(sp(), before) << c.name;
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK) << c.name;
    }
}

TEST_F(VmState, ValuesArePackedWithoutAlignment)
{
    uint64_t before = sp();
    vm_push_int8(-3);
    vm_push_int64(0x0102030405060708);
    vm_push_real32(2.5f);
    EXPECT_EQ(before - sp(), 13u);
    EXPECT_EQ(vm_pop_real32(), 2.5f);
    EXPECT_EQ(vm_pop_int64(), 0x0102030405060708);
    EXPECT_EQ(vm_pop_int8(), -3);
    EXPECT_EQ(sp(), before);
}

TEST_F(VmState, OverflowAndUnderflowChangeNothing)
{
    EXPECT_EQ(vm_pop_int32(), 0);
    EXPECT_EQ(vm_state.stack_fault, VM_STACK_UNDERFLOW);
    EXPECT_EQ(sp(), vm_stack_top());

    vm_reset();
    for (int32_t i = 0; i < VM_STACK_SIZE / 8; i++) vm_push_uint64(uint64_t(i));
    EXPECT_EQ(sp(), vm_stack_base());
    EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
    vm_push_int8(1);
    EXPECT_EQ(vm_state.stack_fault, VM_STACK_OVERFLOW);
    EXPECT_EQ(sp(), vm_stack_base());
    EXPECT_EQ(vm_pop_uint64(), uint64_t(VM_STACK_SIZE / 8 - 1));

    // A stack pointer moved outside the stack by code is refused too.
    vm_reset();
    vm_state.registers[VM_R_SP] = vm_stack_top() + 8;
    EXPECT_FALSE(vm_push_bytes("12345678", 8));
    vm_state.registers[VM_R_SP] = vm_stack_base() - 8;
    uint64_t v = 1;
    EXPECT_FALSE(vm_pop_bytes(&v, 8));
    EXPECT_EQ(v, 0u);
}

TEST_F(VmState, HoldAndRelease)
{
    vm_release_string(9); // empty slot: nothing
    EXPECT_EQ(vm_state.holds[9], nullptr);

    wstring *s = counted("kept", 1);
    vm_state.registers[9] = uint64_t(uintptr_t(s));
    vm_hold_string(9);
    EXPECT_EQ(vm_state.holds[9], s);
    EXPECT_EQ(s->refcount, 2);
    vm_release_string(9);
    EXPECT_EQ(vm_state.holds[9], nullptr);
    EXPECT_EQ(s->refcount, 1); // still alive for its other holder
    EXPECT_STREQ(wstring_to_utf8(s), "kept");

    // Holding the same string again in the same slot keeps one hold; a new
    // string in the slot drops the old one's reference.
    vm_set_string_register(10, s);
    vm_set_string_register(10, s);
    EXPECT_EQ(s->refcount, 2);
    wstring *other = counted("other", 0);
    vm_set_string_register(10, other);
    EXPECT_EQ(s->refcount, 1);
    EXPECT_EQ(other->refcount, 1);
    vm_state.registers[11] = 0;
    vm_hold_string(11); // a null register holds nothing
    EXPECT_EQ(vm_state.holds[11], nullptr);

    vm_reset(); // releases every hold: `other` is freed here
    EXPECT_EQ(vm_state.holds[10], nullptr);
    vm_string_unref(s);
}

TEST_F(VmState, SaveAndRestoreKeepTheCallersHolds)
{
    wstring *caller = counted("caller", 0);
    vm_set_string_register(12, caller);
    vm_state.registers[40] = 0x1122334455667788ull;
    byte_buffer *code = buffer_new();
    vm_state.code = code;

    vm_saved_state saved;
    vm_save_state(&saved);
    EXPECT_EQ(vm_state.holds[12], nullptr); // the nested run starts with empty slots
    vm_release_string(12);                  // so it cannot drop the caller's reference
    EXPECT_EQ(caller->refcount, 1);
    wstring *nested = counted("nested", 1);
    vm_set_string_register(20, nested);
    vm_state.registers[40] = 1;
    vm_state.code = nullptr;
    vm_state.stack_fault = VM_STACK_OVERFLOW;
    vm_restore_state(&saved);

    EXPECT_EQ(nested->refcount, 1); // the nested hold was released
    EXPECT_EQ(vm_state.holds[12], caller);
    EXPECT_EQ(vm_state.holds[20], nullptr);
    EXPECT_EQ(vm_state.registers[40], 0x1122334455667788ull);
    EXPECT_EQ(vm_state.code, code);
    EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
    vm_string_unref(nested);
    vm_state.code = nullptr;
    buffer_free(code);
}

TEST_F(VmState, StringReferenceCounting)
{
    wstring *s = counted("x", 0);
    vm_string_ref(s);
    vm_string_ref(s);
    EXPECT_EQ(s->refcount, 2);
    vm_string_unref(s);
    EXPECT_EQ(s->refcount, 1);
    vm_string_unref(s); // the last reference frees it (checked by the sanitizers)
    vm_string_ref(nullptr);
    vm_string_unref(nullptr);
}

// A native's string argument: it reads only as a const string, only while
// it is named, and drops the reference the caller's push took when it goes,
// so the caller's string outlives any number of calls.
static_assert(!std::is_convertible_v<vm_string_arg &, wstring *>, "a native cannot free or change it");
static_assert(!std::is_convertible_v<vm_string_arg &&, const wstring *>, "a temporary would dangle");
static_assert(std::is_convertible_v<const vm_string_arg &, const wstring *>);

TEST_F(VmState, PoppedStringArgumentsReleaseTheirReference)
{
    wstring *caller = counted("mine", 1); // the caller's variable
    for (int call = 0; call < 2; call++) {
        vm_string_ref(caller); // the push for the native
        vm_push_string(caller);
        {
            vm_string_arg name = vm_pop_string();
            EXPECT_EQ(name.get(), caller);
            EXPECT_EQ(caller->refcount, 2);
        }
        EXPECT_EQ(caller->refcount, 1) << call;
        EXPECT_EQ(to_utf8(caller), "mine");
    }
    // take() hands the reference on.
    vm_string_ref(caller);
    vm_push_string(caller);
    wstring *kept = vm_pop_string().take();
    EXPECT_EQ(caller->refcount, 2);
    vm_string_unref(kept);
    vm_string_unref(caller);
}

std::string hex(const void *p)
{
    char text[32];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

TEST_F(VmState, CodeBufferOwnsItsStringImmediates)
{
    wstring *first = counted("first", 1); // one reference held elsewhere
    wstring *second = counted("second", 1);
    std::string error;
    byte_buffer *code = vm_asm_buffer("LOAD_IMM string r8, r0, " + hex(first) + "\nPUSH_IMM string r0, r0, " +
                                          hex(second) + "\nEND\n",
                                      &error);
    ASSERT_NE(code, nullptr) << error;
    vm_code_hold_string(first);
    vm_code_hold_string(second);
    EXPECT_EQ(first->refcount, 2);

    int32_t second_at = 12; // LOAD_IMM string is 4 + 8 bytes
    vm_code_truncate(code, second_at);
    EXPECT_EQ(code->length, second_at);
    EXPECT_EQ(code->data[second_at], 0);
    EXPECT_EQ(second->refcount, 1);
    EXPECT_EQ(first->refcount, 2);

    vm_code_free(code);
    EXPECT_EQ(first->refcount, 1);
    vm_string_unref(first);
    vm_string_unref(second);
}

} // namespace
