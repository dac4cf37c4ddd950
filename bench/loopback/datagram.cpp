/*
 * Writes test datagrams and verifies them on arrival without keeping a copy: the checker rebuilds
 * the expected pattern from the run and seq in the header. fillLoadDatagram and checkLoadDatagram
 * must therefore agree on offsets, seed and step.
 */
#include "datagram.h"

#include <cstring>

namespace quorvane {

namespace {

// splitmix64: a full-period mix, so neighbouring sequence numbers give
// unrelated patterns and a datagram whose seq was altered fails the check.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

uint64_t patternSeed(uint32_t run, uint64_t seq) { return mix(seq ^ (uint64_t{run} << 40)); }

constexpr uint64_t patternStep = 0xd1b54a32d192ed03ULL;

template <class T>
T load(const uint8_t* p) {
    // Copying avoids unaligned access, as a byte buffer promises no alignment.
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void store(uint8_t* p, T v) {
    memcpy(p, &v, sizeof v);
}

}  // namespace

// The header is written unchecked, so `out` must hold at least loadHeaderSize bytes.
void fillLoadDatagram(std::span<uint8_t> out, uint32_t run, loadKind kind, uint64_t seq) {
    uint8_t* p = out.data();
    store(p + 0, loadMagic);
    store(p + 4, run);
    store(p + 8, static_cast<uint32_t>(out.size()));
    store(p + 12, static_cast<uint32_t>(kind));
    store(p + 16, seq);
    uint64_t word = patternSeed(run, seq);
    size_t i = loadHeaderSize;
    for (; i + 8 <= out.size(); i += 8, word += patternStep) store(p + i, word);
    // A 37-byte datagram has one whole word at 24 and the first 5 bytes of the next at 32.
    if (i < out.size()) memcpy(p + i, &word, out.size() - i);
}

loadCheck checkLoadDatagram(std::span<const uint8_t> in, uint32_t run, bool truncated) {
    loadCheck c;
    const uint8_t* p = in.data();
    if (in.size() < 8 || load<uint32_t>(p) != loadMagic || load<uint32_t>(p + 4) != run) return c;
    // From here each early return means damaged; kind and seq count only once the verdict is
    // intact.
    c.verdict = loadVerdict::damaged;
    if (truncated || in.size() < loadHeaderSize || load<uint32_t>(p + 8) != in.size()) return c;
    uint32_t kind = load<uint32_t>(p + 12);
    // Tested as a plain number first, so that only a listed kind is cast.
    if (kind != static_cast<uint32_t>(loadKind::measured) && kind != static_cast<uint32_t>(loadKind::warmUp) &&
        kind != static_cast<uint32_t>(loadKind::probe)) {
        return c;
    }
    c.kind = static_cast<loadKind>(kind);
    c.seq = load<uint64_t>(p + 16);
    uint64_t word = patternSeed(run, c.seq);
    size_t i = loadHeaderSize;
    for (; i + 8 <= in.size(); i += 8, word += patternStep) {
        if (load<uint64_t>(p + i) != word) return c;
    }
    if (i < in.size() && memcmp(p + i, &word, in.size() - i) != 0) return c;
    c.verdict = loadVerdict::intact;
    return c;
}

}  // namespace quorvane
