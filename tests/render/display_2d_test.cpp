// display_2d: a connector's image on screen, uploaded once per new stamp
// (counted on the recording null device) and read back from the offscreen
// OpenGL context.
#include "app/classes.h"
#include "render/display_2d.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "host/window.h"
#include "imaging/connector.h"
#include "imaging/image.h"
#include "render/context.h"
#include "render/device.h"
#include "render/scene.h"
#include "render/texture.h"
#include "support/offscreen_gl.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

constexpr int32_t SIZE = 64;

// An RGBA image whose top `split` rows are `top` and the rest `bottom`
// (0xRRGGBBAA): rows are stored bottom-up, so the test sees which way up
// the display shows it.
image_record *two_band_image(int32_t width, int32_t height, int32_t split, uint32_t top, uint32_t bottom)
{
    image_record *image = image_new(width, height, IMAGE_RGBA, nullptr);
    for (int32_t y = 0; y < height; y++)
        for (int32_t x = 0; x < width; x++) {
            uint32_t c = y < split ? top : bottom;
            uint8_t *p = image_pixel(image, x, y);
            p[0] = uint8_t(c >> 24);
            p[1] = uint8_t(c >> 16);
            p[2] = uint8_t(c >> 8);
            p[3] = uint8_t(c);
        }
    return image;
}

class Display2dTest : public SceneFixture
{
  protected:
    static void SetUpTestSuite() { start_suite(SIZE, SIZE); }
    void SetUp() override
    {
        vm_reset();
        SceneFixture::SetUp();
    }
    image_connector *connector(image_record *image)
    {
        image_connector *c = image_connector_create(image);
        made.insert(made.begin(), &c->header); // released after the displays
        return c;
    }
    display_2d_object *display(image_connector *c, float x, float y)
    {
        auto *d = reinterpret_cast<display_2d_object *>(make(DISPLAY_2D_TYPE_ID, root));
        d->base.x = x;
        d->base.y = y;
        d->image_in = c;
        property_descriptor *p = find_property(atom_intern_name("image_in"), DISPLAY_2D_TYPE_ID);
        p->setter(&d->base.base.header);
        return d;
    }
    void frame()
    {
        render_set_clear_color(0x000000FF);
        render_begin_frame();
        render_scene_current_viewport(root, true);
    }
    static int calls(int32_t slot)
    {
        int n = 0;
        for (const device_null_call &c : device_null_calls) n += c.slot == slot;
        return n;
    }
    // Texture uploads and draws of one frame.
    std::pair<int, int> counted_frame()
    {
        device_null_reset();
        frame();
        return {calls(7), calls(3)};
    }
};

TEST_F(Display2dTest, UploadsOncePerNewStamp)
{
    use_null_device();
    image_connector *c = connector(two_band_image(8, 8, 4, 0xFF0000FF, 0x0000FFFF));
    display_2d_object *d = display(c, 0, 0);
    ASSERT_GE(d->slot, 0);
    // The setter uploaded already: frames with the same stamp only draw.
    struct step {
        const char *what;
        void (*change)(image_connector *, display_2d_object *);
        int uploads;
    } steps[] = {
        {"first frame", nullptr, 0},
        {"same stamp", nullptr, 0},
        {"new stamp", [](image_connector *c, display_2d_object *) { image_connector_announce(c, 5); }, 1},
        {"after it", nullptr, 0},
        {"stamp set again to the same value", [](image_connector *c, display_2d_object *) { c->stamp = 5; },
         0},
        {"another stamp", [](image_connector *c, display_2d_object *) { image_connector_announce(c, 6); }, 1},
        {"refresh",
         [](image_connector *, display_2d_object *d) {
             vm_push_object(&d->base.base.header);
             find_method(atom_intern_name("refresh"), DISPLAY_2D_TYPE_ID)->native();
         },
         1},
        {"after refresh", nullptr, 0},
    };
    for (const step &s : steps) {
        if (s.change) s.change(c, d);
        auto [uploads, draws] = counted_frame();
        EXPECT_EQ(uploads, s.uploads) << s.what;
        EXPECT_EQ(draws, 1) << s.what;
    }
}

