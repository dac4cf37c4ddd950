// Names that resolve to IPv4, to IPv6 or to both, from /etc/hosts and from
// DNS: a name keeps its IPv4 address when it has one, and a name with only
// IPv6 addresses gets its IPv6 one. The test process moves into namespaces
// of its own, where /etc/hosts, resolv.conf and nsswitch.conf are the test's
// and the name server is the test's own on 127.0.0.1, so no question leaves
// the machine.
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

#include "common/address.h"
#include "common/udp.h"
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

class NameResolution : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = enterMountNamespace();
        if (why.empty()) why = enterNetworkNamespace();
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
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::string dir_;
    std::unique_ptr<nameServer> server_;
};

TEST_F(NameResolution, TakesIPv4WhenANameHasItAndIPv6Otherwise) {
    const struct {
        std::string text;
        std::string result;  // the address's text form, or the error
        std::multiset<std::string> questions;
    } cases[] = {
        // /etc/hosts answers for both families: no question to DNS.
        {"hosts6.test:5", "[fd00::5]:5", {}},
        {"hostsboth.test:5", "192.0.2.6:5", {}},  // IPv4 although IPv6 comes first
        {"hosts4.test:5", "192.0.2.4:5", {}},
        {"ip6-localhost:51820", "[::1]:51820", {}},
        {"localhost:51820", "127.0.0.1:51820", {}},
        {"hostslink.test:5", "link-local address \"fe80::7\" needs a zone, as in [fe80::7%eth0]", {}},
        // DNS: A and AAAA asked together, IPv4 taken when there is one.
        {"dns4.test:1", "192.0.2.10:1", {"dns4.test A", "dns4.test AAAA"}},
        {"dns6.test:51821", "[fd00::a]:51821", {"dns6.test A", "dns6.test AAAA"}},
        {"dnsboth.test:1", "192.0.2.11:1", {"dnsboth.test A", "dnsboth.test AAAA"}},
        {"nothere.test:1", "lookup nothere.test: no such host", {"nothere.test A", "nothere.test AAAA"}},
    };
    for (const auto& c : cases) {
        result<udpAddr> got = resolveUDPAddr(c.text, anyIPv4);
        EXPECT_EQ(got.ok() ? toString(got.value) : got.err.message(), c.result) << c.text;
        EXPECT_EQ(server_->questions(), c.questions) << c.text;
    }
}

}  // namespace
}  // namespace quorvane::testing
