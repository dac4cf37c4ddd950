// Resident memory of a server relay holding a full session table.
//
//   sessions_rss <quorvane binary> [sessions] [datagrams per session]
//   sessions_rss <quorvane binary> --attack [sessions] [seconds] [MB/s]
//
// Starts the server in front of an echo endpoint of its own, opens one
// client socket per session on 127.0.0.1, makes every one of them a session
// with one sealed datagram, and reads the server's VmRSS and VmHWM from
// /proc: once with every session idle, and once after every session has
// carried fragmented traffic both ways (1400-byte datagrams, echoed).
//
// With --attack every session but one is a key holder that tries to make the server
// hold the most it can: in each session, message after message of which only
// a first fragment of 60 000 bytes arrives (of 255 declared), for `seconds`
// (default 20) at `MB/s` (default 400) in all. Meanwhile one ordinary client
// sends a 1400-byte datagram (two fragments) every 2 ms and reads the echoes;
// the run reports the server's peak RSS and how many of the ordinary
// client's datagrams came back.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/net/udp.h"
#include "keying/keying.h"
#include "protection/chunking.h"
#include "protection/reassembler.h"
#include "protection/sealed.h"

using namespace quorvane;

namespace {

long statusKiB(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
    }
    return -1;
}

long threads(pid_t pid) { return statusKiB(pid, "Threads:"); }

uint16_t freePort() {
    udpSocket s = udpSocket::bind({loopbackIPv4, 0}).value;
    return s.localAddr().value.port;
}

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

