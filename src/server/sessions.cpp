#include "server/sessions.h"

#include <vector>

#include "common/net/batch.h"
#include "common/text/log.h"
#include "common/system/thread.h"
#include "protection/chunking.h"

namespace quorvane {

namespace {

// Upstream sockets carry whole downloads in bursts.
inline constexpr int upstreamSocketBuffer = 4 * 1024 * 1024;

using sessionIterator = decltype(sessionTable::clients)::iterator;

void enterGiveWayOrderLocked(sessionTable& table, serverClient& s) {
    giveWayOrder& order = table.unanswered;
    s.olderUnanswered = order.newest;
    s.newerUnanswered = nullptr;
    (order.newest ? order.newest->newerUnanswered : order.oldest) = &s;
    order.newest = &s;
    s.inGiveWayOrder = true;
}

void leaveGiveWayOrderLocked(sessionTable& table, serverClient& s) {
    if (!s.inGiveWayOrder) return;
    giveWayOrder& order = table.unanswered;
    (s.olderUnanswered ? s.olderUnanswered->newerUnanswered : order.oldest) = s.newerUnanswered;
    (s.newerUnanswered ? s.newerUnanswered->olderUnanswered : order.newest) = s.olderUnanswered;
    s.olderUnanswered = s.newerUnanswered = nullptr;
    s.inGiveWayOrder = false;
}

error startReturnLoopsLocked(sessionTable& table) {
    if (table.loops) return {};
    result<std::unique_ptr<returnLoops>> started =
        returnLoops::start(returnLoopCount(), table.listener, table.gcm, table.answers);
    if (!started.ok()) return started.err;
    table.loops = std::move(started.value);
    return {};
}

// Hands a new session to a return loop, starting the loops first if there
// are none yet; the table's stand-in instead, if it has one.
error startReturnTaskLocked(sessionTable& table, returnPath& path) {
    if (table.startTask) return table.startTask(path);
    if (error err = startReturnLoopsLocked(table)) return err;
    return table.loops->watch(std::move(path));
}

// Removes a session, swept, displaced or failed: out of the give-way
// order, its upstream socket closed, which takes it off its return loop, its
// incomplete messages dropped and what its reassembler counted kept.
// Returns the next session.
sessionIterator removeLocked(sessionTable& table, sessionIterator it) {
    serverClient& s = *it->second;
    leaveGiveWayOrderLocked(table, s);
    s.wgConn.close();
    s.reasm->dropIncomplete();
    table.counts.sweptReassembly += s.reasm->counts();
    return table.clients.erase(it);
}

// The session a new address may take the place of in a full table: the
// oldest that the endpoint has never answered, if older than handshakeRetry;
// null if there is none. Sessions found answered at the oldest end leave the
// order on the way, each once.
serverClient* displaceableLocked(sessionTable& table, monoTime now) {
    serverClient* oldest = table.unanswered.oldest;
    while (oldest && oldest->answered->load(std::memory_order_relaxed)) {
        leaveGiveWayOrderLocked(table, *oldest);
        oldest = table.unanswered.oldest;
    }
    if (!oldest || now - oldest->created <= handshakeRetry) return nullptr;
    return oldest;
}

}  // namespace

void serverClient::touch(monoTime now) { lastSeen.store(now, std::memory_order_relaxed); }

bool serverClient::stale(std::chrono::nanoseconds timeout, monoTime now) {
    return now - lastSeen.load(std::memory_order_relaxed) > timeout;
}

namespace {

bool failedForGood(const serverClient& s) { return s.readFailed->load(std::memory_order_relaxed); }

// An upstream socket for a new session: bound on the loopback address,
// connected to the endpoint.
result<udpSocket> upstreamSocket(const sessionTable& table) {
    result<udpSocket> wgConn = udpSocket::bind(table.upstreamLocal);
    if (!wgConn.ok()) return wgConn;
    if (error err = wgConn.value.connect(table.forward)) {
        wgConn.value.close();
        return err;
    }
    raiseBuffers(wgConn.value, upstreamSocketBuffer);
    return wgConn;
}

}  // namespace

std::shared_ptr<serverClient> lookupOrCreateClient(sessionTable& table, const udpAddr& clientAddr,
                                                   const std::function<void()>& beforeLog,
                                                   logBatch* refusals) {
    const clientKey key(clientAddr);
    // Read before the lock, stored under it: a sweep after this lookup
    // takes its own time after this one.
    const monoTime now = table.now();
    {
        std::shared_lock<std::shared_mutex> lock(table.mu);
        auto it = table.clients.find(key);
        if (it != table.clients.end() && !failedForGood(*it->second)) {
            it->second->touch(now);
            return it->second;
        }
    }

    // Held until the lines are written, so that with several receive
    // workers the New client lines come in the order of their totals, and a
    // refusal at the limit after the line of the session that filled it.
    std::lock_guard<std::mutex> creating(table.creating);
    std::string addrStr = toString(clientAddr);
    std::shared_ptr<serverClient> session;
    size_t total = 0;
    std::string displacedAddr;
    // Why no session could be made, formatted under the lock, logged after.
    std::string failure;
    bool replacesFailed = false;
    {
        // Everything up to the insertion happens under the lock, so that a
        // session that cannot be set up leaves no trace in the table.
        std::unique_lock<std::shared_mutex> lock(table.mu);
        auto it = table.clients.find(key);
        if (it != table.clients.end() && !failedForGood(*it->second)) {
            it->second->touch(now);
            return it->second;
        }
        if (it != table.clients.end()) {
            removeLocked(table, it);
            table.counts.endedByReadErrors++;
            replacesFailed = true;
        }
        // The session that gives way, removed only once the new one is set up.
        serverClient* displaced = nullptr;
        if (table.clients.size() >= maxClients) {
            displaced = displaceableLocked(table, table.now());
            if (!displaced) {
                table.counts.refusedAtLimit++;
                lock.unlock();
                if (refusals) {
                    refusals->addf("[server] Max clients reached (%zu), rejecting %s", maxClients, addrStr.c_str());
                } else {
                    logf("[server] Max clients reached (%zu), rejecting %s", maxClients, addrStr.c_str());
                }
                return nullptr;
            }
        }
        result<udpSocket> wgConn = upstreamSocket(table);
        if (!wgConn.ok()) {
            table.counts.failed++;
            failure = "[server] Failed to create WG socket for " + addrStr + ": " + wgConn.err.message();
        } else {
            // The return loop before the session: a session without one
            // would forward its client's datagrams while every answer was lost.
            auto answered = std::make_shared<std::atomic<bool>>(false);
            auto source = std::make_shared<answerSource>();
            auto readFailed = std::make_shared<std::atomic<bool>>(false);
            returnPath path{wgConn.value, clientAddr, addrStr, answered, source, readFailed};
            error started = startReturnTaskLocked(table, path);
            if (started) {
                wgConn.value.close();
                table.counts.failed++;
                failure = "[server] Failed to start return task for " + addrStr + ": " + started.message();
            } else {
                session = std::make_shared<serverClient>();
                session->wgConn = std::move(wgConn.value);
                session->addrStr = addrStr;
                // Under the lock: the give-way order is the order of creation.
                session->created = table.now();
                session->lastSeen.store(session->created, std::memory_order_relaxed);
                session->reasm = newReassembler(table.now, table.budget);
                session->answered = std::move(answered);
                session->source = std::move(source);
                session->readFailed = std::move(readFailed);
                session->addr = clientAddr;
                if (displaced) {
                    displacedAddr = displaced->addrStr;
                    removeLocked(table, table.clients.find(clientKey(displaced->addr)));
                    table.counts.displaced++;
                }
                table.clients.emplace(key, session);
                enterGiveWayOrderLocked(table, *session);
                table.counts.created++;
                total = table.clients.size();
            }
        }
    }

    if (beforeLog) beforeLog();
    if (replacesFailed) logf("[server] Removing failed client: %s", addrStr.c_str());
    if (!session) {
        logf("%s", failure.c_str());
        return nullptr;
    }
    if (!displacedAddr.empty()) {
        logf("[server] Displacing unanswered client %s for %s", displacedAddr.c_str(), addrStr.c_str());
    }
    logf("[server] New client: %s (total: %zu)", addrStr.c_str(), total);
    return session;
}

void sweepStaleClients(sessionTable& table) {
    std::vector<std::string> removed, failed;
    {
        std::unique_lock<std::shared_mutex> lock(table.mu);
        monoTime now = table.now();
        for (auto it = table.clients.begin(); it != table.clients.end();) {
            if (failedForGood(*it->second)) {
                failed.push_back(it->second->addrStr);
                table.counts.endedByReadErrors++;
                it = removeLocked(table, it);
            } else if (it->second->stale(clientTimeout, now)) {
                removed.push_back(it->second->addrStr);
                table.counts.swept++;
                it = removeLocked(table, it);
            } else {
                ++it;
            }
        }
    }
    for (const std::string& addr : failed) logf("[server] Removing failed client: %s", addr.c_str());
    for (const std::string& addr : removed) logf("[server] Removing stale client: %s", addr.c_str());
}

error startReturnLoops(sessionTable& table) {
    std::unique_lock<std::shared_mutex> lock(table.mu);
    return startReturnLoopsLocked(table);
}

error startSweeper(sessionTable& table) {
    return startThread([&table] {
        // Absolute deadlines on the monotonic clock: the sweep keeps its
        // 60-second rhythm however long a pass takes.
        monoTime next = monoNow();
        for (;;) {
            next += cleanupInterval;
            sleepUntil(next);
            sweepStaleClients(table);
        }
    });
}

void closeAllSessions(sessionTable& table) {
    std::unique_lock<std::shared_mutex> lock(table.mu);
    for (auto& [addr, session] : table.clients) {
        session->wgConn.close();
        session->reasm->dropIncomplete();
    }
}

tableFigures figuresOf(sessionTable& table) {
    std::shared_lock<std::shared_mutex> lock(table.mu);
    tableFigures f;
    f.counts = table.counts;
    f.live = table.clients.size();
    f.reassembly = table.counts.sweptReassembly;
    for (const auto& [addr, session] : table.clients) f.reassembly += session->reasm->counts();
    return f;
}

std::vector<std::string> giveWayAddresses(sessionTable& table) {
    std::shared_lock<std::shared_mutex> lock(table.mu);
    std::vector<std::string> addrs;
    const serverClient* older = nullptr;
    for (const serverClient* s = table.unanswered.oldest; s; older = s, s = s->newerUnanswered) {
        if (!s->inGiveWayOrder || s->olderUnanswered != older || table.clients.count(clientKey(s->addr)) == 0) {
            addrs.push_back("broken link at " + s->addrStr);
            break;
        }
        if (!s->answered->load(std::memory_order_relaxed)) addrs.push_back(s->addrStr);
    }
    if (table.unanswered.newest != older) addrs.push_back("broken newest end");
    return addrs;
}

}  // namespace quorvane
