// APT1 entropy coding: the bit writer and reader, the semi-static canonical
// Huffman models, the eight adaptive coders with their triple mode, the
// lossless coarse grids, the zero-tree marks and the order in which a pass
// body visits the pyramid positions.
#include "imaging/apt1.h"

#include "engine/log.h"

#include <algorithm>
#include <cstring>

// ---- Bits ----

static inline uint32_t low_bits(int32_t n)
{
    return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
}

void apt_bits_start_write(apt_bit_writer *w, byte_buffer *out)
{
    w->out = out;
    w->acc = 0;
    w->count = 0;
    w->failed = false;
}

static void writer_byte(apt_bit_writer *w, uint8_t byte)
{
    int32_t before = w->out->length;
    buffer_put_u8(w->out, byte);
    if (w->out->length == before) w->failed = true;
}

void apt_bits_put(apt_bit_writer *w, uint32_t value, int32_t n)
{
    if (n <= 0) return;
    w->acc = (w->acc << n) | (value & low_bits(n));
    w->count += n;
    while (w->count >= 8) {
        w->count -= 8;
        writer_byte(w, uint8_t(w->acc >> w->count));
        w->acc &= low_bits(w->count);
    }
}

void apt_bits_flush(apt_bit_writer *w)
{
    if (w->count > 0) apt_bits_put(w, 0, 8 - w->count);
}

void apt_bits_start_read(apt_bit_reader *r, const byte_buffer *in, const uint8_t *cursor)
{
    r->in = in;
    r->offset = (in && in->data && cursor) ? cursor - in->data : 0;
    r->acc = 0;
    r->count = 0;
    r->phantom = 0;
    r->warned = false;
    r->more_passes = false;
}

// The next byte of the body. Like the byte reader, the terminator position
// just past the data reads as 0; further fetches make up zero bytes without
// moving the cursor, logged once per pass. A body that another pass header
// must follow cannot run past the data: the header could not be read, so
// the stream is refused at once instead of after the rest of the pass.
static uint32_t reader_fetch(apt_bit_reader *r)
{
    int64_t length = (r->in && r->in->data) ? r->in->length : -1;
    if (r->offset < length) return r->in->data[r->offset++];
    if (r->offset == length) {
        r->offset++;
        return 0;
    }
    if (r->more_passes) throw stream_error("Read past EOF");
    if (!r->warned) {
        log_printf("info: Ignoring exception\n");
        r->warned = true;
    }
    r->phantom++;
    return 0;
}

uint32_t apt_bits_peek(apt_bit_reader *r, int32_t n)
{
    while (r->count < n) {
        r->acc = (r->acc << 8) | reader_fetch(r);
        r->count += 8;
    }
    return (r->acc >> (r->count - n)) & low_bits(n);
}

void apt_bits_skip(apt_bit_reader *r, int32_t n)
{
    r->count -= std::min(n, r->count);
    r->acc &= low_bits(r->count);
}

uint32_t apt_bits_get(apt_bit_reader *r, int32_t n)
{
    uint32_t v = apt_bits_peek(r, n);
    apt_bits_skip(r, n);
    return v;
}

const uint8_t *apt_bits_finish(apt_bit_reader *r)
{
    // Made-up bytes were fetched last; only real ones go back.
    int32_t unread = r->count / 8 - r->phantom;
    if (unread > 0) r->offset -= unread;
    r->acc = 0;
    r->count = 0;
    r->phantom = 0;
    return (r->in && r->in->data) ? r->in->data + r->offset : nullptr;
}

// ---- Models ----

static int32_t bit_width(int32_t v)
{
    int32_t w = 0;
    while (v > 0) {
        w++;
        v >>= 1;
    }
    return w;
}

