// Replay refusal: a first-in-first-out window over the nonces of the last
// `size` accepted datagrams. A nonce seen in the window is refused; after
// `size` further acceptances it is forgotten. No time limit.
//
// Constant work and no allocation per call: the ring holds the nonces in
// acceptance order, and `seen` is an open-addressing hash set (linear probing,
// backward-shift deletion) of indices into the ring, at most half full. Each
// entry keeps its nonce's hash, so probing and moving entries never reads the
// ring; only a matching hash does. With 65536 slots the ring and the set
// together are 1.75 MiB, far beyond the caches, so this saves most of the
// memory accesses of a check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "protection/sealed.h"

namespace quorvane {

inline constexpr size_t replayWindow = 65536;

class replayFilter {
public:
    explicit replayFilter(size_t size);  // size >= 1
    replayFilter(const replayFilter&) = delete;
    replayFilter& operator=(const replayFilter&) = delete;

    // True if nonce is fresh, and records it; false for a replay, and then
    // nothing changes.
    bool check(const nonceBytes& nonce);

private:
    static constexpr uint32_t emptySlot = UINT32_MAX;
    struct entry {
        uint32_t ringIndex = emptySlot;
        uint32_t hash = 0;
    };

    uint32_t hashOf(const nonceBytes& nonce) const;
    size_t findLocked(const nonceBytes& nonce, uint32_t hash) const;  // slot in seen_, or npos
    void eraseLocked(size_t slot);
    void insertLocked(uint32_t ringIndex, uint32_t hash);

    std::mutex mu_;
    std::vector<nonceBytes> ring_;  // guarded by mu_; starts as all-zero nonces
    size_t pos_ = 0;                // guarded by mu_; next ring slot to overwrite
    std::vector<entry> seen_;       // guarded by mu_
    size_t mask_ = 0;
    uint64_t seed0_ = 0, seed1_ = 0;  // keyed hash: peers cannot aim at collisions
};

std::unique_ptr<replayFilter> newReplayFilter(size_t size);

}  // namespace quorvane
