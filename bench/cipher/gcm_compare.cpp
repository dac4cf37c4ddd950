// AES-256-GCM through OpenSSL 3's EVP, through the relays' own cipher
// (src/keying/keying_openssl.cpp: OpenSSL's provider functions directly,
// compiled in) and through Nettle's gcm API, side by side: a known-answer check that both give the same bytes, then the
// time per seal and per open of messages of each size asked. A decision aid
// for the router builds (bench/results/cipher-routers-2026-12-17.md), not
// part of the relays.
//
//   gcm_compare [N [SIZE...]]         check, then time N messages per case, of each size (64 and 1400 if none)
//   gcm_compare count LIB OP SIZE N   only N of one case, no check (for
//                                     instruction counts: the difference of
//                                     two N is the per-message cost); LIB is
//                                     openssl (EVP), provider or nettle
#include <nettle/aes.h>
#include <nettle/gcm.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "keying/keying.h"

namespace {

// Three adapters, one per way of reaching the cipher, share one calling shape: seal writes n bytes
// of ciphertext followed by the 16-byte tag, and open takes that whole record, so its n counts the
// tag, and returns false when the tag does not match. The template run depends on this shape
// alone, with no base class. main first lets knownAnswers compare the adapters byte for byte,
// unless it is counting, then keys one of each with the same fixed key and hands them to run in
// turn. Every run adds output bytes to one shared sink, printed at the end so that the work has a
// visible use.
constexpr size_t keySize = 32;
constexpr size_t nonceSize = 12;
constexpr size_t tagSize = 16;
// Sizes the buffers of knownAnswers, so it must be at least the longest length listed there. Timed
// sizes may exceed it, because run allocates its own buffers.
constexpr size_t maxMessage = 1400;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "gcm_compare: %s\n", what);
    std::exit(1);
}

// OpenSSL: one context each way, keyed once, the nonce set per message.
struct opensslGCM {
    EVP_CIPHER* cipher = nullptr;
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;

    explicit opensslGCM(const uint8_t* key) {
        // Has to come before the other OpenSSL calls: the library initialises itself on first use
        // and would then read the system's configuration file, which can change the providers a
        // fetch finds.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        enc = EVP_CIPHER_CTX_new();
        dec = EVP_CIPHER_CTX_new();
        // The contexts get the cipher and key here but no nonce, so the key is expanded once and
        // seal and open pass only a nonce. The chain stops at the first failure, so no init call
        // sees a null context or cipher.
        if (!cipher || !enc || !dec || EVP_EncryptInit_ex(enc, cipher, nullptr, key, nullptr) != 1 ||
            EVP_DecryptInit_ex(dec, cipher, nullptr, key, nullptr) != 1) {
            fail("OpenSSL setup");
        }
    }
    ~opensslGCM() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
        EVP_CIPHER_free(cipher);
    }

    // out needs room for n + 16 bytes.
    bool seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) {
        int len = 0;
        int finalLen = 0;
        // The parameter points into the caller's buffer, so reading the tag from the context
        // writes it directly behind the ciphertext.
        OSSL_PARAM tag[] = {
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + n, tagSize),
            OSSL_PARAM_construct_end(),
        };
        // A null cipher and key keep those set in the constructor and change only the nonce. The
        // tag can be read only after the final call, which completes it; GCM does not pad, so len
        // is already n by then and the final call adds no bytes.
        return EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce) == 1 &&
               EVP_EncryptUpdate(enc, out, &len, in, static_cast<int>(n)) == 1 &&
               EVP_EncryptFinal_ex(enc, out + len, &finalLen) == 1 && EVP_CIPHER_CTX_get_params(enc, tag) == 1;
    }

    bool open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) {
        // n must be at least 16 or the subtraction wraps; a record of 80 bytes holds 64 of
        // ciphertext.
        size_t ctLen = n - tagSize;
        uint8_t tag[tagSize];
        // Copied because the parameter constructor takes a non-const pointer while in is const.
        std::memcpy(tag, in + ctLen, tagSize);
        OSSL_PARAM expected[] = {
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, tagSize),
            OSSL_PARAM_construct_end(),
        };
        int len = 0;
        int finalLen = 0;
        // The expected tag must be set before the final call, which does the comparison. The
        // update has by then written plaintext to out, so out means nothing when this returns
        // false.
        return EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce) == 1 &&
               EVP_DecryptUpdate(dec, out, &len, in, static_cast<int>(ctLen)) == 1 &&
               EVP_CIPHER_CTX_set_params(dec, expected) == 1 && EVP_DecryptFinal_ex(dec, out + len, &finalLen) == 1;
    }
};

