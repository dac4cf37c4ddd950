// Server mode, beside the WireGuard endpoint.
//
// The receive loop takes sealed datagrams from every client on the listening
// socket and, in this order, opens them, refuses replays (one filter for all
// clients), finds or creates the sender's session, reassembles, and sends the
// restored datagram to the endpoint from the session's upstream socket. The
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
