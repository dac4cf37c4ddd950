// udpSocket on Winsock 2.
//
// Closing: a receive blocked in recvfrom ends when the handle is closed, but
// the system hands a closed handle's number to the next socket opened, as
// Linux reuses descriptors, and a thread about to receive or send on it
// would reach another session's traffic. So close() keeps the handle, marks
// the socket closed and wakes a blocked receiver with an empty datagram to
// the socket's own address (or, if the socket cannot send, from another
// socket), which it then recognises by the flag; the handle is closed when
// the last handle to the state goes away.
#include "common/net/udp.h"

#include <mstcpip.h>
#include <mswsock.h>

#include <cerrno>
#include <string>

#include "common/system/system.h"
#include "common/system/windows/errors.h"
#include "common/system/windows/messages.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace quorvane {

struct udpSocket::state {
    SOCKET handle = INVALID_SOCKET;
    int family = AF_INET;
    udpAddr local;  // where close() sends its wake-up
    std::atomic<bool> closed{false};
    bool destinations = false;  // set before other threads use the socket
    bool connected = false;     // likewise, with peer
    udpAddr peer;

    state(SOCKET h, int addressFamily, const udpAddr& bound) : handle(h), family(addressFamily), local(bound) {}
    state(const state&) = delete;
    state& operator=(const state&) = delete;
    ~state() { closesocket(handle); }
};

namespace {


// How often close() sends its wake-up from each socket before it gives up.
constexpr int wakeTries = 3;

// Where a datagram reaches a socket bound to local: the loopback address of
// its family in place of "any".
udpAddr wakeAddress(const udpAddr& local) {
    if (local.isIPv4() && local.ipv4() == anyIPv4) return udpAddr{loopbackIPv4, local.port};
    if (local == anyIPv6(local.port)) return loopbackIPv6(local.port);
    return local;
}

}  // namespace

// A system that does not know the time exceeded report (wine) has none to
// make: its refusal of that one code is no failure.
error ignoreICMPErrors(SOCKET s) {
    const struct {
        DWORD code;
        const char* call;
        bool mayBeUnknown;
    } reports[] = {
        {static_cast<DWORD>(SIO_UDP_CONNRESET), "WSAIoctl SIO_UDP_CONNRESET", false},
        {static_cast<DWORD>(SIO_UDP_NETRESET), "WSAIoctl SIO_UDP_NETRESET", true},
    };
    for (const auto& r : reports) {
        BOOL report = FALSE;
        DWORD returned = 0;
        if (WSAIoctl(s, r.code, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr) == 0) continue;
        int code = WSAGetLastError();
        if (r.mayBeUnknown && code == WSAEOPNOTSUPP) continue;
        return systemError(r.call, code);
    }
    return {};
}

result<udpSocket> udpSocket::bind(const udpAddr& local) {
    startNetworking();
    int family = local.family();
    SOCKET s = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return systemError("socket", WSAGetLastError());
    if (family == AF_INET6 && local == anyIPv6(local.port)) {
        DWORD off = 0;
        if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off) != 0) {
            int code = WSAGetLastError();
            closesocket(s);
            return systemError("setsockopt IPV6_V6ONLY", code);
        }
    }
    if (error err = ignoreICMPErrors(s)) {
        closesocket(s);
        return err;
    }
    socketAddress sa{};
    int length = toSocketAddress(local, family, sa);
    if (::bind(s, &sa.any, length) != 0) {
        int code = WSAGetLastError();
        closesocket(s);
        return systemError("bind", code);
    }
    socketAddress bound{};
    int boundLength = sizeof bound;
    udpAddr actual = local;
    if (getsockname(s, &bound.any, &boundLength) == 0) actual = fromSocketAddress(bound);
    return udpSocket(std::make_shared<state>(s, family, actual));
}

result<received> udpSocket::receiveFrom(std::span<uint8_t> buffer) const {
    if (!state_) return error::failure(closedSocketMessage);
    for (;;) {
        if (state_->closed.load(std::memory_order_acquire)) return error::failure(closedSocketMessage);
        socketAddress from{};
        int fromLen = sizeof from;
        int n = ::recvfrom(state_->handle, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                           &from.any, &fromLen);
        if (state_->closed.load(std::memory_order_acquire)) return error::failure(closedSocketMessage);
        if (n == SOCKET_ERROR) {
            int code = WSAGetLastError();
            if (code == WSAEINTR || isICMPReport(code)) continue;
            // As recvfrom(2) without MSG_TRUNC: the part that fitted.
            if (code == WSAEMSGSIZE) return received{buffer.size(), fromSocketAddress(from)};
            return systemError("recvfrom", code);
        }
        udpAddr sender = fromSocketAddress(from);
        if (state_->connected && sender != state_->peer) continue;
        return received{static_cast<size_t>(n), sender};
    }
}