TEST_F(Display2dTest, SizesAndImagesNotShown)
{
    use_null_device();
    image_connector *c = connector(two_band_image(8, 4, 2, 0xFF0000FF, 0x0000FFFF));
    display_2d_object *d = display(c, 0, 0);
    EXPECT_EQ(d->base.native_width, 8);
    EXPECT_EQ(d->base.native_height, 4);
    EXPECT_EQ(d->base.width, 8);
    EXPECT_EQ(d->base.height, 4);
    // A later image of another size: the native size follows, the size stays.
    image_connector_set_image(c, two_band_image(16, 2, 1, 0xFF0000FF, 0x0000FFFF));
    image_connector_announce(c, 9);
    EXPECT_EQ(counted_frame(), std::make_pair(1, 1));
    EXPECT_EQ(d->base.native_width, 16);
    EXPECT_EQ(d->base.native_height, 2);
    EXPECT_EQ(d->base.width, 8);
    EXPECT_EQ(d->base.height, 4);

    struct row {
        const char *what;
        image_record *image;
    } rows[] = {
        {"no pixels", image_new(0, 0, IMAGE_RGBA, nullptr)},
        {"luminance", image_new(4, 4, IMAGE_LUMINANCE, nullptr)},
        {"no image", nullptr},
    };
    for (const row &r : rows) {
        image_connector *other = connector(r.image);
        display_2d_object *shown = display(other, 20, 20);
        EXPECT_EQ(shown->base.native_width, 0) << r.what;
        EXPECT_EQ(shown->base.native_height, 0) << r.what;
        image_connector_announce(other, 3);
        device_null_reset();
        frame();
        // Only the first display draws.
        EXPECT_EQ(calls(3), 1) << r.what;
        shown->base.base.visible = 0;
    }
}

TEST_F(Display2dTest, ReleasedDisplayLeavesItsSlot)
{
    use_null_device();
    image_connector *c = connector(two_band_image(8, 8, 4, 0xFF0000FF, 0x0000FFFF));
    display_2d_object *d = display(c, 0, 0);
    int32_t slot = d->slot;
    frame();
    made.erase(std::find(made.begin(), made.end(), &d->base.base.header));
    object_free(&d->base.base.header);
    texture_slot *s = texture_slot_get(slot);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->page, nullptr);
    EXPECT_EQ(s->regenerate, nullptr);
    EXPECT_EQ(s->user_data, 0);
    // Drawing the slot now runs no callback with the released object.
    texture_slot_mark_dirty(slot);
    resource_get(slot);
}

// --- on the offscreen OpenGL context ---

class Display2dDrawTest : public Display2dTest
{
  protected:
    void SetUp() override
    {
        Display2dTest::SetUp();
        use_opengl();
    }
    // The pixel at column x, row y counted from the top of the window.
    static uint32_t at(int32_t x, int32_t y) { return gl_pixel(x, SIZE - 1 - y); }
};

const uint32_t BLACK = 0x000000FF, RED = 0xFF0000FF, BLUE = 0x0000FFFF, GREEN = 0x00FF00FF;

TEST_F(Display2dDrawTest, ShowsTheConnectorImageAndItsNewPixels)
{
    // 16 x 8 at (10, 20): the top 4 rows red, the bottom 4 blue.
    image_connector *c = connector(two_band_image(16, 8, 4, RED, BLUE));
    display(c, 10, 20);
    struct probe {
        int32_t x, y;
        uint32_t colour;
    };
    auto expect = [&](const std::vector<probe> &probes, const char *what) {
        frame();
        for (const probe &p : probes)
            EXPECT_PRED3(colour_near, at(p.x, p.y), p.colour, 1)
                << what << " at " << p.x << "," << p.y << std::hex << ": 0x" << at(p.x, p.y);
        render_end_frame();
    };
    expect({{10, 20, RED},
            {25, 23, RED},
            {10, 24, BLUE},
            {25, 27, BLUE},
            {9, 22, BLACK},
            {26, 22, BLACK},
            {12, 28, BLACK}},
           "first image");
    // New pixels in the same image without a new stamp: the old texture stays.
    image_record *image = c->image;
    for (int32_t y = 0; y < 8; y++)
        for (int32_t x = 0; x < 16; x++) {
            uint8_t *p = image_pixel(image, x, y);
            p[0] = 0, p[1] = 255, p[2] = 0, p[3] = 255;
        }
    expect({{12, 21, RED}, {12, 26, BLUE}}, "same stamp");
    image_connector_announce(c, 1234);
    expect({{12, 21, GREEN}, {12, 26, GREEN}}, "new stamp");
}

} // namespace
