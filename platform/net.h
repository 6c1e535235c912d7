// Datagram sockets over BSD sockets: the few calls the LAN messaging service
// makes. IPv4 and IPv6 addresses are numeric only (no name lookup), sockets
// are close-on-exec, and a receive waits at most the time it is given, so a
// thread that polls can see its stop flag.
#pragma once
#include <cstddef>
#include <cstdint>

// An IPv4 or IPv6 address with its port (host byte order).
struct net_address {
    int32_t family;    // NET_IPV4 or NET_IPV6; 0 for none
    uint8_t bytes[16]; // 4 bytes for IPv4, 16 for IPv6, network order
    uint16_t port;
};

enum : int32_t { NET_IPV4 = 4, NET_IPV6 = 6 };

// Parses a numeric address ("127.0.0.1", "::1", "255.255.255.255") with the
// port; false (and *out untouched) for anything else.
bool net_parse_address(const char *text, uint16_t port, net_address *out);
// "a.b.c.d" or the IPv6 text form into out (at most size bytes, terminated).
void net_format_address(const net_address *address, char *out, size_t size);
// True for 127.0.0.0/8 and ::1.
bool net_is_loopback(const net_address *address);
bool net_same_host(const net_address *a, const net_address *b);

// A UDP socket bound to the address (its port 0: any free one) with address
// reuse, so that several instances on one machine share a port; broadcast
// allows sending to a broadcast address. -1 on failure.
int net_udp_open(const net_address *bind_to, bool broadcast);
// An unbound UDP socket of the family, for sending only; -1 on failure.
int net_udp_open_sender(int32_t family, bool broadcast);
void net_close(int socket);
// Ends both directions: a thread waiting in net_receive on it wakes up.
void net_shutdown(int socket);
// The address the socket is bound to (its port fills in a port 0 bind).
bool net_local_address(int socket, net_address *out);

// Sends the bytes as one datagram; the bytes sent, or -1.
int net_send_to(int socket, const net_address *to, const void *data, size_t size);
// Waits at most timeout_ms for a datagram and reads at most capacity bytes
// of it (a longer one is cut) with the sender's address: the bytes read, 0
// when nothing came in time, -1 on an error.
int net_receive(int socket, void *data, size_t capacity, net_address *from, int timeout_ms);
