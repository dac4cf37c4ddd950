// The session table at unit level: a real listening socket and real upstream
// sockets, a clock the test moves by hand, the sweep run by the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <shared_mutex>
#include <thread>

#include "client/relay_harness.h"
#include "common/text/log.h"
#include "server/sessions.h"
#include "support/loopback.h"
#include "support/receive_faults.h"

namespace quorvane::testing {
namespace {

class Sessions : public ::testing::Test {
protected:
    const monoTime start = monoTime{} + std::chrono::hours(1);
    monoTime clock = start;
    aead gcm = testCipher();
    peer listener;
    peer endpoint;  // the WireGuard endpoint: every upstream socket is connected to it
    sessionTable table;

    Sessions() {
        table.listener = listener.sock;
        table.gcm = gcm;
        table.forward = endpoint.addr;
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

std::string displacing(uint16_t old, uint16_t newcomer) {
    return "[server] Displacing unanswered client 127.0.0.1:" + std::to_string(old) + " for 127.0.0.1:" +
           std::to_string(newcomer);
}

std::string rejecting(uint16_t port) {
    return "[server] Max clients reached (1024), rejecting 127.0.0.1:" + std::to_string(port);
}

// Buffers the first of two fragments, so that the session's reassembler has
// something to count.
void bufferOneFragment(serverClient& session, uint16_t id) {
    openedChunk oc;
    oc.msgID = id;
    oc.totalFrags = 2;
    oc.data = textBytes("half");
    std::vector<uint8_t> whole;
    EXPECT_FALSE(session.reasm->addChunkInto(oc, whole));
}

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
    peer client;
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

// The return task marks its session when the endpoint first answers; a new
// session starts unanswered.
TEST_F(Sessions, TheFirstAnswerFromTheEndpointMarksTheSessionAnswered) {
    peer client;
    std::shared_ptr<serverClient> session = lookupOrCreateClient(table, client.addr);
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->answered->load());
    // WireGuard under load answers any initiation whose first MAC is right,
    // a replayed one too, with a cookie reply: that is no answer.
    bytes cookieReply(64, 0x5c);
    cookieReply[0] = 3, cookieReply[1] = cookieReply[2] = cookieReply[3] = 0;
    endpoint.send(cookieReply, session->wgConn.localAddr().value);
    ASSERT_TRUE(client.receiveOpened(gcm));
    EXPECT_FALSE(session->answered->load());

    endpoint.send(textBytes("answer"), session->wgConn.localAddr().value);
    ASSERT_TRUE(client.receiveOpened(gcm));
    // The mark comes before the answer is sealed and sent.
    EXPECT_TRUE(session->answered->load());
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
    // The one check of segmentation opens two sockets for a moment, in
    // whichever thread sends first (here perhaps a return loop's, while the
    // descriptors are counted): it is made to have happened.
    segmentationAvailable();
    const taskStarter starter = table.startTask;
    table.startTask = [](returnPath&) {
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

// A dual-stack listening socket reports an IPv4 client as ::ffff:a.b.c.d:
// that is the same client, with the same key, as 127.0.0.1 on an IPv4
// socket. Every other difference of address, port or zone is another client.
TEST_F(Sessions, OneSessionPerClientAddressWhateverFormTheSocketGaveIt) {
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    const uint8_t linkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const udpAddr v4 = loopback(7), v4mapped = udpAddr::ipv6(mapped, 7), v6 = loopbackIPv6(7);
    const clientKeyHash hash;
    EXPECT_TRUE(clientKey(v4) == clientKey(v4mapped));
    EXPECT_EQ(hash(clientKey(v4)), hash(clientKey(v4mapped)));
    const udpAddr distinct[] = {v4, loopback(8), loopback(7, secondLoopbackIPv4), v6, loopbackIPv6(8),
                                anyIPv6(7), udpAddr::ipv6(linkLocal, 7, 1), udpAddr::ipv6(linkLocal, 7, 2)};
    std::set<size_t> hashes;
    for (const udpAddr& a : distinct) {
        hashes.insert(hash(clientKey(a)));
        for (const udpAddr& b : distinct) {
            EXPECT_EQ(clientKey(a) == clientKey(b), a == b) << toString(a) << " " << toString(b);
        }
    }
    EXPECT_EQ(hashes.size(), std::size(distinct));

    std::shared_ptr<serverClient> first, again, other;
    EXPECT_TRUE(linesMatch(loggedBy([&] {
                               first = lookupOrCreateClient(table, v4mapped);
                               again = lookupOrCreateClient(table, v4);
                               other = lookupOrCreateClient(table, v6);
                           }),
                           {newClient(7, 1), "[server] New client: [::1]:7 (total: 2)"}));
    ASSERT_TRUE(first && other);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_EQ(first->addrStr, "127.0.0.1:7");
    // Upstream sockets on the loopback address the table was given.
    EXPECT_EQ(first->wgConn.localAddr().value.ipv4(), loopbackIPv4);
    if (!hasIPv6Loopback()) GTEST_SKIP() << noIPv6Loopback;
    peer endpoint6(loopbackIPv6(0));
    table.upstreamLocal = loopbackIPv6(0);
    table.forward = endpoint6.addr;
    std::shared_ptr<serverClient> third = lookupOrCreateClient(table, loopbackIPv6(9));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->wgConn.localAddr().value, loopbackIPv6(third->wgConn.localAddr().value.port));
}

// The counters line sums the reassemblers of live sessions and keeps what
// swept ones had counted; an incomplete datagram that leaves with its
// session (here swept, then at shutdown) is counted as dropped.
TEST_F(Sessions, FiguresKeepTheCountsOfSweptSessions) {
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
    EXPECT_EQ(f.reassembly.messagesCompleted, 0u);
    EXPECT_EQ(f.reassembly.sessionEnded, 1u) << "the swept session's incomplete datagram went uncounted";

    closeAllSessions(table);
    EXPECT_EQ(figuresOf(table).reassembly.sessionEnded, 3u);
}

// A sweep that comes right after a lookup has read the clock (here: the
// clock reading itself runs it) never takes the session the lookup hands
// over: what a receive worker forwards through must be open and in the
// table, however the sweep falls.
TEST_F(Sessions, ASweepRightAfterALookupNeverTakesTheSessionFound) {
    peer client;
    loggedBy([&] { ASSERT_TRUE(lookupOrCreateClient(table, client.addr)); });
    at(301s);  // stale, unless the lookup refreshes it first
    bool sweepNow = true;
    table.now = [&] {
        if (std::exchange(sweepNow, false)) sweepStaleClients(table);
        return clock;
    };
    std::shared_ptr<serverClient> session;
    loggedBy([&] { session = lookupOrCreateClient(table, client.addr); });
    EXPECT_FALSE(sweepNow);
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->wgConn.isClosed()) << "the sweep closed the session the lookup found";
    auto it = table.clients.find(clientKey(client.addr));
    ASSERT_NE(it, table.clients.end());
    EXPECT_EQ(it->second, session);

    sendQueue forward;
    const bytes forwarded = textBytes("forwarded");
    forward.add(forwarded, connectedPeer, 0);
    sendQueue::tally sent = forward.flush(session->wgConn, [](size_t, const error& err) { ADD_FAILURE() << err.message(); });
    EXPECT_EQ(sent.datagrams, 1u);
    std::optional<datagram> got = endpoint.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, forwarded);
    EXPECT_EQ(got->from, session->wgConn.localAddr().value);
    table.now = [this] { return clock; };
}

// The upstream socket takes the endpoint's datagrams alone: another local
// socket's datagram to its port is never sealed for the client, and does
// not mark the session answered. The cookie reply after it (which marks
// nothing either) is the first thing the client gets.
TEST_F(Sessions, OnlyTheEndpointAnswersASession) {
    peer client, stranger;
    std::shared_ptr<serverClient> session = lookupOrCreateClient(table, client.addr);
    ASSERT_TRUE(session);
    const udpAddr upstream = session->wgConn.localAddr().value;
    stranger.send(textBytes("injected"), upstream);
    bytes cookieReply(64, 0x5c);
    cookieReply[0] = 3, cookieReply[1] = cookieReply[2] = cookieReply[3] = 0;
    endpoint.send(cookieReply, upstream);
    std::optional<openedChunk> oc = client.receiveOpened(gcm);
    ASSERT_TRUE(oc);
    EXPECT_EQ(oc->data, cookieReply) << "another socket's datagram reached the client";
    EXPECT_FALSE(session->answered->load()) << "another socket's datagram marked the session answered";
    EXPECT_EQ(valueOf(table.answers->fromWireGuard.datagrams), 1u);
}

// An upstream socket whose receives keep failing: the return loop gives the
// session up (its line, once), and the next datagram of the client, or else
// the sweep, removes it (a line, a count, its socket closed); the next
// datagram makes a new session.
class FailedUpstream : public Sessions, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedUpstream, TheSessionLeavesTheTable) {
    const bool bySweep = GetParam();
    peer client;
    const std::string addr = toString(client.addr);
    std::shared_ptr<serverClient> failed;
    std::vector<std::string> lines = loggedBy([&] {
        failed = lookupOrCreateClient(table, client.addr);
        ASSERT_TRUE(failed);
        failingReceives fault(failed->wgConn, -1, EBADF);
        endpoint.send(textBytes("never taken"), failed->wgConn.localAddr().value);
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (!failed->readFailed->load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(failed->readFailed->load()) << "the return loop never gave the session up";
    EXPECT_TRUE(linesMatch(lines, {"[server] New client: " + addr + " (total: 1)",
                                   "[server] Read error from WG for " + addr + ": recvmmsg: Bad file descriptor"}));
    EXPECT_EQ(table.clients.size(), 1u) << "removed only by the next lookup or sweep";

    if (bySweep) {
        EXPECT_TRUE(linesMatch(sweep(), {"[server] Removing failed client: " + addr}));
        EXPECT_TRUE(table.clients.empty());
    } else {
        std::shared_ptr<serverClient> next;
        EXPECT_TRUE(linesMatch(loggedBy([&] { next = lookupOrCreateClient(table, client.addr); }),
                               {"[server] Removing failed client: " + addr, "[server] New client: " + addr + " (total: 1)"}));
        ASSERT_TRUE(next);
        EXPECT_NE(next, failed);
        endpoint.send(textBytes("welcome"), next->wgConn.localAddr().value);
        std::optional<openedChunk> oc = client.receiveOpened(gcm);
        ASSERT_TRUE(oc);
        EXPECT_EQ(oc->data, textBytes("welcome"));
    }
    EXPECT_TRUE(failed->wgConn.isClosed());
    tableFigures f = figuresOf(table);
    EXPECT_EQ(f.counts.endedByReadErrors, 1u);
    EXPECT_EQ(f.counts.swept, 0u);
    EXPECT_EQ(valueOf(table.answers->readErrors), upstreamReadRetries + 1);
}

INSTANTIATE_TEST_SUITE_P(RemovedBy, FailedUpstream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "TheSweep" : "TheNextDatagram"; });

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
    peer client;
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

// Standard error a pipe that is full, so that the next line written blocks
// until the test reads it out.
class blockedStderr {
public:
    blockedStderr() {
        if (pipe(fds_) != 0) throw std::runtime_error("pipe");
        fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        while (write(fds_[1], "x", 1) == 1) {
        }
        fcntl(fds_[1], F_SETFL, 0);
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        saved_ = dup(STDERR_FILENO);
        dup2(fds_[1], STDERR_FILENO);
    }
    // Standard error as it was; a line still blocked goes on into the pipe
    // until drain() lets it through.
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    void drain() {
        char buf[4096];
        while (read(fds_[0], buf, sizeof buf) > 0) {
        }
    }
    ~blockedStderr() {
        restore();
        close(fds_[0]);
        close(fds_[1]);
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

// A sweep's lines are written once it has let go of the table: standard
// error that blocks (a full pipe, a stalled journal) holds up the sweep, not
// the receive loop's lookups.
TEST_F(Sessions, SweepWritesItsLinesOnceItHasLetGoOfTheTable) {
    loggedBy([&] {
        lookup(1);
        lookup(2);
    });
    at(301s);
    std::atomic<bool> done{false};
    bool released = false;
    {
        blockedStderr blocked;
        std::thread sweeper([&] {
            sweepStaleClients(table);
            done = true;
        });
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (!released && std::chrono::steady_clock::now() < deadline) {
            std::shared_lock<std::shared_mutex> lock(table.mu, std::try_to_lock);
            released = lock.owns_lock() && table.clients.empty();
            if (!released) std::this_thread::sleep_for(1ms);
        }
        blocked.restore();
        while (!done) {
            blocked.drain();
            std::this_thread::sleep_for(1ms);
        }
        sweeper.join();
    }
    EXPECT_TRUE(released) << "the sweep held the table while its line was blocked";
    EXPECT_EQ(figuresOf(table).counts.swept, 2u);
}

// A full table, the return tasks stand-ins that never run (the test marks
// answers itself): a new address takes the place of the oldest session the
// endpoint never answered that is more than 5 seconds old, one after
// another, and is refused as before once none is left.
struct displacementCase {
    const char* name;
    // Sessions by index with the time they are created at; every other
    // session is created at 0 and answered.
    std::vector<std::pair<uint16_t, std::chrono::nanoseconds>> unanswered;
    std::chrono::nanoseconds newcomersAt;
    std::vector<uint16_t> displaced;  // by the newcomers in turn; the next newcomer is refused

    friend void PrintTo(const displacementCase& c, std::ostream* os) { *os << c.name; }
};

class Displacement : public Sessions, public ::testing::WithParamInterface<displacementCase> {};

TEST_P(Displacement, TakesTheOldestUnansweredSessionOlderThanTheHandshakeRetry) {
    if (!enoughDescriptors(maxClients + 64)) GTEST_SKIP() << "too few file descriptors for a full table";
    const displacementCase& c = GetParam();
    table.startTask = [](returnPath&) { return error(); };
    const uint16_t first = 10000, newcomers = 30000;
    auto port = [&](uint16_t index) { return static_cast<uint16_t>(first + index); };

    std::map<uint16_t, std::chrono::nanoseconds> unanswered(c.unanswered.begin(), c.unanswered.end());
    std::vector<std::shared_ptr<serverClient>> sessions(maxClients);
    loggedBy([&] {
        for (uint16_t i = 0; i < maxClients; i++) {
            if (unanswered.count(i)) continue;
            sessions[i] = lookup(port(i));
            ASSERT_TRUE(sessions[i]);
            sessions[i]->answered->store(true);
        }
        for (const auto& [i, createdAt] : c.unanswered) {
            at(createdAt);
            sessions[i] = lookup(port(i));
            ASSERT_TRUE(sessions[i]);
            bufferOneFragment(*sessions[i], 7);
        }
    });
    ASSERT_EQ(table.clients.size(), maxClients);

    at(c.newcomersAt);
    std::vector<std::string> expected;
    for (size_t k = 0; k < c.displaced.size(); k++) {
        uint16_t newcomer = static_cast<uint16_t>(newcomers + k);
        expected.push_back(displacing(port(c.displaced[k]), newcomer));
        expected.push_back(newClient(newcomer, 1024));
    }
    const uint16_t refused = static_cast<uint16_t>(newcomers + c.displaced.size());
    expected.push_back(rejecting(refused));
    EXPECT_TRUE(linesMatch(loggedBy([&] {
                               for (size_t k = 0; k < c.displaced.size(); k++) {
                                   EXPECT_TRUE(lookup(static_cast<uint16_t>(newcomers + k)));
                               }
                               EXPECT_FALSE(lookup(refused));
                           }),
                           expected));

    // A displaced session is gone as a swept one is, its upstream socket
    // closed; every other session is still there.
    for (uint16_t i = 0; i < maxClients; i++) {
        bool gone = std::find(c.displaced.begin(), c.displaced.end(), i) != c.displaced.end();
        EXPECT_EQ(table.clients.count(clientKey(loopback(port(i)))), gone ? 0u : 1u) << "session " << i;
        EXPECT_EQ(sessions[i]->wgConn.isClosed(), gone) << "session " << i;
    }
    tableFigures f = figuresOf(table);
    EXPECT_EQ(f.counts.created, maxClients + c.displaced.size());
    EXPECT_EQ(f.counts.displaced, c.displaced.size());
    EXPECT_EQ(f.counts.swept, 0u);
    EXPECT_EQ(f.counts.refusedAtLimit, 1u);
    EXPECT_EQ(f.live, maxClients);
    EXPECT_EQ(f.reassembly.fragmentsBuffered, c.unanswered.size()) << "the counts of displaced sessions were lost";
    EXPECT_EQ(f.reassembly.sessionEnded, c.displaced.size()) << "displaced sessions' incomplete datagrams went uncounted";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Displacement,
    ::testing::Values(
        // The newcomers themselves are unanswered but new: they stay.
        displacementCase{"OldestFirst", {{700, 1s}, {3, 2s}, {1000, 3s}}, 10s, {700, 3, 1000}},
        displacementCase{"EveryoneAnswered", {}, 1000s, {}},
        displacementCase{"UnansweredForExactlyTheRetry", {{3, 2s}}, 7s, {}},
        displacementCase{"UnansweredForJustMoreThanTheRetry", {{3, 2s}}, 7s + 1ns, {3}},
        displacementCase{"OnlyThoseOldEnough", {{3, 2s}, {5, 6s}}, 7s + 1ns, {3}}),
    [](const ::testing::TestParamInfo<displacementCase>& p) { return p.param.name; });

// The give-way order itself, with a full table of sessions whose return
// tasks never run: fillers created first and answered, then the unanswered
// ones the test names, each created a second after the one before.
class GiveWay : public Sessions {
protected:
    static constexpr uint16_t first = 10000, newcomers = 30000;
    std::vector<std::shared_ptr<serverClient>> sessions = std::vector<std::shared_ptr<serverClient>>(maxClients);

    static uint16_t port(size_t index) { return static_cast<uint16_t>(first + index); }
    static std::string addr(size_t index) { return "127.0.0.1:" + std::to_string(port(index)); }

    void fill(const std::vector<size_t>& unanswered) {
        table.startTask = [](returnPath&) { return error(); };
        loggedBy([&] {
            for (size_t i = 0; i < maxClients; i++) {
                if (std::find(unanswered.begin(), unanswered.end(), i) != unanswered.end()) continue;
                sessions[i] = lookup(port(i));
                ASSERT_TRUE(sessions[i]);
                sessions[i]->answered->store(true);
            }
            for (size_t k = 0; k < unanswered.size(); k++) {
                at(std::chrono::seconds(k));
                sessions[unanswered[k]] = lookup(port(unanswered[k]));
                ASSERT_TRUE(sessions[unanswered[k]]);
            }
        });
        ASSERT_EQ(table.clients.size(), maxClients);
    }

    // Newcomers one after another, as many as the sessions that should give
    // way to them in turn, and one more, which should be refused.
    ::testing::AssertionResult newcomersDisplace(const std::vector<size_t>& displaced) {
        std::vector<std::string> expected;
        for (size_t k = 0; k < displaced.size(); k++) {
            uint16_t newcomer = static_cast<uint16_t>(newcomers + k);
            expected.push_back(displacing(port(displaced[k]), newcomer));
            expected.push_back(newClient(newcomer, 1024));
        }
        expected.push_back(rejecting(static_cast<uint16_t>(newcomers + displaced.size())));
        std::vector<std::string> lines = loggedBy([&] {
            for (size_t k = 0; k <= displaced.size(); k++) lookup(static_cast<uint16_t>(newcomers + k));
        });
        if (lines == expected) return ::testing::AssertionSuccess();
        ::testing::AssertionResult failed = ::testing::AssertionFailure();
        failed << "logged:";
        for (const std::string& l : lines) failed << "\n  " << l;
        failed << "\nexpected:";
        for (const std::string& l : expected) failed << "\n  " << l;
        return failed;
    }
};

// A session answered after it entered the order never gives way, wherever it
// stands in it; the others keep their turns.
TEST_F(GiveWay, ASessionAnsweredLeavesTheOrder) {
    if (!enoughDescriptors(maxClients + 64)) GTEST_SKIP() << "too few file descriptors for a full table";
    fill({700, 3, 1000, 5});
    ASSERT_EQ(giveWayAddresses(table), (std::vector<std::string>{addr(700), addr(3), addr(1000), addr(5)}));
    sessions[700]->answered->store(true);  // the oldest
    sessions[1000]->answered->store(true);  // one in the middle
    EXPECT_EQ(giveWayAddresses(table), (std::vector<std::string>{addr(3), addr(5)}));

    at(10s);
    EXPECT_TRUE(newcomersDisplace({3, 5}));
    EXPECT_FALSE(sessions[700]->wgConn.isClosed());
    EXPECT_FALSE(sessions[1000]->wgConn.isClosed());
    // The newcomers are unanswered and young: they are next, in turn.
    EXPECT_EQ(giveWayAddresses(table), (std::vector<std::string>{"127.0.0.1:30000", "127.0.0.1:30001"}));
}

// Age alone orders the turns, from creation: a session the client keeps
// busy gives way at its turn all the same, and only once older than the
// retry; the next one must wait for its own age.
TEST_F(GiveWay, UnansweredSessionsGiveWayInAgeOrderOnlyOnceOlderThanTheRetry) {
    if (!enoughDescriptors(maxClients + 64)) GTEST_SKIP() << "too few file descriptors for a full table";
    fill({42, 7, 900});  // created at 0 s, 1 s, 2 s
    at(5s);
    lookup(port(42));
    EXPECT_TRUE(linesMatch(loggedBy([&] { EXPECT_FALSE(lookup(newcomers)); }), {rejecting(newcomers)}));
    at(5s + 1ns);
    EXPECT_TRUE(linesMatch(loggedBy([&] { EXPECT_TRUE(lookup(newcomers)); }),
                           {displacing(port(42), newcomers), newClient(newcomers, 1024)}));
    const uint16_t next = newcomers + 1;
    EXPECT_TRUE(linesMatch(loggedBy([&] { EXPECT_FALSE(lookup(next)); }), {rejecting(next)}));
    at(6s + 1ns);
    EXPECT_TRUE(linesMatch(loggedBy([&] { EXPECT_TRUE(lookup(next)); }),
                           {displacing(port(7), next), newClient(next, 1024)}));
    EXPECT_EQ(giveWayAddresses(table),
              (std::vector<std::string>{addr(900), "127.0.0.1:30000", "127.0.0.1:30001"}));
}

// The sweep takes sessions out of the order at its oldest end, in the
// middle and at its newest end; the order left is sound and keeps its turns.
TEST_F(GiveWay, TheSweepRemovingSessionsKeepsTheOrderSound) {
    if (!enoughDescriptors(maxClients + 64)) GTEST_SKIP() << "too few file descriptors for a full table";
    fill({1, 2, 3, 4, 5});  // created at 0 s to 4 s
    at(200s);
    loggedBy([&] {
        for (size_t i = 0; i < maxClients; i++) {
            if (i != 1 && i != 3 && i != 5) lookup(port(i));
        }
    });
    at(305s);
    std::vector<std::string> swept = sweep();
    EXPECT_EQ(std::set<std::string>(swept.begin(), swept.end()), (std::set<std::string>{removed(port(1)), removed(port(3)), removed(port(5))}));
    EXPECT_EQ(giveWayAddresses(table), (std::vector<std::string>{addr(2), addr(4)}));

    // Full again, with three answered sessions.
    const uint16_t refills[] = {20001, 20002, 20003};
    loggedBy([&] {
        for (uint16_t p : refills) ASSERT_TRUE(lookup(p));
    });
    for (uint16_t p : refills) table.clients.at(clientKey(loopback(p)))->answered->store(true);
    EXPECT_EQ(giveWayAddresses(table), (std::vector<std::string>{addr(2), addr(4)}));
    EXPECT_TRUE(newcomersDisplace({2, 4}));
    EXPECT_EQ(giveWayAddresses(table), (std::vector<std::string>{"127.0.0.1:30000", "127.0.0.1:30001"}));
}

// A session that gives way does so only once the newcomer's session is set
// up: a newcomer that cannot have one leaves the table as it was.
TEST_F(Sessions, NewcomerThatCannotBeSetUpDisplacesNothing) {
    if (!enoughDescriptors(maxClients + 64)) GTEST_SKIP() << "too few file descriptors for a full table";
    table.startTask = [](returnPath&) { return error(); };
    const uint16_t first = 10000, newcomer = 30000;
    loggedBy([&] {
        for (uint16_t i = 0; i < maxClients; i++) ASSERT_TRUE(lookup(static_cast<uint16_t>(first + i)));
    });

    at(6s);
    const taskStarter starter = table.startTask;
    table.startTask = [](returnPath&) { return error::failure("pthread_create: Resource temporarily unavailable"); };
    EXPECT_TRUE(linesMatch(loggedBy([&] { EXPECT_FALSE(lookup(newcomer)); }),
                           {"[server] Failed to start return task for 127.0.0.1:30000: pthread_create: Resource "
                            "temporarily unavailable"}));
    EXPECT_EQ(table.clients.size(), maxClients);
    for (const auto& [key, session] : table.clients) EXPECT_FALSE(session->wgConn.isClosed()) << session->addrStr;
    EXPECT_EQ(figuresOf(table).counts.displaced, 0u);

    // The next datagram tries again, and a session gives way.
    table.startTask = starter;
    std::vector<std::string> lines = loggedBy([&] { EXPECT_TRUE(lookup(newcomer)); });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[server] Displacing unanswered client 127.0.0.1:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], newClient(newcomer, 1024));
    tableFigures f = figuresOf(table);
    EXPECT_EQ(f.counts.displaced, 1u);
    EXPECT_EQ(f.counts.failed, 1u);
    EXPECT_EQ(f.live, maxClients);
}

}  // namespace
}  // namespace quorvane::testing
