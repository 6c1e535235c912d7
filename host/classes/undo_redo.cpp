// Undo and redo by shadow copies. Every object met in the subtree gets a
// shadow: a block of its class's instance size holding the stored property
// values last recorded (strings as owned copies) and a copy of its child
// list. A snapshot is the list of differences found against the shadows;
// replaying it writes old or new values back into objects and shadows
// alike, so the shadows always describe the state in effect.
//
// Child lists are replayed on working copies and rebuilt at the end, so the
// tree stays a tree whatever order the records come in: a child listed
// twice stays with its first parent, one that would close a loop is left
// out, and one a list lost has no parent.
#include "host/classes/undo_redo.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <unordered_set>
#include <vector>

namespace
{

constexpr int32_t UNDO_SHAPE_TYPE_ID = 137;

// Change kinds.
enum : int32_t {
    UNDO_CHANGE_NONE = -1,    // a record whose object was destroyed
    UNDO_CHANGE_VALUE = 0,    // a property value
    UNDO_CHANGE_APPEARED = 1, // an object was met for the first time
    UNDO_CHANGE_LEFT = 2,     // an object left the subtree
    UNDO_CHANGE_CHILD = 5,    // one entry of a child list
};

// Tracked-object states.
enum : int32_t {
    UNDO_GONE = 2,
    UNDO_NOT_SEEN = 3,
    UNDO_SEEN = 4,
};

struct undo_change {
    object_header *object;
    int32_t child_index;
    int32_t kind;
    property_descriptor *property;
    uint64_t old_value; // kind 5: the old child
    uint64_t new_value; // kind 5: the new child
};

struct undo_snapshot {
    wstring *description;
    uint32_t clock;
    object_header *focus;
    std::vector<undo_change> changes;
};

struct undo_tracked {
    std::vector<uint8_t> shadow;
    std::vector<object_header *> children;
    int32_t state = UNDO_SEEN;
};

} // namespace

struct undo_state {
    std::vector<undo_snapshot> snapshots;
    std::map<object_header *, undo_tracked> tracked; // ordered by address
    // Every object a record or shadow may name; destroying one of these
    // scrubs it from the records.
    std::unordered_set<object_header *> referenced;
    bool busy = false; // a replay is running
    bool dead = false; // the owner was destroyed during the replay
};

