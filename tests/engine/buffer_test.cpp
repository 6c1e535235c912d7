/*
 * Exercises the byte buffer from its growth rule up to compression, mostly as tables of rows whose
 * outcome is compared with expected bytes, capacity and flags. One rule runs through it: after a
 * content change two zero bytes follow the content, counted in the capacity but not in the length.
 * Short helpers build a buffer, copy its content out, check that terminator and spoil the spare
 * room. The big-endian tests share one table of values, read once whole and once a byte short. The
 * packing tests follow a flags word whose low bits carry the mode, and which tells the caller
 * whether packing or unpacking took effect.
 */
#include "engine/buffer.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// Goes through buffer_from_bytes, so the bytes start right behind the record; tests that compare
// data with the record's end rely on that. An empty vector may pass a null pointer here, which
// buffer_from_bytes accepts as empty content.
buffer_ptr make(const bytes &content)
{
    return buffer_ptr(buffer_from_bytes(content.data(), int32_t(content.size())));
}

// Returns a copy without the terminator, so the result stays valid after the buffer is changed or
// freed.
bytes content_of(const byte_buffer *b)
{
    return bytes(b->data, b->data + b->length);
}

bool terminated(const byte_buffer *b)
{
    // The capacity is tested first, so the two reads stay inside the block when there is no room
    // for a terminator. Two bytes are needed because a wstring, with its 16-bit units, is checked
    // here too.
    return b->capacity >= b->length + 2 && b->data[b->length] == 0 && b->data[b->length + 1] == 0;
}

// Spare capacity is filled with 0xFF so a missing terminator shows.
void dirty_spare(byte_buffer *b)
{
    // The terminator is overwritten as well: after this call the buffer counts as unterminated
    // until an operation writes the two zeros again.
    memset(b->data + b->length, 0xFF, size_t(b->capacity - b->length));
}

// Repeats a 14-character text, raised by 0, 1 or 2 in turn for each block of 1000 bytes: index
// 1000 falls on character 6, a space, which becomes '!'. The result packs well, yet bytes copied
// from a wrong place are likely to differ.
bytes pattern_bytes(size_t n)
{
    bytes v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t("tesmor viewer "[i % 14] + (i / 1000) % 3);
    return v;
}

} // namespace

// ---- growth ----

TEST(buffer_growth, capacity_doubles_from_the_minimum)
{
    // The terminator's two bytes decide the steps: 62 + 2 = 64 still fits the minimum, 63 + 2 = 65
    // doubles it to 128, 127 + 2 = 129 needs 256, and 1000 + 2 = 1002 ends at 1024.
    struct row {
        int32_t appended;
        int32_t capacity;
    } rows[] = {{0, 64}, {62, 64}, {63, 128}, {126, 128}, {127, 256}, {1000, 1024}};
    for (const row &r : rows) {
        buffer_ptr b(buffer_new());
        bytes fill(size_t(r.appended), 'x');
        buffer_append(b.get(), fill.data(), r.appended);
        EXPECT_EQ(b->capacity, r.capacity) << r.appended;
        EXPECT_EQ(b->length, r.appended);
        EXPECT_TRUE(terminated(b.get()));
    }
}

TEST(buffer_growth, grow_capacity_rule_and_int32_limit)
{
    // A capacity that is already enough comes back as it is (100 for 10 needed). Otherwise the
    // current one is doubled, not rounded to a power of two: 101 needed from 100 gives 200. A
    // current capacity of 0 starts from 64.
    struct row {
        int32_t current, needed, result;
    } rows[] = {
        {0, 0, 64},
        {0, 65, 128},
        {100, 10, 100},
        {100, 101, 200},
        // Doubling would pass the int32 range: the result stops at its top.
        {64, INT32_MAX, INT32_MAX},
        {1 << 30, (1 << 30) + 1, INT32_MAX},
    };
    for (const row &r : rows)
        EXPECT_EQ(buffer_grow_capacity(r.current, r.needed), r.result) << r.current << " " << r.needed;
}

TEST(buffer_growth, sizes_beyond_int32_are_refused_without_change)
{
    buffer_ptr b = make({1, 2, 3});
    const int32_t room = b->capacity;
    // Only four bytes are really there while the calls below claim about two billion, so the size
    // check has to come before any byte is copied. For the append, 3 + (INT32_MAX - 2) + 2 is
    // INT32_MAX + 3.
    uint8_t some[4] = {9, 9, 9, 9};
    // length + n + 2 does not fit in an int32 capacity: nothing is allocated or written.
    buffer_append(b.get(), some, INT32_MAX - 2);
    buffer_insert(b.get(), 0, some, INT32_MAX);
    EXPECT_EQ(content_of(b.get()), (bytes{1, 2, 3}));
    EXPECT_EQ(b->capacity, room);
    EXPECT_EQ(b->data, reinterpret_cast<uint8_t *>(b.get() + 1)) << "still behind its record";
    EXPECT_TRUE(terminated(b.get()));
}

TEST(buffer_growth, new_capacity_reserve_and_free)
{
    // Unlike an append, this takes the capacity as given, without the minimum of 64. The reference
    // count starts at 0, so whoever shares the buffer must add its own reference.
    buffer_ptr exact(buffer_new_capacity(10, 4));
    EXPECT_EQ(exact->capacity, 10);
    EXPECT_EQ(exact->length, 4);
    EXPECT_EQ(exact->refcount, 0);
    buffer_ptr bad(buffer_new_capacity(-5, -1)); // negative sizes read as 0
    EXPECT_EQ(bad->capacity, 0);
    EXPECT_EQ(bad->length, 0);
    // Starts from a capacity of 0, where writing the two zeros without growing first would run
    // past the block.
    buffer_terminate(bad.get()); // grows when the terminator has no room
    EXPECT_TRUE(terminated(bad.get()));
    buffer_ptr small(buffer_new_capacity(4, 10)); // the length always fits
    EXPECT_EQ(small->capacity, 10);

    buffer_ptr b = make({5, 6, 7});
    buffer_reserve(b.get(), 1000);
    EXPECT_EQ(b->capacity, 1000); // exactly, no doubling
    buffer_reserve(b.get(), 100); // never shrinks
    EXPECT_EQ(b->capacity, 1000);
    EXPECT_EQ(content_of(b.get()), (bytes{5, 6, 7}));
    // Null is accepted and ignored; reaching the end of the test is the check.
    buffer_free(nullptr);
}

