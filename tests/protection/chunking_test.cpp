// Cutting datagrams into sealed fragments: where the cuts fall, which message
// IDs are used and when one is consumed, and that the receiving side gets the
// same bytes back.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keying/keying.h"
#include "protection/chunking.h"
#include "protection/reassembler.h"
#include "protection/sealed.h"

namespace quorvane::testing {
namespace {

// Pushes byte patterns of chosen lengths through sealChunks, opens each resulting datagram with
// openOne and feeds it to a reassembler, so cutting, sealing and joining are checked against one
// table of sizes. The same table drives cutChunks alone, which must make identical cuts without a
// cipher. The tests share the global msgIDCounter, so those that check IDs set it first and depend
// on no other test's leftovers. The remaining tests follow the ID sequence through its wraps and
// check that sealed output is independent of its input.
aead testCipher() {
    std::vector<uint8_t> key(keySize, 0x42);
    result<aead> gcm = newGCM(key);
    EXPECT_TRUE(gcm.ok()) << gcm.err.message();
    return gcm.value;
}

// The i / 256 term shifts each 256-byte run, so the pattern does not simply repeat. Bytes 900
// apart differ by 143 or 144 modulo 256, so two neighbouring full fragments joined in the wrong
// order would not compare equal.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 131 + i / 256 + 7);
    return v;
}

struct chunkCase {
    size_t size;
    size_t datagrams;         // 0 for nothing to send
    size_t lastPayload;       // payload of the last fragment; every other one carries 900
    bool fragmented;          // consumes a message ID
    const char* errorText;    // nullptr when sealing succeeds
};

class ChunkingBoundaries : public ::testing::TestWithParam<chunkCase> {};

TEST_P(ChunkingBoundaries, CutsOpensAndReassembles) {
    const chunkCase& c = GetParam();
    aead gcm = testCipher();
    std::vector<uint8_t> data = pattern(c.size);

    // The counter holds the last ID given out and is advanced before use: from 41, a fragmented
    // datagram gets 42.
    msgIDCounter = 41;
    auto sealed = sealChunks(gcm, data);
    if (c.errorText) {
        ASSERT_FALSE(sealed.ok());
        EXPECT_EQ(sealed.err.message(), c.errorText);
        EXPECT_TRUE(sealed.value.empty());
        EXPECT_EQ(msgIDCounter.load(), 41u) << "a refused datagram consumes no ID";
        return;
    }
    ASSERT_TRUE(sealed.ok()) << sealed.err.message();
    ASSERT_EQ(sealed.value.size(), c.datagrams);
    EXPECT_EQ(msgIDCounter.load(), c.fragmented ? 42u : 41u);

    // Unfragmented datagrams carry ID 0, but 0 is also an ordinary ID once the counter wraps, so
    // the ID alone does not tell the two apart.
    uint16_t wantID = c.fragmented ? 42 : 0;
    // Longer than any UDP datagram: sealed as asked, but no receiver keeps it.
    bool fits = c.size <= maxReassembledSize;
    reassembler r;
    std::optional<std::vector<uint8_t>> whole;
    for (size_t i = 0; i < sealed.value.size(); i++) {
        const std::vector<uint8_t>& d = sealed.value[i];
        // For 1801 bytes in three datagrams this gives 900, 900 and 1.
        size_t payload = i + 1 == c.datagrams ? c.lastPayload : maxChunkPayload;
        EXPECT_LE(d.size(), 968u);
        // The bounds are 36 fixed bytes plus 8 to 32 bytes of padding; a full payload therefore
        // reaches at most 900 + 68 = 968.
        EXPECT_GE(d.size(), payload + 44);
        EXPECT_LE(d.size(), payload + 68);

        result<openedChunk> oc = openOne(gcm, d);
        ASSERT_TRUE(oc.ok()) << oc.err.message();
        EXPECT_EQ(oc.value.msgID, wantID);
        EXPECT_EQ(oc.value.fragIdx, i);
        EXPECT_EQ(oc.value.totalFrags, c.datagrams);
        EXPECT_EQ(oc.value.data.size(), payload);

        // The chunk is moved away here, so every check on its fields has to come before.
        assembly a = r.addChunk(std::move(oc.value));
        EXPECT_EQ(a.complete, fits && i + 1 == c.datagrams) << "fragment " << i;
        if (a.complete) whole = std::move(a.data);
    }
    // An empty datagram yields no fragments, so there is nothing to have been reassembled.
    if (c.datagrams == 0) return;
    if (!fits) {
        EXPECT_FALSE(whole.has_value());
        // At least one, not exactly one: fragments arriving after the drop are buffered afresh and
        // can pass the limit again.
        EXPECT_GE(r.counts().tooLarge, 1u);
        return;
    }
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, data);
}

// A loop that seals on several threads cuts first: the same fragments and
// IDs as sealChunks, pointing into the datagram, appended after what the
// round already holds.
TEST_P(ChunkingBoundaries, CutsTheSameFragmentsWithoutSealing) {
    const chunkCase& c = GetParam();
    std::vector<uint8_t> data = pattern(c.size);
    const std::vector<uint8_t> before = pattern(1);
    // An entry already in the list, with its own ID 7, shows that cutting appends and that a
    // refusal leaves the list as it was.
    std::vector<fragmentCut> cuts = {{before, 7, 0, 1}};

    msgIDCounter = 41;
    error err = cutChunks(data, cuts);
    if (c.errorText) {
        EXPECT_EQ(err.message(), c.errorText);
        EXPECT_EQ(cuts.size(), 1u);
        EXPECT_EQ(msgIDCounter.load(), 41u) << "a refused datagram consumes no ID";
        return;
    }
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(cuts.size(), 1 + c.datagrams);
    EXPECT_EQ(cuts[0].msgID, 7);
    EXPECT_EQ(msgIDCounter.load(), c.fragmented ? 42u : 41u);
    for (size_t i = 0; i < c.datagrams; i++) {
        const fragmentCut& f = cuts[1 + i];
        size_t payload = i + 1 == c.datagrams ? c.lastPayload : maxChunkPayload;
        // Comparing addresses proves the cut is a view and not a copy, so the datagram must
        // outlive its cuts. The third cut of 1801 bytes starts at offset 1800.
        EXPECT_EQ(f.data.data(), data.data() + i * maxChunkPayload) << "fragment " << i;
        EXPECT_EQ(f.data.size(), payload) << "fragment " << i;
        EXPECT_EQ(f.msgID, c.fragmented ? 42 : 0);
        EXPECT_EQ(f.index, i);
        EXPECT_EQ(f.total, c.datagrams);
    }
}

