// Variant records from a pool of their own, coercion to a common kind and the
// arithmetic and comparisons on top of the typed operations.
#include "engine/machine/variant.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/log.h"
#include "engine/ds/pool.h"
#include "engine/machine/object.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <bit>
#include <cstring>

// Created by the first variant_new call; all records made in this file come from it.
static block_pool *variant_pool;

static wstring *variant_string(uint64_t payload)
{
    return reinterpret_cast<wstring *>(static_cast<uintptr_t>(payload));
}
// Stands in wherever a null record pointer is read, so a null variant behaves as the uint32 value
// 0.
static variant_record variant_default_record = {KIND_UINT32, 0};

variant_record *variant_new()
{
    if (!variant_pool) variant_pool = pool_create(int32_t(sizeof(variant_record)));
    // The zeroed record has kind 0 and payload 0. variant_set_value depends on this: it reads the
    // old kind to find a string to release, and a fresh record must not appear to hold one.
    return static_cast<variant_record *>(pool_alloc_zeroed(variant_pool));
}

const variant_record *variant_default()
{
    return &variant_default_record;
}

// Set once a record was given an object: records live in no place the
// object module can search, so from then on released objects keep their
// memory until no script code runs.
static bool variant_named_object;

bool variant_ever_named_object()
{
    return variant_named_object;
}

// Stores the payload as given, without the masking and string reference that variant_set_value
// adds. The kind may also be a class's type id, hence the type_kind call to detect objects.
variant_record *variant_make(int32_t kind, uint64_t payload)
{
    variant_record *v = variant_new();
    v->kind = kind;
    v->payload = payload;
    if (payload && type_kind(kind) == KIND_OBJECT) variant_named_object = true;
    return v;
}

void variant_set_value(variant_record *v, int32_t type, uint64_t payload)
{
    if (!v) return;
    // The old string is remembered but released only at the end: if the new value is the same
    // string, dropping it first could free it before the new reference is taken.
    wstring *old = v->kind == KIND_STRING ? variant_string(v->payload) : nullptr;
    int32_t kind = type_kind(type);
    if (kind == KIND_VARIANT) {
        auto *source = reinterpret_cast<const variant_record *>(static_cast<uintptr_t>(payload));
        *v = source ? *source : variant_default_record;
    } else {
        int32_t size = type_size(type);
        // Clears whatever lies above the type's width, so a bool keeps 0xFF of its payload; a type
        // of size 0 ends with payload 0. Eight-byte types are skipped because a shift by 64 is
        // undefined.
        if (size < 8) payload &= (uint64_t(1) << (size * 8)) - 1;
        v->payload = payload;
        auto *object = reinterpret_cast<const object_header *>(static_cast<uintptr_t>(payload));
        // For objects the field holds a type id, not a kind: the object's own class when there is
        // one, the declared type for a null reference. Such an id is usually beyond the valid
        // kinds, so convert_value refuses it and arithmetic on it gets reported.
        v->kind = kind != KIND_OBJECT ? kind : object ? object->type_id : type;
        if (kind == KIND_OBJECT && object) variant_named_object = true;
    }
    // Runs after both branches, so a string copied out of another variant gets its own reference
    // as well.
    if (v->kind == KIND_STRING) vm_string_ref(variant_string(v->payload));
    vm_string_unref(old);
}

variant_record *variant_from_value(int32_t type, uint64_t payload)
{
    variant_record *v = variant_new();
    variant_set_value(v, type, payload);
    return v;
}

int32_t variant_read(const variant_record *v, uint64_t *payload)
{
    if (!v) v = &variant_default_record;
    *payload = v->payload;
    return v->kind;
}

static void variant_report()
{
    error_message("Variant error");
}

// Both operands at the common kind; made_a/made_b tell which payloads are new
// strings the operation must release. *failed is set when a conversion failed.
struct variant_pair {
    int32_t kind;
    uint64_t a, b;
    bool made_a, made_b;
    bool failed;
};

// Clears *out first because convert_value writes only the width of the kind, and later code may
// read all 64 bits. A string made from a number is marked as made; a string that was one already
// is shared with the record and must not be freed by the pair.
static bool variant_convert(uint64_t *out, int32_t kind, const variant_record *v, bool *made)
{
    *out = 0;
    *made = false;
    if (!convert_value(out, kind, v->payload, v->kind)) return false;
    *made = kind == KIND_STRING && v->kind != KIND_STRING;
    return true;
}

