// EBML streams: a buffered reader over a file descriptor or a memory block
// with a stack of open master elements, and a writer that keeps each open
// master element's body in memory so its size can precede it in the output.
// Publication archives, image documents and motion documents use it.
//
// Reads never throw: the first failure is kept in the stream's error field
// and every later read returns 0 or null without touching the input, so
// callers test the error after a sequence of reads. Writes likewise stop at
// the first error.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t {
    EBML_ID_VOID = 0xEC,
    EBML_ID_CRC32 = 0xBF,
};

// ebml_stream::error
enum : int32_t {
    EBML_OK = 0,
    EBML_ERROR_IO = -1,        // read or write failure, a short read, a read past the end
    EBML_ERROR_END = -2,       // no more bytes: the normal end of a document
    EBML_ERROR_MALFORMED = -3, // bad size or ID, nesting deeper than EBML_MAX_DEPTH
    EBML_ERROR_MEMORY = -4,
};

constexpr int32_t EBML_MAX_DEPTH = 16;
constexpr int32_t EBML_READ_BUFFER_SIZE = 4096;
// Sizes from 2^56 - 1 on cannot be written (that value is the unknown-size marker).
constexpr int64_t EBML_MAX_SIZE = (int64_t(1) << 56) - 2;

struct ebml_level {
    uint32_t id;
    int64_t start;    // reading: position just after the element header; writing: see ebml_begin_element
    int64_t size;     // reading: body size; writing: bytes buffered so far
    int64_t capacity; // writing: bytes allocated for the body
    uint8_t *body;    // writing: the buffered body
};

struct ebml_stream {
    int32_t fd;            // the descriptor (-1 when none); not used by a memory stream
    bool is_memory;        // over a memory block rather than a descriptor
    bool owns_memory;      // the memory block is freed with the stream
    const uint8_t *memory; // memory stream: the whole block
    int64_t memory_length;
    const uint8_t *buffer; // the buffered bytes: the read block of a file, a window into a memory block
    uint8_t *read_block;   // file: 4096-byte read buffer, made on first refill
    int64_t base;          // stream position of the buffer's first byte; writer at depth 0: bytes written
    int32_t cursor;        // read position inside the buffer
    int32_t fill;          // valid bytes in the buffer
    char *doc_type;        // DocType (owned, may be null)
    uint32_t doc_type_version;
    int32_t depth;                         // open elements
    int32_t overflow;                      // writer: begins refused for depth, matched by their ends
    ebml_level levels[EBML_MAX_DEPTH + 1]; // index 1 .. depth
    int32_t error;
    int32_t system_error; // errno of the failed read or write behind error -1
    char *indent;         // the last ebml_indent text (owned)
};

// --- Set-up ---

// A reader over the descriptor (the stream closes it in ebml_reader_close).
void ebml_reader_open_fd(ebml_stream *s, int32_t fd);
// A reader over length bytes; with take_ownership the block (from malloc) is
// freed with the stream, otherwise it must outlive the stream.
void ebml_reader_open_memory(ebml_stream *s, const uint8_t *data, int64_t length, bool take_ownership);
// A writer to the descriptor; the caller keeps the descriptor.
void ebml_writer_open(ebml_stream *s, int32_t fd);
// Frees the read buffer, an owned memory block, the buffered bodies of open
// elements, the document type and the indent text, and closes the
// descriptor of a reader. The stream can be opened again afterwards.
void ebml_reader_close(ebml_stream *s);
// Frees what a writer holds without closing its descriptor; returns the
// stream's error (0 when everything was written).
int32_t ebml_writer_close(ebml_stream *s);
// Replaces the document type text (null clears it).
void ebml_set_doc_type(ebml_stream *s, const char *doc_type);

// --- Reading ---

