// EBML reader and writer. Positions are 64-bit; the reader refills its
// buffer with pread at absolute positions, so seeking only moves the base.
#include "formats/ebml.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// The first failure sticks: later ones leave s->error unchanged. Most read and write functions
// return at once when it is set, so a caller can run a whole sequence and check the error at the
// end.
static void ebml_fail(ebml_stream *s, int32_t error)
{
    if (s->error == EBML_OK) s->error = error;
}

static void ebml_fail_system(ebml_stream *s, int error)
{
    // Must run before ebml_fail, which sets s->error; after it this test would fail and the errno
    // value would be lost.
    if (s->error == EBML_OK) s->system_error = error;
    ebml_fail(s, EBML_ERROR_IO);
}

// Frees nothing, so buffers held by a stream already in use have to go through ebml_release first.
// Descriptor 0 is a valid one, hence the explicit -1 after the zeroing.
static void ebml_reset(ebml_stream *s)
{
    memset(s, 0, sizeof *s);
    s->fd = -1;
}

// ---- set-up ----

void ebml_reader_open_fd(ebml_stream *s, int32_t fd)
{
    ebml_reset(s);
    s->fd = fd;
}

// With take_ownership the block is released with free, so it has to come from malloc; otherwise it
// must outlive the stream. Null data or a length of zero or less acts as an empty document, whose
// first read ends with EBML_ERROR_END.
void ebml_reader_open_memory(ebml_stream *s, const uint8_t *data, int64_t length, bool take_ownership)
{
    ebml_reset(s);
    s->is_memory = true;
    s->owns_memory = take_ownership;
    s->memory = data;
    s->memory_length = data && length > 0 ? length : 0;
}

void ebml_writer_open(ebml_stream *s, int32_t fd)
{
    ebml_reset(s);
    s->fd = fd;
}

static void ebml_release(ebml_stream *s)
{
    free(s->read_block);
    if (s->owns_memory) free(const_cast<uint8_t *>(s->memory));
    // Level 0 is never filled, because both push and begin increment depth first. Levels opened by
    // the reader have a null body; a writer level still holds one if its element was never ended.
    for (int32_t i = 1; i <= EBML_MAX_DEPTH; i++) free(s->levels[i].body);
    free(s->doc_type);
    free(s->indent);
}

// The reader owns its descriptor and closes it here, while ebml_writer_close leaves the descriptor
// open for the caller.
void ebml_reader_close(ebml_stream *s)
{
    ebml_release(s);
    if (!s->is_memory && s->fd >= 0) close(s->fd);
    ebml_reset(s);
}

// Returns the first error of the whole writing session, saved before the reset wipes it. Elements
// still open are discarded, not written.
int32_t ebml_writer_close(ebml_stream *s)
{
    int32_t error = s->error;
    ebml_release(s);
    ebml_reset(s);
    return error;
}

void ebml_set_doc_type(ebml_stream *s, const char *doc_type)
{
    free(s->doc_type);
    s->doc_type = doc_type ? strdup(doc_type) : nullptr;
}

// ---- reading ----

int64_t ebml_reader_tell(const ebml_stream *s)
{
    // base is the stream position of buffer[0] and cursor the offset within the buffer, so the sum
    // holds even after a seek has emptied the buffer.
    return s->base + s->cursor;
}

int64_t ebml_reader_remaining(const ebml_stream *s)
{
    int64_t pos = ebml_reader_tell(s);
    int64_t end;
    if (s->is_memory) {
        end = s->memory_length;
    } else {
        struct stat st;
        // Without a regular file there is no known end, so the largest value is returned and size
        // checks against it do not reject anything.
        if (fstat(s->fd, &st) != 0 || !S_ISREG(st.st_mode)) return INT64_MAX;
        end = st.st_size;
    }
    return end > pos ? end - pos : 0;
}

