// A client listening on any address answers the local WireGuard from the
// address WireGuard wrote to, black-box. All of 127.0.0.0/8 is local on a
// Linux loopback, and the system's own choice of source for an answer to
// 127.0.0.1 is 127.0.0.1: a peer that wrote to 127.0.0.2 would drop it.
#include <gtest/gtest.h>

#include "client/relay_harness.h"

namespace quorvane::testing {
namespace {

constexpr uint32_t secondLoopback = 0x7f000002;  // 127.0.0.2

TEST(ClientOnAnyAddress, AnswersTheLocalPeerFromTheAddressItWroteTo) {
    const aead gcm = testCipher();
    for (const char* listen : {":0", "[::]:0"}) {
        SCOPED_TRACE(listen);
        if (std::string(listen) == "[::]:0" && !udpSocket::bind(anyIPv6(0)).ok()) continue;
        peer server;
        relay client = startRelay("client", toString(server.addr), true, listen);
        peer wireGuard;
        // WireGuard moves from one address to the other and back.
        for (uint32_t ip : {secondLoopback, loopbackIPv4, secondLoopback}) {
            const udpAddr to{ip, client.addr.port};
            SCOPED_TRACE(toString(to));
            wireGuard.send(textBytes("to the server"), to);
            udpAddr relayAddr;
            std::optional<openedChunk> oc = server.receiveOpened(gcm, &relayAddr);
            ASSERT_TRUE(oc) << client.proc->stderrText();
            EXPECT_EQ(oc->data, textBytes("to the server"));
            server.send(sealSingle(gcm, textBytes("answer")), relayAddr);
            std::optional<datagram> d = wireGuard.receive();
            ASSERT_TRUE(d) << "no answer\n" << client.proc->stderrText();
            EXPECT_EQ(d->data, textBytes("answer"));
            // Wine's WSASendMsg passes no control message on, so under wine the
            // answer leaves from the system's choice: only its port is checked.
            if (underWine()) {
                EXPECT_EQ(d->from.port, to.port);
            } else {
                EXPECT_EQ(d->from, to) << toString(d->from);
            }
        }
    }
}

}  // namespace
}  // namespace quorvane::testing
