// Type ids of script values, their storage kinds and sizes, promotion and
// conversion between kinds, and the typed operations on 64-bit payloads that
// constant folding and the variant class apply.
//
// A payload is 64 bits: an integer of a smaller kind sits in its low bits, a
// real32 as its 32 bits, a real64 as its 64 bits, a string as a wstring
// pointer. Every operation writes only the width of its result kind at the
// start of the slot (1, 2, 4 or 8 bytes; references 8), so the upper bytes of
// a slot are left as they were and a narrower field can be the destination of
// convert_value.
#pragma once
#include "engine/wstring.h"

#include <cstdint>

using type_id = int32_t;

// Built-in type ids.
enum : int32_t {
    TYPE_NONE = 0,
    TYPE_INT8 = 1,
    TYPE_INT16 = 2,
    TYPE_INT32 = 3, // also written int
    TYPE_INT64 = 4,
    TYPE_UINT8 = 5,
    TYPE_UINT16 = 6,
    TYPE_UINT32 = 7, // also written uint
    TYPE_UINT64 = 8,
    TYPE_REAL32 = 9, // also written real
    TYPE_REAL64 = 10,
    TYPE_STRING = 11,
    TYPE_ARRAY = 12,
    TYPE_VARIANT = 13,
    TYPE_OBJECT = 14,
    TYPE_BOOL = 45,
    TYPE_COLOR = 47,      // 0xRRGGBBAA word
    TYPE_INT64_BARE = 48, // a 64-bit integer type without a class
    TYPE_DATETIME = 51,
    TYPE_UNKNOWN = 164, // not yet known to the compiler
    TYPE_LAST_BUILTIN = 177,
    TYPE_FIRST_SCRIPT = 178,
};

// Array type ids: bits 24..30 the dimension count, bits 0..23 the element type.
enum : int32_t {
    TYPE_DIMS_SHIFT = 24,
    TYPE_DIMS_MASK = 0x7F000000,
    TYPE_ELEMENT_MASK = 0x00FFFFFF,
};

inline type_id type_make_array(type_id element, int32_t dims)
{
    return static_cast<type_id>((static_cast<uint32_t>(dims) << TYPE_DIMS_SHIFT) & TYPE_DIMS_MASK) |
           (element & TYPE_ELEMENT_MASK);
}

// Value kinds: the type codes of the virtual machine's instructions and of
// the native stack. Kind 12 does not occur.
enum : int32_t {
    KIND_VOID = 0,
    KIND_INT8 = 1,
    KIND_INT16 = 2,
    KIND_INT32 = 3,
    KIND_INT64 = 4,
    KIND_UINT8 = 5,
    KIND_UINT16 = 6,
    KIND_UINT32 = 7,
    KIND_UINT64 = 8,
    KIND_REAL32 = 9,
    KIND_REAL64 = 10,
    KIND_STRING = 11,
    KIND_VARIANT = 13,
    KIND_OBJECT = 14,
};

// What the type system asks the class registry. The registry fills these
// when it starts; while they are unset no class has a parent and no class is
// a named array type.
struct type_class_hooks {
    // Type id of the parent of the class with this id (low 24 bits), or -1
    // when the class is unknown or a root.
    type_id (*parent_of)(type_id type);
    // True, with the element type and dimension count, when the class of the
    // id (low 24 bits) is a named array type.
    bool (*named_array)(type_id type, type_id *element, int32_t *dims);
};
void type_set_class_hooks(const type_class_hooks *hooks);

// The kind of a type: ids below 0 and array types give 14 (inline: every
// element access and store asks it).
inline int32_t type_kind(type_id type)
{
    if (type < 0 || (type & TYPE_DIMS_MASK) != 0) return KIND_OBJECT;
    switch (type) {
        case TYPE_NONE:
        case TYPE_UNKNOWN: return KIND_VOID;
        case TYPE_ARRAY: return KIND_OBJECT;
        case TYPE_BOOL: return KIND_UINT8;
        case TYPE_COLOR: return KIND_UINT32;
        case TYPE_INT64_BARE:
        case TYPE_DATETIME: return KIND_INT64;
        default: return type <= TYPE_OBJECT ? type : KIND_OBJECT;
    }
}

