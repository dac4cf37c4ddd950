// The server relay under hostile traffic, black-box: the real binary in
// server mode between a UDP echo endpoint (standing in for WireGuard) and a
// legitimate client that keeps a flow going, while one flood after another
// arrives. Each flood is bounded in count and time. After each: the process
// is alive, the legitimate flow's loss during the flood is reported (and
// only loosely bounded: a flood on a loaded machine may crowd out some), the
// flow is served again afterwards, peak memory stayed bounded, nothing
// hostile reached the endpoint, and every log line is one the relay is meant
// to write, refusals word for word. Last, tables filled by sources the
// endpoint does or does not answer, and the newcomers that follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>

#include "support/process.h"
#include "traffic.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

inline constexpr size_t floodSize = 20000;
inline const auto floodTimeLimit = scaled(30s);
// How long the relay may take to serve the legitimate flow again after a
// flood: it first works off what the flood left queued.
inline const auto recoveryLimit = scaled(60s);
inline constexpr size_t peakMemoryMiB = 200;
inline constexpr size_t sessionLimit = 1024;
// What the counters line says about sessions.
inline const std::string sessionCounts =
    R"(sessions created (\d+), swept (\d+), displaced (\d+), ended by read errors (\d+), refused at the limit (\d+), failed (\d+), live (\d+))";

std::string refusalFor(const std::vector<uint8_t>& d) {
    size_t total = d.size();
    if (total < 14) return "packet too short: " + std::to_string(total) + " bytes";
    size_t ctLen = static_cast<size_t>(d[12]) << 8 | d[13];
    if (ctLen < 22 || total != 14 + ctLen) {
        return "invalid packet: ctLen=" + std::to_string(ctLen) + " total=" + std::to_string(total);
    }
    return "decryption failed: cipher: message authentication failed";
}

// A hostile datagram and the refusal the server must log for it.
struct hostile {
    std::vector<uint8_t> bytes;
    std::string refusal;
};

// An authentic datagram around an arbitrary plaintext: what a peer holding
// the key could forge.
std::vector<uint8_t> sealPlain(const std::vector<uint8_t>& plain, std::mt19937& rng) {
    size_t ctLen = plain.size() + tagSize;
    std::vector<uint8_t> d(14 + ctLen);
    for (size_t i = 0; i < nonceSize; i++) d[i] = static_cast<uint8_t>(rng());
    d[12] = static_cast<uint8_t>(ctLen >> 8);
    d[13] = static_cast<uint8_t>(ctLen);
    std::span<const uint8_t, nonceSize> nonce(d.data(), nonceSize);
    if (hostileCipher().seal(nonce, plain, d.data() + 14)) throw std::runtime_error("seal");
    return d;
}

std::vector<hostile> randomDatagrams(std::mt19937& rng) {
    std::vector<hostile> out;
    for (size_t i = 0; i < floodSize; i++) {
        std::vector<uint8_t> d(rng() % 1400);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        // Half carry a consistent length field, so they reach the cipher.
        if (d.size() >= 36 && rng() % 2) {
            d[12] = static_cast<uint8_t>((d.size() - 14) >> 8);
            d[13] = static_cast<uint8_t>(d.size() - 14);
        }
        std::string refusal = refusalFor(d);
        out.push_back({std::move(d), std::move(refusal)});
    }
    return out;
}

