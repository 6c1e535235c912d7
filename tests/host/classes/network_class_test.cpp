// The LAN messaging service on loopback: the service listens on 127.0.0.1
// and "broadcasts" to 127.0.0.1, a peer socket of the test plays the other
// instance. Datagrams from the peer become events for the matching user
// objects; the senders' datagrams reach the peer byte for byte.
#include "host/classes/network_class.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/vm.h"
#include "host/classes/system_class.h"
#include "host/classes/user_class.h"
#include "host/publication.h"
#include "platform/net.h"
#include "platform/os_helpers.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/vm_asm.h"

namespace
{

// All eight bytes differ, so a swapped byte order shows up in any comparison.
const uint64_t LOCAL_ID = 0x0102030405060708ull;
const uint64_t PEER_ID = 0x1111222233334444ull;
const uint64_t OTHER_ID = 0x9999000099990000ull;

// ---- datagrams written out by hand ----

void put32(std::string &out, uint32_t v)
{
    // Highest byte first: a length of 3 becomes 00 00 00 03.
    for (int i = 3; i >= 0; i--) out.push_back(char(v >> (8 * i)));
}
void put64(std::string &out, uint64_t v)
{
    put32(out, uint32_t(v >> 32));
    put32(out, uint32_t(v));
}
// The array of five is four letters and the closing zero, which is not sent. With the sender this
// makes 12 bytes, the shortest datagram that is accepted.
std::string bytes(const char kind[5], uint64_t sender)
{
    std::string out(kind, 4);
    put64(out, sender);
    return out;
}
std::string bytes(const char kind[5], uint64_t sender, uint64_t target)
{
    std::string out = bytes(kind, sender);
    put64(out, target);
    return out;
}
// The length is passed apart from the text so that a test can claim more than it sends. The text
// begins at byte 24, after kind, sender, target and length.
std::string text_bytes(uint64_t sender, uint64_t target, uint32_t length, const std::string &text)
{
    std::string out = bytes("WSTR", sender, target);
    put32(out, length);
    return out + text;
}

// ---- recording handlers ----

struct event_seen {
    int32_t event;
    object_header *user;
    std::string text;
};
// Filled by the handlers while events are dispatched and emptied before each test, so indexes and
// counts start from zero in every test.
std::vector<event_seen> seen;

// Stack addresses are host addresses, but a slot need not be aligned for a pointer, so the bytes
// are copied out rather than read through a cast.
void *stack_pointer(uint64_t at)
{
    void *p;
    memcpy(&p, reinterpret_cast<const void *>(uintptr_t(at)), sizeof p);
    return p;
}

// A native takes no arguments and can't tell which event called it, so each event gets its own
// instance. The arguments are read in place and stay on the stack.
template <int32_t EVENT>
void record_event()
{
    uint64_t sp = vm_state.registers[VM_R_SP] + 4; // past the return position
    event_seen e{EVENT, nullptr, ""};
    if (EVENT == EVENT_ON_RECEIVE) {
        // The receive event has two arguments, the string first and the user 8 bytes further on;
        // the other events have the user in the first slot.
        auto *s = static_cast<wstring *>(stack_pointer(sp));
        // A null string is recorded differently from an empty one, because an empty message has to
        // arrive as a real, empty string.
        e.text = s ? wstring_to_utf8(s) : "(null)";
        e.user = static_cast<object_header *>(stack_pointer(sp + 8));
    } else {
        e.user = static_cast<object_header *>(stack_pointer(sp));
    }
    seen.push_back(e);
}

byte_buffer *program_code;

syntax_node *handler(native_function native)
{
    return vm_asm_native_handler(program_code, native);
}

std::string config_dir;
// Starts out true so that the test on it can pass only if the suite's setup really stored a false.
bool listening_after_registration = true;

// The suite registers classes and handlers once; each test then gets its own peer socket, a
// freshly started service and new user objects. The registry and the system object are shared, so
// a test that changes them has to put them back.
struct network_class_test : testing::Test {
    static void SetUpTestSuite()
    {
        // The service that registration starts stays on loopback too.
        std::string base = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
        // mkdtemp overwrites the six X's in place, so it needs a writable string.
        std::string templ = base + "/network_class_test_XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        config_dir = templ;
        // Comes before the first registry write so that the settings go to the temporary
        // directory, which is removed at the end.
        setenv("XDG_CONFIG_HOME", config_dir.c_str(), 1);
        ASSERT_TRUE(registry_set("network", "bind_address", "127.0.0.1"));
        ASSERT_TRUE(registry_set("network", "broadcast_address", "127.0.0.1"));
        // Port 0 lets the system choose a free one, so runs side by side don't collide.
        ASSERT_TRUE(registry_set("network", "port", "0"));
        events_init();
        register_all_classes();
        net_address none;
        // Has to be asked here, since SetUp starts a service before each test body runs.
        listening_after_registration = network_service_address(&none);
        // The handlers below are assembled into this buffer, so it must exist before the first of
        // them is made.
        program_code = buffer_new();
        vm_set_program_code(program_code);
        event_handler_list_add(event_row_of(EVENT_ON_PING), handler(record_event<EVENT_ON_PING>), 0);
        event_handler_list_add(event_row_of(EVENT_ON_HELLO), handler(record_event<EVENT_ON_HELLO>), 0);
        event_handler_list_add(event_row_of(EVENT_ON_GOODBYE), handler(record_event<EVENT_ON_GOODBYE>), 0);
        event_handler_list_add(event_row_of(EVENT_ON_RECEIVE), handler(record_event<EVENT_ON_RECEIVE>), 0);
        vm_state.program_started = true;
    }
    static void TearDownTestSuite()
    {
        testing::internal::CaptureStderr();
        network_service_stop();
        testing::internal::GetCapturedStderr();
        // With an error code the removal doesn't throw, so a failed cleanup can't end the test
        // run.
        std::error_code ignored;
        std::filesystem::remove_all(config_dir, ignored);
    }

