// Randomness from the operating system's secure source (getrandom), drawn in
// batches per thread so that a datagram's nonce and padding cost no system
// call of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/result.h"

namespace quorvane {

// 4 KiB serves about 120 sealed datagrams per refill. The pool is per
// thread, so no two threads ever hand out the same bytes. Bytes handed out
// are not wiped from it: they become a nonce, sent in clear, or padding,
// which says nothing of the key or the payload; each is handed out once, and
// the pool is overwritten when it refills. It is all zero to begin with
// (empty), so that a new thread's pool needs no initialization of its own.
struct randomPool {
    uint8_t bytes[4096] = {};
    size_t left = 0;  // the last `left` bytes are yet to be handed out

    const uint8_t* next() const { return bytes + sizeof bytes - left; }
};

extern thread_local constinit randomPool threadRandomPool;

// randomBytes for a draw the pool does not hold whole: refills it as often
// as needed. A refill that fails leaves the pool empty, so that the next
// draw asks the source again.
error randomBytesRefilling(std::span<uint8_t> out);

// Where the pools refill from: the system's source (systemRandom) unless a
// test put another in its place (one that fails, say). Returns the one it
// replaces. Asked once per refill, not per draw.
using randomSource = error (*)(std::span<uint8_t> out);
randomSource replaceRandomSource(randomSource source);

// Fills out with random bytes. A nonce, a length byte or padding is nearly
// always in the pool already, and then costs one copy, here in the caller.
inline error randomBytes(std::span<uint8_t> out) {
    randomPool& pool = threadRandomPool;
    if (!out.empty() && out.size() <= pool.left) {
        std::memcpy(out.data(), pool.next(), out.size());
        pool.left -= out.size();
        return {};
    }
    return randomBytesRefilling(out);
}

// An integer in min..max: min + (one random byte mod (max - min + 1)), so for
// 8..32 the lengths 8 to 13 are slightly likelier. Returns min without
// drawing if max <= min.
result<int> randInt(int min, int max);

}  // namespace quorvane
