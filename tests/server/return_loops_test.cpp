// The return loops at unit level: real upstream sockets handed to the loops
// directly, a real listening socket, real clients; an endpoint that the test
// plays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "client/relay_harness.h"
#include "common/text/log.h"
#include "protection/chunking.h"
#include "protection/random.h"
#include "server/return_loops.h"
#include "support/loopback.h"
#include "support/receive_faults.h"

namespace quorvane::testing {
namespace {

class ReturnLoops : public ::testing::Test {
protected:
    aead gcm = testCipher();
    peer listener;
    peer endpoint;
    std::shared_ptr<returnCounts> counts = std::make_shared<returnCounts>();
    std::unique_ptr<returnLoops> loops;

    void start(size_t count) {
        result<std::unique_ptr<returnLoops>> started = returnLoops::start(count, listener.sock, gcm, counts);
        ASSERT_TRUE(started.ok()) << started.err.message();
        loops = std::move(started.value);
    }

    // A session's return path to client, with an upstream socket of its
    // own, connected to the endpoint as a session's is.
    returnPath pathTo(const udpAddr& client) {
        udpSocket wgConn = bindLoopback();
        if (error err = wgConn.connect(endpoint.addr)) ADD_FAILURE() << err.message();
        return returnPath{wgConn, client, toString(client), std::make_shared<std::atomic<bool>>(false),
                          std::make_shared<answerSource>(), std::make_shared<std::atomic<bool>>(false)};
    }

    void watch(const returnPath& path) {
        error err = loops->watch(path);
        ASSERT_FALSE(err) << err.message();
    }

