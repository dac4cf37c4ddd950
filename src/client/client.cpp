#include "client/client.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/thread.h"
#include "protection/chunking.h"
#include "protection/reassembler.h"
#include "protection/replay.h"
#include "protection/sealed.h"

namespace quorvane {

namespace {

inline constexpr size_t maxPacketSize = 65535;

struct clientRelay {
    udpSocket listener;    // plain datagrams from and to the local peer
    udpSocket serverConn;  // sealed datagrams to and from the server
    udpAddr serverAddr;
    std::string serverAddrText;  // the only accepted source
    aead gcm;

    std::shared_mutex wgMu;
    std::optional<udpAddr> wgAddr;  // guarded by wgMu; the latest local sender

    // Used by relayServerToWG alone.
    std::unique_ptr<replayFilter> replay;
    std::unique_ptr<reassembler> reasm;
};

void relayServerToWG(clientRelay& c) {
    std::vector<uint8_t> buf(maxPacketSize);
    for (;;) {
        result<received> r = c.serverConn.receiveFrom(buf);
        if (!r.ok()) {
            logf("[client] Server read error: %s", r.err.message().c_str());
            return;
        }
        std::string from = toString(r.value.from);
        if (from != c.serverAddrText) {
            if (verbose) logf("[client] Drop packet from unexpected source: %s", from.c_str());
            continue;
        }
        result<openedChunk> oc = openOne(c.gcm, {buf.data(), r.value.n});
        if (!oc.ok()) {
            if (verbose) logf("[client] Drop from server: %s", oc.err.message().c_str());
            continue;
        }
        if (!c.replay->check(oc.value.nonce)) {
            if (verbose) logf("[client] Replay detected from server");
            continue;
        }
        int fragNumber = oc.value.fragIdx + 1, fragCount = oc.value.totalFrags, msgID = oc.value.msgID;
        assembly whole = c.reasm->addChunk(std::move(oc.value));
        if (!whole.complete) {
            if (verbose) logf("[client] Buffered chunk %d/%d (msg=%d)", fragNumber, fragCount, msgID);
            continue;
        }
        std::optional<udpAddr> peer;
        {
            std::shared_lock<std::shared_mutex> lock(c.wgMu);
            peer = c.wgAddr;
        }
        if (!peer) {
            if (verbose) logf("[client] Dropping server packet (%zu bytes) \u2014 no WG client yet", whole.data.size());
            continue;
        }
        if (error err = c.listener.sendTo(whole.data, *peer)) {
            if (verbose) logf("[client] Forward to WG failed: %s", err.message().c_str());
        } else if (verbose) {
            logf("[client] Server->WG: %zu -> %zu bytes to %s", r.value.n, whole.data.size(), toString(*peer).c_str());
        }
    }
}

[[noreturn]] void awaitShutdown(clientRelay& c) {
    waitForTerminationSignal();
    logf("[client] Shutting down...");
    c.listener.close();
    c.serverConn.close();
    // The relay loops are still running: end without unwinding under them.
    _exit(0);
}

[[noreturn]] void outboundLoop(clientRelay& c) {
    std::vector<uint8_t> buf(maxPacketSize);
    for (;;) {
        result<received> r = c.listener.receiveFrom(buf);
        if (!r.ok()) {
            logf("[client] Read error: %s", r.err.message().c_str());
            std::this_thread::sleep_for(receiveErrorPause);
            continue;
        }
        {
            std::unique_lock<std::shared_mutex> lock(c.wgMu);
            c.wgAddr = r.value.from;
        }
        size_t n = r.value.n;
        result<std::vector<std::vector<uint8_t>>> sealed = sealChunks(c.gcm, {buf.data(), n});
        if (!sealed.ok()) {
            logf("[client] Seal error: %s", sealed.err.message().c_str());
            continue;
        }
        for (const std::vector<uint8_t>& datagram : sealed.value) {
            if (error err = c.serverConn.sendTo(datagram, c.serverAddr)) {
                logf("[client] Send to server failed: %s", err.message().c_str());
                break;
            }
        }
        if (verbose) {
            // An empty datagram seals to nothing and is reported as 0 chunks.
            if (sealed.value.size() == 1) {
                logf("[client] WG->Server: %zu -> %zu bytes", n, sealed.value[0].size());
            } else {
                logf("[client] WG->Server: %zu bytes -> %zu sealed chunks", n, sealed.value.size());
            }
        }
    }
}

}  // namespace

void runClient(udpSocket listener, udpAddr serverAddr, const aead& gcm) {
    // Before any thread exists, so that every thread inherits the mask and
    // only awaitShutdown receives these signals.
    blockTerminationSignals();

    // Lives until the process ends.
    auto* c = new clientRelay;
    c->listener = std::move(listener);
    c->serverAddr = serverAddr;
    c->serverAddrText = toString(serverAddr);
    c->gcm = gcm;
    c->replay = newReplayFilter(replayWindow);
    c->reasm = newReassembler();

    result<udpSocket> serverConn = udpSocket::bind({anyIPv4, 0});
    if (!serverConn.ok()) fatalf("Failed to create server connection: %s", serverConn.err.message().c_str());
    c->serverConn = std::move(serverConn.value);

    if (error err = startThread([c] { relayServerToWG(*c); })) fatalf("Failed to start relay thread: %s", err.message().c_str());
    if (error err = startThread([c] { awaitShutdown(*c); })) fatalf("Failed to start relay thread: %s", err.message().c_str());

    result<udpAddr> local = c->listener.localAddr();
    logf("[client] Ready on %s -> server %s", local.ok() ? toString(local.value).c_str() : "?", c->serverAddrText.c_str());
    outboundLoop(*c);
}

}  // namespace quorvane
