// Receives on one socket that fail as the system would have them fail,
// through the batch layer's fault hook: the first `times` receives of a
// datagramBatch on the socket's descriptor (a negative count: every one)
// answer `code` in place of the system call. One at a time, for the length
// of a test.
#pragma once

#include <atomic>

#include "common/net/batch.h"
#include "common/net/udp.h"

namespace quorvane::testing {

struct failingReceives {
    static inline std::atomic<int> descriptor{-1};
    static inline std::atomic<int> left{0};
    static inline std::atomic<int> failed{0};  // receives failed so far
    static inline std::atomic<int> code{0};

    failingReceives(const udpSocket& s, int times, int errorCode) {
        code = errorCode;
        failed = 0;
        left = times;
        descriptor = s.descriptor();
        setReceiveFault(fault);
    }
    ~failingReceives() {
        setReceiveFault(nullptr);
        descriptor = -1;
    }
    failingReceives(const failingReceives&) = delete;
    failingReceives& operator=(const failingReceives&) = delete;

    static int fault(const udpSocket& s) {
        if (s.descriptor() != descriptor.load()) return 0;
        int n = left.load();
        while (n != 0 && !left.compare_exchange_weak(n, n > 0 ? n - 1 : n)) {
        }
        if (n == 0) return 0;
        failed++;
        return code.load();
    }
};

}  // namespace quorvane::testing
