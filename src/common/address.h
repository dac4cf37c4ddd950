// IPv4 UDP addresses: the text form used in logs and as session keys, and
// resolution of "host:port" once at start-up.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane {

struct udpAddr {
    uint32_t ip = 0;    // host byte order; 0 is "any interface"
    uint16_t port = 0;

    bool operator==(const udpAddr&) const = default;
};

// "a.b.c.d:port"
std::string toString(const udpAddr& addr);

sockaddr_in toSockaddr(const udpAddr& addr);
udpAddr fromSockaddr(const sockaddr_in& sa);

// Resolves "host:port" to one IPv4 address. The host may be a dotted address
// or a name (looked up once, IPv4 only); an empty host, as in ":51821",
// stands for `emptyHost`. The port is a decimal number from 0 to 65535.
result<udpAddr> resolveUDPAddr(std::string_view text, uint32_t emptyHost);

constexpr uint32_t anyIPv4 = INADDR_ANY;
constexpr uint32_t loopbackIPv4 = INADDR_LOOPBACK;

}  // namespace quorvane
