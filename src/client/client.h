// Client mode, beside a WireGuard peer.
//
// Three threads: the outbound loop (local peer -> server: seal and send from
// serverConn), relayServerToWG (server -> local peer: check the source, open,
// refuse replays, reassemble, send from the listening socket) and
// awaitShutdown; and on a host with more than one usable core, up to three
// crypto workers that both loops share: a loop hands them the seals or opens
// of a batch whose cipher work takes longer than waking them, and goes on
// with the results in the datagrams' order. Replies go to whoever sent to
// the listening socket last, which is why the listening address belongs on
// loopback.
#pragma once

#include "common/net/address.h"
#include "common/net/udp.h"
#include "keying/keying.h"

namespace quorvane {

// Runs until SIGINT or SIGTERM, then ends the process with status 0. Each
// SIGUSR1 meanwhile writes the counters line, "[client] Counters: ...".
[[noreturn]] void runClient(udpSocket listener, udpAddr serverAddr, const aead& gcm);

}  // namespace quorvane
