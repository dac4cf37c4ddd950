// Reassemblers that share one budget: whatever many of them are made to
// hold, together they hold no more than the budget, and what gives way is
// the biggest holder's oldest incomplete message.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "protection/reassembler.h"

namespace quorvane {
namespace {

openedChunk fragment(uint16_t id, uint8_t idx, uint8_t total, size_t bytes) {
    openedChunk oc;
    oc.msgID = id;
    oc.fragIdx = idx;
    oc.totalFrags = total;
    oc.data.assign(bytes, static_cast<uint8_t>(id + idx));
    return oc;
}

// A clock that stands still: nothing here may grow stale, however long a
// loaded machine or a sanitizer takes to run the flood.
monoTime stillClock() {
    static const monoTime start = monoNow();
    return start;
}

// A key holder's flood: in each of its reassemblers, message after message
// that never completes, each as large as a datagram allows.
void flood(std::vector<std::unique_ptr<reassembler>>& flooders, int messagesEach) {
    for (int m = 0; m < messagesEach; m++) {
        for (auto& r : flooders) {
            auto id = static_cast<uint16_t>(m + 1);
            EXPECT_FALSE(r->addChunk(fragment(id, 0, 255, 60000)).complete);
            EXPECT_FALSE(r->addChunk(fragment(id, 1, 255, 5000)).complete);
        }
    }
}

TEST(ReassemblyBudget, AFloodStaysWithinTheBudgetAndAQuietClientsDatagramSurvives) {
    auto budget = std::make_shared<reassemblyBudget>(4 * 1024 * 1024);
    reassembler quiet(stillClock, budget);
    EXPECT_FALSE(quiet.addChunk(fragment(7, 0, 2, 900)).complete);

    std::vector<std::unique_ptr<reassembler>> flooders;
    for (int i = 0; i < 32; i++) flooders.push_back(newReassembler(stillClock, budget));
    flood(flooders, 20);  // 32 x 20 x 65 000 bytes asked for: ten times the budget

    EXPECT_LE(budget->held(), budget->limit());
    uint64_t dropped = 0;
    for (auto& r : flooders) dropped += r->counts().overBudget;
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(quiet.counts().overBudget, 0u);
    assembly whole = quiet.addChunk(fragment(7, 1, 2, 500));
    ASSERT_TRUE(whole.complete);
    EXPECT_EQ(whole.data.size(), 1400u);

    // The flood's newest messages are what it still holds: each flooder gave
    // up its oldest first.
    for (auto& r : flooders) {
        std::vector<uint16_t> order = r->pendingOrder();
        if (order.empty()) continue;
        EXPECT_EQ(order.back(), 20);
    }
}

TEST(ReassemblyBudget, TheBiggestHolderGivesUpItsOldestMessage) {
    // Room for two large messages and a small one. The big holder's third
    // large message takes the total past the budget, and its oldest goes.
    auto budget = std::make_shared<reassemblyBudget>(2 * 62000);
    reassembler big(stillClock, budget), small(stillClock, budget);
    EXPECT_FALSE(small.addChunk(fragment(1, 0, 2, 900)).complete);
    for (uint16_t id = 1; id <= 3; id++) EXPECT_FALSE(big.addChunk(fragment(id, 0, 3, 60000)).complete);

    EXPECT_LE(budget->held(), budget->limit());
    EXPECT_EQ(big.pendingOrder(), (std::vector<uint16_t>{2, 3}));
    EXPECT_EQ(big.counts().overBudget, 1u);
    EXPECT_EQ(small.pendingGroups(), 1u);
}

TEST(ReassemblyBudget, WhatAReassemblerHeldReturnsToTheBudgetWithIt) {
    auto budget = std::make_shared<reassemblyBudget>();
    {
        std::vector<std::unique_ptr<reassembler>> many;
        for (int i = 0; i < 8; i++) many.push_back(newReassembler(stillClock, budget));
        flood(many, 3);
        size_t sum = 0;
        for (auto& r : many) sum += r->heldBytes();
        EXPECT_EQ(budget->held(), sum);
        EXPECT_GT(sum, 8 * 3 * 65000u);
    }
    EXPECT_EQ(budget->held(), 0u);
}

TEST(ReassemblyBudget, OrdinaryTrafficNeverReachesIt) {
    // 1024 clients, each with a few 1452-byte datagrams in flight at once.
    auto budget = std::make_shared<reassemblyBudget>();
    std::vector<std::unique_ptr<reassembler>> clients;
    for (int i = 0; i < 1024; i++) clients.push_back(newReassembler(stillClock, budget));
    for (auto& r : clients) {
        for (uint16_t id = 1; id <= 4; id++) EXPECT_FALSE(r->addChunk(fragment(id, 0, 2, 900)).complete);
    }
    EXPECT_LT(budget->held() * 4, budget->limit());
    for (auto& r : clients) {
        for (uint16_t id = 1; id <= 4; id++) EXPECT_TRUE(r->addChunk(fragment(id, 1, 2, 552)).complete);
        EXPECT_EQ(r->counts().overBudget, 0u);
    }
}

}  // namespace
}  // namespace quorvane
