// Batched datagram I/O: recvmmsg(2) and sendmmsg(2) on a udpSocket.
//
// On a busy socket one system call and one wake-up then serve many
// datagrams. Each datagram of a batch is still handled on its own, in order,
// exactly as a single receive would hand it over; sends are queued and
// flushed before anything is logged, so log lines keep their order relative
// to the sends that caused them.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/address.h"
#include "common/result.h"
#include "common/udp.h"

namespace quorvane {

// Memory from mmap: pages are zero-filled by the kernel on first touch, so a
// large receive area costs only what datagrams actually fill.
class pageBuffer {
public:
    explicit pageBuffer(size_t size);
    ~pageBuffer();
    pageBuffer(const pageBuffer&) = delete;
    pageBuffer& operator=(const pageBuffer&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Up to `capacity` received datagrams, each with a buffer of `bufferSize`.
class datagramBatch {
public:
    datagramBatch(size_t capacity, size_t bufferSize);

    size_t count() const { return count_; }
    std::span<const uint8_t> datagram(size_t i) const { return {buffer(i), messages_[i].msg_len}; }
    udpAddr from(size_t i) const { return fromSockaddr(senders_[i]); }

    // Blocks until at least one datagram is there, then takes what else is
    // queued, up to capacity. Fails like udpSocket::receiveFrom.
    error receive(const udpSocket& socket);

private:
    uint8_t* buffer(size_t i) const { return area_.data() + i * bufferSize_; }

    size_t bufferSize_;
    pageBuffer area_;
    std::vector<iovec> iov_;
    std::vector<sockaddr_in> senders_;
    std::vector<mmsghdr> messages_;
    size_t count_ = 0;
};

// Datagrams waiting to be sent from one socket, each tagged with the
// datagram it belongs to (the fragments of one datagram share a tag). The
// queue grows to the largest number it has held, so a session that only
// ever answers with two fragments keeps room for two.
class sendQueue {
public:
    bool empty() const { return count_ == 0; }

    // data must stay valid until the next flush.
    void add(std::span<const uint8_t> data, const udpAddr& to, size_t tag);

    // Sends everything queued, in order. When a send fails, failed(tag, err)
    // is called and the remaining datagrams with that tag are not sent.
    using failureHandler = std::function<void(size_t tag, const error& err)>;
    void flush(const udpSocket& socket, const failureHandler& failed);

private:
    std::vector<iovec> iov_;
    std::vector<sockaddr_in> destinations_;
    std::vector<mmsghdr> messages_;
    std::vector<size_t> tags_;
    size_t count_ = 0;  // entries in use; the vectors may be longer
};

// Asks for large socket buffers, so that short stalls of a relay thread do
// not drop datagrams. As root the system limit is bypassed; otherwise the
// kernel caps the request at net.core.rmem_max / wmem_max.
void raiseBuffers(const udpSocket& socket, int bytes);

inline constexpr int busySocketBuffer = 8 * 1024 * 1024;

}  // namespace quorvane