// Starts a new buffer at the current position. The end of the data exactly
// there is the normal end (-2); a position past the end (after a skip over
// a body the data does not hold) is a short read (-1).
static bool ebml_refill(ebml_stream *s)
{
    int64_t pos = ebml_reader_tell(s);
    // The base moves before anything can fail, so ebml_reader_tell gives the same position whether
    // or not the refill succeeds.
    s->base = pos;
    s->cursor = 0;
    s->fill = 0;
    if (s->is_memory) {
        if (pos < s->memory_length) {
            s->buffer = s->memory + pos;
            // fill is 32-bit, so a memory document above INT32_MAX bytes is exposed one window at
            // a time; the next refill continues where the window ended.
            s->fill = int32_t(std::min<int64_t>(s->memory_length - pos, INT32_MAX));
            return true;
        }
        ebml_fail(s, pos == s->memory_length ? EBML_ERROR_END : EBML_ERROR_IO);
        return false;
    }
    if (!s->read_block) {
        s->read_block = static_cast<uint8_t *>(malloc(EBML_READ_BUFFER_SIZE));
        if (!s->read_block) {
            ebml_fail(s, EBML_ERROR_MEMORY);
            return false;
        }
    }
    s->buffer = s->read_block;
    ssize_t n;
    do {
        n = pread(s->fd, s->read_block, EBML_READ_BUFFER_SIZE, off_t(pos));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        ebml_fail_system(s, errno);
        return false;
    }
    if (n == 0) {
        struct stat st;
        bool past_end = fstat(s->fd, &st) == 0 && S_ISREG(st.st_mode) && pos > st.st_size;
        ebml_fail(s, past_end ? EBML_ERROR_IO : EBML_ERROR_END);
        return false;
    }
    s->fill = int32_t(n);
    return true;
}

static int ebml_read_byte(ebml_stream *s)
{
    if (s->error) return -1;
    if (s->cursor >= s->fill && !ebml_refill(s)) return -1;
    return s->buffer[s->cursor++];
}

// A byte inside a header or value: running out of data there is a cut-off
// element, not the end of the document.
static int ebml_read_inner_byte(ebml_stream *s)
{
    int c = ebml_read_byte(s);
    // Assigned directly because ebml_fail would keep the EBML_ERROR_END that is already set.
    if (c < 0 && s->error == EBML_ERROR_END) s->error = EBML_ERROR_IO;
    return c;
}

