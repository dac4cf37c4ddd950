#include "common/net/udp.h"
#include "common/system/system.h"
#include "error_text.h"

#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace quorvane {

struct udpSocket::state {
    int fd = -1;
    int family = AF_INET;
    std::atomic<bool> closed{false};
    bool destinations = false;  // set before other threads use the socket
    bool connected = false;     // likewise, with peer
    udpAddr peer;

    state(int descriptor, int addressFamily) : fd(descriptor), family(addressFamily) {}
    state(const state&) = delete;
    state& operator=(const state&) = delete;
    ~state() { ::close(fd); }
};

namespace {

// The socket, bound to local (see udpSocket::bind); with SO_REUSEPORT set
// before the bind when shared.
result<int> bindDescriptor(const udpAddr& local, bool shared) {
    int family = local.family();
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return systemError("socket", errno);
    int on = 1;
    if (shared && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        int code = errno;
        ::close(fd);
        return systemError("setsockopt SO_REUSEPORT", code);
    }
    if (family == AF_INET6 && local == anyIPv6(local.port)) {
        int off = 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            int code = errno;
            ::close(fd);
            return systemError("setsockopt IPV6_V6ONLY", code);
        }
    }
    socketAddress sa{};
    socklen_t length = toSocketAddress(local, family, sa);
    if (::bind(fd, &sa.any, length) != 0) {
        int code = errno;
        ::close(fd);
        return systemError("bind", code);
    }
    return fd;
}

}  // namespace

result<udpSocket> udpSocket::bind(const udpAddr& local) {
    result<int> fd = bindDescriptor(local, false);
    if (!fd.ok()) return fd.err;
    return udpSocket(std::make_shared<state>(fd.value, local.family()));
}

bool udpSocket::shareAddress() const {
    int on = 1;
    return state_ && setsockopt(state_->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
}

result<udpSocket> udpSocket::bindBeside(const udpSocket& first) {
    result<udpAddr> local = first.localAddr();
    if (!local.ok()) return local.err;
    result<int> fd = bindDescriptor(local.value, true);
    if (!fd.ok()) return fd.err;
    return udpSocket(std::make_shared<state>(fd.value, local.value.family()));
}

namespace {

// The kernel runs a classic BPF program on each datagram for the group of
// sockets sharing an address, with the UDP payload at offset 0 and the IP
// header at SKF_NET_OFF, and delivers the datagram to the socket at the
// index it returns. An index past the group's sockets falls back to the
// kernel's own hash over all of them, later ones included; so this program
// returns a hash of the sender's address and port modulo count, always an
// index of the group's first count sockets. These are first and those bound
// beside it: first, bound before its port was shared, starts the group when
// the second joins; each further socket takes the next index; when one
// leaves, the group's last takes its index, which moves only later sockets
// while these stay, and these are not closed before the process ends.
// The hash comes from the headers because the packet's own hash
// (SKF_AD_RXHASH) is 0 where no device computed one, as on loopback. An
// IPv4 sender of a dual-stack socket comes with its IPv4 header. A load past
// the headers ends the program with 0: the first socket. key, random per
// process, keeps which senders share a socket unpredictable from outside.
std::array<sock_filter, 40> spreadingProgram(uint32_t count, uint32_t key) {
    constexpr auto net = static_cast<uint32_t>(SKF_NET_OFF);
    return {{
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, net),              // 0: IP version and IPv4 header length
        BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 4),               // 1
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 6, 6, 0),         // 2: IPv6 at 9
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, net),             // 3: X = IPv4 header length
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, net),              // 4: UDP source port
        BPF_STMT(BPF_MISC | BPF_TAX, 0),                      // 5
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, net + 12),         // 6: IPv4 source address
        BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),               // 7
        BPF_STMT(BPF_JMP | BPF_JA, 17),                       // 8: to the mixing at 26
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, net + 6),          // 9: IPv6 next header
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 2),  // 10: no extension headers?
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, net + 40),         // 11: UDP source port
        BPF_STMT(BPF_JMP | BPF_JA, 1),                        // 12
        BPF_STMT(BPF_LD | BPF_IMM, 0),                        // 13: after extension headers: no port
        BPF_STMT(BPF_MISC | BPF_TAX, 0),                      // 14: the source address's four words
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, net + 8),          // 15
        BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),               // 16
        BPF_STMT(BPF_MISC | BPF_TAX, 0),                      // 17
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, net + 12),         // 18
        BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),               // 19
        BPF_STMT(BPF_MISC | BPF_TAX, 0),                      // 20
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, net + 16),         // 21
        BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),               // 22
        BPF_STMT(BPF_MISC | BPF_TAX, 0),                      // 23
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, net + 20),         // 24
        BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),               // 25
        // 26: mixed so that every bit of address and port moves the low
        // bits the modulo keeps (the constants of Wellons' lowbias32).
        BPF_STMT(BPF_ALU | BPF_XOR | BPF_K, key),             // 26
        BPF_STMT(BPF_MISC | BPF_TAX, 0),                      // 27
        BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16),              // 28
        BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),               // 29
        BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, 0x7feb352d),      // 30
        BPF_STMT(BPF_MISC | BPF_TAX, 0),                      // 31
        BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 15),              // 32
        BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),               // 33
        BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, 0x846ca68b),      // 34
        BPF_STMT(BPF_MISC | BPF_TAX, 0),                      // 35
        BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16),              // 36
        BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),               // 37
        BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, count),           // 38
        BPF_STMT(BPF_RET | BPF_A, 0),                         // 39
    }};
}

}  // namespace

