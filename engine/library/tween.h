// Tweens: one field of one object moving towards queued target values on
// the virtual-machine clock, or set when a target's time comes. The TWEEN
// (interpolate) and SET_AT (set when due) instructions start them; every
// frame tick advances them all. Main thread only.
//
// A node stands for one field (object or base address plus offset) and
// keeps its targets in order of due time; a new target replaces every
// target due at its time or later. A string target owns its own copy of
// the string, which the field takes over when the target is reached.
#pragma once
#include "engine/machine/classes.h"
#include "engine/machine/object.h"

#include <cstdint>

// tween_target::mode
enum : int32_t {
    TWEEN_MODE_SET = 0,         // the value is set when due
    TWEEN_MODE_INTERPOLATE = 1, // the field moves towards it every tick
};

struct tween_target {
    uint32_t start; // due time of the target before it; 0 for the first
    uint32_t due;   // clock milliseconds
    uint64_t value; // at the kind's width; a string target's own string
    int32_t mode;
    tween_target *next;
};

struct tween_node {
    void *object;                  // the object, or base address, whose field moves
    uint32_t reg;                  // register the instruction named; 6 for a property by name
    int32_t offset;                // byte offset of the field
    int32_t kind;                  // value kind 1 to 11
    property_descriptor *property; // given by name: its setter and on_set run on every change
    tween_target *targets;         // in order of due time
    tween_node *next;              // newest first
    bool dead;                     // its object is gone; unlinked after the running update
};

// The duration of the last frame tick in milliseconds (the system object
// installs its tick delta). Without it tweens never move between targets'
// times: the step is infinitely small.
extern uint32_t (*tween_tick_delta_hook)();

// Makes the node pool and lends the machine the TWEEN and SET_AT entries.
// Safe to call again.
void tween_init();

// Queues a target for the field. Nothing for a null object, a kind outside
// 1..11 or a field inside the machine's value stack (a method's locals do
// not outlive the call). A string value is copied.
void tween_add(void *object, int32_t offset, property_descriptor *property, int32_t reg, int32_t kind,
               uint64_t value, uint32_t due, int32_t mode);

// Entries of TWEEN (mode 1) and SET_AT (mode 0): the object is the
// register's content; with register 6 and k not 0, k names a property of
// the object's class chain (nothing happens for a null object or a name the
// class does not have), else k is the field's offset.
void tween_start_int8(int32_t reg, int32_t k, int8_t value, uint32_t due, int32_t mode);
void tween_start_int16(int32_t reg, int32_t k, int16_t value, uint32_t due, int32_t mode);
void tween_start_int32(int32_t reg, int32_t k, int32_t value, uint32_t due, int32_t mode);
void tween_start_int64(int32_t reg, int32_t k, int64_t value, uint32_t due, int32_t mode);
void tween_start_uint8(int32_t reg, int32_t k, uint8_t value, uint32_t due, int32_t mode);
void tween_start_uint16(int32_t reg, int32_t k, uint16_t value, uint32_t due, int32_t mode);
void tween_start_uint32(int32_t reg, int32_t k, uint32_t value, uint32_t due, int32_t mode);
void tween_start_uint64(int32_t reg, int32_t k, uint64_t value, uint32_t due, int32_t mode);
void tween_start_real32(int32_t reg, int32_t k, float value, uint32_t due, int32_t mode);
void tween_start_real64(int32_t reg, int32_t k, double value, uint32_t due, int32_t mode);
// Queues a copy of the string (a string field is set when due, whatever the mode).
void tween_start_string(int32_t reg, int32_t k, const wstring *value, uint32_t due, int32_t mode);
// A real32 property given by name (the model classes' clocks).
void tween_start_real_by_name(object_header *object, int32_t name, float value, uint32_t due, int32_t mode);

// Drops every queued target of the object's property (the node stays).
void tween_cancel(object_header *object, int32_t name);
// Releases every node and target.
void tween_clear_all();
// Advances every tween to the clock r1.
void tween_update();

// The global node list, newest first.
tween_node *tween_nodes();