// Huffman code lengths for the frequencies, limited to 12 bits, as a list in
// code order with canonical codes. One symbol or none: L = 0 and the list is
// that symbol (0 when none).
static void build_code(apt_model *m, const int64_t *frequencies, int32_t n)
{
    int64_t f[256];
    int32_t len[256], next[256], tail[256];
    int32_t present = 0;
    for (int32_t s = 0; s < n; s++) {
        f[s] = frequencies[s];
        len[s] = 0;
        next[s] = -1;
        tail[s] = s;
        if (f[s] > 0) present++;
    }
    m->length = 0;
    m->listed = 0;
    memset(m->counts, 0, sizeof m->counts);
    memset(m->code, 0, sizeof m->code);
    memset(m->code_length, 0, sizeof m->code_length);
    if (present < 2) {
        int32_t only = 0;
        for (int32_t s = 0; s < n; s++)
            if (f[s] > 0) only = s;
        m->list[0] = uint8_t(only);
        m->listed = 1;
        return;
    }

    // Merge the two rarest groups until one is left: cA is the first symbol
    // of smallest frequency; a strictly smaller later one takes its place
    // and passes the old cA on to cB when that one is rarer than cB.
    while (present >= 2) {
        int32_t a = -1, b = -1;
        for (int32_t s = 0; s < n; s++) {
            if (f[s] == 0) continue;
            if (a < 0) {
                a = s;
            } else if (f[s] < f[a]) {
                int32_t old = a;
                a = s;
                if (b < 0 || f[old] < f[b]) b = old;
            } else if (b < 0 || f[s] < f[b]) {
                b = s;
            }
        }
        f[a] += f[b];
        f[b] = 0;
        present--;
        for (int32_t s = a; s >= 0; s = next[s]) len[s]++;
        for (int32_t s = b; s >= 0; s = next[s]) len[s]++;
        next[tail[a]] = b;
        tail[a] = tail[b];
    }

    // Lengths beyond 12 are folded back as in JPEG's code generation.
    int32_t bits[257] = {};
    int32_t longest = 0;
    for (int32_t s = 0; s < n; s++)
        if (frequencies[s] > 0) {
            bits[len[s]]++;
            longest = std::max(longest, len[s]);
        }
    for (int32_t i = longest; i > APT_MAX_CODE_LENGTH; i--) {
        while (bits[i] > 0) {
            int32_t j = i - 2;
            while (j > 0 && bits[j] == 0) j--;
            if (j <= 0) break;
            bits[i] -= 2;
            bits[i - 1]++;
            bits[j + 1] += 2;
            bits[j]--;
        }
    }
    for (int32_t l = 1; l <= APT_MAX_CODE_LENGTH; l++)
        if (bits[l] > 0) m->length = l;

    // The list orders symbols by their unlimited length, then by value; the
    // limited lengths are dealt out along it.
    for (int32_t l = 1; l <= longest; l++)
        for (int32_t s = 0; s < n; s++)
            if (frequencies[s] > 0 && len[s] == l) m->list[m->listed++] = uint8_t(s);
    int32_t k = 0;
    uint32_t code = 0;
    for (int32_t l = 1; l <= m->length; l++) {
        m->counts[l] = bits[l];
        for (int32_t c = 0; c < bits[l] && k < m->listed; c++, k++) {
            m->code_length[m->list[k]] = uint8_t(l);
            m->code[m->list[k]] = uint16_t(code++);
        }
        code <<= 1;
    }
}

// Bits a code saves over raw w-bit symbols, header included.
static int64_t code_gain(const apt_model *m, const int64_t *f, int64_t total, int32_t w, bool explicit_code)
{
    int64_t gain = w * total - (8 * m->length + 5);
    for (int32_t i = 0; i < m->listed; i++) gain -= m->code_length[m->list[i]] * f[m->list[i]];
    if (explicit_code) gain -= int64_t(w) * m->listed;
    return gain;
}

