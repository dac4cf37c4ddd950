// A UDP socket, IPv4 or IPv6 as its local address says, shared between
// threads: one thread receives while others send, without locks. It is
// unconnected unless connect() ties it to one peer.
//
// A receive fails only when the socket itself fails or is closed. An ICMP
// error that an earlier send provoked (port unreachable: nothing listens
// there now) is reported by the system to a connected socket only, as the
// failure of its next receive or send; it says nothing of the socket, which
// goes on: the receive takes the next datagram, the send is made again.
//
// Closing is the delicate part. On Linux, close(2) does not wake a thread
// blocked in recvfrom(2) on the same descriptor, and a closed descriptor
// number is reused by the next socket the process opens, so a late send or
// receive on it would reach another session's traffic. close() therefore only
// shuts the socket down (which wakes every receiver) and marks it closed; the
// descriptor itself is released when the last handle to it goes away, that
// is, when no thread can use it any more.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/net/address.h"
#include "common/result.h"

namespace quorvane {

struct received {
    size_t n = 0;     // datagram length
    udpAddr from;     // sender
};

class udpSocket {
public:
    udpSocket() = default;  // no socket; every operation fails

    // A socket bound to `local` (port 0: chosen by the system), of local's
    // family. [::] is bound dual-stack (IPV6_V6ONLY off, whatever
    // net.ipv6.bindv6only says), so that it takes IPv4 and IPv6 alike; the
    // IPv4 senders it reports are IPv4 addresses, and IPv4 destinations are
    // sent to as such.
    static result<udpSocket> bind(const udpAddr& local);

    // Blocks for one datagram. Fails when the socket fails or has been
    // closed; a signal interrupting the wait is not a failure.
    result<received> receiveFrom(std::span<uint8_t> buffer) const;

    error sendTo(std::span<const uint8_t> datagram, const udpAddr& to) const;

    // Ties the socket to peer: it takes datagrams from peer's exact address
    // and port alone (the system drops every other), and its sends go there
    // without naming it (sendQueue's connectedPeer), which also spares each
    // send a route lookup. A peer of port 0 is refused (EINVAL), as a send
    // to it would be. Called before other threads use the socket.
    error connect(const udpAddr& peer) const;
    // The peer connect() tied the socket to; null on a socket it did not.
    const udpAddr* peer() const;

    result<udpAddr> localAddr() const;

    // On a socket bound to any address (0.0.0.0, or [::] with its IPv4
    // clients), asks the system to report with each received datagram the
    // local address it was sent to (IP_PKTINFO, IPV6_RECVPKTINFO), which a
    // datagramBatch hands over with it, so that answers can leave from the
    // address their peer wrote to: on a host with several addresses the
    // system's own choice may be another one, which the peer does not
    // accept. A socket bound to one address answers from it anyway: nothing
    // is asked there and false is returned, as where the system refuses.
    // Called before other threads use the socket.
    bool reportDestinations() const;
    bool reportsDestinations() const;

    // Lets further sockets take this bound socket's address and port
    // (bindBeside), the system spreading the senders over all of them by
    // sender and destination address and port, each sender's datagrams to
    // one socket while their number stays the same (SO_REUSEPORT on Linux,
    // which only the same user may join). Set after the bind, so that the
    // bind itself fails as any other would on a port in use. False where
    // the system has no such spreading (Windows) or refuses it; the socket
    // then stays as it was. Called before other threads use the socket.
    bool shareAddress() const;

    // A further socket on the address and port of first, which
    // shareAddress made sharable, dual-stack as first is.
    static result<udpSocket> bindBeside(const udpSocket& first);

    // Called on first once the count - 1 sockets bound beside it are all
    // there: the system then spreads the senders over these count sockets
    // only, by sender address and port, each sender to the same socket for
    // as long as the process lives. A socket that joins the address later
    // (another program of the same user that sets SO_REUSEPORT and binds
    // it) gets no sender, and does not move any. That is all it keeps out:
    // a socket that puts its own choice on the group, connects to a sender
    // or binds a more specific address on the port (127.0.0.1 beside
    // 0.0.0.0, IPv4 beside a dual-stack [::]) takes what the system gives
    // it, and one that joins between first and the last socket beside it
    // counts as one of them. False where the system refuses (Windows;
    // qemu-user); the spreading then stays as shareAddress made it.
    // Called before other threads use the sockets.
    bool spreadOverFirst(size_t count) const;

    // Undoes shareAddress on a socket that has none beside it: a further
    // bind on its port fails again.
    void unshareAddress() const;

    // Makes pending and later receives and sends fail. Idempotent.
    void close() const;

    int descriptor() const;  // for batched system calls and tests
    int family() const;      // AF_INET or AF_INET6; AF_INET without a socket
    bool isClosed() const;

private:
    struct state;
    explicit udpSocket(std::shared_ptr<state> s) : state_(std::move(s)) {}
    std::shared_ptr<state> state_;
};

// The size of every receive buffer: the largest datagram a relay takes in.
inline constexpr size_t maxPacketSize = 65535;

// How long a relay loop waits after a failed receive before it receives again:
// a socket that keeps failing must not spin a core or flood the log.
inline constexpr std::chrono::milliseconds receiveErrorPause{10};

// How often a send that only reports an ICMP error is made again: each try
// clears the error it reports, but the errors of datagrams sent before may
// still come in between (the system may take the ICMP messages later).
inline constexpr int reportedErrorRetries = 8;

// The error text of a socket used after close().
inline constexpr const char* closedSocketMessage = "use of closed network connection";

}  // namespace quorvane
