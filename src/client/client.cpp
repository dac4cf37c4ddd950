#include "client/client.h"

#include <cinttypes>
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

    clientCounts counts;
};

// Datagrams taken per system call on the busy sockets.
inline constexpr size_t batchSize = 32;

void relayServerToWG(clientRelay& c) {
    datagramBatch batch(batchSize, maxPacketSize);
    sendQueue toPeer;
    restoredDatagrams restored;
    openedChunk oc;
    refusal why{};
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
        for (size_t i = 0; i < batch.count(); i++) {
            std::span<const uint8_t> datagram = batch.datagram(i);
            udpAddr from = batch.from(i);
            if (from != c.serverAddr) {  // same text form, compared without formatting
                add(c.counts.otherSources);
                if (verbose) logf("[client] Drop packet from unexpected source: %s", toString(from).c_str());
                continue;
            }
            add(c.counts.fromServer, 1, datagram.size());
            if (error err = openOneInto(c.gcm, datagram, oc, why)) {
                add(c.counts.refused[static_cast<size_t>(why)]);
                if (verbose) logf("[client] Drop from server: %s", err.message().c_str());
                continue;
            }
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
        // Failures here are only ever reported in verbose mode, which sent
        // everything already.
        flush();
        restored.trim();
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

[[noreturn]] void outboundLoop(clientRelay& c) {
    datagramBatch batch(batchSize, maxPacketSize);
    sendQueue toServer(true);  // a datagram's fragments as one segmented send
    sealedDatagrams sealed;  // holds exactly the fragments queued in toServer
    auto flush = [&] {
        sendQueue::tally sent = toServer.flush(c.serverConn, [](size_t, const error& err) {
            logf("[client] Send to server failed: %s", err.message().c_str());
        });
        add(c.counts.toServer, sent.datagrams, sent.bytes);
        add(c.counts.toServerFailures, sent.failures);
        sealed.clearAndTrim();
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
        for (size_t i = 0; i < batch.count(); i++) {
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
            if (sealed.size() + chunkCount(n) > outboundQueueSize) flush();
            size_t first = sealed.size();
            if (error err = sealChunksInto(c.gcm, datagram, sealed)) {
                add(c.counts.sealFailures);
                flush();
                logf("[client] Seal error: %s", err.message().c_str());
                continue;
            }
            for (size_t j = first; j < sealed.size(); j++) toServer.add(sealed[j], c.serverAddr, i);
            if (verbose) {
                size_t count = sealed.size() - first;
                size_t sealedLength = count == 1 ? sealed[first].size() : 0;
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

    if (error err = startThread([c] { relayServerToWG(*c); })) fatalf("Failed to start relay thread: %s", err.message().c_str());
    if (error err = startThread([c] { awaitShutdown(*c); })) fatalf("Failed to start relay thread: %s", err.message().c_str());

    result<udpAddr> local = c->listener.localAddr();
    logf("[client] Ready on %s -> server %s", local.ok() ? toString(local.value).c_str() : "?", c->serverAddrText.c_str());
    outboundLoop(*c);
}

}  // namespace quorvane