// Sealed datagrams cut short, with a bit flipped, a length field changed,
// bytes appended, sealed under another key, or authentic with a declared
// length or fragment info that does not hold.
std::vector<hostile> truncatedAndForged(std::mt19937& rng) {
    std::vector<hostile> out;
    for (size_t i = 0; i < floodSize; i++) {
        std::string payload = tagged("forged") + std::to_string(i) + std::string(rng() % 600, 'f');
        std::vector<uint8_t> d = seal(payload).front();
        hostile h;
        switch (i % 7) {
            case 0:  // truncated
                d.resize(rng() % d.size());
                h.refusal = refusalFor(d);
                break;
            case 1: {  // a bit of the nonce or the ciphertext flipped
                size_t at = rng() % (d.size() - 2);
                if (at >= 12) at += 2;
                d[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                h.refusal = "decryption failed: cipher: message authentication failed";
                break;
            }
            case 2:  // the length field changed
                d[12 + rng() % 2] ^= static_cast<uint8_t>(1u << (rng() % 8));
                h.refusal = refusalFor(d);
                break;
            case 3:  // bytes appended
                d.resize(d.size() + 1 + rng() % 3, 0);
                h.refusal = refusalFor(d);
                break;
            case 4:  // sealed by a stranger
                d = seal(payload, strangerCipher()).front();
                h.refusal = "decryption failed: cipher: message authentication failed";
                break;
            case 5: {  // declares more payload than it carries
                size_t carried = rng() % 200;
                size_t declared = carried + 1 + rng() % 100;
                std::vector<uint8_t> plain{static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared), 0, 0, 0, 1};
                plain.resize(6 + carried, 'x');
                d = sealPlain(plain, rng);
                h.refusal = "declared length " + std::to_string(declared) + " exceeds payload " + std::to_string(carried);
                break;
            }
            case 6: {  // fragment index not below the count
                unsigned total = static_cast<unsigned>(rng() % 4), idx = total + static_cast<unsigned>(rng() % 3);
                std::vector<uint8_t> plain{0, 1, 0, 9, static_cast<uint8_t>(idx), static_cast<uint8_t>(total), 'x'};
                d = sealPlain(plain, rng);
                h.refusal = "invalid fragment info: idx=" + std::to_string(idx) + " total=" + std::to_string(total);
                break;
            }
        }
        h.bytes = std::move(d);
        out.push_back(std::move(h));
    }
    return out;
}

class serverUnderFlood : public ::testing::Test {
protected:
    void SetUp() override {
        // Every flood is judged by the counters line and the relay's memory.
        if (underWine()) GTEST_SKIP() << wineHasNoSIGUSR1 << "; its memory is wine's too";
        ensureDescriptors(4096);
    }

    void TearDown() override {
        flow.reset();
        if (server) {
            server->signal(SIGTERM);
            server->wait(scaled(10s));
        }
    }

