// Script objects: pooled allocation by instance size, creation with
// defaults and initializers, the tree, copying, destruction with the
// clean-up of every reference the engine keeps, and the `object` class.
#include "engine/machine/object.h"
#include "engine/machine/object_shared.h"

#include "engine/ds/address_map.h"
#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/log.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/variant.h"
#include "engine/machine/vm.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

// Object memory: blocks of one size laid end to end in regions aligned to a
// granule, each region with one bit per block telling which blocks are
// live objects. A table from every granule a region covers to that region
// answers whether an address names a live object without reading the
// address itself, and the blocks of a region stay where they are until the
// process ends. Making and releasing an object allocates nothing of its own
// beyond a new region now and then.
constexpr int32_t OBJECT_GRANULE_SHIFT = 16;
constexpr size_t OBJECT_GRANULE = size_t(1) << OBJECT_GRANULE_SHIFT;
constexpr size_t OBJECT_REGION_MAX = POOL_HUGE_PAGE; // regions grow up to this span

struct object_size_class;

struct object_region {
    uint8_t *base;        // the first block, aligned to the granule
    size_t bytes;         // the span, a multiple of the granule
    int32_t block_size;   // a multiple of 8
    uint64_t block_magic; // 2^64 / block_size rounded up: divides offsets below 2^32 by a multiplication
    int32_t block_count;
    int32_t carved; // blocks handed out from the start at least once
    // One bit per block in each: a live object; a released object whose
    // memory waits to go back (object_release_pending); a live object made
    // as an ARRAY's element that keeps its slot's key beside it; that
    // key being a string key rather than an integer.
    uint64_t *live;
    uint64_t *pending;
    uint64_t *keyed;
    uint64_t *keyed_text;
    uint64_t *kept;         // an object_keep's, never released
    uint64_t *reached;      // a released one still named (object_release_unreached)
    uint64_t *element_keys; // one word per block; null until an element is keyed here
    list_place *places; // one per block, for the lists that find objects by them (pool.h); null until asked
    object_size_class *size_class;
    bool listed_pending; // in object_pending_regions
};

// A released block given back for reuse carries its link in place of its
// parent and children fields (nothing names a block once it is given back,
// and taking it overwrites the whole block), so the free blocks of a size
// class take no memory of their own however many there are. The type and
// class fields stay as they were.
struct object_free_link {
    object_header *next; // the next free block of the size class
    object_region *region;
};
constexpr size_t OBJECT_FREE_LINK_AT = offsetof(object_header, parent);
static_assert(OBJECT_FREE_LINK_AT + sizeof(object_free_link) <= offsetof(object_header, cls));

struct object_size_class {
    object_size_class *next; // every size class, newest first
    int32_t block_size;
    // Released blocks, the last given back taken first.
    object_header *free_first;
    object_region *current;
    int32_t region_count;
};

static std::map<int32_t, object_size_class *> object_size_classes;
static object_size_class *object_last_size_class;
static size_t object_carved_since_look; // blocks taken for the first time since the last look inside a run
static object_size_class *object_all_size_classes;
static std::vector<object_region *> object_regions;
static size_t object_live_count;
static size_t object_memory_taken; // bytes of every region
static size_t object_memory_limit; // 0: as much as the system gives

struct object_granule_entry {
    uintptr_t granule; // 0: free slot (no region starts at address 0)
    object_region *region;
};
static object_granule_entry *object_granules;
static size_t object_granule_mask; // slot count - 1 (a power of two)
static size_t object_granule_count;

static size_t object_granule_home(uintptr_t granule)
{
    return size_t((uint64_t(granule) * 0x9E3779B97F4A7C15ull) >> 32) & object_granule_mask;
}

