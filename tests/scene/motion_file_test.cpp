// Motion documents, curve blobs and HTR text: written and read back to the
// same channels, hand-written HTR read to known values, damaged documents
// refused with their one line, and motion_load's dispatch and cache.
#include "scene/motion_file.h"

#include "engine/machine/atom.h"
#include "engine/library/resource_reader.h"
#include "engine/wstring.h"
#include "scene/mesh_file.h"
#include "support/mesh_file_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr float PI = 3.14159265358979f;

// Channel and parent names are held as interned ids, so a test compares a name by interning its
// own text and comparing the numbers.
int32_t atom(const char *name)
{
    return atom_intern_name(name);
}

// The reader: named fixtures first, else the file on disk (read again on
// every request).
std::map<std::u16string, byte_buffer *> served;
// A served fixture hides a disk file of the same name. An entry whose buffer is null counts as not
// served and falls through to the disk. For a fixture, file_time is left as the caller set it.
bool serve(const char16_t *name, byte_buffer *out, int64_t *file_time)
{
    auto it = served.find(name);
    if (it != served.end() && it->second) return buffer_assign(out, it->second);
    return resource_read_local_file(name, out, file_time);
}
// The map owns the buffers: serving a name again frees the old bytes and puts the new ones in
// their place, which lets one test feed the same file name several times.
void serve_text(const std::u16string &name, const std::string &text)
{
    // For a name not served before, operator[] first creates a null entry, so buffer_free is
    // handed null here.
    buffer_free(served[name]);
    served[name] = buffer_from_bytes(reinterpret_cast<const uint8_t *>(text.data()), int32_t(text.size()));
}

class MotionFileTest : public ::testing::Test
{
  protected:
    // Each test gets a folder of its own, so files written by one test can't be picked up by
    // another. The reader is installed last, once the folder exists.
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/motion_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        resource_reader_set(serve);
    }
    // motion_load keeps its results between calls, so the cache is emptied before the next test.
    // The reader is taken out before the buffers are freed, because serve copies from them.
    void TearDown() override
    {
        motion_cache_clear();
        resource_reader_set(nullptr);
        for (auto &e : served) buffer_free(e.second);
        served.clear();
        std::string command = "rm -rf '" + folder + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    std::u16string path(const char *name) { return to_utf16(folder + "/" + name); }
    void forget(const std::u16string &name)
    {
        buffer_free(served[name]);
        served.erase(name);
    }
    // Set by SetUp and removed with its contents by TearDown. It has no trailing slash; path()
    // adds one.
    std::string folder;
};

// A unit quaternion holds the sine and cosine of half the angle, and degrees * PI / 360 is that
// half angle in radians. For 90 degrees h is PI / 4, so z and w are both about 0.7071.
quaternion about_z(float degrees)
{
    const float h = degrees * PI / 360.0f;
    return {0, 0, std::sin(h), std::cos(h)};
}

// A null parent becomes -1, the value that marks a root channel. The init call comes first because
// the fields set after it would otherwise sit beside uninitialised ones.
motion_channel channel(const char *name, const char *parent)
{
    motion_channel c;
    motion_channel_init(&c);
    c.name = atom(name);
    c.parent_name = parent ? atom(parent) : -1;
    c.base_scale = {1, 1, 1};
    return c;
}

