// Joining fragments back into whole datagrams.
//
// At most 64 incomplete messages are kept (`reassemblyWindow`), in creation
// order; incomplete messages older than 5 seconds (`reassemblyTimeout`) are
// forgotten lazily, when the next fragment of a fragmented message arrives.
// Single-fragment messages pass straight through without the lock.
//
// `order` may hold IDs that no longer have a group, and the same ID twice:
// a count mismatch deletes a group but leaves its entry. Every removal from
// `order` acts on the first occurrence of an ID and deletes whatever group
// that ID names at that moment. Peers see the consequences (which incomplete
// message is dropped when), so the rules are kept exactly.
//
// One rule is added. Message IDs are 16 bits and a busy peer reuses one
// within a second, well inside the 5-second expiry. A group that lost a
// fragment would then be completed by the same-index fragment of a later,
// unrelated message with the same ID, and a datagram that was never sent
// would be delivered. Senders number their messages in increasing order, so
// when a new group starts, every group whose ID lies more than
// `staleIDDistance` behind it is deleted: no reordering brings its fragments
// that late, and only an unrelated message could still complete it.
//
// Memory is bounded too: a message whose fragments add up to more than
// `maxReassembledSize` bytes (255 full fragments, the most sealChunks makes)
// cannot come from a sender of this format, so its group is deleted (its
// entry stays in `order`, as for a count mismatch). A reassembler thus holds
// at most 64 x 224 KiB instead of 64 x 255 fragments of up to 64 KiB each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "protection/sealed.h"

namespace quorvane {

inline constexpr size_t reassemblyWindow = 64;
inline constexpr std::chrono::seconds reassemblyTimeout{5};
inline constexpr size_t maxSpareBuffers = 8;
inline constexpr uint16_t staleIDDistance = 1024;
inline constexpr size_t maxReassembledSize = 255 * 900;  // maxFragments * maxChunkPayload

struct fragGroup {
    uint8_t total = 0;     // fragment count, from the first fragment that arrived
    uint8_t received = 0;  // fragments stored so far
    size_t bytes = 0;      // their total length
    // One slot per index. A received fragment may be empty (a peer other than
    // ours could send one), so a slot records receipt apart from its bytes:
    // an empty fragment counts once, and a second copy is a duplicate.
    std::vector<std::optional<std::vector<uint8_t>>> chunks;
    monoTime added;
};

// What addChunk gives back: the whole datagram when complete, else nothing.
struct assembly {
    std::vector<uint8_t> data;
    bool complete = false;
};

class reassembler {
public:
    explicit reassembler(nowFunc now = monoNow);
    reassembler(const reassembler&) = delete;
    reassembler& operator=(const reassembler&) = delete;

    // Takes the fragment (its bytes are kept or handed back, never copied
    // again) and returns the datagram it completes, if any.
    assembly addChunk(openedChunk oc);

    // The same, for a relay loop that keeps oc and whole from one datagram
    // to the next: buffers are exchanged rather than allocated. Returns true
    // when whole holds a complete datagram; oc.data is left with a buffer of
    // unspecified content.
    bool addChunkInto(openedChunk& oc, std::vector<uint8_t>& whole);

    size_t pendingGroups();  // for tests and invariant checks
    std::vector<uint16_t> pendingOrder();

private:
    void evictExpiredLocked();
    void evictBehindLocked(uint16_t newest);
    void removeFirstFromOrderLocked(uint16_t id);

    nowFunc now_;
    std::mutex mu_;
    std::unordered_map<uint16_t, fragGroup> groups_;  // guarded by mu_
    std::vector<uint16_t> order_;                     // guarded by mu_; oldest first
    std::vector<std::vector<uint8_t>> spare_;         // guarded by mu_; buffers of completed groups
};

std::unique_ptr<reassembler> newReassembler(nowFunc now = monoNow);

}  // namespace quorvane
