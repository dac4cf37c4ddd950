// Message IDs are 16 bits and come round again within a second on a busy
// link. A message that lost a fragment must never be completed by the
// fragment of a later message that happens to carry the same ID.
#include <gtest/gtest.h>

#include "protection/reassembler.h"

namespace quorvane {
namespace {

openedChunk fragment(uint16_t id, uint8_t idx, uint8_t fill) {
    openedChunk oc;
    oc.msgID = id;
    oc.fragIdx = idx;
    oc.totalFrags = 2;
    oc.data.assign(idx == 0 ? 900 : 500, fill);
    return oc;
}

struct reuseCase {
    const char* name;
    uint8_t lostIndex;  // the fragment of the first message that never came
};

class IDReuse : public ::testing::TestWithParam<reuseCase> {};

TEST_P(IDReuse, LaterMessageIsNeverJoinedToAStaleGroup) {
    reassembler r;  // real clock: everything here happens within 5 seconds
    uint8_t kept = GetParam().lostIndex == 0 ? 1 : 0;
    EXPECT_FALSE(r.addChunk(fragment(7, kept, 0xAA)).complete);
    // A full cycle of IDs in between, every message complete.
    for (uint32_t id = 8; id < 7 + 65536; id++) {
        EXPECT_FALSE(r.addChunk(fragment(static_cast<uint16_t>(id), 0, 1)).complete);
        ASSERT_TRUE(r.addChunk(fragment(static_cast<uint16_t>(id), 1, 1)).complete);
    }
    assembly first = r.addChunk(fragment(7, 0, 0xBB));
    assembly second = r.addChunk(fragment(7, 1, 0xBB));
    EXPECT_FALSE(first.complete);
    ASSERT_TRUE(second.complete);
    EXPECT_EQ(second.data, std::vector<uint8_t>(1400, 0xBB));
}

INSTANTIATE_TEST_SUITE_P(ReassemblerIDReuse, IDReuse,
                         ::testing::Values(reuseCase{"SecondFragmentLost", 1}, reuseCase{"FirstFragmentLost", 0}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ReassemblerIDReuse, GroupsALittleBehindTheNewestSurvive) {
    // Reordering by dozens of messages is not staleness.
    reassembler r;
    EXPECT_FALSE(r.addChunk(fragment(100, 0, 0x11)).complete);
    for (uint16_t id = 101; id < 160; id++) {
        r.addChunk(fragment(id, 0, 2));
        r.addChunk(fragment(id, 1, 2));
    }
    assembly completed = r.addChunk(fragment(100, 1, 0x11));
    ASSERT_TRUE(completed.complete);
    EXPECT_EQ(completed.data.size(), 1400u);
}

// A late first fragment of an older message, a few hundred behind, leaves
// the groups of newer ones alone; one more than staleIDDistance behind them
// can only come from a sender that numbers anew, and they go.
struct aheadCase {
    const char* name;
    uint16_t newID;  // begins a group while 5000 is pending
    bool pendingSurvives;

    friend void PrintTo(const aheadCase& c, std::ostream* os) { *os << c.name; }
};

class IDsAhead : public ::testing::TestWithParam<aheadCase> {};

TEST_P(IDsAhead, GroupsAheadOfANewIDSurviveOnlyWithinTheStaleDistance) {
    monoTime now = monoTime{} + std::chrono::hours(1);
    reassembler r{[&now] { return now; }};
    EXPECT_FALSE(r.addChunk(fragment(5000, 0, 0x33)).complete);
    EXPECT_FALSE(r.addChunk(fragment(GetParam().newID, 0, 0x44)).complete);
    assembly newer = r.addChunk(fragment(5000, 1, 0x33));
    EXPECT_EQ(newer.complete, GetParam().pendingSurvives);
    if (newer.complete) {
        EXPECT_EQ(newer.data, std::vector<uint8_t>(1400, 0x33));
    }
}

INSTANTIATE_TEST_SUITE_P(ReassemblerIDReuse, IDsAhead,
                         ::testing::Values(aheadCase{"FourHundredBehind", 4600, true},
                                           aheadCase{"ExactlyTheStaleDistanceBehind", 5000 - staleIDDistance, true},
                                           aheadCase{"OneMoreBehind", 5000 - staleIDDistance - 1, false},
                                           aheadCase{"FourThousandBehind", 1000, false},
                                           aheadCase{"HalfTheIDsAway", 5000 + 0x8000, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A sender that starts numbering anew (a restarted server, or a session made
// anew, numbers its answers from 1) while the receiver still holds an
// incomplete message with a higher ID, under 5 seconds old: the new IDs lie
// behind the old group, far more than any reordering, and the new message
// with the old ID must come out whole and its own, never joined to the old
// message's fragment.
struct restartCase {
    const char* name;
    uint8_t oldIndex;                // the fragment of the old message the receiver holds
    std::vector<uint8_t> newOrder;   // the new message's fragments, in arrival order

    friend void PrintTo(const restartCase& c, std::ostream* os) { *os << c.name; }
};

class SenderRestart : public ::testing::TestWithParam<restartCase> {};

TEST_P(SenderRestart, NewMessageWithAnOldIDIsNeverJoinedToTheOldFragment) {
    const restartCase& c = GetParam();
    monoTime now = monoTime{} + std::chrono::hours(1);
    reassembler r{[&now] { return now; }};
    EXPECT_FALSE(r.addChunk(fragment(3000, c.oldIndex, 0xAA)).complete);
    now += std::chrono::seconds(1);
    for (uint16_t id = 1; id < 3000; id++) {
        EXPECT_FALSE(r.addChunk(fragment(id, 0, 1)).complete);
        ASSERT_TRUE(r.addChunk(fragment(id, 1, 1)).complete) << "message " << id;
    }
    now += std::chrono::seconds(1);  // the old fragment is 2 s old
    assembly whole;
    for (size_t k = 0; k < c.newOrder.size(); k++) {
        whole = r.addChunk(fragment(3000, c.newOrder[k], 0x22));
        if (k + 1 < c.newOrder.size()) {
            ASSERT_FALSE(whole.complete) << "new message 3000 complete after " << k + 1 << " of its fragments, first byte "
                                         << static_cast<int>(whole.data.empty() ? 0 : whole.data[0]);
        }
    }
    ASSERT_TRUE(whole.complete);
    EXPECT_EQ(whole.data, std::vector<uint8_t>(1400, 0x22));
    EXPECT_EQ(r.pendingGroups(), 0u);
}

INSTANTIATE_TEST_SUITE_P(ReassemblerIDReuse, SenderRestart,
                         ::testing::Values(restartCase{"OldFirstNewInOrder", 0, {0, 1}},
                                           restartCase{"OldFirstNewReversed", 0, {1, 0}},
                                           restartCase{"OldSecondNewInOrder", 1, {0, 1}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ReassemblerMemory, MessagesLongerThanADatagramAreDropped) {
    // No UDP datagram carries more than maxReassembledSize bytes, so no
    // sender has a longer message to cut; one that sends more only makes
    // its message disappear.
    reassembler r;
    openedChunk oc;
    oc.msgID = 9;
    oc.totalFrags = 3;
    for (uint8_t i = 0; i < 2; i++) {
        oc.fragIdx = i;
        oc.data.assign(20000, i);
        EXPECT_FALSE(r.addChunk(oc).complete);
    }
    oc.fragIdx = 2;
    oc.data.assign(maxReassembledSize - 40000 + 1, 2);
    EXPECT_FALSE(r.addChunk(oc).complete);
    EXPECT_EQ(r.pendingGroups(), 0u);
    EXPECT_EQ(r.pendingOrder(), std::vector<uint16_t>{9});

    oc.msgID = 10;
    for (uint8_t i = 0; i < 3; i++) {
        oc.fragIdx = i;
        oc.data.assign(i == 2 ? maxReassembledSize - 40000 : 20000, i);
        assembly a = r.addChunk(oc);
        EXPECT_EQ(a.complete, i == 2);
        if (a.complete) {
            EXPECT_EQ(a.data.size(), maxReassembledSize);
        }
    }
}

}  // namespace
}  // namespace quorvane