static variant_pair variant_pair_of(const variant_record *a, const variant_record *b)
{
    if (!a) a = &variant_default_record;
    if (!b) b = &variant_default_record;
    variant_pair p{};
    // When the two kinds have nothing in common this is kind 0, which the conversions refuse
    // unless the operand has kind 0 itself.
    p.kind = promote_types(a->kind, b->kind);
    bool ok_a = variant_convert(&p.a, p.kind, a, &p.made_a);
    // Runs even if the first conversion failed, so both made flags are set properly and
    // variant_pair_release can be called on any pair.
    bool ok_b = variant_convert(&p.b, p.kind, b, &p.made_b);
    p.failed = !ok_a || !ok_b;
    return p;
}

static void variant_pair_release(variant_pair *p)
{
    if (p->made_a) wstring_free(variant_string(p->a));
    if (p->made_b) wstring_free(variant_string(p->b));
    // Clearing the flags makes a second release of the same pair harmless.
    p->made_a = p->made_b = false;
}

int32_t variant_coerce_pair(const variant_record *a, const variant_record *b, uint64_t *payload_a,
                            uint64_t *payload_b)
{
    // The pair is not released here: the payloads go out to the caller, including any string newly
    // made by the conversion.
    variant_pair p = variant_pair_of(a, b);
    if (p.failed) variant_report();
    *payload_a = p.a;
    *payload_b = p.b;
    return p.kind;
}

// Compares at the common kind; *ok is false (nothing reported) for a kind
// that has no order.
static int variant_compare_payloads(const variant_pair &p, bool *ok)
{
    *ok = true;
    // Only kinds that promote_types can return are listed; kind 0 and variant have no order and
    // fall to the default.
    switch (p.kind) {
        case KIND_INT32: {
            int32_t x = int32_t(uint32_t(p.a)), y = int32_t(uint32_t(p.b));
            return x < y ? -1 : x > y ? 1 : 0;
        }
        case KIND_INT64: {
            int64_t x = int64_t(p.a), y = int64_t(p.b);
            return x < y ? -1 : x > y ? 1 : 0;
        }
        case KIND_UINT32: {
            uint32_t x = uint32_t(p.a), y = uint32_t(p.b);
            return x < y ? -1 : x > y ? 1 : 0;
        }
        case KIND_UINT64: return p.a < p.b ? -1 : p.a > p.b ? 1 : 0;
        case KIND_REAL64: {
            double x = std::bit_cast<double>(p.a), y = std::bit_cast<double>(p.b);
            return x < y ? -1 : x > y ? 1 : 0;
        }
        case KIND_STRING: {
            int c = wstring_compare(variant_string(p.a), variant_string(p.b));
            return c < 0 ? -1 : c > 0 ? 1 : 0;
        }
        default: *ok = false; return 0;
    }
}

int variant_compare(const variant_record *a, const variant_record *b)
{
    variant_pair p = variant_pair_of(a, b);
    bool ok = false;
    // A failed pair is not compared, and ok then stays false, so either kind of failure is
    // reported once and gives 0.
    int result = p.failed ? 0 : variant_compare_payloads(p, &ok);
    if (p.failed || !ok) variant_report();
    variant_pair_release(&p);
    return ok ? result : 0;
}

bool variant_lt(const variant_record *a, const variant_record *b)
{
    return variant_compare(a, b) < 0;
}
bool variant_le(const variant_record *a, const variant_record *b)
{
    return variant_compare(a, b) <= 0;
}
bool variant_eq(const variant_record *a, const variant_record *b)
{
    return variant_compare(a, b) == 0;
}
bool variant_ne(const variant_record *a, const variant_record *b)
{
    return variant_compare(a, b) != 0;
}

typedef bool (*variant_binary_op)(uint64_t *result, uint64_t left, uint64_t right, int32_t kind);

// A string result is a new wstring the record holds.
static void variant_take_result(variant_record *r)
{
    // The count starts at 1 for the record's own reference. Among the operations only op_add
    // yields a string; a failed one leaves payload 0, which the test skips.
    if (r->kind == KIND_STRING && r->payload) variant_string(r->payload)->refcount = 1;
}

