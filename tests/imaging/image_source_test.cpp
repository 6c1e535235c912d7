// The image_source class through its natives: loading by file name, the
// size properties, pixels and colour searches, the key defaults, region
// operations into a target, saving and loading again through temporary
// files, the connector's analysis methods and the waveform drawing.
#include "imaging/image_source.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/library/vector_class.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "imaging/image_fixture.h"
#include "imaging/imagefile.h"
#include "imaging/keying.h"
#include "media/sound.h"
#include "media/audio/audio.h"
#include "support/wav_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

// One overload per argument type. call_on picks among them by the C++ type of each argument, so
// the spelling of a literal decides what reaches the stack: 0 goes as an int32, 0u as a uint32 and
// 0.0f as a real32.
void push(int32_t v)
{
    vm_push_int32(v);
}
void push(uint32_t v)
{
    vm_push_uint32(v);
}
void push(float v)
{
    vm_push_real32(v);
}
void push(object_header *v)
{
    vm_push_object(v);
}
void push(image_source_object *v)
{
    vm_push_object(&v->header);
}
void push(const char *text)
{
    wstring *s = wstring_from_utf8(text);
    // The new string gets its one reference by hand before it goes on the stack; no pointer to it
    // is kept here.
    s->refcount = 1;
    vm_push_string(s);
}

// Calls the natives without a script: make() creates a source, call() pushes it with its arguments
// and runs the method, and the test pops the result itself. TearDown also checks the VM's stack
// state, so a test that pushes or pops wrongly can fail after its own checks have passed.
class ImageSource : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // A function-level static runs its initialiser once per process, even if the suite is set
        // up again. The comma expression selects the silent audio output before the classes are
        // registered.
        static const bool registered =
            (audio_output_type = AUDIO_OUTPUT_NOSOUND, register_all_classes(), true);
        (void) registered;
    }
    void SetUp() override
    {
        vm_reset();
        char pattern[] = "/tmp/image_source_test.XXXXXX";
        const char *made_dir = mkdtemp(pattern);
        ASSERT_NE(made_dir, nullptr);
        folder = made_dir;
    }
    void TearDown() override
    {
        for (image_source_object *s : made) {
            // The field is cleared after its reference is dropped, so object_free cannot meet the
            // old pointer.
            vm_string_unref(s->filename);
            s->filename = nullptr;
            object_free(&s->header);
        }
        // Runs after the loop has freed the sources and before the stack state is read.
        object_release_pending();
        std::filesystem::remove_all(folder);
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
    }

    std::string folder;
    // The sources TearDown frees. make() adds its own; an object created any other way, such as a
    // clone, has to be added by the test.
    std::vector<image_source_object *> made;

    // Gives a source with no picture, or one holding the given image. The size properties are
    // filled in here because this path bypasses the filename setter that would load a file.
    image_source_object *make(image_ptr image = nullptr)
    {
        object_header *o = object_create(IMAGE_SOURCE_TYPE_ID);
        EXPECT_NE(o, nullptr);
        auto *s = reinterpret_cast<image_source_object *>(o);
        made.push_back(s);
        if (image) {
            // Both sizes are read before release(), which empties the pointer and hands the image
            // to the connector.
            s->width = image->width;
            s->height = image->height;
            image_connector_set_image(s->image_out, image.release());
        }
        return s;
    }
    // Assigns the property as a script would: the old string loses its reference, the new one
    // starts with one, and then the setter runs. Storing the field alone would load nothing. The
    // setter may put another name in the field, so read it again afterwards.
    static void set_filename(image_source_object *s, const std::string &path)
    {
        vm_string_unref(s->filename);
        s->filename = wstring_from_utf8(path.c_str());
        s->filename->refcount = 1;
        find_property(atom_intern_name("filename"), IMAGE_SOURCE_TYPE_ID)->setter(&s->header);
    }
    // Pushes the object first and then the arguments from left to right, the order the native
    // expects. A result stays on the stack for the caller to pop. A failed ASSERT leaves only this
    // helper, so the test goes on without a result.
    template <typename... A>
    static void call_on(int32_t type, object_header *self, const char *method, A... args)
    {
        method_descriptor *m = find_method(atom_intern_name(method), type);
        ASSERT_NE(m, nullptr) << method;
        vm_push_object(self);
        (push(args), ...);
        m->native();
    }
    template <typename... A>
    static void call(image_source_object *s, const char *method, A... args)
    {
        call_on(IMAGE_SOURCE_TYPE_ID, &s->header, method, args...);
    }
    // Looks the image up at each use, so a test never holds a record that a method has since
    // replaced. Null while the source has no image.
    static image_record *img(image_source_object *s) { return image_source_image(s); }
    std::string file(const char *name) const { return folder + "/" + name; }
};

