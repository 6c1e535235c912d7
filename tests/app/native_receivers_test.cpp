// Every registered method whose receiver is an object, called through the
// machine on no object and on a destroyed one: the native never runs, the
// call leaves exactly its results on the stack, all zero, and the strings
// pushed for it are released. The table is the class registry itself.
#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/opcodes.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "render/texture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

uint64_t sp_seen[2];
int32_t sp_seen_count;

void probe_sp()
{
    if (sp_seen_count < 2) sp_seen[sp_seen_count] = vm_state.registers[VM_R_SP];
    sp_seen_count++;
}

std::string method_label(const method_descriptor *m)
{
    std::string cls = m->owner ? wstring_to_utf8(type_name(m->owner->type_id)) : "?";
    return cls + "." + to_utf8(atom_text(m->name));
}

// Every method of every built-in class.
std::vector<const method_descriptor *> all_methods()
{
    std::vector<const method_descriptor *> out;
    for (int32_t id = 1; id <= TYPE_LAST_BUILTIN; id++)
        if (const class_record *c = find_class(id); c && c->type_id == id)
            for (const method_descriptor *m = c->methods; m; m = m->next) out.push_back(m);
    return out;
}

void emit(byte_buffer *code, uint8_t op, uint8_t kind, uint64_t imm)
{
    opcode_instruction ins;
    ins.op = op;
    ins.type = kind;
    ins.imm = imm;
    ASSERT_GT(opcode_append(code, ins), 0);
}

class NativeReceivers : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        testing::internal::CaptureStderr();
        register_all_classes();
        testing::internal::GetCapturedStderr();
        vm_reset();
    }
    // The texture slots the visual objects took.
    static void TearDownTestSuite() { texture_registry_free(); }

    // Runs the method with the receiver and a zero (or, for strings, the
    // given string) for each argument; false when the call did not end as
    // a skipped call must.
    static void call_on(const method_descriptor *m, object_header *receiver, wstring *text,
                        const char *what = nullptr)
    {
        SCOPED_TRACE(method_label(m) + (what ? what : receiver ? " on a destroyed object" : " on null"));
        byte_buffer *code = buffer_new();
        emit(code, OP_CALL_NATIVE, KIND_VOID, uint64_t(reinterpret_cast<uintptr_t>(probe_sp)));
        auto push = [&](type_id t) {
            uint8_t kind = uint8_t(type_kind(t == TYPE_VARIANT ? TYPE_OBJECT : t));
            uint64_t value = kind == KIND_STRING ? uint64_t(reinterpret_cast<uintptr_t>(text)) : 0;
            if (kind == KIND_STRING) vm_code_hold_string(text);
            emit(code, OP_PUSH_IMM, kind, value);
        };
        int32_t extra = 0;
        if (m->param_count < 0) {
            extra = 2;
            for (int32_t i = 0; i < extra; i++) push(m->param_types[0]);
        }
        emit(code, OP_PUSH_IMM, KIND_OBJECT, uint64_t(reinterpret_cast<uintptr_t>(receiver)));
        if (m->param_count < 0) emit(code, OP_PUSH_IMM, KIND_INT32, uint64_t(extra));
        for (int32_t i = 0; i < m->param_count; i++) push(m->param_types[i]);
        emit(code, OP_CALL_NATIVE, KIND_VOID, uint64_t(reinterpret_cast<uintptr_t>(m->native)));
        emit(code, OP_CALL_NATIVE, KIND_VOID, uint64_t(reinterpret_cast<uintptr_t>(probe_sp)));
        emit(code, OP_END, KIND_VOID, 0);

        int32_t refs = text->refcount;
        sp_seen_count = 0;
        vm_run_code(code, 0, nullptr, false);
        EXPECT_EQ(sp_seen_count, 2);
        int32_t result_bytes = 0;
        for (int32_t i = 0; i < m->result_count; i++) result_bytes += type_size(m->result_types[i]);
        EXPECT_EQ(int64_t(sp_seen[0] - sp_seen[1]), result_bytes);
        std::vector<uint8_t> results(size_t(result_bytes), 0xFF);
        if (result_bytes)
            memcpy(results.data(), reinterpret_cast<const void *>(uintptr_t(sp_seen[1])), results.size());
        EXPECT_EQ(results, std::vector<uint8_t>(size_t(result_bytes), 0)) << "results are zero";
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
        vm_code_free(code);
        // Only the code's references went with it; the call kept none.
        int32_t code_refs = 0;
        for (int32_t i = 0; i < (m->param_count < 0 ? 2 : m->param_count); i++)
            code_refs += type_kind(m->param_types[m->param_count < 0 ? 0 : i]) == KIND_STRING;
        EXPECT_EQ(text->refcount, refs - code_refs) << "string arguments released";
    }
};

