// Event table, queue, posting and dispatch.
//
// Records are kept by value in one growing array. Posters append under the
// queue lock; the dispatcher copies one record out under the lock, runs it
// unlocked and comes back for the next, so an append that moves the array
// never moves a record being run, and the queue is emptied only in the
// locked section that found no record left. Handlers run with object
// releases held, so an object a handler destroys keeps its memory until the
// dispatch ends and can be recognised as no longer live.
#include "engine/machine/events.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/ds/avltree.h"
#include "engine/log.h"
#include "engine/machine/program.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// Rows are found by index, so their order must match the EVENT_ constants:
// events_table[EVENT_ON_GET] has to be the on_get row. Atoms stay 0 until events_init interns the
// names. Each row heads a list of bindings, and that list feeds two paths: the posting functions
// turn bindings into queue records that events_dispatch runs later, while events_fire walks it and
// calls the handlers at once.
event_row events_table[EVENT_COUNT] = {
    {"on_collision_end", 0, nullptr},
    {"on_collision_start", 0, nullptr},
    {"on_complete", 0, nullptr},
    {"on_error", 0, nullptr},
    {"on_fatal_error", 0, nullptr},
    {"on_focus", 0, nullptr},
    {"on_focus_gain", 0, nullptr},
    {"on_focus_lost", 0, nullptr},
    {"on_fullscreen", 0, nullptr},
    {"on_get", 0, nullptr},
    {"on_goodbye", 0, nullptr},
    {"on_hello", 0, nullptr},
    {"on_key_down", 0, nullptr},
    {"on_key_press", 0, nullptr},
    {"on_key_up", 0, nullptr},
    {"on_load", 0, nullptr},
    {"on_maximize", 0, nullptr},
    {"on_minimize", 0, nullptr},
    {"on_mouse_down", 0, nullptr},
    {"on_mouse_down_outside", 0, nullptr},
    {"on_mouse_dwell", 0, nullptr},
    {"on_mouse_enter", 0, nullptr},
    {"on_mouse_leave", 0, nullptr},
    {"on_mouse_move", 0, nullptr},
    {"on_mouse_up", 0, nullptr},
    {"on_mouse_wheel", 0, nullptr},
    {"on_move", 0, nullptr},
    {"on_network_error", 0, nullptr},
    {"on_next_mouse_down", 0, nullptr},
    {"on_pen_double_tap", 0, nullptr},
    {"on_pen_down", 0, nullptr},
    {"on_pen_dwell", 0, nullptr},
    {"on_pen_gesture", 0, nullptr},
    {"on_pen_move", 0, nullptr},
    {"on_pen_over", 0, nullptr},
    {"on_pen_tap", 0, nullptr},
    {"on_pen_up", 0, nullptr},
    {"on_ping", 0, nullptr},
    {"on_progress", 0, nullptr},
    {"on_quit", 0, nullptr},
    {"on_raw_mouse_down", 0, nullptr},
    {"on_raw_mouse_move", 0, nullptr},
    {"on_raw_mouse_up", 0, nullptr},
    {"on_raw_mouse_wheel", 0, nullptr},
    {"on_receive", 0, nullptr},
    {"on_resize", 0, nullptr},
    {"on_set", 0, nullptr},
    {"on_tick", 0, nullptr},
    {"on_timer", 0, nullptr},
    {"on_touch_down", 0, nullptr},
    {"on_touch_move", 0, nullptr},
    {"on_touch_up", 0, nullptr},
    {"on_unload", 0, nullptr},
};

bool events_ready;
block_pool *events_binding_pool;
// Guards the queue and the linking of new bindings. events_post_for_object calls
// event_find_handler while holding it, and that takes it again, so the lock must be one that its
// holding thread can re-enter.
lock_handle events_lock;
dynamic_array events_queue = DYNAMIC_ARRAY_INIT;
// The queue's count as last set under the lock, readable without it: a
// destroy finds nothing to clear in an empty queue without taking the lock
// (a record posted meanwhile is posted after the destroy either way).
std::atomic<int32_t> events_queued{0};
// Appending this gives a record whose target, class, text and string are all null, so posters set
// only what their event needs and events_run_record can tell the kinds of record apart.
const event_queue_record events_template = {};
// Objects marked as moved or resized since the last dispatch, keyed by address. events_dispatch
// swaps in fresh sets before it fires anything.
avl_tree *events_moved;
avl_tree *events_resized;
// One flag serves both events, so a handler that reads or writes properties cannot set off further
// guarded on_get or on_set handlers, whichever of the two is running.
bool events_guard; // an on_get or on_set is running

