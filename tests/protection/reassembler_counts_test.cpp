// What the reassembler counts: each fragment stored to wait, each message
// completed, and each incomplete message dropped, once, by the rule that
// dropped it. The clock is moved by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "protection/reassembler.h"

namespace quorvane {

namespace {

using namespace std::chrono_literals;

auto fields(const reassemblyCounts& c) {
    return std::make_tuple(c.fragmentsBuffered, c.messagesCompleted, c.expired, c.pushedOut, c.farBehind, c.tooLarge,
                    c.mismatched);
}

// One fragment handed over after the clock has moved by `wait`.
struct step {
    uint16_t id;
    uint8_t idx;
    uint8_t total;
    size_t size = 1;
    std::chrono::nanoseconds wait{0};
};

// First fragments of two-fragment messages from..to, each left waiting.
std::vector<step> heads(uint16_t from, uint16_t to) {
    std::vector<step> v;
    for (uint32_t id = from; id <= to; id++) v.push_back({static_cast<uint16_t>(id), 0, 2});
    return v;
}

std::vector<step> operator+(std::vector<step> a, const std::vector<step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// From the first ID, one is staleIDDistance ahead and the other one more.
constexpr uint16_t nearBehind = 1 + staleIDDistance;
constexpr uint16_t farAhead = 2 + staleIDDistance;

struct countsCase {
    std::string name;
    std::vector<step> steps;
    reassemblyCounts want;
};

void PrintTo(const countsCase& c, std::ostream* os) { *os << c.name; }

class ReassemblerCounts : public ::testing::TestWithParam<countsCase> {};

TEST_P(ReassemblerCounts, EachEventCountedOnceByItsReason) {
    const countsCase& c = GetParam();
    monoTime now = monoTime{} + 1000h;
    reassembler r{[&now] { return now; }};
    for (const step& s : c.steps) {
        now += s.wait;
        openedChunk oc;
        oc.msgID = s.id;
        oc.fragIdx = s.idx;
        oc.totalFrags = s.total;
        oc.data.assign(s.size, 0x5A);
        r.addChunk(std::move(oc));
    }
    reassemblyCounts got = r.counts();
    EXPECT_EQ(fields(got), fields(c.want));
}

INSTANTIATE_TEST_SUITE_P(
    Reassembler, ReassemblerCounts,
    ::testing::Values(
        // Single fragments pass beside the counts, pending groups or not.
        countsCase{"SingleFragmentsCountNothing", {{9, 0, 1}, {9, 0, 2}, {9, 0, 1}, {0, 0, 1, 0}}, {.fragmentsBuffered = 1}},
        // The completing fragment is not buffered; a duplicate is not either.
        countsCase{"CompletedOutOfOrderWithDuplicate",
                   {{3, 2, 3}, {3, 0, 3}, {3, 0, 3}, {3, 1, 3}},
                   {.fragmentsBuffered = 2, .messagesCompleted = 1}},
        countsCase{"ExpiredAtFiveSeconds",
                   {{1, 0, 2}, {2, 0, 2, 1, 2s}, {3, 0, 2, 1, 3s}},
                   {.fragmentsBuffered = 3, .expired = 1}},
        countsCase{"PushedOutBySixtyFifth", heads(1, 65), {.fragmentsBuffered = 65, .pushedOut = 1}},
        // A front entry whose group is gone costs nothing when pushed out.
        countsCase{"GrouplessEntryPushedOutCountsNothing",
                   std::vector<step>{{1, 0, 2}, {1, 0, 3}} + heads(2, 65),
                   {.fragmentsBuffered = 65, .mismatched = 1}},
        // The older entry of the new group's own ID takes the new group along.
        countsCase{"NewGroupPushedOutByItsOwnOlderEntry",
                   std::vector<step>{{5, 0, 2}, {5, 0, 3}} + heads(100, 162) + std::vector<step>{{5, 0, 2}},
                   {.fragmentsBuffered = 64, .pushedOut = 1, .mismatched = 1}},
        countsCase{"FarBehindANewID",
                   {{1, 0, 2}, {nearBehind, 0, 2}, {farAhead, 0, 2}},
                   {.fragmentsBuffered = 3, .farBehind = 1}},
        countsCase{"TooLarge",
                   {{4, 0, 5, 30000}, {4, 1, 5, 30000}, {4, 2, 5, 30000}, {4, 3, 5, 30000}},
                   {.fragmentsBuffered = 3, .tooLarge = 1}},
        countsCase{"MismatchedCount", {{7, 0, 3}, {7, 2, 3}, {7, 1, 2}}, {.fragmentsBuffered = 2, .mismatched = 1}}),
    [](const ::testing::TestParamInfo<countsCase>& p) { return p.param.name; });

TEST(ReassemblerCountsSum, AddsEveryField) {
    reassemblyCounts a{1, 2, 3, 4, 5, 6, 7};
    const reassemblyCounts b{10, 20, 30, 40, 50, 60, 70};
    a += b;
    a += b;
    reassemblyCounts want{21, 42, 63, 84, 105, 126, 147};
    EXPECT_EQ(fields(a), fields(want));
}

}  // namespace
}  // namespace quorvane