namespace
{

std::vector<undo_state *> undo_states; // of every live undo_redo object
array_object *undo_descriptions;       // shared by every undo_redo object

// --- Values by kind ---

int32_t undo_kind(const property_descriptor *p)
{
    return type_kind(p->value_type);
}

wstring *undo_text(uint64_t v)
{
    return reinterpret_cast<wstring *>(uintptr_t(v));
}

// The stored properties: not transient, not an ARRAY the object owns for an
// array property, with a field of a known kind inside the instance.
bool undo_is_stored(const property_descriptor *p, int32_t instance_size)
{
    if (p->flags & PROPERTY_TRANSIENT || (p->value_type & TYPE_DIMS_MASK)) return false;
    int32_t kind = undo_kind(p);
    if (kind == KIND_VOID || kind > KIND_OBJECT) return false;
    return p->size > 0 && p->size <= 8 && p->offset >= int32_t(sizeof(object_header)) &&
           int64_t(p->offset) + p->size <= instance_size;
}

uint64_t undo_read(const uint8_t *base, const property_descriptor *p)
{
    uint64_t v = 0;
    std::memcpy(&v, base + p->offset, size_t(p->size));
    return v;
}

void undo_write(uint8_t *base, const property_descriptor *p, uint64_t v)
{
    std::memcpy(base + p->offset, &v, size_t(p->size));
}

// Strings compare by text (null reads as empty); everything else by its bytes.
bool undo_equal(int32_t kind, uint64_t a, uint64_t b)
{
    if (kind != KIND_STRING) return a == b;
    const wstring *x = undo_text(a), *y = undo_text(b);
    int32_t n = wstring_length(x);
    return n == wstring_length(y) && std::memcmp(wstring_chars(x), wstring_chars(y), size_t(n) * 2) == 0;
}

// The value as a record or shadow keeps it: strings as an owned copy.
uint64_t undo_own(int32_t kind, uint64_t v)
{
    if (kind != KIND_STRING || !undo_text(v)) return v;
    wstring *copy = wstring_copy(undo_text(v));
    if (copy) copy->refcount = 1;
    return uint64_t(uintptr_t(copy));
}

void undo_release(int32_t kind, uint64_t v)
{
    if (kind == KIND_STRING) vm_string_unref(undo_text(v));
}

uint8_t *undo_bytes(object_header *o)
{
    return reinterpret_cast<uint8_t *>(o);
}

template <typename F>
void undo_each_stored(object_header *o, F visit)
{
    for (class_record *c = o->cls; c; c = c->parent)
        for (property_descriptor *p = c->properties; p; p = p->next)
            if (undo_is_stored(p, o->cls->instance_size)) visit(p);
}

void undo_release_shadow(object_header *o, undo_tracked &t)
{
    if (t.shadow.empty()) return;
    undo_each_stored(o, [&](property_descriptor *p) {
        uint64_t v = undo_read(t.shadow.data(), p);
        undo_release(undo_kind(p), v);
        undo_write(t.shadow.data(), p, 0);
    });
}

void undo_release_change(undo_change &c)
{
    if (c.kind == UNDO_CHANGE_VALUE && c.property) {
        undo_release(undo_kind(c.property), c.old_value);
        undo_release(undo_kind(c.property), c.new_value);
    }
    c.kind = UNDO_CHANGE_NONE;
    c.object = nullptr;
}

void undo_untrack(undo_state *s, object_header *o)
{
    auto it = s->tracked.find(o);
    if (it == s->tracked.end()) return;
    undo_release_shadow(o, it->second);
    s->tracked.erase(it);
}

std::vector<object_header *> undo_child_vector(object_header *o)
{
    std::vector<object_header *> out;
    if (o->children)
        for (list_node *n = o->children->first; n; n = n->next)
            out.push_back(static_cast<object_header *>(n->item));
    return out;
}

// --- Recording ---

struct undo_recorder {
    undo_redo_object *u;
    undo_state *s;
    undo_snapshot *snap;

    void add(object_header *o, int32_t index, int32_t kind, property_descriptor *p, uint64_t old_v,
             uint64_t new_v)
    {
        snap->changes.push_back({o, index, kind, p, old_v, new_v});
        s->referenced.insert(o);
    }

    // A new shadow holds every property's registered default.
    undo_tracked &track(object_header *o)
    {
        auto found = s->tracked.find(o);
        if (found != s->tracked.end()) return found->second;
        undo_tracked &t = s->tracked[o];
        t.shadow.assign(size_t(o->cls->instance_size), 0);
        undo_each_stored(o, [&](property_descriptor *p) {
            int32_t kind = undo_kind(p);
            if (kind >= KIND_INT8 && kind <= KIND_REAL64) undo_write(t.shadow.data(), p, p->default_value);
        });
        add(o, 0, UNDO_CHANGE_APPEARED, nullptr, 0, 0);
        return t;
    }

    // The object's own values and the focus.
    void record_fields(object_header *o)
    {
        undo_tracked &t = track(o);
        if (t.state != UNDO_GONE) t.state = UNDO_SEEN;
        undo_each_stored(o, [&](property_descriptor *p) {
            int32_t kind = undo_kind(p);
            uint64_t now = undo_read(undo_bytes(o), p);
            uint64_t before = undo_read(t.shadow.data(), p);
            if (undo_equal(kind, now, before)) return;
            uint64_t kept = undo_own(kind, now);
            undo_write(t.shadow.data(), p, kept);
            add(o, 0, UNDO_CHANGE_VALUE, p, before, undo_own(kind, kept));
            if (kind == KIND_OBJECT && now)
                s->referenced.insert(reinterpret_cast<object_header *>(uintptr_t(now)));
        });
        if (object_focus() == o) snap->focus = o;
    }

