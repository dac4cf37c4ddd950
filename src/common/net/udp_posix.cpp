#include "common/net/udp.h"
#include "common/system/system.h"
#include "error_text.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvane {

struct udpSocket::state {
    int fd = -1;
    int family = AF_INET;
    std::atomic<bool> closed{false};
    bool destinations = false;  // set before other threads use the socket

    state(int descriptor, int addressFamily) : fd(descriptor), family(addressFamily) {}
    state(const state&) = delete;
    state& operator=(const state&) = delete;
    ~state() { ::close(fd); }
};

namespace {


}  // namespace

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
    return {};
}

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
