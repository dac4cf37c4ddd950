// Sockets on 127.0.0.1 and ::1 for the tests of the socket layer.
#pragma once

#include <gtest/gtest.h>

#include "common/net/address.h"
#include "common/net/udp.h"

namespace quorvane {

// A socket on `local`, by default 127.0.0.1 with a port the system chose.
inline udpSocket bindLoopback(const udpAddr& local = {loopbackIPv4, 0}) {
    result<udpSocket> s = udpSocket::bind(local);
    EXPECT_TRUE(s.ok()) << toString(local) << ": " << s.err.message();
    return s.value;
}

// Whether this machine has an IPv6 loopback (::1) to bind; tests of IPv6
// skip without one.
inline bool hasIPv6Loopback() { return udpSocket::bind(loopbackIPv6(0)).ok(); }
inline constexpr const char* noIPv6Loopback = "no IPv6 loopback (::1) on this machine";

inline udpAddr localOf(const udpSocket& s) {
    result<udpAddr> a = s.localAddr();
    EXPECT_TRUE(a.ok()) << a.err.message();
    return a.value;
}

}  // namespace quorvane
