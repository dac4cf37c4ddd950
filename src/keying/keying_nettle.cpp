// Key derivation and the datagram cipher on Nettle: AES-256-GCM with the
// processor's AES and carry-less multiply instructions where it has them
// (Nettle picks its code for the CPU at start-up), HMAC-SHA-256 for HKDF.
//
// Nettle rather than OpenSSL 3: a seal or open is three plain function calls
// on a context, with no provider dispatch and no parameter look-up by name
// per call, and its GCM costs fewer instructions for the short fragments the
// relays carry (bench/results/instructions-2026-12-17-seal.md). The expanded
// key is made once and only read afterwards, so every thread shares it; the
// state of one seal or open lives on the caller's stack.
#include "keying/keying.h"

#include <nettle/aes.h>
#include <nettle/gcm.h>
#include <nettle/hmac.h>

#include <string>

namespace quorvane {

// The AES key schedule and GCM's hash key, both derived from the 32-byte key.
struct aead::keyed {
    aes256_ctx cipher;
    gcm_key hash;
};

namespace {

constexpr size_t hashSize = SHA256_DIGEST_SIZE;

// GCM asks for the block cipher as a function on an untyped context.
void encryptBlocks(const void* cipher, size_t length, uint8_t* dst, const uint8_t* src) {
    aes256_encrypt(static_cast<const aes256_ctx*>(cipher), length, dst, src);
}

// Whether two tags are equal, in time that does not depend on where they
// differ: how long a refusal takes says nothing of how much of a forged tag
// was right. (Nettle's memeql_sec does the same a byte at a time, at ten
// times the instructions.)
bool sameTag(const uint8_t* a, const uint8_t* b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < tagSize; i++) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

void hmac(std::span<const uint8_t> key, std::span<const uint8_t> message, uint8_t (&out)[hashSize]) {
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, key.size(), key.data());
    if (!message.empty()) hmac_sha256_update(&ctx, message.size(), message.data());
    hmac_sha256_digest(&ctx, hashSize, out);
}

}  // namespace

// HKDF-Extract with the absent salt (32 zero bytes), then one block of
// HKDF-Expand, which is all of L = 32.
result<aeadKey> deriveKey(std::span<const uint8_t> psk, std::string_view info) {
    const uint8_t salt[hashSize] = {};
    uint8_t prk[hashSize];
    hmac(salt, psk, prk);
    std::string block(info);
    block.push_back('\x01');
    uint8_t okm[hashSize];
    hmac(prk, {reinterpret_cast<const uint8_t*>(block.data()), block.size()}, okm);
    aeadKey key{};
    std::copy(okm, okm + key.size(), key.begin());
    return key;
}

result<aead> newGCM(std::span<const uint8_t> key) {
    if (key.size() != keySize) {
        return error::failure("crypto/aes: invalid key size " + std::to_string(key.size()));
    }
    auto k = std::make_shared<aead::keyed>();
    aes256_set_encrypt_key(&k->cipher, key.data());
    gcm_set_key(&k->hash, &k->cipher, encryptBlocks);
    aead cipher;
    cipher.keyed_ = std::move(k);
    return cipher;
}

error aead::seal(std::span<const uint8_t, nonceSize> nonce, std::span<const uint8_t> plaintext, uint8_t* out) const {
    if (!keyed_) return error::failure("cipher: seal failed: no key");
    gcm_ctx state;
    gcm_set_iv(&state, &keyed_->hash, nonceSize, nonce.data());
    gcm_encrypt(&state, &keyed_->hash, &keyed_->cipher, encryptBlocks, plaintext.size(), out, plaintext.data());
    gcm_digest(&state, &keyed_->hash, &keyed_->cipher, encryptBlocks, tagSize, out + plaintext.size());
    return {};
}

error aead::open(std::span<const uint8_t, nonceSize> nonce, std::span<const uint8_t> in, uint8_t* out) const {
    if (in.size() < tagSize || !keyed_) return error::failure("cipher: message authentication failed");
    size_t ctLen = in.size() - tagSize;
    gcm_ctx state;
    gcm_set_iv(&state, &keyed_->hash, nonceSize, nonce.data());
    gcm_decrypt(&state, &keyed_->hash, &keyed_->cipher, encryptBlocks, ctLen, out, in.data());
    uint8_t tag[tagSize];
    gcm_digest(&state, &keyed_->hash, &keyed_->cipher, encryptBlocks, tagSize, tag);
    // Opening writes ctLen bytes, so the received tag is intact even in place.
    if (!sameTag(tag, in.data() + ctLen)) return error::failure("cipher: message authentication failed");
    return {};
}

}  // namespace quorvane
