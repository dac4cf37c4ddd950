// The session table at unit level: a real listening socket and real upstream
// sockets, a clock the test moves by hand, the sweep run by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "client/relay_harness.h"
#include "common/log.h"
#include "server/sessions.h"

namespace quorvane::testing {
namespace {

class Sessions : public ::testing::Test {
protected:
    const monoTime start = monoTime{} + std::chrono::hours(1);
    monoTime clock = start;
    aead gcm = testCipher();
    peer listener;
    sessionTable table;

    Sessions() {
        table.listener = listener.sock;
        table.gcm = gcm;
        table.now = [this] { return clock; };
    }
    ~Sessions() override { closeAllSessions(table); }

    void at(std::chrono::nanoseconds sinceStart) { clock = start + sinceStart; }

    std::shared_ptr<serverClient> lookup(uint16_t port) { return lookupOrCreateClient(table, loopback(port)); }

    template <class F>
    std::vector<std::string> loggedBy(F body) {
        ::testing::internal::CaptureStderr();
        body();
        return logLines(::testing::internal::GetCapturedStderr());
    }

    std::vector<std::string> sweep() {
        return loggedBy([&] { sweepStaleClients(table); });
    }
};

std::string newClient(uint16_t port, int total) {
    return "[server] New client: 127.0.0.1:" + std::to_string(port) + " (total: " + std::to_string(total) + ")";
}

std::string removed(uint16_t port) { return "[server] Removing stale client: 127.0.0.1:" + std::to_string(port); }

TEST_F(Sessions, FullTableRefusesNewAddressesUntilTheSweepFreesSlots) {
    if (!enoughDescriptors(maxClients + 64)) GTEST_SKIP() << "too few file descriptors for a full table";
    const uint16_t first = 10000, refused = 20000;

    std::vector<std::string> created = loggedBy([&] {
        for (uint16_t i = 0; i < maxClients; i++) ASSERT_TRUE(lookup(static_cast<uint16_t>(first + i)));
    });
    ASSERT_EQ(created.size(), maxClients);
    EXPECT_EQ(created.front(), newClient(first, 1));
    EXPECT_EQ(created.back(), newClient(static_cast<uint16_t>(first + maxClients - 1), 1024));

    // Every attempt of a new address is refused and logged; known ones are
    // still served.
    EXPECT_TRUE(linesMatch(loggedBy([&] {
                               EXPECT_FALSE(lookup(refused));
                               EXPECT_FALSE(lookup(refused));
                               EXPECT_TRUE(lookup(first));
                           }),
                           {"[server] Max clients reached (1024), rejecting 127.0.0.1:20000",
                            "[server] Max clients reached (1024), rejecting 127.0.0.1:20000"}));

    at(200s);
    lookup(static_cast<uint16_t>(first + 1));
    at(301s);
    std::vector<std::string> sweptLines = sweep();
    std::set<std::string> expectedRemovals;
    for (uint16_t i = 0; i < maxClients; i++) {
        if (i != 1) expectedRemovals.insert(removed(static_cast<uint16_t>(first + i)));
    }
    EXPECT_EQ(sweptLines.size(), maxClients - 1);  // in no particular order
    EXPECT_EQ(std::set<std::string>(sweptLines.begin(), sweptLines.end()), expectedRemovals);
    EXPECT_EQ(table.clients.size(), 1u);

    EXPECT_TRUE(linesMatch(loggedBy([&] { EXPECT_TRUE(lookup(refused)); }), {newClient(refused, 2)}));
}

// Stale means idle for strictly more than 300 seconds; a lookup refreshes.
TEST_F(Sessions, SweepRemovesOnlySessionsIdleForMoreThanTheTimeout) {
    std::shared_ptr<serverClient> idle = lookup(1);
    lookup(2);
    at(299s);
    lookup(2);

    struct step {
        std::chrono::nanoseconds at;
        std::vector<std::string> lines;
    };
    const step steps[] = {
        {300s, {}},
        {300s + 1ns, {removed(1)}},
        {599s, {}},
        {599s + 1ns, {removed(2)}},
    };
    for (const step& s : steps) {
        at(s.at);
        EXPECT_TRUE(linesMatch(sweep(), s.lines)) << "sweep at " << s.at.count() << " ns";
    }
    EXPECT_TRUE(table.clients.empty());

    // The same address later gets a fresh session.
    EXPECT_TRUE(linesMatch(loggedBy([&] { EXPECT_NE(lookup(1), idle); }), {newClient(1, 1)}));
}

TEST_F(Sessions, AnswersFromTheEndpointDoNotKeepASessionAlive) {
    peer client, endpoint;
    std::shared_ptr<serverClient> session = lookupOrCreateClient(table, client.addr);
    ASSERT_TRUE(session);
    at(200s);
    endpoint.send(textBytes("answer"), session->wgConn.localAddr().value);
    udpAddr from;
    std::optional<openedChunk> oc = client.receiveOpened(gcm, &from);
    ASSERT_TRUE(oc);
    EXPECT_EQ(oc->data, textBytes("answer"));
    EXPECT_EQ(from, listener.addr);

    at(301s);
    EXPECT_TRUE(linesMatch(sweep(), {"[server] Removing stale client: " + toString(client.addr)}));
}

size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n++;
    return n;
}

// A return task that cannot start leaves no session behind: its upstream
// socket is closed, the datagram refused, the table as it was (so the next
// New client line counts right), and the address's next datagram tries again.
TEST_F(Sessions, SessionWhoseReturnTaskCannotStartLeavesTheTableAsItWas) {
    ASSERT_TRUE(lookup(1));
    const taskStarter starter = table.startTask;
    table.startTask = [](std::function<void()>) {
        return error::failure("pthread_create: Resource temporarily unavailable");
    };
    size_t descriptors = openDescriptors();
    EXPECT_TRUE(linesMatch(loggedBy([&] { EXPECT_FALSE(lookup(2)); }),
                           {"[server] Failed to start return task for 127.0.0.1:2: pthread_create: Resource "
                            "temporarily unavailable"}));
    EXPECT_EQ(table.clients.size(), 1u);
    EXPECT_EQ(openDescriptors(), descriptors) << "the upstream socket of the refused session is still open";

    table.startTask = starter;
    EXPECT_TRUE(linesMatch(loggedBy([&] { EXPECT_TRUE(lookup(2)); }), {newClient(2, 2)}));
    tableFigures f = figuresOf(table);
    EXPECT_EQ(f.counts.created, 2u);
    EXPECT_EQ(f.counts.failed, 1u);
    EXPECT_EQ(f.live, 2u);
}

// The counters line sums the reassemblers of live sessions and keeps what
// swept ones had counted.
TEST_F(Sessions, FiguresKeepTheCountsOfSweptSessions) {
    auto bufferOneFragment = [](serverClient& session, uint16_t id) {
        openedChunk oc;
        oc.msgID = id;
        oc.totalFrags = 2;
        oc.data = textBytes("half");
        std::vector<uint8_t> whole;
        EXPECT_FALSE(session.reasm->addChunkInto(oc, whole));
    };
    bufferOneFragment(*lookup(1), 7);
    at(200s);
    bufferOneFragment(*lookup(2), 8);
    bufferOneFragment(*lookup(2), 9);
    at(301s);
    EXPECT_TRUE(linesMatch(sweep(), {removed(1)}));

    tableFigures f = figuresOf(table);
    EXPECT_EQ(f.counts.created, 2u);
    EXPECT_EQ(f.counts.swept, 1u);
    EXPECT_EQ(f.live, 1u);
    EXPECT_EQ(f.reassembly.fragmentsBuffered, 3u);
}

// What a descriptor number refers to, read from /proc rather than through the
// descriptor itself, so that watching it does not touch the socket the
// return task releases.
std::string descriptorTarget(int fd) {
    char target[128] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Closing the upstream socket ends the return task silently (the receive
// error path logs nothing in any mode); the descriptor is released only then,
// so it cannot be reused while the task could still receive on it.
TEST_F(Sessions, SweepEndsTheReturnTaskWithoutALogLine) {
    peer client, endpoint;
    std::shared_ptr<serverClient> session = lookupOrCreateClient(table, client.addr);
    ASSERT_TRUE(session);
    endpoint.send(textBytes("ping"), session->wgConn.localAddr().value);
    ASSERT_TRUE(client.receiveOpened(gcm));  // the return task runs

    int fd = session->wgConn.descriptor();
    std::string before = descriptorTarget(fd);
    ASSERT_NE(before, "");
    session.reset();

    at(301s);
    std::vector<std::string> lines = loggedBy([&] {
        sweepStaleClients(table);
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (descriptorTarget(fd) == before) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the return task still holds the upstream socket";
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_TRUE(linesMatch(lines, {"[server] Removing stale client: " + toString(client.addr)}));
}

}  // namespace
}  // namespace quorvane::testing
