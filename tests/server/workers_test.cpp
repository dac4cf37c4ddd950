// The server's receive workers: one socket per worker on the listening
// address, the system spreading the clients over them. The server still
// behaves as one: every client's answers in order, one table with one limit,
// one replay filter, one counters line. The server inherits this test's
// affinity: under a mask of one core it runs one worker (the tests then
// check one); run unpinned or on 4 cores or more, it runs 4.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/relay_harness.h"
#include "common/net/batch.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// What the server runs: one worker per core of its mask, at most 4; a
// Windows server, under wine, one.
size_t expectedWorkers() {
    if (underWine()) return 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::clamp<size_t>(static_cast<size_t>(CPU_COUNT(&set)), 1, 4);
}

// A server without -verbose (a verbose one keeps one worker) in front of an
// endpoint that sends every datagram back to its sender until stopped.
class ReceiveWorkers : public ::testing::Test {
protected:
    const aead gcm = testCipher();
    peer endpoint;
    relay server = startRelay("server", toString(endpoint.addr), false);
    std::atomic<bool> stop{false};
    std::atomic<size_t> echoed{0};
    std::thread echo;

    void SetUp() override {
        // The whole test's datagrams may wait here at once.
        raiseBuffers(endpoint.sock, 8 * 1024 * 1024);
        echo = std::thread([this] {
            while (!stop) {
                std::optional<datagram> d = endpoint.receive(20ms);
                if (!d) continue;
                endpoint.send(d->data, d->from);
                echoed++;
            }
        });
    }
    void TearDown() override {
        stop = true;
        echo.join();
    }

    // The server's sockets on its listening port. /proc/net/udp lists every
    // socket of the system, read in pieces while other processes open and
    // close theirs, so one reading may miss one: read until two agree.
    // Under wine the sockets belong to the wine server, and the relay's own
    // process holds a descriptor of one only at times: the Windows server
    // has its one worker by design, which is what is taken there.
    size_t listeningSockets() {
        if (underWine()) return expectedWorkers();
        auto reading = [&] {
            size_t n = 0;
            for (const udpAddr& a : udpSocketsOf(server.proc->pid())) n += a.port == server.addr.port;
            return n;
        };
        size_t last = reading();
        for (int tries = 0; tries < 100; tries++) {
            size_t now = reading();
            if (now == last) return now;
            last = now;
        }
        return last;
    }

    // The numbers of one part of a fresh counters line; part has a group
    // per number.
    std::vector<uint64_t> counted(const std::string& part, size_t line) {
        std::string counters = requestCounters(server, line);
        std::smatch m;
        std::vector<uint64_t> numbers;
        if (!std::regex_search(counters, m, std::regex(part))) {
            ADD_FAILURE() << "no \"" << part << "\" in: " << counters;
            return numbers;
        }
        for (size_t i = 1; i < m.size(); i++) numbers.push_back(std::stoull(m[i]));
        return numbers;
    }

