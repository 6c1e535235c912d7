// Array tables and ARRAY objects: placement and growth, integer, string and
// mixed keys, sorted keys, erase, values, nested and computed arrays, and
// the ARRAY methods called through the machine's stack.
#include "engine/machine/array.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/variant.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

namespace
{

class Array : public testing::Test
{
  protected:
    static void SetUpTestSuite() { register_all_classes(); }
    void SetUp() override { vm_reset(); }
    void TearDown() override
    {
        for (object_header *o : made) object_free(o);
        for (wstring *s : strings) wstring_free(s);
        vm_reset();
    }

    array_object *make(int32_t element, int32_t dims = 1)
    {
        array_object *a = array_new(element, dims);
        made.push_back(&a->header);
        return a;
    }
    const wstring *key(const char *text)
    {
        strings.push_back(wstring_from_utf8(text));
        return strings.back();
    }
    // A string the element owns (one reference).
    static wstring *element_text(const char *text)
    {
        wstring *s = wstring_from_utf8(text);
        s->refcount = 1;
        return s;
    }
    static uint64_t ref(const void *p) { return uint64_t(uintptr_t(p)); }
    static std::vector<std::string> texts(array_object *a)
    {
        std::vector<std::string> out;
        for (int64_t i = 0; i < a->table->count; i++) {
            uint64_t *slot = array_get_index(a->table, i);
            out.push_back(slot ? wstring_to_utf8(reinterpret_cast<wstring *>(uintptr_t(*slot))) : "?");
        }
        return out;
    }
    // Calls an ARRAY method's native with the array pushed first.
    static void call(const char *method)
    {
        method_descriptor *m = find_method(atom_intern_name(method), TYPE_ARRAY);
        ASSERT_NE(m, nullptr) << method;
        m->native();
    }

    std::vector<object_header *> made;
    std::vector<wstring *> strings;
};

TEST_F(Array, ClassAndObjects)
{
    class_record *c = find_class_by_name(atom_intern_name("ARRAY"), true);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(find_class_by_name(atom_intern_name("ARRAY"), false), nullptr);
    EXPECT_EQ(c->parent, find_class(TYPE_OBJECT));
    array_object *a = make(TYPE_INT32, 2);
    EXPECT_EQ(a->header.type_id, type_make_array(TYPE_INT32, 2));
    EXPECT_EQ(a->header.cls, c);
    EXPECT_EQ(a->table->capacity, ARRAY_INITIAL_CAPACITY);
    EXPECT_TRUE(array_is_array(&a->header));
    // Creating an object of an array type makes an ARRAY.
    object_header *o = object_create(type_make_array(TYPE_REAL64, 1));
    made.push_back(o);
    ASSERT_TRUE(array_is_array(o));
    EXPECT_EQ(reinterpret_cast<array_object *>(o)->element_type, TYPE_REAL64);
}

TEST_F(Array, IntegerKeysIncludingNegativeOnes)
{
    array_table *t = make(TYPE_INT64)->table;
    const int64_t keys[] = {-1, 63, 0, -64, INT64_MIN, INT64_MAX, 1ll << 40};
    for (int64_t k : keys) *array_at_index(t, k) = uint64_t(k) ^ 0x5A5A;
    EXPECT_EQ(t->count, int32_t(std::size(keys)));
    for (int64_t k : keys) {
        uint64_t *slot = array_get_index(t, k);
        ASSERT_NE(slot, nullptr) << k;
        EXPECT_EQ(*slot, uint64_t(k) ^ 0x5A5A) << k;
    }
    // -1 places by the non-negative remainder: the slot of 63.
    ASSERT_TRUE(array_take_storage(t));
    EXPECT_EQ(t->tags[63], ARRAY_TAG_INTEGER);
    EXPECT_EQ(array_get_index(t, 5), nullptr);
    EXPECT_EQ(array_at_index(t, -1), array_get_index(t, -1));
    EXPECT_EQ(t->count, int32_t(std::size(keys)));
}

TEST_F(Array, GrowsPastThreeQuartersAndKeepsEveryEntry)
{
    array_object *a = make(TYPE_INT32);
    array_table *t = a->table;
    for (int64_t k = 0; k < 49; k++) *array_at_index(t, k * 7 - 100) = uint64_t(k);
    EXPECT_EQ(t->capacity, 64); // the 49th still fits
    *array_at_key(t, key("fiftieth")) = 49;
    EXPECT_EQ(t->capacity, 128);
    for (int64_t k = 0; k < 49; k++) {
        uint64_t *slot = array_get_index(t, k * 7 - 100);
        ASSERT_NE(slot, nullptr) << k;
        EXPECT_EQ(*slot, uint64_t(k));
    }
    EXPECT_EQ(*array_get_key(t, key("fiftieth")), 49u);
    for (int64_t k = 1000; k < 3000; k++) *array_at_index(t, k) = uint64_t(k);
    EXPECT_EQ(t->count, 2050);
    EXPECT_LE(t->count * 4, t->capacity * 3 + 4);
    EXPECT_EQ(*array_get_index(t, 2999), 2999u);
}

TEST_F(Array, LargeTablesKeepEveryEntryAndClearToZero)
{
    // Tables large enough to take their memory in huge pages, filled by
    // dense, negative, sparse and mixed keys.
    struct pattern {
        const char *what;
        int64_t first, step;
        int32_t count;
    };
    const pattern patterns[] = {
        {"dense", 0, 1, 150000},
        {"negative", -150000, 1, 150000},
        {"sparse", 5, 37, 120000},
        {"huge", INT64_MAX - 3 * 100000, 3, 100000},
    };
    for (const pattern &p : patterns) {
        array_table *t = make(TYPE_INT64)->table;
        for (int32_t i = 0; i < p.count; i++) *array_at_index(t, p.first + i * p.step) = uint64_t(i) + 1;
        EXPECT_EQ(t->count, p.count) << p.what;
        EXPECT_GE(int64_t(t->capacity) * int64_t(sizeof(array_slot)), int64_t(POOL_HUGE_PAGE)) << p.what;
        for (int32_t i = 0; i < p.count; i++) {
            uint64_t *slot = array_get_index(t, p.first + i * p.step);
            ASSERT_NE(slot, nullptr) << p.what << " " << i;
            ASSERT_EQ(*slot, uint64_t(i) + 1) << p.what << " " << i;
        }
        if (p.step > 1) {
            EXPECT_EQ(array_get_index(t, p.first + 1), nullptr) << p.what;
        }
        int32_t capacity = t->capacity;
        array_table_clear(t);
        EXPECT_EQ(t->capacity, capacity) << p.what;
        EXPECT_EQ(t->count, 0) << p.what;
        EXPECT_EQ(array_get_index(t, p.first), nullptr) << p.what;
        EXPECT_EQ(*array_at_index(t, p.first), 0u) << p.what; // made again, zeroed
    }
}

// The placement rules alone, for comparing a table's slots with: integer
// keys at the non-negative remainder of the capacity, strings at that of
// their hash, linear probing that wraps, 64 slots at first, doubling when
// a new key would find more than three quarters taken (the entries placed
// again in slot order), erase placing the rest again at the same capacity.
struct array_model {
    struct entry {
        uint8_t tag = ARRAY_TAG_EMPTY;
        int64_t index = 0;
        std::string text;
        uint64_t value = 0;
    };
    std::vector<entry> slots = std::vector<entry>(ARRAY_INITIAL_CAPACITY);
    int64_t count = 0;