event_queue_record *events_records()
{
    return static_cast<event_queue_record *>(events_queue.data);
}

int events_compare_address(const void *search_key, const void *node_key)
{
    return search_key < node_key ? -1 : search_key > node_key ? 1 : 0;
}

avl_tree *events_new_set()
{
    return avlNewTree(events_compare_address, 0, 0);
}

void events_ensure_sets()
{
    if (!events_moved) events_moved = events_new_set();
    if (!events_resized) events_resized = events_new_set();
}

// Queued records must not point at an object that is gone: a record for it
// does nothing, an argument naming it becomes null, and it leaves the sets.
void events_forget_object(object_header *object)
{
    // The acquire load pairs with the release stores made whenever the count changes. When it is
    // above 0 the count is read again under the lock, so a dispatch that empties the queue in
    // between just leaves the loop with nothing to do.
    if (events_queued.load(std::memory_order_acquire) > 0) {
        lock_guard guard(events_lock);
        event_queue_record *r = events_records();
        for (int32_t i = 0; i < events_queue.count; i++) {
            if (r[i].target == object) {
                // The handler has to go together with the target. With only the target null,
                // events_run_record would take the record for a top-level one and run the handler
                // without an object.
                r[i].target = nullptr;
                r[i].handler = nullptr;
            }
            // The record itself stays: its handler belongs to another object or to none, and still
            // runs with a null argument.
            if (r[i].object_argument == object) r[i].object_argument = nullptr;
        }
    }
    if (events_moved) avlRemove(events_moved, object);
    if (events_resized) avlRemove(events_resized, object);
}

// A copy of the zeroed template appended to the queue, or null before the
// program has started. The caller holds the queue lock.
event_queue_record *event_queue_new_record(int32_t event, syntax_node *handler)
{
    if (!vm_program_started()) return nullptr;
    dynamic_array_push(&events_queue, &events_template, sizeof(event_queue_record));
    events_queued.store(events_queue.count, std::memory_order_release);
    // The pointer holds only until the next push, which may move the array, so callers fill the
    // record before they append another or let go of the lock.
    event_queue_record *r = &events_records()[events_queue.count - 1];
    r->event = event;
    r->handler = handler;
    return r;
}

// The newest binding of the row whose class is one of the chain's.
event_binding *events_binding_for_chain(const event_row *row, const class_record *cls)
{
    // The outer loop runs over bindings, so the newest one wins even over one for a nearer class.
    // If class 179 derives from 178 and 178's binding was added last, an object of 179 gets 178's
    // handler.
    for (event_binding *b = row->bindings; b; b = b->next) {
        // Top-level bindings have no class and never match here; events_post_bindings reaches
        // them.
        if (!b->cls) continue;
        // Classes are compared by type id and not by record address, so an alias record registered
        // under the same id matches too.
        for (const class_record *c = cls; c; c = c->parent)
            if (c->type_id == b->cls->type_id) return b;
    }
    return nullptr;
}

// --- Posting ---

// The arguments a record carries besides its target.
struct events_args {
    // Must be as large as the record's arguments array, since events_fill copies by the size of
    // that array. Events with fewer numbers leave the rest 0.
    int32_t words[5];
    object_header *object;
    const char *text;
    const wstring *string;
};

void events_fill(event_queue_record *r, const events_args &args)
{
    memcpy(r->arguments, args.words, sizeof r->arguments);
    r->object_argument = args.object;
    // The record gets copies of its own, so the poster's buffers may go as soon as the post
    // returns; post_on_error passes a local array. events_free_copies releases them after the
    // record has run.
    if (args.text) r->text = strdup(args.text);
    if (args.string) r->string_argument = wstring_copy(args.string);
}

// Queues at most one record, for the one binding event_find_handler picks. The handler is settled
// now and not at dispatch, so a binding added later does not change a record already queued. With
// no matching binding nothing is copied or queued.
void events_post_for_object(int32_t event, object_header *object, const events_args &args)
{
    if (!object) return;
    lock_guard guard(events_lock);
    if (!vm_program_started()) return;
    event_binding *b = event_find_handler(event, object);
    if (!b) return;
    event_queue_record *r = event_queue_new_record(event, b->handler);
    if (!r) return;
    r->target = object;
    events_fill(r, args);
}

