// APT1 streams that run out of data inside the colour pass of an RGBA
// image: the alpha pass header cannot follow, so the stream is refused as
// soon as the body needs a byte past the data, before the rest of the pass
// is decoded from made-up zeros (a 378-byte stream may declare a picture
// of 65536 x 1, a padded grid of 65536 x 64).
#include "imaging/apt1.h"

#include "engine/library/random.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

bytes corpus_stream(const char *name)
{
    const char *top = getenv("TESMOR_SOURCE_DIR");
    std::ifstream in(std::string(top ? top : ".") + "/tests/fuzz/apt1/" + name, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bytes random_rgba_stream(int32_t w, int32_t h)
{
    random_seed(5);
    bytes pixels(size_t(w) * h * 4);
    for (uint8_t &b : pixels) b = uint8_t(random_next() & 0xFF);
    byte_buffer *b = apt_encode(pixels.data(), IMAGE_RGBA, w, h, 1.0f);
    bytes out(b->data, b->data + b->length);
    buffer_free(b);
    return out;
}

struct outcome {
    bool decoded;
    int32_t passes;
    std::string log;
};

outcome decode(const bytes &stream)
{
    byte_buffer *in = buffer_from_bytes(stream.data(), int32_t(stream.size()));
    int32_t format, width, height;
    float quality;
    apt_stream_info info{};
    testing::internal::CaptureStderr();
    uint8_t *pixels = apt_decode_with_info(in, &format, &width, &height, &quality, &info);
    outcome o{pixels != nullptr, info.passes, testing::internal::GetCapturedStderr()};
    free(pixels);
    buffer_free(in);
    return o;
}

TEST(Apt1CutStream, AColourPassThatRunsOutIsRefusedThere)
{
    bytes whole = random_rgba_stream(30, 30);
    bytes bad = corpus_stream("rgba_65536x1_cut.apt");
    ASSERT_EQ(bad.size(), 378u);
    struct row {
        const char *name;
        bytes stream;
    } rows[] = {
        {"65536 x 1 in 378 bytes", bad},
        {"cut inside the colour pass", bytes(whole.begin(), whole.begin() + long(whole.size() / 3))},
        {"cut one byte into the colour pass body", bytes(whole.begin(), whole.begin() + 41)},
    };
    for (const row &r : rows) {
        outcome o = decode(r.stream);
        EXPECT_FALSE(o.decoded) << r.name;
        EXPECT_EQ(o.passes, 1) << r.name << ": the alpha pass header was never reached";
        // Nothing was made up and ignored: the body stopped at the first
        // byte past the data.
        EXPECT_EQ(o.log, "An exception occurred Read past EOF\n") << r.name;
    }
    outcome o = decode(whole);
    EXPECT_TRUE(o.decoded);
    EXPECT_EQ(o.passes, 2);
    EXPECT_EQ(o.log, "");
}

} // namespace
