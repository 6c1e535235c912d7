/*
 * Builds tagged containers byte by byte, opens them and compares the result, or the failure, with
 * what the bytes say. Small helpers make big-endian numbers, counted strings, blocks and table
 * records, and the + operator joins them into whole documents. Most tests go through open_bytes,
 * while one goes through a real file and one reads single blocks with a cursor. The order of the
 * parts matters: header, property table if the header's marker is set, chunk table, then one data
 * block for each record.
 */
#include "formats/tagged.h"

#include "engine/machine/atom.h"
#include "engine/library/datetime.h"
#include "engine/machine/types.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// The left side is taken by value, so a chain of + leaves its operands unchanged.
bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes the low n bytes, highest first, so be(0x8000, 2) is 80 00. A count above 8 would shift a
// 64-bit value too far.
bytes be(uint64_t v, int n)
{
    bytes out;
    for (int i = n - 1; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

bytes text(const std::string &s)
{
    return bytes(s.begin(), s.end());
}
// A four-byte length comes before the characters and no terminator after them, so "width" takes
// nine bytes.
bytes str(const std::string &s)
{
    return be(s.size(), 4) + text(s);
}

// A block of the mode around the content, packed as the writer would.
bytes block(uint32_t mode, const bytes &content)
{
    bytes packed = content;
    if (mode != 0) {
        byte_buffer *b = buffer_from_bytes(content.data(), int32_t(content.size()));
        // The flags go in as the wanted mode and may come back changed, so the check below makes
        // sure the block really is packed in that mode.
        uint32_t flags = mode;
        buffer_compress(b, &flags);
        EXPECT_EQ(flags, mode) << "fixture content must shrink";
        packed.assign(b->data, b->data + b->length);
        buffer_free(b);
    }
    // The length counts the 16 bytes of the block header as well: a plain block of "raw" says 19.
    return be(16 + packed.size(), 8) + be(0, 4) + be(mode, 4) + packed;
}

// The marker decides what follows: 1 announces a property table before the chunk table, and 0
// means the chunk table comes at once.
bytes head(uint32_t version, uint64_t v1, uint64_t v2, uint64_t marker)
{
    return text("jwEX") + be(version, 4) + be(0, 8) + be(0, 4) + be(0, 4) + be(v1, 8) + be(v2, 8) +
           be(marker, 8) + be(0, 8);
}

// A record is 40 bytes, so a table with its count and one record is 44, the number used for the
// damaged blocks below.
bytes record(uint32_t kind, uint32_t id, uint64_t a, uint64_t b)
{
    return be(kind, 4) + be(id, 4) + be(0, 8) + be(0, 8) + be(a, 8) + be(b, 8);
}

std::string repeated(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

jwex_container *open_bytes(const bytes &b, int64_t file_time = 0)
{
    byte_buffer *buffer = buffer_from_bytes(b.data(), int32_t(b.size()));
    jwex_container *c = jw_open_buffer(buffer, file_time);
    // The source is freed before the container is looked at, so the container must hold copies and
    // no pointers into it.
    buffer_free(buffer);
    return c;
}

// The tests take a negative answer as a failed lookup.
int32_t atom_of(const char *s)
{
    wstring *w = wstring_from_utf8(s);
    int32_t a = atom_find(w);
    wstring_free(w);
    return a;
}

std::string data_of(const jwex_chunk &chunk)
{
    return std::string(chunk.data->data, chunk.data->data + chunk.data->length);
}

// What the debug channel receives while fn runs.
template <typename F>
std::string debug_output(F fn)
{
    // Text from before the call is sent out first, so that it does not end up in the capture.
    fflush(stderr);
    FILE *capture = tmpfile();
    int saved = dup(2);
    dup2(fileno(capture), 2);
    fn();
    // This flush must come before descriptor 2 is restored, or buffered output of fn would go to
    // the real channel.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // Both descriptors share one offset, so ftell on the capture gives the number of bytes written
    // through descriptor 2.
    std::string out(size_t(ftell(capture)), '\0');
    rewind(capture);
    out.resize(fread(out.data(), 1, out.size(), capture));
    fclose(capture);
    return out;
}

// The repetition lets each packing mode shrink the text, as block demands.
const std::string long_text = repeated("tagged container block ", 40);

bytes property_table()
{
    // Three strings come first, then 13 properties of key, name index, type and a value as wide as
    // the type. Key 11 has name 1 and value 1, both of which lead to "Title Text". Key 12 uses 9
    // and 7, though only 0 to 2 exist.
    return be(3, 4) + str("width") + str("Title Text") + str("unused") + be(13, 4) + be(1, 4) + be(0, 4) +
           be(TYPE_INT8, 4) + be(0xFE, 1) + be(2, 4) + be(0, 4) + be(TYPE_INT16, 4) + be(0x8000, 2) +
           be(3, 4) + be(0, 4) + be(TYPE_INT32, 4) + be(0xFFFFFFFF, 4) + be(4, 4) + be(0, 4) +
           be(TYPE_INT64, 4) + be(0x0102030405060708ull, 8) + be(5, 4) + be(0, 4) + be(TYPE_UINT8, 4) +
           be(0xFE, 1) + be(6, 4) + be(0, 4) + be(TYPE_UINT16, 4) + be(0x8000, 2) + be(7, 4) + be(0, 4) +
           be(TYPE_UINT32, 4) + be(0xFFFFFFFF, 4) + be(8, 4) + be(0, 4) + be(TYPE_UINT64, 4) +
           be(0xFFFFFFFFFFFFFFFFull, 8) + be(9, 4) + be(0, 4) + be(TYPE_REAL32, 4) +
           be(std::bit_cast<uint32_t>(1.5f), 4) + be(10, 4) + be(0, 4) + be(TYPE_REAL64, 4) +
           be(std::bit_cast<uint64_t>(-2.25), 8) + be(11, 4) + be(1, 4) + be(TYPE_STRING, 4) + be(1, 4) +
           be(12, 4) + be(9, 4) + be(TYPE_STRING, 4) + be(7, 4) + // references outside the table
           be(13, 4) + be(0, 4) + be(TYPE_OBJECT, 4);             // a type without value
}

bytes full_container()
{
    // The data blocks below belong to these records by order alone. The modes stand in the blocks
    // and not in the records.
    bytes chunk_table = be(3, 4) + record(0, 10, 100, 200) + record(40, 11, 101, 201) + record(0, 12, 0, 0);
    return head(0x20001, 7, 8, 1) + block(1, property_table()) + block(0, chunk_table) +
           block(0, text("raw")) + block(1, text(long_text)) + block(4, text(long_text + "!"));
}

} // namespace

TEST(tagged, a_container_with_properties_and_chunks_of_every_packing)
{
    jwex_container *c = open_bytes(full_container());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->magic, JWEX_MAGIC);
    EXPECT_EQ(c->version, 0x20001u);
    EXPECT_EQ(c->header_value_1, 7u);
    EXPECT_EQ(c->header_value_2, 8u);

    int32_t width = atom_of("width"), title = atom_of("Title Text"), unused = atom_of("unused");
    ASSERT_GE(width, 0);
    ASSERT_GE(title, 0);
    ASSERT_GE(unused, 0);
    // Each string once, then the kind of the chunk above 0.
    EXPECT_EQ(std::vector<int32_t>(c->strings, c->strings + c->string_count),
              (std::vector<int32_t>{width, title, unused, 40}));

    // Values are kept in 64 bits. Signed types are extended, so the byte FE becomes -2 as INT8 but
    // stays 0xFE as UINT8. Reals keep their bit pattern, and strings hold the atom and not the
    // table index.
    struct row {
        uint32_t key, name, type;
        uint64_t value;
    } rows[] = {
        {1, uint32_t(width), TYPE_INT8, uint64_t(-2)},
        {2, uint32_t(width), TYPE_INT16, uint64_t(-32768)},
        {3, uint32_t(width), TYPE_INT32, uint64_t(-1)},
        {4, uint32_t(width), TYPE_INT64, 0x0102030405060708ull},
        {5, uint32_t(width), TYPE_UINT8, 0xFE},
        {6, uint32_t(width), TYPE_UINT16, 0x8000},
        {7, uint32_t(width), TYPE_UINT32, 0xFFFFFFFF},
        {8, uint32_t(width), TYPE_UINT64, 0xFFFFFFFFFFFFFFFFull},
        {9, uint32_t(width), TYPE_REAL32, std::bit_cast<uint32_t>(1.5f)},
        {10, uint32_t(width), TYPE_REAL64, std::bit_cast<uint64_t>(-2.25)},
        {11, uint32_t(title), TYPE_STRING, uint64_t(title)},
        {12, JWEX_NO_ATOM, TYPE_STRING, JWEX_NO_ATOM},
        {13, uint32_t(width), TYPE_OBJECT, 0},
    };
    ASSERT_EQ(c->property_count, 13);
    for (int i = 0; i < 13; i++) {
        const jwex_property &p = c->properties[i];
        EXPECT_EQ(p.key, rows[i].key);
        EXPECT_EQ(p.name, rows[i].name) << p.key;
        EXPECT_EQ(p.value_type, rows[i].type) << p.key;
        EXPECT_EQ(p.value, rows[i].value) << p.key;
    }

    ASSERT_EQ(c->chunk_count, 3);
    EXPECT_EQ(c->chunks[0].kind, 0);
    EXPECT_EQ(c->chunks[0].id, 10u);
    EXPECT_EQ(c->chunks[0].mode, 0u);
    EXPECT_EQ(c->chunks[0].value_a, 100u);
    EXPECT_EQ(c->chunks[0].value_b, 200u);
    EXPECT_EQ(data_of(c->chunks[0]), "raw");
    EXPECT_EQ(c->chunks[1].kind, 40);
    EXPECT_EQ(c->chunks[1].mode, 1u);
    EXPECT_EQ(data_of(c->chunks[1]), long_text);
    EXPECT_EQ(c->chunks[2].mode, 4u);
    EXPECT_EQ(data_of(c->chunks[2]), long_text + "!");
    jw_free(c);
}

TEST(tagged, without_the_property_marker_the_chunk_table_follows_the_header)
{
    // The count is 1, so the 400 zero bytes after the record are ignored. They are there to make
    // the small table shrink when packed.
    bytes doc =
        head(1, 0, 0, 0) + block(2, be(1, 4) + record(5, 6, 7, 8) + bytes(400, 0)) + block(0, text("x"));
    jwex_container *c = open_bytes(doc);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->property_count, 0);
    ASSERT_EQ(c->chunk_count, 1);
    EXPECT_EQ(c->chunks[0].id, 6u);
    EXPECT_EQ(data_of(c->chunks[0]), "x");
    jw_free(c);
}