// A hip with a walking knee: keys on frames 0..4.
motion *walk(int32_t kind)
{
    // The caller owns the result and must free it with motion_free.
    motion *m = motion_alloc();
    m->kind = kind;
    motion_channel hip = channel("hip", nullptr);
    hip.base_position = {0, 9, 0};
    motion_channel knee = channel("knee", "hip");
    knee.base_position = {0, -4, 0.5f};
    knee.base_rotation = about_z(10);
    for (int f = 0; f <= 4; f++) {
        // The hip slides half a unit per frame, reaching x = 2 at frame 4, with an identity
        // rotation. The knee keeps its place and turns 20 degrees per frame, reaching 80, on top
        // of a base turned by 10.
        hip.position.keys.push_back({f, 0.5f * f, 0, 0});
        const quaternion hq = about_z(0);
        hip.rotation.keys.push_back({f, hq.x, hq.y, hq.z, hq.w});
        const quaternion kq = about_z(20.0f * f);
        knee.position.keys.push_back({f, 0, 0, 0});
        knee.rotation.keys.push_back({f, kq.x, kq.y, kq.z, kq.w});
    }
    // The channels are stored by value, so the locals may go out of scope. The order matters to
    // the tests: the hip is channels[0] and the knee channels[1].
    motion_add_channel(m, &hip);
    motion_add_channel(m, &knee);
    m->end_time = 4;
    return m;
}

// Compares what the tracks evaluate to, not their key lists, so a keyed motion can be checked
// against one fitted with curves. The times 0.5 and 2.25 fall between keys and so test
// interpolation too. Only components that walk() varies or sets are checked, and scale tracks are
// not compared. A tolerance of 0 demands equal values. A quaternion with all signs flipped is the
// same rotation but would fail here.
void expect_same_keys(const motion *a, const motion *b, float tolerance, const char *what)
{
    // Stops the helper before the loop indexes b beyond its end. It leaves only this function; the
    // calling test goes on.
    ASSERT_EQ(a->channels.size(), b->channels.size()) << what;
    for (size_t i = 0; i < a->channels.size(); i++) {
        const motion_channel &x = a->channels[i], &y = b->channels[i];
        EXPECT_EQ(x.name, y.name) << what;
        EXPECT_EQ(x.parent_name, y.parent_name) << what;
        EXPECT_NEAR(x.base_position.y, y.base_position.y, tolerance) << what;
        EXPECT_NEAR(x.base_rotation.z, y.base_rotation.z, tolerance) << what;
        for (float t : {0.0f, 0.5f, 1.0f, 2.25f, 3.0f, 4.0f}) {
            vec3 p, q;
            keyframe_eval_vec3(&x.position, &p, t, 0);
            keyframe_eval_vec3(&y.position, &q, t, 0);
            EXPECT_NEAR(p.x, q.x, tolerance) << what << " channel " << i << " time " << t;
            quaternion r, s;
            keyframe_eval_quat(&x.rotation, &r, t, 0);
            keyframe_eval_quat(&y.rotation, &s, t, 0);
            EXPECT_NEAR(r.z, s.z, tolerance) << what << " channel " << i << " time " << t;
            EXPECT_NEAR(r.w, s.w, tolerance) << what << " channel " << i << " time " << t;
        }
    }
}

TEST_F(MotionFileTest, DocumentsRoundTripKeysAndCurves)
{
    motion *m = walk(MOTION_KIND_ADDED);
    const std::u16string keys = path("keys.tsm"), curves = path("curves.tsm");
    // The last argument chooses the form: at 1 the keys are written as they are, at 0.5 they are
    // replaced by fitted curves.
    ASSERT_EQ(motion_write_tsm(m, keys.c_str(), 1), 0);
    ASSERT_EQ(motion_write_tsm(m, curves.c_str(), 0.5f), 0);
    struct stat st;
    ASSERT_EQ(stat(to_utf8(keys).c_str(), &st), 0);
    // The written file is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Fitting went into a copy: the motion itself keeps keys only.
    EXPECT_FALSE(vec3_track_has_curves(&m->channels[0].position));

    motion *k = motion_read_tsm(keys.c_str());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->kind, MOTION_KIND_ADDED);
    EXPECT_EQ(k->end_time, 4);
    EXPECT_EQ(k->channels[1].position.keys.size(), 5u);
    EXPECT_EQ(k->channels[0].base_scale.x, 1);
    // Keys must come back with no loss at all, hence the tolerance of 0.
    expect_same_keys(m, k, 0, "keys");

    motion *c = motion_read_tsm(curves.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(vec3_track_has_curves(&c->channels[0].position));
    EXPECT_TRUE(quat_track_has_curves(&c->channels[1].rotation));
    // A fitted track comes back as curves alone, with no keys beside them.
    EXPECT_TRUE(c->channels[0].position.keys.empty());
    // The end of a curve document is exact only to the precision of the stored curves, unlike the
    // exact 4 of the key document.
    EXPECT_NEAR(c->end_time, 4, 1e-3);
    // Quantised to 16 bits over each curve's own range.
    expect_same_keys(m, c, 0.01f, "curves");
    motion_free(k);
    motion_free(c);
    motion_free(m);
}