// One record per binding; class-bound ones only with unbound_only false.
void events_post_bindings(int32_t event, bool unbound_only, const events_args &args)
{
    event_row *row = event_row_of(event);
    if (!row) return;
    lock_guard guard(events_lock);
    // Checked again for each record by event_queue_new_record; here it saves walking the bindings
    // before the program has started.
    if (!vm_program_started()) return;
    for (event_binding *b = row->bindings; b; b = b->next) {
        // A class-bound binding gets one record for the whole class, not one for each instance. A
        // class with no instances at posting time is skipped, so an instance created between the
        // post and the dispatch is reached only if another one already existed.
        if (b->cls && (unbound_only || item_table_count(b->cls->instances) == 0)) continue;
        event_queue_record *r = event_queue_new_record(event, b->handler);
        if (!r) return;
        r->target_class = b->cls;
        // Each record gets its own copy of the text and string, because each is freed separately
        // after its run.
        events_fill(r, args);
    }
}

// --- Running ---

// The arguments the event gives its handler, in order: each as its kind
// and, for the numbers, its 32 bits from the record's arguments `a`.
template <typename Sink>
void events_each_argument(int32_t event, const int32_t *a, Sink &&sink)
{
    switch (event) {
        case EVENT_ON_ERROR:
        case EVENT_ON_FATAL_ERROR:
        case EVENT_ON_NETWORK_ERROR: sink(KIND_STRING, 0); break;
        case EVENT_ON_KEY_DOWN:
        case EVENT_ON_KEY_PRESS:
        case EVENT_ON_KEY_UP:
        case EVENT_ON_PEN_DOUBLE_TAP:
        case EVENT_ON_PEN_DWELL:
        case EVENT_ON_PEN_OVER:
        case EVENT_ON_PEN_TAP:
        case EVENT_ON_PEN_UP:
        case EVENT_ON_PROGRESS:
            sink(KIND_INT32, a[0]);
            sink(KIND_INT32, a[1]);
            break;
        case EVENT_ON_GOODBYE:
        case EVENT_ON_HELLO:
        case EVENT_ON_PING: sink(KIND_OBJECT, 0); break;
        case EVENT_ON_MOUSE_DOWN:
        case EVENT_ON_MOUSE_DOWN_OUTSIDE:
        case EVENT_ON_MOUSE_DWELL:
        case EVENT_ON_MOUSE_ENTER:
        case EVENT_ON_MOUSE_MOVE:
        case EVENT_ON_MOUSE_UP:
        case EVENT_ON_NEXT_MOUSE_DOWN:
        case EVENT_ON_RAW_MOUSE_DOWN:
        case EVENT_ON_RAW_MOUSE_MOVE:
        case EVENT_ON_RAW_MOUSE_UP:
            for (int32_t i = 0; i < 3; i++) sink(KIND_INT32, a[i]);
            break;
        case EVENT_ON_MOUSE_WHEEL:
        case EVENT_ON_RAW_MOUSE_WHEEL:
            for (int32_t i = 0; i < 4; i++) sink(KIND_INT32, a[i]);
            break;
        case EVENT_ON_PEN_DOWN:
        case EVENT_ON_PEN_MOVE:
            sink(KIND_INT32, a[0]);
            sink(KIND_INT32, a[1]);
            sink(KIND_REAL32, a[2]); // the pressure's bits
            break;
        case EVENT_ON_PEN_GESTURE:
            sink(KIND_INT32, a[0]);
            sink(KIND_INT32, a[1]);
            // The gesture sits in word 3, where post_on_pen_gesture puts it, and word 2 is left
            // out. Posting x 10, y 20, gesture 4 stores 10, 20, 0, 4 and hands the handler 10, 20,
            // 4.
            sink(KIND_INT32, a[3]);
            break;
        case EVENT_ON_RECEIVE:
            sink(KIND_OBJECT, 0);
            sink(KIND_STRING, 0);
            break;
        case EVENT_ON_TOUCH_DOWN:
        case EVENT_ON_TOUCH_MOVE:
        case EVENT_ON_TOUCH_UP:
            for (int32_t i = 0; i < 5; i++) sink(KIND_INT32, a[i]);
            break;
        // Events not listed pass nothing, whatever words their record holds.
        default: break;
    }
}

} // namespace

int32_t event_argument_kinds(int32_t event, int32_t kinds[EVENT_MAX_ARGUMENTS])
{
    // The zeros are there only to be read by the shared list. Touch events read five words, so
    // EVENT_MAX_ARGUMENTS must not drop below 5.
    static const int32_t none[EVENT_MAX_ARGUMENTS] = {};
    int32_t n = 0;
    events_each_argument(event, none, [&](int32_t kind, int32_t) {
        if (n < EVENT_MAX_ARGUMENTS) kinds[n++] = kind;
    });
    return n;
}