TEST(tagged, the_old_form_holds_one_block_with_the_file_time)
{
    // This form has no tables: the block follows the four letters and the version directly.
    bytes doc = text("jwiZ") + be(3, 4) + block(3, text(long_text));
    // The time is above the 32-bit range, so a narrowed copy would not match in value_b.
    jwex_container *c = open_bytes(doc, 63900000000);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->magic, 0x6A77695Au);
    EXPECT_EQ(c->version, 3u);
    ASSERT_EQ(c->chunk_count, 1);
    // With no record to take them from, the kind is -1 and the id and value_a are 0.
    EXPECT_EQ(c->chunks[0].kind, -1);
    EXPECT_EQ(c->chunks[0].id, 0u);
    EXPECT_EQ(c->chunks[0].mode, 3u);
    EXPECT_EQ(c->chunks[0].value_a, 0u);
    EXPECT_EQ(c->chunks[0].value_b, 63900000000u);
    EXPECT_EQ(data_of(c->chunks[0]), long_text);
    EXPECT_EQ(c->string_count, 0);
    jw_free(c);
}

TEST(tagged, files_through_the_default_loader)
{
    // mkstemp writes the final name into this array, so it cannot be a string constant.
    char path[] = "/tmp/tagged_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    bytes doc = text("jwi ") + be(1, 4) + block(0, text("pixels"));
    ASSERT_EQ(write(fd, doc.data(), doc.size()), ssize_t(doc.size()));
    close(fd);
    // The time is read back from the file system after the last write, because it must match what
    // the loader sees.
    struct stat st;
    stat(path, &st);
    jwex_container *c = jw_open(path);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->chunk_count, 1);
    EXPECT_EQ(int64_t(c->chunks[0].value_b), time64_to_datetime(st.st_mtime));
    EXPECT_EQ(data_of(c->chunks[0]), "pixels");
    jw_free(c);

    // An empty file is no failure: it gives a container without chunks and with a version of its
    // own.
    ASSERT_EQ(truncate(path, 0), 0);
    c = jw_open(path);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->version, JWEX_EMPTY_VERSION);
    EXPECT_EQ(c->chunk_count, 0);
    jw_free(c);
    // The file is empty by now, so this makes it longer, with three zero bytes. That is too short
    // even for the four letters at the start.
    ASSERT_EQ(truncate(path, 3), 0);
    EXPECT_EQ(jw_open(path), nullptr);
    unlink(path);
    EXPECT_EQ(jw_open(path), nullptr);
}

