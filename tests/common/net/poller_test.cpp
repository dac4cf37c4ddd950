// The poller on both systems (epoll on Linux, WSAPoll under wine): which
// sockets a wait reports, a closed socket, a wake-up, a socket watched while
// a wait is under way; and the batch's receive that does not wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "common/net/batch.h"
#include "common/net/poller.h"
#include "common/net/udp.h"
#include "support/loopback.h"

namespace quorvane {
namespace {

// Checks with EXPECT because gtest's ASSERT macros return without a value and so compile only in
// functions returning void.
std::unique_ptr<poller> newPoller() {
    result<std::unique_ptr<poller>> p = poller::create();
    EXPECT_TRUE(p.ok()) << p.err.message();
    return std::move(p.value);
}

// Starts each wait with an empty vector, so the result holds what this one wait reported and
// nothing from an earlier one.
std::vector<void*> waitOnce(poller& p) {
    std::vector<void*> ready;
    error err = p.wait(ready);
    EXPECT_FALSE(err) << err.message();
    return ready;
}

// The length comes from strlen, so "one" goes out as 3 bytes without its NUL. A failed ASSERT here
// ends this helper, not the test that called it.
void sendTo(const udpSocket& to, const char* text) {
    udpSocket from = bindLoopback();
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    ASSERT_FALSE(from.sendTo(data, localOf(to)));
}

TEST(Poller, ReportsTheSocketsWithADatagramUntilItIsTaken) {
    std::unique_ptr<poller> p = newPoller();
    udpSocket a = bindLoopback(), b = bindLoopback();
    // Only the addresses matter: a wait hands back the pointer given to watch, which tells the
    // sockets apart.
    int tokenA = 0, tokenB = 0;
    ASSERT_FALSE(p->watch(a, &tokenA));
    ASSERT_FALSE(p->watch(b, &tokenB));
    sendTo(b, "one");
    sendTo(b, "two");
    // Two datagrams are queued on b, yet its token comes once: readiness is per socket, not per
    // datagram.
    EXPECT_EQ(waitOnce(*p), std::vector<void*>{&tokenB});
    EXPECT_EQ(waitOnce(*p), std::vector<void*>{&tokenB}) << "a socket stays ready while it holds datagrams";

    datagramBatch batch(4, maxPacketSize);
    ASSERT_FALSE(batch.receiveQueued(a));
    EXPECT_EQ(batch.count(), 0u) << "nothing was queued on a";
    size_t taken = 0;
    // One receive may take fewer datagrams than are queued, so the counts add up over at most four
    // tries; a missing datagram then fails the check below instead of looping forever.
    for (int i = 0; i < 4 && taken < 2; i++) {
        ASSERT_FALSE(batch.receiveQueued(b));
        taken += batch.count();
    }
    EXPECT_EQ(taken, 2u);
    ASSERT_FALSE(batch.receiveQueued(b));
    EXPECT_EQ(batch.count(), 0u);

    // Both sockets are empty by now, so only this wake, made before the wait begins, lets it
    // return.
    p->wake();
    EXPECT_EQ(waitOnce(*p), std::vector<void*>{}) << "woken with nothing to take";
    p->forget(a);
    p->forget(b);
}

TEST(Poller, AClosedSocketStaysReadyUntilItIsForgotten) {
    std::unique_ptr<poller> p = newPoller();
    udpSocket a = bindLoopback();
    int token = 0;
    ASSERT_FALSE(p->watch(a, &token));
    a.close();
    EXPECT_EQ(waitOnce(*p), std::vector<void*>{&token});
    // The first wait's report does not use up the closed state.
    EXPECT_EQ(waitOnce(*p), std::vector<void*>{&token});
    datagramBatch batch(4, maxPacketSize);
    EXPECT_TRUE(batch.receiveQueued(a)) << "a closed socket's receive fails";
    p->forget(a);
    p->wake();
    EXPECT_EQ(waitOnce(*p), std::vector<void*>{});
}

TEST(Poller, ASocketWatchedDuringAWaitIsReported) {
    std::unique_ptr<poller> p = newPoller();
    udpSocket a = bindLoopback();
    int token = 0;
    // With launch::async the wait gets its own thread; a deferred one would start only in get(),
    // after the watch and the send.
    std::future<std::vector<void*>> waiting = std::async(std::launch::async, [&] {
        // A wait may also end with nothing (a wake-up): wait again then.
        for (;;) {
            std::vector<void*> ready = waitOnce(*p);
            if (!ready.empty()) return ready;
        }
    });
    ASSERT_FALSE(p->watch(a, &token));
    sendTo(a, "late");
    EXPECT_EQ(waiting.get(), std::vector<void*>{&token});
    p->forget(a);
}

}  // namespace
}  // namespace quorvane
