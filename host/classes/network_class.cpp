// The network class and the LAN messaging service: datagram format, the
// receive thread and the senders.
#include "host/classes/network_class.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/log.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "platform/os_helpers.h"
#include "host/classes/system_class.h"
#include "host/classes/user_class.h"
#include "host/publication.h"
#include "platform/registry.h"

#include <atomic>
#include <mutex>
#include <cstddef>
#include <cstdlib>
#include <vector>

// ---- datagram format ----

static uint32_t network_read32(const uint8_t *p)
{
    // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as a
    // plain int would reach the sign bit. The bytes 50 49 4E 47 give 0x50494E47, which is
    // DATAGRAM_PING.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

static uint64_t network_read64(const uint8_t *p)
{
    // The high word comes first and is widened before the shift, since shifting a 32-bit value by
    // 32 is undefined.
    return uint64_t(network_read32(p)) << 32 | network_read32(p + 4);
}

static uint8_t *network_write32(uint8_t *p, uint32_t v)
{
    // The shifts run 24, 16, 8, 0, so the bytes come out in the order network_read32 takes them.
    // Returning the position after the field lets the writers be chained.
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
    return p + 4;
}

static uint8_t *network_write64(uint8_t *p, uint64_t v)
{
    // The inner call writes the high half and returns the place where the low half goes.
    return network_write32(network_write32(p, uint32_t(v >> 32)), uint32_t(v));
}

bool datagram_parse(const uint8_t *bytes, size_t size, datagram *out)
{
    // Kind and sender fill bytes 0 to 11, so this check has to come before the first read.
    if (!bytes || !out || size < DATAGRAM_HEADER_SIZE) return false;
    // The fields are gathered in a local and copied out at the end, so a rejected datagram leaves
    // *out untouched. Zeroing it means a missing target reads as 0 and a missing text as null.
    datagram d = {};
    d.kind = network_read32(bytes);
    d.sender = network_read64(bytes + 4);
    // The size, not the kind, decides which fields exist: a 12-byte ping has no target, a 20-byte
    // one has. Sizes 13 to 19 count as having none.
    if (size >= DATAGRAM_TARGETED_SIZE) {
        d.has_target = true;
        d.target = network_read64(bytes + 12);
    }
    if (size >= DATAGRAM_TEXT_OFFSET) {
        d.text_length = network_read32(bytes + 20);
        // The length comes from the network and must be checked before anyone reads the text. The
        // subtraction cannot wrap because size is at least 24 here: a 30-byte datagram may claim 6
        // characters, and 7 is refused.
        if (d.text_length > size - DATAGRAM_TEXT_OFFSET) return false;
        d.text = bytes + DATAGRAM_TEXT_OFFSET;
    }
    *out = d;
    return true;
}

size_t datagram_build(uint32_t kind, uint64_t sender, bool with_target, uint64_t target, const char16_t *text,
                      uint32_t text_length, uint8_t *out, size_t capacity)
{
    bool is_text = kind == DATAGRAM_TEXT;
    if (!text) text_length = 0;
    // Text has the target field whether or not a target is given, so the text offset stays fixed
    // at 24. Five characters make 29 bytes.
    size_t size = is_text       ? DATAGRAM_TEXT_OFFSET + size_t(text_length)
                  : with_target ? DATAGRAM_TARGETED_SIZE
                                : DATAGRAM_HEADER_SIZE;
    if (!out || size > capacity) return 0;
    uint8_t *p = network_write64(network_write32(out, kind), sender);
    // A text without a target carries 0 here, which network_handle_datagram takes as meant for
    // everyone.
    if (is_text || with_target) p = network_write64(p, with_target ? target : 0);
    if (is_text) {
        p = network_write32(p, text_length);
        // One byte per character: U+00E9 survives as 0xE9, while U+20AC is reduced to 0xAC. The
        // receiving side widens each byte back to a character.
        for (uint32_t i = 0; i < text_length; i++) p[i] = uint8_t(text[i]);
    }
    return size;
}

// ---- service state ----

struct network_service {
    network_settings settings;
    // Set even when the start fails, and not cleared by network_service_stop, so a later use by a
    // script does not reopen a stopped service.
    bool started = false; // the first use started (or tried to start) the service
    int socket = -1;      // listening socket, -1 when not listening
    // Set by the main thread and polled by the receive thread, hence atomic.
    std::atomic<bool> stop{false};
    // Set by the starter before the thread exists and cleared by the thread as its last act;
    // network_service_stop waits on it before closing the socket.
    std::atomic<bool> running{false};
};

static network_service network_state;

// Datagrams the receive thread read, waiting for the main thread's tick.
struct network_arrival {
    uint8_t bytes[DATAGRAM_RECEIVE_SIZE];
    size_t size;
    net_address from;
};

// A flood while the main thread is busy drops what does not fit.
constexpr size_t NETWORK_INBOX_LIMIT = 4096;

// Guards network_inbox, which the receive thread fills and the main thread empties.
static std::mutex network_inbox_lock;
static std::vector<network_arrival> network_inbox;

network_settings network_settings_from_registry()
{
    network_settings s;
    std::string value;
    if (registry_get("network", "bind_address", value) && !value.empty()) s.bind_address = value;
    if (registry_get("network", "broadcast_address", value) && !value.empty()) s.broadcast_address = value;
    if (registry_get("network", "port", value) && !value.empty()) {
        char *end = nullptr;
        unsigned long port = strtoul(value.c_str(), &end, 10);
        // The whole value has to be a number that fits a port: "6099x" and "70000" are both
        // ignored and leave the defaults in place.
        if (end && !*end && port <= 65535) s.port = s.send_port = uint16_t(port);
    }
    return s;
}

static const user_object *network_user_of(const object_header *object)
{
    if (!object || !object_is_live(object) || object_base_type(object) != USER_TYPE_ID) return nullptr;
    return reinterpret_cast<const user_object *>(object);
}

// The local user is made at the first use: a user object outside the tree
// (datagrams from this instance's own identifier reach no object of it)
// whose `id` is the identifier kept in the registry, the one scripts see as
// system.unique_id, made there when it is still missing.
static void network_make_local_user()
{
    if (!system_global || system_global->user) return;
    uint64_t id = read_publication_id();
    if (id == 0) id = create_publication_id();
    if (id == 0) return; // no entropy: the next use tries again
    object_header *o = object_create(USER_TYPE_ID);
    if (!o) return;
    // The identifier is set before the object is stored in system_global, so a local user found
    // there has its id.
    reinterpret_cast<user_object *>(o)->id = id;
    system_global->user = o;
}

uint64_t network_local_user_id()
{
    network_make_local_user();
    const user_object *u = system_global ? network_user_of(system_global->user) : nullptr;
    return u ? u->id : 0;
}

// ---- sending ----

static bool network_send_bytes(const net_address *to, const uint8_t *bytes, size_t size, bool broadcast)
{
    // The socket has to match the address family of the destination, so it is opened per datagram
    // rather than kept.
    int s = net_udp_open_sender(to->family, broadcast);
    if (s < 0) return false;
    // A datagram sent short counts as a failure. The socket is closed on either outcome.
    bool sent = net_send_to(s, to, bytes, size) == int(size);
    net_close(s);
    return sent;
}

static bool network_send_to(const net_address *to, uint32_t kind, bool with_target, uint64_t target,
                            const char16_t *text, uint32_t text_length, bool broadcast)
{
    // The sender's own buffer, sized for the text.
    std::vector<uint8_t> bytes(DATAGRAM_TEXT_OFFSET + size_t(text ? text_length : 0));
    // The buffer has room for the longest form, and the returned size says how much of it to send:
    // an untargeted ping uses 12 of its 24 bytes.
    size_t size = datagram_build(kind, network_local_user_id(), with_target, target, text, text_length,
                                 bytes.data(), bytes.size());
    return size && network_send_bytes(to, bytes.data(), size, broadcast);
}

bool network_send(uint32_t kind, bool with_target, uint64_t target, const char16_t *text,
                  uint32_t text_length)
{
    net_address to;
    if (!net_parse_address(network_state.settings.broadcast_address.c_str(), network_state.settings.send_port,
                           &to))
        return false;
    // Addressed datagrams go to the broadcast address too. The target identifier inside them, not
    // the network address, selects the receiver.
    return network_send_to(&to, kind, with_target, target, text, text_length, true);
}

// ---- receiving ----

void network_handle_datagram(const uint8_t *bytes, size_t size, const net_address *from)
{
    datagram d;
    if (!datagram_parse(bytes, size, &d)) return;
    uint64_t local = network_local_user_id();
    // Without a target, or with target 0, the datagram is for everyone. Any other identifier must
    // be the local user's.
    if (d.has_target && d.target != 0 && d.target != local) return;
    if (d.kind != DATAGRAM_PING && d.kind != DATAGRAM_HELLO && d.kind != DATAGRAM_GOODBYE &&
        d.kind != DATAGRAM_TEXT)
        return;
    system_object *system = system_global;
    if (!system || !system->header.children) return;
    wstring *text = nullptr;
    if (d.kind == DATAGRAM_TEXT) {
        text = wstring_new();
        // A text datagram of 12 to 23 bytes has no text fields, so d.text is null and on_receive
        // gets an empty string.
        for (uint32_t i = 0; d.text && i < d.text_length; i++) wstring_append_char(text, char16_t(d.text[i]));
    }
    for (list_node *n = system->header.children->first; n; n = n->next) {
        auto *object = static_cast<object_header *>(n->item);
        const user_object *u = network_user_of(object);
        // The walk goes on after a match, so several user objects with the same id each get the
        // event. A blocked or unknown sender gets no event and no ping answer.
        if (!u || u->id != d.sender || u->blocked) continue;
        switch (d.kind) {
            case DATAGRAM_GOODBYE: post_on_goodbye(object); break;
            case DATAGRAM_HELLO: post_on_hello(object); break;
            case DATAGRAM_TEXT: post_on_receive(object, text); break;
            case DATAGRAM_PING:
                post_on_ping(object);
                if (from) {
                    net_address back = *from;
                    // The answer goes to the host the ping came from, but to the service port: the
                    // ping left from a short-lived sending socket that nobody listens on. A hello
                    // is not answered in turn, so two instances cannot keep each other busy.
                    back.port = network_state.settings.send_port;
                    network_send_to(&back, DATAGRAM_HELLO, false, 0, nullptr, 0, false);
                }
                break;
        }
    }
    if (text) wstring_free(text);
}

// Reads datagrams from its socket and hands them to the main thread; it
// touches no object.
static void network_receive_thread(void *param)
{
    // The socket arrives by value, so the thread does not read network_state.socket, which the
    // main thread changes.
    int socket = int(intptr_t(param));
    network_arrival arrival; // the thread's own receive buffer
    while (!network_state.stop.load()) {
        int n = net_receive(socket, arrival.bytes, sizeof arrival.bytes, &arrival.from, 500);
        // Checked again because the stop may have come during the receive. Without this, the error
        // from a socket shut down on purpose would cost another half second of sleep.
        if (network_state.stop.load()) break;
        if (n > 0) {
            arrival.size = size_t(n);
            std::lock_guard<std::mutex> hold(network_inbox_lock);
            if (network_inbox.size() < NETWORK_INBOX_LIMIT) network_inbox.push_back(arrival);
        } else if (n < 0) {
            // The pause keeps a lasting socket error from turning the loop into a busy spin.
            sleep_ms(500);
        }
    }
    log_printf("SERVER: shutting down\n");
    // This must stay the last use of shared state: once it reads false, network_service_stop
    // closes the socket.
    network_state.running.store(false);
}

void network_service_tick()
{
    if (!network_state.started) return;
    std::vector<network_arrival> arrived;
    {
        // Swapping keeps the lock short. The datagrams are then handled without it, so the receive
        // thread is not held up while events are posted and pings answered.
        std::lock_guard<std::mutex> hold(network_inbox_lock);
        arrived.swap(network_inbox);
    }
    for (const network_arrival &a : arrived) network_handle_datagram(a.bytes, a.size, &a.from);
}

void network_service_stop()
{
    if (network_state.socket < 0) return;
    // The order matters: the flag is set before the shutdown so that a woken thread sees it, and
    // the socket is closed after the thread has ended, so its number cannot be reused under a
    // pending receive.
    network_state.stop.store(true);
    net_shutdown(network_state.socket);
    while (network_state.running.load()) sleep_ms(1);
    net_close(network_state.socket);
    network_state.socket = -1;
    std::lock_guard<std::mutex> hold(network_inbox_lock);
    // Datagrams still waiting are dropped, so a restart does not handle them under the new
    // settings.
    network_inbox.clear();
}

bool network_service_start(const network_settings &settings)
{
    network_service_stop();
    network_state.started = true;
    network_state.settings = settings;
    net_address at;
    if (!net_parse_address(settings.bind_address.c_str(), settings.port, &at)) return false;
    int s = net_udp_open(&at, true);
    if (s < 0) return false;
    network_state.socket = s;
    // Both flags are set before the thread is created. A stop flag left from an earlier stop would
    // end the new thread at once, and a running flag set by the thread itself could be missed by
    // an early stop.
    network_state.stop.store(false);
    network_state.running.store(true);
    if (!thread_create(network_receive_thread, reinterpret_cast<void *>(intptr_t(s)), 0)) {
        // No thread exists to clear the flag, so the state is put back to not listening here.
        network_state.running.store(false);
        net_close(s);
        network_state.socket = -1;
        return false;
    }
    return true;
}

bool network_service_address(net_address *out)
{
    return network_state.socket >= 0 && net_local_address(network_state.socket, out);
}

// The first use of the service starts it; a failed start is not retried
// (sending works without a listener).
static void network_service_use()
{
    if (!network_state.started) network_service_start(network_settings_from_registry());
}

static void network_object_init(object_header *)
{
    network_service_use();
}

// ---- natives ----

static user_object *network_pop_user()
{
    network_service_use();
    object_header *object = vm_pop_object();
    return object && object_base_type(object) == USER_TYPE_ID ? reinterpret_cast<user_object *>(object)
                                                              : nullptr;
}

// The kind is a template parameter so that each kind becomes a plain function without arguments,
// as the table in register_network_class needs.
template <uint32_t Kind>
static void network_native_send_to_user()
{
    user_object *u = network_pop_user();
    if (u) network_send(Kind, true, u->id, nullptr, 0);
}

template <uint32_t Kind>
static void network_native_send_to_everyone()
{
    network_service_use();
    network_send(Kind, false, 0, nullptr, 0);
}

static void network_send_text(bool with_target, uint64_t target, wstring *text)
{
    // Takes over the caller's reference to the text and releases it after the attempt, whether or
    // not anything was sent.
    network_send(DATAGRAM_TEXT, with_target, target, wstring_chars(text), uint32_t(wstring_length(text)));
    vm_string_unref(text);
}

static void network_native_send_string()
{
    // Arguments come off the stack in reverse, so the text is popped before the user.
    vm_string_arg text = vm_pop_string();
    user_object *u = network_pop_user();
    if (u) network_send_text(true, u->id, text.take());
}

static void network_native_send_string_to_everyone()
{
    network_service_use();
    // Target 0 stands for everyone. datagram_build would write the same bytes for a text without a
    // target.
    network_send_text(true, 0, vm_pop_string().take());
}

template <bool Blocked>
static void network_native_block_user()
{
    user_object *u = network_pop_user();
    // The flag affects receiving only; sending to a blocked user still works.
    if (u) u->blocked = Blocked;
}

template <bool Blocked>
static void network_native_block_everyone()
{
    network_service_use();
    if (!system_global || !system_global->header.children) return;
    // This marks the user objects present now, in the same list network_handle_datagram searches.
    // One added later keeps its own flag.
    for (list_node *n = system_global->header.children->first; n; n = n->next) {
        auto *object = static_cast<object_header *>(n->item);
        if (object && object_base_type(object) == USER_TYPE_ID)
            reinterpret_cast<user_object *>(object)->blocked = Blocked;
    }
}

void register_network_class()
{
    const int32_t N = NETWORK_TYPE_ID, U = USER_TYPE_ID, S = TYPE_STRING;
    register_class(N, int32_t(sizeof(network_object)), atom_intern_name("network"), network_object_init);
    set_parent_class(N, TYPE_OBJECT);
    register_property("port", N, int32_t(offsetof(network_object, port)), TYPE_UINT16, nullptr, 26100);
    register_property("timeout", N, int32_t(offsetof(network_object, timeout)), TYPE_INT32, nullptr, 500);
    register_property("async", N, int32_t(offsetof(network_object, async)), TYPE_UINT8, nullptr, 0);

    static const struct {
        const char *user_method;
        native_function to_user;
        const char *global;
        native_function to_everyone;
    } sends[] = {
        {"send_ping", network_native_send_to_user<DATAGRAM_PING>, "send_ping_to_everyone",
         network_native_send_to_everyone<DATAGRAM_PING>},
        {"send_hello", network_native_send_to_user<DATAGRAM_HELLO>, "send_hello_to_everyone",
         network_native_send_to_everyone<DATAGRAM_HELLO>},
        {"send_goodbye", network_native_send_to_user<DATAGRAM_GOODBYE>, "send_goodbye_to_everyone",
         network_native_send_to_everyone<DATAGRAM_GOODBYE>},
        {"block_user", network_native_block_user<true>, "block_everyone",
         network_native_block_everyone<true>},
        {"unblock_user", network_native_block_user<false>, "unblock_everyone",
         network_native_block_everyone<false>},
    };
    // Each row gives a method that takes the user and a global function without arguments.
    for (const auto &s : sends) {
        register_method(s.user_method, s.to_user, 0, 1, U);
        register_method(s.global, s.to_everyone, 0, 0);
    }
    register_method("send_string", network_native_send_string, 0, 2, U, S);
    register_method("send_string_to_everyone", network_native_send_string_to_everyone, 0, 1, S);
}
