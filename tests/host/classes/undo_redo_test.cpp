// undo_redo over a small tree of test objects: value changes of every kind,
// child lists (added, removed, reordered, moved), focus, the counts, the
// shared description array, and objects destroyed while records name them.
#include "host/classes/undo_redo.h"

#include "app/classes.h"
#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "support/probe_object.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

// One field for every kind of value the undo records have to handle. The header comes first so
// that a pointer to the object can be cast to and from object_header.
struct item_object {
    object_header header;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    float r32;
    double r64;
    uint8_t flag;
    wstring *text;
    object_header *link;
    int32_t scratch; // transient
};

int32_t item_type;
// Counts setter calls over all properties that have one, so a test can tell whether a replay
// announced its writes.
int setter_calls;
void count_setter(object_header *)
{
    setter_calls++;
}

void register_item_class()
{
    // The id is found at run time and kept in item_type, so this has to run before make creates
    // the first object.
    item_type = probe_free_builtin_id(175);
    const int32_t T = item_type;
    register_class(T, int32_t(sizeof(item_object)), atom_intern_name("undo_item"), nullptr);
    set_parent_class(T, TYPE_OBJECT);
    // The last argument is the value a new object starts with; later tests rely on i32 starting at
    // 42. The i8, i32 and text properties have a setter and the others do not, which gives the
    // replay both cases.
    register_property("i8", T, offsetof(item_object, i8), TYPE_INT8, count_setter, -3);
    register_property("i16", T, offsetof(item_object, i16), TYPE_INT16, nullptr, 1000);
    register_property("i32", T, offsetof(item_object, i32), TYPE_INT32, count_setter, 42);
    register_property("i64", T, offsetof(item_object, i64), TYPE_INT64, nullptr, int64_t(1) << 40);
    register_property("r32", T, offsetof(item_object, r32), TYPE_REAL32, nullptr, 1.5);
    register_property("r64", T, offsetof(item_object, r64), TYPE_REAL64, nullptr, -0.25);
    register_property("flag", T, offsetof(item_object, flag), TYPE_BOOL, nullptr, 0);
    register_property("text", T, offsetof(item_object, text), TYPE_STRING, count_setter, nullptr);
    register_property("link", T, offsetof(item_object, link), TYPE_OBJECT, nullptr, nullptr);
    register_transient_property("scratch", T, offsetof(item_object, scratch), TYPE_INT32, nullptr, 0);
}

std::string text_of(const wstring *s)
{
    return s ? wstring_to_utf8(s) : "(null)";
}

// Builds a root with the undo object as its first child. The undo object records the tree under
// its parent, so it shows up itself at the head of each expected child list of root.
class UndoRedo : public ::testing::Test
{
  protected:
    std::vector<object_header *> made;
    object_header *root = nullptr;
    undo_redo_object *undo = nullptr;

    static void SetUpTestSuite()
    {
        register_all_classes();
        register_item_class();
    }

    void SetUp() override
    {
        vm_reset();
        setter_calls = 0;
        root = make();
        undo = reinterpret_cast<undo_redo_object *>(object_create(UNDO_REDO_TYPE_ID));
        ASSERT_NE(undo, nullptr);
        object_add_child(root, &undo->header);
    }

    void TearDown() override
    {
        // The undo object goes first, so its records are dropped while the objects they name still
        // exist. Tests may have freed some objects themselves, hence the liveness check, and the
        // text has to be released by hand.
        if (undo) object_free(&undo->header);
        for (object_header *o : made)
            if (object_is_live(o)) {
                vm_string_unref(item(o)->text);
                object_free(o);
            }
        object_set_focus(nullptr);
    }

    // Every object is remembered, including those a test detaches, because TearDown could not find
    // them through the tree.
    object_header *make(object_header *parent = nullptr)
    {
        object_header *o = object_create(item_type);
        made.push_back(o);
        if (parent) object_add_child(parent, o);
        return o;
    }

    static item_object *item(object_header *o) { return reinterpret_cast<item_object *>(o); }

    // Drops the item's reference to its old text before giving the new one a single reference.
    // Null clears the field.
    static void set_text(object_header *o, const char *t)
    {
        vm_string_unref(item(o)->text);
        item(o)->text = t ? wstring_from_utf8(t) : nullptr;
        if (item(o)->text) item(o)->text->refcount = 1;
    }

    void snapshot(const char *description = "step")
    {
        wstring *d = wstring_from_utf8(description);
        undo_redo_snapshot(undo, d);
        // The description is freed at once, so the undo object cannot rely on this string when its
        // descriptions are read later.
        wstring_free(d);
    }

