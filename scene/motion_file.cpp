// Motion documents, curve blobs and HTR text.
#include "scene/motion_file.h"

#include "engine/machine/atom.h"
#include "engine/machine/runtime_hooks.h"
#include "engine/machine/types.h"
#include "engine/log.h"
#include "engine/library/resource_reader.h"
#include "engine/wstring.h"
#include "formats/archive.h"
#include "platform/file_replace.h"
#include "scene/mesh_util.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

// Converts skeletal motions to and from two file forms, an EBML-based binary document and HTR
// text. The document reader descends from data to package to motion to bone, filling one channel
// per bone, and reports trouble by throwing a motion_failure that motion_read_tsm_bytes catches
// and logs. Reader and writer each carry a motion_current through the whole document, because a
// value is stored only when it changes and a key takes whatever value came last. A bone is written
// either as keys or as bezier curves packed into 16-bit points. The readers fill channels but
// build no bone links, so a caller has to run motion_link_bones before evaluating the result.
const uint32_t motion_curve_ids[10] = {0x6226, 0x7DBF, 0x5D8A, 0x7A3F, 0x63E4,
                                       0x4792, 0x7ADA, 0x76DC, 0x6079, 0x4DC2};

namespace
{

constexpr double MOTION_PI = 3.14159265358979323846;
// Longest HTR line kept; the rest of a longer line is dropped.
constexpr size_t HTR_LINE_MAX = 2047;
// Longest name field of an HTR line.
constexpr size_t HTR_NAME_MAX = 128;

// A reader's failure, logged as "An exception occurred: <text>".
struct motion_failure {
    // Points at one of the string constants below, so nothing has to be freed when the exception
    // is dropped.
    const char *text;
};

const char *const MOTION_CORRUPTED = "File corrupted";
const char *const MOTION_NOT_PACKAGE = "First resource is not a package\n";
const char *const MOTION_PAST_EOF = "Read past EOF";

// Lower-cased and interned UTF-8 text; -1 for an empty one.
int32_t motion_intern_lower(const char *text, size_t n)
{
    if (n == 0) return -1;
    wstring *w = wstring_from_utf8_n(text, n);
    // A text that cannot be converted gives the same -1 as an empty one, so callers treat both as
    // "no name". Lower-casing comes before interning so that "Hips" and "hips" end up as the same
    // atom and parent names match whatever their case.
    if (!w) return -1;
    wstring_lower_in_place(w);
    const int32_t atom = atom_intern(w);
    wstring_free(w);
    return atom;
}

std::string motion_atom_utf8(int32_t atom)
{
    // The atom -1 and an atom without text both become an empty string; atom_text is not asked
    // about negative atoms.
    const wstring *text = atom >= 0 ? atom_text(atom) : nullptr;
    return text ? to_utf8(text) : std::string();
}

// Files are replaced whole (platform/file_replace): a failed write leaves
// neither a cut file nor a damaged old one.
bool motion_create(const char16_t *file_name, mode_t mode, file_replace *out)
{
    const std::string path = to_utf8(file_name);
    // An empty path is refused before anything is begun. After a true result the caller has to
    // finish with file_replace_end.
    return !path.empty() && file_replace_begin(out, path.c_str(), mode);
}

// --- curve blobs ---

uint16_t motion_quantize(float v, float lo, float hi)
{
    // Maps lo..hi onto 0..65535 and truncates, so a value comes back at most about one step (range
    // / 65535) too low. With lo 0 and hi 10, v = 5 gives 32767.5, stored as 32767 and read back as
    // about 4.99992. A flat range would divide by zero; there v equals lo, so 0 is stored.
    const double range = double(hi) - double(lo);
    const double q = range != 0 ? (double(v) - lo) * 65535.0 / range : double(v) - lo;
    // Written as a negated comparison so that a NaN also lands here; converting a NaN or an
    // out-of-range double to uint16_t would be undefined.
    if (!(q >= 0)) return 0;
    if (q >= 65535) return 65535;
    return uint16_t(q);
}

float motion_dequantize(uint16_t q, float lo, float hi)
{
    // Inverse of motion_quantize: 0 gives lo and 65535 gives hi. For a flat range the stored 0
    // gives lo again, so a constant curve keeps its value exactly.
    const double range = double(hi) - double(lo);
    return float(range != 0 ? lo + q * range / 65535.0 : lo + double(q));
}

uint32_t motion_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t motion_be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

// --- document reading ---

void motion_check(ebml_stream *s)
{
    // The stream keeps its error until someone looks, so the readers call this after a read and
    // before they use the result. The throw unwinds all nested read functions at once.
    if (!s->error) return;
    throw motion_failure{s->error == EBML_ERROR_IO ? MOTION_PAST_EOF : MOTION_CORRUPTED};
}

// True when the innermost open element has ended (and closes it).
bool motion_element_done(ebml_stream *s)
{
    // The loops below call this before each header, so an element with no content ends at once.
    // The error check must follow the pop, or a broken stream could pass for an element that is
    // still open.
    const bool done = ebml_pop_ended_elements(s);
    motion_check(s);
    return done;
}

int32_t motion_frame(uint64_t value)
{
    // Frames are int32_t but the document can hold any unsigned 64-bit number; larger ones are
    // held at INT32_MAX instead of wrapping to negative frames.
    return value > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(value);
}

void motion_raise_end(motion *m, float t)
{
    // Only ever raises the end, so keys and curves may arrive in any order. A NaN time compares
    // false and is ignored.
    if (t > m->end_time) m->end_time = t;
}

// The last value seen for each track. The starting values are part of the format: the writer omits
// a first value equal to them and the reader supplies it from here, so changing them would alter
// how existing documents read.
struct motion_current {
    float position[3] = {0, 0, 0};
    float rotation[4] = {0, 0, 0, 1};
    float scale[3] = {0, 0, 0};
};

// Reads elements until the bone ends and only then adds the channel, so a bone that fails halfway
// never reaches the motion. The caller must have pushed the bone element, since the loop ends when
// that element does.
void motion_read_bone(ebml_stream *s, motion *m, motion_current *cur)
{
    motion_channel c;
    motion_channel_init(&c);
    // motion_channel_init leaves the base scale at zero, which would collapse a bone whose
    // document gives no base scale; such a bone gets 1 instead.
    c.base_scale = {1, 1, 1};
    while (!motion_element_done(s)) {
        uint32_t id;
        int64_t size;
        if (ebml_read_element_header(s, &id, &size) != 0) throw motion_failure{MOTION_CORRUPTED};
        switch (id) {
            case MOTION_ID_NAME:
            case MOTION_ID_PARENT: {
                char *text = ebml_read_string(s, size);
                motion_check(s);
                const int32_t atom = text ? motion_intern_lower(text, strlen(text)) : -1;
                free(text);
                (id == MOTION_ID_NAME ? c.name : c.parent_name) = atom;
                break;
            }
            case MOTION_ID_BASE_POSITION: ebml_read_vec3(s, size, &c.base_position.x); break;
            case MOTION_ID_BASE_ROTATION: ebml_read_quat(s, size, &c.base_rotation.x); break;
            case MOTION_ID_BASE_SCALE: ebml_read_vec3(s, size, &c.base_scale.x); break;
            // The three value elements add no key. They set the running value that the following
            // key elements pick up.
            case MOTION_ID_POSITION_VALUE: ebml_read_vec3(s, size, cur->position); break;
            case MOTION_ID_ROTATION_VALUE: ebml_read_quat(s, size, cur->rotation); break;
            case MOTION_ID_SCALE_VALUE: ebml_read_vec3(s, size, cur->scale); break;
            case MOTION_ID_POSITION_ROTATION_KEY:
            case MOTION_ID_POSITION_KEY:
            case MOTION_ID_ROTATION_KEY:
            case MOTION_ID_SCALE_KEY: {
                // A key element holds just its frame. After the position value (1, 2, 3), position
                // keys at 0 and 5 both store (1, 2, 3), with the value present once in the
                // document.
                const uint64_t value = ebml_read_uint(s, size);
                motion_check(s);
                const int32_t frame = motion_frame(value);
                const position_key p = {frame, cur->position[0], cur->position[1], cur->position[2]};
                if (id == MOTION_ID_POSITION_ROTATION_KEY || id == MOTION_ID_POSITION_KEY)
                    c.position.keys.push_back(p);
                // A combined key feeds both tracks from the same frame number, which is why this
                // test and the one above are independent and not an else chain.
                if (id == MOTION_ID_POSITION_ROTATION_KEY || id == MOTION_ID_ROTATION_KEY)
                    c.rotation.keys.push_back(
                        {frame, cur->rotation[0], cur->rotation[1], cur->rotation[2], cur->rotation[3]});
                if (id == MOTION_ID_SCALE_KEY)
                    c.scale.keys.push_back({frame, cur->scale[0], cur->scale[1], cur->scale[2]});
                motion_raise_end(m, float(frame));
                break;
            }
            default: {
                curve_channel *target = nullptr;
                // The table's order is position x, y, z, then rotation x, y, z, w, then scale x,
                // y, z. Index 4, for example, is rotation.curves[1]. motion_write_bone lists its
                // curves in the same order, so the two must change together.
                for (int i = 0; i < 10; i++)
                    if (id == motion_curve_ids[i])
                        target = i < 3   ? &c.position.curves[i]
                                 : i < 7 ? &c.rotation.curves[i - 3]
                                         : &c.scale.curves[i - 7];
                if (!target) {
                    // Unknown elements are stepped over by their size, so a document with
                    // additional elements still loads.
                    ebml_skip(s, size);
                    break;
                }
                int32_t count = 0;
                if (motion_curve_read_quantized(s, size, &count, &target->segments) != 0) motion_check(s);
                // A blob may be well formed and hold no segments, so back() is used only when the
                // count is positive. Segments are in time order, which makes the last end point
                // the curve's latest time.
                if (count > 0) motion_raise_end(m, target->segments.back().p[3].x);
                break;
            }
        }
        motion_check(s);
    }
    motion_add_channel(m, &c);
}

void motion_read_motion(ebml_stream *s, motion *m, motion_current *cur)
{
    while (!motion_element_done(s)) {
        uint32_t id;
        int64_t size;
        if (ebml_read_element_header(s, &id, &size) != 0) throw motion_failure{MOTION_CORRUPTED};
        if (id == MOTION_ID_KIND) {
            const uint64_t kind = ebml_read_uint(s, size);
            motion_check(s);
            // A kind beyond int32_t is held at INT32_MAX so that it cannot wrap round to one of
            // the known kinds.
            m->kind = kind > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(kind);
        } else if (id == MOTION_ID_BONE) {
            // Pushing the element first lets motion_read_bone see where the bone ends; its own
            // loop closes it again.
            ebml_push_element(s, id, size);
            motion_check(s);
            motion_read_bone(s, m, cur);
        } else {
            ebml_skip(s, size);
        }
        motion_check(s);
    }
}

void motion_read_document(ebml_stream *s, motion *m)
{
    uint32_t id;
    int64_t size;
    // The archive header, then the start of its data.
    for (;;) {
        // Elements ahead of the data are skipped without being examined, the document type
        // included. A stream that runs out before the data starts fails at this header read.
        if (ebml_read_element_header(s, &id, &size) != 0) throw motion_failure{MOTION_CORRUPTED};
        if (id == TSM_ID_DATA) break;
        ebml_skip(s, size);
        motion_check(s);
    }
    ebml_push_element(s, id, size);
    motion_check(s);
    if (ebml_read_element_header(s, &id, &size) != 0) throw motion_failure{MOTION_CORRUPTED};
    if (id != MOTION_ID_PACKAGE) throw motion_failure{MOTION_NOT_PACKAGE};
    ebml_push_element(s, id, size);
    motion_check(s);
    // Taken after the package was pushed, so a smaller depth later means that the package itself
    // has closed. That is the loop's only normal way out.
    const int32_t package_depth = s->depth;
    // One running state for the whole package, not one per bone: the writer does not repeat a
    // value that the previous bone ended with. Resetting it between bones would give the next bone
    // wrong first keys.
    motion_current cur;
    for (;;) {
        if (ebml_pop_ended_elements(s)) {
            motion_check(s);
            if (s->depth < package_depth) return;
        }
        if (ebml_read_element_header(s, &id, &size) != 0) throw motion_failure{MOTION_CORRUPTED};
        if (id == MOTION_ID_MOTION) {
            ebml_push_element(s, id, size);
            motion_check(s);
            // Several motion elements in one package all add to the same motion: their channels
            // are appended and the last kind read wins.
            motion_read_motion(s, m, &cur);
        } else {
            ebml_skip(s, size);
        }
        motion_check(s);
    }
}

// --- document writing ---

void motion_write_value(ebml_stream *s, uint32_t id, float current[], const float *value, int n)
{
    // The comparison is exact, so no small change is lost. A NaN never equals itself and is
    // therefore written each time. The running value is updated together with the write, keeping
    // it equal to what the reader will hold at this point.
    bool same = true;
    for (int i = 0; i < n; i++) same = same && current[i] == value[i];
    if (same) return;
    for (int i = 0; i < n; i++) current[i] = value[i];
    if (n == 3)
        ebml_write_vec3(s, id, value);
    else
        ebml_write_quat(s, id, value);
}

void motion_write_frame(ebml_stream *s, uint32_t id, int32_t frame)
{
    ebml_write_id(s, id);
    ebml_write_uint(s, uint64_t(uint32_t(frame)));
}

void motion_write_bone(ebml_stream *s, const motion_channel &c, bool curves, motion_current *cur)
{
    // A bone gets either its curves or its keys, never both. In the key form each value has to
    // precede its key, because the reader gives a key the value it has at that moment.
    ebml_begin_element(s, MOTION_ID_BONE);
    for (auto [id, atom] : {std::pair{uint32_t(MOTION_ID_NAME), c.name},
                            std::pair{uint32_t(MOTION_ID_PARENT), c.parent_name}}) {
        // A missing name or parent is expressed by leaving the element out.
        if (atom < 0) continue;
        const std::string text = motion_atom_utf8(atom);
        ebml_write_id(s, id);
        ebml_write_string(s, text.c_str());
    }
    ebml_write_vec3(s, MOTION_ID_BASE_POSITION, &c.base_position.x);
    ebml_write_quat(s, MOTION_ID_BASE_ROTATION, &c.base_rotation.x);
    ebml_write_vec3(s, MOTION_ID_BASE_SCALE, &c.base_scale.x);
    if (curves) {
        const curve_channel *channels[10] = {
            &c.position.curves[0], &c.position.curves[1], &c.position.curves[2], &c.rotation.curves[0],
            &c.rotation.curves[1], &c.rotation.curves[2], &c.rotation.curves[3], &c.scale.curves[0],
            &c.scale.curves[1],    &c.scale.curves[2]};
        for (int i = 0; i < 10; i++) {
            // A component without a curve gets no element; the reader rejects a curve body shorter
            // than 20 bytes.
            if (channels[i]->segments.empty()) continue;
            ebml_write_id(s, motion_curve_ids[i]);
            motion_curve_write_quantized(s, channels[i]->segments.data(),
                                         int32_t(channels[i]->segments.size()));
        }
    } else {
        const auto &pk = c.position.keys;
        const auto &rk = c.rotation.keys;
        // Keys are paired by index, not by frame, and the longer track's rest follows alone.
        // Position keys at 0, 10, 20 and rotation keys at 0, 10 give two combined keys and then a
        // position key at 20.
        const size_t both = std::min(pk.size(), rk.size());
        for (size_t i = 0; i < both; i++) {
            const float p[3] = {pk[i].x, pk[i].y, pk[i].z};
            const float q[4] = {rk[i].x, rk[i].y, rk[i].z, rk[i].w};
            motion_write_value(s, MOTION_ID_POSITION_VALUE, cur->position, p, 3);
            motion_write_value(s, MOTION_ID_ROTATION_VALUE, cur->rotation, q, 4);
            // One combined key only where both keys sit on the same frame.
            if (pk[i].frame == rk[i].frame) {
                motion_write_frame(s, MOTION_ID_POSITION_ROTATION_KEY, pk[i].frame);
            } else {
                motion_write_frame(s, MOTION_ID_POSITION_KEY, pk[i].frame);
                motion_write_frame(s, MOTION_ID_ROTATION_KEY, rk[i].frame);
            }
        }
        for (size_t i = both; i < pk.size(); i++) {
            const float p[3] = {pk[i].x, pk[i].y, pk[i].z};
            motion_write_value(s, MOTION_ID_POSITION_VALUE, cur->position, p, 3);
            motion_write_frame(s, MOTION_ID_POSITION_KEY, pk[i].frame);
        }
        for (size_t i = both; i < rk.size(); i++) {
            const float q[4] = {rk[i].x, rk[i].y, rk[i].z, rk[i].w};
            motion_write_value(s, MOTION_ID_ROTATION_VALUE, cur->rotation, q, 4);
            motion_write_frame(s, MOTION_ID_ROTATION_KEY, rk[i].frame);
        }
        for (const position_key &k : c.scale.keys) {
            const float v[3] = {k.x, k.y, k.z};
            motion_write_value(s, MOTION_ID_SCALE_VALUE, cur->scale, v, 3);
            motion_write_frame(s, MOTION_ID_SCALE_KEY, k.frame);
        }
    }
    ebml_end_element(s);
}

// --- HTR ---

struct htr_fields {
    std::vector<std::string> items;
};

// The line's white-space separated fields, each cut to HTR_NAME_MAX bytes.
htr_fields htr_split(const std::string &line)
{
    htr_fields f;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) i++;
        const size_t start = i;
        while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) i++;
        // Only the stored text is cut; the scan still runs to the end of the field, so the rest of
        // a long field does not become a field of its own.
        if (i > start) f.items.push_back(line.substr(start, std::min(i - start, HTR_NAME_MAX)));
    }
    return f;
}

