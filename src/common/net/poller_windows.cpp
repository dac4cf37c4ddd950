// poller on WSAPoll: each wait polls every watched socket and a wake-up
// socket of the poller's own (a UDP socket on 127.0.0.1 that wake() sends an
// empty datagram to), which also makes a socket watched during a wait part
// of the next one. WSAPoll reports a socket for as long as it holds a
// datagram, as epoll does level-triggered; a socket that udpSocket::close()
// closed holds its wake-up datagram, or the datagrams it had, until it is
// forgotten.
#include "common/net/poller.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/system/system.h"
#include "common/system/windows/errors.h"

namespace quorvane {

struct poller::state {
    std::mutex mu;
    std::vector<std::pair<SOCKET, void*>> watched;  // guarded by mu
    SOCKET wakeup = INVALID_SOCKET;
    sockaddr_in wakeupAddr{};
    std::atomic<bool> wakePending{false};
    // The waiting thread's own, kept from wait to wait.
    std::vector<WSAPOLLFD> polled;
    std::vector<void*> tokens;

    ~state() {
        if (wakeup != INVALID_SOCKET) closesocket(wakeup);
    }
};

namespace {

SOCKET handleOf(const udpSocket& socket) { return static_cast<SOCKET>(static_cast<unsigned>(socket.descriptor())); }

}  // namespace

poller::poller(std::unique_ptr<state> s) : state_(std::move(s)) {}

poller::~poller() = default;

result<std::unique_ptr<poller>> poller::create() {
    startNetworking();
    auto s = std::make_unique<state>();
    s->wakeup = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, 0x80 /* WSA_FLAG_NO_HANDLE_INHERIT */);
    if (s->wakeup == INVALID_SOCKET) return systemError("socket", WSAGetLastError());
    if (error err = ignoreICMPErrors(s->wakeup)) return err;
    s->wakeupAddr.sin_family = AF_INET;
    s->wakeupAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s->wakeup, reinterpret_cast<const sockaddr*>(&s->wakeupAddr), sizeof s->wakeupAddr) != 0) {
        return systemError("bind", WSAGetLastError());
    }
    int length = sizeof s->wakeupAddr;
    if (getsockname(s->wakeup, reinterpret_cast<sockaddr*>(&s->wakeupAddr), &length) != 0) {
        return systemError("getsockname", WSAGetLastError());
    }
    u_long nonBlocking = 1;
    if (ioctlsocket(s->wakeup, static_cast<long>(FIONBIO), &nonBlocking) != 0) return systemError("ioctlsocket", WSAGetLastError());
    return std::unique_ptr<poller>(new poller(std::move(s)));
}

error poller::watch(const udpSocket& socket, void* token) {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->watched.emplace_back(handleOf(socket), token);
    }
    wake();  // a wait under way polls the sockets it had
    return {};
}

void poller::forget(const udpSocket& socket) {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto& w = state_->watched;
    w.erase(std::remove_if(w.begin(), w.end(), [&](const auto& e) { return e.first == handleOf(socket); }), w.end());
}

error poller::wait(std::vector<void*>& ready, std::chrono::milliseconds timeout) {
    ready.clear();
    std::vector<WSAPOLLFD>& polled = state_->polled;
    std::vector<void*>& tokens = state_->tokens;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        polled.resize(state_->watched.size() + 1);
        tokens.resize(state_->watched.size() + 1);
        polled[0] = {state_->wakeup, POLLRDNORM, 0};
        tokens[0] = nullptr;
        for (size_t i = 0; i < state_->watched.size(); i++) {
            polled[i + 1] = {state_->watched[i].first, POLLRDNORM, 0};
            tokens[i + 1] = state_->watched[i].second;
        }
    }
    for (;;) {
        int n = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), static_cast<INT>(timeout.count()));
        if (n == SOCKET_ERROR) {
            int code = WSAGetLastError();
            if (code == WSAEINTR) continue;
            // udpSocket::close() cancels what waits on the socket it closes,
            // this poll too: the closed socket is reported by the next one.
            if (code == WSA_OPERATION_ABORTED) return {};
            return systemError("WSAPoll", code);
        }
        break;
    }
    if (polled[0].revents != 0) {
        char none[16];
        while (::recv(state_->wakeup, none, sizeof none, 0) != SOCKET_ERROR) {
        }
        // After the drain: a wake() from now on sends again. One that came
        // between found this thread awake, and what it changed before it
        // called is seen by the next wait, which reads the watched list anew.
        state_->wakePending.store(false);
    }
    for (size_t i = 1; i < polled.size() && ready.size() < maxReady; i++) {
        if (polled[i].revents != 0) ready.push_back(tokens[i]);
    }
    return {};
}

void poller::wake() {
    if (state_->wakePending.exchange(true)) return;
    char none = 0;
    ::sendto(state_->wakeup, &none, 0, 0, reinterpret_cast<const sockaddr*>(&state_->wakeupAddr),
             sizeof state_->wakeupAddr);
}

}  // namespace quorvane
