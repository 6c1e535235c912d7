// Loops for tests of the machine code made for loops: bodies drawn from a
// source of numbers, and a loop run as machine code beside the same loop
// decoded one instruction at a time.
#pragma once
#include "support/vm_asm.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A body of instructions the machine code takes, over registers r10-r15 and
// bytes 72-119 of static area 2 (r4), with branches forward inside it and
// loops inside it (over r8 and r9);
// `next` gives the numbers it is drawn from. Of the values it loads, stores
// and adds, reals_in_five in five are reals (their immediates NaNs of
// several payloads among them), the others integers; now and then two NaNs
// of different payloads meet in +, -, *, / or in a variable's += and -=;
// integers are divided and taken remainders of by divisors other than 0
// (-1 and the most negative value among them), negated and complemented,
// shifted; reals are converted and taken remainders of.
// With `strings`, it also loads strings from the fields at bytes 128-159
// of the area (texts equal, equal in another record, different, null),
// stores them from where it loaded them and compares them, with the branch
// on the flag now and then.
// With `natives`, it also calls natives (their arguments pushed, their
// results popped) that write registers, the area, the stack and string
// fields, leave a register holding a string, push strings, and at the
// 1,500th call of a run stop it.
// With `objects`, it also makes objects into r6 (of vm_loop_object_class's
// class; of a type with no class, null, into others), takes addresses by
// name through r6 (a property's, less r6 again; a reference property's
// object; a child's by a name no property has) and loads and stores the
// objects' property.
std::string vm_loop_body(const std::function<uint32_t()> &next, uint32_t reals_in_five = 1,
                         bool strings = false, bool natives = false, bool objects = false);
// Registers (once per registry) the class the bodies' objects are made of,
// a property `level` (int32) and a reference property `link`, and answers
// its type id; while vm_loop_object_type holds it, a register at a pump
// that holds an object made in the run (r6), or an address inside the one
// in r6, is taken as its offset in that object (its address differs by run).
int32_t vm_loop_object_class();
extern int32_t vm_loop_object_type;

// pc, r3 .. r15, the area's bytes 64 .. 127 as words, the registers
// holding strings, a hash of the stack's bytes, and the string fields
// (which of the texts each holds) with the texts' reference counts.
// Bytes of static area 2 (r4) from offset on.
uint8_t *vm_loop_area(int32_t offset);

using vm_loop_state = std::array<uint64_t, 1 + 13 + 8 + 1 + 1 + 1>;

struct vm_loop_runs {
    std::vector<vm_loop_state> states[2]; // at each pump and at the end: machine code, decoded
    std::string logged[2];
    bool compiled = false; // the loop (or a method) became machine code
    int64_t made = 0;      // loops and methods that did
    bool ran = false;      // and its code ran
};

// Runs 700 passes of the body in a counting loop (its count at byte 64 of
// area 2) as the main program, translated at once and decoded; with
// held_reg, that register holds a string when the loop begins. False with
// *error when the text does not assemble.
bool vm_loop_run_both(const std::string &body, int32_t held_reg, vm_loop_runs *runs, std::string *error,
                      const std::string *decoded_body = nullptr);
// A program whose method f(10) runs the body and calls itself twice with
// 1 less until 0 (2^11 calls in all).
std::string vm_method_program(const std::string &body);
// A counting loop of 700 passes in the main program whose every pass
// calls a method f(the count's low two bits), which runs the body and
// calls itself with 1 less until 0; the loop adds the results at byte 116.
// With `inside`, f comes first, jumped over (in the main program's segment).
std::string vm_calling_loop_program(const std::string &body, bool inside = false);
// The same for a whole program's text (methods among it).
// With decoded_text, that text is the one decoded (the same code over other
// data, such as a second fixture).
bool vm_code_run_both(const std::string &text, int32_t held_reg, vm_loop_runs *runs, std::string *error,
                      const std::string *decoded_text = nullptr);
// Reaches that make code hot in the run with machine code (1: translated
// the first time it runs; more lets a method's loop turn hot before the
// method's entry).
extern int32_t vm_loop_hot_after;
