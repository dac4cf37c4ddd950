// The whole receive path for every datagram size a relay can read: seal into
// fragments, open each, feed the reassembler, get the same bytes back.
//
// All 65536 sizes, in order, with one cipher and one reassembler: about
// 2 GB through the cipher each way, under 3 s of CPU in a RelWithDebInfo
// build, so no sampling.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "keying/keying.h"
#include "protection/chunking.h"
#include "protection/reassembler.h"
#include "protection/sealed.h"

namespace quorvane::testing {
namespace {

TEST(RoundTrip, EverySizeUpTo65535SurvivesSealOpenReassemble) {
    std::vector<uint8_t> key(keySize, 0x17);
    result<aead> gcm = newGCM(key);
    ASSERT_TRUE(gcm.ok()) << gcm.err.message();

    constexpr size_t maxSize = 65535;
    std::vector<uint8_t> source(maxSize);
    std::mt19937 rng(20240611);
    for (auto& b : source) b = static_cast<uint8_t>(rng());

    reassembler r;
    for (size_t size = 0; size <= maxSize; size++) {
        std::span<const uint8_t> data(source.data(), size);
        auto sealed = sealChunks(gcm.value, data);
        ASSERT_TRUE(sealed.ok()) << size << ": " << sealed.err.message();
        if (size == 0) {
            ASSERT_TRUE(sealed.value.empty()) << "empty input gives nothing to send";
            continue;
        }
        ASSERT_EQ(sealed.value.size(), (size + maxChunkPayload - 1) / maxChunkPayload) << size;

        assembly whole;
        for (size_t i = 0; i < sealed.value.size(); i++) {
            ASSERT_LE(sealed.value[i].size(), 968u) << size;
            result<openedChunk> oc = openOne(gcm.value, sealed.value[i]);
            ASSERT_TRUE(oc.ok()) << size << ": " << oc.err.message();
            whole = r.addChunk(std::move(oc.value));
            // No UDP datagram is longer than maxReassembledSize: nothing
            // longer could be forwarded, so nothing longer is kept.
            ASSERT_EQ(whole.complete, i + 1 == sealed.value.size() && size <= maxReassembledSize)
                << size << " fragment " << i;
        }
        if (size > maxReassembledSize) continue;
        ASSERT_EQ(whole.data.size(), size);
        ASSERT_TRUE(std::equal(whole.data.begin(), whole.data.end(), source.begin())) << size;
    }
    EXPECT_EQ(r.pendingGroups(), 0u);
    // The entries of the messages too long to keep stay until pushed out.
    EXPECT_EQ(r.pendingOrder().size(), maxSize - maxReassembledSize);
}

}  // namespace
}  // namespace quorvane::testing