TEST(buffer_growth, freed_buffers_come_back_empty_on_any_thread)
{
    // Small buffers freed and made again, many at once and in turn, start
    // empty and terminated whatever they held before.
    for (int round = 0; round < 3; round++) {
        // Declared inside the round, so whatever it still holds is freed when the round ends and
        // the next round can be given those blocks again.
        std::vector<buffer_ptr> held;
        for (int i = 0; i < 100; i++) {
            // Alternates between a buffer with a block of its own and one whose bytes sit behind
            // the record, so that both kinds of memory are freed and taken again.
            buffer_ptr b(i % 2 ? buffer_new() : buffer_from_bytes("some bytes", 10));
            dirty_spare(b.get());
            // Together with the spoiled spare room this leaves no zero byte in the block. A reused
            // block that is not terminated anew then fails the checks below, instead of passing on
            // old zeros.
            memset(b->data, 0xEE, size_t(b->length));
            held.push_back(std::move(b));
        }
        // Frees the hundred buffers in one go, after they were all alive together, so the next
        // loop starts with many free blocks at hand.
        held.clear();
        for (int i = 0; i < 100; i++) {
            buffer_ptr b(buffer_new());
            EXPECT_EQ(b->length, 0);
            EXPECT_EQ(b->capacity, BUFFER_MIN_CAPACITY);
            EXPECT_EQ(b->refcount, 0);
            EXPECT_TRUE(terminated(b.get()));
            // Asks for the same capacity as buffer_new but with a length of 3. Its three bytes are
            // not compared, as the call is given no content for them.
            buffer_ptr c(buffer_new_capacity(BUFFER_MIN_CAPACITY, 3));
            EXPECT_EQ(c->length, 3);
            EXPECT_EQ(c->capacity, BUFFER_MIN_CAPACITY);
            buffer_ptr d = make({1, 2, 3});
            EXPECT_EQ(content_of(d.get()), (bytes{1, 2, 3}));
            EXPECT_TRUE(terminated(d.get()));
            held.push_back(std::move(b));
            held.push_back(std::move(c));
            held.push_back(std::move(d));
        }
    }
    // Buffers made on threads that end, freed there or handed to another
    // thread: each keeps its content, and nothing is lost when the threads
    // end (the leak check sees it otherwise).
    std::vector<byte_buffer *> handed(64);
    // The first loop frees each buffer on the thread that made it. The second gives away buffers
    // holding the bytes of their own index, as raw pointers, since their ownership passes to the
    // other thread.
    std::thread maker([&handed] {
        for (int i = 0; i < 64; i++) buffer_free(buffer_new());
        for (int i = 0; i < 64; i++) handed[size_t(i)] = buffer_from_bytes(&i, sizeof i);
    });
    // Joined before the taker starts: the vector has no lock, and the join makes its pointers and
    // the bytes behind them visible to the next thread.
    maker.join();
    std::thread taker([&handed] {
        for (int i = 0; i < 64; i++) {
            // -1 is not an index in use, so a copy that brought nothing would show.
            int kept = -1;
            memcpy(&kept, handed[size_t(i)]->data, sizeof kept);
            EXPECT_EQ(kept, i);
            buffer_free(handed[size_t(i)]);
        }
        // Made after this thread freed 64 buffers that another thread had made, so a block reused
        // from those must also start out terminated.
        buffer_ptr made(buffer_new());
        EXPECT_TRUE(terminated(made.get()));
    });
    taker.join();
}

TEST(buffer_growth, fixed_copies_hold_the_content_in_one_block)
{
    const bytes big = pattern_bytes(5000);
    struct row {
        const char *what;
        const bytes *content; // null: a null buffer
    } rows[] = {{"null", nullptr}, {"empty", &big}, {"bytes", &big}};
    for (const row &r : rows) {
        // For the "empty" row the pointer to the big content only says that a source buffer
        // exists; its bytes are dropped on the next line. This keeps an empty source apart from a
        // null one.
        bytes content = r.content ? *r.content : bytes{};
        if (std::string(r.what) == "empty") content.clear();
        buffer_ptr source(r.content ? buffer_from_bytes(content.data(), int32_t(content.size())) : nullptr);
        // A null source gives an empty copy, not null, so callers need no check of their own. The
        // copy is held by a raw pointer because it goes back through buffer_fixed_free, not
        // through the buffer_ptr that frees ordinary buffers.
        byte_buffer *copy = buffer_fixed_copy(source.get());
        ASSERT_NE(copy, nullptr) << r.what;
        EXPECT_EQ(content_of(copy), content) << r.what;
        EXPECT_TRUE(terminated(copy)) << r.what;
        EXPECT_EQ(copy->data, reinterpret_cast<uint8_t *>(copy + 1)) << r.what;
        EXPECT_EQ(copy->refcount, 0) << r.what;
        if (source) {
            memset(source->data, 0xAB, size_t(source->length)); // the copy is its own
            EXPECT_EQ(content_of(copy), content) << r.what;
        }
        buffer_fixed_free(copy);
    }
}

