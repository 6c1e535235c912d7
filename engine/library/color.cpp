// Colour values: the named colours, the per-pixel operations of the image
// effects, and the script class `color`.
#include "engine/library/color.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"

#include <bit>
#include <cmath>

// The channel properties address the bytes of the word in memory.
static_assert(std::endian::native == std::endian::little, "colour bytes are laid out little-endian");

// The colour keywords of the CSS colour table (lower case, words joined by
// '_'), alpha 255, with dark_sea_green as 0x8FBC8BFF; transparent last.
const color_named color_named_table[] = {
    {"alice_blue", 0xF0F8FFFFu},
    {"antique_white", 0xFAEBD7FFu},
    {"aqua", 0x00FFFFFFu},
    {"aquamarine", 0x7FFFD4FFu},
    {"azure", 0xF0FFFFFFu},
    {"beige", 0xF5F5DCFFu},
    {"bisque", 0xFFE4C4FFu},
    {"black", 0x000000FFu},
    {"blanched_almond", 0xFFEBCDFFu},
    {"blue", 0x0000FFFFu},
    {"blue_violet", 0x8A2BE2FFu},
    {"brown", 0xA52A2AFFu},
    {"burly_wood", 0xDEB887FFu},
    {"cadet_blue", 0x5F9EA0FFu},
    {"chartreuse", 0x7FFF00FFu},
    {"chocolate", 0xD2691EFFu},
    {"coral", 0xFF7F50FFu},
    {"cornflower_blue", 0x6495EDFFu},
    {"cornsilk", 0xFFF8DCFFu},
    {"crimson", 0xDC143CFFu},
    {"cyan", 0x00FFFFFFu},
    {"dark_blue", 0x00008BFFu},
    {"dark_cyan", 0x008B8BFFu},
    {"dark_goldenrod", 0xB8860BFFu},
    {"dark_gray", 0xA9A9A9FFu},
    {"dark_grey", 0xA9A9A9FFu},
    {"dark_green", 0x006400FFu},
    {"dark_khaki", 0xBDB76BFFu},
    {"dark_magenta", 0x8B008BFFu},
    {"dark_olive_green", 0x556B2FFFu},
    {"dark_orange", 0xFF8C00FFu},
    {"dark_orchid", 0x9932CCFFu},
    {"dark_red", 0x8B0000FFu},
    {"dark_salmon", 0xE9967AFFu},
    {"dark_sea_green", 0x8FBC8BFFu},
    {"dark_slate_blue", 0x483D8BFFu},
    {"dark_slate_gray", 0x2F4F4FFFu},
    {"dark_slate_grey", 0x2F4F4FFFu},
    {"dark_turquoise", 0x00CED1FFu},
    {"dark_violet", 0x9400D3FFu},
    {"deep_pink", 0xFF1493FFu},
    {"deep_sky_blue", 0x00BFFFFFu},
    {"dim_gray", 0x696969FFu},
    {"dim_grey", 0x696969FFu},
    {"dodger_blue", 0x1E90FFFFu},
    {"firebrick", 0xB22222FFu},
    {"floral_white", 0xFFFAF0FFu},
    {"forest_green", 0x228B22FFu},
    {"fuchsia", 0xFF00FFFFu},
    {"gainsboro", 0xDCDCDCFFu},
    {"ghost_white", 0xF8F8FFFFu},
    {"gold", 0xFFD700FFu},
    {"goldenrod", 0xDAA520FFu},
    {"gray", 0x808080FFu},
    {"grey", 0x808080FFu},
    {"green", 0x008000FFu},
    {"green_yellow", 0xADFF2FFFu},
    {"honeydew", 0xF0FFF0FFu},
    {"hot_pink", 0xFF69B4FFu},
    {"indian_red", 0xCD5C5CFFu},
    {"indigo", 0x4B0082FFu},
    {"ivory", 0xFFFFF0FFu},
    {"khaki", 0xF0E68CFFu},
    {"lavender", 0xE6E6FAFFu},
    {"lavender_blush", 0xFFF0F5FFu},
    {"lawn_green", 0x7CFC00FFu},
    {"lemon_chiffon", 0xFFFACDFFu},
    {"light_blue", 0xADD8E6FFu},
    {"light_coral", 0xF08080FFu},
    {"light_cyan", 0xE0FFFFFFu},
    {"light_goldenrod_yellow", 0xFAFAD2FFu},
    {"light_gray", 0xD3D3D3FFu},
    {"light_grey", 0xD3D3D3FFu},
    {"light_green", 0x90EE90FFu},
    {"light_pink", 0xFFB6C1FFu},
    {"light_salmon", 0xFFA07AFFu},
    {"light_sea_green", 0x20B2AAFFu},
    {"light_sky_blue", 0x87CEFAFFu},
    {"light_slate_gray", 0x778899FFu},
    {"light_slate_grey", 0x778899FFu},
    {"light_steel_blue", 0xB0C4DEFFu},
    {"light_yellow", 0xFFFFE0FFu},
    {"lime", 0x00FF00FFu},
    {"lime_green", 0x32CD32FFu},
    {"linen", 0xFAF0E6FFu},
    {"magenta", 0xFF00FFFFu},
    {"maroon", 0x800000FFu},
    {"medium_aquamarine", 0x66CDAAFFu},
    {"medium_blue", 0x0000CDFFu},
    {"medium_orchid", 0xBA55D3FFu},
    {"medium_purple", 0x9370DBFFu},
    {"medium_sea_green", 0x3CB371FFu},
    {"medium_slate_blue", 0x7B68EEFFu},
    {"medium_spring_green", 0x00FA9AFFu},
    {"medium_turquoise", 0x48D1CCFFu},
    {"medium_violet_red", 0xC71585FFu},
    {"midnight_blue", 0x191970FFu},
    {"mint_cream", 0xF5FFFAFFu},
    {"misty_rose", 0xFFE4E1FFu},
    {"moccasin", 0xFFE4B5FFu},
    {"navajo_white", 0xFFDEADFFu},
    {"navy", 0x000080FFu},
    {"old_lace", 0xFDF5E6FFu},
    {"olive", 0x808000FFu},
    {"olive_drab", 0x6B8E23FFu},
    {"orange", 0xFFA500FFu},
    {"orange_red", 0xFF4500FFu},
    {"orchid", 0xDA70D6FFu},
    {"pale_goldenrod", 0xEEE8AAFFu},
    {"pale_green", 0x98FB98FFu},
    {"pale_turquoise", 0xAFEEEEFFu},
    {"pale_violet_red", 0xDB7093FFu},
    {"papaya_whip", 0xFFEFD5FFu},
    {"peach_puff", 0xFFDAB9FFu},
    {"peru", 0xCD853FFFu},
    {"pink", 0xFFC0CBFFu},
    {"plum", 0xDDA0DDFFu},
    {"powder_blue", 0xB0E0E6FFu},
    {"purple", 0x800080FFu},
    {"red", 0xFF0000FFu},
    {"rosy_brown", 0xBC8F8FFFu},
    {"royal_blue", 0x4169E1FFu},
    {"saddle_brown", 0x8B4513FFu},
    {"salmon", 0xFA8072FFu},
    {"sandy_brown", 0xF4A460FFu},
    {"sea_green", 0x2E8B57FFu},
    {"sea_shell", 0xFFF5EEFFu},
    {"sienna", 0xA0522DFFu},
    {"silver", 0xC0C0C0FFu},
    {"sky_blue", 0x87CEEBFFu},
    {"slate_blue", 0x6A5ACDFFu},
    {"slate_gray", 0x708090FFu},
    {"slate_grey", 0x708090FFu},
    {"snow", 0xFFFAFAFFu},
    {"spring_green", 0x00FF7FFFu},
    {"steel_blue", 0x4682B4FFu},
    {"tan", 0xD2B48CFFu},
    {"teal", 0x008080FFu},
    {"thistle", 0xD8BFD8FFu},
    {"tomato", 0xFF6347FFu},
    {"turquoise", 0x40E0D0FFu},
    {"violet", 0xEE82EEFFu},
    {"wheat", 0xF5DEB3FFu},
    {"white", 0xFFFFFFFFu},
    {"white_smoke", 0xF5F5F5FFu},
    {"yellow", 0xFFFF00FFu},
    {"yellow_green", 0x9ACD32FFu},
    {"transparent", 0x00000000u},
};
// Taken from the table's own size, so a row added to or removed from the table changes the count,
// and with it the registration loop at the end, without another edit.
const int32_t color_named_count = int32_t(sizeof(color_named_table) / sizeof(color_named_table[0]));

