// The sealed datagram: a datagram made by an independent implementation, every
// refusal of openOne, round trips, and the randomness behind padding and
// nonces.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "keying/keying.h"
#include "protection/random.h"
#include "protection/sealed.h"

namespace quorvane {
namespace {

using bytes = std::vector<uint8_t>;

bytes fromHex(std::string_view hex) {
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

bytes bytesOf(std::string_view text) { return bytes(text.begin(), text.end()); }

// The cipher both ends derive from the key text "test-key".
aead testCipher() {
    bytes psk = bytesOf("test-key");
    result<aeadKey> key = deriveKey(psk, keyInfo);
    EXPECT_TRUE(key.ok()) << key.err.message();
    result<aead> gcm = newGCM(key.value);
    EXPECT_TRUE(gcm.ok()) << gcm.err.message();
    return gcm.value;
}

aead otherCipher() {
    aeadKey key{};
    key.fill(7);
    return newGCM(key).value;
}

// A datagram around an arbitrary plaintext, sealed with aead directly so that
// headers sealOne never writes can be tried.
bytes craft(const aead& gcm, const bytes& plaintext) {
    bytes out(sealedHeaderSize + plaintext.size() + tagSize);
    for (size_t i = 0; i < nonceSize; i++) out[i] = static_cast<uint8_t>(0xA0 + i);
    size_t ctLen = plaintext.size() + tagSize;
    out[12] = static_cast<uint8_t>(ctLen >> 8);
    out[13] = static_cast<uint8_t>(ctLen);
    std::span<const uint8_t, nonceSize> nonce(out.data(), nonceSize);
    EXPECT_FALSE(gcm.seal(nonce, plaintext, out.data() + sealedHeaderSize));
    return out;
}

// realLen, msgID, fragIdx, totalFrags, then the payload and padding bytes.
bytes plaintext(uint16_t realLen, uint16_t msgID, uint8_t fragIdx, uint8_t totalFrags, const bytes& rest) {
    bytes p(plainHeaderSize + rest.size());
    p[0] = static_cast<uint8_t>(realLen >> 8);
    p[1] = static_cast<uint8_t>(realLen);
    p[2] = static_cast<uint8_t>(msgID >> 8);
    p[3] = static_cast<uint8_t>(msgID);
    p[4] = fragIdx;
    p[5] = totalFrags;
    std::copy(rest.begin(), rest.end(), p.begin() + plainHeaderSize);
    return p;
}

bytes withCtLen(bytes packet, size_t ctLen) {
    packet[12] = static_cast<uint8_t>(ctLen >> 8);
    packet[13] = static_cast<uint8_t>(ctLen);
    return packet;
}

bytes flipped(bytes packet, size_t index) {
    packet[index] ^= 0x01;
    return packet;
}

const char* const independentDatagram =
    "000102030405060708090a0b0021860bce0a55c60620a1129bc96d2236594ffadc9c3ecb0e41938be53489693b6571";

TEST(OpenOne, OpensADatagramMadeElsewhere) {
    // Sealed by an independent implementation under the key of "test-key":
    // message 0, fragment 0 of 1, "abc" and 8 zero bytes of padding.
    bytes packet = fromHex(independentDatagram);
    ASSERT_EQ(packet.size(), 47u);
    result<openedChunk> oc = openOne(testCipher(), packet);
    ASSERT_TRUE(oc.ok()) << oc.err.message();
    EXPECT_EQ(oc.value.msgID, 0);
    EXPECT_EQ(oc.value.fragIdx, 0);
    EXPECT_EQ(oc.value.totalFrags, 1);
    EXPECT_EQ(oc.value.data, bytesOf("abc"));
    EXPECT_EQ(bytes(oc.value.nonce.begin(), oc.value.nonce.end()), fromHex("000102030405060708090a0b"));
}

struct refusal {
    const char* name;
    bytes packet;
    std::string message;
};

TEST(OpenOne, RefusesEachMalformedDatagramWithItsReason) {
    const aead gcm = testCipher();
    const bytes good = fromHex(independentDatagram);  // ctLen 33, 47 bytes
    const std::string forged = "decryption failed: cipher: message authentication failed";
    const bytes noPadding = bytesOf("abc");

    const refusal cases[] = {
        // 1. length
        {"empty", {}, "packet too short: 0 bytes"},
        {"one byte short of a header", bytes(13, 0), "packet too short: 13 bytes"},
        // 2. ctLen against the cipher's minimum and the datagram's length
        {"header only, ctLen 0", bytes(14, 0), "invalid packet: ctLen=0 total=14"},
        {"ctLen one below minimum", withCtLen(bytes(35, 0), 21), "invalid packet: ctLen=21 total=35"},
        {"one byte more than ctLen", [&] { bytes p = good; p.push_back(0); return p; }(),
         "invalid packet: ctLen=33 total=48"},
        {"one byte less than ctLen", bytes(good.begin(), good.end() - 1), "invalid packet: ctLen=33 total=46"},
        {"ctLen larger than any datagram", withCtLen(good, 65535), "invalid packet: ctLen=65535 total=47"},
        {"short ctLen before a bad length", withCtLen(bytes(14, 0), 5), "invalid packet: ctLen=5 total=14"},
        // 3. authentication
        {"nonce bit changed", flipped(good, 0), forged},
        {"last nonce byte changed", flipped(good, 11), forged},
        {"ciphertext bit changed", flipped(good, 14), forged},
        {"tag bit changed", flipped(good, good.size() - 1), forged},
        {"other key", craft(otherCipher(), plaintext(3, 0, 0, 1, noPadding)), forged},
        {"smallest ciphertext, zeros", withCtLen(bytes(36, 0), 22), forged},
        // 4. declared length
        {"realLen one past the plaintext", craft(gcm, plaintext(4, 0, 0, 1, noPadding)),
         "declared length 4 exceeds payload 3"},
        {"realLen far past an empty plaintext", craft(gcm, plaintext(65535, 0, 0, 1, {})),
         "declared length 65535 exceeds payload 0"},
        {"declared length checked before fragment info", craft(gcm, plaintext(9, 0, 5, 0, noPadding)),
         "declared length 9 exceeds payload 3"},
        // 5. fragment info
        {"no fragments", craft(gcm, plaintext(3, 0, 0, 0, noPadding)), "invalid fragment info: idx=0 total=0"},
        {"index equals count", craft(gcm, plaintext(3, 7, 3, 3, noPadding)), "invalid fragment info: idx=3 total=3"},
        {"index above count", craft(gcm, plaintext(0, 7, 255, 2, {})), "invalid fragment info: idx=255 total=2"},
    };
    for (const refusal& c : cases) {
        result<openedChunk> oc = openOne(gcm, c.packet);
        ASSERT_FALSE(oc.ok()) << c.name;
        EXPECT_EQ(oc.err.message(), c.message) << c.name;
    }
}

TEST(OpenOne, AcceptsTheEdgesOfEachCheck) {
    const aead gcm = testCipher();
    struct acceptance {
        const char* name;
        bytes plain;
        uint16_t msgID;
        uint8_t fragIdx, totalFrags;
        bytes data;
    };
    const acceptance cases[] = {
        {"no padding at all", plaintext(3, 1, 0, 1, bytesOf("abc")), 1, 0, 1, bytesOf("abc")},
        {"smallest ciphertext: empty payload, no padding", plaintext(0, 0, 0, 1, {}), 0, 0, 1, {}},
        {"last of three fragments", plaintext(2, 0xFFFF, 2, 3, bytesOf("xyPADDING")), 0xFFFF, 2, 3, bytesOf("xy")},
        {"last of 255 fragments", plaintext(1, 9, 254, 255, bytesOf("z")), 9, 254, 255, bytesOf("z")},
        {"padding longer than allowed is ignored", plaintext(1, 0, 0, 1, bytes(100, 'p')), 0, 0, 1, bytesOf("p")},
    };
    for (const acceptance& c : cases) {
        result<openedChunk> oc = openOne(gcm, craft(gcm, c.plain));
        ASSERT_TRUE(oc.ok()) << c.name << ": " << oc.err.message();
        EXPECT_EQ(oc.value.msgID, c.msgID) << c.name;
        EXPECT_EQ(oc.value.fragIdx, c.fragIdx) << c.name;
        EXPECT_EQ(oc.value.totalFrags, c.totalFrags) << c.name;
        EXPECT_EQ(oc.value.data, c.data) << c.name;
    }
}

TEST(OpenOne, ResultOwnsItsBytes) {
    bytes packet = fromHex(independentDatagram);
    result<openedChunk> oc = openOne(testCipher(), packet);
    ASSERT_TRUE(oc.ok());
    std::fill(packet.begin(), packet.end(), 0xEE);
    EXPECT_EQ(oc.value.data, bytesOf("abc"));
    EXPECT_EQ(bytes(oc.value.nonce.begin(), oc.value.nonce.end()), fromHex("000102030405060708090a0b"));
}

TEST(SealOne, RoundTripsWithinTheLengthBounds) {
    const aead gcm = testCipher();
    for (size_t size : {0u, 1u, 900u}) {
        bytes data(size);
        for (size_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
        result<bytes> sealed = sealOne(gcm, 0x1234, 4, 9, data);
        ASSERT_TRUE(sealed.ok()) << size << ": " << sealed.err.message();
        const bytes& s = sealed.value;
        EXPECT_GE(s.size(), size + 44) << size;
        EXPECT_LE(s.size(), size + 68) << size;
        EXPECT_EQ(size_t{s[12]} << 8 | s[13], s.size() - 14) << size;

        result<openedChunk> oc = openOne(gcm, s);
        ASSERT_TRUE(oc.ok()) << size << ": " << oc.err.message();
        EXPECT_EQ(oc.value.msgID, 0x1234);
        EXPECT_EQ(oc.value.fragIdx, 4);
        EXPECT_EQ(oc.value.totalFrags, 9);
        EXPECT_EQ(oc.value.data, data);
        EXPECT_TRUE(std::equal(oc.value.nonce.begin(), oc.value.nonce.end(), s.begin())) << size;
    }
}

TEST(SealOne, NeverExceeds968BytesForAFullFragment) {
    const aead gcm = testCipher();
    bytes data(900, 0x5A);
    for (int i = 0; i < 200; i++) {
        result<bytes> sealed = sealOne(gcm, 0, 0, 1, data);
        ASSERT_TRUE(sealed.ok());
        ASSERT_LE(sealed.value.size(), 968u);
    }
}

TEST(SealOne, DrawsFreshNonceAndPaddingEachTime) {
    // Equal payloads must not look equal on the wire. 8 + (byte mod 25) gives
    // every padding length from 8 to 32 a chance of at least 10/256 per draw,
    // so 3000 draws miss one with a probability far below 1e-30.
    const aead gcm = testCipher();
    bytes data = bytesOf("same payload");
    std::set<bytes> nonces;
    std::set<size_t> padLengths;
    for (int i = 0; i < 3000; i++) {
        result<bytes> sealed = sealOne(gcm, 0, 0, 1, data);
        ASSERT_TRUE(sealed.ok());
        nonces.insert(bytes(sealed.value.begin(), sealed.value.begin() + nonceSize));
        padLengths.insert(sealed.value.size() - 44 - data.size() + 8);
    }
    EXPECT_EQ(nonces.size(), 3000u);
    EXPECT_EQ(padLengths.size(), 25u);
    EXPECT_EQ(*padLengths.begin(), 8u);
    EXPECT_EQ(*padLengths.rbegin(), 32u);
}

TEST(SealOne, CopiesItsInput) {
    const aead gcm = testCipher();
    bytes buffer = bytesOf("receive buffer");
    result<bytes> sealed = sealOne(gcm, 0, 0, 1, buffer);
    ASSERT_TRUE(sealed.ok());
    std::fill(buffer.begin(), buffer.end(), 0);
    result<openedChunk> oc = openOne(gcm, sealed.value);
    ASSERT_TRUE(oc.ok());
    EXPECT_EQ(oc.value.data, bytesOf("receive buffer"));
}

TEST(SealOne, RefusesACiphertextOver65535Bytes) {
    // 6 + 65481 + 32 + 16 = 65535 always fits; 6 + 65506 + 8 + 16 = 65536
    // never does, whatever padding is drawn.
    const aead gcm = testCipher();
    result<bytes> largest = sealOne(gcm, 0, 0, 1, bytes(65481));
    ASSERT_TRUE(largest.ok()) << largest.err.message();
    EXPECT_TRUE(openOne(gcm, largest.value).ok());

    result<bytes> tooLarge = sealOne(gcm, 0, 0, 1, bytes(65506));
    ASSERT_FALSE(tooLarge.ok());
    const std::string& message = tooLarge.err.message();
    EXPECT_EQ(message.rfind("ciphertext too large: ", 0), 0u) << message;
    int size = std::stoi(message.substr(22));
    EXPECT_GE(size, 65536) << message;
    EXPECT_LE(size, 65560) << message;
    EXPECT_EQ(message, "ciphertext too large: " + std::to_string(size) + " bytes");
}

// The pool hands every byte out once: draws of every size, across several
// refills and larger than the pool itself, never repeat one another.
TEST(RandomBytes, NoDrawRepeatsAcrossRefills) {
    std::set<bytes> seen;
    size_t drawn = 0;
    const size_t sizes[] = {16, 13, 45, 4095, 16, 1, 4096, 10000, 12, 33};
    for (int round = 0; round < 40; round++) {
        for (size_t size : sizes) {
            bytes b(size);
            ASSERT_FALSE(randomBytes(b)) << size;
            drawn += size;
            // Sixteen bytes or more of one draw: a repeat would be a fault.
            for (size_t at = 0; at + 16 <= size; at += 16) {
                EXPECT_TRUE(seen.insert(bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + 16))).second)
                    << "a repeated draw at round " << round << ", size " << size;
            }
        }
    }
    EXPECT_GT(drawn, 100u * 4096);  // many refills
}

TEST(RandInt, ReturnsMinWhenTheRangeIsEmpty) {
    const std::pair<int, int> cases[] = {{8, 8}, {32, 8}, {0, -1}, {-5, -5}, {INT_MAX, INT_MIN}};
    for (auto [min, max] : cases) {
        result<int> r = randInt(min, max);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value, min) << min << ".." << max;
    }
}

TEST(RandInt, StaysInsideItsRange) {
    const std::pair<int, int> cases[] = {{8, 32}, {0, 1}, {-3, 3}, {0, 255}, {0, 1000}, {INT_MIN, INT_MAX}, {-1, INT_MAX}};
    for (auto [min, max] : cases) {
        for (int i = 0; i < 200; i++) {
            result<int> r = randInt(min, max);
            ASSERT_TRUE(r.ok());
            ASSERT_GE(r.value, min) << min << ".." << max;
            ASSERT_LE(r.value, max) << min << ".." << max;
        }
    }
}

TEST(RandInt, ReachesBothEndsOfTheRange) {
    std::set<int> seen;
    for (int i = 0; i < 2000; i++) seen.insert(randInt(-2, 2).value);
    EXPECT_EQ(seen, (std::set<int>{-2, -1, 0, 1, 2}));
}

}  // namespace
}  // namespace quorvane
