// Key derivation and the datagram cipher against published vectors, and the
// cipher shared between threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "keying/keying.h"

namespace quorvane {
namespace {

// Takes two digits at a time, so "0b" gives 11, an empty string gives no bytes and an odd last
// digit is dropped. std::stoi throws if a pair does not start with a number.
std::vector<uint8_t> fromHex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// High half first: 0xa5 gives "a5". The digits are lower case, so expected strings in the tests
// must be too.
std::string toHex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

// A view, not a copy: the text must outlive the returned span.
std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

aead cipherFor(std::span<const uint8_t> key) {
    result<aead> gcm = newGCM(key);
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and works only in
    // void functions. After a failure the test carries on.
    EXPECT_TRUE(gcm.ok()) << gcm.err.message();
    return gcm.value;
}

TEST(DeriveKey, MatchesRfc5869TestCase3) {
    // Test case 3: SHA-256, 22 bytes of 0x0b, no salt, no info; the first 32
    // of its 42 output bytes.
    std::vector<uint8_t> ikm(22, 0x0b);
    // HKDF output does not depend on how much is requested, so a 32-byte key can be checked
    // against the start of the longer published output.
    result<aeadKey> key = deriveKey(ikm, std::string_view{});
    ASSERT_TRUE(key.ok()) << key.err.message();
    EXPECT_EQ(toHex(key.value), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

TEST(DeriveKey, UsesTheProgramsLabel) {
    // Computed with an independent HKDF implementation; a changed label would
    // make this build reject every peer.
    result<aeadKey> key = deriveKey(bytesOf("test-key"), keyInfo);
    ASSERT_TRUE(key.ok()) << key.err.message();
    EXPECT_EQ(toHex(key.value), "7803e719eb9c1efecfb2b89124722093a7058feb04f656ae1c2128f67166a008");
}

TEST(DeriveKey, AcceptsKeysOfAnyLength) {
    // Start-up refuses an empty key before deriving, but the derivation itself
    // is defined for it; values from an independent HKDF implementation.
    const struct {
        // The key text is the message of HKDF's extract step, not its HMAC key, so no length needs
        // special treatment. The cases cover zero, one and 1000 bytes.
        std::string psk;
        const char* key;
    } cases[] = {
        {"", "0e5190f10a1ddecc8771f045a7cca845f290aa7c1c4fdee012ae50db35ac1c4e"},
        {"k", "9edbbc691d184ca9401c45c5cdc21fd15569b5f075247407c4fa4ded2de29729"},
        {std::string(1000, 'k'), "9602110dcd5d7a4fcf1d273d868f804ce1dbd30e07756c8d3627a6dc5dbdf2bf"},
    };
    for (const auto& c : cases) {
        result<aeadKey> key = deriveKey(bytesOf(c.psk), keyInfo);
        ASSERT_TRUE(key.ok()) << c.psk.size() << ": " << key.err.message();
        // Failures name the length, as printing a 1000-character key would bury the message.
        EXPECT_EQ(toHex(key.value), c.key) << c.psk.size();
    }
}

// Also pins that derivation does not trim: a key text with a trailing line feed gives another key,
// so two peers that differ only there cannot talk.
TEST(DeriveKey, DependsOnEveryByteOfTheKeyText) {
    result<aeadKey> once = deriveKey(bytesOf("k"), keyInfo);
    result<aeadKey> again = deriveKey(bytesOf("k"), keyInfo);
    result<aeadKey> withLineFeed = deriveKey(bytesOf("k\n"), keyInfo);
    result<aeadKey> otherLabel = deriveKey(bytesOf("k"), "quorvane-aead-v2");
    // Checked before comparing, so that two failed derivations cannot pass as equal keys.
    ASSERT_TRUE(once.ok() && again.ok() && withLineFeed.ok() && otherLabel.ok());
    EXPECT_EQ(once.value, again.value);
    EXPECT_NE(once.value, withLineFeed.value);
    EXPECT_NE(once.value, otherLabel.value);
}

// AES-256-GCM, no associated data: test cases 13 to 15 of "The Galois/Counter
// Mode of Operation (GCM)", McGrew and Viega.
struct gcmVector {
    // The fields other than name are hex. sealed is 16 bytes longer than plaintext, for the tag.
    const char* name;
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* sealed;  // ciphertext then tag
};

// Tests below pick entries by index, so the order matters. The first has no plaintext and its
// sealed form is the tag alone; the third has 64 bytes, four AES blocks.
const gcmVector gcmVectors[] = {
    {"case13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"case15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
     "b094dac5d93471bdec1a502270e3cc6c"},
};

// The hex must hold at most nonceSize bytes, as the copy has no bound of its own. A shorter value
// would leave zeros at the end.
std::array<uint8_t, nonceSize> nonceFrom(const char* hex) {
    std::array<uint8_t, nonceSize> nonce{};
    std::vector<uint8_t> bytes = fromHex(hex);
    std::copy(bytes.begin(), bytes.end(), nonce.begin());
    return nonce;
}

TEST(Aead, SealsAndOpensPublishedVectors) {
    for (const gcmVector& v : gcmVectors) {
        SCOPED_TRACE(v.name);
        aead gcm = cipherFor(fromHex(v.key));
        EXPECT_EQ(gcm.overhead(), 16u);
        auto nonce = nonceFrom(v.nonce);
        std::vector<uint8_t> plain = fromHex(v.plaintext);

        std::vector<uint8_t> sealed(plain.size() + tagSize);
        // seal() returns an error that is true on failure, hence ASSERT_FALSE for success.
        ASSERT_FALSE(gcm.seal(nonce, plain, sealed.data()));
        EXPECT_EQ(toHex(sealed), v.sealed);

        // In place, as sealOne uses it.
        std::vector<uint8_t> inPlace = plain;
        // Grown before data() is taken, since resize() may move the buffer. The input span still
        // covers only the plaintext, and the tag goes into the added room.
        inPlace.resize(plain.size() + tagSize);
        ASSERT_FALSE(gcm.seal(nonce, {inPlace.data(), plain.size()}, inPlace.data()));
        EXPECT_EQ(toHex(inPlace), v.sealed);

        std::vector<uint8_t> expected = fromHex(v.sealed);
        // For the first vector this is 16 - 16, an empty buffer, so opening a message that is only
        // a tag is covered as well.
        std::vector<uint8_t> opened(expected.size() - tagSize);
        ASSERT_FALSE(gcm.open(nonce, expected, opened.data()));
        EXPECT_EQ(opened, plain);
    }
}

TEST(Aead, RefusesAnyChangedByte) {
    // This vector has ciphertext to damage. With the empty one, the index good.size() - tagSize -
    // 1 below would wrap around.
    const gcmVector& v = gcmVectors[2];
    aead gcm = cipherFor(fromHex(v.key));
    auto nonce = nonceFrom(v.nonce);
    std::vector<uint8_t> good = fromHex(v.sealed);
    std::vector<uint8_t> out(good.size());
    // The first and last byte of the ciphertext, then of the tag: 0, 63, 64 and 79 of 80 bytes.
    for (size_t i : {size_t{0}, good.size() - tagSize - 1, good.size() - tagSize, good.size() - 1}) {
        // A fresh copy each time, so exactly one bit differs from the good message.
        std::vector<uint8_t> bad = good;
        bad[i] ^= 0x01;
        error err = gcm.open(nonce, bad, out.data());
        ASSERT_TRUE(err) << "byte " << i;
        EXPECT_EQ(err.message(), "cipher: message authentication failed");
    }
    auto otherNonce = nonce;
    otherNonce[11] ^= 0x80;
    EXPECT_EQ(gcm.open(otherNonce, good, out.data()).message(), "cipher: message authentication failed");
    // Fifteen bytes cannot hold a tag. The same error is expected as for a forged message, so
    // callers need no separate case for short input.
    EXPECT_EQ(gcm.open(nonce, std::span(good).first(tagSize - 1), out.data()).message(),
              "cipher: message authentication failed");
}

TEST(Aead, OnlyA32ByteKeyMakesACipher) {
    // 16 and 24 bytes are valid for AES itself but must be refused here; 31 and 33 sit on either
    // side of the accepted size.
    for (size_t size : {0u, 16u, 24u, 31u, 33u}) {
        std::vector<uint8_t> key(size, 1);
        result<aead> gcm = newGCM(key);
        ASSERT_FALSE(gcm.ok()) << size;
        EXPECT_EQ(gcm.err.message(), "crypto/aes: invalid key size " + std::to_string(size));
    }
}

TEST(Aead, ServesSeveralThreadsAndCiphersAtOnce) {
    // Each thread alternates between two ciphers, so its contexts are re-keyed
    // on every call, while the other threads use the same two objects.
    const gcmVector& a = gcmVectors[2];
    const gcmVector& b = gcmVectors[1];
    const aead gcmA = cipherFor(fromHex(a.key));
    const aead gcmB = cipherFor(fromHex(b.key));
    constexpr int threads = 4;
    constexpr int rounds = 2000;
    // One slot per thread, so the workers need no lock.
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                // Adding t staggers the threads: in round 0 thread 0 takes b while thread 1 takes
                // a, so both ciphers are in use at once.
                const gcmVector& v = (i + t) % 2 ? a : b;
                const aead& gcm = (i + t) % 2 ? gcmA : gcmB;
                auto nonce = nonceFrom(v.nonce);
                std::vector<uint8_t> plain = fromHex(v.plaintext);
                std::vector<uint8_t> sealed(plain.size() + tagSize);
                std::vector<uint8_t> opened(plain.size());
                // Evaluated left to right: a failed seal or a wrong ciphertext counts as one
                // failure and open() is not tried.
                if (gcm.seal(nonce, plain, sealed.data()) || toHex(sealed) != v.sealed ||
                    gcm.open(nonce, sealed, opened.data()) || opened != plain) {
                    failures[static_cast<size_t>(t)]++;
                }
            }
        });
    }
    // The failure counts may be read only after the joins, which make the workers' writes visible
    // here.
    for (std::thread& w : workers) w.join();
    for (int t = 0; t < threads; t++) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
}

TEST(Aead, CopyUsedOnAnotherThreadKeepsTheKey) {
    const gcmVector* v = &gcmVectors[2];
    aead original = cipherFor(fromHex(v->key));
    std::string sealedHex;
    // The cipher is copied into the lambda, while sealedHex is written by reference, which is
    // sound because the thread is joined before the check.
    std::thread([copy = original, v, &sealedHex] {
        auto nonce = nonceFrom(v->nonce);
        std::vector<uint8_t> plain = fromHex(v->plaintext);
        std::vector<uint8_t> sealed(plain.size() + tagSize);
        // If sealing fails, sealedHex stays empty and the comparison below fails, so the error is
        // not lost in the thread.
        if (!copy.seal(nonce, plain, sealed.data())) sealedHex = toHex(sealed);
    }).join();
    EXPECT_EQ(sealedHex, v->sealed);
}

}  // namespace
}  // namespace quorvane
