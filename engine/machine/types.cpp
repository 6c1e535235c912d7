/*
 * Classifies script type ids and runs conversions, arithmetic, comparisons and logic on 64-bit
 * payloads tagged with a kind. Binary operations expect both operands at one kind already:
 * promote_types picks it, convert_value brings each side there, and the op_ function then works on
 * the pair. Since promotion never yields real32 or an integer under 32 bits, the operations refuse
 * those kinds. Failure is a false return that leaves the destination slot untouched. Questions
 * about classes go through class_hooks, the only state kept here, so parent chains and named
 * arrays resolve only once it has been set.
 */
#include "engine/machine/types.h"

#include "engine/machine/real_nan.h"

#include <bit>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace
{

// Static storage leaves both pointers null at first, which is why chain_parent and named_array
// test the pointer before calling through it.
type_class_hooks class_hooks;

// Parent chains come from script classes: a bound keeps a broken chain
// (a cycle) from hanging the walk.
constexpr int32_t max_chain_steps = 1 << 16;

// A range test only, so the unused number 12 passes too; convert_value then copies it onto itself
// but no converter accepts it.
bool kind_valid(int32_t kind)
{
    return kind >= 0 && kind <= KIND_OBJECT;
}
// The range tests here depend on the numbering of the kinds: signed integers are 1 to 4, unsigned
// ones 5 to 8 and the reals 9 and 10. Renumbering the enum would break them without a compile
// error.
bool kind_integer(int32_t kind)
{
    return kind >= KIND_INT8 && kind <= KIND_UINT64;
}
bool kind_real(int32_t kind)
{
    return kind == KIND_REAL32 || kind == KIND_REAL64;
}
bool kind_unsigned(int32_t kind)
{
    return kind >= KIND_UINT8 && kind <= KIND_UINT64;
}
bool kind_32(int32_t kind)
{
    return kind == KIND_INT32 || kind == KIND_UINT32;
}
bool kind_64(int32_t kind)
{
    return kind == KIND_INT64 || kind == KIND_UINT64;
}
bool kind_int_op(int32_t kind)
{
    return kind_32(kind) || kind_64(kind);
}

// Bytes a value of the kind occupies at the start of a slot.
int32_t kind_width(int32_t kind)
{
    switch (kind) {
        case KIND_INT8:
        case KIND_UINT8: return 1;
        case KIND_INT16:
        case KIND_UINT16: return 2;
        case KIND_INT32:
        case KIND_UINT32:
        case KIND_REAL32: return 4;
        // Covers the 64-bit numbers and the pointers, but also kind 0, so a same-kind copy of any
        // of these moves the whole slot.
        default: return 8;
    }
}

void store(uint64_t *slot, uint64_t value, int32_t width)
{
    // Little-endian: the low bytes of the value are its low bits.
    std::memcpy(slot, &value, static_cast<size_t>(width));
}

void store_real32(uint64_t *slot, float value)
{
    // The upper four bytes of the slot keep their old content; a caller that later reads the whole
    // word has to clear it beforehand.
    std::memcpy(slot, &value, 4);
}
void store_real64(uint64_t *slot, double value)
{
    std::memcpy(slot, &value, 8);
}

float payload_real32(uint64_t payload)
{
    // The cast drops the upper 32 bits, which may be left over from an earlier, wider value in the
    // same slot.
    return std::bit_cast<float>(static_cast<uint32_t>(payload));
}
double payload_real64(uint64_t payload)
{
    return std::bit_cast<double>(payload);
}

const wstring *payload_string(uint64_t payload)
{
    return reinterpret_cast<const wstring *>(static_cast<uintptr_t>(payload));
}

uint64_t string_payload(const wstring *s)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s));
}