static variant_record *variant_binary(const variant_record *a, const variant_record *b, variant_binary_op op)
{
    variant_pair p = variant_pair_of(a, b);
    variant_record *r = variant_new();
    // The record takes the common kind even when the operation fails, with the payload left at 0;
    // callers get a record in every case, never null.
    r->kind = p.kind;
    // Starts at zero because the operations write only the result's width: an int32 -1 is held as
    // 0x00000000FFFFFFFF.
    uint64_t result = 0;
    bool ok = op(&result, p.a, p.b, p.kind);
    if (ok) r->payload = result;
    if (p.failed || !ok) variant_report();
    // Has to follow the operation, which still reads the temporary strings. The joined result is a
    // separate string, so freeing them does not affect it.
    variant_pair_release(&p);
    variant_take_result(r);
    return r;
}

variant_record *variant_add(const variant_record *a, const variant_record *b)
{
    return variant_binary(a, b, op_add);
}
variant_record *variant_sub(const variant_record *a, const variant_record *b)
{
    return variant_binary(a, b, op_sub);
}
variant_record *variant_mul(const variant_record *a, const variant_record *b)
{
    return variant_binary(a, b, op_mul);
}
variant_record *variant_div(const variant_record *a, const variant_record *b)
{
    return variant_binary(a, b, op_div);
}
variant_record *variant_mod(const variant_record *a, const variant_record *b)
{
    return variant_binary(a, b, op_mod);
}
variant_record *variant_shl(const variant_record *a, const variant_record *b)
{
    return variant_binary(a, b, op_shl);
}
variant_record *variant_shr(const variant_record *a, const variant_record *b)
{
    return variant_binary(a, b, op_shr);
}
variant_record *variant_and(const variant_record *a, const variant_record *b)
{
    return variant_binary(a, b, op_bit_and);
}
variant_record *variant_or(const variant_record *a, const variant_record *b)
{
    return variant_binary(a, b, op_bit_or);
}
variant_record *variant_xor(const variant_record *a, const variant_record *b)
{
    return variant_binary(a, b, op_bit_xor);
}

typedef bool (*variant_unary_op)(uint64_t *result, uint64_t operand, int32_t kind);

static variant_record *variant_unary(const variant_record *a, variant_unary_op op)
{
    if (!a) a = &variant_default_record;
    variant_record *r = variant_new();
    // There is no promotion with a single operand: the operation sees the record's own kind and
    // the result keeps it.
    r->kind = a->kind;
    uint64_t result = 0;
    if (op(&result, a->payload, a->kind))
        r->payload = result;
    else
        variant_report();
    variant_take_result(r);
    return r;
}

variant_record *variant_neg(const variant_record *a)
{
    return variant_unary(a, op_neg);
}
variant_record *variant_bit_not(const variant_record *a)
{
    return variant_unary(a, op_bit_not);
}

// a + step for kinds 3 and 7 (32 bits), 4 and 8 (64 bits with carry) and
// 10 (real64); false for any other kind.
template <int step>
static bool variant_step(uint64_t *result, uint64_t operand, int32_t kind)
{
    switch (kind) {
        case KIND_INT32:
        // Unsigned addition makes one line serve both directions: for step -1 the addend is
        // 0xFFFFFFFF, and 5 wraps round to 4. The outer cast keeps the upper half of the payload
        // zero.
        case KIND_UINT32: *result = uint32_t(uint32_t(operand) + uint32_t(step)); return true;
        case KIND_INT64:
        // The step is sign-extended to 64 bits before the cast, so -1 becomes all ones and
        // subtracts across the whole width.
        case KIND_UINT64: *result = operand + uint64_t(int64_t(step)); return true;
        case KIND_REAL64:
            *result = std::bit_cast<uint64_t>(std::bit_cast<double>(operand) + double(step));
            return true;
        default: return false;
    }
}

variant_record *variant_inc(const variant_record *a)
{
    // The step is a template argument so that the function matches variant_unary_op, which has no
    // room for an extra parameter.
    return variant_unary(a, variant_step<1>);
}
variant_record *variant_dec(const variant_record *a)
{
    return variant_unary(a, variant_step<-1>);
}

void register_variant_class()
{
    variant_default_record = {KIND_UINT32, 0};
    register_class(TYPE_VARIANT, int32_t(sizeof(variant_record)), atom_intern_name("variant"), nullptr);
    set_parent_class(TYPE_VARIANT, TYPE_OBJECT);
}