// The relays' own cipher (src/keying/keying_openssl.cpp, compiled in):
// OpenSSL's provider functions for AES-256-GCM, called without EVP.
struct providerGCM {
    quorvane::aead cipher;

    explicit providerGCM(const uint8_t* key) {
        quorvane::result<quorvane::aead> made = quorvane::newGCM({key, keySize});
        if (!made.ok()) fail("OpenSSL provider setup");
        cipher = made.value;
    }

    bool seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) {
        // The cipher's result is true on failure, hence the negation to fit the other adapters.
        // The span has a fixed length, so nonce must point to 12 readable bytes.
        return !cipher.seal(std::span<const uint8_t, nonceSize>(nonce, nonceSize), {in, n}, out);
    }

    bool open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) {
        return !cipher.open(std::span<const uint8_t, nonceSize>(nonce, nonceSize), {in, n}, out);
    }
};

// Gives aes256_encrypt the untyped signature that Nettle's GCM functions expect of a block cipher.
// Opening uses it too, since GCM runs the block cipher only in the encrypting direction.
void encryptBlocks(const void* cipher, size_t length, uint8_t* dst, const uint8_t* src) {
    aes256_encrypt(static_cast<const aes256_ctx*>(cipher), length, dst, src);
}

// Nettle: the expanded key and hash key made once, the state on the stack.
struct nettleGCM {
    aes256_ctx cipher;
    gcm_key hash;

    explicit nettleGCM(const uint8_t* key) {
        // The AES key must be expanded first: gcm_set_key encrypts a block with it to derive the
        // hash key.
        aes256_set_encrypt_key(&cipher, key);
        gcm_set_key(&hash, &cipher, encryptBlocks);
    }

    bool seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) {
        gcm_ctx state;
        gcm_set_iv(&state, &hash, nonceSize, nonce);
        gcm_encrypt(&state, &hash, &cipher, encryptBlocks, n, out, in);
        gcm_digest(&state, &hash, &cipher, encryptBlocks, tagSize, out + n);
        // Nettle's calls report no errors; the constant result only fits the shape run and the
        // other adapters use.
        return true;
    }

    bool open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) {
        size_t ctLen = n - tagSize;
        gcm_ctx state;
        gcm_set_iv(&state, &hash, nonceSize, nonce);
        gcm_decrypt(&state, &hash, &cipher, encryptBlocks, ctLen, out, in);
        uint8_t tag[tagSize];
        gcm_digest(&state, &hash, &cipher, encryptBlocks, tagSize, tag);
        // Collects the differences of all 16 bytes without stopping early, so diff is zero only if
        // every byte matches. The plaintext is already in out whatever the outcome.
        uint8_t diff = 0;
        for (size_t i = 0; i < tagSize; i++) diff |= static_cast<uint8_t>(tag[i] ^ in[ctLen + i]);
        return diff == 0;
    }
};