    void startServer(bool verboseMode) {
        processOptions opts;
        opts.args = {"-mode", "server", "-listen", "127.0.0.1:0", "-forward", toString(echo.addr())};
        if (verboseMode) opts.args.push_back("-verbose");
        opts.env = {{"QUORVANE_KEY", hostileKey}};
        server = std::make_unique<process>(opts);
        ASSERT_TRUE(server->waitForStderr("[server] Ready on ", scaled(20s))) << server->stderrText();
        std::smatch m;
        std::string err = server->stderrText();
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(Ready on (\S+) -> WireGuard)")));
        serverAddr = parseAddr(m[1]);

        flow = std::make_unique<legitFlow>(serverAddr, true);
        flow->start();
        ASSERT_TRUE(server->waitForStderr("[server] New client: " + toString(flow->local()) + " (total: 1)", scaled(20s)))
            << server->stderrText();
        auto deadline = std::chrono::steady_clock::now() + scaled(20s);
        while (echo.legit() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_GE(echo.legit(), 20u) << "the legitimate flow does not get through before any flood";
        flow->settle();  // the figures of each flood start here
        flow->start();
    }

    // The log lines every run has, whatever the flood.
    bool isBaseLine(const std::string& line) {
        std::string legitAddr = toString(flow->local());
        static const std::regex legitVerbose(R"(\[server\] (\S+): \d+ -> \d+ bytes)");
        std::smatch m;
        if (std::regex_match(line, m, legitVerbose)) return m[1] == legitAddr;
        return line == "[quorvane] mode=server listen=127.0.0.1:0 forward=" + toString(echo.addr()) ||
               line == "[server] Ready on " + toString(serverAddr) + " -> WireGuard " + toString(echo.addr()) ||
               line == "[server] New client: " + legitAddr + " (total: 1)";
    }

    struct sendFigures {
        size_t sent = 0;
        double seconds = 0;
    };
    // Sends datagrams in turn from the given sockets, as fast as the test can,
    // stopping early only at the time limit.
    sendFigures flood(const std::vector<std::vector<uint8_t>>& datagrams, const std::vector<const testSocket*>& from) {
        auto begin = std::chrono::steady_clock::now();
        sendFigures f;
        for (size_t i = 0; i < datagrams.size(); i++) {
            if (from[i % from.size()]->sendTo(datagrams[i], serverAddr)) f.sent++;
            if (i % 256 == 0 && std::chrono::steady_clock::now() - begin > floodTimeLimit) break;
        }
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        return f;
    }

    // The checks after every flood, and the figures for the record.
    void afterFlood(const char* name, const sendFigures& sent) {
        legitFlow::figures during = flow->settle();
        ASSERT_TRUE(alive(server->pid())) << name << ": the relay died\n" << server->stderrText();

        // Served again once the relay has worked off what the flood left
        // behind: short rounds of the flow until one goes through.
        auto floodEnd = std::chrono::steady_clock::now();
        legitFlow::figures after;
        for (;;) {
            flow->start();
            std::this_thread::sleep_for(300ms);
            after = flow->settle(scaled(1s));
            if (after.lost() * 10 <= after.sent || std::chrono::steady_clock::now() - floodEnd > recoveryLimit) break;
        }
        double recovery = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodEnd).count();
        size_t peakKiB = peakRSSKiB(server->pid());

        std::printf("[ figures  ] %s: %zu datagrams sent in %.2f s; legitimate flow lost %zu of %zu during the flood, "
                    "%zu of %zu in the round that went through %.1f s after it; peak RSS %.1f MiB; %zu strays from other processes\n",
                    name, sent.sent, sent.seconds, during.lost(), during.sent, after.lost(), after.sent, recovery,
                    static_cast<double>(peakKiB) / 1024, during.strays + after.strays + echo.strays());
        RecordProperty(std::string(name) + "_sent", static_cast<int>(sent.sent));
        RecordProperty(std::string(name) + "_legit_lost", static_cast<int>(during.lost()));
        RecordProperty(std::string(name) + "_peak_rss_kib", static_cast<int>(peakKiB));

        EXPECT_EQ(sent.sent, floodSize) << "the flood itself could not be sent in time";
        EXPECT_EQ(during.strange, 0u) << "the legitimate client received something that was not its own";
        // Generous: a flood crowds out part of the flow while it lasts, about as
        // much as it loses of itself, but not all of it, and the flow is
        // served again as soon as it is over.
        EXPECT_TRUE(during.sent == 0 || during.lost() < during.sent) << "the flood cut the legitimate flow off entirely";
        EXPECT_LE(after.lost() * 10, after.sent) << "the legitimate flow is not served again after the flood";
        EXPECT_GT(peakKiB, 0u);
        EXPECT_LT(peakKiB, memoryBoundMiB(peakMemoryMiB) * 1024) << "peak RSS";
    }

    // The numbers of one part of the counters line, which the relay writes
    // on SIGUSR1; part is a pattern with a group per number.
    std::vector<uint64_t> counted(const std::string& part) {
        if (!server->waitForStderr("[server] Counters: ", 0ms)) {
            server->signal(SIGUSR1);
            EXPECT_TRUE(server->waitForStderr("[server] Counters: ", scaled(20s))) << "no counters line";
        }
        std::string err = server->stderrText();
        std::smatch m;
        std::vector<uint64_t> numbers;
        if (!std::regex_search(err, m, std::regex(R"(\[server\] Counters: .*)" + part))) {
            ADD_FAILURE() << "no \"" << part << "\" in the counters line:\n" << err.substr(err.find("[server] Counters: "));
            return numbers;
        }
        for (size_t i = 1; i < m.size(); i++) numbers.push_back(std::stoull(m[i]));
        return numbers;
    }