// --- Pixel operations ---

// A computed channel cut to an integer and kept within a byte; NaN gives 0.
static uint8_t color_channel(long double value)
{
    // Written as a negated test because every comparison with NaN is false; `value <= 0` would let
    // NaN through to the cast.
    if (!(value > 0)) return 0;
    // Both bounds have to be settled before the cast: converting a floating value that does not
    // fit in a uint8_t is undefined. Infinity ends here as 255.
    if (value >= 255) return 255;
    // The fraction is dropped, not rounded: 254.9 becomes 254.
    return uint8_t(value);
}

// Replaces the three colour channels with one weighted sum and keeps alpha. The sum is at most
// 255000, well within 32 bits, and the division drops the fraction: pure red gives 239 * 255 /
// 1000 = 60, so 0xFF0000FF becomes 0x3C3C3CFF.
uint32_t pixel_to_grey(uint32_t colour)
{
    // The weights in thousandths, so white stays white exactly.
    uint32_t grey =
        (239u * color_red(colour) + 686u * color_green(colour) + 75u * color_blue(colour)) / 1000u;
    return color_make(uint8_t(grey), uint8_t(grey), uint8_t(grey), color_alpha(colour));
}

// Reduces the colour to one brightness from 0 to 1, then shifts each channel by a fixed amount to
// tint it. White becomes 255, 241, 198; black becomes 48, 0, 0, so it does not stay black.
uint32_t pixel_sepia(uint32_t colour)
{
    // The weights add up to 1000 and a channel reaches 255, so dividing by 255000 removes both
    // scales at once.
    long double l =
        (299.0L * color_red(colour) + 587.0L * color_green(colour) + 114.0L * color_blue(colour)) / 255000.0L;
    // One bound for each channel is enough: with l between 0 and 1, red can only pass the top, and
    // green and blue can only fall below zero.
    long double r = fminl(1.0L, l + 0.191L), g = fmaxl(0.0L, l - 0.054L), b = fmaxl(0.0L, l - 0.221L);
    return color_make(color_channel(r * 255), color_channel(g * 255), color_channel(b * 255),
                      color_alpha(colour));
}

