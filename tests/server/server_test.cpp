// Server mode, black-box: the test plays the clients and the WireGuard
// endpoint around the real binary.
#include <gtest/gtest.h>

#include <map>

#include "client/relay_harness.h"
#include "common/net/batch.h"

namespace quorvane::testing {
namespace {

class ServerRelay : public ::testing::Test {
protected:
    aead gcm = testCipher();
    peer endpoint;  // stands in for WireGuard
    relay server = startRelay("server", toString(endpoint.addr));

    // What reaches the endpoint next, and from which upstream socket.
    datagram atEndpoint() {
        std::optional<datagram> d = endpoint.receive();
        if (!d) throw std::runtime_error("nothing reached the endpoint");
        return *d;
    }

    std::string newClient(const peer& p, int total) {
        return "[server] New client: " + toString(p.addr) + " (total: " + std::to_string(total) + ")";
    }

    // The receive loop's lines after start-up; the return tasks' lines
    // ("[server] WG->...") are left out.
    std::vector<std::string> receiveLoopLines() {
        std::vector<std::string> lines = linesWhere(server.log(), [](const std::string& l) {
            return !startsWith(l, "[server] WG->") && !startsWith(l, "[quorvane]") && !startsWith(l, "[server] Ready");
        });
        return lines;
    }
};

struct badDatagram {
    const char* name;
    bytes (*make)(const aead& gcm);
    const char* reason;
};
void PrintTo(const badDatagram& c, std::ostream* os) { *os << c.name; }

bytes shortDatagram(const aead&) { return textBytes("hello"); }
bytes otherKey(const aead&) {
    const uint8_t key[keySize] = {1};
    return sealSingle(newGCM(key).value, textBytes("hello"));
}
bytes trailingByte(const aead& gcm) {
    bytes b = sealSingle(gcm, {});
    b.push_back(0);
    return b;
}

class ServerRelayDrops : public ServerRelay, public ::testing::WithParamInterface<badDatagram> {};

// A datagram that does not open creates no session: the sender's first good
// datagram is the one that creates it.
TEST_P(ServerRelayDrops, DatagramsThatDoNotOpenWithoutASession) {
    peer client;
    bytes bad = GetParam().make(gcm);
    client.send(bad, server.addr);
    std::string reason = GetParam().reason;
    if (reason == "ctLen") {
        size_t n = bad.size();
        reason = "invalid packet: ctLen=" + std::to_string(n - 15) + " total=" + std::to_string(n);
    }
    const std::string dropped = "[server] Drop from " + toString(client.addr) + ": " + reason;
    ASSERT_TRUE(waitForLine(server, dropped));
    client.send(sealSingle(gcm, textBytes("good")), server.addr);
    EXPECT_EQ(atEndpoint().data, textBytes("good"));
    ASSERT_TRUE(waitForLine(server, "[server] " + toString(client.addr) + ": <4> -> 4 bytes"));
    EXPECT_TRUE(linesMatch(receiveLoopLines(),
                           {dropped, newClient(client, 1), "[server] " + toString(client.addr) + ": <4> -> 4 bytes"}));
}

INSTANTIATE_TEST_SUITE_P(
    Refused, ServerRelayDrops,
    ::testing::Values(badDatagram{"TooShort", shortDatagram, "packet too short: 5 bytes"},
                      badDatagram{"OtherKey", otherKey, "decryption failed: cipher: message authentication failed"},
                      badDatagram{"TrailingByte", trailingByte, "ctLen"}),
    [](const ::testing::TestParamInfo<badDatagram>& p) { return std::string(p.param.name); });

// Replays are refused before the session lookup: the copy from a second
// address neither reaches the endpoint nor makes a session.
TEST_F(ServerRelay, ForwardsTheSameSealedDatagramOnceFromAnyAddress) {
    peer first, second;
    const bytes x = sealSingle(gcm, textBytes("x"));
    first.send(x, server.addr);
    EXPECT_EQ(atEndpoint().data, textBytes("x"));
    first.send(x, server.addr);
    second.send(x, server.addr);
    ASSERT_TRUE(waitForLine(server, "[server] Replay detected from " + toString(second.addr)));
    second.send(sealSingle(gcm, textBytes("y")), server.addr);
    EXPECT_EQ(atEndpoint().data, textBytes("y"));
    ASSERT_TRUE(waitForLine(server, "[server] " + toString(second.addr) + ": <1> -> 1 bytes"));

    EXPECT_TRUE(linesMatch(receiveLoopLines(), {
                                                   newClient(first, 1),
                                                   "[server] " + toString(first.addr) + ": <1> -> 1 bytes",
                                                   "[server] Replay detected from " + toString(first.addr),
                                                   "[server] Replay detected from " + toString(second.addr),
                                                   newClient(second, 2),
                                                   "[server] " + toString(second.addr) + ": <1> -> 1 bytes",
                                               }));
}

TEST_F(ServerRelay, GivesEachSourcePortItsOwnSessionAndUpstreamPort) {
    peer first, second;
    first.send(sealSingle(gcm, textBytes("from first")), server.addr);
    datagram one = atEndpoint();
    second.send(sealSingle(gcm, textBytes("from second")), server.addr);
    datagram two = atEndpoint();
    ASSERT_EQ(one.data, textBytes("from first"));
    ASSERT_EQ(two.data, textBytes("from second"));
    EXPECT_EQ(one.from.ipv4(), loopbackIPv4);
    EXPECT_EQ(two.from.ipv4(), loopbackIPv4);
    EXPECT_NE(one.from.port, two.from.port);

    // Each upstream socket answers its own client, from the listening address.
    endpoint.send(textBytes("to second"), two.from);
    endpoint.send(textBytes("to first"), one.from);
    for (auto [p, text] : {std::pair{&first, "to first"}, std::pair{&second, "to second"}}) {
        udpAddr from;
        std::optional<openedChunk> oc = p->receiveOpened(gcm, &from);
        ASSERT_TRUE(oc);
        EXPECT_EQ(oc->data, textBytes(text));
        EXPECT_EQ(from, server.addr);
    }
    EXPECT_TRUE(waitForLine(server, newClient(first, 1)));
    EXPECT_TRUE(waitForLine(server, newClient(second, 2)));
}

// Each address has its own reassembler: halves from two addresses never join.
TEST_F(ServerRelay, NeverJoinsFragmentsFromTwoAddresses) {
    peer first, second;
    std::vector<bytes> halves = sealAll(gcm, payload(1400, 1));
    first.send(halves[0], server.addr);
    second.send(halves[1], server.addr);
    first.send(sealSingle(gcm, textBytes("after")), server.addr);
    EXPECT_EQ(atEndpoint().data, textBytes("after"));
    ASSERT_TRUE(waitForLine(server, "[server] " + toString(first.addr) + ": <5> -> 5 bytes"));
    EXPECT_TRUE(linesMatch(receiveLoopLines(), {
                                                   newClient(first, 1),
                                                   "[server] " + toString(first.addr) + ": buffered chunk 1/2",
                                                   newClient(second, 2),
                                                   "[server] " + toString(second.addr) + ": buffered chunk 2/2",
                                                   "[server] " + toString(first.addr) + ": <5> -> 5 bytes",
                                               }));
}

// Datagrams of several sessions interleaved, the fragments of their
// messages too, as a busy server's receive batches hold them: each message
// is restored whole and reaches the endpoint from its own session's
// upstream socket, each session's in the order sent. Without -verbose,
// whose lines send what is queued before each of them.
TEST(ServerRelayBatches, InterleavedSessionsKeepEachSessionsMessagesWholeAndInOrder) {
    aead gcm = testCipher();
    peer endpoint;
    // The answers come in a burst once the server runs again.
    raiseBuffers(endpoint.sock, busySocketBuffer);
    relay server = startRelay("server", toString(endpoint.addr), false);
    auto atEndpoint = [&endpoint] {
        std::optional<datagram> d = endpoint.receive();
        if (!d) throw std::runtime_error("nothing reached the endpoint");
        return *d;
    };
    constexpr int clients = 3, rounds = 20;
    peer peers[clients];
    std::map<uint16_t, int> upstreamOf;  // upstream port -> client
    for (int k = 0; k < clients; k++) {
        peers[k].send(sealSingle(gcm, textBytes("hello")), server.addr);
        upstreamOf[atEndpoint().from.port] = k;
    }
    ASSERT_EQ(upstreamOf.size(), static_cast<size_t>(clients));
    auto message = [](int k, int n) {
        bytes b = payload(1000, static_cast<uint8_t>(k * rounds + n));  // two fragments
        b[0] = static_cast<uint8_t>(k);
        b[1] = static_cast<uint8_t>(n);
        return b;
    };
    // Stopped, the server finds them all waiting at once: its batches hold
    // every client's datagrams interleaved.
    ASSERT_TRUE(stopProcess(server.proc->pid()));
    for (int n = 0; n < rounds; n++) {
        std::vector<bytes> halves[clients];
        for (int k = 0; k < clients; k++) halves[k] = sealAll(gcm, message(k, n));
        for (size_t f = 0; f < 2; f++) {
            for (int k = 0; k < clients; k++) peers[k].send(halves[k][f], server.addr);
        }
    }
    resumeProcess(server.proc->pid());
    int next[clients] = {};
    for (int i = 0; i < clients * rounds; i++) {
        datagram d = atEndpoint();
        ASSERT_EQ(upstreamOf.count(d.from.port), 1u) << toString(d.from);
        int k = upstreamOf[d.from.port];
        ASSERT_LT(next[k], rounds);
        ASSERT_EQ(d.data, message(k, next[k])) << "client " << k << " message " << next[k];
        next[k]++;
    }
}

// An empty answer seals to nothing: nothing reaches the client and nothing
// is logged; the next answer is the first thing the client gets.
TEST_F(ServerRelay, SendsNothingForAnEmptyAnswer) {
    peer client;
    client.send(sealSingle(gcm, textBytes("hello")), server.addr);
    datagram hello = atEndpoint();
    endpoint.send({}, hello.from);
    const bytes marker = payload(1400, 7);
    endpoint.send(marker, hello.from);

    std::unique_ptr<reassembler> reasm = newReassembler();
    std::optional<openedChunk> first = client.receiveOpened(gcm);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->totalFrags, 2);
    EXPECT_EQ(first->fragIdx, 0);
    reasm->addChunk(std::move(*first));
    std::optional<bytes> whole = client.receiveWhole(gcm, *reasm);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, marker);

