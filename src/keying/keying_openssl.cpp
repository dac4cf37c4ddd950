#include "keying/keying.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>

#include <atomic>
#include <string>
#include <string_view>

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

// AES-256-GCM through the functions of the provider that implements it,
// the interface EVP itself calls. Each EVP call wraps its provider call in
// bookkeeping that costs more than the cipher on a small fragment:
// EVP_EncryptInit_ex alone asks the provider for the IV length, by parameter
// name, on every call. The IV length here is always 12, the tag always 16,
// so seal and open call the provider directly; the cipher is still fetched
// through EVP, which keeps its provider loaded.
struct gcmFunctions {
    void* providerContext = nullptr;  // what its functions are given as their provider
    OSSL_FUNC_cipher_newctx_fn* newContext = nullptr;
    OSSL_FUNC_cipher_freectx_fn* freeContext = nullptr;
    OSSL_FUNC_cipher_encrypt_init_fn* encryptInit = nullptr;
    OSSL_FUNC_cipher_decrypt_init_fn* decryptInit = nullptr;
    OSSL_FUNC_cipher_update_fn* update = nullptr;
    OSSL_FUNC_cipher_final_fn* final = nullptr;
    OSSL_FUNC_cipher_get_ctx_params_fn* getParams = nullptr;

    bool complete() const {
        return providerContext && newContext && freeContext && encryptInit && decryptInit && update && final && getParams;
    }
};

// Whether name is one of the colon-separated names of an implementation.
bool namedIn(std::string_view names, std::string_view name) {
    while (!names.empty()) {
        size_t colon = names.find(':');
        if (names.substr(0, colon) == name) return true;
        if (colon == std::string_view::npos) break;
        names.remove_prefix(colon + 1);
    }
    return false;
}

gcmFunctions findGCM() {
    gcmFunctions gcm;
    const EVP_CIPHER* cipher = aes256gcm();
    if (!cipher) return gcm;
    const OSSL_PROVIDER* provider = EVP_CIPHER_get0_provider(cipher);
    const char* name = EVP_CIPHER_get0_name(cipher);
    if (!provider || !name) return gcm;
    int noCache = 0;
    const OSSL_ALGORITHM* algorithms = OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &noCache);
    for (const OSSL_ALGORITHM* a = algorithms; a && a->algorithm_names; ++a) {
        if (!namedIn(a->algorithm_names, name)) continue;
        for (const OSSL_DISPATCH* f = a->implementation; f->function_id != 0; ++f) {
            switch (f->function_id) {
            case OSSL_FUNC_CIPHER_NEWCTX: gcm.newContext = OSSL_FUNC_cipher_newctx(f); break;
            case OSSL_FUNC_CIPHER_FREECTX: gcm.freeContext = OSSL_FUNC_cipher_freectx(f); break;
            case OSSL_FUNC_CIPHER_ENCRYPT_INIT: gcm.encryptInit = OSSL_FUNC_cipher_encrypt_init(f); break;
            case OSSL_FUNC_CIPHER_DECRYPT_INIT: gcm.decryptInit = OSSL_FUNC_cipher_decrypt_init(f); break;
            case OSSL_FUNC_CIPHER_UPDATE: gcm.update = OSSL_FUNC_cipher_update(f); break;
            case OSSL_FUNC_CIPHER_FINAL: gcm.final = OSSL_FUNC_cipher_final(f); break;
            case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: gcm.getParams = OSSL_FUNC_cipher_get_ctx_params(f); break;
            default: break;
            }
        }
        break;
    }
    // The dispatch tables are the provider's own and outlive the query.
    if (algorithms) OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_CIPHER, algorithms);
    gcm.providerContext = OSSL_PROVIDER_get0_provider_ctx(provider);
    return gcm;
}

const gcmFunctions& gcmProvider() {
    static const gcmFunctions gcm = findGCM();
    return gcm;
}

std::atomic<uint64_t> nextCipherID{1};

// The contexts of one thread for the cipher it used last. Switching ciphers
// (tests do) re-keys them; the relays use one cipher for the whole process.
struct threadContexts {
    uint64_t id = 0;
    void* enc = nullptr;
    void* dec = nullptr;

    threadContexts() = default;
    threadContexts(const threadContexts&) = delete;
    threadContexts& operator=(const threadContexts&) = delete;
    ~threadContexts() {
        if (enc) gcmProvider().freeContext(enc);
        if (dec) gcmProvider().freeContext(dec);
    }

    bool keyFor(uint64_t cipherID, const aeadKey& key) {
        if (id == cipherID && enc && dec) return true;
        id = 0;
        const gcmFunctions& gcm = gcmProvider();
        if (!gcm.complete()) return false;
        if (!enc) enc = gcm.newContext(gcm.providerContext);
        if (!dec) dec = gcm.newContext(gcm.providerContext);
        if (!enc || !dec) return false;
        if (gcm.encryptInit(enc, key.data(), key.size(), nullptr, 0, nullptr) != 1) return false;
        if (gcm.decryptInit(dec, key.data(), key.size(), nullptr, 0, nullptr) != 1) return false;
        id = cipherID;
        return true;
    }
};

thread_local threadContexts contexts;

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
    if (!gcmProvider().complete()) return error::failure(opensslError("AES-256-GCM unavailable"));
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
    const gcmFunctions& gcm = gcmProvider();
    size_t len = 0;
    size_t finalLen = 0;
    OSSL_PARAM tag[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + plaintext.size(), tagSize),
        OSSL_PARAM_construct_end(),
    };
    if (gcm.encryptInit(c.enc, nullptr, 0, nonce.data(), nonce.size(), nullptr) != 1 ||
        gcm.update(c.enc, out, &len, plaintext.size(), plaintext.data(), plaintext.size()) != 1 ||
        gcm.final(c.enc, out + len, &finalLen, 0) != 1 || gcm.getParams(c.enc, tag) != 1) {
        return error::failure(opensslError("cipher: seal failed"));
    }
    return {};
}

error aead::open(std::span<const uint8_t, nonceSize> nonce, std::span<const uint8_t> in, uint8_t* out) const {
    if (in.size() < tagSize) return error::failure("cipher: message authentication failed");
    threadContexts& c = contexts;
    if (!c.keyFor(id_, key_)) return error::failure(opensslError("cipher setup"));
    const gcmFunctions& gcm = gcmProvider();
    size_t ctLen = in.size() - tagSize;
    // The expected tag goes in with the nonce: the provider copies it at once,
    // before an in-place open overwrites anything. It only reads through the
    // pointer.
    OSSL_PARAM expected[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(in.data() + ctLen), tagSize),
        OSSL_PARAM_construct_end(),
    };
    size_t len = 0;
    size_t finalLen = 0;
    if (gcm.decryptInit(c.dec, nullptr, 0, nonce.data(), nonce.size(), expected) != 1 ||
        gcm.update(c.dec, out, &len, ctLen, in.data(), ctLen) != 1 || gcm.final(c.dec, out + len, &finalLen, 0) != 1) {
        ERR_clear_error();
        return error::failure("cipher: message authentication failed");
    }
    return {};
}

}  // namespace quorvane
