// Batched datagram I/O: recvmmsg(2) and sendmmsg(2) on a udpSocket, with UDP
// segmentation offload (GSO) on send and receive coalescing (GRO) where the
// kernel has them (batch_linux.cpp). On Windows the same interface takes and
// sends one datagram per call, without segmentation or coalescing
// (batch_windows.cpp).
//
// On a busy socket one system call and one wake-up then serve many
// datagrams. Each datagram of a batch is still handled on its own, in order,
// exactly as a single receive would hand it over; sends are queued and
// flushed before anything is logged, so log lines keep their order relative
// to the sends that caused them.
//
// Segmentation changes only how datagrams cross into the kernel, never what
// the network carries: a run of datagrams to one address whose sizes allow it
// (all equal, the last possibly shorter) goes down as one buffer that the
// kernel cuts back into exactly those datagrams, and a receiving socket with
// coalescing on gets several datagrams of one sender in one buffer together
// with their size, and the batch cuts them apart again.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/net/address.h"
#include "common/counters.h"
#include "common/result.h"
#include "common/net/udp.h"
#include "system_types.h"

namespace quorvane {

// Memory from the system's page allocator (mmap, VirtualAlloc): pages are
// zero-filled by the kernel on first touch, so a
// large receive area costs only what datagrams actually fill. Without memory
// it fails as operator new does: the new handler, if one is installed, is
// called until the mapping succeeds or the handler ends the process;
// otherwise std::bad_alloc is thrown.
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

// Asks the kernel to hand over datagrams of one sender that arrive together
// as one coalesced buffer (UDP_GRO; Linux 5.0 and later). Only a
// datagramBatch, which cuts such buffers apart, may receive on the socket
// afterwards. False where the kernel refuses; the socket then works as before.
bool enableReceiveCoalescing(const udpSocket& socket);

// Whether sends can carry UDP_SEGMENT (Linux 4.18 and later); asked once.
bool segmentationAvailable();

// The most segments one send carries (the limit of kernels before 6.2; later
// ones take 128) and the most bytes (under the 65507 of one UDP datagram).
inline constexpr size_t maxSegmentsPerSend = 64;
inline constexpr size_t maxSegmentedBytes = 65000;

// Received datagrams: up to `capacity` receive buffers of `bufferSize` each.
// A buffer the kernel coalesced yields every datagram in it, so count() can
// exceed capacity.
class datagramBatch {
public:
    datagramBatch(size_t capacity, size_t bufferSize);

    size_t count() const { return pieces_.size(); }
    std::span<const uint8_t> datagram(size_t i) const { return {pieces_[i].data, pieces_[i].size}; }
    udpAddr from(size_t i) const { return fromSocketAddress(senders_[pieces_[i].buffer]); }
    // The local address datagram i was sent to (port 0), on a socket that
    // reports destinations (udpSocket::reportDestinations); otherwise
    // anySource. A coalesced buffer has one destination for all its
    // datagrams, as it has one sender.
    const udpAddr& to(size_t i) const { return destinations_[pieces_[i].buffer]; }

    // Blocks until at least one datagram is there, then takes what else is
    // queued, up to capacity buffers. Fails like udpSocket::receiveFrom: a
    // reported ICMP error is no failure.
    error receive(const udpSocket& socket);

    // The same without waiting: takes what is queued, up to capacity
    // buffers, and none (count() 0) when nothing is; for a loop that a
    // poller woke.
    error receiveQueued(const udpSocket& socket);

    // Datagrams lost so far because they did not fit in a receive buffer
    // (the tail of a coalesced buffer longer than bufferSize, or a datagram
    // longer than it); none of them is handed over in part.
    uint64_t truncated() const { return truncated_; }

private:
    uint8_t* buffer(size_t i) const { return area_.data() + i * bufferSize_; }
    error receiveWith(const udpSocket& socket, int flags);
    void cutApart(size_t received);