bool htr_real(const std::string &field, float *out)
{
    const std::u16string w = to_utf16(field);
    int32_t used = 0;
    const double v = type_parse_real_units(w.data(), int32_t(w.size()), &used);
    // It is enough that some characters were consumed; text left over after the number does not
    // make the field fail.
    if (used <= 0) return false;
    *out = float(v);
    return true;
}

bool htr_int(const std::string &field, int32_t *out)
{
    size_t i = 0;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    if (i >= field.size() || !isdigit(static_cast<unsigned char>(field[i]))) return false;
    int64_t v = 0;
    // Digits stop being added once v reaches 2^40, so v stays below about 1.1e13 and cannot
    // overflow, while it is already far outside int32_t and gets clamped below. "99999999999999"
    // gives INT32_MAX, and "12abc" gives 12.
    for (; i < field.size() && isdigit(static_cast<unsigned char>(field[i])); i++)
        if (v < INT64_C(1) << 40) v = v * 10 + (field[i] - '0');
    if (negative) v = -v;
    *out = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
    return true;
}

// A name field and then n reals.
bool htr_reals(const htr_fields &f, size_t first, float *out, size_t n)
{
    // The count is checked first, so a short line fails before any field is read. On a later
    // failure out may be partly filled, and callers must drop it.
    if (f.items.size() < first + n) return false;
    for (size_t i = 0; i < n; i++)
        if (!htr_real(f.items[first + i], &out[i])) return false;
    return true;
}

