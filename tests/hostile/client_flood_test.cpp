// The client relay under hostile traffic, black-box: the real binary in
// client mode between a local WireGuard peer (plain datagrams) and a server
// played by the test (sealing with the same key), while datagrams from
// other sources flood the client's server-side socket: valid sealed ones,
// from other ports of the server's own address and from other loopback
// addresses, and random bytes. None of them may reach the local peer; the
// server's answers still do.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <regex>
#include <set>

#include "protection/reassembler.h"
#include "support/process.h"
#include "traffic.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

inline constexpr size_t floodSize = 20000;
inline constexpr size_t peakMemoryMiB = 200;

// Plays the server: opens what the client sends and seals the same payload
// back to where it came from, the client's server-side socket.
class sealedEcho {
public:
    sealedEcho() : thread_([this] { run(); }) {}
    ~sealedEcho() {
        stop_ = true;
        thread_.join();
    }
    const udpAddr& addr() const { return sock_.local(); }
    udpAddr clientSide() {
        std::lock_guard<std::mutex> lock(mu_);
        return clientSide_;
    }

private:
    void run() {
        std::unique_ptr<reassembler> reasm = newReassembler();
        while (!stop_) {
            udpAddr from;
            std::optional<std::vector<uint8_t>> d = sock_.receive(20ms, &from);
            if (!d) continue;
            result<openedChunk> oc = openOne(hostileCipher(), *d);
            if (!oc.ok()) continue;
            assembly whole = reasm->addChunk(std::move(oc.value));
            if (!whole.complete) continue;
            {
                std::lock_guard<std::mutex> lock(mu_);
                clientSide_ = from;
            }
            for (const auto& answer : seal(textOf(whole.data))) sock_.sendTo(answer, from);
        }
    }
    testSocket sock_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    udpAddr clientSide_;  // guarded by mu_
    std::thread thread_;
};

TEST(clientUnderFlood, ForeignSourcesNeverReachTheLocalPeer) {
    sealedEcho server;
    processOptions opts;
    opts.args = {"-mode", "client", "-listen", "127.0.0.1:0", "-forward", toString(server.addr()), "-verbose"};
    opts.env = {{"QUORVANE_KEY", hostileKey}};
    process client(opts);
    ASSERT_TRUE(client.waitForStderr("[client] Ready on ", scaled(20s))) << client.stderrText();
    std::smatch m;
    std::string err = client.stderrText();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(Ready on (\S+) -> server)")));
    udpAddr listen = parseAddr(m[1]);

    legitFlow peer(listen, false);
    peer.start();
    auto deadline = std::chrono::steady_clock::now() + scaled(20s);
    while (server.clientSide().port == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    udpAddr target = server.clientSide();
    ASSERT_NE(target.port, 0) << "the client never reached the server\n" << client.stderrText();
    peer.settle();
    peer.start();

    // Other ports of the server's address, and other loopback addresses.
    std::vector<std::unique_ptr<testSocket>> socks;
    for (int i = 0; i < 3; i++) socks.push_back(std::make_unique<testSocket>());
    for (uint32_t host : {2u, 3u, 200u}) socks.push_back(std::make_unique<testSocket>(udpAddr{(127u << 24) | host, 0}));
    std::set<std::string> floodSources;
    for (const auto& s : socks) floodSources.insert(toString(s->local()));

    std::mt19937 rng(3);
    std::vector<std::vector<uint8_t>> datagrams;
    for (size_t i = 0; i < floodSize; i++) {
        if (i % 2 == 0) {
            datagrams.push_back(seal(tagged("hostile") + std::to_string(i)).front());
        } else {
            std::vector<uint8_t> d(rng() % 1000);
            for (auto& b : d) b = static_cast<uint8_t>(rng());
            datagrams.push_back(std::move(d));
        }
    }
    auto begin = std::chrono::steady_clock::now();
    size_t sent = 0;
    for (size_t i = 0; i < datagrams.size(); i++) {
        if (socks[i % socks.size()]->sendTo(datagrams[i], target)) sent++;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    legitFlow::figures during = peer.settle();
    ASSERT_TRUE(alive(client.pid())) << client.stderrText();
    peer.start();
    std::this_thread::sleep_for(300ms);
    legitFlow::figures after = peer.settle();
    size_t peakKiB = peakRSSKiB(client.pid());
    std::printf("[ figures  ] client: %zu datagrams sent in %.2f s; legitimate flow lost %zu of %zu during the flood, "
                "%zu of %zu after it; peak RSS %.1f MiB\n",
                sent, seconds, during.lost(), during.sent, after.lost(), after.sent, static_cast<double>(peakKiB) / 1024);
    RecordProperty("client_sent", static_cast<int>(sent));
    RecordProperty("client_legit_lost", static_cast<int>(during.lost()));
    RecordProperty("client_peak_rss_kib", static_cast<int>(peakKiB));

    EXPECT_EQ(sent, floodSize);
    EXPECT_EQ(during.strange + after.strange, 0u) << "the local peer received something that the server did not send";
    EXPECT_TRUE(during.sent == 0 || during.lost() < during.sent) << "the flood cut the legitimate flow off entirely";
    EXPECT_LE(after.lost() * 10, after.sent) << "the legitimate flow is not served after the flood";
    // Under wine the process is wine, whose memory is not the relay's.
    if (!underWine()) {
        EXPECT_LT(peakKiB, memoryBoundMiB(peakMemoryMiB) * 1024) << "peak RSS";
    }

    // In verbose mode every foreign datagram is one "unexpected source" line
    // naming its sender, and nothing of the flood goes further.
    std::string peerAddr = toString(peer.local());
    const std::regex dropped(R"(\[client\] Drop packet from unexpected source: (\S+))");
    const std::regex outbound(R"(\[client\] WG->Server: \d+ -> \d+ bytes)");
    const std::regex inbound(R"(\[client\] Server->WG: \d+ -> \d+ bytes to )" + peerAddr);
    size_t drops = 0;
    for (const std::string& line : logLines(client.stderrText())) {
        if (std::regex_match(line, m, dropped) && floodSources.count(m[1])) {
            drops++;
        } else if (!std::regex_match(line, outbound) && !std::regex_match(line, inbound) &&
                   line != "[quorvane] mode=client listen=127.0.0.1:0 forward=" + toString(server.addr()) &&
                   line != "[client] Ready on " + toString(listen) + " -> server " + toString(server.addr())) {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    std::printf("[ figures  ] client: %zu unexpected-source lines for %zu datagrams sent\n", drops, sent);
    EXPECT_GT(drops, 0u);

    // The counters line agrees: each of them counted as from another source,
    // none refused as if the server had sent it.
    if (underWine()) {
        client.signal(SIGTERM);
        EXPECT_EQ(client.wait(scaled(10s)), std::optional<int>(0));
        GTEST_SKIP() << "the counters line: " << wineHasNoSIGUSR1;
    }
    client.signal(SIGUSR1);
    ASSERT_TRUE(client.waitForStderr("[client] Counters: ", scaled(20s))) << "no counters line";
    err = client.stderrText();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(\[client\] Counters: .* from other sources (\d+), truncated \d+, refused (\d+) )")));
    EXPECT_EQ(std::stoull(m[1]), drops);
    EXPECT_EQ(std::stoull(m[2]), 0u);

    client.signal(SIGTERM);
    EXPECT_EQ(client.wait(scaled(10s)), std::optional<int>(0));
}

}  // namespace
}  // namespace quorvane::testing
