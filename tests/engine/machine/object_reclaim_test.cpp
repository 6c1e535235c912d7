// Memory of destroyed objects given back while a run holds releases
// (object_release_unreached): a block any word of the machine, of a live
// object or of a kept destroyed one still names stays as it was, the others
// are used again by the objects made next; under any other hold, or once a
// variant named an object, nothing goes back before the run is over.
#include "engine/machine/object.h"

#include "app/classes.h"
#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/variant.h"
#include "engine/machine/vm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "support/probe_object.h"

namespace
{

int32_t probe_type;

uint64_t address_of(const void *p)
{
    return uint64_t(reinterpret_cast<uintptr_t>(p));
}

class ObjectReclaim : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        register_all_classes();
        probe_type = probe_free_builtin_id();
        register_class(probe_type, int32_t(sizeof(probe_object)), atom_intern_name("reclaim_probe"), nullptr);
        set_parent_class(probe_type, TYPE_OBJECT);
    }
    void SetUp() override
    {
        vm_reset();
        object_release_pending();
    }
    void TearDown() override
    {
        memset(vm_stack_block, 0, sizeof vm_stack_block);
        memset(reinterpret_cast<void *>(uintptr_t(vm_static_area(1))), 0, 64);
        vm_reset();
        object_release_pending();
    }

    // Enough destroyed probes for a look to be due, their addresses in order.
    static std::vector<probe_object *> destroyed_probes(int32_t count = 600)
    {
        std::vector<probe_object *> out;
        for (int32_t i = 0; i < count; i++) {
            auto *p = reinterpret_cast<probe_object *>(object_create(probe_type));
            p->i64 = 1000 + i;
            out.push_back(p);
        }
        for (probe_object *p : out) object_destroy(&p->header);
        return out;
    }
    // The addresses of as many new probes as were destroyed.
    static std::set<uint64_t> new_probes(size_t count, std::vector<object_header *> *made)
    {
        std::set<uint64_t> out;
        for (size_t i = 0; i < count; i++) {
            object_header *o = object_create(probe_type);
            made->push_back(o);
            out.insert(address_of(o));
        }
        return out;
    }
};

// Words naming destroyed blocks in every place the machine keeps them, at
// any offset and inside the block, keep those blocks as they were, and so
// does a field of a kept one; every other block is used again.
TEST_F(ObjectReclaim, NamedBlocksStayAndTheOthersAreUsedAgain)
{
    object_hold_releases_for_run();
    std::vector<probe_object *> gone = destroyed_probes();
    array_object *live_array = array_new(TYPE_OBJECT, 1);
    auto *holder = reinterpret_cast<probe_object *>(object_create(probe_type));

    std::vector<probe_object *> named;
    auto name = [&](size_t i) {
        named.push_back(gone[i]);
        return address_of(gone[i]);
    };
    vm_state.registers[9] = name(3);
    vm_state.registers[10] = name(7) + 24; // the address of a field
    uint64_t word = name(11);
    memcpy(vm_stack_block + VM_STACK_SIZE - 21, &word, 8); // unaligned, as frames lay them out
    word = name(13);
    memcpy(reinterpret_cast<uint8_t *>(uintptr_t(vm_static_area(1))) + 5, &word, 8);
    *array_at_index(live_array->table, 4) = name(17);
    holder->link = &gone[19]->header;
    named.push_back(gone[19]);
    // A chain through destroyed ones: 3 names 23, which names 29.
    gone[3]->link = &gone[23]->header;
    gone[23]->link = &gone[29]->header;
    named.push_back(gone[23]);
    named.push_back(gone[29]);

    object_release_unreached();
    std::vector<object_header *> made;
    std::set<uint64_t> fresh = new_probes(gone.size(), &made);
    for (probe_object *p : named) {
        EXPECT_EQ(fresh.count(address_of(p)), 0u) << p->i64;
        EXPECT_EQ(p->header.type_id, probe_type);
        EXPECT_GE(p->i64, 1000);
        EXPECT_FALSE(object_is_live(&p->header));
    }
    EXPECT_EQ(gone[3]->link, &gone[23]->header);
    EXPECT_EQ(gone[23]->link, &gone[29]->header);
    size_t reused = 0;
    for (probe_object *p : gone) reused += fresh.count(address_of(p));
    EXPECT_EQ(reused, gone.size() - named.size());

    for (object_header *o : made) object_destroy(o);
    object_destroy(&holder->header);
    array_destroy(live_array);
    object_release_held_by_run();
    vm_state.registers[9] = vm_state.registers[10] = 0;
}

