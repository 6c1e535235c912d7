// Colour values: the named colours and the channel properties of the class
// `color` (and its alias `colour`), to_gray_scale called on the virtual
// machine's stack, and the pixel operations of the image effects.
#include "engine/library/color.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"
#include "engine/machine/vm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace
{

// Fixture for the tests that need the class registry and the virtual machine. The pixel tests at
// the end call plain functions on plain numbers, so they use TEST and skip this setup.
class ColorClass : public ::testing::Test
{
  protected:
    // The comma expression runs left to right: the object classes are registered first, because
    // the colour class has TYPE_OBJECT as its parent. Holding the result in a static local keeps
    // the registration to one run even if the suite is set up again in the same process, as with
    // gtest's repeat option.
    static void SetUpTestSuite()
    {
        // Once per process: registration is not undone between tests.
        static const bool registered = (register_object_classes(), color_register_class(), true);
        (void) registered;
    }
    void SetUp() override { vm_reset(); }
    // Checked after each test of the fixture, so an unbalanced push or pop that sets a stack fault
    // fails the test even when the value it returned looked right.
    void TearDown() override { EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK); }

    // Calls a native method the way the machine does: the receiver is pushed, the native takes it
    // from the stack and leaves its result there to be popped. gtest's ASSERT macros need a void
    // function, so a missing method is reported with EXPECT and then left by the explicit return,
    // before the null pointer is used.
    static uint32_t call_unary(const char *name, uint32_t colour)
    {
        method_descriptor *m = find_method(atom_intern_name(name), COLOR_TYPE_ID);
        EXPECT_NE(m, nullptr) << name;
        if (!m) return 0;
        vm_push_uint32(colour);
        m->native();
        return vm_pop_uint32();
    }
};

// The names in the order the class registers them.
const char *const color_names[] = {
    "alice_blue",
    "antique_white",
    "aqua",
    "aquamarine",
    "azure",
    "beige",
    "bisque",
    "black",
    "blanched_almond",
    "blue",
    "blue_violet",
    "brown",
    "burly_wood",
    "cadet_blue",
    "chartreuse",
    "chocolate",
    "coral",
    "cornflower_blue",
    "cornsilk",
    "crimson",
    "cyan",
    "dark_blue",
    "dark_cyan",
    "dark_goldenrod",
    "dark_gray",
    "dark_grey",
    "dark_green",
    "dark_khaki",
    "dark_magenta",
    "dark_olive_green",
    "dark_orange",
    "dark_orchid",
    "dark_red",
    "dark_salmon",
    "dark_sea_green",
    "dark_slate_blue",
    "dark_slate_gray",
    "dark_slate_grey",
    "dark_turquoise",
    "dark_violet",
    "deep_pink",
    "deep_sky_blue",
    "dim_gray",
    "dim_grey",
    "dodger_blue",
    "firebrick",
    "floral_white",
    "forest_green",
    "fuchsia",
    "gainsboro",
    "ghost_white",
    "gold",
    "goldenrod",
    "gray",
    "grey",
    "green",
    "green_yellow",
    "honeydew",
    "hot_pink",
    "indian_red",
    "indigo",
    "ivory",
    "khaki",
    "lavender",
    "lavender_blush",
    "lawn_green",
    "lemon_chiffon",
    "light_blue",
    "light_coral",
    "light_cyan",
    "light_goldenrod_yellow",
    "light_gray",
    "light_grey",
    "light_green",
    "light_pink",
    "light_salmon",
    "light_sea_green",
    "light_sky_blue",
    "light_slate_gray",
    "light_slate_grey",
    "light_steel_blue",
    "light_yellow",
    "lime",
    "lime_green",
    "linen",
    "magenta",
    "maroon",
    "medium_aquamarine",
    "medium_blue",
    "medium_orchid",
    "medium_purple",
    "medium_sea_green",
    "medium_slate_blue",
    "medium_spring_green",
    "medium_turquoise",
    "medium_violet_red",
    "midnight_blue",
    "mint_cream",
    "misty_rose",
    "moccasin",
    "navajo_white",
    "navy",
    "old_lace",
    "olive",
    "olive_drab",
    "orange",
    "orange_red",
    "orchid",
    "pale_goldenrod",
    "pale_green",
    "pale_turquoise",
    "pale_violet_red",
    "papaya_whip",
    "peach_puff",
    "peru",
    "pink",
    "plum",
    "powder_blue",
    "purple",
    "red",
    "rosy_brown",
    "royal_blue",
    "saddle_brown",
    "salmon",
    "sandy_brown",
    "sea_green",
    "sea_shell",
    "sienna",
    "silver",
    "sky_blue",
    "slate_blue",
    "slate_gray",
    "slate_grey",
    "snow",
    "spring_green",
    "steel_blue",
    "tan",
    "teal",
    "thistle",
    "tomato",
    "turquoise",
    "violet",
    "wheat",
    "white",
    "white_smoke",
    "yellow",
    "yellow_green",
    "transparent",
};

