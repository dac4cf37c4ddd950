// Routes that refuse segmented sends. One whose MTU is below one sealed
// fragment plus its headers (968 + 28 bytes), as a small link or a forged
// "fragmentation needed" message makes one: the kernel refuses segmented
// sends there, and sent one by one the same datagrams leave as IP fragments
// and arrive. And a firewall rule that drops long packets, which refuses a
// segmented send with EPERM as long as the rule stands, and no longer. Each
// test runs in a network namespace of its own (whose loopback has the MTU),
// so it needs root; in CI it must not be skipped.
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/relay_harness.h"
#include "common/net/batch.h"
#include "support/loopback.h"

namespace quorvane::testing {
namespace {

constexpr int smallMTU = 900;

bool inCI() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::string(ci) != "false" && std::string(ci) != "0";
}

// Moves this process into a new network namespace whose loopback is up with
// the given MTU; the relays it starts afterwards live there too.
std::string enterNamespaceWithLoopbackMTU(int mtu) {
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    std::string failed;
    if (ioctl(fd, SIOCSIFMTU, &ifr) != 0) failed = std::string("SIOCSIFMTU: ") + std::strerror(errno);
    if (failed.empty() && ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) failed = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (failed.empty() && ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) failed = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
    ::close(fd);
    return failed;
}

class SmallRouteMTU : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = geteuid() == 0 ? enterNamespaceWithLoopbackMTU(smallMTU) : "needs root";
        if (why.empty()) return;
        if (inCI()) FAIL() << "cannot make a namespace with a small MTU (" << why << "), and CI requires this test";
        GTEST_SKIP() << why;
    }
};

TEST_F(SmallRouteMTU, RefusedSegmentedSendsGoAgainOneByOne) {
    if (!segmentationAvailable()) GTEST_SKIP() << "the kernel has no UDP_SEGMENT";
    udpSocket sender = bindLoopback(), receiver = bindLoopback();
    ASSERT_TRUE(enableReceiveCoalescing(receiver));
    const std::vector<bytes> data = {payload(968, 1), payload(968, 2), payload(620, 3), payload(500, 4)};

    sendQueue queue(true);
    for (const bytes& d : data) queue.add(d, localOf(receiver), 0);
    std::vector<std::string> failures;
    sendQueue::tally sent = queue.flush(sender, [&](size_t, const error& err) { failures.push_back(err.message()); });
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(sent.datagrams, data.size());
    EXPECT_FALSE(queue.segmenting());

    datagramBatch batch(8, maxPacketSize);
    std::vector<bytes> got;
    while (got.size() < data.size()) {
        pollfd p{receiver.descriptor(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(patience.count())), 1) << "got " << got.size() << " datagrams";
        ASSERT_FALSE(batch.receive(receiver));
        for (size_t i = 0; i < batch.count(); i++) got.emplace_back(batch.datagram(i).begin(), batch.datagram(i).end());
    }
    EXPECT_EQ(got, data);
}

std::string run(const std::string& command) {
    int status = std::system((command + " 2>&1").c_str());
    return status == 0 ? "" : command + ": status " + std::to_string(status);
}

// Packets of this many IP bytes or more are dropped on their way out: a
// segmented pair (968 + 620 + 28) is, each of its datagrams is not.
const std::string dropLongPackets = "OUTPUT -p udp -m length --length 1000:65535 -j DROP";

class FirewallDroppingLongPackets : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = geteuid() != 0 ? "needs root" : enterNamespaceWithLoopbackMTU(65536);
        if (why.empty()) why = run("iptables -w -A " + dropLongPackets);
        if (why.empty()) return;
        if (inCI()) FAIL() << "cannot make a namespace with a firewall rule (" << why << "), and CI requires this test";
        GTEST_SKIP() << why;
    }
};

// Receives `want` datagrams one receive buffer at a time, noting how many
// each buffer held (more than one: a coalesced segmented send).
std::vector<bytes> receiveByBuffer(const udpSocket& receiver, size_t want, std::vector<size_t>& perBuffer) {
    datagramBatch batch(1, maxPacketSize);
    std::vector<bytes> got;
    while (got.size() < want) {
        pollfd p{receiver.descriptor(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(patience.count())) != 1) {
            ADD_FAILURE() << "got " << got.size() << " datagrams";
            break;
        }
        if (error err = batch.receive(receiver)) {
            ADD_FAILURE() << err.message();
            break;
        }
        for (size_t i = 0; i < batch.count(); i++) got.emplace_back(batch.datagram(i).begin(), batch.datagram(i).end());
        perBuffer.push_back(batch.count());
    }
    return got;
}

TEST_F(FirewallDroppingLongPackets, RefusedSegmentedSendsGoOneByOneAndTheNextSegmentsAgain) {
    if (!segmentationAvailable()) GTEST_SKIP() << "the kernel has no UDP_SEGMENT";
    udpSocket sender = bindLoopback(), receiver = bindLoopback();
    ASSERT_TRUE(enableReceiveCoalescing(receiver));
    const std::vector<bytes> pair = {payload(968, 1), payload(620, 2)};
    std::vector<std::string> failures;
    auto failed = [&](size_t, const error& err) { failures.push_back(err.message()); };

    // Refused with EPERM: the pair goes one by one, a buffer each.
    sendQueue queue(true);
    for (const bytes& d : pair) queue.add(d, localOf(receiver), 0);
    EXPECT_EQ(queue.flush(sender, failed).datagrams, 2u);
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_TRUE(queue.segmenting());
    std::vector<size_t> perBuffer;
    EXPECT_EQ(receiveByBuffer(receiver, 2, perBuffer), pair);
    EXPECT_EQ(perBuffer, (std::vector<size_t>{1, 1}));

    // The rule gone, the next pair goes as one segmented send: one buffer.
    ASSERT_EQ(run("iptables -w -D " + dropLongPackets), "");
    for (const bytes& d : pair) queue.add(d, localOf(receiver), 0);
    EXPECT_EQ(queue.flush(sender, failed).datagrams, 2u);
    EXPECT_TRUE(failures.empty()) << failures.front();
    perBuffer.clear();
    EXPECT_EQ(receiveByBuffer(receiver, 2, perBuffer), pair);
    EXPECT_EQ(perBuffer, std::vector<size_t>{2}) << "the pair was not sent as one segmented send";
}

// Both relays over the small MTU: every size, fragmented or not, both ways.
TEST_F(SmallRouteMTU, RelaysCarryDatagramsOfEverySize) {
    peer endpoint, local;
    relay server = startRelay("server", toString(endpoint.addr), false);
    relay client = startRelay("client", server.addrText(), false);
    for (size_t n : std::vector<size_t>{1, 64, 500, 899, 900, 901, 1400, 1452, 1800, 4000, 9000}) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        const bytes there = payload(n, 1), back = payload(n, 2);
        local.send(there, client.addr);
        std::optional<datagram> atEndpoint = endpoint.receive();
        ASSERT_TRUE(atEndpoint) << "nothing reached the endpoint";
        EXPECT_EQ(atEndpoint->data, there);
        endpoint.send(back, atEndpoint->from);
        std::optional<datagram> atLocal = local.receive();
        ASSERT_TRUE(atLocal) << "no answer reached the local peer";
        EXPECT_EQ(atLocal->data, back);
    }
    for (const std::string& line : stopRelay(client)) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
    for (const std::string& line : stopRelay(server)) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
}

}  // namespace
}  // namespace quorvane::testing
