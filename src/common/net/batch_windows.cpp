// datagramBatch and sendQueue on Winsock: one datagram per call. Windows
// has no recvmmsg or sendmmsg, and its send offload (UDP_SEND_MSG_SIZE) and
// receive coalescing (UDP_RECV_MAX_COALESCED_SIZE) cannot be checked under
// wine, which refuses them; so neither is asked for.
#include "common/net/batch.h"

#include <cstring>
#include <string>

#include "common/system/system.h"
#include "common/system/windows/errors.h"
#include "common/system/windows/messages.h"

namespace quorvane {

namespace {

SOCKET handleOf(const udpSocket& socket) { return static_cast<SOCKET>(static_cast<unsigned>(socket.descriptor())); }

// Room for the control messages a datagram brings: the local address it
// was sent to, in both forms, since a dual-stack socket with both options
// on may report an IPv4 client's destination in each (too little room fails
// the receive).
struct alignas(WSACMSGHDR) destinationControl {
    char bytes[WSA_CMSG_SPACE(sizeof(IN_PKTINFO)) + WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))];
};

// The local address a datagram was sent to, from its IP_PKTINFO (an IPv4
// socket's, and a dual-stack socket's for IPv4) or IPV6_PKTINFO control
// message; anySource without one. A link-local IPv6 address keeps its
// interface.
udpAddr destinationOf(WSAMSG& message) {
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&message); c; c = WSA_CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= WSA_CMSG_LEN(sizeof(IN_PKTINFO))) {
            IN_PKTINFO info;
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            return udpAddr{ntohl(info.ipi_addr.s_addr), 0};
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= WSA_CMSG_LEN(sizeof(IN6_PKTINFO))) {
            IN6_PKTINFO info;
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            const uint8_t* a = info.ipi6_addr.s6_addr;
            bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
            return udpAddr::ipv6(a, 0, linkLocal ? info.ipi6_ifindex : 0);
        }
    }
    return anySource;
}

// recvfrom, or on a socket that reports destinations WSARecvMsg, which
// brings the local address the datagram was sent to. Answers as recvfrom:
// the length, or SOCKET_ERROR with the code in WSAGetLastError.
int receiveOne(const udpSocket& socket, uint8_t* data, size_t size, socketAddress& from, udpAddr& to) {
    if (!socket.reportsDestinations()) {
        int fromLen = sizeof(socketAddress);
        return ::recvfrom(handleOf(socket), reinterpret_cast<char*>(data), static_cast<int>(size), 0, &from.any,
                          &fromLen);
    }
    destinationControl control;
    WSABUF buffer{static_cast<ULONG>(size), reinterpret_cast<char*>(data)};
    WSAMSG message{};
    message.name = &from.any;
    message.namelen = sizeof(socketAddress);
    message.lpBuffers = &buffer;
    message.dwBufferCount = 1;
    message.Control = {sizeof control.bytes, control.bytes};
    DWORD received = 0;
    if (receiveMessageFunction(handleOf(socket))(handleOf(socket), &message, &received, nullptr, nullptr) != 0) {
        return SOCKET_ERROR;
    }
    to = destinationOf(message);
    return static_cast<int>(received);
}

// sendto, or with a source of its own WSASendMsg with an IP_PKTINFO (an
// IPv4 source, on a dual-stack socket too) or IPV6_PKTINFO control message.
// Answers as sendto.
int sendOne(const udpSocket& socket, std::span<const uint8_t> d, const socketAddress& to, int toLength,
            const udpAddr& source) {
    if (toLength == 0) {  // connected
        return ::send(handleOf(socket), reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()), 0);
    }
    if (source == anySource) {
        return ::sendto(handleOf(socket), reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()), 0,
                        &to.any, toLength);
    }
    destinationControl control{};
    WSACMSGHDR* c = reinterpret_cast<WSACMSGHDR*>(control.bytes);
    ULONG used = 0;
    if (source.isIPv4()) {
        IN_PKTINFO info{};
        std::memcpy(&info.ipi_addr, source.ip6.data() + 12, sizeof info.ipi_addr);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = WSA_CMSG_LEN(sizeof info);
        std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
        used = WSA_CMSG_SPACE(sizeof info);
    } else {
        IN6_PKTINFO info{};
        std::memcpy(&info.ipi6_addr, source.ip6.data(), source.ip6.size());
        info.ipi6_ifindex = source.zone;
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = WSA_CMSG_LEN(sizeof info);
        std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
        used = WSA_CMSG_SPACE(sizeof info);
    }
    WSABUF buffer{static_cast<ULONG>(d.size()), const_cast<char*>(reinterpret_cast<const char*>(d.data()))};
    WSAMSG message{};
    message.name = const_cast<sockaddr*>(&to.any);
    message.namelen = toLength;
    message.lpBuffers = &buffer;
    message.dwBufferCount = 1;
    message.Control = {used, control.bytes};
    DWORD sent = 0;
    if (WSASendMsg(handleOf(socket), &message, 0, &sent, nullptr, nullptr) != 0) return SOCKET_ERROR;
    return static_cast<int>(sent);
}

}  // namespace

