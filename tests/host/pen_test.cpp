// Pen input: recorded device events of a tablet stylus become tablet
// packets, and the packets become the pen events (pressure scaled to the
// tablet's range, positions in the window); start-up without a pen device;
// the pen_gesture class.
#include "host/pen.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "host/classes/system_class.h"
#include "host/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

// Two stages are tested: recorded device events go through translate() into packets, and
// pen_packet() turns packets into pen events. The hooks the fixture installs write each pen event
// as a line of text into this shared list, which play() empties before every sequence and returns
// for comparison. The device record carries pressure, tilt and buttons from one event to the next,
// so the order of events matters. The last tests look at single packets, at refused or odd input,
// and at start-up with the pen_gesture constants.
std::vector<std::string> seen;

// A stylus as the tablet driver describes it: x, y, pressure 0..2047 and
// tilt on valuators 0 to 4.
pi_pen_device stylus()
{
    pi_pen_device d{};
    d.handle = 12;
    d.name = "Tablet Stylus";
    d.pressure_axis = 2;
    d.tilt_x_axis = 3;
    d.tilt_y_axis = 4;
    d.pressure_min = 0;
    d.pressure_max = 2047;
    return d;
}

// One recorded event: its kind, button, screen position, valuators (bit
// number and value) and server time.
struct recorded {
    int32_t kind, button;
    double x, y;
    std::vector<std::pair<int, double>> valuators;
    // Server time in ms. Rows that leave it out all happen at 0, so there only distance can keep a
    // contact from being a tap.
    uint32_t time = 0;
};

// Packs a recorded event the way the pen layer reads it: one mask bit per valuator present, and
// the values alone, without gaps, in rising bit order. The valuators of a row must therefore be
// listed by rising number, and below 32 to fit the mask. For {{2, 512}} the mask is 4 in byte 0
// and the values are {512}. The sample points into locals, so it is good for this call only.
bool translate(pi_pen_device *d, const recorded &r, pi_event *out)
{
    uint8_t mask[4] = {};
    std::vector<double> values;
    for (auto [bit, v] : r.valuators) {
        mask[bit / 8] = uint8_t(mask[bit / 8] | 1 << (bit % 8));
        values.push_back(v);
    }
    pi_pen_sample s{r.kind, r.button, r.x, r.y, mask, 4, values.data(), int32_t(values.size()), r.time};
    return pi_pen_translate(d, &s, out);
}

// A negative p means the event has no pressure, as with up and tap, and leaves the number out.
// Pressures are compared as text with six decimals, so 512 / 2048 must read 0.250000 on both
// sides.
std::string text(const char *what, int32_t x, int32_t y, float p = -1)
{
    std::string s = std::string(what) + " " + std::to_string(x) + " " + std::to_string(y);
    if (p >= 0) s += " " + std::to_string(p);
    return s;
}

class PenTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        window_record *w = window_state_new();
        // A window origin away from 0 makes a missing conversion show: screen 300, 200 has to
        // arrive as 200, 150.
        w->x = 100;
        w->y = 50;
        // The hooks get pressure divided by this maximum plus one, hence the 2048 in the expected
        // values; full pressure is 2047 / 2048, just below 1.
        w->tablet_pressure_max = 2047;
        pen_reset();
        seen.clear();
        // The hooks are global, so TearDown has to put the old ones back, or later tests would go
        // on writing to the list.
        saved = pen_hook;
        pen_hook.down = [](int32_t x, int32_t y, float p) { seen.push_back(text("down", x, y, p)); };
        pen_hook.move = [](int32_t x, int32_t y, float p) { seen.push_back(text("move", x, y, p)); };
        pen_hook.up = [](int32_t x, int32_t y) { seen.push_back(text("up", x, y)); };
        pen_hook.tap = [](int32_t x, int32_t y) { seen.push_back(text("tap", x, y)); };
        pen_hook.double_tap = [](int32_t x, int32_t y) { seen.push_back(text("double tap", x, y)); };
    }
    void TearDown() override
    {
        pen_hook = saved;
        window_state_free();
    }
    pen_hooks saved;

    // The pen events of recorded events of a fresh stylus, from a fresh start.
    static std::vector<std::string> play(const std::vector<recorded> &events)
    {
        // One device serves the whole sequence, because an event that leaves out an axis relies on
        // the value the device kept from an earlier one.
        pi_pen_device d = stylus();
        pen_reset();
        seen.clear();
        for (const recorded &r : events) {
            pi_event e{};
            // A refused event is recorded as a failure without stopping, so the rest of the
            // sequence still plays; ASSERT macros cannot be used in a function that returns a
            // value.
            if (translate(&d, r, &e))
                pen_packet(&e);
            else
                ADD_FAILURE() << "a recorded event was refused";
        }
        return seen;
    }
};

