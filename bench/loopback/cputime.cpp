/*
 * Parses /proc text into figures that are mostly running totals, so a caller measures a period by
 * subtracting two readings. The process figures start from a fresh scan of /proc: processTreeTicks
 * indexes that list by pid and by parent and walks down from the given processes, while
 * softirqThreadTicks picks threads from it by name. The other readers take one file each. Only
 * processTreeTicks reports failure; elsewhere an unreadable file gives zero or empty text.
 */
#include "cputime.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace quorvane {

namespace {

struct procStat {
    int pid = 0;
    int ppid = 0;
    std::string comm;
    uint64_t own = 0;       // utime + stime
    uint64_t children = 0;  // cutime + cstime
};

bool readStat(int pid, procStat& out) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    // The command name is in parentheses and may hold spaces or parentheses.
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    out.pid = pid;
    // Searching for the last parenthesis matters: "42 (a) b) S 1" gives the name "a) b", and the
    // remaining fields start at S.
    out.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;  // fields[0] is field 3 of proc(5), the state
    // Field n of proc(5) is at fields[n - 3]: the parent is 4 - 3 = 1, utime 14 - 3 = 11, cstime
    // 17 - 3 = 14.
    for (std::string w; rest >> w && fields.size() < 15;) fields.push_back(w);
    if (fields.size() < 15) return false;
    out.ppid = std::atoi(fields[1].c_str());
    out.own = std::strtoull(fields[11].c_str(), nullptr, 10) + std::strtoull(fields[12].c_str(), nullptr, 10);
    out.children = std::strtoull(fields[13].c_str(), nullptr, 10) + std::strtoull(fields[14].c_str(), nullptr, 10);
    return true;
}

std::vector<procStat> allProcesses() {
    std::vector<procStat> all;
    DIR* d = opendir("/proc");
    if (!d) return all;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        procStat s;
        if (readStat(static_cast<int>(pid), s)) all.push_back(s);
    }
    closedir(d);
    return all;
}

}  // namespace

result<uint64_t> processTreeTicks(std::span<const int> pids) {
    std::vector<procStat> all = allProcesses();
    // Both maps point into `all`, which must neither grow nor go away while they are used.
    std::map<int, const procStat*> byPid;
    std::multimap<int, const procStat*> byParent;
    for (const procStat& s : all) {
        byPid[s.pid] = &s;
        byParent.emplace(s.ppid, &s);
    }
    uint64_t ticks = 0;
    std::vector<int> pending(pids.begin(), pids.end());
    // Checked before summing, so a missing process is an error and not just a smaller total.
    for (int pid : pids) {
        if (!byPid.count(pid)) return error::failure("process " + std::to_string(pid) + " is gone");
    }
    while (!pending.empty()) {
        int pid = pending.back();
        pending.pop_back();
        auto it = byPid.find(pid);
        if (it == byPid.end()) continue;  // ended between the scan and now
        // The kernel adds a child's time to its parent only once it is reaped, so living children
        // are not counted twice. With 30 own, 20 reaped and a living child at 5, the sum is 55.
        ticks += it->second->own + it->second->children;
        auto [first, last] = byParent.equal_range(pid);
        // Visited pids are not recorded, so `pids` must name separate trees, without repeats.
        for (auto c = first; c != last; ++c) pending.push_back(c->second->pid);
    }
    return ticks;
}

uint64_t softirqThreadTicks() {
    uint64_t ticks = 0;
    for (const procStat& s : allProcesses()) {
        if (s.comm.rfind("ksoftirqd/", 0) == 0) ticks += s.own;
    }
    return ticks;
}

uint64_t machineBusyTicks() {
    std::ifstream f("/proc/stat");
    std::string cpu;
    f >> cpu;  // "cpu": all CPUs together
    uint64_t busy = 0;
    // Stops before the guest columns, whose time the kernel already includes in user and nice.
    for (int i = 0; i < 8; ++i) {  // user nice system idle iowait irq softirq steal
        uint64_t v = 0;
        f >> v;
        if (i != 3 && i != 4 && i != 7) busy += v;
    }
    return busy;
}

// At 100 ticks a second, 3 ticks are 30000 microseconds.
double ticksToMicros(uint64_t ticks) { return static_cast<double>(ticks) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK)); }

uint64_t udpReceiveBufferErrors() {
    // Two "Udp:" lines: the field names, then the values.
    std::ifstream f("/proc/net/snmp");
    std::vector<std::string> names;
    for (std::string line; std::getline(f, line);) {
        // The colon and space keep "UdpLite:" lines out.
        if (line.rfind("Udp: ", 0) != 0) continue;
        std::istringstream words(line.substr(5));
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        if (names.empty()) {
            names = fields;
            continue;
        }
        // Names and values pair up by position, so the column may move between kernels.
        for (size_t i = 0; i < names.size() && i < fields.size(); ++i) {
            if (names[i] == "RcvbufErrors") return std::strtoull(fields[i].c_str(), nullptr, 10);
        }
        break;
    }
    return 0;
}

std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + "/" + b + "/" + c;
}

}  // namespace quorvane
