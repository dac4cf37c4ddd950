// Test datagrams whose bytes tell them apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane {

// Distinct bytes for every datagram, so that a piece glued to or cut from
// another cannot pass for the right one.
inline std::vector<uint8_t> patterned(size_t size, size_t seed) {
    std::vector<uint8_t> d(size);
    for (size_t i = 0; i < size; i++) d[i] = static_cast<uint8_t>(seed * 131 + i * 7 + (i >> 8));
    return d;
}

}  // namespace quorvane