void apt_model_build(apt_model *m, const int64_t *frequencies, int32_t n)
{
    n = std::clamp(n, 0, 256);
    int64_t total = 0;
    int32_t smin = -1, smax = 0;
    for (int32_t s = 0; s < n; s++) {
        total += frequencies[s];
        if (frequencies[s] > 0) {
            if (smin < 0) smin = s;
            smax = s;
        }
    }
    if (total == 0) total = 1;
    if (smin < 0) smin = 0;
    int32_t w = bit_width(smax);

    build_code(m, frequencies, n);
    int64_t gain1 = code_gain(m, frequencies, total, w, true);
    int32_t mode;
    if (smin > 3 || smax > 200) {
        mode = gain1 > 0 ? 1 : 0;
    } else {
        // The implicit code lists smin..smax in order: weights that fall
        // strictly with the symbol make the lengths rise with it.
        int64_t g[256] = {};
        for (int32_t s = smin; s <= smax; s++) g[s] = 256 * frequencies[s];
        for (int32_t s = smax; s >= smin; s--)
            for (int32_t t = smin; t < s; t++)
                if (g[t] <= g[s]) g[t] = g[s] + 1;
        apt_model implicit_code;
        build_code(&implicit_code, g, n);
        int64_t gain2 = code_gain(&implicit_code, frequencies, total, w, false);
        bool in_order = implicit_code.listed == smax - smin + 1;
        for (int32_t i = 0; in_order && i < implicit_code.listed; i++)
            in_order = implicit_code.list[i] == smin + i;
        if (gain1 <= 0 && gain2 <= 0) {
            mode = 0;
        } else if (gain2 < gain1 || !in_order) {
            mode = 1;
        } else {
            mode = 2;
            m->length = implicit_code.length;
            m->listed = implicit_code.listed;
            memcpy(m->counts, implicit_code.counts, sizeof m->counts);
            memcpy(m->list, implicit_code.list, sizeof m->list);
            memcpy(m->code, implicit_code.code, sizeof m->code);
            memcpy(m->code_length, implicit_code.code_length, sizeof m->code_length);
        }
    }
    // A length holding 256 codes does not fit its count byte; such a code
    // (all symbols 8 bits) never gains anyway.
    for (int32_t l = 1; l <= m->length; l++)
        if (m->counts[l] > 255) mode = 0;
    m->mode = mode;
    m->width = w;
    m->smin = smin;
}

void apt_model_write_header(const apt_model *m, apt_bit_writer *w)
{
    apt_bits_put(w, m->mode != 0, 1);
    if (m->mode != 0) {
        apt_bits_put(w, uint32_t(m->length), 4);
        apt_bits_put(w, m->mode == 2, 1);
        if (m->mode == 2) apt_bits_put(w, uint32_t(m->smin), 2);
    }
    apt_bits_put(w, uint32_t(m->width), 4);
    if (m->mode == 0) return;
    for (int32_t l = 1; l <= m->length; l++) apt_bits_put(w, uint32_t(m->counts[l]), 8);
    if (m->mode == 1)
        for (int32_t i = 0; i < m->listed; i++) apt_bits_put(w, m->list[i], m->width);
}

