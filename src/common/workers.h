// A few threads that share the items of one batch with the thread that has
// it: the caller and every free worker take items one at a time until none
// is left, and the caller returns when all of them are done. What the caller
// does next sees every item's result, in the items' own order, exactly as
// if it had done them itself one after another.
//
// The client relay seals and opens a batch's datagrams this way: on a
// router without AES instructions the cipher is nearly all of a datagram's
// cost, and one loop would otherwise use one core however many there are.
//
// Workers block on a condition variable while no batch waits, so an idle
// pool uses no CPU. Several callers may share one pool: each works on its
// own batch, the workers help whichever batch still has items.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <type_traits>
#include <vector>

#include "common/result.h"

namespace quorvane {

// At most this many threads share a batch, the caller among them: beyond
// four, the items of one batch of 32 datagrams are too few to pay for more
// wake-ups, and a router has two to four cores.
inline constexpr size_t maxBatchThreads = 4;

class workerPool {
public:
    workerPool() = default;  // no workers: run does every item in place
    ~workerPool();           // stops the workers and waits until they have
    workerPool(const workerPool&) = delete;
    workerPool& operator=(const workerPool&) = delete;

    // Starts threads - 1 workers (the caller of run is the other thread);
    // none for threads of 1 or less. Called once, before any run.
    error start(size_t threads);

    size_t workers() const { return workers_; }

    // Calls work(i) for every i in 0..n-1, on this thread and on the free
    // workers, and returns once every call has returned. A batch of one
    // item, or a pool without workers, is done in place without taking the
    // lock. work must be safe to call for different items at once.
    template <class F>
    void run(size_t n, F&& work) {
        using callable = std::remove_reference_t<F>;
        if (workers_ == 0 || n < 2) {
            for (size_t i = 0; i < n; i++) work(i);
            return;
        }
        share(n, [](void* f, size_t i) { (*static_cast<callable*>(f))(i); }, &work);
    }

private:
    using itemFunction = void (*)(void* work, size_t item);

    // One caller's batch, on its stack for the duration of run.
    struct batchJob {
        itemFunction call;
        void* work;
        size_t count;
        std::atomic<size_t> next{0};  // the next item to take
        size_t helpers = 0;           // workers on it now; guarded by mu_
    };

    void share(size_t n, itemFunction call, void* work);
    static void doItems(batchJob& job);
    batchJob* jobWithItemsLocked() const;
    void workerLoop();

    size_t workers_ = 0;
    std::mutex mu_;
    std::condition_variable wake_;      // workers: a batch is waiting, or stop
    std::condition_variable finished_;  // callers: their helpers are done; the destructor: a worker ended
    std::vector<batchJob*> waiting_;    // guarded by mu_: the batches being shared
    size_t running_ = 0;                // guarded by mu_: workers started and not yet ended
    bool stopping_ = false;             // guarded by mu_
};

}  // namespace quorvane
