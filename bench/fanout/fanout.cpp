// fanout: the tools of the fan-out benchmark, where one server relay serves
// many client relays. bench/fanout/run drives them; README.md beside this
// file says what is measured.
//
//   fanout echo -listen ADDR [-seconds S]
//   fanout flood -targets FILE -size N -rate R [-duration S] [-tick US] [-batch N]
//                [-probe-every MS] [-probe-timeout MS] [-server PID] [-relays FILE]
//                [-echo-pid PID] [-drain S] [-quiet S] [-warmup-limit S]
//   fanout wakecost [-size N] [-count N] [-gap US]
//
// echo stands in for WireGuard behind the server relay: it sends every
// datagram back to its sender, in batches, so that it is never what limits a
// run. It prints "echo on ADDR" and runs for -seconds (default 1800) or until
// it is terminated.
//
// flood sends -rate datagrams/s in all for -duration seconds from one
// socket, to the addresses listed in -targets (one client relay each) in
// turn, and counts what comes back to that socket: the client relays answer
// their latest sender, and the echo endpoint behind the server returns
// everything. Meanwhile a probe goes through the first target one at a time.
// It reports the server relay's CPU time, context switches, threads and
// memory from /proc, and the client relays' wake-ups on their return path.
//
// wakecost measures what one send costs the sending thread when the
// receiving process sleeps in a receive on that socket, and when it does not
// wait there (a sink that never blocks): the difference is the price of the
// wake-up, paid by the sender.
//
// Each prints one line of key=value figures on standard output. Errors go to
// standard error; the exit status is 1 after a failed run, 2 after a bad
// command line.
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/net/address.h"
#include "common/text/format.h"
#include "common/net/udp.h"
#include "cputime.h"
#include "datagram.h"
#include "tally.h"
#include "tasks.h"

