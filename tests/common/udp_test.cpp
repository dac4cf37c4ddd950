// The UDP socket wrapper and addresses, on real loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/udp.h"
#include "support/loopback.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Packs the octets with the first in the top byte, so ip(127, 0, 0, 1) is 0x7F000001. The operands
// are unsigned so that 255 << 24 stays defined. Nothing is masked: an octet above 255 would spill
// into its neighbour.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// A view, not a copy: the text has to outlive the span, as the string literals passed here do.
std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(UdpAddr, TextForm) {
    const struct {
        udpAddr addr;
        std::string text;
    } cases[] = {
        {{ip(127, 0, 0, 1), 51820}, "127.0.0.1:51820"},
        {{0, 0}, "0.0.0.0:0"},
        {{ip(255, 255, 255, 255), 65535}, "255.255.255.255:65535"},
        {{ip(10, 0, 200, 7), 9}, "10.0.200.7:9"},
    };
    for (const auto& c : cases) EXPECT_EQ(toString(c.addr), c.text);
}

TEST(ResolveUDPAddr, AcceptsHostAndPortOrOnlyAPort) {
    const struct {
        std::string text;
        uint32_t emptyHost;
        udpAddr want;
    } cases[] = {
        {":0", anyIPv4, {0, 0}},
        {":51821", anyIPv4, {0, 51821}},
        {":7", loopbackIPv4, {ip(127, 0, 0, 1), 7}},
        {"1.2.3.4:65535", anyIPv4, {ip(1, 2, 3, 4), 65535}},
        {"0.0.0.0:0", loopbackIPv4, {0, 0}},
        {"127.0.0.1:00080", anyIPv4, {ip(127, 0, 0, 1), 80}},
        {"localhost:1", anyIPv4, {ip(127, 0, 0, 1), 1}},
        {"[127.0.0.1]:5", anyIPv4, {ip(127, 0, 0, 1), 5}},
    };
    for (const auto& c : cases) {
        result<udpAddr> got = resolveUDPAddr(c.text, c.emptyHost);
        ASSERT_TRUE(got.ok()) << c.text << ": " << got.err.message();
        EXPECT_EQ(got.value, c.want) << c.text;
    }
}

// The rows with host "h" expect the complaint about the port, whatever a lookup of "h" would give,
// so a bad port has to be reported ahead of any lookup error.
TEST(ResolveUDPAddr, SaysWhyAnAddressDoesNotResolve) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"nocolon", "missing port in address"},
        {"", "missing port in address"},
        {"h:", "missing port"},
        {":", "missing port"},
        {"h:65536", "invalid port \"65536\": not a number from 0 to 65535"},
        {"h:99999999999999999999", "invalid port \"99999999999999999999\": not a number from 0 to 65535"},
        {"h:-1", "invalid port \"-1\": not a number from 0 to 65535"},
        {"h:+1", "invalid port \"+1\": not a number from 0 to 65535"},
        {"h:x", "invalid port \"x\": not a number from 0 to 65535"},
        {"h:80 ", "invalid port \"80 \": not a number from 0 to 65535"},
        // Names under .invalid never exist; no query is sent for them.
        {"nosuch.invalid:51820", "lookup nosuch.invalid: no such host"},
        {"a.b.INVALID.:1", "lookup a.b.INVALID.: no such host"},
        {"invalid:1", "lookup invalid: no such host"},
    };
    for (const auto& c : cases) {
        result<udpAddr> got = resolveUDPAddr(c.text, anyIPv4);
        ASSERT_FALSE(got.ok()) << c.text;
        // Compared in full, so the wording is fixed, including the quoted port exactly as typed:
        // "80 " keeps its space.
        EXPECT_EQ(got.err.message(), c.message) << c.text;
    }
}

TEST(UdpSocket, BindsToASystemChosenPort) {
    udpSocket s = bindLoopback();
    udpAddr local = localOf(s);
    EXPECT_EQ(local.ip, loopbackIPv4);
    EXPECT_NE(local.port, 0);
    EXPECT_FALSE(s.isClosed());

    // s still holds the port here; the second bind can fail only while that first socket stays
    // open.
    result<udpSocket> again = udpSocket::bind(local);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.err.message(), "bind: Address already in use");
}

TEST(UdpSocket, ReceivesDatagramsWithTheirSender) {
    udpSocket a = bindLoopback();
    udpSocket b = bindLoopback();
    // No UDP payload is longer than 65535 bytes, so nothing can be cut short.
    std::vector<uint8_t> buffer(65535);
    // The empty datagram is legal UDP and must arrive as a success with n equal to 0. The "x"
    // after it overwrites one byte of "hello", leaving "xello" in the buffer, so the comparison
    // holds only if n is 1.
    for (std::string_view payload : {std::string_view("hello"), std::string_view(), std::string_view("x")}) {
        ASSERT_FALSE(a.sendTo(bytesOf(payload), localOf(b)));
        result<received> got = b.receiveFrom(buffer);
        ASSERT_TRUE(got.ok()) << got.err.message();
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.value.n)), payload);
        EXPECT_EQ(got.value.from, localOf(a));
    }
}

