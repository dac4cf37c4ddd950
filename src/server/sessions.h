// Server sessions: one per client address, each with its own upstream socket
// on 127.0.0.1 (::1 for an IPv6 endpoint), its own reassembler and its place
// on one of the return loops (return_loops.h), which seal the WireGuard
// endpoint's answers back to that client.
//
// Locks nest only as the table's creating, then its mu, then a session's
// reassembler's (counts taken for the counters line and at the sweep), or a
// return loop's (a new session handed to it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/net/address.h"
#include "common/net/batch.h"
#include "common/system/clock.h"
#include "common/counters.h"
#include "common/text/log.h"
#include "common/result.h"
#include "common/system/thread.h"
#include "common/net/udp.h"
#include "keying/keying.h"
#include "protection/reassembler.h"
#include "server/return_loops.h"

namespace quorvane {

inline constexpr size_t maxClients = 1024;
inline constexpr std::chrono::seconds clientTimeout{300};
inline constexpr std::chrono::seconds cleanupInterval{60};
// WireGuard sends a handshake again when it has no answer after 5 seconds,
// and a real client's first datagram is a handshake: its session is answered
// within this time if it ever will be. One that is not (a replayed datagram
// that WireGuard drops) may give way to a new address at the limit.
inline constexpr std::chrono::seconds handshakeRetry{5};

struct serverClient {
    udpSocket wgConn;  // upstream: to the WireGuard endpoint and its answers
    std::string addrStr;  // the client's address in text form, for log lines
    // Stored by the receive worker on each run of its client's datagrams and
    // read by the sweep: an atomic, so that neither takes a lock for it.
    std::atomic<monoTime> lastSeen{};
    // Fed by the receive worker its client's datagrams reach (two, for a
    // client writing to two of the server's addresses: it takes its lock).
    std::unique_ptr<reassembler> reasm;
    monoTime created;  // set before the session enters the table
    // Set by the return loop once the endpoint has answered; shared with it,
    // since the loop watches the session before it exists and may hold it
    // after it left the table.
    std::shared_ptr<std::atomic<bool>> answered;
    udpAddr addr;  // the client's address, whose key it has in the table
    // Its place in the table's give-way order; guarded by the table's mu.
    serverClient* olderUnanswered = nullptr;
    serverClient* newerUnanswered = nullptr;
    bool inGiveWayOrder = false;
    std::shared_ptr<answerSource> source;  // shared with the return loop
    // Set by the return loop once the upstream socket has failed for good:
    // the next lookup or sweep removes the session.
    std::shared_ptr<std::atomic<bool>> readFailed;

    void touch(monoTime now);
    // Strictly more than timeout since lastSeen.
    bool stale(std::chrono::nanoseconds timeout, monoTime now);
};

// The table's key: a client address, as its text form would be, packed into
// three words so that looking a sender up formats nothing and compares a
// few integers. IPv4 clients, those of an IPv4 socket and those a
// dual-stack socket reports as ::ffff:a.b.c.d alike, are IPv4-mapped
// addresses here, so each has one key.
struct clientKey {
    uint64_t high = 0, low = 0;  // the 16 address bytes as they lie in memory
    uint32_t port = 0;
    uint32_t zone = 0;

    explicit clientKey(const udpAddr& addr) : port(addr.port), zone(addr.zone) {
        std::memcpy(&high, addr.ip6.data(), sizeof high);
        std::memcpy(&low, addr.ip6.data() + sizeof high, sizeof low);
    }
    bool operator==(const clientKey&) const = default;
};

// Two multiplications: every bit of address and port reaches the bucket
// index, which the low bits of the sum alone would not give.
struct clientKeyHash {
    size_t operator()(const clientKey& k) const noexcept {
        uint64_t x = (k.low ^ (k.high * 0x9e3779b97f4a7c15u) ^ k.zone) + (uint64_t{k.port} << 24);
        x *= 0xff51afd7ed558ccdu;
        return static_cast<size_t>(x ^ (x >> 32));
    }
};

// What happened to the sessions; every field is guarded by the table's mu.
struct sessionCounts {
    uint64_t created = 0;
    uint64_t swept = 0;
    uint64_t displaced = 0;       // unanswered sessions that gave way to a new address at the limit
    uint64_t endedByReadErrors = 0;  // sessions removed because their upstream socket failed for good
    uint64_t refusedAtLimit = 0;  // datagrams of new addresses refused while the table was full
    uint64_t failed = 0;          // sessions that could not be set up: no socket or no return loop
    reassemblyCounts sweptReassembly;  // what the reassemblers of removed sessions had counted
};

// Hands a new session's return path to the return loops (its return task),
// with the table locked: what a sessionTable's startTask stands in for.
using taskStarter = std::function<error(returnPath& path)>;

// The sessions that may give way to a new address at the limit, in the order
// they would: oldest first. A session enters at the newest end when it is
// created (the clock is monotonic, so this is the order of `created`) and
// leaves when it leaves the table, or once answered: the first look at the
// oldest end that finds it answered takes it out. Each session enters once
// and leaves once, so finding the one that gives way is constant work
// however full the table, spread over the sessions' lives.
struct giveWayOrder {
    serverClient* oldest = nullptr;
    serverClient* newest = nullptr;
};

struct sessionTable {
    // Guards, exclusively for writes and shared for reads: clients'
    // membership, counts, and the give-way order with the links in each
    // session. Nothing logs or flushes a queue while holding it: lines are
    // formatted under it if need be and written after it is released.
    std::shared_mutex mu;
    // Taken, before mu, by whoever does not find its sender in the table,
    // until the lines about the new session (or its refusal) are logged.
    std::mutex creating;
    std::unordered_map<clientKey, std::shared_ptr<serverClient>, clientKeyHash> clients;
    sessionCounts counts;
    // Every session of clients that has not been found answered, by age;
    // entries point into clients, and leave the order before they leave it.
    giveWayOrder unanswered;

