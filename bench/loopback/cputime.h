// CPU time of processes, read from /proc, for the cost per datagram of the
// relays under test, and of the whole machine, for how busy it was meanwhile;
// and where the kernel dropped datagrams.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace quorvane {

// utime+stime, in clock ticks, of the processes `pids` and all their living
// descendants, plus cutime+cstime of each (children already reaped), so that
// relays that fork a child per peer (socat) are charged in full.
// Fails when one of `pids` is gone.
result<uint64_t> processTreeTicks(std::span<const int> pids);

// utime+stime of the kernel's softirq threads (ksoftirqd/N): network receive
// work that the kernel defers there under load is charged to no relay.
uint64_t softirqThreadTicks();

// Busy ticks of all CPUs together (user, nice, system, irq, softirq; not
// idle, iowait or time stolen by the hypervisor), from /proc/stat.
uint64_t machineBusyTicks();

double ticksToMicros(uint64_t ticks);

// The kernel's count of UDP datagrams dropped because a receiving socket's
// buffer was full (RcvbufErrors in /proc/net/snmp), machine-wide.
uint64_t udpReceiveBufferErrors();

// The first three fields of /proc/loadavg joined by slashes, e.g. "0.52/0.61/0.70".
std::string loadAverage();

}  // namespace quorvane
