// A route whose MTU is below one sealed fragment plus its headers (968 + 28
// bytes), as a small link or a forged "fragmentation needed" message makes
// one: the kernel refuses segmented sends there, and sent one by one the
// same datagrams leave as IP fragments and arrive. Each test runs in a
// network namespace of its own whose loopback has such an MTU, so it needs
// root; in CI it must not be skipped.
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
#include "common/batch.h"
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