TEST_F(PenTest, RecordedStrokesBecomePenEvents)
{
    const recorded hover = {PI_PEN_MOTION, 0, 300, 200, {{0, 9000}, {1, 8000}, {2, 0}}};
    const recorded touch = {PI_PEN_BUTTON_PRESS, 1, 301.6, 201.2, {{0, 9010}, {1, 8010}, {2, 512}}};
    const recorded firm = {PI_PEN_MOTION, 0, 305, 210, {{0, 9100}, {1, 8100}, {2, 1024}}};
    // Only the position changed: the pressure stays what it was.
    const recorded slide = {PI_PEN_MOTION, 0, 306, 211, {{0, 9110}, {1, 8110}}};
    // Pressure falling to 0 is what ends the contact, at this event's position; the button release
    // after it must not post a second up.
    const recorded lift = {PI_PEN_MOTION, 0, 307, 212, {{2, 0}}};
    const recorded release = {PI_PEN_BUTTON_RELEASE, 1, 307, 212, {}};
    const recorded enter = {PI_PEN_PROXIMITY_IN, 0, 290, 190, {{0, 8900}, {1, 7900}, {2, 0}}};
    const recorded leave = {PI_PEN_PROXIMITY_OUT, 0, 320, 220, {}};
    const recorded crushed = {PI_PEN_MOTION, 0, 302, 202, {{2, 99999}}};
    // The touch at 301.6, 201.2 is rounded down to 301, 201 before the window origin is taken off,
    // which gives 201, 151.
    const std::string half = text("move", 205, 160, 1024.0f / 2048),
                      quarter = text("down", 201, 151, 512.0f / 2048);

    struct stroke {
        const char *what;
        std::vector<recorded> events;
        std::vector<std::string> expected;
    } strokes[] = {
        {"hovering posts nothing", {enter, hover, hover}, {}},
        {"touch, press harder, slide, lift",
         {enter, hover, touch, firm, slide, lift, release},
         {quarter, half, text("move", 206, 161, 1024.0f / 2048), text("up", 207, 162)}},
        {"the pen leaves the range while pressed",
         {touch, firm, leave},
         {quarter, half, text("up", 220, 170)}},
        {"leaving the range while lifted posts nothing",
         {touch, lift, leave},
         {quarter, text("up", 207, 162)}},
        {"pressure beyond the axis is held to its maximum",
         {crushed},
         {text("down", 202, 152, 2047.0f / 2048)}},
        {"a release without pressure posts nothing more", {hover, release, release}, {}},
    };
    for (const stroke &s : strokes) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(play(s.events), s.expected);
    }
}

// Contacts at server times (ms): short ones that stay put are taps, a
// second one soon after and near the first a double tap.
TEST_F(PenTest, ShortContactsAreTapsAndTwoInQuickSuccessionADoubleTap)
{
    // Pressure alone makes and ends these contacts; no button events are needed.
    auto touch = [](double x, double y, uint32_t t) {
        return recorded{PI_PEN_MOTION, 0, x, y, {{2, 600}}, t};
    };
    auto lift = [](double x, double y, uint32_t t) { return recorded{PI_PEN_MOTION, 0, x, y, {{2, 0}}, t}; };
    const std::string down = text("down", 200, 150, 600.0f / 2048), up = text("up", 200, 150);
    struct contacts {
        const char *what;
        // The rows sit on the edges of the limits. A lift exactly PEN_TAP_MAX_MS after the touch
        // is still a tap, one ms more is not. A contact that strays 5 pixels is no tap even if it
        // returns to its start. The double tap time runs from first touch to second touch, and its
        // distance allows 7 pixels on both axes but not 9 on one. The fixed lift times 1550 and
        // 1520 must stay after the second touch and within the tap time, so they depend on
        // PEN_DOUBLE_TAP_MS. In the last row the clock wraps: 16 ms before zero and 20 after make
        // 36 ms.
        std::vector<recorded> events;
        std::vector<std::string> expected;
    } cases[] = {
        {"a tap, at the point it touched",
         {touch(300, 200, 1000), touch(303, 197, 1100), lift(302, 198, 1000 + PEN_TAP_MAX_MS)},
         {down, text("move", 203, 147, 600.0f / 2048), text("up", 202, 148), text("tap", 200, 150)}},
        {"held too long", {touch(300, 200, 1000), lift(300, 200, 1001 + PEN_TAP_MAX_MS)}, {down, up}},
        {"moved too far",
         {touch(300, 200, 1000), touch(305, 200, 1010), lift(300, 200, 1020)},
         {down, text("move", 205, 150, 600.0f / 2048), up}},
        {"two taps soon after and near: a tap, then a double tap",
         {touch(300, 200, 1000), lift(300, 200, 1050), touch(307, 193, 1000 + PEN_DOUBLE_TAP_MS),
          lift(307, 193, 1550)},
         {down, up, text("tap", 200, 150), text("down", 207, 143, 600.0f / 2048), text("up", 207, 143),
          text("double tap", 207, 143)}},
        {"a third tap is a tap again",
         {touch(300, 200, 1000), lift(300, 200, 1010), touch(300, 200, 1100), lift(300, 200, 1110),
          touch(300, 200, 1200), lift(300, 200, 1210)},
         {down, up, text("tap", 200, 150), down, up, text("double tap", 200, 150), down, up,
          text("tap", 200, 150)}},
        {"too late for a double tap",
         {touch(300, 200, 1000), lift(300, 200, 1010), touch(300, 200, 1001 + PEN_DOUBLE_TAP_MS),
          lift(300, 200, 1520)},
         {down, up, text("tap", 200, 150), down, up, text("tap", 200, 150)}},
        {"too far for a double tap",
         {touch(300, 200, 1000), lift(300, 200, 1010), touch(309, 200, 1100), lift(309, 200, 1110)},
         {down, up, text("tap", 200, 150), text("down", 209, 150, 600.0f / 2048), text("up", 209, 150),
          text("tap", 209, 150)}},
        {"the server clock wrapping round",
         {touch(300, 200, 0xFFFFFFF0u), lift(300, 200, 20)},
         {down, up, text("tap", 200, 150)}},
    };
    for (const contacts &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(play(c.events), c.expected);
    }
}

