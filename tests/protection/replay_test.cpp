// The replay filter: a first-in-first-out window over accepted nonces. The
// filter keeps its set as an open-addressing table with backward-shift
// deletion, so besides the small cases it is checked against a plain model
// (std::set plus a std::deque) over long runs full of repeats.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "protection/replay.h"

namespace quorvane::testing {
namespace {

nonceBytes nonceOf(uint64_t n) {
    nonceBytes b{};
    for (int i = 0; i < 8; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    b[11] = 0x5A;
    return b;
}

TEST(ReplayFilter, FirstCallAcceptsSecondRefuses) {
    auto f = newReplayFilter(replayWindow);
    EXPECT_TRUE(f->check(nonceOf(1)));
    EXPECT_FALSE(f->check(nonceOf(1)));
    EXPECT_FALSE(f->check(nonceOf(1)));
    EXPECT_TRUE(f->check(nonceOf(2)));
}

// Ring of 4. The steps after E show that the three refusals of B did not move
// the overwrite position: had they, E would have been overwritten by A and
// accepted again, and B would still be refused.
TEST(ReplayFilter, RingOfFour) {
    enum : uint64_t { A = 1, B, C, D, E, F };
    struct step {
        uint64_t nonce;
        bool accepted;
    };
    const step steps[] = {
        {A, true},  {B, true},  {C, true},  {D, true},  {E, true},   // ring E B C D
        {B, false}, {B, false}, {B, false},                          // in the window
        {A, true},                                                   // forgotten; ring E A C D
        {E, false}, {D, false}, {C, false},                          //
        {B, true},                                                   // ring E A B D
        {C, true},                                                   // ring E A B C
        {D, true},                                                   // ring D A B C
        {F, true},                                                   // ring D F B C
        {A, true},  {E, true},  {D, false}, {F, false},
    };
    auto f = newReplayFilter(4);
    int i = 0;
    for (const step& s : steps) {
        EXPECT_EQ(f->check(nonceOf(s.nonce)), s.accepted) << "step " << i << " nonce " << s.nonce;
        i++;
    }
}

// The ring starts as zero nonces, but they are not remembered: the zero nonce
// is fresh at first. Once accepted it is forgotten as soon as the overwrite
// position reaches any slot still holding zeros, since removal goes by value.
TEST(ReplayFilter, AllZeroNonce) {
    const nonceBytes zero{};
    auto f = newReplayFilter(4);
    EXPECT_TRUE(f->check(zero));
    EXPECT_FALSE(f->check(zero));
    EXPECT_TRUE(f->check(nonceOf(1)));  // overwrites an initial zero slot
    EXPECT_TRUE(f->check(zero));
    EXPECT_FALSE(f->check(zero));
    EXPECT_FALSE(f->check(nonceOf(1)));
}

TEST(ReplayFilter, ForgetsAfterExactlyWindowAcceptances) {
    auto f = newReplayFilter(replayWindow);
    for (uint64_t n = 0; n < replayWindow; n++) ASSERT_TRUE(f->check(nonceOf(n + 1)));
    EXPECT_FALSE(f->check(nonceOf(1)));
    EXPECT_FALSE(f->check(nonceOf(replayWindow)));
    EXPECT_TRUE(f->check(nonceOf(replayWindow + 1)));  // pushes out nonce 1
    EXPECT_TRUE(f->check(nonceOf(1)));                  // pushes out nonce 2
    EXPECT_FALSE(f->check(nonceOf(3)));
    EXPECT_TRUE(f->check(nonceOf(2)));
}

// The reference: exactly the filter's rules, with standard containers.
struct replayModel {
    std::set<nonceBytes> seen;
    std::deque<nonceBytes> ring;  // oldest first

    explicit replayModel(size_t size) : ring(size, nonceBytes{}) {}

    bool check(const nonceBytes& n) {
        if (seen.count(n)) return false;
        seen.erase(ring.front());
        ring.pop_front();
        ring.push_back(n);
        seen.insert(n);
        return true;
    }
};

// Nonces for the differential run: mostly repeats from the recent past
// (some inside the window, some just beyond it), near-copies that differ in
// one byte, fresh random ones, and the zero nonce.
struct nonceSource {
    std::mt19937_64 rng;
    std::vector<nonceBytes> history;
    size_t window;

    nonceSource(uint64_t seed, size_t w) : rng(seed), window(w) {}

    nonceBytes next() {
        nonceBytes n{};
        uint64_t kind = rng() % 100;
        if (history.empty() || kind < 35) {
            for (auto& b : n) b = static_cast<uint8_t>(rng());
        } else if (kind < 85) {
            size_t back = static_cast<size_t>(rng() % (2 * window + 2));
            n = history[history.size() - 1 - std::min(back, history.size() - 1)];
        } else if (kind < 97) {
            n = history[static_cast<size_t>(rng() % history.size())];
            n[static_cast<size_t>(rng() % nonceSize)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }  // else the zero nonce
        history.push_back(n);
        return n;
    }
};

struct differentialCase {
    size_t window;
    size_t calls;
};

class ReplayFilterModel : public ::testing::TestWithParam<differentialCase> {};

TEST_P(ReplayFilterModel, AgreesWithPlainModel) {
    const differentialCase& c = GetParam();
    for (uint64_t seed = 1; seed <= 3; seed++) {
        auto f = newReplayFilter(c.window);
        replayModel model(c.window);
        nonceSource src(seed * 7919 + c.window, c.window);
        size_t accepted = 0;
        for (size_t i = 0; i < c.calls; i++) {
            nonceBytes n = src.next();
            bool want = model.check(n);
            ASSERT_EQ(f->check(n), want) << "window " << c.window << " seed " << seed << " call " << i;
            accepted += want;
        }
        // The run must have cycled the ring to prove anything.
        EXPECT_GT(accepted, 2 * c.window);
    }
}

INSTANTIATE_TEST_SUITE_P(ReplayFilter, ReplayFilterModel,
                         ::testing::Values(differentialCase{1, 2000}, differentialCase{2, 2000},
                                           differentialCase{3, 3000}, differentialCase{4, 3000},
                                           differentialCase{7, 5000}, differentialCase{8, 5000},
                                           differentialCase{9, 5000}, differentialCase{100, 20000},
                                           differentialCase{1000, 50000},
                                           differentialCase{replayWindow, 400000}),
                         [](const ::testing::TestParamInfo<differentialCase>& p) {
                             return "window" + std::to_string(p.param.window);
                         });

}  // namespace
}  // namespace quorvane::testing
