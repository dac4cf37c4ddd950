#include "protection/chunking.h"

#include <algorithm>

#include "common/format.h"
#include "protection/sealed.h"

namespace quorvane {

std::atomic<uint32_t> msgIDCounter{0};

uint16_t nextMsgID() { return static_cast<uint16_t>(msgIDCounter.fetch_add(1, std::memory_order_relaxed) + 1); }

result<std::vector<std::vector<uint8_t>>> sealChunks(const aead& gcm, std::span<const uint8_t> data) {
    std::vector<std::vector<uint8_t>> sealed;
    if (data.empty()) return sealed;

    if (data.size() <= maxChunkPayload) {
        result<std::vector<uint8_t>> one = sealOne(gcm, 0, 0, 1, data);
        if (!one.ok()) return one.err;
        sealed.push_back(std::move(one.value));
        return sealed;
    }

    size_t totalFrags = (data.size() + maxChunkPayload - 1) / maxChunkPayload;
    if (totalFrags > maxFragments) return error::failure(formatf("packet too large to chunk: %zu bytes", data.size()));

    uint16_t msgID = nextMsgID();
    sealed.reserve(totalFrags);
    for (size_t i = 0; i < totalFrags; i++) {
        size_t begin = i * maxChunkPayload;
        size_t end = std::min(data.size(), begin + maxChunkPayload);
        result<std::vector<uint8_t>> one =
            sealOne(gcm, msgID, static_cast<uint8_t>(i), static_cast<uint8_t>(totalFrags), data.subspan(begin, end - begin));
        if (!one.ok()) return one.err;
        sealed.push_back(std::move(one.value));
    }
    return sealed;
}

}  // namespace quorvane