    // The child list against the shadow's, index by index.
    void record_children(object_header *o)
    {
        undo_tracked &t = track(o);
        std::vector<object_header *> now = undo_child_vector(o);
        size_t n = now.size() > t.children.size() ? now.size() : t.children.size();
        for (size_t i = 0; i < n; i++) {
            object_header *before = i < t.children.size() ? t.children[i] : nullptr;
            object_header *after = i < now.size() ? now[i] : nullptr;
            if (before == after) continue;
            add(o, int32_t(i), UNDO_CHANGE_CHILD, nullptr, uint64_t(uintptr_t(before)),
                uint64_t(uintptr_t(after)));
            if (before) s->referenced.insert(before);
            if (after) s->referenced.insert(after);
        }
        t.children = std::move(now);
    }

    // Depth first without recursion: the values, then the children, then
    // the child list. The undo_redo object itself is skipped.
    void record(object_header *root)
    {
        struct step {
            object_header *object;
            bool children_done;
        };
        std::vector<step> pending{{root, false}};
        while (!pending.empty()) {
            step st = pending.back();
            pending.pop_back();
            object_header *o = st.object;
            if (!o || o == &u->header || !object_is_live(o) || !o->cls) continue;
            if (st.children_done) {
                record_children(o);
                continue;
            }
            record_fields(o);
            pending.push_back({o, true});
            std::vector<object_header *> kids = undo_child_vector(o);
            for (size_t i = kids.size(); i-- > 0;) pending.push_back({kids[i], false});
        }
    }
};

void undo_update_counts(undo_redo_object *u)
{
    int32_t total = int32_t(u->state->snapshots.size());
    u->undo_count = uint32_t(u->position > 0 ? u->position - 1 : 0);
    u->redo_count = uint32_t(total - u->position);
}

// Snapshots from position on are dropped, with the objects that appeared or
// left in them.
void undo_discard_from(undo_redo_object *u)
{
    undo_state *s = u->state;
    for (size_t i = size_t(u->position); i < s->snapshots.size(); i++) {
        undo_snapshot &snap = s->snapshots[i];
        for (undo_change &c : snap.changes) {
            if (c.kind == UNDO_CHANGE_APPEARED || c.kind == UNDO_CHANGE_LEFT) undo_untrack(s, c.object);
            undo_release_change(c);
        }
        vm_string_unref(snap.description);
    }
    s->snapshots.resize(size_t(u->position));
}

// --- Replaying ---

struct undo_replayer {
    undo_state *s;
    std::vector<object_header *> changed;                          // in order of first change
    std::map<object_header *, std::vector<object_header *>> lists; // working child lists

    std::vector<object_header *> &working(object_header *o)
    {
        auto it = lists.find(o);
        if (it != lists.end()) return it->second;
        changed.push_back(o);
        return lists[o] = undo_child_vector(o);
    }

    void set_value(const undo_change &c, uint64_t v)
    {
        object_header *o = c.object;
        property_descriptor *p = c.property;
        auto t = s->tracked.find(o);
        if (!p || t == s->tracked.end() || !undo_is_stored(p, o->cls->instance_size)) return;
        int32_t kind = undo_kind(p);
        undo_release(kind, undo_read(undo_bytes(o), p));
        undo_write(undo_bytes(o), p, undo_own(kind, v));
        undo_release(kind, undo_read(t->second.shadow.data(), p));
        undo_write(t->second.shadow.data(), p, undo_own(kind, v));
        object_property_written(o, p->offset);
    }

    void set_child(const undo_change &c, uint64_t put)
    {
        if (c.child_index < 0) return;
        std::vector<object_header *> &list = working(c.object);
        if (list.size() <= size_t(c.child_index)) list.resize(size_t(c.child_index) + 1, nullptr);
        list[size_t(c.child_index)] = reinterpret_cast<object_header *>(uintptr_t(put));
    }

