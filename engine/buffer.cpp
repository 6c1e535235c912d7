#include "engine/buffer.h"

#include "engine/ds/pool.h"

#include <bzlib.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define BUFFER_HIDE(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define BUFFER_SHOW(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define BUFFER_HIDE(p, n) ((void) (p), (void) (n))
#define BUFFER_SHOW(p, n) ((void) (p), (void) (n))
#endif

namespace
{

// Largest unpacked content a decompression without an expected size grows to:
// beyond it the data is taken as damaged (or hostile) rather than content.
constexpr int64_t max_unpacked = int64_t(1) << 30;
constexpr int32_t terminator_size = 2;

// Made on first use (thread-safe static initialisation) and never freed.
block_pool *record_pool()
{
    static block_pool *pool = pool_create(int32_t(sizeof(byte_buffer)));
    return pool;
}

// Freed buffers of the smallest sizes, kept on the same thread for the next
// new buffer of that size: most strings are short and short-lived, and this
// spares the pool's lock and the allocator. Three kinds: a record with a
// block of the smallest capacity of its own, a joint block (record and bytes
// together) of that capacity, and a joint block of one cache line. The kept
// ones are hidden from the address checker until handed out again.
enum spare_kind { SPARE_OWN, SPARE_JOINT, SPARE_LINE, SPARE_KINDS };
constexpr int32_t joint_room = BUFFER_MIN_CAPACITY;
// Texts of up to 19 units (most names, words and keys) live with their
// record in one cache line, aligned to it: reading one, and counting its
// references, touches that line only.
constexpr int32_t line_size = 64;
constexpr int32_t line_room = BUFFER_LINE_ROOM;
static_assert(line_room >= 32, "a line holds the record and a short text");
block_pool *joint_pool();
block_pool *line_pool();
// The room behind the record of each joint kind.
int32_t spare_room(int kind)
{
    return kind == SPARE_LINE ? line_room : joint_room;
}
struct spare_records {
    byte_buffer *kept[SPARE_KINDS][32];
    int32_t count[SPARE_KINDS];
    bool watched; // the thread's spare_release is made
    bool closed;  // the thread is ending: nothing more is kept
};
thread_local spare_records spares;

// The bytes of a kept buffer, hidden with it.
void spare_show(byte_buffer *b, int kind)
{
    BUFFER_SHOW(b, sizeof *b);
    if (kind == SPARE_OWN)
        BUFFER_SHOW(b->data, BUFFER_MIN_CAPACITY);
    else
        BUFFER_SHOW(b + 1, spare_room(kind));
}

// Gives the kept buffers back when the thread ends.
struct spare_release {
    ~spare_release()
    {
        spares.closed = true;
        for (int kind = 0; kind < SPARE_KINDS; kind++) {
            while (spares.count[kind] > 0) {
                byte_buffer *b = spares.kept[kind][--spares.count[kind]];
                spare_show(b, kind);
                if (kind != SPARE_OWN) {
                    pool_free(kind == SPARE_LINE ? line_pool() : joint_pool(), b);
                } else {
                    free(b->data);
                    pool_free(record_pool(), b);
                }
            }
        }
    }
};
thread_local spare_release spare_releaser;

byte_buffer *spare_take(int kind)
{
    if (spares.count[kind] == 0) return nullptr;
    byte_buffer *b = spares.kept[kind][--spares.count[kind]];
    spare_show(b, kind);
    return b;
}

// True when the buffer (of the smallest size of its kind) is kept.
bool spare_keep(byte_buffer *b, int kind)
{
    if (spares.closed || spares.count[kind] == int32_t(std::size(spares.kept[kind]))) return false;
    if (!spares.watched) {
        spares.watched = true;
        (void) &spare_releaser; // made now, so that its end runs at the thread's end
    }
    if (kind == SPARE_OWN)
        BUFFER_HIDE(b->data, BUFFER_MIN_CAPACITY);
    else
        BUFFER_HIDE(b + 1, spare_room(kind));
    BUFFER_HIDE(b, sizeof *b);
    spares.kept[kind][spares.count[kind]++] = b;
    return true;
}

// The records each thread keeps at hand; a keeper that each thread makes
// when it first takes or keeps records gives them back when it ends.
constinit thread_local pool_cache records_at_hand = {};
struct record_keeper {
    bool made;
    ~record_keeper() { pool_cache_release(record_pool(), &records_at_hand); }
};
thread_local record_keeper records_kept;

// A block of the pool through this thread's cache of it; *made marks the
// thread's keeper of the cache as made, so that the cache goes back to the
// pool when the thread ends.
byte_buffer *cache_take(block_pool *pool, pool_cache &cache, bool *made)
{
    if (!cache.free && cache.run == cache.run_end) *made = true;
    return pool ? static_cast<byte_buffer *>(pool_cache_alloc(pool, &cache)) : nullptr;
}

void cache_give(block_pool *pool, pool_cache &cache, bool *made, byte_buffer *b)
{
    // A thread that only lets blocks go gives them back when it ends too.
    if (cache.count == 0) *made = true;
    pool_cache_free(pool, &cache, b);
}

byte_buffer *record_take()
{
    return cache_take(record_pool(), records_at_hand, &records_kept.made);
}

void record_give(byte_buffer *b)
{
    cache_give(record_pool(), records_at_hand, &records_kept.made, b);
}

// Short texts (most are) are made with their bytes right behind the record:
// blocks of a record and one cache line, or of a record and the smallest
// capacity, each from a pool of their own, at hand per thread as the records
// are. Fixed copies of longer content take a block of the allocator.
// b->joint tells which.
enum : int32_t { JOINT_NONE, JOINT_ALLOCATED, JOINT_POOLED, JOINT_LINE };

block_pool *joint_pool()
{
    static block_pool *pool = pool_create(int32_t(sizeof(byte_buffer)) + joint_room);
    return pool;
}

// Most texts of a program that keeps many are of this pool: past its first
// slab it grows a huge page at a time, so that filling it takes a page
// fault every huge page rather than every page.
block_pool *line_pool()
{
    static block_pool *pool = [] {
        block_pool *made = pool_create_aligned(line_size, line_size);
        pool_grow_to_huge(made);
        return made;
    }();
    return pool;
}

constinit thread_local pool_cache joints_at_hand = {};
constinit thread_local pool_cache lines_at_hand = {};
struct joint_keeper {
    bool made;
    ~joint_keeper()
    {
        pool_cache_release(joint_pool(), &joints_at_hand);
        pool_cache_release(line_pool(), &lines_at_hand);
    }
};
thread_local joint_keeper joints_kept;

void joint_give(byte_buffer *b)
{
    if (b->joint == JOINT_LINE) {
        if (!spare_keep(b, SPARE_LINE)) cache_give(line_pool(), lines_at_hand, &joints_kept.made, b);
    } else if (b->joint == JOINT_POOLED) {
        if (!spare_keep(b, SPARE_JOINT)) cache_give(joint_pool(), joints_at_hand, &joints_kept.made, b);
    } else {
        free(b);
    }
}

// Capacity for `needed` bytes by the growth rule, or -1 when the need cannot
// be held in an int32 capacity.
int32_t capacity_for(int32_t current, int64_t needed)
{
    if (needed > INT32_MAX) return -1;
    return buffer_grow_capacity(current, int32_t(needed));
}

// The bytes live right behind the record, in its block.
bool bytes_joint(const byte_buffer *b)
{
    return b->joint && b->data == reinterpret_cast<const uint8_t *>(b + 1);
}

// Frees the bytes' block unless it is the record's own.
void release_bytes(byte_buffer *b)
{
    if (!bytes_joint(b)) free(b->data);
}

// A record with room for `capacity` bytes right behind it, in one block,
// holding `length` of them; null when memory ran out.
byte_buffer *joint_new(int32_t capacity, int32_t length)
{
    byte_buffer *b;
    int32_t kind = JOINT_POOLED;
    if (capacity == line_room) {
        kind = JOINT_LINE;
        b = spare_take(SPARE_LINE);
        if (!b) b = cache_take(line_pool(), lines_at_hand, &joints_kept.made);
    } else if (capacity == joint_room) {
        b = spare_take(SPARE_JOINT);
        if (!b) b = cache_take(joint_pool(), joints_at_hand, &joints_kept.made);
    } else {
        kind = JOINT_ALLOCATED;
        b = static_cast<byte_buffer *>(malloc(sizeof(byte_buffer) + size_t(capacity)));
    }
    if (!b) return nullptr;
    b->data = reinterpret_cast<uint8_t *>(b + 1);
    b->length = length;
    b->capacity = capacity;
    b->refcount = 0;
    b->joint = kind;
    return b;
}

// The room of the smallest pooled joint block that holds n bytes and the
// terminator, or 0 when none does.
int32_t pooled_room(int64_t n)
{
    if (n + terminator_size <= line_room) return line_room;
    return n + terminator_size <= joint_room ? joint_room : 0;
}

// A new buffer holding n bytes (not yet written) and room for the
// terminator, of the smallest capacity: right behind its record when they
// fit there, else in a block of its own by the growth rule. Null when
// memory ran out or n cannot be held.
byte_buffer *sized_new(int64_t n)
{
    if (int32_t room = pooled_room(n)) return joint_new(room, int32_t(n));
    int32_t capacity = capacity_for(BUFFER_MIN_CAPACITY, n + terminator_size);
    return capacity < 0 ? nullptr : buffer_new_capacity(capacity, int32_t(n));
}

void write_terminator(byte_buffer *b)
{
    b->data[b->length] = 0;
    b->data[b->length + 1] = 0;
}

// Reallocates to `capacity`, keeping the content. When realloc fails a fresh
// block is tried so the content survives; false when both fail (the buffer is
// then unchanged).
bool reallocate(byte_buffer *b, int32_t capacity)
{
    // Bytes behind their record move to a block of their own.
    if (bytes_joint(b)) {
        auto *fresh = static_cast<uint8_t *>(malloc(size_t(capacity)));
        if (!fresh) return false;
        int64_t keep = int64_t(b->length) + terminator_size;
        if (keep > capacity) keep = capacity;
        memcpy(fresh, b->data, size_t(keep));
        b->data = fresh;
        b->capacity = capacity;
        return true;
    }
    if (auto *p = static_cast<uint8_t *>(realloc(b->data, size_t(capacity)))) {
        b->data = p;
        b->capacity = capacity;
        return true;
    }
    auto *fresh = static_cast<uint8_t *>(malloc(size_t(capacity)));
    if (!fresh) return false;
    int64_t keep = int64_t(b->length) + terminator_size;
    if (keep > b->capacity) keep = b->capacity;
    if (keep > capacity) keep = capacity;
    memcpy(fresh, b->data, size_t(keep));
    free(b->data);
    b->data = fresh;
    b->capacity = capacity;
    return true;
}

// Makes room for `needed` bytes by the growth rule; false when impossible.
bool ensure_room(byte_buffer *b, int64_t needed)
{
    if (needed <= b->capacity) return true;
    int32_t capacity = capacity_for(b->capacity, needed);
    return capacity >= 0 && reallocate(b, capacity);
}

// Offset of p inside b's block, or -1 when p points elsewhere (a caller may
// pass a buffer's own bytes, which a reallocation would move).
int64_t offset_in(const byte_buffer *b, const void *p)
{
    auto at = reinterpret_cast<uintptr_t>(p);
    auto start = reinterpret_cast<uintptr_t>(b->data);
    if (!b->data || at < start || at >= start + uintptr_t(b->capacity)) return -1;
    return int64_t(at - start);
}

int32_t clamp_count(const void *bytes, int32_t n)
{
    return (bytes && n > 0) ? n : 0;
}

// ---- packing ----

// Sizes of the output blocks the one-call compressors are given.
int64_t zlib_pack_size(int32_t length)
{
    return int64_t(double(length) * 1.001 + 12.0);
}
int64_t bzip2_pack_size(int32_t length)
{
    return int64_t(double(length) * 1.01 + 600.0);
}

int bzip2_block_size(uint32_t mode)
{
    return mode == PACK_BZIP2_1 ? 1 : mode == PACK_BZIP2_5 ? 5 : 9;
}

bool is_known_mode(uint32_t mode)
{
    return mode <= PACK_BZIP2_9;
}

void clear_mode(uint32_t *flags)
{
    *flags &= ~uint32_t(PACK_MODE_MASK);
}

// Output of a decompression: starts at `first` bytes and grows by doubling up
// to `limit`,
// always two bytes larger than what the library may fill (for the terminator).
struct unpack_output {
    uint8_t *data = nullptr;
    int64_t size = 0; // bytes the library may fill
    int64_t limit = 0;

