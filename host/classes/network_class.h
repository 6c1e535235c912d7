// The script class `network` (type 112) and the LAN messaging service
// behind it: once a script uses the service, the instance listens for UDP
// datagrams (ping, hello, goodbye, text) on the service port and sends them
// to the broadcast address. A datagram carries the sender's 64-bit user
// identifier and, when addressed, the receiver's; it becomes on_ping,
// on_hello, on_goodbye or on_receive for the user objects among the system
// object's children whose `id` is the sender's and that are not blocked.
// The senders are methods of `user` (to that peer) and global functions (to
// everyone); `network` itself only holds three stored settings.
//
// The service starts at the script's first use of it: the first `network`
// object made, or the first call of a sender or of the blocking functions.
// A script that never uses it opens no socket.
//
// Where the service listens and sends is a setting read from the registry
// store when it starts (key "network": "bind_address" default "0.0.0.0",
// "broadcast_address" default "255.255.255.255", "port" default 6099), so
// tests keep every datagram on loopback.
//
// The receive thread only reads datagrams and hands them over, under a
// lock, to the main thread; network_service_tick (the frame tick) checks
// every datagram's size and fields and matches it against the user objects
// there, so no object is touched off the main thread.
#pragma once
#include "engine/machine/object.h"
#include "platform/net.h"

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int32_t NETWORK_TYPE_ID = 112;

struct network_object {
    object_header header;
    uint16_t port;   // stored, default 26100; the service keeps its own port
    int32_t timeout; // stored, default 500
    uint8_t async;   // stored, default 0
};

// Datagram kinds: the four ASCII letters as a big-endian word.
enum : uint32_t {
    DATAGRAM_PING = 0x50494E47,    // "PING"
    DATAGRAM_HELLO = 0x48454C4F,   // "HELO"
    DATAGRAM_GOODBYE = 0x47425945, // "GBYE"
    DATAGRAM_TEXT = 0x57535452,    // "WSTR"
};

constexpr size_t DATAGRAM_HEADER_SIZE = 12;   // kind, sender
constexpr size_t DATAGRAM_TARGETED_SIZE = 20; // + target
constexpr size_t DATAGRAM_TEXT_OFFSET = 24;   // + text length, then the text
constexpr size_t DATAGRAM_RECEIVE_SIZE = 256; // longer datagrams are cut
constexpr uint16_t NETWORK_SERVICE_PORT = 6099;

// A datagram as read: text points into the bytes it was parsed from.
struct datagram {
    uint32_t kind;
    uint64_t sender;
    bool has_target;
    uint64_t target;
    uint32_t text_length; // characters, one byte each
    const uint8_t *text;  // null when the datagram has no text fields
};

// Reads the fields the datagram's size holds: kind and sender (at least 12
// bytes), the target (at least 20), the text length and text (more than 23).
// False when the datagram is to be ignored: shorter than 12 bytes, or a
// text that does not fit in it.
bool datagram_parse(const uint8_t *bytes, size_t size, datagram *out);

// Builds a datagram into out: 12 bytes without target, 20 with one, and
// 24 + n for text (the low 8 bits of each character). The size, or 0 when it
// does not fit in capacity.
size_t datagram_build(uint32_t kind, uint64_t sender, bool with_target, uint64_t target, const char16_t *text,
                      uint32_t text_length, uint8_t *out, size_t capacity);

struct network_settings {
    std::string bind_address = "0.0.0.0";
    std::string broadcast_address = "255.255.255.255";
    uint16_t port = NETWORK_SERVICE_PORT;      // listened on (0: any free port)
    uint16_t send_port = NETWORK_SERVICE_PORT; // datagrams and ping answers go to this port
};

// The defaults with the registry's values over them ("port" sets both ports).
network_settings network_settings_from_registry();

// Stops a running service, then listens as the settings say and starts the
// receive thread. Sending uses the settings even when listening failed
// (false). A script's first use calls it with the registry's settings.
bool network_service_start(const network_settings &settings);
// Ends the receive thread ("SERVER: shutting down" on the log) and waits
// for it; nothing when none runs.
void network_service_stop();
// The address the service listens on; false when it does not listen.
bool network_service_address(net_address *out);

// Main thread, each frame tick: matches the datagrams received since the
// last call, in order (nothing when the service never started).
void network_service_tick();
// What the tick does with one datagram from the address: events for the
// matching user objects, a hello back for a ping.
void network_handle_datagram(const uint8_t *bytes, size_t size, const net_address *from);

// Sends one datagram to the broadcast address from a fresh socket; false
// when nothing was sent.
bool network_send(uint32_t kind, bool with_target, uint64_t target, const char16_t *text,
                  uint32_t text_length);

// The `id` of the system object's local user, made at the first call: a
// user object outside the object tree whose `id` is the identifier kept in
// the registry (read_publication_id, made with create_publication_id when
// missing). 0 only when there is no system object or no identifier can be made.
uint64_t network_local_user_id();

// Registers `network`, the user methods and global functions; the service
// is not started here.
void register_network_class();
