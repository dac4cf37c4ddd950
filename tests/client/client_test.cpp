// Client mode, black-box: the test plays the server and the local WireGuard
// peers around the real binary.
#include <gtest/gtest.h>

#include <map>

#include "client/relay_harness.h"

namespace quorvane::testing {
namespace {

const std::string emDash = "\xe2\x80\x94";  // U+2014 in UTF-8

class ClientRelay : public ::testing::Test {
protected:
    aead gcm = testCipher();
    peer server;  // the test's server: the only source the client accepts
    relay client = startRelay("client", toString(server.addr));
    peer local;

    udpAddr upstream() { return client.upstreamSocket(); }
    udpAddr upstreamSeenByServer() { return loopback(upstream().port); }

    // The local peer speaks; the test's server takes the sealed datagram.
    void speak(const peer& from, const bytes& data) {
        from.send(data, client.addr);
        std::optional<openedChunk> oc = server.receiveOpened(gcm);
        ASSERT_TRUE(oc);
        EXPECT_EQ(oc->data, data);
    }
};

TEST_F(ClientRelay, DropsServerDatagramsUntilTheLocalPeerHasSpoken) {
    const udpAddr to = upstreamSeenByServer();
    const bytes early = sealSingle(gcm, payload(64, 1));
    server.send(early, to);
    ASSERT_TRUE(waitForLine(client, "[client] Dropping server packet (64 bytes) " + emDash + " no WG client yet"));

    // A fragmented datagram is reassembled before it is dropped.
    server.sendAll(sealAll(gcm, payload(1400, 2)), to);
    ASSERT_TRUE(waitForLine(client, "[client] Dropping server packet (1400 bytes) " + emDash + " no WG client yet"));
    uint16_t id = static_cast<uint16_t>(msgIDCounter.load());
    EXPECT_TRUE(hasLine(client, "[client] Buffered chunk 1/2 (msg=" + std::to_string(id) + ")"));

    speak(local, textBytes("hello"));
    // The early datagram's nonce was recorded: it stays refused.
    server.send(early, to);
    ASSERT_TRUE(waitForLine(client, "[client] Replay detected from server"));
    server.send(sealSingle(gcm, textBytes("fresh")), to);
    std::optional<datagram> got = local.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, textBytes("fresh"));
}

struct sourceCase {
    const char* name;
    uint32_t ip;
    bool serverPort;  // the server's port on another address, else another port
};
void PrintTo(const sourceCase& c, std::ostream* os) { *os << c.name; }

class ClientRelaySources : public ClientRelay, public ::testing::WithParamInterface<sourceCase> {};

// Only the server's exact address and port is heard, and the source is
// checked before any decryption: garbage from elsewhere is not even opened.
TEST_P(ClientRelaySources, DropsDatagramsFromAnyOtherSourceBeforeOpeningThem) {
    speak(local, textBytes("hello"));
    const udpAddr to = upstreamSeenByServer();
    const sourceCase& c = GetParam();
    peer stranger(c.ip, c.serverPort ? server.addr.port : 0);
    const std::string dropped = "[client] Drop packet from unexpected source: " + toString(stranger.addr);

    stranger.send(sealSingle(gcm, textBytes("forged")), to);
    stranger.send(textBytes("junk!"), to);
    server.send(textBytes("junk!"), to);
    ASSERT_TRUE(waitForLine(client, "[client] Drop from server: packet too short: 5 bytes"));
    server.send(sealSingle(gcm, textBytes("genuine")), to);

    std::optional<datagram> got = local.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, textBytes("genuine"));
    ASSERT_TRUE(waitForLine(client, "[client] Server->WG: <7> -> 7 bytes to " + toString(local.addr)));
    std::vector<std::string> inbound = linesWhere(client.log(), [](const std::string& l) {
        return !startsWith(l, "[client] WG->Server") && !startsWith(l, "[quorvane]") && !startsWith(l, "[client] Ready");
    });
    EXPECT_TRUE(linesMatch(inbound, {dropped, dropped, "[client] Drop from server: packet too short: 5 bytes",
                                     "[client] Server->WG: <7> -> 7 bytes to " + toString(local.addr)}));
}

INSTANTIATE_TEST_SUITE_P(Strangers, ClientRelaySources,
                         ::testing::Values(sourceCase{"OtherPort", loopbackIPv4, false},
                                           sourceCase{"OtherAddressSamePort", secondLoopbackIPv4, true}),
                         [](const ::testing::TestParamInfo<sourceCase>& p) { return std::string(p.param.name); });

TEST_F(ClientRelay, RepliesGoToTheLatestLocalSender) {
    peer other;
    const udpAddr to = upstreamSeenByServer();
    const peer* order[] = {&local, &other, &other, &local, &other};
    uint8_t seed = 0;
    std::map<const peer*, size_t> replies;
    for (const peer* p : order) {
        speak(*p, payload(10, seed++));
        const bytes reply = payload(1400, seed++);
        server.sendAll(sealAll(gcm, reply), to);
        std::optional<datagram> got = p->receive();
        ASSERT_TRUE(got) << "reply did not follow the sender " << toString(p->addr);
        EXPECT_EQ(got->data, reply);
        EXPECT_EQ(got->from, client.addr);
        EXPECT_TRUE(waitForLine(client, "[client] Server->WG: <500> -> 1400 bytes to " + toString(p->addr), ++replies[p]));
    }
}