    static std::vector<object_header *> children(object_header *o)
    {
        std::vector<object_header *> out;
        // An object may have no list at all, which counts as having no children.
        if (o->children)
            for (list_node *n = o->children->first; n; n = n->next)
                out.push_back(static_cast<object_header *>(n->item));
        return out;
    }

    void expect_counts(uint32_t undo_count, uint32_t redo_count)
    {
        EXPECT_EQ(undo->undo_count, undo_count);
        EXPECT_EQ(undo->redo_count, redo_count);
    }
};

TEST_F(UndoRedo, EveryValueKindGoesBackAndForth)
{
    // Each row changes one field and reads it back as text, so a single comparison serves all
    // kinds.
    struct row {
        const char *what;
        std::function<void(item_object *)> change;
        std::function<std::string(item_object *)> read;
    } rows[] = {
        {"int8", [](item_object *i) { i->i8 = 100; }, [](item_object *i) { return std::to_string(i->i8); }},
        {"int16", [](item_object *i) { i->i16 = -7; }, [](item_object *i) { return std::to_string(i->i16); }},
        {"int32", [](item_object *i) { i->i32 = 1 << 30; },
         [](item_object *i) { return std::to_string(i->i32); }},
        {"int64", [](item_object *i) { i->i64 = -(int64_t(1) << 50); },
         [](item_object *i) { return std::to_string(i->i64); }},
        {"real32", [](item_object *i) { i->r32 = 0.125f; },
         [](item_object *i) { return std::to_string(i->r32); }},
        {"real64", [](item_object *i) { i->r64 = 1e300; },
         [](item_object *i) { return std::to_string(i->r64); }},
        {"bool", [](item_object *i) { i->flag = 1; }, [](item_object *i) { return std::to_string(i->flag); }},
        {"string", [](item_object *i) { set_text(&i->header, "after"); },
         [](item_object *i) { return text_of(i->text); }},
        {"object", [this](item_object *i) { i->link = root; },
         [](item_object *i) { return std::to_string(uintptr_t(i->link)); }},
    };
    object_header *o = make(root);
    set_text(o, "before");
    // The first snapshot is the baseline that the first row is compared with.
    snapshot("start");
    for (const row &r : rows) {
        std::string before = r.read(item(o));
        r.change(item(o));
        std::string after = r.read(item(o));
        // A change that left the same text would make the checks after it pass without testing
        // anything.
        ASSERT_NE(before, after) << r.what;
        snapshot(r.what);
        // The position counts the snapshots in effect, so position - 1 is the index of the newest.
        // Ending every row with a redo keeps its change in place, so the next snapshot differs by
        // one value.
        EXPECT_EQ(undo_redo_change_count(undo, undo->position - 1), 1) << r.what;
        undo_redo_undo(undo);
        EXPECT_EQ(r.read(item(o)), before) << r.what;
        undo_redo_redo(undo);
        EXPECT_EQ(r.read(item(o)), after) << r.what;
    }
    // Nine rows give nine steps; the baseline is not counted as one.
    expect_counts(uint32_t(std::size(rows)), 0);
}

TEST_F(UndoRedo, ReplayNotifiesTheWrittenProperty)
{
    object_header *o = make(root);
    snapshot();
    item(o)->i32 = 5;
    item(o)->i16 = 6; // no setter
    set_text(o, "x");
    snapshot();
    setter_calls = 0;
    undo_redo_undo(undo);
    // Three values changed but i16 has no setter, so the undo makes two calls and the redo two
    // more, 4 in all.
    EXPECT_EQ(setter_calls, 2);
    undo_redo_redo(undo);
    EXPECT_EQ(setter_calls, 4);
}

TEST_F(UndoRedo, UnchangedStatesRecordNothing)
{
    object_header *o = make(root);
    set_text(o, "same");
    snapshot("first");
    // With one snapshot there is no earlier state to return to, so this call does nothing.
    undo_redo_undo(undo);
    expect_counts(0, 0); // the baseline is never undone

    snapshot("second"); // nothing changed
    // A snapshot without differences is still a step of its own, just an empty one. Three
    // snapshots therefore give an undo count of 2 further down.
    EXPECT_EQ(undo_redo_change_count(undo, 1), 0);
    // Strings are compared by their text: a different pointer with equal contents is no change.
    set_text(o, "same");   // a new string with equal text
    item(o)->scratch = 99; // transient: never recorded
    snapshot("third");
    EXPECT_EQ(undo_redo_change_count(undo, 2), 0);
    expect_counts(2, 0);

    undo_redo_undo(undo);
    expect_counts(1, 1);
    EXPECT_EQ(text_of(item(o)->text), "same");
    // Undo leaves the transient field alone, so it keeps 99.
    EXPECT_EQ(item(o)->scratch, 99);
}