// Looks a constant up through the class rather than through color_named_table. A missing name has
// already failed the test at the EXPECT; the filler value only lets the caller carry on without
// reading a null pointer.
uint32_t constant(const char *name)
{
    class_constant *c = find_constant(atom_intern_name(name), COLOR_TYPE_ID);
    EXPECT_NE(c, nullptr) << name;
    return c ? uint32_t(c->value) : 0xDEADBEEFu;
}

// Checks the table, the registered constants and the class's linked list against the literal name
// list, so adding, removing or moving a colour means editing color_names and the count here as
// well.
TEST_F(ColorClass, EveryNamedColourInOrder)
{
    const int32_t count = int32_t(sizeof(color_names) / sizeof(color_names[0]));
    ASSERT_EQ(count, 148);
    // Fatal on purpose: the loop below indexes color_named_table up to count, so a shorter table
    // would be read past its end.
    ASSERT_EQ(color_named_count, count);
    for (int32_t i = 0; i < count; i++) {
        EXPECT_STREQ(color_named_table[i].name, color_names[i]);
        class_constant *c = find_constant(atom_intern_name(color_names[i]), COLOR_TYPE_ID);
        ASSERT_NE(c, nullptr) << color_names[i];
        EXPECT_EQ(c->value_type, COLOR_TYPE_ID);
        EXPECT_EQ(c->value, color_named_table[i].value);
        // Opaque, except transparent.
        EXPECT_EQ(color_alpha(uint32_t(c->value)), i + 1 < count ? 255 : 0) << color_names[i];
    }
    // The class's list is newest first.
    int32_t i = count;
    // i starts at 148 and is decremented before use, so the head of the list must be "transparent"
    // (index 147) and the tail "alice_blue" (index 0). The ASSERT stops a list that is too long
    // before the index reaches -1. Names are compared as atoms, which works because interning the
    // same text gives the same atom.
    for (class_constant *c = find_class(COLOR_TYPE_ID)->constants; c; c = c->next) {
        ASSERT_GT(i, 0);
        EXPECT_EQ(c->name, atom_intern_name(color_names[--i]));
    }
    // Catches a list that ends early, which the loop itself would accept.
    EXPECT_EQ(i, 0);

    // Both spellings wherever the table has them, with the same colour.
    for (int32_t k = 0; k < count; k++) {
        // Swaps the four letters in place and keeps what surrounds them: "dark_slate_gray" has the
        // match at 11, so it becomes "dark_slate_" + "grey" + "". Names already spelt with "grey"
        // hold no "gray" and are skipped, so each pair is compared once.
        std::string name = color_names[k];
        size_t at = name.find("gray");
        if (at == std::string::npos) continue;
        std::string other = name.substr(0, at) + "grey" + name.substr(at + 4);
        EXPECT_EQ(constant(name.c_str()), constant(other.c_str())) << name;
    }
}

TEST_F(ColorClass, KnownColourValues)
{
    // Values are written 0xRRGGBBAA, with alpha in the lowest byte. "lime" is the full green
    // channel, while "green" is only 0x80.
    struct {
        const char *name;
        uint32_t value;
    } cases[] = {
        {"alice_blue", 0xF0F8FFFFu},     {"red", 0xFF0000FFu},
        {"lime", 0x00FF00FFu},           {"green", 0x008000FFu},
        {"blue", 0x0000FFFFu},           {"white", 0xFFFFFFFFu},
        {"black", 0x000000FFu},          {"gray", 0x808080FFu},
        {"dark_sea_green", 0x8FBC8BFFu}, {"light_goldenrod_yellow", 0xFAFAD2FFu},
        {"yellow_green", 0x9ACD32FFu},   {"transparent", 0x00000000u},
    };
    for (auto &c : cases) EXPECT_EQ(constant(c.name), c.value) << c.name;
    // Only the table's names: no later keyword, no other spelling.
    for (const char *name : {"rebecca_purple", "aliceblue", "Red"})
        EXPECT_EQ(find_constant(atom_intern_name(name), COLOR_TYPE_ID), nullptr) << name;
}