// The ordinary client during an attack: a datagram every 2 ms, the echoes
// reassembled and checked. Returns how many came back intact.
size_t ordinaryClient(const aead& gcm, const udpSocket& s, const udpAddr& server, std::chrono::seconds length,
                      size_t& sent) {
    std::vector<uint8_t> datagram(1400);
    for (size_t i = 0; i < datagram.size(); i++) datagram[i] = static_cast<uint8_t>(i * 7);
    reassembler reasm;
    std::vector<uint8_t> buf(65535);
    size_t back = 0;
    // Takes every echo waiting; false when there was none.
    auto takeEchoes = [&] {
        bool any = false;
        for (ssize_t n; (n = recv(s.descriptor(), buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
            any = true;
            result<openedChunk> oc = openOne(gcm, {buf.data(), static_cast<size_t>(n)});
            if (!oc.ok()) continue;
            assembly whole = reasm.addChunk(std::move(oc.value));
            if (whole.complete && whole.data == datagram) back++;
        }
        return any;
    };
    auto end = std::chrono::steady_clock::now() + length;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        for (const auto& d : sealChunks(gcm, datagram).value) (void)s.sendTo(d, server);
        sent++;
        next += std::chrono::milliseconds(2);
        takeEchoes();
        std::this_thread::sleep_until(next);
    }
    // The last answers on their way.
    auto drainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < drainUntil) {
        if (!takeEchoes()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return back;
}

// Key holders, one socket each: first fragments of 60 000 bytes of messages
// that never complete, round after round over every socket, paced to
// `bytesPerSecond` in all.
size_t attack(const aead& gcm, const std::vector<udpSocket>& holders, const udpAddr& server,
              std::chrono::seconds length, double bytesPerSecond) {
    std::vector<uint8_t> fragment(60000, 0xee);
    std::vector<uint16_t> nextID(holders.size(), 1);
    size_t sentBytes = 0, fragments = 0;
    auto start = std::chrono::steady_clock::now();
    auto end = start + length;
    while (std::chrono::steady_clock::now() < end) {
        for (size_t h = 0; h < holders.size() && std::chrono::steady_clock::now() < end; h++) {
            result<std::vector<uint8_t>> d = sealOne(gcm, nextID[h]++, 0, 255, fragment);
            if (!d.ok()) continue;
            (void)holders[h].sendTo(d.value, server);
            sentBytes += d.value.size();
            fragments++;
            auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(sentBytes) / bytesPerSecond));
            std::this_thread::sleep_until(due);
        }
    }
    return fragments;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <quorvane binary> [sessions] [datagrams per session]\n", argv[0]);
        return 2;
    }
    bool attackMode = argc > 2 && std::string(argv[2]) == "--attack";
    int first = attackMode ? 3 : 2;
    size_t sessions = argc > first ? std::strtoul(argv[first], nullptr, 10) : 1024;
    size_t perSession = argc > first + 1 ? std::strtoul(argv[first + 1], nullptr, 10) : 20;
    size_t seconds = attackMode && argc > first + 1 ? std::strtoul(argv[first + 1], nullptr, 10) : 20;
    double megabytesPerSecond = attackMode && argc > first + 2 ? std::strtod(argv[first + 2], nullptr) : 400;
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);

    const std::string keyText = "sessions-rss-bench-key";
    aead gcm = newGCM(deriveKey({reinterpret_cast<const uint8_t*>(keyText.data()), keyText.size()}, keyInfo).value).value;

    udpSocket echo = udpSocket::bind({loopbackIPv4, 0}).value;
    std::atomic<bool> stop{false};
    std::thread echoThread([&] {
        std::vector<uint8_t> buf(65535);
        while (!stop) {
            result<received> r = echo.receiveFrom(buf);
            if (!r.ok()) return;
            (void)echo.sendTo({buf.data(), r.value.n}, r.value.from);
        }
    });

    uint16_t listenPort = freePort();
    std::string listen = "127.0.0.1:" + std::to_string(listenPort);
    std::string forward = "127.0.0.1:" + std::to_string(echo.localAddr().value.port);
    pid_t server = fork();
    if (server == 0) {
        setenv("QUORVANE_KEY", keyText.c_str(), 1);
        freopen("/dev/null", "w", stderr);
        execl(argv[1], argv[1], "-mode", "server", "-listen", listen.c_str(), "-forward", forward.c_str(), nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long baseline = statusKiB(server, "VmRSS:");

    std::vector<udpSocket> clients;
    for (size_t i = 0; i < sessions; i++) clients.push_back(udpSocket::bind({loopbackIPv4, 0}).value);
    udpAddr serverAddr{loopbackIPv4, listenPort};
    std::vector<uint8_t> small(64, 0x5a);
    for (const udpSocket& c : clients) {
        for (const auto& d : sealChunks(gcm, small).value) (void)c.sendTo(d, serverAddr);
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // paced: nothing dropped
    }
    settle();
    long idleRSS = statusKiB(server, "VmRSS:");
    long idleThreads = threads(server);

    // Stops the server and the echo endpoint, and prints what every run reports.
    auto finish = [&] {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        stop = true;
        echo.close();
        echoThread.join();
        printf("sessions\t%zu\n", sessions);
        printf("rss_before_sessions_kib\t%ld\n", baseline);
        printf("rss_idle_kib\t%ld\t(threads %ld)\n", idleRSS, idleThreads);
    };

    if (attackMode) {
        size_t sent = 0, back = 0, fragments = 0;
        // The last session is the ordinary client's, the others are the key holders'.
        udpSocket ordinarySocket = clients.back();
        clients.pop_back();
        std::thread ordinary(
            [&] { back = ordinaryClient(gcm, ordinarySocket, serverAddr, std::chrono::seconds(seconds + 1), sent); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        fragments = attack(gcm, clients, serverAddr, std::chrono::seconds(seconds), megabytesPerSecond * 1e6);
        ordinary.join();
        settle();
        long afterRSS = statusKiB(server, "VmRSS:");
        long peak = statusKiB(server, "VmHWM:");
        finish();
        printf("attack_fragments_sent\t%zu\t(60000 bytes each, %zu s at %.0f MB/s)\n", fragments, seconds,
               megabytesPerSecond);
        printf("rss_after_attack_kib\t%ld\n", afterRSS);
        printf("rss_peak_kib\t%ld\n", peak);
        printf("ordinary_datagrams_back\t%zu of %zu\t(%.2f %%)\n", back, sent,
               sent ? 100.0 * static_cast<double>(back) / static_cast<double>(sent) : 0.0);
        return 0;
    }

    // Every session carries fragmented datagrams both ways; answers are
    // drained by a reader per socket batch so that nothing backs up.
    std::vector<uint8_t> big(1400, 0xa5);
    std::atomic<size_t> answers{0};
    std::thread drain([&] {
        std::vector<uint8_t> buf(65535);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && answers < sessions * perSession * 2) {
            bool any = false;
            for (const udpSocket& c : clients) {
                ssize_t n = recv(c.descriptor(), buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) answers++, any = true;
            }
            if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (size_t round = 0; round < perSession; round++) {
        for (const udpSocket& c : clients) {
            for (const auto& d : sealChunks(gcm, big).value) (void)c.sendTo(d, serverAddr);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    drain.join();
    settle();
    long busyRSS = statusKiB(server, "VmRSS:");
    long peak = statusKiB(server, "VmHWM:");
    long busyThreads = threads(server);

    finish();
    printf("rss_after_traffic_kib\t%ld\t(threads %ld)\n", busyRSS, busyThreads);
    printf("rss_peak_kib\t%ld\n", peak);
    printf("answer_fragments_received\t%zu of %zu\n", answers.load(), sessions * perSession * 2);
    return 0;
}
