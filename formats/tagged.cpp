// Reader of tagged containers.
#include "formats/tagged.h"

#include "engine/machine/atom.h"
#include "engine/library/datetime.h"
#include "engine/log.h"
#include "engine/machine/types.h"
#include "engine/library/resource_reader.h"
#include "engine/wstring.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// ---- tables ----

// Appends to an array that starts at 16 items and doubles.
template <typename T>
static bool jw_push(T *&items, int32_t &count, int32_t &capacity, const T &item)
{
    // Growth happens only when the array is full: the 17th item takes a capacity of 16 to 32.
    // Items are moved by realloc, so T must be trivially copyable. When realloc fails, the old
    // array, count and capacity stay valid and the item is not stored.
    if (count == capacity) {
        int32_t grown = capacity ? capacity * 2 : 16;
        auto *more = static_cast<T *>(realloc(items, sizeof(T) * size_t(grown)));
        if (!more) return false;
        items = more;
        capacity = grown;
    }
    items[count++] = item;
    return true;
}

// A linear search keeps each atom once, in order of first appearance, so the cost grows with the
// number of distinct strings.
void jw_add_string(jwex_container *c, int32_t atom)
{
    for (int32_t i = 0; i < c->string_count; i++)
        if (c->strings[i] == atom) return;
    jw_push(c->strings, c->string_count, c->string_capacity, atom);
}

void jw_add_property(jwex_container *c, const jwex_property *property)
{
    jw_push(c->properties, c->property_count, c->property_capacity, *property);
}

// Takes over chunk->data in both outcomes: the container holds it on success, and it is freed here
// when the array cannot grow. The caller must not free or use it afterwards.
void jw_add_chunk(jwex_container *c, const jwex_chunk *chunk)
{
    if (!jw_push(c->chunks, c->chunk_count, c->chunk_capacity, *chunk)) buffer_free(chunk->data);
}

// Also works on a half-parsed container, because jw_parse allocates it zeroed and each count
// covers only stored items.
void jw_free(jwex_container *c)
{
    if (!c) return;
    for (int32_t i = 0; i < c->chunk_count; i++) buffer_free(c->chunks[i].data);
    free(c->chunks);
    free(c->properties);
    free(c->strings);
    buffer_free(c->source);
    free(c);
}

// ---- blocks ----

static uint64_t jw_be(const uint8_t *p, int n)
{
    // Each step shifts the earlier bytes up, so 01 02 becomes 0x0102 (258). n may be at most 8,
    // and the caller must have checked that n bytes are there.
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | p[i];
    return v;
}

bool jw_read_chunk(const byte_buffer *source, const uint8_t *&cursor, byte_buffer *destination,
                   uint32_t *mode)
{
    if (!source || !destination || cursor < source->data) return false;
    // A cursor beyond the end gives a negative remainder, which the next test refuses as well.
    int64_t remaining = source->data + source->length - cursor;
    if (remaining < JWEX_BLOCK_HEAD_SIZE) return false;
    // The block head holds its length in bytes 0 to 7 and the packing mode in bytes 12 to 15.
    uint64_t length = jw_be(cursor, 8);
    uint32_t packing = uint32_t(jw_be(cursor + 12, 4));
    if (length < uint64_t(JWEX_BLOCK_HEAD_SIZE) || length > uint64_t(remaining) || packing > PACK_BZIP2_9)
        return false;
    // The stored length counts the head too: a length of 116 means 100 bytes of content.
    int32_t body = int32_t(length - JWEX_BLOCK_HEAD_SIZE);
    buffer_set_bytes(destination, cursor + JWEX_BLOCK_HEAD_SIZE, body);
    // Catches a copy that did not come out at full length before it is unpacked or used.
    if (destination->length != body) return false;
    if (packing != PACK_STORED) {
        uint32_t flags = packing;
        buffer_decompress(destination, &flags, 0);
        // Flags that come back as PACK_STORED are taken as a failed unpacking.
        if (flags == PACK_STORED) return false;
    }
    // The cursor moves only after every check has passed, and by the packed length, whatever the
    // unpacked size is.
    cursor += length;
    if (mode) *mode = packing;
    return true;
}

// ---- the container ----

