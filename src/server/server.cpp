#include "server/server.h"

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/batch.h"
#include "common/counters.h"
#include "common/text/log.h"
#include "common/system/system.h"
#include "common/system/thread.h"
#include "protection/reassembler.h"
#include "protection/received_counts.h"
#include "protection/replay.h"
#include "protection/sealed.h"
#include "server/sessions.h"

namespace quorvane {

namespace {

// Every session holds a descriptor of its own. A common default soft limit
// (systemd's is 1024) would refuse the last sessions of a full table, so the
// soft limit is raised as far as the hard limit allows.
void makeRoomForAllSessions() { raiseOpenFileLimit(maxClients + 64); }

// A receive worker's figures for the counters line; it alone writes them.
struct alignas(64) receiveCounts {  // a cache line apart from what other threads write
    flowCount fromClients;
    counter truncated;  // lost: they did not fit in a receive buffer
    counter refused[refusalKinds];
    counter replays;
    flowCount toWireGuard;
    counter toWireGuardFailures;
};

// Receive workers: one per core the server may use, at most as many as the
// return loops, so that on a machine of 8 cores or more the 4 receiving and
// the 4 returning threads each have a core.
inline constexpr size_t maxReceiveWorkers = maxReturnLoops;

// The receive workers, each with its own socket on the listening address
// (the first is the one the server was started with; the system spreads the
// clients over them, each client to one) and its own counts. They share the
// session table and the replay filter. All live until the process ends.
struct receiveWorkers {
    std::vector<udpSocket> listeners;
    std::unique_ptr<receiveCounts[]> counts;
};

// Every worker's counts added up, for the one counters line.
void addCounts(receiveCounts& total, const receiveCounts& n) {
    add(total.fromClients, valueOf(n.fromClients.datagrams), valueOf(n.fromClients.bytes));
    add(total.truncated, valueOf(n.truncated));
    for (size_t k = 0; k < refusalKinds; k++) add(total.refused[k], valueOf(n.refused[k]));
    add(total.replays, valueOf(n.replays));
    add(total.toWireGuard, valueOf(n.toWireGuard.datagrams), valueOf(n.toWireGuard.bytes));
    add(total.toWireGuardFailures, valueOf(n.toWireGuardFailures));
}

void logCounters(const receiveCounts& n, sessionTable& table) {
    tableFigures t = figuresOf(table);
    const returnCounts& a = *table.answers;
    std::string received =
        receivedCountsText(n.refused, valueOf(n.replays), t.reassembly, reassemblyOwner::sessions);
    logf("[server] Counters: from clients %" PRIu64 " datagrams %" PRIu64 " bytes, truncated %" PRIu64
         ", %s, to WireGuard %" PRIu64
         " datagrams %" PRIu64 " bytes, send failures %" PRIu64 "; from WireGuard %" PRIu64 " datagrams %" PRIu64
         " bytes, read errors %" PRIu64 ", seal failures %" PRIu64 ", to clients %" PRIu64 " datagrams %" PRIu64
         " bytes, send failures %" PRIu64 "; sessions created %" PRIu64 ", swept %" PRIu64 ", displaced %" PRIu64
         ", ended by read errors %" PRIu64 ", refused at the limit %" PRIu64 ", failed %" PRIu64 ", live %zu",
         valueOf(n.fromClients.datagrams), valueOf(n.fromClients.bytes), valueOf(n.truncated), received.c_str(),
         valueOf(n.toWireGuard.datagrams), valueOf(n.toWireGuard.bytes), valueOf(n.toWireGuardFailures),
         valueOf(a.fromWireGuard.datagrams), valueOf(a.fromWireGuard.bytes), valueOf(a.readErrors),
         valueOf(a.sealFailures), valueOf(a.toClients.datagrams), valueOf(a.toClients.bytes),
         valueOf(a.sendFailures), t.counts.created, t.counts.swept, t.counts.displaced, t.counts.endedByReadErrors,
         t.counts.refusedAtLimit, t.counts.failed, t.live);
}

[[noreturn]] void awaitShutdown(const receiveWorkers& workers, sessionTable& table) {
    waitForTerminationSignal([&] {
        receiveCounts total;
        for (size_t w = 0; w < workers.listeners.size(); w++) addCounts(total, workers.counts[w]);
        logCounters(total, table);
    });
    logf("[server] Shutting down...");
    for (const udpSocket& listener : workers.listeners) listener.close();
    closeAllSessions(table);
    // The relay loops are still running: end without unwinding under them.
    exitNow(0);
}

// Datagrams taken per system call on the listening socket.
inline constexpr size_t batchSize = 32;

// Restored datagrams waiting to be sent to the endpoint, grouped by the
// upstream socket of their session: one send call per session and batch,
// however the sessions' datagrams interleave (each session's in order).
// Sent at the end of every batch and before any log line.
struct forwardQueue {
    struct group {
        udpSocket from;
        sendQueue queue;
    };
    // Grows to the most sessions one batch held, and keeps the queues' room.
    std::vector<group> groups;
    size_t used = 0;
    size_t current = 0;  // the group the batch's last datagram went to
    receiveCounts& counts;

