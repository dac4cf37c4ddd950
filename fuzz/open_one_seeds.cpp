// Writes seed inputs for fuzz_open_one into the folder given as argument:
// valid sealed datagrams under the fuzzing key (mode byte 0), and nonce plus
// plaintext for the sealing mode (mode byte 1) with each refusal behind the
// authentication represented.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_key.h"
#include "protection/sealed.h"

using namespace quorvane;
using namespace quorvane::fuzzing;

namespace {

// The mode byte comes first and body follows with no length field, so the file is one byte longer
// than body. An existing file of the same name is overwritten.
void writeSeed(const std::string& dir, const std::string& name, uint8_t mode, const std::vector<uint8_t>& body) {
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot write seed");
    std::fputc(mode, f);
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
}

// Byte i is letter i % 26, so contents repeat from run to run: n = 28 gives a to z, then a and b.
std::vector<uint8_t> payload(size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>('a' + i % 26);
    return p;
}

// Nonce, then the plaintext header and payload; no padding.
std::vector<uint8_t> plaintext(size_t realLen, uint16_t msgID, uint8_t idx, uint8_t total, size_t payloadLen) {
    std::vector<uint8_t> body(nonceSize, 0x42);
    // Both 16-bit fields go high byte first. realLen is written as given, not taken from
    // payloadLen, so a caller can make the two disagree.
    body.push_back(static_cast<uint8_t>(realLen >> 8));
    body.push_back(static_cast<uint8_t>(realLen));
    body.push_back(static_cast<uint8_t>(msgID >> 8));
    body.push_back(static_cast<uint8_t>(msgID));
    body.push_back(idx);
    body.push_back(total);
    std::vector<uint8_t> p = payload(payloadLen);
    body.insert(body.end(), p.begin(), p.end());
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    const aead& gcm = fuzzCipher();

    struct sealedSeed {
        const char* name;
        uint16_t msgID;
        uint8_t idx, total;
        size_t len;
    };
    // Indexes count from 0, so 254 of 255 is a last fragment; its message ID, 65535, is the
    // largest 16 bits hold.
    const sealedSeed sealedSeeds[] = {
        {"sealed-empty", 0, 0, 1, 0},       {"sealed-short", 0, 0, 1, 1},
        {"sealed-148", 0, 0, 1, 148},       {"sealed-900", 0, 0, 1, 900},
        {"sealed-frag-0-of-2", 7, 0, 2, 900}, {"sealed-frag-1-of-2", 7, 1, 2, 101},
        {"sealed-frag-254-of-255", 65535, 254, 255, 3},
    };
    for (const sealedSeed& s : sealedSeeds) {
        result<std::vector<uint8_t>> d = sealOne(gcm, s.msgID, s.idx, s.total, payload(s.len));
        if (!d.ok()) fail("sealOne failed");
        writeSeed(dir, s.name, 0, d.value);
    }

    writeSeed(dir, "plain-valid", 1, plaintext(5, 3, 1, 4, 5));
    // Declares 2 of the 20 payload bytes, leaving 18 as padding.
    writeSeed(dir, "plain-padded", 1, plaintext(2, 0, 0, 1, 20));
    // Declares 6 bytes where 5 follow, the smallest possible overrun.
    writeSeed(dir, "plain-declared-too-long", 1, plaintext(6, 0, 0, 1, 5));
    // With a count of 3 the last valid index is 2, so 3 is the first one out of range.
    writeSeed(dir, "plain-index-equals-count", 1, plaintext(1, 9, 3, 3, 1));
    // The body ends after the header, and the declared length 0 matches that, so the length is not
    // what is wrong here.
    writeSeed(dir, "plain-count-zero", 1, plaintext(0, 9, 0, 0, 0));
    return 0;
}