TEST_F(MotionFileTest, DocumentKeyRecords)
{
    // Kind 0 writes no kind; 5 position and 3 rotation keys; combined keys
    // only where both frames agree.
    motion *m = motion_alloc();
    motion_channel a = channel("a", nullptr);
    // Frames 0 and 7 occur in both tracks, but 7 is position key 3 and rotation key 1. Pairing
    // keys by index instead of by frame would join position 5 with rotation 7.
    for (int f : {0, 5, 6, 7, 8}) a.position.keys.push_back({f, float(f), 0, 0});
    for (int f : {0, 7, 9}) a.rotation.keys.push_back({f, 0, 0, 0, 1});
    motion_add_channel(m, &a);
    const std::u16string file = path("records.tsm");
    ASSERT_EQ(motion_write_tsm(m, file.c_str(), 2), 0);
    motion *r = motion_read_tsm(file.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, 0);
    // No end time was set on the source motion. The 9 is the last rotation key, later than the
    // last position key at 8, so both tracks have to be considered.
    EXPECT_EQ(r->end_time, 9);
    std::vector<int32_t> pf, rf;
    for (auto &k : r->channels[0].position.keys) pf.push_back(k.frame);
    for (auto &k : r->channels[0].rotation.keys) rf.push_back(k.frame);
    EXPECT_EQ(pf, (std::vector<int32_t>{0, 5, 6, 7, 8}));
    EXPECT_EQ(rf, (std::vector<int32_t>{0, 7, 9}));
    // Key 3 is the one on frame 7, and each x was set to its own frame number.
    EXPECT_EQ(r->channels[0].position.keys[3].x, 7);
    motion_free(r);
    motion_free(m);
}