quaternion htr_rotation(float rx, float ry, float rz)
{
    quaternion q;
    // HTR angles are in degrees and quat_from_euler takes radians. htr_angles is the way back, and
    // both must use the same axis convention for a motion to survive writing and reading.
    const double k = MOTION_PI / 180.0;
    quat_from_euler(&q, rx * k, ry * k, rz * k);
    return q;
}

std::string htr_format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string htr_format(const char *format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return std::string();
    if (size_t(n) < sizeof buffer) return std::string(buffer, size_t(n));
    std::string big(size_t(n) + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started again for the second
    // pass. The string has one byte extra for the terminating zero, which the resize removes.
    va_start(args, format);
    vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    big.resize(size_t(n));
    return big;
}

std::string htr_angles(const quaternion &q)
{
    const vec3 e = quat_to_euler(&q);
    const double k = 180.0 / MOTION_PI;
    // The trailing tab is deliberate: both callers append one last column directly after the
    // angles.
    return htr_format("%f\t%f\t%f\t", e.x * k, e.y * k, e.z * k);
}

} // namespace

// --- curve blobs ---

void motion_curve_write_quantized(ebml_stream *s, const bezier_segment *segments, int32_t count)
{
    if (!segments || count <= 0) {
        ebml_write_size(s, 0);
        return;
    }
    // Neighbouring segments share a point, so each stores its first three and only the last adds
    // its end: 2 segments give 7 points. A segment's own end is dropped in favour of the next
    // one's start, so the segments must join up.
    std::vector<vec2> points;
    for (int32_t i = 0; i < count; i++)
        for (int k = 0; k < 3; k++) points.push_back(segments[i].p[k]);
    points.push_back(segments[count - 1].p[3]);
    float t0 = points[0].x, t1 = points[0].x, v0 = points[0].y, v1 = points[0].y;
    for (const vec2 &p : points) {
        t0 = std::fmin(t0, p.x);
        t1 = std::fmax(t1, p.x);
        v0 = std::fmin(v0, p.y);
        v1 = std::fmax(v1, p.y);
    }
    // Four 4-byte range floats plus 4 bytes for each of the 3 * count + 1 points: 16 + 12 * count
    // + 4. Two segments take 44 bytes.
    ebml_write_size(s, int64_t(12) * count + 20);
    // The order, lowest and highest time and then lowest and highest value, is what the reader
    // expects in range[0] to range[3]. The raw float bits go out, so the range itself loses no
    // precision.
    for (float f : {t0, t1, v0, v1}) {
        uint32_t bits;
        memcpy(&bits, &f, 4);
        ebml_write_be(s, bits, 4);
    }
    for (const vec2 &p : points) {
        ebml_write_be(s, motion_quantize(p.x, t0, t1), 2);
        ebml_write_be(s, motion_quantize(p.y, v0, v1), 2);
    }
}

