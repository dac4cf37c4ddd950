// A server on any address answers each client from the address that client
// wrote to, black-box. All of 127.0.0.0/8 is local on a Linux loopback, and
// the system's own choice of source for an answer to 127.0.0.1 is
// 127.0.0.1: a client that wrote to 127.0.0.2 would drop it. On a host with
// a secondary or floating address, or several IPv6 ones, this is the
// client pointed at an address other than the one the system prefers.
#include <gtest/gtest.h>

#include "client/relay_harness.h"

namespace quorvane::testing {
namespace {

constexpr uint32_t secondLoopback = 0x7f000002;  // 127.0.0.2

TEST(ServerOnAnyAddress, AnswersFromTheAddressTheClientWroteTo) {
    const aead gcm = testCipher();
    for (const char* listen : {":0", "[::]:0"}) {
        SCOPED_TRACE(listen);
        if (std::string(listen) == "[::]:0" && !udpSocket::bind(anyIPv6(0)).ok()) continue;
        peer endpoint;
        relay server = startRelay("server", toString(endpoint.addr), true, listen);
        peer client;
        // The same client moves from one address to the other and back: its
        // session answers from the address of its latest datagram.
        for (uint32_t ip : {secondLoopback, loopbackIPv4, secondLoopback}) {
            const udpAddr to{ip, server.addr.port};
            SCOPED_TRACE(toString(to));
            client.send(sealSingle(gcm, textBytes("to the endpoint")), to);
            std::optional<datagram> d = endpoint.receive();
            ASSERT_TRUE(d) << server.proc->stderrText();
            EXPECT_EQ(d->data, textBytes("to the endpoint"));
            endpoint.send(textBytes("answer"), d->from);
            udpAddr sender;
            std::optional<openedChunk> oc = client.receiveOpened(gcm, &sender);
            ASSERT_TRUE(oc) << "no answer\n" << server.proc->stderrText();
            EXPECT_EQ(oc->data, textBytes("answer"));
            // Wine's WSASendMsg passes no control message on, so under wine the
            // answer leaves from the system's choice: only its port is checked.
            if (underWine()) {
                EXPECT_EQ(sender.port, to.port);
            } else {
                EXPECT_EQ(sender, to) << toString(sender);
            }
        }
        EXPECT_TRUE(waitForLine(server, "[server] New client: " + toString(client.addr) + " (total: 1)"));
    }
}

}  // namespace
}  // namespace quorvane::testing