TEST(buffer_growth, bytes_behind_the_record_move_out_as_they_outgrow_it)
{
    // A buffer made with its content holds it right behind its record; each
    // way of growing it past that room moves the bytes to a block of their
    // own (the record stays where it is), a change within the room does not.
    const bytes start = {'s', 'o', 'm', 'e'};
    const bytes big = pattern_bytes(100);
    // Made once and shared by the assign and append_buffer rows, which only read it.
    buffer_ptr other(buffer_from_bytes(big.data(), int32_t(big.size())));
    auto with_big = [&](bytes head) {
        head.insert(head.end(), big.begin(), big.end());
        return head;
    };
    // The flag tells whether data must still point right behind the record after the change. The
    // big content has 100 bytes, more than the room there, so the rows using it must move out,
    // while results of 2 and 6 bytes stay.
    struct row {
        const char *what;
        std::function<void(byte_buffer *)> change;
        bytes content;
        bool stays;
    } rows[] = {
        {"append within the room",
         [](byte_buffer *x) { buffer_append(x, "ab", 2); },
         {'s', 'o', 'm', 'e', 'a', 'b'},
         true},
        {"set_bytes within the room", [](byte_buffer *x) { buffer_set_bytes(x, "xy", 2); }, {'x', 'y'}, true},
        {"append", [&](byte_buffer *x) { buffer_append(x, big.data(), int32_t(big.size())); },
         with_big(start), false},
        {"append own bytes",
         [](byte_buffer *x) {
             // Source and target are the same block. The length goes 4, 8, 16, 32, 64, and the
             // last needs 66 with its terminator, so at some step the source itself moves while it
             // is being appended.
             for (int i = 0; i < 4; i++) buffer_append(x, x->data, x->length);
         },
         [&] {
             bytes v = start;
             for (int i = 0; i < 4; i++) v.insert(v.end(), v.begin(), v.end());
             return v;
         }(),
         false},
        {"insert", [&](byte_buffer *x) { buffer_insert(x, 0, big.data(), int32_t(big.size())); },
         [&] {
             bytes v = big;
             v.insert(v.end(), start.begin(), start.end());
             return v;
         }(),
         false},
        {"set_bytes", [&](byte_buffer *x) { buffer_set_bytes(x, big.data(), int32_t(big.size())); }, big,
         false},
        {"assign", [&](byte_buffer *x) { buffer_assign(x, other.get()); }, big, false},
        {"append_buffer", [&](byte_buffer *x) { buffer_append_buffer(x, other.get()); }, with_big(start),
         false},
        {"reserve", [](byte_buffer *x) { buffer_reserve(x, 1000); }, start, false},
        {"put_u64",
         [](byte_buffer *x) {
             // Eight values of 8 bytes after the first 4 make 68 bytes, so the move happens in the
             // middle of a run of small writes, not in one large append.
             for (int i = 0; i < 8; i++) buffer_put_u64(x, 0x0102030405060708ull);
         },
         [&] {
             bytes v = start;
             for (int i = 0; i < 8; i++)
                 for (uint8_t k = 1; k <= 8; k++) v.push_back(k);
             return v;
         }(),
         false},
    };
    for (const row &r : rows) {
        buffer_ptr b = make(start);
        // A precondition for the row: if the bytes were not behind the record to begin with, the
        // comparison after the change would mean nothing.
        ASSERT_EQ(b->data, reinterpret_cast<uint8_t *>(b.get() + 1)) << r.what;
        // The room past the terminator dirty, so that only what moves with
        // the content (its terminator too) reads as it should.
        memset(b->data + b->length + 2, 0xFF, size_t(b->capacity - b->length - 2));
        r.change(b.get());
        EXPECT_EQ(content_of(b.get()), r.content) << r.what;
        EXPECT_TRUE(terminated(b.get())) << r.what;
        // The record's address is fixed, as callers hold it; only data may change. Comparing it
        // with the end of the record therefore tells whether the bytes have moved.
        EXPECT_EQ(b->data == reinterpret_cast<uint8_t *>(b.get() + 1), r.stays) << r.what;
        // Growing on from the block of their own keeps the content too.
        buffer_append(b.get(), big.data(), int32_t(big.size()));
        bytes longer = r.content;
        longer.insert(longer.end(), big.begin(), big.end());
        EXPECT_EQ(content_of(b.get()), longer) << r.what;
        EXPECT_TRUE(terminated(b.get())) << r.what;
    }
}

TEST(buffer_growth, large_growth_keeps_content_and_shrinking_keeps_room)
{
    // Past the sizes where the allocator maps memory of its own: every step
    // keeps what was written before and grows by the doubling rule.
    const int32_t chunk = 3 << 20;
    bytes fill = pattern_bytes(size_t(chunk));
    buffer_ptr b(buffer_new());
    int32_t expected_capacity = b->capacity;
    for (int32_t step = 1; step <= 16; step++) {
        buffer_append(b.get(), fill.data(), chunk);
        ASSERT_EQ(b->length, step * chunk);
        // Follows the rule from the previous capacity, not from the content alone. Step 1 needs 3
        // MiB + 2 and gets 4 MiB, step 2 gets 8, step 3 gets 16, and the sixteenth ends at 64 MiB.
        expected_capacity = buffer_grow_capacity(expected_capacity, step * chunk + 2);
        ASSERT_EQ(b->capacity, expected_capacity) << step;
        ASSERT_TRUE(terminated(b.get()));
        // Compares the oldest and the newest chunk: the first has been through every move so far,
        // the last was just written at the far end. In step 1 both are the same chunk.
        for (int32_t k : {0, step - 1})
            ASSERT_EQ(memcmp(b->data + size_t(k) * size_t(chunk), fill.data(), size_t(chunk)), 0) << step;
    }
    int32_t large = b->capacity;
    struct row {
        const char *what;
        std::function<void(byte_buffer *)> change;
        bytes content;
    } rows[] = {
        {"set_bytes", [](byte_buffer *x) { buffer_set_bytes(x, "abc", 3); }, {'a', 'b', 'c'}},
        {"clear", [](byte_buffer *x) { buffer_clear(x); }, {}},
        {"append after clear", [](byte_buffer *x) { buffer_append(x, "z", 1); }, {'z'}},
    };
    // The rows share the one large buffer and depend on their order: the append row finds it empty
    // only because the clear row ran before. Spoiling the spare room each time makes every change
    // write its own terminator.
    for (const row &r : rows) {
        dirty_spare(b.get());
        r.change(b.get());
        EXPECT_EQ(content_of(b.get()), r.content) << r.what;
        EXPECT_EQ(b->capacity, large) << r.what; // a smaller content keeps the room it had
        EXPECT_TRUE(terminated(b.get())) << r.what;
    }
}

// ---- content changes and the terminator ----