// An integer payload widened to 64 bits: signed kinds sign-extended, unsigned
// kinds zero-extended.
uint64_t extend_integer(uint64_t payload, int32_t kind)
{
    // Bits above the kind's width are not assumed to be clean, so each narrow case cuts them off
    // first: payload 0x1FF gives -1 as int8 and 255 as uint8.
    switch (kind) {
        case KIND_INT8: return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(payload)));
        case KIND_INT16: return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(payload)));
        case KIND_INT32: return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(payload)));
        case KIND_UINT8: return payload & 0xFFu;
        case KIND_UINT16: return payload & 0xFFFFu;
        case KIND_UINT32: return payload & 0xFFFFFFFFu;
        default: return payload;
    }
}

double payload_as_real(uint64_t payload, int32_t kind)
{
    return kind == KIND_REAL32 ? static_cast<double>(payload_real32(payload)) : payload_real64(payload);
}

bool is_space(char16_t c)
{
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}
bool is_digit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

// Digits after white space and sign, saturated to [-limit - 1, limit].
int64_t parse_integer(const wstring *text, uint64_t limit)
{
    const char16_t *p = wstring_chars(text);
    const char16_t *end = p + wstring_length(text);
    while (p < end && is_space(*p)) p++;
    bool negative = false;
    // The increment consumes either sign, while only a minus sets the flag. A second sign is not a
    // digit, so "--5" ends with 0.
    if (p < end && (*p == u'+' || *p == u'-')) negative = *p++ == u'-';
    uint64_t magnitude = 0;
    const uint64_t cap = limit + 1; // the magnitude of the most negative value
    for (; p < end && is_digit(*p); p++) {
        uint64_t digit = static_cast<uint64_t>(*p - u'0');
        // Tests before multiplying, so the product cannot overflow. With limit 2147483647 the cap
        // is 2147483648: at magnitude 214748364 the digit 8 still fits and reaches the cap
        // exactly, while 9 is over and sets the cap. Once there, every further digit keeps it
        // there, and the loop still runs to the end of the digits.
        if (magnitude > (cap - digit) / 10)
            magnitude = cap;
        else
            magnitude = magnitude * 10 + digit;
    }
    // Negating in unsigned arithmetic lets the cap itself through: 0 - 2^63 is the bit pattern of
    // the most negative int64, which could not be formed by negating a signed value.
    if (negative) return static_cast<int64_t>(0 - magnitude);
    // A positive number may have stopped at the cap, one above the largest allowed value, so it is
    // pulled back to the limit here.
    return static_cast<int64_t>(magnitude > limit ? limit : magnitude);
}

bool convert_to_string(uint64_t *dest, uint64_t payload, int32_t source_kind)
{
    wstring *s;
    if (kind_integer(source_kind)) {
        uint64_t v = extend_integer(payload, source_kind);
        s = kind_unsigned(source_kind) ? wstring_from_uint64(v) : wstring_from_int64(static_cast<int64_t>(v));
    } else if (kind_real(source_kind)) {
        char text[64];
        // The # flag keeps the decimal point and trailing zeros at six significant digits, so 1
        // becomes "1.00000" and 0.5 becomes "0.500000". Text made from a real therefore carries
        // only six digits of it and does not convert back to the same value in general.
        int n = std::snprintf(text, sizeof text, "%#g", payload_as_real(payload, source_kind));
        // snprintf returns the length it wanted, not the length it wrote, hence the clamp to 63
        // characters; a negative return, its error signal, becomes an empty string.
        s = wstring_from_ascii_n(text, n < 0 ? 0 : std::min(size_t(n), sizeof text - 1));
    } else {
        return false;
    }
    store(dest, string_payload(s), 8);
    return true;
}

bool convert_to_real(uint64_t *dest, int32_t dest_kind, uint64_t payload, int32_t source_kind)
{
    bool to32 = dest_kind == KIND_REAL32;
    if (kind_integer(source_kind)) {
        // Widening comes first because the payload of a small kind is meaningful only in its low
        // bits; after it, one signed and one unsigned cast serve all eight integer kinds.
        uint64_t v = extend_integer(payload, source_kind);
        // Straight from the integer, so the value is rounded only once.
        if (kind_unsigned(source_kind)) {
            if (to32)
                store_real32(dest, static_cast<float>(v));
            else
                store_real64(dest, static_cast<double>(v));
        } else {
            int64_t s = static_cast<int64_t>(v);
            if (to32)
                store_real32(dest, static_cast<float>(s));
            else
                store_real64(dest, static_cast<double>(s));
        }
        return true;
    }
    double value;
    if (kind_real(source_kind))
        value = payload_as_real(payload, source_kind);
    else if (source_kind == KIND_STRING)
        value = type_parse_real(payload_string(payload));
    else
        return false;
    // Real and string sources meet here as a real64. A string bound for real32 is thus rounded to
    // real64 first and to real32 second, unlike the integer path above.
    if (to32)
        store_real32(dest, static_cast<float>(value));
    else
        store_real64(dest, value);
    return true;
}

