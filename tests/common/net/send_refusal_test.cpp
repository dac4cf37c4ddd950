// What a sendQueue does when the kernel refuses a segmented send, for each
// reason it may give. The refusals come from a stand-in for sendmmsg(2) that
// this test binary links in place of the C library's (a definition in the
// program takes precedence over the shared library's): it refuses the next
// segmented sends it is told to with the error it is told (and the single
// sends too, if told), passes everything else to the kernel one message at a
// time, and notes for each message it passes how many segments it carried. The binary holds only these tests.
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/net/batch.h"
#include "common/net/udp.h"
#include "support/loopback.h"
#include "support/patterned.h"

namespace {

struct sendmmsgStandIn {
    int refusals = 0;  // segmented sends still to refuse
    int code = 0;      // with this error
    bool refuseSingles = false;  // and every unsegmented send with it too
    std::vector<size_t> passed;  // segments of each message passed on (1: a single datagram)
};
sendmmsgStandIn standIn;

bool segmented(const msghdr& h) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) return true;
    }
    return false;
}

}  // namespace

// As the kernel's: messages up to the first refused one are sent and
// counted; a refusal of the first fails the whole call.
extern "C" int sendmmsg(int fd, mmsghdr* messages, unsigned count, int flags) {
    for (unsigned i = 0; i < count; i++) {
        if (segmented(messages[i].msg_hdr) && standIn.refusals > 0) {
            standIn.refusals--;
            if (i > 0) return static_cast<int>(i);
            errno = standIn.code;
            return -1;
        }
        if (!segmented(messages[i].msg_hdr) && standIn.refuseSingles) {
            if (i > 0) return static_cast<int>(i);
            errno = standIn.code;
            return -1;
        }
        long n = syscall(SYS_sendmmsg, fd, &messages[i], 1u, flags);
        if (n <= 0) return i > 0 ? static_cast<int>(i) : static_cast<int>(n);
        standIn.passed.push_back(segmented(messages[i].msg_hdr) ? messages[i].msg_hdr.msg_iovlen : 1);
    }
    return static_cast<int>(count);
}

namespace quorvane {
namespace {

struct refusalCase {
    const char* name;
    int code;
    bool mayPass;  // whether later sends segment again
};
void PrintTo(const refusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedSegmentedSend : public ::testing::TestWithParam<refusalCase> {
protected:
    void SetUp() override {
        if (!segmentationAvailable()) GTEST_SKIP() << "the kernel has no UDP_SEGMENT";
        int bytes = 4 * 1024 * 1024;
        setsockopt(receiver.descriptor(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
        standIn = {};
    }
    void TearDown() override { standIn = {}; }

    std::vector<std::vector<uint8_t>> receive(size_t want) {
        datagramBatch batch(8, maxPacketSize);
        std::vector<std::vector<uint8_t>> got;
        while (got.size() < want) {
            if (error err = batch.receive(receiver)) {
                ADD_FAILURE() << err.message();
                break;
            }
            for (size_t i = 0; i < batch.count(); i++) {
                EXPECT_EQ(batch.from(i), localOf(sender));
                got.emplace_back(batch.datagram(i).begin(), batch.datagram(i).end());
            }
        }
        return got;
    }

    udpSocket sender = bindLoopback();
    udpSocket receiver = bindLoopback();
};

// Two datagrams of two fragments each in one flush, the first one's send
// refused: its fragments go again one by one and arrive, and the second's
// send is segmented if the refusal may pass. Then a flush of one more pair.
TEST_P(RefusedSegmentedSend, SendsThoseDatagramsOneByOneAndSegmentsAgainOnlyIfTheRefusalMayPass) {
    const refusalCase& c = GetParam();
    const std::vector<std::vector<uint8_t>> data = {patterned(968, 1), patterned(620, 2), patterned(968, 3),
                                                    patterned(300, 4), patterned(968, 5), patterned(620, 6)};
    sendQueue queue(true);
    standIn.refusals = 1;
    standIn.code = c.code;
    for (size_t k = 0; k < 4; k++) queue.add(data[k], localOf(receiver), k / 2);
    std::vector<std::string> failures;
    auto failed = [&](size_t, const error& err) { failures.push_back(err.message()); };
    sendQueue::tally sent = queue.flush(sender, failed);
    EXPECT_EQ(standIn.refusals, 0) << "no segmented send was made";
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(sent.datagrams, 4u);
    EXPECT_EQ(sent.bytes, 968u + 620u + 968u + 300u);
    EXPECT_EQ(queue.segmenting(), c.mayPass);

    queue.add(data[4], localOf(receiver), 0);
    queue.add(data[5], localOf(receiver), 0);
    sent = queue.flush(sender, failed);
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(sent.datagrams, 2u);

    // The kernel was given, per message, this many segments.
    const std::vector<size_t> mayPass = {1, 1, 2, 2}, stays = {1, 1, 1, 1, 1, 1};
    EXPECT_EQ(standIn.passed, c.mayPass ? mayPass : stays);
    EXPECT_EQ(receive(data.size()), data);
}

// When the single sends are refused too (a firewall that drops everything
// to that address), the datagram's failure is reported once, with the
// error of its single send.
TEST_P(RefusedSegmentedSend, ReportsTheFailureOfTheSingleSendsOnce) {
    const refusalCase& c = GetParam();
    sendQueue queue(true);
    standIn.refusals = 1;
    standIn.code = c.code;
    standIn.refuseSingles = true;
    const std::vector<uint8_t> first = patterned(968, 1), second = patterned(620, 2);
    queue.add(first, localOf(receiver), 0);
    queue.add(second, localOf(receiver), 0);
    std::vector<std::string> failures;
    sendQueue::tally sent = queue.flush(sender, [&](size_t tag, const error& err) {
        EXPECT_EQ(tag, 0u);
        failures.push_back(err.message());
    });
    EXPECT_EQ(failures, std::vector<std::string>{std::string("sendto: ") + std::strerror(c.code)});
    EXPECT_EQ(sent.datagrams, 0u);
    EXPECT_EQ(sent.failures, 1u);
    EXPECT_TRUE(standIn.passed.empty());
}

INSTANTIATE_TEST_SUITE_P(Errors, RefusedSegmentedSend,
                         ::testing::Values(refusalCase{"ENOBUFS", ENOBUFS, true},
                                           refusalCase{"EAGAIN", EAGAIN, true},
                                           refusalCase{"EPERM", EPERM, true},
                                           refusalCase{"EMSGSIZE", EMSGSIZE, false},
                                           refusalCase{"EINVAL", EINVAL, false},
                                           refusalCase{"EIO", EIO, false}),
                         [](const ::testing::TestParamInfo<refusalCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace quorvane
