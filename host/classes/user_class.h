// The script class `user` (type 165): one peer of the LAN messaging service.
// The network layer delivers the datagrams of a peer's identifier to its
// user object and drops them while `blocked` is set.
#pragma once
#include "engine/machine/object.h"
#include "engine/wstring.h"

#include <cstdint>

constexpr int32_t USER_TYPE_ID = 165;
constexpr int32_t USER_IMAGE_TYPE_ID = 88; // the `image` class

struct user_object {
    object_header header;
    uint64_t id;       // the peer's user identifier (transient)
    wstring *nickname; // transient, like every text field below
    wstring *name;
    wstring *email;
    wstring *address;
    wstring *company;
    object_header *image; // an `image` object (transient)
    uint8_t blocked;      // stored
};

void register_user_class();
