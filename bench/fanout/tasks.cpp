/*
 * Reads the running counters the kernel keeps in /proc and leaves it to callers to subtract. For
 * CPU time and context switches, two readTasks snapshots of one process go through
 * activityBetween, and addActivity folds several such differences into one total. For lost
 * datagrams, socketInodes and udpSocketDrops are read separately and joined by dropsOf on the
 * inode number. No state is kept between calls.
 */
#include "tasks.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvane {

namespace {

// The number after "Name:" in a /proc status file; -1 when absent.
long statusField(const std::string& path, const char* name) {
    std::ifstream in(path);
    size_t length = std::strlen(name);
    for (std::string line; std::getline(in, line);) {
        // The colon must follow at once, so a name that merely begins a longer field name does not
        // match.
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':') {
            // atol skips the padding and stops at the unit: "VmRSS:   1234 kB" gives 1234.
            return std::atol(line.c_str() + length + 1);
        }
    }
    return -1;
}

// On false, `out` may be partly filled, so the caller must discard it.
bool readTask(const std::string& dir, taskRecord& out) {
    std::ifstream schedstat(dir + "/schedstat");
    if (!(schedstat >> out.cpuNs)) return false;
    std::ifstream in(dir + "/status");
    bool voluntary = false, involuntary = false;
    for (std::string line; std::getline(in, line);) {
        // rfind from position 0 matches at the line's start only, which keeps the "nonvoluntary"
        // line, containing the same text, out of this branch.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            out.voluntary = std::strtoull(line.c_str() + 24, nullptr, 10);
            voluntary = true;
        } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            out.involuntary = std::strtoull(line.c_str() + 27, nullptr, 10);
            involuntary = true;
        }
    }
    return voluntary && involuntary;
}

}  // namespace

result<taskSnapshot> readTasks(int pid) {
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(base.c_str());
    if (!d) return error::failure("process " + std::to_string(pid) + " is gone");
    taskSnapshot s;
    s.leader = pid;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long tid = std::strtol(e->d_name, &end, 10);
        // "." and ".." stop strtol at their first character and are skipped here.
        if (*end != '\0' || tid <= 0) continue;
        taskRecord r;
        // A task may end between the listing and the reading: then it is gone.
        if (readTask(base + "/" + e->d_name, r)) s.tasks[static_cast<int>(tid)] = r;
    }
    closedir(d);
    // The directory can open and still yield nothing, when the tasks end before they are read.
    if (s.tasks.empty()) return error::failure("process " + std::to_string(pid) + " is gone");
    return s;
}

taskActivity activityBetween(const taskSnapshot& before, const taskSnapshot& after) {
    taskActivity a;
    for (const auto& [tid, now] : after.tasks) {
        taskRecord then;
        // Unsigned counters need `before` to be the earlier reading. Task 7 going from 100 to 250
        // and a new task 9 at 40 add up to 190.
        if (auto it = before.tasks.find(tid); it != before.tasks.end()) then = it->second;
        a.cpuNs += now.cpuNs - then.cpuNs;
        a.voluntary += now.voluntary - then.voluntary;
        a.involuntary += now.involuntary - then.involuntary;
        if (tid == after.leader) a.leaderVoluntary += now.voluntary - then.voluntary;
    }
    for (const auto& entry : before.tasks) {
        if (!after.tasks.count(entry.first)) ++a.tasksGone;
    }
    return a;
}

void addActivity(taskActivity& sum, const taskActivity& more) {
    sum.cpuNs += more.cpuNs;
    sum.voluntary += more.voluntary;
    sum.involuntary += more.involuntary;
    sum.leaderVoluntary += more.leaderVoluntary;
    sum.tasksGone += more.tasksGone;
}

memoryRecord readMemory(int pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    // Each call opens the file anew, so the figures may stem from slightly different moments, and
    // each turns -1 on its own.
    return {statusField(path, "VmRSS"), statusField(path, "VmHWM"), statusField(path, "Threads")};
}

std::vector<uint64_t> socketInodes(int pid) {
    std::vector<uint64_t> inodes;
    std::string base = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(base.c_str());
    // An empty result can therefore also mean that the directory could not be opened.
    if (!d) return inodes;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[64];
        // readlink adds no terminator, hence the byte held back for it.
        ssize_t n = readlink((base + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::strncmp(target, "socket:[", 8) == 0) inodes.push_back(std::strtoull(target + 8, nullptr, 10));
    }
    closedir(d);
    return inodes;
}

std::map<uint64_t, uint64_t> udpSocketDrops() {
    std::map<uint64_t, uint64_t> drops;
    for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);  // the field names
        while (std::getline(in, line)) {
            // sl local rem st queues tr retrnsmt uid timeout inode ref pointer drops
            std::istringstream fields(line);
            std::string f[13];
            for (std::string& x : f) fields >> x;
            // A line with fewer than 13 words leaves the stream failed and is passed over.
            if (!fields) continue;
            drops[std::strtoull(f[9].c_str(), nullptr, 10)] = std::strtoull(f[12].c_str(), nullptr, 10);
        }
    }
    return drops;
}

uint64_t dropsOf(const std::vector<uint64_t>& inodes, const std::map<uint64_t, uint64_t>& drops) {
    uint64_t sum = 0;
    for (uint64_t inode : inodes) {
        if (auto it = drops.find(inode); it != drops.end()) sum += it->second;
    }
    return sum;
}

}  // namespace quorvane