    int peer = -1; // the other instance's socket
    net_address peer_at = {};
    net_address service_at = {};
    user_object *local = nullptr, *friend_user = nullptr;

    // The order matters: the peer's socket is opened first, because its port, chosen by the
    // system, is where the service must send.
    void SetUp() override
    {
        ASSERT_NE(system_global, nullptr);
        vm_reset();
        seen.clear();
        net_address any = {};
        ASSERT_TRUE(net_parse_address("127.0.0.1", 0, &any));
        peer = net_udp_open(&any, false);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(net_local_address(peer, &peer_at));
        network_settings s;
        s.bind_address = "127.0.0.1";
        s.broadcast_address = "127.0.0.1";
        s.port = 0;
        s.send_port = peer_at.port;
        testing::internal::CaptureStderr(); // the previous service's farewell
        bool started = network_service_start(s);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(started);
        // The service was started on port 0, so its real port is known only now; from_peer sends
        // there.
        ASSERT_TRUE(network_service_address(&service_at));
        ASSERT_TRUE(net_is_loopback(&service_at));
        // The local user hangs on the system object's user pointer and is not one of its children,
        // while the friend is a child. Teardown therefore frees the two in different ways.
        local = make_user(LOCAL_ID, false);
        system_global->user = &local->header;
        friend_user = make_user(PEER_ID, true);
    }
    void TearDown() override
    {
        // Events still queued may name user objects, so they are run before those objects are
        // destroyed.
        events_dispatch();
        system_global->user = nullptr;
        // Takes the friend along with any further users a test added as children.
        object_destroy_children(&system_global->header);
        object_free(&local->header);
        net_close(peer);
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
    }

    static user_object *make_user(uint64_t id, bool child_of_system)
    {
        // The cast between header and user object relies on the header being the first member.
        auto *u = reinterpret_cast<user_object *>(object_create(USER_TYPE_ID));
        EXPECT_NE(u, nullptr);
        u->id = id;
        if (child_of_system) object_add_child(&system_global->header, &u->header);
        return u;
    }

    void from_peer(const std::string &datagram)
    {
        ASSERT_EQ(net_send_to(peer, &service_at, datagram.data(), datagram.size()), int(datagram.size()));
    }