TEST_F(ImageSource, ClassAndProperties)
{
    class_record *c = find_class(IMAGE_SOURCE_TYPE_ID);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->parent, find_class(TYPE_OBJECT));
    struct row {
        const char *name;
        bool transient;
    };
    // Only the file name is not transient; the sizes and the connector are.
    for (row r : {row{"filename", false}, row{"width", true}, row{"height", true}, row{"image_out", true}}) {
        property_descriptor *p = find_property(atom_intern_name(r.name), IMAGE_SOURCE_TYPE_ID);
        ASSERT_NE(p, nullptr) << r.name;
        EXPECT_EQ(bool(p->flags & PROPERTY_TRANSIENT), r.transient) << r.name;
    }
    image_source_object *s = make();
    ASSERT_NE(s->image_out, nullptr);
    EXPECT_EQ(s->image_out->image, nullptr);
    // The analysis methods belong to the connector's class, which is why later tests call them on
    // image_out and not on the source.
    for (const char *m : {"do_average_color", "do_get_blob", "do_get_barcode"})
        EXPECT_NE(find_method(atom_intern_name(m), IMAGE_CONNECTOR_TYPE_ID), nullptr) << m;
}

TEST_F(ImageSource, FilenameLoadsAndEmptyNameFrees)
{
    // The 18 bytes all differ, so a swapped row, pixel or channel would show in the comparison.
    image_ptr picture =
        make_image(3, 2, IMAGE_RGB, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
    ASSERT_EQ(image_save(to_utf16(file("p.tga")).c_str(), picture.get(), 1.0f), 0);
    image_source_object *s = make();
    set_filename(s, file("p.tga"));
    ASSERT_NE(img(s), nullptr);
    EXPECT_EQ(s->width, 3);
    EXPECT_EQ(s->height, 2);
    EXPECT_EQ(image_bytes(img(s)), image_bytes(picture.get()));

    for (const std::string &name :
         {std::string(""), file("missing.tga"), file("noextension"), std::string(3000, 'a') + ".tga"}) {
        // Each name is tried on a source that has just loaded a good picture. The null image and
        // zero sizes therefore come from this name and not from the one before it.
        set_filename(s, "");
        set_filename(s, file("p.tga"));
        set_filename(s, name);
        EXPECT_EQ(img(s), nullptr) << name.size();
        EXPECT_EQ(s->width, 0);
        EXPECT_EQ(s->height, 0);
    }
}

TEST_F(ImageSource, ProcessSaveAndLoadAgain)
{
    image_source_object *s =
        make(make_image(2, 2, IMAGE_RGB, {0, 0, 0, 10, 20, 30, 255, 255, 255, 100, 0, 50}));
    // The source is its own target, so the picture is inverted in place. The pixel 10, 20, 30
    // becomes 245, 235, 225.
    call(s, "do_invert", 0, 0, 2, 2, s, 0, 0);
    call(s, "do_save", file("out.tga").c_str(), 0.9f);
    image_source_object *t = make();
    set_filename(t, file("out.tga"));
    ASSERT_NE(img(t), nullptr);
    EXPECT_EQ(image_bytes(img(t)), (std::vector<int>{255, 255, 255, 245, 235, 225, 0, 0, 0, 155, 255, 205}));
    // A lossless image document round trip keeps every byte as well.
    call(t, "do_save", file("out.tsm").c_str(), 1.0f);
    image_source_object *u = make();
    set_filename(u, file("out.tsm"));
    ASSERT_NE(img(u), nullptr);
    EXPECT_EQ(image_bytes(img(u)), image_bytes(img(t)));
    // A name whose file is missing loads its ".tsm" variant and names it.
    image_source_object *v = make();
    // No out.jpg was ever written, but out.tga and out.tsm both exist by now; the .tsm file is the
    // one chosen.
    set_filename(v, file("out.jpg"));
    ASSERT_NE(img(v), nullptr);
    EXPECT_EQ(image_bytes(img(v)), image_bytes(img(t)));
    EXPECT_EQ(wstring_to_utf8(v->filename), file("out.tsm"));
}

TEST_F(ImageSource, SizeChangingMethodsUpdateTheProperties)
{
    image_source_object *s = make(make_image(8, 6, IMAGE_RGBA));
    call(s, "do_resize", 4, 3);
    EXPECT_EQ(s->width, 4);
    EXPECT_EQ(s->height, 3);
    // The resized image is 4 x 3. From row 1 only two rows remain, so the requested height of 10
    // is cut to 2, and the property shows the cut size rather than the requested one.
    call(s, "do_crop", 1, 1, 2, 10);
    EXPECT_EQ(s->width, 2);
    EXPECT_EQ(s->height, 2);
    call(s, "do_new", 5, 7, IMAGE_LUMINANCE, 99);
    EXPECT_EQ(s->width, 5);
    EXPECT_EQ(s->height, 7);
    EXPECT_EQ(img(s)->format, IMAGE_LUMINANCE);
    image_source_object *copy = make();
    // The receiver is the destination and the argument is the source. The copy must hold an image
    // record of its own.
    call(copy, "do_copy", s);
    EXPECT_EQ(copy->width, 5);
    EXPECT_EQ(copy->height, 7);
    ASSERT_NE(img(copy), nullptr);
    EXPECT_NE(img(copy), img(s));
    call(s, "get_format");
    EXPECT_EQ(vm_pop_int32(), IMAGE_LUMINANCE);
    // A source without an image still answers, with 0.
    call(make(), "get_format");
    EXPECT_EQ(vm_pop_int32(), 0);
}

TEST_F(ImageSource, GetPixelByFormatAndWithinTheProperties)
{
    struct row {
        int32_t format;
        std::vector<int> bytes;
        uint32_t expected;
    };
    const std::vector<row> rows = {
        {IMAGE_RGB, {10, 20, 30}, 0x0A141EFFu},
        {IMAGE_RGBA, {10, 20, 30, 40}, 0x0A141E28u},
        {IMAGE_LUMINANCE, {77}, 77u},
        {IMAGE_ALPHA, {200}, 200u},
    };
    // Colour pixels are packed with red in the top byte and alpha in the lowest: 10, 20, 30, 40
    // gives 0x0A141E28, and RGB, having no alpha, gets 0xFF there. One-channel formats return the
    // bare byte.
    for (const row &r : rows) {
        image_source_object *s = make(make_image(1, 1, r.format, r.bytes));
        call(s, "get_pixel", 0, 0);
        EXPECT_EQ(vm_pop_uint32(), r.expected) << r.format;
        // One step right, down and left of a 1 x 1 image. Each call still leaves a 0 that has to
        // be popped.
        for (auto [x, y] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{-1, 0}}) {
            call(s, "get_pixel", x, y);
            EXPECT_EQ(vm_pop_uint32(), 0u);
        }
    }
    // Top-down rows; the properties bound the lookup, and never pass the image.
    image_source_object *s = make(make_image(1, 2, IMAGE_LUMINANCE, {5, 6}));
    call(s, "get_pixel", 0, 1);
    EXPECT_EQ(vm_pop_uint32(), 6u);
    // Row 1 exists in the image, but a height property of 1 hides it.
    s->height = 1;
    call(s, "get_pixel", 0, 1);
    EXPECT_EQ(vm_pop_uint32(), 0u);
    // Now row 20 is inside the property but outside the two rows of the image, and must give 0
    // too.
    s->height = 50;
    call(s, "get_pixel", 0, 20);
    EXPECT_EQ(vm_pop_uint32(), 0u);
}