namespace quorvane {

namespace {

// Bounds on every run, whatever the command line says.
constexpr uint64_t maxFloodCount = uint64_t{1} << 27;  // keeps the sink's bitmap at 16 MiB
constexpr double maxDurationSeconds = 120;
constexpr size_t maxTargets = 4096;
constexpr size_t maxWakeCount = 20000;

struct options {
    std::string mode;
    // echo
    udpAddr listen;
    bool haveListen = false;
    double seconds = 1800;
    // flood
    std::string targetsFile;
    std::string relaysFile;
    size_t size = 1400;
    double rate = 0;
    double duration = 3;
    double tickMicros = 250;
    unsigned batch = 64;
    double probeEveryMs = 5;  // 0: no probe
    double probeTimeoutMs = 1000;
    int serverPid = 0;
    int echoPid = 0;
    double drain = 2;
    double quiet = 0.3;
    double warmUpLimit = 30;
    int buffer = 8 << 20;
    // wakecost
    size_t count = 2000;
    double gapMicros = 200;
};

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t threadCpuNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void sleepUntil(int64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void sleepFor(double seconds) { sleepUntil(nowNs() + static_cast<int64_t>(seconds * 1e9)); }

// The tool must never be where datagrams are dropped: its buffers are raised
// past the system's maximum where the process may (CAP_NET_ADMIN).
void raiseBuffers(int fd, int bytes) {
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
}

void setReceiveTimeout(int fd, double seconds) {
    timeval tv{static_cast<time_t>(seconds), static_cast<suseconds_t>(std::fmod(seconds, 1.0) * 1e6)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

result<udpSocket> openSocket(const udpAddr& local, int buffer) {
    result<udpSocket> s = udpSocket::bind(local);
    if (!s.ok()) return error::wrap("bind " + toString(local), s.err);
    raiseBuffers(s.value.descriptor(), buffer);
    return s;
}

// Buffers and headers of one sendmmsg or recvmmsg call, set up once and
// reused; every message has an address of its own.
struct batchBuffers {
    size_t slot = 0;
    std::vector<uint8_t> bytes;
    std::vector<iovec> iov;
    std::vector<sockaddr_in> names;
    std::vector<mmsghdr> msgs;

    std::span<uint8_t> datagram(size_t i) { return {bytes.data() + i * slot, slot}; }
};

batchBuffers newBatch(unsigned n, size_t slot) {
    batchBuffers b;
    b.slot = slot;
    b.bytes.assign(n * slot, 0);
    b.iov.resize(n);
    b.names.resize(n);
    b.msgs.resize(n);
    for (unsigned i = 0; i < n; ++i) {
        b.iov[i] = {b.bytes.data() + i * slot, slot};
        b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
        b.msgs[i].msg_hdr.msg_iovlen = 1;
        b.msgs[i].msg_hdr.msg_name = &b.names[i];
        b.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    return b;
}

void resetForReceive(batchBuffers& b, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        b.iov[i].iov_len = b.slot;
        b.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        b.msgs[i].msg_hdr.msg_flags = 0;
    }
}

// Nearest-rank percentile of sorted samples.
double percentile(const std::vector<int64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1]);
}

// --- echo ---

int runEcho(const options& o) {
    result<udpSocket> s = openSocket(o.listen, o.buffer);
    if (!s.ok()) return fprintf(stderr, "fanout: echo: %s\n", s.err.message().c_str()), 1;
    int fd = s.value.descriptor();
    setReceiveTimeout(fd, 0.2);
    printf("echo on %s\n", toString(s.value.localAddr().value).c_str());
    fflush(stdout);
    constexpr unsigned batch = 64;
    batchBuffers b = newBatch(batch, maxLoadDatagram);
    int64_t end = nowNs() + static_cast<int64_t>(o.seconds * 1e9);
    while (nowNs() < end) {
        resetForReceive(b, batch);
        int n = recvmmsg(fd, b.msgs.data(), batch, MSG_WAITFORONE, nullptr);
        if (n <= 0) continue;  // the receive timeout, to look at the clock
        for (int i = 0; i < n; ++i) b.iov[static_cast<size_t>(i)].iov_len = b.msgs[static_cast<size_t>(i)].msg_len;
        for (int sent = 0; sent < n;) {
            int k = sendmmsg(fd, b.msgs.data() + sent, static_cast<unsigned>(n - sent), 0);
            if (k <= 0) break;  // a full buffer on the way back: that datagram is lost, and counted as such
            sent += k;
        }
    }
    return 0;
}

// --- flood ---

// What the sink thread publishes while it runs.
struct sinkState {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> delivered{0};
    std::atomic<int64_t> lastArrivalNs{0};
    std::unique_ptr<std::atomic<bool>[]> answered;  // per target: its warm-up came back
    std::atomic<size_t> answeredCount{0};
    size_t targets = 0;

    // The probe in flight: its number, and when its echo came back.
    std::mutex probeMu;
    std::condition_variable probeBack;
    uint64_t probeSeq = UINT64_MAX;  // guarded by probeMu
    int64_t probeArrivalNs = 0;      // guarded by probeMu; 0 until it came back
};

// What the sink counted; read after the sink thread has ended.
struct sinkCounts {
    tally measured;
    uint64_t damaged = 0;
    uint64_t foreign = 0;
    std::string err;
};

void runSink(int fd, size_t size, uint32_t run, unsigned batch, sinkState& state, sinkCounts& counts) {
    batchBuffers b = newBatch(batch, size + 1);  // a longer datagram shows as MSG_TRUNC
    auto countBatch = [&](int n, int64_t at) {
        for (int i = 0; i < n; ++i) {
            const mmsghdr& m = b.msgs[static_cast<size_t>(i)];
            bool truncated = (m.msg_hdr.msg_flags & MSG_TRUNC) != 0;
            std::span<const uint8_t> d = b.datagram(static_cast<size_t>(i)).first(std::min<size_t>(m.msg_len, b.slot));
            loadCheck c = checkLoadDatagram(d, run, truncated);
            if (c.verdict == loadVerdict::foreign) {
                ++counts.foreign;
            } else if (c.verdict == loadVerdict::damaged || c.seq >= maxFloodCount) {
                ++counts.damaged;
            } else if (c.kind == loadKind::warmUp) {
                if (c.seq < state.targets && !state.answered[c.seq].exchange(true)) state.answeredCount++;
            } else if (c.kind == loadKind::probe) {
                std::lock_guard<std::mutex> lock(state.probeMu);
                if (c.seq == state.probeSeq && state.probeArrivalNs == 0) {
                    state.probeArrivalNs = at;
                    state.probeBack.notify_one();
                }
            } else {
                countArrival(counts.measured, c.seq);
            }
        }
        state.delivered.store(counts.measured.delivered, std::memory_order_relaxed);
    };
    while (!state.stop.load(std::memory_order_relaxed)) {
        resetForReceive(b, batch);
        int n = recvmmsg(fd, b.msgs.data(), batch, MSG_WAITFORONE, nullptr);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            counts.err = std::string("recvmmsg: ") + strerror(errno);
            return;
        }
        int64_t at = nowNs();
        state.lastArrivalNs.store(at, std::memory_order_relaxed);
        countBatch(n, at);
    }
    // What already waits in the socket arrived in time.
    for (;;) {
        resetForReceive(b, batch);
        int n = recvmmsg(fd, b.msgs.data(), batch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        countBatch(n, nowNs());
    }
}

// Opens every client relay's session (and so the server's for it): a
// warm-up datagram to each target whose answer has not come back yet, round
// after round, paced so that none of them is dropped.
std::string warmUp(int fd, const std::vector<sockaddr_in>& targets, size_t size, uint32_t run, const sinkState& state,
                   double limitSeconds) {
    std::vector<uint8_t> d(size);
    int64_t end = nowNs() + static_cast<int64_t>(limitSeconds * 1e9);
    while (state.answeredCount.load() < targets.size()) {
        if (nowNs() > end) {
            return formatf("%zu of %zu targets answered no warm-up datagram within %g s",
                           targets.size() - state.answeredCount.load(), targets.size(), limitSeconds);
        }
        size_t sent = 0;
        for (size_t i = 0; i < targets.size(); ++i) {
            if (state.answered[i].load()) continue;
            fillLoadDatagram(d, run, loadKind::warmUp, i);
            sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&targets[i]), sizeof targets[i]);
            if (++sent % 16 == 0) sleepFor(0.001);
        }
        for (int64_t wait = nowNs() + 300'000'000; nowNs() < wait && state.answeredCount.load() < targets.size();) {
            sleepFor(0.005);
        }
    }
    sleepFor(0.1);  // the rest of the warm-up datagrams pass
    return {};
}

struct sendResult {
    uint64_t sent = 0;
    uint64_t errors = 0;  // sendmmsg calls that failed with a transient error
    std::string err;
};

// Sends datagrams seq = r.sent ... until-1, datagram seq to target seq % N.
void sendUpTo(int fd, batchBuffers& b, const std::vector<sockaddr_in>& targets, uint32_t run, uint64_t until,
              sendResult& r) {
    auto batch = static_cast<unsigned>(b.msgs.size());
    while (r.sent < until && r.err.empty()) {
        auto k = static_cast<unsigned>(std::min<uint64_t>(batch, until - r.sent));
        for (unsigned i = 0; i < k; ++i) {
            uint64_t seq = r.sent + i;
            fillLoadDatagram(b.datagram(i), run, loadKind::measured, seq);
            b.names[i] = targets[seq % targets.size()];
        }
        int sent = sendmmsg(fd, b.msgs.data(), k, 0);
        if (sent >= 0) {
            r.sent += static_cast<uint64_t>(sent);
        } else if (errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED) {
            ++r.errors;
            return;
        } else if (errno != EINTR) {
            r.err = std::string("sendmmsg: ") + strerror(errno);
        }
    }
}

// Paced by absolute deadlines: every tick sends what is due by then, so a
// late wake-up is made up by a larger batch instead of drifting. The window
// ends on time even when the sending fell behind (a machine too busy to run
// the generator or the client relays often enough): what was not sent by
// then is not sent, and the offered rate shows it.
sendResult sendPaced(int fd, batchBuffers& b, const std::vector<sockaddr_in>& targets, uint32_t run, double rate,
                     uint64_t limit, int64_t startNs, int64_t durationNs, int64_t tickNs) {
    sendResult r;
    auto batch = static_cast<uint64_t>(b.msgs.size());
    for (;;) {
        int64_t elapsed = nowNs() - startNs;
        if (elapsed >= durationNs) {
            // The last tick's share, unless the sending is behind.
            sendUpTo(fd, b, targets, run, std::min(limit, r.sent + batch), r);
            return r;
        }
        auto due = std::min(static_cast<uint64_t>(static_cast<double>(elapsed) * 1e-9 * rate), limit);
        if (r.sent < due) {
            sendUpTo(fd, b, targets, run, std::min(due, r.sent + batch), r);  // a batch, then the clock again
            if (!r.err.empty()) return r;
            continue;
        }
        if (r.sent >= limit) return r;
        auto nextDue = static_cast<int64_t>(std::ceil(static_cast<double>(r.sent + 1) / rate * 1e9));
        sleepUntil(startNs + std::min(std::max((elapsed / tickNs + 1) * tickNs, nextDue), durationNs));
    }
}

struct probeResult {
    std::vector<int64_t> samples;  // round trips, ns
    uint64_t lost = 0;
};

// One probe datagram at a time through the first target, one every
// `everyNs` (or as soon as the previous came back, when it took longer),
// until `stop`.
void runProbes(int fd, const sockaddr_in& to, size_t size, uint32_t run, int64_t everyNs, int64_t timeoutNs,
               sinkState& state, const std::atomic<bool>& stop, probeResult& out) {
    std::vector<uint8_t> d(size);
    int64_t next = nowNs();
    for (uint64_t seq = 0; !stop.load(); ++seq) {
        fillLoadDatagram(d, run, loadKind::probe, seq);
        {
            std::lock_guard<std::mutex> lock(state.probeMu);
            state.probeSeq = seq;
            state.probeArrivalNs = 0;
        }
        int64_t start = nowNs();
        if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            ++out.lost;
        } else {
            std::unique_lock<std::mutex> lock(state.probeMu);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeoutNs);
            state.probeBack.wait_until(lock, deadline, [&] { return state.probeArrivalNs != 0; });
            if (state.probeArrivalNs != 0) {
                out.samples.push_back(state.probeArrivalNs - start);
            } else {
                ++out.lost;
            }
        }
        next = std::max(next + everyNs, nowNs());
        sleepUntil(next);
    }
}

