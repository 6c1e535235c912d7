// Datagram sockets on loopback only: address parsing, sending, receiving,
// cutting long datagrams and waking a waiting receiver.
#include "platform/net.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// Sends datagrams between sockets of this machine and checks addresses, lengths and return values
// of the net functions. Sockets are bound to port 0, which lets the system pick a free port, and
// the address read back afterwards is what senders aim at. net_receive answers with the byte
// count, 0 when nothing has arrived, or -1 for a bad socket. No fixed port is used for a socket,
// so parallel runs do not collide.
net_address loopback(uint16_t port = 0)
{
    net_address a = {};
    EXPECT_TRUE(net_parse_address("127.0.0.1", port, &a));
    return a;
}

// A socket bound to a free loopback port, closed at the end of the scope.
struct bound_socket {
    int fd;
    net_address at = {};
    bound_socket()
    {
        net_address any = loopback();
        fd = net_udp_open(&any, false);
        EXPECT_GE(fd, 0);
        // The address that was asked for still says port 0; only the socket knows the port it was
        // given.
        EXPECT_TRUE(net_local_address(fd, &at));
    }
    ~bound_socket() { net_close(fd); }
};

} // namespace

TEST(net, numeric_addresses_parse_and_format_back)
{
    struct row {
        const char *text;
        bool ok;
        int32_t family;
        bool loopback;
    } rows[] = {
        {"127.0.0.1", true, NET_IPV4, true},  {"127.255.1.2", true, NET_IPV4, true},
        {"128.0.0.1", true, NET_IPV4, false}, {"255.255.255.255", true, NET_IPV4, false},
        {"::1", true, NET_IPV6, true},        {"::2", true, NET_IPV6, false},
        {"localhost", false, 0, false},       {"1.2.3", false, 0, false},
        {"256.1.1.1", false, 0, false},       {"", false, 0, false},
    };
    for (const row &r : rows) {
        net_address a = {};
        // A marker unlike both 0 and the 6099 passed in, so a failed parse that touched the port
        // would be seen.
        a.port = 99;
        EXPECT_EQ(net_parse_address(r.text, 6099, &a), r.ok) << r.text;
        // Refused texts expect family 0, the value the address started with.
        EXPECT_EQ(a.family, r.family) << r.text;
        EXPECT_EQ(net_is_loopback(&a), r.loopback) << r.text;
        if (!r.ok) {
            EXPECT_EQ(a.port, 99) << "a failed parse leaves the address alone: " << r.text;
            continue;
        }
        EXPECT_EQ(a.port, 6099);
        char text[64];
        net_format_address(&a, text, sizeof text);
        // The formatted text carries no port, so it must equal the input exactly.
        EXPECT_STREQ(text, r.text);
    }
    EXPECT_FALSE(net_parse_address(nullptr, 1, nullptr));
}

TEST(net, a_datagram_arrives_whole_with_its_sender)
{
    bound_socket receiver, sender;
    ASSERT_NE(receiver.at.port, 0);
    const char message[] = "PING and more";
    // sizeof counts the terminator, so 14 bytes travel for 13 characters. That is why the buffer
    // can be read as a string below.
    ASSERT_EQ(net_send_to(sender.fd, &receiver.at, message, sizeof message), int(sizeof message));
    char buffer[256];
    net_address from = {};
    ASSERT_EQ(net_receive(receiver.fd, buffer, sizeof buffer, &from, 5000), int(sizeof message));
    EXPECT_EQ(std::string(buffer), message);
    EXPECT_TRUE(net_same_host(&from, &sender.at));
    EXPECT_EQ(from.port, sender.at.port);
}

TEST(net, a_long_datagram_is_cut_to_the_buffer)
{
    bound_socket receiver, sender;
    std::string big(400, 'x');
    // Index 255 is the last byte that fits into a buffer of 256. Finding the mark there shows that
    // the buffer was filled to its end.
    big[255] = 'y';
    ASSERT_EQ(net_send_to(sender.fd, &receiver.at, big.data(), big.size()), 400);
    char buffer[256];
    ASSERT_EQ(net_receive(receiver.fd, buffer, sizeof buffer, nullptr, 5000), 256);
    EXPECT_EQ(buffer[255], 'y');
    // The rest of the cut datagram is gone, not read as a second one.
    EXPECT_EQ(net_receive(receiver.fd, buffer, sizeof buffer, nullptr, 0), 0);
}

TEST(net, nothing_waiting_answers_zero_and_bad_sockets_fail)
{
    bound_socket receiver;
    char buffer[16];
    EXPECT_EQ(net_receive(receiver.fd, buffer, sizeof buffer, nullptr, 0), 0);
    EXPECT_EQ(net_receive(-1, buffer, sizeof buffer, nullptr, 0), -1);
    // A valid destination, so that the bad socket alone causes the failure.
    net_address to = loopback(receiver.at.port);
    EXPECT_EQ(net_send_to(-1, &to, "x", 1), -1);
    net_address none = {};
    // A zeroed address has no family, and neither has the sender opened with 0 below.
    EXPECT_EQ(net_udp_open(&none, false), -1);
    EXPECT_EQ(net_udp_open_sender(0, false), -1);
}

TEST(net, two_sockets_share_a_port)
{
    bound_socket first;
    net_address same = first.at;
    // The first socket is still open on this port, which an ordinary second bind would be refused.
    int second = net_udp_open(&same, true);
    EXPECT_GE(second, 0);
    net_close(second);
}

TEST(net, shutdown_wakes_a_waiting_receiver)
{
    bound_socket receiver;
    // Shut down before the receive begins, so no second thread or timing is needed. Either 0 or -1
    // is accepted below.
    net_shutdown(receiver.fd);
    char buffer[16];
    // Returns at once instead of waiting out the long time-out.
    EXPECT_LE(net_receive(receiver.fd, buffer, sizeof buffer, nullptr, 60000), 0);
}

TEST(net, ipv6_loopback_carries_datagrams_when_available)
{
    net_address any = {};
    ASSERT_TRUE(net_parse_address("::1", 0, &any));
    int receiver = net_udp_open(&any, false);
    if (receiver < 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
    net_address at = {};
    ASSERT_TRUE(net_local_address(receiver, &at));
    // This socket is not bound to an address by the test. The system picks the source when
    // sending, and for a loopback destination that is loopback too.
    int sender = net_udp_open_sender(NET_IPV6, false);
    ASSERT_GE(sender, 0);
    EXPECT_EQ(net_send_to(sender, &at, "six", 3), 3);
    char buffer[8];
    net_address from = {};
    EXPECT_EQ(net_receive(receiver, buffer, sizeof buffer, &from, 5000), 3);
    EXPECT_TRUE(net_is_loopback(&from));
    net_close(sender);
    net_close(receiver);
}
