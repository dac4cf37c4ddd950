// What a process's tasks (its threads) did, read from /proc: time on a CPU
// and context switches per task, and the process's memory and thread count.
// The fan-out benchmark charges the server relay alone with these, however
// many threads it runs.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/result.h"

namespace quorvane {

struct taskRecord {
    uint64_t cpuNs = 0;        // schedstat's first field: time spent on a CPU
    uint64_t voluntary = 0;    // voluntary_ctxt_switches: it blocked (to wait for a datagram, a lock)
    uint64_t involuntary = 0;  // nonvoluntary_ctxt_switches: the scheduler took the CPU away
};

// One reading of every task of a process, by task id.
struct taskSnapshot {
    int leader = 0;  // the process id, which is also its main thread's task id
    std::map<int, taskRecord> tasks;
};

// Fails when the process is gone.
result<taskSnapshot> readTasks(int pid);

// What happened between two readings of the same process. A task that
// started in between counts from zero; one that ended in between is lost to
// the sums and counted in `tasksGone`.
struct taskActivity {
    uint64_t cpuNs = 0;
    uint64_t voluntary = 0;
    uint64_t involuntary = 0;
    uint64_t leaderVoluntary = 0;  // of the main thread alone
    size_t tasksGone = 0;
};

taskActivity activityBetween(const taskSnapshot& before, const taskSnapshot& after);

void addActivity(taskActivity& sum, const taskActivity& more);

struct memoryRecord {
    long rssKiB = -1;  // VmRSS
    long hwmKiB = -1;  // VmHWM: the peak of VmRSS
    long threads = -1;
};

memoryRecord readMemory(int pid);

// The inodes of a process's sockets, from its /proc/PID/fd links.
std::vector<uint64_t> socketInodes(int pid);

// The kernel's count of datagrams each UDP socket of the machine dropped
// (a full receive buffer, mostly), by socket inode, from /proc/net/udp and
// /proc/net/udp6.
std::map<uint64_t, uint64_t> udpSocketDrops();

// The drops of the given sockets together; a socket gone since counts none.
uint64_t dropsOf(const std::vector<uint64_t>& inodes, const std::map<uint64_t, uint64_t>& drops);

}  // namespace quorvane
