// echo_endpoint ADDRESS [SECONDS]: a stand-in for a WireGuard endpoint in
// demonstrations. Binds ADDRESS ("127.0.0.1:0" lets the system pick the
// port), prints the bound address on standard output, and sends every
// datagram back to its sender, for SECONDS (default 60) or until SIGINT or
// SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/net/address.h"
#include "common/system/thread.h"
#include "common/net/udp.h"

namespace {

std::atomic<unsigned long> echoed{0};

void echo(quorvane::udpSocket sock) {
    std::vector<uint8_t> buf(65535);
    for (;;) {
        quorvane::result<quorvane::received> r = sock.receiveFrom(buf);
        if (!r.ok()) return;
        if (!sock.sendTo({buf.data(), r.value.n}, r.value.from)) echoed++;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: echo_endpoint ADDRESS [SECONDS]\n");
        return 2;
    }
    long seconds = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 60;
    quorvane::result<quorvane::udpAddr> addr = quorvane::resolveUDPAddr(argv[1], quorvane::loopbackIPv4);
    if (!addr.ok()) {
        std::fprintf(stderr, "echo_endpoint: %s: %s\n", argv[1], addr.err.message().c_str());
        return 1;
    }
    quorvane::result<quorvane::udpSocket> sock = quorvane::udpSocket::bind(addr.value);
    if (!sock.ok()) {
        std::fprintf(stderr, "echo_endpoint: %s: %s\n", argv[1], sock.err.message().c_str());
        return 1;
    }

    quorvane::blockTerminationSignals();
    if (quorvane::error err = quorvane::startThread([s = sock.value] { echo(s); })) {
        std::fprintf(stderr, "echo_endpoint: %s\n", err.message().c_str());
        return 1;
    }
    std::printf("echo_endpoint: echoing on %s\n", quorvane::toString(sock.value.localAddr().value).c_str());
    std::fflush(stdout);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    timespec limit{seconds, 0};
    while (sigtimedwait(&stop, nullptr, &limit) < 0 && errno == EINTR) {
    }
    sock.value.close();
    std::printf("echo_endpoint: echoed %lu datagrams\n", echoed.load());
    std::fflush(stdout);
    _exit(0);  // the echo thread may still be inside a call on the socket
}
