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
    seen_.assign(tableSizeFor(ring_.size()), entry{});
    mask_ = seen_.size() - 1;
    uint8_t seed[16] = {};
    // Without randomness the hash is merely unkeyed; the filter stays correct.
    (void)randomBytes(seed);
    std::memcpy(&seed0_, seed, 8);
    std::memcpy(&seed1_, seed + 8, 8);
}

uint32_t replayFilter::hashOf(const nonceBytes& nonce) const {
    uint64_t a = 0;
    uint32_t b = 0;
    std::memcpy(&a, nonce.data(), 8);
    std::memcpy(&b, nonce.data() + 8, 4);
    uint64_t h = (a ^ seed0_) * 0x9E3779B97F4A7C15ull;
    h ^= (b ^ seed1_) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<uint32_t>(h);
}

size_t replayFilter::findLocked(const nonceBytes& nonce, uint32_t hash) const {
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
        const entry& e = seen_[i];
        if (e.ringIndex == emptySlot) return npos;
        if (e.hash == hash && ring_[e.ringIndex] == nonce) return i;
    }
}

void replayFilter::eraseLocked(size_t hole) {
    // Backward-shift deletion keeps every probe chain unbroken without
    // tombstones, so the table never degrades.
    for (size_t j = (hole + 1) & mask_; seen_[j].ringIndex != emptySlot; j = (j + 1) & mask_) {
        size_t k = seen_[j].hash & mask_;
        bool movable = hole <= j ? (k <= hole || k > j) : (k <= hole && k > j);
        if (movable) {
            seen_[hole] = seen_[j];
            hole = j;
        }
    }
    seen_[hole] = entry{};
}

void replayFilter::insertLocked(uint32_t ringIndex, uint32_t hash) {
    size_t i = hash & mask_;
    while (seen_[i].ringIndex != emptySlot) i = (i + 1) & mask_;
    seen_[i] = {ringIndex, hash};
}

bool replayFilter::check(const nonceBytes& nonce) {
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t hash = hashOf(nonce);
    if (findLocked(nonce, hash) != npos) return false;
    const nonceBytes& oldest = ring_[pos_];
    size_t old = findLocked(oldest, hashOf(oldest));
    if (old != npos) eraseLocked(old);
    ring_[pos_] = nonce;
    insertLocked(static_cast<uint32_t>(pos_), hash);
    pos_ = (pos_ + 1) % ring_.size();
    return true;
}

std::unique_ptr<replayFilter> newReplayFilter(size_t size) { return std::make_unique<replayFilter>(size); }

}  // namespace quorvane
