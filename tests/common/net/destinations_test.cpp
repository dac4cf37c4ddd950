// Answers from the address the peer wrote to, on real loopback sockets. A
// socket bound to any address learns the local address of each datagram it
// receives and sends its answers from it. All of 127.0.0.0/8 is local on a
// Linux loopback, and the system's own choice of source for an answer to
// 127.0.0.1 is 127.0.0.1: a peer that wrote to 127.0.0.2 would not take it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "common/net/batch.h"
#include "common/net/udp.h"
#include "support/loopback.h"
#include "support/patterned.h"

namespace quorvane {
namespace {

constexpr uint32_t secondLoopback = 0x7f000002;  // 127.0.0.2
constexpr uint32_t thirdLoopback = 0x7f000003;   // 127.0.0.3

udpAddr withPort(udpAddr a, uint16_t port) {
    a.port = port;
    return a;
}

void raiseReceiveBuffer(const udpSocket& s) { raiseBuffers(s, 4 * 1024 * 1024); }

struct arrivals {
    std::vector<std::vector<uint8_t>> data;
    std::vector<udpAddr> from, to;
    size_t largestBatch = 0;  // the most datagrams one receive handed over
};

// Receives until `want` datagrams have come, in batches of one buffer, so
// that a coalesced buffer shows as a batch of several.
arrivals receiveAll(const udpSocket& socket, size_t want) {
    datagramBatch batch(1, maxPacketSize);
    arrivals got;
    while (got.data.size() < want) {
        if (error err = batch.receive(socket)) {
            ADD_FAILURE() << err.message();
            break;
        }
        got.largestBatch = std::max(got.largestBatch, batch.count());
        for (size_t i = 0; i < batch.count(); i++) {
            got.data.emplace_back(batch.datagram(i).begin(), batch.datagram(i).end());
            got.from.push_back(batch.from(i));
            got.to.push_back(batch.to(i));
        }
    }
    return got;
}

struct destinationCase {
    const char* name;
    udpAddr bound;      // the relay's socket: any address
    udpAddr peerLocal;  // the peer's socket
    udpAddr writtenTo;  // where the peer writes, port 0 (the relay's)
    bool ipv6;
};
void PrintTo(const destinationCase& c, std::ostream* os) { *os << c.name; }

class WildcardSocket : public ::testing::TestWithParam<destinationCase> {};

// Both ways batched: the peer's fragments go as one segmented send into a
// coalescing relay socket (one buffer, one destination for all), and the
// relay's answers as one segmented send with the source beside the segment
// size, into a coalescing peer.
TEST_P(WildcardSocket, AnswersLeaveFromTheAddressThePeerWroteTo) {
    const destinationCase& c = GetParam();
    if (c.ipv6 && !hasIPv6Loopback()) GTEST_SKIP() << noIPv6Loopback;
    udpSocket relay = bindLoopback(c.bound), peer = bindLoopback(c.peerLocal);
    ASSERT_TRUE(relay.reportDestinations());
    EXPECT_TRUE(relay.reportsDestinations());
    raiseReceiveBuffer(relay);
    raiseReceiveBuffer(peer);
    const bool batched = segmentationAvailable() && enableReceiveCoalescing(relay) && enableReceiveCoalescing(peer);
    const udpAddr relayAt = withPort(c.writtenTo, localOf(relay).port);

    std::vector<std::vector<uint8_t>> data = {patterned(968, 1), patterned(968, 2), patterned(400, 3)};
    sendQueue out(true);
    for (const auto& d : data) out.add(d, relayAt, 0);
    ASSERT_EQ(out.flush(peer, [](size_t, const error& err) { ADD_FAILURE() << err.message(); }).datagrams, 3u);
    arrivals in = receiveAll(relay, data.size());
    EXPECT_EQ(in.data, data);
    if (batched) {
        EXPECT_EQ(in.largestBatch, 3u) << "the peer's run did not arrive as one coalesced buffer";
    }
    for (size_t i = 0; i < in.data.size(); i++) {
        EXPECT_EQ(in.to[i], c.writtenTo) << toString(in.to[i]);
        EXPECT_EQ(in.from[i], localOf(peer));
    }

    sendQueue answers(true);
    for (size_t i = 0; i < in.data.size(); i++) answers.add(in.data[i], in.from[i], 0, in.to[i]);
    ASSERT_EQ(answers.flush(relay, [](size_t, const error& err) { ADD_FAILURE() << err.message(); }).datagrams, 3u);
    EXPECT_EQ(answers.segmenting(), segmentationAvailable());
    arrivals back = receiveAll(peer, data.size());
    EXPECT_EQ(back.data, data);
    if (batched) {
        EXPECT_EQ(back.largestBatch, 3u) << "the answers did not go as one segmented send";
    }
    for (const udpAddr& from : back.from) EXPECT_EQ(from, relayAt) << toString(from);
}

INSTANTIATE_TEST_SUITE_P(
    Families, WildcardSocket,
    ::testing::Values(
        destinationCase{"IPv4 socket, written to 127.0.0.2", {anyIPv4, 0}, {loopbackIPv4, 0}, {secondLoopback, 0}, false},
        destinationCase{"IPv4 socket, written to 127.0.0.1", {anyIPv4, 0}, {loopbackIPv4, 0}, {loopbackIPv4, 0}, false},
        destinationCase{"dual-stack socket, IPv4 written to 127.0.0.2", anyIPv6(0), {loopbackIPv4, 0},
                        {secondLoopback, 0}, true},
        destinationCase{"dual-stack socket, IPv6 written to ::1", anyIPv6(0), loopbackIPv6(0), loopbackIPv6(0), true}),
    [](const ::testing::TestParamInfo<destinationCase>& param) {
        std::string name;
        for (const char* p = param.param.name; *p; p++) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// Answers of one datagram to one address but from two sources are two
// sends: a segmented send has one source for all its segments.
TEST(WildcardSocket, DatagramsFromDifferentSourcesNeverShareASend) {
    udpSocket relay = bindLoopback({anyIPv4, 0}), peer = bindLoopback();
    ASSERT_TRUE(relay.reportDestinations());
    raiseReceiveBuffer(peer);
    std::vector<std::vector<uint8_t>> data = {patterned(900, 1), patterned(900, 2), patterned(900, 3)};
    const udpAddr sources[] = {{secondLoopback, 0}, {thirdLoopback, 0}, {thirdLoopback, 0}};
    sendQueue answers(true);
    for (size_t k = 0; k < data.size(); k++) answers.add(data[k], localOf(peer), 0, sources[k]);
    ASSERT_EQ(answers.flush(relay, [](size_t, const error& err) { ADD_FAILURE() << err.message(); }).datagrams, 3u);
    arrivals back = receiveAll(peer, data.size());
    EXPECT_EQ(back.data, data);
    const uint16_t port = localOf(relay).port;
    for (size_t k = 0; k < data.size(); k++) EXPECT_EQ(back.from[k], withPort(sources[k], port)) << toString(back.from[k]);
}

// A socket bound to one address answers from it anyway: no destination is
// asked for or reported, and sends carry no source.
TEST(BoundSocket, ReportsNoDestinations) {
    udpSocket relay = bindLoopback(), peer = bindLoopback();
    EXPECT_FALSE(relay.reportDestinations());
    EXPECT_FALSE(relay.reportsDestinations());
    const std::vector<uint8_t> d = patterned(100, 1);
    ASSERT_FALSE(peer.sendTo(d, localOf(relay)));
    arrivals in = receiveAll(relay, 1);
    ASSERT_EQ(in.to.size(), 1u);
    EXPECT_EQ(in.to[0], anySource);
}

}  // namespace
}  // namespace quorvane
