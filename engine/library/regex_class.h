// The script class `regex`: POSIX extended regular expressions on script
// strings through TRE's wide-character interface. The pattern is compiled
// whenever `pattern` or `nocase` is written; `match` answers every match of
// a text and `instr` the first one from a start index. Indexes are UTF-16
// units of the text; matching itself runs on code points, so a match never
// splits a surrogate pair.
#pragma once
#include "engine/machine/object.h"
#include "engine/wstring.h"

#include <cstdint>

constexpr int32_t REGEX_TYPE_ID = 133;

struct regex_object {
    object_header header;
    wstring *pattern; // property `pattern` (the field owns one reference)
    uint8_t nocase;   // property `nocase` (bool)
    void *expression; // TRE's compiled record, null while no pattern is compiled
    // The object the expression was compiled for. A copy of the object
    // carries the fields of its source; it compiles its own expression on
    // first use instead of sharing (and later freeing) the source's.
    regex_object *expression_owner;
};

// The setter of both properties: frees the compiled expression, then
// compiles `pattern` (when set) as an extended expression, case-insensitive
// with `nocase`. A pattern that does not compile leaves none.
void regex_compile(regex_object *r);
// Frees the compiled expression (the object itself stays). Runs for every
// regex object that is destroyed.
void regex_release(regex_object *r);

// Calls found(match start, match length, user) for every successive match
// in the text, in UTF-16 units; an empty match moves on by one character,
// and the scan stops at the end of the text. Returns the number of matches
// (0 without a compiled expression).
typedef void (*regex_match_callback)(int32_t start, int32_t length, void *user);
int32_t regex_match_all(regex_object *r, const wstring *text, regex_match_callback found, void *user);
// The first match at or after start: true with its start and the index
// just past it (UTF-16 units from the start of the text); false without a
// match, without a compiled expression or for a start outside 0..length.
bool regex_find(regex_object *r, const wstring *text, int32_t start, int32_t *first, int32_t *end);

// Registers the class `regex` (type 133) with its properties and methods.
void regex_register_classes();
