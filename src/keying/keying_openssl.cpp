#include "keying/keying.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <atomic>
#include <string>

namespace quorvane {

namespace {

std::string opensslError(const char* what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

// The static release binary carries its own libcrypto, and the system's
// openssl.cnf may name providers or engines built for another one, which
// OpenSSL would dlopen. So there OpenSSL starts without reading that file,
// before any other OpenSSL call (deriveKey and the cipher come first): any
// earlier call would have read it already.
void initOpenSSL() {
#ifdef QUORVANE_STATIC
    static const int initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    (void)initialised;
#endif
}

const EVP_CIPHER* aes256gcm() {
    initOpenSSL();
    // Fetched once: an implicit fetch per datagram is measurably slow in
    // OpenSSL 3.
    static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

std::atomic<uint64_t> nextCipherID{1};

// The contexts of one thread for the cipher it used last. Switching ciphers
// (tests do) re-keys them; the relays use one cipher for the whole process.
struct threadContexts {
    uint64_t id = 0;
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;

    threadContexts() = default;
    threadContexts(const threadContexts&) = delete;
    threadContexts& operator=(const threadContexts&) = delete;
    ~threadContexts() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }

    bool keyFor(uint64_t cipherID, const aeadKey& key) {
        if (id == cipherID && enc && dec) return true;
        id = 0;
        if (!enc) enc = EVP_CIPHER_CTX_new();
        if (!dec) dec = EVP_CIPHER_CTX_new();
        if (!enc || !dec || !aes256gcm()) return false;
        if (EVP_EncryptInit_ex(enc, aes256gcm(), nullptr, key.data(), nullptr) != 1) return false;
        if (EVP_DecryptInit_ex(dec, aes256gcm(), nullptr, key.data(), nullptr) != 1) return false;
        id = cipherID;
        return true;
    }
};

thread_local threadContexts contexts;

int asInt(size_t n) { return static_cast<int>(n); }

}  // namespace

result<aeadKey> deriveKey(std::span<const uint8_t> psk, std::string_view info) {
    initOpenSSL();
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return error::failure(opensslError("HKDF unavailable"));
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (!ctx) return error::failure(opensslError("HKDF context"));

    char digest[] = "SHA256";
    // OpenSSL refuses a key parameter without a pointer, which an empty span
    // may have; an empty key is valid HKDF input all the same.
    static const uint8_t noKey = 0;
    const uint8_t* pskData = psk.empty() ? &noKey : psk.data();
    // OpenSSL takes non-const pointers but does not write through them.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(pskData), psk.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    aeadKey key{};
    int rc = EVP_KDF_derive(ctx, key.data(), key.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (rc != 1) return error::failure(opensslError("HKDF derive"));
    return key;
}

result<aead> newGCM(std::span<const uint8_t> key) {
    if (key.size() != keySize) {
        return error::failure("crypto/aes: invalid key size " + std::to_string(key.size()));
    }
    if (!aes256gcm()) return error::failure(opensslError("AES-256-GCM unavailable"));
    aead cipher;
    std::copy(key.begin(), key.end(), cipher.key_.begin());
    cipher.id_ = nextCipherID.fetch_add(1, std::memory_order_relaxed);
    // Key this thread's contexts now, so that a broken cipher fails at
    // start-up rather than on the first datagram.
    if (!contexts.keyFor(cipher.id_, cipher.key_)) return error::failure(opensslError("AES-256-GCM setup"));
    return cipher;
}

error aead::seal(std::span<const uint8_t, nonceSize> nonce, std::span<const uint8_t> plaintext, uint8_t* out) const {
    threadContexts& c = contexts;
    if (!c.keyFor(id_, key_)) return error::failure(opensslError("cipher setup"));
    int len = 0;
    int finalLen = 0;
    // The tag is asked for as a parameter directly: the ctrl call would
    // translate itself into the same request first, on every datagram.
    OSSL_PARAM tag[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + plaintext.size(), tagSize),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_EncryptInit_ex(c.enc, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(c.enc, out, &len, plaintext.data(), asInt(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(c.enc, out + len, &finalLen) != 1 || EVP_CIPHER_CTX_get_params(c.enc, tag) != 1) {
        return error::failure(opensslError("cipher: seal failed"));
    }
    return {};
}

error aead::open(std::span<const uint8_t, nonceSize> nonce, std::span<const uint8_t> in, uint8_t* out) const {
    if (in.size() < tagSize) return error::failure("cipher: message authentication failed");
    threadContexts& c = contexts;
    if (!c.keyFor(id_, key_)) return error::failure(opensslError("cipher setup"));
    size_t ctLen = in.size() - tagSize;
    // The tag is copied out first: with in-place opening the plaintext may
    // overwrite nothing of it, but OpenSSL wants a writable buffer anyway.
    uint8_t tag[tagSize];
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(ctLen), in.end(), tag);
    OSSL_PARAM expected[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, tagSize),
        OSSL_PARAM_construct_end(),
    };
    int len = 0;
    int finalLen = 0;
    if (EVP_DecryptInit_ex(c.dec, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_DecryptUpdate(c.dec, out, &len, in.data(), asInt(ctLen)) != 1 ||
        EVP_CIPHER_CTX_set_params(c.dec, expected) != 1 || EVP_DecryptFinal_ex(c.dec, out + len, &finalLen) != 1) {
        ERR_clear_error();
        return error::failure("cipher: message authentication failed");
    }
    return {};
}

}  // namespace quorvane
