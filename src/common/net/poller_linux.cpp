// poller on epoll, level-triggered: a socket whose datagrams were not all
// taken in one wake-up is reported again by the next wait, so a loop can take
// a bounded share of each socket per wake-up and none is forgotten. A socket
// shut down by udpSocket::close() reports EPOLLIN and EPOLLHUP until it is
// forgotten. wake() writes to an eventfd watched with a null token.
#include "common/net/poller.h"
#include "common/system/system.h"
#include "error_text.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvane {

struct poller::state {
    int epoll = -1;
    int wakeup = -1;
    epoll_event events[maxReady];

    ~state() {
        if (wakeup >= 0) ::close(wakeup);
        if (epoll >= 0) ::close(epoll);
    }
};

namespace {


}  // namespace

poller::poller(std::unique_ptr<state> s) : state_(std::move(s)) {}

poller::~poller() = default;

result<std::unique_ptr<poller>> poller::create() {
    auto s = std::make_unique<state>();
    s->epoll = epoll_create1(EPOLL_CLOEXEC);
    if (s->epoll < 0) return systemError("epoll_create1", errno);
    s->wakeup = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wakeup < 0) return systemError("eventfd", errno);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = nullptr;
    if (epoll_ctl(s->epoll, EPOLL_CTL_ADD, s->wakeup, &e) != 0) return systemError("epoll_ctl", errno);
    return std::unique_ptr<poller>(new poller(std::move(s)));
}

error poller::watch(const udpSocket& socket, void* token) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = token;
    if (epoll_ctl(state_->epoll, EPOLL_CTL_ADD, socket.descriptor(), &e) != 0) return systemError("epoll_ctl", errno);
    return {};
}

void poller::forget(const udpSocket& socket) {
    epoll_event unused{};  // kernels before 2.6.9 want one even for EPOLL_CTL_DEL
    epoll_ctl(state_->epoll, EPOLL_CTL_DEL, socket.descriptor(), &unused);
}

error poller::wait(std::vector<void*>& ready, std::chrono::milliseconds timeout) {
    ready.clear();
    for (;;) {
        int n = epoll_wait(state_->epoll, state_->events, static_cast<int>(maxReady), static_cast<int>(timeout.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError("epoll_wait", errno);
        }
        for (int i = 0; i < n; i++) {
            void* token = state_->events[i].data.ptr;
            if (token) {
                ready.push_back(token);
                continue;
            }
            uint64_t count = 0;
            [[maybe_unused]] ssize_t r = ::read(state_->wakeup, &count, sizeof count);
        }
        return {};
    }
}

void poller::wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(state_->wakeup, &one, sizeof one);
}

}  // namespace quorvane
