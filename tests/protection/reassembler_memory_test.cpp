// What the reassembler holds, measured by the allocator rather than by the
// bytes it counts: this binary replaces the global operator new and delete
// with ones that keep the number of bytes allocated and not yet freed, and
// the number of allocations. Fragments arrive as the relays receive them:
// sealed datagrams opened with openOneInto into a chunk kept from one
// datagram to the next, then handed to addChunkInto.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <ostream>
#include <span>
#include <string>
#include <vector>
#include <memory>

#include "keying/keying.h"
#include "protection/chunking.h"
#include "protection/reassembler.h"
#include "protection/sealed.h"

namespace {

std::atomic<size_t> liveBytes{0};
std::atomic<size_t> allocations{0};

// Each block starts with its size, one maximal alignment ahead of the
// pointer handed out, so that delete knows what it frees.
constexpr size_t blockHeader = alignof(std::max_align_t);

void* countedNew(size_t n) {
    void* block = std::malloc(n + blockHeader);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<size_t*>(block) = n;
    liveBytes += n;
    allocations++;
    return static_cast<char*>(block) + blockHeader;
}

void countedDelete(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - blockHeader;
    liveBytes -= *static_cast<size_t*>(block);
    std::free(block);
}

}  // namespace

void* operator new(size_t n) { return countedNew(n); }
void* operator new[](size_t n) { return countedNew(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return countedNew(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return countedNew(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { countedDelete(p); }
void operator delete[](void* p) noexcept { countedDelete(p); }
void operator delete(void* p, size_t) noexcept { countedDelete(p); }
void operator delete[](void* p, size_t) noexcept { countedDelete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedDelete(p); }

namespace quorvane {
namespace {

const aead& testCipher() {
    static const aead gcm = [] {
        std::vector<uint8_t> key(keySize, 0x3C);
        result<aead> made = newGCM(key);
        if (!made.ok()) std::abort();
        return made.value;
    }();
    return gcm;
}

void putU16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// A sealed fragment with any amount of padding, as only a key holder other
// than our sender makes them (sealOne pads 8 to 32 bytes).
std::vector<uint8_t> sealPadded(uint16_t id, uint8_t idx, uint8_t total, size_t realLen, size_t padding) {
    static uint64_t nonceCounter = 0;
    size_t plainLen = plainHeaderSize + realLen + padding;
    std::vector<uint8_t> packet(sealedHeaderSize + plainLen + tagSize, 0);
    nonceCounter++;
    for (size_t i = 0; i < 8; i++) packet[i] = static_cast<uint8_t>(nonceCounter >> (8 * i));
    putU16(packet.data() + nonceSize, plainLen + tagSize);
    uint8_t* plain = packet.data() + sealedHeaderSize;
    putU16(plain, realLen);
    putU16(plain + 2, id);
    plain[4] = idx;
    plain[5] = total;
    std::fill_n(plain + plainHeaderSize, realLen, static_cast<uint8_t>(idx + 1));
    std::span<const uint8_t, nonceSize> nonce(packet.data(), nonceSize);
    if (error err = testCipher().seal(nonce, {plain, plainLen}, plain)) ADD_FAILURE() << err.message();
    return packet;
}

// What a group holds besides its fragments' bytes: its table of slots, and
// the record itself in its map node.
constexpr size_t groupOverhead = maxFragments * sizeof(fragSlot) + 256;

// A relay's receive path for one reassembler, with its kept buffers.
struct receiver {
    reassembler r;
    openedChunk oc;
    std::vector<uint8_t> whole;

    bool take(std::span<const uint8_t> packet) {
        error err = openOneInto(testCipher(), packet, oc);
        EXPECT_FALSE(err) << err.message();
        return !err && r.addChunkInto(oc, whole);
    }
    // Bytes held by the caller's buffers, not by the reassembler.
    size_t callerBytes() const { return oc.data.capacity() + whole.capacity(); }
};

// Bytes the reassembler holds beyond what it held at `base`.
size_t heldSince(size_t base, const receiver& rx) { return liveBytes.load() - rx.callerBytes() - base; }

struct paddedCase {
    std::string name;
    size_t realLen;
    size_t padding;
    int fragments = 255;  // of each message; all but one arrive
};

class ReassemblerMemory : public ::testing::TestWithParam<paddedCase> {};

void PrintTo(const paddedCase& c, std::ostream* os) { *os << c.name; }

// Fragments that carry little and are padded to many kilobytes, in groups
// that never complete: what the groups hold must follow the bytes they count,
// not the size of the datagrams that brought them.
TEST_P(ReassemblerMemory, StoredFragmentsHoldWhatTheyCarry) {
    const paddedCase& c = GetParam();
    constexpr int groups = 4;
    const int fragmentsPerGroup = c.fragments - 1;  // none completes
    const auto total = static_cast<uint8_t>(c.fragments);
    std::vector<std::vector<uint8_t>> packets;
    for (int g = 0; g < groups; g++) {
        for (int i = 0; i < fragmentsPerGroup; i++) {
            packets.push_back(sealPadded(static_cast<uint16_t>(g + 1), static_cast<uint8_t>(i), total, c.realLen,
                                         c.padding));
        }
    }

    receiver rx;
    size_t base = liveBytes.load();
    for (const auto& p : packets) EXPECT_FALSE(rx.take(p));
    ASSERT_EQ(rx.r.pendingGroups(), size_t{groups});

    size_t held = heldSince(base, rx);
    size_t carried = groups * static_cast<size_t>(fragmentsPerGroup) * c.realLen;
    RecordProperty("heldBytes", std::to_string(held));
    EXPECT_LE(held, groups * groupOverhead + 2 * carried) << "held " << held << " bytes for " << carried << " carried";

    // What was kept is what was carried: the last fragment completes the
    // first message with exactly its payload, in index order.
    ASSERT_TRUE(rx.take(sealPadded(1, static_cast<uint8_t>(fragmentsPerGroup), total, c.realLen, c.padding)));
    std::vector<uint8_t> want;
    for (int i = 0; i < c.fragments; i++) want.insert(want.end(), c.realLen, static_cast<uint8_t>(i + 1));
    EXPECT_EQ(rx.whole, want);
}

INSTANTIATE_TEST_SUITE_P(Reassembler, ReassemblerMemory,
                         ::testing::Values(paddedCase{"OneBytePadded60000", 1, 60000},
                                           paddedCase{"EmptyPadded60000", 0, 60000},
                                           paddedCase{"QuarterFragmentPadded30000", 250, 30000},
                                           paddedCase{"FullFragmentPadded4000", 900, 4000, 72}),
                         [](const ::testing::TestParamInfo<paddedCase>& p) { return p.param.name; });

// Fragments of 21000 bytes each, in messages that do complete: what is kept
// for reuse afterwards is little and of ordinary size.
TEST(ReassemblerMemorySpares, KeptBuffersStaySmallAfterLargeMessages) {
    std::vector<std::vector<uint8_t>> packets;
    for (uint16_t id = 1; id <= 20; id++) {
        for (uint8_t i = 0; i < 3; i++) packets.push_back(sealPadded(id, i, 3, 21000, 8));
    }
    receiver rx;
    size_t base = liveBytes.load();
    int completed = 0;
    for (const auto& p : packets) {
        if (!rx.take(p)) continue;
        completed++;
        EXPECT_EQ(rx.whole.size(), 3 * 21000u);
    }
    EXPECT_EQ(completed, 20);
    EXPECT_EQ(rx.r.pendingGroups(), 0u);

    size_t held = heldSince(base, rx);
    RecordProperty("heldBytes", std::to_string(held));
    EXPECT_LE(held, maxSpareGroups * (groupOverhead + maxKeptStorage)) << "held " << held << " bytes";
}

// Reassemblers sharing a budget hold, by the allocator's count, no more than
// the budget together, however many key holders flood them.
TEST(ReassemblerMemoryBudget, AFloodThroughManyReassemblersHoldsNoMoreThanTheBudget) {
    auto budget = std::make_shared<reassemblyBudget>(2 * 1024 * 1024);
    std::vector<std::unique_ptr<reassembler>> sessions;
    for (int i = 0; i < 16; i++) sessions.push_back(newReassembler(monoNow, budget));
    std::vector<std::vector<uint8_t>> packets;
    for (uint16_t id = 1; id <= 20; id++) {
        packets.push_back(sealPadded(id, 0, 255, 40000, 8));
        packets.push_back(sealPadded(id, 1, 255, 20000, 8));
        packets.push_back(sealPadded(id, 2, 255, 100, 20000));
    }
    openedChunk oc;
    std::vector<uint8_t> whole;
    oc.data.reserve(65536);
    whole.reserve(65536);
    size_t base = liveBytes.load();
    size_t peak = 0;
    for (const auto& p : packets) {
        for (auto& r : sessions) {
            ASSERT_FALSE(openOneInto(testCipher(), p, oc));
            EXPECT_FALSE(r->addChunkInto(oc, whole));
            peak = std::max(peak, liveBytes.load() - base);
        }
    }
    RecordProperty("peakBytes", std::to_string(peak));
    EXPECT_LE(budget->held(), budget->limit());
    // One fragment's growth may pass the budget before the biggest holder
    // gives way.
    EXPECT_LE(peak, budget->limit() + maxReassembledSize + groupOverhead) << "peak " << peak;
    EXPECT_LE(liveBytes.load() - base, budget->limit());
}

// Datagrams as WireGuard sends them, through sealChunks; after warm-up the
// receive path allocates nothing, whatever the mix of sizes and order, and
// with messages lost often enough to keep the window full.
struct trafficCase {
    std::string name;
    std::vector<size_t> sizes;  // `copies` messages of each, in turn
    bool lastFragmentFirst = false;
    int copies = 64;
    size_t loseEvery = 0;  // the last fragment of every such message never arrives
};

void PrintTo(const trafficCase& c, std::ostream* os) { *os << c.name; }

class ReassemblerSteadyState : public ::testing::TestWithParam<trafficCase> {};

TEST_P(ReassemblerSteadyState, AllocatesNothingPerDatagram) {
    const trafficCase& c = GetParam();
    std::vector<std::vector<std::vector<uint8_t>>> messages;
    for (size_t n : c.sizes) {
        // Many of each size, so that IDs differ as on a real link.
        for (int copy = 0; copy < c.copies; copy++) {
            result<std::vector<std::vector<uint8_t>>> sealed = sealChunks(testCipher(), std::vector<uint8_t>(n, 0x42));
            ASSERT_TRUE(sealed.ok()) << sealed.err.message();
            if (c.lastFragmentFirst) std::rotate(sealed.value.rbegin(), sealed.value.rbegin() + 1, sealed.value.rend());
            messages.push_back(std::move(sealed.value));
        }
    }

    receiver rx;
    size_t lost = 0;
    auto runAll = [&] {
        size_t delivered = 0;
        for (size_t k = 0; k < messages.size(); k++) {
            bool loses = c.loseEvery != 0 && k % c.loseEvery == 0 && messages[k].size() > 1;
            for (size_t f = 0; f + (loses ? 1 : 0) < messages[k].size(); f++) {
                if (rx.take(messages[k][f])) delivered++;
            }
            lost += loses ? 1 : 0;
        }
        return delivered;
    };
    size_t warmedUp = runAll();
    ASSERT_EQ(warmedUp, messages.size() - lost);
    lost = 0;
    size_t before = allocations.load();
    size_t delivered = 0;
    for (int round = 0; round < 20; round++) delivered += runAll();
    EXPECT_EQ(allocations.load() - before, 0u) << "over " << delivered << " messages";
    EXPECT_EQ(delivered, 20 * messages.size() - lost);
    if (c.loseEvery != 0) {
        EXPECT_GT(rx.r.counts().pushedOut, 0u);  // the window was full
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reassembler, ReassemblerSteadyState,
    ::testing::Values(trafficCase{"FullSize1452", {1452}}, trafficCase{"Mixed", {1452, 912, 1200, 1800, 64, 4000, 1452}},
                      trafficCase{"LastFragmentFirst", {1452, 912, 1800, 4000}, true},
                      trafficCase{"OneInFourLost", {1452}, false, 512, 4}),
    [](const ::testing::TestParamInfo<trafficCase>& p) { return p.param.name; });

}  // namespace
}  // namespace quorvane
