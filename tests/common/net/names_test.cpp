// Names that resolve to IPv4, to IPv6 or to both, from /etc/hosts and from
// DNS: a name keeps its IPv4 address when it has one, and a name with only
// IPv6 addresses gets its IPv6 one; a host without addresses of one family
// (loopback aside) asks for the other alone. The test process moves into namespaces
// of its own, where /etc/hosts, resolv.conf and nsswitch.conf are the test's
// and the name server is the test's own on 127.0.0.1, so no question leaves
// the machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/net/address.h"
#include "common/net/udp.h"
#include "support/namespaces.h"

namespace quorvane::testing {
namespace {

constexpr uint16_t typeA = 1, typeAAAA = 28;

struct records {
    std::vector<uint8_t> a, aaaa;  // empty: none of that type
};

// A name server on 127.0.0.1:53 that knows `names`: NXDOMAIN for any other
// name, an empty answer for a type a name lacks. It notes every question.
class nameServer {
public:
    explicit nameServer(std::map<std::string, records> names) : names_(std::move(names)) {
        result<udpSocket> s = udpSocket::bind({loopbackIPv4, 53});
        if (!s.ok()) {
            failure_ = "bind 127.0.0.1:53: " + s.err.message();
            return;
        }
        sock_ = s.value;
        thread_ = std::thread([this] { serve(); });
    }
    ~nameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sock_.close();
    }
    const std::string& failure() const { return failure_; }

    // "name type" for every question since the last call.
    std::multiset<std::string> questions() {
        std::lock_guard<std::mutex> lock(mu_);
        std::multiset<std::string> q;
        q.swap(questions_);
        return q;
    }

private:
    void serve() {
        std::vector<uint8_t> q(512);
        while (!stop_) {
            pollfd p{sock_.descriptor(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            result<received> r = sock_.receiveFrom(q);
            if (!r.ok()) return;
            answer({q.data(), r.value.n}, r.value.from);
        }
    }

    void answer(std::span<const uint8_t> q, const udpAddr& from) {
        size_t i = 12;
        std::string name;
        while (i < q.size() && q[i] != 0) {
            size_t n = q[i];
            if (i + 1 + n > q.size()) return;
            if (!name.empty()) name += '.';
            for (size_t k = 0; k < n; k++) name += static_cast<char>(std::tolower(q[i + 1 + k]));
            i += 1 + n;
        }
        if (q.size() < i + 5) return;
        uint16_t type = static_cast<uint16_t>(q[i + 1] << 8 | q[i + 2]);
        {
            std::lock_guard<std::mutex> lock(mu_);
            questions_.insert(name + (type == typeA ? " A" : type == typeAAAA ? " AAAA" : " other"));
        }
        auto known = names_.find(name);
        const std::vector<uint8_t>* data = nullptr;
        if (known != names_.end()) data = type == typeA ? &known->second.a : type == typeAAAA ? &known->second.aaaa : nullptr;
        bool hasAnswer = data && !data->empty();
        // The client's ID; QR, AA, RA and the client's RD; NXDOMAIN for an
        // unknown name; its question, and an answer or none.
        const uint8_t header[12] = {q[0], q[1], static_cast<uint8_t>(0x84 | (q[2] & 1)),
                                    static_cast<uint8_t>(0x80 | (known == names_.end() ? 3 : 0)),
                                    0, 1, 0, static_cast<uint8_t>(hasAnswer ? 1 : 0), 0, 0, 0, 0};
        std::vector<uint8_t> reply(std::begin(header), std::end(header));
        reply.insert(reply.end(), q.begin() + 12, q.begin() + static_cast<std::ptrdiff_t>(i + 5));
        if (hasAnswer) {
            const uint8_t head[] = {0xc0, 0x0c, 0, static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60,
                                    0, static_cast<uint8_t>(data->size())};
            reply.insert(reply.end(), std::begin(head), std::end(head));
            reply.insert(reply.end(), data->begin(), data->end());
        }
        (void)sock_.sendTo(reply, from);
    }

    std::map<std::string, records> names_;
    std::string failure_;
    udpSocket sock_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::multiset<std::string> questions_;
    std::thread thread_;
};

const std::vector<uint8_t> fd00a = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a};

// Gives this namespace's loopback one more address, which counts as the
// host's own where 127.0.0.1 and ::1 do not (getaddrinfo's AI_ADDRCONFIG).
std::string addLoopbackAddress(const std::string& text) {
    in_addr v4{};
    in6_addr v6{};
    std::string failed;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo:9", IFNAMSIZ - 1);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = v4;
        std::memcpy(&ifr.ifr_addr, &sa, sizeof sa);
        if (fd < 0 || ioctl(fd, SIOCSIFADDR, &ifr) != 0) failed = systemFailure("SIOCSIFADDR " + text);
        if (fd >= 0) ::close(fd);
    } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        struct {
            in6_addr addr;
            uint32_t prefixLength;
            int interfaceIndex;
        } request{v6, 128, static_cast<int>(if_nametoindex("lo"))};  // the kernel's in6_ifreq
        int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ioctl(fd, SIOCSIFADDR, &request) != 0) failed = systemFailure("SIOCSIFADDR " + text);
        if (fd >= 0) ::close(fd);
    } else {
        failed = "not an address: " + text;
    }
    return failed;
}