// Each of r, g, b times the scale; alpha kept.
static uint32_t color_scale_rgb(uint32_t colour, long double scale)
{
    // The products may be negative, above 255 or NaN when the scale is; color_channel brings each
    // into a byte, so callers need not check their factor.
    return color_make(color_channel(scale * color_red(colour)), color_channel(scale * color_green(colour)),
                      color_channel(scale * color_blue(colour)), color_alpha(colour));
}

// min(1, (factor + 1) c / 255) * 255 is (factor + 1) c capped at 255.
uint32_t pixel_brighten(uint32_t colour, double factor)
{
    // With factor 0.5 a channel of 100 becomes 150 and one of 200 stops at 255. Black stays black,
    // since the channels are multiplied. A factor of -1 or less gives black.
    return color_scale_rgb(colour, 1.0L + factor);
}

// max(0, c / 255 - factor c / 255) * 255 is (1 - factor) c, at least 0.
uint32_t pixel_darken(uint32_t colour, double factor)
{
    // With factor 0.25 a channel of 200 becomes 150. A factor of 1 or more gives black, and a
    // negative one brightens.
    return color_scale_rgb(colour, 1.0L - factor);
}

// The byte of the colour at bit shift 24, 16, 8 or 0.
static int64_t color_byte(uint32_t colour, int shift)
{
    // Signed, so that the callers' high - low can go below zero where a channel falls from one key
    // to the next.
    return int64_t((colour >> shift) & 0xFFu);
}

// Spreads the n keys evenly over 0 to 255 and blends the two around v, alpha included. With three
// keys, v = 200 gives scaled = 400, i = 1 and rest = 145, so the result lies 145/255 of the way
// from keys[1] to keys[2].
void pixel_gradient_lookup(uint32_t *out, uint8_t v, const uint32_t *keys, int32_t n)
{
    // The output is left untouched here, so a caller that may pass no keys must set it beforehand.
    if (n < 1 || !keys) return;
    // A single key has no segment: the cap below would make i equal to -1 and read before the
    // array.
    if (n == 1) {
        *out = keys[0];
        return;
    }
    // With s = 255 / (n - 1): i = floor(v / s) and (v - s i) / s =
    // (v (n - 1) - 255 i) / 255, so integers give the exact value. At v =
    // 255 the last segment is used at its end instead of reading a key
    // past the table.
    int64_t scaled = int64_t(v) * (n - 1);
    int64_t i = scaled / 255;
    // Reached only at v = 255. With three keys, scaled = 510 gives i = 2, which is cut to 1; rest
    // is then 255, and the blend yields exactly the last key.
    if (i > n - 2) i = n - 2;
    int64_t rest = scaled - 255 * i;
    uint32_t result = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        int64_t low = color_byte(keys[i], shift), high = color_byte(keys[i + 1], shift);
        // Since rest stays within 0 to 255, the sum is never negative and the quotient lies
        // between the two key bytes, rounded down.
        int64_t channel = (low * 255 + rest * (high - low)) / 255;
        result |= uint32_t(color_channel(channel)) << shift;
    }
    *out = result;
}