    const std::string c = toString(client.addr);
    ASSERT_TRUE(waitForLine(server, "[server] WG->" + c + ": 1400 bytes -> 2 sealed chunks"));
    EXPECT_TRUE(linesMatch(linesWhere(server.log(), [](const std::string& l) { return startsWith(l, "[server] WG->"); }),
                           {"[server] WG->" + c + ": 1400 bytes -> 2 sealed chunks"}));
}

// The port unreachable errors that forwards to a missing endpoint provoke
// are never reported: nothing is logged, and the session's return task keeps
// waiting and carries answers once the endpoint is there.
// Each session numbers its answers on its own: a client sees its answers'
// IDs one after another however many other sessions were answered in
// between, so the late last fragment of one answer, overtaken by the first
// of the next, is never taken for a stale message's.
TEST_F(ServerRelay, EachSessionNumbersItsAnswersOnItsOwn) {
    peer a, b;
    a.send(sealSingle(gcm, textBytes("a")), server.addr);
    const udpAddr upstreamA = atEndpoint().from;
    b.send(sealSingle(gcm, textBytes("b")), server.addr);
    const udpAddr upstreamB = atEndpoint().from;
    const bytes answer = payload(1400, 3);  // two fragments

    auto answerA = [&] {
        endpoint.send(answer, upstreamA);
        std::vector<openedChunk> fragments;
        for (int i = 0; i < 2; i++) {
            std::optional<openedChunk> oc = a.receiveOpened(gcm);
            if (!oc) throw std::runtime_error("no answer reached client a");
            fragments.push_back(std::move(*oc));
        }
        return fragments;
    };
    std::vector<openedChunk> first = answerA();
    // More answers to b than the distance at which a group counts as stale.
    constexpr size_t others = staleIDDistance + 100;
    for (size_t i = 0; i < others; i++) endpoint.send(answer, upstreamB);
    ASSERT_TRUE(waitForLine(server, "[server] WG->" + toString(b.addr) + ": 1400 bytes -> 2 sealed chunks", others));
    std::vector<openedChunk> second = answerA();

    EXPECT_EQ(first[0].msgID, 1);
    EXPECT_EQ(second[0].msgID, 2);
    reassembler atA;
    EXPECT_FALSE(atA.addChunk(first[0]).complete);
    EXPECT_FALSE(atA.addChunk(second[0]).complete);
    assembly one = atA.addChunk(first[1]), two = atA.addChunk(second[1]);
    ASSERT_TRUE(one.complete);
    ASSERT_TRUE(two.complete);
    EXPECT_EQ(one.data, answer);
    EXPECT_EQ(two.data, answer);
}

