// The UDP socket wrapper and addresses, on real loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/net/address.h"
#include "common/net/udp.h"
#include "support/loopback.h"
#include "system_types.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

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
        EXPECT_EQ(got.err.message(), c.message) << c.text;
    }
}

udpAddr v6(std::initializer_list<uint8_t> bytes, uint16_t port, uint32_t zone = 0) {
    uint8_t b[16] = {};
    std::copy(bytes.begin(), bytes.end(), b);
    return udpAddr::ipv6(b, port, zone);
}

// The address of the loopback interface, "lo", which every Linux has.
// Windows names its interfaces otherwise; there the cases with zones skip.
uint32_t loIndex() { return if_nametoindex("lo"); }
constexpr const char* noInterfaceLo = "no interface named lo (Windows names its loopback otherwise)";

TEST(UdpAddr, TextFormOfIPv6AndIPv4Mapped) {
    if (loIndex() == 0) GTEST_SKIP() << noInterfaceLo;
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
    const struct {
        udpAddr addr;
        std::string text;
    } cases[] = {
        {loopbackIPv6(51820), "[::1]:51820"},
        {anyIPv6(51821), "[::]:51821"},
        {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1), "[2001:db8::1]:1"},
        // RFC 5952: the longest run of zero groups shrinks, the first of two
        // equal runs, never a single group; lower case.
        {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 2), "[2001:db8::1:0:0:1]:2"},
        {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, 3), "[2001:db8:0:1:1:1:1:1]:3"},
        {v6({0xfd, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0}, 65535), "[fd00:201::abcd:0]:65535"},
        {v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 51820, loIndex()), "[fe80::1%lo]:51820"},
        // A zone no interface has any more keeps its number.
        {v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9, 999999), "[fe80::1%999999]:9"},
        // IPv4-mapped is IPv4, in its IPv4 text form, with no zone.
        {udpAddr::ipv6(mapped, 80, 5), "192.0.2.1:80"},
    };
    for (const auto& c : cases) EXPECT_EQ(toString(c.addr), c.text);
    EXPECT_EQ(udpAddr::ipv6(mapped, 80, 5), udpAddr(ip(192, 0, 2, 1), 80));
    EXPECT_TRUE(udpAddr(ip(192, 0, 2, 1), 80).isIPv4());
    EXPECT_FALSE(loopbackIPv6(1).isIPv4());
    EXPECT_EQ(loopbackIPv6(1).ipv4(), 0u);
    EXPECT_EQ(udpAddr().ipv4(), anyIPv4);
    EXPECT_NE(anyIPv6(0), udpAddr(anyIPv4, 0));
}

// The socket calls' forms: an IPv4 address is IPv4 on an IPv4 socket and
// IPv4-mapped on an IPv6 one, and comes back the same from either.
TEST(UdpAddr, SocketAddressesOfBothFamilies) {
    const udpAddr v4addr(ip(198, 51, 100, 7), 40512);
    socketAddress sa{};
    ASSERT_EQ(toSocketAddress(v4addr, AF_INET, sa), sizeof(sockaddr_in));
    EXPECT_EQ(sa.v4.sin_family, AF_INET);
    EXPECT_EQ(ntohl(sa.v4.sin_addr.s_addr), ip(198, 51, 100, 7));
    EXPECT_EQ(ntohs(sa.v4.sin_port), 40512);
    EXPECT_EQ(fromSocketAddress(sa), v4addr);

    ASSERT_EQ(toSocketAddress(v4addr, AF_INET6, sa), sizeof(sockaddr_in6));
    EXPECT_EQ(sa.v6.sin6_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&sa.v6.sin6_addr));
    EXPECT_EQ(ntohs(sa.v6.sin6_port), 40512);
    EXPECT_EQ(fromSocketAddress(sa), v4addr);
    EXPECT_EQ(toString(fromSocketAddress(sa)), "198.51.100.7:40512");

    const udpAddr scoped = v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7, loIndex());
    ASSERT_EQ(toSocketAddress(scoped, AF_INET6, sa), sizeof(sockaddr_in6));
    EXPECT_EQ(sa.v6.sin6_scope_id, loIndex());
    EXPECT_EQ(fromSocketAddress(sa), scoped);
}

