/*
 * Checks the EBML stream functions from both sides: values written must give exact bytes, and
 * given bytes must read back as exact values, positions and error codes. Writer tests hand a
 * callback to written_by, which runs it on a temporary file and returns the file's content
 * together with the error from closing. Reader tests wrap a byte list in reader, and many repeat
 * their checks over memory and over a file descriptor. An error stays in its stream once set, so
 * cases that provoke different errors use separate streams. Nested data is read as header, push,
 * then children until the pop call reports the end.
 */
#include "formats/ebml.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// Runs the writer over a temporary file and returns what reached it.
bytes written_by(const std::function<void(ebml_stream *)> &write, int32_t *error = nullptr)
{
    // The writer works on the descriptor beneath f, so the FILE buffer plays no part until the
    // bytes are read back.
    FILE *f = tmpfile();
    ebml_stream s;
    ebml_writer_open(&s, fileno(f));
    write(&s);
    // Closing comes before the length is taken, so that bytes still held by the stream are in the
    // file. It leaves the descriptor open, since the reads below still use it, and its return
    // value is the error that the tests check.
    int32_t e = ebml_writer_close(&s);
    if (error) *error = e;
    // Nothing was written through f itself, so ftell reports the offset of the descriptor, which
    // is the number of bytes the writer put there.
    bytes out(size_t(ftell(f)));
    rewind(f);
    size_t n = fread(out.data(), 1, out.size(), f);
    out.resize(n);
    fclose(f);
    return out;
}

// A reader over the bytes, as a memory stream or over a file descriptor.
struct reader {
    ebml_stream s;
    FILE *file = nullptr;
    reader(const bytes &content, bool over_file)
    {
        if (over_file) {
            file = tmpfile();
            // An empty vector may give a null data pointer, which must not be passed to fwrite or
            // memcpy even for zero bytes, hence the check in both branches.
            if (!content.empty()) fwrite(content.data(), 1, content.size(), file);
            // The flush moves the bytes to the file, where a reader on the descriptor can see
            // them. It also leaves the shared offset at the end of the content, so these tests
            // rely on the reader to start at the beginning by itself.
            fflush(file);
            // Closing the stream closes the descriptor it was given. It therefore gets a
            // duplicate, and fclose can still close the original.
            ebml_reader_open_fd(&s, dup(fileno(file)));
        } else {
            // The extra byte keeps the request above zero, so empty content still gets a real
            // block. The final true below hands the block to the stream, which is why the
            // destructor does not free it.
            auto *copy = static_cast<uint8_t *>(malloc(content.size() + 1));
            if (!content.empty()) memcpy(copy, content.data(), content.size());
            ebml_reader_open_memory(&s, copy, int64_t(content.size()), true);
        }
    }
    ~reader()
    {
        ebml_reader_close(&s);
        if (file) fclose(file);
    }
};

// Values for over_file, so a loop over them runs each case from memory first and then from a file.
const bool stream_kinds[] = {false, true};

} // namespace

// ---- writing: values and their exact bytes ----

