#include "protection/random.h"

#include <algorithm>
#include <cstring>

#include "common/system/system.h"

namespace quorvane {

namespace {

// 4 KiB serves about 80 sealed datagrams per refill. The pool is per thread,
// so no two threads ever hand out the same bytes.
struct randomPool {
    uint8_t bytes[4096];
    size_t used = sizeof bytes;

    error refill() {
        if (error err = systemRandom(bytes)) return err;
        used = 0;
        return {};
    }
};

thread_local randomPool pool;

}  // namespace

error randomBytes(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        if (pool.used == sizeof pool.bytes) {
            if (error err = pool.refill()) return err;
        }
        size_t take = std::min(out.size() - done, sizeof pool.bytes - pool.used);
        std::memcpy(out.data() + done, pool.bytes + pool.used, take);
        // Bytes handed out are not kept around.
        std::memset(pool.bytes + pool.used, 0, take);
        pool.used += take;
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
    return static_cast<int>(min + b % span);
}

}  // namespace quorvane