std::vector<uint8_t> fromHex(const char* hex) {
    std::vector<uint8_t> out;
    // Takes two digits at a time and drops an odd last one: "abc" gives the single byte 0xab. A
    // pair that does not start with a hex digit makes std::stoi throw.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

void nonceFor(uint64_t counter, uint8_t* nonce) {
    std::memset(nonce, 0xa5, nonceSize);
    // The first four bytes stay 0xa5 and the counter fills the other eight, lowest byte first: 258
    // gives nonce[4] = 2 and nonce[5] = 1. Different counters therefore give different nonces.
    for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// The published vector (AES-256, 96-bit IV, 64 bytes, no associated data:
// test case 15 of the GCM submission), then both libraries against each
// other on many key/nonce/length combinations, each opening what the other
// sealed, and a flipped bit refused by both.
void knownAnswers() {
    auto key = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    auto iv = fromHex("cafebabefacedbaddecaf888");
    auto plain = fromHex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    // 64 bytes of ciphertext and then the 16-byte tag, the layout seal writes, so one comparison
    // of 80 bytes covers both.
    auto sealed = fromHex(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
        "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
        "b094dac5d93471bdec1a502270e3cc6c");
    {
        opensslGCM o(key.data());
        providerGCM p(key.data());
        nettleGCM n(key.data());
        uint8_t a[128], b[128];
        if (!o.seal(iv.data(), plain.data(), plain.size(), a) || std::memcmp(a, sealed.data(), sealed.size()) != 0)
            fail("OpenSSL differs from the published vector");
        if (!p.seal(iv.data(), plain.data(), plain.size(), a) || std::memcmp(a, sealed.data(), sealed.size()) != 0)
            fail("OpenSSL's provider differs from the published vector");
        n.seal(iv.data(), plain.data(), plain.size(), b);
        if (std::memcmp(b, sealed.data(), sealed.size()) != 0) fail("Nettle differs from the published vector");
    }
    std::vector<uint8_t> in(maxMessage), a(maxMessage + tagSize), b(maxMessage + tagSize), back(maxMessage);
    int cases = 0;
    for (size_t k = 0; k < 4; k++) {
        uint8_t keyBytes[keySize];
        for (size_t i = 0; i < keySize; i++) keyBytes[i] = static_cast<uint8_t>(i * 7 + k * 31 + 1);
        opensslGCM o(keyBytes);
        providerGCM p(keyBytes);
        nettleGCM n(keyBytes);
        // Lengths on both sides of the 16-byte AES block, partial last blocks and the empty
        // message, which yields a tag alone. With four keys these 11 lengths make 44 cases.
        for (size_t len : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{64}, size_t{90},
                           size_t{526}, size_t{926}, size_t{1399}, size_t{1400}}) {
            for (size_t i = 0; i < len; i++) in[i] = static_cast<uint8_t>(i * 13 + len + k);
            uint8_t nonce[nonceSize];
            nonceFor(static_cast<uint64_t>(len) * 1000003 + k, nonce);
            if (!o.seal(nonce, in.data(), len, a.data())) fail("OpenSSL seal failed");
            n.seal(nonce, in.data(), len, b.data());
            if (std::memcmp(a.data(), b.data(), len + tagSize) != 0) fail("OpenSSL and Nettle seal differently");
            if (!n.open(nonce, a.data(), len + tagSize, back.data()) || std::memcmp(back.data(), in.data(), len) != 0)
                fail("Nettle does not open what OpenSSL sealed");
            if (!o.open(nonce, b.data(), len + tagSize, back.data()) || std::memcmp(back.data(), in.data(), len) != 0)
                fail("OpenSSL does not open what Nettle sealed");
            // Reuses b, so it must follow the check that opens Nettle's record from it; a still
            // holds the EVP record for the next check.
            if (!p.seal(nonce, in.data(), len, b.data()) || std::memcmp(a.data(), b.data(), len + tagSize) != 0)
                fail("OpenSSL's provider and EVP seal differently");
            if (!p.open(nonce, a.data(), len + tagSize, back.data()) || std::memcmp(back.data(), in.data(), len) != 0)
                fail("OpenSSL's provider does not open what EVP sealed");
            // Must come last, as it spoils a until the next round seals into it again. For length
            // 0 the byte hit is the first of the tag, otherwise it lies in the ciphertext.
            a[len / 2] ^= 0x10;
            if (o.open(nonce, a.data(), len + tagSize, back.data()) || n.open(nonce, a.data(), len + tagSize, back.data()) ||
                p.open(nonce, a.data(), len + tagSize, back.data()))
                fail("a flipped bit was accepted");
            cases++;
        }
    }
    std::printf("known answers: published vector and %d cross-checked cases identical\n", cases);
}

double seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Averages per message. Wall time includes moments when the process was not running; CPU time does
// not.
struct timing {
    double wallNs;
    double cpuNs;
};

// N seals (or N opens of N distinct sealed messages) of one size.
template <typename lib>
timing run(lib& cipher, bool sealing, size_t size, long n, uint32_t& sink) {
    std::vector<uint8_t> plain(size);
    for (size_t i = 0; i < size; i++) plain[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> sealed(size + tagSize), out(size + tagSize);
    uint8_t nonce[nonceSize];
    nonceFor(7, nonce);
    // Done before the clocks start, so it does not count towards opening. The opening branch
    // relies on nonce staying as it was here; only the sealing branch rewrites it.
    cipher.seal(nonce, plain.data(), size, sealed.data());
    double w0 = seconds(CLOCK_MONOTONIC), c0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (long i = 0; i < n; i++) {
        if (sealing) {
            // A new nonce for each message, written inside the timed loop, so seal figures include
            // this small cost and open figures do not. It is the same for every library.
            nonceFor(static_cast<uint64_t>(i), nonce);
            if (!cipher.seal(nonce, plain.data(), size, out.data())) fail("seal failed");
        } else {
            // The same message every time: opening costs the same whatever the bytes.
            if (!cipher.open(nonce, sealed.data(), size + tagSize, out.data())) fail("open failed");
        }
        // Reads one output byte per message, moving through the buffer: with size 64, message 70
        // reads out[6]. size must not be 0, as it is the divisor.
        sink += out[static_cast<size_t>(i) % size];
    }
    double w1 = seconds(CLOCK_MONOTONIC), c1 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    // Seconds for the whole loop become nanoseconds per message: 0.05 s over 20000 messages is
    // 2500 ns.
    return {(w1 - w0) * 1e9 / static_cast<double>(n), (c1 - c0) * 1e9 / static_cast<double>(n)};
}

}  // namespace

int main(int argc, char** argv) {
    // Counting needs exactly four arguments after the word. With fewer or more, "count" is parsed
    // as N, becomes 0 and is refused below, after the check has run.
    bool counting = argc == 6 && std::strcmp(argv[1], "count") == 0;
    // Counting leaves the check out: its cost would only add to every count.
    if (!counting) knownAnswers();
    uint8_t key[keySize];
    for (size_t i = 0; i < keySize; i++) key[i] = static_cast<uint8_t>(0x40 + i);
    // All three are set up even when counting one, so this fixed cost is the same for each LIB and
    // cancels out in the difference of two counts.
    opensslGCM o(key);
    providerGCM p(key);
    nettleGCM n(key);
    uint32_t sink = 0;
    if (counting) {
        // Any word other than "seal" selects opening, and likewise any LIB other than the two
        // compared below selects Nettle.
        bool sealing = std::strcmp(argv[3], "seal") == 0;
        size_t size = std::strtoul(argv[4], nullptr, 10);
        long count = std::strtol(argv[5], nullptr, 10);
        if (std::strcmp(argv[2], "openssl") == 0) run(o, sealing, size, count, sink);
        else if (std::strcmp(argv[2], "provider") == 0) run(p, sealing, size, count, sink);
        else run(n, sealing, size, count, sink);
        std::printf("sink %u\n", sink);
        return 0;
    }
    long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
    std::vector<size_t> sizes;
    for (int i = 2; i < argc; i++) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {64, 1400};
    // run divides by N and takes a remainder by the size, so neither may be 0. Text that is not a
    // number parses as 0 and is caught here too.
    if (count < 1 || std::find(sizes.begin(), sizes.end(), 0) != sizes.end()) fail("N and every SIZE must be at least 1");
    std::printf("%-8s %-5s %5s %8s %12s %12s\n", "library", "op", "bytes", "N", "wall ns/msg", "cpu ns/msg");
    for (size_t size : sizes) {
        for (bool sealing : {true, false}) {
            // All three are timed before any row is printed, so they run close together under
            // similar machine load. Note the letters: b is Nettle and c the provider.
            timing a = run(o, sealing, size, count, sink);
            timing c = run(p, sealing, size, count, sink);
            timing b = run(n, sealing, size, count, sink);
            std::printf("%-8s %-5s %5zu %8ld %12.0f %12.0f\n", "openssl", sealing ? "seal" : "open", size, count, a.wallNs, a.cpuNs);
            std::printf("%-8s %-5s %5zu %8ld %12.0f %12.0f\n", "provider", sealing ? "seal" : "open", size, count, c.wallNs, c.cpuNs);
            std::printf("%-8s %-5s %5zu %8ld %12.0f %12.0f\n", "nettle", sealing ? "seal" : "open", size, count, b.wallNs, b.cpuNs);
        }
    }
    std::printf("sink %u\n", sink);
    return 0;
}