    int64_t home(const entry &e) const
    {
        int64_t n = int64_t(slots.size());
        int64_t h = e.tag == ARRAY_TAG_STRING
                        ? int64_t(wstring_hash(wstring_ptr(wstring_from_utf8(e.text.c_str())).get()))
                        : e.index;
        return ((h % n) + n) % n;
    }
    void place(const entry &e)
    {
        for (size_t s = size_t(home(e));; s = (s + 1) % slots.size())
            if (slots[s].tag == ARRAY_TAG_EMPTY) {
                slots[s] = e;
                return;
            }
    }
    void replace_all(size_t capacity, int64_t erased)
    {
        std::vector<entry> old = std::move(slots);
        slots.assign(capacity, entry{});
        count = 0;
        for (entry e : old) {
            if (e.tag == ARRAY_TAG_EMPTY || (e.tag == ARRAY_TAG_INTEGER && e.index == erased)) continue;
            if (e.tag == ARRAY_TAG_INTEGER && erased != INT64_MAX && e.index > erased) e.index--;
            place(e);
            count++;
        }
    }
    void put(const entry &key)
    {
        if (count * 4 > int64_t(slots.size()) * 3) replace_all(slots.size() * 2, INT64_MAX);
        for (size_t s = size_t(home(key));; s = (s + 1) % slots.size()) {
            const entry &e = slots[s];
            if (e.tag == ARRAY_TAG_EMPTY) break;
            if (e.tag == key.tag && e.index == key.index && e.text == key.text) {
                slots[s].value = key.value;
                return;
            }
        }
        place(key);
        count++;
    }
};

// The table holds what the model does, slot by slot.
void expect_model_slots(const array_table *t, const array_model &model, const std::string &what)
{
    ASSERT_EQ(size_t(t->capacity), model.slots.size()) << what;
    ASSERT_EQ(int64_t(t->count), model.count) << what;
    if (t->small) {
        // Each entry of the small form records the slot the model gives it.
        int32_t held = 0;
        for (size_t s = 0; s < model.slots.size(); s++) {
            const array_model::entry &e = model.slots[s];
            ASSERT_NE(e.tag, ARRAY_TAG_STRING) << what;
            if (e.tag == ARRAY_TAG_EMPTY) continue;
            held++;
            int32_t i = 0;
            while (i < t->count && t->small_slot[i] != s) i++;
            ASSERT_LT(i, t->count) << what << " slot " << s;
            ASSERT_EQ(t->small_entries[i].key.index, e.index) << what;
            ASSERT_EQ(t->small_entries[i].value, e.value) << what;
        }
        ASSERT_EQ(held, t->count) << what;
        return;
    }
    for (size_t s = 0; s < model.slots.size(); s++) {
        const array_model::entry &e = model.slots[s];
        ASSERT_EQ(t->tags[s], e.tag) << what << " slot " << s;
        if (e.tag == ARRAY_TAG_INTEGER) {
            ASSERT_EQ(t->slots[s].key.index, e.index) << what;
        }
        if (e.tag == ARRAY_TAG_STRING) {
            ASSERT_EQ(wstring_to_utf8(t->slots[s].key.text), e.text) << what;
        }
        if (e.tag != ARRAY_TAG_EMPTY) {
            ASSERT_EQ(t->slots[s].value, e.value) << what;
        }
    }
}

// Keys that pile up in long probe runs (one home slot for all, a sieve's
// writes, strings hashed into a run of integers) keep the places the rules
// give them, every one is found, and a missing key costs a few slots
// however long the runs are; an erase, a clear and more keys after them
// keep it so.
TEST_F(Array, LongProbeRunsKeepThePlacesAndStayCheap)
{
    using entry = array_model::entry;
    auto integer = [](int64_t k, uint64_t v) { return entry{ARRAY_TAG_INTEGER, k, "", v}; };
    auto text = [](int64_t k, uint64_t v) { return entry{ARRAY_TAG_STRING, 0, "k" + std::to_string(k), v}; };
    std::vector<entry> one_home, sieve, strings_in_run, negative;
    for (int64_t i = 0; i < 3000; i++) one_home.push_back(integer(i * 65536, uint64_t(i) + 1));
    for (int64_t i = 2; i < 20000; i++)
        for (int64_t j = i + i; j < 20000; j += i) sieve.push_back(integer(j, 1));
    for (int64_t i = 0; i < 2000; i++) strings_in_run.push_back(integer(i, uint64_t(i)));
    for (int64_t i = 0; i < 1500; i++) strings_in_run.push_back(text(i, uint64_t(i) + 7));
    for (int64_t i = 0; i < 2500; i++) negative.push_back(integer(-i * 4096 - 1, uint64_t(i)));
    struct pattern {
        const char *what;
        const std::vector<entry> *keys;
        int64_t missing_from; // integer keys from here on with the step are absent
        int64_t missing_step;
    };
    const pattern patterns[] = {
        {"one home slot", &one_home, 1, 65536},
        {"sieve", &sieve, 20000, 1},
        {"strings in a run of integers", &strings_in_run, 2000, 1},
        {"negative", &negative, -3, -4096},
    };
    for (const pattern &p : patterns) {
        array_object *a = make(TYPE_INT64);
        array_table *t = a->table;
        array_model model;
        auto write = [&](const entry &e) {
            uint64_t *slot =
                e.tag == ARRAY_TAG_STRING ? array_at_key(t, key(e.text.c_str())) : array_at_index(t, e.index);
            ASSERT_NE(slot, nullptr) << p.what;
            *slot = e.value;
            model.put(e);
        };
        auto same_slots = [&](const char *when) {
            expect_model_slots(t, model, std::string(p.what) + " " + when);
        };
        auto found = [&](const char *when) {
            for (const entry &e : model.slots) {
                if (e.tag == ARRAY_TAG_EMPTY) continue;
                uint64_t *slot = e.tag == ARRAY_TAG_STRING ? array_get_key(t, key(e.text.c_str()))
                                                           : array_get_index(t, e.index);
                ASSERT_NE(slot, nullptr) << p.what << " " << when << " " << e.index << e.text;
                ASSERT_EQ(*slot, e.value) << p.what << " " << when;
            }
            constexpr int32_t misses = 2000;
            uint64_t before = array_slots_probed();
            for (int32_t i = 0; i < misses; i++)
                ASSERT_EQ(array_get_index(t, p.missing_from + i * p.missing_step), nullptr)
                    << p.what << " " << when;
            EXPECT_EQ(array_get_key(t, key("absent")), nullptr) << p.what << " " << when;
            EXPECT_LE(array_slots_probed() - before, uint64_t(8 * misses)) << p.what << " " << when;
        };
        for (const entry &e : *p.keys) write(e);
        same_slots("filled");
        found("filled");
        const entry &middle = (*p.keys)[p.keys->size() / 2];
        int64_t erased = middle.tag == ARRAY_TAG_INTEGER ? middle.index : 0;
        array_erase(a, erased);
        model.replace_all(model.slots.size(), erased);
        same_slots("erased");
        for (size_t i = 0; i < p.keys->size(); i += 3) write((*p.keys)[i]);
        same_slots("written again");
        found("written again");
        array_table_clear(t);
        model = array_model{};
        model.slots.assign(size_t(t->capacity), entry{});
        for (const entry &e : *p.keys) write(e);
        same_slots("cleared and filled");
        found("cleared and filled");
    }

    // A table that cannot grow fills every slot of its one long run, then
    // has no room, and still finds each key.
    array_table *t = make(TYPE_INT64)->table;
    array_set_allocation_limit(size_t(ARRAY_INITIAL_CAPACITY) * sizeof(array_slot));
    int64_t stored = 0;
    for (uint64_t *slot; stored < 200 && (slot = array_at_index(t, stored * 65536)); stored++)
        *slot = uint64_t(stored);
    array_set_allocation_limit(0);
    EXPECT_EQ(stored, ARRAY_INITIAL_CAPACITY);
    for (int64_t k = 0; k < stored; k++) ASSERT_EQ(*array_get_index(t, k * 65536), uint64_t(k)) << k;
    EXPECT_EQ(array_get_index(t, 1), nullptr);
}

TEST_F(Array, StringKeysAreCopiesComparedByContent)
{
    array_table *t = make(TYPE_INT32)->table;
    wstring *k = wstring_from_utf8("name");
    *array_at_key(t, k) = 5;
    wstring_set_utf8(k, "changed"); // the table kept its own copy
    EXPECT_EQ(array_get_key(t, k), nullptr);
    EXPECT_EQ(*array_get_key(t, key("name")), 5u);
    EXPECT_EQ(array_at_key(t, key("name")), array_get_key(t, key("name")));
    EXPECT_EQ(t->count, 1);
    wstring_free(k);
    // The empty text is a key of its own, distinct from integer 0.
    *array_at_key(t, key("")) = 1;
    *array_at_index(t, 0) = 2;
    EXPECT_EQ(*array_get_key(t, key("")), 1u);
    EXPECT_EQ(*array_get_index(t, 0), 2u);
}

// Every string key sits on the probe run from its text's hash modulo the
// capacity (no empty slot between), and is found with its value, through
// growth, erase and clear; the hash kept beside each slot is its text's.
TEST_F(Array, StringKeysKeepTheirPlacesThroughGrowthEraseAndClear)
{
    array_object *a = make(TYPE_INT32);
    array_table *t = a->table;
    std::vector<std::string> names;
    auto check = [&](const char *when, size_t count, uint64_t shift) {
        for (size_t n = 0; n < count; n++) {
            const std::string &name = names[n];
            uint64_t *slot = array_get_key(t, key(name.c_str()));
            ASSERT_NE(slot, nullptr) << when << " " << name;
            EXPECT_EQ(*slot, n + shift) << when << " " << name;
            auto *entry = reinterpret_cast<array_slot *>(reinterpret_cast<uint8_t *>(slot) -
                                                         offsetof(array_slot, value));
            int32_t at = int32_t(entry - t->slots);
            int32_t home = int32_t(wstring_hash(key(name.c_str())) % uint32_t(t->capacity));
            for (int32_t s = home; s != at; s = (s + 1) % t->capacity)
                ASSERT_NE(t->tags[s], ARRAY_TAG_EMPTY) << when << " " << name;
        }
        for (int32_t s = 0; s < t->capacity; s++) {
            if (t->tags[s] != ARRAY_TAG_STRING) continue;
            EXPECT_EQ(t->hashes[s], wstring_hash(t->slots[s].key.text)) << when;
        }
        EXPECT_EQ(array_get_key(t, key("absent")), nullptr) << when;
    };
    EXPECT_EQ(array_get_key(t, key("none yet")), nullptr);
    // Keys that differ in one unit or only in length, the empty one, and
    // integer keys between them.
    for (int32_t i = 0; i < 1500; i++) {
        names.push_back(i % 3 ? "k" + std::to_string(i)
                              : std::string(size_t(i % 7), 'x') + std::to_string(i));
        *array_at_key(t, key(names.back().c_str())) = uint64_t(i);
        *array_at_index(t, i * 5) = 1;
    }
    EXPECT_GE(t->capacity, 4096);
    check("grown", names.size(), 0);
    array_erase(a, 0);
    check("erased", names.size(), 0);
    EXPECT_EQ(t->count, 2999);
    array_table_clear(t);
    EXPECT_EQ(array_get_key(t, key(names[5].c_str())), nullptr);
    for (size_t n = 0; n < 100; n++) *array_at_key(t, key(names[n].c_str())) = n + 7;
    check("cleared and filled again", 100, 7);
    EXPECT_EQ(t->count, 100);
}

TEST_F(Array, KeysSortIntegersBeforeStrings)
{
    array_object *a = make(TYPE_INT32);
    *array_at_index(a->table, 10) = 1;
    *array_at_key(a->table, key("b")) = 2;
    *array_at_index(a->table, 2) = 3;
    *array_at_key(a->table, key("a")) = 4;
    array_object *k = array_keys(a);
    made.push_back(&k->header);
    EXPECT_EQ(k->element_type, TYPE_STRING);
    EXPECT_EQ(texts(k), (std::vector<std::string>{"2", "10", "a", "b"}));

    // Keys far apart in 64 bits keep a consistent order.
    array_object *wide = make(TYPE_INT32);
    const int64_t keys[] = {3000000000ll, -3000000000ll, 5, INT64_MIN, INT64_MAX, -1, 0x100000000ll};
    for (int64_t key : keys) *array_at_index(wide->table, key) = 1;
    array_object *wk = array_keys(wide);
    made.push_back(&wk->header);
    EXPECT_EQ(texts(wk), (std::vector<std::string>{"-9223372036854775808", "-3000000000", "-1", "5",
                                                   "3000000000", "4294967296", "9223372036854775807"}));
}

TEST_F(Array, EraseRenumbersTheGreaterIntegerKeys)
{
    array_object *a = make(TYPE_INT32);
    for (int64_t k = 0; k < 5; k++) *array_at_index(a->table, k) = uint64_t(100 + k);
    *array_at_index(a->table, -3) = 7;
    *array_at_key(a->table, key("s")) = 8;
    array_erase(a, 2);
    EXPECT_EQ(a->table->count, 6);
    const uint64_t expected[] = {100, 101, 103, 104};
    for (int64_t k = 0; k < 4; k++) EXPECT_EQ(*array_get_index(a->table, k), expected[k]) << k;
    EXPECT_EQ(array_get_index(a->table, 4), nullptr);
    EXPECT_EQ(*array_get_index(a->table, -3), 7u);
    EXPECT_EQ(*array_get_key(a->table, key("s")), 8u);
    array_object *k = array_keys(a);
    made.push_back(&k->header);
    EXPECT_EQ(texts(k), (std::vector<std::string>{"-3", "0", "1", "2", "3", "s"}));
    // Erasing a key that is absent still renumbers the keys above it.
    array_erase(a, -1);
    EXPECT_EQ(*array_get_index(a->table, -1), 100u);
    EXPECT_EQ(*array_get_index(a->table, -3), 7u);
}

TEST_F(Array, EraseReleasesTheDroppedElement)
{
    array_object *words = make(TYPE_STRING);
    wstring *kept = element_text("kept");
    kept->refcount = 2; // someone else holds it too
    *array_at_index(words->table, 0) = ref(element_text("gone"));
    *array_at_index(words->table, 1) = ref(kept);
    array_erase(words, 0); // "gone" has no other holder: freed (no leak)
    EXPECT_EQ(*array_get_index(words->table, 0), ref(kept));
    array_erase(words, 0);
    EXPECT_EQ(kept->refcount, 1);
    wstring_free(kept);

    array_object *grid = make(TYPE_INT32, 2);
    auto *row = static_cast<object_header *>(array_slot_by_index(&grid->header, 0, 3));
    array_erase(grid, 0);
    EXPECT_FALSE(object_is_live(row));
}

TEST_F(Array, ValuesCopyEachElementAtItsWidth)
{
    struct values_case {
        const char *name;
        int32_t element;
        uint64_t stored;
        int32_t kind;
    };
    const values_case cases[] = {
        {"int64", TYPE_INT64, 0x8000000012345678ull, KIND_INT64},
        {"uint64", TYPE_UINT64, 0xFFFFFFFF00000001ull, KIND_UINT64},
        {"real64", TYPE_REAL64, std::bit_cast<uint64_t>(1.0 / 3.0), KIND_REAL64},
        {"datetime", TYPE_DATETIME, 63000000000ull, KIND_INT64},
        {"real32", TYPE_REAL32, std::bit_cast<uint32_t>(-2.5f), KIND_REAL32},
        {"int16", TYPE_INT16, 0xFFFF, KIND_INT16},
    };
    for (const values_case &c : cases) {
        array_object *a = make(c.element);
        *array_at_index(a->table, 3) = c.stored;
        *array_at_key(a->table, key("k")) = c.stored;
        array_object *v = array_values(a);
        made.push_back(&v->header);
        EXPECT_EQ(v->element_type, TYPE_VARIANT) << c.name;
        ASSERT_EQ(v->table->count, 2) << c.name;
        for (int64_t i = 0; i < 2; i++) {
            auto *r = reinterpret_cast<variant_record *>(uintptr_t(*array_get_index(v->table, i)));
            ASSERT_NE(r, nullptr) << c.name;
            EXPECT_EQ(r->kind, c.kind) << c.name;
            EXPECT_EQ(r->payload, c.stored) << c.name;
        }
    }
    // String elements share the text with one more reference.
    array_object *words = make(TYPE_STRING);
    wstring *w = element_text("word");
    *array_at_index(words->table, 0) = ref(w);
    array_object *v = array_values(words);
    made.push_back(&v->header);
    auto *r = reinterpret_cast<variant_record *>(uintptr_t(*array_get_index(v->table, 0)));
    EXPECT_EQ(r->kind, KIND_STRING);
    EXPECT_EQ(r->payload, ref(w));
    EXPECT_EQ(w->refcount, 2);
    w->refcount = 1; // the variant's reference is not released with its array
}

TEST_F(Array, ReadsOfMissingElementsGiveZeroWithoutCreating)
{
    array_object *a = make(TYPE_INT32);
    auto *slot = static_cast<uint64_t *>(array_slot_by_index(&a->header, 9, 0));
    EXPECT_EQ(slot, array_zero_slot());
    EXPECT_EQ(*slot, 0u);
    EXPECT_EQ(a->table->count, 0);
    *slot = 77; // a stray write to the zero slot is undone at the next hand-out
    EXPECT_EQ(*static_cast<uint64_t *>(array_slot_by_key(&a->header, key("x"), 0)), 0u);
    auto *written = static_cast<uint64_t *>(array_slot_by_index(&a->header, 9, ARRAY_SLOT_CREATE));
    *written = 42;
    EXPECT_EQ(a->table->count, 1);
    EXPECT_EQ(*static_cast<uint64_t *>(array_slot_by_index(&a->header, 9, 0)), 42u);
    EXPECT_EQ(array_slot_by_index(nullptr, 0, ARRAY_SLOT_CREATE), array_zero_slot());
}

TEST_F(Array, TwoDimensionalAccessMakesRowsOnWrite)
{
    array_object *grid = make(TYPE_INT32, 2);
    const int32_t nested_write = ARRAY_SLOT_CREATE | ARRAY_SLOT_NESTED;
    // A read of a missing row, and of an element through it, gives zero.
    void *missing = array_slot_by_index(&grid->header, 1, ARRAY_SLOT_NESTED);
    EXPECT_EQ(missing, array_zero_slot());
    EXPECT_EQ(*static_cast<uint64_t *>(array_slot_by_index(static_cast<object_header *>(missing), 2, 0)), 0u);
    EXPECT_EQ(grid->table->count, 0);

    auto *row = static_cast<object_header *>(array_slot_by_index(&grid->header, 1, nested_write));
    ASSERT_TRUE(array_is_array(row));
    auto *row_array = reinterpret_cast<array_object *>(row);
    EXPECT_EQ(row_array->dimensions, 1);
    EXPECT_EQ(row_array->element_type, TYPE_INT32);
    *static_cast<int32_t *>(array_slot_by_index(row, 2, ARRAY_SLOT_CREATE)) = -5;
    EXPECT_EQ(array_slot_by_index(&grid->header, 1, nested_write), row);
    auto *read_row = static_cast<object_header *>(array_slot_by_index(&grid->header, 1, ARRAY_SLOT_NESTED));
    EXPECT_EQ(read_row, row);
    EXPECT_EQ(*static_cast<int32_t *>(array_slot_by_index(read_row, 2, 0)), -5);
    // String keys nest the same way.
    auto *named = static_cast<object_header *>(array_slot_by_key(&grid->header, key("r"), nested_write));
    ASSERT_TRUE(array_is_array(named));
    EXPECT_NE(named, row);
}

// An index past the last dimension: a number, string or variant element is
// no row (its bits are never taken for an ARRAY) and none is made in its
// place; an object element that is an ARRAY is one.
TEST_F(Array, IndicesPastTheLastDimensionFindNoRows)
{
    const int32_t nested_write = ARRAY_SLOT_CREATE | ARRAY_SLOT_NESTED;
    for (int32_t element : {TYPE_INT32, TYPE_INT64, TYPE_STRING, TYPE_VARIANT}) {
        array_object *a = make(element);
        array_object *row = element == TYPE_INT64 ? make(TYPE_INT32) : nullptr;
        // An int64 element holding a real row's address is still a number.
        *array_at_index(a->table, 1) = element == TYPE_INT64 ? ref(row) : 5;
        for (int32_t flags : {int32_t(ARRAY_SLOT_NESTED), nested_write}) {
            EXPECT_EQ(array_slot_by_index(&a->header, 1, flags), array_zero_slot()) << element;
            EXPECT_EQ(array_slot_by_index(&a->header, 2, flags), array_zero_slot()) << element;
        }
        EXPECT_EQ(a->table->count, 1) << element;
        EXPECT_EQ(*array_get_index(a->table, 1), element == TYPE_INT64 ? ref(row) : 5u) << element;
        if (element == TYPE_STRING || element == TYPE_VARIANT) *array_get_index(a->table, 1) = 0;
    }
    array_object *lists = make(TYPE_OBJECT);
    array_object *inner = make(TYPE_INT32);
    *array_at_index(lists->table, 0) = ref(inner);
    EXPECT_EQ(array_slot_by_index(&lists->header, 0, ARRAY_SLOT_NESTED), &inner->header);
    EXPECT_EQ(array_slot_by_key(&lists->header, key("none"), nested_write), array_zero_slot());
    *array_get_index(lists->table, 0) = 0;
}

TEST_F(Array, ClearReleasesElementsAndKeepsCapacity)
{
    array_object *words = make(TYPE_STRING);
    for (int64_t k = 0; k < 60; k++) *array_at_index(words->table, k) = ref(element_text("w"));
    wstring *shared = element_text("shared");
    shared->refcount = 2;
    *array_at_key(words->table, key("s")) = ref(shared);
    int32_t capacity = words->table->capacity;
    vm_push_object(&words->header);
    call("clear");
    EXPECT_EQ(words->table->count, 0);
    EXPECT_EQ(words->table->capacity, capacity);
    EXPECT_EQ(shared->refcount, 1);
    EXPECT_EQ(array_get_key(words->table, key("s")), nullptr);
    wstring_free(shared);

    array_object *cube = make(TYPE_INT8, 3);
    auto *plane = static_cast<object_header *>(array_slot_by_index(&cube->header, 0, 3));
    auto *line = static_cast<object_header *>(array_slot_by_index(plane, 0, 3));
    array_clear_contents(cube);
    EXPECT_FALSE(object_is_live(plane));
    EXPECT_FALSE(object_is_live(line));
    EXPECT_EQ(cube->table->count, 0);
}

TEST_F(Array, MethodsThroughTheStack)
{
    array_object *a = make(TYPE_INT64);
    for (int64_t k = 0; k < 3; k++) *array_at_index(a->table, k) = uint64_t(k) << 33;
    *array_at_key(a->table, key("z")) = 9;
    uint64_t top = vm_state.registers[VM_R_SP];

    vm_push_object(&a->header);
    call("length");
    EXPECT_EQ(vm_pop_int32(), 4);

    vm_push_object(&a->header);
    vm_push_int32(0);
    call("erase");
    EXPECT_EQ(vm_state.registers[VM_R_SP], top);
    EXPECT_EQ(*array_get_index(a->table, 0), 1ull << 33);

    vm_push_object(&a->header);
    call("keys");
    auto *k = reinterpret_cast<array_object *>(vm_pop_object());
    made.push_back(&k->header);
    EXPECT_EQ(texts(k), (std::vector<std::string>{"0", "1", "z"}));

    vm_push_object(&a->header);
    call("values");
    auto *v = reinterpret_cast<array_object *>(vm_pop_object());
    made.push_back(&v->header);
    EXPECT_EQ(v->table->count, 3);
    EXPECT_EQ(vm_state.registers[VM_R_SP], top);

    // A null ARRAY: nothing happens, the results are 0 and null.
    for (const char *m : {"clear", "length", "keys", "values", "erase"}) {
        vm_push_object(nullptr);
        if (std::string(m) == "erase") vm_push_int32(1);
        call(m);
        if (std::string(m) == "length") {
            EXPECT_EQ(vm_pop_int32(), 0);
        } else if (std::string(m) == "keys" || std::string(m) == "values") {
            EXPECT_EQ(vm_pop_object(), nullptr);
        }
        EXPECT_EQ(vm_state.registers[VM_R_SP], top) << m;
    }
    EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
}

// Storage that tables let go of (freed, grown out of, cleared) and that
// other tables take again shows nothing of what it held: the old keys are
// absent, each new key reads zero, and the entries sit where the rules put
// them, for small tables and for ones of a huge page and more.
TEST_F(Array, StorageTakenAgainShowsNothingOfItsPast)
{
    using entry = array_model::entry;
    struct shape {
        const char *what;
        int64_t count, first, step;
        bool strings; // every fifth key a string
    };
    const shape shapes[] = {
        {"one first table", 40, 0, 1, false},
        {"rows of a grid", 500, 0, 1, false},
        {"strided with strings", 3000, 7, 13, true},
        {"a huge page and more", 150000, -5, 3, false},
    };
    for (const shape &sh : shapes) {
        // The keys of a round: none of them another round's.
        auto keys_of = [&](int64_t round) {
            std::vector<entry> keys;
            for (int64_t i = 0; i < sh.count; i++) {
                uint64_t value = uint64_t(i + 1 + round * 1000000);
                if (sh.strings && i % 5 == 0)
                    keys.push_back(
                        {ARRAY_TAG_STRING, 0, "s" + std::to_string(i) + "r" + std::to_string(round), value});
                else
                    keys.push_back(
                        {ARRAY_TAG_INTEGER, sh.first + i * sh.step + round * 1000000007, "", value});
            }
            return keys;
        };
        auto slot_of = [&](array_table *t, const entry &e, bool create) {
            if (e.tag == ARRAY_TAG_STRING)
                return create ? array_at_key(t, key(e.text.c_str())) : array_get_key(t, key(e.text.c_str()));
            return create ? array_at_index(t, e.index) : array_get_index(t, e.index);
        };
        // Fills the table with the round's keys, each new one reading zero,
        // after checking that the previous round's keys are absent.
        auto fill = [&](array_table *t, int64_t round, const char *when) {
            std::string what = std::string(sh.what) + " " + when;
            if (round > 0) {
                for (const entry &e : keys_of(round - 1)) ASSERT_EQ(slot_of(t, e, false), nullptr) << what;
            }
            array_model model;
            model.slots.assign(size_t(t->capacity), entry{});
            for (const entry &e : keys_of(round)) {
                uint64_t *slot = slot_of(t, e, true);
                ASSERT_NE(slot, nullptr) << what;
                ASSERT_EQ(*slot, 0u) << what << " " << e.index << e.text;
                *slot = e.value;
                model.put(e);
            }
            expect_model_slots(t, model, what);
        };
        array_object *first = array_new(TYPE_INT64, 1);
        fill(first->table, 0, "first table");
        array_destroy(first);
        array_object *next = array_new(TYPE_INT64, 1);
        fill(next->table, 1, "a table after one was freed");
        array_table_clear(next->table);
        fill(next->table, 2, "cleared and filled again");
        array_destroy(next);
    }
}

// A table of numbers, strings or variants starts small, without slot
// storage, and reads as the full table of 64 slots would: the same slots
// in values' order, the same keys, counts and missing keys, through
// colliding keys that wrap past the last slot, a clear, and the moment it
// takes its storage (a key more than it holds, a string key, an erase).
TEST_F(Array, SmallTablesReadAsTheFullTableWould)
{
    using entry = array_model::entry;
    struct sequence {
        const char *what;
        std::vector<int64_t> keys;
        const char *then; // "key", "text", "erase" or "clear"
    };
    const sequence sequences[] = {
        {"collisions wrap past the last slot", {63, 127, -1, 0, 191, 1}, "key"},
        {"homes in descending order", {7, 5, 3, 1, 0}, "text"},
        {"eight at one home", {0, 64, 128, 192, 256, 320, 384, 448}, "key"},
        {"negative keys", {-64, -128, -3, -65, INT64_MIN, INT64_MAX}, "erase"},
        {"a full small table cleared", {9, 73, 8, 72, 10, 11, 12, 13}, "clear"},
    };
    for (const sequence &q : sequences) {
        array_object *a = make(TYPE_INT64);
        array_table *t = a->table;
        ASSERT_TRUE(t->small) << q.what;
        array_model model;
        auto put = [&](int64_t k, uint64_t value) {
            uint64_t *slot = array_at_index(t, k);
            ASSERT_NE(slot, nullptr) << q.what;
            *slot = value;
            model.put({ARRAY_TAG_INTEGER, k, "", value});
        };
        // Values in slot order, keys sorted, every key found, a missing one not.
        auto same = [&](const std::string &when) {
            std::string what = std::string(q.what) + " " + when;
            expect_model_slots(t, model, what);
            std::vector<uint64_t> in_slot_order;
            std::vector<int64_t> sorted;
            for (const entry &e : model.slots)
                if (e.tag != ARRAY_TAG_EMPTY) {
                    in_slot_order.push_back(e.value);
                    if (e.tag == ARRAY_TAG_INTEGER) sorted.push_back(e.index);
                }
            std::sort(sorted.begin(), sorted.end());
            array_object *v = array_values(a);
            ASSERT_NE(v, nullptr) << what;
            made.push_back(&v->header);
            ASSERT_EQ(v->table->count, int32_t(in_slot_order.size())) << what;
            for (size_t i = 0; i < in_slot_order.size(); i++) {
                auto *r =
                    reinterpret_cast<variant_record *>(uintptr_t(*array_get_index(v->table, int64_t(i))));
                EXPECT_EQ(r->payload, in_slot_order[i]) << what << " " << i;
            }
            array_object *k = array_keys(a);
            ASSERT_NE(k, nullptr) << what;
            made.push_back(&k->header);
            std::vector<std::string> texts_sorted;
            for (int64_t n : sorted) texts_sorted.push_back(std::to_string(n));
            std::vector<std::string> got = texts(k);
            got.resize(texts_sorted.size());
            EXPECT_EQ(got, texts_sorted) << what;
            for (const entry &e : model.slots)
                if (e.tag == ARRAY_TAG_INTEGER) {
                    uint64_t *slot = array_get_index(t, e.index);
                    ASSERT_NE(slot, nullptr) << what << " " << e.index;
                    EXPECT_EQ(*slot, e.value) << what << " " << e.index;
                }
            EXPECT_EQ(array_get_index(t, 1000001), nullptr) << what;
            EXPECT_EQ(array_count(t), int32_t(model.count)) << what;
        };
        for (size_t i = 0; i < q.keys.size(); i++) {
            EXPECT_EQ(*array_at_index(t, q.keys[i]), 0u) << q.what << " new key reads zero";
            put(q.keys[i], uint64_t(i) * 11 + 5);
        }
        for (size_t i = 0; i < q.keys.size(); i += 2) put(q.keys[i], uint64_t(i) + 1000); // written again
        EXPECT_TRUE(t->small) << q.what;
        same("filled");
        std::string then = q.then;
        if (then == "key") {
            put(q.keys[0] + 64 * 1000, 77);
            put(q.keys[0] + 64 * 1001, 78);
            put(q.keys[0] + 64 * 1002, 79);
        } else if (then == "text") {
            *array_at_key(t, key("word")) = 99;
            model.put({ARRAY_TAG_STRING, 0, "word", 99});
            EXPECT_EQ(*array_get_key(t, key("word")), 99u) << q.what;
        } else if (then == "erase") {
            array_erase(a, -3);
            model.replace_all(model.slots.size(), -3);
        } else {
            array_table_clear(t);
            model = array_model{};
            EXPECT_TRUE(t->small) << q.what;
            same("cleared");
            for (int64_t k : q.keys) put(-k, uint64_t(k) + 3);
        }
        same(std::string("then ") + q.then);
        if (then != "clear") {
            EXPECT_FALSE(t->small) << q.what;
        }
    }
    // Only tables whose elements are numbers, strings or variants start
    // small: the others hold objects or rows that the object memory looks
    // for.
    EXPECT_TRUE(make(TYPE_STRING)->table->small);
    EXPECT_TRUE(make(TYPE_REAL32)->table->small);
    EXPECT_TRUE(make(TYPE_VARIANT)->table->small);
    EXPECT_FALSE(make(TYPE_INT64, 2)->table->small);
    EXPECT_FALSE(make(TYPE_OBJECT)->table->small);

    // A small table used much takes its storage; the home-slot step then
    // answers its elements.
    array_object *hot = make(TYPE_INT32);
    *array_at_index(hot->table, 5) = 6;
    int32_t reads = 0;
    for (; hot->table->small && reads < 100; reads++) {
        EXPECT_EQ(array_home_element(&hot->header, 5, 0), nullptr);
        EXPECT_EQ(*static_cast<uint64_t *>(array_slot_by_index(&hot->header, 5, 0)), 6u);
    }
    EXPECT_LE(reads, ARRAY_SMALL_ACCESSES);
    ASSERT_NE(array_home_element(&hot->header, 5, 0), nullptr);
    EXPECT_EQ(array_home_element(&hot->header, 5, 0), array_get_index(hot->table, 5));
}

TEST_F(Array, TablesThatFindNoMemoryKeepWhatTheyHold)
{
    // Storage for a first table but never for a larger one: a table fills
    // its empty slots and then has no room, and nothing else changes.
    const size_t first = size_t(ARRAY_INITIAL_CAPACITY) * sizeof(array_slot);
    array_object *a = make(TYPE_INT64);
    array_object *objects = make(TYPE_OBJECT);
    *array_at_key(a->table, key("kept")) = 77;
    array_set_allocation_limit(first);
    int64_t stored = 0;
    for (uint64_t *slot; stored < 1000 && (slot = array_at_index(a->table, stored)); stored++)
        *slot = uint64_t(stored * 3);
    EXPECT_EQ(stored, ARRAY_INITIAL_CAPACITY - 1);
    EXPECT_EQ(a->table->capacity, ARRAY_INITIAL_CAPACITY);
    EXPECT_EQ(array_at_key(a->table, key("new")), nullptr);
    for (int64_t k = 0; k < stored; k++) ASSERT_EQ(*array_get_index(a->table, k), uint64_t(k * 3)) << k;
    EXPECT_EQ(*array_get_key(a->table, key("kept")), 77u);
    // A string handed to a full table is freed (the leak check sees it otherwise).
    EXPECT_FALSE(array_store_string(a->table, 5000, wstring_from_utf8("dropped")));
    EXPECT_EQ(array_get_index(a->table, 5000), nullptr);
    // The machine's access answers the zero slot, and no element is made.
    EXPECT_EQ(array_slot_by_index(&a->header, 5000, ARRAY_SLOT_CREATE), array_zero_slot());
    for (int64_t k = 0; k < 2 * ARRAY_INITIAL_CAPACITY; k++) array_slot_by_index(&objects->header, k, 0);
    EXPECT_EQ(objects->table->count, ARRAY_INITIAL_CAPACITY);
    EXPECT_EQ(list_count(objects->header.children), ARRAY_INITIAL_CAPACITY);
    EXPECT_EQ(array_slot_by_key(&objects->header, key("one more"), 0), array_zero_slot());

    // Results that fit a first table are whole; without one there are none.
    auto results = [&]() {
        std::vector<int32_t> counts;
        for (const char *m : {"keys", "values"}) {
            vm_push_object(&a->header);
            call(m);
            auto *r = reinterpret_cast<array_object *>(vm_pop_object());
            counts.push_back(r ? r->table->count : -1);
            if (r) made.push_back(&r->header);
        }
        return counts;
    };
    EXPECT_EQ(results(), (std::vector<int32_t>{int32_t(stored) + 1, int32_t(stored) + 1}));
    // No room for the hashes of a first string key: that key has no slot,
    // and the integer keys are as they were.
    array_object *numbers = make(TYPE_INT32);
    *array_at_index(numbers->table, 3) = 4;
    array_set_allocation_limit(size_t(ARRAY_INITIAL_CAPACITY) * sizeof(uint32_t) - 1);
    EXPECT_EQ(array_at_key(numbers->table, key("first")), nullptr);
    EXPECT_EQ(array_get_key(numbers->table, key("first")), nullptr);
    EXPECT_EQ(*array_get_index(numbers->table, 3), 4u);
    EXPECT_EQ(numbers->table->count, 1);
    array_set_allocation_limit(first);
    struct no_room_case {
        const char *what;
        size_t limit;
        int32_t sorted; // keys the key list gets
    };
    const no_room_case cases[] = {{"no first table", first - 1, int32_t(stored) + 1},
                                  {"no key list", sizeof(int32_t), 0}};
    for (const no_room_case &c : cases) {
        array_set_allocation_limit(c.limit);
        EXPECT_EQ(array_new(TYPE_INT32, 1), nullptr) << c.what;
        EXPECT_EQ(object_create(type_make_array(TYPE_INT32, 1)), nullptr) << c.what;
        array_erase(a, 0); // nothing erased
        EXPECT_EQ(*array_get_index(a->table, 1), 3u) << c.what;
        array_sorted_keys(a->table);
        EXPECT_EQ(a->table->sorted_count, c.sorted) << c.what;
        EXPECT_EQ(results(), (std::vector<int32_t>{-1, -1})) << c.what;
    }

    // With memory again the table grows and keeps every entry.
    array_set_allocation_limit(0);
    uint64_t *later = array_at_index(a->table, 1000);
    ASSERT_NE(later, nullptr);
    *later = 5;
    EXPECT_GT(a->table->capacity, ARRAY_INITIAL_CAPACITY);
    for (int64_t k = 0; k < stored; k++) ASSERT_EQ(*array_get_index(a->table, k), uint64_t(k * 3)) << k;
    array_sorted_keys(a->table);
    EXPECT_EQ(a->table->sorted_count, stored + 2);
}

// A computed array: elements come from and go to the owner's hooks.
struct computed_owner {
    int fills = 0, frees = 0, clears = 0;
    std::vector<std::pair<int64_t, uint64_t>> puts;
};

void computed_fill(void *user)
{
    static_cast<computed_owner *>(user)->fills++;
}
void computed_get(void *user, int64_t key, void *value)
{
    *static_cast<uint64_t *>(value) = uint64_t(key * 10);
}
void computed_put(void *user, int64_t key, void *value)
{
    static_cast<computed_owner *>(user)->puts.push_back({key, *static_cast<uint64_t *>(value)});
}
void computed_free(void *user)
{
    static_cast<computed_owner *>(user)->frees++;
}
void computed_clear(void *user)
{
    static_cast<computed_owner *>(user)->clears++;
}
int32_t computed_count(void *user)
{
    return 5;
}

TEST_F(Array, ComputedArraysGoThroughTheRing)
{
    computed_owner owner;
    array_object *a = array_new(TYPE_INT32, 1);
    array_table *t = a->table;
    t->user = &owner;
    array_table_set_hook(t, ARRAY_HOOK_FILL, reinterpret_cast<void (*)()>(computed_fill));
    array_table_set_hook(t, ARRAY_HOOK_GET, reinterpret_cast<void (*)()>(computed_get));
    array_table_set_hook(t, ARRAY_HOOK_PUT, reinterpret_cast<void (*)()>(computed_put));
    array_table_set_hook(t, ARRAY_HOOK_FREE, reinterpret_cast<void (*)()>(computed_free));
    array_table_set_hook(t, ARRAY_HOOK_CLEAR, reinterpret_cast<void (*)()>(computed_clear));
    array_table_set_hook(t, ARRAY_HOOK_COUNT, reinterpret_cast<void (*)()>(computed_count));

    EXPECT_EQ(array_count(t), 5);
    EXPECT_EQ(array_count(t), 5);
    EXPECT_EQ(owner.fills, 1);

    uint64_t *read = array_get_index(t, 4);
    EXPECT_EQ(*read, 40u);
    array_flush_temporaries(read); // a read is never handed to the put hook
    EXPECT_TRUE(owner.puts.empty());

    uint64_t *written = static_cast<uint64_t *>(array_slot_by_index(&a->header, 7, ARRAY_SLOT_CREATE));
    EXPECT_EQ(*written, 70u);
    EXPECT_EQ(t->count, 0); // nothing is stored in the table itself
    *written = 123;
    array_flush_temporaries(written);
    ASSERT_EQ(owner.puts.size(), 1u);
    EXPECT_EQ(owner.puts[0], (std::pair<int64_t, uint64_t>{7, 123}));
    array_flush_temporaries(written); // flushed once only
    EXPECT_EQ(owner.puts.size(), 1u);

    // Pending writes of one owner are flushed together.
    *array_at_index(t, 1) = 11;
    *array_at_index(t, 2) = 22;
    array_flush_temporaries_for(&owner);
    EXPECT_EQ(owner.puts.size(), 3u);

    // The ring holds 64 temporaries; the 65th read reuses the first entry.
    uint64_t *first = array_at_index(t, 0);
    for (int i = 0; i < ARRAY_RING_SIZE - 1; i++) EXPECT_NE(array_get_index(t, i), first);
    EXPECT_EQ(array_get_index(t, 3), first);
    EXPECT_EQ(*first, 30u);

    uint64_t *pending = array_at_index(t, 9);
    array_table_clear(t);
    EXPECT_EQ(owner.clears, 1);
    object_free(&a->header);
    EXPECT_EQ(owner.frees, 1);
    array_flush_temporaries(pending); // the freed table is no longer in the ring
    EXPECT_EQ(owner.puts.size(), 3u);
}

// The machine's access of an element in its home slot: a read leaves a
// table over its load as it is, a write of the same key grows it first,
// and a zero element reads as zero without being made anew.
TEST_F(Array, ElementAccessGrowsATableOnlyOnAWrite)
{
    array_object *a = make(TYPE_INT32);
    array_table *t = a->table;
    for (int64_t k = 0; k < 49; k++) *array_at_index(t, k) = uint64_t(k + 100);
    ASSERT_EQ(t->capacity, 64); // 49 of 64: over three quarters, not grown yet
    auto *read = static_cast<uint64_t *>(array_slot_by_index(&a->header, 5, 0));
    EXPECT_EQ(*read, 105u);
    EXPECT_EQ(read, array_get_index(t, 5));
    EXPECT_EQ(t->capacity, 64);
    *array_at_index(t, 7) = 0;
    EXPECT_EQ(*static_cast<uint64_t *>(array_slot_by_index(&a->header, 7, 0)), 0u);
    EXPECT_EQ(t->count, 49);
    auto *write = static_cast<uint64_t *>(array_slot_by_index(&a->header, 5, ARRAY_SLOT_CREATE));
    EXPECT_EQ(t->capacity, 128);
    EXPECT_EQ(*write, 105u);
    EXPECT_EQ(write, array_get_index(t, 5));
    EXPECT_EQ(t->count, 49);
}

// The inline first step of the element access answers only an integer key
// in its home slot of a plain table, as the full path would; every other
// case steps aside (null) to the full path, whose answer stays as it was.
void home_fill(void *user)
{
    auto *a = static_cast<array_object *>(user);
    *array_at_index(a->table, 2) = 20;
}

TEST_F(Array, InlineElementAccessStepsAsideWhereTheFullPathHasWork)
{
    const int32_t nested = ARRAY_SLOT_NESTED;
    const int32_t nested_write = ARRAY_SLOT_CREATE | ARRAY_SLOT_NESTED;
    // Dense, negative and stored-zero keys in their home slots.
    // (Tables that have left their small form: it answers no home step.)
    array_object *numbers = make(TYPE_INT32);
    ASSERT_TRUE(array_take_storage(numbers->table));
    for (int64_t k : {0, 1, 5, -3}) *array_at_index(numbers->table, k) = uint64_t(k + 100);
    *array_at_index(numbers->table, 9) = 0;
    for (int64_t k : {0, 1, 5, -3, 9})
        for (int32_t flags : {0, int32_t(ARRAY_SLOT_CREATE)}) {
            void *home = array_home_element(&numbers->header, k, flags);
            EXPECT_EQ(home, array_get_index(numbers->table, k)) << k;
            EXPECT_EQ(array_slot_by_index(&numbers->header, k, flags), home) << k;
        }
    // A key displaced from its home slot (64 behind 0) and a missing one.
    *array_at_index(numbers->table, 64) = 164;
    EXPECT_EQ(array_home_element(&numbers->header, 64, 0), nullptr);
    EXPECT_EQ(*static_cast<uint64_t *>(array_slot_by_index(&numbers->header, 64, 0)), 164u);
    EXPECT_EQ(array_home_element(&numbers->header, 7, 0), nullptr);
    EXPECT_EQ(array_slot_by_index(&numbers->header, 7, 0), array_zero_slot());
    EXPECT_EQ(array_home_element(nullptr, 0, 0), nullptr);
    EXPECT_EQ(array_home_element(static_cast<object_header *>(array_zero_slot()), 0, 0), nullptr);
    EXPECT_EQ(array_slot_by_index(static_cast<object_header *>(array_zero_slot()), 0, 0), array_zero_slot());

    // A fill hook not yet run (given to a table holding an element): the
    // first step steps aside for reads and writes alike, and the full path
    // runs the hook first.
    for (int32_t flags : {0, int32_t(ARRAY_SLOT_CREATE)}) {
        array_object *filled = make(TYPE_INT32);
        ASSERT_TRUE(array_take_storage(filled->table));
        filled->table->user = filled;
        *array_at_index(filled->table, 3) = 30;
        EXPECT_NE(array_home_element(&filled->header, 3, flags), nullptr);
        array_table_set_hook(filled->table, ARRAY_HOOK_FILL, reinterpret_cast<void (*)()>(home_fill));
        EXPECT_EQ(array_home_element(&filled->header, 3, 0), nullptr);
        EXPECT_EQ(array_home_element(&filled->header, 3, ARRAY_SLOT_CREATE), nullptr);
        EXPECT_EQ(*static_cast<uint64_t *>(array_slot_by_index(&filled->header, 3, flags)), 30u) << flags;
        EXPECT_EQ(filled->table->filled, 1) << flags; // the access ran the fill
        EXPECT_EQ(*array_get_index(filled->table, 2), 20u) << flags;
        EXPECT_NE(array_home_element(&filled->header, 2, 0), nullptr) << flags;
    }

    // A get hook: every element comes from the hook.
    array_object *computed = make(TYPE_INT32);
    *array_at_index(computed->table, 4) = 1;
    array_table_set_hook(computed->table, ARRAY_HOOK_GET, reinterpret_cast<void (*)()>(computed_get));
    EXPECT_EQ(array_home_element(&computed->header, 4, 0), nullptr);
    EXPECT_EQ(*static_cast<uint64_t *>(array_slot_by_index(&computed->header, 4, 0)), 40u);

    // A table due to grow: a write grows it first.
    array_object *full = make(TYPE_INT32);
    for (int64_t k = 0; k < 49; k++) *array_at_index(full->table, k) = uint64_t(k);
    EXPECT_EQ(array_home_element(&full->header, 5, 0), nullptr);
    EXPECT_EQ(array_home_element(&full->header, 5, ARRAY_SLOT_CREATE), nullptr);

    // An empty object element is made by the full path; a made one is found.
    array_object *objects = make(TYPE_OBJECT);
    *array_at_index(objects->table, 1) = 0;
    EXPECT_EQ(array_home_element(&objects->header, 1, 0), nullptr);
    auto *element = static_cast<uint64_t *>(array_slot_by_index(&objects->header, 1, 0));
    ASSERT_NE(*element, 0u);
    EXPECT_EQ(array_home_element(&objects->header, 1, 0), element);

    // Rows: a present ARRAY row, a row slot still empty, and a slot holding
    // an object that is no ARRAY (the full path answers the zero slot).
    array_object *grid = make(TYPE_INT32, 2);
    auto *row = static_cast<object_header *>(array_slot_by_index(&grid->header, 0, nested_write));
    ASSERT_TRUE(array_is_array(row));
    EXPECT_EQ(array_home_element(&grid->header, 0, nested), row);
    EXPECT_EQ(array_home_element(&grid->header, 0, nested_write), row);
    *array_at_index(grid->table, 1) = 0;
    EXPECT_EQ(array_home_element(&grid->header, 1, nested), nullptr);
    EXPECT_EQ(array_slot_by_index(&grid->header, 1, nested), array_zero_slot());
    object_header *plain = object_create(TYPE_OBJECT);
    made.push_back(plain);
    *array_at_index(grid->table, 2) = ref(plain);
    EXPECT_EQ(array_home_element(&grid->header, 2, nested), nullptr);
    EXPECT_EQ(array_slot_by_index(&grid->header, 2, nested), array_zero_slot());
    *array_get_index(grid->table, 2) = 0;
    // One dimension: an element is never taken for a row here.
    EXPECT_EQ(array_home_element(&numbers->header, 1, nested), nullptr);
}

// A fill hook runs once, before whatever first looks at the elements (a
// read, a write, the count; with or without a get hook), and not again.
struct fill_counted {
    array_object *array;
    int32_t fills;
};
void counted_fill(void *user)
{
    auto *f = static_cast<fill_counted *>(user);
    f->fills++;
    *array_at_index(f->array->table, 2) = 20; // the hook fills through the table itself
}

TEST_F(Array, FillHookRunsOnceBeforeTheFirstAccess)
{
    const struct {
        const char *what;
        void (*first)(array_object *a);
    } cases[] = {
        {"element read", [](array_object *a) { array_slot_by_index(&a->header, 5, 0); }},
        {"table read", [](array_object *a) { array_get_index(a->table, 5); }},
        {"element write", [](array_object *a) { array_slot_by_index(&a->header, 5, ARRAY_SLOT_CREATE); }},
        {"table write", [](array_object *a) { array_at_index(a->table, 5); }},
        {"count", [](array_object *a) { array_count(a->table); }},
    };
    for (const auto &c : cases)
        for (bool got : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (got ? " with a get hook" : ""));
            fill_counted f{make(TYPE_INT32), 0};
            array_table *t = f.array->table;
            t->user = &f;
            array_table_set_hook(t, ARRAY_HOOK_FILL, reinterpret_cast<void (*)()>(counted_fill));
            if (got) array_table_set_hook(t, ARRAY_HOOK_GET, reinterpret_cast<void (*)()>(computed_get));
            c.first(f.array);
            EXPECT_EQ(f.fills, 1);
            // What the fill stored is there (with a get hook every element
            // comes from the hook, which gives 20 for key 2 too).
            EXPECT_EQ(*static_cast<uint64_t *>(array_slot_by_index(&f.array->header, 2, 0)), 20u);
            for (const auto &again : cases) again.first(f.array);
            EXPECT_EQ(f.fills, 1);
        }
}