TEST(UdpSocket, ReceiveIgnoresErrorsFromEarlierSends) {
    // A send to a port nobody listens on may bring back an ICMP error; it
    // must not turn the next receive into a failure.
    udpAddr nobody;
    {
        udpSocket gone = bindLoopback();
        nobody = localOf(gone);
    }
    udpSocket a = bindLoopback();
    udpSocket b = bindLoopback();
    // The second and third sends may already meet an error caused by the one before, so sending
    // has to succeed despite it too.
    for (int i = 0; i < 3; i++) ASSERT_FALSE(a.sendTo(bytesOf("lost"), nobody));
    std::this_thread::sleep_for(50ms);  // let any error arrive before the datagram
    ASSERT_FALSE(b.sendTo(bytesOf("real"), localOf(a)));
    std::vector<uint8_t> buffer(64);
    result<received> got = a.receiveFrom(buffer);
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value.n, 4u);
    EXPECT_FALSE(a.sendTo(bytesOf("again"), nobody));
}

TEST(UdpSocket, CloseWakesABlockedReceive) {
    udpSocket s = bindLoopback();
    std::promise<result<received>> outcome;
    std::future<result<received>> pending = outcome.get_future();
    // Detached, so that a receive that never wakes fails this test instead of
    // hanging it.
    std::thread([s, done = std::move(outcome)]() mutable {
        // Owned by the thread, not the test: after a timeout the test returns while the receive
        // may still be using its buffer.
        std::vector<uint8_t> buffer(64);
        done.set_value(s.receiveFrom(buffer));
    }).detach();
    // Give the receiver time to block; closing before it does must fail it too.
    std::this_thread::sleep_for(50ms);
    // Closes through the test's handle while the thread is blocked on its own copy, so the close
    // has to act on the socket both share.
    s.close();
    // Checked before get(), which would otherwise wait without limit.
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "receive still blocked after close";
    result<received> got = pending.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err.message(), closedSocketMessage);
}

TEST(UdpSocket, EveryUseAfterCloseFails) {
    udpSocket s = bindLoopback();
    udpSocket peer = bindLoopback();
    // Copies are handles to one socket: closing this one must close s as well.
    udpSocket copy = s;
    copy.close();
    copy.close();  // idempotent
    EXPECT_TRUE(s.isClosed());
    EXPECT_EQ(s.sendTo(bytesOf("late"), localOf(peer)).message(), closedSocketMessage);
    std::vector<uint8_t> buffer(64);
    result<received> got = s.receiveFrom(buffer);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err.message(), closedSocketMessage);

    // A default-constructed socket behaves like a closed one: its calls return errors, and close()
    // on it must simply return.
    udpSocket none;
    EXPECT_TRUE(none.isClosed());
    EXPECT_TRUE(none.sendTo(bytesOf("x"), localOf(peer)));
    EXPECT_FALSE(none.receiveFrom(buffer).ok());
    EXPECT_FALSE(none.localAddr().ok());
    none.close();
}

TEST(UdpSocket, ClosedDescriptorIsNotReusedWhileAHandleRemains) {
    // A late send through a closed socket must never reach a socket opened
    // after it under the same descriptor number.
    udpSocket old = bindLoopback();
    int number = old.descriptor();
    old.close();
    // Keeps each new socket open, so that each takes another number. POSIX hands out the lowest
    // free descriptor, so a number released by close() would soon turn up here; old stays in scope
    // throughout to hold it back.
    std::vector<udpSocket> fresh;
    for (int i = 0; i < 4; i++) {
        fresh.push_back(bindLoopback());
        EXPECT_NE(fresh.back().descriptor(), number);
    }
}

TEST(UdpSocket, OneThreadReceivesWhileOthersSend) {
    udpSocket sink = bindLoopback();
    udpSocket source = bindLoopback();
    constexpr int senders = 3;
    constexpr int each = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; t++) {
        // All the senders share the one source socket, so this also exercises concurrent sendTo
        // calls. Capturing by reference is fine because the threads are joined before the sockets
        // go away.
        threads.emplace_back([&] {
            for (int i = 0; i < each; i++) {
                (void)source.sendTo(bytesOf("ping"), localOf(sink));
                std::this_thread::sleep_for(1ms);  // stay within the receive queue
            }
        });
    }
    // launch::async matters: a deferred task would not run until get(), and wait_for would report
    // it as deferred, never ready.
    auto receiving = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buffer(64);
        int count = 0;
        while (count < senders * each && sink.receiveFrom(buffer).ok()) count++;
        return count;
    });
    // Joined first, so the 20 s below start only once all 150 datagrams have been sent.
    for (std::thread& t : threads) t.join();
    // Loopback does not drop at this rate; if it ever did, close ends the wait.
    if (receiving.wait_for(20s) != std::future_status::ready) sink.close();
    // If close ended the wait, the failed receive stops the loop and get() returns a count below
    // 150, so a loss fails the test instead of hanging it.
    EXPECT_EQ(receiving.get(), senders * each);
}

}  // namespace
}  // namespace quorvane
