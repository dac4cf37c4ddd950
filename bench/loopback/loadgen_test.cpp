// The load tool's counting: if it miscounts, every figure of the benchmark is
// wrong, so the datagram check, the tally and a short real run are tested.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "datagram.h"
#include "tally.h"

namespace quorvane {
namespace {

constexpr uint32_t run = 0x1234abcd;

struct damageCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;  // applied to a filled datagram
    size_t keep;                                        // bytes passed to the check (0: all)
    bool truncated;
    loadVerdict want;
};

TEST(loadDatagram, tellsIntactFromForeignAndDamaged) {
    const std::vector<damageCase> cases = {
        {"untouched", [](auto&) {}, 0, false, loadVerdict::intact},
        {"first pattern byte", [](auto& d) { d[loadHeaderSize] ^= 1; }, 0, false, loadVerdict::damaged},
        {"last byte", [](auto& d) { d.back() ^= 0x80; }, 0, false, loadVerdict::damaged},
        {"sequence number", [](auto& d) { d[16] ^= 1; }, 0, false, loadVerdict::damaged},
        {"size field", [](auto& d) { d[8] ^= 1; }, 0, false, loadVerdict::damaged},
        {"kind field", [](auto& d) { d[12] = 7; }, 0, false, loadVerdict::damaged},
        {"cut short", [](auto&) {}, 40, false, loadVerdict::damaged},
        {"longer than the buffer", [](auto&) {}, 0, true, loadVerdict::damaged},
        {"another run", [](auto& d) { d[4] ^= 1; }, 0, false, loadVerdict::foreign},
        {"not ours", [](auto& d) { d[0] ^= 1; }, 0, false, loadVerdict::foreign},
        {"too short for a header", [](auto&) {}, 7, false, loadVerdict::foreign},
    };
    for (size_t size : {size_t{64}, size_t{1400}, size_t{1452}, size_t{61}}) {  // 61: a tail shorter than a word
        for (const damageCase& c : cases) {
            std::vector<uint8_t> d(size);
            fillLoadDatagram(d, run, loadKind::measured, 977);
            c.change(d);
            size_t keep = c.keep ? c.keep : d.size();
            loadCheck got = checkLoadDatagram(std::span(d).first(keep), run, c.truncated);
            EXPECT_EQ(got.verdict, c.want) << c.name << ", " << size << " bytes";
            if (c.want == loadVerdict::intact) {
                EXPECT_EQ(got.seq, 977u);
            }
        }
    }
}

TEST(loadDatagram, patternDependsOnSequenceNumber) {
    // A datagram whose payload is another one's (a relay mixing up buffers)
    // must not pass as intact.
    std::vector<uint8_t> a(1400), b(1400);
    fillLoadDatagram(a, run, loadKind::measured, 1);
    fillLoadDatagram(b, run, loadKind::measured, 2);
    std::copy(b.begin() + loadHeaderSize, b.end(), a.begin() + loadHeaderSize);
    EXPECT_EQ(checkLoadDatagram(a, run).verdict, loadVerdict::damaged);
}

struct tallyCase {
    std::vector<uint64_t> arrivals;
    uint64_t delivered, duplicated, reordered;
};

TEST(tally, countsDuplicatesAndReorderingButNotGaps) {
    const std::vector<tallyCase> cases = {
        {{0, 1, 2, 3}, 4, 0, 0},
        {{0, 2, 4, 6}, 4, 0, 0},        // loss leaves gaps, which are not reordering
        {{0, 2, 1, 3}, 4, 0, 1},
        {{3, 2, 1, 0}, 4, 0, 3},
        {{0, 1, 1, 2, 0}, 3, 2, 0},     // a late duplicate is a duplicate, not a reordering
        {{5, 70000, 6, 70000}, 3, 1, 1},  // far apart: the bitmap grows
        {{}, 0, 0, 0},
    };
    for (const tallyCase& c : cases) {
        tally t;
        for (uint64_t seq : c.arrivals) countArrival(t, seq);
        std::ostringstream name;
        for (uint64_t seq : c.arrivals) name << seq << ' ';
        EXPECT_EQ(t.delivered, c.delivered) << name.str();
        EXPECT_EQ(t.duplicated, c.duplicated) << name.str();
        EXPECT_EQ(t.reordered, c.reordered) << name.str();
    }
}

// --- the real program, straight to its own sink and echo ---

uint16_t freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// Runs loadgen and returns its key=value figures; empty when it failed.
std::map<std::string, std::string> runLoadgen(const std::string& args) {
    std::string command = std::string(LOADGEN_BINARY) + " " + args;
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    std::map<std::string, std::string> figures;
    if (pclose(p) != 0) return figures;
    std::istringstream words(out);
    for (std::string w; words >> w;) {
        if (size_t eq = w.find('='); eq != std::string::npos) figures[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return figures;
}

TEST(loadgenProgram, pacedFloodDeliversExactlyWhatIsDue) {
    for (const char* pace : {"burst", "single"}) {
        SCOPED_TRACE(pace);
        std::string sink = "127.0.0.1:" + std::to_string(freeLoopbackPort());
        auto f = runLoadgen("flood -to " + sink + " -sink " + sink + " -size 1400 -rate 2000 -duration 0.5 -pace " +
                            pace);
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(f["pace"], pace);
        EXPECT_EQ(f["sent"], "1000");
        EXPECT_EQ(f["delivered"], "1000");
        EXPECT_EQ(f["lost"], "0");
        EXPECT_EQ(f["duplicated"], "0");
        EXPECT_EQ(f["damaged"], "0");
        EXPECT_EQ(f["relay_cpu_us"], "-");  // nothing watched
    }
}

TEST(loadgenProgram, roundTripsAllAnswered) {
    std::string echo = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    auto f = runLoadgen("rtt -to " + echo + " -echo " + echo + " -size 64 -count 200 -warmup 5 -duration 20");
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f["samples"], "200");
    EXPECT_EQ(f["lost"], "0");
    EXPECT_EQ(f["damaged"], "0");
}

}  // namespace
}  // namespace quorvane