// Counts the parameters a handler names, leaving out a leading self, because the target is pushed
// apart from the event's arguments. Three parameters starting with self give 2; self alone gives
// 0, the same as no parameter list.
int32_t event_handler_parameter_count(const syntax_node *handler)
{
    const syntax_node *list = node_third(handler);
    if (!list) return 0;
    // A single parameter may stand as a bare node without a list around it and then counts as 1.
    // An empty list gives no first node and a count of 0.
    int32_t n = list->kind == NODE_LIST ? list->count : 1;
    const syntax_node *first = list->kind == NODE_LIST ? (n > 0 ? list->children[0] : nullptr) : list;
    while (first && first->kind == NODE_OPERATOR && first->op == OPER_TYPE_SUFFIX) first = node_left(first);
    return first && first->atom == SYMBOL_SELF_NAME ? n - 1 : n;
}

namespace
{

// Pushes the first `limit` of the event's arguments.
void events_push_arguments(const event_queue_record &r, object_header *object_argument, wstring **made,
                           int32_t limit)
{
    int32_t pushed = 0;
    events_each_argument(r.event, r.arguments, [&](int32_t kind, int32_t v) {
        // Returning here skips only this argument; the walk goes on, and each later one is dropped
        // by the same test.
        if (pushed++ >= limit) return;
        switch (kind) {
            case KIND_INT32: vm_push_int32(v); break;
            case KIND_REAL32: {
                // The word carries the float's bit pattern, put there by events_real32_bits. A
                // plain conversion from int32 would turn the pattern into a huge number.
                float f;
                memcpy(&f, &v, sizeof f);
                vm_push_real32(f);
                break;
            }
            case KIND_OBJECT: vm_push_object(object_argument); break;
            case KIND_STRING:
                // on_receive carries a wstring, the error events UTF-8 text. In both cases the
                // handler gets a fresh string, empty when the record has none, so nothing it does
                // to that string reaches the record.
                if (r.event == EVENT_ON_RECEIVE)
                    *made = r.string_argument ? wstring_copy(r.string_argument) : wstring_new();
                else
                    *made = wstring_from_utf8(r.text ? r.text : "");
                vm_string_ref(*made); // ours until the handler has run
                vm_push_string(*made);
                break;
        }
    });
}

// Runs the record's handler once: the target (when there is one) and the
// arguments go on the stack, then the handler's block runs with the
// registers saved and restored. The string argument's slot owns the
// reference on the string made for the handler, and the handler may have
// stored another string there (which releases the one it held): what the
// slot holds afterwards is released; whatever kept it took its own
// reference.
void event_run_queued(const event_queue_record &r, object_header *target, bool with_target)
{
    const syntax_node *h = r.handler;
    // A handler without a code offset above 0 has no block to run, so the record is passed over
    // before the stack is touched.
    if (!h || !h->symbol || h->symbol->code_offset <= 0) return;
    // A record already copied out of the queue is out of reach of events_forget_object, so an
    // argument destroyed since then is caught here and becomes null.
    object_header *argument = object_is_live(r.object_argument) ? r.object_argument : nullptr;
    // The stack grows downward: after the pushes the pointer is lower than this value, which slot
    // < sp below relies on. Putting it back at the end drops the target and arguments, whatever
    // the handler left there.
    uint64_t sp = vm_state.registers[VM_R_SP];
    wstring *made = nullptr;
    if (with_target) vm_push_object(target);
    // A handler that names parameters reads that many of the arguments, the
    // first ones (the parser binds only such a prefix); one that names none
    // gets them all and reads none.
    int32_t named = event_handler_parameter_count(h);
    events_push_arguments(r, argument, &made, named > 0 ? named : EVENT_MAX_ARGUMENTS);
    // The string is pushed last; a push that did not fit left it off the stack.
    uint64_t slot = vm_state.registers[VM_R_SP];
    bool on_stack = made && !vm_state.stack_fault && slot < sp;
    vm_run_code(vm_state.program, h->symbol->code_offset, nullptr, false);
    // Reads back what the string's slot holds now. If the handler stored another string there, the
    // first one is already released, and unreferencing the old pointer would release it twice.
    if (on_stack) memcpy(&made, reinterpret_cast<const void *>(uintptr_t(slot)), sizeof made);
    vm_state.registers[VM_R_SP] = sp;
    // Clears a fault left by this handler or by its pushes, so that the next handler starts with a
    // clean state.
    vm_state.stack_fault = VM_STACK_OK;
    vm_string_unref(made);
}

// A class-bound record runs for the instances the class has now; those a
// handler destroys before their turn are skipped.
void events_run_record(const event_queue_record &r)
{
    if (!r.handler) return;
    if (r.target_class) {
        // Handlers may create or destroy instances and so change the table. The run therefore goes
        // over a list taken beforehand: new instances wait for the next event and destroyed ones
        // fail the live test.
        std::vector<object_header *> instances;
        item_table_each(r.target_class->instances,
                        [&](void *o) { instances.push_back(static_cast<object_header *>(o)); });
        for (object_header *o : instances)
            if (object_is_live(o)) event_run_queued(r, o, true);
    } else if (r.target) {
        event_run_queued(r, r.target, true);
    } else {
        event_run_queued(r, nullptr, false);
    }
}

void events_free_copies(event_queue_record &r)
{
    free(r.text);
    r.text = nullptr;
    vm_string_unref(r.string_argument);
    r.string_argument = nullptr;
}

// The callback of avlFreeTree receives only the node's data, so the list being filled is passed
// through this variable. It is set only while events_release_set runs, and only one release can
// use it at a time.
std::vector<object_header *> *events_collecting;

void events_collect(void *data)
{
    events_collecting->push_back(static_cast<object_header *>(data));
}

// Releases the set, listing its objects in the order the release visits them.
std::vector<object_header *> events_release_set(avl_tree *set)
{
    std::vector<object_header *> objects;
    events_collecting = &objects;
    avlFreeTree(set, events_collect);
    events_collecting = nullptr;
    return objects;
}

// Calls the handlers at once, without the queue. Unlike a post to an object, which picks one
// binding, this runs every class-bound binding whose class counts the object among its instances,
// newest first. Top-level bindings are skipped.
void events_fire(int32_t event, object_header *object)
{
    if (!object) return;
    // Held releases keep the object's memory until the end, so the live test in the loop can still
    // read it after a handler destroyed it. Each hold needs its matching object_release_held.
    object_hold_releases();
    for (event_binding *b = events_table[event].bindings; b; b = b->next)
        if (b->cls && object_is_live(object) && item_table_contains(b->cls->instances, object))
            vm_run_handler(b->handler, object);
    object_release_held();
}

// The property's bindings decide only whether the event fires; the handlers that run are those
// events_fire finds in the event's row. A property without a binding for this event fires nothing.
void events_fire_guarded(int32_t event, object_header *object, const property_descriptor *property)
{
    if (!object || !property) return;
    int32_t atom = events_table[event].atom;
    for (property_handler_binding *p = property->handlers; p; p = p->next) {
        if (p->event_name != atom || events_guard) continue;
        events_guard = true;
        events_fire(event, object);
        events_guard = false;
    }
}

} // namespace

