// datagramBatch and sendQueue on Winsock: one datagram per call. Windows
// has no recvmmsg or sendmmsg, and its send offload (UDP_SEND_MSG_SIZE) and
// receive coalescing (UDP_RECV_MAX_COALESCED_SIZE) cannot be checked under
// wine, which refuses them; so neither is asked for.
#include "common/batch.h"

#include <string>

#include "common/windows/errors.h"

namespace quorvane {

namespace {

SOCKET handleOf(const udpSocket& socket) { return static_cast<SOCKET>(static_cast<unsigned>(socket.descriptor())); }

}  // namespace

bool enableReceiveCoalescing(const udpSocket&) { return false; }

bool segmentationAvailable() { return false; }

datagramBatch::datagramBatch(size_t capacity, size_t bufferSize)
    : bufferSize_(bufferSize), area_(bufferSize), senders_(capacity) {
    pieces_.reserve(capacity);
}

// One datagram into the one buffer (VirtualAlloc commits what it maps, so
// the batch maps no more). A datagram longer than the buffer is
// lost and counted, as on Linux, and the next one is waited for.
error datagramBatch::receive(const udpSocket& socket) {
    pieces_.clear();
    for (;;) {
        if (socket.isClosed()) return error::failure(closedSocketMessage);
        int fromLen = sizeof(socketAddress);
        int n = ::recvfrom(handleOf(socket), reinterpret_cast<char*>(buffer(0)), static_cast<int>(bufferSize_), 0,
                           &senders_[0].any, &fromLen);
        if (socket.isClosed()) return error::failure(closedSocketMessage);
        if (n == SOCKET_ERROR) {
            int code = WSAGetLastError();
            if (code == WSAEINTR || isICMPReport(code)) continue;
            if (code == WSAEMSGSIZE) {
                truncated_++;
                continue;
            }
            return socketError("recvfrom", code);
        }
        pieces_.push_back({buffer(0), static_cast<size_t>(n), 0});
        return {};
    }
}

sendQueue::sendQueue(bool) {}

void sendQueue::add(std::span<const uint8_t> data, const udpAddr& to, size_t tag) {
    if (count_ == calls_.data.size()) {
        calls_.data.emplace_back();
        destinations_.emplace_back();
        tags_.emplace_back();
    }
    size_t i = count_++;
    calls_.data[i] = data;
    destinations_[i] = to;
    tags_[i] = tag;
}

sendQueue::tally sendQueue::flush(const udpSocket& socket, const failureHandler& failed) {
    tally sent;
    if (names_.empty()) names_.resize(1);
    size_t i = 0;
    while (i < count_) {
        error err;
        if (socket.isClosed()) {
            err = error::failure(closedSocketMessage);
        } else {
            int length = toSocketAddress(destinations_[i], socket.family(), names_[0]);
            std::span<const uint8_t> d = calls_.data[i];
            int n = ::sendto(handleOf(socket), reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()), 0,
                             &names_[0].any, length);
            if (n != SOCKET_ERROR) {
                sent.datagrams++;
                sent.bytes += static_cast<size_t>(n);
                i++;
                continue;
            }
            int code = WSAGetLastError();
            if (code == WSAEINTR) continue;
            err = socket.isClosed() ? error::failure(closedSocketMessage) : socketError("sendto", code);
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