result<std::vector<std::string>> readLines(const std::string& path) {
    std::ifstream in(path);
    if (!in) return error::failure("cannot read " + path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The sockets of each part of the bed, whose drops say where datagrams were lost.
struct bedSockets {
    std::vector<uint64_t> server, relays, echo, generator;
};

bedSockets findSockets(const options& o, const std::vector<int>& relayPids) {
    bedSockets s;
    if (o.serverPid > 0) s.server = socketInodes(o.serverPid);
    for (int pid : relayPids) {
        std::vector<uint64_t> more = socketInodes(pid);
        s.relays.insert(s.relays.end(), more.begin(), more.end());
    }
    if (o.echoPid > 0) s.echo = socketInodes(o.echoPid);
    s.generator = socketInodes(getpid());
    return s;
}

struct bedDrops {
    uint64_t server = 0, relays = 0, echo = 0, generator = 0;
};

bedDrops readDrops(const bedSockets& sockets) {
    std::map<uint64_t, uint64_t> all = udpSocketDrops();
    return {dropsOf(sockets.server, all), dropsOf(sockets.relays, all), dropsOf(sockets.echo, all),
            dropsOf(sockets.generator, all)};
}

// Everything read from /proc at the start and at the end of a measured window.
struct snapshot {
    bedDrops drops;
    taskSnapshot server;
    uint64_t serverTicks = 0;           // utime+stime, ended threads included
    std::vector<taskSnapshot> relays;   // the client relays
    taskSnapshot echo;
    uint64_t machineTicks = 0;
    uint64_t udpDrops = 0;
    int64_t generatorNs = 0;
    int64_t sinkNs = 0;
};

result<snapshot> takeSnapshot(const options& o, const std::vector<int>& relayPids, const bedSockets& sockets,
                              clockid_t sinkClock) {
    snapshot s;
    s.drops = readDrops(sockets);
    if (o.serverPid > 0) {
        result<taskSnapshot> t = readTasks(o.serverPid);
        if (!t.ok()) return error::wrap("server", t.err);
        s.server = std::move(t.value);
        int pid = o.serverPid;
        result<uint64_t> ticks = processTreeTicks({&pid, 1});
        if (!ticks.ok()) return error::wrap("server", ticks.err);
        s.serverTicks = ticks.value;
    }
    for (int pid : relayPids) {
        result<taskSnapshot> t = readTasks(pid);
        if (!t.ok()) return error::wrap("client relay", t.err);
        s.relays.push_back(std::move(t.value));
    }
    if (o.echoPid > 0) {
        result<taskSnapshot> t = readTasks(o.echoPid);
        if (!t.ok()) return error::wrap("echo endpoint", t.err);
        s.echo = std::move(t.value);
    }
    s.machineTicks = machineBusyTicks();
    s.udpDrops = udpReceiveBufferErrors();
    s.generatorNs = threadCpuNs();
    s.sinkNs = threadCpuNs(sinkClock);
    return s;
}

uint32_t newRunID() {
    std::random_device rd;
    return rd();
}

std::string perDatagram(double value, uint64_t delivered) {
    return delivered ? formatf("%.3f", value / static_cast<double>(delivered)) : "-";
}

int runFlood(const options& o) {
    result<std::vector<std::string>> lines = readLines(o.targetsFile);
    if (!lines.ok()) return fprintf(stderr, "fanout: -targets: %s\n", lines.err.message().c_str()), 1;
    if (lines.value.empty() || lines.value.size() > maxTargets) {
        return fprintf(stderr, "fanout: -targets: 1 to %zu addresses, one a line\n", maxTargets), 1;
    }
    std::vector<sockaddr_in> targets;
    for (const std::string& line : lines.value) {
        result<udpAddr> a = resolveUDPAddr(line, loopbackIPv4);
        if (!a.ok() || !a.value.isIPv4()) return fprintf(stderr, "fanout: -targets: not an IPv4 address: %s\n", line.c_str()), 1;
        targets.push_back(toSockaddr(a.value));
    }
    std::vector<int> relayPids;
    if (!o.relaysFile.empty()) {
        result<std::vector<std::string>> pids = readLines(o.relaysFile);
        if (!pids.ok()) return fprintf(stderr, "fanout: -relays: %s\n", pids.err.message().c_str()), 1;
        for (const std::string& p : pids.value) {
            int pid = std::atoi(p.c_str());
            if (pid <= 0) return fprintf(stderr, "fanout: -relays: not a process id: %s\n", p.c_str()), 1;
            relayPids.push_back(pid);
        }
    }

    uint32_t run = newRunID();
    result<udpSocket> sock = openSocket({loopbackIPv4, 0}, o.buffer);
    if (!sock.ok()) return fprintf(stderr, "fanout: %s\n", sock.err.message().c_str()), 1;
    int fd = sock.value.descriptor();
    setReceiveTimeout(fd, 0.02);

    sinkState state;
    state.targets = targets.size();
    state.answered = std::make_unique<std::atomic<bool>[]>(targets.size());
    sinkCounts counts;
    std::thread sinkThread([&] { runSink(fd, o.size, run, o.batch, state, counts); });
    clockid_t sinkClock;
    pthread_getcpuclockid(sinkThread.native_handle(), &sinkClock);
    auto fail = [&](const std::string& why) {
        state.stop = true;
        sinkThread.join();
        fprintf(stderr, "fanout: %s\n", why.c_str());
        return 1;
    };

    if (std::string err = warmUp(fd, targets, o.size, run, state, o.warmUpLimit); !err.empty()) return fail(err);

    batchBuffers b = newBatch(o.batch, o.size);
    uint64_t limit = std::min(static_cast<uint64_t>(std::llround(o.rate * o.duration)), maxFloodCount);
    std::string load = loadAverage();
    // The server's sessions, and their sockets, exist from the warm-up on.
    bedSockets sockets = findSockets(o, relayPids);
    result<snapshot> before = takeSnapshot(o, relayPids, sockets, sinkClock);
    if (!before.ok()) return fail(before.err.message());

    std::atomic<bool> stopProbes{false};
    probeResult probes;
    std::thread prober;
    if (o.probeEveryMs > 0) {
        prober = std::thread([&] {
            runProbes(fd, targets[0], o.size, run, static_cast<int64_t>(o.probeEveryMs * 1e6),
                      static_cast<int64_t>(o.probeTimeoutMs * 1e6), state, stopProbes, probes);
        });
    }
    int64_t durationNs = static_cast<int64_t>(o.duration * 1e9);
    int64_t t0 = nowNs();
    sendResult s = sendPaced(fd, b, targets, run, o.rate, limit, t0, durationNs,
                             static_cast<int64_t>(o.tickMicros * 1e3));
    int64_t t1 = nowNs();
    uint64_t inWindow = state.delivered.load();
    memoryRecord memory = o.serverPid > 0 ? readMemory(o.serverPid) : memoryRecord{};
    stopProbes = true;
    if (prober.joinable()) prober.join();
    if (!s.err.empty()) return fail(s.err);

    // Drain: what the relays still hold arrives late but is not lost.
    auto drainNs = static_cast<int64_t>(o.drain * 1e9), quietNs = static_cast<int64_t>(o.quiet * 1e9);
    for (;;) {
        int64_t now = nowNs();
        if (now - t1 >= drainNs || now - std::max(t1, state.lastArrivalNs.load()) >= quietNs) break;
        sleepFor(0.01);
    }
    int64_t t2 = nowNs();
    result<snapshot> after = takeSnapshot(o, relayPids, sockets, sinkClock);
    state.stop = true;
    sinkThread.join();
    if (!after.ok()) return fail(after.err.message());
    if (!counts.err.empty()) return fprintf(stderr, "fanout: sink: %s\n", counts.err.c_str()), 1;

    const snapshot& x = before.value;
    const snapshot& y = after.value;
    taskActivity server = activityBetween(x.server, y.server);
    taskActivity relays, echo = activityBetween(x.echo, y.echo);
    for (size_t i = 0; i < y.relays.size(); ++i) addActivity(relays, activityBetween(x.relays[i], y.relays[i]));
    // A client relay's main thread waits for its peer's datagrams; its other
    // threads for the server's answers (and for the stop signal, which
    // does not come during a run): their wake-ups are the server's sends.
    uint64_t relayReturnWakeUps = relays.voluntary - relays.leaderVoluntary;

    const tally& t = counts.measured;
    uint64_t delivered = t.delivered;
    double seconds = static_cast<double>(t1 - t0) * 1e-9;
    double serverUs = static_cast<double>(server.cpuNs) * 1e-3;
    double serverStatUs = ticksToMicros(y.serverTicks - x.serverTicks);
    double relayUs = static_cast<double>(relays.cpuNs) * 1e-3;
    double echoUs = static_cast<double>(echo.cpuNs) * 1e-3;
    double genUs = static_cast<double>(y.generatorNs - x.generatorNs) * 1e-3;
    double sinkUs = static_cast<double>(y.sinkNs - x.sinkNs) * 1e-3;
    double machineUs = ticksToMicros(y.machineTicks - x.machineTicks);
    double otherUs = machineUs - serverUs - relayUs - echoUs - genUs - sinkUs;
    std::sort(probes.samples.begin(), probes.samples.end());
    double probeMax = probes.samples.empty() ? 0 : static_cast<double>(probes.samples.back());

    printf("mode=flood clients=%zu size=%zu rate=%.0f seconds=%.3f sent=%llu offered_pps=%.0f delivered=%llu "
           "delivered_pps=%.0f lost=%llu loss_pct=%.3f duplicated=%llu reordered=%llu damaged=%llu foreign=%llu "
           "send_errors=%llu server_cpu_us=%.0f server_us_per_dgram=%s server_stat_cpu_us=%.0f "
           "server_stat_us_per_dgram=%s server_voluntary=%llu server_involuntary=%llu server_cs_per_dgram=%s "
           "server_vcs_per_dgram=%s server_ivcs_per_dgram=%s server_tasks_gone=%zu server_threads=%ld "
           "server_rss_kib=%ld server_hwm_kib=%ld probe_samples=%zu probe_lost=%llu probe_p50_us=%.1f "
           "probe_p99_us=%.1f probe_max_us=%.1f relays_cpu_us=%.0f relays_us_per_dgram=%s relay_return_wakeups=%llu "
           "relay_return_wakeups_per_dgram=%s relay_outbound_wakeups_per_dgram=%s echo_cpu_us=%.0f "
           "echo_wakeups_per_dgram=%s gen_cpu_us=%.0f sink_cpu_us=%.0f other_cpu_us=%.0f other_cores=%.2f "
           "udp_rcvbuf_errors=%llu drops_server=%llu drops_relays=%llu drops_echo=%llu drops_generator=%llu "
           "drain_s=%.3f loadavg=%s\n",
           targets.size(), o.size, o.rate, seconds, static_cast<unsigned long long>(s.sent),
           static_cast<double>(s.sent) / seconds, static_cast<unsigned long long>(delivered),
           static_cast<double>(inWindow) / seconds, static_cast<unsigned long long>(s.sent - delivered),
           s.sent ? 100.0 * static_cast<double>(s.sent - delivered) / static_cast<double>(s.sent) : 0.0,
           static_cast<unsigned long long>(t.duplicated), static_cast<unsigned long long>(t.reordered),
           static_cast<unsigned long long>(counts.damaged), static_cast<unsigned long long>(counts.foreign),
           static_cast<unsigned long long>(s.errors), serverUs, perDatagram(serverUs, delivered).c_str(), serverStatUs,
           perDatagram(serverStatUs, delivered).c_str(), static_cast<unsigned long long>(server.voluntary),
           static_cast<unsigned long long>(server.involuntary),
           perDatagram(static_cast<double>(server.voluntary + server.involuntary), delivered).c_str(),
           perDatagram(static_cast<double>(server.voluntary), delivered).c_str(),
           perDatagram(static_cast<double>(server.involuntary), delivered).c_str(), server.tasksGone, memory.threads,
           memory.rssKiB, memory.hwmKiB, probes.samples.size(), static_cast<unsigned long long>(probes.lost),
           percentile(probes.samples, 0.50) * 1e-3, percentile(probes.samples, 0.99) * 1e-3, probeMax * 1e-3, relayUs,
           perDatagram(relayUs, delivered).c_str(), static_cast<unsigned long long>(relayReturnWakeUps),
           perDatagram(static_cast<double>(relayReturnWakeUps), delivered).c_str(),
           perDatagram(static_cast<double>(relays.leaderVoluntary), delivered).c_str(), echoUs,
           perDatagram(static_cast<double>(echo.voluntary), delivered).c_str(), genUs, sinkUs, otherUs,
           otherUs / (static_cast<double>(t2 - t0) * 1e-3), static_cast<unsigned long long>(y.udpDrops - x.udpDrops),
           static_cast<unsigned long long>(y.drops.server - x.drops.server),
           static_cast<unsigned long long>(y.drops.relays - x.drops.relays),
           static_cast<unsigned long long>(y.drops.echo - x.drops.echo),
           static_cast<unsigned long long>(y.drops.generator - x.drops.generator),
           static_cast<double>(t2 - t1) * 1e-9, load.c_str());
    return 0;
}

// --- wakecost ---

// The receiving process: told over `commands` what to do, it either waits on
// the pipe (so that nobody waits on the socket: a send there wakes no one),
// or drains the socket and then receives `count` datagrams blocking, going
// back to sleep in the receive after each one.
[[noreturn]] void wakeReceiver(int fd, int commands, int replies, size_t count, size_t size) {
    std::vector<uint8_t> buf(size + 1);
    for (;;) {
        char c = 0;
        if (read(commands, &c, 1) != 1 || c == 'q') _exit(0);
        while (recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) {
        }
        if (c == 'r') {
            for (size_t i = 0; i < count; ++i) {
                if (recv(fd, buf.data(), buf.size(), 0) < 0) _exit(1);
            }
        }
        if (write(replies, &c, 1) != 1) _exit(1);
    }
}

long voluntarySwitches(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    }
    return -1;
}

int runWakeCost(const options& o) {
    result<udpSocket> receiver = openSocket({loopbackIPv4, 0}, o.buffer);
    result<udpSocket> sender = openSocket({loopbackIPv4, 0}, o.buffer);
    if (!receiver.ok() || !sender.ok()) return fprintf(stderr, "fanout: wakecost: cannot open sockets\n"), 1;
    sockaddr_in to = toSockaddr(receiver.value.localAddr().value);
    int commands[2], replies[2];
    if (pipe(commands) != 0 || pipe(replies) != 0) return fprintf(stderr, "fanout: wakecost: pipe: %s\n", strerror(errno)), 1;
    // Rounds of each kind in turn, so that a change in the machine's load
    // falls on both.
    constexpr size_t rounds = 10;
    size_t perRound = std::max<size_t>(o.count / rounds, 1);
    pid_t child = fork();
    if (child < 0) return fprintf(stderr, "fanout: wakecost: fork: %s\n", strerror(errno)), 1;
    if (child == 0) wakeReceiver(receiver.value.descriptor(), commands[0], replies[1], perRound, o.size);

    std::vector<uint8_t> d(o.size, 0x5a);
    std::vector<int64_t> asleep, idle;
    auto gapNs = static_cast<int64_t>(o.gapMicros * 1e3);
    auto timedSends = [&](std::vector<int64_t>& out) {
        for (size_t i = 0; i < perRound; ++i) {
            int64_t c0 = threadCpuNs();
            sendto(sender.value.descriptor(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            int64_t c1 = threadCpuNs();
            out.push_back(c1 - c0);
            sleepUntil(nowNs() + gapNs);  // the receiver is back asleep before the next
        }
    };
    auto await = [&](char c) {
        pollfd p{replies[0], POLLIN, 0};
        char got = 0;
        return poll(&p, 1, 10'000) == 1 && read(replies[0], &got, 1) == 1 && got == c;
    };
    long switches0 = voluntarySwitches(child);
    bool ok = true;
    long idleSwitches = 0;
    for (size_t r = 0; r < rounds && ok; ++r) {
        // Nobody waits on the socket: the receiver waits for a command.
        long s0 = voluntarySwitches(child);
        timedSends(idle);
        long s1 = voluntarySwitches(child);
        idleSwitches += s1 - s0;
        ok = write(commands[1], "d", 1) == 1 && await('d');  // drains what it was sent
        // The receiver sleeps in a receive on the socket.
        ok = ok && write(commands[1], "r", 1) == 1;
        sleepFor(0.01);
        timedSends(asleep);
        ok = ok && await('r');
    }
    long switches1 = voluntarySwitches(child);
    (void)!write(commands[1], "q", 1);
    waitpid(child, nullptr, 0);
    if (!ok) return fprintf(stderr, "fanout: wakecost: the receiving process did not answer\n"), 1;

    std::sort(asleep.begin(), asleep.end());
    std::sort(idle.begin(), idle.end());
    auto mean = [](const std::vector<int64_t>& v) {
        double sum = 0;
        for (int64_t x : v) sum += static_cast<double>(x);
        return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
    };
    // The receiver's own switches while it slept in receives, less those of
    // the rounds where it only waited on the pipe. A send that found it
    // awake (a busy machine had not run it yet) woke nobody, so the price of
    // one wake-up is the difference of the means over the wake-ups made.
    long wakeUps = switches1 - switches0 - idleSwitches;
    double wakeMeanNs = mean(asleep) - mean(idle);
    double perWakeUpNs = wakeUps > 0 ? wakeMeanNs * static_cast<double>(asleep.size()) / static_cast<double>(wakeUps) : 0;
    printf("mode=wakecost size=%zu sends=%zu send_asleep_p50_us=%.2f send_nowaiter_p50_us=%.2f wake_p50_us=%.2f "
           "send_asleep_mean_us=%.2f send_nowaiter_mean_us=%.2f wake_mean_us=%.2f receiver_wakeups=%ld "
           "receiver_wakeups_idle=%ld wake_per_wakeup_us=%.2f loadavg=%s\n",
           o.size, asleep.size(), percentile(asleep, 0.5) * 1e-3, percentile(idle, 0.5) * 1e-3,
           (percentile(asleep, 0.5) - percentile(idle, 0.5)) * 1e-3, mean(asleep) * 1e-3, mean(idle) * 1e-3,
           wakeMeanNs * 1e-3, wakeUps, idleSwitches, perWakeUpNs * 1e-3, loadAverage().c_str());
    return 0;
}

// --- command line ---

const char* usageText =
    "usage:\n"
    "  fanout echo -listen ADDR [-seconds S]\n"
    "  fanout flood -targets FILE -size N -rate R [-duration S] [-tick US] [-batch N]\n"
    "               [-probe-every MS] [-probe-timeout MS] [-server PID] [-relays FILE]\n"
    "               [-echo-pid PID] [-drain S] [-quiet S] [-warmup-limit S]\n"
    "  fanout wakecost [-size N] [-count N] [-gap US]\n"
    "ADDR is host:port (port 0: chosen by the system).\n";

int usage(const std::string& why) {
    fprintf(stderr, "fanout: %s\n%s", why.c_str(), usageText);
    return 2;
}

bool parseNumber(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(out) && out >= 0;
}

std::string parseOptions(int argc, char** argv, options& o) {
    if (argc < 2) return "missing mode";
    o.mode = argv[1];
    if (o.mode != "echo" && o.mode != "flood" && o.mode != "wakecost") return "unknown mode \"" + o.mode + "\"";
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        if (name.size() < 2 || name[0] != '-') return "unexpected argument \"" + name + "\"";
        name.erase(0, 1);
        if (i + 1 >= argc) return "-" + name + " needs a value";
        std::string value = argv[++i];
        if (name == "listen") {
            result<udpAddr> a = resolveUDPAddr(value, loopbackIPv4);
            if (!a.ok()) return "-listen: " + a.err.message();
            o.listen = a.value;
            o.haveListen = true;
            continue;
        }
        if (name == "targets") {
            o.targetsFile = value;
            continue;
        }
        if (name == "relays") {
            o.relaysFile = value;
            continue;
        }
        double number = 0;
        if (!parseNumber(value, number)) return "-" + name + ": not a number: " + value;
        if (name == "seconds") {
            o.seconds = number;
        } else if (name == "size") {
            o.size = static_cast<size_t>(number);
        } else if (name == "rate") {
            o.rate = number;
        } else if (name == "duration") {
            o.duration = number;
        } else if (name == "tick") {
            o.tickMicros = number;
        } else if (name == "batch") {
            o.batch = static_cast<unsigned>(std::min(number, 1e6));
        } else if (name == "probe-every") {
            o.probeEveryMs = number;
        } else if (name == "probe-timeout") {
            o.probeTimeoutMs = number;
        } else if (name == "server") {
            o.serverPid = static_cast<int>(std::min(number, 1e9));
        } else if (name == "echo-pid") {
            o.echoPid = static_cast<int>(std::min(number, 1e9));
        } else if (name == "drain") {
            o.drain = number;
        } else if (name == "quiet") {
            o.quiet = number;
        } else if (name == "warmup-limit") {
            o.warmUpLimit = number;
        } else if (name == "count") {
            o.count = static_cast<size_t>(std::min(number, 1e9));
        } else if (name == "gap") {
            o.gapMicros = number;
        } else {
            return "unknown option -" + name;
        }
    }
    if (o.mode == "echo") {
        if (!o.haveListen) return "echo needs -listen";
        if (o.seconds <= 0 || o.seconds > 7200) return "-seconds must be above 0 and at most 7200";
    }
    if (o.size < loadHeaderSize || o.size > maxLoadDatagram) {
        return formatf("-size must be %zu to %zu bytes", loadHeaderSize, maxLoadDatagram);
    }
    if (o.mode == "flood") {
        if (o.targetsFile.empty()) return "flood needs -targets";
        if (o.rate <= 0 || o.rate > 2e6) return "-rate must be above 0 and at most 2000000";
        if (o.duration <= 0 || o.duration > maxDurationSeconds) {
            return formatf("-duration must be above 0 and at most %g s", maxDurationSeconds);
        }
        if (o.tickMicros < 10 || o.tickMicros > 100'000) return "-tick must be 10 to 100000 us";
        if (o.batch < 1 || o.batch > 1024) return "-batch must be 1 to 1024";
        if (o.probeEveryMs > 1000) return "-probe-every must be at most 1000 ms";
        if (o.probeTimeoutMs < 1 || o.probeTimeoutMs > 10'000) return "-probe-timeout must be 1 to 10000 ms";
        if (o.drain > 60 || o.quiet > o.drain) return "-drain must be at most 60 s and -quiet at most -drain";
        if (o.warmUpLimit <= 0 || o.warmUpLimit > 120) return "-warmup-limit must be above 0 and at most 120 s";
    }
    if (o.mode == "wakecost") {
        if (o.count < 10 || o.count > maxWakeCount) return formatf("-count must be 10 to %zu", maxWakeCount);
        if (o.gapMicros < 10 || o.gapMicros > 100'000) return "-gap must be 10 to 100000 us";
    }
    return {};
}

}  // namespace

}  // namespace quorvane

int main(int argc, char** argv) {
    quorvane::options o;
    std::string complaint = quorvane::parseOptions(argc, argv, o);
    if (!complaint.empty()) return quorvane::usage(complaint);
    // Paced sending sleeps to absolute deadlines; the default 50 us timer
    // slack would blur a 250 us tick.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    if (o.mode == "echo") return quorvane::runEcho(o);
    if (o.mode == "flood") return quorvane::runFlood(o);
    return quorvane::runWakeCost(o);
}
