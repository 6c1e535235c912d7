// Native methods called as the machine calls them: self, then each argument
// pushed by its type (a float as real32, an int32, an object or any record
// that starts with an object header, a text as a new string the method
// owns).
#pragma once
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <vector>

inline void native_push(float v)
{
    vm_push_real32(v);
}
inline void native_push(int32_t v)
{
    vm_push_int32(v);
}
inline void native_push(object_header *v)
{
    vm_push_object(v);
}
template <typename T>
requires std::is_same_v<decltype(T::header), object_header>
inline void native_push(T *v)
{
    vm_push_object(v ? &v->header : nullptr);
}
inline void native_push(const char *text)
{
    wstring *s = wstring_from_utf8(text);
    s->refcount = 1;
    vm_push_string(s);
}

// A native's string result as the machine's popping code takes it: the
// register's hold is a reference of its own (a native pushes a string with
// only the references others keep). The caller drops it with vm_string_unref.
inline wstring *native_pop_string_result()
{
    wstring *s = vm_pop_string().take();
    vm_string_ref(s);
    return s;
}

// The method of self's class by name; a missing one fails the test.
template <typename... A>
void native_call(object_header *self, const char *method, A... args)
{
    method_descriptor *m = find_method(atom_intern_name(method), self->type_id);
    ASSERT_NE(m, nullptr) << method;
    vm_push_object(self);
    (native_push(args), ...);
    m->native();
}

// A method whose arguments are all reals, by name: a method of any number of
// values gets them last first, then self and their count.
inline void native_call_reals(object_header *self, const char *method, const std::vector<float> &args = {})
{
    method_descriptor *m = find_method(atom_intern_name(method), self->type_id);
    ASSERT_NE(m, nullptr) << method;
    if (m->param_count < 0) {
        for (auto it = args.rbegin(); it != args.rend(); ++it) vm_push_real32(*it);
        vm_push_object(self);
        vm_push_int32(int32_t(args.size()));
    } else {
        vm_push_object(self);
        for (float a : args) vm_push_real32(a);
    }
    m->native();
}
