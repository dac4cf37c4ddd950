// Cutting datagrams into fragments of at most 900 bytes, each sealed on its
// own. Short datagrams go out whole with message ID 0; the fragments of a
// longer one share a fresh message ID.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "keying/keying.h"

namespace quorvane {

inline constexpr size_t maxChunkPayload = 900;
inline constexpr size_t maxFragments = 255;  // the count travels in one byte

// Where the message IDs of one sender come from. IDs are its low 16 bits
// after increment, so the first fragmented datagram gets 1 and IDs wrap from
// 65535 through 0; an atomic fetch-and-add, so that threads may share one.
using messageCounter = std::atomic<uint32_t>;

// The client's, process-wide. The server numbers each session's answers with
// a counter of the session's own: a receiver then sees its sender's IDs one
// after another, which is what lets it tell a stale group by how far its ID
// lies behind (see reassembler.h), and an ID comes round again only after
// 65536 of its own messages.
extern messageCounter msgIDCounter;

uint16_t nextMsgID(messageCounter& counter = msgIDCounter);

// The sealed datagrams for data, in fragment order; empty for empty data.
// Datagrams that would need more than 255 fragments are refused without
// consuming an ID; if any fragment fails to seal, the error is returned alone
// (the ID stays consumed).
result<std::vector<std::vector<uint8_t>>> sealChunks(const aead& gcm, std::span<const uint8_t> data);

// Sealed datagrams in buffers that are kept and reused from one datagram to
// the next: after a few datagrams sealing allocates nothing.
class sealedDatagrams {
public:
    size_t size() const { return count_; }
    std::span<const uint8_t> operator[](size_t i) const { return buffers_[i]; }
    void clear() { count_ = 0; }
    // Adds n buffers for the caller to seal into, at first..first+n-1 with
    // first the returned index; each may then be written by its own thread.
    size_t addBuffers(size_t n) {
        size_t first = count_;
        if (buffers_.size() < count_ + n) buffers_.resize(count_ + n);
        count_ += n;
        return first;
    }
    std::vector<uint8_t>& buffer(size_t i) { return buffers_[i]; }
    // Empties it and lets go of buffers beyond `kept`, so that what a loop
    // keeps after a burst of long datagrams stays bounded.
    void clearAndTrim() {
        count_ = 0;
        if (buffers_.size() > kept) buffers_.resize(kept);
    }

private:
    friend error sealChunksInto(const aead&, std::span<const uint8_t>, sealedDatagrams&, messageCounter&);
    friend result<std::vector<std::vector<uint8_t>>> sealChunks(const aead&, std::span<const uint8_t>);
    static constexpr size_t kept = 256;  // sealed datagrams of at most 968 bytes each: 248 KiB
    std::vector<uint8_t>& next();
    std::vector<std::vector<uint8_t>> buffers_;
    size_t count_ = 0;
};

// sealChunks, appending to out, with IDs from `ids`; on error out holds what
// it held before.
error sealChunksInto(const aead& gcm, std::span<const uint8_t> data, sealedDatagrams& out,
                     messageCounter& ids = msgIDCounter);

// One fragment of a datagram, cut but not yet sealed: a loop cuts a round of
// datagrams in their order, which gives them their message IDs in that
// order, and may then seal the fragments on several threads at once.
struct fragmentCut {
    std::span<const uint8_t> data;
    uint16_t msgID = 0;
    uint8_t index = 0;
    uint8_t total = 1;
};

// Appends data's fragments to out, each as sealChunksInto would seal it,
// taking a message ID for a datagram of several; nothing for empty data.
// More than 255 fragments are refused as sealChunksInto refuses them,
// without consuming an ID, and out is left as it was.
error cutChunks(std::span<const uint8_t> data, std::vector<fragmentCut>& out, messageCounter& ids = msgIDCounter);

// How many sealed datagrams sealChunks makes of a datagram of n bytes.
inline size_t chunkCount(size_t n) { return (n + maxChunkPayload - 1) / maxChunkPayload; }

}  // namespace quorvane