TEST_F(UndoRedo, ASnapshotAfterUndoDropsWhatCouldBeRedone)
{
    object_header *o = make(root);
    snapshot("a");
    item(o)->i32 = 1;
    snapshot("b");
    item(o)->i32 = 2;
    snapshot("c");
    undo_redo_undo(undo);
    // Two undos lead from "c" back to "a", where i32 has its starting value 42.
    undo_redo_undo(undo);
    expect_counts(0, 2);
    EXPECT_EQ(item(o)->i32, 42);

    item(o)->i32 = 3;
    snapshot("d");
    expect_counts(1, 0);
    // The new snapshot throws away "b" and "c", leaving "a" and "d". Undoing it goes from 3
    // straight to 42 and never meets the dropped values 1 and 2.
    EXPECT_EQ(undo_redo_snapshot_count(undo), 2);
    undo_redo_redo(undo); // nothing left to redo
    EXPECT_EQ(item(o)->i32, 3);
    undo_redo_undo(undo);
    EXPECT_EQ(item(o)->i32, 42);
}

TEST_F(UndoRedo, UndoingAnAddedChildTakesItOutAndRedoPutsItBack)
{
    object_header *a = make(root);
    snapshot();
    object_header *b = make(root);
    object_header *b1 = make(b);
    item(b)->i32 = 7;
    snapshot();

    undo_redo_undo(undo);
    EXPECT_EQ(children(root), (std::vector<object_header *>{&undo->header, a}));
    // Undoing the addition detaches b but does not destroy it. The redo can then put back the very
    // same object, with b1 and the value 7 still in it.
    EXPECT_EQ(b->parent, nullptr);

    undo_redo_redo(undo);
    EXPECT_EQ(children(root), (std::vector<object_header *>{&undo->header, a, b}));
    EXPECT_EQ(b->parent, root);
    EXPECT_EQ(children(b), std::vector<object_header *>{b1});
    EXPECT_EQ(item(b)->i32, 7);
}

TEST_F(UndoRedo, UndoingARemovalBringsTheObjectBackWithItsChildren)
{
    object_header *a = make(root);
    object_header *b = make(root);
    object_header *b1 = make(b);
    object_header *c = make(root);
    snapshot();
    // Detaching takes b out of the tree and keeps it alive, so the record can bring it back.
    object_detach(b);
    snapshot();
    EXPECT_EQ(children(root), (std::vector<object_header *>{&undo->header, a, c}));

    undo_redo_undo(undo);
    // The object returns to its old place between a and c instead of the end of the list.
    EXPECT_EQ(children(root), (std::vector<object_header *>{&undo->header, a, b, c}));
    EXPECT_EQ(b->parent, root);
    EXPECT_EQ(children(b), std::vector<object_header *>{b1});
    EXPECT_EQ(b1->parent, b);

    undo_redo_redo(undo);
    EXPECT_EQ(children(root), (std::vector<object_header *>{&undo->header, a, c}));
    EXPECT_EQ(b->parent, nullptr);
}

TEST_F(UndoRedo, ReorderedAndMovedChildrenReturn)
{
    object_header *p1 = make(root);
    object_header *p2 = make(root);
    object_header *x = make(p1);
    object_header *y = make(p1);
    object_header *z = make(p1);
    snapshot();
    // From x, y, z the move leaves x, z in p1. Taking x out and adding it again gives z, x. One
    // snapshot thus covers an object changing parents and a new order among those that stay.
    object_add_child(p2, y); // moves it
    object_detach(x);
    object_add_child(p1, x); // x now last
    snapshot();
    EXPECT_EQ(children(p1), (std::vector<object_header *>{z, x}));

    undo_redo_undo(undo);
    EXPECT_EQ(children(p1), (std::vector<object_header *>{x, y, z}));
    EXPECT_EQ(children(p2), std::vector<object_header *>{});
    // The parent pointers have to follow the lists, or y would still point to p2 while standing in
    // p1.
    for (object_header *o : {x, y, z}) EXPECT_EQ(o->parent, p1);

    undo_redo_redo(undo);
    EXPECT_EQ(children(p1), (std::vector<object_header *>{z, x}));
    EXPECT_EQ(children(p2), std::vector<object_header *>{y});
    EXPECT_EQ(y->parent, p2);

    // The shadows follow the replay: nothing new to record afterwards.
    snapshot();
    EXPECT_EQ(undo_redo_change_count(undo, undo->position - 1), 0);
}

