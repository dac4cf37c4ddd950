#include "protection/sealed.h"

#include <algorithm>
#include <cstring>

#include "common/system/clock.h"
#include "common/text/format.h"
#include "protection/random.h"

namespace quorvane {

namespace {

void putU16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

size_t getU16(const uint8_t* p) { return static_cast<size_t>(p[0]) << 8 | p[1]; }

}  // namespace

result<std::vector<uint8_t>> sealOne(const aead& gcm, uint16_t msgID, uint8_t fragIdx, uint8_t totalFrags,
                                     std::span<const uint8_t> data) {
    std::vector<uint8_t> out;
    if (error err = sealOneInto(gcm, msgID, fragIdx, totalFrags, data, out)) return err;
    return out;
}

result<openedChunk> openOne(const aead& gcm, std::span<const uint8_t> packet) {
    openedChunk oc;
    if (error err = openOneInto(gcm, packet, oc)) return err;
    return oc;
}

error sealOneInto(const aead& gcm, uint16_t msgID, uint8_t fragIdx, uint8_t totalFrags, std::span<const uint8_t> data,
                  std::vector<uint8_t>& out) {
    result<int> padLen = randInt(minPadding, maxPadding);
    if (!padLen.ok()) return error::wrap("padding length generation failed", padLen.err);
    size_t pad = static_cast<size_t>(padLen.value);

    // Plaintext is built where its ciphertext goes and sealed in place.
    size_t plainLen = plainHeaderSize + data.size() + pad;
    size_t ctLen = plainLen + gcm.overhead();
    if (ctLen > 0xFFFF) return error::failure(formatf("ciphertext too large: %zu bytes", ctLen));
    out.resize(sealedHeaderSize + ctLen);
    uint8_t* plain = out.data() + sealedHeaderSize;

    if (error err = randomBytes({plain + plainHeaderSize + data.size(), pad})) {
        return error::wrap("padding generation failed", err);
    }
    putU16(plain, data.size());
    putU16(plain + 2, msgID);
    plain[4] = fragIdx;
    plain[5] = totalFrags;
    if (!data.empty()) std::memcpy(plain + plainHeaderSize, data.data(), data.size());

    std::span<uint8_t, nonceSize> nonce(out.data(), nonceSize);
    if (error err = randomBytes(nonce)) return error::wrap("nonce generation failed", err);
    if (error err = gcm.seal(nonce, {plain, plainLen}, plain)) return err;
    putU16(out.data() + nonceSize, ctLen);
    return {};
}

error openOneInto(const aead& gcm, std::span<const uint8_t> packet, openedChunk& oc) {
    refusal why{};
    return openOneInto(gcm, packet, oc, why);
}

error openOneInto(const aead& gcm, std::span<const uint8_t> packet, openedChunk& oc, refusal& why) {
    size_t total = packet.size();
    if (total < sealedHeaderSize) {
        why = refusal::tooShort;
        return error::failure(formatf("packet too short: %zu bytes", total));
    }

    size_t ctLen = getU16(packet.data() + nonceSize);
    if (ctLen < gcm.overhead() + plainHeaderSize || total != sealedHeaderSize + ctLen) {
        why = refusal::badLength;
        return error::failure(formatf("invalid packet: ctLen=%zu total=%zu", ctLen, total));
    }

    // Opened straight into the record's own buffer; the payload is then moved
    // to its front, so the result owns its bytes without a second copy.
    std::span<const uint8_t, nonceSize> nonce(packet.data(), nonceSize);
    size_t plainLen = ctLen - gcm.overhead();
    oc.data.resize(plainLen);
    if (error err = gcm.open(nonce, packet.subspan(sealedHeaderSize), oc.data.data())) {
        why = refusal::authentication;
        return error::wrap("decryption failed", err);
    }

    const uint8_t* plain = oc.data.data();
    size_t realLen = getU16(plain);
    if (realLen > plainLen - plainHeaderSize) {
        why = refusal::badHeader;
        return error::failure(formatf("declared length %zu exceeds payload %zu", realLen, plainLen - plainHeaderSize));
    }
    oc.msgID = static_cast<uint16_t>(getU16(plain + 2));
    oc.fragIdx = plain[4];
    oc.totalFrags = plain[5];
    if (oc.totalFrags == 0 || oc.fragIdx >= oc.totalFrags) {
        why = refusal::badHeader;
        return error::failure(formatf("invalid fragment info: idx=%d total=%d", oc.fragIdx, oc.totalFrags));
    }
    std::memmove(oc.data.data(), plain + plainHeaderSize, realLen);
    oc.data.resize(realLen);
    std::copy(nonce.begin(), nonce.end(), oc.nonce.begin());
    return {};
}

size_t bytesSealedWithin(const aead& gcm, std::chrono::nanoseconds time) {
    constexpr size_t fragment = 900, perTry = 4, tries = 3;
    const std::vector<uint8_t> data(fragment);
    std::vector<uint8_t> out;
    auto fastest = std::chrono::nanoseconds::max();
    for (size_t t = 0; t < tries; t++) {
        monoTime begin = monoNow();
        for (size_t i = 0; i < perTry; i++) {
            if (sealOneInto(gcm, 0, 0, 1, data, out)) return 0;
        }
        fastest = std::min(fastest, std::chrono::duration_cast<std::chrono::nanoseconds>(monoNow() - begin));
    }
    // In integers: the router binaries execute no floating-point instruction.
    uint64_t took = static_cast<uint64_t>(std::max<int64_t>(1, fastest.count()));
    return static_cast<size_t>(static_cast<uint64_t>(time.count()) * perTry * fragment / took);
}

}  // namespace quorvane
