/*
 * Marks each sequence number in a bitmap, so a repeat changes only the duplicate count.
 */
#include "tally.h"

#include <algorithm>
#include <cstddef>

namespace quorvane {

void countArrival(tally& t, uint64_t seq) {
    size_t word = seq / 64;
    uint64_t bit = uint64_t{1} << (seq % 64);
    if (word >= t.seen.size()) t.seen.resize(std::max(word + 1, t.seen.size() * 2), 0);
    if (t.seen[word] & bit) {
        ++t.duplicated;
        return;
    }
    t.seen[word] |= bit;
    // First arrivals 5, 7, 6 count one reordering, and highest stays 7.
    if (t.delivered > 0 && seq < t.highest) ++t.reordered;
    if (t.delivered == 0 || seq > t.highest) t.highest = seq;
    ++t.delivered;
}

}  // namespace quorvane
