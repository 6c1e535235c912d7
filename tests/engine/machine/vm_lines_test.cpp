// Line tables: runs found by offset across the marks, cut back and appended
// again, against a plain map of the runs; the same for the stack layouts
// beside them; and the tables of code buffers as the error lines use them
// (storage checks, cuts with the code, the text).
#include "engine/machine/vm_lines.h"

#include "engine/machine/vm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace
{

// The runs as a map from first offset, kept by the same rules as the table.
struct reference_runs {
    std::map<uint32_t, vm_line_run> runs;
    void add(uint32_t start, uint32_t file, int32_t line)
    {
        truncate_from(runs.empty() || start > runs.rbegin()->first ? UINT32_MAX : start);
        if (!runs.empty() && runs.rbegin()->second.file == file && runs.rbegin()->second.line == line) return;
        runs[start] = {start, file, line};
    }
    void truncate_from(uint32_t length) { runs.erase(runs.lower_bound(length), runs.end()); }
    bool find(uint32_t pc, vm_line_run *out) const
    {
        auto it = runs.upper_bound(pc);
        if (it == runs.begin()) return false;
        *out = std::prev(it)->second;
        return true;
    }
};

void expect_same(const vm_line_table &t, const reference_runs &r, uint32_t up_to)
{
    ASSERT_EQ(t.runs, r.runs.size());
    for (uint32_t pc = 0; pc <= up_to; pc++) {
        vm_line_run got{}, want{};
        bool found = vm_line_table_find(&t, pc, &got);
        ASSERT_EQ(found, r.find(pc, &want)) << "pc " << pc;
        if (!found) continue;
        ASSERT_EQ(got.start, want.start) << "pc " << pc;
        ASSERT_EQ(got.file, want.file) << "pc " << pc;
        ASSERT_EQ(got.line, want.line) << "pc " << pc;
    }
}

TEST(VmLineTable, RunsAreFoundByOffsetAcrossMarksAndCutsAndAppends)
{
    vm_line_table t;
    reference_runs r;
    vm_line_run run;
    EXPECT_FALSE(vm_line_table_find(&t, 0, &run)) << "an empty table";
    // Offsets advancing by 1 to 300 (one and two byte advances), lines going
    // up and down by small and large steps, files switching and back.
    uint32_t seed = 12345, at = 3;
    auto next = [&](uint32_t n) {
        seed = seed * 214013 + 2531011;
        return (seed >> 16) % n;
    };
    for (int32_t i = 0; i < 5 * int32_t(VM_LINES_MARK_EVERY) + 7; i++) {
        int32_t line = next(8) == 0 ? int32_t(next(1 << 20)) : int32_t(10 + next(40));
        uint32_t file = next(5) == 0 ? next(3) : 1;
        vm_line_table_add(&t, at, file, line);
        r.add(at, file, line);
        at += 1 + (next(4) == 0 ? next(300) : next(12));
    }
    expect_same(t, r, at + 5);
    EXPECT_FALSE(vm_line_table_find(&t, 2, &run)) << "before the first run";

    // Cuts: inside a run, at a run's start, at a mark's run, before the
    // first run, past the end; each followed by appends that go on from the
    // state the cut left.
    uint32_t mark_start = t.marks[2].run.start;
    for (uint32_t cut : {at - 20, mark_start, mark_start + 1, t.marks[1].run.start - 1, at + 100, 2u}) {
        vm_line_table_truncate(&t, cut);
        r.truncate_from(cut);
        expect_same(t, r, at + 5);
        uint32_t from = r.runs.empty() ? cut : std::max(cut, r.runs.rbegin()->first + 1);
        for (int32_t i = 0; i < 70; i++) {
            int32_t line = int32_t(next(100));
            uint32_t file = next(2);
            vm_line_table_add(&t, from, file, line);
            r.add(from, file, line);
            from += 1 + next(200);
        }
        at = std::max(at, from);
        expect_same(t, r, at + 5);
    }
}

TEST(VmLineTable, SameLineAddsNothingAndAnEarlierStartReplaces)
{
    vm_line_table t;
    vm_line_table_add(&t, 0, 1, 5);
    vm_line_table_add(&t, 8, 1, 5);
    EXPECT_EQ(t.runs, 1u) << "the same file and line go on in the run";
    vm_line_table_add(&t, 8, 2, 5);
    EXPECT_EQ(t.runs, 2u) << "another file starts a run";
    vm_line_table_add(&t, 8, 2, 6);
    EXPECT_EQ(t.runs, 2u) << "a run at the same offset replaces the last";
    vm_line_run run;
    ASSERT_TRUE(vm_line_table_find(&t, 100, &run));
    EXPECT_EQ(run.line, 6);
    vm_line_table_add(&t, 4, 1, 7);
    EXPECT_EQ(t.runs, 2u) << "code written again from an earlier offset drops the runs from it";
    ASSERT_TRUE(vm_line_table_find(&t, 100, &run));
    EXPECT_EQ(run.start, 4u);
    EXPECT_EQ(run.line, 7);
    ASSERT_TRUE(vm_line_table_find(&t, 3, &run));
    EXPECT_EQ(run.line, 5);
}

TEST(VmLineTable, FileNamesKeepTheirIndex)
{
    EXPECT_EQ(vm_lines_file(""), 0u);
    EXPECT_EQ(vm_lines_file(nullptr), 0u);
    uint32_t a = vm_lines_file("app.t");
    std::string copy = "app.t";
    EXPECT_EQ(vm_lines_file(copy.c_str()), a);
    EXPECT_NE(vm_lines_file("lib/part.inc"), a);
    EXPECT_STREQ(vm_lines_file_name(a), "app.t");
    EXPECT_STREQ(vm_lines_file_name(100000), "");
}

std::string where(const byte_buffer *code, uint32_t pc)
{
    char text[VM_LINES_WHERE_SIZE];
    return vm_lines_where(code, pc, text, sizeof text);
}

TEST(VmLineTable, CodeBuffersAnswerForTheirOwnCodeOnly)
{
    byte_buffer *code = buffer_new();
    const uint8_t bytes[40] = {};
    buffer_set_bytes(code, bytes, 20);
    vm_line_table *t = vm_lines_for(code);
    vm_line_table_add(t, 0, vm_lines_file("app.t"), 3);
    vm_line_table_add(t, 8, 0, 4);
    vm_line_table_add(t, 12, vm_lines_file("app.t"), 0);
    EXPECT_EQ(where(code, 0), "") << "not sealed yet";
    vm_lines_seal(code);
    EXPECT_EQ(where(code, 7), " (app.t line 3)");
    EXPECT_EQ(where(code, 8), " (line 4)") << "code of no file";
    EXPECT_EQ(where(code, 12), "") << "code of no line";
    EXPECT_EQ(where(code, 20), "") << "past the code";

    auto *moved = static_cast<uint8_t *>(malloc(size_t(code->capacity)));
    memcpy(moved, code->data, size_t(code->capacity));
    free(code->data);
    code->data = moved;
    EXPECT_EQ(where(code, 7), "");
    vm_lines_seal(code);
    EXPECT_EQ(where(code, 7), " (app.t line 3)");

    // Storage or length changed without the code generator: the table is another's.
    code->length = 16;
    EXPECT_EQ(where(code, 7), "");
    code->length = 20;
    EXPECT_EQ(where(code, 7), " (app.t line 3)");

    // Cut back with the code: runs from the cut on go, the rest still answers.
    vm_code_truncate(code, 8);
    EXPECT_EQ(vm_lines_for(code)->runs, 1u);
    EXPECT_EQ(where(code, 7), " (app.t line 3)");
    buffer_append(code, bytes, 12);
    EXPECT_EQ(where(code, 15), "") << "code appended by something else";
    vm_lines_seal(code);
    EXPECT_EQ(where(code, 15), " (app.t line 3)");

    // An empty buffer's table starts afresh.
    code->length = 0;
    EXPECT_EQ(vm_lines_for(code)->runs, 0u);
    vm_code_free(code);

    byte_buffer *other = buffer_new();
    buffer_set_bytes(other, bytes, 20);
    EXPECT_EQ(where(other, 0), "") << "a buffer without a table";
    EXPECT_EQ(where(nullptr, 0), "");
    buffer_free(other);
}

// The stack layouts as a map from first offset, kept by the same rules.
struct reference_layouts {
    std::map<uint32_t, vm_stack_state> runs;
    void add(uint32_t start, const vm_stack_state &state)
    {
        runs.erase(runs.lower_bound(start), runs.end());
        if (!runs.empty() && runs.rbegin()->second == state) return;
        runs[start] = state;
    }
    void truncate_from(uint32_t length) { runs.erase(runs.lower_bound(length), runs.end()); }
};

void expect_same_layouts(const vm_stack_table &t, const reference_layouts &r, uint32_t up_to)
{
    ASSERT_EQ(t.runs, r.runs.size());
    for (uint32_t pc = 0; pc <= up_to; pc++) {
        vm_stack_view got{};
        bool found = vm_stack_table_find(&t, pc, &got);
        auto it = r.runs.upper_bound(pc);
        ASSERT_EQ(found, it != r.runs.begin()) << "pc " << pc;
        if (!found) continue;
        const vm_stack_state &want = std::prev(it)->second;
        ASSERT_EQ(got.kind->method, want.method) << "pc " << pc;
        ASSERT_EQ(got.kind->frame, want.frame) << "pc " << pc;
        ASSERT_EQ(got.kind->local_size, want.local_size) << "pc " << pc;
        ASSERT_EQ(got.kind->locals, want.locals) << "pc " << pc;
        ASSERT_EQ(got.depth, want.depth) << "pc " << pc;
        ASSERT_EQ(got.native_from, want.native_from) << "pc " << pc;
        ASSERT_EQ(std::vector<int32_t>(got.strings, got.strings + got.count), want.strings) << "pc " << pc;
    }
}

TEST(VmStackTable, LayoutsAreFoundByOffsetAcrossMarksAndCutsAndAppends)
{
    vm_stack_table t;
    reference_layouts r;
    vm_stack_view view;
    EXPECT_FALSE(vm_stack_table_find(&t, 0, &view)) << "an empty table";
    uint32_t seed = 4242;
    auto next = [&](uint32_t n) {
        seed = seed * 214013 + 2531011;
        return (seed >> 16) % n;
    };
    // Methods with and without frames and string locals, pushes and pops of
    // strings and other values, native calls; states repeating (shared
    // records, runs that add nothing) and new ones (records far apart).
    vm_stack_state state;
    auto step = [&] {
        vm_stack_state s = state;
        switch (next(8)) {
            case 0:
                s = vm_stack_state{};
                s.method = next(2) != 0;
                s.frame = s.method && next(2) != 0;
                s.local_size = s.frame ? int32_t(8 * next(6)) : 0;
                if (s.local_size) s.locals.push_back(-int32_t(8 * (1 + next(uint32_t(s.local_size / 8)))));
                break;
            case 1:
            case 2:
                s.depth += 8;
                if (next(2)) s.strings.push_back(s.depth);
                break;
            case 3:
                if (s.depth >= 8) s.depth -= 8;
                while (!s.strings.empty() && s.strings.back() > s.depth) s.strings.pop_back();
                break;
            case 4: s.native_from = s.native_from < 0 ? s.depth : -1; break;
            case 5: s.depth += int32_t(8 * next(3000)); break; // a record not seen before
            default: break;                                    // the same state again
        }
        state = s;
        return s;
    };
    uint32_t at = 0;
    for (int32_t i = 0; i < 5 * int32_t(VM_STACK_MARK_EVERY) + 9; i++) {
        vm_stack_state s = step();
        vm_stack_table_add(&t, at, s);
        r.add(at, s);
        at += next(3) == 0 ? 0 : 1 + (next(5) == 0 ? next(400) : next(16)); // some replace the last run
    }
    expect_same_layouts(t, r, at + 5);
    ASSERT_GE(t.marks.size(), 3u);

    // Cuts inside a run, at a mark's run and just after it, before the first
    // run, past the end and to nothing; each followed by appends going on
    // from what the cut left, and an append at an earlier offset than the
    // last run's.
    uint32_t mark_start = t.marks[2].run.start;
    for (uint32_t cut : {at - 20, mark_start, mark_start + 1, t.marks[1].run.start - 1, at + 100, 0u}) {
        vm_stack_table_truncate(&t, cut);
        r.truncate_from(cut);
        expect_same_layouts(t, r, at + 5);
        uint32_t from = r.runs.empty() ? cut : std::max(cut, r.runs.rbegin()->first + 1);
        for (int32_t i = 0; i < 75; i++) {
            vm_stack_state s = step();
            vm_stack_table_add(&t, from, s);
            r.add(from, s);
            from += 1 + next(100);
        }
        uint32_t back = r.runs.rbegin()->first - next(50);
        vm_stack_state s = step();
        vm_stack_table_add(&t, back, s);
        r.add(back, s);
        at = std::max(at, from);
        expect_same_layouts(t, r, at + 5);
    }
}

} // namespace
