// The worker pool: every item of a batch done exactly once, its results all
// there (and ordered before what the caller reads) when run returns, items
// really shared, small batches done in place, and two callers sharing one
// pool without taking each other's items.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/workers.h"

namespace quorvane {
namespace {

struct poolCase {
    size_t threads;
    size_t items;
};

void PrintTo(const poolCase& c, std::ostream* os) { *os << c.threads << " threads, " << c.items << " items"; }

class WorkerPoolRuns : public ::testing::TestWithParam<poolCase> {};

// Results are plain writes, read by the caller after run: without the
// ordering run promises, ThreadSanitizer reports them.
TEST_P(WorkerPoolRuns, EveryItemOnceAndEveryResultThereWhenRunReturns) {
    workerPool pool;
    ASSERT_FALSE(pool.start(GetParam().threads));
    EXPECT_EQ(pool.workers(), GetParam().threads - 1);
    const size_t n = GetParam().items;
    std::vector<int> calls(n, 0);
    std::vector<uint64_t> results(n, 0);
    for (int round = 1; round <= 50; round++) {
        pool.run(n, [&](size_t i) {
            calls[i]++;
            results[i] = i * 1000003u + static_cast<uint64_t>(round);
        });
        for (size_t i = 0; i < n; i++) {
            ASSERT_EQ(calls[i], round) << "item " << i;
            ASSERT_EQ(results[i], i * 1000003u + static_cast<uint64_t>(round)) << "item " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WorkerPoolRuns,
                         ::testing::Values(poolCase{1, 0}, poolCase{1, 7}, poolCase{2, 0}, poolCase{2, 1}, poolCase{2, 2},
                                           poolCase{2, 33}, poolCase{4, 1}, poolCase{4, 3}, poolCase{4, 32},
                                           poolCase{4, 1000}));

// Two items that each wait until the other has begun: only a worker taking
// one while the caller does the other lets run return. (Bounded, so that a
// pool that never shares fails instead of hanging.)
TEST(WorkerPool, SharesABatchWithAWorker) {
    workerPool pool;
    ASSERT_FALSE(pool.start(2));
    std::mutex mu;
    std::condition_variable cv;
    size_t begun = 0;
    std::vector<bool> sawBoth(2, false);
    std::vector<std::thread::id> ranOn(2);
    pool.run(2, [&](size_t i) {
        ranOn[i] = std::this_thread::get_id();
        std::unique_lock<std::mutex> lock(mu);
        begun++;
        cv.notify_all();
        sawBoth[i] = cv.wait_for(lock, std::chrono::seconds(20), [&] { return begun == 2; });
    });
    EXPECT_TRUE(sawBoth[0]);
    EXPECT_TRUE(sawBoth[1]);
    EXPECT_NE(ranOn[0], ranOn[1]);
}

// A lone item, or a pool without workers, never leaves the caller's thread.
TEST(WorkerPool, DoesSmallBatchesAndPoolsWithoutWorkersInPlace) {
    const std::thread::id caller = std::this_thread::get_id();
    for (size_t threads : {size_t{1}, size_t{4}}) {
        workerPool pool;
        ASSERT_FALSE(pool.start(threads));
        size_t items = threads == 1 ? 16 : 1;
        std::vector<std::thread::id> ranOn(items);
        pool.run(items, [&](size_t i) { ranOn[i] = std::this_thread::get_id(); });
        for (const std::thread::id& id : ranOn) EXPECT_EQ(id, caller) << threads << " threads";
    }
    workerPool none;  // never started
    size_t done = 0;
    none.run(3, [&](size_t) { done++; });
    EXPECT_EQ(done, 3u);
}

// The client's two loops share one pool: each caller's batch gets its own
// items back, whoever did them.
TEST(WorkerPool, KeepsTheBatchesOfTwoCallersApart) {
    workerPool pool;
    ASSERT_FALSE(pool.start(3));
    auto caller = [&pool](uint64_t seed, bool& right) {
        std::vector<uint64_t> out(40);
        right = true;
        for (uint64_t round = 0; round < 300; round++) {
            size_t n = 2 + round % 39;
            pool.run(n, [&](size_t i) { out[i] = seed * 1000000 + round * 100 + i; });
            for (size_t i = 0; i < n; i++) right = right && out[i] == seed * 1000000 + round * 100 + i;
        }
    };
    bool firstRight = false, secondRight = false;
    std::thread other([&] { caller(2, secondRight); });
    caller(1, firstRight);
    other.join();
    EXPECT_TRUE(firstRight);
    EXPECT_TRUE(secondRight);
}

}  // namespace
}  // namespace quorvane
