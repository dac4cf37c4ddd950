// floorrelay: the least a userspace UDP relay can do, as the floor that the
// benchmarks hold quorvane against.
//
//   floorrelay LISTEN FORWARD      (each a.b.c.d:port)
//
// Datagrams that arrive on LISTEN go on, unchanged, to FORWARD from a second
// socket; datagrams that arrive on that socket go back, unchanged, to
// whoever sent to LISTEN last. Two of them in a row stand where quorvane's
// client and server relay stand. One thread per direction, recvmmsg of up
// to 32 with MSG_WAITFORONE and one sendmmsg of what it took, SCHED_BATCH
// as the relays run, 8 MiB socket buffers; no crypto, no fragmenting, no
// padding, no logging. Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned batch = 32;
constexpr size_t bufferSize = 65535;
constexpr int socketBuffer = 8 << 20;

bool parseAddr(const std::string& text, sockaddr_in& sa) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &sa.sin_addr) == 1;
}

int openSocket(const sockaddr_in& local) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int bytes = socketBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The latest sender to LISTEN, packed so that both threads read and write it
// whole without a lock.
std::atomic<uint64_t> lastSender{0};

uint64_t pack(const sockaddr_in& sa) { return uint64_t{sa.sin_addr.s_addr} << 16 | sa.sin_port; }

sockaddr_in unpack(uint64_t v) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = static_cast<uint32_t>(v >> 16);
    sa.sin_port = static_cast<uint16_t>(v);
    return sa;
}

// Moves every datagram from `from` to `to` through `out`: to a fixed address,
// or (fixed null) to the latest sender. `learn` records each datagram's sender.
[[noreturn]] void relay(int from, int out, const sockaddr_in* fixed, bool learn) {
    std::vector<uint8_t> buffers(batch * bufferSize);
    std::vector<iovec> iov(batch);
    std::vector<sockaddr_in> senders(batch), destinations(batch);
    std::vector<mmsghdr> in(batch), send(batch);
    for (unsigned i = 0; i < batch; i++) {
        iov[i] = {buffers.data() + i * bufferSize, bufferSize};
        in[i].msg_hdr.msg_iov = &iov[i];
        in[i].msg_hdr.msg_iovlen = 1;
        in[i].msg_hdr.msg_name = &senders[i];
    }
    std::vector<iovec> outIov(batch);
    for (;;) {
        for (unsigned i = 0; i < batch; i++) in[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        int n = recvmmsg(from, in.data(), batch, MSG_WAITFORONE, nullptr);
        if (n <= 0) {
            if (n < 0 && errno != EINTR) usleep(1000);
            continue;
        }
        if (learn) {
            uint64_t latest = pack(senders[static_cast<unsigned>(n) - 1]);
            if (lastSender.load(std::memory_order_relaxed) != latest) lastSender.store(latest, std::memory_order_relaxed);
        }
        sockaddr_in to = fixed ? *fixed : unpack(lastSender.load(std::memory_order_relaxed));
        if (!fixed && to.sin_port == 0) continue;  // nobody has sent to LISTEN yet
        for (int i = 0; i < n; i++) {
            outIov[static_cast<unsigned>(i)] = {iov[static_cast<unsigned>(i)].iov_base, in[static_cast<unsigned>(i)].msg_len};
            destinations[static_cast<unsigned>(i)] = to;
            msghdr& h = send[static_cast<unsigned>(i)].msg_hdr;
            h = {};
            h.msg_iov = &outIov[static_cast<unsigned>(i)];
            h.msg_iovlen = 1;
            h.msg_name = &destinations[static_cast<unsigned>(i)];
            h.msg_namelen = sizeof(sockaddr_in);
        }
        for (int sent = 0; sent < n;) {
            int k = sendmmsg(out, send.data() + sent, static_cast<unsigned>(n - sent), 0);
            if (k <= 0) {
                if (k < 0 && errno == EINTR) continue;
                sent++;  // drop the datagram the kernel refused, as a relay would
                continue;
            }
            sent += k;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    sockaddr_in listenAddr{}, forwardAddr{}, any{};
    if (argc != 3 || !parseAddr(argv[1], listenAddr) || !parseAddr(argv[2], forwardAddr)) {
        std::fprintf(stderr, "usage: %s LISTEN FORWARD (each a.b.c.d:port)\n", argv[0]);
        return 2;
    }
    sched_param none{};
    sched_setscheduler(0, SCHED_BATCH, &none);
    any.sin_family = AF_INET;
    int listener = openSocket(listenAddr);
    int upstream = openSocket(any);
    if (listener < 0 || upstream < 0) {
        std::fprintf(stderr, "floorrelay: cannot bind: %s\n", std::strerror(errno));
        return 1;
    }
    std::thread back([&] { relay(upstream, listener, nullptr, false); });
    relay(listener, upstream, &forwardAddr, true);
}
