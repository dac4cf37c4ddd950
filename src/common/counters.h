// Counts the relays keep for their counters line (written on SIGUSR1).
//
// The hot path pays no lock and, for counts with one writer, no locked
// instruction: the writer adds with a relaxed load and store, which compile
// to a plain add, and the reporting thread reads with relaxed loads. A report
// taken while traffic flows may be a datagram or two behind; counts written
// before a log line are always in a report asked for after that line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorvane {

using counter = std::atomic<uint64_t>;

// For a counter that only the calling thread ever adds to.
inline void add(counter& c, uint64_t n = 1) { c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }

// For a counter that several threads add to: a locked add, so callers add
// what they counted over a batch rather than once per datagram.
inline void addShared(counter& c, uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }

inline uint64_t valueOf(const counter& c) { return c.load(std::memory_order_relaxed); }

// Datagrams and their bytes through one side of a relay.
struct flowCount {
    counter datagrams{0};
    counter bytes{0};
};

inline void add(flowCount& f, uint64_t datagrams, uint64_t bytes) {
    add(f.datagrams, datagrams);
    add(f.bytes, bytes);
}

inline void addShared(flowCount& f, uint64_t datagrams, uint64_t bytes) {
    if (datagrams == 0) return;
    addShared(f.datagrams, datagrams);
    addShared(f.bytes, bytes);
}

}  // namespace quorvane