void apt_model_read_header(apt_model *m, apt_bit_reader *r)
{
    m->mode = 0;
    m->length = 0;
    m->smin = 0;
    m->listed = 0;
    memset(m->counts, 0, sizeof m->counts);
    if (apt_bits_get(r, 1)) {
        m->length = int32_t(apt_bits_get(r, 4));
        m->mode = apt_bits_get(r, 1) ? 2 : 1;
        if (m->mode == 2) m->smin = int32_t(apt_bits_get(r, 2));
    }
    m->width = int32_t(apt_bits_get(r, 4));
    if (m->mode == 0) return;

    int32_t total = 0;
    for (int32_t l = 1; l <= m->length; l++) {
        m->counts[l] = int32_t(apt_bits_get(r, 8));
        total += m->counts[l];
    }
    if (m->length == 0) total = 1;
    // Symbols in code order (at most 15 x 255 of them in a damaged header).
    uint8_t symbols[15 * 255 + 1];
    for (int32_t i = 0; i < total; i++)
        symbols[i] = m->mode == 1 ? uint8_t(apt_bits_get(r, m->width)) : uint8_t(std::min(m->smin + i, 255));
    m->listed = std::min(total, 256);
    memcpy(m->list, symbols, size_t(m->listed));
    if (m->length == 0) return;

    // Each code of length l fills 2^(L - l) entries; a damaged header's
    // surplus codes fall off the end, its gaps decode as symbol 0.
    int64_t size = int64_t(1) << m->length;
    m->table.assign(size_t(size), apt_table_entry{0, uint8_t(m->length)});
    int64_t code = 0;
    int32_t k = 0;
    for (int32_t l = 1; l <= m->length; l++) {
        for (int32_t c = 0; c < m->counts[l]; c++, k++, code++) {
            int64_t first = code << (m->length - l), last = (code + 1) << (m->length - l);
            for (int64_t e = first; e < last && e < size; e++) m->table[size_t(e)] = {symbols[k], uint8_t(l)};
        }
        code <<= 1;
    }
}

void apt_model_encode(const apt_model *m, apt_bit_writer *w, int32_t symbol)
{
    symbol &= 0xFF;
    if (m->mode == 0)
        apt_bits_put(w, uint32_t(symbol), m->width);
    else
        apt_bits_put(w, m->code[symbol], m->code_length[symbol]);
}

int32_t apt_model_decode(const apt_model *m, apt_bit_reader *r)
{
    if (m->mode == 0) return int32_t(apt_bits_get(r, m->width) & 0xFF);
    if (m->length == 0) return m->list[0];
    const apt_table_entry &e = m->table[apt_bits_peek(r, m->length)];
    apt_bits_skip(r, e.length);
    return e.symbol;
}

// ---- Coders ----

void apt_coder_reset(apt_coder *c)
{
    c->sequence.clear();
    memset(c->counts, 0, sizeof c->counts);
    c->triple = false;
    c->va = c->vb = 0;
    c->triples.clear();
    c->next_triple = 0;
    c->position = 0;
    c->run = 0;
    c->current = 0;
}

void apt_coder_collect(apt_coder *c, int32_t symbol)
{
    c->sequence.push_back(uint8_t(symbol));
    c->counts[symbol & 0xFF]++;
}

void apt_coder_write_header(apt_coder *c, apt_bit_writer *w)
{
    int64_t n = int64_t(c->sequence.size());
    int32_t va = 0, vb = -1;
    for (int32_t s = 1; s < 256; s++)
        if (c->counts[s] > c->counts[va]) va = s;
    for (int32_t s = 0; s < 256; s++)
        if (s != va && c->counts[s] > 0 && (vb < 0 || c->counts[s] > c->counts[vb])) vb = s;
    int64_t ka = c->counts[va], kb = vb >= 0 ? c->counts[vb] : 0;
    c->triple = vb >= 0 && ka + kb > 15 && 2 * (ka + kb) >= n && ka != n;

    int64_t literal[256] = {};
    c->triples.clear();
    if (c->triple) {
        c->va = va;
        c->vb = vb;
        // Triples of digits (2 vA, 1 vB, 0 other), the sequence padded with
        // vA; consecutive all-vA triples fold into run codes 27..63.
        for (int64_t i = 0; i < n; i += 3) {
            int32_t code = 0;
            for (int64_t j = i; j < i + 3; j++) {
                int32_t s = j < n ? c->sequence[size_t(j)] : va;
                int32_t digit = s == va ? 2 : s == vb ? 1 : 0;
                if (digit == 0) literal[s]++;
                code = code * 3 + digit;
            }
            if (code == 26 && !c->triples.empty() && c->triples.back() >= 26 && c->triples.back() <= 62)
                c->triples.back()++;
            else
                c->triples.push_back(uint8_t(code));
        }
        int64_t codes[64] = {};
        for (uint8_t t : c->triples) codes[t]++;
        apt_model_build(&c->triple_model, codes, 64);
    } else {
        memcpy(literal, c->counts, sizeof literal);
    }
    apt_model_build(&c->literal, literal, 256);

    apt_bits_put(w, c->triple, 1);
    if (c->triple) {
        apt_bits_put(w, uint32_t(c->va), 8);
        apt_bits_put(w, uint32_t(c->vb), 8);
    }
    apt_model_write_header(&c->literal, w);
    if (c->triple) apt_model_write_header(&c->triple_model, w);
    c->next_triple = 0;
    c->position = 0;
    c->run = 0;
}

