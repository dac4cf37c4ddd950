// The sealed datagram: the only thing that travels between client and server.
//
//   offset  size    field
//   0       12      nonce, random per datagram
//   12      2       ctLen, big-endian: length of the ciphertext, tag included
//   14      ctLen   AES-256-GCM ciphertext, no associated data
//
// and inside the ciphertext:
//
//   0       2       realLen: payload bytes in this fragment
//   2       2       msgID: 0 for an unfragmented datagram
//   4       1       fragIdx, from 0
//   5       1       totalFrags, 1 to 255
//   6       realLen payload
//   6+realLen 8..32 random padding (not checked on receipt)
//
// So a sealed datagram is realLen + 44 to realLen + 68 bytes long, and at
// most 968 bytes for a fragment of 900.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "keying/keying.h"

namespace quorvane {

inline constexpr int minPadding = 8;
inline constexpr int maxPadding = 32;
inline constexpr size_t frameHeaderSize = 4;                       // msgID, fragIdx, totalFrags
inline constexpr size_t plainHeaderSize = 2 + frameHeaderSize;      // realLen + frame header
inline constexpr size_t sealedHeaderSize = nonceSize + 2;           // nonce + ctLen
inline constexpr size_t minCiphertext = plainHeaderSize + tagSize;  // 22

using nonceBytes = std::array<uint8_t, nonceSize>;

// One opened and checked fragment. data and nonce are copies, never views
// into the receive buffer.
struct openedChunk {
    uint16_t msgID = 0;
    uint8_t fragIdx = 0;     // always less than totalFrags
    uint8_t totalFrags = 1;  // at least 1
    std::vector<uint8_t> data;
    nonceBytes nonce{};
};

// Seals one fragment into a new buffer. Does not check fragIdx < totalFrags:
// callers pass sound values. Errors come from the random source or the
// 65535-byte ciphertext limit.
result<std::vector<uint8_t>> sealOne(const aead& gcm, uint16_t msgID, uint8_t fragIdx, uint8_t totalFrags,
                                     std::span<const uint8_t> data);

// Checks and opens one received datagram; the error says why it was refused.
result<openedChunk> openOne(const aead& gcm, std::span<const uint8_t> packet);

// The same two operations into buffers the caller keeps and reuses, so that
// the relays allocate nothing per datagram once their buffers have grown.
// On error the contents of out are unspecified.
error sealOneInto(const aead& gcm, uint16_t msgID, uint8_t fragIdx, uint8_t totalFrags, std::span<const uint8_t> data,
                  std::vector<uint8_t>& out);
error openOneInto(const aead& gcm, std::span<const uint8_t> packet, openedChunk& out);

// Which check refused a datagram, in the order they are made: shorter than
// the header; ctLen too small or not the rest of the datagram; the cipher's
// authentication; a declared length or fragment info that does not hold.
enum class refusal : uint8_t { tooShort, badLength, authentication, badHeader };
inline constexpr size_t refusalKinds = 4;

// openOneInto that also says, on error, which check refused the datagram, so
// that callers count refusals without reading the message.
error openOneInto(const aead& gcm, std::span<const uint8_t> packet, openedChunk& out, refusal& why);

// About how many payload bytes this thread seals within `time`, measured on
// fragments of 900 bytes (the fastest of a few tries, so that a pause of the
// thread does not count): what a loop compares a batch with to tell whether
// sharing its cipher work with other threads pays for waking them.
size_t bytesSealedWithin(const aead& gcm, std::chrono::nanoseconds time);

}  // namespace quorvane