TEST_F(ClientRelay, DeliversARepeatedServerDatagramOnce) {
    speak(local, textBytes("hello"));
    const udpAddr to = upstreamSeenByServer();
    const bytes once = sealSingle(gcm, textBytes("once"));
    server.send(once, to);
    server.send(once, to);
    ASSERT_TRUE(waitForLine(client, "[client] Replay detected from server"));
    server.send(sealSingle(gcm, textBytes("next")), to);
    for (const char* expected : {"once", "next"}) {
        std::optional<datagram> got = local.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, textBytes(expected));
    }
}

// An empty datagram seals to nothing, so nothing leaves; its sender still
// becomes the one replies go to.
TEST_F(ClientRelay, EmptyLocalDatagramSendsNothingButMovesTheReplies) {
    speak(local, textBytes("hello"));
    peer other;
    other.send({}, client.addr);
    ASSERT_TRUE(waitForLine(client, "[client] WG->Server: 0 bytes -> 0 sealed chunks"));
    speak(local, textBytes("marker"));  // the first datagram the server sees after the empty one

    other.send({}, client.addr);
    ASSERT_TRUE(waitForLine(client, "[client] WG->Server: 0 bytes -> 0 sealed chunks", 2));
    server.send(sealSingle(gcm, textBytes("reply")), upstreamSeenByServer());
    std::optional<datagram> got = other.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, textBytes("reply"));

    std::vector<std::string> outbound =
        linesWhere(client.log(), [](const std::string& l) { return startsWith(l, "[client] WG->Server"); });
    EXPECT_TRUE(linesMatch(outbound, {"[client] WG->Server: 5 -> <5> bytes", "[client] WG->Server: 0 bytes -> 0 sealed chunks",
                                      "[client] WG->Server: 6 -> <6> bytes",
                                      "[client] WG->Server: 0 bytes -> 0 sealed chunks"}));
}

// The port unreachable errors that sends to a missing server provoke are
// never reported: nothing is logged, the inbound task keeps waiting and
// relays again once the server is there.
TEST(ClientRelayWithoutServer, LosesDatagramsSilentlyAndRelaysOnceTheServerAnswers) {
    aead gcm = testCipher();
    relay client;
    peer local;
    std::unique_ptr<peer> later;
    for (int attempt = 0; !later && attempt < 5; attempt++) {
        uint16_t port = peer().addr.port;  // free again once the peer is gone
        client = startRelay("client", toString(loopback(port)));
        for (uint8_t i = 0; i < 3; i++) local.send(payload(1400, i), client.addr);
        ASSERT_TRUE(waitForLine(client, "[client] WG->Server: 1400 bytes -> 2 sealed chunks"));
        later = peerOnPort(port);
    }
    ASSERT_TRUE(later) << "the server's port was taken every time";
    const peer& server = *later;
    local.send(textBytes("hello"), client.addr);
    udpAddr from;
    std::optional<openedChunk> oc;
    do {  // the datagrams sent before the server was there may be queued
        oc = server.receiveOpened(gcm, &from);
        ASSERT_TRUE(oc);
    } while (oc->data != textBytes("hello"));
    server.send(sealSingle(gcm, textBytes("welcome")), from);
    std::optional<datagram> got = local.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, textBytes("welcome"));

    for (const std::string& line : client.log()) {
        EXPECT_FALSE(line.find("error") != std::string::npos || line.find("failed") != std::string::npos) << line;
    }
}

// Linux refuses to send to port 0, which still resolves at start-up: every
// send to such a server fails, and the first failing fragment stops the rest.
class ClientRelaySendFailure : public ::testing::TestWithParam<bool> {};

TEST_P(ClientRelaySendFailure, IsLoggedInEveryModeAndStopsTheDatagram) {
    bool verboseMode = GetParam();
    relay client = startRelay("client", "127.0.0.1:0", verboseMode);
    peer local;
    local.send(payload(1400, 1), client.addr);
    const std::string failed = "[client] Send to server failed: sendto: Invalid argument";
    std::vector<std::string> expected = {startLine("client", "127.0.0.1:0"),
                                         "[client] Ready on " + client.addrText() + " -> server 127.0.0.1:0", failed};
    if (verboseMode) expected.push_back("[client] WG->Server: 1400 bytes -> 2 sealed chunks");
    ASSERT_TRUE(waitForLine(client, expected.back()));
    expected.push_back("[client] Shutting down...");
    EXPECT_TRUE(linesMatch(stopRelay(client), expected));
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientRelaySendFailure, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Verbose" : "Quiet"; });

}  // namespace
}  // namespace quorvane::testing
