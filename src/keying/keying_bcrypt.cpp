// Key derivation and the datagram cipher on Windows' own cryptography (CNG,
// bcrypt.dll): AES-256-GCM with the processor's AES instructions where it has
// them, HMAC-SHA-256 for HKDF, maintained and updated with the system. The
// bytes are those of the Linux build (Nettle); the same known-answer tests check
// both.
#include "keying/keying.h"

#include <windows.h>
#include <bcrypt.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace quorvane {

// The key itself, and which cipher it is to the per-thread key objects.
struct aead::keyed {
    aeadKey key{};
    uint64_t id = 0;
};

namespace {

std::string statusText(const char* what, NTSTATUS rc) {
    char code[16];
    snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(rc));
    return std::string(what) + ": status " + code;
}

// Algorithm handles are opened once and shared by every thread: CNG only
// reads them once open.
BCRYPT_ALG_HANDLE openAlgorithm(const wchar_t* name, ULONG flags) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (BCryptOpenAlgorithmProvider(&alg, name, nullptr, flags) != 0) return nullptr;
    return alg;
}

BCRYPT_ALG_HANDLE aesGCM() {
    static const BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE a = openAlgorithm(BCRYPT_AES_ALGORITHM, 0);
        if (a && BCryptSetProperty(a, BCRYPT_CHAINING_MODE,
                                   reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                   sizeof(BCRYPT_CHAIN_MODE_GCM), 0) != 0) {
            BCryptCloseAlgorithmProvider(a, 0);
            a = nullptr;
        }
        return a;
    }();
    return alg;
}

BCRYPT_ALG_HANDLE hmacSHA256() {
    static const BCRYPT_ALG_HANDLE alg = openAlgorithm(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return alg;
}

constexpr size_t hashSize = 32;

NTSTATUS hmac(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b,
              uint8_t (&out)[hashSize]) {
    BCRYPT_HASH_HANDLE h = nullptr;
    // CNG takes non-const pointers but does not write through them.
    NTSTATUS rc = BCryptCreateHash(hmacSHA256(), &h, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                   static_cast<ULONG>(key.size()), 0);
    if (rc != 0) return rc;
    if (!a.empty()) rc = BCryptHashData(h, const_cast<PUCHAR>(a.data()), static_cast<ULONG>(a.size()), 0);
    if (rc == 0 && !b.empty()) rc = BCryptHashData(h, const_cast<PUCHAR>(b.data()), static_cast<ULONG>(b.size()), 0);
    if (rc == 0) rc = BCryptFinishHash(h, out, hashSize, 0);
    BCryptDestroyHash(h);
    return rc;
}

std::atomic<uint64_t> nextCipherID{1};

// One key object per thread for the cipher it used last: no two threads ever share a key object, whatever
// CNG does inside one during a call.
struct threadKey {
    uint64_t id = 0;
    BCRYPT_KEY_HANDLE handle = nullptr;

    threadKey() = default;
    threadKey(const threadKey&) = delete;
    threadKey& operator=(const threadKey&) = delete;
    ~threadKey() {
        if (handle) BCryptDestroyKey(handle);
    }

    NTSTATUS keyFor(uint64_t cipherID, const aeadKey& key) {
        if (id == cipherID && handle) return 0;
        id = 0;
        if (handle) BCryptDestroyKey(handle);
        handle = nullptr;
        if (!aesGCM()) return static_cast<NTSTATUS>(0xC0000225L);  // not found
        NTSTATUS rc = BCryptGenerateSymmetricKey(aesGCM(), &handle, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                                 static_cast<ULONG>(key.size()), 0);
        if (rc != 0) {
            handle = nullptr;
            return rc;
        }
        id = cipherID;
        return 0;
    }
};

thread_local threadKey threadKeys;

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO modeInfo(std::span<const uint8_t, nonceSize> nonce, uint8_t* tag) {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = const_cast<PUCHAR>(nonce.data());
    info.cbNonce = nonceSize;
    info.pbTag = tag;
    info.cbTag = tagSize;
    return info;
}

}  // namespace

