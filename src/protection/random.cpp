#include "protection/random.h"

#include <algorithm>
#include <cstring>

#include "common/system/system.h"

namespace quorvane {

namespace {

// 4 KiB serves about 80 sealed datagrams per refill. The pool is per thread,
// so no two threads ever hand out the same bytes. Bytes handed out are not
// wiped from it: they become a nonce, sent in clear, or padding, which says
// nothing of the key or the payload; each is handed out once, and the pool
// is overwritten when it refills.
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
    // A nonce, a length byte or padding: nearly always in the pool already.
    if (!out.empty() && out.size() <= sizeof pool.bytes - pool.used) {
        std::memcpy(out.data(), pool.bytes + pool.used, out.size());
        pool.used += out.size();
        return {};
    }
    size_t done = 0;
    while (done < out.size()) {
        if (pool.used == sizeof pool.bytes) {
            if (error err = pool.refill()) return err;
        }
        size_t take = std::min(out.size() - done, sizeof pool.bytes - pool.used);
        std::memcpy(out.data() + done, pool.bytes + pool.used, take);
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