// Reads of the header stop at the end of the source without an error.
static uint64_t jw_header_field(const byte_buffer *b, int32_t offset, int n)
{
    // With a 30-byte source, the 8-byte field at offset 24 would end at 32, so it reads as 0.
    return offset + n <= b->length ? jw_be(b->data + offset, n) : 0;
}

// Tests a count from the file against the bytes left before anything is sized by it, so a damaged
// count cannot cause a huge allocation. The product is formed in 64 bits and cannot overflow with
// the small sizes used here. The exception ends up in jw_parse.
static void jw_check_count(const byte_buffer *b, const uint8_t *cursor, uint32_t count,
                           int64_t least_bytes_each)
{
    if (int64_t(count) * least_bytes_each > b->data + b->length - cursor) throw stream_error("Read past EOF");
}

static uint32_t jw_string_atom(const std::vector<int32_t> &table, uint32_t index)
{
    return index < table.size() ? uint32_t(table[index]) : JWEX_NO_ATOM;
}

// A property value by its type: integers of 1, 2, 4 or 8 bytes (signed ones
// sign-extended), reals as their bits, a string as a 32-bit reference;
// other types carry no value.
static uint64_t jw_read_value(const byte_buffer *b, const uint8_t *&p, uint32_t type)
{
    static const uint8_t widths[] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 4};
    // A type beyond the table, or one of width 0, consumes no bytes, so the next property starts
    // right after the type field.
    int width = type < sizeof widths ? widths[type] : 0;
    if (width == 0) return 0;
    if (b->data + b->length - p < width) throw stream_error("Read past EOF");
    uint64_t value = jw_be(p, width);
    p += width;
    if (type >= TYPE_INT8 && type <= TYPE_INT32) {
        // Flipping the sign bit and subtracting it extends the sign: for one byte 0xFE, 0xFE ^
        // 0x80 is 0x7E, and minus 0x80 gives -2 in 64 bits.
        uint64_t sign = uint64_t(1) << (8 * width - 1);
        value = (value ^ sign) - sign;
    }
    return value;
}

static void jw_read_properties(jwex_container *c, const byte_buffer *b)
{
    const uint8_t *p = b->data;
    uint32_t count;
    buffer_get_u32(b, p, count);
    jw_check_count(b, p, count, 4);
    // The table keeps duplicates because properties refer to strings by index, while the
    // container's list holds distinct atoms. Atoms 5, 7, 5 stay three entries here and become two
    // there.
    std::vector<int32_t> table;
    table.reserve(count);
    std::unique_ptr<wstring, void (*)(wstring *)> text(wstring_new(), wstring_free);
    for (uint32_t i = 0; i < count; i++) {
        buffer_get_string(b, p, text.get());
        int32_t atom = atom_intern(text.get());
        table.push_back(atom);
        jw_add_string(c, atom);
    }
    buffer_get_u32(b, p, count);
    // 12 bytes are the key, name and type; the value may be absent, so it is not counted.
    jw_check_count(b, p, count, 12);
    for (uint32_t i = 0; i < count; i++) {
        jwex_property property = {};
        uint32_t name;
        buffer_get_u32(b, p, property.key);
        buffer_get_u32(b, p, name);
        buffer_get_u32(b, p, property.value_type);
        property.name = jw_string_atom(table, name);
        if (property.name != JWEX_NO_ATOM) jw_add_string(c, int32_t(property.name));
        property.value = jw_read_value(b, p, property.value_type);
        // The value read is an index into the string table; it is replaced by the atom, or by
        // JWEX_NO_ATOM when out of range.
        if (property.value_type == TYPE_STRING)
            property.value = jw_string_atom(table, uint32_t(property.value));
        jw_add_property(c, &property);
    }
}

// One row of the chunk table. It carries no offset, so the data blocks must be read in row order.
struct jw_record {
    uint32_t kind, id;
    uint64_t value_a, value_b;
};

static std::vector<jw_record> jw_read_chunk_table(const byte_buffer *b)
{
    const uint8_t *p = b->data;
    uint32_t count;
    buffer_get_u32(b, p, count);
    // A row is 40 bytes: two 32-bit fields and four 64-bit ones.
    jw_check_count(b, p, count, 40);
    std::vector<jw_record> records(count);
    for (jw_record &r : records) {
        uint64_t reserved;
        buffer_get_u32(b, p, r.kind);
        buffer_get_u32(b, p, r.id);
        // These two reads only move the cursor over 16 bytes that are not kept.
        buffer_get_u64(b, p, reserved);
        buffer_get_u64(b, p, reserved);
        buffer_get_u64(b, p, r.value_a);
        buffer_get_u64(b, p, r.value_b);
    }
    return records;
}

