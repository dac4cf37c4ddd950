// The fragment reassembler, with a clock the test moves by hand. Besides the
// plain cases it pins down what peers can observe of the stale entries that
// `order` may hold (IDs without a group, and the same ID twice), and checks
// the whole against a reference model written straight from the rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "protection/reassembler.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

struct fakeClock {
    monoTime now = monoTime{} + 1000h;
    nowFunc func() {
        return [this] { return now; };
    }
};

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

openedChunk frag(uint16_t id, uint8_t idx, uint8_t total, const std::string& data) {
    openedChunk oc;
    oc.msgID = id;
    oc.fragIdx = idx;
    oc.totalFrags = total;
    oc.data = bytes(data);
    return oc;
}

std::vector<uint16_t> ids(uint16_t from, uint16_t to) {  // from..to inclusive
    std::vector<uint16_t> v;
    for (uint32_t i = from; i <= to; i++) v.push_back(static_cast<uint16_t>(i));
    return v;
}

class Reassembler : public ::testing::Test {
protected:
    fakeClock clock;
    reassembler r{clock.func()};

    bool stores(openedChunk oc) {
        assembly a = r.addChunk(std::move(oc));
        EXPECT_TRUE(a.data.empty());
        return !a.complete;
    }
    std::string completes(openedChunk oc) {
        assembly a = r.addChunk(std::move(oc));
        EXPECT_TRUE(a.complete);
        return std::string(a.data.begin(), a.data.end());
    }
};

TEST_F(Reassembler, OutOfOrderCompletionIsInIndexOrder) {
    EXPECT_TRUE(stores(frag(3, 2, 3, "C")));
    EXPECT_TRUE(stores(frag(3, 0, 3, "aa")));
    EXPECT_EQ(completes(frag(3, 1, 3, "bbb")), "aabbbC");
    EXPECT_EQ(r.pendingGroups(), 0u);
    EXPECT_TRUE(r.pendingOrder().empty());
}

TEST_F(Reassembler, DuplicateKeepsFirstCopyAndDoesNotCount) {
    EXPECT_TRUE(stores(frag(3, 0, 3, "first")));
    EXPECT_TRUE(stores(frag(3, 0, 3, "second")));
    EXPECT_TRUE(stores(frag(3, 1, 3, "-")));  // had the copy counted, this would complete
    EXPECT_TRUE(stores(frag(3, 1, 3, "?")));
    EXPECT_EQ(completes(frag(3, 2, 3, "!")), "first-!");
}

// An empty fragment (never produced by our sender) marks its slot: a second
// empty copy is a duplicate, and nothing is delivered with a slot missing.
TEST_F(Reassembler, EmptyFragmentMarksItsSlot) {
    EXPECT_TRUE(stores(frag(4, 0, 2, "")));
    EXPECT_TRUE(stores(frag(4, 0, 2, "")));
    EXPECT_TRUE(stores(frag(4, 0, 2, "late bytes")));
    EXPECT_EQ(completes(frag(4, 1, 2, "tail")), "tail");

    EXPECT_TRUE(stores(frag(5, 0, 3, "a")));
    EXPECT_TRUE(stores(frag(5, 1, 3, "")));
    EXPECT_EQ(completes(frag(5, 2, 3, "c")), "ac");

    EXPECT_TRUE(stores(frag(6, 1, 2, "")));
    EXPECT_EQ(completes(frag(6, 0, 2, "")), "");
    EXPECT_EQ(r.pendingGroups(), 0u);
}

