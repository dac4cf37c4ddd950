// A server on [::] takes IPv4 clients too, also where the system's default
// for IPv6 sockets is IPv6 only (net.ipv6.bindv6only = 1, as some
// distributions and hardened hosts set it). The test moves its process into
// a network namespace of its own with that setting; the relay it starts
// lives there too.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/relay_harness.h"
#include "support/namespaces.h"

namespace quorvane::testing {
namespace {

class BindV6OnlySet : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = enterNetworkNamespace();
        if (why.empty()) why = setSysctl("net/ipv6/bindv6only", "1");
        if (why.empty()) return;
        if (inCI()) FAIL() << "cannot make a namespace with bindv6only set (" << why << "), and CI requires this test";
        GTEST_SKIP() << why;
    }
};

TEST_F(BindV6OnlySet, AServerOnTheIPv6AnyAddressStillTakesIPv4Clients) {
    // The setting is in force: a plain IPv6 socket is IPv6 only here.
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int v6only = 0;
    socklen_t len = sizeof v6only;
    ASSERT_EQ(getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
    ::close(fd);
    ASSERT_EQ(v6only, 1);

    const aead gcm = testCipher();
    peer endpoint;
    relay server = startRelay("server", toString(endpoint.addr), true, "[::]:0");
    peer ipv4Client, ipv6Client(loopbackIPv6(0));
    ipv4Client.send(sealSingle(gcm, textBytes("over IPv4")), {loopbackIPv4, server.addr.port});
    ipv6Client.send(sealSingle(gcm, textBytes("over IPv6")), loopbackIPv6(server.addr.port));
    for (const char* text : {"over IPv4", "over IPv6"}) {
        std::optional<datagram> d = endpoint.receive();
        ASSERT_TRUE(d) << "nothing reached the endpoint\n" << server.proc->stderrText();
        EXPECT_EQ(d->data, textBytes(text));
    }
    EXPECT_TRUE(waitForLine(server, "[server] New client: " + toString(ipv4Client.addr) + " (total: 1)"));
    EXPECT_TRUE(waitForLine(server, "[server] New client: " + toString(ipv6Client.addr) + " (total: 2)"));
    EXPECT_TRUE(startsWith(toString(ipv4Client.addr), "127.0.0.1:"));
}

}  // namespace
}  // namespace quorvane::testing