    // Runs the frame tick's share (the datagrams handed over, then the
    // events) until count events were seen (or a generous limit passes,
    // which only guards against a hang).
    void wait_for(size_t count)
    {
        // The count is the total since the test began, not the number still to come. A datagram
        // arrives some time after it was sent, so the loop polls, and it sleeps only while events
        // are missing. Too many events fail the check as well as too few.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen.size() < count && std::chrono::steady_clock::now() < limit) {
            network_service_tick();
            events_dispatch();
            if (seen.size() < count) sleep_ms(1);
        }
        ASSERT_EQ(seen.size(), count);
    }

    // A datagram that must be dropped, followed by one that must arrive:
    // once the second is seen, the first was handled and made nothing.
    void expect_dropped(const std::string &datagram, const char *why)
    {
        // Counting from the current total lets a test call this repeatedly; each call adds exactly
        // one event, the hello.
        size_t before = seen.size();
        from_peer(datagram);
        from_peer(bytes("HELO", PEER_ID));
        wait_for(before + 1);
        EXPECT_EQ(seen.back().event, EVENT_ON_HELLO) << why;
    }

    // What the peer received, "" when nothing came.
    std::string peer_receives(int timeout_ms = 5000)
    {
        char buffer[512];
        int n = net_receive(peer, buffer, sizeof buffer, nullptr, timeout_ms);
        // Built from the received size because identifiers and lengths contain zero bytes, which
        // would cut a plain C string short. A timeout and a failed receive both give the empty
        // string.
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }

    static void call(const char *name, int32_t self_type, object_header *self, const char *text = nullptr)
    {
        method_descriptor *m = find_method(atom_intern_name(name), self_type);
        ASSERT_NE(m, nullptr) << name;
        // The object is pushed before the text, so the text ends up on top. Methods that address
        // everyone have no object, and nothing is pushed for it.
        if (self) vm_push_object(self);
        if (text) {
            wstring *s = wstring_from_utf8(text);
            s->refcount = 1;
            vm_push_string(s);
        }
        m->native();
    }
};

} // namespace

TEST(datagram, fields_are_read_as_far_as_the_size_holds)
{
    // This datagram is 24 bytes of fields and 3 of text. The rows cut it around each field's end:
    // 16 and 19 hold only part of the target, so it counts as absent; 23 lacks a full length, so
    // there is no text; 24 and 26 announce 3 bytes of text they don't hold and are refused.
    std::string full = text_bytes(PEER_ID, LOCAL_ID, 3, "abc");
    struct row {
        size_t size;
        bool ok, has_target, has_text;
        uint32_t text_length;
    } rows[] = {
        {0, false, false, false, 0}, {11, false, false, false, 0}, {12, true, false, false, 0},
        {16, true, false, false, 0}, {19, true, false, false, 0},  {20, true, true, false, 0},
        {23, true, true, false, 0},  {24, false, true, true, 3},   {26, false, true, true, 3},
        {27, true, true, true, 3},
    };
    for (const row &r : rows) {
        datagram d = {};
        bool ok = datagram_parse(reinterpret_cast<const uint8_t *>(full.data()), r.size, &d);
        EXPECT_EQ(ok, r.ok) << r.size;
        // A refused datagram's fields are not compared, so the last columns of those rows have no
        // effect.
        if (!ok) continue;
        EXPECT_EQ(d.kind, uint32_t(DATAGRAM_TEXT)) << r.size;
        EXPECT_EQ(d.sender, PEER_ID) << r.size;
        EXPECT_EQ(d.has_target, r.has_target) << r.size;
        EXPECT_EQ(d.target, r.has_target ? LOCAL_ID : 0) << r.size;
        EXPECT_EQ(d.text != nullptr, r.has_text) << r.size;
        EXPECT_EQ(d.text_length, r.text_length) << r.size;
    }
    // A size of 20 would be long enough, so it is the null pointer that has to cause the refusal.
    EXPECT_FALSE(datagram_parse(nullptr, 20, nullptr));
}