int motion_curve_read_quantized(ebml_stream *s, int64_t size, int32_t *count,
                                std::vector<bezier_segment> *segments)
{
    *count = 0;
    segments->clear();
    if (s->error) return -1;
    // Must agree with the size the writer computes: 44 bytes pass as (44 - 20) / 12 = 2 segments,
    // and 20 bytes pass as none. The upper limit keeps the count within int32_t.
    if (size < 20 || (size - 20) % 12 != 0 || size > int64_t(INT32_MAX)) {
        s->error = EBML_ERROR_MALFORMED;
        return -1;
    }
    // Checked before the buffer is allocated, so a corrupt size cannot ask for more memory than
    // the stream has bytes left.
    if (size > ebml_reader_remaining(s)) {
        s->error = EBML_ERROR_IO;
        return -1;
    }
    std::vector<uint8_t> body(static_cast<size_t>(size));
    if (ebml_read_bytes(s, body.data(), size) != size) return -1;
    const int64_t n = (size - 20) / 12;
    float range[4];
    for (int i = 0; i < 4; i++) {
        const uint32_t bits = motion_be32(&body[size_t(4 * i)]);
        memcpy(&range[i], &bits, 4);
    }
    auto point = [&](size_t at) {
        return vec2{motion_dequantize(motion_be16(&body[at]), range[0], range[1]),
                    motion_dequantize(motion_be16(&body[at + 2]), range[2], range[3])};
    };
    segments->resize(size_t(n));
    for (int64_t i = 0; i < n; i++) {
        bezier_segment &seg = (*segments)[size_t(i)];
        for (int k = 0; k < 3; k++) seg.p[k] = point(size_t(16 + 12 * i + 4 * k));
        // The end point is read from where the next segment starts, restoring the shared point in
        // both. For the last of 2 segments that is offset 40, the final 4 bytes of a 44-byte body.
        seg.p[3] = point(size_t(16 + 12 * (i + 1)));
    }
    *count = int32_t(n);
    return 0;
}