void apt_coder_emit(apt_coder *c, apt_bit_writer *w, int32_t symbol)
{
    if (c->triple) {
        if (c->position % 3 == 0) {
            if (c->run > 0) {
                c->run--;
            } else if (c->next_triple < c->triples.size()) {
                int32_t code = c->triples[c->next_triple++];
                apt_model_encode(&c->triple_model, w, code);
                if (code > 26) c->run = code - 26;
            }
        }
        if (symbol != c->va && symbol != c->vb) apt_model_encode(&c->literal, w, symbol);
    } else {
        apt_model_encode(&c->literal, w, symbol);
    }
    c->position++;
}

void apt_coder_read_header(apt_coder *c, apt_bit_reader *r)
{
    c->triple = apt_bits_get(r, 1) != 0;
    if (c->triple) {
        c->va = int32_t(apt_bits_get(r, 8));
        c->vb = int32_t(apt_bits_get(r, 8));
    }
    apt_model_read_header(&c->literal, r);
    if (c->triple) apt_model_read_header(&c->triple_model, r);
    c->position = 0;
    c->run = 0;
    c->current = 0;
}

int32_t apt_coder_decode(apt_coder *c, apt_bit_reader *r)
{
    if (!c->triple) {
        c->position++;
        return apt_model_decode(&c->literal, r);
    }
    if (c->position % 3 == 0) {
        if (c->run > 0) {
            c->run--;
            c->current = 26;
        } else {
            c->current = apt_model_decode(&c->triple_model, r);
            if (c->current > 26) {
                c->run = c->current - 26;
                c->current = 26;
            }
        }
    } else {
        c->current *= 3;
    }
    c->position++;
    int32_t digit = (c->current / 9) % 3;
    if (digit == 2) return c->va;
    if (digit == 1) return c->vb;
    return apt_model_decode(&c->literal, r);
}

// ---- Pass bodies ----

