// loadgen: load generator, sink and echo endpoint of the loopback benchmark.
// bench/loopback/run drives it; README.md beside it says what is measured.
//
//   loadgen flood -to ADDR -sink ADDR -size N [-rate R] [-pace burst|single] [-duration S]
//                 [-count N] [-drain S] [-quiet S] [-batch N] [-tick US] [-buffer BYTES]
//                 [-watch PID,...]
//   loadgen rtt   -to ADDR -echo ADDR -size N [-count N] [-duration S] [-timeout MS]
//                 [-warmup N] [-buffer BYTES]
//
// flood binds a sink on -sink and sends datagrams to -to (a relay's listening
// address, or the sink itself) with sendmmsg, as fast as it can (-rate 0) or
// paced at -rate datagrams/s, while the sink counts with recvmmsg what
// arrives. Paced, it either wakes every -tick microseconds and sends what is
// due by then in one sendmmsg (-pace burst, the default: at 10000/s and a
// 250 us tick, bursts of 2-3), or wakes for every datagram and sends it on
// its own (-pace single), as a program sending one datagram per event does. rtt binds an echo endpoint on -echo and sends one datagram at a
// time to -to, waiting for its echo before the next.
//
// Both print one line of key=value figures on standard output. Errors go to
// standard error; the exit status is 1 after a failed run, 2 after a bad
// command line.
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace quorvane {

namespace {

// Flood runs end after this many datagrams at most, which bounds the sink's
// bitmap (16 MiB) whatever the duration.
constexpr uint64_t maxFloodCount = uint64_t{1} << 27;
constexpr double maxDurationSeconds = 120;
constexpr double warmUpLimitSeconds = 5;

struct options {
    std::string mode;
    udpAddr to, sink, echo;
    bool haveTo = false, haveSink = false, haveEcho = false;
    size_t size = 0;
    double rate = 0;      // datagrams/s; 0: as fast as possible
    double duration = 3;  // seconds of sending (flood), upper bound (rtt)
    uint64_t count = 0;   // flood: 0 = bounded by duration only; rtt: round trips
    double drain = 2;     // flood: longest wait for late datagrams after sending
    double quiet = 0.3;   // flood: the wait ends once nothing arrived for this long
    unsigned batch = 64;  // datagrams per sendmmsg/recvmmsg
    double tickMicros = 250;  // paced sending wakes up this often
    bool single = false;      // -pace single: every datagram sent on its own, at its own time
    int buffer = 8 << 20;     // SO_RCVBUF/SO_SNDBUF of the tool's own sockets
    std::vector<int> watch;   // relay processes whose CPU time is measured
    double timeoutMs = 500;   // rtt: an echo later than this counts as lost
    unsigned warmup = 50;     // rtt: round trips before the measured ones
};

// CLOCK_MONOTONIC in nanoseconds: the clock clock_nanosleep sleeps on.
int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void sleepUntil(int64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void sleepFor(double seconds) { sleepUntil(nowNs() + static_cast<int64_t>(seconds * 1e9)); }

int64_t threadCpuNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

error systemError(const char* what) { return error::failure(formatf("%s: %s", what, strerror(errno))); }

// --- sockets ---

// The tool must never be the bottleneck: its buffers are raised past the
// system's maximum where the process may (CAP_NET_ADMIN), to it otherwise.
void raiseBuffer(int fd, int forced, int plain, int bytes) {
    if (setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
    }
}

int bufferSize(int fd, int option) {
    int bytes = 0;
    socklen_t len = sizeof bytes;
    getsockopt(fd, SOL_SOCKET, option, &bytes, &len);
    return bytes;
}

result<udpSocket> openSocket(const udpAddr& local, int buffer) {
    result<udpSocket> s = udpSocket::bind(local);
    if (!s.ok()) return error::wrap("bind " + toString(local), s.err);
    raiseBuffer(s.value.descriptor(), SO_RCVBUFFORCE, SO_RCVBUF, buffer);
    raiseBuffer(s.value.descriptor(), SO_SNDBUFFORCE, SO_SNDBUF, buffer);
    return s;
}

// Lets a blocked receive return now and then, so its loop can see a stop request.
void setReceiveTimeout(int fd, double seconds) {
    timeval tv{static_cast<time_t>(seconds), static_cast<suseconds_t>(std::fmod(seconds, 1.0) * 1e6)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Buffers and headers of one sendmmsg or recvmmsg call, set up once and
// reused. Sending batches all go to `to`; receiving batches keep each
// sender's address (for echoing).
struct batchBuffers {
    size_t slot = 0;  // bytes per datagram buffer
    std::vector<uint8_t> bytes;
    std::vector<iovec> iov;
    std::vector<sockaddr_in> names;
    std::vector<mmsghdr> msgs;

    std::span<uint8_t> datagram(size_t i) { return {bytes.data() + i * slot, slot}; }
};

batchBuffers newBatch(unsigned n, size_t slot, const sockaddr_in* to) {
    batchBuffers b;
    b.slot = slot;
    b.bytes.assign(n * slot, 0);
    b.iov.resize(n);
    b.names.resize(n, to ? *to : sockaddr_in{});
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

// Before receiving into a batch again: recvmmsg overwrote lengths and flags.
void resetForReceive(batchBuffers& b, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        b.iov[i].iov_len = b.slot;
        b.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        b.msgs[i].msg_hdr.msg_flags = 0;
    }
}

// --- the sink ---

// What the sink thread publishes while it runs.
struct sinkProgress {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> delivered{0};  // distinct measured datagrams so far
    std::atomic<uint64_t> warmUps{0};
    std::atomic<int64_t> lastArrivalNs{0};
};

// What the sink counted; read after the sink thread has ended.
struct sinkCounts {
    tally measured;
    uint64_t damaged = 0;
    uint64_t foreign = 0;  // earlier runs' stragglers, strangers
    error err;
};

void runSink(int fd, size_t size, uint32_t run, unsigned batch, sinkProgress& progress, sinkCounts& counts) {
    // One spare byte per buffer: a longer datagram shows up as MSG_TRUNC.
    batchBuffers b = newBatch(batch, size + 1, nullptr);
    auto countBatch = [&](int n) {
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
                progress.warmUps.fetch_add(1, std::memory_order_relaxed);
            } else {
                countArrival(counts.measured, c.seq);
            }
        }
        progress.delivered.store(counts.measured.delivered, std::memory_order_relaxed);
    };
    while (!progress.stop.load(std::memory_order_relaxed)) {
        resetForReceive(b, batch);
        int n = recvmmsg(fd, b.msgs.data(), batch, MSG_WAITFORONE, nullptr);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            counts.err = systemError("recvmmsg");
            return;
        }
        progress.lastArrivalNs.store(nowNs(), std::memory_order_relaxed);
        countBatch(n);
    }
    // What already waits in the socket arrived in time, even if this thread
    // was kept from running by a busy machine.
    for (;;) {
        resetForReceive(b, batch);
        int n = recvmmsg(fd, b.msgs.data(), batch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        countBatch(n);
    }
}

// --- sending ---

struct sendResult {
    uint64_t sent = 0;
    uint64_t errors = 0;  // sendmmsg calls that failed with a transient error
    error err;
};

// Sends datagrams seq = r.sent, r.sent+1, ... up to `until` in batches.
void sendUpTo(int fd, batchBuffers& b, uint32_t run, uint64_t until, sendResult& r) {
    unsigned batch = static_cast<unsigned>(b.msgs.size());
    while (r.sent < until && !r.err) {
        unsigned k = static_cast<unsigned>(std::min<uint64_t>(batch, until - r.sent));
        for (unsigned i = 0; i < k; ++i) fillLoadDatagram(b.datagram(i), run, loadKind::measured, r.sent + i);
        int sent = sendmmsg(fd, b.msgs.data(), k, 0);
        if (sent >= 0) {
            r.sent += static_cast<uint64_t>(sent);
        } else if (errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED) {
            ++r.errors;
            return;
        } else if (errno != EINTR) {
            r.err = systemError("sendmmsg");
        }
    }
}

sendResult sendAsFastAsPossible(int fd, batchBuffers& b, uint32_t run, uint64_t limit, int64_t endNs) {
    sendResult r;
    while (r.sent < limit && !r.err && nowNs() < endNs) {
        sendUpTo(fd, b, run, std::min<uint64_t>(limit, r.sent + b.msgs.size()), r);
    }
    return r;
}

// Paced by absolute deadlines: at every tick it sends what is due by then,
// so a late wake-up is made up by a larger batch instead of drifting.
sendResult sendPaced(int fd, batchBuffers& b, uint32_t run, double rate, uint64_t limit, int64_t startNs,
                     int64_t durationNs, int64_t tickNs) {
    sendResult r;
    for (;;) {
        int64_t elapsed = std::min(nowNs() - startNs, durationNs);
        auto due = static_cast<uint64_t>(static_cast<double>(elapsed) * 1e-9 * rate);
        sendUpTo(fd, b, run, std::min(due, limit), r);
        if (r.err || elapsed >= durationNs || r.sent >= limit) return r;
        // The next tick, or later when not even one datagram is due by then.
        auto nextDue = static_cast<int64_t>(std::ceil(static_cast<double>(r.sent + 1) / rate * 1e9));
        sleepUntil(startNs + std::min(std::max((elapsed / tickNs + 1) * tickNs, nextDue), durationNs));
    }
}

// Sends warm-up datagrams until one reaches the sink: a relay creates its
// session, socat forks its children, and none of that is measured.
error warmUp(int fd, const udpAddr& to, size_t size, uint32_t run, const sinkProgress& progress) {
    std::vector<uint8_t> d(size);
    sockaddr_in sa = toSockaddr(to);
    int64_t end = nowNs() + static_cast<int64_t>(warmUpLimitSeconds * 1e9);
    for (uint64_t seq = 0; progress.warmUps.load() == 0; ++seq) {
        if (nowNs() > end) return error::failure(formatf("no datagram reached the sink within %g s", warmUpLimitSeconds));
        fillLoadDatagram(d, run, loadKind::warmUp, seq);
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        sleepFor(0.01);
    }
    sleepFor(0.05);  // the rest of the warm-up datagrams pass
    return {};
}

uint32_t newRunID() {
    std::random_device rd;
    return rd();
}

// CPU figures taken at the start and at the end of the measured window.
struct cpuSnapshot {
    uint64_t relayTicks = 0;
    uint64_t softirqTicks = 0;
    uint64_t machineTicks = 0;
    uint64_t udpDrops = 0;  // machine-wide
    int64_t generatorNs = 0;
    int64_t sinkNs = 0;
};

result<cpuSnapshot> takeSnapshot(const std::vector<int>& watch, clockid_t sinkClock) {
    cpuSnapshot s;
    if (!watch.empty()) {
        result<uint64_t> ticks = processTreeTicks(watch);
        if (!ticks.ok()) return error::wrap("relay CPU time", ticks.err);
        s.relayTicks = ticks.value;
    }
    s.softirqTicks = softirqThreadTicks();
    s.machineTicks = machineBusyTicks();
    s.udpDrops = udpReceiveBufferErrors();
    s.generatorNs = threadCpuNs(CLOCK_THREAD_CPUTIME_ID);
    s.sinkNs = threadCpuNs(sinkClock);
    return s;
}

std::string rateText(double rate) { return rate > 0 ? formatf("%.0f", rate) : "max"; }

int runFlood(const options& o) {
    uint32_t run = newRunID();
    result<udpSocket> sink = openSocket(o.sink, o.buffer);
    if (!sink.ok()) return fprintf(stderr, "loadgen: sink: %s\n", sink.err.message().c_str()), 1;
    setReceiveTimeout(sink.value.descriptor(), 0.02);
    result<udpSocket> gen = openSocket({loopbackIPv4, 0}, o.buffer);
    if (!gen.ok()) return fprintf(stderr, "loadgen: generator: %s\n", gen.err.message().c_str()), 1;
    int fd = gen.value.descriptor();

    sinkProgress progress;
    sinkCounts counts;
    std::thread sinkThread([&] { runSink(sink.value.descriptor(), o.size, run, o.batch, progress, counts); });
    clockid_t sinkClock;
    pthread_getcpuclockid(sinkThread.native_handle(), &sinkClock);
    auto fail = [&](const std::string& why) {
        progress.stop = true;
        sinkThread.join();
        fprintf(stderr, "loadgen: %s\n", why.c_str());
        return 1;
    };

    if (error err = warmUp(fd, o.to, o.size, run, progress)) return fail(err.message());

    sockaddr_in to = toSockaddr(o.to);
    batchBuffers b = newBatch(o.batch, o.size, &to);
    uint64_t limit = o.count;
    if (limit == 0) limit = o.rate > 0 ? static_cast<uint64_t>(std::llround(o.rate * o.duration)) : maxFloodCount;
    limit = std::min(limit, maxFloodCount);

    std::string load = loadAverage();
    result<cpuSnapshot> before = takeSnapshot(o.watch, sinkClock);
    if (!before.ok()) return fail(before.err.message());
    int64_t durationNs = static_cast<int64_t>(o.duration * 1e9);
    int64_t t0 = nowNs();
    // One nanosecond of tick: every wake-up is a datagram's own due time.
    int64_t tickNs = o.single ? 1 : static_cast<int64_t>(o.tickMicros * 1e3);
    sendResult s = o.rate > 0 ? sendPaced(fd, b, run, o.rate, limit, t0, durationNs, tickNs)
                              : sendAsFastAsPossible(fd, b, run, limit, t0 + durationNs);
    int64_t t1 = nowNs();
    uint64_t inWindow = progress.delivered.load();
    if (s.err) return fail(s.err.message());

    // Drain: what the relays still hold arrives late but is not lost.
    auto drainNs = static_cast<int64_t>(o.drain * 1e9), quietNs = static_cast<int64_t>(o.quiet * 1e9);
    for (;;) {
        int64_t now = nowNs();
        if (now - t1 >= drainNs) break;
        if (now - std::max(t1, progress.lastArrivalNs.load()) >= quietNs) break;
        sleepFor(0.01);
    }
    int64_t t2 = nowNs();
    result<cpuSnapshot> after = takeSnapshot(o.watch, sinkClock);
    progress.stop = true;
    sinkThread.join();
    if (!after.ok()) return fail(after.err.message());
    if (counts.err) return fprintf(stderr, "loadgen: sink: %s\n", counts.err.message().c_str()), 1;

    const tally& t = counts.measured;
    double seconds = static_cast<double>(t1 - t0) * 1e-9;
    double relayUs = ticksToMicros(after.value.relayTicks - before.value.relayTicks);
    double genUs = static_cast<double>(after.value.generatorNs - before.value.generatorNs) * 1e-3;
    double sinkUs = static_cast<double>(after.value.sinkNs - before.value.sinkNs) * 1e-3;
    double softirqUs = ticksToMicros(after.value.softirqTicks - before.value.softirqTicks);
    double machineUs = ticksToMicros(after.value.machineTicks - before.value.machineTicks);
    auto delivered = static_cast<double>(t.delivered);
    std::string relay = "-", relayPer = "-", relayRate = "-";
    if (!o.watch.empty()) {
        relay = formatf("%.0f", relayUs);
        if (t.delivered > 0) relayPer = formatf("%.2f", relayUs / delivered);
        if (relayUs > 0) relayRate = formatf("%.0f", delivered / (relayUs * 1e-6));
    }
    printf("mode=flood size=%zu rate=%s pace=%s seconds=%.3f sent=%llu offered_pps=%.0f delivered=%llu delivered_pps=%.0f "
           "mbit_s=%.1f lost=%llu loss_pct=%.3f duplicated=%llu reordered=%llu damaged=%llu foreign=%llu "
           "send_errors=%llu relay_cpu_us=%s relay_us_per_dgram=%s relay_dgrams_per_cpu_s=%s gen_cpu_us=%.0f "
           "sink_cpu_us=%.0f gen_us_per_sent=%.2f sink_us_per_dgram=%.2f softirq_cpu_us=%.0f machine_cpu_us=%.0f other_cpu_us=%.0f "
           "other_cores=%.2f udp_rcvbuf_errors=%llu drain_s=%.3f rcvbuf=%d sndbuf=%d loadavg=%s\n",
           o.size, rateText(o.rate).c_str(), o.rate <= 0 ? "none" : o.single ? "single" : "burst", seconds, static_cast<unsigned long long>(s.sent),
           static_cast<double>(s.sent) / seconds, static_cast<unsigned long long>(t.delivered),
           static_cast<double>(inWindow) / seconds, static_cast<double>(inWindow * o.size) * 8 / seconds / 1e6,
           static_cast<unsigned long long>(s.sent - t.delivered),
           s.sent ? 100.0 * static_cast<double>(s.sent - t.delivered) / static_cast<double>(s.sent) : 0.0,
           static_cast<unsigned long long>(t.duplicated), static_cast<unsigned long long>(t.reordered),
           static_cast<unsigned long long>(counts.damaged), static_cast<unsigned long long>(counts.foreign),
           static_cast<unsigned long long>(s.errors), relay.c_str(), relayPer.c_str(), relayRate.c_str(), genUs,
           sinkUs, s.sent ? genUs / static_cast<double>(s.sent) : 0.0, t.delivered ? sinkUs / delivered : 0.0,
           softirqUs, machineUs,
           machineUs - relayUs - genUs - sinkUs - softirqUs,
           (machineUs - relayUs - genUs - sinkUs - softirqUs) / (static_cast<double>(t2 - t0) * 1e-3),
           static_cast<unsigned long long>(after.value.udpDrops - before.value.udpDrops),
           static_cast<double>(t2 - t1) * 1e-9,
           bufferSize(sink.value.descriptor(), SO_RCVBUF), bufferSize(fd, SO_SNDBUF), load.c_str());
    return 0;
}

// --- round trips ---

void runEcho(int fd, size_t slot, const std::atomic<bool>& stop) {
    constexpr unsigned batch = 16;
    batchBuffers b = newBatch(batch, slot, nullptr);
    while (!stop.load(std::memory_order_relaxed)) {
        resetForReceive(b, batch);
        int n = recvmmsg(fd, b.msgs.data(), batch, MSG_WAITFORONE, nullptr);
        if (n <= 0) continue;  // the receive timeout, to look at `stop`
        for (int i = 0; i < n; ++i) b.iov[static_cast<size_t>(i)].iov_len = b.msgs[static_cast<size_t>(i)].msg_len;
        sendmmsg(fd, b.msgs.data(), static_cast<unsigned>(n), 0);
    }
}

enum class echoOutcome { answered, timedOut, failed };

// Sends one datagram and waits for its own echo; stragglers of earlier,
// timed-out round trips are skipped, damaged echoes counted.
echoOutcome roundTrip(int fd, const sockaddr_in& to, std::vector<uint8_t>& out, std::vector<uint8_t>& in,
                      uint32_t run, loadKind kind, uint64_t seq, int64_t timeoutNs, uint64_t& damaged,
                      int64_t& rttNs) {
    fillLoadDatagram(out, run, kind, seq);
    int64_t start = nowNs();
    if (sendto(fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        return echoOutcome::failed;
    }
    while (nowNs() - start < timeoutNs) {
        ssize_t n = recv(fd, in.data(), in.size(), MSG_TRUNC);
        int64_t end = nowNs();
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return echoOutcome::failed;
        }
        auto len = static_cast<size_t>(n);
        loadCheck c = checkLoadDatagram(std::span(in).first(std::min(len, in.size())), run, len > in.size());
        if (c.verdict == loadVerdict::damaged) ++damaged;
        if (c.verdict != loadVerdict::intact || c.kind != kind || c.seq != seq) continue;
        rttNs = end - start;
        return echoOutcome::answered;
    }
    return echoOutcome::timedOut;
}

// Nearest-rank percentile of sorted samples.
double percentile(const std::vector<int64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1]);
}

int runRoundTrips(const options& o) {
    uint32_t run = newRunID();
    result<udpSocket> echo = openSocket(o.echo, o.buffer);
    if (!echo.ok()) return fprintf(stderr, "loadgen: echo: %s\n", echo.err.message().c_str()), 1;
    setReceiveTimeout(echo.value.descriptor(), 0.02);
    result<udpSocket> prober = openSocket({loopbackIPv4, 0}, o.buffer);
    if (!prober.ok()) return fprintf(stderr, "loadgen: prober: %s\n", prober.err.message().c_str()), 1;
    int fd = prober.value.descriptor();
    setReceiveTimeout(fd, 0.02);

    std::atomic<bool> stop{false};
    std::thread echoThread([&] { runEcho(echo.value.descriptor(), o.size + 1, stop); });
    auto finish = [&](int status) {
        stop = true;
        echoThread.join();
        return status;
    };

    sockaddr_in to = toSockaddr(o.to);
    std::vector<uint8_t> out(o.size), in(o.size + 1);
    uint64_t damaged = 0, lost = 0;
    int64_t rtt = 0;
    // Open the path (sessions, socat's children) with patient probes first.
    int64_t openBy = nowNs() + static_cast<int64_t>(warmUpLimitSeconds * 1e9);
    uint64_t seq = 0;
    for (;; ++seq) {
        if (nowNs() > openBy) {
            fprintf(stderr, "loadgen: no echo within %g s\n", warmUpLimitSeconds);
            return finish(1);
        }
        echoOutcome e = roundTrip(fd, to, out, in, run, loadKind::warmUp, seq, 100'000'000, damaged, rtt);
        if (e == echoOutcome::answered) break;
        if (e == echoOutcome::failed) {
            fprintf(stderr, "loadgen: round trip: %s\n", strerror(errno));
            return finish(1);
        }
    }
    auto timeoutNs = static_cast<int64_t>(o.timeoutMs * 1e6);
    for (unsigned i = 0; i < o.warmup; ++i) {
        roundTrip(fd, to, out, in, run, loadKind::warmUp, ++seq, timeoutNs, damaged, rtt);
    }

    std::string load = loadAverage();
    uint64_t count = o.count ? o.count : 2000;
    std::vector<int64_t> samples;
    samples.reserve(count);
    int64_t end = nowNs() + static_cast<int64_t>(o.duration * 1e9);
    for (uint64_t i = 0; i < count && nowNs() < end; ++i) {
        echoOutcome e = roundTrip(fd, to, out, in, run, loadKind::measured, i, timeoutNs, damaged, rtt);
        if (e == echoOutcome::answered) {
            samples.push_back(rtt);
        } else if (e == echoOutcome::timedOut) {
            ++lost;
        } else {
            fprintf(stderr, "loadgen: round trip: %s\n", strerror(errno));
            return finish(1);
        }
    }
    finish(0);
    if (samples.empty()) return fprintf(stderr, "loadgen: no round trip answered\n"), 1;

    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (int64_t v : samples) sum += static_cast<double>(v);
    printf("mode=rtt size=%zu samples=%zu lost=%llu damaged=%llu p50_us=%.1f p99_us=%.1f min_us=%.1f mean_us=%.1f "
           "max_us=%.1f loadavg=%s\n",
           o.size, samples.size(), static_cast<unsigned long long>(lost), static_cast<unsigned long long>(damaged),
           percentile(samples, 0.50) * 1e-3, percentile(samples, 0.99) * 1e-3,
           static_cast<double>(samples.front()) * 1e-3, sum / static_cast<double>(samples.size()) * 1e-3,
           static_cast<double>(samples.back()) * 1e-3, load.c_str());
    return 0;
}

// --- command line ---

const char* usageText =
    "usage:\n"
    "  loadgen flood -to ADDR -sink ADDR -size N [-rate R] [-pace burst|single] [-duration S]\n"
    "                [-count N] [-drain S] [-quiet S] [-batch N] [-tick US] [-buffer BYTES]\n"
    "                [-watch PID,...]\n"
    "  loadgen rtt   -to ADDR -echo ADDR -size N [-count N] [-duration S] [-timeout MS]\n"
    "                [-warmup N] [-buffer BYTES]\n"
    "ADDR is host:port. -rate 0 (the default) sends as fast as possible.\n";

int usage(const std::string& why) {
    fprintf(stderr, "loadgen: %s\n%s", why.c_str(), usageText);
    return 2;
}

bool parseNumber(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(out) && out >= 0;
}

// Fills `o` from "-name value" or "-name=value" pairs; returns the first
// complaint, or an empty text.
std::string parseOptions(int argc, char** argv, options& o) {
    if (argc < 2) return "missing mode";
    o.mode = argv[1];
    if (o.mode != "flood" && o.mode != "rtt") return "unknown mode \"" + o.mode + "\"";
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i], value;
        if (name.rfind("--", 0) == 0) name.erase(0, 1);
        if (name.size() < 2 || name[0] != '-') return "unexpected argument \"" + name + "\"";
        name.erase(0, 1);
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.erase(eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return "-" + name + " needs a value";
        }
        double number = 0;
        auto address = [&](udpAddr& a, bool& have) {
            result<udpAddr> r = resolveUDPAddr(value, loopbackIPv4);
            if (!r.ok()) return "-" + name + ": " + r.err.message();
            a = r.value;
            have = true;
            return std::string();
        };
        auto numeric = [&]() { return parseNumber(value, number) ? std::string() : "-" + name + ": not a number: " + value; };
        std::string complaint;
        if (name == "to") {
            complaint = address(o.to, o.haveTo);
        } else if (name == "sink") {
            complaint = address(o.sink, o.haveSink);
        } else if (name == "echo") {
            complaint = address(o.echo, o.haveEcho);
        } else if (name == "pace") {
            if (value != "burst" && value != "single") return "-pace must be burst or single";
            o.single = value == "single";
        } else if (name == "watch") {
            o.watch.clear();
            for (size_t at = 0; at < value.size();) {
                size_t comma = std::min(value.find(',', at), value.size());
                int pid = std::atoi(value.substr(at, comma - at).c_str());
                if (pid <= 0) return "-watch: not a process id list: " + value;
                o.watch.push_back(pid);
                at = comma + 1;
            }
        } else if (name == "size" || name == "rate" || name == "duration" || name == "count" || name == "drain" ||
                   name == "quiet" || name == "batch" || name == "tick" || name == "buffer" || name == "timeout" ||
                   name == "warmup") {
            complaint = numeric();
            if (name == "size") o.size = static_cast<size_t>(number);
            if (name == "rate") o.rate = number;
            if (name == "duration") o.duration = number;
            if (name == "count") o.count = static_cast<uint64_t>(number);
            if (name == "drain") o.drain = number;
            if (name == "quiet") o.quiet = number;
            if (name == "batch") o.batch = static_cast<unsigned>(number);
            if (name == "tick") o.tickMicros = number;
            if (name == "buffer") o.buffer = static_cast<int>(std::min(number, 1e9));
            if (name == "timeout") o.timeoutMs = number;
            if (name == "warmup") o.warmup = static_cast<unsigned>(number);
        } else {
            return "unknown option -" + name;
        }
        if (!complaint.empty()) return complaint;
    }
    if (!o.haveTo) return "-to is required";
    if (o.mode == "flood" && !o.haveSink) return "flood needs -sink";
    if (o.mode == "rtt" && !o.haveEcho) return "rtt needs -echo";
    if (o.size < loadHeaderSize || o.size > maxLoadDatagram) {
        return formatf("-size must be %zu to %zu bytes", loadHeaderSize, maxLoadDatagram);
    }
    if (o.duration <= 0 || o.duration > maxDurationSeconds) return formatf("-duration must be above 0 and at most %g s", maxDurationSeconds);
    if (o.drain > 60 || o.quiet > o.drain) return "-drain must be at most 60 s and -quiet at most -drain";
    if (o.batch < 1 || o.batch > 1024) return "-batch must be 1 to 1024";
    if (o.tickMicros < 10 || o.tickMicros > 100'000) return "-tick must be 10 to 100000 us";
    if (o.timeoutMs < 1 || o.timeoutMs > 10'000) return "-timeout must be 1 to 10000 ms";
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
    return o.mode == "flood" ? quorvane::runFlood(o) : quorvane::runRoundTrips(o);
}