// Another hold beside the run's (a native running script code, a dispatch,
// a destroy under way), two runs, or no run: nothing goes back.
TEST_F(ObjectReclaim, NothingGoesBackUnderAnyOtherHold)
{
    struct hold_case {
        const char *name;
        void (*hold)();
        void (*release)();
    } cases[] = {
        {"run and a hold",
         [] {
             object_hold_releases_for_run();
             object_hold_releases();
         },
         [] {
             object_release_held();
             object_release_held_by_run();
         }},
        {"nested runs",
         [] {
             object_hold_releases_for_run();
             object_hold_releases_for_run();
         },
         [] {
             object_release_held_by_run();
             object_release_held_by_run();
         }},
        {"a hold alone", [] { object_hold_releases(); }, [] { object_release_held(); }},
    };
    for (const hold_case &c : cases) {
        c.hold();
        std::vector<probe_object *> gone = destroyed_probes();
        object_release_unreached();
        std::vector<object_header *> made;
        std::set<uint64_t> fresh = new_probes(gone.size(), &made);
        for (probe_object *p : gone) EXPECT_EQ(fresh.count(address_of(p)), 0u) << c.name;
        for (object_header *o : made) object_destroy(o);
        c.release();
    }
}

// Blocks given back (after a run, or by a look inside one) come back as new
// objects with nothing of the objects they held before: no parent, no
// children, their fields zero, live, each taken once, and only for objects
// of their own size.
TEST_F(ObjectReclaim, BlocksUsedAgainComeBackAsNewObjects)
{
    struct reuse_case {
        const char *name;
        bool in_run;
        int32_t count; // past the first region of the size class for the larger
    } cases[] = {{"after the run", false, 600}, {"by a look in the run", true, 5000}, {"many", false, 5000}};
    for (const reuse_case &c : cases) {
        if (c.in_run) object_hold_releases_for_run();
        object_header *parent = object_create(probe_type);
        std::vector<probe_object *> gone;
        std::set<uint64_t> arrays_gone;
        for (int32_t i = 0; i < c.count; i++) {
            auto *p = reinterpret_cast<probe_object *>(object_create(probe_type));
            p->i64 = 7 + i;
            ASSERT_TRUE(object_add_child(i % 2 || gone.empty() ? parent : &gone.back()->header, &p->header))
                << c.name;
            gone.push_back(p);
            if (i % 8 == 0) {
                array_object *a = array_new(TYPE_INT32, 1);
                *array_at_index(a->table, 0) = uint64_t(i);
                arrays_gone.insert(address_of(a));
                array_destroy(a);
            }
        }
        for (probe_object *p : gone) object_destroy(&p->header);
        object_destroy(parent);
        if (c.in_run)
            object_release_unreached();
        else
            object_release_pending();

        std::vector<object_header *> made;
        std::set<uint64_t> fresh = new_probes(gone.size() + 1, &made);
        EXPECT_EQ(fresh.size(), made.size()) << c.name;
        size_t reused = 0;
        for (object_header *o : made) {
            auto *p = reinterpret_cast<probe_object *>(o);
            EXPECT_TRUE(object_is_live(o)) << c.name;
            EXPECT_EQ(o->type_id, probe_type) << c.name;
            EXPECT_EQ(o->parent, nullptr) << c.name;
            EXPECT_TRUE(!o->children || !o->children->first) << c.name;
            EXPECT_EQ(p->i64, 0) << c.name;
            EXPECT_EQ(arrays_gone.count(address_of(o)), 0u) << c.name;
            reused += std::any_of(gone.begin(), gone.end(), [o](probe_object *g) { return &g->header == o; });
        }
        EXPECT_EQ(reused, gone.size()) << c.name;
        // The reused ones make a tree again.
        ASSERT_TRUE(object_add_child(made[0], made[1])) << c.name;
        EXPECT_EQ(made[0]->children->first->item, made[1]) << c.name;
        EXPECT_EQ(made[1]->parent, made[0]) << c.name;
        array_object *again = array_new(TYPE_INT32, 1);
        EXPECT_EQ(again->table->count, 0) << c.name;
        array_destroy(again);
        for (object_header *o : made) object_destroy(o);
        if (c.in_run) object_release_held_by_run();
        object_release_pending();
    }
}

// A variant that names an object lies where no search reaches: from then on
// releases wait for the end of the run (last here: it stays so).
TEST_F(ObjectReclaim, AVariantNamingAnObjectKeepsEveryBlock)
{
    object_header *o = object_create(probe_type);
    variant_record *v = variant_make(o->type_id, address_of(o));
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(variant_ever_named_object());
    object_hold_releases_for_run();
    std::vector<probe_object *> gone = destroyed_probes();
    object_destroy(o);
    object_release_unreached();
    std::vector<object_header *> made;
    std::set<uint64_t> fresh = new_probes(gone.size(), &made);
    for (probe_object *p : gone) EXPECT_EQ(fresh.count(address_of(p)), 0u);
    EXPECT_EQ(fresh.count(address_of(o)), 0u);
    for (object_header *m : made) object_destroy(m);
    object_release_held_by_run();
}

} // namespace