TEST_F(PenTest, PacketsCarryTheAxesTheDeviceReported)
{
    pi_pen_device d = stylus();
    pi_event e;
    // Button n is bit n - 1: button 2 gives 2, adding button 3 gives 6, and releasing button 2
    // leaves 4. Positions round down, also below zero, so -5.5 becomes -6.
    ASSERT_TRUE(translate(&d, {PI_PEN_BUTTON_PRESS, 2, -5.5, 7.9, {{2, 700}, {3, -20}, {4, 31}}}, &e));
    EXPECT_EQ(e.kind, PI_EVENT_PEN);
    EXPECT_EQ(e.device, 12u);
    EXPECT_EQ(e.x, -6);
    EXPECT_EQ(e.y, 7);
    EXPECT_EQ(e.pen_pressure, 700);
    EXPECT_EQ(e.pen_pressure_max, 2047);
    EXPECT_EQ(e.pen_tilt_x, -20);
    EXPECT_EQ(e.pen_tilt_y, 31);
    EXPECT_EQ(e.pen_buttons, 2u);
    EXPECT_EQ(e.pen_proximity, PI_PEN_IN_RANGE);
    ASSERT_TRUE(translate(&d, {PI_PEN_BUTTON_PRESS, 3, 0, 0, {}}, &e));
    EXPECT_EQ(e.pen_buttons, 6u);
    ASSERT_TRUE(translate(&d, {PI_PEN_BUTTON_RELEASE, 2, 0, 0, {{2, -40}}}, &e));
    EXPECT_EQ(e.pen_buttons, 4u);
    EXPECT_EQ(e.pen_pressure, 0) << "below the axis minimum";
    // Leaving the range clears the buttons still held and the pressure, even though this event
    // reports 900.
    ASSERT_TRUE(translate(&d, {PI_PEN_PROXIMITY_OUT, 0, 0, 0, {{2, 900}}}, &e));
    EXPECT_EQ(e.pen_proximity, PI_PEN_LEFT);
    EXPECT_EQ(e.pen_pressure, 0);
    EXPECT_EQ(e.pen_buttons, 0u);

    // A pressure axis that starts above 0, and a device without tilt.
    pi_pen_device offset = stylus();
    // Packets carry pressure counted from the axis minimum: 612 - 100 = 512, out of 1123 - 100 =
    // 1023. An axis number of -1 means the device has none, so the value on valuator 3 is not
    // taken as tilt.
    offset.pressure_min = 100;
    offset.pressure_max = 1123;
    offset.tilt_x_axis = offset.tilt_y_axis = -1;
    ASSERT_TRUE(translate(&offset, {PI_PEN_MOTION, 0, 0, 0, {{2, 612}, {3, 40}}}, &e));
    EXPECT_EQ(e.pen_pressure, 512);
    EXPECT_EQ(e.pen_pressure_max, 1023);
    EXPECT_EQ(e.pen_tilt_x, 0);
}