// No method with an object receiver escapes the check: each native serves
// one argument list, and every parameter has a type of its own width.
TEST_F(NativeReceivers, EveryObjectMethodIsChecked)
{
    std::string unchecked;
    int32_t checked = 0;
    for (const method_descriptor *m : all_methods()) {
        if (!class_is_object_type(m->self_type)) continue;
        if (vm_native_method(m->native))
            checked++;
        else
            unchecked += method_label(m) + "\n";
    }
    EXPECT_EQ(unchecked, "");
    EXPECT_GT(checked, 300);
}

// render_from of no object makes the system object the root again: it
// runs on null, and a destroyed receiver reaches it as null.
TEST_F(NativeReceivers, RenderFromTakesNull)
{
    std::string takers;
    for (const method_descriptor *m : all_methods())
        if (m->takes_null) takers += method_label(m) + "\n";
    EXPECT_EQ(takers, "object.render_from\n");
    object_header *root = object_create(TYPE_OBJECT);
    const method_descriptor *m = find_method(atom_intern_name("render_from"), TYPE_OBJECT);
    ASSERT_NE(m, nullptr);
    for (bool destroyed : {false, true}) {
        object_hold_releases();
        vm_push_object(root);
        vm_call_native(m->native, vm_native_method(m->native));
        EXPECT_EQ(object_render_root(), root);
        object_header *gone = object_create(TYPE_OBJECT);
        if (destroyed) object_destroy(gone);
        vm_push_object(destroyed ? gone : nullptr);
        vm_call_native(m->native, vm_native_method(m->native));
        EXPECT_EQ(object_render_root(), nullptr) << destroyed;
        if (!destroyed) object_destroy(gone);
        object_release_held();
    }
    object_destroy(root);
}

// Numbers, strings, variants and their classes are not object receivers
// (although their classes derive from `object`); arrays and objects are.
TEST_F(NativeReceivers, ObjectTypesAreTheObjectKind)
{
    const type_id values[] = {TYPE_STRING, TYPE_INT32,    TYPE_REAL64, TYPE_VARIANT,
                              TYPE_COLOR,  TYPE_DATETIME, TYPE_BOOL,   TYPE_NONE};
    for (type_id t : values) EXPECT_FALSE(class_is_object_type(t)) << t;
    const type_id objects[] = {TYPE_OBJECT, TYPE_ARRAY, type_make_array(TYPE_INT32, 1), 137};
    for (type_id t : objects) EXPECT_TRUE(class_is_object_type(t)) << t;
}

TEST_F(NativeReceivers, NullAndDestroyedReceiversDoNothing)
{
    wstring *text = wstring_from_utf8("kept");
    text->refcount = 1;
    int32_t calls = 0;
    for (const method_descriptor *m : all_methods()) {
        if (!vm_native_method(m->native) || m->takes_null) continue;
        call_on(m, nullptr, text);
        object_hold_releases();
        object_header *o = object_create(m->self_type);
        if (o && !object_is_kept(o)) {
            object_destroy(o);
            ASSERT_FALSE(object_is_live(o));
            call_on(m, o, text);
        }
        object_release_held();
        calls++;
    }
    EXPECT_EQ(to_utf8(text), "kept");
    EXPECT_EQ(text->refcount, 1);
    EXPECT_GT(calls, 300);
    wstring_free(text);
}

// A live object of another class (one that reached a variable of the
// method's class from a base class variable) is refused the same way, with
// one error line: the native never reads fields the object does not have.
TEST_F(NativeReceivers, ReceiversOfAnotherClassDoNothing)
{
    wstring *text = wstring_from_utf8("kept");
    text->refcount = 1;
    object_header *plain = object_create(TYPE_OBJECT);
    ASSERT_NE(plain, nullptr);
    int32_t calls = 0;
    for (const method_descriptor *m : all_methods()) {
        if (!vm_native_method(m->native) || object_is_a(plain, m->self_type) || type_is_array(m->self_type))
            continue;
        testing::internal::CaptureStderr();
        call_on(m, plain, text, " on an object of another class");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: Runtime type mismatch\n")
            << method_label(m);
        calls++;
    }
    EXPECT_TRUE(object_is_live(plain));
    object_destroy(plain);
    EXPECT_EQ(text->refcount, 1);
    EXPECT_GT(calls, 300);
    wstring_free(text);
}

} // namespace
