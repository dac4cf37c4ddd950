// The price of waking another task on this machine: one-datagram UDP
// ping-pong on loopback between two threads of one process, or between two
// processes, optionally all on one CPU. A round trip is two wake-ups; through
// a relay pair it is six, between four processes, which sets the floor of the
// relays' round-trip time.
//
//   switchcost thread|process [-count N] [-size BYTES]
//
// Prints one line: mode, round trips, p50 and minimum in microseconds.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int boundSocket(sockaddr_in& local) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof local;
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        perror("switchcost: socket");
        exit(1);
    }
    return fd;
}

void echo(int fd, const sockaddr_in& to, size_t count) {
    std::vector<char> buf(65536);
    for (size_t i = 0; i < count; i++) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) return;
        sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (std::string(argv[1]) != "thread" && std::string(argv[1]) != "process")) {
        fprintf(stderr, "usage: switchcost thread|process [-count N] [-size BYTES]\n");
        return 2;
    }
    bool processes = std::string(argv[1]) == "process";
    size_t count = 20000, size = 1400;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "-count") count = std::strtoul(argv[i + 1], nullptr, 10);
        if (std::string(argv[i]) == "-size") size = std::strtoul(argv[i + 1], nullptr, 10);
    }
    count = std::max<size_t>(count, 1);

    sockaddr_in mine{}, theirs{};
    int fd = boundSocket(mine);
    int echoFd = boundSocket(theirs);
    pid_t child = -1;
    std::thread echoThread;
    if (processes) {
        child = fork();
        if (child == 0) {
            echo(echoFd, mine, count);
            _exit(0);
        }
    } else {
        echoThread = std::thread(echo, echoFd, mine, count);
    }

    std::vector<char> buf(std::max<size_t>(size, 1));
    std::vector<double> micros;
    micros.reserve(count);
    for (size_t i = 0; i < count; i++) {
        auto start = std::chrono::steady_clock::now();
        sendto(fd, buf.data(), size, 0, reinterpret_cast<const sockaddr*>(&theirs), sizeof theirs);
        if (recv(fd, buf.data(), buf.size(), 0) < 0) break;
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (processes) {
        waitpid(child, nullptr, 0);
    } else {
        echoThread.join();
    }
    if (micros.empty()) return 1;
    std::sort(micros.begin(), micros.end());
    printf("mode=%s round_trips=%zu p50_us=%.1f min_us=%.1f\n", processes ? "process" : "thread", micros.size(),
           micros[micros.size() / 2], micros.front());
    return 0;
}