// HKDF-Extract with the absent salt (32 zero bytes), then one block of
// HKDF-Expand, which is all of L = 32.
result<aeadKey> deriveKey(std::span<const uint8_t> psk, std::string_view info) {
    if (!hmacSHA256()) return error::failure("HKDF unavailable: no HMAC-SHA-256");
    const uint8_t salt[hashSize] = {};
    uint8_t prk[hashSize];
    if (NTSTATUS rc = hmac(salt, psk, {}, prk)) return error::failure(statusText("HKDF extract", rc));
    const uint8_t first = 1;
    std::string block(info);
    block.push_back(static_cast<char>(first));
    uint8_t okm[hashSize];
    NTSTATUS rc = hmac(prk, {reinterpret_cast<const uint8_t*>(block.data()), block.size()}, {}, okm);
    SecureZeroMemory(prk, sizeof prk);
    if (rc != 0) return error::failure(statusText("HKDF expand", rc));
    aeadKey key{};
    std::copy(okm, okm + key.size(), key.begin());
    SecureZeroMemory(okm, sizeof okm);
    return key;
}

result<aead> newGCM(std::span<const uint8_t> key) {
    if (key.size() != keySize) {
        return error::failure("crypto/aes: invalid key size " + std::to_string(key.size()));
    }
    if (!aesGCM()) return error::failure("AES-256-GCM unavailable");
    auto k = std::make_shared<aead::keyed>();
    std::copy(key.begin(), key.end(), k->key.begin());
    k->id = nextCipherID.fetch_add(1, std::memory_order_relaxed);
    aead cipher;
    cipher.keyed_ = k;
    // Key this thread now, so that a broken cipher fails at start-up rather
    // than on the first datagram.
    if (NTSTATUS rc = threadKeys.keyFor(k->id, k->key)) return error::failure(statusText("AES-256-GCM setup", rc));
    return cipher;
}

error aead::seal(std::span<const uint8_t, nonceSize> nonce, std::span<const uint8_t> plaintext, uint8_t* out) const {
    if (!keyed_) return error::failure("cipher: seal failed: no key");
    threadKey& k = threadKeys;
    if (NTSTATUS rc = k.keyFor(keyed_->id, keyed_->key)) return error::failure(statusText("cipher setup", rc));
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = modeInfo(nonce, out + plaintext.size());
    ULONG written = 0;
    // In place when out is plaintext's own buffer, which CNG allows.
    NTSTATUS rc = BCryptEncrypt(k.handle, const_cast<PUCHAR>(plaintext.data()), static_cast<ULONG>(plaintext.size()),
                                &info, nullptr, 0, out, static_cast<ULONG>(plaintext.size()), &written, 0);
    if (rc != 0) return error::failure(statusText("cipher: seal failed", rc));
    return {};
}

error aead::open(std::span<const uint8_t, nonceSize> nonce, std::span<const uint8_t> in, uint8_t* out) const {
    if (in.size() < tagSize || !keyed_) return error::failure("cipher: message authentication failed");
    threadKey& k = threadKeys;
    if (NTSTATUS rc = k.keyFor(keyed_->id, keyed_->key)) return error::failure(statusText("cipher setup", rc));
    size_t ctLen = in.size() - tagSize;
    // The tag is copied out first: opening in place may overwrite it.
    uint8_t tag[tagSize];
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(ctLen), in.end(), tag);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = modeInfo(nonce, tag);
    ULONG written = 0;
    NTSTATUS rc = BCryptDecrypt(k.handle, const_cast<PUCHAR>(in.data()), static_cast<ULONG>(ctLen), &info, nullptr, 0,
                                out, static_cast<ULONG>(ctLen), &written, 0);
    // A wrong tag (STATUS_AUTH_TAG_MISMATCH) or anything else: refused alike.
    if (rc != 0) return error::failure("cipher: message authentication failed");
    return {};
}

}  // namespace quorvane