int32_t type_size(type_id type);         // references and arrays: 8
bool type_is_script_class(type_id type); // low 24 bits above 177
bool type_is_object_kind(type_id type);  // kind of the low 24 bits is 14
// The id itself for a built-in id (low 24 bits at most 177); otherwise the
// first ancestor class whose id is at most 177, or TYPE_NONE when none is.
type_id base_builtin_type(type_id type);
bool type_is_array(type_id type);
int32_t array_type_dims(type_id type);
type_id array_type_element(type_id type);
// The type with one dimension fewer; TYPE_NONE for a type that is no array.
type_id array_type_inner(type_id type);

// The common kind of a binary operation on two kinds (0 when none).
int32_t promote_types(int32_t kind_a, int32_t kind_b);

// Converts the payload of source_kind to dest_kind into *dest. False when the
// pair is not convertible (variants, objects and kinds 0 and 12 as either side
// unless the kinds are equal; kinds outside 0..14 always). A conversion to
// string makes a new wstring owned by the caller; string to string copies the
// pointer.
bool convert_value(uint64_t *dest, int32_t dest_kind, uint64_t payload, int32_t source_kind);

// Typed binary operations: true with the result (same kind) in *result; false
// for a kind the operation does not take, for integer division or remainder
// by zero and for the division of the most negative value by -1. For strings
// op_add makes a new wstring (owned by the caller) and changes neither operand.
bool op_add(uint64_t *result, uint64_t left, uint64_t right, int32_t kind);
bool op_sub(uint64_t *result, uint64_t left, uint64_t right, int32_t kind);
bool op_mul(uint64_t *result, uint64_t left, uint64_t right, int32_t kind);
bool op_div(uint64_t *result, uint64_t left, uint64_t right, int32_t kind);
bool op_mod(uint64_t *result, uint64_t left, uint64_t right, int32_t kind);
bool op_shl(uint64_t *result, uint64_t left, uint64_t right, int32_t kind);
bool op_shr(uint64_t *result, uint64_t left, uint64_t right, int32_t kind);
bool op_bit_and(uint64_t *result, uint64_t left, uint64_t right, int32_t kind);
bool op_bit_or(uint64_t *result, uint64_t left, uint64_t right, int32_t kind);
bool op_bit_xor(uint64_t *result, uint64_t left, uint64_t right, int32_t kind);

// Comparisons and logical operations: true with 0 or 1 in the low 32 bits of
// *result and KIND_UINT32 in *result_kind.
bool op_lt(uint64_t *result, int32_t *result_kind, uint64_t left, uint64_t right, int32_t kind);
bool op_le(uint64_t *result, int32_t *result_kind, uint64_t left, uint64_t right, int32_t kind);
bool op_eq(uint64_t *result, int32_t *result_kind, uint64_t left, uint64_t right, int32_t kind);
bool op_ne(uint64_t *result, int32_t *result_kind, uint64_t left, uint64_t right, int32_t kind);
bool op_logical_and(uint64_t *result, int32_t *result_kind, uint64_t left, uint64_t right, int32_t kind);
bool op_logical_or(uint64_t *result, int32_t *result_kind, uint64_t left, uint64_t right, int32_t kind);
bool op_logical_xor(uint64_t *result, int32_t *result_kind, uint64_t left, uint64_t right, int32_t kind);

// Unary operations.
bool op_neg(uint64_t *result, uint64_t operand, int32_t kind);
bool op_bit_not(uint64_t *result, uint64_t operand, int32_t kind);
bool op_logical_not(uint64_t *result, int32_t *result_kind, uint64_t operand, int32_t kind);

// The number routines behind convert_value, for other readers of script text.
// Integers: leading white space, optional sign, decimal digits up to the first
// other character; 0 when there are none; out-of-range values saturate.
// Reals: leading white space, optional sign, digits with an optional '.' and
// exponent, correctly rounded; no hex, no inf or nan, no locale; 0 when the
// text does not start a number; overflow gives an infinity. A null text is 0.
int64_t type_parse_int64(const wstring *text);
int32_t type_parse_int32(const wstring *text);
double type_parse_real(const wstring *text);
// Same, on n UTF-16 units; *used (when not null) gets the units consumed
// (0 when no number starts the text).
double type_parse_real_units(const char16_t *text, int32_t n, int32_t *used);

// Real to integer truncation towards zero, as x86's cvttsd2si gives: NaN and
// values out of range give the most negative value of the width.
int64_t type_real_to_int64(double value);
int32_t type_real_to_int32(double value);
