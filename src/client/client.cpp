#include "client/client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/batch.h"
#include "common/counters.h"
#include "common/text/log.h"
#include "common/system/system.h"
#include "common/system/thread.h"
#include "common/workers.h"
#include "protection/chunking.h"
#include "protection/reassembler.h"
#include "protection/received_counts.h"
#include "protection/replay.h"
#include "protection/sealed.h"

namespace quorvane {

namespace {

// The counters line's figures. Each group has one writer: the outbound
// loop, or relayServerToWG.
struct clientCounts {
    // The outbound loop. Each group starts a cache line of its own, so that
    // the two loops do not take a line from each other at every datagram.
    alignas(64) flowCount fromPeer;
    counter sealFailures;  // datagrams that could not be sealed, and so were dropped
    flowCount toServer;  // sealed datagrams
    counter toServerFailures;
    // relayServerToWG.
    alignas(64) flowCount fromServer;  // from the server's exact address only
    counter otherSources;
    counter truncated;  // lost: they did not fit in a receive buffer
    counter refused[refusalKinds];
    counter replays;
    flowCount toPeer;
    counter noPeerYet;
    counter toPeerFailures;
};

struct clientRelay {
    udpSocket listener;    // plain datagrams from and to the local peer
    udpSocket serverConn;  // sealed datagrams to and from the server
    udpAddr serverAddr;
    std::string serverAddrText;  // the only accepted source
    aead gcm;

    std::shared_mutex wgMu;
    std::optional<udpAddr> wgAddr;  // guarded by wgMu; the latest local sender
    // Guarded by wgMu: the address that sender wrote to, which it expects
    // its answers from (on a listener bound to one address, anySource).
    udpAddr wgTo = anySource;

    // Used by relayServerToWG alone.
    std::unique_ptr<replayFilter> replay;
    std::unique_ptr<reassembler> reasm;

    // Seal and open the datagrams of a batch with both loops; shared, so
    // that the two directions together use no more threads than there are
    // cores. A batch is handed out only when its cipher work takes longer
    // than waking the workers does: `handOutBytes` of datagrams or more.
    workerPool crypto;
    size_t handOutBytes = SIZE_MAX;