// The addresses the host has besides loopback, which decide the families
// a name is looked up in.
struct hostCase {
    const char* name;
    std::vector<std::string> addresses;
    int families;  // AF_UNSPEC: both, or AF_INET6 or AF_INET alone
};
void PrintTo(const hostCase& c, std::ostream* os) { *os << c.name; }

class NameResolution : public ::testing::TestWithParam<hostCase> {
protected:
    void SetUp() override {
        std::string why = enterMountNamespace();
        if (why.empty()) why = enterNetworkNamespace();
        for (const std::string& a : GetParam().addresses) {
            if (why.empty()) why = addLoopbackAddress(a);
        }
        char dirTemplate[] = "/tmp/quorvane-names.XXXXXX";
        if (why.empty() && !mkdtemp(dirTemplate)) why = systemFailure("mkdtemp");
        dir_ = dirTemplate;
        if (why.empty()) {
            why = replaceEtcFile(dir_, "hosts",
                                 "127.0.0.1 localhost\n"
                                 "::1 localhost ip6-localhost\n"
                                 "fd00::5 hosts6.test\n"
                                 "fd00::6 hostsboth.test\n"
                                 "192.0.2.6 hostsboth.test\n"
                                 "192.0.2.4 hosts4.test\n"
                                 "127.0.0.1 hostsloop4.test\n"
                                 "fe80::7 hostslink.test\n");
        }
        if (why.empty()) why = replaceEtcFile(dir_, "nsswitch.conf", "hosts: files dns\n");
        if (why.empty()) why = replaceEtcFile(dir_, "resolv.conf", "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n");
        if (why.empty()) {
            server_ = std::make_unique<nameServer>(std::map<std::string, records>{
                {"dns4.test", {{192, 0, 2, 10}, {}}},
                {"dns6.test", {{}, fd00a}},
                {"dnsboth.test", {{192, 0, 2, 11}, fd00a}},
            });
            why = server_->failure();
        }
        if (why.empty()) return;
        if (inCI()) FAIL() << "cannot isolate the resolver (" << why << "), and CI requires this test";
        GTEST_SKIP() << why;
    }
    void TearDown() override {
        server_.reset();
        if (dir_.size() > 5) std::filesystem::remove_all(dir_);
    }

    std::string dir_;
    std::unique_ptr<nameServer> server_;
};

// What one name gives, and the questions DNS was asked for it.
struct outcome {
    std::string result;  // the address's text form, or the error
    std::multiset<std::string> questions;
};