// Sizes sit on both sides of each cut. The index and total travel in one byte each, so 255
// fragments, or 229500 bytes, is the most that can be sent; one byte more is refused whole.
INSTANTIATE_TEST_SUITE_P(Chunking, ChunkingBoundaries,
                         ::testing::Values(chunkCase{0, 0, 0, false, nullptr},
                                           chunkCase{1, 1, 1, false, nullptr},
                                           chunkCase{900, 1, 900, false, nullptr},
                                           chunkCase{901, 2, 1, true, nullptr},
                                           chunkCase{1800, 2, 900, true, nullptr},
                                           chunkCase{1801, 3, 1, true, nullptr},
                                           chunkCase{255 * 900, 255, 900, true, nullptr},
                                           chunkCase{255 * 900 + 1, 0, 0, false,
                                                     "packet too large to chunk: 229501 bytes"}),
                         [](const ::testing::TestParamInfo<chunkCase>& p) {
                             // Test names allow only letters, digits and underscores and must be
                             // unique, so no two cases may share a size.
                             return "bytes" + std::to_string(p.param.size);
                         });

uint16_t sealedID(const aead& gcm, size_t size) {
    auto sealed = sealChunks(gcm, pattern(size));
    EXPECT_TRUE(sealed.ok()) << sealed.err.message();
    // Calling back() on an empty vector is undefined, hence the early return.
    if (sealed.value.empty()) return 0xFFFF;
    result<openedChunk> oc = openOne(gcm, sealed.value.back());
    EXPECT_TRUE(oc.ok()) << oc.err.message();
    return oc.value.msgID;
}

TEST(Chunking, FragmentedDatagramsTakeConsecutiveIDsAndShortOnesTakeNone) {
    aead gcm = testCipher();
    msgIDCounter = 1000;
    EXPECT_EQ(sealedID(gcm, 901), 1001);
    EXPECT_EQ(sealedID(gcm, 500), 0);
    EXPECT_EQ(sealedID(gcm, 900), 0);
    // Six fragments, yet one ID: it is taken per datagram, not per fragment.
    EXPECT_EQ(sealedID(gcm, 5000), 1002);
    EXPECT_EQ(sealedID(gcm, 1801), 1003);
    EXPECT_EQ(msgIDCounter.load(), 1003u);
}

TEST(Chunking, IDsWrapThroughZero) {
    aead gcm = testCipher();
    msgIDCounter = 65534;
    // The ID is the counter's low 16 bits: 65535 stays as it is, 65536 becomes 0.
    EXPECT_EQ(sealedID(gcm, 901), 65535);
    EXPECT_EQ(sealedID(gcm, 901), 0);
    EXPECT_EQ(sealedID(gcm, 901), 1);

    // The 32-bit counter itself wraps as well, and the IDs go on unbroken.
    msgIDCounter = UINT32_MAX - 1;
    EXPECT_EQ(sealedID(gcm, 901), 65535);
    EXPECT_EQ(sealedID(gcm, 901), 0);
    EXPECT_EQ(sealedID(gcm, 901), 1);
}

TEST(Chunking, IDSequenceRepeatsAfter65536) {
    msgIDCounter = 12345;
    std::vector<bool> seen(65536);
    uint16_t first = nextMsgID();
    EXPECT_EQ(first, 12346);
    seen[first] = true;
    // With the first ID, the loop draws 65536 distinct values, which is every 16-bit ID, so the
    // next one has to repeat.
    for (int i = 1; i < 65536; i++) {
        uint16_t id = nextMsgID();
        ASSERT_FALSE(seen[id]) << "ID " << id << " came twice within 65536";
        seen[id] = true;
    }
    EXPECT_EQ(nextMsgID(), first);
}

TEST(Chunking, SealedDatagramsDoNotShareTheInput) {
    aead gcm = testCipher();
    // One size for the single-datagram path and one that is cut into 900, 900 and 200.
    for (size_t size : {size_t{100}, size_t{2000}}) {
        std::vector<uint8_t> data = pattern(size);
        const std::vector<uint8_t> original = data;
        auto sealed = sealChunks(gcm, data);
        ASSERT_TRUE(sealed.ok()) << sealed.err.message();
        // Overwriting between sealing and opening would expose any sealed datagram that still
        // pointed into the input.
        std::fill(data.begin(), data.end(), 0xEE);

        reassembler r;
        assembly whole;
        for (const auto& d : sealed.value) {
            result<openedChunk> oc = openOne(gcm, d);
            ASSERT_TRUE(oc.ok()) << oc.err.message();
            whole = r.addChunk(std::move(oc.value));
        }
        ASSERT_TRUE(whole.complete);
        EXPECT_EQ(whole.data, original) << size << " bytes";
    }
}

}  // namespace
}  // namespace quorvane::testing
