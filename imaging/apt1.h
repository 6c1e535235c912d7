// APT1, the runtime's own image codec: lossless at quality 1.0 and lossy
// below, for ALPHA, LUMINANCE, RGB and RGBA 8-bit images.
//
// A stream is an 18-byte big-endian file header ("APT1", GL format, depth 8,
// quality percentage, height, width) and one pass per plane group (RGBA: the
// R, G, B pass, then the alpha pass). Each pass codes its planes as a
// pyramid: a lossless grid of every 64th pixel, then six levels that halve
// the spacing, each pixel predicted from coded neighbours and its quantised
// residual entropy-coded with adaptive canonical Huffman coders.
//
// Encoding and decoding run one at a time under the codec's own lock; any
// thread may call them. Rows are taken in the stored order of the pixels
// (bottom-up for image records).
#pragma once
#include "engine/buffer.h"
#include "imaging/image.h"

#include <cstdint>
#include <vector>

// Codes the pixels (width * height * bytes-per-pixel bytes, rows as stored)
// at quality 0..1 into a new buffer. An unknown format, a missing pixel
// block, a non-positive or too large size, or a quality whose percentage is
// not 0..100 (percentages that do not fit a byte are written as 255) give
// the file header alone.
byte_buffer *apt_encode(const uint8_t *pixels, int32_t format, int32_t width, int32_t height, float quality);

// Decodes a stream into newly malloc'd pixels (width * height * bytes per
// pixel, rows as stored) and sets the header's format, width, height and
// quality (percentage * 0.01). Null on a wrong magic (nothing logged) or a
// bad header, which logs "An exception occurred %s\n". A pass body that
// ends early is no failure: the missing bits read as zeros; only the colour
// pass of an RGBA stream, which the alpha pass header must follow, fails
// there with "Read past EOF" (as reading that header would).
uint8_t *apt_decode(const byte_buffer *stream, int32_t *format, int32_t *width, int32_t *height,
                    float *quality);

// The same for image records: null for a missing image; the decoded image
// is a new record of the stream's size and format, null on failure.
byte_buffer *apt_encode_image(const image_record *image, float quality);
image_record *apt_decode_image(const byte_buffer *stream, float *quality);

// ---------------------------------------------------------------------------
// Codec internals, shared by the codec's source files and its tests.

constexpr int32_t APT_MAGIC = 0x41505431; // "APT1"
constexpr int32_t APT_FILE_HEADER_SIZE = 18;
// The largest padded plane set either side works on, so every work buffer
// and the decoded pixels stay within an image record's limit.
constexpr int64_t APT_MAX_PADDED_BYTES = IMAGE_MAX_BYTES;

enum apt_mode : int32_t {
    APT_MODE_PLAIN = 0,
    APT_MODE_TRANSFORM = 1, // three planes through the colour transform (lossy)
    APT_MODE_THREE = 2,     // three planes without transform
    APT_MODE_BINARY1 = 3,   // one binary plane
    APT_MODE_BINARY3 = 4,   // three binary planes
};

// Pixel kinds of a pyramid block, in coding order.
enum apt_kind : int32_t { APT_CENTRE = 0, APT_TOP = 1, APT_LEFT = 2 };

// ---- Bit writer and reader (most significant bit first) ----

struct apt_bit_writer {
    byte_buffer *out;
    uint32_t acc; // pending bits, the oldest highest
    int32_t count;
    bool failed; // the buffer could not grow
};

void apt_bits_start_write(apt_bit_writer *w, byte_buffer *out);
// Writes the n (0..24) low bits of value.
void apt_bits_put(apt_bit_writer *w, uint32_t value, int32_t n);
// Pads the last byte with zero bits.
void apt_bits_flush(apt_bit_writer *w);

struct apt_bit_reader {
    const byte_buffer *in;
    int64_t offset; // next byte to fetch
    uint32_t acc;
    int32_t count;    // unread bits in acc
    int32_t phantom;  // zero bytes made up past the end (never taken from the buffer)
    bool warned;      // "info: Ignoring exception" logged for this pass
    bool more_passes; // another pass header must follow: running past the end fails
};

void apt_bits_start_read(apt_bit_reader *r, const byte_buffer *in, const uint8_t *cursor);
uint32_t apt_bits_peek(apt_bit_reader *r, int32_t n); // n 0..16
void apt_bits_skip(apt_bit_reader *r, int32_t n);
uint32_t apt_bits_get(apt_bit_reader *r, int32_t n);
// Gives every whole unread byte back and drops the rest; returns the cursor
// of the byte after the body.
const uint8_t *apt_bits_finish(apt_bit_reader *r);

// ---- Models and coders ----

constexpr int32_t APT_MAX_CODE_LENGTH = 12;

struct apt_table_entry {
    uint8_t symbol;
    uint8_t length;
};

struct apt_model {
    int32_t mode;       // 0 raw, 1 explicit Huffman code, 2 implicit-order code
    int32_t length;     // L, the longest code
    int32_t width;      // w, raw bit width
    int32_t smin;       // smallest symbol present (mode 2)
    int32_t counts[16]; // codes per length 1..L
    int32_t listed;     // symbols in list
    uint8_t list[256];  // symbols in code order
    uint16_t code[256]; // encoder: canonical code of each symbol
    uint8_t code_length[256];
    std::vector<apt_table_entry> table; // decoder: 2^L entries
};

