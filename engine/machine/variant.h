// The variant class: one value of any basic kind together with that kind.
// The virtual machine evaluates arithmetic, comparison and conversion on
// variants through these operations: both operands are promoted to a common
// kind and the typed operations of the type system do the work.
#pragma once
#include <cstdint>

struct variant_record {
    int32_t kind;     // value kind (3 int32, 4 int64, 7 uint32, 8 uint64, 10 real64, 11 string, ...)
    uint64_t payload; // the value at the width of its kind; strings as wstring references
};

// A zeroed record from the variants' own pool.
variant_record *variant_new();
// The shared record of kind 7 (uint32) and value 0 that stands in for a null
// operand; never to be changed or freed.
const variant_record *variant_default();

// A new record of the kind holding the payload as it is (a string's
// reference is the caller's to give).
variant_record *variant_make(int32_t kind, uint64_t payload);
// True once any record was made or set to name an object.
bool variant_ever_named_object();
// The kind of the record (null reads as the default variant), with its
// payload in *payload.
int32_t variant_read(const variant_record *v, uint64_t *payload);
// A new record for a value of the type read from a field or element: the
// kind of the type (an object's own type id for an object, the declared type
// for a null one), the payload cut to the type's width; a string takes one
// reference; a variant is copied.
variant_record *variant_from_value(int32_t type, uint64_t payload);
// The same into an existing record, whose own string (if any) loses the
// record's reference.
void variant_set_value(variant_record *v, int32_t type, uint64_t payload);

// The common kind of the two operands (null reads as the default variant),
// with both payloads converted to it. A payload converted to string is a new
// wstring owned by the caller; an operand that already is a string gives its
// own pointer. A failed conversion reports "Variant error" and leaves what the
// conversion produced.
int32_t variant_coerce_pair(const variant_record *a, const variant_record *b, uint64_t *payload_a,
                            uint64_t *payload_b);

// -1, 0 or 1 after coercion: kinds 3/4 signed, 7/8 unsigned, 10 real64,
// 11 by wstring_compare; any other common kind reports "Variant error" and
// gives 0.
int variant_compare(const variant_record *a, const variant_record *b);
bool variant_lt(const variant_record *a, const variant_record *b);
bool variant_le(const variant_record *a, const variant_record *b);
bool variant_eq(const variant_record *a, const variant_record *b);
bool variant_ne(const variant_record *a, const variant_record *b);

// New records of the common kind holding a op b; and/or/xor are bitwise. A
// kind the operation refuses (and integer division by zero) reports
// "Variant error" once and leaves the payload zero. A string result is a new
// wstring held by the record (reference count 1).
variant_record *variant_add(const variant_record *a, const variant_record *b);
variant_record *variant_sub(const variant_record *a, const variant_record *b);
variant_record *variant_mul(const variant_record *a, const variant_record *b);
variant_record *variant_div(const variant_record *a, const variant_record *b);
variant_record *variant_mod(const variant_record *a, const variant_record *b);
variant_record *variant_shl(const variant_record *a, const variant_record *b);
variant_record *variant_shr(const variant_record *a, const variant_record *b);
variant_record *variant_and(const variant_record *a, const variant_record *b);
variant_record *variant_or(const variant_record *a, const variant_record *b);
variant_record *variant_xor(const variant_record *a, const variant_record *b);

// New records of a's kind.
variant_record *variant_neg(const variant_record *a);
variant_record *variant_bit_not(const variant_record *a);
// a + 1 for kinds 3 and 7 (32 bits), 4 and 8 (64 bits) and 10 (real64); any
// other kind reports "Variant error" and gives a zero payload of that kind.
variant_record *variant_inc(const variant_record *a);
// a - 1 for the same kinds, as variant_inc.
variant_record *variant_dec(const variant_record *a);

// Registers the class `variant` (type 13, parent object) and makes the
// default record.
void register_variant_class();
