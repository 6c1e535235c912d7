// The script class `undo_redo` (type 156): undo and redo over the subtree an
// undo_redo object lives in. Each `snapshot` compares every object of its
// parent's subtree with a private shadow copy of that object's stored
// properties and child list and records what changed since the previous
// snapshot, with the object that had the keyboard focus; `undo` and `redo`
// replay those records backwards or forwards and notify each written
// property as a script store would (setters run, on_set is posted).
//
// Records never outlive the objects they name: an object that is destroyed
// is forgotten by every undo_redo object, so replaying cannot reach freed
// memory (what it changed can then no longer be restored). Main thread only.
#pragma once
#include "engine/machine/object.h"

#include <cstdint>

constexpr int32_t UNDO_REDO_TYPE_ID = 156;

struct undo_state;

struct undo_redo_object {
    object_header header;
    uint32_t undo_count;     // snapshots that can be undone (transient)
    uint32_t redo_count;     // snapshots that can be redone (transient)
    uint32_t max_undo_count; // stored; limits nothing
    int32_t position;        // snapshots in effect; snapshot 0 is the baseline
    undo_state *state;       // snapshots and shadows, made with the object
};

// The script methods, for callers in C++ (a null object does nothing).
void undo_redo_snapshot(undo_redo_object *u, const wstring *description);
void undo_redo_undo(undo_redo_object *u);
void undo_redo_redo(undo_redo_object *u);
// Changes recorded by the snapshot at index (0 is the baseline); -1 when
// there is no such snapshot.
int32_t undo_redo_change_count(const undo_redo_object *u, int32_t index);
// Snapshots kept (in effect and redoable).
int32_t undo_redo_snapshot_count(const undo_redo_object *u);

void register_undo_redo_class();
