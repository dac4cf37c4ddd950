// Which check refused a datagram, as the relays count it: the kind goes with
// the message, whichever checks a malformed datagram would fail after the
// first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keying/keying.h"
#include "protection/sealed.h"

namespace quorvane {
namespace {

using bytes = std::vector<uint8_t>;

aead cipherOf(uint8_t fill) {
    aeadKey key{};
    key.fill(fill);
    return newGCM(key).value;
}

// A well-framed datagram around any plaintext under gcm.
bytes framed(const aead& gcm, const bytes& plain) {
    size_t ctLen = plain.size() + tagSize;
    bytes out(sealedHeaderSize + ctLen, 0x3C);
    out[nonceSize] = static_cast<uint8_t>(ctLen >> 8);
    out[nonceSize + 1] = static_cast<uint8_t>(ctLen);
    std::span<const uint8_t, nonceSize> nonce(out.data(), nonceSize);
    EXPECT_FALSE(gcm.seal(nonce, plain, out.data() + sealedHeaderSize));
    return out;
}

struct kindCase {
    const char* name;
    bytes packet;
    refusal kind;
    std::string prefix;  // of the message
};

TEST(OpenOneInto, SaysWhichCheckRefusedTheDatagram) {
    const aead gcm = cipherOf(1), other = cipherOf(2);
    bytes tooLong = framed(gcm, {0, 1, 0, 0, 0, 1, 'x'});
    tooLong.push_back(0);
    const kindCase cases[] = {
        {"empty", {}, refusal::tooShort, "packet too short"},
        {"a header less one byte", bytes(13, 0), refusal::tooShort, "packet too short"},
        {"ctLen below the minimum", bytes(14, 0), refusal::badLength, "invalid packet"},
        {"a byte past ctLen", tooLong, refusal::badLength, "invalid packet"},
        {"another key", framed(other, {0, 1, 0, 0, 0, 1, 'x'}), refusal::authentication, "decryption failed"},
        // Authentic, but the header does not hold; the declared length is
        // checked first.
        {"declared length", framed(gcm, {0, 9, 0, 0, 5, 0, 'x'}), refusal::badHeader, "declared length"},
        {"fragment info", framed(gcm, {0, 1, 0, 0, 1, 1, 'x'}), refusal::badHeader, "invalid fragment info"},
    };
    openedChunk oc;
    for (const kindCase& c : cases) {
        refusal why = refusal::tooShort;
        if (c.kind == refusal::tooShort) why = refusal::badHeader;  // so that it must be set
        error err = openOneInto(gcm, c.packet, oc, why);
        ASSERT_TRUE(err) << c.name;
        EXPECT_EQ(err.message().rfind(c.prefix, 0), 0u) << c.name << ": " << err.message();
        EXPECT_EQ(why, c.kind) << c.name;
    }
    const refusal untouched = refusal::badLength;
    refusal why = untouched;
    EXPECT_FALSE(openOneInto(gcm, framed(gcm, {0, 1, 0, 0, 0, 1, 'x'}), oc, why));
    EXPECT_EQ(why, untouched) << "a datagram that opens has no refusal";
}

}  // namespace
}  // namespace quorvane
