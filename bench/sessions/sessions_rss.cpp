// Resident memory of a server relay holding a full session table.
//
//   sessions_rss <quorvane binary> [sessions] [datagrams per session]
//
// Starts the server in front of an echo endpoint of its own, opens one
// client socket per session on 127.0.0.1, makes every one of them a session
// with one sealed datagram, and reads the server's VmRSS and VmHWM from
// /proc: once with every session idle, and once after every session has
// carried fragmented traffic both ways (1400-byte datagrams, echoed).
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

#include "common/udp.h"
#include "keying/keying.h"
#include "protection/chunking.h"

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <quorvane binary> [sessions] [datagrams per session]\n", argv[0]);
        return 2;
    }
    size_t sessions = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    size_t perSession = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20;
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

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    stop = true;
    echo.close();
    echoThread.join();

    printf("sessions\t%zu\n", sessions);
    printf("rss_before_sessions_kib\t%ld\n", baseline);
    printf("rss_idle_kib\t%ld\t(threads %ld)\n", idleRSS, idleThreads);
    printf("rss_after_traffic_kib\t%ld\t(threads %ld)\n", busyRSS, busyThreads);
    printf("rss_peak_kib\t%ld\n", peak);
    printf("answer_fragments_received\t%zu of %zu\n", answers.load(), sessions * perSession * 2);
    return 0;
}
