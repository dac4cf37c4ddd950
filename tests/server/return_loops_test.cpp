// The return loops at unit level: real upstream sockets handed to the loops
// directly, a real listening socket, real clients; an endpoint that the test
// plays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "client/relay_harness.h"
#include "protection/chunking.h"
#include "server/return_loops.h"
#include "support/loopback.h"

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

    // A session's return path to client, with an upstream socket of its own.
    static returnPath pathTo(const udpAddr& client) {
        return returnPath{bindLoopback(), client, toString(client), std::make_shared<std::atomic<bool>>(false),
                          std::make_shared<answerSource>()};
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

}  // namespace
}  // namespace quorvane::testing
