// Name atoms: every identifier of the language (keywords, operators, class,
// property, method, event and variable names) as a small sequential integer,
// and back. Atoms are never removed. Main thread only.
#pragma once
#include "engine/buffer.h"

#include <cstdint>

struct symbol_record;

struct atom_record {
    wstring *text;          // own copy of the name
    int32_t id;             // sequential from 0 in order of first interning
    uint32_t hash;          // of the text (atom_hash_step over its units)
    symbol_record *symbols; // the compiler's chain of symbols of this name; null until declared
};

// Interning makes the text index on first use; it returns -1 and gives out
// no id when memory runs out.
// The atom id, or -1 when the text was never interned. Comparison is by
// UTF-16 code units, case-sensitive; a null text is the empty name.
int32_t atom_find(const wstring *text);
// The atom id; a new record is made when the text is new.
int32_t atom_intern(const wstring *text);
// atom_intern of a text whose hash the caller made as it read the units:
// atom_hash_step over them, from atom_hash_start, up to the first zero unit.
constexpr uint32_t atom_hash_start = 2166136261u;
constexpr uint32_t atom_hash_step(uint32_t hash, char16_t unit)
{
    return (hash ^ uint32_t(unit)) * 16777619u;
}
int32_t atom_intern_hashed(const wstring *text, uint32_t hash);
// atom_intern of the UTF-16 form of a UTF-8 name (null = empty name).
int32_t atom_intern_name(const char *name);
// The record's text (not a copy; never to be freed), or null for an id never given out.
const wstring *atom_text(int32_t id);
atom_record *atom_record_of(int32_t id);
// The next atom id, i.e. the number of atoms given out.
int32_t atom_count();