// All or nothing for the caller: returns count, or 0 with the error set, though the position may
// have moved by then. Buffered bytes are copied first and the rest goes straight to the
// destination. With 10 bytes buffered and count 100, 10 are copied, 90 are read directly, and base
// ends 90 past the old buffer position.
int64_t ebml_read_bytes(ebml_stream *s, void *destination, int64_t count)
{
    if (s->error) return 0;
    if (count < 0) {
        ebml_fail(s, EBML_ERROR_MALFORMED);
        return 0;
    }
    auto *out = static_cast<uint8_t *>(destination);
    int64_t take = std::min<int64_t>(s->fill - s->cursor, count);
    if (take > 0) {
        memcpy(out, s->buffer + s->cursor, size_t(take));
        s->cursor += int32_t(take);
    }
    int64_t rest = count - take;
    if (rest == 0) return count;
    int64_t pos = ebml_reader_tell(s);
    if (s->is_memory) {
        // Compared by subtraction so that pos + rest cannot overflow.
        if (pos > s->memory_length || rest > s->memory_length - pos) {
            ebml_fail(s, EBML_ERROR_IO);
            return 0;
        }
        memcpy(out + take, s->memory + pos, size_t(rest));
    } else {
        int64_t done = 0;
        while (done < rest) {
            size_t piece = size_t(std::min<int64_t>(rest - done, 1 << 30));
            ssize_t n = pread(s->fd, out + take + done, piece, off_t(pos + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A read of 0 bytes means the file ended early: an I/O error with system error 0.
                ebml_fail_system(s, n < 0 ? errno : 0);
                return 0;
            }
            done += n;
        }
    }
    // The buffer is dropped: the next read starts after the copied bytes.
    s->base = pos + rest;
    s->cursor = 0;
    s->fill = 0;
    return count;
}

void ebml_skip(ebml_stream *s, int64_t count)
{
    if (s->error) return;
    int64_t pos = ebml_reader_tell(s);
    if (count < 0 || count > INT64_MAX - pos) {
        ebml_fail(s, EBML_ERROR_MALFORMED);
        return;
    }
    // Within the buffer only the cursor moves. Beyond it the target is not checked against the end
    // of the data; the next refill finds that out.
    if (count <= s->fill - s->cursor) {
        s->cursor += int32_t(count);
        return;
    }
    s->base = pos + count;
    s->cursor = 0;
    s->fill = 0;
}

// Moves the position only: open levels stay as they are, and a stream in error ignores the call.
// Seeking to exactly base + fill keeps the buffer, and the next byte read refills it.
void ebml_reader_seek(ebml_stream *s, int64_t position)
{
    if (s->error) return;
    if (position < 0) {
        ebml_fail(s, EBML_ERROR_MALFORMED);
        return;
    }
    if (position >= s->base && position <= s->base + s->fill) {
        s->cursor = int32_t(position - s->base);
        return;
    }
    s->base = position;
    s->cursor = 0;
    s->fill = 0;
}

// The ID keeps its length-marker bits; a first byte below 0x10 is malformed.
static uint32_t ebml_read_id(ebml_stream *s)
{
    // Read with the plain byte reader so that running out of data between two elements stays
    // EBML_ERROR_END. The bytes after it use the inner reader, which turns that into an I/O error.
    int b = ebml_read_byte(s);
    if (b < 0) return 0;
    // The position of the highest set bit gives the length: 0x42 starts a two-byte ID such as
    // 0x4282, 0x1A a four-byte one such as 0x1A45DFA3.
    int length = b >= 0x80 ? 1 : b >= 0x40 ? 2 : b >= 0x20 ? 3 : b >= 0x10 ? 4 : 0;
    if (length == 0) {
        ebml_fail(s, EBML_ERROR_MALFORMED);
        return 0;
    }
    uint32_t id = uint32_t(b);
    for (int i = 1; i < length; i++) {
        int c = ebml_read_inner_byte(s);
        if (c < 0) return 0;
        id = (id << 8) | uint32_t(c);
    }
    return id;
}

static int64_t ebml_read_size(ebml_stream *s)
{
    int b = ebml_read_inner_byte(s);
    if (b < 0) return 0;
    if (b == 0) {
        ebml_fail(s, EBML_ERROR_MALFORMED);
        return 0;
    }
    // The leading zeros give the length and the mask removes the marker bit. For 0x40 0x02 the
    // length is 2, the mask 0x3F and the value 2. A first byte of 0x01 has no value bits, so
    // all_ones then depends on the seven bytes that follow.
    int length = std::countl_zero(uint8_t(b)) + 1;
    uint8_t mask = uint8_t(0xFF >> length);
    uint64_t value = uint64_t(b) & mask;
    bool all_ones = (uint8_t(b) & mask) == mask;
    for (int i = 1; i < length; i++) {
        int c = ebml_read_inner_byte(s);
        if (c < 0) return 0;
        value = (value << 8) | uint64_t(c);
        all_ones = all_ones && c == 0xFF;
    }
    if (all_ones) { // the unknown-size marker: not supported
        ebml_fail(s, EBML_ERROR_MALFORMED);
        return 0;
    }
    return int64_t(value);
}

// On success the position is at the first byte of the body, and the caller either pushes the
// element or consumes its body. Void elements are skipped; a CRC-32 element is entered instead, so
// its children appear to belong to the element around it.
int32_t ebml_read_element_header(ebml_stream *s, uint32_t *id, int64_t *size)
{
    for (;;) {
        // CRC-32 containers that ended here are left before the next header.
        while (s->depth > 0 && s->levels[s->depth].id == EBML_ID_CRC32 &&
               ebml_reader_tell(s) >= s->levels[s->depth].start + s->levels[s->depth].size)
            s->depth--;
        uint32_t element = ebml_read_id(s);
        if (s->error) return -1;
        int64_t body = ebml_read_size(s);
        if (s->error) return -1;
        // Every element lies inside the element that encloses it.
        if (s->depth > 0) {
            const ebml_level &parent = s->levels[s->depth];
            if (body > parent.start + parent.size - ebml_reader_tell(s)) {
                ebml_fail(s, EBML_ERROR_MALFORMED);
                return -1;
            }
        }
        if (element == EBML_ID_VOID) {
            ebml_skip(s, body);
            continue;
        }
        if (element == EBML_ID_CRC32) {
            ebml_push_element(s, element, body);
            if (s->error) return -1;
            continue;
        }
        *id = element;
        *size = body;
        return 0;
    }
}

void ebml_push_element(ebml_stream *s, uint32_t id, int64_t size)
{
    if (s->error) return;
    // The current position is taken as the start of the body, so the push has to come right after
    // the header, before any of the body is read.
    int64_t start = ebml_reader_tell(s);
    if (s->depth >= EBML_MAX_DEPTH || size < 0 || size > INT64_MAX - start) {
        ebml_fail(s, EBML_ERROR_MALFORMED);
        return;
    }
    if (s->depth > 0) {
        const ebml_level &parent = s->levels[s->depth];
        if (start + size > parent.start + parent.size) {
            ebml_fail(s, EBML_ERROR_MALFORMED);
            return;
        }
    }
    ebml_level &level = s->levels[++s->depth];
    level.id = id;
    level.start = start;
    level.size = size;
    level.capacity = 0;
    level.body = nullptr;
}

// Pops at most one element the caller pushed per call, dropping CRC-32 levels silently on the way.
// When a child and its parent end at the same byte, the first call closes the child and the second
// the parent, which suits nested parse loops. At depth 0 it returns false until the stream is in
// error.
bool ebml_pop_ended_elements(ebml_stream *s)
{
    // A stream in error ends every parse loop; the caller sees the error.
    if (s->error) return true;
    int64_t pos = ebml_reader_tell(s);
    while (s->depth > 0) {
        const ebml_level &level = s->levels[s->depth];
        if (pos < level.start + level.size) return false;
        uint32_t id = level.id;
        s->depth--;
        if (id != EBML_ID_CRC32) return true;
    }
    return false;
}

// Big-endian: the bytes 01 00 give 256. An empty body is a valid 0.
uint64_t ebml_read_uint(ebml_stream *s, int64_t count)
{
    if (s->error) return 0;
    if (count < 0 || count > 8) {
        ebml_fail(s, EBML_ERROR_MALFORMED);
        return 0;
    }
    uint64_t value = 0;
    for (int64_t i = 0; i < count; i++) {
        int c = ebml_read_inner_byte(s);
        if (c < 0) return 0;
        value = (value << 8) | uint64_t(c);
    }
    return value;
}

uint64_t ebml_read_uint_masked(ebml_stream *s, int64_t count)
{
    uint64_t value = ebml_read_uint(s, count);
    // A count of 8 is left out because shifting a 64-bit value by 64 is undefined.
    if (count >= 0 && count < 8) value &= (uint64_t(1) << (8 * count)) - 1;
    return value;
}

int64_t ebml_read_sint(ebml_stream *s, int64_t count)
{
    uint64_t value = ebml_read_uint(s, count);
    // A count of 0 has to leave here, since the sign shift below would be negative.
    if (s->error || count == 0) return 0;
    if (count < 8) {
        uint64_t sign = uint64_t(1) << (8 * count - 1);
        // Extends the sign: for the single byte 0xFE, sign is 0x80, the XOR gives 0x7E, and
        // subtracting 0x80 gives -2. Eight bytes already fill the type.
        value = (value ^ sign) - sign;
    }
    return int64_t(value);
}

char *ebml_read_string(ebml_stream *s, int64_t count)
{
    if (s->error) return nullptr;
    if (count < 0) {
        ebml_fail(s, EBML_ERROR_MALFORMED);
        return nullptr;
    }
    // Checked before allocating, so a damaged size cannot request a huge block. The second test
    // keeps count + 1 from wrapping.
    if (count > ebml_reader_remaining(s) || uint64_t(count) >= SIZE_MAX) {
        ebml_fail(s, EBML_ERROR_IO);
        return nullptr;
    }
    char *text = static_cast<char *>(malloc(size_t(count) + 1));
    if (!text) {
        ebml_fail(s, EBML_ERROR_MEMORY);
        return nullptr;
    }
    if (ebml_read_bytes(s, text, count) != count) {
        free(text);
        return nullptr;
    }
    text[count] = 0;
    return text;
}

// Two spaces per open level. The text belongs to the stream and is valid until the next call or
// until the stream is closed.
const char *ebml_indent(ebml_stream *s)
{
    free(s->indent);
    int32_t n = s->depth > 0 ? 2 * s->depth : 0;
    s->indent = static_cast<char *>(malloc(size_t(n) + 1));
    if (!s->indent) return "";
    memset(s->indent, ' ', size_t(n));
    s->indent[n] = 0;
    return s->indent;
}

// ---- writing ----

static void ebml_write_raw(ebml_stream *s, const void *data, int64_t n)
{
    if (s->error || n <= 0) return;
    const auto *bytes = static_cast<const uint8_t *>(data);
    // With no element open the bytes go to the descriptor; otherwise they are appended to the body
    // of the innermost open element.
    if (s->depth == 0) {
        int64_t done = 0;
        while (done < n) {
            ssize_t w = write(s->fd, bytes + done, size_t(std::min<int64_t>(n - done, 1 << 30)));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ebml_fail_system(s, w < 0 ? errno : ENOSPC);
                return;
            }
            done += w;
        }
        s->base += n;
        return;
    }
    ebml_level &level = s->levels[s->depth];
    if (n > EBML_MAX_SIZE - level.size) {
        ebml_fail(s, EBML_ERROR_MALFORMED);
        return;
    }
    int64_t needed = level.size + n;
    if (needed > level.capacity) {
        // Capacity doubles from 64, so 200 needed bytes reserve 256 and many small writes cause
        // few reallocations.
        int64_t capacity = level.capacity > 0 ? level.capacity : 64;
        while (capacity < needed) capacity *= 2;
        if (uint64_t(capacity) > SIZE_MAX) {
            ebml_fail(s, EBML_ERROR_MEMORY);
            return;
        }
        // level.body is replaced only on success; after a failure the old block stays in the level
        // and ebml_release frees it.
        auto *grown = static_cast<uint8_t *>(realloc(level.body, size_t(capacity)));
        if (!grown) {
            ebml_fail(s, EBML_ERROR_MEMORY);
            return;
        }
        level.body = grown;
        level.capacity = capacity;
    }
    memcpy(level.body + level.size, bytes, size_t(n));
    level.size = needed;
}

