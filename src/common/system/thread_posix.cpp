/*
 * Starts detached threads, collects signals in one thread, and wraps sleeping, core counting and
 * scheduling policy. Each block function and its matching wait function build their signal set
 * with the same helper, so the wait takes through sigwait exactly what was blocked, with no
 * handler involved.
 */
#include "common/system/thread.h"
#include "common/system/system.h"
#include "error_text.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace quorvane {

namespace {

void* runBody(void* arg) {
    // Takes over the heap copy made by startThread, which is freed once the body returns.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

sigset_t relaySignals() {
    sigset_t set = terminationSignals();
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

size_t usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed call or an empty mask falls through to 1, so the result is never 0.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<size_t>(CPU_COUNT(&set));
    return 1;
}

error startThread(std::function<void()> body, size_t stackSize) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stackSize);
    auto* arg = new std::function<void()>(std::move(body));
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, runBody, arg);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number rather than setting errno. After a failure runBody
    // never runs, so the copy still belongs to this function.
    if (rc != 0) {
        delete arg;
        return systemError("pthread_create", rc);
    }
    return {};
}

void blockTerminationSignals() {
    sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForTerminationSignal() {
    sigset_t set = terminationSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) return sig;
    }
}

void blockRelaySignals() {
    sigset_t set = relaySignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForTerminationSignal(const std::function<void()>& report) {
    sigset_t set = relaySignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig != SIGUSR1) return sig;
        // Runs on the waiting thread; a signal that arrives meanwhile stays pending until the next
        // sigwait.
        report();
    }
}

void sleepUntil(monoTime deadline) {
    // steady_clock is CLOCK_MONOTONIC here.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec at{};
    // A deadline of 2500000000 ns becomes 2 s and 500000000 ns.
    at.tv_sec = static_cast<time_t>(ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
    // The time is absolute, so a retry after an interruption keeps the same deadline instead of
    // starting the wait again.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

void preferBatchScheduling() {
    if (sched_getscheduler(0) != SCHED_OTHER) return;  // a policy someone chose
    sched_param none{};
    sched_setscheduler(0, SCHED_BATCH, &none);
}

void preferPromptWakeups() {
    if (sched_getscheduler(0) != SCHED_BATCH) return;
    sched_param none{};
    sched_setscheduler(0, SCHED_OTHER, &none);
}

}  // namespace quorvane
