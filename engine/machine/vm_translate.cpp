// Translations of code buffers: segments of records, the position table and
// lone records, made lazily and dropped with the code they stand for.
#include "engine/machine/vm_translate.h"

#include "engine/machine/vm.h"
#include "engine/machine/vm_native.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

namespace
{

// Memory for the large tables: anonymous mappings come zeroed from the
// kernel (no clearing pass, and pages never touched cost nothing) and grow
// or shrink with mremap (no copy); small sizes come from calloc. Huge pages
// only for memory that is filled from its start (records, the byte copy):
// the position table is written only where a position is looked up, and a
// huge page would be cleared whole for one entry. Null when memory runs out.
constexpr size_t VM_LARGE_MIN = 64 * 1024;

size_t vm_large_size(size_t bytes)
{
    return bytes < VM_LARGE_MIN ? bytes : (bytes + 4095) & ~size_t(4095);
}

void *vm_large_alloc(size_t bytes, bool filled)
{
    if (bytes < VM_LARGE_MIN) return calloc(1, bytes ? bytes : 1);
    void *p = mmap(nullptr, vm_large_size(bytes), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (filled) madvise(p, vm_large_size(bytes), MADV_HUGEPAGE);
    return p;
}

void vm_large_free(void *p, size_t bytes)
{
    if (!p) return;
    if (bytes < VM_LARGE_MIN)
        free(p);
    else
        munmap(p, vm_large_size(bytes));
}

// The block resized from old_bytes to new_bytes with its contents kept (up
// to the smaller size) and any new part zero; null (p unchanged) when
// memory runs out.
void *vm_large_resize(void *p, size_t old_bytes, size_t new_bytes, bool filled)
{
    if (p && old_bytes >= VM_LARGE_MIN && new_bytes >= VM_LARGE_MIN) {
        void *q = mremap(p, vm_large_size(old_bytes), vm_large_size(new_bytes), MREMAP_MAYMOVE);
        if (q == MAP_FAILED) return nullptr;
        if (filled && new_bytes > old_bytes) madvise(q, vm_large_size(new_bytes), MADV_HUGEPAGE);
        return q;
    }
    void *q = vm_large_alloc(new_bytes, filled);
    if (!q) return nullptr;
    if (p) memcpy(q, p, old_bytes < new_bytes ? old_bytes : new_bytes);
    vm_large_free(p, old_bytes);
    return q;
}

} // namespace

struct vm_segment {
    vm_record *records = nullptr; // count instructions, then the lookup record
    size_t records_bytes = 0;     // as allocated
    int32_t count = 0;
    uint32_t start = 0, end = 0;
    vm_native_loop *natives = nullptr; // machine code for loops of the records
    ~vm_segment()
    {
        vm_native_free(natives);
        vm_large_free(records, records_bytes);
    }
};

vm_translation::~vm_translation()
{
    vm_large_free(table, size_t(table_room) * sizeof(vm_record *));
    vm_large_free(bytes, bytes_room);
    vm_large_free(heat, size_t(heat_room) * sizeof(uint64_t));
}

namespace
{

std::unordered_map<const byte_buffer *, std::unique_ptr<vm_translation>> vm_translations;
const byte_buffer *vm_last_code;
vm_translation *vm_last_translation;

// What was dropped while an executor ran: it may still be on a record there.
int32_t vm_executors;
std::vector<std::unique_ptr<vm_segment>> vm_dropped_segments;
std::vector<std::unique_ptr<vm_record[]>> vm_dropped_lone;
std::vector<std::unique_ptr<vm_translation>> vm_dropped_translations;

void vm_forget_last()
{
    vm_last_code = nullptr;
    vm_last_translation = nullptr;
}

// Only a cut drops segments, and it changes the generation for them all.
void vm_drop_segment(std::unique_ptr<vm_segment> s)
{
    if (vm_executors > 0) vm_dropped_segments.push_back(std::move(s));
}

void vm_drop_translation(std::unique_ptr<vm_translation> t)
{
    vm_translation_generation++;
    if (vm_executors > 0) vm_dropped_translations.push_back(std::move(t));
}

// Doubles the heat table (or makes it); false when memory runs out (the
// table is then as it was). The table grows in place (vm_large_resize: no
// copy for a large one, so its old pages serve again) and is cleared and
// refilled from the counts set aside, which take a quarter of its bytes at
// most.
bool vm_heat_grow(vm_translation *t)
{
    uint32_t room = t->heat_room ? t->heat_room * 2 : 64;
    std::unique_ptr<uint64_t[]> kept(new (std::nothrow) uint64_t[size_t(t->heat_used) + 1]);
    if (!kept) return false;
    uint32_t count = 0;
    for (uint32_t i = 0; i < t->heat_room; i++)
        if (t->heat[i]) kept[count++] = t->heat[i];
    size_t old_bytes = size_t(t->heat_room) * sizeof(uint64_t);
    auto *grown =
        static_cast<uint64_t *>(vm_large_resize(t->heat, old_bytes, size_t(room) * sizeof(uint64_t), false));
    if (!grown) return false;
    memset(grown, 0, old_bytes);
    for (uint32_t k = 0; k < count; k++) {
        uint32_t at = (uint32_t(kept[k] >> 32) * 0x9e3779b1u) & (room - 1);
        while (grown[at]) at = (at + 1) & (room - 1);
        grown[at] = kept[k];
    }
    t->heat = grown;
    t->heat_room = room;
    return true;
}

// Counts a reach of pc (in no segment); answers the count
// so far, or vm_translation_hot_after when memory for counting runs out (the
// code is then translated at once, as it would be without counting).
int32_t vm_heat_bump(vm_translation *t, uint32_t pc)
{
    if (t->heat_used * 2 >= t->heat_room && !vm_heat_grow(t)) return vm_translation_hot_after;
    uint64_t key = uint64_t(pc) + 1;
    uint32_t at = (uint32_t(key) * 0x9e3779b1u) & (t->heat_room - 1);
    while (t->heat[at] && t->heat[at] >> 32 != key) at = (at + 1) & (t->heat_room - 1);
    if (!t->heat[at]) {
        t->heat[at] = key << 32;
        t->heat_used++;
    }
    uint64_t count = (t->heat[at] & 0xffffffffu) + 1;
    if (count < 0xffffffffu) t->heat[at] = key << 32 | count;
    return int32_t(std::min<uint64_t>(count, INT32_MAX));
}

// Counts start again after a cut: the positions counted may now hold other
// code.
void vm_heat_clear(vm_translation *t)
{
    vm_large_free(t->heat, size_t(t->heat_room) * sizeof(uint64_t));
    t->heat = nullptr;
    t->heat_room = 0;
    t->heat_used = 0;
}

// Lone records go (they may read bytes that are going); segments from the
// one holding `length` on go, so no record left points past the cut.
void vm_cut(vm_translation *t, uint32_t length)
{
    vm_translation_generation++;
    uint32_t old_end = t->end;
    for (auto &l : t->lone) {
        t->table[l[0].pc] = nullptr;
        if (vm_executors > 0) vm_dropped_lone.push_back(std::move(l));
    }
    t->lone.clear();
    vm_heat_clear(t);
    size_t keep = t->segments.size();
    while (keep > 0 && t->segments[keep - 1]->end > length) keep--;
    t->end = keep > 0 ? t->segments[keep - 1]->end : 0;
    // Branches of the segments going no longer wait (read before they go).
    for (auto w = t->waiting.begin(); w != t->waiting.end();)
        w = w->second->pc >= t->end ? t->waiting.erase(w) : std::next(w);
    while (t->segments.size() > keep) {
        vm_drop_segment(std::move(t->segments.back()));
        t->segments.pop_back();
    }
    // Retired segments within what is kept may still be branched to.
    for (auto &s : t->retired)
        if (s->end > t->end) vm_drop_segment(std::move(s));
    std::erase(t->retired, nullptr);
    if (t->end < old_end) {
        // Only the positions written are cleared (the rest of the table was never touched).
        size_t kept = 0;
        for (uint32_t pc : t->filled) {
            if (pc >= t->end)
                t->table[pc] = nullptr;
            else if (t->table[pc])
                t->filled[kept++] = pc;
        }
        t->filled.resize(kept);
    }
}

// The first segment that starts after pc (segments are in position order
// and do not overlap).
std::vector<std::unique_ptr<vm_segment>>::iterator vm_segment_after(vm_translation *t, uint32_t pc)
{
    return std::upper_bound(t->segments.begin(), t->segments.end(), pc,
                            [](uint32_t p, const std::unique_ptr<vm_segment> &s) { return p < s->start; });
}

// The segment holding pc, or none.
vm_segment *vm_segment_at(vm_translation *t, uint32_t pc)
{
    auto seg = vm_segment_after(t, pc);
    if (seg == t->segments.begin()) return nullptr;
    --seg;
    return pc < (*seg)->end ? seg->get() : nullptr;
}

// The record of the translated instruction starting at pc, or null: found
// in its segment (segments and their records are in position order).
vm_record *vm_segment_record_at(vm_record *records, int32_t count, uint32_t pc)
{
    vm_record *end = records + count;
    vm_record *at =
        std::lower_bound(records, end, pc, [](const vm_record &r, uint32_t p) { return r.pc < p; });
    return at != end && at->pc == pc ? at : nullptr;
}

vm_record *vm_translated_at(vm_translation *t, uint32_t pc)
{
    if (pc >= t->end) return nullptr;
    vm_segment *seg = vm_segment_at(t, pc);
    return seg ? vm_segment_record_at(seg->records, seg->count, pc) : nullptr;
}

// The record at pc, from the table or else from its segment (then kept in
// the table, whose entries are written only for positions looked up).
vm_record *vm_known_at(vm_translation *t, uint32_t pc)
{
    if (pc >= t->end) return nullptr;
    if (vm_record *r = t->table[pc]) return r;
    vm_record *r = vm_translated_at(t, pc);
    if (r) {
        t->table[pc] = r;
        t->filled.push_back(pc);
    }
    return r;
}

// Room in the position table and the byte copy for positions below
// `length` (doubling, so appends cost little); false when memory runs out.
bool vm_make_room(vm_translation *t, uint32_t length)
{
    auto grown = [length](uint32_t room) {
        return room >= length ? room : room > length / 2 ? room * 2 : length;
    };
    if (t->table_room < length) {
        uint32_t room = grown(t->table_room);
        auto *table =
            static_cast<vm_record **>(vm_large_resize(t->table, size_t(t->table_room) * sizeof(vm_record *),
                                                      size_t(room) * sizeof(vm_record *), false));
        if (!table) return false;
        t->table = table;
        t->table_room = room;
    }
    if (t->bytes_room < length) {
        uint32_t room = grown(t->bytes_room);
        auto *bytes = static_cast<uint8_t *>(vm_large_resize(t->bytes, t->bytes_room, room, true));
        if (!bytes) return false;
        t->bytes = bytes;
        t->bytes_room = room;
    }
    return true;
}

// The bytes from `from` that code entering there can reach by falling
// through and by branches forward: up to an instruction that does not fall
// through (a jump, a return, END) past every forward branch target seen, to
// bytes that do not decode, or to `limit`. Answers the instructions; *end is
// where they end.
int32_t vm_reach(byte_buffer *code, uint32_t from, uint32_t limit, uint32_t *end)
{
    int32_t count = 0;
    uint32_t pc = from;
    int64_t reach = from; // the farthest forward branch target seen
    while (pc < limit) {
        opcode_instruction ins;
        int32_t n = opcode_decode(code->data, code->length, int32_t(pc), &ins);
        if (n <= 0 || uint64_t(pc) + uint32_t(n) > limit) break;
        // Calls and timed blocks enter other code, run on their own.
        if (opcode_format_of(ins.op) == OPF_BRANCH && ins.op != OP_CALL && ins.op != OP_EVERY &&
            ins.op != OP_SCHEDULE)
            reach = std::max(reach, int64_t(pc) + ins.k);
        pc += uint32_t(n);
        count++;
        if ((ins.op == OP_JUMP || ins.op == OP_RET || ins.op == OP_END) && reach < int64_t(pc)) break;
    }
    *end = pc;
    return count;
}

// The lowest target before `from` of a branch in [from, end) (a loop around
// from), or `from` when there is none.
uint32_t vm_loop_head_before(byte_buffer *code, uint32_t from, uint32_t end)
{
    uint32_t head = from;
    for (uint32_t pc = from; pc < end;) {
        opcode_instruction ins;
        int32_t n = opcode_decode(code->data, code->length, int32_t(pc), &ins);
        if (n <= 0) break;
        int64_t target = int64_t(pc) + ins.k;
        if (opcode_format_of(ins.op) == OPF_BRANCH && ins.op != OP_CALL && ins.op != OP_EVERY &&
            ins.op != OP_SCHEDULE && target >= 0 && target < int64_t(head))
            head = uint32_t(target);
        pc += uint32_t(n);
    }
    return head;
}

// Whether decoding from `start` lands on `pc`.
bool vm_lands_on(byte_buffer *code, uint32_t start, uint32_t pc)
{
    while (start < pc) {
        opcode_instruction ins;
        int32_t n = opcode_decode(code->data, code->length, int32_t(start), &ins);
        if (n <= 0) return false;
        start += uint32_t(n);
    }
    return start == pc;
}

// Retires the segments [first, last) that a new segment takes in: their
// positions leave the table and their branches no longer wait, but records
// of later segments may still branch to theirs, which stay (they run the
// same bytes) until a cut or the translation drops them.
void vm_absorb(vm_translation *t, std::vector<std::unique_ptr<vm_segment>>::iterator first,
               std::vector<std::unique_ptr<vm_segment>>::iterator last)
{
    vm_translation_generation++;
    auto inside = [&](const vm_record *r) {
        for (auto s = first; s != last; ++s)
            if (r >= (*s)->records && r <= (*s)->records + (*s)->count) return true;
        return false;
    };
    for (auto s = first; s != last; ++s)
        for (uint32_t pc = (*s)->start; pc < (*s)->end; pc++)
            if (t->table[pc] && inside(t->table[pc])) t->table[pc] = nullptr;
    for (auto w = t->waiting.begin(); w != t->waiting.end();)
        w = inside(w->second) ? t->waiting.erase(w) : std::next(w);
    for (auto s = first; s != last; ++s) t->retired.push_back(std::move(*s));
    t->segments.erase(first, last);
}

// Translates the code reachable from `from` (a position in no segment) as a
// new segment, which ends before the next one. When `from` lies inside loops
// not translated yet (an inner loop grows hot before the loop holding it),
// the segment starts at the outermost of their heads, so that the loops stay
// in one segment and their machine code can hold them whole. When memory runs
// out, or the bytes at `from` do not decode, nothing is translated and the
// code runs decoded step by step.
void vm_extend(vm_translation *t, byte_buffer *code, uint32_t from)
{
    auto next = vm_segment_after(t, from);
    uint32_t limit = next != t->segments.end() ? (*next)->start : uint32_t(code->length);
    uint32_t end = from;
    int32_t count = vm_reach(code, from, limit, &end);
    for (int32_t depth = 0; depth < 8 && count > 0; depth++) {
        uint32_t head = vm_loop_head_before(code, from, end);
        // The head must lie in no segment, with none between it and from.
        if (head == from || vm_segment_at(t, head) || vm_segment_after(t, head) != next) break;
        uint32_t head_end = head;
        int32_t head_count = vm_reach(code, head, limit, &head_end);
        if (head_count == 0 || head_end < end || !vm_lands_on(code, head, from)) break;
        from = head;
        end = head_end;
        count = head_count;
    }
    // Code running on into segments made before it (a method's entry that
    // turns hot after the loop in it): those segments are made again as part
    // of this one, so that the code is one segment from its entry.
    auto absorbed_end = next;
    while (count > 0 && absorbed_end != t->segments.end() && end == (*absorbed_end)->start) {
        auto after = std::next(absorbed_end);
        uint32_t wider = after != t->segments.end() ? (*after)->start : uint32_t(code->length);
        uint32_t wider_end = end;
        int32_t wider_count = vm_reach(code, from, wider, &wider_end);
        if (wider_end <= end) break;
        absorbed_end = after;
        end = wider_end;
        count = wider_count;
    }
    if (count == 0 || !vm_make_room(t, uint32_t(code->length))) return;
    size_t bytes = size_t(count + 1) * sizeof(vm_record);
    std::unique_ptr<vm_segment> seg(new (std::nothrow) vm_segment);
    auto *records = seg ? static_cast<vm_record *>(vm_large_alloc(bytes, true)) : nullptr;
    if (!records) return;
    seg->records = records;
    seg->records_bytes = bytes;
    uint32_t pc = from;
    for (int32_t i = 0; i < count; i++) {
        vm_record &r = records[i];
        int32_t n = opcode_decode(code->data, code->length, int32_t(pc), &r.ins);
        r.pc = pc;
        r.length = uint8_t(n);
        r.steps = 1;
        r.span = r.length;
        pc += uint32_t(n);
    }
    seg->count = count;
    seg->start = from;
    seg->end = end;
    vm_record &tail = records[count];
    tail.pc = end;
    vm_exec_prepare_lookup(&tail);

    // The copy covers everything below t->end (gaps between segments too),
    // so that one compare checks it.
    uint32_t copied = std::min(from, t->end);
    memcpy(t->bytes + copied, code->data + copied, end - copied);
    t->end = std::max(t->end, end);
    // Branch targets known now: at an instruction of this segment or of one
    // before it (never a lone record, which a cut drops).
    for (int32_t i = 0; i < count; i++) {
        vm_record &r = records[i];
        opcode_format f = opcode_format_of(r.ins.op);
        if (f != OPF_BRANCH || r.ins.op == OP_EVERY || r.ins.op == OP_SCHEDULE) continue;
        int64_t target = int64_t(r.pc) + r.ins.k;
        if (target >= int64_t(from) && target < int64_t(end))
            r.target = vm_segment_record_at(records, count, uint32_t(target));
        else if (target >= 0 && target < int64_t(from))
            r.target = vm_translated_at(t, uint32_t(target));
        if (!r.target && target >= 0 && target <= int64_t(UINT32_MAX))
            t->waiting.emplace(uint32_t(target), &r);
    }
    seg->natives = vm_exec_prepare(records, count);
    if (absorbed_end != next) {
        vm_absorb(t, next, absorbed_end);
        next = vm_segment_after(t, from);
    }
    t->segments.insert(next, std::move(seg));
    // Branches of later segments into this one get their records.
    auto w = t->waiting.lower_bound(from);
    while (w != t->waiting.end() && w->first < end) {
        vm_record *r = w->second;
        if (r->pc < end) {
            ++w;
            continue;
        }
        if (!r->target) {
            r->target = vm_segment_record_at(records, count, w->first);
            if (r->target) vm_exec_prepare_target(r);
        }
        w = t->waiting.erase(w);
    }
}

// How a lookup treats code not yet translated.
enum vm_lookup_mode : int32_t {
    VM_LOOKUP_COUNT,  // counts the reach; translates once pc is hot
    VM_LOOKUP_NOW,    // translates at once
    VM_LOOKUP_RETURN, // neither
};

// The record at pc.
vm_record *vm_lookup(vm_translation *t, byte_buffer *code, uint32_t pc, vm_lookup_mode mode)
{
    if (pc < t->end)
        if (vm_record *r = vm_known_at(t, pc)) return r;
    if (pc >= uint32_t(code->length)) return nullptr;
    if (!vm_segment_at(t, pc)) {
        // Code that has not run often yet runs decoded.
        if (mode == VM_LOOKUP_RETURN ||
            (mode == VM_LOOKUP_COUNT && vm_heat_bump(t, pc) < vm_translation_hot_after))
            return nullptr;
        vm_extend(t, code, pc);
        // Bytes there that do not decode, or memory ran out: the code runs
        // decoded (a record made for each reach would pile up until the
        // executors end).
        return vm_known_at(t, pc);
    }

    // A position inside an instruction: decoded alone.
    opcode_instruction ins;
    int32_t n = opcode_decode(code->data, code->length, int32_t(pc), &ins);
    if (n <= 0) return nullptr;
    std::unique_ptr<vm_record[]> pair(new (std::nothrow) vm_record[2]());
    if (!pair) return nullptr;
    vm_record &r = pair[0];
    r.pc = pc;
    r.length = uint8_t(n);
    r.steps = 1;
    r.span = r.length;
    r.ins = ins;
    pair[1].pc = pc + uint32_t(n);
    vm_exec_prepare_lookup(&pair[1]);
    vm_native_free(vm_exec_prepare(&pair[0], 1)); // (one record holds no loop)
    vm_record *result = &pair[0];
    // Kept when its bytes lie in what is translated (and so are checked).
    if (pc + uint32_t(n) <= t->end) {
        t->table[pc] = result;
        t->filled.push_back(pc);
        t->lone.push_back(std::move(pair));
    } else {
        // Lookups happen inside an executor: freed when the executors end.
        vm_dropped_lone.push_back(std::move(pair));
    }
    return result;
}

} // namespace

int32_t vm_translation_hot_after = 16;
uint64_t vm_translation_generation = 1;

vm_translation *vm_translation_for(byte_buffer *code, uint32_t entry, bool full)
{
    vm_translation *t = code == vm_last_code ? vm_last_translation : nullptr;
    if (!t) {
        auto &slot = vm_translations[code];
        if (!slot) slot = std::make_unique<vm_translation>();
        t = slot.get();
        vm_last_code = code;
        vm_last_translation = t;
    }
    bool same = uint32_t(code->length) >= t->end;
    if (same && t->end > 0) {
        if (full || code->data != t->data || code->capacity != t->capacity)
            same = memcmp(code->data, t->bytes, t->end) == 0;
        else if (vm_record *at = vm_known_at(t, entry))
            same = memcmp(code->data + entry, t->bytes + entry, at->length) == 0;
    }
    if (!same) {
        auto it = vm_translations.find(code);
        vm_drop_translation(std::move(it->second));
        it->second = std::make_unique<vm_translation>();
        t = it->second.get();
        vm_last_translation = t;
    }
    t->data = code->data;
    t->capacity = code->capacity;
    return t;
}

vm_record *vm_translation_lookup(vm_translation *t, byte_buffer *code, uint32_t pc)
{
    return vm_lookup(t, code, pc, VM_LOOKUP_COUNT);
}

vm_record *vm_translation_lookup_now(vm_translation *t, byte_buffer *code, uint32_t pc)
{
    return vm_lookup(t, code, pc, VM_LOOKUP_NOW);
}

vm_record *vm_translation_lookup_return(vm_translation *t, byte_buffer *code, uint32_t pc)
{
    return vm_lookup(t, code, pc, VM_LOOKUP_RETURN);
}

void vm_translation_enter()
{
    vm_translation_generation++;
    vm_executors++;
}

void vm_translation_leave()
{
    vm_translation_generation++;
    if (--vm_executors > 0) return;
    vm_dropped_segments.clear();
    vm_dropped_lone.clear();
    vm_dropped_translations.clear();
}

void vm_translation_truncate(byte_buffer *code, int32_t length)
{
    auto it = vm_translations.find(code);
    if (it == vm_translations.end() || length < 0) return;
    if (uint32_t(length) < it->second->end) vm_cut(it->second.get(), uint32_t(length));
}

void vm_translation_free(byte_buffer *code)
{
    auto it = vm_translations.find(code);
    if (it == vm_translations.end()) return;
    if (vm_last_code == code) vm_forget_last();
    vm_drop_translation(std::move(it->second));
    vm_translations.erase(it);
}

vm_translation_stats vm_translation_stats_of(byte_buffer *code)
{
    vm_translation_stats s{};
    auto it = vm_translations.find(code);
    if (it == vm_translations.end()) return s;
    s.lone = int32_t(it->second->lone.size() + vm_dropped_lone.size());
    for (auto &seg : it->second->segments) {
        s.segments++;
        for (int32_t i = 0; i < seg->count; i++) {
            s.records++;
            if (seg->records[size_t(i)].steps > 1) s.fused++;
        }
    }
    return s;
}

vm_translation_group vm_translation_group_at(byte_buffer *code, uint32_t pc)
{
    auto it = vm_translations.find(code);
    if (it == vm_translations.end()) return {0, 0};
    const vm_record *r = vm_known_at(it->second.get(), pc);
    if (!r) return {0, 0};
    return {r->steps, r->span};
}