TEST(ebml_write, values_as_exact_bytes)
{
    // Each value is a size field followed by its bytes, and one-byte sizes are 0x80 plus the
    // length. Integers take the fewest bytes that keep their value: 128 as signed needs 00 80,
    // because a lone 80 would read as -128. Sizes avoid the pattern with all value bits set, which
    // marks an unknown size: 126 fits in FE, but 127 would become FF and so moves to 40 7F. In the
    // same way 16382 is 7F FE and 16383 takes three bytes.
    struct row {
        const char *what;
        std::function<void(ebml_stream *)> write;
        bytes expected;
    } rows[] = {
        {"uint 0", [](ebml_stream *s) { ebml_write_uint(s, 0); }, {0x80}},
        {"uint 1", [](ebml_stream *s) { ebml_write_uint(s, 1); }, {0x81, 0x01}},
        {"uint 255", [](ebml_stream *s) { ebml_write_uint(s, 255); }, {0x81, 0xFF}},
        {"uint 256", [](ebml_stream *s) { ebml_write_uint(s, 256); }, {0x82, 0x01, 0x00}},
        {"uint 0x10000", [](ebml_stream *s) { ebml_write_uint(s, 0x10000); }, {0x83, 0x01, 0x00, 0x00}},
        {"uint max",
         [](ebml_stream *s) { ebml_write_uint(s, UINT64_MAX); },
         {0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"sint 0", [](ebml_stream *s) { ebml_write_sint(s, 0); }, {0x80}},
        {"sint -1", [](ebml_stream *s) { ebml_write_sint(s, -1); }, {0x81, 0xFF}},
        {"sint 127", [](ebml_stream *s) { ebml_write_sint(s, 127); }, {0x81, 0x7F}},
        {"sint 128", [](ebml_stream *s) { ebml_write_sint(s, 128); }, {0x82, 0x00, 0x80}},
        {"sint -128", [](ebml_stream *s) { ebml_write_sint(s, -128); }, {0x81, 0x80}},
        {"sint -129", [](ebml_stream *s) { ebml_write_sint(s, -129); }, {0x82, 0xFF, 0x7F}},
        {"sint -32768", [](ebml_stream *s) { ebml_write_sint(s, -32768); }, {0x82, 0x80, 0x00}},
        {"sint 32768", [](ebml_stream *s) { ebml_write_sint(s, 32768); }, {0x83, 0x00, 0x80, 0x00}},
        {"sint min",
         [](ebml_stream *s) { ebml_write_sint(s, INT64_MIN); },
         {0x88, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"size 0", [](ebml_stream *s) { ebml_write_size(s, 0); }, {0x80}},
        {"size 126", [](ebml_stream *s) { ebml_write_size(s, 126); }, {0xFE}},
        {"size 127", [](ebml_stream *s) { ebml_write_size(s, 127); }, {0x40, 0x7F}},
        {"size 16382", [](ebml_stream *s) { ebml_write_size(s, 16382); }, {0x7F, 0xFE}},
        {"size 16383", [](ebml_stream *s) { ebml_write_size(s, 16383); }, {0x20, 0x3F, 0xFF}},
        {"size max",
         [](ebml_stream *s) { ebml_write_size(s, EBML_MAX_SIZE); },
         {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"real32 1.5",
         [](ebml_stream *s) { ebml_write_uint32(s, std::bit_cast<uint32_t>(1.5f)); },
         {0x84, 0x3F, 0xC0, 0x00, 0x00}},
        {"string",
         [](ebml_stream *s) { ebml_write_string(s, "tesmor"); },
         {0x86, 't', 'e', 's', 'm', 'o', 'r'}},
        {"null string", [](ebml_stream *s) { ebml_write_string(s, nullptr); }, {0x80}},
        {"binary", [](ebml_stream *s) { ebml_write_binary(s, "\x00\x01", 2); }, {0x82, 0x00, 0x01}},
        {"be 3", [](ebml_stream *s) { ebml_write_be(s, 0x11223344, 3); }, {0x22, 0x33, 0x44}},
        {"id 0x81", [](ebml_stream *s) { ebml_write_id(s, 0x81); }, {0x81}},
        {"id 0xFF", [](ebml_stream *s) { ebml_write_id(s, 0xFF); }, {0xFF}},
        {"id 0x4001", [](ebml_stream *s) { ebml_write_id(s, 0x4001); }, {0x40, 0x01}},
        {"id 0x7FFF", [](ebml_stream *s) { ebml_write_id(s, 0x7FFF); }, {0x7F, 0xFF}},
        {"id 0x200001", [](ebml_stream *s) { ebml_write_id(s, 0x200001); }, {0x20, 0x00, 0x01}},
        {"id 0x3FFFFF", [](ebml_stream *s) { ebml_write_id(s, 0x3FFFFF); }, {0x3F, 0xFF, 0xFF}},
        {"id 0x10000001", [](ebml_stream *s) { ebml_write_id(s, 0x10000001); }, {0x10, 0x00, 0x00, 0x01}},
        {"id 0x1A45DFA3", [](ebml_stream *s) { ebml_write_id(s, 0x1A45DFA3); }, {0x1A, 0x45, 0xDF, 0xA3}},
        {"nested",
         [](ebml_stream *s) {
             // The bytes follow from the inside out. The body of A0 is 81 81 07, three bytes, so
             // its size is 83. The outer body is five bytes for the string element plus five for
             // A0, ten in all, so its size is 8A.
             ebml_begin_element(s, 0x1A45DFA3);
             ebml_write_id(s, 0x4282);
             ebml_write_string(s, "ab");
             ebml_begin_element(s, 0xA0);
             ebml_write_id(s, 0x81);
             ebml_write_uint(s, 7);
             ebml_end_element(s);
             ebml_end_element(s);
         },
         {0x1A, 0x45, 0xDF, 0xA3, 0x8A, 0x42, 0x82, 0x82, 'a', 'b', 0xA0, 0x83, 0x81, 0x81, 0x07}},
        {"empty element",
         [](ebml_stream *s) {
             // An element without a body still gets a size field, the single byte 80.
             ebml_begin_element(s, 0x612D);
             ebml_end_element(s);
         },
         {0x61, 0x2D, 0x80}},
    };
    for (const row &r : rows) {
        // The start value 99 is no expected result, so the check below passes only if closing
        // really reported success.
        int32_t error = 99;
        EXPECT_EQ(written_by(r.write, &error), r.expected) << r.what;
        EXPECT_EQ(error, EBML_OK) << r.what;
    }
}

TEST(ebml_write, invalid_ids_and_sizes_fail_and_write_nothing)
{
    // The valid IDs in the table above show the ranges: 0x81 to 0xFF, 0x4001 to 0x7FFF, and so on.
    // Values such as 0x80 and 0x4000 hold only the length marker, while 0x100 and 0x8000 lie past
    // the end of one range and before the next. The writer is stricter than the reader here, as
    // the header test below accepts 0x80 as an ID.
    const uint32_t bad_ids[] = {0,        0x80,     0x100,      0x4000,     0x8000,
                                0x200000, 0x400000, 0x10000000, 0x20000000, 0xFFFFFFFF};
    for (uint32_t id : bad_ids) {
        int32_t error = 0;
        EXPECT_TRUE(written_by([id](ebml_stream *s) { ebml_write_id(s, id); }, &error).empty()) << id;
        EXPECT_EQ(error, EBML_ERROR_MALFORMED) << id;
    }
    // EBML_MAX_SIZE is written above as 01 FF FF FF FF FF FF FE. One more would set all the value
    // bits of the eight-byte form, which is the unknown-size marker, and no longer form exists.
    const int64_t bad_sizes[] = {-1, EBML_MAX_SIZE + 1, INT64_MAX};
    for (int64_t size : bad_sizes) {
        int32_t error = 0;
        EXPECT_TRUE(written_by([size](ebml_stream *s) { ebml_write_size(s, size); }, &error).empty()) << size;
        EXPECT_EQ(error, EBML_ERROR_MALFORMED) << size;
    }
    // After the first error nothing more is written.
    int32_t error = 0;
    EXPECT_TRUE(written_by(
                    [](ebml_stream *s) {
                        // The refused ID sets the error. The integer after it is valid on its own,
                        // so it is the error alone that keeps it out of the file.
                        ebml_write_id(s, 0x80);
                        ebml_write_uint(s, 5);
                    },
                    &error)
                    .empty());
    EXPECT_EQ(error, EBML_ERROR_MALFORMED);
}

TEST(ebml_write, an_element_body_of_many_bytes_is_sized_in_front)
{
    // 300 is above 126, the largest one-byte size, so both the inner and the outer size field need
    // two bytes.
    std::string body(300, 'x');
    bytes out = written_by([&](ebml_stream *s) {
        ebml_begin_element(s, 0x546C);
        ebml_write_binary(s, body.data(), int64_t(body.size()));
        ebml_end_element(s);
    });
    // ID, size 302 (2 bytes), inner size 300 (2 bytes) and the body.
    ASSERT_EQ(out.size(), 2u + 2u + 2u + 300u);
    // Two-byte sizes are 0x4000 plus the value: 302 is 0x12E and gives 41 2E, and 300 is 0x12C and
    // gives 41 2C.
    EXPECT_EQ(out[2], 0x41);
    EXPECT_EQ(out[3], 0x2E);
    EXPECT_EQ(out[4], 0x41);
    EXPECT_EQ(out[5], 0x2C);
}

TEST(ebml_write, nesting_deeper_than_sixteen_fails_without_overrun)
{
    int32_t error = 0;
    bytes out = written_by(
        [](ebml_stream *s) {
            // The first sixteen calls are accepted. The last four must leave depth at the limit
            // and not store a level past the end.
            for (int i = 0; i < 20; i++) ebml_begin_element(s, 0xA0);
            EXPECT_EQ(s->depth, EBML_MAX_DEPTH);
            // Sixteen calls bring depth back to 0, and the four left over must not take it below.
            for (int i = 0; i < 20; i++) ebml_end_element(s);
            EXPECT_EQ(s->depth, 0);
        },
        &error);
    EXPECT_EQ(error, EBML_ERROR_MALFORMED);
    // The sixteen accepted elements leave no bytes either, because the error was set before the
    // first of them ended.
    EXPECT_TRUE(out.empty());
}

TEST(ebml_write, begin_reports_the_position_in_the_parent)
{
    written_by([](ebml_stream *s) {
        ebml_write_id(s, 0x81);
        ebml_write_uint(s, 1);
        // The ID takes one byte and the integer two, 81 01, so the new element starts at position
        // 3.
        EXPECT_EQ(ebml_begin_element(s, 0xA0), 3);
        ebml_write_id(s, 0x81);
        ebml_write_uint(s, 0);
        // Positions count from the start of the enclosing body, not from the start of the file. A0
        // holds one ID byte and the single byte 80 for the value 0, which makes 2.
        EXPECT_EQ(ebml_begin_element(s, 0xA1), 2);
        ebml_end_element(s);
        ebml_end_element(s);
    });
}

// ---- reading ----

TEST(ebml_read, headers_of_every_id_and_size_length)
{
    // The first byte of an ID or size tells its length by its highest set bit. An ID keeps that
    // bit, as in 42 82 for 0x4282, while a size drops it, as in 40 02 for 2. That size would fit
    // in one byte, so longer forms than needed are accepted. A failed header gives -1 and the
    // reason is in the stream's error.
    struct row {
        bytes input;
        int32_t result;
        uint32_t id;
        int64_t size;
        int32_t error;
    } rows[] = {
        {{0x1A, 0x45, 0xDF, 0xA3, 0x80}, 0, 0x1A45DFA3, 0, 0},
        {{0x81, 0x81}, 0, 0x81, 1, 0},
        {{0x42, 0x82, 0x40, 0x02}, 0, 0x4282, 2, 0},
        {{0x3F, 0xFF, 0xFF, 0xFE}, 0, 0x3FFFFF, 126, 0},
        {{0x10, 0x00, 0x00, 0x01, 0x40, 0x7F}, 0, 0x10000001, 127, 0},
        {{0x80, 0x20, 0x00, 0x05}, 0, 0x80, 5, 0},
        {{0x81, 0x10, 0x00, 0x00, 0x09}, 0, 0x81, 9, 0},
        {{0x81, 0x08, 0x00, 0x00, 0x00, 0x07}, 0, 0x81, 7, 0},
        {{0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 0, 0x81, EBML_MAX_SIZE, 0},
        // Invalid IDs: first byte below 0x10.
        {{0x0F, 0xFF, 0xFF, 0xFF, 0x80}, -1, 0, 0, EBML_ERROR_MALFORMED},
        {{0x00, 0x80}, -1, 0, 0, EBML_ERROR_MALFORMED},
        {{0x01, 0x80}, -1, 0, 0, EBML_ERROR_MALFORMED},
        // Sizes: a zero first byte, and the unknown-size marker of every length.
        {{0x81, 0x00, 0x01}, -1, 0, 0, EBML_ERROR_MALFORMED},
        {{0x81, 0xFF}, -1, 0, 0, EBML_ERROR_MALFORMED},
        {{0x81, 0x7F, 0xFF}, -1, 0, 0, EBML_ERROR_MALFORMED},
        {{0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1, 0, 0, EBML_ERROR_MALFORMED},
        // Truncation: nothing left is the end; a cut header is a short read.
        {{}, -1, 0, 0, EBML_ERROR_END},
        {{0x1A, 0x45}, -1, 0, 0, EBML_ERROR_IO},
        {{0x81}, -1, 0, 0, EBML_ERROR_IO},
        {{0x81, 0x40}, -1, 0, 0, EBML_ERROR_IO},
    };
    for (bool over_file : stream_kinds) {
        for (const row &r : rows) {
            // The error of one row would make later reads fail, so each row gets a new reader.
            reader rd(r.input, over_file);
            uint32_t id = 0;
            int64_t size = 0;
            EXPECT_EQ(ebml_read_element_header(&rd.s, &id, &size), r.result)
                << testing::PrintToString(r.input);
            EXPECT_EQ(rd.s.error, r.error) << testing::PrintToString(r.input);
            // After a failure the contents of id and size are left unchecked, so callers should
            // not rely on them.
            if (r.result == 0) {
                EXPECT_EQ(id, r.id);
                EXPECT_EQ(size, r.size);
            }
        }
    }
}

TEST(ebml_read, integers_signed_and_unsigned)
{
    // The same bytes are read both ways. The top bit of the first byte decides the sign: 80 is 128
    // unsigned and -128 signed, while 00 80 is 128 in both. No bytes at all mean 0.
    struct row {
        bytes input;
        uint64_t as_uint;
        int64_t as_sint;
    } rows[] = {
        {{}, 0, 0},
        {{0x7F}, 0x7F, 127},
        {{0x80}, 0x80, -128},
        {{0xFF}, 0xFF, -1},
        {{0x00, 0x80}, 0x80, 128},
        {{0xFF, 0x7F}, 0xFF7F, -129},
        {{0x01, 0x00}, 256, 256},
        {{0x80, 0x00, 0x00}, 0x800000, -0x800000},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x0102030405060708ull, 0x0102030405060708ll},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFFFFFFFFFEull, -2},
    };
    for (bool over_file : stream_kinds) {
        for (const row &r : rows) {
            int64_t n = int64_t(r.input.size());
            // A read moves the stream forward, so each of the three functions starts on its own
            // reader.
            reader a(r.input, over_file), b(r.input, over_file), c(r.input, over_file);
            EXPECT_EQ(ebml_read_uint(&a.s, n), r.as_uint);
            EXPECT_EQ(ebml_read_sint(&b.s, n), r.as_sint);
            // The masked form must agree with the plain one on all these inputs, also where the
            // top bit is set.
            EXPECT_EQ(ebml_read_uint_masked(&c.s, n), r.as_uint);
            EXPECT_EQ(a.s.error, 0);
            EXPECT_EQ(b.s.error, 0);
        }
    }
    // All nine bytes are present, so the failure comes from a length above eight and not from
    // missing data.
    reader too_long(bytes(9, 1), false);
    EXPECT_EQ(ebml_read_uint(&too_long.s, 9), 0u);
    EXPECT_EQ(too_long.s.error, EBML_ERROR_MALFORMED);
    // Two of the four bytes exist. The result is 0 and not the part that was read, and since 0 is
    // also a valid value, only the error tells the two apart.
    reader cut({0x01, 0x02}, true);
    EXPECT_EQ(ebml_read_uint(&cut.s, 4), 0u);
    EXPECT_EQ(cut.s.error, EBML_ERROR_IO);
    // Once in error, reads answer 0 without moving.
    EXPECT_EQ(ebml_read_uint(&cut.s, 1), 0u);
}

TEST(ebml_read, round_trip_of_written_values)
{
    // This value has an exact binary form, so the comparison after the round trip can be exact.
    const float real = -3.25f;
    bytes doc = written_by([&](ebml_stream *s) {
        ebml_begin_element(s, 0x1A45DFA3);
        ebml_write_id(s, 0x4282);
        ebml_write_string(s, "tesmor");
        ebml_write_id(s, 0x4287);
        ebml_write_uint(s, 0x10000);
        ebml_write_id(s, 0xF1);
        // This number does not fit in 32 bits, so a reader or writer that narrowed it would be
        // found out.
        ebml_write_sint(s, -5000000000ll);
        ebml_write_id(s, 0xF3);
        ebml_write_uint32(s, std::bit_cast<uint32_t>(real));
        ebml_end_element(s);
    });
    for (bool over_file : stream_kinds) {
        reader rd(doc, over_file);
        uint32_t id;
        int64_t size;
        ASSERT_EQ(ebml_read_element_header(&rd.s, &id, &size), 0);
        ASSERT_EQ(id, 0x1A45DFA3u);
        // Reading a header does not enter the element. The push does, and it has to come before
        // anything of the body is read, because the body's end follows from the current position
        // and the size.
        ebml_push_element(&rd.s, id, size);
        std::string doc_type;
        uint64_t version = 0;
        int64_t time = 0;
        float value = 0;
        int children = 0;
        // The check comes before each header, since at the end of the body the next bytes no
        // longer belong to this element.
        while (!ebml_pop_ended_elements(&rd.s)) {
            ASSERT_EQ(ebml_read_element_header(&rd.s, &id, &size), 0);
            children++;
            // Each branch reads exactly size bytes. There is no skip for other IDs, whose body
            // would then be taken for the next header.
            if (id == 0x4282) {
                // The text is a terminated copy that the caller has to free.
                char *text = ebml_read_string(&rd.s, size);
                doc_type = text;
                free(text);
            } else if (id == 0x4287) {
                version = ebml_read_uint(&rd.s, size);
            } else if (id == 0xF1) {
                time = ebml_read_sint(&rd.s, size);
            } else if (id == 0xF3) {
                // The cast to 32 bits is needed because bit_cast demands types of equal size.
                value = std::bit_cast<float>(uint32_t(ebml_read_uint(&rd.s, size)));
            }
        }
        EXPECT_EQ(children, 4);
        EXPECT_EQ(doc_type, "tesmor");
        EXPECT_EQ(version, 0x10000u);
        EXPECT_EQ(time, -5000000000ll);
        EXPECT_EQ(value, real);
        EXPECT_EQ(rd.s.depth, 0);
        // All bytes are used up at an element boundary, so the failure is the plain end and not a
        // short read.
        EXPECT_EQ(ebml_read_element_header(&rd.s, &id, &size), -1);
        EXPECT_EQ(rd.s.error, EBML_ERROR_END);
    }
}

TEST(ebml_read, void_and_crc32_elements_are_invisible)
{
    // Master A0 { 81 = 1, Void(3), CRC-32 { 82 = 2 }, 83 = 3 }, then top-level Void and 84.
    bytes doc = {0xA0, 0x90, 0x81, 0x81, 0x01, 0xEC, 0x83, 0xAA, 0xBB, 0xCC, 0xBF,
                 0x83, 0x82, 0x81, 0x02, 0x83, 0x81, 0x03, 0xEC, 0x80, 0x84, 0x80};
    // The size 90 of A0 is 16: three bytes for 81, five for the Void, two for the CRC-32 header,
    // then three each for 82 and 83.
    for (bool over_file : stream_kinds) {
        reader rd(doc, over_file);
        uint32_t id;
        int64_t size;
        ASSERT_EQ(ebml_read_element_header(&rd.s, &id, &size), 0);
        ASSERT_EQ(id, 0xA0u);
        ebml_push_element(&rd.s, id, size);
        std::vector<std::pair<uint32_t, uint64_t>> seen;
        // The CRC-32 element ends after 82, inside A0. That end must not stop the loop, as 83 is
        // still to come.
        while (!ebml_pop_ended_elements(&rd.s)) {
            ASSERT_EQ(ebml_read_element_header(&rd.s, &id, &size), 0);
            seen.push_back({id, ebml_read_uint(&rd.s, size)});
        }
        EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint64_t>>{{0x81, 1}, {0x82, 2}, {0x83, 3}}));
        EXPECT_EQ(rd.s.depth, 0);
        // The Void between A0 and 84 is skipped within this one call.
        ASSERT_EQ(ebml_read_element_header(&rd.s, &id, &size), 0);
        EXPECT_EQ(id, 0x84u);
    }
}

TEST(ebml_read, a_top_level_crc32_closes_before_the_next_header)
{
    bytes doc = {0xBF, 0x83, 0x81, 0x81, 0x05, 0x82, 0x80};
    reader rd(doc, false);
    uint32_t id;
    int64_t size;
    ASSERT_EQ(ebml_read_element_header(&rd.s, &id, &size), 0);
    EXPECT_EQ(id, 0x81u);
    // The header read opened the CRC-32 element itself, so depth is 1 although the test pushed
    // nothing.
    EXPECT_EQ(rd.s.depth, 1);
    EXPECT_EQ(ebml_read_uint(&rd.s, size), 5u);
    // No pop call comes before this one. The header read has to close the finished CRC-32 level by
    // itself.
    ASSERT_EQ(ebml_read_element_header(&rd.s, &id, &size), 0);
    EXPECT_EQ(id, 0x82u);
    EXPECT_EQ(rd.s.depth, 0);
}

TEST(ebml_read, strings_and_bytes_check_what_remains)
{
    for (bool over_file : stream_kinds) {
        reader rd({'a', 'b', 'c'}, over_file);
        char *text = ebml_read_string(&rd.s, 2);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "ab");
        free(text);
        EXPECT_EQ(ebml_reader_remaining(&rd.s), 1);
        // More than remains: refused before anything is allocated.
        EXPECT_EQ(ebml_read_string(&rd.s, int64_t(1) << 40), nullptr);
        EXPECT_EQ(rd.s.error, EBML_ERROR_IO);
    }
    reader rd({'x'}, false);
    // A length of 0 gives an allocated empty string, so a null result stays free to mean failure.
    char *empty = ebml_read_string(&rd.s, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);
    uint8_t two[2];
    // One byte is available, but a request that cannot be met in full answers 0 and not 1.
    EXPECT_EQ(ebml_read_bytes(&rd.s, two, 2), 0);
    EXPECT_EQ(rd.s.error, EBML_ERROR_IO);
}