// --- Table and bindings ---

void events_init()
{
    if (events_ready) return;
    events_ready = true;
    // Turns the row names into atoms, which event_slot_by_name and events_fire_guarded compare as
    // plain integers.
    for (event_row &row : events_table) row.atom = atom_intern_name(row.name);
    events_binding_pool = pool_create(int32_t(sizeof(event_binding)));
    mutex_create(&events_lock);
    events_ensure_sets();
    list_pools_init();
    // From here on every destroyed object passes through events_forget_object, which takes the
    // lock and searches the sets, so both are made before the hook is added.
    object_add_destroy_hook(events_forget_object);
}

event_row *event_row_of(int32_t event)
{
    return event >= 0 && event < EVENT_COUNT ? &events_table[event] : nullptr;
}

// The inverse of event_row_of, by pointer distance: the on_complete row gives 2. The row must
// point into events_table.
int32_t event_number(const event_row *row)
{
    return int32_t(row - events_table);
}

event_row *event_slot_by_name(int32_t name)
{
    // Before events_init every row's atom is 0, and looking up atom 0 would wrongly find the first
    // row.
    if (!events_ready) return nullptr;
    for (event_row &row : events_table)
        if (row.atom == name) return &row;
    return nullptr;
}

// Puts a binding at the head of the row's list, which is why lookups meet the newest first. A
// class_type of 0 or less makes a top-level binding with no class.
void event_handler_list_add(event_row *row, syntax_node *handler, int32_t class_type)
{
    if (!row || !handler) return;
    if (!events_binding_pool) events_binding_pool = pool_create(int32_t(sizeof(event_binding)));
    auto *b = static_cast<event_binding *>(pool_alloc_zeroed(events_binding_pool));
    b->handler = handler;
    b->cls = class_type > 0 ? find_class(class_type) : nullptr;
    // The binding is complete before the lock is taken; only the linking is guarded, against
    // posters walking the list.
    lock_guard guard(events_lock);
    b->next = row->bindings;
    row->bindings = b;
}