    struct piece {
        const uint8_t* data;
        size_t size;
        size_t buffer;  // which receive buffer, and so which sender
    };
    size_t bufferSize_;
    pageBuffer area_;
    std::vector<socketAddress> senders_;
    std::vector<udpAddr> destinations_;  // per receive buffer
    receiveCalls calls_;
    std::vector<piece> pieces_;  // grows to the most datagrams one receive gave
    uint64_t truncated_ = 0;
};

// Adds what the batch lost to truncation since the last call to `truncated`,
// the relay's count, and on the first loss writes the one line a relay writes
// about it: "<relay> Truncated receive: N datagrams lost (further losses are
// only counted)". relay is "[client]" or "[server]"; `truncated` has this
// caller as its only writer.
void countTruncated(const datagramBatch& batch, counter& truncated, const char* relay);

// The source of a send for which the system chooses the local address, as
// it does for every send without a source of its own: 0.0.0.0.
inline constexpr udpAddr anySource{};

// The destination of a send on a connected socket (udpSocket::connect): the
// peer it is connected to, which the send does not name.
inline constexpr udpAddr connectedPeer{};

// For tests: a fault that every receive of a datagramBatch asks for first,
// with the socket; a code other than 0 is taken as the error of the system
// call in place of making it (errno on Linux, a Winsock code on Windows),
// and goes the way that error would. Unset in the relays, where it costs a
// load per receive.
using receiveFault = int (*)(const udpSocket& socket);
void setReceiveFault(receiveFault fault);
extern std::atomic<receiveFault> injectedReceiveFault;  // set by setReceiveFault
inline receiveFault currentReceiveFault() { return injectedReceiveFault.load(std::memory_order_acquire); }

// Buffers for the datagrams restored from one received batch, one each, which
// must live until the batch's sends are flushed; kept from batch to batch, so
// that the relays allocate nothing per datagram once they have grown.
class restoredDatagrams {
public:
    void makeRoom(size_t n) {
        if (buffers_.size() < n) buffers_.resize(n);
        used_ = n;
    }
    std::vector<uint8_t>& operator[](size_t i) { return buffers_[i]; }
    // A burst of coalesced datagrams may have needed many buffers, and long
    // datagrams long ones: after the batch, buffers beyond `kept` are let go
    // and so is any longer than `keptBytes`, so that what a loop holds
    // between batches stays within kept * keptBytes (1 MiB).
    // Only the buffers this batch used can have grown.
    void trim() {
        if (buffers_.size() > kept) buffers_.resize(kept);
        for (size_t i = 0; i < std::min(used_, buffers_.size()); i++) {
            if (buffers_[i].capacity() > keptBytes) std::vector<uint8_t>().swap(buffers_[i]);
        }
    }

private:
    static constexpr size_t kept = 64;
    static constexpr size_t keptBytes = 16 * 1024;
    std::vector<std::vector<uint8_t>> buffers_;
    size_t used_ = 0;  // buffers the batch since the last trim made room for
};

// Datagrams waiting to be sent from one socket, each tagged with the
// datagram it belongs to (the fragments of one datagram share a tag). The
// queue grows to the largest number it has held, so a session that only
// ever answers with two fragments keeps room for two.
//
// With segmentation on, the datagrams of one tag to one address go out as
// few sends as their sizes allow (datagrams of different tags never share
// one). Where the kernel or the route refuses a segmented send, for any
// reason, the queue sends those datagrams one by one instead, which the
// kernel fragments if it must; only failures of those single sends are
// reported. On a connected socket a send that only reports an ICMP error
// for an earlier one (which the system clears with it) is made again, up to
// reportedErrorRetries times.
// A refusal that may pass (ENOBUFS, EAGAIN, EPERM: memory
// pressure, a full send buffer, a firewall rule) costs only that send, and
// the next one segments again; one that stays (EIO, EINVAL, EMSGSIZE: a
// device without checksum offload, a route or learned path MTU below one
// segment plus headers, which anyone who can forge an ICMP error can bring
// about) turns segmentation off for good.
class sendQueue {
public:
    explicit sendQueue(bool segmentation = false);

    bool empty() const { return count_ == 0; }
    bool segmenting() const { return segmenting_; }

    // data must stay valid until the next flush. `to` is connectedPeer on a
    // connected socket. A source other than
    // anySource is the local address the datagram leaves from (one that
    // datagramBatch::to reported; on a socket bound to one address there is
    // none, and nothing is added to the send).
    void add(std::span<const uint8_t> data, const udpAddr& to, size_t tag, const udpAddr& source = anySource);

    // Sends everything queued, in order. When a send fails, failed(tag, err)
    // is called and the remaining datagrams with that tag are not sent.
    // Returns what the kernel took and how many tags failed.
    using failureHandler = std::function<void(size_t tag, const error& err)>;
    struct tally {
        size_t datagrams = 0;  // every segment of a segmented send counts
        size_t bytes = 0;
        size_t failures = 0;   // calls of failed
    };
    tally flush(const udpSocket& socket, const failureHandler& failed);

private:
    size_t segmentRun(size_t first) const;
    size_t prepareSends(size_t first, int family, size_t singles = 0);

    // One entry per queued datagram (and its data in calls_).
    std::vector<udpAddr> destinations_;
    std::vector<udpAddr> sources_;
    std::vector<size_t> tags_;
    size_t count_ = 0;  // entries in use; the vectors may be longer

    // One entry per send, filled in by flush: a send's destination in the
    // form its socket's family takes (and its header in calls_).
    std::vector<socketAddress> names_;
    std::vector<size_t> firstOfSend_;  // the queued datagram each send begins with
    sendCalls calls_;

    bool segmenting_ = false;
};

// Asks for large socket buffers, so that short stalls of a relay thread do
// not drop datagrams. As root the system limit is bypassed; otherwise the
// kernel caps the request at net.core.rmem_max / wmem_max.
void raiseBuffers(const udpSocket& socket, int bytes);

inline constexpr int busySocketBuffer = 8 * 1024 * 1024;

}  // namespace quorvane
