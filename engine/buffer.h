// Reference-countable growable byte buffers with in-place zlib/bzip2 packing
// and big-endian stream writers and cursor readers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

struct byte_buffer {
    uint8_t *data;
    int32_t length;   // bytes in use
    int32_t capacity; // bytes allocated
    int32_t refcount; // advisory; kept by the users that share buffers
    // Nonzero when the record was made with room for its bytes right
    // behind it (data == record + 1 until they outgrow it and move to a
    // block of their own), by where that block came from; 0 for a record
    // whose bytes always had a block of their own.
    int32_t joint;
};

// Raised by the cursor readers: "Read past EOF" or "Read before BOF".
struct stream_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum : uint32_t { PACK_MODE_MASK = 0xF };
enum pack_mode : uint32_t {
    PACK_STORED = 0,
    PACK_ZLIB = 1,
    PACK_BZIP2_1 = 2,
    PACK_BZIP2_5 = 3,
    PACK_BZIP2_9 = 4
};

constexpr int32_t BUFFER_MIN_CAPACITY = 64;
// The room behind the record in a block of one cache line (64 bytes, aligned
// to it), for the shortest content and its terminator.
constexpr int32_t BUFFER_LINE_ROOM = 64 - int32_t(sizeof(byte_buffer));

byte_buffer *buffer_new();
// Buffers made empty or at a capacity hold their bytes in a block of their
// own; made with short content (from bytes, a clone, a join) they hold it
// right behind the record, so that reading one touches one place: in a
// block of one cache line when content and terminator fit its room, else of
// the smallest capacity. Either grows alike (joint bytes move to a block of
// their own).
byte_buffer *buffer_new_capacity(int32_t capacity, int32_t length);
byte_buffer *buffer_from_bytes(const void *bytes, int32_t n);
// A buffer of no content, terminated, with room for n bytes and the
// terminator (for content of a size known at most before it is written),
// right behind its record as buffer_from_bytes would place n bytes. Null
// when memory ran out or n cannot be held.
byte_buffer *buffer_new_joint(int32_t n);
byte_buffer *buffer_clone(const byte_buffer *b);
// A new buffer of a's bytes then b's (null reads as none), allocated once at
// the size the growth rule gives for both; when they cannot be held
// together, a's clone with as much of b as buffer_append takes.
byte_buffer *buffer_joined(const byte_buffer *a, const byte_buffer *b);
// A copy of b (null reads as none) whose bytes, terminated, live in one block
// with its record, so that reading it touches one place: for content that
// never changes. It is read like any buffer but never changed or grown, and
// freed with buffer_fixed_free only. Null when memory ran out.
byte_buffer *buffer_fixed_copy(const byte_buffer *b);
void buffer_fixed_free(byte_buffer *b);
void buffer_free(byte_buffer *b);
// Owns a buffer and frees it with buffer_free.
struct buffer_deleter {
    void operator()(byte_buffer *b) const { buffer_free(b); }
};
using buffer_ptr = std::unique_ptr<byte_buffer, buffer_deleter>;
int32_t buffer_grow_capacity(int32_t current, int32_t needed);
void buffer_reserve(byte_buffer *b, int32_t capacity);
void buffer_terminate(byte_buffer *b);

// A change whose size would not fit an int32 capacity (or whose allocation
// fails) leaves the buffer as it was; negative counts read as 0.
byte_buffer *buffer_set_bytes(byte_buffer *b, const void *bytes, int32_t n);
byte_buffer *buffer_assign(byte_buffer *b, const byte_buffer *other);
byte_buffer *buffer_append(byte_buffer *b, const void *bytes, int32_t n);
byte_buffer *buffer_append_buffer(byte_buffer *b, const byte_buffer *other);
byte_buffer *buffer_insert(byte_buffer *b, int32_t position, const void *bytes, int32_t n);
byte_buffer *buffer_clear(byte_buffer *b);

// Packing by the low four bits of *flags. A failure, or packing that does not
// pay, clears the mode bits: the content is then stored (compress) or still
// packed (decompress), never taken for the other. expected_size 0 = unknown:
// the output then grows as needed up to 1 GiB; with an expected size, content
// larger than it is a failure (a smaller one is taken, the length tells).
byte_buffer *buffer_compress(byte_buffer *b, uint32_t *flags);
byte_buffer *buffer_decompress(byte_buffer *b, uint32_t *flags, int32_t expected_size);

using wstring = byte_buffer;

byte_buffer *buffer_put_u8(byte_buffer *b, uint8_t v);
byte_buffer *buffer_put_u16(byte_buffer *b, uint16_t v);
byte_buffer *buffer_put_u32(byte_buffer *b, uint32_t v);
byte_buffer *buffer_put_u64(byte_buffer *b, uint64_t v);
byte_buffer *buffer_put_real32(byte_buffer *b, float v);
byte_buffer *buffer_put_string(byte_buffer *b, const wstring *s);

// Cursor readers: each checks the value lies inside data .. data + length,
// stores it and advances the cursor; past the end they throw
// stream_error("Read past EOF") and leave cursor and target unchanged.
void buffer_get_s8(const byte_buffer *b, const uint8_t *&cursor, int8_t &out);
void buffer_get_u8(const byte_buffer *b, const uint8_t *&cursor, uint8_t &out);
void buffer_get_s16(const byte_buffer *b, const uint8_t *&cursor, int16_t &out);
void buffer_get_u16(const byte_buffer *b, const uint8_t *&cursor, uint16_t &out);
void buffer_get_u32(const byte_buffer *b, const uint8_t *&cursor, uint32_t &out);
void buffer_get_s64(const byte_buffer *b, const uint8_t *&cursor, int64_t &out);
void buffer_get_u64(const byte_buffer *b, const uint8_t *&cursor, uint64_t &out);
void buffer_get_real32(const byte_buffer *b, const uint8_t *&cursor, float &out);
void buffer_get_real64(const byte_buffer *b, const uint8_t *&cursor, double &out);
void buffer_get_string(const byte_buffer *b, const uint8_t *&cursor, wstring *out);
void buffer_get_color(const byte_buffer *b, const uint8_t *&cursor, uint32_t &out);
// Moves the cursor back one byte; throws stream_error("Read before BOF") at the start.
void buffer_step_back(const byte_buffer *b, const uint8_t *&cursor);
