// Key derivation and the datagram cipher.
//
// One pre-shared key of any length becomes one 32-byte AES-256 key through
// HKDF-SHA-256 (no salt, L = 32, a fixed context label). The same key and
// cipher protect both directions and every peer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.h"

namespace quorvane {

inline constexpr size_t keySize = 32;
inline constexpr size_t nonceSize = 12;
inline constexpr size_t tagSize = 16;

// The context label compiled into both ends: builds with different labels
// derive different keys and reject each other's datagrams.
inline constexpr std::string_view keyInfo = "quorvane-aead-v1";

using aeadKey = std::array<uint8_t, keySize>;

// HKDF (RFC 5869) over HMAC-SHA-256 with an absent salt; returns the first 32
// output bytes.
result<aeadKey> deriveKey(std::span<const uint8_t> psk, std::string_view info);

// AES-256-GCM with 12-byte nonces, 16-byte tags and no associated data.
//
// Seal and open may be called from any number of threads at once: each thread
// keeps its own pair of contexts of OpenSSL's provider (with Nettle its own
// expanded key, on Windows its own CNG key object), keyed once per cipher,
// so the key schedule is not recomputed per datagram.
class aead {
public:
    aead() = default;

    size_t overhead() const { return tagSize; }

    // out receives the ciphertext followed by the tag and must hold
    // plaintext.size() + 16 bytes; out may begin at plaintext (in place).
    error seal(std::span<const uint8_t, nonceSize> nonce, std::span<const uint8_t> plaintext, uint8_t* out) const;

    // in is ciphertext followed by the tag (at least 16 bytes); out receives
    // in.size() - 16 bytes and may begin at in. Fails on a forged or damaged
    // datagram with "cipher: message authentication failed".
    error open(std::span<const uint8_t, nonceSize> nonce, std::span<const uint8_t> in, uint8_t* out) const;

private:
    friend result<aead> newGCM(std::span<const uint8_t> key);
    aeadKey key_{};
    uint64_t id_ = 0;  // tells the per-thread contexts which key they hold
};

result<aead> newGCM(std::span<const uint8_t> key);

}  // namespace quorvane