TEST_F(MotionFileTest, CurveBlobSizesAndFlatRanges)
{
    // Both sizes fit 20 bytes plus 12 per segment: 20 + 24 = 44 and 20 + 12 = 32. Twelve bytes
    // have room for three points of two 16-bit coordinates, as a segment starts where the one
    // before it ended. In the second row all points are equal, so the range is zero on both axes
    // and scaling by it must not spoil the 2 and 7.
    struct row {
        const char *what;
        std::vector<bezier_segment> segments;
        int64_t want_size;
    } rows[] = {
        {"two segments", {{{{0, 1}, {1, 2}, {2, 3}, {3, 4}}}, {{{3, 4}, {4, 3}, {5, 2}, {6, 1}}}}, 44},
        {"one instant", {{{{2, 7}, {2, 7}, {2, 7}, {2, 7}}}}, 32},
    };
    for (const row &r : rows) {
        const std::string file = folder + "/blob";
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ebml_stream w{};
        ebml_writer_open(&w, fd);
        motion_curve_write_quantized(&w, r.segments.data(), int32_t(r.segments.size()));
        EXPECT_EQ(ebml_writer_close(&w), 0);
        close(fd);
        std::ifstream in(file, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The writer puts an EBML size in front of the payload. Both 44 and 32 fit in a single
        // byte, which is the 1 added here and skipped when the reader is opened below.
        ASSERT_EQ(int64_t(bytes.size()), 1 + r.want_size) << r.what;
        ebml_stream s{};
        ebml_reader_open_memory(&s, reinterpret_cast<const uint8_t *>(bytes.data()) + 1, r.want_size, false);
        int32_t count = 0;
        std::vector<bezier_segment> back;
        ASSERT_EQ(motion_curve_read_quantized(&s, r.want_size, &count, &back), 0) << r.what;
        ASSERT_EQ(size_t(count), r.segments.size()) << r.what;
        for (size_t i = 0; i < r.segments.size(); i++)
            for (int k = 0; k < 4; k++) {
                EXPECT_NEAR(back[i].p[k].x, r.segments[i].p[k].x, 1e-3) << r.what;
                EXPECT_NEAR(back[i].p[k].y, r.segments[i].p[k].y, 1e-3) << r.what;
            }
        ebml_reader_close(&s);
    }
}

// The document bytes of a few elements, for the damaged cases.
std::string element(uint32_t id, const std::string &body)
{
    // The id goes out high byte first without leading zero bytes: 0x612D gives 61 2D and 0xD0 a
    // single byte. The test for shift 0 makes sure that at least one byte is written.
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((id >> shift) != 0 || shift == 0) out.push_back(char((id >> shift) & 0xFF));
    // A one-byte size carries 7 bits under the marker 0x80. 127 is left out because EBML reserves
    // the all-ones size for an unknown length.
    if (body.size() < 127) {
        out.push_back(char(0x80 | body.size()));
    } else {
        // A two-byte size carries 14 bits under the marker 0x40, so a body of 200 bytes gives 40
        // C8. Bodies must stay below 16383 bytes.
        out.push_back(char(0x40 | (body.size() >> 8)));
        out.push_back(char(body.size() & 0xFF));
    }
    return out + body;
}
// The standard EBML header element, holding just the document type.
std::string header()
{
    return element(0x1A45DFA3, element(0x4282, "tesmor"));
}
std::string document(const std::string &package_body)
{
    return header() + element(0x155C03FA, element(0x612D, package_body));
}
// The outer element is the motion and the inner one the bone; the body is the bone's own fields.
std::string bone(const std::string &body)
{
    return element(0x349984, element(0x64EC, body));
}

TEST_F(MotionFileTest, DamagedDocumentsAreRefusedWithOneLine)
{
    // Twelve bytes for the oversized bone. Cut to 6, its element keeps two id bytes, a size byte
    // that still claims 12, and only 3 bytes of body.
    const std::string three_reals(12, '\0');
    // The rows go from no bytes at all to damage deep inside a bone. In the last one the header
    // takes 14 bytes and the ids and sizes down to the bone 15 more, so cutting at 30 leaves the
    // id of the name element without its size or text.
    struct row {
        const char *what;
        std::string bytes;
        const char *log;
    } rows[] = {
        {"empty", "", "An exception occurred: File corrupted\n"},
        {"noise", std::string(40, '\xFF'), "An exception occurred: File corrupted\n"},
        {"no data element", header(), "An exception occurred: File corrupted\n"},
        {"data without a package first", header() + element(0x155C03FA, element(0x7D16, "x")),
         "An exception occurred: First resource is not a package\n\n"},
        {"a vec3 of 8 bytes", document(bone(element(0xD3, std::string(8, '\0')))),
         "An exception occurred: File corrupted\n"},
        {"a curve blob of 21 bytes", document(bone(element(0x6226, std::string(21, '\0')))),
         "An exception occurred: File corrupted\n"},
        {"a frame of 9 bytes", document(bone(element(0xC3, std::string(9, '\1')))),
         "An exception occurred: File corrupted\n"},
        {"a bone larger than its motion",
         document(element(0x349984, element(0x64EC, three_reals).substr(0, 6))),
         "An exception occurred: File corrupted\n"},
        {"the document ends inside the package",
         (header() + element(0x155C03FA, element(0x612D, bone(element(0xD0, "hip"))))).substr(0, 30),
         "An exception occurred: File corrupted\n"},
    };
    for (const row &r : rows) {
        testing::internal::CaptureStderr();
        motion *m = motion_read_tsm_bytes(reinterpret_cast<const uint8_t *>(r.bytes.data()), r.bytes.size());
        // The whole captured text is compared, so a second message for the same document would
        // fail as well.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.log) << r.what;
        EXPECT_EQ(m, nullptr) << r.what;
        motion_free(m);
    }
    // The smallest sound document: one bone with a name and a key.
    const std::string good = document(bone(element(0xD0, "Hip") + element(0xC5, "\x03")));
    motion *m = motion_read_tsm_bytes(reinterpret_cast<const uint8_t *>(good.data()), good.size());
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->channels.size(), 1u);
    // The document spells the name "Hip", yet it has to be found under the lower-case name.
    EXPECT_EQ(m->channels[0].name, atom("hip"));
    EXPECT_EQ(m->channels[0].scale.keys.size(), 1u);
    // The key element's single byte 3 is its frame number, and the end time follows from it.
    EXPECT_EQ(m->end_time, 3);
    motion_free(m);
}

