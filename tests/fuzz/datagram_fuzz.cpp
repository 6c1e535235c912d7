// Reads any input as a received LAN datagram (cut to the receive buffer as
// the receive thread does) and checks that the text lies inside it.
#include "host/classes/network_class.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > DATAGRAM_RECEIVE_SIZE) size = DATAGRAM_RECEIVE_SIZE;
    datagram d;
    if (!datagram_parse(data, size, &d)) return 0;
    if (d.text) {
        if (d.text < data + DATAGRAM_TEXT_OFFSET || d.text + d.text_length > data + size) abort();
        unsigned sum = 0;
        for (uint32_t i = 0; i < d.text_length; i++) sum += d.text[i];
        (void) sum;
    }
    return 0;
}