bool enableReceiveCoalescing(const udpSocket&) { return false; }

// receiveWith's flag: take only what is queued, without waiting.
constexpr int onlyQueued = 1;

bool segmentationAvailable() { return false; }

datagramBatch::datagramBatch(size_t capacity, size_t bufferSize)
    : bufferSize_(bufferSize), area_(bufferSize), senders_(capacity), destinations_(capacity) {
    pieces_.reserve(capacity);
}

error datagramBatch::receive(const udpSocket& socket) { return receiveWith(socket, 0); }

error datagramBatch::receiveQueued(const udpSocket& socket) { return receiveWith(socket, onlyQueued); }

// One datagram into the one buffer (VirtualAlloc commits what it maps, so
// the batch maps no more). A datagram longer than the buffer is lost and
// counted, as on Linux, and the next one is taken. Windows has no receive
// flag that does not wait: with onlyQueued a poll that does not wait comes
// first, and the receive only if it says a datagram is there.
error datagramBatch::receiveWith(const udpSocket& socket, int flags) {
    pieces_.clear();
    for (;;) {
        if (socket.isClosed()) return error::failure(closedSocketMessage);
        if (flags & onlyQueued) {
            WSAPOLLFD polled{handleOf(socket), POLLRDNORM, 0};
            int ready = WSAPoll(&polled, 1, 0);
            if (ready == SOCKET_ERROR) {
                int code = WSAGetLastError();
                if (code == WSAEINTR || code == WSA_OPERATION_ABORTED) continue;  // aborted: closed, as the loop sees
                return systemError("WSAPoll", code);
            }
            if (ready == 0) return {};
        }
        receiveFault fault = currentReceiveFault();
        int injected = fault ? fault(socket) : 0;
        int n = injected != 0 ? SOCKET_ERROR : receiveOne(socket, buffer(0), bufferSize_, senders_[0], destinations_[0]);
        if (socket.isClosed()) return error::failure(closedSocketMessage);
        if (n == SOCKET_ERROR) {
            int code = injected != 0 ? injected : WSAGetLastError();
            if (code == WSAEINTR || isICMPReport(code)) continue;
            if (code == WSAEMSGSIZE) {
                truncated_++;
                continue;
            }
            if ((flags & onlyQueued) && code == WSAEWOULDBLOCK) return {};
            return systemError("recvfrom", code);
        }
        // A socket tied to a peer takes nothing from anyone else.
        if (const udpAddr* peer = socket.peer(); peer && fromSocketAddress(senders_[0]) != *peer) continue;
        pieces_.push_back({buffer(0), static_cast<size_t>(n), 0});
        return {};
    }
}

sendQueue::sendQueue(bool) {}

void sendQueue::add(std::span<const uint8_t> data, const udpAddr& to, size_t tag, const udpAddr& source) {
    if (count_ == calls_.data.size()) {
        calls_.data.emplace_back();
        destinations_.emplace_back();
        sources_.emplace_back();
        tags_.emplace_back();
    }
    size_t i = count_++;
    calls_.data[i] = data;
    destinations_[i] = to;
    sources_[i] = source;
    tags_[i] = tag;
}

sendQueue::tally sendQueue::flush(const udpSocket& socket, const failureHandler& failed) {
    tally sent;
    if (names_.empty()) names_.resize(1);
    size_t i = 0;
    // The datagram last sent again for a reported ICMP error, and how often.
    size_t again = count_;
    int retries = 0;
    while (i < count_) {
        error err;
        if (socket.isClosed()) {
            err = error::failure(closedSocketMessage);
        } else {
            // A connected socket's peer is named here: see udpSocket::connect.
            const udpAddr* peer = destinations_[i] == connectedPeer ? socket.peer() : &destinations_[i];
            int length = peer ? toSocketAddress(*peer, socket.family(), names_[0]) : 0;
            int n = sendOne(socket, calls_.data[i], names_[0], length, sources_[i]);
            if (n != SOCKET_ERROR) {
                sent.datagrams++;
                sent.bytes += static_cast<size_t>(n);
                i++;
                continue;
            }
            int code = WSAGetLastError();
            if (code == WSAEINTR) continue;
            if (isICMPReport(code) && !socket.isClosed()) {
                if (again != i) {
                    again = i;
                    retries = 0;
                }
                if (retries++ < reportedErrorRetries) continue;
            }
            err = socket.isClosed() ? error::failure(closedSocketMessage) : systemError("sendto", code);
        }
        size_t tag = tags_[i];
        failed(tag, err);
        sent.failures++;
        while (i < count_ && tags_[i] == tag) i++;
    }
    count_ = 0;
    return sent;
}

void raiseBuffers(const udpSocket& socket, int bytes) {
    SOCKET s = handleOf(socket);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

}  // namespace quorvane