// A printf format whose only conversion is the unit, so no other percent sign may appear in it.
// Frame lines hold the frame, three positions, three angles in degrees and a scale. One line ends
// in CR LF, one is not a frame, and the last section names a segment that the hierarchy lacks;
// none of these may add a key or a channel.
const char *const HTR_SAMPLE = "# written by hand\n"
                               "[Header]\n"
                               "FileType htr\n"
                               "NumFrames 2\n"
                               "CalibrationUnits %s\n"
                               "[SegmentNames&Hierarchy]\n"
                               "Pelvis\tGLOBAL\n"
                               "Thigh\tPelvis\n"
                               "[BasePosition]\n"
                               "Pelvis\t3\t0\t0\t0\t0\t90\t1\n"
                               "Thigh\t0\t-20\t0\t0\t0\t0\t40\n"
                               "[Pelvis]\n"
                               "1\t10\t0\t0\t0\t0\t0\t1\n"
                               "2\t20\t0\t0\t0\t0\t45\t1\n"
                               "[Thigh]\n"
                               "1\t0\t0\t0\t0\t0\t0\t1\r\n"
                               "2\t0\t0\t0\t0\t0\t0\t1\n"
                               "not a frame line\n"
                               "[Missing]\n"
                               "1\t0\t0\t0\t0\t0\t0\t1\n"
                               "[EndOfFile]\n";

std::string htr_sample(const char *units)
{
    char text[2048];
    snprintf(text, sizeof text, HTR_SAMPLE, units);
    return text;
}

TEST_F(MotionFileTest, HandWrittenHtr)
{
    // Lengths come out in centimetres: the base x of 3 reads as 0.3 from a file in mm and stays 3
    // from one in cm.
    struct row {
        const char *units;
        float pelvis_x;
    } rows[] = {{"mm", 0.3f}, {"cm", 3}};
    for (const row &r : rows) {
        // Both rows use one name, so this also needs motion_read_htr to read the file anew on each
        // call.
        serve_text(u"walk.htr", htr_sample(r.units));
        motion *m = motion_read_htr(u"walk.htr");
        ASSERT_NE(m, nullptr) << r.units;
        EXPECT_EQ(m->kind, MOTION_KIND_ADDED);
        ASSERT_EQ(m->channels.size(), 2u) << r.units;
        const motion_channel *pelvis = motion_find_channel(m, atom("pelvis"));
        const motion_channel *thigh = motion_find_channel(m, atom("thigh"));
        ASSERT_TRUE(pelvis && thigh);
        EXPECT_EQ(pelvis->parent_name, -1);
        EXPECT_EQ(thigh->parent_name, atom("pelvis"));
        EXPECT_NEAR(pelvis->base_position.x, r.pelvis_x, 1e-5) << r.units;
        EXPECT_NEAR(pelvis->base_rotation.z, about_z(90).z, 1e-5);
        ASSERT_EQ(pelvis->position.keys.size(), 2u);
        // The file counts frames from 1, the keys from 0.
        EXPECT_EQ(pelvis->position.keys[0].frame, 0);
        EXPECT_EQ(pelvis->position.keys[1].frame, 1);
        // pelvis_x / 3 is the unit factor, 0.1 for mm, so the 20 on the second line becomes 2. The
        // base position is not added to the keys.
        EXPECT_NEAR(pelvis->position.keys[1].x, r.pelvis_x / 3 * 20, 1e-4);
        EXPECT_NEAR(pelvis->rotation.keys[1].z, about_z(45).z, 1e-5);
        // Both good lines count, the one with CR LF included, and the line that is no frame adds
        // nothing.
        EXPECT_EQ(thigh->position.keys.size(), 2u);
        EXPECT_EQ(m->end_time, 1);
        motion_free(m);
    }
    EXPECT_EQ(motion_read_htr(u"absent.htr"), nullptr);
    // A name longer than its field is cut, never written past the field.
    serve_text(u"long.htr", "[SegmentNames&Hierarchy]\n" + std::string(300, 'x') + "\tGLOBAL\n");
    motion *m = motion_read_htr(u"long.htr");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->channels.size(), 1u);
    // Of the 300 letters, 128 are kept.
    EXPECT_EQ(wstring_length(atom_text(m->channels[0].name)), 128);
    motion_free(m);
}

