// The server relay's receive side alone: sealed datagrams from N source
// ports straight to a server relay, which restores them and forwards them to
// a sink that never answers (so the return loops stay idle). For each rate
// given, the datagrams the sink received, the server's CPU and what the
// kernel dropped at the server's listening sockets.
//
//   receive_flood -quorvane BINARY -clients N -size BYTES -rates "R1 R2 ..." [-seconds S] [-senders T]
//                 [-segmented 1|0] [-answer 1|0]
//
// With -answer 1 the sink echoes every datagram (WireGuard's answer), the
// server seals the answers back to the N client sockets, and this program
// takes them there with one epoll thread, as a fan-out without N client
// relays: what is measured is the server's work for both directions, not
// the client relays' scheduling. A probe (one more client) sends one message
// every 5 ms and times its whole answer.
//
// One line per rate on standard output:
//   clients=N size=B rate=R offered_pps=.. delivered_pps=.. loss_pct=.. server_us_per_dgram=.. drops_server=..
// and with -answer 1 also answered_pps=.. answer_loss_pct=.. server_us_per_roundtrip=..
// server_switches_per_roundtrip=.. probe_p50_ms=.. probe_p99_ms=.. probes=..
// A datagram here is one message of BYTES (two sealed fragments at 1400).
// The messages are sealed beforehand, more distinct sealed datagrams than the
// server's replay window holds, and sent again in turn: each nonce comes
// back only after the window has forgotten it. Bounded: every rate runs for
// S seconds (default 2) and the whole run ends with the server.
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/net/address.h"
#include "common/net/batch.h"
#include "common/net/poller.h"
#include "common/net/udp.h"
#include "cputime.h"
#include "keying/keying.h"
#include "protection/chunking.h"
#include "protection/replay.h"
#include "tasks.h"

extern char** environ;