void ebml_write_be(ebml_stream *s, uint64_t value, int32_t n)
{
    if (n < 1 || n > 8) {
        ebml_fail(s, EBML_ERROR_MALFORMED);
        return;
    }
    uint8_t bytes[8];
    // Highest byte first: 0x1234 with n = 2 gives 12 34. Bytes of the value above n are dropped.
    for (int32_t i = 0; i < n; i++) bytes[i] = uint8_t(value >> (8 * (n - 1 - i)));
    ebml_write_raw(s, bytes, n);
}

int64_t ebml_begin_element(ebml_stream *s, uint32_t id)
{
    // Where the element's header will go: an offset in the output at depth 0, otherwise an offset
    // within the parent's body.
    int64_t position = s->depth == 0 ? s->base : s->levels[s->depth].size;
    if (s->depth >= EBML_MAX_DEPTH) {
        ebml_fail(s, EBML_ERROR_MALFORMED);
        // Counts begins that got no level, so their matching ebml_end_element calls do not close
        // an outer element instead.
        s->overflow++;
        return position;
    }
    ebml_level &level = s->levels[++s->depth];
    level.id = id;
    level.start = position;
    level.size = 0;
    level.capacity = 0;
    level.body = nullptr;
    return position;
}

void ebml_end_element(ebml_stream *s)
{
    if (s->overflow > 0) {
        s->overflow--;
        return;
    }
    if (s->depth == 0) return;
    // The size is known only now, which is why bodies are buffered. The level is copied and depth
    // lowered first, so the writes below land in the parent or, at depth 0, in the file. Clearing
    // the slot's body keeps ebml_release from freeing it a second time.
    ebml_level level = s->levels[s->depth];
    s->levels[s->depth].body = nullptr;
    s->depth--;
    ebml_write_id(s, level.id);
    ebml_write_size(s, level.size);
    ebml_write_raw(s, level.body, level.size);
    free(level.body);
}