// Every source is first brought to 64 bits and then cut to the destination's width, so narrow
// destinations wrap rather than saturate: the text "300" stored as uint8 gives 44. Reals take the
// 64-bit truncation even for 32-bit destinations: 3000000000.0 to int32 leaves 0xB2D05E00, which
// reads as -1294967296, whereas type_real_to_int32 would give the most negative value.
bool convert_to_integer(uint64_t *dest, int32_t dest_kind, uint64_t payload, int32_t source_kind)
{
    uint64_t v;
    if (kind_integer(source_kind))
        v = extend_integer(payload, source_kind);
    else if (kind_real(source_kind))
        v = static_cast<uint64_t>(type_real_to_int64(payload_as_real(payload, source_kind)));
    else if (source_kind == KIND_STRING)
        v = static_cast<uint64_t>(kind_64(dest_kind) ? type_parse_int64(payload_string(payload))
                                                     : type_parse_int32(payload_string(payload)));
    else
        return false;
    // The destination may be a field no wider than its kind, so the width must come from dest_kind
    // and not from the source.
    store(dest, v, kind_width(dest_kind));
    return true;
}

// Result of a 32- or 64-bit integer operation into its width.
bool store_int(uint64_t *result, uint64_t value, int32_t kind)
{
    store(result, value, kind_width(kind));
    return true;
}

bool store_flag(uint64_t *result, int32_t *result_kind, bool flag)
{
    // The flag is always four bytes tagged uint32, whatever kind the operands had; that is why
    // these operations need a separate result_kind output.
    store(result, flag ? 1 : 0, 4);
    *result_kind = KIND_UINT32;
    return true;
}

// Integer operands of the 32- and 64-bit kinds, widened as the kind reads them.
struct int_operands {
    uint64_t a, b;
};

int_operands widen(uint64_t left, uint64_t right, int32_t kind)
{
    return {extend_integer(left, kind), extend_integer(right, kind)};
}

bool truth(uint64_t payload, int32_t kind)
{
    if (kind == KIND_REAL64) return payload_real64(payload) != 0.0; // NaN counts as true
    // Widening first discards what lies above the kind's width, so a 32-bit zero with leftovers in
    // the upper half still counts as false.
    return extend_integer(payload, kind) != 0;
}

enum compare_mode { COMPARE_LT, COMPARE_LE, COMPARE_EQ, COMPARE_NE };

