#include "server/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/thread.h"
#include "protection/reassembler.h"
#include "protection/replay.h"
#include "protection/sealed.h"
#include "server/sessions.h"

namespace quorvane {

namespace {

inline constexpr size_t maxPacketSize = 65535;

// Every session holds a descriptor of its own. A common default soft limit
// (systemd's is 1024) would refuse the last sessions of a full table, so the
// soft limit is raised as far as the hard limit allows.
void makeRoomForAllSessions() {
    const rlim_t wanted = maxClients + 64;
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= wanted) return;
    lim.rlim_cur = std::min(wanted, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
}

[[noreturn]] void awaitShutdown(sessionTable& table) {
    waitForTerminationSignal();
    logf("[server] Shutting down...");
    table.listener.close();
    closeAllSessions(table);
    // The relay loops are still running: end without unwinding under them.
    _exit(0);
}

[[noreturn]] void receiveLoop(sessionTable& table, replayFilter& replay, const udpAddr& wgAddr) {
    std::vector<uint8_t> buf(maxPacketSize);
    for (;;) {
        result<received> r = table.listener.receiveFrom(buf);
        if (!r.ok()) {
            logf("[server] Read error: %s", r.err.message().c_str());
            std::this_thread::sleep_for(receiveErrorPause);
            continue;
        }
        const udpAddr& clientAddr = r.value.from;
        size_t n = r.value.n;

        result<openedChunk> oc = openOne(table.gcm, {buf.data(), n});
        if (!oc.ok()) {
            if (verbose) logf("[server] Drop from %s: %s", toString(clientAddr).c_str(), oc.err.message().c_str());
            continue;
        }
        if (!replay.check(oc.value.nonce)) {
            if (verbose) logf("[server] Replay detected from %s", toString(clientAddr).c_str());
            continue;
        }
        std::shared_ptr<serverClient> session = lookupOrCreateClient(table, clientAddr);
        if (!session) continue;

        int fragNumber = oc.value.fragIdx + 1, fragCount = oc.value.totalFrags;
        assembly whole = session->reasm->addChunk(std::move(oc.value));
        if (!whole.complete) {
            if (verbose) logf("[server] %s: buffered chunk %d/%d", toString(clientAddr).c_str(), fragNumber, fragCount);
            continue;
        }
        if (error err = session->wgConn.sendTo(whole.data, wgAddr)) {
            logf("[server] Forward to WG failed: %s", err.message().c_str());
        }
        if (verbose) logf("[server] %s: %zu -> %zu bytes", toString(clientAddr).c_str(), n, whole.data.size());
    }
}

}  // namespace

void runServer(udpSocket listener, udpAddr wgAddr, const aead& gcm) {
    // Before any thread exists, so that every thread inherits the mask and
    // only awaitShutdown receives these signals.
    blockTerminationSignals();
    makeRoomForAllSessions();

    // Both live until the process ends.
    auto* table = new sessionTable;
    table->listener = std::move(listener);
    table->gcm = gcm;
    replayFilter* replay = newReplayFilter(replayWindow).release();

    if (error err = startSweeper(*table)) fatalf("Failed to start sweep thread: %s", err.message().c_str());
    if (error err = startThread([table] { awaitShutdown(*table); })) {
        fatalf("Failed to start shutdown thread: %s", err.message().c_str());
    }

    result<udpAddr> local = table->listener.localAddr();
    logf("[server] Ready on %s -> WireGuard %s", local.ok() ? toString(local.value).c_str() : "?",
         toString(wgAddr).c_str());
    receiveLoop(*table, *replay, wgAddr);
}

}  // namespace quorvane
