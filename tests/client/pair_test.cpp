// A client relay and a server relay together, black-box: the test is the
// local WireGuard peer and the WireGuard endpoint, the relays are the real
// binary on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "client/relay_harness.h"
#include "common/net/batch.h"

namespace quorvane::testing {
namespace {

struct relayPair {
    peer endpoint;  // stands in for WireGuard behind the server
    relay server;
    relay client;
    peer local;  // stands in for the WireGuard peer beside the client

    explicit relayPair(bool verboseMode)
        : server(startRelay("server", toString(endpoint.addr), verboseMode)),
          client(startRelay("client", server.addrText(), verboseMode)) {}

    // One datagram there and, changed, back; returns the endpoint's view of
    // the server's upstream socket for this client.
    udpAddr exchange(const bytes& there, const bytes& back) {
        local.send(there, client.addr);
        std::optional<datagram> atEndpoint = endpoint.receive();
        if (!atEndpoint) throw std::runtime_error("nothing reached the endpoint");
        EXPECT_EQ(atEndpoint->data, there);
        endpoint.send(back, atEndpoint->from);
        std::optional<datagram> atLocal = local.receive();
        if (!atLocal) throw std::runtime_error("no answer reached the local peer");
        EXPECT_EQ(atLocal->data, back);
        EXPECT_EQ(atLocal->from, client.addr);
        return atEndpoint->from;
    }
};

TEST(RelayPair, CarriesDatagramsBothWaysWithTheirVerboseLines) {
    relayPair pair(true);
    const std::vector<size_t> sizes = {64, 900, 1400, 4000};
    std::set<uint16_t> upstreamPorts;
    for (size_t n : sizes) {
        udpAddr upstream = pair.exchange(payload(n, 1), payload(n, 2));
        EXPECT_EQ(upstream.ipv4(), loopbackIPv4);
        upstreamPorts.insert(upstream.port);
    }
    EXPECT_EQ(upstreamPorts.size(), 1u) << "one client, one session, one upstream socket";

    // The client's upstream socket listens on every interface; the server
    // sees it as 127.0.0.1.
    const std::string c = toString(loopback(pair.client.upstreamSocket().port));
    const std::string w = toString(pair.local.addr);
    const std::string s = pair.server.addrText(), e = toString(pair.endpoint.addr);

    // Each relay logs from two threads; their lines are checked apart.
    const std::vector<std::string> serverInbound = {
        startLine("server", e),
        "[server] Ready on " + s + " -> WireGuard " + e,
        "[server] New client: " + c + " (total: 1)",
        "[server] " + c + ": <64> -> 64 bytes",
        "[server] " + c + ": <900> -> 900 bytes",
        "[server] " + c + ": buffered chunk 1/2",
        "[server] " + c + ": <500> -> 1400 bytes",
        "[server] " + c + ": buffered chunk 1/5",
        "[server] " + c + ": buffered chunk 2/5",
        "[server] " + c + ": buffered chunk 3/5",
        "[server] " + c + ": buffered chunk 4/5",
        "[server] " + c + ": <400> -> 4000 bytes",
        "[server] Shutting down...",
    };
    const std::vector<std::string> serverReturn = {
        "[server] WG->" + c + ": 1400 bytes -> 2 sealed chunks",
        "[server] WG->" + c + ": 4000 bytes -> 5 sealed chunks",
    };
    // The server's first fragmented answer gets message ID 1, the next 2.
    const std::vector<std::string> clientInbound = {
        startLine("client", s),
        "[client] Ready on " + pair.client.addrText() + " -> server " + s,
        "[client] Server->WG: <64> -> 64 bytes to " + w,
        "[client] Server->WG: <900> -> 900 bytes to " + w,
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
        "[client] WG->Server: 900 -> <900> bytes",
        "[client] WG->Server: 1400 bytes -> 2 sealed chunks",
        "[client] WG->Server: 4000 bytes -> 5 sealed chunks",
    };

    // Lines follow the sends they report: wait for the last of each thread.
    ASSERT_TRUE(waitForLine(pair.server, serverInbound[serverInbound.size() - 2]));
    ASSERT_TRUE(waitForLine(pair.server, serverReturn.back()));
    ASSERT_TRUE(waitForLine(pair.client, clientInbound[clientInbound.size() - 2]));
    ASSERT_TRUE(waitForLine(pair.client, clientOutbound.back()));
    std::vector<std::string> clientLog = stopRelay(pair.client), serverLog = stopRelay(pair.server);

    auto serverReturnLine = [](const std::string& l) { return startsWith(l, "[server] WG->"); };
    auto clientOutboundLine = [](const std::string& l) { return startsWith(l, "[client] WG->Server"); };
    EXPECT_TRUE(linesMatch(linesWhere(serverLog, [&](const std::string& l) { return !serverReturnLine(l); }),
                           serverInbound));
    EXPECT_TRUE(linesMatch(linesWhere(serverLog, serverReturnLine), serverReturn));
    EXPECT_TRUE(linesMatch(linesWhere(clientLog, [&](const std::string& l) { return !clientOutboundLine(l); }),
                           clientInbound));
    EXPECT_TRUE(linesMatch(linesWhere(clientLog, clientOutboundLine), clientOutbound));
}

// The figure after `label` in a counters line ("... label 12 ..."), or -1.
int64_t figure(const std::string& line, const std::string& label) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(label + " ([0-9]+)"))) return -1;
    return std::stoll(m[1].str());
}

