// Sessions swept while their endpoint still answers, round after round, with
// new sessions created right after each sweep: were a swept session's
// upstream descriptor released while its return task could still use it,
// the next session would get the same descriptor number and the old task
// would carry the new session's answers to the old client. Every client puts
// its identity in what it sends, so an answer reaching the wrong client shows.
//
// Unit level, with the session table's clock moved by the test: the real
// sweep runs every 60 s with a 300 s timeout.
#include <dirent.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "server/sessions.h"
#include "traffic.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

inline constexpr int rounds = 60;
inline constexpr size_t clientsPerRound = 12;

// What client n sends: its identity, padded so that sealing an answer takes
// the return task a while (it stays one fragment).
std::string requestOf(size_t n) {
    std::string id = tagged("client") + std::to_string(n) + ":";
    return id + std::string(800 - id.size(), '.');
}

// Stands in for WireGuard and keeps answering: every request is answered at
// once and then again and again for a while, so that return tasks are busy
// carrying answers at the moment their sessions are swept.
class busyEndpoint {
public:
    busyEndpoint() : thread_([this] { run(); }) {}
    ~busyEndpoint() {
        stop_ = true;
        thread_.join();
    }
    const udpAddr& addr() const { return sock_.local(); }

private:
    struct request {
        std::vector<uint8_t> payload;
        std::chrono::steady_clock::time_point last;
    };
    void run() {
        std::map<std::pair<uint32_t, uint16_t>, request> recent;
        while (!stop_) {
            udpAddr from;
            while (std::optional<std::vector<uint8_t>> d = sock_.receive(0ms, &from)) {
                sock_.sendTo(*d, from);
                recent[{from.ipv4(), from.port}] = {std::move(*d), std::chrono::steady_clock::now()};
            }
            auto now = std::chrono::steady_clock::now();
            for (auto it = recent.begin(); it != recent.end();) {
                if (now - it->second.last > 100ms) {
                    it = recent.erase(it);
                    continue;
                }
                for (int copy = 0; copy < 3; copy++) sock_.sendTo(it->second.payload, {it->first.first, it->first.second});
                ++it;
            }
            std::this_thread::sleep_for(500us);
        }
    }
    testSocket sock_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The clients: sockets that open every sealed answer and check whose it is.
class clientPool {
public:
    ~clientPool() {
        stop_ = true;
        thread_.join();
    }

    explicit clientPool(udpAddr relay) : relay_(relay), thread_([this] { run(); }) {}

    // A new client; its identity is its number. Clients live on 127.0.0.2,
    // apart from the upstream ports on 127.0.0.1 that the endpoint answers.
    const testSocket& add() {
        std::lock_guard<std::mutex> lock(mu_);
        socks_.push_back(std::make_unique<testSocket>(udpAddr{(127u << 24) | 2u, 0}));
        answers_.push_back(0);
        upstream_.push_back(0);
        early_.emplace_back();
        return *socks_.back();
    }
    // The upstream port of the client's session, known before its first
    // request goes out.
    // Answers that came before it are judged now: the session's return task
    // runs before its creator learns the port, and an answer to a reused port
    // may already have come through it.
    void setUpstream(size_t client, uint16_t port) {
        std::lock_guard<std::mutex> lock(mu_);
        upstream_[client] = port;
        for (size_t owner : early_[client]) judgeLocked(client, owner, "");
        early_[client].clear();
    }
    size_t answers(size_t client) {
        std::lock_guard<std::mutex> lock(mu_);
        return answers_[client];
    }
    // Answers to an earlier client that reached a later one because the
    // later session's upstream socket was given the same port: the endpoint
    // answered that port, and the relay rightly carried it to the port's
    // present owner.
    size_t reusedPortAnswers() {
        std::lock_guard<std::mutex> lock(mu_);
        return reusedPort_;
    }
    size_t strays() {
        std::lock_guard<std::mutex> lock(mu_);
        return strays_;
    }
    size_t misdelivered() {
        std::lock_guard<std::mutex> lock(mu_);
        return misdelivered_;
    }
    std::string firstMisdelivery() {
        std::lock_guard<std::mutex> lock(mu_);
        return firstMisdelivery_;
    }

private:
    // Client i received the answer to owner's request.
    void judgeLocked(size_t i, size_t owner, const std::string& what) {
        if (owner < upstream_.size() && upstream_[owner] == upstream_[i]) {
            reusedPort_++;
        } else if (misdelivered_++ == 0) {
            firstMisdelivery_ = "client " + std::to_string(i) + " received the answer to client " +
                                (owner < upstream_.size() ? std::to_string(owner) : "?") + " " + what;
        }
    }

