// The relay pair over IPv6 and across the two families, black-box: the test
// is the local WireGuard peer and the WireGuard endpoint, the relays are the
// real binary on ::1 and 127.0.0.1. The sealed datagrams are the same bytes
// over either family; what differs is the sockets and the text of the
// addresses in every line.
#include <gtest/gtest.h>

#include "client/relay_harness.h"
#include "support/loopback.h"

namespace quorvane::testing {
namespace {

// Where each party sits. The client relay is given the server's address in
// the family of `towardsServer`; the ports are the system's.
struct setup {
    const char* name;
    const char* serverListen;
    udpAddr endpoint;  // the test's WireGuard endpoint, behind the server
    const char* clientListen;
    udpAddr towardsServer;  // the server's host as the client relay has it
    udpAddr local;          // the test's local WireGuard peer, beside the client
};
void PrintTo(const setup& c, std::ostream* os) { *os << c.name; }

const udpAddr v4{loopbackIPv4, 0};
const udpAddr v6 = loopbackIPv6(0);

udpAddr withPort(udpAddr a, uint16_t port) {
    a.port = port;
    return a;
}

class RelayPairFamilies : public ::testing::TestWithParam<setup> {
protected:
    void SetUp() override {
        if (!hasIPv6Loopback()) GTEST_SKIP() << noIPv6Loopback;
    }
};

TEST_P(RelayPairFamilies, CarriesDatagramsBothWaysWithTheAddressesInEveryLine) {
    const setup& c = GetParam();
    peer endpoint(c.endpoint);
    const std::string e = toString(endpoint.addr);
    relay server = startRelay("server", e, true, c.serverListen);
    const std::string s = toString(withPort(c.towardsServer, server.addr.port));
    relay client = startRelay("client", s, true, c.clientListen);
    peer local(c.local);
    const std::string w = toString(local.addr);

    std::optional<udpAddr> upstream;
    for (size_t n : {size_t{64}, size_t{1400}, size_t{4000}}) {
        const bytes there = payload(n, 1), back = payload(n, 2);
        local.send(there, client.addr);
        std::optional<datagram> atEndpoint = endpoint.receive();
        ASSERT_TRUE(atEndpoint) << "nothing reached the endpoint\n" << server.proc->stderrText();
        EXPECT_EQ(atEndpoint->data, there);
        // One session, one upstream socket, on the loopback address of the
        // endpoint's family.
        if (!upstream) upstream = atEndpoint->from;
        EXPECT_EQ(atEndpoint->from, *upstream);
        EXPECT_EQ(atEndpoint->from, withPort(c.endpoint, atEndpoint->from.port));
        endpoint.send(back, atEndpoint->from);
        std::optional<datagram> atLocal = local.receive();
        ASSERT_TRUE(atLocal) << "no answer reached the local peer\n" << client.proc->stderrText();
        EXPECT_EQ(atLocal->data, back);
        EXPECT_EQ(atLocal->from, client.addr);
    }

    // The server sees the client relay's socket on the loopback address of
    // the family the client relay was given.
    const std::string cl = toString(withPort(c.towardsServer, client.upstreamSocket().port));
    const std::vector<std::string> serverInbound = {
        startLine("server", e, c.serverListen),
        "[server] Ready on " + toString(server.addr) + " -> WireGuard " + e,
        "[server] New client: " + cl + " (total: 1)",
        "[server] " + cl + ": <64> -> 64 bytes",
        "[server] " + cl + ": buffered chunk 1/2",
        "[server] " + cl + ": <500> -> 1400 bytes",
        "[server] " + cl + ": buffered chunk 1/5",
        "[server] " + cl + ": buffered chunk 2/5",
        "[server] " + cl + ": buffered chunk 3/5",
        "[server] " + cl + ": buffered chunk 4/5",
        "[server] " + cl + ": <400> -> 4000 bytes",
        "[server] Shutting down...",
    };
    const std::vector<std::string> serverReturn = {
        "[server] WG->" + cl + ": 1400 bytes -> 2 sealed chunks",
        "[server] WG->" + cl + ": 4000 bytes -> 5 sealed chunks",
    };
    const std::vector<std::string> clientInbound = {
        startLine("client", s, c.clientListen),
        "[client] Ready on " + client.addrText() + " -> server " + s,
        "[client] Server->WG: <64> -> 64 bytes to " + w,
        "[client] Buffered chunk 1/2 (msg=1)",
        "[client] Server->WG: <500> -> 1400 bytes to " + w,
        "[client] Buffered chunk 1/5 (msg=2)",
        "[client] Buffered chunk 2/5 (msg=2)",
        "[client] Buffered chunk 3/5 (msg=2)",
        "[client] Buffered chunk 4/5 (msg=2)",
        "[client] Server->WG: <400> -> 4000 bytes to " + w,
        "[client] Shutting down...",
    };
    const std::vector<std::string> clientOutbound = {
        "[client] WG->Server: 64 -> <64> bytes",
        "[client] WG->Server: 1400 bytes -> 2 sealed chunks",
        "[client] WG->Server: 4000 bytes -> 5 sealed chunks",
    };
    ASSERT_TRUE(waitForLine(server, serverInbound[serverInbound.size() - 2]));
    ASSERT_TRUE(waitForLine(server, serverReturn.back()));
    ASSERT_TRUE(waitForLine(client, clientInbound[clientInbound.size() - 2]));
    ASSERT_TRUE(waitForLine(client, clientOutbound.back()));
    std::vector<std::string> clientLog = stopRelay(client), serverLog = stopRelay(server);

    auto serverReturnLine = [](const std::string& l) { return startsWith(l, "[server] WG->"); };
    auto clientOutboundLine = [](const std::string& l) { return startsWith(l, "[client] WG->Server"); };
    EXPECT_TRUE(linesMatch(linesWhere(serverLog, [&](const std::string& l) { return !serverReturnLine(l); }),
                           serverInbound));
    EXPECT_TRUE(linesMatch(linesWhere(serverLog, serverReturnLine), serverReturn));
    EXPECT_TRUE(linesMatch(linesWhere(clientLog, [&](const std::string& l) { return !clientOutboundLine(l); }),
                           clientInbound));
    EXPECT_TRUE(linesMatch(linesWhere(clientLog, clientOutboundLine), clientOutbound));
}

INSTANTIATE_TEST_SUITE_P(
    Setups, RelayPairFamilies,
    ::testing::Values(
        // IPv6 everywhere.
        setup{"IPv6", "[::1]:0", v6, "[::1]:0", v6, v6},
        // A dual-stack server: a client relay of either family, in front of
        // an endpoint of either family.
        setup{"DualStackServerIPv6Client", "[::]:0", v6, "[::1]:0", v6, v6},
        setup{"DualStackServerIPv4Client", "[::]:0", v6, "127.0.0.1:0", v4, v4},
        setup{"DualStackServerIPv4Endpoint", "[::]:0", v4, "[::1]:0", v6, v6},
        // IPv6 between the relays only: WireGuard on both sides on IPv4.
        setup{"IPv6BetweenTheRelays", "[::1]:0", v4, "127.0.0.1:0", v6, v4}),
    [](const ::testing::TestParamInfo<setup>& p) { return std::string(p.param.name); });

// The client relay hears only the server's exact address and port: on ::1,
// neither another port nor the same port on 127.0.0.1, which its dual-stack
// socket towards an IPv6 server also receives.
TEST(ClientRelayIPv6, DropsDatagramsFromAnyOtherSourceOrFamily) {
    if (!hasIPv6Loopback()) GTEST_SKIP() << noIPv6Loopback;
    aead gcm = testCipher();
    peer server(v6);
    relay client = startRelay("client", toString(server.addr), true, "[::1]:0");
    peer local(v6);
    local.send(textBytes("hello"), client.addr);
    udpAddr to;
    std::optional<openedChunk> oc = server.receiveOpened(gcm, &to);
    ASSERT_TRUE(oc);
    EXPECT_EQ(oc->data, textBytes("hello"));
    EXPECT_EQ(to, withPort(v6, to.port));

    std::unique_ptr<peer> samePortIPv4 = peerOnPort(server.addr.port);
    if (!samePortIPv4) GTEST_SKIP() << "127.0.0.1:" << server.addr.port << " is taken";
    peer otherPort(v6);
    for (const peer* stranger : {&otherPort, samePortIPv4.get()}) {
        // To the client's socket as IPv6 and, from 127.0.0.1, as IPv4.
        stranger->send(sealSingle(gcm, textBytes("forged")), stranger == &otherPort ? to : udpAddr{loopbackIPv4, to.port});
    }
    const std::string first = "[client] Drop packet from unexpected source: " + toString(otherPort.addr);
    const std::string second = "[client] Drop packet from unexpected source: 127.0.0.1:" + std::to_string(server.addr.port);
    ASSERT_TRUE(waitForLine(client, second));
    server.send(sealSingle(gcm, textBytes("genuine")), to);
    std::optional<datagram> got = local.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, textBytes("genuine"));
    const std::string delivered = "[client] Server->WG: <7> -> 7 bytes to " + toString(local.addr);
    ASSERT_TRUE(waitForLine(client, delivered));
    std::vector<std::string> inbound = linesWhere(client.log(), [](const std::string& l) {
        return !startsWith(l, "[client] WG->Server") && !startsWith(l, "[quorvane]") && !startsWith(l, "[client] Ready");
    });
    EXPECT_TRUE(linesMatch(inbound, {first, second, delivered}));
}

}  // namespace
}  // namespace quorvane::testing