TEST(buffer_content, every_operation_keeps_the_terminator)
{
    // Every row below starts from the two bytes '1' and '2', and each operation has to return the
    // buffer it was given.
    const bytes abc = {'a', 'b', 'c'};
    buffer_ptr other = make({'x', 'y'});
    // "12" with its whole content inserted after its first byte, six times.
    bytes self_grown = {'1', '2'};
    // The first round turns "12" into "1122", and each round doubles the length, so six rounds end
    // at 2 * 64 = 128 bytes, past the smallest capacity.
    for (int i = 0; i < 6; i++) {
        bytes copy = self_grown;
        self_grown.insert(self_grown.begin() + 1, copy.begin(), copy.end());
    }
    bytes doubled = {'1', '2'};
    for (int i = 0; i < 6; i++) doubled.insert(doubled.end(), doubled.begin(), doubled.end());
    struct row {
        const char *name;
        std::function<byte_buffer *(byte_buffer *)> op;
        bytes expected;
    } rows[] = {
        {"set_bytes", [&](byte_buffer *b) { return buffer_set_bytes(b, abc.data(), 3); }, abc},
        {"set_bytes growing",
         [&](byte_buffer *b) {
             bytes big(200, 'z');
             return buffer_set_bytes(b, big.data(), 200);
         },
         bytes(200, 'z')},
        {"assign", [&](byte_buffer *b) { return buffer_assign(b, other.get()); }, {'x', 'y'}},
        {"assign null", [&](byte_buffer *b) { return buffer_assign(b, nullptr); }, {}},
        {"append",
         [&](byte_buffer *b) { return buffer_append(b, abc.data(), 3); },
         {'1', '2', 'a', 'b', 'c'}},
        {"append_buffer",
         [&](byte_buffer *b) { return buffer_append_buffer(b, other.get()); },
         {'1', '2', 'x', 'y'}},
        {"append own content",
         [&](byte_buffer *b) { return buffer_append_buffer(b, b); },
         {'1', '2', '1', '2'}},
        {"append growing from own content",
         [&](byte_buffer *b) {
             // Each call reads and writes the same record, so the length to append has to be taken
             // before it changes: 2, 4, 8 and so on up to 128.
             for (int i = 0; i < 6; i++) buffer_append_buffer(b, b); // past the first 64 bytes
             return b;
         },
         doubled},
        {"insert middle",
         [&](byte_buffer *b) { return buffer_insert(b, 1, abc.data(), 3); },
         {'1', 'a', 'b', 'c', '2'}},
        {"insert beyond appends",
         [&](byte_buffer *b) { return buffer_insert(b, 99, abc.data(), 3); },
         {'1', '2', 'a', 'b', 'c'}},
        {"insert negative prepends",
         [&](byte_buffer *b) { return buffer_insert(b, -4, abc.data(), 1); },
         {'a', '1', '2'}},
        {"insert own bytes",
         [&](byte_buffer *b) { return buffer_insert(b, 0, b->data + 1, 1); },
         {'2', '1', '2'}},
        {"insert growing from own bytes",
         [&](byte_buffer *b) {
             // The source is the whole content and the gap opens at index 1, inside it. Byte 0
             // stays while the rest shifts to make room, so the copy must allow for a source in
             // two pieces, and for the block moving when it grows.
             for (int i = 0; i < 6; i++) buffer_insert(b, 1, b->data, b->length);
             return b;
         },
         self_grown},
        {"clear", [&](byte_buffer *b) { return buffer_clear(b); }, {}},
        {"put_u8", [&](byte_buffer *b) { return buffer_put_u8(b, 0x41); }, {'1', '2', 0x41}},
        {"put_u64", [&](byte_buffer *b) { return buffer_put_u64(b, 1); }, {'1', '2', 0, 0, 0, 0, 0, 0, 0, 1}},
        {"terminate",
         [&](byte_buffer *b) {
             buffer_terminate(b);
             return b;
         },
         {'1', '2'}},
    };
    for (auto &r : rows) {
        buffer_ptr b = make({'1', '2'});
        // Takes the terminator away first, so an operation cannot pass by leaving an old one in
        // place; the "terminate" row has nothing else to do than put it back.
        dirty_spare(b.get());
        // Returning the same pointer allows calls to be chained, and shows that growth never
        // replaces the record itself.
        EXPECT_EQ(r.op(b.get()), b.get()) << r.name;
        EXPECT_EQ(content_of(b.get()), r.expected) << r.name;
        EXPECT_TRUE(terminated(b.get())) << r.name;
    }

    // The ways to make a buffer. Null content counts as empty even with a length of 5, and the
    // clone of null is an empty buffer, not null. Only buffer_new puts its bytes in a block apart
    // from the record, ready for appends.
    struct made {
        const char *name;
        std::function<byte_buffer *()> make_one;
        bytes expected;
        bool joint; // the bytes right behind the record
    } makers[] = {
        {"new", [] { return buffer_new(); }, {}, false},
        {"from_bytes", [&] { return buffer_from_bytes(abc.data(), 3); }, abc, true},
        {"from_bytes null", [] { return buffer_from_bytes(nullptr, 5); }, {}, true},
        {"clone", [&] { return buffer_clone(other.get()); }, {'x', 'y'}, true},
        {"clone null", [] { return buffer_clone(nullptr); }, {}, true},
        {"joined", [&] { return buffer_joined(other.get(), other.get()); }, {'x', 'y', 'x', 'y'}, true},
    };
    for (auto &m : makers) {
        buffer_ptr b(m.make_one());
        EXPECT_EQ(content_of(b.get()), m.expected) << m.name;
        EXPECT_TRUE(terminated(b.get())) << m.name;
        // Room for short content to grow in place: right behind the record
        // in its cache line, or the smallest capacity in a block of its own.
        EXPECT_EQ(b->data == reinterpret_cast<uint8_t *>(b.get() + 1), m.joint) << m.name;
        EXPECT_EQ(b->capacity, m.joint ? BUFFER_LINE_ROOM : BUFFER_MIN_CAPACITY) << m.name;
    }
}

