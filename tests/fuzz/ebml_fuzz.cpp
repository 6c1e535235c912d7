// Walks any input as an EBML document: elements whose ID has its lowest bit
// set are entered as masters, the rest are read as integers or texts.
#include "formats/ebml.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

static void walk(ebml_stream *s, int *budget)
{
    while (!ebml_pop_ended_elements(s) && --*budget > 0) {
        uint32_t id;
        int64_t size;
        if (ebml_read_element_header(s, &id, &size) != 0) return;
        switch (id & 3) {
            case 1:
            case 3:
                ebml_push_element(s, id, size);
                ebml_indent(s);
                walk(s, budget);
                break;
            case 2: free(ebml_read_string(s, size)); break;
            default:
                if (size <= 8)
                    ebml_read_sint(s, size);
                else
                    ebml_skip(s, size);
                break;
        }
        if (s->error) return;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ebml_stream s;
    ebml_reader_open_memory(&s, data, int64_t(size), false);
    int budget = 10000;
    uint32_t id;
    int64_t n;
    while (budget-- > 0 && ebml_read_element_header(&s, &id, &n) == 0) {
        ebml_push_element(&s, id, n);
        walk(&s, &budget);
    }
    ebml_reader_close(&s);
    return 0;
}