TEST_F(PenTest, EventsTheLayerCannotReadAreRefusedOrReadOnlyAsFarAsTheyGo)
{
    pi_pen_device d = stylus();
    pi_event e;
    // An unknown kind, the button numbers 0 and 33, and a null device and sample are all refused.
    EXPECT_FALSE(translate(&d, {7, 0, 0, 0, {}}, &e));
    EXPECT_FALSE(translate(&d, {PI_PEN_BUTTON_PRESS, 0, 0, 0, {}}, &e));
    EXPECT_FALSE(translate(&d, {PI_PEN_BUTTON_RELEASE, 33, 0, 0, {}}, &e));
    EXPECT_FALSE(pi_pen_translate(nullptr, nullptr, &e));

    // The mask names three values, only two came: the third is not read.
    uint8_t mask[1] = {0x1C};
    const double values[] = {300, 5, 1e9};
    pi_pen_sample s{PI_PEN_MOTION, 0, 1, 1, mask, 1, values, 2, 0};
    ASSERT_TRUE(pi_pen_translate(&d, &s, &e));
    EXPECT_EQ(e.pen_pressure, 300);
    EXPECT_EQ(e.pen_tilt_x, 5);
    EXPECT_EQ(e.pen_tilt_y, 0);
    // Not-a-number values and positions far off the screen are ignored or held.
    const double odd[] = {NAN, INFINITY};
    // The not-a-number pressure leaves the earlier 300 in place, while the infinite tilt is held
    // at the largest integer.
    pi_pen_sample t{PI_PEN_MOTION, 0, NAN, 1e300, mask, 1, odd, 2, 0};
    ASSERT_TRUE(pi_pen_translate(&d, &t, &e));
    EXPECT_EQ(e.pen_pressure, 300);
    EXPECT_EQ(e.pen_tilt_x, INT32_MAX);
    EXPECT_EQ(e.x, INT32_MIN);
    EXPECT_EQ(e.y, INT32_MIN);

    // Packets of other kinds, and none at all, post nothing.
    pi_event mouse{};
    mouse.kind = PI_EVENT_MOUSE;
    // A pressure above 0 would count as a touch if the packet's kind were not looked at.
    mouse.pen_pressure = 100;
    pen_packet(&mouse);
    pen_packet(nullptr);
    EXPECT_TRUE(seen.empty());
}

TEST_F(PenTest, AnotherDevicesPressureIsScaledToTheTablet)
{
    pi_pen_device eraser = stylus();
    eraser.pressure_max = 255;
    pi_event e;
    ASSERT_TRUE(translate(&eraser, {PI_PEN_MOTION, 0, 100, 50, {{2, 128}}}, &e));
    pen_packet(&e);
    ASSERT_EQ(seen.size(), 1u);
    // The eraser's 128 of 255 becomes 128 * 2047 / 255 = 1027 in whole numbers, then 1027 / 2048.
    // The cut to an integer comes before the division by 2048, so the order matters for the exact
    // text.
    EXPECT_EQ(seen[0], text("down", 0, 0, float(128 * 2047 / 255) / 2048));
}

TEST_F(PenTest, WithoutAPenDeviceStartUpLogsAndRegistersTheGestures)
{
    register_all_classes();
    ASSERT_FALSE(pi_is_open());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pen_init());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "info: WINTAB services not available.\n");

    // Set to 1 first, so that the 0 expected below can only come from the registration.
    if (system_global) system_global->is_tablet = 1;
    testing::internal::CaptureStderr();
    register_pen_gesture_class();
    testing::internal::GetCapturedStderr();
    ASSERT_NE(system_global, nullptr);
    EXPECT_EQ(system_global->is_tablet, 0);
    class_record *c = find_class(PEN_GESTURE_TYPE_ID);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, atom_intern_name("pen_gesture"));
    ASSERT_NE(c->parent, nullptr);
    EXPECT_EQ(c->parent->type_id, TYPE_OBJECT);
    EXPECT_EQ(c->properties, nullptr);
    struct row {
        const char *name;
        uint64_t value;
    } rows[] = {{"scratch_out", 1},  {"check", 5},       {"double_circle", 9}, {"chevron_right", 15},
                {"arrow_right", 19}, {"up", 20},         {"up_down", 24},      {"down_right_long", 31},
                {"right_down", 39},  {"exclamation", 40}};
    // A sample of the names across the range 1 to 40; the count below catches a constant added or
    // dropped elsewhere in the list.
    for (const row &r : rows) {
        const class_constant *k = find_constant(atom_intern_name(r.name), PEN_GESTURE_TYPE_ID);
        ASSERT_NE(k, nullptr) << r.name;
        EXPECT_EQ(k->value, r.value) << r.name;
        EXPECT_EQ(k->value_type, TYPE_UINT32) << r.name;
    }
    int count = 0;
    for (const class_constant *k = c->constants; k; k = k->next) count++;
    EXPECT_EQ(count, 40);
}

} // namespace