    void run() {
        while (!stop_) {
            std::vector<pollfd> fds;
            {
                std::lock_guard<std::mutex> lock(mu_);
                for (const auto& s : socks_) fds.push_back({s->descriptor(), POLLIN, 0});
            }
            if (fds.empty() || ::poll(fds.data(), fds.size(), 10) <= 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            for (size_t i = 0; i < fds.size(); i++) {
                if (!(fds[i].revents & POLLIN)) continue;
                std::optional<std::vector<uint8_t>> d;
                udpAddr from;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    d = socks_[i]->receive(0ms, &from);
                }
                if (!d || !(from == relay_)) continue;  // only the relay's answers count
                result<openedChunk> oc = openOne(hostileCipher(), *d);
                std::lock_guard<std::mutex> lock(mu_);
                std::string got = oc.ok() ? textOf(oc.value.data) : "";
                static const std::string prefix = tagged("client");
                size_t owner = oc.ok() && got.rfind(prefix, 0) == 0 ? std::stoul(got.substr(prefix.size())) : SIZE_MAX;
                if (oc.ok() && !ours(got)) {
                    strays_++;  // another process's endpoint answered a port now ours
                } else if (owner == i) {
                    answers_[i]++;
                } else if (owner < upstream_.size() && upstream_[i] == 0) {
                    early_[i].push_back(owner);  // judged when the port is known
                } else {
                    judgeLocked(i, owner, oc.ok() ? "\"" + got.substr(0, 12) + "...\"" : oc.err.message());
                }
            }
        }
    }
    udpAddr relay_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::unique_ptr<testSocket>> socks_;  // guarded by mu_
    std::vector<size_t> answers_;                     // guarded by mu_
    std::vector<uint16_t> upstream_;                  // guarded by mu_
    std::vector<std::vector<size_t>> early_;          // guarded by mu_; owners of answers before the port was known
    size_t reusedPort_ = 0, strays_ = 0;              // guarded by mu_
    size_t misdelivered_ = 0;                         // guarded by mu_
    std::string firstMisdelivery_;                    // guarded by mu_
    std::thread thread_;
};

size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) n++;
        ::closedir(d);
    }
    return n;
}

TEST(DescriptorSafety, SweptSessionsNeverCarryAnswersToAnotherClient) {
    busyEndpoint endpoint;
    sessionTable table;
    result<udpSocket> listener = udpSocket::bind({loopbackIPv4, 0});
    ASSERT_TRUE(listener.ok()) << listener.err.message();
    result<udpAddr> relay = listener.value.localAddr();
    ASSERT_TRUE(relay.ok());
    clientPool clients(relay.value);
    table.listener = listener.value;
    table.gcm = hostileCipher();
    table.forward = endpoint.addr();
    std::atomic<int64_t> elapsed{0};  // seconds on the table's clock
    monoTime start = monoNow();
    table.now = [&elapsed, start] { return start + std::chrono::seconds(elapsed.load()); };
    // The return loops' own descriptors (a poller each) are the relay's, not a session's.
    ASSERT_FALSE(startReturnLoops(table));

    size_t before = openDescriptors();
    size_t next = 0;
    for (int round = 0; round < rounds; round++) {
        size_t first = next;
        for (size_t k = 0; k < clientsPerRound; k++, next++) {
            const testSocket& client = clients.add();
            std::shared_ptr<serverClient> session = lookupOrCreateClient(table, client.local());
            ASSERT_TRUE(session) << "round " << round;
            result<udpAddr> upstream = session->wgConn.localAddr();
            ASSERT_TRUE(upstream.ok());
            clients.setUpstream(next, upstream.value.port);
            // What the receive loop does with a restored datagram.
            ASSERT_FALSE(session->wgConn.sendTo(bytesOf(requestOf(next)), endpoint.addr()));
        }
        // Every new client hears from its own session before the sweep.
        auto deadline = std::chrono::steady_clock::now() + scaled(20s);
        for (size_t c = first; c < next; c++) {
            while (clients.answers(c) == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_GT(clients.answers(c), 0u) << "client " << c << " got no answer; " << clients.misdelivered()
                                              << " answers went to the wrong client, first: " << clients.firstMisdelivery();
        }
        ASSERT_EQ(clients.misdelivered(), 0u) << "round " << round << ": " << clients.firstMisdelivery();
        // Idle past the timeout: the sweep takes all of them, while the
        // endpoint goes on answering; the next round binds at once.
        elapsed += std::chrono::duration_cast<std::chrono::seconds>(clientTimeout).count() + 1;
        sweepStaleClients(table);
        {
            std::shared_lock<std::shared_mutex> lock(table.mu);
            ASSERT_TRUE(table.clients.empty()) << "round " << round;
        }
    }
    // Answers still in flight to the swept sessions' ports.
    std::this_thread::sleep_for(500ms);

    EXPECT_EQ(clients.misdelivered(), 0u) << clients.firstMisdelivery();
    std::printf("[ figures  ] %zu sessions swept in %d rounds; %zu answers carried to a later owner of a reused port, "
                "%zu from other processes\n",
                next, rounds, clients.reusedPortAnswers(), clients.strays());
    // And the descriptors of swept sessions are released once their return
    // tasks have ended: what is open now is the test's own client sockets.
    size_t clientSockets = rounds * clientsPerRound;
    auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    while (openDescriptors() > before + clientSockets && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(openDescriptors(), before + clientSockets) << "descriptors of swept sessions were not released";
    table.listener.close();
}

}  // namespace
}  // namespace quorvane::testing