bool compare(uint64_t *result, int32_t *result_kind, uint64_t left, uint64_t right, int32_t kind,
             compare_mode mode)
{
    bool ordered = mode == COMPARE_LT || mode == COMPARE_LE;
    int order = 0; // for integers and strings: <0, 0, >0
    bool equal = false;
    // Reals are compared with the operators themselves, not through order: with a NaN operand <,
    // <= and == are all false and != is true, a result no single three-way value can express.
    if (kind == KIND_REAL64) {
        double a = payload_real64(left), b = payload_real64(right);
        switch (mode) {
            case COMPARE_LT: return store_flag(result, result_kind, a < b);
            case COMPARE_LE: return store_flag(result, result_kind, a <= b);
            case COMPARE_EQ: return store_flag(result, result_kind, a == b);
            case COMPARE_NE: return store_flag(result, result_kind, a != b);
        }
        return false;
    } else if (kind == KIND_STRING) {
        const wstring *a = payload_string(left), *b = payload_string(right);
        // Only one of order and equal is filled in for strings, matching what the final switch
        // reads for the mode. A new mode must fall on the right side of this test.
        if (ordered)
            order = wstring_compare(a, b);
        else
            equal = wstring_equals(a, b);
    } else if (kind_int_op(kind)) {
        int_operands v = widen(left, right, kind);
        if (kind_unsigned(kind))
            order = v.a < v.b ? -1 : (v.a > v.b ? 1 : 0);
        else {
            int64_t a = static_cast<int64_t>(v.a), b = static_cast<int64_t>(v.b);
            order = a < b ? -1 : (a > b ? 1 : 0);
        }
        // Integers fill in both, so any mode can be answered from the same three-way result.
        equal = order == 0;
    } else {
        return false;
    }
    switch (mode) {
        case COMPARE_LT: return store_flag(result, result_kind, order < 0);
        case COMPARE_LE: return store_flag(result, result_kind, order <= 0);
        case COMPARE_EQ: return store_flag(result, result_kind, equal);
        case COMPARE_NE: return store_flag(result, result_kind, !equal);
    }
    return false;
}

enum logic_mode { LOGIC_AND, LOGIC_OR, LOGIC_XOR };

bool logical(uint64_t *result, int32_t *result_kind, uint64_t left, uint64_t right, int32_t kind,
             logic_mode mode)
{
    if (!kind_int_op(kind) && kind != KIND_REAL64) return false;
    bool a = truth(left, kind), b = truth(right, kind);
    bool flag = mode == LOGIC_AND ? (a && b) : mode == LOGIC_OR ? (a || b) : (a != b);
    return store_flag(result, result_kind, flag);
}

enum bit_mode { BIT_AND, BIT_OR, BIT_XOR };

bool bitwise(uint64_t *result, uint64_t left, uint64_t right, int32_t kind, bit_mode mode)
{
    if (!kind_int_op(kind)) return false;
    // No widening is needed: each result bit depends only on the same bit of the operands, and
    // store_int drops everything above the kind's width.
    uint64_t v = mode == BIT_AND ? (left & right) : mode == BIT_OR ? (left | right) : (left ^ right);
    return store_int(result, v, kind);
}

// Integer quotient or remainder; false for a zero divisor and for the most
// negative value divided by -1.
bool divide(uint64_t *result, uint64_t left, uint64_t right, int32_t kind, bool remainder)
{
    if (kind == KIND_REAL64) {
        double a = payload_real64(left), b = payload_real64(right);
        // A zero divisor is not refused for reals, since floating-point division and fmod define a
        // result for it. The operands go along with the raw result into real_nan_result.
        store_real64(result, real_nan_result(a, b, remainder ? std::fmod(a, b) : a / b));
        return true;
    }
    if (!kind_int_op(kind)) return false;
    int_operands v = widen(left, right, kind);
    // Tested after widening, so leftovers above a 32-bit divisor cannot hide a zero.
    if (v.b == 0) return false;
    if (kind_unsigned(kind)) return store_int(result, remainder ? v.a % v.b : v.a / v.b, kind);
    int64_t a = static_cast<int64_t>(v.a), b = static_cast<int64_t>(v.b);
    // The limit depends on the kind because int32 operands are widened: -2147483648 / -1 is
    // 2147483648 in 64 bits, which is computable but does not fit the 32-bit result. For int64 the
    // quotient itself would overflow.
    int64_t most_negative =
        kind == KIND_INT32 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int64_t>::min();
    if (b == -1 && a == most_negative) {
        if (!remainder) return false;
        // The mathematical remainder is 0, but it is stored directly because evaluating a % b for
        // this int64 pair is undefined in C++ and faults on x86.
        return store_int(result, 0, kind);
    }
    // C++ truncates towards zero and the remainder takes the dividend's sign: -7 by 2 gives -3 and
    // -1.
    return store_int(result, static_cast<uint64_t>(remainder ? a % b : a / b), kind);
}

type_id chain_parent(type_id type)
{
    return class_hooks.parent_of ? class_hooks.parent_of(type) : -1;
}

