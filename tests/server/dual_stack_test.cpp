// A server on [::], black-box: one socket and one session table for IPv4
// and IPv6 clients at once. An IPv4 client reaches the dual-stack socket as
// ::ffff:127.0.0.1 and must be shown, keyed and answered as 127.0.0.1.
#include <gtest/gtest.h>

#include "client/relay_harness.h"
#include "support/loopback.h"

namespace quorvane::testing {
namespace {

TEST(DualStackServer, ServesIPv4AndIPv6ClientsFromOneTable) {
    if (!hasIPv6Loopback()) GTEST_SKIP() << noIPv6Loopback;
    const aead gcm = testCipher();
    peer endpoint(loopbackIPv6(0));
    relay server = startRelay("server", toString(endpoint.addr), true, "[::]:0");
    ASSERT_EQ(server.addrText(), "[::]:" + std::to_string(server.addr.port));
    peer ipv4Client, ipv6Client(loopbackIPv6(0));
    const udpAddr to4{loopbackIPv4, server.addr.port}, to6 = loopbackIPv6(server.addr.port);
    const std::string c4 = toString(ipv4Client.addr), c6 = toString(ipv6Client.addr);
    ASSERT_EQ(c4, "127.0.0.1:" + std::to_string(ipv4Client.addr.port));
    ASSERT_EQ(c6, "[::1]:" + std::to_string(ipv6Client.addr.port));

    // Both sessions at once, each with its own upstream socket on ::1.
    const bytes first4 = sealSingle(gcm, textBytes("v4 one"));
    ipv4Client.send(first4, to4);
    std::optional<datagram> a = endpoint.receive();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->data, textBytes("v4 one"));
    ipv6Client.send(sealSingle(gcm, textBytes("v6 one")), to6);
    std::optional<datagram> b = endpoint.receive();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->data, textBytes("v6 one"));
    EXPECT_NE(a->from, b->from);
    for (const datagram* d : {&*a, &*b}) EXPECT_EQ(d->from, loopbackIPv6(d->from.port));

    // The IPv4 client's next datagram finds its session: the same key
    // whatever form the socket reported the address in.
    ipv4Client.send(sealSingle(gcm, textBytes("v4 two")), to4);
    std::optional<datagram> again = endpoint.receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data, textBytes("v4 two"));
    EXPECT_EQ(again->from, a->from);

    // One replay filter for both families.
    ipv6Client.send(first4, to6);
    ASSERT_TRUE(waitForLine(server, "[server] Replay detected from " + c6));

    // Each answer reaches its client from the address that client sent to,
    // in its own family.
    endpoint.send(textBytes("to v6"), b->from);
    endpoint.send(textBytes("to v4"), a->from);
    for (auto [p, text, from] : {std::tuple{&ipv4Client, "to v4", to4}, std::tuple{&ipv6Client, "to v6", to6}}) {
        udpAddr sender;
        std::optional<openedChunk> oc = p->receiveOpened(gcm, &sender);
        ASSERT_TRUE(oc) << "no answer for " << toString(p->addr);
        EXPECT_EQ(oc->data, textBytes(text));
        EXPECT_EQ(sender, from);
    }

    const std::vector<std::string> receiveLoop = {
        "[server] New client: " + c4 + " (total: 1)",
        "[server] " + c4 + ": <6> -> 6 bytes",
        "[server] New client: " + c6 + " (total: 2)",
        "[server] " + c6 + ": <6> -> 6 bytes",
        "[server] " + c4 + ": <6> -> 6 bytes",
        "[server] Replay detected from " + c6,
    };
    EXPECT_TRUE(linesMatch(linesWhere(server.log(),
                                      [](const std::string& l) {
                                          return !startsWith(l, "[quorvane]") && !startsWith(l, "[server] Ready");
                                      }),
                           receiveLoop));
    // One table: both sessions live, counted together.
    if (underWine()) GTEST_SKIP() << "the sessions' count: " << wineHasNoSIGUSR1;
    const std::string counters = requestCounters(server);
    const std::string sessions = "; sessions created 2, swept 0, displaced 0, ended by read errors 0, refused at the limit 0, failed 0, live 2";
    EXPECT_TRUE(counters.size() > sessions.size() &&
                counters.compare(counters.size() - sessions.size(), sessions.size(), sessions) == 0)
        << counters;
}

}  // namespace
}  // namespace quorvane::testing