TEST_F(MotionFileTest, HtrRoundTripAndRefusals)
{
    motion *m = walk(MOTION_KIND_ADDED);
    const std::u16string file = path("walk.htr");
    ASSERT_EQ(motion_write_htr(m, file.c_str()), 0);
    motion *back = motion_read_htr(file.c_str());
    ASSERT_NE(back, nullptr);
    // The values pass through decimal text and the rotations through angles, so a small tolerance
    // is needed.
    expect_same_keys(m, back, 1e-4f, "htr");
    motion_free(back);

    // Every HTR frame line carries a position and a rotation together, so all tracks need the same
    // number of keys. Each row breaks this or adds a scale key, which the writer refuses.
    struct row {
        const char *what;
        void (*spoil)(motion *);
    } rows[] = {
        {"a scale key",
         [](motion *x) {
             x->channels[0].scale.keys.push_back({0, 1, 1, 1});
         }},
        {"fewer rotation keys", [](motion *x) { x->channels[0].rotation.keys.pop_back(); }},
        {"channels of different lengths",
         [](motion *x) {
             x->channels[1].position.keys.pop_back();
             x->channels[1].rotation.keys.pop_back();
         }},
    };
    for (const row &r : rows) {
        // A fresh motion for each row, so that the damage of one row doesn't carry over to the
        // next.
        motion *bad = walk(MOTION_KIND_ADDED);
        r.spoil(bad);
        const std::u16string refused = path("refused.htr");
        EXPECT_EQ(motion_write_htr(bad, refused.c_str()), -1) << r.what;
        // A refusal must come without leaving a file. The rows share one name, so a file left by
        // one would also fail the rows after it.
        EXPECT_NE(access(to_utf8(refused).c_str(), F_OK), 0) << r.what;
        motion_free(bad);
    }
    // A folder that does not exist: -1 and nothing left behind.
    const std::u16string nowhere = path("no/such/walk.tsm");
    EXPECT_EQ(motion_write_tsm(m, nowhere.c_str(), 1), -1);
    EXPECT_EQ(motion_write_htr(m, path("no/walk.htr").c_str()), -1);
    motion_free(m);
}