TEST(datagram, a_text_length_beyond_the_datagram_is_refused)
{
    // Two bytes of text follow, so 2 fits and 3 does not. The largest length guards against a sum
    // that wraps: 24 + 0xFFFFFFFF is 23 in 32 bits and would seem to fit.
    struct row {
        uint32_t length;
        bool ok;
    } rows[] = {{0, true}, {2, true}, {3, false}, {0x7FFFFFFF, false}, {0xFFFFFFFF, false}};
    for (const row &r : rows) {
        std::string d = text_bytes(PEER_ID, 0, r.length, "ab");
        datagram out = {};
        EXPECT_EQ(datagram_parse(reinterpret_cast<const uint8_t *>(d.data()), d.size(), &out), r.ok)
            << r.length;
    }
}

TEST(datagram, built_datagrams_have_the_sizes_of_their_kind)
{
    uint8_t out[64];
    // Text travels as one byte per character, the low one: U+0141 becomes 0x41, the letter A.
    const char16_t text[] = u"h\u0141i";
    struct row {
        uint32_t kind;
        bool with_target;
        std::string expected;
    } rows[] = {
        {DATAGRAM_PING, false, bytes("PING", LOCAL_ID)},
        {DATAGRAM_GOODBYE, true, bytes("GBYE", LOCAL_ID, PEER_ID)},
        {DATAGRAM_TEXT, true, text_bytes(LOCAL_ID, PEER_ID, 3, "hAi")},
        {DATAGRAM_TEXT, false, text_bytes(LOCAL_ID, 0, 3, "hAi")},
    };
    for (const row &r : rows) {
        // Every row passes the text and PEER_ID, yet a ping must leave out both, and a text
        // without a target must carry 0 in that field.
        size_t n = datagram_build(r.kind, LOCAL_ID, r.with_target, PEER_ID, text, 3, out, sizeof out);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), r.expected) << r.kind;
    }
    // The datagram needs 24 + 3 = 27 bytes; with room for 26 nothing is built and the size is 0.
    EXPECT_EQ(datagram_build(DATAGRAM_TEXT, 1, false, 0, text, 3, out, 26), 0u);
}

TEST_F(network_class_test, registration_leaves_the_service_stopped)
{
    EXPECT_FALSE(listening_after_registration) << "no socket before a script uses the service";
}

TEST_F(network_class_test, the_class_holds_three_stored_settings)
{
    class_record *c = find_class(NETWORK_TYPE_ID);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->parent, nullptr);
    EXPECT_EQ(c->parent->type_id, TYPE_OBJECT);
    auto *n = reinterpret_cast<network_object *>(object_create(NETWORK_TYPE_ID));
    ASSERT_NE(n, nullptr);
    // The registry holds port 0 during this suite, so 26100 shows that a new object starts from
    // its own default.
    EXPECT_EQ(n->port, 26100);
    EXPECT_EQ(n->timeout, 500);
    EXPECT_EQ(n->async, 0);
    object_free(&n->header);
}

TEST_F(network_class_test, datagrams_from_a_known_peer_become_its_events)
{
    // The four datagrams cover the ways of reaching the local user: no target, a target of 0, and
    // its own identifier.
    from_peer(bytes("HELO", PEER_ID));
    from_peer(bytes("GBYE", PEER_ID, 0));
    from_peer(text_bytes(PEER_ID, 0, 5, "hello"));
    from_peer(text_bytes(PEER_ID, LOCAL_ID, 0, ""));
    wait_for(4);
    int32_t events[] = {EVENT_ON_HELLO, EVENT_ON_GOODBYE, EVENT_ON_RECEIVE, EVENT_ON_RECEIVE};
    const char *texts[] = {"", "", "hello", ""};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(seen[i].event, events[i]) << i;
        EXPECT_EQ(seen[i].user, &friend_user->header) << i;
        EXPECT_EQ(seen[i].text, texts[i]) << i;
    }
}

TEST_F(network_class_test, a_ping_is_answered_with_a_hello_to_everyone)
{
    from_peer(bytes("PING", PEER_ID));
    wait_for(1);
    EXPECT_EQ(seen[0].event, EVENT_ON_PING);
    EXPECT_EQ(seen[0].user, &friend_user->header);
    // The answer carries no target, so it is 12 bytes long, and it goes to the broadcast address,
    // where the test's peer listens.
    EXPECT_EQ(peer_receives(), bytes("HELO", LOCAL_ID));
}