TEST(ResolveUDPAddr, AcceptsIPv6InBrackets) {
    if (loIndex() == 0) GTEST_SKIP() << noInterfaceLo;
    const struct {
        std::string text;
        udpAddr want;
        std::string shown;
    } cases[] = {
        {"[::1]:51820", loopbackIPv6(51820), "[::1]:51820"},
        {"[::]:51821", anyIPv6(51821), "[::]:51821"},
        {"[::]:0", anyIPv6(0), "[::]:0"},
        {"[2001:db8::1]:51821", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 51821),
         "[2001:db8::1]:51821"},
        {"[2001:DB8:0:0:0:0:0:1]:00080", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80),
         "[2001:db8::1]:80"},
        {"[fd00:201::1]:65535", v6({0xfd, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 65535),
         "[fd00:201::1]:65535"},
        // IPv4-mapped and IPv4 in brackets are IPv4.
        {"[::ffff:192.0.2.1]:5", {ip(192, 0, 2, 1), 5}, "192.0.2.1:5"},
        {"[::ffff:c000:201]:5", {ip(192, 0, 2, 1), 5}, "192.0.2.1:5"},
        // A link-local address with its zone, by name or by number.
        {"[fe80::1%lo]:51820", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 51820, loIndex()),
         "[fe80::1%lo]:51820"},
        {"[fe80::1%" + std::to_string(loIndex()) + "]:7",
         v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7, loIndex()), "[fe80::1%lo]:7"},
        {"[febf::2%lo]:7", v6({0xfe, 0xbf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 7, loIndex()),
         "[febf::2%lo]:7"},
    };
    for (const auto& c : cases) {
        result<udpAddr> got = resolveUDPAddr(c.text, anyIPv4);
        ASSERT_TRUE(got.ok()) << c.text << ": " << got.err.message();
        EXPECT_EQ(got.value, c.want) << c.text;
        EXPECT_EQ(toString(got.value), c.shown) << c.text;
    }
}

TEST(ResolveUDPAddr, SaysWhyAnIPv6AddressIsRefused) {
    if (loIndex() == 0) GTEST_SKIP() << noInterfaceLo;
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"::1:51820", "too many colons in address: an IPv6 address goes in brackets, as in [::1]:51820"},
        {"2001:db8::1:5", "too many colons in address: an IPv6 address goes in brackets, as in [::1]:51820"},
        {"[::1]", "missing port in address"},
        {"[::1]:", "missing port"},
        {"[::1]:65536", "invalid port \"65536\": not a number from 0 to 65535"},
        {"[::1", "missing ']' in address"},
        {"[::1]51820", "unexpected text after ']' in address"},
        {"[::1]]:5", "unexpected text after ']' in address"},
        {"[::1::2]:5", "invalid IPv6 address \"::1::2\""},
        {"[2001:db8::g]:5", "invalid IPv6 address \"2001:db8::g\""},
        // Zones: only, and always, on a link-local address.
        {"[fe80::1]:51820", "link-local address \"fe80::1\" needs a zone, as in [fe80::1%eth0]"},
        {"[fe80::1%]:5", "empty zone in \"fe80::1%\""},
        {"[fe80::1%nosuch0]:5", "unknown zone \"nosuch0\" in \"fe80::1%nosuch0\": no such interface"},
        {"[fe80::1%0]:5", "unknown zone \"0\" in \"fe80::1%0\": no such interface"},
        {"[fe80::1%999999]:5", "unknown zone \"999999\" in \"fe80::1%999999\": no such interface"},
        {"[2001:db8::1%lo]:5", "zone in \"2001:db8::1%lo\": only a link-local address (fe80::/10) takes one"},
        {"[::1%lo]:5", "zone in \"::1%lo\": only a link-local address (fe80::/10) takes one"},
        {"[127.0.0.1%lo]:5", "zone in \"127.0.0.1%lo\": only an IPv6 address takes one"},
        {"[::ffff:127.0.0.1%lo]:5", "zone in \"::ffff:127.0.0.1%lo\": only a link-local address (fe80::/10) takes one"},
    };
    for (const auto& c : cases) {
        result<udpAddr> got = resolveUDPAddr(c.text, anyIPv4);
        ASSERT_FALSE(got.ok()) << c.text << " gave " << toString(got.value);
        EXPECT_EQ(got.err.message(), c.message) << c.text;
    }
}