namespace quorvane {
namespace {

using clock_type = std::chrono::steady_clock;

struct options {
    std::string quorvane;
    size_t clients = 256;
    size_t size = 1400;
    std::vector<double> rates;
    double seconds = 2;
    size_t senders = 3;  // threads: on loopback the sender pays for the delivery
    bool segmented = true;  // a message's fragments in one UDP_SEGMENT send, as a client relay sends them
    bool answer = false;    // the sink echoes; answers are taken at the client sockets
};

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

// The fragments of one message in one send, cut by the kernel (each but the
// last as long as the first, which sealChunks gives).
void sendSegmented(int fd, const std::vector<std::vector<uint8_t>>& fragments, const sockaddr_in& to) {
    std::vector<uint8_t> all;
    for (const auto& f : fragments) all.insert(all.end(), f.begin(), f.end());
    iovec iov{all.data(), all.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fragments.size() > 1) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t segment = static_cast<uint16_t>(fragments.front().size());
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    (void)sendmsg(fd, &msg, 0);
}

const char* const benchKey = "receive-flood-benchmark-key";

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The server's sockets on port: the sum of their drops column.
uint64_t socketDrops(int pid, uint16_t port) {
    uint64_t drops = 0;
    for (const char* name : {"/net/udp", "/net/udp6"}) {
        std::ifstream table("/proc/" + std::to_string(pid) + name);
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream f(line);
            std::string slot, local, rest;
            f >> slot >> local;
            size_t colon = local.find(':');
            if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            std::string last;
            while (f >> rest) last = rest;
            drops += std::stoull(last);
        }
    }
    return drops;
}

int run(const options& o) {
    std::string key = benchKey;
    std::span<const uint8_t> psk(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    result<aeadKey> derived = deriveKey(psk, keyInfo);
    result<aead> gcm = derived.ok() ? newGCM(derived.value) : result<aead>(derived.err);
    if (!gcm.ok()) return fprintf(stderr, "receive_flood: cipher: %s\n", gcm.err.message().c_str()), 1;

    result<udpSocket> sink = udpSocket::bind({loopbackIPv4, 0});
    if (!sink.ok()) return fprintf(stderr, "receive_flood: sink: %s\n", sink.err.message().c_str()), 1;
    raiseBuffers(sink.value, 32 * 1024 * 1024);
    udpAddr sinkAddr = sink.value.localAddr().value;

    // The server, its standard error to a pipe for the Ready line.
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string forward = toString(sinkAddr);
    std::vector<std::string> args = {o.quorvane, "-mode", "server", "-listen", "127.0.0.1:0", "-forward", forward};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    setenv("QUORVANE_KEY", benchKey, 1);
    pid_t server = 0;
    if (posix_spawn(&server, o.quorvane.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        return fprintf(stderr, "receive_flood: cannot start %s\n", o.quorvane.c_str()), 1;
    }
    close(pipeFds[1]);
    std::string log;
    udpAddr serverAddr;
    for (char c; read(pipeFds[0], &c, 1) == 1;) {
        log += c;
        size_t at = log.find("Ready on ");
        if (c == '\n' && at != std::string::npos) {
            std::string addr = log.substr(at + 9, log.find(' ', at + 9) - at - 9);
            result<udpAddr> a = resolveUDPAddr(addr, loopbackIPv4);
            if (!a.ok()) break;
            serverAddr = a.value;
            break;
        }
    }
    if (serverAddr.port == 0) {
        fprintf(stderr, "receive_flood: the server did not start:\n%s", log.c_str());
        kill(server, SIGKILL);
        return 1;
    }
    // Keep draining its standard error so that it never blocks on it.
    std::thread([fd = pipeFds[0]] {
        char buf[4096];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    }).detach();

    std::vector<udpSocket> clients;
    for (size_t i = 0; i < o.clients; i++) {
        result<udpSocket> s = udpSocket::bind({loopbackIPv4, 0});
        if (!s.ok()) return fprintf(stderr, "receive_flood: client socket: %s\n", s.err.message().c_str()), 1;
        clients.push_back(s.value);
    }
    // Message m goes from client m % N; each client's message IDs count up.
    const size_t perMessage = chunkCount(o.size);
    size_t messages = (2 * replayWindow) / perMessage + o.clients;
    messages -= messages % o.clients;
    std::vector<std::vector<std::vector<uint8_t>>> pool(messages);
    std::vector<messageCounter> ids(o.clients);
    std::vector<uint8_t> data(o.size);
    for (size_t m = 0; m < messages; m++) {
        for (size_t i = 0; i < o.size; i++) data[i] = static_cast<uint8_t>(m * 13 + i);
        sealedDatagrams sealed;
        if (error err = sealChunksInto(gcm.value, data, sealed, ids[m % o.clients])) {
            return fprintf(stderr, "receive_flood: seal: %s\n", err.message().c_str()), 1;
        }
        for (size_t f = 0; f < sealed.size(); f++) pool[m].emplace_back(sealed[f].begin(), sealed[f].end());
    }

    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread sinkThread([&] {
        datagramBatch batch(64, 2048);
        sendQueue echo(true);
        while (!stop.load(std::memory_order_relaxed)) {
            if (batch.receive(sink.value)) break;
            received.fetch_add(batch.count(), std::memory_order_relaxed);
            if (!o.answer) continue;
            for (size_t i = 0; i < batch.count(); i++) echo.add(batch.datagram(i), batch.from(i), 0);
            echo.flush(sink.value, [](size_t, const error&) {});
        }
    });

    // The answers: every client socket watched by one thread, each ready
    // one drained; the probe's socket apart.
    std::atomic<uint64_t> answered{0};
    std::unique_ptr<poller> watcher;
    std::thread answerThread;
    if (o.answer) {
        result<std::unique_ptr<poller>> created = poller::create();
        if (!created.ok()) return fprintf(stderr, "receive_flood: poller: %s\n", created.err.message().c_str()), 1;
        watcher = std::move(created.value);
        for (size_t i = 0; i < o.clients; i++) {
            raiseBuffers(clients[i], 4 * 1024 * 1024);
            if (error err = watcher->watch(clients[i], &clients[i])) {
                return fprintf(stderr, "receive_flood: watch: %s\n", err.message().c_str()), 1;
            }
        }
        answerThread = std::thread([&] {
            datagramBatch batch(64, 2048);
            std::vector<void*> ready;
            while (!stop.load(std::memory_order_relaxed)) {
                if (watcher->wait(ready)) break;
                for (void* token : ready) {
                    const udpSocket& socket = *static_cast<const udpSocket*>(token);
                    for (;;) {
                        if (batch.receiveQueued(socket) || batch.count() == 0) break;
                        answered.fetch_add(batch.count(), std::memory_order_relaxed);
                    }
                }
            }
        });
    }
    result<udpSocket> probeSocket = udpSocket::bind({loopbackIPv4, 0});
    if (!probeSocket.ok()) return fprintf(stderr, "receive_flood: probe socket: %s\n", probeSocket.err.message().c_str()), 1;
    messageCounter probeIDs;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(serverAddr.port);
    to.sin_addr.s_addr = htonl(serverAddr.ipv4());
    auto sendMessage = [&](size_t m) {
        const udpSocket& from = clients[m % o.clients];
        if (o.segmented) return sendSegmented(from.descriptor(), pool[m], to);
        for (const auto& d : pool[m]) (void)from.sendTo(d, serverAddr);
    };
    // Sender t sends the messages of the clients c with c % T == t, each
    // client's in order; with fewer clients than senders, message m goes
    // from sender m % T (one client's messages from several threads, each
    // message's fragments from one).
    const size_t senders = o.senders;
    std::vector<std::vector<size_t>> share(senders);
    for (size_t m = 0; m < messages; m++) {
        share[o.clients >= senders ? (m % o.clients) % senders : m % senders].push_back(m);
    }
    // Where each sender is in its share, kept from one rate to the next.
    std::vector<size_t> cursor(senders, 0);
    for (size_t t = 0; t < senders; t++) {
        while (cursor[t] < share[t].size() && share[t][cursor[t]] < o.clients) cursor[t]++;
    }
    // Warm-up: every client's session, then a quiet moment (these messages
    // come again only after the window has forgotten them).
    for (size_t i = 0; i < o.clients; i++) sendMessage(i);
    for (int waited = 0; received.load() < o.clients && waited < 5000; waited++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // One probe round trip: a fresh message, then its whole answer; the
    // time in ms, or a negative value when it did not come back within 1 s.
    auto probeOnce = [&]() -> double {
        sealedDatagrams sealed;
        if (sealChunksInto(gcm.value, std::span<const uint8_t>(data.data(), o.size), sealed, probeIDs)) return -1;
        auto sentAt = clock_type::now();
        for (size_t f = 0; f < sealed.size(); f++) (void)probeSocket.value.sendTo(sealed[f], serverAddr);
        size_t got = 0;
        std::vector<uint8_t> buffer(2048);
        while (got < sealed.size()) {
            pollfd p{probeSocket.value.descriptor(), POLLIN, 0};
            int left = 1000 - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - sentAt).count());
            if (left <= 0 || poll(&p, 1, left) <= 0) return -1;
            if (probeSocket.value.receiveFrom(buffer).ok()) got++;
        }
        return std::chrono::duration<double, std::milli>(clock_type::now() - sentAt).count();
    };
    if (o.answer) {
        // The probe's session, before anything is timed.
        for (int i = 0; i < 3; i++) (void)probeOnce();
        for (int waited = 0; answered.load() < o.clients * perMessage && waited < 5000; waited++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    int pids[] = {server};
    for (double rate : o.rates) {
        uint64_t before = received.load();
        uint64_t answeredBefore = answered.load();
        result<taskSnapshot> tasksBefore = readTasks(server);
        uint64_t dropsBefore = socketDrops(server, serverAddr.port);
        result<uint64_t> ticksBefore = processTreeTicks(pids);
        const auto tick = std::chrono::microseconds(250);
        auto start = clock_type::now();
        auto end = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.seconds));
        std::atomic<uint64_t> sentTotal{0};
        std::vector<std::thread> threads;
        for (size_t t = 0; t < senders; t++) {
            threads.emplace_back([&, t] {
                const std::vector<size_t>& mine = share[t];
                size_t& next = cursor[t];
                double myRate = rate / static_cast<double>(senders);
                uint64_t sent = 0;
                for (auto now = start; now < end; now = clock_type::now()) {
                    double due = myRate * std::chrono::duration<double>(now - start).count();
                    while (static_cast<double>(sent) < due) {
                        sendMessage(mine[next]);
                        next = (next + 1) % mine.size();
                        sent++;
                    }
                    std::this_thread::sleep_until(now + tick);
                }
                sentTotal += sent;
            });
        }
        std::vector<double> probes;
        size_t probesLost = 0;
        std::thread prober;
        if (o.answer) {
            prober = std::thread([&] {
                for (auto now = clock_type::now(); now < end; now = clock_type::now()) {
                    double ms = probeOnce();
                    if (ms < 0) probesLost++;
                    else probes.push_back(ms);
                    std::this_thread::sleep_until(now + std::chrono::milliseconds(5));
                }
            });
        }
        for (std::thread& th : threads) th.join();
        if (prober.joinable()) prober.join();
        uint64_t sent = sentTotal;
        double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
        // Until nothing arrives for 0.3 s, at most 2 s.
        uint64_t last = received.load() + answered.load();
        for (int quiet = 0, waited = 0; quiet < 30 && waited < 200; waited++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            uint64_t now = received.load() + answered.load();
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
        result<uint64_t> ticksAfter = processTreeTicks(pids);
        uint64_t delivered = received.load() - before;
        uint64_t drops = socketDrops(server, serverAddr.port) - dropsBefore;
        double cpuUs = ticksBefore.ok() && ticksAfter.ok() ? ticksToMicros(ticksAfter.value - ticksBefore.value) : 0;
        double loss = sent ? 100.0 * (static_cast<double>(sent) - static_cast<double>(delivered)) / static_cast<double>(sent) : 0;
        printf("clients=%zu size=%zu rate=%.0f offered_pps=%.0f delivered_pps=%.0f loss_pct=%.3f server_us_per_dgram=%.3f "
               "drops_server=%llu loadavg=%s\n",
               o.clients, o.size, rate, static_cast<double>(sent) / elapsed, static_cast<double>(delivered) / elapsed,
               loss < 0 ? 0 : loss, delivered ? cpuUs / static_cast<double>(delivered) : 0,
               static_cast<unsigned long long>(drops), loadAverage().c_str());
        if (o.answer) {
            // Answers are counted by datagram; a message is perMessage of them.
            // The probes' own round trips are left out of the load's figures.
            double answers = static_cast<double>(answered.load() - answeredBefore) / static_cast<double>(perMessage);
            double roundTrips = std::max(answers, 1.0);
            double answerLoss = sent ? 100.0 * (static_cast<double>(sent) - answers) / static_cast<double>(sent) : 0;
            // Voluntary and not, of every thread of the server.
            result<taskSnapshot> tasksAfter = readTasks(server);
            taskActivity did = tasksBefore.ok() && tasksAfter.ok() ? activityBetween(tasksBefore.value, tasksAfter.value)
                                                                   : taskActivity{};
            uint64_t switches = did.voluntary + did.involuntary;
            printf("  answer clients=%zu size=%zu rate=%.0f answered_pps=%.0f answer_loss_pct=%.3f server_us_per_roundtrip=%.3f "
                   "server_switches_per_roundtrip=%.3f probe_p50_ms=%.3f probe_p99_ms=%.3f probes=%zu probes_lost=%zu\n",
                   o.clients, o.size, rate, answers / elapsed, answerLoss < 0 ? 0 : answerLoss, cpuUs / roundTrips,
                   static_cast<double>(switches) / roundTrips, percentile(probes, 0.5), percentile(probes, 0.99),
                   probes.size(), probesLost);
        }
        fflush(stdout);
    }
    stop = true;
    sink.value.close();
    sinkThread.join();
    if (answerThread.joinable()) {
        watcher->wake();
        answerThread.join();
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return 0;
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
    quorvane::options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        if (name == "-quorvane") o.quorvane = value;
        else if (name == "-clients") o.clients = std::stoul(value);
        else if (name == "-size") o.size = std::stoul(value);
        else if (name == "-seconds") o.seconds = std::stod(value);
        else if (name == "-senders") o.senders = std::stoul(value);
        else if (name == "-segmented") o.segmented = value == "1";
        else if (name == "-answer") o.answer = value == "1";
        else if (name == "-rates") {
            std::istringstream r(value);
            for (double x; r >> x;) o.rates.push_back(x);
        } else {
            fprintf(stderr, "receive_flood: unknown option %s\n", name.c_str());
            return 2;
        }
    }
    if (o.quorvane.empty() || o.rates.empty() || o.clients == 0 || o.senders == 0 || o.size == 0 || o.seconds <= 0 || o.seconds > 30) {
        fprintf(stderr, "usage: receive_flood -quorvane BINARY -clients N -size BYTES -rates \"R1 R2 ...\" [-seconds S<=30] [-senders T] [-segmented 1|0] [-answer 1|0]\n");
        return 2;
    }
    return quorvane::run(o);
}
