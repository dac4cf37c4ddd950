// Server mode, beside the WireGuard endpoint.
//
// The receive workers (one per core the server may use, at most 4, each on
// its own socket of the listening address where the system spreads the
// clients over such sockets, Linux; one elsewhere) take sealed datagrams
// from the clients and, in this order, open them, refuse replays (one filter
// for all clients and workers), find or create the sender's session in the
// one table, reassemble, and send the restored datagram to the endpoint from
// the session's upstream socket. The
// return loops (a few, as many as the cores, each watching the upstream
// sockets of many sessions) carry the answers back; the sweep removes idle
// sessions; awaitShutdown ends the process on SIGINT or SIGTERM.
#pragma once

#include "common/net/address.h"
#include "common/net/udp.h"
#include "keying/keying.h"

namespace quorvane {

// Runs until SIGINT or SIGTERM, then ends the process with status 0. Each
// SIGUSR1 meanwhile writes the counters line, "[server] Counters: ...".
[[noreturn]] void runServer(udpSocket listener, udpAddr wgAddr, const aead& gcm);

}  // namespace quorvane
