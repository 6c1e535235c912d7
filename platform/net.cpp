// Datagram sockets over BSD sockets.
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Fills out with the form the socket calls take and answers its length. The length is 0 for a
// family that is neither IPv4 nor IPv6, which net_send_to takes as a refusal.
static socklen_t net_to_sockaddr(const net_address *a, sockaddr_storage *out)
{
    memset(out, 0, sizeof *out);
    if (a->family == NET_IPV4) {
        auto *in = reinterpret_cast<sockaddr_in *>(out);
        in->sin_family = AF_INET;
        in->sin_port = htons(a->port);
        memcpy(&in->sin_addr, a->bytes, 4);
        return sizeof *in;
    }
    if (a->family == NET_IPV6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(a->port);
        memcpy(&in6->sin6_addr, a->bytes, 16);
        return sizeof *in6;
    }
    return 0;
}

// The reverse of net_to_sockaddr, used for bound addresses and for senders. Another family answers
// false with out already cleared, so its family reads as none.
static bool net_from_sockaddr(const sockaddr_storage *s, net_address *out)
{
    memset(out, 0, sizeof *out);
    if (s->ss_family == AF_INET) {
        auto *in = reinterpret_cast<const sockaddr_in *>(s);
        out->family = NET_IPV4;
        out->port = ntohs(in->sin_port);
        memcpy(out->bytes, &in->sin_addr, 4);
        return true;
    }
    if (s->ss_family == AF_INET6) {
        auto *in6 = reinterpret_cast<const sockaddr_in6 *>(s);
        out->family = NET_IPV6;
        out->port = ntohs(in6->sin6_port);
        memcpy(out->bytes, &in6->sin6_addr, 16);
        return true;
    }
    return false;
}

bool net_parse_address(const char *text, uint16_t port, net_address *out)
{
    if (!text || !out) return false;
    // Built in a local and copied only once a form has matched, which keeps *out untouched on
    // failure. Starting from zeros leaves the last 12 bytes of an IPv4 address zero.
    net_address a = {};
    a.port = port;
    if (inet_pton(AF_INET, text, a.bytes) == 1)
        a.family = NET_IPV4;
    else if (inet_pton(AF_INET6, text, a.bytes) == 1)
        a.family = NET_IPV6;
    else
        return false;
    *out = a;
    return true;
}

void net_format_address(const net_address *address, char *out, size_t size)
{
    // The result is an empty string for a null address or an unknown family. The port is not
    // written, and a text longer than size - 1 characters is cut.
    if (!out || size == 0) return;
    out[0] = 0;
    if (!address) return;
    int family = address->family == NET_IPV4 ? AF_INET : address->family == NET_IPV6 ? AF_INET6 : 0;
    char text[INET6_ADDRSTRLEN] = "";
    if (family && inet_ntop(family, address->bytes, text, sizeof text)) snprintf(out, size, "%s", text);
}

bool net_is_loopback(const net_address *address)
{
    if (!address) return false;
    if (address->family == NET_IPV4) return address->bytes[0] == 127;
    if (address->family == NET_IPV6) {
        static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return memcmp(address->bytes, one, 16) == 0;
    }
    return false;
}

bool net_same_host(const net_address *a, const net_address *b)
{
    // Ports are not compared, so two sockets on one machine match. An address without a family
    // matches nothing, not even itself.
    if (!a || !b || a->family != b->family || !a->family) return false;
    return memcmp(a->bytes, b->bytes, a->family == NET_IPV4 ? 4 : 16) == 0;
}

static int net_socket(int32_t family, bool broadcast)
{
    int domain = family == NET_IPV4 ? AF_INET : family == NET_IPV6 ? AF_INET6 : -1;
    if (domain < 0) return -1;
    int s = socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) return -1;
    int on = 1;
    // IPv6 has no broadcast, so the flag is ignored there. For IPv4 a refused option fails the
    // whole call, and the socket is closed first so its descriptor does not leak.
    if (broadcast && family == NET_IPV4 && setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int net_udp_open(const net_address *bind_to, bool broadcast)
{
    if (!bind_to) return -1;
    int s = net_socket(bind_to->family, broadcast);
    if (s < 0) return -1;
    int on = 1;
    // Must come before bind, which is when address reuse is looked at. The result is not checked;
    // the bind below decides whether the call succeeds.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage addr;
    socklen_t n = net_to_sockaddr(bind_to, &addr);
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), n) != 0) {
        close(s);
        return -1;
    }
    return s;
}

void net_shutdown(int socket)
{
    if (socket >= 0) shutdown(socket, SHUT_RDWR);
}

int net_udp_open_sender(int32_t family, bool broadcast)
{
    return net_socket(family, broadcast);
}

void net_close(int socket)
{
    if (socket >= 0) close(socket);
}

bool net_local_address(int socket, net_address *out)
{
    sockaddr_storage addr;
    socklen_t n = sizeof addr;
    if (!out || getsockname(socket, reinterpret_cast<sockaddr *>(&addr), &n) != 0) return false;
    return net_from_sockaddr(&addr, out);
}

int net_send_to(int socket, const net_address *to, const void *data, size_t size)
{
    // Null data is accepted only with size 0, which sends an empty datagram and answers 0.
    if (socket < 0 || !to || (!data && size)) return -1;
    sockaddr_storage addr;
    socklen_t n = net_to_sockaddr(to, &addr);
    if (!n) return -1;
    ssize_t sent;
    // A signal that interrupts the call before anything was sent is no failure, so the send is
    // tried again.
    do sent = sendto(socket, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr), n);
    while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : int(sent);
}

int net_receive(int socket, void *data, size_t capacity, net_address *from, int timeout_ms)
{
    if (socket < 0 || (!data && capacity)) return -1;
    pollfd p = {socket, POLLIN, 0};
    int ready;
    // A negative timeout becomes 0, a plain check, because poll itself would take it as waiting
    // without end.
    do ready = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    while (ready < 0 && errno == EINTR);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    sockaddr_storage addr;
    socklen_t n = sizeof addr;
    // MSG_TRUNC is left out: the answer is what landed in the buffer.
    ssize_t got;
    // Readiness is no promise: another reader may have taken the datagram since poll returned.
    // MSG_DONTWAIT keeps the call from blocking then, and the answer is 0 as for a timeout. An
    // empty datagram answers 0 as well.
    do got = recvfrom(socket, data, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr), &n);
    while (got < 0 && errno == EINTR);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    if (from && !net_from_sockaddr(&addr, from)) memset(from, 0, sizeof *from);
    return int(got);
}