// Asks for counters lines until `label` reaches `want` (the relay counts a
// send once the kernel has taken it, which may be just after the datagram
// arrived); returns that line, or the last one asked for.
std::string countersOnce(relay& r, size_t& asked, const std::string& label, int64_t want) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + patience;
    do {
        line = requestCounters(r, ++asked);
    } while (figure(line, label) != want && std::chrono::steady_clock::now() < deadline);
    return line;
}

// Bursts longer than a batch, of whole and fragmented datagrams, both ways:
// the loops seal and open a busy batch on several threads (where the
// machine has cores for them), and everything still arrives once, intact, in
// the order sent, with every counter exact.
TEST(RelayPair, KeepsTheOrderAndTheCountsOfBurstsLongerThanABatch) {
    if (underWine()) GTEST_SKIP() << wineHasNoSIGUSR1;
    relayPair pair(false);
    for (const udpSocket* s : {&pair.local.sock, &pair.endpoint.sock}) raiseBuffers(*s, busySocketBuffer);
    const udpAddr upstream = pair.exchange(payload(64, 0), payload(64, 0));

    const std::vector<size_t> sizes = {1400, 4000, 64, 9000, 901, 1452, 900, 2000};
    constexpr size_t burst = 40, bursts = 3;
    uint64_t total = 64, chunks = 1, fragmented = 0, buffered = 0;
    for (size_t b = 0; b < bursts; b++) {
        std::vector<bytes> there, back;
        for (size_t i = 0; i < burst; i++) {
            size_t n = sizes[(i + b) % sizes.size()];
            there.push_back(payload(n, static_cast<uint8_t>(b * burst + i)));
            back.push_back(payload(n, static_cast<uint8_t>(b * burst + i + 128)));
            total += n;
            chunks += chunkCount(n);
            if (chunkCount(n) > 1) {
                fragmented++;
                buffered += chunkCount(n) - 1;
            }
        }
        pair.local.sendAll(there, pair.client.addr);
        for (size_t i = 0; i < burst; i++) {
            std::optional<datagram> got = pair.endpoint.receive();
            ASSERT_TRUE(got) << "burst " << b << ", datagram " << i;
            ASSERT_EQ(got->data, there[i]) << "burst " << b << ", datagram " << i;
        }
        pair.endpoint.sendAll(back, upstream);
        for (size_t i = 0; i < burst; i++) {
            std::optional<datagram> got = pair.local.receive();
            ASSERT_TRUE(got) << "burst " << b << ", answer " << i;
            ASSERT_EQ(got->data, back[i]) << "burst " << b << ", answer " << i;
        }
    }
    const int64_t datagrams = 1 + burst * bursts;

    size_t clientAsked = 0, serverAsked = 0;
    std::string c = countersOnce(pair.client, clientAsked, "to the local peer", datagrams);
    c = countersOnce(pair.client, clientAsked, "to the server", static_cast<int64_t>(chunks));
    std::string s = countersOnce(pair.server, serverAsked, "to clients", static_cast<int64_t>(chunks));
    s = countersOnce(pair.server, serverAsked, "to WireGuard", datagrams);
    const int64_t all = static_cast<int64_t>(total);
    EXPECT_EQ(figure(c, "from the local peer"), datagrams);
    EXPECT_EQ(figure(c, "from the local peer [0-9]+ datagrams"), all);
    EXPECT_EQ(figure(c, "to the server"), static_cast<int64_t>(chunks));
    EXPECT_EQ(figure(c, "to the server [0-9]+ datagrams"), figure(s, "from clients [0-9]+ datagrams"));
    EXPECT_EQ(figure(c, "from the server"), static_cast<int64_t>(chunks));
    EXPECT_EQ(figure(c, "from the server [0-9]+ datagrams"), figure(s, "to clients [0-9]+ datagrams"));
    EXPECT_EQ(figure(c, "refused"), 0);
    EXPECT_EQ(figure(c, "replays"), 0);
    EXPECT_EQ(figure(c, "fragments buffered"), static_cast<int64_t>(buffered));
    EXPECT_EQ(figure(c, "messages completed"), static_cast<int64_t>(fragmented));
    EXPECT_EQ(figure(c, "incomplete dropped"), 0);
    EXPECT_EQ(figure(c, "to the local peer"), datagrams);
    EXPECT_EQ(figure(c, "to the local peer [0-9]+ datagrams"), all);
    EXPECT_EQ(figure(c, "no local peer yet"), 0);
    EXPECT_EQ(figure(s, "from clients"), static_cast<int64_t>(chunks));
    EXPECT_EQ(figure(s, "to WireGuard [0-9]+ datagrams"), all);
    EXPECT_EQ(figure(s, "from WireGuard"), datagrams);
    EXPECT_EQ(figure(s, "to clients"), static_cast<int64_t>(chunks));
    for (const std::string& line : {c, s}) EXPECT_EQ(figure(line, "send failures"), 0) << line;
}