TEST(ServerRelayWithoutEndpoint, LosesDatagramsSilentlyAndAnswersOnceTheEndpointIsThere) {
    aead gcm = testCipher();
    relay server;
    peer client;
    std::unique_ptr<peer> later;
    for (int attempt = 0; !later && attempt < 5; attempt++) {
        uint16_t port = peer().addr.port;  // free again once the peer is gone
        server = startRelay("server", toString(loopback(port)));
        // Each forward but the first meets the error the one before it
        // brought back (the upstream socket is connected).
        for (uint8_t i = 0; i < 3; i++) client.send(sealSingle(gcm, payload(64, i)), server.addr);
        ASSERT_TRUE(waitForLine(server, "[server] " + toString(client.addr) + ": <64> -> 64 bytes", 3));
        later = peerOnPort(port);
    }
    ASSERT_TRUE(later) << "the endpoint's port was taken every time";
    const peer& endpoint = *later;
    client.send(sealSingle(gcm, textBytes("hello")), server.addr);
    std::optional<datagram> got;
    do {  // the datagrams sent before the endpoint was there may be queued
        got = endpoint.receive();
        ASSERT_TRUE(got);
    } while (got->data != textBytes("hello"));
    endpoint.send(textBytes("welcome"), got->from);
    std::optional<openedChunk> oc = client.receiveOpened(gcm);
    ASSERT_TRUE(oc);
    EXPECT_EQ(oc->data, textBytes("welcome"));

    for (const std::string& line : server.log()) {
        EXPECT_FALSE(line.find("error") != std::string::npos || line.find("failed") != std::string::npos) << line;
    }
}