// Chooses mode and code for the frequencies of an alphabet of n symbols.
void apt_model_build(apt_model *m, const int64_t *frequencies, int32_t n);
void apt_model_write_header(const apt_model *m, apt_bit_writer *w);
void apt_model_read_header(apt_model *m, apt_bit_reader *r);
void apt_model_encode(const apt_model *m, apt_bit_writer *w, int32_t symbol);
int32_t apt_model_decode(const apt_model *m, apt_bit_reader *r);

struct apt_coder {
    std::vector<uint8_t> sequence; // symbols of the stage, in order
    int64_t counts[256];
    bool triple;
    int32_t va, vb;               // the two most common symbols in triple mode
    std::vector<uint8_t> triples; // encoder: triple codes of the stage
    size_t next_triple;
    int64_t position; // symbols coded in this stage
    int32_t run;      // all-vA triples still pending
    int32_t current;  // decoder: triple digits of the current triple
    apt_model literal;
    apt_model triple_model;
};

void apt_coder_reset(apt_coder *c);
void apt_coder_collect(apt_coder *c, int32_t symbol);
// Decides triple mode, builds the models and writes the coder header.
void apt_coder_write_header(apt_coder *c, apt_bit_writer *w);
void apt_coder_emit(apt_coder *c, apt_bit_writer *w, int32_t symbol);
void apt_coder_read_header(apt_coder *c, apt_bit_reader *r);
int32_t apt_coder_decode(apt_coder *c, apt_bit_reader *r);

// ---- Quantisation and prediction ----

// The twelve quantiser steps for a quality percentage 0..100.
void apt_quant_steps(int32_t quality, uint8_t steps[12]);
// min(high, f(t)): below it a neighbourhood counts as flat.
int32_t apt_threshold(int32_t step, int32_t high);

struct apt_quant {
    int32_t step;
    int32_t nbins;
    int32_t threshold;
    int16_t q[511]; // quantised residual of j, at j + 255
    int32_t r[513]; // reconstruction of bin k, at k + 256
    int16_t e[256]; // largest non-negative residual after predicting u
};

void apt_quant_build(apt_quant *t, int32_t step, int32_t high);

extern const uint8_t apt_predictor_table[81];

// One plane of a pass inside the interleaved pixel buffer.
struct apt_plane {
    uint8_t *base;  // first pixel's byte of this channel
    int64_t stride; // bytes per pixel
};

// The work record of one encode or decode call.
struct apt_work {
    int32_t width, height; // real size
    int32_t pw, ph;        // padded size
    int32_t bpp;
    int32_t quality;
    uint8_t *pixels; // padded pixels

    // The pass being coded.
    int32_t planes;
    int32_t mode;
    int32_t matrix[9];
    uint8_t steps[12];
    uint8_t range_min[3], range_max[3]; // before any transform or binary mapping
    int32_t low, high;
    apt_plane plane[3];

    std::vector<uint8_t> symbols[3]; // encoder: symbol of every position per plane
    std::vector<uint8_t> choice;     // predictor for planes 1 and 2 (255 unset)
    std::vector<uint8_t> direction;  // encoder: 0, or 2 / 3 where plane 0 used predictor 6
    std::vector<uint8_t> below;      // zero-tree: something non-zero below the position
    int64_t neg[3][256], pos[3][256];
    apt_quant centre_quant, edge_quant; // of the current level

    apt_coder coders[8];
    apt_bit_writer writer;
    apt_bit_reader reader;
};

inline int64_t apt_index(const apt_work *w, int32_t x, int32_t y)
{
    return int64_t(y) * w->pw + x;
}
inline uint8_t &apt_at(const apt_work *w, int32_t p, int32_t x, int32_t y)
{
    return w->plane[p].base[apt_index(w, x, y) * w->plane[p].stride];
}
inline bool apt_is_real(const apt_work *w, int32_t x, int32_t y)
{
    return x < w->width && y < w->height;
}

// Clears the per-pass statistics and sets the level's two quantisers.
void apt_reset_statistics(apt_work *w);
void apt_level_begin(apt_work *w, int32_t level);
// Encoder: quantises one plane at one level in place, leaving its symbols.
void apt_encode_level(apt_work *w, int32_t plane, int32_t level);
// Decoder: reconstructs one pixel of a plane from its symbol; for plane 0
// this reads the direction bit when the position uses predictor 6.
void apt_decode_pixel(apt_work *w, int32_t plane, int32_t kind, int32_t cx, int32_t cy, int32_t level,
                      int32_t symbol);

// Colour transform: the matrix (scale 32768, rows the eigenvectors of the
// planes' covariance over the real pixels), its offsets, and the forward
// and inverse transforms of the pass's three planes.
void apt_pca_matrix(const apt_work *w, int32_t matrix[9]);
void apt_pca_offsets(const int32_t matrix[9], int64_t offsets[3]);
void apt_pca_forward(apt_work *w);
void apt_pca_inverse(apt_work *w);
// Edge-preserving smoothing of one plane with the threshold t.
void apt_prefilter(apt_work *w, int32_t plane, int32_t threshold);

// ---- Pass bodies ----

void apt_encode_body(apt_work *w);
void apt_decode_body(apt_work *w);

// What a decode saw, pass by pass (tests and diagnostics).
struct apt_pass_info {
    int32_t planes, mode, low, high;
    uint8_t steps[12];
    uint8_t range_min[3], range_max[3];
    int32_t matrix[9];
};

struct apt_stream_info {
    int32_t passes;
    apt_pass_info pass[2];
};

uint8_t *apt_decode_with_info(const byte_buffer *stream, int32_t *format, int32_t *width, int32_t *height,
                              float *quality, apt_stream_info *info);
