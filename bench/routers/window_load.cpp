// windowload: one session saturated both ways with a window of datagrams in
// flight, each one checked where it arrives. bench/routers/run drives it;
// README.md beside it says what is measured.
//
//   windowload -relay ADDR -endpoint ADDR [-size N] [-window N] [-duration S]
//              [-count N] [-direction both|up|down] [-direct] [-stall S]
//              [-batch N] [-patience S] [-watch PID] [-server PID]
//
// The tool plays both ends of the tunnel. Its peer socket (the WireGuard
// peer's side) sends "up" datagrams to the client relay at -relay and takes
// the "down" ones the client relay opened; its endpoint socket, bound on
// -endpoint (the server relay's -forward), takes the up datagrams the server
// relay opened and sends the down ones back to where they came from, as a
// WireGuard endpoint answers. Each direction keeps at most -window datagrams
// sent but not yet arrived: the sender waits for the receiver, so the
// slowest stage sets the rate and no queue overflows. A window that makes
// no progress for -stall seconds (a datagram lost) is written off and
// counted.
//
// -duration S sends for S seconds; -count N sends N datagrams per direction
// and waits for them (for instruction counts, where the rate does not
// matter). Before either, one warm-up datagram every -patience seconds
// (default 0.05) each way until one arrived; how many were sent is part of
// the output, since a relay seals or opens them as well. -direct sends
// straight from one socket to the other, no relay: the tool's own capacity.
//
// CPU, in cores busy over the window: the client relay (-watch, all its
// threads), the server relay (-server), the tool itself, and the rest of the
// machine (other_cores: other programs, which make the figures noisy).
//
// Prints one line per direction of key=value figures on standard output.
// Errors go to standard error; the exit status is 1 after a failed run, 2
// after a bad command line.
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/net/address.h"
#include "common/net/udp.h"
#include "common/text/format.h"
#include "cputime.h"
#include "datagram.h"
#include "tally.h"

