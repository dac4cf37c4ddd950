// Batched sends and receives on real loopback sockets: segmented sends and
// coalesced receives must hand over exactly the datagrams that were queued,
// each whole, none glued to the next, in order.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/net/batch.h"
#include "common/net/udp.h"
#include "support/loopback.h"
#include "support/patterned.h"

namespace quorvane {
namespace {

struct queued {
    size_t size;
    size_t tag;
    int to;  // which receiver, 0 or 1
};

// Receives until `want` datagrams have come, each with its sender.
std::vector<std::vector<uint8_t>> receiveAll(const udpSocket& socket, size_t want, const udpAddr& sender) {
    datagramBatch batch(4, maxPacketSize);
    std::vector<std::vector<uint8_t>> got;
    while (got.size() < want) {
        if (error err = batch.receive(socket)) {
            ADD_FAILURE() << err.message();
            break;
        }
        for (size_t i = 0; i < batch.count(); i++) {
            EXPECT_EQ(batch.from(i), sender);
            std::span<const uint8_t> d = batch.datagram(i);
            got.emplace_back(d.begin(), d.end());
        }
    }
    return got;
}

void raiseReceiveBuffer(const udpSocket& s) {
    int bytes = 4 * 1024 * 1024;
    setsockopt(s.descriptor(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
}

TEST(SendQueue, SegmentedSendsArriveAsTheQueuedDatagrams) {
    const struct {
        const char* name;
        std::vector<queued> sends;
    } cases[] = {
        {"a full-size pair", {{968, 0, 0}, {620, 0, 0}}},
        {"equal fragments and a shorter last", {{968, 0, 0}, {968, 0, 0}, {968, 0, 0}, {400, 0, 0}}},
        {"a longer second fragment goes on its own", {{944, 0, 0}, {968, 0, 0}}},
        {"a shorter fragment ends a run", {{968, 0, 0}, {500, 0, 0}, {500, 0, 0}}},
        {"an empty datagram is not swallowed", {{900, 0, 0}, {0, 0, 0}, {900, 1, 0}}},
        {"datagrams of different tags", {{500, 0, 0}, {500, 1, 0}, {500, 2, 0}}},
        {"more segments than one send takes", std::vector<queued>(maxSegmentsPerSend + 6, {900, 0, 0})},
        {"two destinations", {{968, 0, 0}, {968, 0, 1}, {620, 0, 0}, {620, 0, 1}}},
        {"single datagrams", {{64, 0, 0}, {1400, 1, 1}, {1, 2, 0}}},
    };
    for (const bool coalescing : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (coalescing ? ", receiver coalescing" : ", plain receiver"));
            udpSocket sender = bindLoopback();
            udpSocket receivers[2] = {bindLoopback(), bindLoopback()};
            for (const udpSocket& r : receivers) {
                raiseReceiveBuffer(r);
                if (coalescing) {
                    EXPECT_TRUE(enableReceiveCoalescing(r));
                }
            }
            std::vector<std::vector<uint8_t>> data;
            std::vector<std::vector<uint8_t>> want[2];
            for (size_t k = 0; k < c.sends.size(); k++) data.push_back(patterned(c.sends[k].size, k));

            sendQueue queue(true);
            for (size_t k = 0; k < c.sends.size(); k++) {
                queue.add(data[k], localOf(receivers[c.sends[k].to]), c.sends[k].tag);
                want[c.sends[k].to].push_back(data[k]);
            }
            int failures = 0;
            queue.flush(sender, [&](size_t, const error& err) {
                failures++;
                ADD_FAILURE() << err.message();
            });
            EXPECT_EQ(failures, 0);
            EXPECT_TRUE(queue.empty());
            for (int r = 0; r < 2; r++) {
                EXPECT_EQ(receiveAll(receivers[r], want[r].size(), localOf(sender)), want[r]);
            }
        }
    }
}

TEST(SendQueue, ASegmentedPairReachesACoalescingReceiverInOneBuffer) {
    if (!segmentationAvailable()) GTEST_SKIP() << "the kernel has no UDP_SEGMENT";
    udpSocket sender = bindLoopback();
    udpSocket receiver = bindLoopback();
    ASSERT_TRUE(enableReceiveCoalescing(receiver));
    std::vector<uint8_t> first = patterned(960, 1), second = patterned(620, 2);

    sendQueue queue(true);
    EXPECT_TRUE(queue.segmenting());
    queue.add(first, localOf(receiver), 7);
    queue.add(second, localOf(receiver), 7);
    queue.flush(sender, [](size_t, const error& err) { ADD_FAILURE() << err.message(); });

    datagramBatch batch(1, maxPacketSize);  // room for one buffer: both came in it
    ASSERT_FALSE(batch.receive(receiver));
    ASSERT_EQ(batch.count(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(batch.datagram(0).begin(), batch.datagram(0).end()), first);
    EXPECT_EQ(std::vector<uint8_t>(batch.datagram(1).begin(), batch.datagram(1).end()), second);
    EXPECT_EQ(batch.from(1), localOf(sender));
}

TEST(SendQueue, FallsBackToSingleSendsWhenTheKernelRefusesSegmentation) {
    if (!segmentationAvailable()) GTEST_SKIP() << "the kernel has no UDP_SEGMENT";
    udpSocket sender = bindLoopback();
    udpSocket receiver = bindLoopback();
    // Sending without checksums rules segmentation out: the kernel refuses
    // segmented sends on this socket with EINVAL, as a device without
    // checksum offload refuses them with EIO.
    int on = 1;
    ASSERT_EQ(setsockopt(sender.descriptor(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);

    std::vector<std::vector<uint8_t>> data = {patterned(968, 1), patterned(620, 2), patterned(968, 3),
                                              patterned(968, 4), patterned(100, 5)};
    sendQueue queue(true);
    for (size_t round = 0; round < 2; round++) {
        queue.add(data[0], localOf(receiver), 0);
        queue.add(data[1], localOf(receiver), 0);
        queue.add(data[2], localOf(receiver), 1);
        queue.add(data[3], localOf(receiver), 1);
        queue.add(data[4], localOf(receiver), 1);
        queue.flush(sender, [](size_t, const error& err) { ADD_FAILURE() << err.message(); });
        EXPECT_FALSE(queue.segmenting());
        EXPECT_EQ(receiveAll(receiver, data.size(), localOf(sender)), data);
    }
}

TEST(DatagramBatch, WhatDoesNotFitInABufferIsCountedAndNeverHandedOverInPart) {
    if (!segmentationAvailable()) GTEST_SKIP() << "the kernel has no UDP_SEGMENT";
    udpSocket sender = bindLoopback();
    udpSocket receiver = bindLoopback();
    raiseReceiveBuffer(receiver);
    ASSERT_TRUE(enableReceiveCoalescing(receiver));
    std::vector<std::vector<uint8_t>> data;
    sendQueue queue(true);
    for (size_t k = 0; k < 10; k++) data.push_back(patterned(1000, k));
    for (const auto& d : data) queue.add(d, localOf(receiver), 0);
    queue.flush(sender, [](size_t, const error& err) { ADD_FAILURE() << err.message(); });

    // The ten arrive as one coalesced buffer of 10000 bytes; four and a half
    // fit in the receive buffer.
    datagramBatch batch(1, 4500);
    ASSERT_FALSE(batch.receive(receiver));
    ASSERT_EQ(batch.count(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(std::vector<uint8_t>(batch.datagram(i).begin(), batch.datagram(i).end()), data[i]);
    }
    EXPECT_EQ(batch.truncated(), 6u);

    // A single datagram longer than the buffer is lost whole.
    std::vector<uint8_t> longer = patterned(6000, 11);
    ASSERT_FALSE(sender.sendTo(longer, localOf(receiver)));
    ASSERT_FALSE(batch.receive(receiver));
    EXPECT_EQ(batch.count(), 0u);
    EXPECT_EQ(batch.truncated(), 7u);
}

// A receive header the kernel filled has its name and control lengths cut
// to what it wrote; the next call must give it the whole room again, or a
// coalesced buffer after a plain datagram loses its segment size or its
// destination. One buffer, so every call reuses the same header.
TEST(DatagramBatch, AReusedHeaderHasItsWholeRoomForTheNextCall) {
    if (!segmentationAvailable()) GTEST_SKIP() << "the kernel has no UDP_SEGMENT";
    udpSocket sender = bindLoopback();
    udpSocket receiver = bindLoopback({anyIPv4, 0});
    raiseReceiveBuffer(receiver);
    ASSERT_TRUE(enableReceiveCoalescing(receiver));
    ASSERT_TRUE(receiver.reportDestinations());
    const udpAddr writtenTo{loopbackIPv4, 0};
    const udpAddr receiverAt{loopbackIPv4, localOf(receiver).port};
    datagramBatch batch(1, 4096);
    for (size_t round = 0; round < 3; round++) {
        std::vector<uint8_t> plain = patterned(100, round);
        ASSERT_FALSE(sender.sendTo(plain, receiverAt));
        ASSERT_FALSE(batch.receive(receiver));
        ASSERT_EQ(batch.count(), 1u);
        EXPECT_EQ(std::vector<uint8_t>(batch.datagram(0).begin(), batch.datagram(0).end()), plain);
        EXPECT_EQ(batch.to(0), writtenTo) << toString(batch.to(0));

        std::vector<std::vector<uint8_t>> pair = {patterned(900, round + 10), patterned(500, round + 20)};
        sendQueue queue(true);
        for (const auto& d : pair) queue.add(d, receiverAt, 0);
        queue.flush(sender, [](size_t, const error& err) { ADD_FAILURE() << err.message(); });
        ASSERT_FALSE(batch.receive(receiver));
        ASSERT_EQ(batch.count(), 2u) << "round " << round << ": the coalesced pair was not cut apart";
        for (size_t i = 0; i < 2; i++) {
            EXPECT_EQ(std::vector<uint8_t>(batch.datagram(i).begin(), batch.datagram(i).end()), pair[i]);
            EXPECT_EQ(batch.to(i), writtenTo) << toString(batch.to(i));
            EXPECT_EQ(batch.from(i), localOf(sender));
        }
    }
}

TEST(SendQueue, AFailedSendDropsTheRestOfItsDatagramOnly) {
    udpSocket sender = bindLoopback();
    udpSocket receiver = bindLoopback();
    std::vector<uint8_t> fine = patterned(900, 1), tooLong = patterned(70000, 2), last = patterned(500, 3);

    for (bool segmentation : {true, false}) {
        SCOPED_TRACE(segmentation ? "segmentation on" : "segmentation off");
        sendQueue queue(segmentation);
        queue.add(fine, localOf(receiver), 0);
        queue.add(tooLong, localOf(receiver), 1);
        queue.add(fine, localOf(receiver), 1);  // same datagram as the one that fails
        queue.add(last, localOf(receiver), 2);
        std::vector<size_t> failedTags;
        sendQueue::tally sent = queue.flush(sender, [&](size_t tag, const error& err) {
            failedTags.push_back(tag);
            EXPECT_EQ(err.message(), "sendto: Message too long");
        });
        EXPECT_EQ(failedTags, std::vector<size_t>{1});
        EXPECT_EQ(sent.datagrams, 2u);
        EXPECT_EQ(sent.bytes, fine.size() + last.size());
        EXPECT_EQ(sent.failures, 1u);
        EXPECT_EQ(receiveAll(receiver, 2, localOf(sender)), (std::vector<std::vector<uint8_t>>{fine, last}));
    }
}

// A connected socket takes its peer's datagrams alone, and its sends name
// no destination. While nothing listens at the peer's port (WireGuard
// restarting), each send brings back an ICMP port unreachable, which the
// system reports to the socket's next send or receive: neither is a
// failure. Every datagram is sent (and lost) without one, a receive takes
// what comes next, and once the peer is there the datagrams reach it.
TEST(ConnectedSocket, TakesItsPeersDatagramsAloneAndICMPReportsAreNoFailure) {
    udpAddr gone;
    {
        udpSocket was = bindLoopback();
        gone = localOf(was);
    }
    udpSocket connected = bindLoopback();
    ASSERT_FALSE(connected.connect(gone));
    EXPECT_EQ(connected.connect(udpAddr{loopbackIPv4, 0}).message(), "connect: Invalid argument");

    for (bool segmentation : {true, false}) {
        SCOPED_TRACE(segmentation ? "segmentation on" : "segmentation off");
        sendQueue queue(segmentation);
        std::vector<std::vector<uint8_t>> lost = {patterned(100, 1), patterned(100, 2), patterned(100, 3)};
        for (int round = 0; round < 3; round++) {
            for (size_t i = 0; i < lost.size(); i++) queue.add(lost[i], connectedPeer, i);
            sendQueue::tally sent = queue.flush(connected, [](size_t tag, const error& err) {
                ADD_FAILURE() << "datagram " << tag << ": " << err.message();
            });
            EXPECT_EQ(sent.datagrams, lost.size());
            EXPECT_EQ(sent.failures, 0u);
        }
    }
    datagramBatch batch(4, maxPacketSize);
    EXPECT_FALSE(batch.receiveQueued(connected)) << "the reported error failed the receive";
    EXPECT_EQ(batch.count(), 0u);

    // Now something listens there: only its datagrams are taken.
    std::optional<udpSocket> peer;
    for (int attempt = 0; attempt < 5 && !peer; attempt++) {
        result<udpSocket> bound = udpSocket::bind(gone);
        if (bound.ok()) peer = bound.value;
    }
    ASSERT_TRUE(peer) << "the port was taken meanwhile";
    udpSocket stranger = bindLoopback();
    const std::vector<uint8_t> injected = patterned(10, 4), answer = patterned(20, 5), request = patterned(30, 6);
    ASSERT_FALSE(stranger.sendTo(injected, localOf(connected)));
    ASSERT_FALSE(peer->sendTo(answer, localOf(connected)));
    EXPECT_EQ(receiveAll(connected, 1, gone), (std::vector<std::vector<uint8_t>>{answer}));
    EXPECT_FALSE(batch.receiveQueued(connected));
    EXPECT_EQ(batch.count(), 0u) << "a stranger's datagram was taken";

    sendQueue queue;
    queue.add(request, connectedPeer, 0);
    EXPECT_EQ(queue.flush(connected, [](size_t, const error& err) { ADD_FAILURE() << err.message(); }).datagrams, 1u);
    EXPECT_EQ(receiveAll(*peer, 1, localOf(connected)), (std::vector<std::vector<uint8_t>>{request}));
}

// What a flush reports counts datagrams, not sends: a segmented run is as
// many datagrams as it carries.
TEST(SendQueue, FlushCountsEveryDatagramItSent) {
    udpSocket sender = bindLoopback();
    udpSocket receiver = bindLoopback();
    std::vector<std::vector<uint8_t>> data = {patterned(900, 1), patterned(900, 2), patterned(300, 3), patterned(64, 4)};
    for (bool segmentation : {true, false}) {
        SCOPED_TRACE(segmentation ? "segmentation on" : "segmentation off");
        sendQueue queue(segmentation);
        for (size_t i = 0; i < data.size(); i++) queue.add(data[i], localOf(receiver), i < 3 ? 0 : 1);
        sendQueue::tally sent = queue.flush(sender, [](size_t, const error& err) { ADD_FAILURE() << err.message(); });
        EXPECT_EQ(sent.datagrams, 4u);
        EXPECT_EQ(sent.bytes, 900u + 900u + 300u + 64u);
        EXPECT_EQ(sent.failures, 0u);
        EXPECT_EQ(receiveAll(receiver, data.size(), localOf(sender)), data);
    }
}

// The same paths on IPv6 sockets, and on a dual-stack socket talking to
// IPv4: segmented sends, coalesced receives, the fallback to single sends
// and the count of what did not fit.
struct familyCase {
    const char* name;
    udpAddr senderLocal, receiverLocal;
    udpAddr towards;   // the receiver's host as the sender addresses it
    udpAddr senderAs;  // the sender's host as the receiver sees it
    // Sending without checksums, which rules segmentation out: the option
    // of the family the datagrams travel in.
    int noCheckLevel, noCheckOption;
};
void PrintTo(const familyCase& c, std::ostream* os) { *os << c.name; }

class SendQueueFamilies : public ::testing::TestWithParam<familyCase> {
protected:
    void SetUp() override {
        if (!hasIPv6Loopback()) GTEST_SKIP() << noIPv6Loopback;
        sender = bindLoopback(GetParam().senderLocal);
        receiver = bindLoopback(GetParam().receiverLocal);
        raiseReceiveBuffer(receiver);
        to = GetParam().towards;
        to.port = localOf(receiver).port;
        from = GetParam().senderAs;
        from.port = localOf(sender).port;
    }
    udpSocket sender, receiver;
    udpAddr to, from;
};

TEST_P(SendQueueFamilies, SegmentedSendsArriveWholeAndCoalescedBuffersAreCutApart) {
    if (!segmentationAvailable()) GTEST_SKIP() << "the kernel has no UDP_SEGMENT";
    ASSERT_TRUE(enableReceiveCoalescing(receiver));
    std::vector<std::vector<uint8_t>> data;
    for (size_t k = 0; k < maxSegmentsPerSend + 3; k++) data.push_back(patterned(k == 1 ? 620 : 968, k));
    sendQueue queue(true);
    queue.add(data[0], to, 0);
    queue.add(data[1], to, 0);
    for (size_t k = 2; k < data.size(); k++) queue.add(data[k], to, 1);
    sendQueue::tally sent = queue.flush(sender, [](size_t, const error& err) { ADD_FAILURE() << err.message(); });
    EXPECT_EQ(sent.datagrams, data.size());
    EXPECT_TRUE(queue.segmenting());

    // The pair came as one coalesced buffer: room for one buffer holds both.
    datagramBatch one(1, maxPacketSize);
    ASSERT_FALSE(one.receive(receiver));
    ASSERT_EQ(one.count(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(std::vector<uint8_t>(one.datagram(i).begin(), one.datagram(i).end()), data[i]);
        EXPECT_EQ(one.from(i), from);
    }
    std::vector<std::vector<uint8_t>> rest(data.begin() + 2, data.end());
    EXPECT_EQ(receiveAll(receiver, rest.size(), from), rest);
}

TEST_P(SendQueueFamilies, FallsBackToSingleSendsWhenTheKernelRefusesSegmentation) {
    if (!segmentationAvailable()) GTEST_SKIP() << "the kernel has no UDP_SEGMENT";
    int on = 1;
    ASSERT_EQ(setsockopt(sender.descriptor(), GetParam().noCheckLevel, GetParam().noCheckOption, &on, sizeof on), 0);
    // IPv6 refuses datagrams without a checksum unless told to take them.
    if (GetParam().noCheckOption == UDP_NO_CHECK6_TX) {
        ASSERT_EQ(setsockopt(receiver.descriptor(), SOL_UDP, UDP_NO_CHECK6_RX, &on, sizeof on), 0);
    }
    std::vector<std::vector<uint8_t>> data = {patterned(968, 1), patterned(620, 2), patterned(968, 3),
                                              patterned(968, 4), patterned(100, 5)};
    sendQueue queue(true);
    for (size_t k = 0; k < data.size(); k++) queue.add(data[k], to, k < 2 ? 0 : 1);
    sendQueue::tally sent = queue.flush(sender, [](size_t, const error& err) { ADD_FAILURE() << err.message(); });
    EXPECT_EQ(sent.datagrams, data.size());
    EXPECT_FALSE(queue.segmenting());
    EXPECT_EQ(receiveAll(receiver, data.size(), from), data);
}

TEST_P(SendQueueFamilies, WhatDoesNotFitInABufferIsCountedAndNeverHandedOverInPart) {
    if (!segmentationAvailable()) GTEST_SKIP() << "the kernel has no UDP_SEGMENT";
    ASSERT_TRUE(enableReceiveCoalescing(receiver));
    std::vector<std::vector<uint8_t>> data;
    sendQueue queue(true);
    for (size_t k = 0; k < 10; k++) data.push_back(patterned(1000, k));
    for (const auto& d : data) queue.add(d, to, 0);
    queue.flush(sender, [](size_t, const error& err) { ADD_FAILURE() << err.message(); });

    datagramBatch batch(1, 4500);
    ASSERT_FALSE(batch.receive(receiver));
    ASSERT_EQ(batch.count(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(std::vector<uint8_t>(batch.datagram(i).begin(), batch.datagram(i).end()), data[i]);
    }
    EXPECT_EQ(batch.truncated(), 6u);
    ASSERT_FALSE(sender.sendTo(patterned(6000, 11), to));
    ASSERT_FALSE(batch.receive(receiver));
    EXPECT_EQ(batch.count(), 0u);
    EXPECT_EQ(batch.truncated(), 7u);
}

const udpAddr v4{loopbackIPv4, 0};
const udpAddr v6 = loopbackIPv6(0);

INSTANTIATE_TEST_SUITE_P(
    Families, SendQueueFamilies,
    ::testing::Values(familyCase{"IPv6", v6, v6, v6, v6, SOL_UDP, UDP_NO_CHECK6_TX},
                      familyCase{"DualStackReceiverFromIPv4", v4, anyIPv6(0), v4, v4, SOL_SOCKET, SO_NO_CHECK},
                      familyCase{"DualStackSenderToIPv4", anyIPv6(0), v4, v4, v4, SOL_SOCKET, SO_NO_CHECK},
                      familyCase{"DualStackBothOverIPv6", anyIPv6(0), anyIPv6(0), v6, v6, SOL_UDP, UDP_NO_CHECK6_TX}),
    [](const ::testing::TestParamInfo<familyCase>& p) { return std::string(p.param.name); });

// Where mmap finds no memory, a pageBuffer does what operator new does: it
// calls the new handler again and again, and throws only without one.
TEST(PageBuffer, WithoutMemoryCallsTheNewHandlerLikeOperatorNew) {
    static int calls = 0;
    struct gaveUp : std::bad_alloc {};
    const size_t impossible = size_t{1} << 60;
    std::new_handler previous = std::set_new_handler([] {
        if (++calls == 3) throw gaveUp();
    });
    EXPECT_THROW(pageBuffer{impossible}, gaveUp);
    EXPECT_EQ(calls, 3);
    std::set_new_handler(nullptr);
    EXPECT_THROW(pageBuffer{impossible}, std::bad_alloc);
    std::set_new_handler(previous);
}

}  // namespace
}  // namespace quorvane