int64_t ebml_reader_tell(const ebml_stream *s);
// Bytes from the current position to the end of the data: exact for memory
// streams and regular files, INT64_MAX when the descriptor's size is unknown.
int64_t ebml_reader_remaining(const ebml_stream *s);
// Copies count bytes; returns count, or 0 on error (a short read gives -1).
int64_t ebml_read_bytes(ebml_stream *s, void *destination, int64_t count);
void ebml_skip(ebml_stream *s, int64_t count);
void ebml_reader_seek(ebml_stream *s, int64_t position);
// Reads the next element's ID and size, passing over Void elements and
// entering CRC-32 elements as transparent containers; an element that would
// end past the innermost open element gives -3. 0, or -1 with the
// error set (-2 when the data ends before the header's first byte).
int32_t ebml_read_element_header(ebml_stream *s, uint32_t *id, int64_t *size);
// Opens a master element whose body starts at the current position. A
// 17th level, or a body that would end past its parent's end, gives -3.
void ebml_push_element(ebml_stream *s, uint32_t id, int64_t size);
// True when the innermost open element has ended at the current position
// (passing over ended CRC-32 elements); it is then closed.
bool ebml_pop_ended_elements(ebml_stream *s);
// Big-endian unsigned value of 0 to 8 bytes; a count above 8 gives -3.
uint64_t ebml_read_uint(ebml_stream *s, int64_t count);
// The same value limited to count bytes.
uint64_t ebml_read_uint_masked(ebml_stream *s, int64_t count);
// Two's-complement value of 0 to 8 bytes, sign-extended.
int64_t ebml_read_sint(ebml_stream *s, int64_t count);
// A new malloc'd text of count bytes plus a terminating zero, or null
// (count past the end of the data: -1 before anything is allocated; out of memory: -4).
char *ebml_read_string(ebml_stream *s, int64_t count);
// Two spaces per open element, for element dumps; valid until the next call.
const char *ebml_indent(ebml_stream *s);

// --- Writing (into the innermost open element, or the descriptor at depth 0) ---

// Opens an element. Returns the position where it starts: the bytes written
// to the descriptor at depth 0, else the bytes buffered in the enclosing
// element. A 17th level is refused with -3 (its end is still matched).
int64_t ebml_begin_element(ebml_stream *s, uint32_t id);
// Closes the innermost element: its ID, its body size as a minimal size
// field and its body go to the enclosing level or the descriptor.
void ebml_end_element(ebml_stream *s);
// 1 byte for 0x81-0xFF, 2 for 0x4001-0x7FFF, 3 for 0x200001-0x3FFFFF, 4 for
// 0x10000001-0x1FFFFFFF; any other value gives -3 and writes nothing.
void ebml_write_id(ebml_stream *s, uint32_t id);
// A size field of the smallest length; -3 for a size above EBML_MAX_SIZE.
void ebml_write_size(ebml_stream *s, int64_t size);
void ebml_write_uint(ebml_stream *s, uint64_t value);
void ebml_write_sint(ebml_stream *s, int64_t value);
// Size 4 and the four bytes (real32 values go through their bit pattern).
void ebml_write_uint32(ebml_stream *s, uint32_t value);
void ebml_write_binary(ebml_stream *s, const void *data, int64_t length);
// The text without terminator; null writes size 0.
void ebml_write_string(ebml_stream *s, const char *text);
// The low n bytes (1 to 8) of value, most significant first.
void ebml_write_be(ebml_stream *s, uint64_t value, int32_t n);

// Bytes of the size field ebml_write_size writes for a size (0 when it cannot).
int32_t ebml_size_length(int64_t size);

// --- Fixed-size real32 records (big-endian bodies) ---

// A body of exactly 3 (vec3) or 4 (quaternion) real32 into out; any other
// size puts the stream into error -3 and leaves out as it is.
void ebml_read_vec3(ebml_stream *s, int64_t size, float out[3]);
void ebml_read_quat(ebml_stream *s, int64_t size, float out[4]);
// The element id with a body of 3 or 4 real32.
void ebml_write_vec3(ebml_stream *s, uint32_t id, const float v[3]);
void ebml_write_quat(ebml_stream *s, uint32_t id, const float q[4]);