    // What every session and the return loops need. The loops share answers
    // and may outlive the table.
    udpSocket listener;
    aead gcm;
    // Where upstream sockets are bound: the loopback address of the
    // endpoint's family, port chosen by the system.
    udpAddr upstreamLocal{loopbackIPv4, 0};
    // The WireGuard endpoint, which every upstream socket is connected to:
    // it takes the endpoint's datagrams alone.
    udpAddr forward{loopbackIPv4, 0};
    nowFunc now = monoNow;
    std::shared_ptr<returnCounts> answers = std::make_shared<returnCounts>();
    // One bound on what the reassemblers of all sessions hold together.
    std::shared_ptr<reassemblyBudget> budget = std::make_shared<reassemblyBudget>();
    // The return loops, started with the first session that needs them
    // (returnLoopCount of them) and stopped with the table.
    std::unique_ptr<returnLoops> loops;
    // When set, takes new sessions in the loops' place (tests).
    taskStarter startTask;
};

// The session of clientAddr, refreshed, or a new one (which a return loop
// then watches); null, after logging why, when the table is full, the
// upstream socket cannot be bound and connected or no return loop can watch
// it (logged as the return task that could not start). The session found is
// refreshed before the table's lock is released, so that a sweep after the
// lookup finds it in use. A session whose upstream socket failed for good is
// removed, and logged, and a new one made in its place. A session
// that cannot be set up leaves the table as it was and logs no New client
// line. A full table makes room by displacing the oldest session the
// endpoint has never answered, if one is older than handshakeRetry: it is
// removed as the sweep removes one, and logged, once the new session is set
// up, so that a failure leaves the table as it was here too.
// beforeLog runs, with the table's lock released, before any line is logged
// but the refusal's (the receive worker sends what it has queued, so that
// lines stay in order with the sends before them). A refusal at the limit
// reports no send and costs no flush: it takes a lookup, the oldest end of
// the give-way order and one line, added to refusals where given (the
// receive worker writes a batch's refusals together), else written after the
// lock is released.
std::shared_ptr<serverClient> lookupOrCreateClient(sessionTable& table, const udpAddr& clientAddr,
                                                   const std::function<void()>& beforeLog = {},
                                                   logBatch* refusals = nullptr);

// One pass of the sweep: removes and closes every session idle for more than
// clientTimeout, and every one whose upstream socket failed for good, and
// logs each removal once the table's lock is released.
// The sweep task runs it every cleanupInterval.
void sweepStaleClients(sessionTable& table);

// Starts the table's return loops, if they are not running yet (the first
// new session starts them otherwise); with its listener and cipher set.
error startReturnLoops(sessionTable& table);

// Starts the task that runs sweepStaleClients every cleanupInterval from now.
error startSweeper(sessionTable& table);

// Closes every session's upstream socket and drops what its reassembler
// holds (at shutdown).
void closeAllSessions(sessionTable& table);

// The table's part of the counters line, taken under its lock.
struct tableFigures {
    sessionCounts counts;
    size_t live = 0;
    reassemblyCounts reassembly;  // of every session so far, live and swept
};
tableFigures figuresOf(sessionTable& table);

// The addresses of the sessions that may yet give way, oldest first (those
// already answered left out), checking the order's links on the way; for
// tests.
std::vector<std::string> giveWayAddresses(sessionTable& table);

}  // namespace quorvane