// Tells only whether the row has a binding of some kind. A class-bound one counts even when its
// class has no instances, so a post may still queue nothing.
bool event_has_handlers(int32_t event)
{
    event_row *row = event_row_of(event);
    return row && row->bindings;
}

event_binding *event_find_handler(int32_t event, const object_header *object)
{
    event_row *row = event_row_of(event);
    if (!row || !row->bindings || !object) return nullptr;
    lock_guard guard(events_lock);
    pooled_list proxies = proxy_list();
    // Proxies that cover the object come before its own class: the first one whose class chain has
    // a binding decides, and those without one are passed over. Only the handler comes from the
    // proxy's class; events_post_for_object still makes the covered object the target.
    for (list_node *n = proxies ? proxies->first : nullptr; n; n = n->next) {
        auto *proxy = static_cast<const proxy_object *>(n->item);
        if (!proxy_covers(proxy, object)) continue;
        if (event_binding *b = events_binding_for_chain(row, proxy->header.cls)) return b;
    }
    return events_binding_for_chain(row, object->cls);
}

lock_handle event_queue_lock()
{
    return events_lock;
}

// --- Dispatch ---

void mark_object_moved(object_header *object)
{
    if (!object) return;
    events_ensure_sets();
    // The object serves as both key and data: events_forget_object removes by the key, and
    // events_collect reads the data.
    avlInsert(events_moved, object, object);
}

void mark_object_resized(object_header *object)
{
    if (!object) return;
    events_ensure_sets();
    avlInsert(events_resized, object, object);
}

void events_dispatch()
{
    // A nested call (from a handler) would run the records before the
    // outer one's position a second time.
    static bool dispatching;
    if (!vm_program_started() || dispatching) return;
    dispatching = true;
    // Held across the whole dispatch, because the queue copies and the two object lists below keep
    // plain pointers that are tested with object_is_live after other handlers have run.
    object_hold_releases();
    for (int32_t i = 0;; i++) {
        event_queue_record r;
        {
            lock_guard guard(events_lock);
            // The count is read anew on each round, so records that handlers post are run in this
            // same dispatch, after those already waiting. The position only moves forward, so no
            // record is run twice.
            if (i >= events_queue.count) {
                events_queue.count = 0;
                events_queued.store(0, std::memory_order_release);
                break;
            }
            r = events_records()[i];
        }
        events_run_record(r);
        // The copy shares its text and string pointers with the queued record. Freeing them
        // through the copy leaves stale pointers in the array, but the loop does not come back to
        // that position.
        events_free_copies(r);
    }
    events_ensure_sets();
    // Fresh sets go in before a handler runs. An on_move or on_resize handler that moves or
    // resizes objects marks them in the new sets, and they are fired at the next dispatch instead
    // of prolonging this one.
    avl_tree *moved = events_moved, *resized = events_resized;
    events_moved = events_new_set();
    events_resized = events_new_set();
    for (object_header *o : events_release_set(moved))
        if (object_is_live(o)) fire_on_move(o);
    for (object_header *o : events_release_set(resized))
        if (object_is_live(o)) fire_on_resize(o);
    object_release_held();
    dispatching = false;
}

int32_t event_queue_count()
{
    lock_guard guard(events_lock);
    return events_queue.count;
}

// --- Property events ---

void fire_on_get_guarded(object_header *object, property_descriptor *property)
{
    events_fire_guarded(EVENT_ON_GET, object, property);
}

void fire_on_set_guarded(object_header *object, property_descriptor *property)
{
    events_fire_guarded(EVENT_ON_SET, object, property);
}

void fire_on_get(object_header *object)
{
    events_fire(EVENT_ON_GET, object);
}

void fire_on_set(object_header *object)
{
    events_fire(EVENT_ON_SET, object);
}

void fire_on_move(object_header *object)
{
    events_fire(EVENT_ON_MOVE, object);
}

void fire_on_resize(object_header *object)
{
    events_fire(EVENT_ON_RESIZE, object);
}