    // Waits until cond holds; a guard against hanging, not a measure.
    template <class F>
    static bool eventually(F cond) {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

// An answer of 1400 bytes, two sealed fragments, that says whose it is.
bytes answerFor(size_t session, size_t round) {
    bytes a(1400);
    for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<uint8_t>(session * 31 + round * 7 + i);
    return a;
}

// Nothing has arrived at p (a send on loopback has arrived when it returns).
bool nothingArrived(const peer& p) { return !p.receive(std::chrono::milliseconds(0)); }

// What a descriptor number refers to, read from /proc rather than through
// the descriptor, so that watching it does not keep it alive.
std::string descriptorTarget(int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Many sessions on one loop, their answers sent interleaved so that wake-ups
// carry several sessions' answers: every client gets its own answers, in
// order, fragments in order, under message IDs of its own session's counter
// (1, 2, 3... for each), all from the listening socket.
TEST_F(ReturnLoops, ManySessionsOnOneLoopKeepTheirOrderAndTheirOwnMessageIDs) {
    start(1);
    constexpr size_t sessions = 64, rounds = 5;
    std::vector<std::unique_ptr<peer>> clients;
    std::vector<returnPath> paths;
    for (size_t k = 0; k < sessions; k++) {
        clients.push_back(std::make_unique<peer>());
        paths.push_back(pathTo(clients[k]->addr));
        watch(paths[k]);
    }
    for (size_t r = 0; r < rounds; r++) {
        for (size_t k = 0; k < sessions; k++) endpoint.send(answerFor(k, r), localOf(paths[k].wgConn));
    }
    for (size_t k = 0; k < sessions; k++) {
        SCOPED_TRACE("session " + std::to_string(k));
        for (size_t r = 0; r < rounds; r++) {
            bytes whole = answerFor(k, r);
            for (uint8_t frag = 0; frag < 2; frag++) {
                udpAddr from;
                std::optional<openedChunk> oc = clients[k]->receiveOpened(gcm, &from);
                ASSERT_TRUE(oc) << "round " << r << " fragment " << int{frag};
                EXPECT_EQ(from, listener.addr);
                EXPECT_EQ(oc->msgID, r + 1) << "round " << r;
                EXPECT_EQ(oc->fragIdx, frag);
                EXPECT_EQ(oc->totalFrags, 2);
                size_t begin = frag == 0 ? 0 : maxChunkPayload;
                EXPECT_EQ(oc->data, bytes(whole.begin() + static_cast<long>(begin),
                                          frag == 0 ? whole.begin() + maxChunkPayload : whole.end()));
            }
        }
        EXPECT_TRUE(paths[k].answered->load());
    }
    EXPECT_TRUE(eventually([&] { return valueOf(counts->toClients.datagrams) == sessions * rounds * 2; }));
    EXPECT_EQ(valueOf(counts->fromWireGuard.datagrams), sessions * rounds);
    EXPECT_EQ(valueOf(counts->fromWireGuard.bytes), sessions * rounds * 1400);
    EXPECT_EQ(valueOf(counts->sendFailures), 0u);
}

// A new session goes to the loop with the fewest; a closed one leaves its
// loop, which takes the next new one.
TEST_F(ReturnLoops, SessionsAreSpreadOverTheLoops) {
    start(4);
    std::vector<returnPath> paths;
    for (size_t k = 0; k < 12; k++) {
        paths.push_back(pathTo(loopback(static_cast<uint16_t>(1000 + k))));
        watch(paths.back());
    }
    EXPECT_EQ(loops->load(), (std::vector<size_t>{3, 3, 3, 3}));
    paths[0].wgConn.close();  // on the first loop
    ASSERT_TRUE(eventually([&] { return loops->load()[0] == 2; }));
    paths.push_back(pathTo(loopback(2000)));
    watch(paths.back());
    EXPECT_EQ(loops->load(), (std::vector<size_t>{3, 3, 3, 3}));
}

// A session whose upstream socket is closed while answers wait in it (here
// closed before the loop ever saw it, so that they surely wait): the loop
// sends none of them, stops watching the socket and lets go of it, so the
// descriptor is released. The next socket bound gets the same number; a
// session with it is served as any new one, from message ID 1, and nothing
// of the old one reaches either client.
TEST_F(ReturnLoops, ASessionClosedWithAnswersWaitingLeavesItsLoopAndItsDescriptorServesTheNext) {
    start(1);
    peer oldClient, newClient, witness;
    returnPath witnessPath = pathTo(witness.addr);
    watch(witnessPath);
    int fd = -1;
    std::string before;
    {
        returnPath closed = pathTo(oldClient.addr);
        for (size_t r = 0; r < 3; r++) endpoint.send(answerFor(1, r), localOf(closed.wgConn));
        fd = closed.wgConn.descriptor();
        before = descriptorTarget(fd);
        closed.wgConn.close();
        watch(closed);
    }
    // The closed socket was ready before the witness's answer came: the loop
    // took it in the same wake-up or an earlier one, whose sends are all out.
    endpoint.send(textBytes("after"), localOf(witnessPath.wgConn));
    std::optional<openedChunk> oc = witness.receiveOpened(gcm);
    ASSERT_TRUE(oc);
    EXPECT_EQ(oc->data, textBytes("after"));
    EXPECT_TRUE(nothingArrived(oldClient)) << "an answer of the closed session was sent";
    ASSERT_TRUE(eventually([&] { return descriptorTarget(fd) != before; })) << "the loop still holds the socket";
    EXPECT_EQ(loops->load(), (std::vector<size_t>{1}));

    // The system gives the lowest free number; another thread of the
    // process (a sanitizer's) may have let a lower one go meanwhile, which
    // a spare socket takes, kept open until the end.
    std::vector<udpSocket> spares;
    returnPath next = pathTo(newClient.addr);
    for (int i = 0; i < 16 && next.wgConn.descriptor() != fd; i++) {
        spares.push_back(next.wgConn);
        next = pathTo(newClient.addr);
    }
    ASSERT_EQ(next.wgConn.descriptor(), fd) << "the system did not give the number out again";
    watch(next);
    for (size_t r = 0; r < 3; r++) endpoint.send(answerFor(2, r), localOf(next.wgConn));
    for (size_t r = 0; r < 3; r++) {
        for (uint8_t frag = 0; frag < 2; frag++) {
            std::optional<openedChunk> got = newClient.receiveOpened(gcm);
            ASSERT_TRUE(got) << "round " << r;
            EXPECT_EQ(got->msgID, r + 1);
            EXPECT_EQ(got->fragIdx, frag);
        }
    }
    EXPECT_TRUE(nothingArrived(oldClient));
    EXPECT_EQ(valueOf(counts->fromWireGuard.datagrams), 4u);  // the witness's and the new session's
}

// Sessions closed while their loop may be in the middle of taking their
// answers: whatever the timing, every one leaves its loop and releases its
// descriptor, and the loop goes on serving the others.
TEST_F(ReturnLoops, SessionsClosedWhileTheirAnswersArriveAllLeaveTheirLoop) {
    start(2);
    peer client, witness;
    returnPath witnessPath = pathTo(witness.addr);
    watch(witnessPath);
    std::vector<std::pair<int, std::string>> descriptors;
    for (size_t k = 0; k < 50; k++) {
        returnPath p = pathTo(client.addr);
        watch(p);
        for (size_t r = 0; r < 4; r++) endpoint.send(answerFor(k, r), localOf(p.wgConn));
        descriptors.emplace_back(p.wgConn.descriptor(), descriptorTarget(p.wgConn.descriptor()));
        p.wgConn.close();
    }
    ASSERT_TRUE(eventually([&] {
        std::vector<size_t> n = loops->load();
        return n[0] + n[1] == 1;
    }));
    for (const auto& [fd, target] : descriptors) {
        EXPECT_TRUE(eventually([&, fd = fd, target = target] { return descriptorTarget(fd) != target; }))
            << "descriptor " << fd << " still held";
    }
    endpoint.send(textBytes("still served"), localOf(witnessPath.wgConn));
    std::optional<openedChunk> oc = witness.receiveOpened(gcm);
    ASSERT_TRUE(oc);
    EXPECT_EQ(oc->data, textBytes("still served"));
}

// A receive that fails a few times and then works again: each failure is
// counted, the first logged, and the session's answers come through once
// its receive works again; the other sessions of the loop are served all
// the while.
TEST_F(ReturnLoops, AFailedReceiveIsCountedLoggedOnceAndTakenAgain) {
    start(1);
    peer failing, other;
    returnPath failingPath = pathTo(failing.addr), otherPath = pathTo(other.addr);
    watch(failingPath);
    watch(otherPath);
    constexpr int failures = 3;
    static_assert(failures <= static_cast<int>(upstreamReadRetries));
    ::testing::internal::CaptureStderr();
    {
        failingReceives fault(failingPath.wgConn, failures, ENOMEM);
        endpoint.send(textBytes("after the failures"), localOf(failingPath.wgConn));
        endpoint.send(textBytes("meanwhile"), localOf(otherPath.wgConn));
        std::optional<openedChunk> oc = other.receiveOpened(gcm);
        ASSERT_TRUE(oc);
        EXPECT_EQ(oc->data, textBytes("meanwhile"));
        oc = failing.receiveOpened(gcm);
        ASSERT_TRUE(oc);
        EXPECT_EQ(oc->data, textBytes("after the failures"));
        EXPECT_EQ(fault.failed.load(), failures);
    }
    // Once it works again, the next failure begins a new count, and is not
    // logged again.
    {
        failingReceives fault(failingPath.wgConn, failures, ENOMEM);
        endpoint.send(textBytes("again"), localOf(failingPath.wgConn));
        std::optional<openedChunk> oc = failing.receiveOpened(gcm);
        ASSERT_TRUE(oc);
        EXPECT_EQ(oc->data, textBytes("again"));
    }
    std::vector<std::string> lines = logLines(::testing::internal::GetCapturedStderr());
    EXPECT_TRUE(linesMatch(lines, {"[server] Read error from WG for " + toString(failing.addr) +
                                   ": recvmmsg: Cannot allocate memory"}));
    EXPECT_EQ(valueOf(counts->readErrors), 2u * failures);
    EXPECT_FALSE(failingPath.readFailed->load());
    EXPECT_EQ(loops->load(), (std::vector<size_t>{2}));
}

// A receive that keeps failing: after upstreamReadRetries retries the loop
// gives the session up, marks its return path failed for the session table
// and lets go of its socket, with the one line; the loop's other sessions
// are served as before.
TEST_F(ReturnLoops, AReceiveThatKeepsFailingEndsTheReturnPath) {
    start(1);
    peer failing, other;
    returnPath failingPath = pathTo(failing.addr), otherPath = pathTo(other.addr);
    watch(failingPath);
    watch(otherPath);
    ::testing::internal::CaptureStderr();
    failingReceives fault(failingPath.wgConn, -1, EBADF);
    endpoint.send(textBytes("never taken"), localOf(failingPath.wgConn));
    bool ended = eventually([&] { return failingPath.readFailed->load(); });
    std::vector<std::string> lines = logLines(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(ended) << "the failing session was never given up";
    EXPECT_TRUE(eventually([&] { return loops->load() == std::vector<size_t>{1}; }));
    EXPECT_EQ(fault.failed.load(), static_cast<int>(upstreamReadRetries) + 1);
    EXPECT_EQ(valueOf(counts->readErrors), upstreamReadRetries + 1);
    EXPECT_TRUE(linesMatch(lines, {"[server] Read error from WG for " + toString(failing.addr) +
                                   ": recvmmsg: Bad file descriptor"}));
    EXPECT_TRUE(nothingArrived(failing));

    endpoint.send(textBytes("still served"), localOf(otherPath.wgConn));
    std::optional<openedChunk> oc = other.receiveOpened(gcm);
    ASSERT_TRUE(oc);
    EXPECT_EQ(oc->data, textBytes("still served"));
}

// An ICMP error reported to the connected upstream socket (the endpoint's
// port had nothing on it, as while WireGuard restarts) is no failure: no
// line, no count, and the session is served as before.
TEST_F(ReturnLoops, AReportedICMPErrorIsNoFailure) {
    start(1);
    peer client;
    returnPath path = pathTo(client.addr);
    watch(path);
    ::testing::internal::CaptureStderr();
    {
        failingReceives fault(path.wgConn, 3, ECONNREFUSED);
        endpoint.send(textBytes("answer"), localOf(path.wgConn));
        std::optional<openedChunk> oc = client.receiveOpened(gcm);
        ASSERT_TRUE(oc);
        EXPECT_EQ(oc->data, textBytes("answer"));
    }
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(valueOf(counts->readErrors), 0u);
    EXPECT_FALSE(path.readFailed->load());
}

// A random source that fails: every answer that cannot be sealed is
// counted and dropped, the first logged once (not once per answer); once
// the source works again, answers are sealed again.
TEST_F(ReturnLoops, AnswersThatCannotBeSealedAreCountedAndTheFirstLogged) {
    struct failingSource {
        randomSource saved = replaceRandomSource(
            [](std::span<uint8_t>) { return error::failure("getrandom: Operation not permitted"); });
        ~failingSource() { replaceRandomSource(saved); }
    };
    peer client;
    std::vector<std::string> lines;
    {
        failingSource failing;
        start(1);  // a new thread: its pool is empty
        returnPath path = pathTo(client.addr);
        watch(path);
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 3; i++) endpoint.send(payload(1400, static_cast<uint8_t>(i)), localOf(path.wgConn));
        bool counted = eventually([&] { return valueOf(counts->sealFailures) == 3; });
        lines = logLines(::testing::internal::GetCapturedStderr());
        ASSERT_TRUE(counted) << valueOf(counts->sealFailures) << " seal failures";
        EXPECT_TRUE(nothingArrived(client));
        EXPECT_EQ(valueOf(counts->fromWireGuard.datagrams), 3u);
        EXPECT_EQ(valueOf(counts->toClients.datagrams), 0u);
        EXPECT_TRUE(linesMatch(lines, {"[server] Seal error: padding length generation failed: getrandom: Operation "
                                       "not permitted (further seal errors are only counted)"}));
        // The source works again.
        replaceRandomSource(failing.saved);
        endpoint.send(textBytes("sealed"), localOf(path.wgConn));
        std::optional<openedChunk> oc = client.receiveOpened(gcm);
        ASSERT_TRUE(oc);
        EXPECT_EQ(oc->data, textBytes("sealed"));
    }
    EXPECT_EQ(valueOf(counts->sealFailures), 3u);
}

}  // namespace
}  // namespace quorvane::testing
