// Server sessions: one per client address, each with its own upstream socket
// on 127.0.0.1, its own reassembler and a return task that seals the
// WireGuard endpoint's answers back to that client.
//
// Locks nest only as table lock (mu), then a session's lock (serverClient::mu).
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/address.h"
#include "common/clock.h"
#include "common/udp.h"
#include "keying/keying.h"
#include "protection/reassembler.h"

namespace quorvane {

inline constexpr size_t maxClients = 1024;
inline constexpr std::chrono::seconds clientTimeout{300};
inline constexpr std::chrono::seconds cleanupInterval{60};

struct serverClient {
    udpSocket wgConn;  // upstream: to the WireGuard endpoint and its answers
    std::string addrStr;  // the client's address in text form, for log lines
    std::mutex mu;
    monoTime lastSeen;  // guarded by mu
    std::unique_ptr<reassembler> reasm;  // fed by the receive loop only

    void touch(monoTime now);
    // Strictly more than timeout since lastSeen.
    bool stale(std::chrono::nanoseconds timeout, monoTime now);
};

// The table's key: a client address, as its text form "a.b.c.d:port" would
// be, packed into one integer so that looking a sender up formats nothing.
inline uint64_t clientKey(const udpAddr& addr) { return uint64_t{addr.ip} << 16 | addr.port; }

struct sessionTable {
    std::shared_mutex mu;  // guards clients' membership
    std::unordered_map<uint64_t, std::shared_ptr<serverClient>> clients;  // by clientKey

    // What every session and its return task need.
    udpSocket listener;
    aead gcm;
    nowFunc now = monoNow;
};

// The session of clientAddr, refreshed, or a new one (which also starts its
// return task); null when the table is full or the upstream socket cannot be
// bound, after logging why.
// beforeLog runs before any line is logged (the receive loop sends what it
// has queued, so that lines stay in order with the sends before them).
std::shared_ptr<serverClient> lookupOrCreateClient(sessionTable& table, const udpAddr& clientAddr,
                                                   const std::function<void()>& beforeLog = {});

// One pass of the sweep: removes, logs and closes every session idle for more
// than clientTimeout. The sweep task runs it every cleanupInterval.
void sweepStaleClients(sessionTable& table);

// Starts the task that runs sweepStaleClients every cleanupInterval from now.
error startSweeper(sessionTable& table);

// Closes every session's upstream socket (at shutdown).
void closeAllSessions(sessionTable& table);

}  // namespace quorvane