TEST_F(ColorClass, ClassAliasAndChannelProperties)
{
    class_record *color = find_class(COLOR_TYPE_ID);
    ASSERT_NE(color, nullptr);
    EXPECT_EQ(color->name, atom_intern_name("color"));
    EXPECT_EQ(color->instance_size, 4);
    ASSERT_NE(color->parent, nullptr);
    EXPECT_EQ(color->parent->type_id, TYPE_OBJECT);
    EXPECT_EQ(type_kind(COLOR_TYPE_ID), KIND_UINT32);
    // The alias is a record of its own under another name but with the same type id. Lookup by id
    // must still give the record named "color", which is why the two pointers have to differ.
    class_record *colour = find_class_by_name(atom_intern_name("colour"), false);
    ASSERT_NE(colour, nullptr);
    EXPECT_NE(colour, color);
    EXPECT_EQ(colour->type_id, COLOR_TYPE_ID);

    // red is 0xFF0000FF: r 255 and alpha 255, read at each property's byte.
    const uint32_t red = constant("red");
    const uint32_t word = 0x11223344u;
    // The offsets are byte positions in memory on a little-endian host: 0x11223344 is stored as 44
    // 33 22 11, so alpha is at 0 and r at 3. The word has four different bytes, so a swapped pair
    // of offsets shows up, which red alone (FF 00 00 FF) would not reveal.
    struct {
        const char *name;
        int32_t offset, type;
        uint32_t of_word, of_red;
    } cases[] = {
        {"r", 3, TYPE_UINT8, 0x11, 255},
        {"g", 2, TYPE_UINT8, 0x22, 0},
        {"b", 1, TYPE_UINT8, 0x33, 0},
        {"alpha", 0, TYPE_UINT8, 0x44, 255},
        {"rgba", 0, TYPE_UINT32, word, 0xFF0000FFu},
    };
    for (auto &c : cases) {
        property_descriptor *p = find_property(atom_intern_name(c.name), COLOR_TYPE_ID);
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(p->offset, c.offset) << c.name;
        EXPECT_EQ(p->value_type, c.type) << c.name;
        EXPECT_EQ(p->size, type_size(c.type)) << c.name;
        EXPECT_EQ(p->setter, nullptr);
        EXPECT_EQ(p->default_value, 0u);
        for (auto [value, expected] : {std::pair{word, c.of_word}, std::pair{red, c.of_red}}) {
            // Must start at zero: a one-byte property fills only the lowest byte, and the other
            // three would otherwise be left undefined in the comparison.
            uint32_t read = 0;
            std::memcpy(&read, reinterpret_cast<const uint8_t *>(&value) + p->offset, size_t(p->size));
            EXPECT_EQ(read, expected) << c.name;
        }
    }
    uint32_t transparent = constant("transparent");
    // The OR is 0 only if all four channels are 0, so one comparison covers them all.
    EXPECT_EQ(color_red(transparent) | color_green(transparent) | color_blue(transparent) |
                  color_alpha(transparent),
              0);
    EXPECT_EQ(color_make(0x12, 0x34, 0x56, 0x78), 0x12345678u);
}