    size_t linesStartingWith(const std::string& prefix) {
        size_t n = 0;
        for (const std::string& line : server.log()) n += startsWith(line, prefix);
        return n;
    }
    bool waitForLinesStartingWith(const std::string& prefix, size_t count) {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (linesStartingWith(prefix) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The New client lines' totals must run 1, 2, 3, ... in the log.
    void expectTotalsInOrder(size_t count) {
        static const std::regex newClient(R"(\[server\] New client: \S+ \(total: (\d+)\))");
        size_t expect = 1;
        for (const std::string& line : server.log()) {
            std::smatch m;
            if (!std::regex_match(line, m, newClient)) continue;
            EXPECT_EQ(std::stoul(m[1]), expect) << line;
            expect++;
        }
        EXPECT_EQ(expect - 1, count);
    }
};

// Clients from many source ports, their messages interleaved (a message
// of 1400 bytes in every burst, in two fragments): each gets all its answers,
// in the order it sent, and the counters line adds up every worker's counts.
TEST_F(ReceiveWorkers, ManyClientsEachGetTheirAnswersInOrder) {
    EXPECT_EQ(listeningSockets(), expectedWorkers());
    constexpr size_t clients = 64, rounds = 3;
    const size_t sizes[] = {100, 1400, 100, 100};
    std::vector<std::unique_ptr<peer>> peers;
    for (size_t c = 0; c < clients; c++) peers.push_back(std::make_unique<peer>());
    size_t sealedSent = 0;
    for (size_t r = 0; r < rounds; r++) {
        // Message-major: each of the server's batches holds many sessions.
        for (size_t m = 0; m < std::size(sizes); m++) {
            for (size_t c = 0; c < clients; c++) {
                std::vector<bytes> sealed = sealAll(gcm, payload(sizes[m], static_cast<uint8_t>(c * 7 + r * 4 + m)));
                peers[c]->sendAll(sealed, server.addr);
                sealedSent += sealed.size();
            }
        }
        for (size_t c = 0; c < clients; c++) {
            reassembler answers;
            for (size_t m = 0; m < std::size(sizes); m++) {
                std::optional<bytes> whole = peers[c]->receiveWhole(gcm, answers);
                ASSERT_TRUE(whole) << "client " << c << " round " << r << " answer " << m << " missing";
                EXPECT_EQ(*whole, payload(sizes[m], static_cast<uint8_t>(c * 7 + r * 4 + m)))
                    << "client " << c << " round " << r << " answer " << m;
            }
        }
    }
    expectTotalsInOrder(clients);
    if (underWine()) GTEST_SKIP() << "the counters line: " << wineHasNoSIGUSR1;
    const size_t messages = clients * rounds * std::size(sizes);
    EXPECT_EQ(counted(R"(from clients (\d+) datagrams.* to WireGuard (\d+) datagrams)", 1),
              (std::vector<uint64_t>{sealedSent, messages}));
}

// The same sealed datagram sent again from other source ports, which the
// system spreads over the workers: only the first copy reaches the endpoint.
TEST_F(ReceiveWorkers, AReplayFromAnotherPortIsRefusedOnEveryWorker) {
    // The counters line tells when every copy has been taken.
    if (underWine()) GTEST_SKIP() << wineHasNoSIGUSR1;
    ASSERT_EQ(listeningSockets(), expectedWorkers());
    peer first;
    bytes captured = sealSingle(gcm, textBytes("once"));
    first.send(captured, server.addr);
    reassembler answers;
    std::optional<bytes> answer = first.receiveWhole(gcm, answers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, textBytes("once"));
    // With 4 workers, all 32 on the first one's socket: 1 in 4^32.
    constexpr size_t others = 32;
    std::vector<std::unique_ptr<peer>> replayers;
    for (size_t i = 0; i < others; i++) {
        replayers.push_back(std::make_unique<peer>());
        replayers.back()->send(captured, server.addr);
    }
    // Every copy counted before the figures are read: a worker counts a
    // datagram as received before it finds it a replay, so a line may come
    // between the two counts.
    for (size_t line = 1;; line++) {
        std::vector<uint64_t> n = counted(R"(from clients (\d+) datagrams.* replays (\d+),)", line);
        ASSERT_EQ(n.size(), 2u);
        if ((n[0] < 1 + others || n[1] < others) && line < 200) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        EXPECT_EQ(n, (std::vector<uint64_t>{1 + others, others}));
        EXPECT_EQ(counted(R"(to WireGuard (\d+) datagrams.* sessions created (\d+),)", line + 1),
                  (std::vector<uint64_t>{1, 1}));
        break;
    }
    EXPECT_EQ(echoed, 1u);
    EXPECT_EQ(linesStartingWith("[server] New client: "), 1u);
}

// Whether every thread of a process has stopped (SIGSTOP): a thread that
// has not may still take a datagram.
bool allThreadsStopped(pid_t pid) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (name) state ...: the name may hold spaces and parentheses.
        size_t end = line.rfind(')');
        if (end == std::string::npos || end + 2 >= line.size()) return false;
        char state = line[end + 2];
        if (state != 'T' && state != 't') return false;
    }
    return true;
}

// A UDP socket of this test's own that sets SO_REUSEPORT and binds the
// server's address, as another program of the same user can.
struct joiningSocket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int bindError = 0;

    explicit joiningSocket(const udpAddr& at) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(at.port);
        sa.sin_addr.s_addr = htonl(at.ipv4());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) bindError = errno;
    }
    ~joiningSocket() { ::close(fd); }
    joiningSocket(const joiningSocket&) = delete;
    joiningSocket& operator=(const joiningSocket&) = delete;

    size_t waiting() const {
        size_t n = 0;
        char buffer[2048];
        while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) n++;
        return n;
    }
};