    ~unpack_output() { free(data); }

    bool grow()
    {
        int64_t next = size * 2 < limit ? size * 2 : limit;
        if (next <= size) return false;
        auto *p = static_cast<uint8_t *>(realloc(data, size_t(next + terminator_size)));
        if (!p) return false;
        data = p;
        size = next;
        return true;
    }

    bool start(int64_t first, int64_t max)
    {
        limit = max;
        if (first > max) first = max;
        if (first < 1) first = 1;
        data = static_cast<uint8_t *>(malloc(size_t(first + terminator_size)));
        if (!data) return false;
        size = first;
        return true;
    }
};

// Inflates a zlib stream into out, growing it while the limit allows.
// Returns the unpacked size, or -1 on any error or when the output would not fit.
int64_t zlib_unpack(const byte_buffer *b, unpack_output &out)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return -1;
    z.next_in = b->data;
    z.avail_in = uInt(b->length);
    z.next_out = out.data;
    z.avail_out = uInt(out.size);
    int64_t result = -1;
    for (;;) {
        int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            result = int64_t(z.total_out);
            break;
        }
        bool full = z.avail_out == 0;
        if ((rc != Z_OK && rc != Z_BUF_ERROR) || !full) break; // damaged or truncated
        int64_t produced = int64_t(z.total_out);
        if (!out.grow()) break;
        z.next_out = out.data + produced;
        z.avail_out = uInt(out.size - produced);
    }
    inflateEnd(&z);
    return result;
}