bool udpSocket::spreadOverFirst(size_t count) const {
    if (!state_ || count < 2) return false;
    uint32_t key = 0;
    // Without a random key the spreading is only predictable, not wrong.
    (void)systemRandom({reinterpret_cast<uint8_t*>(&key), sizeof key});
    std::array<sock_filter, 40> program = spreadingProgram(static_cast<uint32_t>(count), key);
    sock_fprog attached{static_cast<unsigned short>(program.size()), program.data()};
    return setsockopt(state_->fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &attached, sizeof attached) == 0;
}

void udpSocket::unshareAddress() const {
    int off = 0;
    if (state_) setsockopt(state_->fd, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off);
}

result<received> udpSocket::receiveFrom(std::span<uint8_t> buffer) const {
    if (!state_) return error::failure(closedSocketMessage);
    for (;;) {
        if (state_->closed.load(std::memory_order_acquire)) return error::failure(closedSocketMessage);
        socketAddress from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(state_->fd, buffer.data(), buffer.size(), 0, &from.any, &fromLen);
        // After shutdown the kernel reports an empty datagram; the flag tells
        // it from a real one.
        if (state_->closed.load(std::memory_order_acquire)) return error::failure(closedSocketMessage);
        if (n < 0) {
            if (errno == EINTR || isICMPReport(errno)) continue;
            return systemError("recvfrom", errno);
        }
        return received{static_cast<size_t>(n), fromSocketAddress(from)};
    }
}

error udpSocket::sendTo(std::span<const uint8_t> datagram, const udpAddr& to) const {
    if (!state_ || state_->closed.load(std::memory_order_acquire)) return error::failure(closedSocketMessage);
    socketAddress sa{};
    socklen_t length = toSocketAddress(to, state_->family, sa);
    // A reported ICMP error is cleared by the send that reports it, which
    // sent nothing: the datagram goes again.
    int retries = 0;
    for (;;) {
        ssize_t n = ::sendto(state_->fd, datagram.data(), datagram.size(), 0, &sa.any, length);
        if (n >= 0) return {};
        if (errno == EINTR) continue;
        if (state_->closed.load(std::memory_order_acquire)) return error::failure(closedSocketMessage);
        if (isICMPReport(errno) && retries++ < reportedErrorRetries) continue;
        return systemError("sendto", errno);
    }
}

error udpSocket::connect(const udpAddr& peer) const {
    if (!state_ || state_->closed.load(std::memory_order_acquire)) return error::failure(closedSocketMessage);
    // Linux would take port 0 and send there, where a send naming it fails.
    if (peer.port == 0) return systemError("connect", EINVAL);
    socketAddress sa{};
    socklen_t length = toSocketAddress(peer, state_->family, sa);
    if (::connect(state_->fd, &sa.any, length) != 0) return systemError("connect", errno);
    state_->peer = peer;
    state_->connected = true;
    return {};
}

const udpAddr* udpSocket::peer() const { return state_ && state_->connected ? &state_->peer : nullptr; }

result<udpAddr> udpSocket::localAddr() const {
    if (!state_) return error::failure(closedSocketMessage);
    socketAddress sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(state_->fd, &sa.any, &len) != 0) return systemError("getsockname", errno);
    return fromSocketAddress(sa);
}

bool udpSocket::reportDestinations() const {
    result<udpAddr> local = localAddr();
    if (!local.ok() || !(local.value == udpAddr{0, local.value.port} || local.value == anyIPv6(local.value.port))) {
        return false;
    }
    // On [::] IPV6_RECVPKTINFO covers IPv4 clients too, their destination
    // as an IPv4-mapped address.
    int on = 1;
    bool v4 = state_->family == AF_INET;
    int rc = v4 ? setsockopt(state_->fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on)
                : setsockopt(state_->fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    state_->destinations = rc == 0;
    return state_->destinations;
}

bool udpSocket::reportsDestinations() const { return state_ && state_->destinations; }

void udpSocket::close() const {
    if (!state_) return;
    if (state_->closed.exchange(true, std::memory_order_acq_rel)) return;
    // An unconnected UDP socket answers ENOTCONN but is shut down all the
    // same, as a connected one is, and every thread blocked in a receive on
    // it wakes up.
    ::shutdown(state_->fd, SHUT_RDWR);
}

int udpSocket::descriptor() const { return state_ ? state_->fd : -1; }

int udpSocket::family() const { return state_ ? state_->family : AF_INET; }

bool udpSocket::isClosed() const { return !state_ || state_->closed.load(std::memory_order_acquire); }

}  // namespace quorvane