bool named_array(type_id type, type_id *element, int32_t *dims)
{
    *element = 0;
    *dims = 0;
    // The hook receives only the low 24 bits, so the id's own dimension count is lost here;
    // callers look at those bits before asking. The outputs mean something only after a true
    // return.
    return class_hooks.named_array && class_hooks.named_array(type & TYPE_ELEMENT_MASK, element, dims);
}

} // namespace

void type_set_class_hooks(const type_class_hooks *hooks)
{
    // The table is copied, so the caller's struct need not outlive the call; a null argument
    // clears both hooks again.
    class_hooks = hooks ? *hooks : type_class_hooks{};
}

int32_t type_size(type_id type)
{
    // Must come before the switch, which looks at whole ids: an array of int8 carries dimension
    // bits and is a reference, not one byte.
    if (type < 0 || (type & TYPE_DIMS_MASK) != 0) return 8;
    switch (type) {
        case TYPE_NONE: return 0;
        case TYPE_INT8:
        case TYPE_UINT8:
        case TYPE_BOOL: return 1;
        case TYPE_INT16:
        case TYPE_UINT16: return 2;
        case TYPE_INT32:
        case TYPE_UINT32:
        case TYPE_REAL32:
        case TYPE_COLOR: return 4;
        default:
            // 64-bit numbers, every reference (string, ARRAY, variant, object,
            // classes) and UNKNOWN, whose value may turn out to be a reference.
            return 8;
    }
}

bool type_is_script_class(type_id type)
{
    // The dimension bits are masked off, so an array of a script class answers true just like the
    // class itself.
    return (type & TYPE_ELEMENT_MASK) > TYPE_LAST_BUILTIN;
}

bool type_is_object_kind(type_id type)
{
    // Asks about the element, unlike type_kind on the full id: for an array of int32 this is
    // false, although the array value itself has the object kind.
    return type_kind(type & TYPE_ELEMENT_MASK) == KIND_OBJECT;
}

type_id base_builtin_type(type_id type)
{
    // A built-in id comes back whole, dimension bits included, while the walk below works on the
    // bare class id.
    if ((type & TYPE_ELEMENT_MASK) <= TYPE_LAST_BUILTIN) return type;
    type_id t = type & TYPE_ELEMENT_MASK;
    for (int32_t step = 0; step < max_chain_steps; step++) {
        t = chain_parent(t);
        // Has to precede the mask test: -1 masked to 24 bits would look like a very high script
        // class id and the walk would go on from it.
        if (t < 0) break;
        if ((t & TYPE_ELEMENT_MASK) <= TYPE_LAST_BUILTIN) return t;
    }
    // Reached by an unknown class, a chain that ends without a built-in ancestor, or one that uses
    // up the step bound.
    return TYPE_NONE;
}

bool type_is_array(type_id type)
{
    return array_type_dims(type) > 0;
}

int32_t array_type_dims(type_id type)
{
    // Dimensions written in the id win; the registry is asked only when there are none, so an
    // array of a named array type reports just its outer dimensions.
    int32_t dims = (type & TYPE_DIMS_MASK) >> TYPE_DIMS_SHIFT;
    if (dims != 0) return dims;
    type_id element;
    if (named_array(type, &element, &dims) && dims > 0) return dims;
    return 0;
}

type_id array_type_element(type_id type)
{
    // Uses the same order of tests as array_type_dims, so element and count describe the same
    // array; array_type_inner relies on that when it combines them.
    if ((type & TYPE_DIMS_MASK) != 0) return type & TYPE_ELEMENT_MASK;
    type_id element;
    int32_t dims;
    if (named_array(type, &element, &dims) && dims > 0) return element;
    return type & TYPE_ELEMENT_MASK;
}

type_id array_type_inner(type_id type)
{
    int32_t dims = array_type_dims(type);
    if (dims <= 0) return TYPE_NONE;
    // With one dimension left the count becomes 0 and the result is the plain element type. A
    // named array class of int32 with two dimensions gives 0x01000003, the one-dimensional int32
    // array.
    return type_make_array(array_type_element(type), dims - 1);
}