    // Records in order; change records may be scrubbed meanwhile by a
    // setter that destroys objects, so each is read afresh.
    void replay(undo_snapshot &snap, bool backwards)
    {
        for (size_t i = 0; i < snap.changes.size(); i++) {
            undo_change c = snap.changes[i];
            if (c.kind == UNDO_CHANGE_NONE || !c.object || !object_is_live(c.object)) continue;
            switch (c.kind) {
                case UNDO_CHANGE_VALUE: set_value(c, backwards ? c.old_value : c.new_value); break;
                case UNDO_CHANGE_APPEARED:
                    if (!backwards) working(c.object).clear();
                    break;
                case UNDO_CHANGE_CHILD: set_child(c, backwards ? c.old_value : c.new_value); break;
                default:
                    // An object that left keeps its children: the entries of the
                    // lists it was in bring it back.
                    break;
            }
        }
        if (snap.focus && object_is_live(snap.focus)) object_set_focus(snap.focus);
        rebuild();
    }

    bool in_changed(object_header *o) const { return lists.count(o) != 0; }

    void rebuild()
    {
        std::unordered_set<object_header *> claimed;
        std::map<object_header *, std::vector<object_header *>> finals;
        for (object_header *o : changed) {
            std::vector<object_header *> &out = finals[o];
            for (object_header *c : lists[o]) {
                if (!c || !object_is_live(c) || c == o || claimed.count(c) || object_is_descendant(c, o))
                    continue;
                claimed.insert(c);
                out.push_back(c);
            }
        }
        for (object_header *o : changed)
            for (object_header *c : undo_child_vector(o))
                if (c->parent == o) c->parent = nullptr;
        for (object_header *o : changed) {
            for (object_header *c : finals[o])
                if (c->parent && c->parent != o && !in_changed(c->parent))
                    list_remove(&c->parent->children, c);
            list_clear(&o->children);
            for (object_header *c : finals[o]) {
                list_append(&o->children, c);
                c->parent = o;
            }
        }
        // Records of an inconsistent history must not close a loop.
        for (object_header *o : changed) {
            int32_t steps = 0;
            for (object_header *p = o->parent; p && steps < 1 << 20; p = p->parent, steps++)
                if (p == o) {
                    object_detach(o);
                    break;
                }
        }
        for (object_header *o : changed) {
            auto t = s->tracked.find(o);
            if (t != s->tracked.end()) t->second.children = undo_child_vector(o);
        }
    }
};

// Strokes left from drawing: shapes named "shape_stroke" at x = y = 0.
void undo_remove_strokes(object_header *parent)
{
    class_record *shape = find_class(UNDO_SHAPE_TYPE_ID);
    if (!parent || !shape) return;
    int32_t name = atom_intern_name("shape_stroke");
    property_descriptor *px = find_property(atom_intern_name("x"), UNDO_SHAPE_TYPE_ID);
    property_descriptor *py = find_property(atom_intern_name("y"), UNDO_SHAPE_TYPE_ID);
    auto at_zero = [](object_header *o, property_descriptor *p) {
        if (!p || !undo_is_stored(p, o->cls->instance_size)) return true;
        uint64_t v = undo_read(undo_bytes(o), p);
        if (undo_kind(p) == KIND_REAL32) {
            float f;
            std::memcpy(&f, &v, 4);
            return f == 0;
        }
        if (undo_kind(p) == KIND_REAL64) {
            double d;
            std::memcpy(&d, &v, 8);
            return d == 0;
        }
        return v == 0;
    };
    for (object_header *c : undo_child_vector(parent)) {
        if (object_is_a(c, UNDO_SHAPE_TYPE_ID) && c->name == name && at_zero(c, px) && at_zero(c, py))
            object_remove_child(parent, c);
    }
}

void undo_free_state(undo_state *s)
{
    for (auto &[o, t] : s->tracked) undo_release_shadow(o, t);
    for (undo_snapshot &snap : s->snapshots) {
        for (undo_change &c : snap.changes) undo_release_change(c);
        vm_string_unref(snap.description);
    }
    delete s;
}

void undo_replay_at(undo_redo_object *u, size_t index, bool backwards, int32_t new_position)
{
    undo_state *s = u->state;
    object_hold_releases(); // setters may destroy objects, this one too
    s->busy = true;
    undo_replayer r{s, {}, {}};
    r.replay(s->snapshots[index], backwards);
    s->busy = false;
    if (s->dead) {
        undo_free_state(s);
    } else {
        undo_remove_strokes(u->header.parent);
        u->position = new_position;
        undo_update_counts(u);
    }
    object_release_held();
}

// An object about to be released leaves every record: its shadow, the
// changes made to it, the child entries and object values naming it.
void undo_forget_object(undo_state *s, object_header *gone)
{
    if (!s->referenced.erase(gone)) return;
    undo_untrack(s, gone);
    uint64_t address = uint64_t(uintptr_t(gone));
    for (undo_snapshot &snap : s->snapshots) {
        if (snap.focus == gone) snap.focus = nullptr;
        for (undo_change &c : snap.changes) {
            if (c.object == gone) {
                undo_release_change(c);
            } else if (c.kind == UNDO_CHANGE_CHILD) {
                c.old_value = c.old_value == address ? 0 : c.old_value;
                c.new_value = c.new_value == address ? 0 : c.new_value;
            } else if (c.kind == UNDO_CHANGE_VALUE && c.property && undo_kind(c.property) == KIND_OBJECT) {
                c.old_value = c.old_value == address ? 0 : c.old_value;
                c.new_value = c.new_value == address ? 0 : c.new_value;
            }
        }
    }
    for (auto &entry : s->tracked) {
        auto &t = entry.second;
        for (object_header *&c : t.children)
            if (c == gone) c = nullptr;
        undo_each_stored(entry.first, [&](property_descriptor *p) {
            if (undo_kind(p) == KIND_OBJECT && undo_read(t.shadow.data(), p) == address)
                undo_write(t.shadow.data(), p, 0);
        });
    }
}

// The shared descriptions ARRAY destroyed (asked of every ARRAY).
void undo_forget_descriptions(object_header *o)
{
    if (undo_descriptions && o == &undo_descriptions->header) undo_descriptions = nullptr;
}

// An undo_redo object destroyed: its state goes, or dies once its busy
// walk is over.
void undo_redo_destroyed(object_header *o)
{
    auto *u = reinterpret_cast<undo_redo_object *>(o);
    if (undo_state *s = u->state) {
        u->state = nullptr;
        std::erase(undo_states, s);
        if (s->busy)
            s->dead = true;
        else
            undo_free_state(s);
    }
}

// Any object destroyed: the undo records forget it.
void undo_forget_destroyed(object_header *o)
{
    for (undo_state *s : undo_states)
        if (!s->referenced.empty())
            undo_forget_object(s, o); // a state that names no object has nothing to drop
}

void undo_init(object_header *o)
{
    auto *u = reinterpret_cast<undo_redo_object *>(o);
    u->state = new undo_state;
    undo_states.push_back(u->state);
}

// --- Natives ---

undo_redo_object *undo_pop_self()
{
    object_header *o = vm_pop_object();
    if (!o || !object_is_live(o) || !object_is_a(o, UNDO_REDO_TYPE_ID)) return nullptr;
    return reinterpret_cast<undo_redo_object *>(o);
}

void undo_native_snapshot()
{
    vm_string_arg description = vm_pop_string();
    undo_redo_snapshot(undo_pop_self(), description);
}

void undo_native_undo()
{
    undo_redo_undo(undo_pop_self());
}
void undo_native_redo()
{
    undo_redo_redo(undo_pop_self());
}

void undo_native_descriptions()
{
    undo_redo_object *u = undo_pop_self();
    if (!undo_descriptions) undo_descriptions = array_new(TYPE_STRING, 1);
    if (undo_descriptions) {
        array_clear_contents(undo_descriptions);
        if (u && u->state)
            for (int32_t i = 0; i < u->position && size_t(i) < u->state->snapshots.size(); i++) {
                wstring *d = wstring_copy(u->state->snapshots[size_t(i)].description);
                if (!d) d = wstring_new();
                if (d) array_store_string(undo_descriptions->table, i, d);
            }
    }
    vm_push_object(undo_descriptions ? &undo_descriptions->header : nullptr);
}

} // namespace