struct stopCase {
    const char* name;
    int sig;
};
void PrintTo(const stopCase& c, std::ostream* os) { *os << c.name; }

class RelayPairStops : public ::testing::TestWithParam<stopCase> {};

// Outside verbose mode only start-up, sessions and shutdown are logged.
TEST_P(RelayPairStops, OnTheSignalWithTheShutdownLineAndStatusZero) {
    relayPair pair(false);
    pair.exchange(payload(1400, 3), payload(1400, 4));
    const std::string c = toString(loopback(pair.client.upstreamSocket().port));
    const std::string s = pair.server.addrText(), e = toString(pair.endpoint.addr);

    EXPECT_TRUE(linesMatch(stopRelay(pair.client, GetParam().sig),
                           {startLine("client", s), "[client] Ready on " + pair.client.addrText() + " -> server " + s,
                            "[client] Shutting down..."}));
    EXPECT_TRUE(linesMatch(stopRelay(pair.server, GetParam().sig),
                           {startLine("server", e), "[server] Ready on " + s + " -> WireGuard " + e,
                            "[server] New client: " + c + " (total: 1)", "[server] Shutting down..."}));
}

INSTANTIATE_TEST_SUITE_P(Signals, RelayPairStops,
                         ::testing::Values(stopCase{"SIGINT", SIGINT}, stopCase{"SIGTERM", SIGTERM}),
                         [](const ::testing::TestParamInfo<stopCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quorvane::testing