    // Counted before any line about the sends is logged. The sockets are
    // let go of, so that a swept session's closes now, not at some later
    // batch.
    void flush() {
        for (size_t g = 0; g < used; g++) {
            sendQueue::tally sent = groups[g].queue.flush(groups[g].from, [](size_t, const error& err) {
                logf("[server] Forward to WG failed: %s", err.message().c_str());
            });
            quorvane::add(counts.toWireGuard, sent.datagrams, sent.bytes);
            quorvane::add(counts.toWireGuardFailures, sent.failures);
            groups[g].from = udpSocket();
        }
        used = 0;
    }
    // To the endpoint, which the upstream socket is connected to.
    void add(const udpSocket& socket, std::span<const uint8_t> datagram, size_t tag) {
        // Most datagrams of a batch come from the session before them. A
        // descriptor held in a group is not reused while the group holds it.
        if (current >= used || groups[current].from.descriptor() != socket.descriptor()) {
            current = 0;
            while (current < used && groups[current].from.descriptor() != socket.descriptor()) current++;
            if (current == used) {
                if (used == groups.size()) groups.emplace_back();
                groups[used].from = socket;
                used++;
            }
        }
        groups[current].queue.add(datagram, connectedPeer, tag);
    }
};

// What a receive worker last set as a session's answer source: while the
// session, the address and the source's count of changes stay the same, the
// next datagram's needs no lock.
struct sourceNote {
    std::shared_ptr<answerSource> source;
    udpAddr local;
    uint32_t change = 0;
};

void setAnswerSource(sourceNote& note, const std::shared_ptr<answerSource>& source, const udpAddr& local) {
    if (note.source == source && note.local == local && source->changes() == note.change) return;
    note.change = source->set(local);
    note.source = source;
    note.local = local;
}

// A receive worker: takes its share of the clients' datagrams from its own
// listening socket. A client's datagrams all reach one socket, so each
// session's go to the endpoint in the order they came.
[[noreturn]] void receiveLoop(sessionTable& table, const udpSocket& listener, replayFilter& replay,
                              receiveCounts& counts) {
    datagramBatch batch(batchSize, maxPacketSize);
    restoredDatagrams restored;
    openedChunk oc;
    refusal why{};
    forwardQueue forward{{}, 0, 0, counts};
    // A full table refuses a flood with a line per datagram: a batch's
    // refusal lines are written together, before any other line of this
    // loop and at the end of the batch.
    logBatch refusals;
    sourceNote lastSource;
    // Any other line goes after the refusals and the sends before it.
    // A refusal does not wait for the sends: its line reports no send, and
    // a flush per refused datagram would cut the batch's sends into pieces
    // (a "Forward to WG failed" line of an earlier datagram may follow it).
    const std::function<void()> beforeLine = [&forward, &refusals] {
        refusals.write();
        forward.flush();
    };

    for (;;) {
        if (error err = batch.receive(listener)) {
            logf("[server] Read error: %s", err.message().c_str());
            std::this_thread::sleep_for(receiveErrorPause);
            continue;
        }
        countTruncated(batch, counts.truncated, "[server]");
        restored.makeRoom(batch.count());
        std::shared_ptr<serverClient> session;
        udpAddr sessionAddr;
        for (size_t i = 0; i < batch.count(); i++) {
            std::span<const uint8_t> datagram = batch.datagram(i);
            udpAddr clientAddr = batch.from(i);
            add(counts.fromClients, 1, datagram.size());

            if (error err = openOneInto(table.gcm, datagram, oc, why)) {
                add(counts.refused[static_cast<size_t>(why)]);
                if (verbose) {
                    beforeLine();
                    logf("[server] Drop from %s: %s", toString(clientAddr).c_str(), err.message().c_str());
                }
                continue;
            }
            if (!replay.check(oc.nonce)) {
                add(counts.replays);
                if (verbose) {
                    beforeLine();
                    logf("[server] Replay detected from %s", toString(clientAddr).c_str());
                }
                continue;
            }
            // A run of datagrams from one address (the fragments of one
            // message, a burst) takes one lookup, which also refreshes the
            // session for the batch.
            if (!session || !(clientAddr == sessionAddr)) {
                session = lookupOrCreateClient(table, clientAddr, beforeLine, &refusals);
                sessionAddr = clientAddr;
                if (!session) continue;
            }
            setAnswerSource(lastSource, session->source, batch.to(i));

            int fragNumber = oc.fragIdx + 1, fragCount = oc.totalFrags;
            std::vector<uint8_t>& whole = restored[i];
            if (!session->reasm->addChunkInto(oc, whole)) {
                if (verbose) {
                    beforeLine();
                    logf("[server] %s: buffered chunk %d/%d", toString(clientAddr).c_str(), fragNumber, fragCount);
                }
                continue;
            }
            forward.add(session->wgConn, whole, i);
            if (verbose) {
                beforeLine();
                logf("[server] %s: %zu -> %zu bytes", toString(clientAddr).c_str(), datagram.size(), whole.size());
            }
        }
        refusals.write();
        forward.flush();
        restored.trim();
    }
}

// Opens further sockets on the listener's address, one per worker beyond
// the first, as many as the system allows: where it has no spreading of
// senders over sockets, or refuses a further one (an old kernel, a
// container), the server receives on fewer. A verbose server keeps one
// worker: its line per datagram then follows the order the datagrams of all
// clients arrived in, and the log, not the receive, is what limits it.
// Once they are all open, the system spreads the clients over these
// sockets only, so that another program of the same user that binds the
// port beside them later takes no client; a single socket does not share
// its port at all. Where the system refuses to keep the spreading to them,
// the server runs on them all the same.
std::vector<udpSocket> openListeners(const udpSocket& first) {
    std::vector<udpSocket> listeners{first};
    size_t wanted = verbose ? 1 : std::clamp<size_t>(usableCores(), 1, maxReceiveWorkers);
    if (wanted == 1 || !first.shareAddress()) return listeners;
    while (listeners.size() < wanted) {
        result<udpSocket> next = udpSocket::bindBeside(first);
        if (!next.ok()) break;
        listeners.push_back(std::move(next.value));
    }
    if (listeners.size() == 1) {
        first.unshareAddress();
    } else {
        first.spreadOverFirst(listeners.size());
    }
    return listeners;
}

// Readies a worker's socket as the first: each session's answers leave from
// the address its client wrote to, which every socket reports.
void prepareListener(const udpSocket& listener) {
    listener.reportDestinations();
    raiseBuffers(listener, busySocketBuffer);
    enableReceiveCoalescing(listener);
}

}  // namespace

void runServer(udpSocket listener, udpAddr wgAddr, const aead& gcm) {
    // Before any thread exists, so that every thread inherits the mask and
    // only awaitShutdown receives these signals.
    blockRelaySignals();
    preferBatchScheduling();
    makeRoomForAllSessions();

    // All live until the process ends.
    auto* table = new sessionTable;
    auto* workers = new receiveWorkers;
    workers->listeners = openListeners(listener);
    workers->counts = std::make_unique<receiveCounts[]>(workers->listeners.size());
    for (const udpSocket& l : workers->listeners) prepareListener(l);
    // The answers leave through the first socket: every one has the same
    // address and port.
    table->listener = std::move(listener);
    table->gcm = gcm;
    table->upstreamLocal = wgAddr.isIPv4() ? udpAddr{loopbackIPv4, 0} : loopbackIPv6(0);
    table->forward = wgAddr;
    // One filter for all clients: a datagram replayed from another address
    // may reach another worker, and is refused there too.
    replayFilter* replay = newReplayFilter(replayWindow).release();

    if (error err = startReturnLoops(*table)) fatalf("Failed to start return loops: %s", err.message().c_str());
    if (error err = startSweeper(*table)) fatalf("Failed to start sweep thread: %s", err.message().c_str());
    if (error err = startThread([workers, table] { awaitShutdown(*workers, *table); })) {
        fatalf("Failed to start shutdown thread: %s", err.message().c_str());
    }
    for (size_t w = 1; w < workers->listeners.size(); w++) {
        const udpSocket& own = workers->listeners[w];
        receiveCounts& counts = workers->counts[w];
        if (error err = startThread([table, &own, replay, &counts] { receiveLoop(*table, own, *replay, counts); })) {
            fatalf("Failed to start receive worker: %s", err.message().c_str());
        }
    }

    result<udpAddr> local = table->listener.localAddr();
    logf("[server] Ready on %s -> WireGuard %s", local.ok() ? toString(local.value).c_str() : "?",
         toString(wgAddr).c_str());
    receiveLoop(*table, workers->listeners[0], *replay, workers->counts[0]);
}

}  // namespace quorvane