namespace quorvane {

namespace {

// Bounds the receivers' bitmaps (16 MiB each) and every run's length.
constexpr uint64_t maxCount = uint64_t{1} << 27;
constexpr double maxDurationSeconds = 120;
constexpr double warmUpLimitSeconds = 30;  // qemu with -singlestep starts slowly

struct options {
    udpAddr relay, endpoint;
    bool haveRelay = false, haveEndpoint = false;
    size_t size = 1400;
    unsigned window = 512;
    double duration = 10;
    uint64_t count = 0;  // 0: bounded by the duration
    bool up = true, down = true;
    bool direct = false;
    double stall = 1;
    double patience = 0.05;
    unsigned batch = 32;
    int client = 0, server = 0;  // processes whose CPU time is taken; 0: none
};

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void sleepFor(double seconds) {
    int64_t ns = nowNs() + static_cast<int64_t>(seconds * 1e9);
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

error systemError(const char* what) { return error::failure(formatf("%s: %s", what, strerror(errno))); }

// The tool must not be where datagrams wait or drop: 8 MiB buffers, past
// the system's maximum where the process may.
void raiseBuffers(int fd) {
    int bytes = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    // A blocked receive returns now and then, so its loop sees a stop request.
    timeval tv{0, 20'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One direction of the tunnel: who sends where, and what arrived.
struct direction {
    const char* name = "";
    uint32_t run = 0;  // each direction its own, so a datagram gone the wrong way is foreign
    int sendFd = -1, receiveFd = -1;
    std::atomic<bool> haveTarget{false};
    sockaddr_in to{};  // set before haveTarget

    // The receiver's progress, which the sender waits on.
    std::mutex lock;
    std::condition_variable arrived;
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> warmUps{0};
    std::atomic<int64_t> lastArrivalNs{0};
    sockaddr_in lastFrom{};  // the receiver's last sender, under `lock`

    // The sender's progress.
    std::atomic<uint64_t> sent{0};
    uint64_t warmUpsSent = 0;
    uint64_t writtenOff = 0;  // in flight when a window stalled
    uint64_t stalls = 0;
    uint64_t sendErrors = 0;  // transient: ENOBUFS, EAGAIN, ECONNREFUSED

    // Read after the receiver ended.
    tally counts;
    uint64_t damaged = 0, foreign = 0;
    error err;
};

void receive(direction& d, size_t size, unsigned batch, const std::atomic<bool>& stop) {
    // One spare byte per buffer: a longer datagram shows up as MSG_TRUNC.
    size_t slot = size + 1;
    std::vector<uint8_t> bytes(batch * slot);
    std::vector<iovec> iov(batch);
    std::vector<sockaddr_in> names(batch);
    std::vector<mmsghdr> msgs(batch);
    for (unsigned i = 0; i < batch; ++i) {
        iov[i] = {bytes.data() + i * slot, slot};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &names[i];
    }
    while (!stop.load(std::memory_order_relaxed)) {
        for (unsigned i = 0; i < batch; ++i) {
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            msgs[i].msg_hdr.msg_flags = 0;
        }
        int n = recvmmsg(d.receiveFd, msgs.data(), batch, MSG_WAITFORONE, nullptr);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            d.err = systemError("recvmmsg");
            return;
        }
        uint64_t warmUps = 0;
        for (int i = 0; i < n; ++i) {
            const mmsghdr& m = msgs[static_cast<size_t>(i)];
            std::span<const uint8_t> in{bytes.data() + static_cast<size_t>(i) * slot, std::min<size_t>(m.msg_len, slot)};
            loadCheck c = checkLoadDatagram(in, d.run, (m.msg_hdr.msg_flags & MSG_TRUNC) != 0);
            if (c.verdict == loadVerdict::foreign) {
                ++d.foreign;
            } else if (c.verdict == loadVerdict::damaged || c.seq >= maxCount) {
                ++d.damaged;
            } else if (c.kind == loadKind::warmUp) {
                ++warmUps;
            } else {
                countArrival(d.counts, c.seq);
            }
        }
        {
            std::lock_guard<std::mutex> g(d.lock);
            d.lastFrom = names[static_cast<size_t>(n) - 1];
            d.delivered.store(d.counts.delivered, std::memory_order_relaxed);
            d.warmUps.fetch_add(warmUps, std::memory_order_relaxed);
            d.lastArrivalNs.store(nowNs(), std::memory_order_relaxed);
        }
        d.arrived.notify_one();
    }
}

// Sends while fewer than `window` datagrams are in flight, until `endNs` or
// `limit` datagrams.
void send(direction& d, const options& o, uint64_t limit, int64_t endNs) {
    std::vector<uint8_t> bytes(o.batch * o.size);
    std::vector<iovec> iov(o.batch);
    std::vector<mmsghdr> msgs(o.batch);
    for (unsigned i = 0; i < o.batch; ++i) {
        iov[i] = {bytes.data() + i * o.size, o.size};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &d.to;
        msgs[i].msg_hdr.msg_namelen = sizeof d.to;
    }
    auto stallNs = static_cast<int64_t>(o.stall * 1e9);
    uint64_t sent = 0;
    int64_t progressNs = nowNs();
    uint64_t lastDelivered = 0;
    while (sent < limit && nowNs() < endNs) {
        uint64_t delivered = d.delivered.load(std::memory_order_relaxed);
        if (delivered != lastDelivered) {
            lastDelivered = delivered;
            progressNs = nowNs();
        }
        uint64_t gone = delivered + d.writtenOff;
        uint64_t inFlight = sent > gone ? sent - gone : 0;
        if (inFlight >= o.window) {
            std::unique_lock<std::mutex> g(d.lock);
            d.arrived.wait_for(g, std::chrono::milliseconds(10),
                               [&] { return d.delivered.load(std::memory_order_relaxed) != delivered; });
            if (d.delivered.load(std::memory_order_relaxed) == delivered && nowNs() - progressNs > stallNs) {
                d.writtenOff += inFlight;
                ++d.stalls;
                progressNs = nowNs();
            }
            continue;
        }
        auto k = static_cast<unsigned>(std::min<uint64_t>({o.batch, o.window - inFlight, limit - sent}));
        for (unsigned i = 0; i < k; ++i) {
            fillLoadDatagram({bytes.data() + i * o.size, o.size}, d.run, loadKind::measured, sent + i);
        }
        int n = sendmmsg(d.sendFd, msgs.data(), k, 0);
        if (n > 0) {
            sent += static_cast<uint64_t>(n);
            d.sent.store(sent, std::memory_order_relaxed);
        } else if (n < 0 && (errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED)) {
            ++d.sendErrors;
            sleepFor(0.0005);
        } else if (n < 0 && errno != EINTR) {
            d.err = systemError("sendmmsg");
            break;
        }
    }
}

// Sends warm-up datagrams one by one until one arrives: the relays make the
// session, and the endpoint learns where to answer.
error warmUp(direction& d, size_t size, double patience) {
    std::vector<uint8_t> out(size);
    int64_t end = nowNs() + static_cast<int64_t>(warmUpLimitSeconds * 1e9);
    for (uint64_t seq = 0; d.warmUps.load() == 0; ++seq) {
        if (nowNs() > end) return error::failure(formatf("%s: nothing arrived within %g s", d.name, warmUpLimitSeconds));
        fillLoadDatagram(out, d.run, loadKind::warmUp, seq);
        sendto(d.sendFd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to);
        ++d.warmUpsSent;
        for (int64_t next = nowNs() + static_cast<int64_t>(patience * 1e9); nowNs() < next && d.warmUps.load() == 0;) {
            sleepFor(0.001);
        }
    }
    sleepFor(0.2);  // the rest of the warm-up datagrams pass
    return {};
}

uint32_t newRunID() {
    std::random_device rd;
    return rd();
}

// CPU time so far, for the cores each part kept busy over the window.
struct cpuTimes {
    uint64_t client = 0, server = 0, machine = 0;  // clock ticks
    int64_t selfNs = 0;
};

uint64_t processTicks(int pid) {
    if (pid == 0) return 0;
    result<uint64_t> ticks = processTreeTicks(std::span<const int>(&pid, 1));
    return ticks.ok() ? ticks.value : 0;
}

cpuTimes takeCpuTimes(const options& o) {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return {processTicks(o.client), processTicks(o.server), machineBusyTicks(),
            int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec};
}

int fail(const std::string& why) {
    fprintf(stderr, "windowload: %s\n", why.c_str());
    return 1;
}

int runLoad(const options& o) {
    result<udpSocket> peer = udpSocket::bind({loopbackIPv4, 0});
    if (!peer.ok()) return fail("peer socket: " + peer.err.message());
    result<udpSocket> endpoint = udpSocket::bind(o.endpoint);
    if (!endpoint.ok()) return fail("bind " + toString(o.endpoint) + ": " + endpoint.err.message());
    raiseBuffers(peer.value.descriptor());
    raiseBuffers(endpoint.value.descriptor());
    result<udpAddr> peerAddr = peer.value.localAddr();
    if (!peerAddr.ok()) return fail("peer socket: " + peerAddr.err.message());

    direction up, down;
    up.name = "up";
    up.run = newRunID();
    up.sendFd = peer.value.descriptor();
    up.receiveFd = endpoint.value.descriptor();
    up.to = toSockaddr(o.direct ? o.endpoint : o.relay);
    down.name = "down";
    down.run = up.run + 1;
    down.sendFd = endpoint.value.descriptor();
    down.receiveFd = peer.value.descriptor();

    std::atomic<bool> stop{false};
    std::thread upReceiver([&] { receive(up, o.size, o.batch, stop); });
    std::thread downReceiver([&] { receive(down, o.size, o.batch, stop); });
    auto finish = [&] {
        stop = true;
        upReceiver.join();
        downReceiver.join();
    };

    // Up first: the server relay's session exists, and the endpoint knows
    // the address to answer to, once an up datagram arrived.
    if (error err = warmUp(up, o.size, o.patience)) return finish(), fail(err.message());
    if (o.direct) {
        down.to = toSockaddr(peerAddr.value);
    } else {
        std::lock_guard<std::mutex> g(up.lock);
        down.to = up.lastFrom;
    }
    if (error err = warmUp(down, o.size, o.patience)) return finish(), fail(err.message());

    std::string load = loadAverage();
    uint64_t limit = o.count ? o.count : maxCount;
    cpuTimes before = takeCpuTimes(o);
    int64_t t0 = nowNs();
    int64_t endNs = t0 + static_cast<int64_t>((o.count ? maxDurationSeconds : o.duration) * 1e9);
    std::thread upSender, downSender;
    if (o.up) upSender = std::thread([&] { send(up, o, limit, endNs); });
    if (o.down) downSender = std::thread([&] { send(down, o, limit, endNs); });
    if (o.up) upSender.join();
    if (o.down) downSender.join();
    int64_t t1 = nowNs();
    uint64_t upInWindow = up.delivered.load(), downInWindow = down.delivered.load();
    cpuTimes after = takeCpuTimes(o);

    // Drain: what the relays still hold arrives late but is not lost. With
    // -count, everything sent is waited for, as long as something arrives
    // every -stall seconds.
    int64_t drainEnd = t1 + static_cast<int64_t>((o.count ? maxDurationSeconds : 5) * 1e9);
    auto quietNs = static_cast<int64_t>((o.count ? std::max(o.stall, 1.0) : 1) * 1e9);
    for (;;) {
        int64_t now = nowNs();
        bool whole = up.delivered.load() >= up.sent.load() && down.delivered.load() >= down.sent.load();
        int64_t last = std::max({t1, up.lastArrivalNs.load(), down.lastArrivalNs.load()});
        if (whole || now > drainEnd || now - last > quietNs) break;
        sleepFor(0.01);
    }
    finish();
    for (direction* d : {&up, &down}) {
        if (d->err) return fail(std::string(d->name) + ": " + d->err.message());
    }

    double seconds = static_cast<double>(t1 - t0) * 1e-9;
    auto cores = [&](uint64_t cpuTimes::*field) {
        return ticksToMicros(after.*field - before.*field) * 1e-6 / seconds;
    };
    double self = static_cast<double>(after.selfNs - before.selfNs) * 1e-9 / seconds;
    double others = cores(&cpuTimes::machine) - cores(&cpuTimes::client) - cores(&cpuTimes::server) - self;
    std::string cpu = formatf("client_cores=%.2f server_cores=%.2f tool_cores=%.2f other_cores=%.2f",
                              cores(&cpuTimes::client), cores(&cpuTimes::server), self, others);
    for (direction* d : {&up, &down}) {
        if ((d == &up && !o.up) || (d == &down && !o.down)) continue;
        uint64_t inWindow = d == &up ? upInWindow : downInWindow;
        uint64_t sent = d->sent.load();
        const tally& t = d->counts;
        printf("direction=%s size=%zu window=%u seconds=%.3f sent=%llu delivered=%llu in_window=%llu pps=%.0f "
               "mbit_s=%.2f lost=%llu duplicated=%llu reordered=%llu damaged=%llu foreign=%llu stalls=%llu "
               "send_errors=%llu warmups=%llu %s loadavg=%s\n",
               d->name, o.size, o.window, seconds, static_cast<unsigned long long>(sent),
               static_cast<unsigned long long>(t.delivered), static_cast<unsigned long long>(inWindow),
               static_cast<double>(inWindow) / seconds, static_cast<double>(inWindow * o.size) * 8 / seconds / 1e6,
               static_cast<unsigned long long>(sent - std::min(sent, t.delivered)),
               static_cast<unsigned long long>(t.duplicated), static_cast<unsigned long long>(t.reordered),
               static_cast<unsigned long long>(d->damaged), static_cast<unsigned long long>(d->foreign),
               static_cast<unsigned long long>(d->stalls), static_cast<unsigned long long>(d->sendErrors),
               static_cast<unsigned long long>(d->warmUpsSent), cpu.c_str(), load.c_str());
    }
    return 0;
}

// --- command line ---

const char* usageText =
    "usage: windowload -relay ADDR -endpoint ADDR [-size N] [-window N] [-duration S] [-count N]\n"
    "                  [-direction both|up|down] [-direct] [-stall S] [-batch N] [-patience S]\n"
    "                  [-watch PID] [-server PID]\n";

int usage(const std::string& why) {
    fprintf(stderr, "windowload: %s\n%s", why.c_str(), usageText);
    return 2;
}

bool parseNumber(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == 0;
}

std::string parseOptions(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "-direct") {
            o.direct = true;
            continue;
        }
        if (name.size() < 2 || name[0] != '-' || i + 1 >= argc) return "bad argument " + name;
        std::string value = argv[++i];
        name.erase(0, 1);
        double number = 0;
        auto address = [&](udpAddr& a, bool& have) {
            result<udpAddr> r = resolveUDPAddr(value, loopbackIPv4);
            if (!r.ok()) return "-" + name + ": " + r.err.message();
            a = r.value;
            have = true;
            return std::string();
        };
        auto numeric = [&](double low, double high) {
            if (!parseNumber(value, number) || number < low || number > high) {
                return formatf("-%s: %s is not a number from %g to %g", name.c_str(), value.c_str(), low, high);
            }
            return std::string();
        };
        std::string complaint;
        if (name == "relay") {
            complaint = address(o.relay, o.haveRelay);
        } else if (name == "endpoint") {
            complaint = address(o.endpoint, o.haveEndpoint);
        } else if (name == "size") {
            if ((complaint = numeric(static_cast<double>(loadHeaderSize), 65507)).empty()) o.size = static_cast<size_t>(number);
        } else if (name == "window") {
            if ((complaint = numeric(1, 65536)).empty()) o.window = static_cast<unsigned>(number);
        } else if (name == "duration") {
            if ((complaint = numeric(0.001, maxDurationSeconds)).empty()) o.duration = number;
        } else if (name == "count") {
            if ((complaint = numeric(1, static_cast<double>(maxCount))).empty()) o.count = static_cast<uint64_t>(number);
        } else if (name == "stall") {
            if ((complaint = numeric(0.01, 60)).empty()) o.stall = number;
        } else if (name == "batch") {
            if ((complaint = numeric(1, 1024)).empty()) o.batch = static_cast<unsigned>(number);
        } else if (name == "direction") {
            if (value != "both" && value != "up" && value != "down") return "-direction: both, up or down";
            o.up = value != "down";
            o.down = value != "up";
        } else if (name == "patience") {
            if ((complaint = numeric(0.001, 10)).empty()) o.patience = number;
        } else if (name == "watch") {
            if ((complaint = numeric(1, 1 << 30)).empty()) o.client = static_cast<int>(number);
        } else if (name == "server") {
            if ((complaint = numeric(1, 1 << 30)).empty()) o.server = static_cast<int>(number);
        } else {
            return "unknown option -" + name;
        }
        if (!complaint.empty()) return complaint;
    }
    if (!o.haveEndpoint) return "-endpoint is required";
    if (!o.haveRelay && !o.direct) return "-relay is required (or -direct)";
    return {};
}

}  // namespace

}  // namespace quorvane

int main(int argc, char** argv) {
    quorvane::options o;
    std::string complaint = quorvane::parseOptions(argc, argv, o);
    if (!complaint.empty()) return quorvane::usage(complaint);
    return quorvane::runLoad(o);
}