int64_t bzip2_unpack(const byte_buffer *b, unpack_output &out)
{
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return -1;
    s.next_in = reinterpret_cast<char *>(b->data);
    s.avail_in = unsigned(b->length);
    s.next_out = reinterpret_cast<char *>(out.data);
    s.avail_out = unsigned(out.size);
    int64_t result = -1;
    for (;;) {
        int rc = BZ2_bzDecompress(&s);
        int64_t produced = (int64_t(s.total_out_hi32) << 32) | s.total_out_lo32;
        if (rc == BZ_STREAM_END) {
            result = produced;
            break;
        }
        // BZ_OK with room left means the input ended before the stream did.
        if (rc != BZ_OK || s.avail_out != 0) break;
        if (!out.grow()) break;
        s.next_out = reinterpret_cast<char *>(out.data + produced);
        s.avail_out = unsigned(out.size - produced);
    }
    BZ2_bzDecompressEnd(&s);
    return result;
}

// ---- cursor reading ----

// Checks that `size` bytes at the cursor lie inside the content; `slack`
// admits reading into the terminator.
void check_readable(const byte_buffer *b, const uint8_t *cursor, int64_t size, int64_t slack = 0)
{
    if (!b || !b->data || !cursor) throw stream_error("Read past EOF");
    auto at = reinterpret_cast<uintptr_t>(cursor);
    auto start = reinterpret_cast<uintptr_t>(b->data);
    if (at < start) throw stream_error("Read past EOF");
    uintptr_t offset = at - start;
    if (offset > uintptr_t(b->length) || int64_t(offset) + size > int64_t(b->length) + slack)
        throw stream_error("Read past EOF");
}