TEST_F(network_class_test, a_ping_from_an_unknown_sender_gets_nothing)
{
    expect_dropped(bytes("PING", OTHER_ID), "unknown sender");
    EXPECT_EQ(seen.size(), 1u);
    // No waiting is needed: the hello sent after the ping has already been handled, and a hello is
    // not answered.
    EXPECT_EQ(peer_receives(0), "");
}

TEST_F(network_class_test, datagrams_that_must_be_dropped_make_no_event)
{
    std::string kind_unknown = bytes("XXXX", PEER_ID);
    struct row {
        std::string datagram;
        const char *why;
    } rows[] = {
        {bytes("HELO", PEER_ID).substr(0, 11), "shorter than 12 bytes"},
        {bytes("HELO", PEER_ID, OTHER_ID), "addressed to another user"},
        {text_bytes(PEER_ID, 0, 9, "short"), "text longer than the datagram"},
        {kind_unknown, "unknown kind"},
        {bytes("GBYE", OTHER_ID), "no user object with that id"},
    };
    for (const row &r : rows) expect_dropped(r.datagram, r.why);
    // Each row adds only the hello that follows it, so one event per row means that none of the
    // bad datagrams made one.
    EXPECT_EQ(seen.size(), std::size(rows));
}

TEST_F(network_class_test, sixteen_bytes_have_no_target_and_addressed_ones_reach_the_local_user)
{
    // The cut leaves half of a target that names someone else. A whole one would have the datagram
    // dropped, so the goodbye arriving shows that the four spare bytes are ignored.
    std::string sixteen = bytes("GBYE", PEER_ID, OTHER_ID).substr(0, 16);
    from_peer(sixteen);
    from_peer(bytes("GBYE", PEER_ID, LOCAL_ID));
    wait_for(2);
    EXPECT_EQ(seen[0].event, EVENT_ON_GOODBYE);
    EXPECT_EQ(seen[1].event, EVENT_ON_GOODBYE);
}

TEST_F(network_class_test, a_blocked_user_is_heard_again_after_unblocking)
{
    // A drop can't be seen directly. The witness's goodbye is sent after the blocked hello, so
    // once it has arrived the hello has been dealt with.
    user_object *witness = make_user(OTHER_ID, true);
    call("block_user", USER_TYPE_ID, &friend_user->header);
    EXPECT_TRUE(friend_user->blocked);
    from_peer(bytes("HELO", PEER_ID));
    from_peer(bytes("GBYE", OTHER_ID));
    wait_for(1);
    EXPECT_EQ(seen[0].user, &witness->header) << "the blocked user's hello was dropped";
    call("unblock_user", USER_TYPE_ID, &friend_user->header);
    EXPECT_FALSE(friend_user->blocked);
    from_peer(text_bytes(PEER_ID, 0, 2, "ok"));
    wait_for(2);
    EXPECT_EQ(seen[1].user, &friend_user->header);
    EXPECT_EQ(seen[1].text, "ok");
    object_free(&witness->header);

    user_object *second = make_user(OTHER_ID, true);
    call("block_everyone", TYPE_NONE, nullptr);
    EXPECT_TRUE(friend_user->blocked);
    EXPECT_TRUE(second->blocked);
    EXPECT_FALSE(local->blocked) << "the local user is not a child of the system object";
    call("unblock_everyone", TYPE_NONE, nullptr);
    EXPECT_FALSE(friend_user->blocked);
    EXPECT_FALSE(second->blocked);
}

TEST_F(network_class_test, a_datagram_reaches_every_user_object_of_that_id)
{
    user_object *twin = make_user(PEER_ID, true);
    from_peer(bytes("HELO", PEER_ID));
    wait_for(2);
    // The events come in the order in which the objects were added to the system object.
    EXPECT_EQ(seen[0].user, &friend_user->header);
    EXPECT_EQ(seen[1].user, &twin->header);
}