// Replaying a snapshot moves the focus to the object that had it when that
// snapshot was taken; a snapshot taken without focus leaves it alone.
TEST_F(UndoRedo, FocusGoesToTheObjectOfTheReplayedSnapshot)
{
    object_header *a = make(root);
    object_header *b = make(root);
    object_set_focus(a);
    snapshot();
    object_set_focus(b);
    item(b)->i32 = 1;
    snapshot();
    object_set_focus(nullptr);
    item(b)->i32 = 2;
    snapshot();
    object_set_focus(a);
    // The first undo replays the third snapshot, which was taken without focus, so a keeps it. The
    // second replays the one taken while b had the focus, although the state it returns to belongs
    // to a. Redoing that same snapshot gives the focus to b again.
    undo_redo_undo(undo);
    EXPECT_EQ(object_focus(), a);
    undo_redo_undo(undo);
    EXPECT_EQ(object_focus(), b);
    object_set_focus(nullptr);
    undo_redo_redo(undo);
    EXPECT_EQ(object_focus(), b);
}

TEST_F(UndoRedo, DestroyedObjectsLeaveTheRecords)
{
    object_header *a = make(root);
    object_header *b = make(root);
    item(a)->link = b;
    snapshot();
    item(b)->i32 = 9;
    snapshot();
    item(a)->link = nullptr;
    // By now the records name b as a link target, as the owner of a changed value and as a child
    // of root.
    object_free(b);
    snapshot();

    undo_redo_undo(undo); // b is gone: a's link cannot come back to it
    // Restoring the old link would leave a pointer to freed memory, so the link stays null.
    EXPECT_EQ(item(a)->link, nullptr);
    EXPECT_EQ(children(root), (std::vector<object_header *>{&undo->header, a}));
    // Goes over the step that changed the value of b and back again; with b gone there is nothing
    // to write to.
    undo_redo_undo(undo);
    undo_redo_redo(undo);
    undo_redo_redo(undo);
    EXPECT_EQ(children(root), (std::vector<object_header *>{&undo->header, a}));
    // The steps keep their number even when what they recorded has gone.
    expect_counts(2, 0);
}

TEST_F(UndoRedo, DescriptionsAreOneSharedArrayOfTheSnapshotsInEffect)
{
    native_function descriptions = find_method(atom_intern_name("descriptions"), UNDO_REDO_TYPE_ID)->native;
    // Copies the texts out at once, because the returned array is filled again by the next call.
    auto read = [&](undo_redo_object *u) {
        vm_push_object(&u->header);
        descriptions();
        auto *a = reinterpret_cast<array_object *>(vm_pop_object());
        std::vector<std::string> out;
        for (int64_t i = 0; i < array_count(a->table); i++)
            out.push_back(text_of(reinterpret_cast<wstring *>(uintptr_t(*array_get_index(a->table, i)))));
        return std::make_pair(a, out);
    };
    snapshot("open");
    snapshot("draw");
    snapshot("erase");
    undo_redo_undo(undo);
    auto [first, texts] = read(undo);
    // The undone "erase" is left out, while the baseline "open" is listed although it cannot be
    // undone.
    EXPECT_EQ(texts, (std::vector<std::string>{"open", "draw"}));

    auto *other = reinterpret_cast<undo_redo_object *>(object_create(UNDO_REDO_TYPE_ID));
    auto [second, none] = read(other);
    // Both undo objects hand out the same array. The second one has no snapshots, so it comes back
    // empty, and the caller has nothing to destroy.
    EXPECT_EQ(second, first);
    EXPECT_TRUE(none.empty());
    object_free(&other->header);
}

TEST_F(UndoRedo, WithoutAParentNothingIsRecorded)
{
    object_detach(&undo->header);
    snapshot();
    snapshot();
    // Without a parent there is no tree to compare, yet the snapshots themselves are counted: two
    // of them give one step, which the undo turns into one redo.
    EXPECT_EQ(undo_redo_change_count(undo, 1), 0);
    undo_redo_undo(undo);
    expect_counts(0, 1);
    // A null undo object is accepted by both functions, and so is a null description beside it.
    undo_redo_undo(nullptr);
    undo_redo_snapshot(nullptr, nullptr);
}

} // namespace
