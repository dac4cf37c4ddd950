#include "common/net/batch.h"
#include "common/system/system.h"
#include "error_text.h"

#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>

namespace quorvane {

namespace {

const cmsghdr* nextControlMessage(const msghdr& h, const cmsghdr* c);

// Whether a run sent with UDP_SEGMENT arrives coalesced with the segment
// size UDP_GRO reports, tried once on two loopback sockets of our own.
// Kernels without UDP_SEGMENT ignore the control message of another level
// and would send a run as one oversized datagram; qemu-user hands these
// control messages' numbers over without converting their byte order, so a
// big-endian guest on a little-endian host would do the same. Either way
// both stay off, and every datagram goes and comes on its own.
bool offloadsWork() {
    int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool ok = false;
    sockaddr_in to{};
    socklen_t toLength = sizeof to;
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    if (sender >= 0 && receiver >= 0 && setsockopt(receiver, SOL_UDP, UDP_GRO, &on, sizeof on) == 0 &&
        ::bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &toLength) == 0) {
        char payload[2] = {'a', 'b'};
        iovec iov{payload, sizeof payload};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr h{};
        h.msg_name = &to;
        h.msg_namelen = sizeof to;
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t segment = 1;
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        if (::sendmsg(sender, &h, 0) == 2) {
            // Loopback delivers within sendmsg: the run is there now.
            char got[4];
            iovec in{got, sizeof got};
            alignas(cmsghdr) uint8_t received[CMSG_SPACE(sizeof(int))] = {};
            msghdr r{};
            r.msg_iov = &in;
            r.msg_iovlen = 1;
            r.msg_control = received;
            r.msg_controllen = sizeof received;
            int size = 0;
            if (::recvmsg(receiver, &r, 0) == 2) {
                for (const cmsghdr* g = CMSG_FIRSTHDR(&r); g; g = nextControlMessage(r, g)) {
                    if (g->cmsg_level == SOL_UDP && g->cmsg_type == UDP_GRO && g->cmsg_len >= CMSG_LEN(sizeof(int))) {
                        std::memcpy(&size, CMSG_DATA(g), sizeof size);
                    }
                }
            }
            ok = size == 1;
        }
    }
    if (sender >= 0) ::close(sender);
    if (receiver >= 0) ::close(receiver);
    return ok;
}

bool offloadsChecked() {
    static const bool work = offloadsWork();
    return work;
}

}  // namespace

bool enableReceiveCoalescing(const udpSocket& socket) {
    if (!offloadsChecked()) return false;
    int on = 1;
    return setsockopt(socket.descriptor(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

bool segmentationAvailable() { return offloadsChecked(); }

namespace {

// The local address a received datagram was sent to, from its IP_PKTINFO
// (IPv4 socket) or IPV6_PKTINFO (IPv6 socket; an IPv4 client's destination
// IPv4-mapped) control message. For IPv4 the address the kernel would
// answer from, ipi_spec_dst, which for a unicast datagram is its
// destination. A link-local IPv6 address keeps its interface, which a send
// from it needs; every other address has none.
bool takeDestination(const cmsghdr* c, udpAddr& to) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        to = udpAddr{ntohl(info.ipi_spec_dst.s_addr), 0};
        return true;
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        const uint8_t* a = info.ipi6_addr.s6_addr;
        bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
        to = udpAddr::ipv6(a, 0, linkLocal ? info.ipi6_ifindex : 0);
        return true;
    }
    return false;
}

// Writes at `at` the control message that makes a send on a socket of
// `family` leave from `source`, and returns the room it takes. IPv4: an
// IP_PKTINFO with the address in ipi_spec_dst. IPv6: an IPV6_PKTINFO, whose
// IPv4-mapped address the kernel takes for an IPv4 destination of a
// dual-stack socket. The interface is 0 (the route's), except for a
// link-local address.
// `at` is aligned for cmsghdr: the rooms are (system_types.h), and CMSG_SPACE
// keeps every message after the first so.
size_t putSource(uint8_t* at, const udpAddr& source, int family) {
    cmsghdr* c = static_cast<cmsghdr*>(static_cast<void*>(at));
    if (family == AF_INET) {
        in_pktinfo info{};
        std::memcpy(&info.ipi_spec_dst, source.ip6.data() + 12, sizeof info.ipi_spec_dst);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        return CMSG_SPACE(sizeof info);
    }
    in6_pktinfo info{};
    std::memcpy(&info.ipi6_addr, source.ip6.data(), source.ip6.size());
    info.ipi6_ifindex = source.zone;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
}

// CMSG_NXTHDR, whose macro in musl compares a pointer difference with a
// size, which -Wsign-conversion rejects; glibc's is an inline function.
const cmsghdr* nextControlMessage(const msghdr& h, const cmsghdr* c) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
    return CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c));