error udpSocket::sendTo(std::span<const uint8_t> datagram, const udpAddr& to) const {
    if (!state_ || state_->closed.load(std::memory_order_acquire)) return error::failure(closedSocketMessage);
    socketAddress sa{};
    int length = toSocketAddress(to, state_->family, sa);
    int retries = 0;  // for reported ICMP errors: the datagram goes again
    for (;;) {
        int n = ::sendto(state_->handle, reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()),
                         0, &sa.any, length);
        if (n != SOCKET_ERROR) return {};
        int code = WSAGetLastError();
        if (code == WSAEINTR) continue;
        if (state_->closed.load(std::memory_order_acquire)) return error::failure(closedSocketMessage);
        if (isICMPReport(code) && retries++ < reportedErrorRetries) continue;
        return systemError("sendto", code);
    }
}

error udpSocket::connect(const udpAddr& peer) const {
    if (!state_ || state_->closed.load(std::memory_order_acquire)) return error::failure(closedSocketMessage);
    if (peer.port == 0) return systemError("connect", WSAEINVAL);  // as on Linux
    // Not the system's connect: a connected UDP socket under wine stops
    // reporting datagrams once an ICMP error has reached it. The receives
    // drop every other sender instead, and the sends name the peer.
    state_->peer = peer;
    state_->connected = true;
    return {};
}

const udpAddr* udpSocket::peer() const { return state_ && state_->connected ? &state_->peer : nullptr; }

result<udpAddr> udpSocket::localAddr() const {
    if (!state_) return error::failure(closedSocketMessage);
    socketAddress sa{};
    int len = sizeof sa;
    if (::getsockname(state_->handle, &sa.any, &len) != 0) return systemError("getsockname", WSAGetLastError());
    return fromSocketAddress(sa);
}

LPFN_WSARECVMSG receiveMessageFunction(SOCKET s) {
    static const LPFN_WSARECVMSG function = [s] {
        GUID id = WSAID_WSARECVMSG;
        LPFN_WSARECVMSG f = nullptr;
        DWORD returned = 0;
        if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &f, sizeof f, &returned, nullptr,
                     nullptr) != 0) {
            return LPFN_WSARECVMSG{nullptr};
        }
        return f;
    }();
    return function;
}

bool udpSocket::reportDestinations() const {
    result<udpAddr> local = localAddr();
    if (!local.ok() || !(local.value == udpAddr{0, local.value.port} || local.value == anyIPv6(local.value.port))) {
        return false;
    }
    if (!receiveMessageFunction(state_->handle)) return false;
    // A dual-stack socket reports an IPv4 client's destination only with
    // IP_PKTINFO asked for as well, and in its form (IPPROTO_IP).
    DWORD on = 1;
    const char* value = reinterpret_cast<const char*>(&on);
    bool ok = setsockopt(state_->handle, IPPROTO_IP, IP_PKTINFO, value, sizeof on) == 0;
    if (state_->family == AF_INET6) ok = setsockopt(state_->handle, IPPROTO_IPV6, IPV6_PKTINFO, value, sizeof on) == 0 && ok;
    state_->destinations = ok;
    return ok;
}

bool udpSocket::reportsDestinations() const { return state_ && state_->destinations; }

// Winsock's SO_REUSEADDR lets a second socket take the port but does not
// spread senders over the sockets: a server here keeps one listening socket.
bool udpSocket::shareAddress() const { return false; }

result<udpSocket> udpSocket::bindBeside(const udpSocket&) {
    return error::failure("sharing a listening address is not supported on Windows");
}

bool udpSocket::spreadOverFirst(size_t) const { return false; }

void udpSocket::unshareAddress() const {}

void udpSocket::close() const {
    if (!state_) return;
    if (state_->closed.exchange(true, std::memory_order_acq_rel)) return;
    // Windows ends a receive waiting on an overlapped socket at once (wine
    // does not); the wake-up datagram serves a receiver about to wait.
    CancelIoEx(reinterpret_cast<HANDLE>(state_->handle), nullptr);
    // If the datagram finds no room, the receiver has datagrams to take and
    // sees the flag after the next one.
    socketAddress sa{};
    int length = toSocketAddress(wakeAddress(state_->local), state_->family, sa);
    char none = 0;
    // A lost wake-up would keep the receiver's thread, socket and memory for
    // good: the socket's own send is tried again, and then one from a socket
    // of its own.
    for (int tries = 0; tries < wakeTries; tries++) {
        if (::sendto(state_->handle, &none, 0, 0, &sa.any, length) != SOCKET_ERROR) return;
    }
    SOCKET other = WSASocketW(state_->family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (other == INVALID_SOCKET) return;
    for (int tries = 0; tries < wakeTries; tries++) {
        if (::sendto(other, &none, 0, 0, &sa.any, length) != SOCKET_ERROR) break;
    }
    closesocket(other);
}

int udpSocket::descriptor() const { return state_ ? static_cast<int>(state_->handle) : -1; }

int udpSocket::family() const { return state_ ? state_->family : AF_INET; }

bool udpSocket::isClosed() const { return !state_ || state_->closed.load(std::memory_order_acquire); }

}  // namespace quorvane
