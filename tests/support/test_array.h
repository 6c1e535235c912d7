// A new ARRAY of an element type for the machine's tests, freed at the end
// of the scope (the array class is registered at first use).
#pragma once
#include "engine/machine/array.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"

#include <gtest/gtest.h>

#include <cstdint>

struct test_array {
    array_object *a;
    test_array(int32_t element, int32_t dims)
    {
        static const bool registered = (find_class(TYPE_ARRAY) || (register_array_class(), true));
        (void) registered;
        a = array_new(element, dims);
        EXPECT_NE(a, nullptr);
    }
    ~test_array() { object_free(&a->header); }
    test_array(const test_array &) = delete;
    test_array &operator=(const test_array &) = delete;
    uint64_t reg() const { return uint64_t(uintptr_t(a)); }
};