    clientCounts counts;
};

// Datagrams taken per system call on the busy sockets.
inline constexpr size_t batchSize = 32;

// A batch whose cipher work takes less than this is sealed or opened by its
// loop alone: a worker takes about as long to wake and start (more on a busy
// machine), so the loop would have done most of it before any help came.
inline constexpr std::chrono::microseconds handOutTime{40};
// Nor is a batch of fewer bytes handed out, however slow the cipher: a link
// that fills batches no further is not one a core too few holds back, and its
// datagrams' latency matters more. (It also keeps a relay measured under an
// instrumenting tool, which slows the cipher many times over, doing what it
// does on the machine.)
inline constexpr size_t minHandOutBytes = 16 * 1024;

// Calls work(i) for i in 0..n-1, sharing the calls with the crypto workers
// if `bytes` of datagrams are worth it, and returns when all are done.
template <class F>
void sealOrOpen(clientRelay& c, size_t bytes, size_t n, F&& work) {
    if (bytes >= c.handOutBytes) {
        c.crypto.run(n, work);
        return;
    }
    for (size_t i = 0; i < n; i++) work(i);
}

// The server's datagrams of a batch are opened in rounds of this many, all
// of a round before any of it goes on to the replay check; it bounds what
// the opened fragments hold between two rounds.
inline constexpr size_t inboundRoundSize = 64;
inline constexpr size_t keptOpenedBytes = 16 * 1024;

// One datagram of an inbound round: whether it came from the server's
// address and, if it did, what opening it gave.
struct openedDatagram {
    bool fromServer = false;
    openedChunk chunk;
    error err;
    refusal why{};
};

void relayServerToWG(clientRelay& c) {
    datagramBatch batch(batchSize, maxPacketSize);
    sendQueue toPeer;
    restoredDatagrams restored;
    std::vector<openedDatagram> opened(inboundRoundSize);
    bool sendFailed = false;
    error lastSendError;
    auto onFailure = [&](size_t, const error& err) {
        sendFailed = true;
        lastSendError = err;
    };
    auto flush = [&] {
        sendQueue::tally sent = toPeer.flush(c.listener, onFailure);
        add(c.counts.toPeer, sent.datagrams, sent.bytes);
        add(c.counts.toPeerFailures, sent.failures);
    };

    for (;;) {
        if (error err = batch.receive(c.serverConn)) {
            logf("[client] Server read error: %s", err.message().c_str());
            return;
        }
        countTruncated(batch, c.counts.truncated, "[client]");
        restored.makeRoom(batch.count());
        for (size_t first = 0; first < batch.count(); first += inboundRoundSize) {
            size_t end = std::min(batch.count(), first + inboundRoundSize);
            // Only the server's datagrams are opened: the source is checked
            // before any decryption.
            size_t bytes = 0;
            for (size_t i = first; i < end; i++) {
                openedDatagram& o = opened[i - first];
                o.fromServer = batch.from(i) == c.serverAddr;  // same text form, compared without formatting
                if (o.fromServer) bytes += batch.datagram(i).size();
            }
            sealOrOpen(c, bytes, end - first, [&](size_t k) {
                openedDatagram& o = opened[k];
                if (o.fromServer) o.err = openOneInto(c.gcm, batch.datagram(first + k), o.chunk, o.why);
            });
            // The rest in the datagrams' order, as they came.
            for (size_t i = first; i < end; i++) {
                std::span<const uint8_t> datagram = batch.datagram(i);
                openedDatagram& o = opened[i - first];
                if (!o.fromServer) {
                    add(c.counts.otherSources);
                    if (verbose) logf("[client] Drop packet from unexpected source: %s", toString(batch.from(i)).c_str());
                    continue;
                }
                add(c.counts.fromServer, 1, datagram.size());
                if (o.err) {
                    add(c.counts.refused[static_cast<size_t>(o.why)]);
                    if (verbose) logf("[client] Drop from server: %s", o.err.message().c_str());
                    continue;
                }
                openedChunk& oc = o.chunk;
                if (!c.replay->check(oc.nonce)) {
                    add(c.counts.replays);
                    if (verbose) logf("[client] Replay detected from server");
                    continue;
                }
                int fragNumber = oc.fragIdx + 1, fragCount = oc.totalFrags, msgID = oc.msgID;
                std::vector<uint8_t>& whole = restored[i];
                if (!c.reasm->addChunkInto(oc, whole)) {
                    if (verbose) logf("[client] Buffered chunk %d/%d (msg=%d)", fragNumber, fragCount, msgID);
                    continue;
                }
                std::optional<udpAddr> peer;
                udpAddr source;
                {
                    std::shared_lock<std::shared_mutex> lock(c.wgMu);
                    peer = c.wgAddr;
                    source = c.wgTo;
                }
                if (!peer) {
                    add(c.counts.noPeerYet);
                    if (verbose) logf("[client] Dropping server packet (%zu bytes) \u2014 no WG client yet", whole.size());
                    continue;
                }
                toPeer.add(whole, *peer, i, source);
                if (!verbose) continue;
                // Verbose lines report each send's outcome, so send at once.
                sendFailed = false;
                flush();
                if (sendFailed) {
                    logf("[client] Forward to WG failed: %s", lastSendError.message().c_str());
                } else {
                    logf("[client] Server->WG: %zu -> %zu bytes to %s", datagram.size(), whole.size(), toString(*peer).c_str());
                }
            }
        }
        // Failures here are only ever reported in verbose mode, which sent
        // everything already.
        flush();
        restored.trim();
        // An opened fragment's buffer is as long as its datagram (and moves
        // on to restored with a single fragment): long ones are let go as
        // restored lets go of its own.
        for (size_t k = 0; k < std::min(batch.count(), inboundRoundSize); k++) {
            if (opened[k].chunk.data.capacity() > keptOpenedBytes) std::vector<uint8_t>().swap(opened[k].chunk.data);
        }
    }
}

void logCounters(clientRelay& c) {
    const clientCounts& n = c.counts;
    std::string received = receivedCountsText(n.refused, valueOf(n.replays), c.reasm->counts());
    logf("[client] Counters: from the local peer %" PRIu64 " datagrams %" PRIu64 " bytes, seal failures %" PRIu64
         ", to the server %" PRIu64
         " datagrams %" PRIu64 " bytes, send failures %" PRIu64 "; from the server %" PRIu64 " datagrams %" PRIu64
         " bytes, from other sources %" PRIu64 ", truncated %" PRIu64 ", %s, to the local peer %" PRIu64
         " datagrams %" PRIu64
         " bytes, no local peer yet %" PRIu64 ", send failures %" PRIu64,
         valueOf(n.fromPeer.datagrams), valueOf(n.fromPeer.bytes), valueOf(n.sealFailures), valueOf(n.toServer.datagrams),
         valueOf(n.toServer.bytes), valueOf(n.toServerFailures), valueOf(n.fromServer.datagrams),
         valueOf(n.fromServer.bytes), valueOf(n.otherSources), valueOf(n.truncated), received.c_str(),
         valueOf(n.toPeer.datagrams),
         valueOf(n.toPeer.bytes), valueOf(n.noPeerYet), valueOf(n.toPeerFailures));
}

[[noreturn]] void awaitShutdown(clientRelay& c) {
    waitForTerminationSignal([&c] { logCounters(c); });
    logf("[client] Shutting down...");
    c.listener.close();
    c.serverConn.close();
    // The relay loops are still running: end without unwinding under them.
    exitNow(0);
}

// Sealed fragments waiting for one sendmmsg to the server, and the buffers
// they live in until then.
inline constexpr size_t outboundQueueSize = 128;  // fragments per sendmmsg, at most

// The datagrams of a batch that go to the server in one sendmmsg: cut in
// their order (which gives them their message IDs in that order), then
// sealed together, fragment k into buffer k of the loop's sealedDatagrams.
struct outboundRound {
    struct cutDatagram {
        size_t first = 0;  // its fragments in `fragments`
        size_t count = 0;
        bool refused = false;  // it could not be cut; why is in `refusals`
    };
    std::vector<cutDatagram> datagrams;
    std::vector<fragmentCut> fragments;
    std::vector<error> refusals;  // of the datagrams that could not be cut, in order
    // Per fragment: whether it failed to seal, and if so, why; looked at
    // only when a seal of the round failed. The flags are bytes, not bits,
    // so that threads sealing neighbours write apart.
    std::vector<uint8_t> failed;
    std::vector<error> failures;
    std::atomic<bool> anyFailed{false};
    size_t bytes = 0;  // of the round's datagrams together

