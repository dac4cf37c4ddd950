// A full server refusing a flood of new addresses, and one ordinary client
// beside it.
//
//   refused_flood <quorvane binary> [seconds] [most refused datagrams] [sender threads]
//
// Starts the server in front of an echo endpoint of its own, with its
// standard error read by this program as a journal would read it. Fills the
// table: one ordinary client and 1023 other clients on 127.0.0.1, each with
// one datagram that the endpoint answers (so none of them may give way).
// Then 1023 key holders on addresses of their own (127.2.x.y) send sealed
// datagrams, each with a fresh nonce (sealed beforehand), as fast as the
// sender threads (default 2) can send them, for `seconds` (default 10) or
// until `most` (default 2 000 000) have gone: every one opens, passes the replay filter and is
// refused for want of a session, with its "Max clients reached" line.
// Meanwhile the ordinary client sends a 1400-byte datagram (two fragments)
// every millisecond and counts the echoes that come back whole.
//
// Reports the ordinary client's delivery, the refused datagrams the server
// processed per second (from its counters line, taken before and after),
// and the server's CPU time per refused datagram (all its threads, from
// /proc).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/udp.h"
#include "keying/keying.h"
#include "protection/chunking.h"
#include "protection/reassembler.h"
#include "protection/sealed.h"

using namespace quorvane;
using clk = std::chrono::steady_clock;

namespace {

constexpr size_t tableSize = 1024;
constexpr size_t holders = 1023;

uint16_t freePort() {
    udpSocket s = udpSocket::bind({loopbackIPv4, 0}).value;
    return s.localAddr().value.port;
}

// User and system time of every thread of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // Fields after the name: state is field 3, utime 14, stime 15.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size()) {
        size_t end = stat.find(' ', at);
        if (end == std::string::npos) end = stat.size();
        fields.push_back(stat.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 13) return -1;
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// The server's standard error, read as it comes: lines counted by kind, the
// latest counters line kept.
struct journal {
    int fd = -1;
    std::mutex mu;
    std::string lastCounters;  // guarded by mu
    uint64_t countersLines = 0;  // guarded by mu
    std::atomic<uint64_t> newClients{0}, refusals{0}, displaced{0}, other{0};
    std::string firstOther;  // guarded by mu

    void run() {
        std::string pending;
        std::vector<char> buf(1 << 16);
        for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) {
            pending.append(buf.data(), static_cast<size_t>(n));
            size_t start = 0;
            for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
                take(std::string_view(pending).substr(start, nl - start));
            }
            pending.erase(0, start);
        }
    }
    void take(std::string_view line) {
        if (line.find("Max clients reached (1024), rejecting ") != std::string_view::npos) {
            refusals++;
        } else if (line.find("[server] New client: ") != std::string_view::npos) {
            newClients++;
        } else if (line.find("[server] Displacing ") != std::string_view::npos) {
            displaced++;
        } else if (line.find("[server] Counters: ") != std::string_view::npos) {
            std::lock_guard<std::mutex> lock(mu);
            lastCounters = line;
            countersLines++;
        } else if (line.find("[quorvane]") == std::string_view::npos && line.find("Ready on") == std::string_view::npos) {
            std::lock_guard<std::mutex> lock(mu);
            if (other++ == 0) firstOther = line;
        }
    }
};

struct counted {
    uint64_t fromClients = 0, refusedAtLimit = 0, live = 0;
};