    // n sockets on as many addresses 127.1.x.y, all loopback.
    static std::vector<std::unique_ptr<testSocket>> sourceSockets(size_t n) {
        std::vector<std::unique_ptr<testSocket>> socks;
        for (size_t i = 0; i < n; i++) {
            uint32_t ip = (127u << 24) | (1u << 16) | static_cast<uint32_t>((1 + i / 200) << 8) | static_cast<uint32_t>(1 + i % 200);
            socks.push_back(std::make_unique<testSocket>(udpAddr{ip, 0}));
        }
        return socks;
    }

    // One datagram of kind from every socket (tagged(kind) + "<i>:<i>" from
    // socket i), so that every socket reaches the server: sent in batches
    // that wait for the server's word on each sender (a session or a
    // refusal), sending again what the load lost. Returns how many were sent
    // again.
    size_t greet(const std::vector<std::unique_ptr<testSocket>>& socks, std::string_view kind) {
        auto logged = [&](const std::string& err, size_t i) {
            std::string addr = toString(socks[i]->local());
            return err.find("New client: " + addr + " ") != std::string::npos ||
                   err.find("rejecting " + addr + "\n") != std::string::npos;
        };
        size_t resent = 0;
        constexpr size_t batch = 50;
        for (size_t first = 0; first < socks.size(); first += batch) {
            size_t last = std::min(first + batch, socks.size());
            for (size_t i = first; i < last; i++) {
                socks[i]->sendTo(seal(tagged(kind) + std::to_string(i) + ":" + std::to_string(i)).front(), serverAddr);
            }
            auto deadline = std::chrono::steady_clock::now() + scaled(20s);
            auto lastSend = std::chrono::steady_clock::now();
            for (;;) {
                std::string err = server->stderrText();
                std::vector<size_t> missing;
                for (size_t i = first; i < last; i++) {
                    if (!logged(err, i)) missing.push_back(i);
                }
                auto now = std::chrono::steady_clock::now();
                if (missing.empty() || now >= deadline) break;
                if (now - lastSend > scaled(500ms)) {  // lost, not merely queued
                    for (size_t i : missing) {
                        socks[i]->sendTo(seal(tagged(kind) + std::to_string(i) + ":again").front(), serverAddr);
                        resent++;
                    }
                    lastSend = now;
                }
                std::this_thread::sleep_for(10ms);
            }
        }
        return resent;
    }