// A socket that joins the server's port once the server runs would take a
// share of the clients where the system picks among all the port's sockets
// (7 to 21 of 64 clients, with 4 workers): here it gets no datagram at
// all, the clients still spread over every worker, and each gets all its
// answers in order. With one worker the port is not shared: the bind fails.
TEST_F(ReceiveWorkers, ASocketJoiningThePortLaterGetsNoClient) {
    const size_t workers = listeningSockets();
    ASSERT_EQ(workers, expectedWorkers());
    joiningSocket later(server.addr);
    if (workers == 1) {
        EXPECT_EQ(later.bindError, EADDRINUSE) << std::strerror(later.bindError);
        return;
    }
    ASSERT_EQ(later.bindError, 0) << std::strerror(later.bindError);
    if (quorvaneEmulator()) {
        GTEST_SKIP() << "under qemu-user, which refuses SO_ATTACH_REUSEPORT_CBPF: the server's sockets "
                        "take no choice of their own there";
    }

    // The server stopped, each client's first datagram waits on the
    // socket it was given: every worker's holds some.
    constexpr size_t clients = 64, rounds = 4;
    std::vector<std::unique_ptr<peer>> peers;
    for (size_t c = 0; c < clients; c++) peers.push_back(std::make_unique<peer>());
    server.proc->signal(SIGSTOP);
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!allThreadsStopped(server.proc->pid()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(allThreadsStopped(server.proc->pid()));
    for (size_t c = 0; c < clients; c++) peers[c]->send(sealSingle(gcm, payload(100, static_cast<uint8_t>(c))), server.addr);
    auto socketsHolding = [&] {
        size_t n = 0;
        for (const udpSocketRow& row : udpSocketRowsOf(server.proc->pid())) {
            n += row.local.port == server.addr.port && row.queued > 0;
        }
        return n;
    };
    // With 4 workers, some worker without a client: 4 in (3/4)^64, 1 in 10^7.
    while (socketsHolding() < workers && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(socketsHolding(), workers);
    server.proc->signal(SIGCONT);

    for (size_t r = 0; r < rounds; r++) {
        if (r > 0) {
            for (size_t c = 0; c < clients; c++) {
                peers[c]->send(sealSingle(gcm, payload(100, static_cast<uint8_t>(c + r * clients))), server.addr);
            }
        }
        for (size_t c = 0; c < clients; c++) {
            reassembler answers;
            std::optional<bytes> whole = peers[c]->receiveWhole(gcm, answers);
            ASSERT_TRUE(whole) << "client " << c << " round " << r << " not answered; the later socket took "
                               << later.waiting();
            EXPECT_EQ(*whole, payload(100, static_cast<uint8_t>(c + r * clients))) << "client " << c << " round " << r;
        }
    }
    EXPECT_EQ(later.waiting(), 0u);
}

// A full table over several workers: 1024 sessions, New client lines with
// totals up to 1024 in order, and every further address refused with the
// one line, whichever worker took it. The endpoint answers every session,
// so none gives way.
class ReceiveWorkersFullTable : public ReceiveWorkers {};

TEST_F(ReceiveWorkersFullTable, TheLimitHoldsAcrossWorkers) {
    constexpr size_t limit = 1024, extra = 32;
    ASSERT_TRUE(enoughDescriptors(2 * (limit + extra) + 64)) << "too few descriptors for a full table";
    EXPECT_EQ(listeningSockets(), expectedWorkers());
    std::vector<std::unique_ptr<peer>> peers;
    for (size_t i = 0; i < limit + extra; i++) peers.push_back(std::make_unique<peer>());
    for (size_t i = 0; i < limit; i++) {
        peers[i]->send(sealSingle(gcm, textBytes("fill")), server.addr);
        // A session per answer: the table fills before the extra ones come.
        ASSERT_TRUE(peers[i]->receive()) << "session " << i << " not answered";
    }
    for (size_t i = limit; i < limit + extra; i++) peers[i]->send(sealSingle(gcm, textBytes("late")), server.addr);
    const std::string refusal = "[server] Max clients reached (1024), rejecting ";
    ASSERT_TRUE(waitForLinesStartingWith(refusal, extra));
    expectTotalsInOrder(limit);
    for (size_t i = limit; i < limit + extra; i++) {
        EXPECT_EQ(countLines(server, refusal + toString(peers[i]->addr)), 1u);
    }
    if (underWine()) GTEST_SKIP() << "the counters line: " << wineHasNoSIGUSR1;
    EXPECT_EQ(counted(R"(sessions created (\d+), swept (\d+), displaced (\d+), ended by read errors (\d+), refused at the limit (\d+), failed (\d+), live (\d+))", 1),
              (std::vector<uint64_t>{limit, 0, 0, 0, extra, 0, limit}));
}

}  // namespace
}  // namespace quorvane::testing