void undo_redo_snapshot(undo_redo_object *u, const wstring *description)
{
    // A setter run by a replay may call back: the records stay as they are.
    if (!u || !u->state || u->state->busy) return;
    undo_state *s = u->state;
    for (auto &[o, t] : s->tracked)
        if (t.state != UNDO_GONE) t.state = UNDO_NOT_SEEN;
    if (size_t(u->position) < s->snapshots.size()) undo_discard_from(u);
    wstring *kept = description ? wstring_copy(description) : wstring_new();
    if (kept) kept->refcount = 1;
    s->snapshots.push_back({kept, vm_clock(), nullptr, {}});
    u->position = int32_t(s->snapshots.size());

    undo_recorder r{u, s, &s->snapshots.back()};
    object_header *parent = u->header.parent;
    if (parent) {
        r.record(parent);
        for (object_header *c : undo_child_vector(parent)) r.record(c);
    }
    std::vector<object_header *> left;
    for (auto &[o, t] : s->tracked)
        if (t.state == UNDO_NOT_SEEN) left.push_back(o);
    for (object_header *o : left) {
        r.add(o, 0, UNDO_CHANGE_LEFT, nullptr, 0, 0);
        s->tracked[o].state = UNDO_GONE;
        r.record(o);
        s->tracked[o].state = UNDO_GONE;
    }
    undo_update_counts(u);
}

