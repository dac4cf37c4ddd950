// Waiting on many sockets at once: one thread watches the sockets of many
// sessions and is woken when any of them has datagrams to take. Linux: epoll,
// level-triggered (poller_linux.cpp); Windows: WSAPoll over the watched
// sockets and a wake-up socket of its own (poller_windows.cpp).
//
// A watched socket must stay open while it is watched: whoever watches it
// keeps a handle to it until after forget(), so that its descriptor is not
// released, and its number not given to another socket, while the poller may
// still report it. udpSocket::close() keeps the descriptor (it only shuts the
// socket down), and a closed socket stays ready until it is forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "common/result.h"
#include "common/net/udp.h"

namespace quorvane {

class poller {
public:
    static result<std::unique_ptr<poller>> create();
    ~poller();
    poller(const poller&) = delete;
    poller& operator=(const poller&) = delete;

    // Starts watching socket, which wait() then reports by token (not null).
    // Any thread.
    error watch(const udpSocket& socket, void* token);

    // Stops watching socket. Only the thread that waits.
    void forget(const udpSocket& socket);

    // Blocks until a watched socket has a datagram to take or has been
    // closed, or wake() was called; fills ready with the tokens of the ready
    // sockets (at most maxReady of them; the others are reported by the next
    // wait, as a socket stays ready until what it holds is taken). A socket
    // may be reported with nothing to take after all (a datagram the kernel
    // drops on receive for its checksum): receives after a wait must not
    // block. With a timeout (not forever), returns with none ready once it
    // has passed. Only one thread waits.
    static constexpr std::chrono::milliseconds forever{-1};
    error wait(std::vector<void*>& ready, std::chrono::milliseconds timeout = forever);

    // Makes the present or next wait return, with or without ready sockets.
    // Any thread.
    void wake();

    static constexpr size_t maxReady = 256;

private:
    struct state;
    explicit poller(std::unique_ptr<state> s);
    std::unique_ptr<state> state_;
};

}  // namespace quorvane