static bool jw_read_data_block(jwex_container *c, const uint8_t *&cursor, int32_t kind, uint32_t id,
                               uint64_t value_a, uint64_t value_b)
{
    // Until jw_add_chunk takes the buffer over, this function owns it and must free it on failure.
    jwex_chunk chunk = {kind, id, 0, value_a, value_b, buffer_new()};
    if (!chunk.data || !jw_read_chunk(c->source, cursor, chunk.data, &chunk.mode)) {
        buffer_free(chunk.data);
        return false;
    }
    // A positive kind is listed among the container's strings as an atom; the -1 of an older file
    // is not.
    if (kind > 0) jw_add_string(c, kind);
    jw_add_chunk(c, &chunk);
    return true;
}

// Parses the source, which the container takes over.
static jwex_container *jw_parse(byte_buffer *source, int64_t file_time)
{
    if (!source) return nullptr;
    auto *c = static_cast<jwex_container *>(calloc(1, sizeof(jwex_container)));
    if (!c) {
        buffer_free(source);
        return nullptr;
    }
    // From here on jw_free releases the source too, so the error paths below need no separate
    // call.
    c->source = source;
    const byte_buffer *src = c->source;
    if (src->length == 0) {
        c->version = JWEX_EMPTY_VERSION;
        return c;
    }
    if (src->length < 4) {
        jw_free(c);
        return nullptr;
    }
    c->magic = uint32_t(jw_header_field(src, 0, 4));
    c->version = uint32_t(jw_header_field(src, 4, 4));
    bool ok = true;
    try {
        if (c->magic == JWEX_MAGIC) {
            c->header_value_1 = jw_header_field(src, 24, 8);
            c->header_value_2 = jw_header_field(src, 32, 8);
            uint64_t has_properties = jw_header_field(src, 40, 8);
            // A source shorter than the header puts the cursor at its end, where the next block
            // read fails cleanly instead of pointing outside the data.
            const uint8_t *cursor =
                src->data + (src->length < JWEX_HEADER_SIZE ? src->length : JWEX_HEADER_SIZE);
            std::unique_ptr<byte_buffer, void (*)(byte_buffer *)> block(buffer_new(), buffer_free);
            uint32_t mode;
            if (has_properties) {
                ok = block && jw_read_chunk(src, cursor, block.get(), &mode);
                if (ok) jw_read_properties(c, block.get());
            }
            // The same buffer is reused, since the properties have already been copied into the
            // container.
            ok = ok && block && jw_read_chunk(src, cursor, block.get(), &mode);
            if (ok) {
                // The cursor runs on from block to block, so one bad block leaves the later ones
                // unlocatable and the whole container is given up.
                for (const jw_record &r : jw_read_chunk_table(block.get()))
                    if (!(ok = jw_read_data_block(c, cursor, int32_t(r.kind), r.id, r.value_a, r.value_b)))
                        break;
            }
        } else {
            // The block follows the first eight bytes. A source of 4 to 7 bytes has none and ends
            // as null.
            const uint8_t *cursor = src->data + (src->length < 8 ? src->length : 8);
            ok = jw_read_data_block(c, cursor, -1, 0, 0, uint64_t(file_time));
        }
    } catch (const stream_error &e) {
        log_printf("An exception occurred: %s\n", e.what());
        ok = false;
    }
    // Failed block reads and caught exceptions meet here, so a partly filled container is never
    // returned.
    if (!ok) {
        jw_free(c);
        return nullptr;
    }
    return c;
}

jwex_container *jw_open_buffer(const byte_buffer *source, int64_t file_time)
{
    // jw_parse takes over its source, so it gets a clone and the caller keeps its own buffer.
    return source ? jw_parse(buffer_clone(source), file_time) : nullptr;
}

jwex_container *jw_open(const char *name)
{
    if (!name) return nullptr;
    int64_t file_time = 0;
    byte_buffer *source = resource_read_new(to_utf16(name).c_str(), &file_time);
    return jw_parse(source, file_time);
}