// The ARRAY's home view (array_home_view) is kept right by every change of
// the table: after each step the home-slot step answers a key sitting in
// its home slot exactly while the table needs no other work, and what it
// answers is the key's own slot.
TEST_F(Array, HomeViewFollowsEveryChangeOfTheTable)
{
    array_object *a = make(TYPE_INT32);
    array_table *t = a->table;
    t->user = a;
    auto fill = reinterpret_cast<void (*)()>(home_fill);
    auto get = reinterpret_cast<void (*)()>(computed_get);
    struct step {
        const char *what;
        std::function<void()> change;
        bool open; // a key at home is answered by the home-slot step
    };
    const step steps[] = {
        {"48 keys",
         [&] {
             for (int64_t k = 0; k < 48; k++) *array_at_index(t, k) = uint64_t(k + 1);
         },
         true},
        {"49th key: due to grow", [&] { *array_at_index(t, 48) = 49; }, false},
        {"a read does not grow", [&] { array_slot_by_index(&a->header, 3, 0); }, false},
        {"an erase takes it under", [&] { array_erase(a, 0); }, true},
        {"49th key again", [&] { *array_at_index(t, 48) = 49; }, false},
        {"a write grows", [&] { *static_cast<uint64_t *>(array_slot_by_index(&a->header, 60, 1)) = 61; },
         true},
        {"get hook", [&] { array_table_set_hook(t, ARRAY_HOOK_GET, get); }, false},
        {"hooks given at once: none", [&] { array_table_set_hooks(t, array_element_hooks{}); }, true},
        {"a fill hook not yet run",
         [&] {
             array_table_set_hooks(t, {home_fill, nullptr, nullptr, nullptr, nullptr, nullptr});
         },
         false},
        {"a read runs the fill", [&] { array_slot_by_index(&a->header, 5, 0); }, true},
        {"a write once filled", [&] { array_slot_by_index(&a->header, 5, ARRAY_SLOT_CREATE); }, true},
        {"fill hook set again once filled", [&] { array_table_set_hook(t, ARRAY_HOOK_FILL, fill); }, true},
        {"a key after a clear",
         [&] {
             array_table_clear(t);
             *array_at_index(t, 7) = 8;
         },
         true},
    };
    for (const step &s : steps) {
        s.change();
        int32_t answered = 0, at_home = 0;
        for (int32_t slot = 0; slot < t->capacity; slot++) {
            if (t->tags[slot] != ARRAY_TAG_INTEGER) continue;
            int64_t k = t->slots[slot].key.index;
            if ((k & (t->capacity - 1)) != slot) continue;
            at_home++;
            void *home = array_home_element(&a->header, k, 0);
            if (home) {
                answered++;
                EXPECT_EQ(home, &t->slots[slot].value) << s.what << " " << k;
            }
        }
        EXPECT_GT(at_home, 0) << s.what;
        EXPECT_EQ(answered, s.open ? at_home : 0) << s.what;
    }
    EXPECT_EQ(*array_get_index(t, 7), 8u);
    // The table let go of closes the view: the step misses, the full path
    // answers the zero slot.
    array_release_table(a);
    EXPECT_EQ(array_home_element(&a->header, 7, 0), nullptr);
    EXPECT_EQ(array_home_element(&a->header, 7, ARRAY_SLOT_CREATE), nullptr);
    EXPECT_EQ(array_slot_by_index(&a->header, 7, ARRAY_SLOT_CREATE), array_zero_slot());
}

