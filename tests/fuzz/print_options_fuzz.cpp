// Reads any input as the print clients' output: the default destination,
// the destination list and a printer's options. Every name taken must be
// one lp cannot misread, and the settings stay in their ranges.
#include "platform/print.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string name = pp_parse_default_destination(text);
    if (!name.empty() && !pp_valid_destination(name)) abort();
    for (const std::string &d : pp_parse_destinations(text))
        if (!pp_valid_destination(d)) abort();
    pp_settings s{};
    s.copies = 1;
    s.dpi_x = s.dpi_y = 300;
    s.page_width_mm = 210;
    s.page_height_mm = 297;
    pp_parse_options(text, &s);
    if (s.copies < 1 || s.dpi_x < 1 || s.dpi_y < 1 || !(s.page_width_mm > 0) || !(s.page_height_mm > 0))
        abort();
    if (s.from_page < 0 || s.to_page < s.from_page) abort();
    if (s.orientation != 0 && (s.orientation < 3 || s.orientation > 6)) abort();
    return 0;
}