TEST_P(NameResolution, TakesIPv4WhenANameHasItAndIPv6Otherwise) {
    const std::string none = ": no such host";
    // The outcome on a host with both families (or neither yet, loopback
    // aside), on one with IPv6 alone, on one with IPv4 alone.
    const struct {
        std::string text;
        outcome both, v6, v4;
    } cases[] = {
        // /etc/hosts answers for what it has: no question to DNS.
        // A name with nothing of the host's families is looked up again in
        // both, and keeps the address it has: an IPv6-only host still
        // reaches 127.0.0.1.
        {"hosts6.test:5", {"[fd00::5]:5", {}}, {"[fd00::5]:5", {}}, {"[fd00::5]:5", {"hosts6.test A"}}},
        // IPv4, although IPv6 comes first, unless the host has no IPv4.
        {"hostsboth.test:5", {"192.0.2.6:5", {}}, {"[fd00::6]:5", {}}, {"192.0.2.6:5", {}}},
        {"hosts4.test:5", {"192.0.2.4:5", {}}, {"192.0.2.4:5", {"hosts4.test AAAA"}}, {"192.0.2.4:5", {}}},
        {"hostsloop4.test:51820", {"127.0.0.1:51820", {}}, {"127.0.0.1:51820", {"hostsloop4.test AAAA"}},
         {"127.0.0.1:51820", {}}},
        {"localhost:51820", {"127.0.0.1:51820", {}}, {"[::1]:51820", {}}, {"127.0.0.1:51820", {}}},
        // glibc reads ::1 in /etc/hosts as 127.0.0.1 where only IPv4 is asked for.
        {"ip6-localhost:51820", {"[::1]:51820", {}}, {"[::1]:51820", {}}, {"127.0.0.1:51820", {}}},
        {"hostslink.test:5", {"link-local address \"fe80::7\" needs a zone, as in [fe80::7%eth0]", {}},
         {"link-local address \"fe80::7\" needs a zone, as in [fe80::7%eth0]", {}},
         {"link-local address \"fe80::7\" needs a zone, as in [fe80::7%eth0]", {"hostslink.test A"}}},
        // DNS: A and AAAA asked at once, of the host's families, and of both
        // when that found nothing.
        {"dns4.test:1", {"192.0.2.10:1", {"dns4.test A", "dns4.test AAAA"}},
         {"192.0.2.10:1", {"dns4.test AAAA", "dns4.test A", "dns4.test AAAA"}}, {"192.0.2.10:1", {"dns4.test A"}}},
        {"dns6.test:51821", {"[fd00::a]:51821", {"dns6.test A", "dns6.test AAAA"}},
         {"[fd00::a]:51821", {"dns6.test AAAA"}}, {"[fd00::a]:51821", {"dns6.test A", "dns6.test A", "dns6.test AAAA"}}},
        {"dnsboth.test:1", {"192.0.2.11:1", {"dnsboth.test A", "dnsboth.test AAAA"}},
         {"[fd00::a]:1", {"dnsboth.test AAAA"}}, {"192.0.2.11:1", {"dnsboth.test A"}}},
        {"nothere.test:1",
         {"lookup nothere.test" + none, {"nothere.test A", "nothere.test AAAA", "nothere.test A", "nothere.test AAAA"}},
         {"lookup nothere.test" + none, {"nothere.test AAAA", "nothere.test A", "nothere.test AAAA"}},
         {"lookup nothere.test" + none, {"nothere.test A", "nothere.test A", "nothere.test AAAA"}}},
    };
    for (const auto& c : cases) {
        const outcome& want = GetParam().families == AF_INET6 ? c.v6 : GetParam().families == AF_INET ? c.v4 : c.both;
        result<udpAddr> got = resolveUDPAddr(c.text, anyIPv4);
        EXPECT_EQ(got.ok() ? toString(got.value) : got.err.message(), want.result) << c.text;
        EXPECT_EQ(server_->questions(), want.questions) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, NameResolution,
                         ::testing::Values(hostCase{"LoopbackOnly", {}, AF_UNSPEC},
                                           hostCase{"DualStack", {"192.0.2.99", "fd00::99"}, AF_UNSPEC},
                                           hostCase{"IPv6Only", {"fd00::99"}, AF_INET6},
                                           hostCase{"IPv4Only", {"192.0.2.99"}, AF_INET}),
                         [](const ::testing::TestParamInfo<hostCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quorvane::testing