void ebml_write_id(ebml_stream *s, uint32_t id)
{
    // The ID already contains its length marker, so its range gives the byte count. Values in the
    // gaps, such as 0x80 or 0x4000, are malformed.
    int32_t n = id >= 0x81 && id <= 0xFF               ? 1
                : id >= 0x4001 && id <= 0x7FFF         ? 2
                : id >= 0x200001 && id <= 0x3FFFFF     ? 3
                : id >= 0x10000001 && id <= 0x1FFFFFFF ? 4
                                                       : 0;
    if (n == 0) {
        ebml_fail(s, EBML_ERROR_MALFORMED);
        return;
    }
    ebml_write_be(s, id, n);
}

// n bytes carry 7 * n bits, and the all-ones pattern is kept for unknown sizes. So 126 fits in one
// byte while 127 takes two. Returns 0 when no length up to 8 fits.
int32_t ebml_size_length(int64_t size)
{
    if (size < 0) return 0;
    for (int32_t n = 1; n <= 8; n++)
        if (uint64_t(size) < (uint64_t(1) << (7 * n)) - 1) return n;
    return 0;
}

void ebml_write_size(ebml_stream *s, int64_t size)
{
    int32_t n = ebml_size_length(size);
    if (n == 0) {
        ebml_fail(s, EBML_ERROR_MALFORMED);
        return;
    }
    // Adds the marker bit above the value bits: size 5 becomes 0x85, size 127 becomes 0x407F.
    ebml_write_be(s, uint64_t(size) | (uint64_t(1) << (7 * n)), n);
}

