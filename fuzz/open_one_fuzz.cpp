// openOne on hostile datagrams. The first input byte picks the mode:
//   even: the rest is a received datagram, as it came off the wire;
//   odd:  the rest is a nonce and a plaintext, sealed here under the fuzzing
//         key, so that the checks behind the authentication (declared length,
//         fragment info) see arbitrary plaintexts too.
// Either way the outcome must be exactly the one the wire format prescribes:
// the refusal of the first check that fails, with its message, or the
// fragment with its fields, payload and nonce.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_key.h"
#include "protection/sealed.h"

using namespace quorvane;
using namespace quorvane::fuzzing;

namespace {

size_t be16(const uint8_t* p) { return static_cast<size_t>(p[0]) << 8 | p[1]; }

struct expectation {
    std::string refusal;  // empty: the datagram opens
    openedChunk chunk;
};

// What opening must give once the ciphertext authenticated to plain.
expectation fromPlaintext(const std::vector<uint8_t>& plain, const uint8_t* nonce) {
    expectation e;
    size_t realLen = be16(plain.data());
    size_t room = plain.size() - 6;
    if (realLen > room) {
        e.refusal = "declared length " + std::to_string(realLen) + " exceeds payload " + std::to_string(room);
        return e;
    }
    unsigned idx = plain[4], total = plain[5];
    if (total == 0 || idx >= total) {
        e.refusal = "invalid fragment info: idx=" + std::to_string(idx) + " total=" + std::to_string(total);
        return e;
    }
    e.chunk.msgID = static_cast<uint16_t>(be16(plain.data() + 2));
    e.chunk.fragIdx = static_cast<uint8_t>(idx);
    e.chunk.totalFrags = static_cast<uint8_t>(total);
    e.chunk.data.assign(plain.begin() + 6, plain.begin() + 6 + static_cast<std::ptrdiff_t>(realLen));
    std::memcpy(e.chunk.nonce.data(), nonce, nonceSize);
    return e;
}

expectation expected(const aead& gcm, const std::vector<uint8_t>& packet) {
    expectation e;
    size_t total = packet.size();
    if (total < 14) {
        e.refusal = "packet too short: " + std::to_string(total) + " bytes";
        return e;
    }
    size_t ctLen = be16(packet.data() + 12);
    if (ctLen < 22 || total != 14 + ctLen) {
        e.refusal = "invalid packet: ctLen=" + std::to_string(ctLen) + " total=" + std::to_string(total);
        return e;
    }
    std::vector<uint8_t> plain(ctLen - 16);
    std::span<const uint8_t, nonceSize> nonce(packet.data(), nonceSize);
    if (gcm.open(nonce, std::span(packet).subspan(14), plain.data())) {
        e.refusal = "decryption failed: cipher: message authentication failed";
        return e;
    }
    return fromPlaintext(plain, packet.data());
}

// Seals plaintext under nonce into a well-framed datagram.
std::vector<uint8_t> sealRaw(const aead& gcm, const uint8_t* nonce, std::span<const uint8_t> plain) {
    size_t ctLen = plain.size() + 16;
    std::vector<uint8_t> packet(14 + ctLen);
    std::memcpy(packet.data(), nonce, nonceSize);
    packet[12] = static_cast<uint8_t>(ctLen >> 8);
    packet[13] = static_cast<uint8_t>(ctLen);
    if (gcm.seal(std::span<const uint8_t, nonceSize>(nonce, nonceSize), plain, packet.data() + 14)) fail("seal failed");
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const aead& gcm = fuzzCipher();
    std::vector<uint8_t> packet;
    if (data[0] % 2 == 0) {
        packet.assign(data + 1, data + size);
    } else {
        if (size < 1 + nonceSize) return 0;
        size_t plainLen = std::min<size_t>(size - 1 - nonceSize, 0xFFFF - 16);
        packet = sealRaw(gcm, data + 1, {data + 1 + nonceSize, plainLen});
    }

    expectation want = expected(gcm, packet);
    result<openedChunk> got = openOne(gcm, packet);
    // The result owns its bytes: scribbling over the receive buffer after the
    // call must not change it.
    std::fill(packet.begin(), packet.end(), uint8_t{0xA5});

    if (!want.refusal.empty()) {
        require(!got.ok(), "a datagram that must be refused was opened");
        if (got.err.message() != want.refusal) {
            std::fprintf(stderr, "want %s\ngot  %s\n", want.refusal.c_str(), got.err.message().c_str());
            fail("wrong refusal");
        }
        return 0;
    }
    if (!got.ok()) {
        std::fprintf(stderr, "refused with: %s\n", got.err.message().c_str());
        fail("a sound datagram was refused");
    }
    const openedChunk& oc = got.value;
    require(oc.totalFrags >= 1 && oc.fragIdx < oc.totalFrags, "fragment info out of range");
    require(oc.msgID == want.chunk.msgID, "message ID");
    require(oc.fragIdx == want.chunk.fragIdx && oc.totalFrags == want.chunk.totalFrags, "fragment index or count");
    require(oc.data == want.chunk.data, "payload");
    require(oc.nonce == want.chunk.nonce, "nonce");
    return 0;
}
