// Destinations on Windows: a socket bound to any address receives with
// WSARecvMsg and reports the local address each datagram was sent to
// (IP_PKTINFO, and on a dual-stack socket both options, since Windows
// reports an IPv4 client's destination only in IP_PKTINFO's form); sends
// with a source go out with WSASendMsg. All of 127.0.0.0/8 is local on the
// loopback wine uses.
//
// What wine cannot show: which source a WSASendMsg with IP_PKTINFO or
// IPV6_PKTINFO leaves from. Wine's WSASendMsg passes no control message on
// to the system, so its answers leave from the system's choice; here they
// are only checked to arrive whole (the source is left to the Linux tests
// of the same queue, and to a real Windows host).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/net/batch.h"
#include "common/net/udp.h"
#include "support/loopback.h"
#include "support/patterned.h"

namespace quorvane {
namespace {

constexpr uint32_t secondLoopback = 0x7f000002;  // 127.0.0.2

TEST(WindowsDestinations, AWildcardSocketReportsTheAddressEachDatagramWasSentTo) {
    const struct {
        const char* name;
        udpAddr bound;
        udpAddr writtenTo;
    } cases[] = {
        {"IPv4 socket, 127.0.0.2", {anyIPv4, 0}, {secondLoopback, 0}},
        {"IPv4 socket, 127.0.0.1", {anyIPv4, 0}, {loopbackIPv4, 0}},
        {"dual-stack socket, IPv4 to 127.0.0.2", anyIPv6(0), {secondLoopback, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        udpSocket relay = bindLoopback(c.bound), peer = bindLoopback();
        ASSERT_TRUE(relay.reportDestinations());
        EXPECT_TRUE(relay.reportsDestinations());
        udpAddr to = c.writtenTo;
        to.port = localOf(relay).port;
        const std::vector<uint8_t> d = patterned(900, 1);
        ASSERT_FALSE(peer.sendTo(d, to));
        datagramBatch batch(1, maxPacketSize);
        ASSERT_FALSE(batch.receive(relay));
        ASSERT_EQ(batch.count(), 1u);
        EXPECT_EQ(std::vector<uint8_t>(batch.datagram(0).begin(), batch.datagram(0).end()), d);
        EXPECT_EQ(batch.from(0), localOf(peer));
        EXPECT_EQ(batch.to(0), c.writtenTo) << toString(batch.to(0));

        // The answer, sent with its source, arrives whole.
        sendQueue answers;
        answers.add(batch.datagram(0), batch.from(0), 0, batch.to(0));
        EXPECT_EQ(answers.flush(relay, [](size_t, const error& err) { ADD_FAILURE() << err.message(); }).datagrams, 1u);
        datagramBatch back(1, maxPacketSize);
        ASSERT_FALSE(back.receive(peer));
        ASSERT_EQ(back.count(), 1u);
        EXPECT_EQ(std::vector<uint8_t>(back.datagram(0).begin(), back.datagram(0).end()), d);
        EXPECT_EQ(back.from(0).port, to.port);
    }
}

TEST(WindowsDestinations, ASocketBoundToOneAddressReportsNone) {
    udpSocket relay = bindLoopback(), peer = bindLoopback();
    EXPECT_FALSE(relay.reportDestinations());
    EXPECT_FALSE(relay.reportsDestinations());
    ASSERT_FALSE(peer.sendTo(patterned(10, 1), localOf(relay)));
    datagramBatch batch(1, maxPacketSize);
    ASSERT_FALSE(batch.receive(relay));
    ASSERT_EQ(batch.count(), 1u);
    EXPECT_EQ(batch.to(0), anySource);
}

}  // namespace
}  // namespace quorvane