TEST(tagged, cut_or_damaged_blocks_answer_null)
{
    bytes full = full_container();
    // The loop starts at 1 because an empty source is a case of its own, and stops before the full
    // length, which does open.
    for (size_t n = 1; n < full.size(); n++)
        EXPECT_EQ(open_bytes(bytes(full.begin(), full.begin() + long(n))), nullptr) << n;

    bytes table = be(1, 4) + record(0, 1, 0, 0);
    bytes data = block(0, text("d"));
    // Each row breaks one thing. A length of 15 is less than the block's own header, 16 + 44 + 1
    // asks for one byte more than is there, and the largest 64-bit length would wrap around if it
    // were added to a position.
    struct row {
        const char *what;
        bytes doc;
    } rows[] = {
        {"header only", head(1, 0, 0, 0)},
        {"short header", text("jwEX") + be(1, 4)},
        {"block length 0", head(1, 0, 0, 0) + be(0, 8) + be(0, 4) + be(0, 4) + table + data},
        {"block length 15", head(1, 0, 0, 0) + be(15, 8) + be(0, 4) + be(0, 4) + table + data},
        {"block past the source", head(1, 0, 0, 0) + be(16 + 44 + 1, 8) + be(0, 4) + be(0, 4) + table},
        {"huge block length", head(1, 0, 0, 0) + be(~0ull, 8) + be(0, 4) + be(0, 4) + table + data},
        {"unknown mode", head(1, 0, 0, 0) + be(16 + 44, 8) + be(0, 4) + be(7, 4) + table + data},
        {"not zlib", head(1, 0, 0, 0) + be(16 + 44, 8) + be(0, 4) + be(1, 4) + table + data},
        {"missing data block", head(1, 0, 0, 0) + block(0, table)},
        {"old form without block", text("jwi ") + be(1, 4)},
    };
    for (const row &r : rows) EXPECT_EQ(open_bytes(r.doc), nullptr) << r.what;
}