// --- documents ---

motion *motion_read_tsm_bytes(const uint8_t *data, size_t size)
{
    if (!data && size) return nullptr;
    // The holder frees a half-read motion when the catch block returns; release passes ownership
    // to the caller only after the whole document was read.
    std::unique_ptr<motion, void (*)(motion *)> m(motion_alloc(), motion_free);
    if (!m) return nullptr;
    ebml_stream s{};
    ebml_reader_open_memory(&s, data, int64_t(size), false);
    try {
        motion_read_document(&s, m.get());
    } catch (const motion_failure &f) {
        log_printf("An exception occurred: %s\n", f.text);
        ebml_reader_close(&s);
        return nullptr;
    }
    ebml_reader_close(&s);
    return m.release();
}

motion *motion_read_tsm(const char16_t *file_name)
{
    const buffer_ptr content(file_name ? resource_read_new(file_name, nullptr) : nullptr);
    if (!content) return nullptr;
    return motion_read_tsm_bytes(content->data, size_t(content->length > 0 ? content->length : 0));
}

int motion_write_tsm(motion *m, const char16_t *file_name, float quality)
{
    if (!m || !file_name) return -1;
    // The quality is only compared with 1: anything below writes fitted curves, 1 or more writes
    // the keys as they are. Values such as 0.2 and 0.9 give the same result.
    const bool curves = quality < 1;
    // Curves are fitted into a private copy: the motion may be the cached
    // one every model of the file shares.
    std::unique_ptr<motion, void (*)(motion *)> fitted(nullptr, motion_free);
    const motion *source = m;
    if (curves) {
        fitted.reset(motion_clone(m));
        if (!fitted) return -1;
        motion_fit_curves(fitted.get());
        source = fitted.get();
    }
    file_replace out;
    // Opened only after cloning and fitting have succeeded, so a failure there does not touch the
    // target file.
    if (!motion_create(file_name, 0600, &out)) return -1;
    ebml_stream s{};
    ebml_writer_open(&s, out.fd);
    ebml_begin_element(&s, TSM_ID_EBML);
    ebml_write_id(&s, TSM_ID_DOC_TYPE);
    ebml_write_string(&s, "tesmor");
    ebml_write_id(&s, TSM_ID_DOC_TYPE_VERSION);
    ebml_write_uint(&s, TSM_DOC_TYPE_VERSION);
    ebml_end_element(&s);
    ebml_begin_element(&s, TSM_ID_DATA);
    ebml_begin_element(&s, MOTION_ID_PACKAGE);
    ebml_begin_element(&s, MOTION_ID_MOTION);
    if (source->kind != 0) {
        ebml_write_id(&s, MOTION_ID_KIND);
        ebml_write_uint(&s, uint64_t(uint32_t(source->kind)));
    }
    // Starts from the same defaults as the reader's state and lives across all bones, mirroring
    // motion_read_document.
    motion_current cur;
    for (const motion_channel &c : source->channels) motion_write_bone(&s, c, curves, &cur);
    ebml_end_element(&s);
    ebml_end_element(&s);
    ebml_end_element(&s);
    const int32_t system_error = s.system_error;
    // A stream error is passed on to the replacement before file_replace_end, whose result then
    // becomes the writer's. The error number is copied while the stream is still open.
    if (ebml_writer_close(&s) != EBML_OK) file_replace_fail(&out, system_error);
    return file_replace_end(&out, true);
}

