// Sockets on 127.0.0.1 for the tests of the socket layer.
#pragma once

#include <gtest/gtest.h>

#include "common/address.h"
#include "common/udp.h"

namespace quorvane {

// A socket on 127.0.0.1 with a port the system chose.
inline udpSocket bindLoopback() {
    result<udpSocket> s = udpSocket::bind({loopbackIPv4, 0});
    EXPECT_TRUE(s.ok()) << s.err.message();
    return s.value;
}

inline udpAddr localOf(const udpSocket& s) {
    result<udpAddr> a = s.localAddr();
    EXPECT_TRUE(a.ok()) << a.err.message();
    return a.value;
}

}  // namespace quorvane