// Asks the server for its counters line and reads the figures of it.
counted countersOf(pid_t server, journal& j) {
    uint64_t before;
    {
        std::lock_guard<std::mutex> lock(j.mu);
        before = j.countersLines;
    }
    kill(server, SIGUSR1);
    auto deadline = clk::now() + std::chrono::seconds(20);
    counted c;
    while (clk::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(j.mu);
            if (j.countersLines > before) {
                std::smatch m;
                std::string line = j.lastCounters;
                if (std::regex_search(line, m, std::regex(R"(from clients (\d+) datagrams)"))) c.fromClients = std::stoull(m[1]);
                if (std::regex_search(line, m, std::regex(R"(refused at the limit (\d+), failed \d+, live (\d+))"))) {
                    c.refusedAtLimit = std::stoull(m[1]);
                    c.live = std::stoull(m[2]);
                }
                return c;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fprintf(stderr, "no counters line from the server\n");
    return c;
}

// Takes every datagram waiting on s; returns how many.
size_t drain(const udpSocket& s, std::vector<uint8_t>& buf) {
    size_t n = 0;
    while (recv(s.descriptor(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) n++;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <quorvane binary> [seconds] [most refused datagrams] [sender threads]\n", argv[0]);
        return 2;
    }
    const auto seconds = std::chrono::seconds(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10);
    const uint64_t most = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000000;
    const size_t senders = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 2;
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);

    const std::string keyText = "refused-flood-bench-key";
    aead gcm = newGCM(deriveKey({reinterpret_cast<const uint8_t*>(keyText.data()), keyText.size()}, keyInfo).value).value;

    udpSocket echo = udpSocket::bind({loopbackIPv4, 0}).value;
    std::thread echoThread([&] {
        std::vector<uint8_t> buf(65535);
        for (;;) {
            result<received> r = echo.receiveFrom(buf);
            if (!r.ok()) return;
            (void)echo.sendTo({buf.data(), r.value.n}, r.value.from);
        }
    });

    uint16_t listenPort = freePort();
    std::string listen = "127.0.0.1:" + std::to_string(listenPort);
    std::string forward = "127.0.0.1:" + std::to_string(echo.localAddr().value.port);
    int errPipe[2];
    if (pipe(errPipe) != 0) return 1;
    pid_t server = fork();
    if (server == 0) {
        setenv("QUORVANE_KEY", keyText.c_str(), 1);
        dup2(errPipe[1], STDERR_FILENO);
        close(errPipe[0]);
        close(errPipe[1]);
        execl(argv[1], argv[1], "-mode", "server", "-listen", listen.c_str(), "-forward", forward.c_str(), nullptr);
        _exit(127);
    }
    close(errPipe[1]);
    journal log;
    log.fd = errPipe[0];
    std::thread reader([&] { log.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const udpAddr serverAddr{loopbackIPv4, listenPort};
    std::vector<uint8_t> buf(65535);

    // The table filled: the ordinary client first, then the others, each
    // answered by the endpoint.
    std::vector<udpSocket> clients;
    for (size_t i = 0; i < tableSize; i++) clients.push_back(udpSocket::bind({loopbackIPv4, 0}).value);
    std::vector<uint8_t> small(64, 0x5a);
    std::vector<bool> answered(tableSize, false);
    size_t answeredCount = 0;
    auto fillDeadline = clk::now() + std::chrono::seconds(60);
    while (answeredCount < tableSize && clk::now() < fillDeadline) {
        for (size_t i = 0; i < tableSize; i++) {
            if (answered[i]) continue;
            for (const auto& d : sealChunks(gcm, small).value) (void)clients[i].sendTo(d, serverAddr);
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // paced: nothing dropped
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (size_t i = 0; i < tableSize; i++) {
            if (!answered[i] && drain(clients[i], buf) > 0) answered[i] = true, answeredCount++;
        }
    }
    counted before = countersOf(server, log);
    printf("table\t%" PRIu64 " sessions, %zu answered\n", before.live, answeredCount);
    if (before.live != tableSize || answeredCount != tableSize) fprintf(stderr, "the table is not full of answered sessions\n");
    const udpSocket ordinarySocket = clients.front();

    std::vector<udpSocket> holderSockets;
    for (size_t i = 0; i < holders; i++) {
        uint32_t ip = (127u << 24) | (2u << 16) | static_cast<uint32_t>((1 + i / 200) << 8) | static_cast<uint32_t>(1 + i % 200);
        holderSockets.push_back(udpSocket::bind({ip, 0}).value);
    }

    // The flood sealed beforehand, each datagram with its own nonce, so that
    // the senders only send: one flat pool per sender thread, with where
    // each datagram ends (the padding makes their lengths differ).
    std::vector<uint8_t> payload(40, 0xc0);
    std::vector<std::vector<uint8_t>> pools(senders);
    std::vector<std::vector<uint32_t>> ends(senders);
    {
        std::vector<std::thread> sealers;
        for (size_t t = 0; t < senders; t++) {
            sealers.emplace_back([&, t] {
                const uint64_t share = most / senders;
                pools[t].reserve(share * (payload.size() + 64));
                ends[t].reserve(share);
                for (uint64_t i = 0; i < share; i++) {
                    std::vector<uint8_t> d = sealOne(gcm, 0, 0, 1, payload).value;
                    pools[t].insert(pools[t].end(), d.begin(), d.end());
                    ends[t].push_back(static_cast<uint32_t>(pools[t].size()));
                }
            });
        }
        for (std::thread& t : sealers) t.join();
    }

    // The ordinary client, from just before the flood to just after it.
    std::atomic<bool> flooding{true};
    size_t sent = 0, back = 0;
    std::thread ordinary([&] {
        std::vector<uint8_t> datagram(1400);
        for (size_t i = 0; i < datagram.size(); i++) datagram[i] = static_cast<uint8_t>(i * 7);
        reassembler reasm;
        std::vector<uint8_t> in(65535);
        auto takeEchoes = [&] {
            bool any = false;
            for (ssize_t n; (n = recv(ordinarySocket.descriptor(), in.data(), in.size(), MSG_DONTWAIT)) > 0;) {
                any = true;
                result<openedChunk> oc = openOne(gcm, {in.data(), static_cast<size_t>(n)});
                if (!oc.ok()) continue;
                assembly whole = reasm.addChunk(std::move(oc.value));
                if (whole.complete && whole.data == datagram) back++;
            }
            return any;
        };
        auto next = clk::now();
        while (flooding) {
            for (const auto& d : sealChunks(gcm, datagram).value) (void)ordinarySocket.sendTo(d, serverAddr);
            sent++;
            next += std::chrono::milliseconds(1);
            takeEchoes();
            std::this_thread::sleep_until(next);
        }
        auto drainUntil = clk::now() + std::chrono::milliseconds(500);
        while (clk::now() < drainUntil) {
            if (!takeEchoes()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double cpuBefore = cpuSeconds(server);
    auto floodStart = clk::now();
    const auto floodEnd = floodStart + seconds;
    std::atomic<uint64_t> floodSent{0}, floodFailed{0};
    std::vector<std::thread> floodThreads;
    for (size_t t = 0; t < senders; t++) {
        floodThreads.emplace_back([&, t] {
            const std::vector<uint8_t>& pool = pools[t];
            const std::vector<uint32_t>& end = ends[t];
            size_t h = t, i = 0;
            for (; i < end.size(); i++) {
                if ((i & 255) == 0 && clk::now() >= floodEnd) break;
                size_t from = i == 0 ? 0 : end[i - 1];
                if (holderSockets[h].sendTo({pool.data() + from, end[i] - from}, serverAddr)) floodFailed++;
                h += senders;
                if (h >= holders) h = t;
            }
            floodSent += i;
        });
    }
    for (std::thread& t : floodThreads) t.join();
    double floodSeconds = std::chrono::duration<double>(clk::now() - floodStart).count();
    flooding = false;
    ordinary.join();
    // What the socket still held is processed by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double cpuAfter = cpuSeconds(server);
    double elapsed = std::chrono::duration<double>(clk::now() - floodStart).count();
    counted after = countersOf(server, log);

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    reader.join();
    echo.close();
    echoThread.join();

    uint64_t refused = after.refusedAtLimit - before.refusedAtLimit;
    uint64_t arrived = after.fromClients - before.fromClients;
    printf("flood\t%" PRIu64 " sealed datagrams sent in %.2f s by %zu threads (%.0f per second), %" PRIu64 " sends failed\n",
           floodSent.load(), floodSeconds, senders, static_cast<double>(floodSent.load()) / floodSeconds,
           floodFailed.load());
    printf("server_took\t%" PRIu64 " datagrams from clients (%.1f %% of the flood and the ordinary client's)\n", arrived,
           100.0 * static_cast<double>(arrived) / static_cast<double>(floodSent.load() + 2 * sent));
    printf("refused\t%" PRIu64 " at the limit, %.0f per second over %.2f s; %" PRIu64 " refusal lines read\n", refused,
           static_cast<double>(refused) / elapsed, elapsed, log.refusals.load());
    printf("server_cpu\t%.2f s, %.2f us per refused datagram\n", cpuAfter - cpuBefore,
           refused ? 1e6 * (cpuAfter - cpuBefore) / static_cast<double>(refused) : 0.0);
    printf("ordinary_client\t%zu of %zu datagrams back (%.2f %%)\n", back, sent,
           sent ? 100.0 * static_cast<double>(back) / static_cast<double>(sent) : 0.0);
    printf("sessions\tlive %" PRIu64 " after, %" PRIu64 " New client lines, %" PRIu64 " Displacing lines, %" PRIu64
           " other lines\n",
           after.live, log.newClients.load(), log.displaced.load(), log.other.load());
    printf("counters_after\t%s\n", log.lastCounters.c_str());
    if (log.other > 0) printf("first_other_line\t%s\n", log.firstOther.c_str());
    return 0;
}