TEST(tagged, tables_shorter_than_their_counts_are_logged_and_answer_null)
{
    // Here the blocks are whole and the tables inside them are too short. Where a second block
    // follows, it is a valid chunk table with no records, so the property table alone causes the
    // failure.
    struct row {
        const char *what;
        bytes doc;
    } rows[] = {
        {"string count", head(1, 0, 0, 1) + block(0, be(5, 4) + str("one")) + block(0, be(0, 4))},
        {"string length",
         head(1, 0, 0, 1) + block(0, be(1, 4) + be(100, 4) + text("abc")) + block(0, be(0, 4))},
        {"property value",
         head(1, 0, 0, 1) +
             block(0, be(0, 4) + be(1, 4) + be(1, 4) + be(0, 4) + be(TYPE_INT64, 4) + be(1, 4)) +
             block(0, be(0, 4))},
        {"chunk count", head(1, 0, 0, 0) + block(0, be(2, 4) + record(0, 1, 0, 0))},
        {"empty table", head(1, 0, 0, 0) + block(0, bytes{})},
    };
    for (const row &r : rows) {
        // The start value is not null, so the check for null proves that the call returned it.
        jwex_container *c = reinterpret_cast<jwex_container *>(1);
        std::string log = debug_output([&] { c = open_bytes(r.doc); });
        EXPECT_EQ(c, nullptr) << r.what;
        // The whole output is compared, so one message is expected and nothing beside it.
        EXPECT_EQ(log, "An exception occurred: Read past EOF\n") << r.what;
    }
}

TEST(tagged, read_chunk_moves_past_one_block_or_stays)
{
    // The three bytes at the end are fewer than the 16 of a block header.
    bytes doc = block(0, text("ab")) + block(1, text(long_text)) + bytes{1, 2, 3};
    byte_buffer *source = buffer_from_bytes(doc.data(), int32_t(doc.size()));
    byte_buffer *out = buffer_new();
    const uint8_t *cursor = source->data;
    uint32_t mode = 99;
    ASSERT_TRUE(jw_read_chunk(source, cursor, out, &mode));
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(std::string(out->data, out->data + out->length), "ab");
    // The cursor moves by the full length of the block, 16 for the header and 2 for the text.
    EXPECT_EQ(cursor, source->data + 18);
    ASSERT_TRUE(jw_read_chunk(source, cursor, out, &mode));
    EXPECT_EQ(mode, 1u);
    // The same buffer is used again, and it must hold the new content alone, without the "ab" from
    // before.
    EXPECT_EQ(std::string(out->data, out->data + out->length), long_text);
    const uint8_t *before = cursor;
    EXPECT_FALSE(jw_read_chunk(source, cursor, out, &mode));
    EXPECT_EQ(cursor, before);
    buffer_free(out);
    buffer_free(source);
}