namespace
{

constexpr int32_t COARSE = 64;

inline int32_t coarse_prediction(const apt_work *w, int32_t p, int32_t x, int32_t y)
{
    if (x > 0) return apt_at(w, p, x - COARSE, y);
    if (y > 0) return apt_at(w, p, 0, y - COARSE);
    return 0;
}

// Zero-tree states per plane, two bits each: 2 visit and continue below,
// 1 visit but everything below is zero, 0 not visited.
struct marks {
    std::vector<uint8_t> state;
    int32_t get(int64_t at, int32_t p) const { return (state[size_t(at)] >> (2 * p)) & 3; }
    void set(int64_t at, int32_t p, int32_t v)
    {
        uint8_t &s = state[size_t(at)];
        s = uint8_t((s & ~(3 << (2 * p))) | (v << (2 * p)));
    }
};

// Calls f(centre x, centre y) for every block of the level, rows in order.
template <class F>
void for_each_block(const apt_work *w, int32_t level, F f)
{
    int32_t s = 1 << level, h = s / 2;
    for (int32_t y = h; y < w->ph; y += s)
        for (int32_t x = h; x < w->pw; x += s) f(x, y);
}

// Marks a parent 01 (and its two children 00) in each plane where both
// children are 01 and, unless `any_symbol`, code symbol 0.
void fold_children(const apt_work *w, marks &m, int64_t parent, int64_t c1, int64_t c2, bool any_symbol)
{
    for (int32_t p = 0; p < w->planes; p++) {
        if (m.get(c1, p) != 1 || m.get(c2, p) != 1) continue;
        if (!any_symbol && (w->symbols[p][size_t(c1)] != 0 || w->symbols[p][size_t(c2)] != 0)) continue;
        m.set(parent, p, 1);
        m.set(c1, p, 0);
        m.set(c2, p, 0);
    }
}

// The below bit of every position, from the zero tree over all planes'
// symbols.
void compute_below(apt_work *w)
{
    marks m;
    uint8_t all_continue = w->planes == 1 ? 0x2 : 0x2A;
    m.state.assign(size_t(int64_t(w->pw) * w->ph), all_continue);

    for_each_block(w, 1, [&](int32_t x, int32_t y) {
        for (int64_t e : {apt_index(w, x, y - 1), apt_index(w, x - 1, y)})
            for (int32_t p = 0; p < w->planes; p++)
                if (w->symbols[p][size_t(e)] == 0) m.set(e, p, 1);
    });
    for_each_block(w, 1, [&](int32_t x, int32_t y) {
        fold_children(w, m, apt_index(w, x, y), apt_index(w, x, y - 1), apt_index(w, x - 1, y), true);
    });
    for (int32_t level = 2; level <= 4; level++) {
        int32_t h = 1 << (level - 1), c = h / 2;
        for_each_block(w, level, [&](int32_t x, int32_t y) {
            int32_t ty = y - h, lx = x - h;
            fold_children(w, m, apt_index(w, x, ty), apt_index(w, x - c, ty + c), apt_index(w, x + c, ty + c),
                          false);
            fold_children(w, m, apt_index(w, lx, y), apt_index(w, lx + c, y + c),
                          apt_index(w, lx + 3 * c, y + c), false);
        });
        for_each_block(w, level, [&](int32_t x, int32_t y) {
            fold_children(w, m, apt_index(w, x, y), apt_index(w, x, y - h), apt_index(w, x - h, y), false);
        });
    }
    for_each_block(w, 1, [&](int32_t x, int32_t y) {
        for (int64_t e : {apt_index(w, x, y - 1), apt_index(w, x - 1, y)})
            for (int32_t p = 0; p < w->planes; p++)
                if (m.get(e, p) == 1) m.set(e, p, 2);
    });

    uint8_t continues = w->planes == 1 ? 0x2 : 0x2A;
    for (size_t i = 0; i < m.state.size(); i++) w->below[i] = (m.state[i] & continues) != 0;
}

// Whether the centre pair starting at (x, y) carries a flags byte: always at
// level 6, else when its parent edge of the level above has something below.
bool centre_pair_visited(const apt_work *w, int32_t level, int32_t x, int32_t y)
{
    if (level == 6) return true;
    int32_t s = 1 << level, h = s / 2;
    int32_t row = (y - h) / s;
    int64_t parent = row % 2 == 0 ? apt_index(w, x + h, y - h) : apt_index(w, x - h, y - h);
    return w->below[size_t(parent)] != 0;
}

// Flags byte values of one-plane pairs that share a code, told apart by a
// raw bit: 0x31 / 0x34 as 0x34, 0x32 / 0x38 as 0x38.
inline int32_t shared_flags(int32_t flags, int32_t *extra)
{
    *extra = -1;
    switch (flags) {
        case 0x31: *extra = 1; return 0x34;
        case 0x34: *extra = 0; return 0x34;
        case 0x32: *extra = 1; return 0x38;
        case 0x38: *extra = 0; return 0x38;
        default: return flags;
    }
}

void put_symbol(apt_work *w, apt_coder *c, int32_t symbol, bool emit)
{
    if (emit)
        apt_coder_emit(c, &w->writer, symbol);
    else
        apt_coder_collect(c, symbol);
}

// One pair's flags byte and symbols through coders base .. base + 3.
void put_pair(apt_work *w, int64_t s, int64_t t, int32_t base, bool emit)
{
    apt_coder *c = w->coders + base;
    int32_t below_s = w->below[size_t(s)], below_t = w->below[size_t(t)];
    if (w->planes == 1) {
        int32_t s0 = w->symbols[0][size_t(s)], t0 = w->symbols[0][size_t(t)];
        int32_t extra;
        int32_t flags =
            shared_flags(below_s << 5 | below_t << 4 | std::min(s0, 3) << 2 | std::min(t0, 3), &extra);
        put_symbol(w, c + 3, flags, emit);
        if (emit && extra >= 0) apt_bits_put(&w->writer, uint32_t(extra), 1);
        if (s0 >= 3) put_symbol(w, c, s0, emit);
        if (t0 >= 3) put_symbol(w, c, t0, emit);
        return;
    }
    int32_t flags = below_s | below_t << 1;
    for (int32_t p = 0; p < 3; p++) {
        if (w->symbols[p][size_t(s)]) flags |= 4 << (2 * p);
        if (w->symbols[p][size_t(t)]) flags |= 8 << (2 * p);
    }
    put_symbol(w, c + 3, flags, emit);
    for (int64_t at : {s, t})
        for (int32_t p = 0; p < 3; p++)
            if (w->symbols[p][size_t(at)]) put_symbol(w, c + p, w->symbols[p][size_t(at)], emit);
}

void put_direction(apt_work *w, int64_t at, bool emit)
{
    if (emit && w->direction[size_t(at)]) apt_bits_put(&w->writer, w->direction[size_t(at)] == 3, 1);
}

// The visiting order of one level: centre pair, its first centre's direction
// bit, edge pair 1, three direction bits, edge pair 2, two direction bits.
void walk_level_encode(apt_work *w, int32_t level, bool emit)
{
    int32_t s = 1 << level, h = s / 2;
    for (int32_t y = h; y < w->ph; y += s)
        for (int32_t x = h; x < w->pw; x += 2 * s) {
            int64_t c1 = apt_index(w, x, y), c2 = apt_index(w, x + s, y);
            int64_t top1 = apt_index(w, x, y - h), left1 = apt_index(w, x - h, y);
            int64_t top2 = apt_index(w, x + s, y - h), left2 = apt_index(w, x + h, y);
            if (centre_pair_visited(w, level, x, y)) put_pair(w, c1, c2, 0, emit);
            put_direction(w, c1, emit);
            if (w->below[size_t(c1)]) put_pair(w, top1, left1, 4, emit);
            put_direction(w, top1, emit);
            put_direction(w, left1, emit);
            put_direction(w, c2, emit);
            if (w->below[size_t(c2)]) put_pair(w, top2, left2, 4, emit);
            put_direction(w, top2, emit);
            put_direction(w, left2, emit);
        }
}

void read_pair(apt_work *w, int64_t s, int64_t t, int32_t base, int32_t *sym_s, int32_t *sym_t)
{
    apt_coder *c = w->coders + base;
    apt_bit_reader *r = &w->reader;
    int32_t flags = apt_coder_decode(c + 3, r);
    if (w->planes == 1) {
        if (flags == 0x34)
            flags = apt_bits_get(r, 1) ? 0x31 : 0x34;
        else if (flags == 0x38)
            flags = apt_bits_get(r, 1) ? 0x32 : 0x38;
        w->below[size_t(s)] = (flags >> 5) & 1;
        w->below[size_t(t)] = (flags >> 4) & 1;
        sym_s[0] = (flags >> 2) & 3;
        sym_t[0] = flags & 3;
        if (sym_s[0] == 3) sym_s[0] = apt_coder_decode(c, r);
        if (sym_t[0] == 3) sym_t[0] = apt_coder_decode(c, r);
        return;
    }
    w->below[size_t(s)] = flags & 1;
    w->below[size_t(t)] = (flags >> 1) & 1;
    for (int32_t p = 0; p < 3; p++) sym_s[p] = (flags & (4 << (2 * p))) ? apt_coder_decode(c + p, r) : 0;
    for (int32_t p = 0; p < 3; p++) sym_t[p] = (flags & (8 << (2 * p))) ? apt_coder_decode(c + p, r) : 0;
}

void decode_position(apt_work *w, int32_t kind, int32_t x, int32_t y, int32_t level, const int32_t *symbols)
{
    for (int32_t p = 0; p < w->planes; p++) apt_decode_pixel(w, p, kind, x, y, level, symbols[p]);
}

// The decoder reads each pair just before its first pixel is rebuilt, and
// rebuilds in block order so the direction bits come as the encoder wrote them.
void walk_level_decode(apt_work *w, int32_t level)
{
    int32_t s = 1 << level, h = s / 2;
    for (int32_t y = h; y < w->ph; y += s)
        for (int32_t x = h; x < w->pw; x += 2 * s) {
            int32_t centres[2][3] = {}, edges1[2][3] = {}, edges2[2][3] = {};
            int64_t c1 = apt_index(w, x, y), c2 = apt_index(w, x + s, y);
            if (centre_pair_visited(w, level, x, y)) read_pair(w, c1, c2, 0, centres[0], centres[1]);
            decode_position(w, APT_CENTRE, x, y, level, centres[0]);
            if (w->below[size_t(c1)])
                read_pair(w, apt_index(w, x, y - h), apt_index(w, x - h, y), 4, edges1[0], edges1[1]);
            decode_position(w, APT_TOP, x, y, level, edges1[0]);
            decode_position(w, APT_LEFT, x, y, level, edges1[1]);
            decode_position(w, APT_CENTRE, x + s, y, level, centres[1]);
            if (w->below[size_t(c2)])
                read_pair(w, apt_index(w, x + s, y - h), apt_index(w, x + h, y), 4, edges2[0], edges2[1]);
            decode_position(w, APT_TOP, x + s, y, level, edges2[0]);
            decode_position(w, APT_LEFT, x + s, y, level, edges2[1]);
        }
}

} // namespace

