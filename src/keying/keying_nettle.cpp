// Key derivation and the datagram cipher on Nettle, for the router builds:
// on cores without AES instructions (MIPS 24Kc, ARMv5 and ARMv7 without the
// crypto extensions) Nettle's AES-GCM runs fewer instructions than
// OpenSSL's, and a seal or open is three plain calls on a state on the
// stack, with no dispatch or parameter look-up around them. The bytes are
// the same as with OpenSSL; the known-answer tests hold for both.
#include "keying/keying.h"

#include <nettle/aes.h>
#include <nettle/gcm.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <atomic>
#include <string>

namespace quorvane {

namespace {

constexpr size_t hashSize = SHA256_DIGEST_SIZE;

// GCM asks for the block cipher as a function on an untyped context.
void encryptBlocks(const void* cipher, size_t length, uint8_t* dst, const uint8_t* src) {
    aes256_encrypt(static_cast<const aes256_ctx*>(cipher), length, dst, src);
}

void hmac(std::span<const uint8_t> key, std::span<const uint8_t> message, uint8_t (&out)[hashSize]) {
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, key.size(), key.data());
    if (!message.empty()) hmac_sha256_update(&ctx, message.size(), message.data());
    hmac_sha256_digest(&ctx, hashSize, out);
}

std::atomic<uint64_t> nextCipherID{1};

// The AES key schedule and GCM's hash key of the cipher this thread used
// last, made from its key on first use (4.3 KB, mostly GCM's table).
// Switching ciphers (tests do) makes them again; the relays use one cipher
// for the whole process.
struct threadKey {
    uint64_t id = 0;
    aes256_ctx cipher;
    gcm_key hash;

    void keyFor(uint64_t cipherID, const aeadKey& key) {
        if (id == cipherID) return;
        aes256_set_encrypt_key(&cipher, key.data());
        gcm_set_key(&hash, &cipher, encryptBlocks);
        id = cipherID;
    }
};

thread_local threadKey expanded;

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
    aead cipher;
    std::copy(key.begin(), key.end(), cipher.key_.begin());
    cipher.id_ = nextCipherID.fetch_add(1, std::memory_order_relaxed);
    expanded.keyFor(cipher.id_, cipher.key_);
    return cipher;
}

error aead::seal(std::span<const uint8_t, nonceSize> nonce, std::span<const uint8_t> plaintext, uint8_t* out) const {
    threadKey& k = expanded;
    k.keyFor(id_, key_);
    gcm_ctx state;
    gcm_set_iv(&state, &k.hash, nonceSize, nonce.data());
    gcm_encrypt(&state, &k.hash, &k.cipher, encryptBlocks, plaintext.size(), out, plaintext.data());
    gcm_digest(&state, &k.hash, &k.cipher, encryptBlocks, tagSize, out + plaintext.size());
    return {};
}

error aead::open(std::span<const uint8_t, nonceSize> nonce, std::span<const uint8_t> in, uint8_t* out) const {
    if (in.size() < tagSize) return error::failure("cipher: message authentication failed");
    threadKey& k = expanded;
    k.keyFor(id_, key_);
    size_t ctLen = in.size() - tagSize;
    gcm_ctx state;
    gcm_set_iv(&state, &k.hash, nonceSize, nonce.data());
    gcm_decrypt(&state, &k.hash, &k.cipher, encryptBlocks, ctLen, out, in.data());
    uint8_t tag[tagSize];
    gcm_digest(&state, &k.hash, &k.cipher, encryptBlocks, tagSize, tag);
    // Opening wrote ctLen bytes, so the received tag is intact even in
    // place. Compared in constant time, so that how long a refusal takes
    // says nothing of how much of a forged tag was right.
    if (!memeql_sec(tag, in.data() + ctLen, tagSize)) return error::failure("cipher: message authentication failed");
    return {};
}

}  // namespace quorvane