#pragma GCC diagnostic pop
}

}  // namespace

datagramBatch::datagramBatch(size_t capacity, size_t bufferSize)
    : bufferSize_(bufferSize),
      area_(capacity * bufferSize),
      senders_(capacity),
      destinations_(capacity) {
    calls_.iov.resize(capacity);
    calls_.controls.resize(capacity);
    calls_.messages.resize(capacity);
    for (size_t i = 0; i < capacity; i++) {
        calls_.iov[i] = {buffer(i), bufferSize};
        calls_.messages[i] = {};
        calls_.messages[i].msg_hdr.msg_iov = &calls_.iov[i];
        calls_.messages[i].msg_hdr.msg_iovlen = 1;
        calls_.messages[i].msg_hdr.msg_name = &senders_[i];
        calls_.messages[i].msg_hdr.msg_control = calls_.controls[i].bytes;
        calls_.messages[i].msg_hdr.msg_namelen = sizeof(socketAddress);
        calls_.messages[i].msg_hdr.msg_controllen = sizeof(receiveCalls::control);
    }
    pieces_.reserve(capacity * 2);
}

namespace {

// recvmmsg takes its flags as an int (glibc) or an unsigned int (musl, the
// MIPS router binaries): they are handed over in the parameter's own type.
template <class Flags>
int receiveMessages(int (*call)(int, mmsghdr*, unsigned, Flags, timespec*), int fd, std::span<mmsghdr> into,
                    int flags) {
    return call(fd, into.data(), static_cast<unsigned>(into.size()), static_cast<Flags>(flags), nullptr);
}

}  // namespace

error datagramBatch::receive(const udpSocket& socket) { return receiveWith(socket, MSG_WAITFORONE); }

error datagramBatch::receiveQueued(const udpSocket& socket) { return receiveWith(socket, MSG_DONTWAIT); }