int32_t promote_types(int32_t a, int32_t b)
{
    // The literal bounds 1 to 3 and 5 to 7 are the signed and unsigned integer kinds of up to 32
    // bits. The order of the tests below is the ranking of the kinds, so moving one changes
    // results.
    auto in = [](int32_t k, int32_t lo, int32_t hi) { return k >= lo && k <= hi; };
    bool a_small_signed = in(a, 1, 3), b_small_signed = in(b, 1, 3);
    bool a_small_unsigned = in(a, 5, 7), b_small_unsigned = in(b, 5, 7);
    if (a_small_signed && b_small_signed) return KIND_INT32;
    if (a_small_unsigned && b_small_unsigned) return KIND_UINT32;
    // Mixed signs settle on int32, even for two 32-bit operands: uint32 4000000000 paired with an
    // int32 is then read as -294967296.
    if ((a_small_signed && b_small_unsigned) || (a_small_unsigned && b_small_signed)) return KIND_INT32;
    // String outranks every number, and also kinds that cannot become text: for an object and a
    // string the answer is still string, and it is convert_value that refuses the pair.
    if (a == KIND_STRING || b == KIND_STRING) return KIND_STRING;
    if (kind_real(a) || kind_real(b)) return KIND_REAL64;
    // The signed kind is tested first, so int64 with uint64 gives int64 and values from 2^63 up
    // turn negative.
    if (a == KIND_INT64 || b == KIND_INT64) return KIND_INT64;
    if (a == KIND_UINT64 || b == KIND_UINT64) return KIND_UINT64;
    if (a == KIND_VARIANT || b == KIND_VARIANT) return KIND_VARIANT;
    return KIND_VOID;
}

bool convert_value(uint64_t *dest, int32_t dest_kind, uint64_t payload, int32_t source_kind)
{
    if (!kind_valid(dest_kind) || !kind_valid(source_kind)) return false;
    // Variants and objects can pass only through this branch. It copies the bits alone: for a
    // string the two slots then share one wstring, and no reference count is touched.
    if (dest_kind == source_kind) {
        store(dest, payload, kind_width(dest_kind));
        return true;
    }
    if (kind_integer(dest_kind)) return convert_to_integer(dest, dest_kind, payload, source_kind);
    if (kind_real(dest_kind)) return convert_to_real(dest, dest_kind, payload, source_kind);
    if (dest_kind == KIND_STRING) return convert_to_string(dest, payload, source_kind);
    return false;
}

bool op_add(uint64_t *result, uint64_t left, uint64_t right, int32_t kind)
{
    // Unsigned addition wraps without undefined behaviour, and the low bits are right for either
    // signedness: int32 2147483647 + 1 stores 0x80000000, which reads as -2147483648.
    if (kind_int_op(kind)) return store_int(result, left + right, kind);
    if (kind == KIND_REAL64) {
        double x = payload_real64(left), y = payload_real64(right);
        store_real64(result, real_nan_result(x, y, x + y));
        return true;
    }
    if (kind == KIND_STRING) {
        // A new string: the operands may be literals or values still in use.
        store(result, string_payload(wstring_joined(payload_string(left), payload_string(right))), 8);
        return true;
    }
    return false;
}

bool op_sub(uint64_t *result, uint64_t left, uint64_t right, int32_t kind)
{
    if (kind_int_op(kind)) return store_int(result, left - right, kind);
    if (kind == KIND_REAL64) {
        double x = payload_real64(left), y = payload_real64(right);
        store_real64(result, real_nan_result(x, y, x - y));
        return true;
    }
    return false;
}

bool op_mul(uint64_t *result, uint64_t left, uint64_t right, int32_t kind)
{
    // The low 32 or 64 bits of a product are the same for either signedness.
    if (kind_int_op(kind)) return store_int(result, left * right, kind);
    if (kind == KIND_REAL64) {
        double x = payload_real64(left), y = payload_real64(right);
        store_real64(result, real_nan_result(x, y, x * y));
        return true;
    }
    return false;
}

