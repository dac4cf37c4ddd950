// Hosts with several addresses of a family: a secondary or floating IPv4
// address, several IPv6 ones. Two network namespaces of the test's own,
// joined by a veth link: the server's side has two IPv4 addresses (a
// primary and a secondary) and two IPv6 ULA addresses, the client's side
// likewise. A relay listening on any address must answer from the address
// its peer wrote to, whichever of the two the system would pick as the
// source of an answer: the client relay drops what comes from another
// address, and so does WireGuard.
//
// The test process itself lives in the client's namespace; the server's is
// a named one (sticky-<pid>), entered by this thread only while the server
// relay and its endpoint are set up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/relay_harness.h"
#include "support/namespaces.h"

namespace quorvane::testing {
namespace {

const std::string serverIPv4[] = {"10.77.0.1", "10.77.0.2"};
const std::string serverIPv6[] = {"fd77::1", "fd77::2"};
const std::string clientIPv4[] = {"10.77.0.10", "10.77.0.11"};
const std::string clientIPv6[] = {"fd77::10", "fd77::11"};

std::string hostPort(const std::string& ip, uint16_t port) {
    return (ip.find(':') == std::string::npos ? ip : "[" + ip + "]") + ":" + std::to_string(port);
}

udpAddr addressOf(const std::string& ip, uint16_t port) {
    result<udpAddr> a = resolveUDPAddr(hostPort(ip, port), loopbackIPv4);
    if (!a.ok()) throw std::runtime_error(a.err.message());
    return a.value;
}

class TwoAddressesPerFamily : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = enterNetworkNamespace();
        if (why.empty()) why = build();
        if (why.empty()) return;
        if (inCI()) FAIL() << "cannot build the two namespaces (" << why << "), and CI requires this test";
        GTEST_SKIP() << why;
    }
    void TearDown() override {
        if (own_ >= 0) ::close(own_);
        if (serverNs_ >= 0) ::close(serverNs_);
        if (!name_.empty()) std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
    }

    std::string build() {
        const std::string id = std::to_string(getpid());
        name_ = "sticky-" + id;
        const std::string c = "sticky" + id + "c", s = "sticky" + id + "s", in = "ip -n " + name_ + " ";
        std::vector<std::string> commands = {
            "ip netns add " + name_,
            "ip link add " + c + " type veth peer name " + s + " netns " + name_,
            in + "link set lo up",
        };
        for (const std::string& ip : serverIPv4) commands.push_back(in + "addr add " + ip + "/24 dev " + s);
        for (const std::string& ip : serverIPv6) commands.push_back(in + "addr add " + ip + "/64 dev " + s + " nodad");
        for (const std::string& ip : clientIPv4) commands.push_back("ip addr add " + ip + "/24 dev " + c);
        for (const std::string& ip : clientIPv6) commands.push_back("ip addr add " + ip + "/64 dev " + c + " nodad");
        commands.push_back(in + "link set " + s + " up");
        commands.push_back("ip link set " + c + " up");
        for (const std::string& command : commands) {
            if (std::system((command + " 2>&1").c_str()) != 0) return "failed: " + command;
        }
        own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        serverNs_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (own_ < 0 || serverNs_ < 0) return systemFailure("open a namespace");
        // The link is up once the peer's address answers.
        for (int attempt = 0; attempt < 200; attempt++) {
            if (std::system(("ping -c1 -W1 -q " + serverIPv4[0] + " >/dev/null 2>&1").c_str()) == 0 &&
                std::system(("ping -6 -c1 -W1 -q " + serverIPv6[0] + " >/dev/null 2>&1").c_str()) == 0) {
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "the veth link did not come up";
    }

    // Runs `what` with this thread in the server's namespace: sockets and
    // processes made there stay there.
    template <typename F>
    void onServerSide(F what) {
        ASSERT_EQ(setns(serverNs_, CLONE_NEWNET), 0) << systemFailure("setns");
        what();
        ASSERT_EQ(setns(own_, CLONE_NEWNET), 0) << systemFailure("setns");
    }

    std::string name_;
    int own_ = -1, serverNs_ = -1;
};

// Data both ways between a WireGuard peer beside the client relay and the
// endpoint beside the server relay, through relays whose listening sockets
// are given. to: where the WireGuard peer writes (the client relay's
// listener).
void roundTrip(peer& wireGuard, const udpAddr& to, peer& endpoint, const relay& client,
               const relay& server) {
    wireGuard.send(textBytes("to the endpoint"), to);
    std::optional<datagram> d = endpoint.receive();
    ASSERT_TRUE(d) << client.proc->stderrText() << server.proc->stderrText();
    EXPECT_EQ(d->data, textBytes("to the endpoint"));
    endpoint.send(textBytes("to the peer"), d->from);
    std::optional<datagram> back = wireGuard.receive();
    ASSERT_TRUE(back) << "no answer\n" << client.proc->stderrText() << server.proc->stderrText();
    EXPECT_EQ(back->data, textBytes("to the peer"));
    EXPECT_EQ(back->from, to) << toString(back->from);
}

TEST_F(TwoAddressesPerFamily, AServerOnAnyAddressAnswersFromEachOfThem) {
    for (const char* listen : {":0", "[::]:0"}) {
        SCOPED_TRACE(std::string("server on ") + listen);
        std::unique_ptr<peer> endpoint;
        std::optional<relay> server;
        onServerSide([&] {
            endpoint = std::make_unique<peer>();
            server.emplace(startRelay("server", toString(endpoint->addr), true, listen));
        });
        ASSERT_TRUE(server);
        std::vector<std::string> targets(std::begin(serverIPv4), std::end(serverIPv4));
        if (std::string(listen) == "[::]:0") targets.insert(targets.end(), std::begin(serverIPv6), std::end(serverIPv6));
        for (const std::string& ip : targets) {
            SCOPED_TRACE("client pointed at " + ip);
            relay client = startRelay("client", hostPort(ip, server->addr.port));
            peer wireGuard;
            roundTrip(wireGuard, client.addr, *endpoint, client, *server);
        }
    }
}

TEST_F(TwoAddressesPerFamily, AClientOnAnyAddressAnswersWireGuardFromTheAddressItWroteTo) {
    std::unique_ptr<peer> endpoint;
    std::optional<relay> server;
    onServerSide([&] {
        endpoint = std::make_unique<peer>();
        server.emplace(startRelay("server", toString(endpoint->addr), true, hostPort(serverIPv4[0], 0)));
    });
    ASSERT_TRUE(server);
    const struct {
        const char* listen;
        std::string peerAt, writesTo;
    } cases[] = {
        {":0", clientIPv4[0], clientIPv4[1]},
        {":0", clientIPv4[1], clientIPv4[0]},
        {"[::]:0", clientIPv6[0], clientIPv6[1]},
        {"[::]:0", clientIPv6[1], clientIPv6[0]},
        {"[::]:0", clientIPv4[0], clientIPv4[1]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("client on ") + c.listen + ", WireGuard on " + c.peerAt + " writing to " + c.writesTo);
        relay client = startRelay("client", toString(server->addr), true, c.listen);
        peer wireGuard(addressOf(c.peerAt, 0));
        roundTrip(wireGuard, addressOf(c.writesTo, client.addr.port), *endpoint, client, *server);
    }
}

}  // namespace
}  // namespace quorvane::testing
