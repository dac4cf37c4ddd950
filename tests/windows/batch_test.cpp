// datagramBatch and sendQueue on Windows, one datagram per call: queued
// datagrams arrive whole and in order, a failed send drops the rest of its
// tag only, and a datagram longer than the receive buffer is counted, never
// handed over in part. Wine has no send offload or receive coalescing, so
// their absence is what is checked here.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/net/batch.h"
#include "common/net/udp.h"
#include "support/loopback.h"
#include "support/patterned.h"

namespace quorvane {
namespace {

TEST(WindowsBatch, QueuedDatagramsArriveWholeAndInOrder) {
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header. The size 0 must arrive as a datagram of its own.
    const struct {
        const char* name;
        std::vector<size_t> sizes;
    } cases[] = {
        {"fragments of one datagram", {968, 968, 968, 400}},
        {"an empty datagram among others", {900, 0, 900}},
        {"the extremes", {1, 9000, 65507}},
    };
    EXPECT_FALSE(segmentationAvailable());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        udpSocket sender = bindLoopback();
        udpSocket receiver = bindLoopback();
        // Everything is sent before the first receive, so the socket must hold a whole case at
        // once: 74508 bytes of payload in the last one.
        raiseBuffers(receiver, busySocketBuffer);
        EXPECT_FALSE(enableReceiveCoalescing(receiver));
        sendQueue queue(true);
        EXPECT_FALSE(queue.segmenting());
        std::vector<std::vector<uint8_t>> sent;
        // The index is the seed, so equal sizes still differ: the two datagrams of 900 bytes begin
        // with 0 and 6 (2 * 131 = 262, cut to a byte).
        for (size_t i = 0; i < c.sizes.size(); i++) sent.push_back(patterned(c.sizes[i], i));
        for (size_t i = 0; i < sent.size(); i++) queue.add(sent[i], localOf(receiver), 0);
        sendQueue::tally t = queue.flush(sender, [](size_t, const error& err) { ADD_FAILURE() << err.message(); });
        EXPECT_EQ(t.datagrams, sent.size());
        EXPECT_TRUE(queue.empty());

        // There is room for four, yet each receive must give exactly one, even with more waiting.
        datagramBatch batch(4, maxPacketSize);
        for (const std::vector<uint8_t>& want : sent) {
            ASSERT_FALSE(batch.receive(receiver));
            ASSERT_EQ(batch.count(), 1u);
            EXPECT_EQ(batch.from(0), localOf(sender));
            std::span<const uint8_t> d = batch.datagram(0);
            EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), want);
        }
    }
}

// Tags 0 and 2 go out, which makes two datagrams. In tag 1 the long one fails and the small one
// behind it is dropped without a report of its own, hence one failure and one callback.
TEST(WindowsBatch, AFailedSendDropsTheRestOfItsTagOnly) {
    udpSocket sender = bindLoopback();
    udpSocket receiver = bindLoopback();
    std::vector<uint8_t> small = patterned(100, 1);
    std::vector<uint8_t> tooLong(70000);  // longer than any UDP datagram
    sendQueue queue;
    queue.add(small, localOf(receiver), 0);
    queue.add(tooLong, localOf(receiver), 1);
    queue.add(small, localOf(receiver), 1);
    queue.add(small, localOf(receiver), 2);
    std::vector<size_t> failedTags;
    sendQueue::tally t = queue.flush(sender, [&](size_t tag, const error& err) {
        failedTags.push_back(tag);
        EXPECT_EQ(err.message().rfind("sendto: ", 0), 0u) << err.message();
    });
    EXPECT_EQ(t.datagrams, 2u);
    EXPECT_EQ(t.failures, 1u);
    EXPECT_EQ(failedTags, std::vector<size_t>{1});
}

// The buffer of 1500 bytes lies between the two sizes. The longer datagram is sent first, so a
// single receive has to pass over it and still return the one that fits.
TEST(WindowsBatch, ALongerDatagramThanTheBufferIsCountedAndSkipped) {
    udpSocket sender = bindLoopback();
    udpSocket receiver = bindLoopback();
    std::vector<uint8_t> longer = patterned(2000, 1), fits = patterned(1000, 2);
    ASSERT_FALSE(sender.sendTo(longer, localOf(receiver)));
    ASSERT_FALSE(sender.sendTo(fits, localOf(receiver)));
    datagramBatch batch(1, 1500);
    ASSERT_FALSE(batch.receive(receiver));
    ASSERT_EQ(batch.count(), 1u);
    EXPECT_EQ(batch.datagram(0).size(), fits.size());
    EXPECT_EQ(batch.truncated(), 1u);
}

TEST(WindowsBatch, CloseWakesABlockedBatchReceive) {
    udpSocket s = bindLoopback();
    datagramBatch batch(4, maxPacketSize);
    error outcome;
    std::thread receiver([&] { outcome = batch.receive(s); });
    // Gives the thread time to block in receive before the socket is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.close();
    receiver.join();
    // outcome is written by the other thread, so it is read after the join.
    EXPECT_EQ(outcome.message(), closedSocketMessage);
}

}  // namespace
}  // namespace quorvane