// The named operations below are each one mode of a shared routine.
#define TYPES_BINARY_OP(name, routine, mode)                                                                 \
    bool name(uint64_t *result, uint64_t left, uint64_t right, int32_t kind)                                 \
    {                                                                                                        \
        return routine(result, left, right, kind, mode);                                                     \
    }
#define TYPES_FLAG_OP(name, routine, mode)                                                                   \
    bool name(uint64_t *result, int32_t *result_kind, uint64_t left, uint64_t right, int32_t kind)           \
    {                                                                                                        \
        return routine(result, result_kind, left, right, kind, mode);                                        \
    }

TYPES_BINARY_OP(op_div, divide, false)
TYPES_BINARY_OP(op_mod, divide, true)

bool op_shl(uint64_t *result, uint64_t left, uint64_t right, int32_t kind)
{
    // The count is taken modulo 32, so shifting by 33 shifts by 1. The 64-bit kinds below do not
    // wrap their count.
    if (kind_32(kind)) return store_int(result, static_cast<uint32_t>(left) << (right & 31), kind);
    // The guard is needed because C++ leaves a shift by the full width or more undefined; a
    // negative count is a huge unsigned number here and gives 0 as well.
    if (kind_64(kind)) return store_int(result, right >= 64 ? 0 : left << right, kind);
    return false;
}

bool op_shr(uint64_t *result, uint64_t left, uint64_t right, int32_t kind)
{
    switch (kind) {
        case KIND_INT32:
            // The cast to int32 makes the shift copy the sign: -8 shifted by 1 gives -4. The
            // uint32 case below fills with zeros instead.
            return store_int(result, static_cast<uint32_t>(static_cast<int32_t>(left) >> (right & 31)), kind);
        case KIND_UINT32: return store_int(result, static_cast<uint32_t>(left) >> (right & 31), kind);
        case KIND_INT64: {
            // A count of 64 or more (negative counts included) leaves the sign.
            int64_t v = static_cast<int64_t>(left);
            return store_int(result, static_cast<uint64_t>(v >> (right >= 64 ? 63 : right)), kind);
        }
        case KIND_UINT64: return store_int(result, right >= 64 ? 0 : left >> right, kind);
        default: return false;
    }
}

TYPES_BINARY_OP(op_bit_and, bitwise, BIT_AND)
TYPES_BINARY_OP(op_bit_or, bitwise, BIT_OR)
TYPES_BINARY_OP(op_bit_xor, bitwise, BIT_XOR)
TYPES_FLAG_OP(op_lt, compare, COMPARE_LT)
TYPES_FLAG_OP(op_le, compare, COMPARE_LE)
TYPES_FLAG_OP(op_eq, compare, COMPARE_EQ)
TYPES_FLAG_OP(op_ne, compare, COMPARE_NE)
TYPES_FLAG_OP(op_logical_and, logical, LOGIC_AND)
TYPES_FLAG_OP(op_logical_or, logical, LOGIC_OR)
TYPES_FLAG_OP(op_logical_xor, logical, LOGIC_XOR)

#undef TYPES_BINARY_OP
#undef TYPES_FLAG_OP

bool op_neg(uint64_t *result, uint64_t operand, int32_t kind)
{
    // Unsigned kinds are refused. The most negative value wraps back to itself, since its positive
    // counterpart does not fit the width.
    if (kind == KIND_INT32 || kind == KIND_INT64) return store_int(result, 0 - operand, kind);
    if (kind == KIND_REAL64) {
        store_real64(result, -payload_real64(operand));
        return true;
    }
    return false;
}

bool op_bit_not(uint64_t *result, uint64_t operand, int32_t kind)
{
    if (!kind_int_op(kind)) return false;
    return store_int(result, ~operand, kind);
}

bool op_logical_not(uint64_t *result, int32_t *result_kind, uint64_t operand, int32_t kind)
{
    if (!kind_int_op(kind)) return false;
    return store_flag(result, result_kind, !truth(operand, kind));
}