// Reads an unsigned big-endian value of `size` bytes and advances the cursor.
uint64_t read_be(const byte_buffer *b, const uint8_t *&cursor, int size)
{
    check_readable(b, cursor, size);
    uint64_t v = 0;
    for (int i = 0; i < size; i++) v = (v << 8) | cursor[i];
    cursor += size;
    return v;
}

float bits_to_real32(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// A real's integer part as x86's truncating conversion gives it: NaN and
// values out of the int32 range become INT32_MIN.
int32_t truncate_to_int32(double v)
{
    if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
    return int32_t(v);
}

} // namespace

// ---- making, freeing and sizing ----

byte_buffer *buffer_new()
{
    byte_buffer *b = buffer_new_capacity(BUFFER_MIN_CAPACITY, 0);
    if (b) write_terminator(b);
    return b;
}

byte_buffer *buffer_new_capacity(int32_t capacity, int32_t length)
{
    if (length < 0) length = 0;
    if (capacity < length) capacity = length; // the content must fit
    byte_buffer *b = capacity == BUFFER_MIN_CAPACITY ? spare_take(SPARE_OWN) : nullptr;
    if (!b) {
        b = record_take();
        if (!b) return nullptr;
        b->data = static_cast<uint8_t *>(malloc(capacity > 0 ? size_t(capacity) : 1));
        if (!b->data) {
            record_give(b);
            return nullptr;
        }
        b->joint = JOINT_NONE;
    }
    b->length = length;
    b->capacity = capacity;
    b->refcount = 0;
    return b;
}