// 1024 clients need more than 1024 descriptors, a common default soft limit
// (systemd's, for one): the server started under it still takes them all,
// and refuses the next address with its line, every time it sends. (The
// suite's name marks a test that fills the table: see tests/CMakeLists.txt.)
TEST(ServerRelayFullTable, TakesAThousandAndTwentyFourClientsUnderADefaultDescriptorLimit) {
    const rlim_t clients = 1024, commonLimit = 1024;
    if (!enoughDescriptors(clients + 256)) GTEST_SKIP() << "too few file descriptors for the test's clients";
    rlimit mine{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
    aead gcm = testCipher();
    peer endpoint;
    rlimit lowered = mine;
    lowered.rlim_cur = commonLimit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    relay server = startRelay("server", toString(endpoint.addr), false);  // inherits the lowered limit
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);

    std::vector<std::unique_ptr<peer>> clientPeers;
    for (rlim_t i = 0; i <= clients; i++) clientPeers.push_back(std::make_unique<peer>());
    // One at a time, so that none is lost in a full receive buffer. Each is
    // answered, as WireGuard answers a real client, so that no session may
    // give way to the next address however long filling the table takes.
    for (rlim_t i = 0; i < clients; i++) {
        clientPeers[i]->send(sealSingle(gcm, textBytes("hi")), server.addr);
        std::optional<datagram> d = endpoint.receive();
        ASSERT_TRUE(d) << "client " << i + 1 << ":\n" << server.log().back();
        endpoint.send(textBytes("welcome"), d->from);
    }
    const peer& extra = *clientPeers.back();
    const std::string refused = "[server] Max clients reached (1024), rejecting " + toString(extra.addr);
    extra.send(sealSingle(gcm, textBytes("hi")), server.addr);
    extra.send(sealSingle(gcm, textBytes("hi")), server.addr);
    ASSERT_TRUE(waitForLine(server, refused, 2));
    std::vector<std::string> log = stopRelay(server);
    ASSERT_EQ(log.size(), 2 + clients + 2 + 1);
    EXPECT_EQ(log[log.size() - 4], "[server] New client: " + toString(clientPeers[clients - 1]->addr) + " (total: 1024)");
    EXPECT_EQ(log[log.size() - 3], refused);
    EXPECT_EQ(log[log.size() - 2], refused);
}

// Port 0, which still resolves at start-up, is no endpoint: an upstream
// socket cannot be connected to it (Linux refuses to send there). Every
// datagram's session fails, logged in every mode, and none is made.
class ServerRelayForwardFailure : public ::testing::TestWithParam<bool> {};

TEST_P(ServerRelayForwardFailure, IsLoggedInEveryMode) {
    bool verboseMode = GetParam();
    relay server = startRelay("server", "127.0.0.1:0", verboseMode);
    peer client;
    aead gcm = testCipher();
    client.send(sealSingle(gcm, payload(64, 1)), server.addr);
    client.send(sealSingle(gcm, payload(64, 2)), server.addr);
    const std::string c = toString(client.addr);
    const std::string failed = "[server] Failed to create WG socket for " + c + ": connect: Invalid argument";
    std::vector<std::string> expected = {
        startLine("server", "127.0.0.1:0"), "[server] Ready on " + server.addrText() + " -> WireGuard 127.0.0.1:0",
        failed, failed};
    ASSERT_TRUE(waitForLine(server, failed, 2));
    expected.push_back("[server] Shutting down...");
    EXPECT_TRUE(linesMatch(stopRelay(server), expected));
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerRelayForwardFailure, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Verbose" : "Quiet"; });

}  // namespace
}  // namespace quorvane::testing
