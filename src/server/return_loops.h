// The server's return path: a few loops, each on a thread of its own, that
// carry the WireGuard endpoint's answers back to the clients of many
// sessions. A loop waits on the upstream sockets of its sessions at once (a
// poller), takes a bounded share of every socket that has answers on each
// wake-up (so that one busy session cannot starve the others), seals each
// answer with its session's own message IDs, and sends what all its
// sessions' clients are owed from that wake-up together through the
// listening socket, each answer to its client and from the local address
// that client wrote to.
//
// A failed receive on an upstream socket (other than a reported ICMP error,
// which is none) is counted and logged, the first one of each session only,
// and taken again after receiveErrorPause, as the receive workers do; in the
// meantime the loop serves its other sessions. Once a socket has failed
// upstreamReadRetries times more in a row, it has failed for good: the loop
// marks the session's return path failed and leaves it, and the session
// table removes it (the client's next datagram makes a new one).
//
// A session leaves its loop when its upstream socket is closed (the sweep,
// a displacement, the shutdown): the closed socket stays ready, and the loop,
// on its own thread, stops watching it and only then lets go of its handle,
// so that the descriptor is neither used after it was released nor, while
// the loop might still report it, given to a new session's socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/net/address.h"
#include "common/net/batch.h"
#include "common/counters.h"
#include "common/result.h"
#include "common/net/udp.h"
#include "keying/keying.h"

namespace quorvane {

// The local address a session's answers leave from: the one its client last
// wrote to, as the listening socket reported it (anySource where it reports
// none: bound to one address, it answers from that one). Shared by the
// session and its return loop, as `answered` is. The receive workers set
// it, under its lock (a client that writes to two of the server's addresses
// may reach two workers), each only when the address or the count of changes
// differs from what its own last set left; the return loop looks once per
// batch of answers, which costs one atomic load while the address stays the
// same and a lock when it changed.
class answerSource {
public:
    // Returns the count of changes so far, this one included: while
    // changes() returns the same, the address is the one set.
    uint32_t set(const udpAddr& local);
    uint32_t changes() const { return changes_.load(std::memory_order_acquire); }
    // Copies the address into local if it changed since the change `seen`
    // (0 to begin with), which it updates.
    void takeChange(uint32_t& seen, udpAddr& local);

private:
    std::mutex mu_;
    udpAddr local_ = anySource;  // guarded by mu_
    std::atomic<uint32_t> changes_{0};
};

// What the return loops of all sessions count together. A loop adds what
// it sent in one flush and the answers that flush carried, so the locked
// adds are per flush, not per datagram (in verbose mode, whose lines follow
// each send, per answer).
struct alignas(64) returnCounts {  // a cache line apart from what other threads write
    flowCount fromWireGuard;
    counter readErrors{0};    // failed receives on the upstream sockets
    counter sealFailures{0};  // answers that could not be sealed, and so were dropped
    flowCount toClients;  // sealed datagrams
    counter sendFailures{0};
    // Whether a loop has logged a seal error: without -verbose only the
    // first is (a failing random source fails every seal).
    std::atomic<bool> sealErrorLogged{false};
};

// Retries of a failing upstream socket's receive before it counts as failed
// for good: about 200 ms of failures, receiveErrorPause apart.
inline constexpr unsigned upstreamReadRetries = 20;

// What a loop needs of one session: its upstream socket, its client, and
// what it shares with the session.
struct returnPath {
    udpSocket wgConn;
    udpAddr clientAddr;
    std::string addrStr;  // the client's address in text form, for log lines
    // Set once the endpoint has answered (anything but a cookie reply).
    std::shared_ptr<std::atomic<bool>> answered;
    std::shared_ptr<answerSource> source;
    // Set by the loop once the upstream socket has failed for good, when
    // it no longer watches it; none: nobody is told.
    std::shared_ptr<std::atomic<bool>> readFailed;
};

// WireGuard's cookie reply (message type 3, 64 bytes), which WireGuard under
// load sends to every initiation whose first MAC is right, a replayed one
// too: the one answer that does not show that WireGuard accepted anything.
bool isCookieReply(std::span<const uint8_t> d);

// How many return loops a server runs: one per core it may use, at most
// maxReturnLoops.
inline constexpr size_t maxReturnLoops = 4;
size_t returnLoopCount();

class returnLoops {
public:
    // Starts count loops (at least one) that send through listener.
    static result<std::unique_ptr<returnLoops>> start(size_t count, udpSocket listener, aead gcm,
                                                      std::shared_ptr<returnCounts> counts);
    // Stops the loops; each lets go of what it holds once it wakes.
    ~returnLoops();
    returnLoops(const returnLoops&) = delete;
    returnLoops& operator=(const returnLoops&) = delete;

    // Hands a session to the loop with the fewest; it is watched until its
    // upstream socket is closed. Fails, leaving nothing behind, when the
    // loop cannot watch the socket.
    error watch(returnPath path);

    // Sessions each loop watches now, in loop order; for tests.
    std::vector<size_t> load() const;

    struct loop;

private:
    returnLoops() = default;
    std::vector<std::shared_ptr<loop>> loops_;
};

}  // namespace quorvane