byte_buffer *buffer_from_bytes(const void *bytes, int32_t n)
{
    n = clamp_count(bytes, n);
    byte_buffer *b = sized_new(n);
    if (!b) return nullptr;
    if (n > 0) memcpy(b->data, bytes, size_t(n));
    write_terminator(b);
    return b;
}

byte_buffer *buffer_new_joint(int32_t n)
{
    byte_buffer *b = sized_new(n > 0 ? n : 0);
    if (!b) return nullptr;
    b->length = 0;
    write_terminator(b);
    return b;
}

byte_buffer *buffer_clone(const byte_buffer *b)
{
    return buffer_from_bytes(b ? b->data : nullptr, b ? b->length : 0);
}

byte_buffer *buffer_joined(const byte_buffer *a, const byte_buffer *b)
{
    int32_t n = a ? a->length : 0, m = b ? b->length : 0;
    byte_buffer *joined = sized_new(int64_t(n) + m);
    if (!joined) return buffer_append_buffer(buffer_clone(a), b);
    if (n > 0) memcpy(joined->data, a->data, size_t(n));
    if (m > 0) memcpy(joined->data + n, b->data, size_t(m));
    write_terminator(joined);
    return joined;
}

byte_buffer *buffer_fixed_copy(const byte_buffer *b)
{
    int32_t n = b ? b->length : 0;
    if (n > INT32_MAX - int32_t(sizeof(byte_buffer)) - terminator_size) return nullptr;
    int32_t room = pooled_room(n);
    byte_buffer *copy = joint_new(room ? room : n + terminator_size, n);
    if (!copy) return nullptr;
    if (n > 0) memcpy(copy->data, b->data, size_t(n));
    write_terminator(copy);
    return copy;
}

void buffer_fixed_free(byte_buffer *b)
{
    buffer_free(b);
}

void buffer_free(byte_buffer *b)
{
    if (!b) return;
    if (b->joint) {
        release_bytes(b);
        joint_give(b);
        return;
    }
    if (b->capacity == BUFFER_MIN_CAPACITY && b->data && spare_keep(b, SPARE_OWN)) return;
    free(b->data);
    record_give(b);
}

int32_t buffer_grow_capacity(int32_t current, int32_t needed)
{
    int64_t capacity = current > BUFFER_MIN_CAPACITY ? current : BUFFER_MIN_CAPACITY;
    while (capacity < needed) capacity *= 2;
    // Doubling past the int32 range stops at its top, which still holds the need.
    return capacity > INT32_MAX ? INT32_MAX : int32_t(capacity);
}

void buffer_reserve(byte_buffer *b, int32_t capacity)
{
    if (b && capacity > b->capacity) reallocate(b, capacity);
}

void buffer_terminate(byte_buffer *b)
{
    if (b && ensure_room(b, int64_t(b->length) + terminator_size)) write_terminator(b);
}

// ---- changing the content ----

byte_buffer *buffer_set_bytes(byte_buffer *b, const void *bytes, int32_t n)
{
    if (!b) return b;
    n = clamp_count(bytes, n);
    int64_t needed = int64_t(n) + terminator_size;
    if (needed > b->capacity) {
        int32_t capacity = capacity_for(b->capacity, needed);
        if (capacity < 0) return b;
        // The old content is overwritten anyway, so a fresh block serves.
        auto *fresh = static_cast<uint8_t *>(malloc(size_t(capacity)));
        if (!fresh) return b;
        memcpy(fresh, bytes, size_t(n));
        release_bytes(b);
        b->data = fresh;
        b->capacity = capacity;
    } else if (n > 0) {
        memmove(b->data, bytes, size_t(n));
    }
    b->length = n;
    write_terminator(b);
    return b;
}

byte_buffer *buffer_assign(byte_buffer *b, const byte_buffer *other)
{
    if (!other) return buffer_clear(b);
    return buffer_set_bytes(b, other->data, other->length);
}

byte_buffer *buffer_append(byte_buffer *b, const void *bytes, int32_t n)
{
    // With room at the end nothing moves but the new bytes (which may be the
    // buffer's own: memmove takes the overlap); else as an insert at the end.
    n = clamp_count(bytes, n);
    if (!b || int64_t(b->length) + n + terminator_size > b->capacity)
        return buffer_insert(b, b ? b->length : 0, bytes, n);
    if (n > 0) memmove(b->data + b->length, bytes, size_t(n));
    b->length += n;
    write_terminator(b);
    return b;
}

