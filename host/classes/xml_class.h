// The script classes `xml` (type 176) and `xmlnode` (type 177, also named
// `xml_node`): the declared interface of an XML reader. Nothing is parsed:
// `read_node` answers a new, empty node and `read_all` a new, empty array.
#pragma once
#include "engine/machine/object.h"
#include "engine/wstring.h"

#include <cstdint>

constexpr int32_t XML_TYPE_ID = 176;
constexpr int32_t XML_NODE_TYPE_ID = 177;

// Node types (uint8 constants of `xml`).
enum : uint8_t {
    XML_EOF = 1,
    XML_ELEMENT = 2,
    XML_END_ELEMENT = 3,
    XML_CDATA = 4,
    XML_TEXT = 5,
};

struct xml_object {
    object_header header;
    wstring *document;
};

struct xml_node_object {
    object_header header;
    uint8_t type;
    object_header *attributes; // ARRAY
    wstring *value;
};

void register_xml_classes();