// Runs what follows a script's write to the field at this offset: for each property covering it,
// in the class and then its ancestors, first the setter, then the guarded on_set handlers, which
// thus see the setter's effects.
void object_property_written(object_header *object, int32_t offset)
{
    if (!object_is_live(object)) return;
    array_flush_temporaries_for(object);
    object_hold_releases();
    for (class_record *c = object->cls; c; c = c->parent)
        for (property_descriptor *p = c->properties; p; p = p->next) {
            // The offset may point inside a field, as in a write to part of it: a property at 16
            // with size 8 covers 16 to 23. The sum is made in 64 bits so that it cannot overflow.
            if (offset < p->offset || int64_t(offset) >= int64_t(p->offset) + p->size) continue;
            // A setter or handler may have destroyed the object. The break leaves only this
            // class's list; in the ancestors the same test stops before a setter is run.
            if (!object_is_live(object)) break;
            if (p->setter) p->setter(object);
            if (object_is_live(object)) fire_on_set_guarded(object, p);
        }
    object_release_held();
}

// --- Posting families ---

void post_event_for_object(int32_t event, object_header *object)
{
    events_post_for_object(event, object, {});
}

void post_event_for_object_2(int32_t event, object_header *object, int32_t a, int32_t b)
{
    events_post_for_object(event, object, {{a, b, 0, 0, 0}, nullptr, nullptr, nullptr});
}

void post_event_for_object_4(int32_t event, object_header *object, int32_t a, int32_t b, int32_t c, int32_t d)
{
    events_post_for_object(event, object, {{a, b, c, d, 0}, nullptr, nullptr, nullptr});
}

void post_event_text(int32_t event, object_header *object, const char *text)
{
    // A null text becomes an empty one before it reaches the record.
    events_post_for_object(event, object, {{}, nullptr, text ? text : "", nullptr});
}

// Reaches top-level handlers and those of classes that have instances; the post_event_global
// functions below reach the top-level ones only.
void post_event_all(int32_t event)
{
    events_post_bindings(event, false, {});
}

void post_event_all_4(int32_t event, int32_t a, int32_t b, int32_t c, int32_t d)
{
    events_post_bindings(event, false, {{a, b, c, d, 0}, nullptr, nullptr, nullptr});
}

void post_event_all_5(int32_t event, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e)
{
    events_post_bindings(event, false, {{a, b, c, d, e}, nullptr, nullptr, nullptr});
}

void post_event_all_object(int32_t event, object_header *object, const wstring *text)
{
    events_post_bindings(event, false, {{}, object, nullptr, text});
}

void post_event_global_2(int32_t event, int32_t a, int32_t b)
{
    events_post_bindings(event, true, {{a, b, 0, 0, 0}, nullptr, nullptr, nullptr});
}

void post_event_global_4(int32_t event, int32_t a, int32_t b, int32_t c, int32_t d)
{
    events_post_bindings(event, true, {{a, b, c, d, 0}, nullptr, nullptr, nullptr});
}

// --- Named posts ---

void post_on_collision_end(object_header *object)
{
    post_event_for_object(EVENT_ON_COLLISION_END, object);
}
void post_on_collision_start(object_header *object)
{
    post_event_for_object(EVENT_ON_COLLISION_START, object);
}
void post_on_complete(object_header *object)
{
    post_event_for_object(EVENT_ON_COMPLETE, object);
}

void post_on_progress(object_header *object, int32_t done, int32_t total)
{
    post_event_for_object_2(EVENT_ON_PROGRESS, object, done, total);
}

namespace
{

// The focus object's handler first, then every top-level handler.
void events_post_key(int32_t event, int32_t key, int32_t modifiers)
{
    if (object_header *focus = object_focus()) post_event_for_object_2(event, focus, key, modifiers);
    // Class-bound handlers of objects without the focus get no key events, since this post takes
    // only top-level bindings. With no focus object it is the only post made.
    post_event_global_2(event, key, modifiers);
}

} // namespace

void post_on_key_down(int32_t key, int32_t modifiers)
{
    events_post_key(EVENT_ON_KEY_DOWN, key, modifiers);
}
void post_on_key_press(int32_t key, int32_t modifiers)
{
    events_post_key(EVENT_ON_KEY_PRESS, key, modifiers);
}
void post_on_key_up(int32_t key, int32_t modifiers)
{
    events_post_key(EVENT_ON_KEY_UP, key, modifiers);
}

void post_on_maximize()
{
    post_event_all(EVENT_ON_MAXIMIZE);
}
void post_on_minimize()
{
    post_event_all(EVENT_ON_MINIMIZE);
}
void post_on_quit()
{
    post_event_all(EVENT_ON_QUIT);
}
// Queues on_resize for all bindings, top-level ones included. The resizes noted by
// mark_object_resized take the other path and fire directly for their own object.
void post_on_resize()
{
    post_event_all(EVENT_ON_RESIZE);
}
void post_on_tick()
{
    post_event_all(EVENT_ON_TICK);
}