TEST_F(Array, ObjectElementsAreMadeOnDemandAsChildren)
{
    array_object *a = make(TYPE_OBJECT);
    auto *slot = static_cast<uint64_t *>(array_slot_by_index(&a->header, 3, 0));
    auto *element = reinterpret_cast<object_header *>(uintptr_t(*slot));
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->type_id, TYPE_OBJECT);
    EXPECT_EQ(element->parent, &a->header);
    EXPECT_EQ(list_count(a->header.children), 1);
    EXPECT_EQ(*static_cast<uint64_t *>(array_slot_by_index(&a->header, 3, 0)), ref(element));

    // Destroying the element clears its slot: the next read makes a new one.
    object_destroy(element);
    EXPECT_EQ(*array_get_index(a->table, 3), 0u);
    auto *again = reinterpret_cast<object_header *>(
        uintptr_t(*static_cast<uint64_t *>(array_slot_by_index(&a->header, 3, 0))));
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(object_is_live(again));

    array_clear_contents(a);
    EXPECT_FALSE(object_is_live(again));
    EXPECT_EQ(a->header.children, nullptr);
}

// Destroying the elements one by one, in any order, and destroying the
// ARRAY with all its elements, each look at a number of slots in
// proportion to the elements (a walk over the table per element would look
// at n times the capacity). The slot of each destroyed element is cleared,
// also after erase moved it, and a slot given another object keeps it.
TEST_F(Array, DestroyingElementsLooksUpEachSlotOnce)
{
    constexpr int32_t n = 3000;
    for (int32_t order = 0; order < 3; order++) {
        array_object *a = make(TYPE_OBJECT);
        std::vector<object_header *> elements;
        for (int32_t i = 0; i < n; i++)
            elements.push_back(reinterpret_cast<object_header *>(
                uintptr_t(*static_cast<uint64_t *>(array_slot_by_index(&a->header, i, 0)))));
        ASSERT_EQ(list_count(a->header.children), n);
        uint64_t before = array_slots_probed();
        for (int32_t i = 0; i < n; i++) {
            int32_t at = order == 0 ? i : order == 1 ? n - 1 - i : (i * 7919) % n;
            object_destroy(elements[size_t(at)]);
        }
        EXPECT_LE(array_slots_probed() - before, uint64_t(2 * n)) << "order " << order;
        for (int32_t i = 0; i < n; i += 500) EXPECT_EQ(*array_get_index(a->table, i), 0u) << i;
        EXPECT_EQ(a->header.children, nullptr);
    }

    array_object *whole = array_new(TYPE_OBJECT, 1);
    for (int32_t i = 0; i < n; i++) array_slot_by_index(&whole->header, i, 0);
    uint64_t before = array_slots_probed();
    array_destroy(whole);
    EXPECT_LE(array_slots_probed() - before, uint64_t(n));

    array_object *a = make(TYPE_OBJECT);
    auto element_at = [&](int64_t key) {
        return reinterpret_cast<object_header *>(
            uintptr_t(*static_cast<uint64_t *>(array_slot_by_index(&a->header, key, 0))));
    };
    object_header *zero = element_at(0), *two = element_at(2), *five = element_at(5);
    object_header *named = reinterpret_cast<object_header *>(
        uintptr_t(*static_cast<uint64_t *>(array_slot_by_key(&a->header, key("name"), 0))));
    array_erase(a, 1); // 2 moves to 1, 5 to 4
    object_destroy(two);
    EXPECT_EQ(*array_get_index(a->table, 1), 0u);
    EXPECT_EQ(*array_get_index(a->table, 4), ref(five));
    object_destroy(named);
    EXPECT_EQ(*array_get_index(a->table, 4), ref(five));
    EXPECT_EQ(*array_get_key(a->table, key("name")), 0u);
    // Key 4 now names another object: destroying five leaves it there.
    *array_get_index(a->table, 4) = ref(zero);
    object_destroy(five);
    EXPECT_EQ(*array_get_index(a->table, 4), ref(zero));
    EXPECT_EQ(*array_get_index(a->table, 0), ref(zero));
}

TEST_F(Array, DestroyReleasesNestedArraysAndElements)
{
    array_object *grid = array_new(TYPE_OBJECT, 2);
    auto *row = static_cast<object_header *>(array_slot_by_index(&grid->header, 5, 3));
    auto *cell = reinterpret_cast<object_header *>(
        uintptr_t(*static_cast<uint64_t *>(array_slot_by_index(row, 1, 0))));
    ASSERT_TRUE(object_is_live(cell));
    array_destroy(grid);
    EXPECT_FALSE(object_is_live(&grid->header));
    EXPECT_FALSE(object_is_live(row));
    EXPECT_FALSE(object_is_live(cell));
}

} // namespace