// --- HTR ---

motion *motion_read_htr_bytes(const uint8_t *data, size_t size)
{
    if (!data && size) return nullptr;
    motion *m = motion_alloc();
    if (!m) return nullptr;
    // HTR keys are relative to the base pose, which matches the kind that adds key position to
    // base position and multiplies the rotations.
    m->kind = MOTION_KIND_ADDED;
    float factor = 1;
    enum { NONE, HEADER, HIERARCHY, BASE, SEGMENT } section = NONE;
    motion_channel *segment = nullptr;
    int32_t segment_name = -1;
    size_t at = 0;
    while (at < size) {
        const uint8_t *end = static_cast<const uint8_t *>(memchr(data + at, '\n', size - at));
        // The last line may lack a newline; it then runs to the end of the data. Carriage returns
        // disappear with the trailing white space trimmed below.
        const size_t n = end ? size_t(end - (data + at)) : size - at;
        std::string line(reinterpret_cast<const char *>(data + at), std::min(n, HTR_LINE_MAX));
        at += n + (end ? 1 : 0);
        while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            const std::string name = line.substr(1, line.size() - 2);
            // Forces a new lookup for each section. Otherwise the next segment's keys would go to
            // the previous bone, and the pointer could dangle once another hierarchy section makes
            // the channel array grow.
            segment = nullptr;
            if (name == "Header")
                section = HEADER;
            else if (name == "SegmentNames&Hierarchy")
                section = HIERARCHY;
            else if (name == "BasePosition")
                section = BASE;
            else if (name == "EndOfFile")
                section = NONE;
            else {
                // Any other bracketed name is taken as a bone name. If no channel has that name,
                // the section's lines are ignored.
                section = SEGMENT;
                segment_name = motion_intern_lower(name.data(), std::min(name.size(), HTR_NAME_MAX));
            }
            continue;
        }
        const htr_fields f = htr_split(line);
        switch (section) {
            case HEADER:
                if (line == "CalibrationUnits mm")
                    factor = 1;
                else if (line == "CalibrationUnits cm")
                    factor = 10;
                break;
            case HIERARCHY: {
                if (f.items.size() < 2) break;
                motion_channel c;
                motion_channel_init(&c);
                c.name = motion_intern_lower(f.items[0].data(), f.items[0].size());
                const int32_t parent = motion_intern_lower(f.items[1].data(), f.items[1].size());
                // The parent was lower-cased on interning, so "GLOBAL", which motion_write_htr
                // writes, also marks a root here.
                c.parent_name = parent == atom_intern_name("global") ? -1 : parent;
                motion_add_channel(m, &c);
                break;
            }
            case BASE: {
                float v[7];
                // All seven numbers must parse or the line is skipped, although the seventh, the
                // bone length, is not stored.
                if (f.items.empty() || !htr_reals(f, 1, v, 7)) break;
                motion_channel *c =
                    motion_find_channel(m, motion_intern_lower(f.items[0].data(), f.items[0].size()));
                if (!c) break;
                // Lengths are kept in centimetres: 25 in a millimetre file becomes 25 * 1 * 0.1 =
                // 2.5, and in a centimetre file 25 * 10 * 0.1 = 25. The factor applies from its
                // header line onward, so the header has to come before the data.
                c->base_position = {v[0] * factor * 0.1f, v[1] * factor * 0.1f, v[2] * factor * 0.1f};
                c->base_rotation = htr_rotation(v[3], v[4], v[5]);
                break;
            }
            case SEGMENT: {
                // Channels are only added in the hierarchy section, so the
                // pointer stays valid through the segment's lines.
                if (!segment) segment = motion_find_channel(m, segment_name);
                int32_t frame;
                float v[7];
                if (!segment || f.items.empty() || !htr_int(f.items[0], &frame) || !htr_reals(f, 1, v, 7))
                    break;
                // HTR counts frames from 1 and keys from 0, so frame 1 becomes key 0. INT32_MIN is
                // left alone because subtracting would overflow. Each accepted line adds one
                // position and one rotation key, giving the equal track lengths that
                // motion_write_htr requires.
                const int32_t key = frame == INT32_MIN ? frame : frame - 1;
                segment->position.keys.push_back(
                    {key, v[0] * factor * 0.1f, v[1] * factor * 0.1f, v[2] * factor * 0.1f});
                const quaternion q = htr_rotation(v[3], v[4], v[5]);
                segment->rotation.keys.push_back({key, q.x, q.y, q.z, q.w});
                motion_raise_end(m, float(key));
                break;
            }
            case NONE: break;
        }
    }
    return m;
}

