// Translations of code buffers: segments of records, the position table and
// lone records, made lazily and dropped with the code they stand for.
#include "engine/machine/vm_translate.h"

#include "engine/machine/vm.h"

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

struct vm_segment {
    std::unique_ptr<vm_record[]> records; // count instructions, then the lookup record
    int32_t count = 0;
    uint32_t start = 0, end = 0;
};

vm_translation::~vm_translation() = default;

namespace {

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

void vm_drop_segment(std::unique_ptr<vm_segment> s)
{
    if (vm_executors > 0) vm_dropped_segments.push_back(std::move(s));
}

void vm_drop_translation(std::unique_ptr<vm_translation> t)
{
    if (vm_executors > 0) vm_dropped_translations.push_back(std::move(t));
}

// Lone records go (they may read bytes that are going); segments from the
// one holding `length` on go, so no record left points past the cut.
void vm_cut(vm_translation *t, uint32_t length)
{
    for (auto &l : t->lone) {
        t->table[l[0].pc] = nullptr;
        if (vm_executors > 0) vm_dropped_lone.push_back(std::move(l));
    }
    t->lone.clear();
    while (!t->segments.empty() && t->segments.back()->end > length) {
        uint32_t start = t->segments.back()->start;
        vm_drop_segment(std::move(t->segments.back()));
        t->segments.pop_back();
        t->end = start;
    }
    t->table.resize(t->end);
    t->bytes.resize(t->end);
}

// Translates [t->end, code->length): decoding stops at the first bad or
// truncated instruction, which then stays untranslated.
void vm_extend(vm_translation *t, byte_buffer *code)
{
    uint32_t start = t->end;
    std::vector<opcode_instruction> decoded;
    std::vector<int32_t> lengths;
    for (int32_t pc = int32_t(start); pc < code->length;) {
        opcode_instruction ins;
        int32_t n = opcode_decode(code->data, code->length, pc, &ins);
        if (n <= 0) break;
        decoded.push_back(ins);
        lengths.push_back(n);
        pc += n;
    }
    if (decoded.empty()) return;
    auto seg = std::make_unique<vm_segment>();
    seg->count = int32_t(decoded.size());
    seg->records = std::make_unique<vm_record[]>(size_t(seg->count) + 1);
    seg->start = start;
    uint32_t pc = start;
    for (int32_t i = 0; i < seg->count; i++) {
        vm_record &r = seg->records[size_t(i)];
        r = vm_record{};
        r.pc = pc;
        r.length = uint8_t(lengths[size_t(i)]);
        r.steps = 1;
        r.span = r.length;
        r.ins = decoded[size_t(i)];
        pc += uint32_t(r.length);
    }
    seg->end = pc;
    vm_record &tail = seg->records[size_t(seg->count)];
    tail = vm_record{};
    tail.pc = pc;
    vm_exec_prepare_lookup(&tail);

    t->end = pc;
    t->table.resize(pc, nullptr);
    t->bytes.resize(pc);
    memcpy(t->bytes.data() + start, code->data + start, pc - start);
    for (int32_t i = 0; i < seg->count; i++) t->table[seg->records[size_t(i)].pc] = &seg->records[size_t(i)];
    // Branch targets known now: inside what is translated, at an instruction.
    for (int32_t i = 0; i < seg->count; i++) {
        vm_record &r = seg->records[size_t(i)];
        opcode_format f = opcode_format_of(r.ins.op);
        if (f != OPF_BRANCH || r.ins.op == OP_EVERY || r.ins.op == OP_SCHEDULE) continue;
        int64_t target = int64_t(r.pc) + r.ins.k;
        if (target >= 0 && target < int64_t(t->end)) r.target = t->table[size_t(target)];
    }
    vm_exec_prepare(seg->records.get(), seg->count);
    t->segments.push_back(std::move(seg));
}

} // namespace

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
            same = memcmp(code->data, t->bytes.data(), t->end) == 0;
        else if (entry < t->end && t->table[entry])
            same = memcmp(code->data + entry, t->bytes.data() + entry, t->table[entry]->length) == 0;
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
    if (pc < t->end) {
        if (vm_record *r = t->table[pc]) return r;
    } else if (pc == t->end && pc < uint32_t(code->length)) {
        vm_extend(t, code);
        if (pc < t->end) return t->table[pc];
        return nullptr;
    } else if (pc < uint32_t(code->length)) {
        vm_extend(t, code);
        if (pc < t->end && t->table[pc]) return t->table[pc];
    }
    // A position inside an instruction, or past a bad one: decoded alone.
    opcode_instruction ins;
    int32_t n = opcode_decode(code->data, code->length, int32_t(pc), &ins);
    if (n <= 0) return nullptr;
    auto pair = std::make_unique<vm_record[]>(2);
    vm_record &r = pair[0];
    r.pc = pc;
    r.length = uint8_t(n);
    r.steps = 1;
    r.span = r.length;
    r.ins = ins;
    pair[1].pc = pc + uint32_t(n);
    vm_exec_prepare_lookup(&pair[1]);
    vm_exec_prepare(&pair[0], 1);
    vm_record *result = &pair[0];
    // Kept when its bytes lie in what is translated (and so are checked).
    if (pc + uint32_t(n) <= t->end) {
        t->table[pc] = result;
        t->lone.push_back(std::move(pair));
    } else {
        // Lookups happen inside an executor: freed when the executors end.
        vm_dropped_lone.push_back(std::move(pair));
    }
    return result;
}

void vm_translation_enter()
{
    vm_executors++;
}

void vm_translation_leave()
{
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
    if (it == vm_translations.end() || pc >= it->second->end || !it->second->table[pc]) return {0, 0};
    const vm_record *r = it->second->table[pc];
    return {r->steps, r->span};
}
