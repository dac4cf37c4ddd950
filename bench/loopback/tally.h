// What reached the sink, counted by sequence number.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvane {

struct tally {
    uint64_t delivered = 0;   // distinct sequence numbers
    uint64_t duplicated = 0;  // arrivals of a sequence number already counted
    uint64_t reordered = 0;   // first arrivals after a higher sequence number
    uint64_t highest = 0;     // meaningful once delivered > 0
    std::vector<uint64_t> seen;  // one bit per sequence number, grown on demand
};

// Counts one intact arrival. Sequence numbers must be below the run's limit,
// which the caller checks, so that the bitmap stays bounded.
void countArrival(tally& t, uint64_t seq);

}  // namespace quorvane