TEST_F(Reassembler, CountMismatchDeletesGroupButLeavesItsEntry) {
    EXPECT_TRUE(stores(frag(7, 0, 3, "old")));
    EXPECT_TRUE(stores(frag(7, 1, 2, "x")));  // disagrees: group gone, fragment dropped
    EXPECT_EQ(r.pendingGroups(), 0u);
    EXPECT_EQ(r.pendingOrder(), std::vector<uint16_t>{7});

    // The next fragment of ID 7 starts a new group; the old bytes are lost.
    EXPECT_TRUE(stores(frag(7, 1, 2, "B")));
    EXPECT_EQ(r.pendingGroups(), 1u);
    EXPECT_EQ(r.pendingOrder(), (std::vector<uint16_t>{7, 7}));
    EXPECT_EQ(completes(frag(7, 0, 2, "A")), "AB");
    // Completion removes the first occurrence; the later one stays, groupless.
    EXPECT_EQ(r.pendingOrder(), std::vector<uint16_t>{7});
    EXPECT_EQ(r.pendingGroups(), 0u);
}

TEST_F(Reassembler, SingleFragmentPassesEvenWithPendingID) {
    EXPECT_TRUE(stores(frag(9, 0, 2, "pending")));
    openedChunk single = frag(9, 0, 1, "whole datagram");
    EXPECT_EQ(completes(single), "whole datagram");
    EXPECT_EQ(completes(frag(0, 0, 1, "")), "");
    EXPECT_EQ(r.pendingGroups(), 1u);
    EXPECT_EQ(r.pendingOrder(), std::vector<uint16_t>{9});
    EXPECT_EQ(completes(frag(9, 1, 2, "+")), "pending+");
}

TEST_F(Reassembler, SixtyFifthMessagePushesOutTheOldest) {
    for (uint16_t id = 1; id <= 64; id++) EXPECT_TRUE(stores(frag(id, 0, 2, "head" + std::to_string(id))));
    EXPECT_EQ(r.pendingGroups(), 64u);
    EXPECT_EQ(r.pendingOrder(), ids(1, 64));

    EXPECT_TRUE(stores(frag(65, 0, 2, "head65")));
    EXPECT_EQ(r.pendingGroups(), 64u);
    EXPECT_EQ(r.pendingOrder(), ids(2, 65));

    // Message 1's late fragment starts a new group (pushing out message 2)
    // instead of completing it.
    EXPECT_TRUE(stores(frag(1, 1, 2, "tail1")));
    std::vector<uint16_t> want = ids(3, 65);
    want.push_back(1);
    EXPECT_EQ(r.pendingOrder(), want);
    EXPECT_TRUE(stores(frag(2, 1, 2, "tail2")));  // and 2 in turn pushes out 3

    EXPECT_EQ(completes(frag(64, 1, 2, "tail64")), "head64tail64");
    EXPECT_EQ(r.pendingGroups(), 63u);
}

// Age at the next fragmented arrival -> whether the older group survives.
struct expiryCase {
    std::chrono::nanoseconds age;
    bool kept;
};

class ReassemblerExpiry : public Reassembler, public ::testing::WithParamInterface<expiryCase> {};

TEST_P(ReassemblerExpiry, OldGroupRemovedAtFiveSeconds) {
    const expiryCase& c = GetParam();
    EXPECT_TRUE(stores(frag(1, 0, 2, "old")));
    clock.now += c.age;
    EXPECT_TRUE(stores(frag(2, 0, 2, "new")));
    EXPECT_EQ(r.pendingGroups(), c.kept ? 2u : 1u);
    EXPECT_EQ(r.pendingOrder(), c.kept ? (std::vector<uint16_t>{1, 2}) : std::vector<uint16_t>{2});
    if (c.kept) {
        EXPECT_EQ(completes(frag(1, 1, 2, "+")), "old+");
    } else {
        EXPECT_TRUE(stores(frag(1, 1, 2, "+")));  // starts over
    }
}

INSTANTIATE_TEST_SUITE_P(Reassembler, ReassemblerExpiry,
                         ::testing::Values(expiryCase{0s, true}, expiryCase{4s, true},
                                           expiryCase{5s - 1ns, true}, expiryCase{5s, false},
                                           expiryCase{5s + 1ns, false}, expiryCase{6s, false},
                                           expiryCase{3600s, false}),
                         [](const ::testing::TestParamInfo<expiryCase>& p) {
                             return "ns" + std::to_string(p.param.age.count());
                         });

