#include "protection/chunking.h"

#include <algorithm>

#include "common/text/format.h"
#include "protection/sealed.h"

namespace quorvane {

messageCounter msgIDCounter{0};

uint16_t nextMsgID(messageCounter& counter) {
    return static_cast<uint16_t>(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::vector<uint8_t>& sealedDatagrams::next() {
    if (count_ == buffers_.size()) buffers_.emplace_back();
    return buffers_[count_++];
}

error sealChunksInto(const aead& gcm, std::span<const uint8_t> data, sealedDatagrams& out, messageCounter& ids) {
    if (data.empty()) return {};
    size_t before = out.count_;

    if (data.size() <= maxChunkPayload) {
        if (error err = sealOneInto(gcm, 0, 0, 1, data, out.next())) {
            out.count_ = before;
            return err;
        }
        return {};
    }

    size_t totalFrags = chunkCount(data.size());
    if (totalFrags > maxFragments) return error::failure(formatf("packet too large to chunk: %zu bytes", data.size()));

    uint16_t msgID = nextMsgID(ids);
    for (size_t i = 0; i < totalFrags; i++) {
        size_t begin = i * maxChunkPayload;
        size_t end = std::min(data.size(), begin + maxChunkPayload);
        if (error err = sealOneInto(gcm, msgID, static_cast<uint8_t>(i), static_cast<uint8_t>(totalFrags),
                                    data.subspan(begin, end - begin), out.next())) {
            out.count_ = before;  // nothing of this datagram is sent
            return err;
        }
    }
    return {};
}

error cutChunks(std::span<const uint8_t> data, std::vector<fragmentCut>& out, messageCounter& ids) {
    if (data.empty()) return {};
    if (data.size() <= maxChunkPayload) {
        out.push_back({data, 0, 0, 1});
        return {};
    }
    size_t totalFrags = chunkCount(data.size());
    if (totalFrags > maxFragments) return error::failure(formatf("packet too large to chunk: %zu bytes", data.size()));
    uint16_t msgID = nextMsgID(ids);
    for (size_t i = 0; i < totalFrags; i++) {
        size_t begin = i * maxChunkPayload;
        size_t end = std::min(data.size(), begin + maxChunkPayload);
        out.push_back({data.subspan(begin, end - begin), msgID, static_cast<uint8_t>(i), static_cast<uint8_t>(totalFrags)});
    }
    return {};
}

result<std::vector<std::vector<uint8_t>>> sealChunks(const aead& gcm, std::span<const uint8_t> data) {
    sealedDatagrams sealed;
    if (error err = sealChunksInto(gcm, data, sealed)) return err;
    sealed.buffers_.resize(sealed.count_);
    return std::move(sealed.buffers_);
}

}  // namespace quorvane
