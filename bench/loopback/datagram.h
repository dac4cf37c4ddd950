// The load tool's datagram: a header naming the run and the datagram's place
// in it, then a pattern derived from both, so that the receiving end tells a
// delivered datagram from a lost, repeated, reordered or damaged one.
//
// Layout (host byte order; both ends run on the same host):
//   0  magic   u32  loadMagic
//   4  run     u32  chosen at random per run; datagrams of earlier runs are foreign
//   8  size    u32  the whole datagram's length as sent
//  12  kind    u32  loadKind
//  16  seq     u64  0, 1, 2, ... per run and kind
//  24  pattern      a function of run and seq, to the end of the datagram
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvane {

inline constexpr uint32_t loadMagic = 0x47'4c'56'51;  // "QVLG" in memory
inline constexpr size_t loadHeaderSize = 24;
inline constexpr size_t maxLoadDatagram = 65507;  // largest IPv4 UDP payload

enum class loadKind : uint32_t {
    measured = 1,  // counted by the sink
    warmUp = 2,    // opens the path (relay sessions, socat's forked children); not counted
    probe = 3,     // timed one at a time during a load (bench/fanout); not counted
};

// Fills the whole of `out` (loadHeaderSize to maxLoadDatagram bytes).
void fillLoadDatagram(std::span<uint8_t> out, uint32_t run, loadKind kind, uint64_t seq);

enum class loadVerdict {
    intact,
    foreign,  // not a datagram of this run: another run, another program
    damaged,  // names this run, but its length, kind or pattern is wrong
};

struct loadCheck {
    loadVerdict verdict = loadVerdict::foreign;
    loadKind kind = loadKind::measured;
    uint64_t seq = 0;
};

// Checks a received datagram against run `run`. `truncated` says the receive
// buffer was too small for it (MSG_TRUNC), which makes it damaged.
loadCheck checkLoadDatagram(std::span<const uint8_t> in, uint32_t run, bool truncated = false);

}  // namespace quorvane
