// The server's counters line, black-box: known datagrams in, SIGUSR1, the
// exact line out. The relay runs verbose, and each step waits for the line
// that follows its datagrams: everything counted before a line is in any
// report asked for after it, so the counts are exact without timing.
#include <gtest/gtest.h>

#include "client/relay_harness.h"

namespace quorvane::testing {
namespace {

std::string serverCounters(const std::vector<uint64_t>& n) {
    return withNumbers(
        "[server] Counters: from clients # datagrams # bytes, truncated #, refused # (too short #, bad length #, "
        "authentication #, bad header #), replays #, fragments buffered #, messages completed #, incomplete "
        "dropped # (expired #, pushed out #, far behind #, too large #, mismatched #, over budget #, session "
        "ended #), to WireGuard # datagrams # bytes, send failures #; from WireGuard # datagrams # bytes, read "
        "errors #, seal failures #, to clients # datagrams # bytes, send failures #; sessions created #, swept #, "
        "displaced #, ended by read errors #, refused at the limit #, failed #, live #",
        n);
}

// What a client sends, and the line the relay has logged `times` times in
// verbose mode once it has handled them.
struct sent {
    std::vector<bytes> datagrams;
    std::string line;
    size_t times = 1;
};

TEST(ServerCounters, CountEveryDatagramByWhatBecameOfIt) {
    if (underWine()) GTEST_SKIP() << wineHasNoSIGUSR1;
    const aead gcm = testCipher();
    peer endpoint, a, b;
    relay server = startRelay("server", toString(endpoint.addr));
    const std::string as = toString(a.addr), bs = toString(b.addr);
    const std::string dropA = "[server] Drop from " + as + ": ";

    const bytes hello = sealSingle(gcm, textBytes("hello"));
    bytes truncated = sealSingle(gcm, textBytes("truncated"));
    truncated.pop_back();
    bytes flipped = sealSingle(gcm, textBytes("flipped"));
    flipped[sealedHeaderSize + 3] ^= 0x10;
    // Authentic, but declaring 50 payload bytes where there are 10, and
    // fragment 3 of 2.
    bytes declared = {0, 50, 0, 0, 0, 1};
    declared.resize(declared.size() + 10, 'x');
    const bytes overDeclared = sealPlaintext(gcm, declared, 1);
    const bytes badFragment = sealPlaintext(gcm, {0, 1, 0, 9, 2, 2, 'x'}, 2);
    const bytes random = payload(100, 9);  // its length field does not fit
    const std::vector<bytes> whole1400 = sealAll(gcm, payload(1400, 3));
    const std::string authFailed = "decryption failed: cipher: message authentication failed";

    const std::vector<std::pair<const peer*, sent>> steps = {
        {&a, {{hello}, "[server] " + as + ": <5> -> 5 bytes"}},
        {&a, {whole1400, "[server] " + as + ": <500> -> 1400 bytes"}},
        {&a, {{textBytes("short")}, dropA + "packet too short: 5 bytes"}},
        {&a, {{truncated}, dropA + "invalid packet: ctLen=" + std::to_string(truncated.size() - 13) +
                               " total=" + std::to_string(truncated.size())}},
        {&a, {{random}, dropA + "invalid packet: ctLen=32156 total=100"}},
        {&a, {{sealSingle(otherCipher(), textBytes("stranger"))}, dropA + authFailed}},
        {&a, {{flipped}, dropA + authFailed, 2}},
        {&a, {{overDeclared}, dropA + "declared length 50 exceeds payload 10"}},
        {&a, {{badFragment}, dropA + "invalid fragment info: idx=2 total=2"}},
        {&a, {{hello}, "[server] Replay detected from " + as}},
        // A fragment that disagrees on the count drops its message; a
        // message far ahead drops one far behind, and stays incomplete.
        {&a, {{sealOne(gcm, 40000, 0, 2, payload(900, 4)).value, sealOne(gcm, 40000, 1, 3, payload(10, 5)).value},
              "[server] " + as + ": buffered chunk 2/3"}},
        {&a, {{sealOne(gcm, 100, 0, 2, payload(900, 6)).value, sealOne(gcm, 2000, 0, 2, payload(900, 7)).value},
              "[server] " + as + ": buffered chunk 1/2", 4}},
        {&b, {{sealSingle(gcm, textBytes("from b"))}, "[server] " + bs + ": <6> -> 6 bytes"}},
        {&b, {{sealSingle(otherCipher(), textBytes("b stranger"))}, "[server] Drop from " + bs + ": " + authFailed}},
        {&b, {{hello}, "[server] Replay detected from " + bs}},
    };
    uint64_t fromClients = 0, fromClientsBytes = 0;
    for (const auto& [from, step] : steps) {
        from->sendAll(step.datagrams, server.addr);
        fromClients += step.datagrams.size();
        fromClientsBytes += sizeOf(step.datagrams);
        ASSERT_TRUE(waitForLine(server, step.line, step.times)) << step.line;
    }

    // What reached the endpoint, and the answers to a's session.
    std::vector<bytes> atEndpoint;
    udpAddr upstreamOfA;
    for (int i = 0; i < 3; i++) {
        std::optional<datagram> d = endpoint.receive();
        ASSERT_TRUE(d);
        if (i == 0) upstreamOfA = d->from;
        atEndpoint.push_back(d->data);
    }
    EXPECT_EQ(atEndpoint, (std::vector<bytes>{textBytes("hello"), payload(1400, 3), textBytes("from b")}));
    endpoint.send(textBytes("welcome"), upstreamOfA);
    endpoint.send(payload(1400, 8), upstreamOfA);
    std::vector<bytes> atA;
    for (int i = 0; i < 3; i++) {
        std::optional<datagram> d = a.receive();
        ASSERT_TRUE(d);
        atA.push_back(d->data);
    }
    ASSERT_TRUE(waitForLine(server, "[server] WG->" + as + ": 1400 bytes -> 2 sealed chunks"));

    std::vector<std::string> before = server.log();
    const std::string expected = serverCounters({
        fromClients, fromClientsBytes, 0, 8, 1, 2, 3, 2, 2,  // refused: short, truncated and random, keys, headers
        4, 1, 2, 0, 0, 1, 0, 1, 0, 0,                     // fragments buffered, completed, dropped
        3, 1411, 0,                                       // to WireGuard
        2, 1407, 0, 0, 3, sizeOf(atA), 0,                 // the return direction
        2, 0, 0, 0, 0, 0, 2,                              // sessions
    });
    EXPECT_EQ(requestCounters(server), expected);

    // The line is the only one SIGUSR1 adds, and the relay goes on.
    std::vector<std::string> after = server.log();
    before.push_back(expected);
    EXPECT_EQ(after, before);
    a.send(sealSingle(gcm, textBytes("still")), server.addr);
    std::optional<datagram> still = endpoint.receive();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->data, textBytes("still"));
    // The relay logs a datagram after it forwards it: wait for the line, or
    // it may come after the shutdown line.
    ASSERT_TRUE(waitForLine(server, "[server] " + as + ": <5> -> 5 bytes", 2));
    std::vector<std::string> log = stopRelay(server, SIGTERM);
    EXPECT_EQ(log.back(), "[server] Shutting down...");
}

// Without traffic and without -verbose: each SIGUSR1 writes the line, and
// nothing else; SIGTERM still ends the relay as always.
TEST(ServerCounters, EachRequestWritesOneLineAndNothingElse) {
    if (underWine()) GTEST_SKIP() << wineHasNoSIGUSR1;
    peer endpoint;
    relay server = startRelay("server", toString(endpoint.addr), false);
    const std::string zeros = serverCounters(std::vector<uint64_t>(36, 0));
    EXPECT_EQ(requestCounters(server, 1), zeros);
    EXPECT_EQ(requestCounters(server, 2), zeros);
    const std::string e = toString(endpoint.addr);
    EXPECT_TRUE(linesMatch(stopRelay(server, SIGTERM), {startLine("server", e),
                                                        "[server] Ready on " + server.addrText() + " -> WireGuard " + e,
                                                        zeros, zeros, "[server] Shutting down..."}));
}

// A random source the system refuses (getrandom under a sandbox's system
// call filter): every answer from WireGuard fails to seal and is counted;
// without -verbose only the first is logged. Opening needs no randomness:
// the clients' datagrams still reach WireGuard.
TEST(ServerCounters, AnswersThatCannotBeSealedAreCountedAndTheFirstLogged) {
    if (underWine()) GTEST_SKIP() << wineHasNoSIGUSR1;
    if (quorvaneEmulator()) GTEST_SKIP() << "the filter would refuse the emulator's own randomness too";
    const aead gcm = testCipher();
    peer endpoint, client;
    relay server = startRelay("server", toString(endpoint.addr), false, "127.0.0.1:0", true);
    client.send(sealSingle(gcm, textBytes("hello")), server.addr);
    std::optional<datagram> hello = endpoint.receive();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->data, textBytes("hello"));
    constexpr uint64_t answers = 3;
    for (uint8_t i = 0; i < answers; i++) endpoint.send(payload(1400, i), hello->from);
    const std::string sealError = "[server] Seal error: padding length generation failed: getrandom: Operation not "
                                  "permitted (further seal errors are only counted)";
    ASSERT_TRUE(waitForLine(server, sealError));
    // The loop counts an answer after it took it: ask until all are in.
    const std::regex figures(R"(from WireGuard (\d+) datagrams \d+ bytes, read errors 0, seal failures (\d+), to clients (\d+) datagrams)");
    std::smatch m;
    std::string line;
    for (size_t count = 1; count < 200; count++) {
        line = requestCounters(server, count);
        ASSERT_TRUE(std::regex_search(line, m, figures)) << line;
        if (m[2].str() == std::to_string(answers)) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(m[1].str() + " " + m[2].str() + " " + m[3].str(), "3 3 0") << line;
    EXPECT_EQ(countLines(server, sealError), 1u);
    EXPECT_FALSE(client.receive(0ms));
}

}  // namespace
}  // namespace quorvane::testing
