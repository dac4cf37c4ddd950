// The sealed datagram byte by byte, both ways between the relay under test
// and this test, for either relay: a big-endian relay (the MIPS routers',
// emulated) must put every field in the same bytes as a little-endian one.
// The fields are read and written here by hand, at their offsets, and only
// the cipher comes from the relays' code.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "client/relay_harness.h"

namespace quorvane::testing {
namespace {

uint16_t bigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// One fragment as it travels: nonce, ctLen, and the ciphertext of realLen,
// msgID, fragIdx, totalFrags, the payload and 8 bytes of padding.
bytes sealByHand(const aead& gcm, uint16_t msgID, uint8_t fragIdx, uint8_t totalFrags, const bytes& part, uint8_t seed) {
    bytes plain = {static_cast<uint8_t>(part.size() >> 8), static_cast<uint8_t>(part.size()),
                   static_cast<uint8_t>(msgID >> 8),       static_cast<uint8_t>(msgID),
                   fragIdx,                                totalFrags};
    plain.insert(plain.end(), part.begin(), part.end());
    plain.insert(plain.end(), 8, 0xA5);
    return sealPlaintext(gcm, plain, seed);
}

// message in fragments of 700 bytes (0x02BC: read the wrong way round,
// 48130, more than the datagram holds), sealed by hand.
std::vector<bytes> fragmentsByHand(const aead& gcm, const bytes& message, uint16_t msgID) {
    const size_t part = 700;
    const auto total = static_cast<uint8_t>((message.size() + part - 1) / part);
    std::vector<bytes> out;
    for (uint8_t i = 0; i < total; i++) {
        auto begin = message.begin() + static_cast<std::ptrdiff_t>(i * part);
        bytes piece(begin, begin + static_cast<std::ptrdiff_t>(std::min(part, message.size() - i * part)));
        out.push_back(sealByHand(gcm, msgID, i, total, piece, static_cast<uint8_t>(40 + i)));
    }
    return out;
}

// Takes the sealed datagrams the relay made of message, checks every field
// of each, and returns where they came from.
udpAddr checkSealedByRelay(const aead& gcm, const peer& receiver, const bytes& message) {
    const size_t fragments = (message.size() + maxChunkPayload - 1) / maxChunkPayload;
    std::map<uint8_t, bytes> parts;
    std::vector<nonceBytes> nonces;
    udpAddr from{};
    for (size_t k = 0; k < fragments; k++) {
        std::optional<datagram> d = receiver.receive();
        if (!d) {
            ADD_FAILURE() << "fragment " << k << " of " << fragments << " did not come";
            return from;
        }
        from = d->from;
        const bytes& s = d->data;
        if (s.size() < sealedHeaderSize + minCiphertext) {
            ADD_FAILURE() << "a sealed datagram of " << s.size() << " bytes";
            return from;
        }
        // 0..11 nonce, 12..13 ctLen (big-endian): the rest of the datagram.
        const size_t ctLen = bigEndian16(&s[nonceSize]);
        EXPECT_EQ(ctLen, s.size() - sealedHeaderSize);
        nonceBytes nonce{};
        std::copy_n(s.begin(), nonceSize, nonce.begin());
        nonces.push_back(nonce);
        bytes plain(s.size() - sealedHeaderSize - tagSize);
        std::span<const uint8_t, nonceSize> n(s.data(), nonceSize);
        error err = gcm.open(n, std::span<const uint8_t>(s.data() + sealedHeaderSize, s.size() - sealedHeaderSize),
                             plain.data());
        if (err) {
            ADD_FAILURE() << "does not open: " << err.message();
            return from;
        }
        // 0..1 realLen, 2..3 msgID (both big-endian), 4 fragIdx, 5 totalFrags,
        // then the payload and 8 to 32 bytes of padding.
        const size_t realLen = bigEndian16(&plain[0]);
        if (realLen + plainHeaderSize > plain.size()) {
            ADD_FAILURE() << "realLen " << realLen << " in a ciphertext of " << plain.size() << " bytes";
            return from;
        }
        const size_t padding = plain.size() - plainHeaderSize - realLen;
        EXPECT_GE(padding, static_cast<size_t>(minPadding));
        EXPECT_LE(padding, static_cast<size_t>(maxPadding));
        // The relay's first fragmented datagram: message ID 1, as 00 01.
        EXPECT_EQ(plain[2], 0);
        EXPECT_EQ(plain[3], fragments > 1 ? 1 : 0);
        EXPECT_EQ(plain[5], fragments);
        EXPECT_LT(plain[4], fragments);
        EXPECT_LE(realLen, maxChunkPayload);
        parts[plain[4]] = bytes(plain.begin() + plainHeaderSize, plain.begin() + static_cast<std::ptrdiff_t>(plainHeaderSize + realLen));
    }
    bytes whole;
    for (const auto& [index, part] : parts) whole.insert(whole.end(), part.begin(), part.end());
    EXPECT_EQ(parts.size(), fragments) << "a fragment index came twice";
    EXPECT_EQ(whole, message);
    std::sort(nonces.begin(), nonces.end());
    EXPECT_EQ(std::adjacent_find(nonces.begin(), nonces.end()), nonces.end()) << "a nonce came twice";
    return from;
}

const bytes relayMessage = payload(2000, 7);  // three fragments of at most 900
const bytes testMessage = payload(1500, 9);   // three of 700, 700 and 100
constexpr uint16_t testMsgID = 0x1234;        // 4660; the wrong way round 13330

TEST(WireFormat, ClientRelaySealsAndOpensEveryFieldInNetworkOrder) {
    aead gcm = testCipher();
    peer server;
    relay client = startRelay("client", toString(server.addr));
    peer local;

    local.send(relayMessage, client.addr);
    udpAddr upstream = checkSealedByRelay(gcm, server, relayMessage);

    server.sendAll(fragmentsByHand(gcm, testMessage, testMsgID), upstream);
    std::optional<datagram> got = local.receive();
    ASSERT_TRUE(got) << client.proc->stderrText();
    EXPECT_EQ(got->data, testMessage);
    // The message ID as the relay read it (its log may come after the datagram).
    EXPECT_TRUE(waitForLine(client, "[client] Buffered chunk 1/3 (msg=4660)")) << client.proc->stderrText();

    // And an unfragmented one, message ID 0, both ways.
    const bytes small = payload(300, 11);
    local.send(small, client.addr);
    std::optional<datagram> sealed = server.receive();
    ASSERT_TRUE(sealed);
    std::optional<openedChunk> opened = [&]() -> std::optional<openedChunk> {
        result<openedChunk> oc = openOne(gcm, sealed->data);
        if (!oc.ok()) return std::nullopt;
        return oc.value;
    }();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->msgID, 0);
    EXPECT_EQ(opened->totalFrags, 1);
    EXPECT_EQ(opened->data, small);
    server.send(sealByHand(gcm, 0, 0, 1, small, 60), upstream);
    got = local.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, small);
}

TEST(WireFormat, ServerRelayOpensAndSealsEveryFieldInNetworkOrder) {
    aead gcm = testCipher();
    peer wireguard;
    relay server = startRelay("server", toString(wireguard.addr));
    peer client;

    client.sendAll(fragmentsByHand(gcm, testMessage, testMsgID), server.addr);
    std::optional<datagram> got = wireguard.receive();
    ASSERT_TRUE(got) << server.proc->stderrText();
    EXPECT_EQ(got->data, testMessage);

    wireguard.send(relayMessage, got->from);
    udpAddr from = checkSealedByRelay(gcm, client, relayMessage);
    EXPECT_EQ(from, server.addr);
}

}  // namespace
}  // namespace quorvane::testing
