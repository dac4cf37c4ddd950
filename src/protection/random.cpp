/*
 * Serves draws larger than what the calling thread's pool has left, alternating copies and
 * refills; the source is shared by all threads, the pools by none.
 */
#include "protection/random.h"

#include <algorithm>
#include <atomic>

#include "common/system/system.h"

namespace quorvane {

thread_local constinit randomPool threadRandomPool;

namespace {

std::atomic<randomSource> currentSource{systemRandom};

}  // namespace

// Bytes already pooled from the old source are still handed out first.
randomSource replaceRandomSource(randomSource source) { return currentSource.exchange(source); }

error randomBytesRefilling(std::span<uint8_t> out) {
    randomPool& pool = threadRandomPool;
    size_t done = 0;
    while (done < out.size()) {
        if (pool.left == 0) {
            if (error err = currentSource.load(std::memory_order_acquire)(std::span<uint8_t>(pool.bytes))) return err;
            pool.left = sizeof pool.bytes;
        }
        // With 100 bytes left and 150 wanted, takes 100, refills, then takes 50, leaving 4046.
        size_t take = std::min(out.size() - done, pool.left);
        std::memcpy(out.data() + done, pool.next(), take);
        pool.left -= take;
        done += take;
    }
    return {};
}

result<int> randInt(int min, int max) {
    if (max <= min) return min;
    uint8_t b = 0;
    if (error err = randomBytes({&b, 1})) return err;
    // In 64 bits: max - min + 1 overflows int for wide ranges (and is 0 for
    // the widest, a division by zero).
    int64_t span = int64_t{max} - min + 1;
    // For 8..32, byte 255 gives 8 + 255 % 25 = 13.
    return static_cast<int>(min + b % span);
}

}  // namespace quorvane
