// The client's counters line, black-box: known datagrams in from the local
// peer, the server and a stranger, SIGUSR1, the exact line out. The relay
// runs verbose, and each step waits for the line that follows its
// datagrams: everything counted before a line is in any report asked for
// after it, so the counts are exact without timing.
#include <gtest/gtest.h>

#include "client/relay_harness.h"

namespace quorvane::testing {
namespace {

const std::string emDash = "\xe2\x80\x94";  // U+2014 in UTF-8

std::string clientCounters(const std::vector<uint64_t>& n) {
    return withNumbers(
        "[client] Counters: from the local peer # datagrams # bytes, seal failures #, to the server # datagrams # bytes, "
        "send failures #; from the server # datagrams # bytes, from other sources #, truncated #, refused # "
        "(too short #, bad length #, authentication #, bad header #), replays #, fragments buffered #, messages "
        "completed #, incomplete dropped # (expired #, pushed out #, far behind #, too large #, mismatched #, "
        "over budget #), to the local peer # datagrams # bytes, no local peer yet #, send failures #",
        n);
}

TEST(ClientCounters, CountEveryDatagramByWhatBecameOfIt) {
    if (underWine()) GTEST_SKIP() << wineHasNoSIGUSR1;
    const aead gcm = testCipher();
    peer server, local, stranger;
    relay client = startRelay("client", toString(server.addr));
    const udpAddr upstream = loopback(client.upstreamSocket().port);

    // The server and the stranger send to the client's upstream socket.
    uint64_t fromServer = 0, fromServerBytes = 0;
    auto serverSends = [&](const std::vector<bytes>& datagrams, const std::string& line, size_t times = 1) {
        server.sendAll(datagrams, upstream);
        fromServer += datagrams.size();
        fromServerBytes += sizeOf(datagrams);
        ASSERT_TRUE(waitForLine(client, line, times)) << line;
    };

    const bytes early = sealSingle(gcm, textBytes("early"));
    serverSends({early}, "[client] Dropping server packet (5 bytes) " + emDash + " no WG client yet");

    // The local peer's datagrams, as the server gets them.
    std::vector<bytes> atServer;
    for (const bytes& d : {textBytes("hello"), payload(1400, 1)}) {
        local.send(d, client.addr);
        for (size_t i = 0; i < chunkCount(d.size()); i++) {
            std::optional<datagram> got = server.receive();
            ASSERT_TRUE(got);
            atServer.push_back(got->data);
        }
    }
    ASSERT_TRUE(waitForLine(client, "[client] WG->Server: 1400 bytes -> 2 sealed chunks"));

    stranger.send(sealSingle(gcm, textBytes("forged")), upstream);
    ASSERT_TRUE(waitForLine(client, "[client] Drop packet from unexpected source: " + toString(stranger.addr)));

    bytes truncated = sealSingle(gcm, textBytes("truncated"));
    truncated.pop_back();
    const std::string drop = "[client] Drop from server: ";
    serverSends({textBytes("short")}, drop + "packet too short: 5 bytes");
    serverSends({truncated}, drop + "invalid packet: ctLen=" + std::to_string(truncated.size() - 13) +
                                 " total=" + std::to_string(truncated.size()));
    serverSends({sealSingle(otherCipher(), textBytes("stranger"))},
                drop + "decryption failed: cipher: message authentication failed");
    serverSends({sealPlaintext(gcm, {0, 1, 0, 0, 0, 0, 'x'}, 1)}, drop + "invalid fragment info: idx=0 total=0");
    serverSends({early}, "[client] Replay detected from server");

    const std::string toLocal = " to " + toString(local.addr);
    serverSends({sealSingle(gcm, textBytes("fresh"))}, "[client] Server->WG: <5> -> 5 bytes" + toLocal);
    serverSends(sealAll(gcm, payload(1400, 2)), "[client] Server->WG: <500> -> 1400 bytes" + toLocal);
    for (const bytes& want : {textBytes("fresh"), payload(1400, 2)}) {
        std::optional<datagram> got = local.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, want);
    }

    std::vector<std::string> before = client.log();
    const std::string expected = clientCounters({
        2, 1405, 0, 3, sizeOf(atServer), 0,              // the local peer's datagrams to the server
        fromServer, fromServerBytes, 1, 0, 4, 1, 1, 1, 1,  // refused: short, truncated, key, header
        1, 1, 1, 0, 0, 0, 0, 0, 0, 0,                    // a replay, the fragments
        2, 1405, 1, 0,                                   // to the local peer
    });
    EXPECT_EQ(requestCounters(client), expected);

    // The line is the only one SIGUSR1 adds, and the relay goes on.
    before.push_back(expected);
    EXPECT_EQ(client.log(), before);
    local.send(textBytes("still"), client.addr);
    std::optional<openedChunk> still = server.receiveOpened(gcm);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->data, textBytes("still"));
    // The relay logs a datagram after it sends it: wait for the line, or it
    // may come after the shutdown line.
    ASSERT_TRUE(waitForLine(client, "[client] WG->Server: 5 -> <5> bytes", 2));
    std::vector<std::string> log = stopRelay(client, SIGTERM);
    EXPECT_EQ(log.back(), "[client] Shutting down...");
}

// Without traffic and without -verbose: each SIGUSR1 writes the line, and
// nothing else; SIGTERM still ends the relay as always.
TEST(ClientCounters, EachRequestWritesOneLineAndNothingElse) {
    if (underWine()) GTEST_SKIP() << wineHasNoSIGUSR1;
    peer server;
    relay client = startRelay("client", toString(server.addr), false);
    const std::string zeros = clientCounters(std::vector<uint64_t>(29, 0));
    EXPECT_EQ(requestCounters(client, 1), zeros);
    EXPECT_EQ(requestCounters(client, 2), zeros);
    const std::string s = toString(server.addr);
    EXPECT_TRUE(linesMatch(stopRelay(client, SIGTERM),
                           {startLine("client", s), "[client] Ready on " + client.addrText() + " -> server " + s, zeros,
                            zeros, "[client] Shutting down..."}));
}

// A random source the system refuses (getrandom under a sandbox's system
// call filter): every datagram from the local peer fails to seal, is
// dropped with its line and counted, and nothing reaches the server.
TEST(ClientCounters, DatagramsThatCannotBeSealedAreCounted) {
    if (underWine()) GTEST_SKIP() << wineHasNoSIGUSR1;
    if (quorvaneEmulator()) GTEST_SKIP() << "the filter would refuse the emulator's own randomness too";
    peer server, local;
    relay client = startRelay("client", toString(server.addr), false, "127.0.0.1:0", true);
    const std::string sealError =
        "[client] Seal error: padding length generation failed: getrandom: Operation not permitted";
    for (uint8_t i = 0; i < 3; i++) local.send(payload(100, i), client.addr);
    ASSERT_TRUE(waitForLine(client, sealError, 3));
    std::string line = requestCounters(client);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(from the local peer (\d+) datagrams \d+ bytes, seal failures (\d+), to the server (\d+) datagrams)")))
        << line;
    EXPECT_EQ(m[1].str() + " " + m[2].str() + " " + m[3].str(), "3 3 0") << line;
    EXPECT_FALSE(server.receive(0ms));
}

}  // namespace
}  // namespace quorvane::testing