byte_buffer *buffer_append_buffer(byte_buffer *b, const byte_buffer *other)
{
    return other ? buffer_append(b, other->data, other->length) : b;
}

byte_buffer *buffer_insert(byte_buffer *b, int32_t position, const void *bytes, int32_t n)
{
    if (!b) return b;
    n = clamp_count(bytes, n);
    if (position > b->length) position = b->length;
    if (position < 0) position = 0;
    // Bytes from this buffer's own block would move with the reallocation
    // and the tail, so they are copied first.
    std::vector<uint8_t> own;
    if (n > 0 && offset_in(b, bytes) >= 0) {
        own.assign(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + n);
        bytes = own.data();
    }
    if (!ensure_room(b, int64_t(b->length) + n + terminator_size)) return b;
    if (n > 0) {
        memmove(b->data + position + n, b->data + position, size_t(b->length - position));
        memcpy(b->data + position, bytes, size_t(n));
    }
    b->length += n;
    write_terminator(b);
    return b;
}

byte_buffer *buffer_clear(byte_buffer *b)
{
    if (!b) return b;
    b->length = 0;
    buffer_terminate(b);
    return b;
}

// ---- packing ----

byte_buffer *buffer_compress(byte_buffer *b, uint32_t *flags)
{
    if (!b || !flags) return b;
    uint32_t mode = *flags & PACK_MODE_MASK;
    if (mode == PACK_STORED) return b;
    if (!is_known_mode(mode)) {
        clear_mode(flags);
        return b;
    }
    int64_t size = mode == PACK_ZLIB ? zlib_pack_size(b->length) : bzip2_pack_size(b->length);
    if (size > INT32_MAX) size = INT32_MAX; // packing that pays fits in less than the length anyway
    auto *out = static_cast<uint8_t *>(malloc(size_t(size)));
    bool ok = out != nullptr;
    int64_t packed = 0;
    if (ok && mode == PACK_ZLIB) {
        uLongf out_len = uLongf(size);
        ok = compress2(out, &out_len, b->data, uLong(b->length), Z_DEFAULT_COMPRESSION) == Z_OK;
        packed = int64_t(out_len);
    } else if (ok) {
        unsigned out_len = unsigned(size);
        ok = BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out), &out_len,
                                      reinterpret_cast<char *>(b->data), unsigned(b->length),
                                      bzip2_block_size(mode), 0, 0) == BZ_OK;
        packed = int64_t(out_len);
    }
    if (!ok || packed >= b->length) {
        free(out);
        clear_mode(flags);
        return b;
    }
    release_bytes(b);
    b->data = out;
    b->capacity = int32_t(size);
    b->length = int32_t(packed);
    return b;
}

byte_buffer *buffer_decompress(byte_buffer *b, uint32_t *flags, int32_t expected_size)
{
    if (!b || !flags) return b;
    uint32_t mode = *flags & PACK_MODE_MASK;
    if (mode == PACK_STORED) return b;
    if (!is_known_mode(mode) || expected_size < 0) {
        clear_mode(flags);
        return b;
    }
    // With an expected size the output is exactly that large (content that
    // would not fit there is not what the caller stored); without one it
    // starts from a multiple of the packed size and grows.
    int64_t first, limit;
    if (expected_size > 0) {
        first = limit = expected_size;
    } else {
        first = mode == PACK_ZLIB ? int64_t(b->length) * 12 + 1024 : int64_t(b->length) * 8;
        limit = max_unpacked;
    }
    if (limit > INT32_MAX - terminator_size) limit = INT32_MAX - terminator_size;
    unpack_output out;
    int64_t size = -1;
    if (out.start(first, limit)) size = mode == PACK_ZLIB ? zlib_unpack(b, out) : bzip2_unpack(b, out);
    if (size < 0) {
        clear_mode(flags);
        return b;
    }
    release_bytes(b);
    b->data = out.data;
    out.data = nullptr;
    b->capacity = int32_t(out.size + terminator_size);
    b->length = int32_t(size);
    write_terminator(b);
    return b;
}

// ---- big-endian writers ----

byte_buffer *buffer_put_u8(byte_buffer *b, uint8_t v)
{
    return buffer_append(b, &v, 1);
}