error datagramBatch::receiveWith(const udpSocket& socket, int flags) {
    pieces_.clear();
    for (;;) {
        if (socket.isClosed()) return error::failure(closedSocketMessage);
        for (size_t i = 0; i < calls_.filled; i++) {
            calls_.messages[i].msg_hdr.msg_namelen = sizeof(socketAddress);
            calls_.messages[i].msg_hdr.msg_controllen = sizeof(receiveCalls::control);
        }
        calls_.filled = 0;
        // MSG_TRUNC: each length is the datagram's (or coalesced buffer's)
        // own, so that what did not fit is known.
        receiveFault fault = currentReceiveFault();
        int injected = fault ? fault(socket) : 0;
        int n = injected != 0 ? -1 : receiveMessages(recvmmsg, socket.descriptor(), calls_.messages, flags | MSG_TRUNC);
        if (injected != 0) errno = injected;
        if (n > 0) calls_.filled = static_cast<size_t>(n);
        // After shutdown the kernel reports an empty datagram; the flag tells
        // it from a real one.
        if (socket.isClosed()) return error::failure(closedSocketMessage);
        if (n < 0) {
            if (errno == EINTR || isICMPReport(errno)) continue;
            if ((flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
            return systemError("recvmmsg", errno);
        }
        cutApart(static_cast<size_t>(n));
        return {};
    }
}

// A coalesced buffer holds datagrams of the reported segment size, the last
// one possibly shorter; every other buffer is one datagram. What did not fit
// in a buffer is lost, and so is a datagram cut short: it is counted, never
// handed over in part.
void datagramBatch::cutApart(size_t received) {
    for (size_t b = 0; b < received; b++) {
        const msghdr& h = calls_.messages[b].msg_hdr;
        size_t whole = calls_.messages[b].msg_len;
        size_t length = std::min(whole, bufferSize_);
        size_t segment = 0;
        udpAddr to = anySource;
        for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = nextControlMessage(h, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                if (size > 0) segment = static_cast<size_t>(size);
            } else {
                takeDestination(c, to);
            }
        }
        destinations_[b] = to;
        const uint8_t* data = buffer(b);
        if (whole > length) {
            size_t total = segment == 0 ? 1 : (whole + segment - 1) / segment;
            size_t kept = segment == 0 ? 0 : length / segment;
            truncated_ += total - kept;
            length = kept * segment;
        }
        if (segment == 0 || length <= segment) {
            if (length > 0 || whole == 0) pieces_.push_back({data, length, b});
            continue;
        }
        for (size_t offset = 0; offset < length; offset += segment) {
            pieces_.push_back({data + offset, std::min(segment, length - offset), b});
        }
    }
}

namespace {

bool refusalMayPass(int code) {
    return code == ENOBUFS || code == EAGAIN || code == EWOULDBLOCK || code == EPERM;
}

}  // namespace

sendQueue::sendQueue(bool segmentation) : segmenting_(segmentation && segmentationAvailable()) {}

void sendQueue::add(std::span<const uint8_t> data, const udpAddr& to, size_t tag, const udpAddr& source) {
    if (count_ == calls_.iov.size()) {
        calls_.iov.emplace_back();
        destinations_.emplace_back();
        sources_.emplace_back();
        tags_.emplace_back();
    }
    size_t i = count_++;
    calls_.iov[i] = {const_cast<uint8_t*>(data.data()), data.size()};  // sendmmsg does not write through it
    destinations_[i] = to;
    sources_[i] = source;
    tags_[i] = tag;
}

// How many queued datagrams from `first` on can go as one segmented send:
// the same tag, address and source, all as long as the first, the last
// possibly shorter but not empty (an empty segment would vanish in the cut).
size_t sendQueue::segmentRun(size_t first) const {
    size_t segment = calls_.iov[first].iov_len;
    size_t bytes = segment;
    size_t i = first + 1;
    if (!segmenting_ || segment == 0) return 1;
    while (i < count_ && i - first < maxSegmentsPerSend && tags_[i] == tags_[first] &&
           destinations_[i] == destinations_[first] && sources_[i] == sources_[first]) {
        size_t length = calls_.iov[i].iov_len;
        if (length == 0 || length > segment || bytes + length > maxSegmentedBytes) break;
        bytes += length;
        i++;
        if (length < segment) break;  // only the last may be shorter
    }
    return i - first;
}

// Fills in one send per run of queued datagrams from `first` on, from the
// first send slot, and returns how many; the first `singles` of them go one
// per send. The headers point into the other vectors, which may have moved
// since the last flush, so they are filled in anew every time.
size_t sendQueue::prepareSends(size_t first, int family, size_t singles) {
    // Room for a send per datagram before any header points into names_ or
    // the controls: growing them in the loop would move those of the sends
    // before.
    if (calls_.messages.size() < count_ - first) {
        calls_.messages.resize(count_ - first);
        names_.resize(count_ - first);
        calls_.controls.resize(count_ - first);
        firstOfSend_.resize(count_ - first);
    }
    size_t sends = 0;
    for (size_t i = first; i < count_; sends++) {
        size_t run = i < first + singles ? 1 : segmentRun(i);
        msghdr& h = calls_.messages[sends].msg_hdr;
        h = {};
        h.msg_iov = &calls_.iov[i];
        h.msg_iovlen = static_cast<decltype(h.msg_iovlen)>(run);  // size_t in glibc, int in musl
        if (destinations_[i] != connectedPeer) {
            h.msg_name = &names_[sends];
            h.msg_namelen = toSocketAddress(destinations_[i], family, names_[sends]);
        }
        // Each control message starts where the room of the one before ends.
        uint8_t* control = calls_.controls[sends].bytes;
        size_t used = 0;
        if (run > 1) {
            cmsghdr* c = static_cast<cmsghdr*>(static_cast<void*>(control));
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t segment = static_cast<uint16_t>(calls_.iov[i].iov_len);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            used = CMSG_SPACE(sizeof(uint16_t));
        }
        if (sources_[i] != anySource) used += putSource(control + used, sources_[i], family);
        if (used > 0) {
            h.msg_control = control;
            h.msg_controllen = used;
        }
        firstOfSend_[sends] = i;
        i += run;
    }
    return sends;
}

sendQueue::tally sendQueue::flush(const udpSocket& socket, const failureHandler& failed) {
    tally sent;
    size_t sends = prepareSends(0, socket.family());
    size_t s = 0;
    // The first queued datagram of the send last made again for a reported
    // ICMP error, and how often it was.
    size_t again = count_;
    int retries = 0;
    while (s < sends) {
        error err;
        if (socket.isClosed()) {
            err = error::failure(closedSocketMessage);
        } else {
            int n = sendmmsg(socket.descriptor(), calls_.messages.data() + s, static_cast<unsigned>(sends - s), 0);
            if (n > 0) {
                // The kernel sets each message's length to the bytes it took.
                for (size_t end = s + static_cast<size_t>(n); s < end; s++) {
                    sent.datagrams += static_cast<size_t>(calls_.messages[s].msg_hdr.msg_iovlen);
                    sent.bytes += calls_.messages[s].msg_len;
                }
                continue;
            }
            int code = n < 0 ? errno : EIO;
            if (n < 0 && code == EINTR) continue;
            if (n < 0 && isICMPReport(code) && !socket.isClosed()) {
                if (again != firstOfSend_[s]) {
                    again = firstOfSend_[s];
                    retries = 0;
                }
                if (retries++ < reportedErrorRetries) continue;
            }
            size_t run = static_cast<size_t>(calls_.messages[s].msg_hdr.msg_iovlen);  // int in musl
            if (run > 1 && !socket.isClosed()) {
                // Whatever the cause, the same datagrams go again one by one,
                // and only a fault of theirs is reported. Memory pressure
                // (ENOBUFS), a full send buffer (EAGAIN) or a firewall rule
                // (EPERM) may pass, and the sends after these segment again;
                // a kernel or device that cannot segment (EIO, EINVAL) or a
                // route or learned path MTU below one segment (EMSGSIZE; the
                // kernel would send single datagrams as IP fragments) stays,
                // and so segmentation ends for good.
                if (!refusalMayPass(code)) segmenting_ = false;
                sends = prepareSends(firstOfSend_[s], socket.family(), run);
                s = 0;
                continue;
            }
            err = socket.isClosed() ? error::failure(closedSocketMessage)
                                    : systemError("sendto", code);
        }
        size_t tag = tags_[firstOfSend_[s]];
        failed(tag, err);
        sent.failures++;
        while (s < sends && tags_[firstOfSend_[s]] == tag) s++;
    }
    count_ = 0;
    return sent;
}

void raiseBuffers(const udpSocket& socket, int bytes) {
    int fd = socket.descriptor();
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
}

}  // namespace quorvane
