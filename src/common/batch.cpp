/*
 * Moves datagrams between a udpSocket and memory many at a time. A datagramBatch wires its headers
 * to its buffers once, and each receive refills them, so a batch's contents last until the next
 * receive. A sendQueue only records where the caller's data lies; flush builds the headers, sends
 * in order and empties the queue. Both check the socket's closed flag around their system calls,
 * so a shutdown comes back as closedSocketMessage.
 */
#include "common/batch.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace quorvane {

pageBuffer::pageBuffer(size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();  // like operator new: memory exhaustion only
    data_ = static_cast<uint8_t*>(p);
}

pageBuffer::~pageBuffer() { munmap(data_, size_); }

datagramBatch::datagramBatch(size_t capacity, size_t bufferSize)
    : bufferSize_(bufferSize), area_(capacity * bufferSize), iov_(capacity), senders_(capacity), messages_(capacity) {
    // These pointers stay good because the vectors get their full size above and never grow.
    // Buffer i starts at i * bufferSize: with 2048 bytes each, buffer 3 starts at 6144.
    for (size_t i = 0; i < capacity; i++) {
        iov_[i] = {buffer(i), bufferSize};
        messages_[i] = {};
        messages_[i].msg_hdr.msg_iov = &iov_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
        messages_[i].msg_hdr.msg_name = &senders_[i];
    }
}

error datagramBatch::receive(const udpSocket& socket) {
    // Cleared first, so a failed receive leaves an empty batch.
    count_ = 0;
    for (;;) {
        if (socket.isClosed()) return error::failure(closedSocketMessage);
        // The kernel overwrites each length with the size of the address it stored, so it is reset
        // before every call.
        for (size_t i = 0; i < messages_.size(); i++) messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        int n = recvmmsg(socket.descriptor(), messages_.data(), static_cast<unsigned>(messages_.size()), MSG_WAITFORONE,
                         nullptr);
        // After shutdown the kernel reports an empty datagram; the flag tells
        // it from a real one.
        if (socket.isClosed()) return error::failure(closedSocketMessage);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error::failure(std::string("recvmmsg: ") + strerror(errno));
        }
        count_ = static_cast<size_t>(n);
        return {};
    }
}

void sendQueue::add(std::span<const uint8_t> data, const udpAddr& to, size_t tag) {
    // The four vectors grow together and are never shrunk, so one size check covers them all.
    if (count_ == iov_.size()) {
        iov_.emplace_back();
        destinations_.emplace_back();
        messages_.emplace_back();
        tags_.emplace_back();
    }
    size_t i = count_++;
    iov_[i] = {const_cast<uint8_t*>(data.data()), data.size()};  // sendmmsg does not write through it
    destinations_[i] = toSockaddr(to);
    tags_[i] = tag;
}

void sendQueue::flush(const udpSocket& socket, const failureHandler& failed) {
    // The headers point into the other vectors, which may have moved since
    // the last flush; they are filled in here.
    for (size_t k = 0; k < count_; k++) {
        messages_[k] = {};
        messages_[k].msg_hdr.msg_iov = &iov_[k];
        messages_[k].msg_hdr.msg_iovlen = 1;
        messages_[k].msg_hdr.msg_name = &destinations_[k];
        messages_[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    size_t i = 0;
    while (i < count_) {
        error err;
        if (socket.isClosed()) {
            err = error::failure(closedSocketMessage);
        } else {
            int n = sendmmsg(socket.descriptor(), messages_.data() + i, static_cast<unsigned>(count_ - i), 0);
            if (n > 0) {
                // A short count means datagram i + n was not sent; the next call starts there and
                // gets its errno. With tags 7, 7, 8 and the second failing, the first call returns
                // 1, the next fails, failed(7) runs and sending resumes at tag 8.
                i += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            err = socket.isClosed() ? error::failure(closedSocketMessage)
                                    : error::failure(std::string("sendto: ") + strerror(n < 0 ? errno : EIO));
        }
        size_t tag = tags_[i];
        failed(tag, err);
        while (i < count_ && tags_[i] == tag) i++;
    }
    count_ = 0;
}

void raiseBuffers(const udpSocket& socket, int bytes) {
    int fd = socket.descriptor();
    // The forced option needs privilege; the plain one is best effort, its result ignored.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
}

}  // namespace quorvane
