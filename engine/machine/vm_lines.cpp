// Line tables of code buffers (see vm_lines.h).
//
// A run's bytes: the offset's advance from the previous run shifted left by
// one, with bit 0 set when the file changes, as an unsigned LEB128 number;
// then the new file's index (when it changed) likewise; then the line's
// change from the previous run, zigzag-encoded, likewise. The state before
// the first run is all zero.
#include "engine/machine/vm_lines.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

namespace
{

// The run after `run`, whose bytes begin at *at.
bool vm_lines_next(const vm_line_table *t, uint32_t *at, vm_line_run *run)
{
    uint64_t head, file = run->file, change;
    const uint8_t *bytes = t->bytes.get();
    if (!vm_lines_get(bytes, t->used, at, &head)) return false;
    if ((head & 1) && !vm_lines_get(bytes, t->used, at, &file)) return false;
    if (!vm_lines_get(bytes, t->used, at, &change)) return false;
    run->start += uint32_t(head >> 1);
    run->file = uint32_t(file);
    run->line += int32_t(uint32_t(change >> 1) ^ -uint32_t(change & 1));
    return true;
}

// (A deque: the names stay where they are as names are added.)
std::deque<std::string> &vm_lines_files()
{
    static std::deque<std::string> files{std::string()};
    return files;
}

std::unordered_map<std::string, uint32_t> &vm_lines_file_index()
{
    static std::unordered_map<std::string, uint32_t> index{{std::string(), 0}};
    return index;
}

std::unordered_map<const byte_buffer *, std::unique_ptr<vm_line_table>> vm_line_tables;

const vm_line_table *vm_lines_sealed(const byte_buffer *code)
{
    auto it = code ? vm_line_tables.find(code) : vm_line_tables.end();
    if (it == vm_line_tables.end()) return nullptr;
    const vm_line_table *t = it->second.get();
    return t->data == code->data && t->capacity == code->capacity && t->length == code->length ? t : nullptr;
}

} // namespace

// --- Run bytes ---

bool vm_lines_get(const uint8_t *bytes, uint32_t used, uint32_t *at, uint64_t *v)
{
    uint64_t value = 0;
    for (int32_t shift = 0; shift < 64 && *at < used; shift += 7) {
        uint8_t b = bytes[(*at)++];
        value |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            *v = value;
            return true;
        }
    }
    return false;
}

void vm_lines_grow(std::unique_ptr<uint8_t, vm_lines_free_bytes> *bytes, uint32_t *room, uint32_t used,
                   uint32_t more)
{
    if (*room - used >= more) return;
    if (*room > UINT32_MAX / 2) throw std::bad_alloc();
    uint32_t grown_room = std::max<uint32_t>(256, *room * 2);
    auto *grown = static_cast<uint8_t *>(realloc(bytes->get(), grown_room));
    if (!grown) throw std::bad_alloc();
    (void) bytes->release();
    bytes->reset(grown);
    *room = grown_room;
}

// --- One table ---

void vm_line_table_add_run(vm_line_table *t, uint32_t start, uint32_t file, int32_t line)
{
    if (t->runs > 0 && start <= t->last.start) vm_line_table_truncate(t, start);
    if (t->runs > 0 && file == t->last.file && line == t->last.line) return;
    // Room for the three numbers at their longest.
    vm_lines_reserve(&t->bytes, &t->room, t->used, 20);
    uint8_t *p = t->bytes.get() + t->used;
    bool new_file = file != t->last.file;
    p = vm_lines_put(p, (uint64_t(start - t->last.start) << 1) | (new_file ? 1 : 0));
    if (new_file) p = vm_lines_put(p, file);
    uint32_t change = uint32_t(line) - uint32_t(t->last.line);
    p = vm_lines_put(p, (change << 1) ^ -(change >> 31));
    t->used = uint32_t(p - t->bytes.get());
    t->last = {start, file, line};
    if (t->runs % VM_LINES_MARK_EVERY == 0) t->marks.push_back({t->last, t->used});
    t->runs++;
}

bool vm_line_table_find(const vm_line_table *t, uint32_t pc, vm_line_run *out)
{
    return vm_runs_find(t, pc, VM_LINES_MARK_EVERY, out, vm_lines_next);
}

void vm_line_table_truncate(vm_line_table *t, uint32_t length)
{
    vm_stack_table_truncate(&t->stack, length);
    vm_runs_truncate(t, length, VM_LINES_MARK_EVERY, vm_lines_next);
}

// --- File names ---

uint32_t vm_lines_file(const char *name)
{
    std::string text = name ? name : "";
    auto [it, added] = vm_lines_file_index().emplace(text, uint32_t(vm_lines_files().size()));
    if (added) vm_lines_files().push_back(text);
    return it->second;
}

const char *vm_lines_file_name(uint32_t file)
{
    return file < vm_lines_files().size() ? vm_lines_files()[file].c_str() : "";
}

// --- Tables of code buffers ---

vm_line_table *vm_lines_for(const byte_buffer *code)
{
    if (!code) return nullptr;
    auto &slot = vm_line_tables[code];
    if (!slot) slot = std::make_unique<vm_line_table>();
    vm_line_table_truncate(slot.get(), uint32_t(std::max(code->length, 0)));
    return slot.get();
}

void vm_lines_seal(const byte_buffer *code)
{
    auto it = code ? vm_line_tables.find(code) : vm_line_tables.end();
    if (it == vm_line_tables.end()) return;
    it->second->data = code->data;
    it->second->capacity = code->capacity;
    it->second->length = code->length;
}

const vm_stack_table *vm_lines_stack_table(const byte_buffer *code)
{
    const vm_line_table *t = vm_lines_sealed(code);
    return t ? &t->stack : nullptr;
}

bool vm_lines_find(const byte_buffer *code, uint32_t pc, const char **file, int32_t *line)
{
    const vm_line_table *t = vm_lines_sealed(code);
    vm_line_run run;
    if (!t || pc >= uint32_t(std::max(code->length, 0)) || !vm_line_table_find(t, pc, &run) || run.line <= 0)
        return false;
    *file = vm_lines_file_name(run.file);
    *line = run.line;
    return true;
}

const char *vm_lines_where(const byte_buffer *code, uint32_t pc, char *text, size_t size)
{
    if (!text || size == 0) return "";
    text[0] = 0;
    const char *file;
    int32_t line;
    if (!vm_lines_find(code, pc, &file, &line)) return text;
    if (*file)
        snprintf(text, size, " (%s line %d)", file, line);
    else
        snprintf(text, size, " (line %d)", line);
    return text;
}

void vm_lines_truncate(const byte_buffer *code, int32_t length)
{
    auto it = code ? vm_line_tables.find(code) : vm_line_tables.end();
    if (it == vm_line_tables.end()) return;
    vm_line_table *t = it->second.get();
    vm_line_table_truncate(t, uint32_t(std::max(length, 0)));
    // The code is cut with its table: a table sealed for it stays so.
    if (vm_lines_sealed(code) == t) t->length = length;
}

void vm_lines_free(const byte_buffer *code)
{
    if (code) vm_line_tables.erase(code);
}