TEST(buffer_growth, short_content_lives_in_one_cache_line)
{
    // Content that fits a line's room with its terminator lives with its
    // record in one line-aligned line; a byte more takes the next joint
    // block, and content past that a block of its own (fixed copies stay
    // joint at their exact size). Many are made at once so that the blocks
    // of later slabs are seen too, each kept whole until freed.
    const bytes big = pattern_bytes(200);
    // The rows sit on both sides of each limit. With two bytes for the terminator,
    // BUFFER_LINE_ROOM - 2 is the longest content for a line. At 63 bytes the need is 65: an
    // ordinary buffer doubles to 128, while the fixed copy takes exactly 65.
    struct row {
        int32_t n;
        int32_t capacity;       // of a made one
        int32_t fixed_capacity; // of its fixed copy
        bool line;
    } rows[] = {
        {0, BUFFER_LINE_ROOM, BUFFER_LINE_ROOM, true},
        {1, BUFFER_LINE_ROOM, BUFFER_LINE_ROOM, true},
        {BUFFER_LINE_ROOM - 2, BUFFER_LINE_ROOM, BUFFER_LINE_ROOM, true},
        {BUFFER_LINE_ROOM - 1, BUFFER_MIN_CAPACITY, BUFFER_MIN_CAPACITY, false},
        {BUFFER_MIN_CAPACITY - 2, BUFFER_MIN_CAPACITY, BUFFER_MIN_CAPACITY, false},
        {BUFFER_MIN_CAPACITY - 1, 128, BUFFER_MIN_CAPACITY + 1, false},
    };
    // Three conditions make a line: the record starts at a multiple of 64, the bytes follow it
    // directly, and the capacity is the line's room.
    auto in_line = [](const byte_buffer *b) {
        return reinterpret_cast<uintptr_t>(b) % 64 == 0 &&
               b->data == reinterpret_cast<const uint8_t *>(b + 1) && b->capacity == BUFFER_LINE_ROOM;
    };
    for (const row &r : rows) {
        std::vector<buffer_ptr> held;
        std::vector<byte_buffer *> fixed;
        for (int i = 0; i < 600; i++) {
            // Splits the content for the joined case. For n = 1 the head is empty and the tail has
            // the one byte, so joining with an empty side is covered too.
            const int32_t half = r.n / 2;
            buffer_ptr head(buffer_from_bytes(big.data(), half));
            buffer_ptr tail(buffer_from_bytes(big.data() + half, r.n - half));
            // Joining and copying must give the same capacity and placement for the same length,
            // so the two take turns.
            buffer_ptr made(i % 2 ? buffer_joined(head.get(), tail.get())
                                  : buffer_from_bytes(big.data(), r.n));
            ASSERT_EQ(content_of(made.get()), bytes(big.begin(), big.begin() + r.n)) << r.n;
            ASSERT_TRUE(terminated(made.get())) << r.n;
            ASSERT_EQ(made->capacity, r.capacity) << r.n;
            ASSERT_EQ(in_line(made.get()), r.line) << r.n << " " << i;
            byte_buffer *copy = buffer_fixed_copy(made.get());
            ASSERT_EQ(content_of(copy), content_of(made.get())) << r.n;
            ASSERT_EQ(copy->capacity, r.fixed_capacity) << r.n;
            ASSERT_EQ(in_line(copy), r.line) << r.n;
            // Overwrites content and terminator up to the capacity. If a block reached into a
            // neighbour, a fixed copy made so far or a later one would be damaged, which the
            // comparison after the loop shows.
            memset(made->data, 0x5A, size_t(made->capacity)); // the whole room is the buffer's
            fixed.push_back(copy);
            held.push_back(std::move(made));
        }
        // Growing moves the bytes out; the record keeps its block until freed.
        buffer_append(held[0].get(), big.data(), int32_t(big.size()));
        // Only the length and the terminator are compared, as the first bytes were overwritten
        // above. That fill also removed the terminator, so the append has to write a new one.
        EXPECT_EQ(held[0]->length, r.n + int32_t(big.size())) << r.n;
        EXPECT_TRUE(terminated(held[0].get())) << r.n;
        // All copies are compared before the first is freed, while the 600 made buffers are still
        // alive beside them.
        for (byte_buffer *copy : fixed) EXPECT_EQ(content_of(copy), bytes(big.begin(), big.begin() + r.n));
        for (byte_buffer *copy : fixed) buffer_fixed_free(copy);
    }
}

// ---- big-endian writers and readers ----