int64_t type_parse_int64(const wstring *text)
{
    return parse_integer(text, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

int32_t type_parse_int32(const wstring *text)
{
    // The cast loses nothing, because parse_integer has already saturated to the int32 range.
    return static_cast<int32_t>(
        parse_integer(text, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
}

double type_parse_real(const wstring *text)
{
    return type_parse_real_units(wstring_chars(text), wstring_length(text), nullptr);
}

double type_parse_real_units(const char16_t *text, int32_t n, int32_t *used)
{
    if (used) *used = 0;
    if (!text || n <= 0) return 0.0;
    const char16_t *p = text, *end = text + n;
    while (p < end && is_space(*p)) p++;
    // from_chars takes neither leading white space nor a plus sign, and it would accept inf and
    // nan, so the text is scanned by hand and only checked characters are copied: " +1.5e+3" is
    // handed on as "1.5e3".
    std::string number; // the accepted form, in ASCII, for the rounding step
    if (p < end && (*p == u'+' || *p == u'-')) {
        if (*p == u'-') number += '-';
        p++;
    }
    int32_t int_digits = 0, frac_digits = 0;
    int64_t first_nonzero = -1; // index among all mantissa digits
    // Used for both digit runs; the counter it advances is one of the two it sums, so the index of
    // the first nonzero digit runs on across the decimal point.
    auto take_digits = [&](int32_t &count) {
        for (; p < end && is_digit(*p); p++, count++) {
            if (first_nonzero < 0 && *p != u'0') first_nonzero = int_digits + frac_digits;
            number += static_cast<char>(*p);
        }
    };
    take_digits(int_digits);
    if (p < end && *p == u'.') {
        p++;
        number += '.';
        take_digits(frac_digits);
    }
    // Covers texts such as "-" or "-.": *used keeps its 0 even though characters were scanned.
    if (int_digits + frac_digits == 0) return 0.0;
    // The exponent counts only with at least one digit; it saturates far
    // beyond the range of a real64.
    int64_t exponent = 0;
    if (p < end && (*p == u'e' || *p == u'E')) {
        // Looks ahead with a second pointer and moves p only once a digit is found, so "12e" and
        // "12e+" both read as 12 with two units used.
        const char16_t *q = p + 1;
        bool negative = false;
        if (q < end && (*q == u'+' || *q == u'-')) negative = *q++ == u'-';
        if (q < end && is_digit(*q)) {
            for (; q < end && is_digit(*q); q++)
                if (exponent < 999999999) exponent = exponent * 10 + (*q - u'0');
            if (negative) exponent = -exponent;
            number += 'e';
            number += std::to_string(exponent);
            p = q;
        }
    }
    // Counted from the start of the text, so skipped white space and the sign are included: "
    // 1.5e3x" uses 6 units.
    if (used) *used = static_cast<int32_t>(p - text);
    double value = 0.0;
    auto parsed =
        std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::general);
    // from_chars leaves value unmodified and gives the same error for too large and too small. The
    // estimate puts the number at 0.d times 10^magnitude: "123e400" gives 3 - 0 + 400 = 403, an
    // infinity, and "0.001e-400" gives 1 - 3 - 400 = -402, a zero. An all-zero mantissa is never
    // out of range, so first_nonzero is set here.
    if (parsed.ec == std::errc::result_out_of_range) {
        // Decimal magnitude of the leading digit decides between overflow and underflow.
        int64_t magnitude = int_digits - first_nonzero + exponent;
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        if (number[0] == '-') value = -value;
    } else if (parsed.ec != std::errc()) {
        value = 0.0;
    }
    return value;
}

int64_t type_real_to_int64(double value)
{
    // 2^63 is exact in a double: at or beyond it, below -2^63, or NaN is out
    // of range.
    if (std::isnan(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

int32_t type_real_to_int32(double value)
{
    // The bounds lie one beyond the int32 range and are exclusive because truncation comes
    // afterwards: -2147483648.9 still becomes -2147483648. Negating the whole test sends NaN to
    // the out-of-range side.
    if (!(value > -2147483649.0 && value < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}