TEST(ebml_read, buffer_refills_direct_reads_skips_and_seeks_agree)
{
    bytes data(10000);
    // With i * 7 alone the pattern would repeat after 256 bytes. Adding i / 256 shifts it, so
    // data[0] is 0 and data[256] is 1, and an offset wrong by a whole block shows up.
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + i / 256);
    for (bool over_file : stream_kinds) {
        reader rd(data, over_file);
        // Reading one byte first makes the large read below start at an odd place and not at the
        // start of the data.
        EXPECT_EQ(ebml_read_uint(&rd.s, 1), data[0]);
        bytes middle(6000);
        ASSERT_EQ(ebml_read_bytes(&rd.s, middle.data(), 6000), 6000);
        EXPECT_TRUE(std::equal(middle.begin(), middle.end(), data.begin() + 1));
        EXPECT_EQ(ebml_reader_tell(&rd.s), 6001);
        // The position goes from 6001 to 9001, which the next read confirms.
        ebml_skip(&rd.s, 3000);
        EXPECT_EQ(ebml_read_uint(&rd.s, 1), data[9001]);
        // Seeking has to work backwards to data read long before, and then forwards to the last
        // byte.
        ebml_reader_seek(&rd.s, 5);
        EXPECT_EQ(ebml_read_uint(&rd.s, 2), uint64_t(data[5]) << 8 | data[6]);
        ebml_reader_seek(&rd.s, 9999);
        EXPECT_EQ(ebml_read_uint(&rd.s, 1), data[9999]);
        uint32_t id;
        int64_t size;
        EXPECT_EQ(ebml_read_element_header(&rd.s, &id, &size), -1);
        EXPECT_EQ(rd.s.error, EBML_ERROR_END);
    }
}

