// Reads any input as a pen device's events: a kind, a button, a position,
// a valuator mask and values, several to an input, into one device. The
// packets keep the pressure inside the device's range.
#include "platform/input.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pi_pen_device pen{};
    pen.pressure_axis = 2;
    pen.tilt_x_axis = 3;
    pen.tilt_y_axis = 4;
    pen.pressure_max = 2047;
    size_t at = 0;
    while (size - at >= 20) {
        pi_pen_sample s{};
        s.kind = data[at] % 8;
        s.button = int8_t(data[at + 1]);
        double pos[2];
        memcpy(pos, data + at + 2, sizeof pos);
        s.root_x = pos[0];
        s.root_y = pos[1];
        const size_t mask_len = data[at + 18] % 5;
        const size_t values = data[at + 19] % 8;
        at += 20;
        if (size - at < mask_len) break;
        s.mask = data + at;
        s.mask_len = int32_t(mask_len);
        at += mask_len;
        const size_t have = std::min(values, (size - at) / sizeof(double));
        std::vector<double> v(have);
        if (have) memcpy(v.data(), data + at, have * sizeof(double));
        at += have * sizeof(double);
        s.values = v.data();
        s.value_count = int32_t(have);
        pi_event e;
        if (pi_pen_translate(&pen, &s, &e) && (e.pen_pressure < 0 || e.pen_pressure > e.pen_pressure_max))
            abort();
    }
    return 0;
}
