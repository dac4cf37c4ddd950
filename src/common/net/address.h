// UDP addresses of both families: the text form used in logs, the forms the
// socket calls take, and resolution of "host:port" once at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/result.h"
#include "system_types.h"

namespace quorvane {

// An IPv4 or IPv6 address and a port. IPv4 addresses are held as IPv4-mapped
// IPv6 addresses (::ffff:a.b.c.d), so that an IPv4 sender seen on a
// dual-stack socket is the same address, and the same text, as one seen on
// an IPv4 socket; comparing two addresses formats nothing.
struct udpAddr {
    // Network byte order. The default is 0.0.0.0, IPv4's "any interface".
    std::array<uint8_t, 16> ip6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    uint16_t port = 0;
    // The interface of a link-local IPv6 address (its zone, as in
    // fe80::1%eth0); 0 for every other address.
    uint32_t zone = 0;

    constexpr udpAddr() = default;
    // An IPv4 address in host byte order.
    constexpr udpAddr(uint32_t ipv4Address, uint16_t portNumber) : port(portNumber) {
        ip6[12] = static_cast<uint8_t>(ipv4Address >> 24);
        ip6[13] = static_cast<uint8_t>(ipv4Address >> 16);
        ip6[14] = static_cast<uint8_t>(ipv4Address >> 8);
        ip6[15] = static_cast<uint8_t>(ipv4Address);
    }
    // 16 bytes in network byte order; an IPv4-mapped address is an IPv4 one.
    static udpAddr ipv6(const uint8_t* bytes, uint16_t portNumber, uint32_t zoneIndex = 0);

    // Asked of every datagram: a few word compares, no loop and no call.
    bool isIPv4() const {
        uint64_t head;
        uint32_t mapped;
        std::memcpy(&head, ip6.data(), sizeof head);
        std::memcpy(&mapped, ip6.data() + sizeof head, sizeof mapped);
        return head == 0 && mapped == htonl(0xffff);
    }
    // The IPv4 address in host byte order; 0 for an IPv6 address.
    uint32_t ipv4() const {
        uint32_t ip;
        std::memcpy(&ip, ip6.data() + 12, sizeof ip);
        return isIPv4() ? ntohl(ip) : 0;
    }
    // AF_INET or AF_INET6: the family of a socket that talks to this address.
    int family() const { return isIPv4() ? AF_INET : AF_INET6; }

    bool operator==(const udpAddr& o) const {
        uint64_t a[2], b[2];
        std::memcpy(a, ip6.data(), sizeof a);
        std::memcpy(b, o.ip6.data(), sizeof b);
        return a[0] == b[0] && a[1] == b[1] && port == o.port && zone == o.zone;
    }
};

// "a.b.c.d:port" for IPv4; "[addr]:port" for IPv6, the address as inet_ntop
// writes it (RFC 5952), a zone after "%" by its interface's name, or its
// number when no interface has it any more: "[fe80::1%eth0]:51820".
std::string toString(const udpAddr& addr);

// A socket address of either family, as the socket calls take and give it.
union socketAddress {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// The conversions below run for every datagram, so they live here, inline.

inline udpAddr udpAddr::ipv6(const uint8_t* bytes, uint16_t portNumber, uint32_t zoneIndex) {
    udpAddr a;
    std::memcpy(a.ip6.data(), bytes, a.ip6.size());
    a.port = portNumber;
    a.zone = a.isIPv4() ? 0 : zoneIndex;
    return a;
}

// IPv4 only, for the plain IPv4 sockets of tools and tests (an IPv6
// address gives 0.0.0.0). Both ways the four bytes stay in network order,
// as the mapped address holds them.
inline sockaddr_in toSockaddr(const udpAddr& addr) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (addr.isIPv4()) std::memcpy(&sa.sin_addr, addr.ip6.data() + 12, sizeof sa.sin_addr);
    sa.sin_port = htons(addr.port);
    return sa;
}

inline udpAddr fromSockaddr(const sockaddr_in& sa) {
    udpAddr a;
    std::memcpy(a.ip6.data() + 12, &sa.sin_addr, sizeof sa.sin_addr);
    a.port = ntohs(sa.sin_port);
    return a;
}

// addr in the form a socket of `family` takes (an IPv4 address becomes an
// IPv4-mapped one for an IPv6 socket); returns its length. An IPv6 address
// for an IPv4 socket stays IPv6: the kernel refuses it rather than sending
// to a wrong address.
inline socklen_t toSocketAddress(const udpAddr& addr, int family, socketAddress& out) {
    if (family == AF_INET && addr.isIPv4()) {
        out.v4 = toSockaddr(addr);
        return sizeof out.v4;
    }
    out.v6 = sockaddr_in6{};
    out.v6.sin6_family = AF_INET6;
    out.v6.sin6_port = htons(addr.port);
    std::memcpy(&out.v6.sin6_addr, addr.ip6.data(), addr.ip6.size());
    out.v6.sin6_scope_id = addr.zone;
    return sizeof out.v6;
}

// An AF_INET or AF_INET6 address; anything else gives the default address.
inline udpAddr fromSocketAddress(const socketAddress& sa) {
    if (sa.any.sa_family == AF_INET) return fromSockaddr(sa.v4);
    if (sa.any.sa_family == AF_INET6) {
        return udpAddr::ipv6(sa.v6.sin6_addr.s6_addr, ntohs(sa.v6.sin6_port), sa.v6.sin6_scope_id);
    }
    return {};
}

// Resolves "host:port" to one address. The host may be an IPv4 address, an
// IPv6 address in brackets ("[2001:db8::1]:51820", "[::]:51821"; a
// link-local one with its zone, "[fe80::1%eth0]:51820"), or a name, looked up
// once: its IPv4 address if it has one, otherwise its IPv6 address. An empty
// host, as in ":51821", stands for the IPv4 address `emptyHost`. The port is
// a decimal number from 0 to 65535.
result<udpAddr> resolveUDPAddr(std::string_view text, uint32_t emptyHost);

constexpr uint32_t anyIPv4 = INADDR_ANY;
constexpr uint32_t loopbackIPv4 = INADDR_LOOPBACK;

// [::]:port, which a socket binds as dual-stack, and [::1]:port.
udpAddr anyIPv6(uint16_t port);
udpAddr loopbackIPv6(uint16_t port);

}  // namespace quorvane
