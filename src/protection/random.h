// Randomness from the operating system's secure source (getrandom), drawn in
// batches per thread so that a datagram's nonce and padding cost no system
// call of their own.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"

namespace quorvane {

// Fills out with random bytes.
error randomBytes(std::span<uint8_t> out);

// An integer in min..max: min + (one random byte mod (max - min + 1)), so for
// 8..32 the lengths 8 to 13 are slightly likelier. Returns min without
// drawing if max <= min.
result<int> randInt(int min, int max);

}  // namespace quorvane