TEST_F(ImageSource, FindColor)
{
    image_source_object *s = make(make_image(3, 3, IMAGE_RGB, {0, 0, 0, 0, 0, 0, 0, 0, 0, //
                                                               0, 0, 0, 0, 0, 0, 9, 8, 7, //
                                                               0, 0, 0, 0, 0, 0, 0, 0, 0}));
    call(s, "find_color", 0, 0, 3, 3, 0x090807FFu);
    // Two results come back: the found flag is on top, with the position below it as y * 65536 +
    // x. The pixel at x 2, y 1 gives 65538.
    EXPECT_EQ(vm_pop_int32(), 1);
    EXPECT_EQ(vm_pop_int32(), 1 * 65536 + 2);
    call(s, "find_color", 0, 0, 3, 3, 0x010101FFu);
    // A miss gives 0 for both. Position 0 is also what a hit in the top left corner would give, so
    // only the flag tells them apart.
    EXPECT_EQ(vm_pop_int32(), 0);
    EXPECT_EQ(vm_pop_int32(), 0);
}

TEST_F(ImageSource, KeyDefaults)
{
    image_ptr base =
        make_image(4, 1, IMAGE_RGBA, {0, 0, 200, 255, 100, 100, 110, 255, 20, 200, 30, 255, 10, 10, 60, 255});
    // Every run works on its own clone, so a key that changes alpha cannot affect the next
    // comparison.
    auto run = [&](auto f) {
        image_source_object *s = make(image_ptr(image_clone(base.get())));
        f(s);
        return image_bytes(img(s));
    };
    // Zeros passed to the method stand for its defaults. The method takes 120 and then 16, while
    // image_blue_key_fast takes the same two values in the opposite order.
    std::vector<int> fast_defaults = run([](image_source_object *s) { call(s, "do_blue_key_fast", 0, 0); });
    EXPECT_EQ(fast_defaults, run([](image_source_object *s) { call(s, "do_blue_key_fast", 120, 16); }));
    EXPECT_EQ(fast_defaults, run([](image_source_object *s) { image_blue_key_fast(img(s), 16, 120); }));
    // Index 3 is the alpha of the strong blue pixel 0, 0, 200, which is keyed out completely.
    // Index 7 belongs to the almost grey 100, 100, 110, which keeps 245 of its 255.
    EXPECT_EQ(fast_defaults[3], 0);
    EXPECT_EQ(fast_defaults[7], 245);

    EXPECT_EQ(run([](image_source_object *s) { call(s, "do_chroma_key", 0.0f, 0.0f, 0.0f, 0.0f); }),
              run([](image_source_object *s) { image_chroma_key(img(s), 0.6f, 0.7f, 0.1f, 0.9f); }));
    EXPECT_EQ(run([](image_source_object *s) { call(s, "do_blue_key", 0.0f, 0.0f, 0.0f, 0.0f, 0.0f); }),
              run([](image_source_object *s) { image_blue_key(img(s), 0.666666f, 0.1f, 1.9f, 1.0f, 1.0f); }));
}