TEST_F(Reassembler, ExpiryIsLazyAndStopsAtTheFirstYoungGroup) {
    EXPECT_TRUE(stores(frag(1, 0, 2, "a")));
    clock.now += 2s;
    EXPECT_TRUE(stores(frag(2, 0, 2, "b")));
    clock.now += 2s;
    EXPECT_TRUE(stores(frag(3, 0, 2, "c")));

    // Single fragments and the mere passing of time expire nothing.
    clock.now += 60s;
    EXPECT_EQ(completes(frag(1, 0, 1, "single")), "single");
    EXPECT_EQ(r.pendingGroups(), 3u);

    // All three are old now; the next fragmented arrival removes them all.
    EXPECT_TRUE(stores(frag(4, 0, 2, "d")));
    EXPECT_EQ(r.pendingOrder(), std::vector<uint16_t>{4});

    clock.now += 3s;
    EXPECT_TRUE(stores(frag(5, 0, 2, "e")));
    clock.now += 2s;  // 4 is 5 s old, 5 only 2 s
    EXPECT_TRUE(stores(frag(6, 0, 2, "f")));
    EXPECT_EQ(r.pendingOrder(), (std::vector<uint16_t>{5, 6}));
}

// An entry without a group at the front stops the walk, and with it the
// expiry of every younger group, however old.
TEST_F(Reassembler, GrouplessEntryAtFrontStopsExpiry) {
    EXPECT_TRUE(stores(frag(7, 0, 2, "x")));
    EXPECT_TRUE(stores(frag(7, 0, 3, "x")));  // mismatch: 7 stays in order, groupless
    clock.now += 1s;
    EXPECT_TRUE(stores(frag(8, 0, 2, "eight")));
    clock.now += 60s;
    EXPECT_TRUE(stores(frag(9, 0, 2, "nine")));
    EXPECT_EQ(r.pendingOrder(), (std::vector<uint16_t>{7, 8, 9}));
    EXPECT_EQ(completes(frag(8, 1, 2, "!")), "eight!");  // 60 s old and still there

    // A group of ID 7 that completes takes the entry with it; then the
    // walk reaches 9 again.
    EXPECT_TRUE(stores(frag(7, 0, 2, "s")));
    EXPECT_EQ(r.pendingOrder(), (std::vector<uint16_t>{7, 9, 7}));
    EXPECT_EQ(completes(frag(7, 1, 2, "even")), "seven");
    EXPECT_EQ(r.pendingOrder(), (std::vector<uint16_t>{9, 7}));
    clock.now += 5s;
    EXPECT_TRUE(stores(frag(10, 0, 2, "ten")));
    EXPECT_EQ(r.pendingOrder(), (std::vector<uint16_t>{7, 10}));
    EXPECT_EQ(r.pendingGroups(), 1u);
}

// The old entry of ID 7 is judged by the age of the newer group of ID 7.
TEST_F(Reassembler, GrouplessEntryJudgedByNewerGroupOfSameID) {
    EXPECT_TRUE(stores(frag(7, 0, 2, "x")));
    EXPECT_TRUE(stores(frag(7, 1, 3, "x")));  // mismatch
    clock.now += 1s;
    EXPECT_TRUE(stores(frag(8, 0, 2, "eight")));
    clock.now += 1s;
    EXPECT_TRUE(stores(frag(7, 0, 2, "seven")));  // new group under 7
    EXPECT_EQ(r.pendingOrder(), (std::vector<uint16_t>{7, 8, 7}));

    // 8 is 5 s old but the front entry's group (the new 7) is 4 s old.
    clock.now += 4s;
    EXPECT_TRUE(stores(frag(20, 0, 2, "t")));
    EXPECT_EQ(r.pendingOrder(), (std::vector<uint16_t>{7, 8, 7, 20}));
    EXPECT_EQ(r.pendingGroups(), 3u);

    // Now the new 7 is 5 s old: the front entry takes it, 8 (6 s) goes
    // too, and the walk stops at the second, now groupless entry of 7.
    clock.now += 1s;
    EXPECT_TRUE(stores(frag(21, 0, 2, "u")));
    EXPECT_EQ(r.pendingOrder(), (std::vector<uint16_t>{7, 20, 21}));
    EXPECT_EQ(r.pendingGroups(), 2u);
}