void apt_encode_body(apt_work *w)
{
    apt_coder *c0 = &w->coders[0];
    for (int32_t p = 0; p < w->planes; p++) {
        apt_coder_reset(c0);
        for (bool emit : {false, true}) {
            if (emit) apt_coder_write_header(c0, &w->writer);
            for (int32_t y = 0; y < w->ph; y += COARSE)
                for (int32_t x = 0; x < w->pw; x += COARSE)
                    put_symbol(w, c0, (apt_at(w, p, x, y) - coarse_prediction(w, p, x, y)) & 0xFF, emit);
        }
        apt_coder_reset(c0);
    }

    compute_below(w);
    for (int32_t level = 6; level >= 1; level--) {
        for (apt_coder &c : w->coders) apt_coder_reset(&c);
        walk_level_encode(w, level, false);
        for (apt_coder &c : w->coders) apt_coder_write_header(&c, &w->writer);
        walk_level_encode(w, level, true);
        for (apt_coder &c : w->coders) apt_coder_reset(&c);
    }
    apt_bits_flush(&w->writer);
}

void apt_decode_body(apt_work *w)
{
    apt_coder *c0 = &w->coders[0];
    for (int32_t p = 0; p < w->planes; p++) {
        apt_coder_read_header(c0, &w->reader);
        for (int32_t y = 0; y < w->ph; y += COARSE)
            for (int32_t x = 0; x < w->pw; x += COARSE)
                apt_at(w, p, x, y) =
                    uint8_t(apt_coder_decode(c0, &w->reader) + coarse_prediction(w, p, x, y));
    }
    for (int32_t level = 6; level >= 1; level--) {
        apt_level_begin(w, level);
        for (apt_coder &c : w->coders) apt_coder_read_header(&c, &w->reader);
        walk_level_decode(w, level);
    }
}