namespace
{

// One value for each reader under test; the signed kinds other than real32 and real64 differ from
// the unsigned ones in the type only, not in the bytes.
enum class be_kind { u8, s8, u16, s16, u32, u64, s64, real32, real64 };

// The raw bits of a value of the reader's type, widened to 64 bits.
template <typename T, void (*get)(const byte_buffer *, const uint8_t *&, T &)>
void read_bits(const byte_buffer *b, const uint8_t *&cursor, uint64_t &bits)
{
    // Filled from the caller's bits before the read. A reader that throws leaves this function
    // before those bits are touched, so the caller still sees what it passed in.
    T v;
    memcpy(&v, &bits, sizeof v);
    get(b, cursor, v);
    // Cleared first because a narrow value covers only its own bytes, the low ones on a
    // little-endian host. An int8 of -2 thus reads as 0xFE, without sign extension, just as the
    // table writes it.
    bits = 0;
    memcpy(&bits, &v, sizeof v);
}

// Takes the typed writer as a template argument, so that each instance has the same plain
// signature and fits the function pointer in be_ops. The value is cut from the low bytes of the
// bits, which again assumes a little-endian host.
template <typename T, byte_buffer *(*put)(byte_buffer *, T)>
void write_bits(byte_buffer *b, uint64_t bits)
{
    T v;
    memcpy(&v, &bits, sizeof v);
    put(b, v);
}

// The size is the number of bytes the value takes in the stream, which is also how far a
// successful read moves the cursor.
struct be_ops {
    int size;
    void (*put)(byte_buffer *, uint64_t); // null: no writer of this type
    void (*get)(const byte_buffer *, const uint8_t *&, uint64_t &);
};

// Binds each kind to its typed functions. A new kind needs a case here: the empty result at the
// end has a null reader, and the tests call the reader without checking it.
be_ops ops_of(be_kind k)
{
    switch (k) {
        case be_kind::u8: return {1, write_bits<uint8_t, buffer_put_u8>, read_bits<uint8_t, buffer_get_u8>};
        case be_kind::s8: return {1, nullptr, read_bits<int8_t, buffer_get_s8>};
        case be_kind::u16:
            return {2, write_bits<uint16_t, buffer_put_u16>, read_bits<uint16_t, buffer_get_u16>};
        case be_kind::s16: return {2, nullptr, read_bits<int16_t, buffer_get_s16>};
        case be_kind::u32:
            return {4, write_bits<uint32_t, buffer_put_u32>, read_bits<uint32_t, buffer_get_u32>};
        case be_kind::u64:
            return {8, write_bits<uint64_t, buffer_put_u64>, read_bits<uint64_t, buffer_get_u64>};
        case be_kind::s64: return {8, nullptr, read_bits<int64_t, buffer_get_s64>};
        case be_kind::real32:
            return {4, write_bits<float, buffer_put_real32>, read_bits<float, buffer_get_real32>};
        case be_kind::real64: return {8, nullptr, read_bits<double, buffer_get_real64>};
    }
    return {};
}

struct be_row {
    const char *name;
    be_kind kind;
    // Negative values are not widened: -2 as s16 stands here as 0xFFFE with zeros above it, since
    // the comparison is on bits and not on numbers.
    uint64_t bits; // the value's raw bits in its own type
    bytes stream;
};

// The reals are IEEE 754 patterns. For example -2.5 is -1.25 * 2: the sign bit, exponent 128 and
// the fraction 0.25 give 0xC0200000, stored as C0 20 00 00.
const be_row be_rows[] = {
    {"u8", be_kind::u8, 0xAB, {0xAB}},
    {"s8 -2", be_kind::s8, 0xFE, {0xFE}},
    {"u16", be_kind::u16, 0x0102, {0x01, 0x02}},
    {"u16 max", be_kind::u16, 0xFFFF, {0xFF, 0xFF}},
    {"s16 -2", be_kind::s16, 0xFFFE, {0xFF, 0xFE}},
    {"u32 1,2,3,4", be_kind::u32, 0x01020304, {1, 2, 3, 4}},
    {"u32 high bit", be_kind::u32, 0x80000001, {0x80, 0, 0, 1}},
    {"u64", be_kind::u64, 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"s64 -2", be_kind::s64, 0xFFFFFFFFFFFFFFFE, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
    {"real32 1", be_kind::real32, 0x3F800000, {0x3F, 0x80, 0, 0}},
    {"real32 -2.5", be_kind::real32, 0xC0200000, {0xC0, 0x20, 0, 0}},
    {"real64 1", be_kind::real64, 0x3FF0000000000000, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
    {"real64 -0.5", be_kind::real64, 0xBFE0000000000000, {0xBF, 0xE0, 0, 0, 0, 0, 0, 0}},
};

// Matches no value in the table and has no zero byte, so a cleared or partly written result would
// show.
constexpr uint64_t sentinel = 0x5A5A5A5A5A5A5A5A;

} // namespace

TEST(buffer_stream, big_endian_values_and_bytes)
{
    for (const be_row &r : be_rows) {
        be_ops ops = ops_of(r.kind);
        // Kinds without a writer still get their reader checked, because the stream for the read
        // comes from the table and not from the writer.
        if (ops.put) {
            buffer_ptr w = make({0x11}); // writers append after what is there
            ops.put(w.get(), r.bits);
            bytes expected = {0x11};
            expected.insert(expected.end(), r.stream.begin(), r.stream.end());
            EXPECT_EQ(content_of(w.get()), expected) << r.name;
            EXPECT_TRUE(terminated(w.get())) << r.name;
        }
        buffer_ptr b = make(r.stream);
        const uint8_t *cursor = b->data;
        uint64_t bits = 0;
        ops.get(b.get(), cursor, bits);
        EXPECT_EQ(bits, r.bits) << r.name;
        // The cursor must move by exactly the value's size, or the next value in a stream would be
        // read from the wrong place.
        EXPECT_EQ(cursor, b->data + ops.size) << r.name;
    }
}

TEST(buffer_stream, read_past_eof_leaves_cursor_and_target)
{
    for (const be_row &r : be_rows) {
        be_ops ops = ops_of(r.kind);
        // One byte short, seen from a cursor that already moved past a prefix.
        bytes stream = {0x77, 0x77};
        // For a u32 the buffer holds 2 + 3 bytes and the read starts at 2, so it would need 6 of
        // 5. One-byte kinds have nothing left after the prefix. A reader that compared the size
        // with the whole length, and not with what remains, would let some of these through.
        stream.insert(stream.end(), r.stream.begin(), r.stream.end() - 1);
        buffer_ptr b = make(stream);
        const uint8_t *start = b->data + 2;
        const uint8_t *cursor = start;
        uint64_t bits = sentinel;
        if (r.kind == be_kind::u8) {
            cursor++; // u8 may read the first terminator byte; one past it is out
            start = cursor;
        }
        try {
            ops.get(b.get(), cursor, bits);
            // Reached only when the reader returns normally; a missing exception has to fail the
            // row here, as the checks after it would not name the cause.
            ADD_FAILURE() << r.name << " did not raise";
        } catch (const stream_error &e) {
            EXPECT_STREQ(e.what(), "Read past EOF") << r.name;
        }
        // An exact comparison: a failed read must not use up even the bytes that were there, so
        // the caller can still tell where the value began.
        EXPECT_EQ(cursor, start) << r.name;
        EXPECT_EQ(bits, sentinel) << r.name;
    }
}

// With the single byte 7, the first read gives 7, the second gives the 0 behind the content, and
// the third, at offset 2, raises. The other readers stop at the length; only u8 has this one extra
// byte.
TEST(buffer_stream, u8_reads_the_terminator_once)
{
    buffer_ptr b = make({7});
    const uint8_t *cursor = b->data;
    uint8_t v = 0;
    buffer_get_u8(b.get(), cursor, v);
    EXPECT_EQ(v, 7);
    // A value other than 0, so that reading the terminator's 0 can be told from leaving the target
    // alone.
    v = 9;
    buffer_get_u8(b.get(), cursor, v);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(cursor, b->data + 2);
    v = 9;
    EXPECT_THROW(buffer_get_u8(b.get(), cursor, v), stream_error);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(cursor, b->data + 2);
}

TEST(buffer_stream, step_back_and_read_before_bof)
{
    buffer_ptr b = make({1, 2});
    const uint8_t *cursor = b->data;
    try {
        // The start of the data is the lower limit; a refused step leaves the cursor there, as the
        // check below the handler confirms.
        buffer_step_back(b.get(), cursor);
        ADD_FAILURE() << "step back at the start did not raise";
    } catch (const stream_error &e) {
        EXPECT_STREQ(e.what(), "Read before BOF");
    }
    EXPECT_EQ(cursor, b->data);
    uint8_t v;
    buffer_get_u8(b.get(), cursor, v);
    buffer_get_u8(b.get(), cursor, v);
    // Moves back by one byte, so the read that follows gives the second byte again.
    buffer_step_back(b.get(), cursor);
    buffer_get_u8(b.get(), cursor, v);
    EXPECT_EQ(v, 2);
}

TEST(buffer_stream, readers_on_empty_or_null_buffers_raise)
{
    buffer_ptr empty(buffer_new());
    const uint8_t *cursor = empty->data;
    uint32_t v = 1;
    // The block has room for 64 bytes, yet nothing may be read: the limit is the length, not the
    // capacity.
    EXPECT_THROW(buffer_get_u32(empty.get(), cursor, v), stream_error);
    EXPECT_THROW(buffer_get_u32(nullptr, cursor, v), stream_error);
    EXPECT_EQ(v, 1u);
    const uint8_t *before = empty->data - 1; // never dereferenced
    EXPECT_THROW(buffer_get_u32(empty.get(), before, v), stream_error);
}

TEST(buffer_stream, get_color)
{
    // Each component is multiplied by 255, truncated, cut to its low byte and packed as red,
    // green, blue, alpha from the top: 0.5 gives 127.5, then 127, which is 0x7F. Values outside 0
    // to 1 are not clamped, so 2 gives 510 and the byte 0xFE.
    struct row {
        float r, g, b, a;
        uint32_t color;
    } rows[] = {
        {1, 0.5f, 0, 1, 0xFF7F00FF},          {0, 0, 0, 0, 0x00000000},
        {0.2f, 0.4f, 0.6f, 0.8f, 0x336699CC}, // 51, 102, 153, 204 (each real32 is a hair above)
        {2, -1, 0.001f, 0.999f, 0xFE0100FE},  // 510 & 0xFF, -255 & 0xFF, 0.255 -> 0, 254.7 -> 254
        {NAN, INFINITY, 0, 1, 0x000000FF},    // truncation of NaN and infinity gives INT32_MIN, low byte 0
    };
    for (const row &r : rows) {
        buffer_ptr b(buffer_new());
        for (float f : {r.r, r.g, r.b, r.a}) buffer_put_real32(b.get(), f);
        const uint8_t *cursor = b->data;
        uint32_t color = 0;
        buffer_get_color(b.get(), cursor, color);
        EXPECT_EQ(color, r.color) << r.r << " " << r.g << " " << r.b << " " << r.a;
        // Four real32 values of 4 bytes each.
        EXPECT_EQ(cursor, b->data + 16);
    }
    // One byte short of a colour: three components are complete, but the cursor and target must
    // stay as they were, as if nothing had been read.
    buffer_ptr short_one = make(bytes(15, 0));
    const uint8_t *cursor = short_one->data;
    uint32_t color = 0x12345678;
    EXPECT_THROW(buffer_get_color(short_one.get(), cursor, color), stream_error);
    EXPECT_EQ(color, 0x12345678u);
    EXPECT_EQ(cursor, short_one->data);
}

TEST(buffer_stream, strings)
{
    // In a stream a string is a 32-bit big-endian count of characters and then one byte for each,
    // with no terminator, so "abc" takes 4 + 3 bytes.
    wstring *abc = wstring_from_utf8("abc");
    wstring *wide = wstring_from_wide(u"\u01E9\u00E9"); // only the low byte of a unit is written
    struct row {
        const char *name;
        const wstring *s;
        bytes stream;
    } rows[] = {
        {"three characters, seven bytes", abc, {0, 0, 0, 3, 'a', 'b', 'c'}},
        {"low bytes", wide, {0, 0, 0, 2, 0xE9, 0xE9}},
        {"null", nullptr, {0, 0, 0, 0}},
    };
    for (const row &r : rows) {
        buffer_ptr b(buffer_new());
        // A null string is written as a count of 0, which makes it read back as an empty one.
        buffer_put_string(b.get(), r.s);
        EXPECT_EQ(content_of(b.get()), r.stream) << r.name;
    }
    wstring_free(abc);
    wstring_free(wide);

    // The failing rows cover a count larger than the bytes left, a count that is itself
    // incomplete, and 0xFFFFFFFF, which is -1 as a signed number and could wrap when added to a
    // position.
    struct read_row {
        const char *name;
        bytes stream;
        bool ok;
        std::u16string text; // on failure: the target's text, unchanged
    } reads[] = {
        {"E9 widens to U+00E9", {0, 0, 0, 2, 0xE9, 0x41}, true, u"\u00E9A"},
        {"empty", {0, 0, 0, 0}, true, u""},
        {"count past the data", {0, 0, 0, 3, 'a', 'b'}, false, u"old"},
        {"count itself cut", {0, 0, 3}, false, u"old"},
        {"huge count", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, false, u"old"},
    };
    for (const read_row &r : reads) {
        buffer_ptr b = make(r.stream);
        // Starts with text of its own, so a successful read has to replace it, not add to it, and
        // a failed one has to leave it.
        wstring *target = wstring_from_wide(u"old");
        const uint8_t *cursor = b->data;
        if (r.ok) {
            buffer_get_string(b.get(), cursor, target);
            EXPECT_EQ(cursor, b->data + b->length) << r.name;
        } else {
            EXPECT_THROW(buffer_get_string(b.get(), cursor, target), stream_error) << r.name;
            // The cursor stays before the count even when the count itself could be read, as in
            // the "count past the data" row.
            EXPECT_EQ(cursor, b->data) << r.name;
        }
        EXPECT_EQ(std::u16string(wstring_chars(target)), r.text) << r.name;
        EXPECT_TRUE(terminated(target)) << r.name;
        wstring_free(target);
    }
}

// ---- packing ----

namespace
{

// Set in the upper half only, clear of the mode in the low bits, so any change to them by packing
// or unpacking would show.
constexpr uint32_t caller_bits = 0xABCD0000; // the caller's part of the flags word

struct pack_data {
    const char *name;
    bytes content;
};

} // namespace

TEST(buffer_pack, every_mode_round_trips)
{
    // A million zero bytes packs more than 100 times smaller, past the size a
    // fixed multiple of the packed length would allow.
    const pack_data data[] = {
        {"1,000,000 zero bytes", bytes(1000000, 0)},
        {"100,000 zero bytes", bytes(100000, 0)},
        {"50,000 bytes of text", pattern_bytes(50000)},
    };
    // Counts through the packed modes, which relies on their values being consecutive from
    // PACK_ZLIB to PACK_BZIP2_9.
    for (uint32_t mode = PACK_ZLIB; mode <= PACK_BZIP2_9; mode++) {
        for (const pack_data &d : data) {
            buffer_ptr packed = make(d.content);
            uint32_t flags = caller_bits | mode;
            buffer_compress(packed.get(), &flags);
            // The mode still being set is the sign that the content was really replaced by packed
            // bytes; packing that does not pay clears it.
            ASSERT_EQ(flags, caller_bits | mode) << d.name << " mode " << mode;
            ASSERT_LT(packed->length, int32_t(d.content.size()));
            if (d.content.size() == 1000000) {
                EXPECT_LT(packed->length * 100, 1000000) << "mode " << mode;
            }
            // The expected size is tried both exact and as 0, which sets no limit: the million
            // zero bytes then come back whole as well.
            for (int32_t expected : {int32_t(d.content.size()), 0}) {
                // Unpacking works in place, so each try gets its own clone and its own flags.
                buffer_ptr b(buffer_clone(packed.get()));
                uint32_t f = flags;
                buffer_decompress(b.get(), &f, expected);
                // Success leaves the mode set, although the content is now unpacked. The caller
                // must clear it itself before it treats the word as describing the buffer's
                // content.
                EXPECT_EQ(f, caller_bits | mode) << d.name << " mode " << mode << " expected " << expected;
                EXPECT_TRUE(content_of(b.get()) == d.content)
                    << d.name << " mode " << mode << " expected " << expected;
                EXPECT_TRUE(terminated(b.get()));
            }
        }
    }
}

TEST(buffer_pack, stored_mode_and_packing_that_does_not_pay)
{
    const bytes varied = {3, 141, 59, 26, 5, 35, 89, 79, 32, 38};
    // Runs through the sixteen values of the low four bits; in each case only those bits may be
    // cleared, and the content must stay as it was.
    for (uint32_t mode = 0; mode <= 15; mode++) {
        buffer_ptr b = make(varied);
        uint32_t flags = caller_bits | mode;
        buffer_compress(b.get(), &flags);
        // Stored stays stored; ten varied bytes never shrink; 5-15 are no mode.
        EXPECT_EQ(flags, caller_bits) << mode;
        EXPECT_EQ(content_of(b.get()), varied) << mode;
        EXPECT_TRUE(terminated(b.get())) << mode;
    }
    // Nothing can be shorter than no content, so an empty buffer also ends up stored, with the
    // mode cleared.
    buffer_ptr empty(buffer_new());
    uint32_t flags = PACK_ZLIB;
    buffer_compress(empty.get(), &flags);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(empty->length, 0);
}

TEST(buffer_pack, decompression_failure_keeps_the_packed_bytes)
{
    // The check on the flags makes sure the bytes handed to the rows below really are packed; had
    // packing not paid, the rows would be testing plain content.
    auto packed = [](uint32_t mode, const bytes &content) {
        buffer_ptr b = make(content);
        uint32_t flags = mode;
        buffer_compress(b.get(), &flags);
        EXPECT_EQ(flags, mode);
        return content_of(b.get());
    };
    const bytes zlib_zeros = packed(PACK_ZLIB, bytes(100000, 0));
    const bytes bzip2_zeros = packed(PACK_BZIP2_9, bytes(100000, 0));
    auto cut = [](const bytes &v) { return bytes(v.begin(), v.begin() + long(v.size() / 2)); };
    auto flipped = [](bytes v) { // the last byte is part of the stream's checksum
        v.back() ^= 0xFF;
        return v;
    };
    // An expected size of 99999 is one byte below the 100000 that the packed bytes hold, so an
    // intact stream is refused for its size alone. A negative size is refused as well.
    struct row {
        const char *name;
        uint32_t mode;
        bytes content;
        int32_t expected;
    } rows[] = {
        {"zlib garbage", PACK_ZLIB, {1, 2, 3, 4, 5, 6, 7, 8}, 0},
        {"bzip2 garbage", PACK_BZIP2_1, {1, 2, 3, 4, 5, 6, 7, 8}, 0},
        {"zlib empty", PACK_ZLIB, {}, 0},
        {"bzip2 empty", PACK_BZIP2_5, {}, 0},
        {"zlib truncated", PACK_ZLIB, cut(zlib_zeros), 0},
        {"bzip2 truncated", PACK_BZIP2_9, cut(bzip2_zeros), 0},
        {"zlib damaged", PACK_ZLIB, flipped(zlib_zeros), 0},
        {"bzip2 damaged", PACK_BZIP2_9, flipped(bzip2_zeros), 0},
        {"zlib larger than expected", PACK_ZLIB, zlib_zeros, 99999},
        {"bzip2 larger than expected", PACK_BZIP2_9, bzip2_zeros, 99999},
        {"negative expected size", PACK_ZLIB, zlib_zeros, -1},
        {"zlib data read as bzip2", PACK_BZIP2_1, zlib_zeros, 0},
    };
    for (const row &r : rows) {
        buffer_ptr b = make(r.content);
        uint32_t flags = caller_bits | r.mode;
        buffer_decompress(b.get(), &flags, r.expected);
        // Failure is reported by clearing the mode and nothing else. Stored content gives the same
        // flags, so a caller who needs to tell the two apart has to remember the mode it passed
        // in.
        EXPECT_EQ(flags, caller_bits) << r.name;
        // The result must not be built over the input: a truncated or damaged stream may yield
        // many bytes before the error is found, and the packed ones still have to be there
        // afterwards.
        EXPECT_EQ(content_of(b.get()), r.content) << r.name;
    }
    // Unknown modes are handled like a failure even though the bytes are a good zlib stream: the
    // mode alone selects the method, the content is not examined for it.
    for (uint32_t mode = 5; mode <= 15; mode++) {
        buffer_ptr b = make(zlib_zeros);
        uint32_t flags = caller_bits | mode;
        buffer_decompress(b.get(), &flags, 0);
        EXPECT_EQ(flags, caller_bits) << mode;
        EXPECT_EQ(content_of(b.get()), zlib_zeros) << mode;
    }
    // Mode 0 means stored, so there is nothing to unpack, and both the bytes and the flags stay as
    // they are.
    buffer_ptr stored = make({1, 2, 3});
    uint32_t flags = caller_bits;
    buffer_decompress(stored.get(), &flags, 0);
    EXPECT_EQ(flags, caller_bits);
    EXPECT_EQ(content_of(stored.get()), (bytes{1, 2, 3}));
}