// The 65th entry pushes out an older occurrence of the new group's own ID:
// the group just created goes with it and the fragment is dropped.
TEST_F(Reassembler, WindowPushRemovesNewGroupOfSameID) {
    EXPECT_TRUE(stores(frag(5, 0, 2, "x")));
    EXPECT_TRUE(stores(frag(5, 0, 3, "x")));  // mismatch: 5 groupless at the front
    for (uint16_t id = 100; id < 163; id++) EXPECT_TRUE(stores(frag(id, 0, 2, "h")));
    EXPECT_EQ(r.pendingOrder().size(), 64u);

    EXPECT_TRUE(stores(frag(5, 0, 2, "lost")));
    std::vector<uint16_t> want = ids(100, 162);
    want.push_back(5);
    EXPECT_EQ(r.pendingOrder(), want);
    EXPECT_EQ(r.pendingGroups(), 63u);

    // The fragment was dropped: its partner starts yet another group,
    // which pushes out 100, rather than completing "lost".
    EXPECT_TRUE(stores(frag(5, 1, 2, "tail")));
    want = ids(101, 162);
    want.push_back(5);
    want.push_back(5);
    EXPECT_EQ(r.pendingOrder(), want);
    EXPECT_EQ(r.pendingGroups(), 63u);
    EXPECT_EQ(completes(frag(5, 0, 2, "head")), "headtail");
}

// The push deletes whatever group the front entry's ID names now, however
// young, and deletes nothing if it names none.
TEST_F(Reassembler, WindowPushActsOnWhatTheFrontIDNamesNow) {
    EXPECT_TRUE(stores(frag(5, 0, 2, "x")));
    EXPECT_TRUE(stores(frag(5, 0, 3, "x")));  // mismatch: 5 groupless
    for (uint16_t id = 100; id < 162; id++) EXPECT_TRUE(stores(frag(id, 0, 2, "h")));
    EXPECT_TRUE(stores(frag(5, 0, 2, "young")));  // order: 5, 100..161, 5
    EXPECT_EQ(r.pendingOrder().size(), 64u);
    EXPECT_EQ(r.pendingGroups(), 63u);

    EXPECT_TRUE(stores(frag(200, 0, 2, "h")));  // front 5 takes the young group 5
    EXPECT_EQ(r.pendingGroups(), 63u);
    EXPECT_TRUE(stores(frag(5, 1, 2, "tail")));  // so this starts over
    EXPECT_EQ(r.pendingOrder().front(), 101);    // and pushed out 100

    // A groupless front entry costs no group when pushed out.
    reassembler r2{clock.func()};
    r2.addChunk(frag(1, 0, 2, "x"));
    r2.addChunk(frag(1, 0, 3, "x"));
    for (uint16_t id = 2; id <= 65; id++) r2.addChunk(frag(id, 0, 2, "h"));
    EXPECT_EQ(r2.pendingGroups(), 64u);
    EXPECT_EQ(r2.pendingOrder(), ids(2, 65));
}

// Reference model: the rules, written plainly.
struct modelGroup {
    int total;
    std::vector<bool> got;
    std::vector<std::vector<uint8_t>> chunks;
    int received = 0;
    monoTime added;
};

struct reassemblerModel {
    std::map<uint16_t, modelGroup> groups;
    std::deque<uint16_t> order;

    void removeFirst(uint16_t id) {
        for (auto it = order.begin(); it != order.end(); ++it) {
            if (*it == id) {
                order.erase(it);
                return;
            }
        }
    }

    void evict(monoTime now) {
        while (!order.empty()) {
            auto g = groups.find(order.front());
            if (g == groups.end() || now - g->second.added < 5s) break;
            groups.erase(g);
            order.pop_front();
        }
    }

