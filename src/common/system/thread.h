// Threads of the relays: detached, with a modest stack, and signals handled
// by one waiting thread only.
#pragma once

#include <cstddef>
#include <functional>

#include "common/system/clock.h"
#include "common/result.h"

namespace quorvane {

// Enough for a 64 KiB receive buffer on the stack plus the call chain below
// it; pages the thread never touches cost no memory.
inline constexpr size_t relayStackSize = 256 * 1024;

// Starts body on a new detached thread.
error startThread(std::function<void()> body, size_t stackSize = relayStackSize);

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards
// inherit the mask, so only waitForTerminationSignal sees them.
void blockTerminationSignals();

// Waits until SIGINT or SIGTERM is pending and returns its number.
int waitForTerminationSignal();

// What the relays block: the termination signals and SIGUSR1, which asks for
// the counters line. Called before any thread exists.
void blockRelaySignals();

// Waits until SIGINT or SIGTERM is pending and returns its number; for each
// SIGUSR1 meanwhile, calls report and waits on.
int waitForTerminationSignal(const std::function<void()>& report);

// The cores this process may run on (its affinity mask, as taskset sets
// it, where the system has one); at least 1.
size_t usableCores();

// Sleeps until the monotonic clock reaches deadline; interruptions by
// signals do not end the sleep early.
void sleepUntil(monoTime deadline);

// Schedules the calling thread, and the threads it starts afterwards, as
// SCHED_BATCH: a relay thread woken by a datagram then does not preempt the
// program that sent it, which usually has more to send, and takes the whole
// burst in one wake-up instead of one each. Only the default policy is
// changed; where the system refuses (a seccomp filter), nothing changes.
void preferBatchScheduling();

// Undoes preferBatchScheduling for the calling thread alone, for a thread
// that another of the relay's threads wakes and then waits for: a batch
// thread's wake-up waits for the time slice of whatever runs on a busy core,
// and its waker with it.
void preferPromptWakeups();

}  // namespace quorvane
