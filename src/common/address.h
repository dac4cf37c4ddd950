// UDP addresses of both families: the text form used in logs, the forms the
// socket calls take, and resolution of "host:port" once at start-up.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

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

    constexpr bool isIPv4() const {
        for (size_t i = 0; i < 10; i++) {
            if (ip6[i] != 0) return false;
        }
        return ip6[10] == 0xff && ip6[11] == 0xff;
    }
    // The IPv4 address in host byte order; 0 for an IPv6 address.
    constexpr uint32_t ipv4() const {
        if (!isIPv4()) return 0;
        return uint32_t{ip6[12]} << 24 | uint32_t{ip6[13]} << 16 | uint32_t{ip6[14]} << 8 | ip6[15];
    }
    // AF_INET or AF_INET6: the family of a socket that talks to this address.
    int family() const { return isIPv4() ? AF_INET : AF_INET6; }

    bool operator==(const udpAddr&) const = default;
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

// addr in the form a socket of `family` takes (an IPv4 address becomes an
// IPv4-mapped one for an IPv6 socket); returns its length.
socklen_t toSocketAddress(const udpAddr& addr, int family, socketAddress& out);
// An AF_INET or AF_INET6 address; anything else gives the default address.
udpAddr fromSocketAddress(const socketAddress& sa);

// IPv4 only, for the plain IPv4 sockets of tools and tests.
sockaddr_in toSockaddr(const udpAddr& addr);
udpAddr fromSockaddr(const sockaddr_in& sa);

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