// Like pixel_gradient_lookup, but each key has its own position on a scale from 0 to 1. Positions
// must not decrease from one key to the next, since the search relies on that order. Without
// usable input the output is left as it was.
void pixel_palette_interpolate(uint32_t *out, uint8_t v, const uint32_t *keys, const float *positions,
                               int32_t n)
{
    if (n < 1 || !keys || !positions) return;
    if (n == 1) {
        *out = keys[0];
        return;
    }
    long double t = v / 255.0L;
    // Values outside the span of the positions take its nearest end, so v = 0 with a first
    // position of 0.2 is looked up at 0.2.
    if (t < positions[0]) t = positions[0];
    if (t > positions[n - 1]) t = positions[n - 1];
    // The first segment that holds t wins. At a position shared by two segments of some width,
    // both give the same key. When no segment matches, as with positions out of order, the last
    // key is used after the loop.
    for (int32_t i = 0; i + 1 < n; i++) {
        long double p0 = positions[i], p1 = positions[i + 1];
        if (!(p0 <= t && t <= p1)) continue;
        // A segment of no width holds only its end point: its second key,
        // where the segment after it begins.
        long double f = p1 > p0 ? (t - p0) / (p1 - p0) : 1.0L;
        uint32_t result = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            long double low = color_byte(keys[i], shift), high = color_byte(keys[i + 1], shift);
            // With positions 0, 0.5 and 1, v = 204 gives t = 0.8 and f = 0.6 in the second
            // segment; a channel going from 0 to 101 comes to 60.6 and is cut to 60.
            result |= uint32_t(color_channel(low + f * (high - low))) << shift;
        }
        *out = result;
        return;
    }
    *out = keys[n - 1];
}

// --- Script class ---

static void color_native_to_grey_scale()
{
    // Takes one word off the stack and leaves one, so the stack keeps its depth.
    vm_push_uint32(pixel_to_grey(vm_pop_uint32()));
}

void color_register_constant(const char *name, uint32_t value)
{
    register_constant(name, COLOR_TYPE_ID, COLOR_TYPE_ID, value);
}

// Registers the class under both spellings with one type id, so either name means the same type,
// then attaches its parent, properties, methods and constants to that id.
void color_register_class()
{
    const int32_t C = COLOR_TYPE_ID;
    register_class(C, int32_t(sizeof(uint32_t)), atom_intern_name("color"), nullptr);
    register_class(C, int32_t(sizeof(uint32_t)), atom_intern_name("colour"), nullptr);
    set_parent_class(C, TYPE_OBJECT);

    // Byte positions in the little-endian word 0xRRGGBBAA.
    register_property("r", C, 3, TYPE_UINT8, nullptr, 0);
    // The word 0xRRGGBBAA lies in memory as AA BB GG RR, which puts green at offset 2. Moving a
    // channel within the word means changing these offsets too.
    register_property("g", C, 2, TYPE_UINT8, nullptr, 0);
    register_property("b", C, 1, TYPE_UINT8, nullptr, 0);
    register_property("alpha", C, 0, TYPE_UINT8, nullptr, 0);
    // Covers the same four bytes as the channel properties, so a change made through one shows in
    // the other.
    register_property("rgba", C, 0, TYPE_UINT32, nullptr, 0);

    register_method("to_gray_scale", color_native_to_grey_scale, 1, C, 1, C);
    register_method("to_grey_scale", color_native_to_grey_scale, 1, C, 1, C);

    // Names that share a value, such as aqua and cyan, each get a constant of their own.
    for (int32_t i = 0; i < color_named_count; i++)
        color_register_constant(color_named_table[i].name, color_named_table[i].value);
}