byte_buffer *buffer_put_u16(byte_buffer *b, uint16_t v)
{
    uint8_t bytes[2] = {uint8_t(v >> 8), uint8_t(v)};
    return buffer_append(b, bytes, 2);
}

byte_buffer *buffer_put_u32(byte_buffer *b, uint32_t v)
{
    uint8_t bytes[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return buffer_append(b, bytes, 4);
}

byte_buffer *buffer_put_u64(byte_buffer *b, uint64_t v)
{
    buffer_put_u32(b, uint32_t(v >> 32));
    return buffer_put_u32(b, uint32_t(v));
}

byte_buffer *buffer_put_real32(byte_buffer *b, float v)
{
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    return buffer_put_u32(b, bits);
}

byte_buffer *buffer_put_string(byte_buffer *b, const wstring *s)
{
    int32_t count = s ? s->length / 2 : 0;
    buffer_put_u32(b, uint32_t(count));
    if (count == 0 || !b) return b;
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    const uint8_t *units = s->data; // little-endian: the low byte comes first
    for (int32_t i = 0; i < count; i++) bytes[size_t(i)] = units[2 * i];
    return buffer_append(b, bytes.data(), count);
}

// ---- cursor readers ----

void buffer_get_s8(const byte_buffer *b, const uint8_t *&cursor, int8_t &out)
{
    out = int8_t(read_be(b, cursor, 1));
}

void buffer_get_u8(const byte_buffer *b, const uint8_t *&cursor, uint8_t &out)
{
    check_readable(b, cursor, 1, 1);
    // The first terminator byte reads as 0 without being touched (packed
    // content has no terminator).
    out = cursor == b->data + b->length ? 0 : *cursor;
    cursor++;
}

void buffer_get_s16(const byte_buffer *b, const uint8_t *&cursor, int16_t &out)
{
    out = int16_t(read_be(b, cursor, 2));
}
void buffer_get_u16(const byte_buffer *b, const uint8_t *&cursor, uint16_t &out)
{
    out = uint16_t(read_be(b, cursor, 2));
}
void buffer_get_u32(const byte_buffer *b, const uint8_t *&cursor, uint32_t &out)
{
    out = uint32_t(read_be(b, cursor, 4));
}
void buffer_get_s64(const byte_buffer *b, const uint8_t *&cursor, int64_t &out)
{
    out = int64_t(read_be(b, cursor, 8));
}
void buffer_get_u64(const byte_buffer *b, const uint8_t *&cursor, uint64_t &out)
{
    out = read_be(b, cursor, 8);
}

void buffer_get_real32(const byte_buffer *b, const uint8_t *&cursor, float &out)
{
    out = bits_to_real32(uint32_t(read_be(b, cursor, 4)));
}

void buffer_get_real64(const byte_buffer *b, const uint8_t *&cursor, double &out)
{
    uint64_t bits = read_be(b, cursor, 8);
    memcpy(&out, &bits, sizeof out);
}

void buffer_get_string(const byte_buffer *b, const uint8_t *&cursor, wstring *out)
{
    check_readable(b, cursor, 4);
    uint32_t count = 0;
    for (int i = 0; i < 4; i++) count = (count << 8) | cursor[i];
    check_readable(b, cursor, 4 + int64_t(count));
    if (out) {
        if (count > uint32_t(INT32_MAX - terminator_size) / 2)
            throw stream_error("Read past EOF"); // cannot be held
        // Widened into a copy first: the target may be the buffer being read.
        std::vector<char16_t> units(cursor + 4, cursor + 4 + count);
        buffer_set_bytes(out, units.data(), int32_t(count * 2));
        if (out->length != int32_t(count * 2)) throw stream_error("Read past EOF");
    }
    cursor += 4 + count;
}

void buffer_get_color(const byte_buffer *b, const uint8_t *&cursor, uint32_t &out)
{
    check_readable(b, cursor, 16);
    uint32_t color = 0;
    for (int i = 0; i < 4; i++) {
        float channel = bits_to_real32(uint32_t(read_be(b, cursor, 4)));
        color = (color << 8) | (uint32_t(truncate_to_int32(double(channel) * 255.0)) & 0xFF);
    }
    out = color;
}

void buffer_step_back(const byte_buffer *b, const uint8_t *&cursor)
{
    if (!b || !cursor || reinterpret_cast<uintptr_t>(cursor) <= reinterpret_cast<uintptr_t>(b->data))
        throw stream_error("Read before BOF");
    cursor--;
}