void undo_redo_undo(undo_redo_object *u)
{
    if (!u || !u->state || u->state->busy || u->position <= 1 ||
        size_t(u->position) > u->state->snapshots.size())
        return;
    undo_replay_at(u, size_t(u->position - 1), true, u->position - 1);
}

void undo_redo_redo(undo_redo_object *u)
{
    if (!u || !u->state || u->state->busy || u->position < 0 ||
        size_t(u->position) >= u->state->snapshots.size())
        return;
    undo_replay_at(u, size_t(u->position), false, u->position + 1);
}

int32_t undo_redo_change_count(const undo_redo_object *u, int32_t index)
{
    if (!u || !u->state || index < 0 || size_t(index) >= u->state->snapshots.size()) return -1;
    int32_t n = 0;
    for (const undo_change &c : u->state->snapshots[size_t(index)].changes) n += c.kind != UNDO_CHANGE_NONE;
    return n;
}

int32_t undo_redo_snapshot_count(const undo_redo_object *u)
{
    return u && u->state ? int32_t(u->state->snapshots.size()) : 0;
}

void register_undo_redo_class()
{
    const int32_t R = UNDO_REDO_TYPE_ID;
    register_class(R, int32_t(sizeof(undo_redo_object)), atom_intern_name("undo_redo"), undo_init);
    set_parent_class(R, TYPE_OBJECT);
    register_transient_property("undo_count", R, int32_t(offsetof(undo_redo_object, undo_count)), TYPE_UINT32,
                                nullptr, 0u);
    register_transient_property("redo_count", R, int32_t(offsetof(undo_redo_object, redo_count)), TYPE_UINT32,
                                nullptr, 0u);
    register_property("max_undo_count", R, int32_t(offsetof(undo_redo_object, max_undo_count)), TYPE_UINT32,
                      nullptr, 32u);
    register_method("snapshot", undo_native_snapshot, 0, 2, R, TYPE_STRING);
    register_method("undo", undo_native_undo, 0, 1, R);
    register_method("redo", undo_native_redo, 0, 1, R);
    register_method("descriptions", undo_native_descriptions, 1, type_make_array(TYPE_STRING, 1), 1, R);
    object_add_destroy_hook_for(TYPE_ARRAY, undo_forget_descriptions);
    object_add_destroy_hook_for(R, undo_redo_destroyed);
    object_add_destroy_hook(undo_forget_destroyed);
}