TEST_F(ColorClass, ToGrayScaleOnTheStack)
{
    // Each channel is weighted and the sum is cut, not rounded: pure red gives 255 * 0.239 =
    // 60.945, stored as 60 (0x3C), and pure green 174.93, stored as 174 (0xAE). Rounding would
    // break both rows.
    struct {
        uint32_t in, out;
    } cases[] = {
        {0xFFFFFFFFu, 0xFFFFFFFFu}, // 0.239 + 0.686 + 0.075 = 1: white stays white
        {0xFF0000FFu, 0x3C3C3CFFu}, // 60.945
        {0x00FF0080u, 0xAEAEAE80u}, // 174.93, alpha kept
        {0x0000FF00u, 0x13131300u}, // 19.125
        {0x000000FFu, 0x000000FFu},
    };
    for (const char *name : {"to_gray_scale", "to_grey_scale"})
        for (auto &c : cases) EXPECT_EQ(call_unary(name, c.in), c.out) << name << std::hex << " " << c.in;
    method_descriptor *m = find_method(atom_intern_name("to_gray_scale"), COLOR_TYPE_ID);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->self_type, COLOR_TYPE_ID);
    // The receiver is described by self_type and not counted as a parameter, although call_unary
    // does push it on the stack.
    EXPECT_EQ(m->param_count, 0);
    ASSERT_EQ(m->result_count, 1);
    EXPECT_EQ(m->result_types[0], COLOR_TYPE_ID);
}

TEST(PixelOperations, GreySepiaBrightenDarken)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Sepia fits the grey level plus 48.705 for red, minus 13.77 for green and minus 56.355 for
    // blue, clamped to 0..255: grey 128 gives 176, 114 and 71. Brighten scales by 1 + amount and
    // darken by 1 - amount, so 200 darkened by 0.25 is 150 (0x96). Alpha passes through in every
    // row.
    struct {
        const char *what;
        uint32_t got, expected;
    } cases[] = {
        {"grey white", pixel_to_grey(0xFFFFFF10u), 0xFFFFFF10u},
        {"grey mixed", pixel_to_grey(0x10203040u), 0x1D1D1D40u}, // 3.824 + 21.952 + 3.6 = 29.376
        {"sepia white", pixel_sepia(0xFFFFFFFFu), 0xFFF1C6FFu},  // 255, 241.23, 198.645
        {"sepia black", pixel_sepia(0x00000080u), 0x30000080u},  // 48.705, 0, 0
        {"sepia grey", pixel_sepia(0x80808040u), 0xB0724740u},   // 176.705, 114.23, 71.645
        {"brighten 1 doubles, saturating", pixel_brighten(0x10FF8020u, 1), 0x20FFFF20u},
        {"brighten 0", pixel_brighten(0x12345678u, 0), 0x12345678u},
        {"brighten 0.5", pixel_brighten(0x64C80AFFu, 0.5), 0x96FF0FFFu},
        {"brighten -2 floors at 0", pixel_brighten(0x646464FFu, -2), 0x000000FFu},
        {"brighten NaN", pixel_brighten(0x646464FFu, nan), 0x000000FFu},
        {"darken 1 gives black, alpha kept", pixel_darken(0x12345678u, 1), 0x00000078u},
        {"darken 0.25", pixel_darken(0xC86404FFu, 0.25), 0x964B03FFu},
        {"darken -1 saturates", pixel_darken(0x80C010FFu, -1), 0xFFFF20FFu},
    };
    for (auto &c : cases) EXPECT_EQ(c.got, c.expected) << c.what << std::hex << " got " << c.got;
}

TEST(PixelOperations, GradientLookup)
{
    // Heap tables of the exact size, so a read past the last key is caught.
    std::vector<uint32_t> grey_ramp = {0x000000FFu, 0xFFFFFFFFu};
    // Keys are evenly spaced, so v lands at v / 255 * (n - 1). With three keys, 64 is at 0.502,
    // between red and green: 127 and 128. 128 is at 1.004, just past green, hence 0xFE and 0x01.
    // 255 lands exactly on the last key, which has no successor to blend with.
    std::vector<uint32_t> rgb = {0xFF0000FFu, 0x00FF00FFu, 0x0000FFFFu};
    // The keys differ only in alpha, which shows that alpha is blended like the colour channels:
    // 51 / 255 of 255 is 51 (0x33).
    std::vector<uint32_t> fade = {0x00000000u, 0x000000FFu};
    struct {
        const std::vector<uint32_t> *keys;
        uint8_t v;
        uint32_t expected;
    } cases[] = {
        {&grey_ramp, 0, 0x000000FFu}, {&grey_ramp, 128, 0x808080FFu}, {&grey_ramp, 255, 0xFFFFFFFFu},
        {&rgb, 0, 0xFF0000FFu},       {&rgb, 64, 0x7F8000FFu},        {&rgb, 128, 0x00FE01FFu},
        {&rgb, 191, 0x00807FFFu},     {&rgb, 255, 0x0000FFFFu},       {&fade, 51, 0x00000033u},
    };
    for (auto &c : cases) {
        uint32_t out = 0xDEADBEEFu;
        pixel_gradient_lookup(&out, c.v, c.keys->data(), int32_t(c.keys->size()));
        EXPECT_EQ(out, c.expected) << std::hex << "v " << int(c.v) << " got " << out;
    }
    // A single key has no segment to blend in and is returned for any v. With no keys the output
    // is left untouched, so the filler value must survive.
    uint32_t out = 0xDEADBEEFu;
    pixel_gradient_lookup(&out, 200, rgb.data(), 1);
    EXPECT_EQ(out, 0xFF0000FFu);
    out = 0xDEADBEEFu;
    pixel_gradient_lookup(&out, 200, rgb.data(), 0);
    EXPECT_EQ(out, 0xDEADBEEFu);
}