    void clear() {
        datagrams.clear();
        fragments.clear();
        refusals.clear();
        bytes = 0;
    }
};

// Cuts the datagrams of batch from `first` on into round, as many as one
// send of outboundQueueSize fragments takes (one in verbose mode, whose lines
// follow each datagram's send); returns the end of the round.
size_t cutRound(const datagramBatch& batch, size_t first, outboundRound& round) {
    round.clear();
    size_t end = first;
    for (; end < batch.count(); end++) {
        std::span<const uint8_t> datagram = batch.datagram(end);
        if (end > first && (verbose || round.fragments.size() + chunkCount(datagram.size()) > outboundQueueSize)) break;
        outboundRound::cutDatagram& d = round.datagrams.emplace_back();
        d.first = round.fragments.size();
        if (datagram.size() <= maxChunkPayload) {  // most datagrams: whole, nothing to refuse
            if (!datagram.empty()) round.fragments.push_back({datagram, 0, 0, 1});
        } else if (error err = cutChunks(datagram, round.fragments)) {
            d.refused = true;
            round.refusals.push_back(std::move(err));
        }
        d.count = round.fragments.size() - d.first;
        round.bytes += datagram.size();
    }
    return end;
}

[[noreturn]] void outboundLoop(clientRelay& c) {
    datagramBatch batch(batchSize, maxPacketSize);
    sendQueue toServer(true);  // a datagram's fragments as one segmented send
    sealedDatagrams sealed;  // holds the round's fragments, those queued in toServer among them
    outboundRound round;
    auto flush = [&] {
        sendQueue::tally sent = toServer.flush(c.serverConn, [](size_t, const error& err) {
            logf("[client] Send to server failed: %s", err.message().c_str());
        });
        add(c.counts.toServer, sent.datagrams, sent.bytes);
        add(c.counts.toServerFailures, sent.failures);
    };

    // This loop is the only writer of wgAddr and wgTo, so it knows their
    // values without the lock and takes it only when one changes.
    std::optional<udpAddr> lastSender;
    udpAddr lastTo = anySource;

    for (;;) {
        if (error err = batch.receive(c.listener)) {
            logf("[client] Read error: %s", err.message().c_str());
            std::this_thread::sleep_for(receiveErrorPause);
            continue;
        }
        for (size_t first = 0, end = 0; first < batch.count(); first = end) {
            end = cutRound(batch, first, round);
            size_t fragments = round.fragments.size();
            size_t base = sealed.addBuffers(fragments);  // 0: the last round's were let go
            if (round.failed.size() < fragments) {
                round.failed.resize(fragments);
                round.failures.resize(fragments);
            }
            sealOrOpen(c, round.bytes, fragments, [&](size_t k) {
                const fragmentCut& f = round.fragments[k];
                if (error err = sealOneInto(c.gcm, f.msgID, f.index, f.total, f.data, sealed.buffer(base + k))) {
                    round.failures[k] = std::move(err);
                    round.failed[k] = 1;
                    round.anyFailed.store(true, std::memory_order_relaxed);
                }
            });
            bool anyFailed = round.anyFailed.load(std::memory_order_relaxed);
            size_t refusal = 0;
            // The rest in the datagrams' order, as they came.
            for (size_t i = first; i < end; i++) {
                std::span<const uint8_t> datagram = batch.datagram(i);
                add(c.counts.fromPeer, 1, datagram.size());
                if (udpAddr from = batch.from(i); from != lastSender || batch.to(i) != lastTo) {
                    std::unique_lock<std::shared_mutex> lock(c.wgMu);
                    c.wgAddr = from;
                    c.wgTo = batch.to(i);
                    lastSender = from;
                    lastTo = c.wgTo;
                }
                size_t n = datagram.size();
                const outboundRound::cutDatagram& d = round.datagrams[i - first];
                // A datagram one of whose fragments failed is not sent at all.
                const error* failed = d.refused ? &round.refusals[refusal++] : nullptr;
                for (size_t k = d.first; anyFailed && k < d.first + d.count && !failed; k++) {
                    if (round.failed[k]) failed = &round.failures[k];
                }
                if (failed) {
                    add(c.counts.sealFailures);
                    flush();
                    logf("[client] Seal error: %s", failed->message().c_str());
                    continue;
                }
                for (size_t k = d.first; k < d.first + d.count; k++) toServer.add(sealed[base + k], c.serverAddr, i);
                if (verbose) {
                    size_t count = d.count;
                    size_t sealedLength = count == 1 ? sealed[base + d.first].size() : 0;
                    flush();
                    // An empty datagram seals to nothing and is reported as 0 chunks.
                    if (count == 1) {
                        logf("[client] WG->Server: %zu -> %zu bytes", n, sealedLength);
                    } else {
                        logf("[client] WG->Server: %zu bytes -> %zu sealed chunks", n, count);
                    }
                }
            }
            flush();
            sealed.clearAndTrim();
            if (anyFailed) {
                std::fill(round.failed.begin(), round.failed.end(), 0);
                round.anyFailed.store(false, std::memory_order_relaxed);
            }
        }
    }
}

}  // namespace

void runClient(udpSocket listener, udpAddr serverAddr, const aead& gcm) {
    // Before any thread exists, so that every thread inherits the mask and
    // only awaitShutdown receives these signals.
    blockRelaySignals();
    preferBatchScheduling();

    // Lives until the process ends.
    auto* c = new clientRelay;
    c->listener = std::move(listener);
    c->serverAddr = serverAddr;
    c->serverAddrText = toString(serverAddr);
    c->gcm = gcm;
    c->replay = newReplayFilter(replayWindow);
    c->reasm = newReassembler();
    // Of the server's family, on every interface of it.
    result<udpSocket> serverConn = udpSocket::bind(serverAddr.isIPv4() ? udpAddr{anyIPv4, 0} : anyIPv6(0));
    if (!serverConn.ok()) fatalf("Failed to create server connection: %s", serverConn.err.message().c_str());
    c->serverConn = std::move(serverConn.value);
    // Answers go to the local peer from the address it wrote to.
    c->listener.reportDestinations();
    raiseBuffers(c->listener, busySocketBuffer);
    raiseBuffers(c->serverConn, busySocketBuffer);
    enableReceiveCoalescing(c->serverConn);

    // One thread per usable core shares the cipher work of a busy batch,
    // each loop's own among them.
    if (error err = c->crypto.start(std::min(usableCores(), maxBatchThreads))) {
        fatalf("Failed to start relay thread: %s", err.message().c_str());
    }
    if (c->crypto.workers() > 0) c->handOutBytes = std::max(minHandOutBytes, bytesSealedWithin(c->gcm, handOutTime));

    if (error err = startThread([c] { relayServerToWG(*c); })) fatalf("Failed to start relay thread: %s", err.message().c_str());
    if (error err = startThread([c] { awaitShutdown(*c); })) fatalf("Failed to start relay thread: %s", err.message().c_str());

    result<udpAddr> local = c->listener.localAddr();
    logf("[client] Ready on %s -> server %s", local.ok() ? toString(local.value).c_str() : "?", c->serverAddrText.c_str());
    outboundLoop(*c);
}

}  // namespace quorvane