TEST(ebml_read, a_skip_past_the_end_is_a_short_read_not_the_end)
{
    // An element claiming 16 bytes of which only 2 are there.
    for (bool over_file : stream_kinds) {
        reader rd({0x81, 0x90, 0x01, 0x02}, over_file);
        uint32_t id;
        int64_t size;
        ASSERT_EQ(ebml_read_element_header(&rd.s, &id, &size), 0);
        // The result is seen only at the next read. A descriptor can be moved past the end of its
        // file without failing, so the cut has to be told apart from a normal end.
        ebml_skip(&rd.s, size);
        EXPECT_EQ(ebml_read_element_header(&rd.s, &id, &size), -1);
        EXPECT_EQ(rd.s.error, EBML_ERROR_IO);
    }
}

TEST(ebml_read, nesting_checks_depth_and_parent_bounds)
{
    reader rd(bytes(64, 0x80), false);
    // The position does not move, so each level ends exactly where its parent does, which is
    // allowed.
    for (int i = 0; i < EBML_MAX_DEPTH; i++) ebml_push_element(&rd.s, 0xA0, 10);
    EXPECT_EQ(rd.s.error, 0);
    EXPECT_EQ(rd.s.depth, EBML_MAX_DEPTH);
    EXPECT_STREQ(ebml_indent(&rd.s), std::string(32, ' ').c_str());
    // One byte would fit in the parent, so only the depth limit can refuse this push.
    ebml_push_element(&rd.s, 0xA0, 1);
    EXPECT_EQ(rd.s.error, EBML_ERROR_MALFORMED);
    EXPECT_EQ(rd.s.depth, EBML_MAX_DEPTH);

    reader child(bytes(64, 0x80), false);
    ebml_push_element(&child.s, 0xA0, 10);
    // The 64 bytes of input could hold 11, but the parent has only 10, so its bound is the one
    // that counts. The refused push leaves depth at 1.
    ebml_push_element(&child.s, 0xA1, 11);
    EXPECT_EQ(child.s.error, EBML_ERROR_MALFORMED);
    EXPECT_EQ(child.s.depth, 1);
    EXPECT_STREQ(ebml_indent(&child.s), "  ");
}

TEST(ebml_read, descriptor_zero_is_a_file_not_a_memory_stream)
{
    // With standard input closed a real file can get descriptor 0.
    FILE *f = tmpfile();
    const uint8_t doc[] = {0x81, 0x81, 0x2A};
    fwrite(doc, 1, sizeof doc, f);
    fflush(f);
    // Standard input is kept under another number while the test file takes its place.
    int saved = dup(0);
    ASSERT_EQ(dup2(fileno(f), 0), 0);
    ebml_stream s;
    ebml_reader_open_fd(&s, 0);
    uint32_t id;
    int64_t size;
    EXPECT_EQ(ebml_read_element_header(&s, &id, &size), 0);
    EXPECT_EQ(ebml_read_uint(&s, size), 42u);
    ebml_reader_close(&s); // closes descriptor 0
    // The number 0 is free again after the close, so standard input is put back before later tests
    // run.
    dup2(saved, 0);
    close(saved);
    fclose(f);
}