TEST(PixelOperations, PaletteInterpolate)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Here each key has its own position in 0..1, and these stop short of both ends. Below 0.2 and
    // above 0.8 the colour is flat; 205 is the first value past the upper position, as 0.8 * 255
    // is 204.
    std::vector<uint32_t> red_blue = {0xFF0000FFu, 0x0000FFFFu};
    std::vector<float> inner = {0.2f, 0.8f};
    uint32_t out;
    // Every value below 51 (0.2 * 255) gives the first colour.
    for (int v : {0, 25, 50, 51}) {
        pixel_palette_interpolate(&out, uint8_t(v), red_blue.data(), inner.data(), 2);
        EXPECT_EQ(out, 0xFF0000FFu) << v;
    }
    for (int v : {205, 230, 255}) {
        pixel_palette_interpolate(&out, uint8_t(v), red_blue.data(), inner.data(), 2);
        EXPECT_EQ(out, 0x0000FFFFu) << v;
    }
    // Both channels are cut, not rounded, so 126 and 128 add up to 254 rather than 255.
    pixel_palette_interpolate(&out, 128, red_blue.data(), inner.data(), 2);
    EXPECT_EQ(out, 0x7E0080FFu); // f = (128/255 - 0.2) / 0.6: 126.67 and 128.33

    // In the out-of-order row t is 100 / 255 = 0.392, below the first position 0.8, yet the last
    // key is expected. An early return of the first key for any t below the first position would
    // therefore break it. NaN positions fail every ordered comparison and must end at the last key
    // too.
    struct {
        std::vector<uint32_t> keys;
        std::vector<float> positions;
        uint8_t v;
        uint32_t expected;
    } cases[] = {
        // The first segment holding t wins: 1 ends the first one.
        {{0x000000FFu, 0xFFFFFFFFu, 0xFF0000FFu}, {0, 1, 1}, 255, 0xFFFFFFFFu},
        {{0x000000FFu, 0xFFFFFFFFu, 0xFF0000FFu}, {0, 0.4f, 1}, 51, 0x7F7F7FFFu}, // 127.49
        // A segment of no width gives its second key, not NaN.
        {{0x000000FFu, 0xFFFFFFFFu, 0xFF0000FFu}, {0, 0, 1}, 0, 0xFFFFFFFFu},
        // Out of order: t lies in no segment, so the last key.
        {{0x000000FFu, 0xFFFFFFFFu}, {0.8f, 0.2f}, 100, 0xFFFFFFFFu},
        {{0x000000FFu, 0xFFFFFFFFu}, {nan, nan}, 100, 0xFFFFFFFFu},
        {{0x11223344u}, {0.5f}, 7, 0x11223344u},
    };
    for (auto &c : cases) {
        // Refilled for each case, so a call that writes nothing cannot pass on the result of the
        // case before it.
        out = 0xDEADBEEFu;
        pixel_palette_interpolate(&out, c.v, c.keys.data(), c.positions.data(), int32_t(c.keys.size()));
        EXPECT_EQ(out, c.expected) << std::hex << " got " << out;
    }
    out = 0xDEADBEEFu;
    pixel_palette_interpolate(&out, 7, red_blue.data(), inner.data(), 0);
    EXPECT_EQ(out, 0xDEADBEEFu);
}

} // namespace
