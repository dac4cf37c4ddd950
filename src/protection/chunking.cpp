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

namespace {

// Calls fragment(piece, msgID, index, total) for each of data's fragments in
// order, taking a message ID only for a datagram of several; stops at the
// first error. Sealing and cutting alike, so that both cut the same way.
template <class F>
error forEachFragment(std::span<const uint8_t> data, messageCounter& ids, F&& fragment) {
    if (data.empty()) return {};
    if (data.size() <= maxChunkPayload) return fragment(data, 0, 0, 1);

    size_t totalFrags = chunkCount(data.size());
    if (totalFrags > maxFragments) return error::failure(formatf("packet too large to chunk: %zu bytes", data.size()));

    uint16_t msgID = nextMsgID(ids);
    for (size_t i = 0; i < totalFrags; i++) {
        size_t begin = i * maxChunkPayload;
        size_t end = std::min(data.size(), begin + maxChunkPayload);
        if (error err = fragment(data.subspan(begin, end - begin), msgID, static_cast<uint8_t>(i),
                                 static_cast<uint8_t>(totalFrags))) {
            return err;
        }
    }
    return {};
}

}  // namespace

error sealChunksInto(const aead& gcm, std::span<const uint8_t> data, sealedDatagrams& out, messageCounter& ids) {
    size_t before = out.count_;
    error err = forEachFragment(data, ids, [&](std::span<const uint8_t> piece, uint16_t msgID, uint8_t index,
                                               uint8_t total) { return sealOneInto(gcm, msgID, index, total, piece, out.next()); });
    if (err) out.count_ = before;  // nothing of this datagram is sent
    return err;
}

error cutChunks(std::span<const uint8_t> data, std::vector<fragmentCut>& out, messageCounter& ids) {
    return forEachFragment(data, ids, [&](std::span<const uint8_t> piece, uint16_t msgID, uint8_t index, uint8_t total) {
        out.push_back({piece, msgID, index, total});
        return error{};
    });
}

result<std::vector<std::vector<uint8_t>>> sealChunks(const aead& gcm, std::span<const uint8_t> data) {
    sealedDatagrams sealed;
    if (error err = sealChunksInto(gcm, data, sealed)) return err;
    sealed.buffers_.resize(sealed.count_);
    return std::move(sealed.buffers_);
}

}  // namespace quorvane