TEST(UdpSocket, BindsIPv6AndDualStack) {
    if (!hasIPv6Loopback()) GTEST_SKIP() << noIPv6Loopback;
    udpSocket v6only = bindLoopback(loopbackIPv6(0));
    EXPECT_EQ(v6only.family(), AF_INET6);
    EXPECT_EQ(localOf(v6only), loopbackIPv6(localOf(v6only).port));
    udpSocket dual = bindLoopback(anyIPv6(0));
    EXPECT_EQ(dual.family(), AF_INET6);
    int v6onlyOption = 1;  // wine writes only the option's first byte
    socklen_t len = sizeof v6onlyOption;
    // The handle as the system's socket calls take it (an int, or a SOCKET).
    auto handle = static_cast<decltype(::socket(0, 0, 0))>(dual.descriptor());
    ASSERT_EQ(getsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&v6onlyOption), &len), 0);
    EXPECT_EQ(v6onlyOption, 0);
    EXPECT_EQ(bindLoopback().family(), AF_INET);

    // The dual-stack socket takes IPv4 and reports its sender as IPv4, and
    // answers it as IPv4.
    udpSocket v4peer = bindLoopback();
    const uint16_t port = localOf(dual).port;
    std::vector<uint8_t> buffer(64);
    ASSERT_FALSE(v4peer.sendTo(bytesOf("over v4"), {loopbackIPv4, port}));
    result<received> got = dual.receiveFrom(buffer);
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value.from, localOf(v4peer));
    EXPECT_EQ(toString(got.value.from), "127.0.0.1:" + std::to_string(localOf(v4peer).port));
    ASSERT_FALSE(dual.sendTo(bytesOf("back"), got.value.from));
    got = v4peer.receiveFrom(buffer);
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value.from, udpAddr(loopbackIPv4, port));

    ASSERT_FALSE(v6only.sendTo(bytesOf("over v6"), loopbackIPv6(port)));
    got = dual.receiveFrom(buffer);
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value.from, localOf(v6only));
}

TEST(UdpSocket, BindsToASystemChosenPort) {
    udpSocket s = bindLoopback();
    udpAddr local = localOf(s);
    EXPECT_EQ(local.ipv4(), loopbackIPv4);
    EXPECT_NE(local.port, 0);
    EXPECT_FALSE(s.isClosed());

    result<udpSocket> again = udpSocket::bind(local);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.err.message(), "bind: Address already in use");
}

// A shared address takes further sockets on its port, and the system spreads
// the senders over them; a plain bind to the port still fails.
TEST(UdpSocket, SharedAddressSpreadsSendersOverItsSockets) {
    udpSocket first = bindLoopback();
    if (!first.shareAddress()) {
        EXPECT_FALSE(udpSocket::bindBeside(first).ok());
        GTEST_SKIP() << "this system keeps one socket per address";
    }
    result<udpSocket> second = udpSocket::bindBeside(first);
    ASSERT_TRUE(second.ok()) << second.err.message();
    EXPECT_EQ(localOf(second.value), localOf(first));
    result<udpSocket> plain = udpSocket::bind(localOf(first));
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.err.message(), "bind: Address already in use");

    constexpr int senders = 32;  // all on one of two sockets: 1 in 2^31
    std::atomic<int> total{0};
    auto receiveUntilClosed = [&total](const udpSocket& s) {
        std::vector<uint8_t> buffer(64);
        int n = 0;
        while (s.receiveFrom(buffer).ok()) n++, total++;
        return n;
    };
    std::future<int> onFirst = std::async(std::launch::async, receiveUntilClosed, first);
    std::future<int> onSecond = std::async(std::launch::async, receiveUntilClosed, second.value);
    std::vector<udpSocket> from;
    for (int i = 0; i < senders; i++) {
        from.push_back(bindLoopback());
        ASSERT_FALSE(from.back().sendTo(bytesOf("x"), localOf(first)));
    }
    for (int waited = 0; total < senders && waited < 5000; waited++) std::this_thread::sleep_for(1ms);
    first.close();
    second.value.close();
    int a = onFirst.get(), b = onSecond.get();
    EXPECT_EQ(a + b, senders);
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
}

