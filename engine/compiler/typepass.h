// The type pass between parsing and code generation: one walk over the
// finished tree that gives every operator node its result type, converts
// literal operands to the kind their operator works in, and fits assignment
// values (including the several results of a script method call) to their
// targets. The code generator reads the `type` of each node afterwards.
//
// Types are value kinds here: bool counts as uint8, color as uint32 and
// datetime as int64, so arithmetic on them yields numbers of those kinds.
// The pass reports nothing itself; a conversion that is not possible leaves
// the literal as it was, for the run-time conversions to handle.
#pragma once
#include "engine/machine/types.h"

#include <cstdint>

struct syntax_node;

// Zeroes the compile's error count, takes the top-level frame size from the
// root's file-root symbol, types the whole tree. True when no error was
// counted meanwhile.
bool compile_check_types(syntax_node *root);

// Top-level frame size taken by the last compile_check_types (0 before).
int32_t typecheck_frame_size();

// Annotates the node and its subtree (children first, so an operator sees
// its operands' types); returns the node. A constant's typed name (kind 4)
// is returned untouched.
syntax_node *typecheck_node(syntax_node *node);

// Pairs targets with values in order (a single node counts as a list of
// one): a call with result slots takes as many consecutive targets as it has
// slots, each slot taking its target's type; any other value is fitted to
// the next target. Missing targets or values are skipped.
void typecheck_fit_assignment(syntax_node *targets, syntax_node *values);

// Converts a literal value to the target's type when the types differ; a
// result slot takes the target's type. Other values are left alone.
void typecheck_fit_value(syntax_node *value, const syntax_node *target);