// Writes size and value but not the ID, in as few bytes as possible: 300 becomes 82 01 2C. Zero
// gets an empty body, which ebml_read_uint reads back as 0.
void ebml_write_uint(ebml_stream *s, uint64_t value)
{
    int32_t n = 0;
    while (n < 8 && (value >> (8 * n)) != 0) n++;
    ebml_write_size(s, n);
    if (n > 0) ebml_write_be(s, value, n);
}

// Uses the smallest length whose signed range holds the value. 127 takes one byte, but 128 takes
// two (00 80), because a lone 0x80 would read back as -128.
void ebml_write_sint(ebml_stream *s, int64_t value)
{
    int32_t n = 0;
    if (value != 0) {
        n = 1;
        while (n < 8 && (value < -(int64_t(1) << (8 * n - 1)) || value >= (int64_t(1) << (8 * n - 1)))) n++;
    }
    ebml_write_size(s, n);
    if (n > 0) ebml_write_be(s, uint64_t(value), n);
}

// Takes four bytes whatever the value, so the encoded length does not depend on it.
void ebml_write_uint32(ebml_stream *s, uint32_t value)
{
    ebml_write_size(s, 4);
    ebml_write_be(s, value, 4);
}

void ebml_write_binary(ebml_stream *s, const void *data, int64_t length)
{
    if (length < 0) {
        ebml_fail(s, EBML_ERROR_MALFORMED);
        return;
    }
    ebml_write_size(s, length);
    ebml_write_raw(s, data, length);
}

// The terminating zero is not stored; ebml_read_string adds it back. Null is written as an empty
// string.
void ebml_write_string(ebml_stream *s, const char *text)
{
    ebml_write_binary(s, text, text ? int64_t(strlen(text)) : 0);
}

// --- fixed-size real32 records ---

static void ebml_read_reals(ebml_stream *s, int64_t size, float *out, int32_t n)
{
    if (s->error) return;
    // The size has to match exactly; on a mismatch or a short read, out is left untouched.
    if (size != int64_t(n) * 4) {
        ebml_fail(s, EBML_ERROR_MALFORMED);
        return;
    }
    // Room for four reals, the most the callers here ask for; a larger n needs a larger buffer.
    uint8_t bytes[16];
    if (ebml_read_bytes(s, bytes, size) != size) return;
    for (int32_t i = 0; i < n; i++) {
        // Assembled by shifts, so the result does not depend on the host's byte order: 3F 80 00 00
        // gives 1.0f.
        const uint32_t bits = uint32_t(bytes[4 * i]) << 24 | uint32_t(bytes[4 * i + 1]) << 16 |
                              uint32_t(bytes[4 * i + 2]) << 8 | bytes[4 * i + 3];
        out[i] = std::bit_cast<float>(bits);
    }
}

void ebml_read_vec3(ebml_stream *s, int64_t size, float out[3])
{
    ebml_read_reals(s, size, out, 3);
}

void ebml_read_quat(ebml_stream *s, int64_t size, float out[4])
{
    ebml_read_reals(s, size, out, 4);
}

// Writes the complete element, ID included, while the matching readers expect the header to have
// been read and take its size.
static void ebml_write_reals(ebml_stream *s, uint32_t id, const float *v, int32_t n)
{
    ebml_write_id(s, id);
    ebml_write_size(s, int64_t(n) * 4);
    for (int32_t i = 0; i < n; i++) ebml_write_be(s, std::bit_cast<uint32_t>(v[i]), 4);
}

void ebml_write_vec3(ebml_stream *s, uint32_t id, const float v[3])
{
    ebml_write_reals(s, id, v, 3);
}

void ebml_write_quat(ebml_stream *s, uint32_t id, const float q[4])
{
    ebml_write_reals(s, id, q, 4);
}