// Once spread over its first sockets, a shared address gives a socket bound
// beside them later (as another program of the same user can) no sender at
// all, and moves none: the senders still spread over every first socket,
// each sender's datagrams to one, for IPv4 and IPv6 and both families on a
// dual-stack socket. The kernel's own choice gives the later socket a fifth
// of them.
TEST(UdpSocket, SpreadOverTheFirstSocketsALaterOneGetsNoSender) {
    const struct {
        const char* name;
        udpAddr listen, to, from;  // to and from: their port is the system's
    } cases[] = {
        {"IPv4", {loopbackIPv4, 0}, {loopbackIPv4, 0}, {loopbackIPv4, 0}},
        {"IPv6", loopbackIPv6(0), loopbackIPv6(0), loopbackIPv6(0)},
        {"dual-stack, IPv4 senders", anyIPv6(0), {loopbackIPv4, 0}, {loopbackIPv4, 0}},
        {"dual-stack, IPv6 senders", anyIPv6(0), loopbackIPv6(0), loopbackIPv6(0)},
    };
    constexpr size_t first = 4, senders = 64, rounds = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.listen.family() == AF_INET6 && !hasIPv6Loopback()) GTEST_SKIP() << noIPv6Loopback;
        std::vector<udpSocket> sockets{bindLoopback(c.listen)};
        if (!sockets[0].shareAddress()) GTEST_SKIP() << "this system keeps one socket per address";
        while (sockets.size() < first) {
            result<udpSocket> next = udpSocket::bindBeside(sockets[0]);
            ASSERT_TRUE(next.ok()) << next.err.message();
            sockets.push_back(next.value);
        }
        ASSERT_TRUE(sockets[0].spreadOverFirst(first));
        result<udpSocket> later = udpSocket::bindBeside(sockets[0]);
        ASSERT_TRUE(later.ok()) << later.err.message();
        sockets.push_back(later.value);

        // Each socket's senders, one entry per datagram.
        std::atomic<size_t> total{0};
        auto receiveUntilClosed = [&total](const udpSocket& s) {
            std::vector<uint8_t> buffer(64);
            std::vector<udpAddr> from;
            for (;;) {
                result<received> got = s.receiveFrom(buffer);
                if (!got.ok()) return from;
                from.push_back(got.value.from);
                total++;
            }
        };
        std::vector<std::future<std::vector<udpAddr>>> receivers;
        for (const udpSocket& s : sockets) receivers.push_back(std::async(std::launch::async, receiveUntilClosed, s));
        udpAddr to = c.to;
        to.port = localOf(sockets[0]).port;
        std::vector<udpSocket> from;
        for (size_t i = 0; i < senders; i++) from.push_back(bindLoopback(c.from));
        for (size_t r = 0; r < rounds; r++) {
            for (const udpSocket& sender : from) ASSERT_FALSE(sender.sendTo(bytesOf("x"), to));
        }
        for (int waited = 0; total < senders * rounds && waited < 5000; waited++) std::this_thread::sleep_for(1ms);
        for (const udpSocket& s : sockets) s.close();
        std::vector<std::vector<udpAddr>> got;
        for (auto& r : receivers) got.push_back(r.get());

        EXPECT_EQ(got[first].size(), 0u) << "the later socket";
        size_t received = 0;
        for (size_t s = 0; s < first; s++) {
            EXPECT_GT(got[s].size(), 0u) << "socket " << s;  // none: 4 in (3/4)^64
            received += got[s].size();
            for (const udpAddr& sender : got[s]) {
                EXPECT_EQ(std::count(got[s].begin(), got[s].end(), sender), static_cast<std::ptrdiff_t>(rounds))
                    << toString(sender) << " on socket " << s;
            }
        }
        EXPECT_EQ(received, senders * rounds);
    }
}

// A shared address whose further sockets the system refused shares no more:
// a further bind fails again.
TEST(UdpSocket, AnUnsharedAddressTakesNoFurtherSocket) {
    udpSocket first = bindLoopback();
    if (!first.shareAddress()) GTEST_SKIP() << "this system keeps one socket per address";
    first.unshareAddress();
    result<udpSocket> beside = udpSocket::bindBeside(first);
    ASSERT_FALSE(beside.ok());
    EXPECT_EQ(beside.err.message(), "bind: Address already in use");
}

TEST(UdpSocket, ReceivesDatagramsWithTheirSender) {
    udpSocket a = bindLoopback();
    udpSocket b = bindLoopback();
    std::vector<uint8_t> buffer(65535);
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
        std::vector<uint8_t> buffer(64);
        done.set_value(s.receiveFrom(buffer));
    }).detach();
    // Give the receiver time to block; closing before it does must fail it too.
    std::this_thread::sleep_for(50ms);
    s.close();
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "receive still blocked after close";
    result<received> got = pending.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err.message(), closedSocketMessage);
}

TEST(UdpSocket, EveryUseAfterCloseFails) {
    udpSocket s = bindLoopback();
    udpSocket peer = bindLoopback();
    udpSocket copy = s;
    copy.close();
    copy.close();  // idempotent
    EXPECT_TRUE(s.isClosed());
    EXPECT_EQ(s.sendTo(bytesOf("late"), localOf(peer)).message(), closedSocketMessage);
    std::vector<uint8_t> buffer(64);
    result<received> got = s.receiveFrom(buffer);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err.message(), closedSocketMessage);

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
        threads.emplace_back([&] {
            for (int i = 0; i < each; i++) {
                (void)source.sendTo(bytesOf("ping"), localOf(sink));
                std::this_thread::sleep_for(1ms);  // stay within the receive queue
            }
        });
    }
    auto receiving = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buffer(64);
        int count = 0;
        while (count < senders * each && sink.receiveFrom(buffer).ok()) count++;
        return count;
    });
    for (std::thread& t : threads) t.join();
    // Loopback does not drop at this rate; if it ever did, close ends the wait.
    if (receiving.wait_for(20s) != std::future_status::ready) sink.close();
    EXPECT_EQ(receiving.get(), senders * each);
}

}  // namespace
}  // namespace quorvane