void post_on_mouse_down(object_header *object, int32_t x, int32_t y, int32_t buttons)
{
    // The trailing 0 only fills the fourth word; the handler receives x, y and buttons.
    post_event_for_object_4(EVENT_ON_MOUSE_DOWN, object, x, y, buttons, 0);
}
void post_on_next_mouse_down(object_header *object, int32_t x, int32_t y, int32_t buttons)
{
    post_event_for_object_4(EVENT_ON_NEXT_MOUSE_DOWN, object, x, y, buttons, 0);
}
void post_on_mouse_down_outside(object_header *object, int32_t x, int32_t y, int32_t buttons)
{
    post_event_for_object_4(EVENT_ON_MOUSE_DOWN_OUTSIDE, object, x, y, buttons, 0);
}
void post_on_mouse_dwell(object_header *object, int32_t x, int32_t y, int32_t buttons)
{
    post_event_for_object_4(EVENT_ON_MOUSE_DWELL, object, x, y, buttons, 0);
}
void post_on_mouse_enter(object_header *object, int32_t x, int32_t y, int32_t buttons)
{
    post_event_for_object_4(EVENT_ON_MOUSE_ENTER, object, x, y, buttons, 0);
}
void post_on_mouse_move(object_header *object, int32_t x, int32_t y, int32_t buttons)
{
    post_event_for_object_4(EVENT_ON_MOUSE_MOVE, object, x, y, buttons, 0);
}
void post_on_mouse_up(object_header *object, int32_t x, int32_t y, int32_t buttons)
{
    post_event_for_object_4(EVENT_ON_MOUSE_UP, object, x, y, buttons, 0);
}
void post_on_mouse_leave(object_header *object)
{
    // on_mouse_leave is not listed in events_each_argument, so the four zeros are stored but never
    // passed to the handler.
    post_event_for_object_4(EVENT_ON_MOUSE_LEAVE, object, 0, 0, 0, 0);
}
void post_on_mouse_wheel(object_header *object, int32_t x, int32_t y, int32_t buttons, int32_t delta)
{
    post_event_for_object_4(EVENT_ON_MOUSE_WHEEL, object, x, y, buttons, delta);
}

void post_on_pen_double_tap(int32_t x, int32_t y)
{
    post_event_all_4(EVENT_ON_PEN_DOUBLE_TAP, x, y, 0, 0);
}
void post_on_pen_tap(int32_t x, int32_t y)
{
    post_event_all_4(EVENT_ON_PEN_TAP, x, y, 0, 0);
}
void post_on_pen_up(int32_t x, int32_t y)
{
    post_event_all_4(EVENT_ON_PEN_UP, x, y, 0, 0);
}

namespace
{

// Carries a float through the integer words unchanged: 0.5 becomes 1056964608, and
// events_push_arguments copies the bits back to 0.5. A cast would cut it to 0.
int32_t events_real32_bits(float value)
{
    int32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

} // namespace

void post_on_pen_down(int32_t x, int32_t y, float pressure)
{
    post_event_all_4(EVENT_ON_PEN_DOWN, x, y, events_real32_bits(pressure), 0);
}
void post_on_pen_move(int32_t x, int32_t y, float pressure)
{
    post_event_all_4(EVENT_ON_PEN_MOVE, x, y, events_real32_bits(pressure), 0);
}
void post_on_pen_gesture(int32_t x, int32_t y, int32_t gesture)
{
    post_event_all_4(EVENT_ON_PEN_GESTURE, x, y, 0, gesture);
}

void post_on_timer(object_header *timer)
{
    post_event_for_object(EVENT_ON_TIMER, timer);
}

void post_on_goodbye(object_header *user)
{
    // The user is the handler's argument, not the record's target, so every bound handler hears of
    // it. If the user is destroyed before the dispatch, the handler gets null.
    post_event_all_object(EVENT_ON_GOODBYE, user, nullptr);
}
void post_on_hello(object_header *user)
{
    post_event_all_object(EVENT_ON_HELLO, user, nullptr);
}
void post_on_ping(object_header *user)
{
    post_event_all_object(EVENT_ON_PING, user, nullptr);
}
void post_on_receive(object_header *user, const wstring *text)
{
    post_event_all_object(EVENT_ON_RECEIVE, user, text);
}

void post_on_error(object_header *object, const char *format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    format_text(text, sizeof text, format ? format : "", args);
    va_end(args);
    post_event_text(EVENT_ON_ERROR, object, text);
}