TEST_F(MotionFileTest, LoadDispatchCacheAndSave)
{
    motion *m = walk(MOTION_KIND_ADDED);
    // The extension picks the format, whatever its case; an unknown or absent one is refused with
    // -1.
    struct row {
        const char *name;
        float quality;
        int want;
    } rows[] = {{"a.TSM", 1, 0}, {"b.htr", 1, 0}, {"c.txt", 1, -1}, {"noextension", 1, -1}};
    for (const row &r : rows) EXPECT_EQ(save_motion(m, path(r.name).c_str(), r.quality), r.want) << r.name;
    EXPECT_EQ(save_motion(nullptr, path("d.tsm").c_str(), 1), -1);
    EXPECT_EQ(save_motion(m, u"", 1), -1);
    motion_free(m);

    const std::u16string a = path("a.TSM");
    motion *loaded = motion_load(a.c_str());
    ASSERT_NE(loaded, nullptr);
    // The same pointer comes back, so the motion belongs to the cache. The test must not free it;
    // TearDown does so by clearing the cache.
    EXPECT_EQ(motion_load(a.c_str()), loaded);
    // Linked, bound and evaluated at 0: the knee hangs below the hip.
    EXPECT_EQ(loaded->time, 0);
    ASSERT_NE(loaded->first_root, nullptr);
    // m[13] is the y translation. The hip's base height 9 plus the knee's offset -4 gives 5, as
    // the keys at time 0 add no height and the hip is not turned.
    EXPECT_NEAR(motion_find_channel(loaded, atom("knee"))->world.m[13], 5, 1e-4);
    EXPECT_NE(motion_load(path("b.htr").c_str()), nullptr);

    testing::internal::CaptureStderr();
    EXPECT_EQ(motion_load(u"nothing.tsm"), nullptr);
    EXPECT_EQ(motion_load(u"nothing.tsm"), nullptr);
    EXPECT_EQ(motion_load(u"walk.bvh"), nullptr);
    // Three failed loads give two lines: the second request for nothing.tsm is silent because the
    // failure is remembered. An unsupported extension is reported in the same words as an absent
    // file.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unable to load motion \"nothing.tsm\"\nUnable to load motion \"walk.bvh\"\n");
}

TEST_F(MotionFileTest, MeshFileSkeletons)
{
    // Each skeleton kind in the file maps to a motion kind of its own. Kind 2 yields a motion
    // without channels, which is a valid result and not a failed read.
    struct row {
        int skeleton_kind;
        int32_t motion_kind;
        size_t channels;
    } rows[] = {{0, MOTION_KIND_ON_BASE, 2}, {1, MOTION_KIND_KEYS, 2}, {2, MOTION_KIND_NO_SKELETON, 0}};
    for (const row &r : rows) {
        fixture_mesh mesh;
        mesh.groups = {fixture_unit_cube()};
        mesh.skeleton_kind = r.skeleton_kind;
        mesh.bones = {{"Root", ""}, {"Arm", "Root"}};
        std::vector<uint8_t> bytes = write_mesh_file(mesh);
        motion *m = motion_read_j3d_bytes(bytes.data(), bytes.size(), u"m.jw3");
        ASSERT_NE(m, nullptr) << r.skeleton_kind;
        EXPECT_EQ(m->kind, r.motion_kind);
        ASSERT_EQ(m->channels.size(), r.channels);
        // Without a skeleton the channel list is empty, so nothing may be indexed.
        if (r.channels) {
            EXPECT_EQ(m->channels[0].name, atom("root"));
            EXPECT_EQ(m->channels[0].parent_name, -1);
            EXPECT_EQ(m->channels[1].parent_name, atom("root"));
            ASSERT_EQ(m->channels[0].position.keys.size(), 1u);
            // Kind 0 stores real frames: 2.9 becomes 2.
            EXPECT_EQ(m->channels[0].position.keys[0].frame, r.skeleton_kind == 0 ? 2 : 4);
        }
        motion_free(m);
    }
    fixture_mesh damaged;
    damaged.groups = {fixture_unit_cube()};
    damaged.bones = {{"Root", ""}};
    // The file claims 1000 bones but holds data for one. The reader has to check the count against
    // the bytes that remain and refuse the file, naming it by the name passed in.
    damaged.damage.bone_count = 1000;
    std::vector<uint8_t> bytes = write_mesh_file(damaged);
    testing::internal::CaptureStderr();
    EXPECT_EQ(motion_read_j3d_bytes(bytes.data(), bytes.size(), u"bad.jw3"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warn: Damaged mesh file \"bad.jw3\": bone count 1000 exceeds the data\n");
}

} // namespace