    // Waits until every socket has had an answer, sealed by the relay, to
    // what it sent: proof that the endpoint answered its session.
    ::testing::AssertionResult allAnswered(const std::vector<std::unique_ptr<testSocket>>& socks) {
        auto deadline = std::chrono::steady_clock::now() + scaled(20s);
        for (size_t i = 0; i < socks.size(); i++) {
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left <= 0ms) return ::testing::AssertionFailure() << "no answer reached " << toString(socks[i]->local());
                std::optional<std::vector<uint8_t>> d = socks[i]->receive(left);
                if (d && openOne(hostileCipher(), *d).ok()) break;
            }
        }
        return ::testing::AssertionSuccess();
    }

    // A newcomer's payload comes back to it through the relay.
    ::testing::AssertionResult served(const testSocket& sock, const std::string& payload) {
        auto deadline = std::chrono::steady_clock::now() + scaled(20s);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return ::testing::AssertionFailure() << "no answer reached " << toString(sock.local());
            std::optional<std::vector<uint8_t>> d = sock.receive(left);
            if (!d) continue;
            result<openedChunk> oc = openOne(hostileCipher(), *d);
            if (oc.ok() && textOf(oc.value.data) == payload) return ::testing::AssertionSuccess();
        }
    }

    // The New client lines of other clients than the legitimate one, by
    // address, in the order the sessions were created.
    std::vector<std::string> newClients() {
        static const std::regex newClient(R"(\[server\] New client: (\S+) \(total: \d+\))");
        std::vector<std::string> out;
        for (const std::string& line : otherLines()) {
            std::smatch m;
            if (std::regex_match(line, m, newClient)) out.push_back(m[1]);
        }
        return out;
    }

    // The New client lines of the given addresses in turn, after the
    // legitimate client's.
    static std::vector<std::string> newClientLines(const std::vector<std::string>& addrs) {
        std::vector<std::string> lines;
        for (size_t k = 0; k < addrs.size(); k++) {
            lines.push_back("[server] New client: " + addrs[k] + " (total: " + std::to_string(k + 2) + ")");
        }
        return lines;
    }

    // Every line that is not a base line, for the test's own judgement.
    std::vector<std::string> otherLines() {
        std::vector<std::string> out;
        for (const std::string& line : logLines(server->stderrText())) {
            if (!isBaseLine(line)) out.push_back(line);
        }
        return out;
    }

    // A flood of refused datagrams from a few sockets, with the server in
    // verbose mode: every refusal must be logged as "[server] Drop from
    // <sender>: <why>" with the reason of some datagram that sender sent, and
    // nothing else may appear.
    void refusedFlood(const char* name, std::vector<hostile> datagrams) {
        startServer(true);
        if (HasFatalFailure()) return;
        std::vector<std::unique_ptr<testSocket>> socks;
        std::vector<const testSocket*> from;
        for (int i = 0; i < 4; i++) {
            socks.push_back(std::make_unique<testSocket>());
            from.push_back(socks.back().get());
        }
        // What each sender may be refused for, with multiplicity.
        std::map<std::string, std::map<std::string, size_t>> allowed;
        std::vector<std::vector<uint8_t>> bytes;
        for (size_t i = 0; i < datagrams.size(); i++) {
            allowed[toString(from[i % from.size()]->local())][datagrams[i].refusal]++;
            bytes.push_back(std::move(datagrams[i].bytes));
        }

        sendFigures sent = flood(bytes, from);
        afterFlood(name, sent);

        static const std::regex dropLine(R"(\[server\] Drop from (\S+): (.*))");
        // Refusals by the check that made them, as the counters line has them.
        static const char* const kinds[][2] = {{"packet too short", nullptr},
                                               {"invalid packet", nullptr},
                                               {"decryption failed", nullptr},
                                               {"declared length", "invalid fragment info"}};
        std::vector<uint64_t> refusals(5, 0);
        size_t drops = 0;
        for (const std::string& line : otherLines()) {
            std::smatch m;
            if (std::regex_match(line, m, dropLine) && allowed.count(m[1]) && allowed[m[1]][m[2]] > 0) {
                allowed[m[1]][m[2]]--;
                drops++;
                std::string why = m[2];
                for (size_t k = 0; k < 4; k++) {
                    for (const char* prefix : kinds[k]) refusals[k + 1] += prefix && why.rfind(prefix, 0) == 0;
                }
                continue;
            }
            ADD_FAILURE() << name << ": unexpected line: " << line;
        }
        std::printf("[ figures  ] %s: %zu refusal lines for %zu datagrams sent\n", name, drops, sent.sent);
        EXPECT_GT(drops, 0u);
        // Each refusal logged is counted once, by its check, and nothing else
        // is counted as one.
        refusals[0] = drops;
        EXPECT_EQ(counted(R"(refused (\d+) \(too short (\d+), bad length (\d+), authentication (\d+), bad header (\d+)\))"),
                  refusals);
        EXPECT_EQ(echo.foreign(), 0u) << "hostile datagrams reached the endpoint, e.g. " << *echo.foreignSamples().begin();
    }

    echoEndpoint echo;
    std::unique_ptr<process> server;
    udpAddr serverAddr;
    std::unique_ptr<legitFlow> flow;
};

TEST_F(serverUnderFlood, RandomDatagrams) {
    std::mt19937 rng(1);
    refusedFlood("random", randomDatagrams(rng));
}

