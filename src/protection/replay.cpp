#include "protection/replay.h"

#include <cstring>

#include "protection/random.h"

namespace quorvane {

namespace {

constexpr size_t npos = SIZE_MAX;

size_t tableSizeFor(size_t entries) {
    size_t n = 16;
    while (n < 2 * entries) n <<= 1;
    return n;
}

}  // namespace

replayFilter::replayFilter(size_t size) : ring_(size == 0 ? 1 : size) {
    seen_.assign(tableSizeFor(ring_.size()), emptySlot);
    mask_ = seen_.size() - 1;
    uint8_t seed[16] = {};
    // Without randomness the hash is merely unkeyed; the filter stays correct.
    (void)randomBytes(seed);
    std::memcpy(&seed0_, seed, 8);
    std::memcpy(&seed1_, seed + 8, 8);
}

size_t replayFilter::home(const nonceBytes& nonce) const {
    uint64_t a = 0;
    uint32_t b = 0;
    std::memcpy(&a, nonce.data(), 8);
    std::memcpy(&b, nonce.data() + 8, 4);
    uint64_t h = (a ^ seed0_) * 0x9E3779B97F4A7C15ull;
    h ^= (b ^ seed1_) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<size_t>(h) & mask_;
}

size_t replayFilter::findLocked(const nonceBytes& nonce) const {
    for (size_t i = home(nonce);; i = (i + 1) & mask_) {
        uint32_t e = seen_[i];
        if (e == emptySlot) return npos;
        if (ring_[e] == nonce) return i;
    }
}

void replayFilter::eraseLocked(size_t hole) {
    // Backward-shift deletion keeps every probe chain unbroken without
    // tombstones, so the table never degrades.
    for (size_t j = (hole + 1) & mask_; seen_[j] != emptySlot; j = (j + 1) & mask_) {
        size_t k = home(ring_[seen_[j]]);
        bool movable = hole <= j ? (k <= hole || k > j) : (k <= hole && k > j);
        if (movable) {
            seen_[hole] = seen_[j];
            hole = j;
        }
    }
    seen_[hole] = emptySlot;
}

void replayFilter::insertLocked(uint32_t ringIndex) {
    size_t i = home(ring_[ringIndex]);
    while (seen_[i] != emptySlot) i = (i + 1) & mask_;
    seen_[i] = ringIndex;
}

bool replayFilter::check(const nonceBytes& nonce) {
    std::lock_guard<std::mutex> lock(mu_);
    if (findLocked(nonce) != npos) return false;
    size_t old = findLocked(ring_[pos_]);
    if (old != npos) eraseLocked(old);
    ring_[pos_] = nonce;
    insertLocked(static_cast<uint32_t>(pos_));
    pos_ = (pos_ + 1) % ring_.size();
    return true;
}

std::unique_ptr<replayFilter> newReplayFilter(size_t size) { return std::make_unique<replayFilter>(size); }

}  // namespace quorvane
