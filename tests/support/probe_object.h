// The record of the tests' built-in class `probe`: one field of every value
// kind, which each test registers as the properties it needs, and a free
// built-in class id to register it under.
#pragma once
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/types.h"

#include <cstdint>

struct array_object;

struct probe_object {
    object_header header;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    float r32;
    double r64;
    uint8_t flag;
    uint32_t tint;
    int64_t when;
    wstring *text;
    wstring *filename;
    wstring *password;
    object_header *link;
    array_object *items;
};

// The highest built-in class id at or below `top` that no class has, -1
// when none above 100 is free.
inline int32_t probe_free_builtin_id(int32_t top = 176)
{
    for (int32_t id = top; id > 100; id--)
        if (id != TYPE_UNKNOWN && !find_class(id)) return id;
    return -1;
}