motion *motion_read_htr(const char16_t *file_name)
{
    const buffer_ptr content(file_name ? resource_read_new(file_name, nullptr) : nullptr);
    if (!content) return nullptr;
    return motion_read_htr_bytes(content->data, size_t(content->length > 0 ? content->length : 0));
}

int motion_write_htr(motion *m, const char16_t *file_name)
{
    if (!m || !file_name) return -1;
    // HTR holds one row of position and rotation per frame for each bone, so the first channel's
    // key count is the measure for all. Unequal counts or scale keys cannot be expressed and
    // return -1 before any file is opened. The motion's kind and base scales are not written
    // either.
    const size_t frames = m->channels.empty() ? 0 : m->channels[0].position.keys.size();
    for (const motion_channel &c : m->channels)
        if (c.rotation.keys.size() != c.position.keys.size() || !c.scale.keys.empty() ||
            c.position.keys.size() != frames)
            return -1;
    std::string text;
    const std::string version = runtime_version_text();
    text += htr_format("# Motion Analysis HTR (source:Tesmor v%s)\n", version.c_str());
    text += "[Header]\n# KeyWord<space>Value<CR>\nFileType htr\nDataType HTRS\nFileVersion 1\n";
    text += htr_format("NumSegments %d\n", int(m->channels.size()));
    text += htr_format("NumFrames %d\n", m->channels.empty() ? -1 : int(frames));
    text += "DataFrameRate 100\nEulerRotationOrder ZYX\nCalibrationUnits mm\nRotationUnits Degrees\n"
            "GlobalAxisofGravity Y\nBoneLengthAxis Y\nScaleFactor 1.0\n";
    text += "[SegmentNames&Hierarchy]\n# ObjectName<tab>ParentObjectName<CR>\n";
    for (const motion_channel &c : m->channels)
        text += motion_atom_utf8(c.name) + "\t" +
                (c.parent_name < 0 ? "GLOBAL" : motion_atom_utf8(c.parent_name)) + "\n";
    text += "[BasePosition]\n# ObjectName<tab>Tx<tab>Ty<tab>Tz<tab>Rx<tab>Ry<tab>Rz<tab>BoneLength<CR>\n";
    for (const motion_channel &c : m->channels) {
        text += motion_atom_utf8(c.name) + "\t";
        // Centimetres become millimetres, matching the "CalibrationUnits mm" line above; the
        // reader's factor of 0.1 undoes it.
        text += htr_format("%f\t%f\t%f\t", c.base_position.x * 10.0, c.base_position.y * 10.0,
                           c.base_position.z * 10.0);
        text += htr_angles(c.base_rotation);
        text += htr_format("%f\n", 0.0);
    }
    for (const motion_channel &c : m->channels) {
        text += "[" + motion_atom_utf8(c.name) + "]\n";
        text += "# Frame<tab>Tx<tab>Ty<tab>Tz<tab>Rx<tab>Ry<tab>Rz<tab>BoneScaleFactor<CR>\n";
        for (size_t i = 0; i < c.position.keys.size(); i++) {
            const position_key &p = c.position.keys[i];
            const rotation_key &r = c.rotation.keys[i];
            text += htr_format("%d\t%f\t%f\t%f\t",
                               int(int64_t(p.frame) + 1 > INT32_MAX ? INT32_MAX : p.frame + 1), p.x * 10.0,
                               p.y * 10.0, p.z * 10.0);
            text += htr_angles(quaternion{r.x, r.y, r.z, r.w});
            text += htr_format("%f\n", 1.0);
        }
    }
    text += "[EndOfFile]\n";
    // The whole text is built in memory first, so the replacement is begun only once there is a
    // complete file to write.
    file_replace out;
    if (!motion_create(file_name, 0644, &out)) return -1;
    file_replace_write(&out, text.data(), text.size());
    return file_replace_end(&out, true);
}