TEST_F(serverUnderFlood, TruncatedAndForgedSealedDatagrams) {
    std::mt19937 rng(2);
    refusedFlood("truncated-and-forged", truncatedAndForged(rng));
}

// One captured datagram sent again and again, from the address that sent it
// and from others: forwarded once, refused as a replay every other time,
// and the other senders get no session.
TEST_F(serverUnderFlood, ReplaysOfOneCapturedDatagram) {
    startServer(true);
    if (HasFatalFailure()) return;
    testSocket capturer;
    const std::string capturedPayload = tagged("captured");
    std::vector<uint8_t> captured = seal(capturedPayload).front();
    ASSERT_TRUE(capturer.sendTo(captured, serverAddr));
    ASSERT_TRUE(server->waitForStderr("[server] New client: " + toString(capturer.local()) + " (total: 2)", scaled(20s)));

    std::vector<std::unique_ptr<testSocket>> others;
    std::vector<const testSocket*> from{&capturer, &flow->socket()};
    for (int i = 0; i < 3; i++) {
        others.push_back(std::make_unique<testSocket>());
        from.push_back(others.back().get());
    }
    std::set<std::string> senders;
    for (const testSocket* s : from) senders.insert(toString(s->local()));

    sendFigures sent = flood(std::vector<std::vector<uint8_t>>(floodSize, captured), from);
    afterFlood("replay", sent);

    static const std::regex replayLine(R"(\[server\] Replay detected from (\S+))");
    std::string capturerAddr = toString(capturer.local());
    const std::regex forwarded(R"(\[server\] )" + capturerAddr + R"(: \d+ -> )" +
                               std::to_string(capturedPayload.size()) + " bytes");
    size_t replays = 0;
    for (const std::string& line : otherLines()) {
        std::smatch m;
        if (std::regex_match(line, m, replayLine) && senders.count(m[1])) {
            replays++;
        } else if (line != "[server] New client: " + capturerAddr + " (total: 2)" &&
                   !std::regex_match(line, forwarded)) {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    std::printf("[ figures  ] replay: %zu replay lines for %zu datagrams sent\n", replays, sent.sent);
    EXPECT_GT(replays, 0u);
    EXPECT_EQ(counted(R"(replays (\d+),.* sessions created (\d+),)"), (std::vector<uint64_t>{replays, 2}));
    EXPECT_EQ(echo.count(capturedPayload), 1u) << "the captured datagram must be forwarded exactly once";
    EXPECT_EQ(echo.foreign(), 1u);
}

// The tests that fill the table of 1024 sessions: the suite's name marks
// them (tests/CMakeLists.txt), and they run natively only.
class serverWithAFullTable : public serverUnderFlood {};

// Valid datagrams from 1100 source addresses (127.1.x.y, all loopback): the
// first 1023 get sessions beside the legitimate client's, every datagram from
// the rest is refused with the "Max clients reached" line, and nothing of
// theirs reaches the endpoint.
TEST_F(serverWithAFullTable, ValidDatagramsFromMoreThan1024Sources) {
    startServer(false);
    if (HasFatalFailure()) return;
    constexpr size_t sources = 1100;
    std::vector<std::unique_ptr<testSocket>> socks = sourceSockets(sources);
    std::vector<const testSocket*> from;
    std::map<std::string, size_t> indexOf;
    for (size_t i = 0; i < sources; i++) {
        from.push_back(socks[i].get());
        indexOf[toString(socks[i]->local())] = i;
    }
    // After the first round, datagram sources + i of the flood, which belongs
    // to source i % sources.
    std::vector<std::vector<uint8_t>> rest;
    for (size_t i = sources; i < floodSize; i++) {
        rest.push_back(seal(tagged("flood") + std::to_string(i % sources) + ":" + std::to_string(i)).front());
    }

    // Every source must reach the server at least once; the rest follows as
    // fast as the test can send it.
    auto begin = std::chrono::steady_clock::now();
    size_t resent = greet(socks, "flood");
    rest.resize(rest.size() - std::min(resent, rest.size()));
    sendFigures sent = flood(rest, from);
    sent.sent += sources + resent;
    sent.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    afterFlood("many-sources", sent);

    static const std::regex newClient(R"(\[server\] New client: (\S+) \(total: (\d+)\))");
    static const std::regex rejected(R"(\[server\] Max clients reached \(1024\), rejecting (\S+))");
    std::set<size_t> accepted, refused;
    size_t expectTotal = 2, refusals = 0;
    for (const std::string& line : otherLines()) {
        std::smatch m;
        if (std::regex_match(line, m, newClient) && indexOf.count(m[1])) {
            EXPECT_EQ(std::stoul(m[2]), expectTotal) << line;
            expectTotal++;
            accepted.insert(indexOf[m[1]]);
        } else if (std::regex_match(line, m, rejected) && indexOf.count(m[1])) {
            refused.insert(indexOf[m[1]]);
            refusals++;
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    std::printf("[ figures  ] many-sources: %zu sessions for flood sources, %zu sources refused in %zu lines\n",
                accepted.size(), refused.size(), refusals);
    EXPECT_EQ(accepted.size(), sessionLimit - 1);
    EXPECT_FALSE(refused.empty());
    // Every session was answered: none gave way.
    EXPECT_EQ(counted(sessionCounts), (std::vector<uint64_t>{sessionLimit, 0, 0, 0, refusals, 0, sessionLimit}));
    for (size_t i : refused) EXPECT_EQ(accepted.count(i), 0u) << "source " << i << " both accepted and refused";
    // What reached the endpoint came from sources with a session only.
    for (const auto& [payload, n] : echo.seen()) {
        static const std::string prefix = tagged("flood");
        if (payload.rfind(prefix, 0) != 0) continue;
        size_t i = std::stoul(payload.substr(prefix.size()));
        EXPECT_EQ(accepted.count(i), 1u) << "a refused source's datagram was forwarded: " << payload;
    }
}

// Captured datagrams replayed after the replay window open again, and from
// spoofed addresses they can fill the table; WireGuard never answers them,
// while it answers a real client's first datagram, a handshake, at once. A
// newcomer to a full table takes the place of the oldest session that was
// never answered, once that is older than WireGuard's handshake retry, and
// of no other.

// The age at which an unanswered session gives way, and a wait safely past it.
inline constexpr auto handshakeRetry = 5s;
inline constexpr auto pastTheRetry = handshakeRetry + 500ms;

TEST_F(serverWithAFullTable, UnansweredSessionsGiveWayToNewcomersOldestFirst) {
    startServer(false);
    if (HasFatalFailure()) return;
    std::vector<std::unique_ptr<testSocket>> silent = sourceSockets(sessionLimit - 1);
    greet(silent, unansweredKind);
    auto filled = std::chrono::steady_clock::now();
    std::vector<std::string> created = newClients();
    std::set<std::string> silentAddrs;
    for (const auto& sock : silent) silentAddrs.insert(toString(sock->local()));
    ASSERT_EQ(std::set<std::string>(created.begin(), created.end()), silentAddrs) << "not every source has a session";
    ASSERT_EQ(created.size(), sessionLimit - 1);

    std::this_thread::sleep_until(filled + pastTheRetry);
    std::vector<std::string> expected = newClientLines(created);
    testSocket newcomers[2];
    for (size_t k = 0; k < 2; k++) {
        const std::string payload = tagged("newcomer") + std::to_string(k), newcomer = toString(newcomers[k].local());
        ASSERT_TRUE(newcomers[k].sendTo(seal(payload).front(), serverAddr));
        ASSERT_TRUE(served(newcomers[k], payload));
        // Not the legitimate client's session, older still, but answered.
        expected.push_back("[server] Displacing unanswered client " + created[k] + " for " + newcomer);
        expected.push_back("[server] New client: " + newcomer + " (total: 1024)");
        ASSERT_TRUE(server->waitForStderr(expected.back(), scaled(20s)));
    }
    EXPECT_EQ(otherLines(), expected);
    EXPECT_EQ(counted(sessionCounts), (std::vector<uint64_t>{sessionLimit + 2, 0, 2, 0, 0, 0, sessionLimit}));
}

TEST_F(serverWithAFullTable, AnsweredSessionsNeverGiveWay) {
    startServer(false);
    if (HasFatalFailure()) return;
    std::vector<std::unique_ptr<testSocket>> answered = sourceSockets(sessionLimit - 1);
    greet(answered, "answered");
    auto filled = std::chrono::steady_clock::now();
    ASSERT_TRUE(allAnswered(answered));
    std::vector<std::string> created = newClients();
    ASSERT_EQ(created.size(), sessionLimit - 1);

    std::this_thread::sleep_until(filled + pastTheRetry);
    testSocket newcomer;
    ASSERT_TRUE(newcomer.sendTo(seal(tagged("newcomer")).front(), serverAddr));
    const std::string refused = "[server] Max clients reached (1024), rejecting " + toString(newcomer.local());
    ASSERT_TRUE(server->waitForStderr(refused, scaled(20s)));
    std::vector<std::string> expected = newClientLines(created);
    expected.push_back(refused);
    EXPECT_EQ(otherLines(), expected);
    EXPECT_EQ(counted(sessionCounts), (std::vector<uint64_t>{sessionLimit, 0, 0, 0, 1, 0, sessionLimit}));
    EXPECT_EQ(echo.count(tagged("newcomer")), 0u);
}

// The one unanswered session is the newest: a newcomer is refused until it
// is older than the retry, and then takes its place, not that of any of the
// older, answered ones.
TEST_F(serverWithAFullTable, UnansweredSessionGivesWayOnlyOnceOlderThanTheRetry) {
    startServer(false);
    if (HasFatalFailure()) return;
    std::vector<std::unique_ptr<testSocket>> answered = sourceSockets(sessionLimit - 1), silent;
    silent.push_back(std::move(answered.back()));
    answered.pop_back();
    greet(answered, "answered");
    ASSERT_TRUE(allAnswered(answered));
    greet(silent, unansweredKind);
    auto filled = std::chrono::steady_clock::now();
    std::vector<std::string> created = newClients();
    ASSERT_EQ(created.size(), sessionLimit - 1);
    const std::string silentAddr = toString(silent.front()->local());
    ASSERT_EQ(created.back(), silentAddr);

    testSocket newcomer;
    const std::string early = tagged("newcomer") + "early", later = tagged("newcomer") + "later";
    const std::string newcomerAddr = toString(newcomer.local());
    std::vector<std::string> expected = newClientLines(created);
    ASSERT_TRUE(newcomer.sendTo(seal(early).front(), serverAddr));
    expected.push_back("[server] Max clients reached (1024), rejecting " + newcomerAddr);
    ASSERT_TRUE(server->waitForStderr(expected.back(), scaled(20s)));

    std::this_thread::sleep_until(filled + pastTheRetry);
    ASSERT_TRUE(newcomer.sendTo(seal(later).front(), serverAddr));
    ASSERT_TRUE(served(newcomer, later));
    expected.push_back("[server] Displacing unanswered client " + silentAddr + " for " + newcomerAddr);
    expected.push_back("[server] New client: " + newcomerAddr + " (total: 1024)");
    ASSERT_TRUE(server->waitForStderr(expected.back(), scaled(20s)));
    EXPECT_EQ(otherLines(), expected);
    EXPECT_EQ(counted(sessionCounts), (std::vector<uint64_t>{sessionLimit + 1, 0, 1, 0, 1, 0, sessionLimit}));
    EXPECT_EQ(echo.count(early), 0u);
}

}  // namespace
}  // namespace quorvane::testing