    assembly add(const openedChunk& oc, monoTime now) {
        if (oc.totalFrags == 1) return {oc.data, true};
        evict(now);
        if (!groups.count(oc.msgID)) {
            modelGroup g;
            g.total = oc.totalFrags;
            g.got.assign(oc.totalFrags, false);
            g.chunks.resize(oc.totalFrags);
            g.added = now;
            groups[oc.msgID] = g;
            order.push_back(oc.msgID);
            if (order.size() > 64) {
                uint16_t front = order.front();
                order.pop_front();
                groups.erase(front);
                if (!groups.count(oc.msgID)) return {};
            }
        }
        modelGroup& g = groups[oc.msgID];
        if (g.total != oc.totalFrags) {
            groups.erase(oc.msgID);
            return {};
        }
        if (g.got[oc.fragIdx]) return {};
        g.got[oc.fragIdx] = true;
        g.chunks[oc.fragIdx] = oc.data;
        g.received++;
        if (g.received < g.total) return {};
        assembly whole{{}, true};
        for (const auto& c : g.chunks) whole.data.insert(whole.data.end(), c.begin(), c.end());
        groups.erase(oc.msgID);
        removeFirst(oc.msgID);
        return whole;
    }
};

struct randomRun {
    uint64_t seed;
    int idCount;  // IDs drawn from 0..idCount-1
    int steps;
};

class ReassemblerModel : public ::testing::TestWithParam<randomRun> {};

// Seeded random fragments (counts that sometimes disagree, duplicates,
// empty fragments, single fragments) and time steps around the 5-second
// limit; after every call the result, the groups and `order` must match.
TEST_P(ReassemblerModel, AgreesWithReference) {
    const randomRun& run = GetParam();
    std::mt19937_64 rng(run.seed);
    fakeClock clock;
    reassembler r{clock.func()};
    reassemblerModel model;
    size_t completed = 0;
    const std::chrono::milliseconds stepsMs[] = {0ms, 0ms, 1ms, 10ms, 100ms, 1000ms, 4999ms, 5000ms};

    for (int step = 0; step < run.steps; step++) {
        if (rng() % 4 == 0) clock.now += stepsMs[rng() % std::size(stepsMs)];

        openedChunk oc;
        oc.msgID = static_cast<uint16_t>(rng() % static_cast<uint64_t>(run.idCount));
        // Mostly a per-ID count, so messages can complete; sometimes another.
        oc.totalFrags = static_cast<uint8_t>(rng() % 10 == 0 ? 1 + rng() % 4 : 2 + oc.msgID % 3);
        oc.fragIdx = static_cast<uint8_t>(rng() % oc.totalFrags);
        oc.data.resize(static_cast<size_t>(rng() % 5 == 0 ? 0 : rng() % 40));
        for (auto& b : oc.data) b = static_cast<uint8_t>(rng());

        assembly want = model.add(oc, clock.now);
        assembly got = r.addChunk(oc);
        ASSERT_EQ(got.complete, want.complete) << "step " << step;
        ASSERT_EQ(got.data, want.data) << "step " << step;
        std::vector<uint16_t> wantOrder(model.order.begin(), model.order.end());
        ASSERT_EQ(r.pendingOrder(), wantOrder) << "step " << step;
        ASSERT_EQ(r.pendingGroups(), model.groups.size()) << "step " << step;
        ASSERT_LE(wantOrder.size(), 64u);
        if (got.complete && oc.totalFrags > 1) completed++;
    }
    EXPECT_GT(completed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Reassembler, ReassemblerModel,
                         ::testing::Values(randomRun{1, 4, 20000}, randomRun{2, 12, 20000},
                                           randomRun{3, 70, 40000}, randomRun{4, 100, 40000},
                                           randomRun{5, 300, 40000}, randomRun{6, 2, 20000}),
                         [](const ::testing::TestParamInfo<randomRun>& p) {
                             return "seed" + std::to_string(p.param.seed) + "ids" +
                                    std::to_string(p.param.idCount);
                         });

}  // namespace
}  // namespace quorvane::testing