TEST_F(network_class_test, the_senders_write_each_kind_to_the_broadcast_address)
{
    struct row {
        const char *method;
        int32_t self_type;
        bool to_user;
        const char *text;
        std::string expected;
    } rows[] = {
        {"send_ping", USER_TYPE_ID, true, nullptr, bytes("PING", LOCAL_ID, PEER_ID)},
        {"send_hello", USER_TYPE_ID, true, nullptr, bytes("HELO", LOCAL_ID, PEER_ID)},
        {"send_goodbye", USER_TYPE_ID, true, nullptr, bytes("GBYE", LOCAL_ID, PEER_ID)},
        {"send_string", USER_TYPE_ID, true, "hi", text_bytes(LOCAL_ID, PEER_ID, 2, "hi")},
        {"send_ping_to_everyone", TYPE_NONE, false, nullptr, bytes("PING", LOCAL_ID)},
        {"send_hello_to_everyone", TYPE_NONE, false, nullptr, bytes("HELO", LOCAL_ID)},
        {"send_goodbye_to_everyone", TYPE_NONE, false, nullptr, bytes("GBYE", LOCAL_ID)},
        {"send_string_to_everyone", TYPE_STRING, false, "caf\xc3\xa9 \xc5\x81",
         text_bytes(LOCAL_ID, 0, 6, "caf\xe9 A")},
    };
    for (const row &r : rows) {
        call(r.method, r.self_type, r.to_user ? &friend_user->header : nullptr, r.text);
        EXPECT_EQ(peer_receives(), r.expected) << r.method;
    }
}

// Without a local user the first use makes one, outside the tree, with the
// identifier the registry keeps (made there when missing); the same
// identifier comes back after a restart.
TEST_F(network_class_test, the_local_user_is_made_from_the_registry_identifier)
{
    system_global->user = nullptr;
    // Zero means that no identifier is stored yet; the next call then has to make one and save it,
    // which is checked below.
    uint64_t stored = read_publication_id();
    uint64_t id = network_local_user_id();
    EXPECT_NE(id, 0u);
    if (stored) {
        EXPECT_EQ(id, stored);
    }
    EXPECT_EQ(read_publication_id(), id);
    object_header *made = system_global->user;
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(object_base_type(made), USER_TYPE_ID);
    EXPECT_EQ(made->parent, nullptr);
    call("send_hello_to_everyone", TYPE_NONE, nullptr);
    EXPECT_EQ(peer_receives(), bytes("HELO", id));
    // A datagram addressed to that identifier reaches the peer's object.
    from_peer(bytes("HELO", PEER_ID, id));
    wait_for(1);
    EXPECT_EQ(seen[0].user, &friend_user->header);

    // With the pointer cleared, the next request has to make another user, as after a restart, and
    // must arrive at the same identifier.
    system_global->user = nullptr;
    object_free(made);
    EXPECT_EQ(network_local_user_id(), id) << "kept in the registry";
    // This second user is outside the tree too, so the destruction of children in teardown would
    // not reach it.
    object_free(system_global->user);
    system_global->user = &local->header;
}

TEST_F(network_class_test, stopping_ends_the_receive_thread_with_its_log_line)
{
    testing::internal::CaptureStderr();
    network_service_stop();
    // The capture ends right after the stop returns, so the line must have been written by then.
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("SERVER: shutting down\n"), std::string::npos) << log;
    net_address none;
    EXPECT_FALSE(network_service_address(&none));
    // Sending still works without a listener.
    call("send_hello_to_everyone", TYPE_NONE, nullptr);
    EXPECT_EQ(peer_receives(), bytes("HELO", LOCAL_ID));
}

TEST_F(network_class_test, registry_settings_replace_the_defaults)
{
    network_settings s = network_settings_from_registry();
    EXPECT_EQ(s.bind_address, "127.0.0.1");
    EXPECT_EQ(s.broadcast_address, "127.0.0.1");
    EXPECT_EQ(s.port, 0);
    // No send port was ever stored, so this is the value without a setting.
    EXPECT_EQ(s.send_port, 0);
    // Ports end at 65535, so this value is passed over and the built-in default is used.
    ASSERT_TRUE(registry_set("network", "port", "70000"));
    EXPECT_EQ(network_settings_from_registry().port, NETWORK_SERVICE_PORT)
        << "an out-of-range port is ignored";
    // The registry outlives this test, and the others count on port 0.
    ASSERT_TRUE(registry_set("network", "port", "0"));
}
