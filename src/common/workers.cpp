#include "common/workers.h"

#include <algorithm>

#include "common/system/thread.h"

namespace quorvane {

workerPool::~workerPool() {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    finished_.wait(lock, [&] { return running_ == 0; });
}

error workerPool::start(size_t threads) {
    // Room for every caller that may share the pool at once, so that
    // handing a batch out never allocates.
    {
        std::lock_guard<std::mutex> lock(mu_);
        waiting_.reserve(8);
    }
    for (size_t i = 1; i < threads; i++) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            running_++;
        }
        if (error err = startThread([this] { workerLoop(); })) {
            std::lock_guard<std::mutex> lock(mu_);
            running_--;
            return err;
        }
        workers_++;
    }
    return {};
}

void workerPool::doItems(batchJob& job) {
    for (;;) {
        size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.count) return;
        job.call(job.work, i);
    }
}

workerPool::batchJob* workerPool::jobWithItemsLocked() const {
    for (batchJob* job : waiting_) {
        if (job->next.load(std::memory_order_relaxed) < job->count) return job;
    }
    return nullptr;
}

void workerPool::share(size_t n, itemFunction call, void* work) {
    batchJob job{call, work, n};
    {
        std::lock_guard<std::mutex> lock(mu_);
        waiting_.push_back(&job);
    }
    // The caller takes items too, so n - 1 helpers at most are of use.
    size_t wanted = std::min(workers_, n - 1);
    if (wanted == workers_) {
        wake_.notify_all();
    } else {
        for (size_t i = 0; i < wanted; i++) wake_.notify_one();
    }
    doItems(job);
    // Every item is taken. Once the job is off the list no worker joins it,
    // and once its helpers have left, every item taken is done: the mutex
    // orders their results before what the caller reads next.
    std::unique_lock<std::mutex> lock(mu_);
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &job));
    finished_.wait(lock, [&] { return job.helpers == 0; });
}

void workerPool::workerLoop() {
    // Its caller waits for it: a worker's wake-up should not wait too.
    preferPromptWakeups();
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        batchJob* job = nullptr;
        wake_.wait(lock, [&] { return stopping_ || (job = jobWithItemsLocked()) != nullptr; });
        if (stopping_) break;
        job->helpers++;
        lock.unlock();
        doItems(*job);
        lock.lock();
        if (--job->helpers == 0) finished_.notify_all();
    }
    running_--;
    finished_.notify_all();
}

}  // namespace quorvane
