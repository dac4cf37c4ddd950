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

TEST(ReassemblerIDReuse, IDsAheadOfTheNewestAreNotStale) {
    // A late first fragment of an older message must not delete groups of
    // newer ones.
    reassembler r;
    EXPECT_FALSE(r.addChunk(fragment(5000, 0, 0x33)).complete);
    EXPECT_FALSE(r.addChunk(fragment(1000, 0, 0x44)).complete);  // 4000 behind 5000
    assembly newer = r.addChunk(fragment(5000, 1, 0x33));
    ASSERT_TRUE(newer.complete);
}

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