TEST_F(ImageSource, RegionOperationsWriteIntoTheTarget)
{
    image_source_object *s = make(make_image(2, 1, IMAGE_RGB, {10, 20, 30, 40, 50, 60}));
    image_source_object *t = make(make_image(3, 1, IMAGE_RGB));
    // The region is x, y, width and height in the source, followed by the target and the position
    // in it. Two pixels land at x 1, so the first target pixel stays black.
    call(s, "do_blt", 0, 0, 2, 1, t, 1, 0, 0);
    EXPECT_EQ(image_bytes(img(t)), (std::vector<int>{0, 0, 0, 10, 20, 30, 40, 50, 60}));
    // Takes the one source pixel at x 1, which is 40, 50, 60, and writes its grey value over the
    // black pixel at the target's x 0.
    call(s, "do_black_white", 1, 0, 1, 1, t, 0, 0);
    EXPECT_EQ(image_bytes(img(t))[0], 49);
    // A target without an image, or no target, changes nothing.
    image_source_object *empty = make();
    call(s, "do_invert", 0, 0, 2, 1, empty, 0, 0);
    // The cast is needed: a bare nullptr fits all three pointer overloads of push, so the call
    // would be ambiguous.
    call(s, "do_invert", 0, 0, 2, 1, static_cast<object_header *>(nullptr), 0, 0);
    EXPECT_EQ(image_bytes(img(s)), (std::vector<int>{10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(img(empty), nullptr);
}

// Every channel is averaged by itself, alpha included and without weighting the colours: 100 in
// one of four pixels gives 25, which is 0x19. RGB images give 0 in the alpha byte here, unlike
// get_pixel. A region with no pixels inside the image gives 0.
TEST_F(ImageSource, AverageColor)
{
    struct row {
        int32_t format;
        std::vector<int> bytes;
        int32_t x, y, w, h;
        uint32_t expected;
    };
    const std::vector<row> rows = {
        {IMAGE_RGB, {10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30}, 0, 0, 2, 2, 0x0A141E00u},
        {IMAGE_RGBA, {0, 0, 0, 0, 100, 100, 100, 101, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 2, 2, 0x19191919u},
        {IMAGE_LUMINANCE, {10, 20, 30, 40}, 0, 0, 2, 2, 25u},
        {IMAGE_LUMINANCE, {10, 20, 30, 40}, 1, 1, 1, 1, 40u}, // top-down: bottom right
        {IMAGE_LUMINANCE, {10, 20, 30, 40}, 1, 0, 5, 5, 30u}, // clipped to the image
        {IMAGE_LUMINANCE, {10, 20, 30, 40}, 0, 0, 0, 2, 0u},
        {IMAGE_LUMINANCE, {10, 20, 30, 40}, 9, 9, 2, 2, 0u},
    };
    for (const row &r : rows) {
        image_source_object *s = make(make_image(2, 2, r.format, r.bytes));
        // The 5 x 5 region at x 1 covers only the right column of the 2 x 2 image, so 20 and 40
        // average to 30.
        call_on(IMAGE_CONNECTOR_TYPE_ID, &s->image_out->header, "do_average_color", r.x, r.y, r.w, r.h);
        EXPECT_EQ(vm_pop_uint32(), r.expected) << r.format << " " << r.x << "," << r.y;
    }
}

TEST_F(ImageSource, BlobFindsTheTargetHueAndKeepsOneVector)
{
    // 64 x 64 black, with a red square over cells 2..5 (pixels 16..47).
    image_ptr picture = make_image(64, 64, IMAGE_RGB);
    // Rows 16 to 47 of 64 are symmetric about the middle, so the square covers the same rows
    // whether they are counted from the top or the bottom. Only byte 0 of each pixel, the red one,
    // is set.
    for (int y = 16; y < 48; ++y)
        for (int x = 16; x < 48; ++x) picture->pixels[(y * 64 + x) * 3] = 255;
    image_source_object *s = make(std::move(picture));
    call_on(IMAGE_CONNECTOR_TYPE_ID, &s->image_out->header, "do_get_blob", 0xFF0000FFu, 100, 10);
    object_header *first = vm_pop_object();
    ASSERT_NE(first, nullptr);
    // The value is copied out because later calls write into this same vector.
    const vec3 v = reinterpret_cast<vector_object *>(first)->value;
    // The result must lie inside the square on both axes, with a z above 1; z is 0 when nothing is
    // found.
    EXPECT_GT(v.x, 16.0f);
    EXPECT_LT(v.x, 48.0f);
    EXPECT_GT(v.y, 16.0f);
    EXPECT_LT(v.y, 48.0f);
    EXPECT_GT(v.z, 1.0f);
    // Nothing of that hue, and grids too small for a neighbourhood.
    for (int32_t size : {64, 16, 8, 3}) {
        image_source_object *blank = make(make_image(size, size, IMAGE_RGB));
        call_on(IMAGE_CONNECTOR_TYPE_ID, &blank->image_out->header, "do_get_blob", 0xFF0000FFu, 100, 10);
        // The same vector object comes back even from another source's connector, so a caller that
        // needs an earlier result must copy it before the next call.
        EXPECT_EQ(vm_pop_object(), first);
        EXPECT_EQ(reinterpret_cast<vector_object *>(first)->value.z, 0.0f);
    }
}

TEST_F(ImageSource, BarcodeThroughTheConnector)
{
    image_source_object *s = make(make_image(10, 10, IMAGE_RGB));
    call_on(IMAGE_CONNECTOR_TYPE_ID, &s->image_out->header, "do_get_barcode");
    // take() moves the reference out of the popped value, so the test has to drop it below. A
    // picture without a barcode gives an empty string, not null.
    wstring *text = vm_pop_string().take();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(wstring_length(text), 0);
    vm_string_unref(text);
}

TEST_F(ImageSource, CopiesOwnACopyOfTheImage)
{
    image_source_object *s = make(make_image(2, 1, IMAGE_LUMINANCE, {1, 2}));
    object_header *o = object_clone_tree(&s->header, false);
    ASSERT_NE(o, nullptr);
    auto *c = reinterpret_cast<image_source_object *>(o);
    // The clone did not come from make(), so it is added by hand for TearDown to free.
    made.push_back(c);
    // Both the connector and the image record must be new, or changing or freeing one source would
    // affect the other.
    EXPECT_NE(c->image_out, s->image_out);
    ASSERT_NE(img(c), nullptr);
    EXPECT_NE(img(c), img(s));
    EXPECT_EQ(image_bytes(img(c)), (std::vector<int>{1, 2}));
    EXPECT_EQ(c->width, 2);
}

TEST_F(ImageSource, MethodsWithoutAnImageDoNothing)
{
    image_source_object *s = make();
    call(s, "do_gaussian", 3);
    call(s, "do_resize", 4, 4);
    call(s, "do_crop", 0, 0, 1, 1);
    call(s, "do_auto");
    // The u suffixes select the uint32 overload of push, so these arguments go on the stack as
    // unsigned values.
    call(s, "do_fill_color", 0u, 0u, 4u, 4u, 0xFFFFFFFFu);
    call(s, "get_pixel", 0, 0);
    EXPECT_EQ(vm_pop_uint32(), 0u);
    call_on(IMAGE_CONNECTOR_TYPE_ID, &s->image_out->header, "do_average_color", 0, 0, 1, 1);
    EXPECT_EQ(vm_pop_uint32(), 0u);
    EXPECT_EQ(img(s), nullptr);
    // The resize to 4 x 4 above must not leave its requested size in the properties when there is
    // no image to resize.
    EXPECT_EQ(s->width, 0);
}

// --- Waveforms ---

std::string write_wav(const std::string &path, const std::vector<int16_t> &samples)
{
    // One channel of 16-bit samples at 1000 Hz, so one sample lasts one millisecond and the times
    // given to do_wave_draw equal sample indexes. The writer takes int32 values, hence the widened
    // copy.
    wav_file_write(path, 1, 16, 1000, std::vector<int32_t>(samples.begin(), samples.end()));
    return path;
}

TEST_F(ImageSource, WaveDrawDrawsBarsAndStaysInside)
{
    // 1000 Hz mono: 100 samples of +16384, then 100 of -16384.
    std::vector<int16_t> samples(200, 16384);
    // The halves differ in sign, so each of the two columns, 100 samples wide, sees a single
    // constant level.
    for (size_t i = 100; i < 200; ++i) samples[i] = -16384;
    std::string wav = write_wav(file("w.wav"), samples);
    image_source_object *s = make(make_image(4, 10, IMAGE_RGBA));
    // Two columns over 0..200 ms, height 8 from memory row 1, scale 32768.
    call(s, "do_wave_draw", wav.c_str(), 0, 200, 1, 1, 2, 8, 32768);
    // Turns one image column into text: B for an opaque blue bar pixel, a dot for the drawn
    // background with full red and zero alpha, and a space for a pixel the drawing left alone.
    auto column = [&](int32_t x) {
        std::string out;
        for (int32_t row = 0; row < 10; ++row) {
            const uint8_t *p = img(s)->pixels + (row * 4 + x) * 4;
            out += p[3] == 255 && p[2] == 255 ? 'B' : (p[0] == 255 && p[3] == 0 ? '.' : ' ');
        }
        return out; // memory rows from the bottom
    };
    // half = 4: the first column's samples all +16384 give lo = hi = 6 -> 6..7,
    // the second's -16384 give 2..3.
    EXPECT_EQ(column(1), " ......B. ");
    // The level is half the scale, so it moves the bar 2 rows from the middle at 4. That is local
    // row 6 or 2, and with the drawing starting at memory row 1 the bars appear at indexes 7 and
    // 3.
    EXPECT_EQ(column(2), " ..B..... ");
    // Drawing starts at x 1, so column 0 keeps its zero bytes. Rows 0 and 9 are blank in the other
    // columns for the same reason: a height of 8 from row 1 ends at row 8.
    EXPECT_EQ(column(0), "          ");
    // Reaching outside the image, asking past the sound's end, or more
    // columns than samples: drawn clipped, nothing read past the data.
    call(s, "do_wave_draw", wav.c_str(), 0, 100000, 2, 5, 40, 50, 32768);
    // A single sample is spread over nine columns that start left of and below the image, with a
    // scale of 0. This call and the one before it pass by returning normally.
    call(s, "do_wave_draw", wav.c_str(), 150, 151, -3, -3, 9, 20, 0);
    // Not an RGBA image, a missing file, end before start: nothing is drawn.
    image_source_object *rgb = make(make_image(4, 4, IMAGE_RGB));
    call(rgb, "do_wave_draw", wav.c_str(), 0, 200, 0, 0, 2, 4, 32768);
    EXPECT_EQ(image_bytes(img(rgb)), std::vector<int>(48, 0));
    image_source_object *t = make(make_image(4, 4, IMAGE_RGBA));
    call(t, "do_wave_draw", file("none.wav").c_str(), 0, 200, 0, 0, 2, 4, 32768);
    call(t, "do_wave_draw", wav.c_str(), 200, 100, 0, 0, 2, 4, 32768);
    // All 64 bytes are still 0, so a refused call does not paint even the background.
    EXPECT_EQ(image_bytes(img(t)), std::vector<int>(64, 0));
}

} // namespace