static void object_granule_put(object_granule_entry *slots, size_t mask, uintptr_t granule, object_region *r)
{
    size_t i = size_t((uint64_t(granule) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (slots[i].granule) i = (i + 1) & mask;
    slots[i] = {granule, r};
}

// Records every granule of the region; false when the table cannot grow.
static bool object_granules_add(object_region *r)
{
    size_t granules = r->bytes >> OBJECT_GRANULE_SHIFT;
    size_t slots = object_granules ? object_granule_mask + 1 : 0;
    if ((object_granule_count + granules) * 2 > slots) {
        size_t grown_slots = slots ? slots : 256;
        while ((object_granule_count + granules) * 2 > grown_slots) grown_slots *= 2;
        auto *grown = static_cast<object_granule_entry *>(calloc(grown_slots, sizeof(object_granule_entry)));
        if (!grown) return false;
        for (size_t i = 0; i < slots; i++)
            if (object_granules[i].granule)
                object_granule_put(grown, grown_slots - 1, object_granules[i].granule,
                                   object_granules[i].region);
        free(object_granules);
        object_granules = grown;
        object_granule_mask = grown_slots - 1;
    }
    uintptr_t first = reinterpret_cast<uintptr_t>(r->base) >> OBJECT_GRANULE_SHIFT;
    for (size_t g = 0; g < granules; g++)
        object_granule_put(object_granules, object_granule_mask, first + g, r);
    object_granule_count += granules;
    return true;
}

// Granules asked for lately and their regions, by their low bits: the
// objects met one after another (a parent and its new child) mostly lie in
// a few regions.
static object_granule_entry object_granule_recent[16];

// The region of a granule from the table, remembered as a recent one; null
// when no region covers it.
[[gnu::noinline]] static object_region *object_granule_lookup(uintptr_t granule, object_granule_entry &recent)
{
    if (!object_granules) return nullptr;
    for (size_t i = object_granule_home(granule);; i = (i + 1) & object_granule_mask) {
        const object_granule_entry &e = object_granules[i];
        if (!e.granule) return nullptr;
        if (e.granule == granule) {
            recent = e;
            return e.region;
        }
    }
}

// The number of the block at the offset into the region.
[[gnu::always_inline]] inline size_t object_number_at(const object_region *r, size_t offset)
{
    if (r->bytes <= UINT32_MAX) // the usual span: the quotient by a multiplication
        return size_t((unsigned __int128) r->block_magic * uint32_t(offset) >> 64);
    return offset / size_t(r->block_size);
}

// The region and block number of a block start (with inside, of any
// address inside the block), or null when the address lies in no region or
// not at the start of a block.
[[gnu::always_inline]] inline object_region *object_region_at(const void *p, int32_t *block, bool inside)
{
    uintptr_t address = reinterpret_cast<uintptr_t>(p);
    uintptr_t granule = address >> OBJECT_GRANULE_SHIFT;
    // No region starts at granule 0, so the empty entries (and null) never match.
    object_granule_entry &recent = object_granule_recent[granule % std::size(object_granule_recent)];
    object_region *r = recent.granule == granule && granule ? recent.region : nullptr;
    if (!r && (!granule || !(r = object_granule_lookup(granule, recent)))) return nullptr;
    size_t offset = address - reinterpret_cast<uintptr_t>(r->base);
    size_t number = object_number_at(r, offset);
    if ((!inside && offset != number * size_t(r->block_size)) || number >= size_t(r->carved)) return nullptr;
    *block = int32_t(number);
    return r;
}

static object_region *object_region_of(const void *p, int32_t *block)
{
    return object_region_at(p, block, false);
}

// Blocks looked up or taken lately, by the low bits of their addresses:
// the few objects code works on are asked about again and again (made, then
// noted; each access to a native's receiver; released, then unlinked), and
// an address names the same block of the same region for good.
struct object_block_memo {
    const void *address;
    object_region *region;
    int32_t block;
};
static object_block_memo object_memos[64];

static object_block_memo &object_memo_of(const void *p)
{
    return object_memos[(reinterpret_cast<uintptr_t>(p) >> 4) % std::size(object_memos)];
}

static object_region *object_block_of(const void *p, int32_t *block)
{
    object_block_memo &memo = object_memo_of(p);
    if (p && p == memo.address) {
        *block = memo.block;
        return memo.region;
    }
    object_region *r = object_region_of(p, block);
    if (r) memo = {p, r, *block};
    return r;
}

static bool object_bit(const uint64_t *bits, int32_t block)
{
    return (bits[block >> 6] >> (block & 63)) & 1;
}

static void object_set_bit(uint64_t *bits, int32_t block, bool on)
{
    uint64_t bit = uint64_t(1) << (block & 63);
    if (on)
        bits[block >> 6] |= bit;
    else
        bits[block >> 6] &= ~bit;
}

// The live object's region and block, or null for an address that names none.
static object_region *object_live_region(const object_header *o, int32_t *block)
{
    object_region *r = object_block_of(o, block);
    return r && object_bit(r->live, *block) ? r : nullptr;
}

static object_region *object_live_region(const object_header *o)
{
    int32_t block = 0;
    return object_live_region(o, &block);
}

// The place a block keeps for the list that finds it (pool.h), made for its
// region when first asked for; null for an address that is no block (or
// when memory ran out).
static list_place *object_list_place(const void *item)
{
    int32_t block = 0;
    object_region *r = object_block_of(item, &block);
    if (!r) return nullptr;
    if (!r->places) r->places = static_cast<list_place *>(calloc(size_t(r->block_count), sizeof(list_place)));
    return r->places ? &r->places[block] : nullptr;
}

// A new region for the size class: the first spans a granule, every later
// one the largest span (huge pages: filling pages of the ordinary size one
// by one costs a fault each), or what a few blocks need; false when memory
// ran out.
static bool object_region_add(object_size_class *sc)
{
    size_t span = sc->region_count == 0 ? OBJECT_GRANULE : OBJECT_REGION_MAX;
    size_t least = (size_t(sc->block_size) * 4 + OBJECT_GRANULE - 1) & ~(OBJECT_GRANULE - 1);
    if (span < least) span = least;
    if (object_memory_limit && object_memory_taken + span > object_memory_limit) return false;
    auto *r = static_cast<object_region *>(calloc(1, sizeof(object_region)));
    if (!r) return false;
    r->block_size = sc->block_size;
    r->block_magic = UINT64_MAX / uint64_t(sc->block_size) + 1;
    r->block_count = int32_t(span / size_t(sc->block_size));
    r->bytes = span;
    r->size_class = sc;
    // The six bit maps in one piece.
    size_t words = size_t(r->block_count + 63) / 64;
    r->live = static_cast<uint64_t *>(calloc(words * 6, sizeof(uint64_t)));
    r->pending = r->live ? r->live + words : nullptr;
    r->keyed = r->live ? r->live + words * 2 : nullptr;
    r->keyed_text = r->live ? r->live + words * 3 : nullptr;
    r->kept = r->live ? r->live + words * 4 : nullptr;
    r->reached = r->live ? r->live + words * 5 : nullptr;
    r->base = static_cast<uint8_t *>(pool_slab_memory(OBJECT_GRANULE, span));
    bool listed = false;
    if (r->live && r->base) {
        object_regions.push_back(r);
        listed = true;
    }
    if (!listed || !object_granules_add(r)) {
        if (listed) object_regions.pop_back();
        free(r->base);
        free(r->live);
        free(r);
        return false;
    }
    sc->current = r;
    sc->region_count++;
    object_memory_taken += span;
    if (object_regions.size() == 1) list_set_place_provider(object_list_place);
    return true;
}

void object_set_memory_limit(size_t bytes)
{
    object_memory_limit = bytes;
}

size_t object_memory_in_use()
{
    return object_memory_taken;
}

// The size class of a block size, made when first asked for; the last one
// answers again without a search, as objects are mostly made many of one
// class in a row.
static object_size_class *object_size_class_for(int32_t size)
{
    if (object_last_size_class && object_last_size_class->block_size == size) return object_last_size_class;
    // Small sizes (every multiple of 8 below 2 KB) are found by their index.
    static object_size_class *by_eighth[256];
    bool small = size > 0 && size / 8 < int32_t(std::size(by_eighth));
    if (small && by_eighth[size / 8] && by_eighth[size / 8]->block_size == size) {
        object_last_size_class = by_eighth[size / 8];
        return object_last_size_class;
    }
    object_size_class *&sc = object_size_classes[size];
    if (!sc) {
        sc = static_cast<object_size_class *>(calloc(1, sizeof(object_size_class)));
        if (!sc) {
            object_size_classes.erase(size);
            return nullptr;
        }
        sc->block_size = size;
        sc->next = object_all_size_classes;
        object_all_size_classes = sc;
    }
    if (small && size % 8 == 0) by_eighth[size / 8] = sc;
    object_last_size_class = sc;
    return sc;
}

// A block of the size class marked live, or null when memory ran out.
static object_header *object_block_take(object_size_class *sc)
{
    uint8_t *block = nullptr;
    object_region *r = nullptr;
    int32_t number = 0;
    if (object_header *f = sc->free_first) {
        block = reinterpret_cast<uint8_t *>(f);
        object_free_link link;
        memcpy(&link, block + OBJECT_FREE_LINK_AT, sizeof link);
        sc->free_first = link.next;
        r = link.region;
        number = int32_t(object_number_at(r, size_t(block - r->base)));
    } else {
        if (!sc->current || sc->current->carved == sc->current->block_count)
            if (!object_region_add(sc)) return nullptr;
        r = sc->current;
        number = r->carved++;
        object_carved_since_look++;
        block = r->base + size_t(number) * size_t(r->block_size);
    }
    object_set_bit(r->live, number, true);
    object_live_count++;
    object_memo_of(block) = {block, r, number};
    // An element made for an ARRAY notes its key once made.
    if (r->element_keys) __builtin_prefetch(&r->element_keys[number], 1);
    return reinterpret_cast<object_header *>(block);
}

// Gives a released block back to its size class for reuse.
static void object_block_give(object_region *r, int32_t number)
{
    object_size_class *sc = r->size_class;
    uint8_t *block = r->base + size_t(number) * size_t(r->block_size);
    const object_free_link link = {sc->free_first, r};
    memcpy(block + OBJECT_FREE_LINK_AT, &link, sizeof link);
    sc->free_first = reinterpret_cast<object_header *>(block);
}

// Released objects whose memory waits before going back to its pool, marked
// in their regions' pending maps: the references live objects hold to them
// are cleared in one pass over every live object when enough have gathered
// (and no script code runs that may name them), and only then is their
// memory reused; inside a run, only the memory of those that nothing names
// any more goes back (object_release_unreached). Until then a stale
// reference names a block that is no longer live, never another object.
// The regions with pending blocks are listed, so a release visits only
// those.
static std::vector<object_region *> object_pending_regions;
static size_t object_pending_count;
static int32_t object_hold_depth;
static int32_t object_run_holds;    // the holds of code runs among them
static size_t object_pending_named; // the pending blocks the last look inside a run found named
// What the next look's batch is multiplied by: doubled by each look that
// gave back under a quarter of what it examined (references to destroyed
// objects kept in arrays or fields, which no look can free), back to 1 by
// one that gave back more; so looks that find nothing cost a shrinking
// share of the work.
static size_t object_look_scale = 1;
// Blocks given back inside runs since the last object_release_pending: they
// count as pending still for when that is due, so that it comes when it
// would come without them (what a stale reference reads once the run is
// over depends on it).
static size_t object_released_early;
static constexpr size_t OBJECT_RELEASED_BATCH = 256;
static void object_release_when_due();

// Destroy hooks in the order they were added, each with the class whose
// instances it has work for (OBJECT_EVERY_TYPE: every object); each class
// keeps the hooks of its instances (object_plan), made again when hooks or
// classes changed.
constexpr int32_t OBJECT_EVERY_TYPE = -1;
struct object_destroy_hook_entry {
    int32_t type_id;
    object_destroy_hook hook;
};
static std::vector<object_destroy_hook_entry> object_destroy_hooks;
static uint32_t object_destroy_hooks_generation = 1;

// Objects of script classes whose creation is under way: they may have
// joined only some of their instance lists yet.
static std::vector<const object_header *> object_in_creation;

static object_header *object_focus_object;
static object_header *object_render_root_object;

static int32_t object_atom_parent = -1;

int32_t object_parent_atom()
{
    if (object_atom_parent < 0) object_atom_parent = atom_intern_name("parent");
    return object_atom_parent;
}

uint64_t object_address(const void *p)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

static uint8_t *object_bytes(object_header *o)
{
    return reinterpret_cast<uint8_t *>(o);
}

// --- Allocation ---

// A zeroed block of at least the header's size, in multiples of 8 so
// fields at their natural alignment fit; null when memory ran out.
static object_header *object_allocate_sized(class_record *cls, int32_t type_id, int32_t size,
                                            int32_t *block_size)
{
    if (size < int32_t(sizeof(object_header))) size = int32_t(sizeof(object_header));
    size = (size + 7) & ~7;
    object_size_class *sc = object_size_class_for(size);
    object_header *o = sc ? object_block_take(sc) : nullptr;
    if (!o) return nullptr;
    memset(o, 0, size_t(size));
    o->type_id = type_id;
    o->cls = cls;
    *block_size = size;
    return o;
}

object_header *object_allocate(class_record *cls, int32_t type_id, int32_t size)
{
    int32_t block_size = 0;
    return object_allocate_sized(cls, type_id, size, &block_size);
}

bool object_is_live(const object_header *object)
{
    // Asked before every native's receiver is used: a block met lately answers at once.
    const object_block_memo &memo = object_memo_of(object);
    if (object && memo.address == object) return object_bit(memo.region->live, memo.block);
    return object_live_region(object) != nullptr;
}

bool object_in_object_memory(const void *p)
{
    int32_t block = 0;
    return object_region_of(p, &block) != nullptr;
}

static int32_t object_block_size(const object_header *o)
{
    object_region *r = object_live_region(o);
    return r ? r->block_size : 0;
}

// Fields of the class proper (the ones creation fills in) lie after the header.
bool object_field_in(const property_descriptor *p, int32_t block_size, bool after_header)
{
    int32_t start = after_header ? int32_t(sizeof(object_header)) : 0;
    return p->offset >= start && p->size > 0 && int64_t(p->offset) + p->size <= block_size;
}

bool object_field_fits(const object_header *o, const property_descriptor *p)
{
    return object_field_in(p, object_block_size(o), true);
}

bool object_field_readable(const object_header *o, const property_descriptor *p)
{
    return object_field_in(p, object_block_size(o), false);
}

bool object_property_is_array(const property_descriptor *p)
{
    return (p->value_type & TYPE_DIMS_MASK) != 0;
}

uint64_t object_read_field(object_header *o, const property_descriptor *p)
{
    uint64_t value = 0;
    memcpy(&value, object_bytes(o) + p->offset, size_t(p->size < 8 ? p->size : 8));
    return value;
}

void object_write_field(object_header *o, const property_descriptor *p, uint64_t value)
{
    memcpy(object_bytes(o) + p->offset, &value, size_t(p->size < 8 ? p->size : 8));
}

// --- Creation ---

// The ARRAY of an array property, owned by the object (its table names it).
static void object_make_array_field(object_header *o, const property_descriptor *p)
{
    object_header *made = object_create(p->value_type);
    if (made && array_is_array(made)) {
        auto *a = reinterpret_cast<array_object *>(made);
        array_table_set_hooks(a->table, p->hooks);
        a->table->user = o;
    }
    object_write_field(o, p, object_address(made));
}

// Defaults and array properties of one class level.
static void object_fill_level(object_header *o, class_record *c, int32_t block_size)
{
    for (property_descriptor *p = c->properties; p; p = p->next) {
        if (!object_field_in(p, block_size, true)) continue;
        if (object_property_is_array(p)) {
            object_make_array_field(o, p);
            continue;
        }
        int32_t kind = type_kind(p->value_type);
        if (kind >= KIND_INT8 && kind <= KIND_REAL64) object_write_field(o, p, p->default_value);
    }
}

// Init methods from the base-most script class down; each level then takes
// the object into its instance list, and so does the nearest built-in
// ancestor. False when an initializer destroyed the object, or when memory
// for a list ran out (the object is then released).
static bool object_run_initializers(class_record *c, object_header *o)
{
    class_record *parent = c->parent;
    if (parent && type_is_script_class(parent->type_id)) {
        if (!object_run_initializers(parent, o)) return false;
    } else if (parent && !item_table_append(&parent->instances, o)) {
        object_free(o);
        return false;
    }
    if (c->script_initializer) {
        vm_run_handler(c->script_initializer, o);
        if (!object_is_live(o)) return false;
    }
    if (!item_table_append(&c->instances, o)) {
        object_free(o);
        return false;
    }
    return true;
}

// The block size of an instance of the class, as object_allocate_sized makes it.
static int32_t object_instance_block(const class_record *c)
{
    int32_t size =
        c->instance_size > int32_t(sizeof(object_header)) ? c->instance_size : int32_t(sizeof(object_header));
    return (size + 7) & ~7;
}

object_plan *object_plan_record(class_record *cls)
{
    if (!cls->plan) cls->plan = static_cast<object_plan *>(calloc(1, sizeof(object_plan)));
    return cls->plan;
}

// True when the fields creation writes (defaults and array properties) at
// the levels of the class include an array property's that overlaps
// another: then only writing them level by level gives what it gives.
static bool object_array_fields_overlap(class_record *cls, int32_t block_size)
{
    auto written = [block_size](const property_descriptor *p) {
        int32_t kind = type_kind(p->value_type);
        return object_field_in(p, block_size, true) &&
               (object_property_is_array(p) || (kind >= KIND_INT8 && kind <= KIND_REAL64));
    };
    for (class_record *c = cls; c; c = c->parent)
        for (property_descriptor *p = c->properties; p; p = p->next) {
            if (!object_property_is_array(p) || !written(p)) continue;
            for (class_record *d = cls; d; d = d->parent)
                for (property_descriptor *q = d->properties; q; q = q->next)
                    if (q != p && written(q) && q->offset < p->offset + p->size &&
                        p->offset < q->offset + q->size)
                        return true;
        }
    return false;
}

// The class's creation plan, made again whenever classes changed since; null
// for a class whose levels have init callbacks (their objects are filled
// level by level, each level's callback after its fields) or whose array
// properties overlap other fields, or when memory ran out.
static object_plan *object_plan_of(class_record *cls)
{
    object_plan *plan = cls->plan;
    if (plan && plan->generation == classes_generation()) return plan->image ? plan : nullptr;
    if (!(plan = object_plan_record(cls))) return nullptr;
    free(plan->image);
    plan->image = nullptr;
    plan->generation = classes_generation();
    plan->block_size = object_instance_block(cls);
    plan->size_class = nullptr;
    for (class_record *c = cls; c; c = c->parent)
        if (c->init) return nullptr;
    if (object_array_fields_overlap(cls, plan->block_size)) return nullptr;
    plan->array_fields = 0;
    object_each_field(cls, plan->block_size, OBJECT_FIELD_ARRAY,
                      [plan](const property_descriptor *) { plan->array_fields++; });
    auto *image = static_cast<uint8_t *>(calloc(1, size_t(plan->block_size)));
    if (!image) return nullptr;
    // The defaults in the order creation writes them: the most derived level first.
    for (class_record *c = cls; c; c = c->parent)
        for (property_descriptor *p = c->properties; p; p = p->next) {
            int32_t kind = type_kind(p->value_type);
            if (object_field_in(p, plan->block_size, true) && kind >= KIND_INT8 && kind <= KIND_REAL64)
                memcpy(image + p->offset, &p->default_value, size_t(p->size < 8 ? p->size : 8));
        }
    plan->image = image;
    return plan;
}

object_header *object_create(int32_t type_id)
{
    if (type_id & TYPE_DIMS_MASK) {
        array_object *a = array_new(array_type_element(type_id), array_type_dims(type_id));
        return a ? &a->header : nullptr;
    }
    class_record *cls = find_class(type_id);
    if (!cls) return nullptr;
    if ((type_id & TYPE_ELEMENT_MASK) == TYPE_ARRAY) {
        array_object *a = array_new(TYPE_NONE, 1);
        return a ? &a->header : nullptr;
    }

    object_header *o;
    int32_t block_size = 0;
    if (cls->array_dimensions > 0) {
        int32_t size = cls->instance_size > int32_t(sizeof(array_object)) ? cls->instance_size
                                                                          : int32_t(sizeof(array_object));
        o = object_allocate_sized(cls, type_id, size, &block_size);
        if (!o) return nullptr;
        auto *a = reinterpret_cast<array_object *>(o);
        a->element_type = cls->array_element_type;
        a->dimensions = cls->array_dimensions;
        a->table = array_table_new();
        if (!a->table) {
            object_free(o); // memory ran out
            return nullptr;
        }
    } else if (object_plan *plan = object_plan_of(cls)) {
        // The defaults are copied in one go, then each array property gets its ARRAY.
        if (!plan->size_class) plan->size_class = object_size_class_for(plan->block_size);
        object_size_class *sc = plan->size_class;
        o = sc ? object_block_take(sc) : nullptr;
        if (!o) return nullptr;
        memcpy(o, plan->image, size_t(plan->block_size));
        o->type_id = type_id;
        o->cls = cls;
        if (plan->array_fields)
            object_each_field(cls, plan->block_size, OBJECT_FIELD_ARRAY,
                              [o](const property_descriptor *p) { object_make_array_field(o, p); });
    } else {
        o = object_allocate_sized(cls, type_id, cls->instance_size, &block_size);
        if (!o) return nullptr;
    }

    bool scripted = type_is_script_class(cls->type_id);
    if (scripted) object_in_creation.push_back(o);
    for (class_record *c = cls; c && block_size; c = c->parent) {
        object_fill_level(o, c, block_size);
        if (c->init) c->init(o);
    }

    if (scripted) {
        // An Init that destroys its own object must not leave us with freed memory.
        object_hold_releases();
        bool alive = object_run_initializers(cls, o);
        object_in_creation.pop_back(); // creations nest: ours is the last
        object_release_held();
        if (!alive) return nullptr;
    }
    return o;
}

// --- Elements of ARRAYs made on demand ---

bool object_note_element_key(object_header *element, uint64_t key, bool text)
{
    int32_t block = 0;
    object_region *r = object_live_region(element, &block);
    if (!r) return false;
    if (!r->element_keys) {
        r->element_keys = static_cast<uint64_t *>(calloc(size_t(r->block_count), sizeof(uint64_t)));
        if (!r->element_keys) return false;
    }
    r->element_keys[block] = key;
    object_set_bit(r->keyed, block, true);
    object_set_bit(r->keyed_text, block, text);
    return true;
}

bool object_element_key(const object_header *element, uint64_t *key, bool *text)
{
    int32_t block = 0;
    object_region *r = object_block_of(element, &block);
    if (!r || !object_bit(r->keyed, block)) return false;
    *key = r->element_keys[block];
    *text = object_bit(r->keyed_text, block);
    return true;
}

void object_forget_element_key(const object_header *element)
{
    int32_t block = 0;
    if (object_region *r = object_block_of(element, &block)) object_set_bit(r->keyed, block, false);
}

// A child leaving its parent: an element made for an ARRAY is no longer
// that array's element.
static void object_leave_parent(object_header *child, const object_header *parent)
{
    if (array_is_array(parent)) object_forget_element_key(child);
}

// --- Tree ---

bool object_is_descendant(const object_header *object, const object_header *other)
{
    if (!object) return false;
    for (const object_header *o = other; o; o = o->parent)
        if (o == object) return true;
    return false;
}

bool object_add_child(object_header *parent, object_header *child)
{
    if (!parent || !child) return false;
    // A child's parent field and its place in that parent's list go together.
    if (child->parent == parent && list_contains(parent->children, child)) return true;
    // The parent being the child or lying below it would close a loop; a
    // child without children of its own can only be the parent itself.
    if (child == parent || (child->children && object_is_descendant(child, parent))) return false;
    // Joining the new list first, so that a child whose node finds no
    // memory stays where it was.
    object_header *old = child->parent;
    if (!list_append(&parent->children, child)) return false;
    if (old && old != parent) {
        list_remove(&old->children, child);
        object_leave_parent(child, old);
    }
    child->parent = parent;
    return true;
}

void object_detach(object_header *object)
{
    if (!object || !object->parent) return;
    list_remove(&object->parent->children, object);
    object_leave_parent(object, object->parent);
    object->parent = nullptr;
}

bool object_set_parent(object_header *object, object_header *new_parent)
{
    if (!object) return false;
    if (new_parent && object_is_descendant(object, new_parent)) return false;
    // Another parent: the move keeps the object where it was when memory
    // for its node runs out. Its own parent: it goes to the end of the list,
    // the node it lets go serving again.
    if (new_parent && object->parent != new_parent) return object_add_child(new_parent, object);
    object_detach(object);
    return new_parent ? object_add_child(new_parent, object) : true;
}

bool object_remove_child(object_header *parent, object_header *child)
{
    if (!parent || !child || !list_remove(&parent->children, child)) return false;
    if (child->parent == parent) {
        object_leave_parent(child, parent);
        child->parent = nullptr;
    }
    return true;
}

object_header *object_item(const list_node *n)
{
    return n ? static_cast<object_header *>(n->item) : nullptr;
}

object_header *object_first_child(const object_header *o)
{
    return o && o->children ? object_item(o->children->first) : nullptr;
}

object_header *object_find_named_child_up(object_header *object, int32_t name, int32_t base_type)
{
    for (object_header *level = object; level; level = level->parent)
        for (list_node *n = level->children ? level->children->first : nullptr; n; n = n->next) {
            object_header *c = object_item(n);
            if (c && c->name == name && object_base_type(c) == base_type) return c;
        }
    return nullptr;
}

// Pre-order list of the descendants (each child followed by its own).
std::vector<object_header *> object_collect_descendants(const object_header *object)
{
    std::vector<object_header *> out;
    struct next_sibling {
        const list_node *node;
        const object_header *parent;
    };
    std::vector<next_sibling> pending; // next sibling to visit at each depth
    if (object && object->children) pending.push_back({object->children->first, object});
    while (!pending.empty()) {
        next_sibling &top = pending.back();
        const list_node *n = top.node;
        if (!n) {
            pending.pop_back();
            continue;
        }
        top.node = n->next;
        object_header *c = object_item(n);
        if (!object_tree_child(top.parent, c)) continue;
        out.push_back(c);
        if (c->children) pending.push_back({c->children->first, c});
    }
    return out;
}

// --- Destruction ---

static void object_add_destroy_hook_entry(int32_t type_id, object_destroy_hook hook)
{
    if (!hook) return;
    for (const object_destroy_hook_entry &e : object_destroy_hooks)
        if (e.hook == hook && e.type_id == type_id) return;
    object_destroy_hooks.push_back({type_id, hook});
    object_destroy_hooks_generation++;
}

void object_add_destroy_hook(object_destroy_hook hook)
{
    object_add_destroy_hook_entry(OBJECT_EVERY_TYPE, hook);
}

void object_add_destroy_hook_for(int32_t type_id, object_destroy_hook hook)
{
    object_add_destroy_hook_entry(type_id, hook);
}

void object_drop_class_destroy_hooks()
{
    std::erase_if(object_destroy_hooks,
                  [](const object_destroy_hook_entry &e) { return e.type_id != OBJECT_EVERY_TYPE; });
    object_destroy_hooks_generation++;
}

static bool object_destroy_hook_applies(const object_destroy_hook_entry &e, const object_header *o)
{
    return e.type_id == OBJECT_EVERY_TYPE || object_is_a(o, e.type_id);
}

// Destroys under way (a hook may destroy other objects) and the hook lists
// replaced meanwhile: a list being walked is freed only once no destroy
// walks one.
static int32_t object_destroy_depth;
static std::vector<object_destroy_hook *> object_retired_hook_lists;

// The class's cache with its destroy hooks made; null when memory ran out.
static object_plan *object_destroy_plan(class_record *cls)
{
    object_plan *plan = cls->plan;
    if (plan && plan->hooks_generation == object_destroy_hooks_generation &&
        plan->hooks_classes_generation == classes_generation())
        return plan;
    if (!(plan = object_plan_record(cls))) return nullptr;
    auto *hooks = static_cast<object_destroy_hook *>(
        malloc(std::max<size_t>(1, object_destroy_hooks.size()) * sizeof(object_destroy_hook)));
    if (!hooks) return nullptr;
    // Instances of the class are what the tests look at: its chain of levels.
    object_header probe{};
    probe.cls = cls;
    int32_t count = 0;
    // A hook named for two classes of one chain runs once.
    for (const object_destroy_hook_entry &e : object_destroy_hooks)
        if (object_destroy_hook_applies(e, &probe) &&
            std::find(hooks, hooks + count, e.hook) == hooks + count)
            hooks[count++] = e.hook;
    if (object_destroy_depth > 0 && plan->destroy_hooks)
        object_retired_hook_lists.push_back(plan->destroy_hooks);
    else
        free(plan->destroy_hooks);
    plan->destroy_hooks = hooks;
    plan->destroy_hook_count = count;
    plan->hooks_generation = object_destroy_hooks_generation;
    plan->hooks_classes_generation = classes_generation();
    return plan;
}

// Every destroy hook that has work for the object, in the order they were
// added. The list is read again at each step: a hook may add hooks.
static void object_run_destroy_hooks(object_header *o)
{
    object_plan *plan = o->cls ? object_destroy_plan(o->cls) : nullptr;
    if (!plan) {
        for (size_t i = 0; i < object_destroy_hooks.size(); i++) {
            const object_destroy_hook_entry &e = object_destroy_hooks[i];
            bool ran = std::any_of(object_destroy_hooks.begin(), object_destroy_hooks.begin() + ptrdiff_t(i),
                                   [&](const object_destroy_hook_entry &before) {
                                       return before.hook == e.hook && object_destroy_hook_applies(before, o);
                                   });
            if (!ran && object_destroy_hook_applies(e, o)) e.hook(o);
        }
        return;
    }
    object_destroy_hook *hooks = plan->destroy_hooks;
    int32_t count = plan->destroy_hook_count;
    object_destroy_depth++;
    for (int32_t i = 0; i < count; i++) hooks[i](o);
    if (--object_destroy_depth == 0) {
        for (object_destroy_hook *list : object_retired_hook_lists) free(list);
        object_retired_hook_lists.clear();
    }
}

void object_hold_releases()
{
    object_hold_depth++;
}

void object_hold_releases_for_run()
{
    object_hold_depth++;
    object_run_holds++;
}

void object_release_held_by_run()
{
    if (object_run_holds > 0) object_run_holds--;
    object_release_held();
}

void object_release_held()
{
    if (object_hold_depth <= 0 || --object_hold_depth > 0) return;
    object_release_when_due();
}

// Destroys the ARRAYs that the object's creation made for its array
// properties (their tables name the object as their owner).
static void object_free_own_arrays(object_header *o, int32_t block_size)
{
    object_each_field(o->cls, block_size, OBJECT_FIELD_ARRAY, [o](const property_descriptor *p) {
        auto *a = reinterpret_cast<object_header *>(uintptr_t(object_read_field(o, p)));
        if (!object_is_live(a) || !array_is_array(a)) return;
        array_table *t = reinterpret_cast<array_object *>(a)->table;
        if (t && t->user == o) {
            object_write_field(o, p, 0);
            object_free(a);
        }
    });
}

// Drops the reference each string property's field owns (a field once,
// however many properties name it), when the object's memory goes back: a
// released object's fields stay readable until then.
static void object_release_strings(object_header *o, int32_t block_size)
{
    // The field is cleared as its reference goes, so another property
    // naming it finds nothing to drop.
    object_each_field(o->cls, block_size, OBJECT_FIELD_STRING, [o](const property_descriptor *p) {
        vm_string_unref(reinterpret_cast<wstring *>(uintptr_t(object_read_field(o, p))));
        object_write_field(o, p, 0);
    });
}

bool object_property_is_reference(const property_descriptor *p)
{
    return !object_property_is_array(p) && type_kind(p->value_type) == KIND_OBJECT && p->size >= 8 &&
           p->name != object_parent_atom();
}

// True for an address that names a released block whose memory waits.
static bool object_is_pending(uint64_t address)
{
    int32_t block = 0;
    object_region *r = object_region_of(reinterpret_cast<const void *>(uintptr_t(address)), &block);
    return r && object_bit(r->pending, block);
}

static bool object_is_pending_item(const void *item)
{
    return object_is_pending(object_address(item));
}

// Clears every reference a live object holds to a released one: object
// fields of the classes' properties, and the elements of one-dimensional
// ARRAYs of objects (computed arrays hold no elements of their own). Only
// the addresses are looked at; released memory is never read. Answers the
// work done: one for the holder, one for each slot of a table looked at.
static size_t object_forget_held_by(object_header *holder, int32_t block_size)
{
    if (array_is_array(holder)) {
        auto *a = reinterpret_cast<array_object *>(holder);
        if (a->dimensions != 1 || type_kind(a->element_type) != KIND_OBJECT || !a->table ||
            a->table->hooks.get)
            return 1;
        array_table *t = a->table;
        for (int32_t i = 0; i < t->capacity; i++)
            if ((t->tags[i] == ARRAY_TAG_INTEGER || t->tags[i] == ARRAY_TAG_STRING) && t->slots[i].value &&
                object_is_pending(t->slots[i].value))
                t->slots[i].value = 0;
        return 1 + size_t(t->capacity);
    }
    object_each_field(holder->cls, block_size, OBJECT_FIELD_REFERENCE,
                      [holder](const property_descriptor *p) {
                          if (object_is_pending(object_read_field(holder, p)))
                              object_write_field(holder, p, 0);
                      });
    return 1;
}

// The work of the last pass over the live objects (object_forget_held_by's
// measure): the next pass waits for a batch of releases in proportion to it.
static size_t object_pass_work;

static void object_forget_references()
{
    size_t work = 0;
    for (object_region *r : object_regions)
        for (int32_t w = 0; w * 64 < r->carved; w++)
            for (uint64_t bits = r->live[w]; bits; bits &= bits - 1) {
                int32_t block = w * 64 + __builtin_ctzll(bits);
                auto *holder =
                    reinterpret_cast<object_header *>(r->base + size_t(block) * size_t(r->block_size));
                work += object_forget_held_by(holder, r->block_size);
            }
    object_pass_work = work;
}

// Classes whose instance lists still hold released objects, counted gone
// already (item_table_forget_later); swept before the memory is reused.
static std::vector<class_record *> object_unswept_classes;

// Calls f(region, block) for every pending block, in the order of their
// addresses.
template <typename F>
static void object_each_pending(F &&f)
{
    for (object_region *r : object_pending_regions)
        for (int32_t w = 0; w * 64 < r->carved; w++)
            for (uint64_t bits = r->pending[w]; bits; bits &= bits - 1) f(r, w * 64 + __builtin_ctzll(bits));
}

void object_release_pending()
{
    // Script code that runs may still name the objects in its registers and
    // on its stack: their memory waits until it is over.
    if (object_hold_depth > 0) return;
    object_layouts_release_retired();
    object_released_early = 0;
    if (object_pending_count == 0) return;
    std::sort(object_pending_regions.begin(), object_pending_regions.end(),
              [](const object_region *a, const object_region *b) { return a->base < b->base; });
    object_forget_references();
    for (class_record *c : object_unswept_classes) item_table_sweep(&c->instances);
    object_unswept_classes.clear();
    // The static areas' variables and saved frames, by a sorted list of the
    // addresses (the regions are in address order, so it comes out sorted).
    static std::vector<uint64_t> sorted;
    sorted.clear();
    sorted.reserve(object_pending_count);
    object_each_pending([](object_region *r, int32_t block) {
        sorted.push_back(object_address(r->base + size_t(block) * size_t(r->block_size)));
    });
    vm_forget_objects(sorted.data(), sorted.size());
    object_each_pending([](object_region *r, int32_t block) {
        auto *o = reinterpret_cast<object_header *>(r->base + size_t(block) * size_t(r->block_size));
        object_release_strings(o, r->block_size);
        object_block_give(r, block);
    });
    for (object_region *r : object_pending_regions) {
        memset(r->pending, 0, size_t(r->carved + 63) / 64 * sizeof(uint64_t));
        r->listed_pending = false;
    }
    object_pending_regions.clear();
    object_pending_count = 0;
    object_pending_named = 0;
    object_look_scale = 1;
}

// One pass per batch, and a batch grows with the number of live objects and
// with the work the last pass did (the slots of large ARRAYs of objects
// count), so each release costs a constant share of a pass.
static void object_release_when_due()
{
    // (the least batch first: most releases end here)
    if (object_pending_count + object_released_early < OBJECT_RELEASED_BATCH) return;
    size_t batch = std::max({OBJECT_RELEASED_BATCH, object_live_count / 8, object_pass_work / 8});
    if (object_pending_count + object_released_early >= batch) object_release_pending();
}

// --- Releases inside a run ---

// The released blocks still named, found from the words that may name them:
// a word names the block its bits fall inside (a register may hold the
// address of a field), whatever the word is. Nothing is changed, so an
// integer that happens to look like an address only keeps a block a while.
struct object_reach_state {
    uint64_t low, span; // the pending regions' addresses lie in [low, low + span)
    struct item {
        object_header *object;
        int32_t block_size;
    };
    std::vector<item> marked; // named, and their own fields not looked at yet
    size_t work;              // the look's cost: words and slots read, objects visited
    size_t last_work;         // the last look's
};
static object_reach_state object_reach;

static void object_reach_word(uint64_t word)
{
    if (word - object_reach.low >= object_reach.span) return;
    int32_t block = 0;
    object_region *r = object_region_at(reinterpret_cast<const void *>(uintptr_t(word)), &block, true);
    if (!r || !object_bit(r->pending, block) || object_bit(r->reached, block)) return;
    object_set_bit(r->reached, block, true);
    object_reach.marked.push_back(
        {reinterpret_cast<object_header *>(r->base + size_t(block) * size_t(r->block_size)), r->block_size});
}

// Every 8 bytes at every offset of the span: variables and stack slots lie
// at any byte. A value lying over two zero words is zero, so those are
// passed at once.
static void object_reach_bytes(const uint8_t *bytes, size_t size, void *)
{
    if (size < 8) return;
    object_reach.work += size / 8 + 1;
    size_t last = size - 8;
    for (size_t at = 0; at <= last;) {
        uint64_t here = 0, next = 0;
        memcpy(&here, bytes + at, 8);
        if (at + 16 <= size) memcpy(&next, bytes + at + 8, 8);
        if (!(here | next) && at + 16 <= size) {
            at += 8;
            continue;
        }
        for (size_t end = std::min(at + 8, last + 1); at < end; at++) {
            uint64_t word = 0;
            memcpy(&word, bytes + at, 8);
            object_reach_word(word);
        }
    }
}

// What an object names: the object and array fields of its script levels,
// any word of the fields of a built-in level below them (which are not
// described as properties), and an ARRAY's elements of whatever type.
static void object_reach_from(object_header *o, int32_t block_size)
{
    object_reach.work++;
    if (array_is_array(o)) {
        array_table *t = reinterpret_cast<array_object *>(o)->table;
        if (!t) return;
        // The tags eight at a time: most slots of a small table are empty.
        for (int32_t i = 0; i < t->capacity; i += 8) {
            uint64_t eight = 0;
            int32_t n = std::min(8, t->capacity - i);
            memcpy(&eight, t->tags + i, size_t(n));
            if (!eight) continue;
            for (int32_t k = i; k < i + n; k++)
                if (t->tags[k] == ARRAY_TAG_INTEGER || t->tags[k] == ARRAY_TAG_STRING)
                    object_reach_word(t->slots[k].value);
        }
        object_reach.work += size_t(t->capacity) / 8;
        return;
    }
    object_each_field(o->cls, block_size, OBJECT_FIELD_REACHED,
                      [o](const property_descriptor *p) { object_reach_word(object_read_field(o, p)); });
    const object_layout *l = object_layout_of(o->cls, block_size);
    int32_t built = l ? l->built_bytes : object_built_bytes(o->cls, block_size);
    if (built > int32_t(sizeof(object_header)))
        object_reach_bytes(object_bytes(o) + sizeof(object_header), size_t(built) - sizeof(object_header),
                           nullptr);
}

// Gives back the memory of the pending blocks nothing can name any more
// (object.h); the others stay pending, as they would until the run ends.
static void object_release_unnamed()
{
    uint64_t low = UINT64_MAX, high = 0;
    for (const object_region *r : object_pending_regions) {
        low = std::min<uint64_t>(low, object_address(r->base));
        high = std::max<uint64_t>(high, object_address(r->base) + r->bytes);
    }
    object_reach.low = low;
    object_reach.span = high - low;
    object_reach.marked.clear();
    object_reach.work = 0;
    vm_each_script_span(object_reach_bytes, nullptr);
    for (object_region *r : object_regions)
        for (int32_t w = 0; w * 64 < r->carved; w++)
            for (uint64_t bits = r->live[w]; bits; bits &= bits - 1) {
                int32_t block = w * 64 + __builtin_ctzll(bits);
                object_reach_from(
                    reinterpret_cast<object_header *>(r->base + size_t(block) * size_t(r->block_size)),
                    r->block_size);
            }
    while (!object_reach.marked.empty()) {
        object_reach_state::item named = object_reach.marked.back();
        object_reach.marked.pop_back();
        object_reach_from(named.object, named.block_size);
    }
    // The instance lists drop every released object before any memory is
    // used again (the named ones are counted gone already).
    for (class_record *c : object_unswept_classes) item_table_sweep(&c->instances);
    object_unswept_classes.clear();
    size_t named = 0, examined = object_pending_count;
    object_each_pending([&named](object_region *r, int32_t block) {
        if (object_bit(r->reached, block)) {
            object_set_bit(r->reached, block, false);
            named++;
            return;
        }
        auto *o = reinterpret_cast<object_header *>(r->base + size_t(block) * size_t(r->block_size));
        object_release_strings(o, r->block_size);
        object_block_give(r, block);
        object_set_bit(r->pending, block, false);
        object_released_early++;
    });
    auto still =
        std::remove_if(object_pending_regions.begin(), object_pending_regions.end(), [](object_region *r) {
            for (int32_t w = 0; w * 64 < r->carved; w++)
                if (r->pending[w]) return false;
            r->listed_pending = false;
            return true;
        });
    object_pending_regions.erase(still, object_pending_regions.end());
    object_pending_count = named;
    object_pending_named = named;
    object_reach.last_work = object_reach.work;
    bool poor = (examined - named) * 4 < examined;
    object_look_scale = poor ? std::min<size_t>(object_look_scale * 2, 1024) : 1;
}

// Due once a batch was released since the last look, or once as much new
// memory was taken as that look kept (what it kept may be named no more).
void object_release_unreached()
{
    size_t fresh = object_pending_count - object_pending_named;
    bool grown =
        object_pending_named >= OBJECT_RELEASED_BATCH && object_carved_since_look >= object_pending_named;
    if ((fresh < OBJECT_RELEASED_BATCH && !grown) || object_hold_depth != 1 || object_run_holds != 1) return;
    size_t batch = std::max({OBJECT_RELEASED_BATCH, object_live_count / 2, object_reach.last_work / 2}) *
                   object_look_scale;
    if ((fresh < batch && !(grown && object_carved_since_look >= batch)) || variant_ever_named_object())
        return;
    object_release_unnamed();
    object_carved_since_look = 0;
}

void object_keep(object_header *object)
{
    int32_t block = 0;
    if (object_region *r = object_live_region(object, &block)) object_set_bit(r->kept, block, true);
}

bool object_is_kept(const object_header *object)
{
    int32_t block = 0;
    object_region *r = object_block_of(object, &block);
    return r && object_bit(r->kept, block);
}

// True (and says so) for an object that must stay.
static bool object_refuse_kept(const object_header *object)
{
    if (!object_is_kept(object)) return false;
    log_printf("warn: object '%ls' of type %ls cannot be destroyed\n", object_name_string(object),
               type_name_string(object));
    return true;
}

void object_free(object_header *object)
{
    int32_t block = 0;
    object_region *region = object_live_region(object, &block);
    if (!region) return; // not ours, or already released
    if (object_bit(region->kept, block) && object_refuse_kept(object)) return;
    // Its key and place are read after the hooks (an element leaving its
    // array and its list): fetched meanwhile.
    if (region->element_keys) __builtin_prefetch(&region->element_keys[block]);
    if (region->places) __builtin_prefetch(&region->places[block], 1);
    object_set_bit(region->live, block, false);
    object_live_count--;
    object_set_bit(region->pending, block, true);
    object_pending_count++;
    if (!region->listed_pending) {
        region->listed_pending = true;
        object_pending_regions.push_back(region);
    }
    // Its memory stays while it is taken apart, whatever the hooks and the
    // release of its arrays and elements do.
    object_hold_releases();

    object_run_destroy_hooks(object);

    if (object->parent) {
        if (array_is_array(object->parent))
            array_forget_element(reinterpret_cast<array_object *>(object->parent), object);
        object_detach(object);
    }
    object_set_bit(region->keyed, block, false);
    // An ARRAY releases its elements, the objects made on demand included.
    if (array_is_array(object)) array_release_table(reinterpret_cast<array_object *>(object));
    // Other children stay, without a parent.
    for (list_node *n = object->children ? object->children->first : nullptr; n; n = n->next) {
        object_header *child = object_item(n);
        if (child && child->parent == object) child->parent = nullptr;
    }
    list_clear(&object->children);

    // An object of a script class is listed by its script class levels and
    // the nearest built-in level above them, and nowhere else. Once made, it
    // is in every one of them: each list counts it gone at once and drops
    // it in one sweep before its memory is reused (the pending map tells
    // which are gone). One still being made leaves the lists it joined.
    if (object->cls && type_is_script_class(object->cls->type_id)) {
        bool made = object_in_creation.empty() ||
                    std::find(object_in_creation.begin(), object_in_creation.end(), object) ==
                        object_in_creation.end();
        for (class_record *c = object->cls; c; c = c->parent) {
            if (!made) {
                item_table_remove(&c->instances, object);
            } else if (item_table_forget_later(&c->instances, object_is_pending_item)) {
                object_unswept_classes.push_back(c);
            }
            if (!type_is_script_class(c->type_id)) break;
        }
    }
    if (object_focus_object == object) object_focus_object = nullptr;
    if (object_render_root_object == object) object_render_root_object = nullptr;
    object_free_own_arrays(object, region->block_size);
    object_release_held();
}

void object_destroy(object_header *object)
{
    object_free(object);
}

void object_destroy_children(object_header *object)
{
    if (!object) return;
    // Leaves first, walking down and back up without recursion, so deep
    // trees cannot exhaust the stack.
    std::vector<object_header *> path{object};
    // The objects on the path, looked up in the path itself while it is
    // short (a tree is mostly shallow) and in a set once it is long.
    constexpr size_t OBJECT_PATH_SCANNED = 16;
    std::unordered_set<const object_header *> on_long_path;
    auto on_path = [&](const object_header *o) {
        if (path.size() <= OBJECT_PATH_SCANNED) return std::find(path.begin(), path.end(), o) != path.end();
        return on_long_path.count(o) != 0;
    };
    while (!path.empty()) {
        object_header *owner = path.back();
        // Objects listed with another parent (added to a proxy) stay.
        object_header *c = nullptr;
        for (list_node *n = owner->children ? owner->children->first : nullptr; n && !c; n = n->next)
            if (object_tree_child(owner, object_item(n)) || on_path(object_item(n))) c = object_item(n);
        if (c) {
            if (on_path(c))
                list_remove(&owner->children, c); // a list that loops back: cut it
            else {
                path.push_back(c);
                if (path.size() == OBJECT_PATH_SCANNED + 1)
                    on_long_path.insert(path.begin(), path.end());
                else if (path.size() > OBJECT_PATH_SCANNED + 1)
                    on_long_path.insert(c);
            }
            continue;
        }
        if (path.size() > OBJECT_PATH_SCANNED) on_long_path.erase(owner);
        path.pop_back();
        if (path.size() == OBJECT_PATH_SCANNED) on_long_path.clear();
        if (path.empty()) break; // the object itself stays
        if (object_is_live(owner) && !object_refuse_kept(owner))
            object_free(owner);
        else
            object_detach(owner);
        list_remove(&path.back()->children, owner); // gone from its list in any case
    }
}

// --- Module state ---

object_header *object_focus()
{
    return object_focus_object;
}
void object_set_focus(object_header *object)
{
    object_focus_object = object;
}
object_header *object_render_root()
{
    return object_render_root_object;
}

void object_set_render_root(object_header *object)
{
    object_render_root_object = object;
}
