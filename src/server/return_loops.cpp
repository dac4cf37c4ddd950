#include "server/return_loops.h"

#include <algorithm>
#include <thread>

#include "common/text/log.h"
#include "common/net/poller.h"
#include "common/system/thread.h"
#include "protection/chunking.h"

namespace quorvane {

namespace {

// Answers taken per receive. The buffers are the loop's, whatever the number
// of its sessions, and pages that no answer reached cost nothing.
inline constexpr size_t returnBatchSize = 8;

// Receives per ready socket and wake-up: a session with more waiting has the
// rest taken at the next wake-up, after every other ready session's share.
inline constexpr size_t receivesPerWakeup = 2;

// Sealed datagrams a loop holds before it sends, even in the middle of a
// wake-up: what it keeps stays within sealedDatagrams' bound.
inline constexpr size_t sendAt = 256;

// What a loop keeps of one of its sessions.
struct watchedSession {
    returnPath path;
    messageCounter msgIDs{0};  // this session's own
    udpAddr from = anySource;  // where the client wrote to last
    uint32_t sourceSeen = 0;
    size_t place = 0;  // in its loop's sessions; guarded by the loop's mu
    // Its receives' failures in a row, and whether the first was logged.
    unsigned failedReads = 0;
    bool readErrorLogged = false;
    bool paused = false;  // not watched until retryAt, after a failed receive
    monoTime retryAt;

    explicit watchedSession(returnPath p) : path(std::move(p)) {}
};

}  // namespace

struct returnLoops::loop {
    std::unique_ptr<poller> poll;
    udpSocket listener;
    aead gcm;
    std::shared_ptr<returnCounts> counts;

    // Guards sessions and stopping. The loop takes it once per wake-up, after
    // the wait, which also makes every session watched before the wait
    // reported it visible to the loop's thread whole.
    std::mutex mu;
    // Every session the loop watches, owned here. Added by watch() on any
    // thread; removed, and so released, only by the loop's thread.
    std::vector<std::unique_ptr<watchedSession>> sessions;
    bool stopping = false;
    std::atomic<size_t> watched{0};
};

namespace {

// Takes s out of its loop's sessions, the last one taking its place.
std::unique_ptr<watchedSession> takeOutLocked(returnLoops::loop& l, watchedSession& s) {
    size_t place = s.place;
    std::unique_ptr<watchedSession> gone = std::move(l.sessions[place]);
    if (place + 1 < l.sessions.size()) {
        l.sessions[place] = std::move(l.sessions.back());
        l.sessions[place]->place = place;
    }
    l.sessions.pop_back();
    return gone;
}

// One loop's work between two waits: what it took, sealed and queued for
// the clients, sent at the end of the wake-up (or once sendAt are queued,
// and in verbose mode after every answer, whose lines follow the sends they
// report).
class returnWork {
public:
    explicit returnWork(returnLoops::loop& l) : loop_(l), batch_(returnBatchSize, maxPacketSize), toClients_(true) {}

    void run() {
        std::vector<void*> ready;
        for (;;) {
            if (error err = loop_.poll->wait(ready, untilRetry())) {
                logf("[server] Read error: %s", err.message().c_str());
                std::this_thread::sleep_for(receiveErrorPause);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(loop_.mu);
                if (loop_.stopping) return;
            }
            for (void* token : ready) {
                serve(*static_cast<watchedSession*>(token));
                if (sealed_.size() >= sendAt) flush();
            }
            retryDue();
            flush();
            sealed_.clearAndTrim();
            // Only now: queued answers name their sessions until they are sent.
            for (watchedSession* s : ended_) forget(*s);
            ended_.clear();
        }
    }

private:
    enum class drained { served, closed, failed };

    // Takes up to receivesPerWakeup batches of answers; stops at a closed
    // socket (the session's end, silent) or a failed receive.
    drained drain(watchedSession& s) {
        for (size_t r = 0; r < receivesPerWakeup; r++) {
            if (error err = batch_.receiveQueued(s.path.wgConn)) {
                if (s.path.wgConn.isClosed()) return drained::closed;
                noteReadError(s, err);
                return drained::failed;
            }
            if (batch_.count() == 0) return drained::served;
            relayBatch(s);
            if (batch_.count() < returnBatchSize) return drained::served;  // it took all there was
        }
        return drained::served;
    }

    // A session's turn: a closed socket ends it, a failed receive pauses
    // it, and a paused one that is served again is watched again.
    void serve(watchedSession& s) {
        switch (drain(s)) {
            case drained::served:
                if (s.paused) resume(s);
                break;
            case drained::closed:
                end(s);
                break;
            case drained::failed:
                if (++s.failedReads > upstreamReadRetries) {
                    if (s.path.readFailed) s.path.readFailed->store(true, std::memory_order_relaxed);
                    end(s);
                } else {
                    pause(s);
                }
                break;
        }
    }

    // Forgotten at the end of the wake-up; a paused session is no longer
    // due (and stays unwatched).
    void end(watchedSession& s) {
        ended_.push_back(&s);
        if (s.paused) paused_.erase(std::find(paused_.begin(), paused_.end(), &s));
    }

    // Counted every time, logged the first time of the session (after the
    // sends queued before it).
    void noteReadError(watchedSession& s, const error& err) {
        addShared(loop_.counts->readErrors, 1);
        if (s.readErrorLogged) return;
        s.readErrorLogged = true;
        flush();
        logf("[server] Read error from WG for %s: %s", s.path.addrStr.c_str(), err.message().c_str());
    }

    // Not watched until its retry is due: a socket that keeps failing
    // stays ready, and watched it would wake the loop at once, again and
    // again.
    void pause(watchedSession& s) {
        if (!s.paused) {
            loop_.poll->forget(s.path.wgConn);
            s.paused = true;
            paused_.push_back(&s);
        }
        s.retryAt = monoNow() + receiveErrorPause;
    }

    void resume(watchedSession& s) {
        s.failedReads = 0;
        if (error err = loop_.poll->watch(s.path.wgConn, &s)) {
            s.retryAt = monoNow() + receiveErrorPause;  // the watch, not the socket, is tried again
            return;
        }
        s.paused = false;
        paused_.erase(std::find(paused_.begin(), paused_.end(), &s));
    }

    // Takes the paused sessions whose retry is due.
    void retryDue() {
        if (paused_.empty()) return;
        monoTime now = monoNow();
        due_.clear();
        for (watchedSession* s : paused_) {
            if (s->retryAt <= now) due_.push_back(s);
        }
        for (watchedSession* s : due_) serve(*s);
    }

    // How long the wait may last: until the first retry is due.
    std::chrono::milliseconds untilRetry() const {
        if (paused_.empty()) return poller::forever;
        monoTime first = paused_.front()->retryAt;
        for (const watchedSession* s : paused_) first = std::min(first, s->retryAt);
        auto left = std::chrono::ceil<std::chrono::milliseconds>(first - monoNow());
        return std::max(left, std::chrono::milliseconds(0));
    }

    void relayBatch(watchedSession& s) {
        s.path.source->takeChange(s.sourceSeen, s.from);
        // Read first: once set, the flag costs no write, let alone a locked one.
        if (!s.path.answered->load(std::memory_order_relaxed)) {
            for (size_t i = 0; i < batch_.count(); i++) {
                if (isCookieReply(batch_.datagram(i))) continue;
                s.path.answered->store(true, std::memory_order_relaxed);
                break;
            }
        }
        size_t bytes = 0;
        for (size_t i = 0; i < batch_.count(); i++) bytes += batch_.datagram(i).size();
        addShared(loop_.counts->fromWireGuard, batch_.count(), bytes);
        for (size_t i = 0; i < batch_.count(); i++) {
            std::span<const uint8_t> answer = batch_.datagram(i);
            size_t first = sealed_.size();
            if (error err = sealChunksInto(loop_.gcm, answer, sealed_, s.msgIDs)) {
                noteSealFailure(err);
                continue;
            }
            size_t count = sealed_.size() - first;
            size_t tag = answerOf_.size();
            answerOf_.push_back(&s);
            for (size_t j = first; j < sealed_.size(); j++) toClients_.add(sealed_[j], s.path.clientAddr, tag, s.from);
            if (!verbose) continue;
            flush();
            if (count > 1) {
                logf("[server] WG->%s: %zu bytes -> %zu sealed chunks", s.path.addrStr.c_str(), answer.size(), count);
            }
        }
    }

    // Counted every time; logged for every answer in verbose mode, else
    // once for all the loops (a failing random source fails every seal).
    void noteSealFailure(const error& err) {
        addShared(loop_.counts->sealFailures, 1);
        if (verbose) {
            flush();
            logf("[server] Seal error: %s", err.message().c_str());
        } else if (!loop_.counts->sealErrorLogged.exchange(true, std::memory_order_relaxed)) {
            flush();
            logf("[server] Seal error: %s (further seal errors are only counted)", err.message().c_str());
        }
    }

    // Counted before any line about the sends is logged.
    void flush() {
        if (!toClients_.empty()) {
            sendQueue::tally sent = toClients_.flush(loop_.listener, [this](size_t tag, const error& err) {
                if (verbose) {
                    logf("[server] Send to %s failed: %s", answerOf_[tag]->path.addrStr.c_str(), err.message().c_str());
                }
            });
            addShared(loop_.counts->toClients, sent.datagrams, sent.bytes);
            if (sent.failures > 0) addShared(loop_.counts->sendFailures, sent.failures);
        }
        sealed_.clear();
        answerOf_.clear();
    }

    // Stops watching the session and lets go of it, and so of its handle to
    // the upstream socket: the descriptor is released only after the poller
    // can no longer report it.
    void forget(watchedSession& s) {
        if (!s.paused) loop_.poll->forget(s.path.wgConn);
        std::unique_ptr<watchedSession> gone;
        {
            std::lock_guard<std::mutex> lock(loop_.mu);
            gone = takeOutLocked(loop_, s);
        }
        loop_.watched.fetch_sub(1, std::memory_order_relaxed);
    }

    returnLoops::loop& loop_;
    datagramBatch batch_;
    sealedDatagrams sealed_;  // holds exactly the fragments queued in toClients_
    sendQueue toClients_;     // each answer's fragments as one segmented send where they can be
    std::vector<watchedSession*> answerOf_;  // the session of each queued answer, by tag
    std::vector<watchedSession*> ended_;     // this wake-up's, forgotten at its end
    std::vector<watchedSession*> paused_;    // after a failed receive, until their retry
    std::vector<watchedSession*> due_;
};

}  // namespace

uint32_t answerSource::set(const udpAddr& local) {
    std::lock_guard<std::mutex> lock(mu_);
    if (local == local_) return changes_.load(std::memory_order_relaxed);
    local_ = local;
    return changes_.fetch_add(1, std::memory_order_release) + 1;
}

void answerSource::takeChange(uint32_t& seen, udpAddr& local) {
    uint32_t now = changes_.load(std::memory_order_acquire);
    if (now == seen) return;
    std::lock_guard<std::mutex> lock(mu_);
    local = local_;
    seen = now;
}

bool isCookieReply(std::span<const uint8_t> d) {
    return d.size() == 64 && d[0] == 3 && d[1] == 0 && d[2] == 0 && d[3] == 0;
}

size_t returnLoopCount() { return std::clamp<size_t>(usableCores(), 1, maxReturnLoops); }

result<std::unique_ptr<returnLoops>> returnLoops::start(size_t count, udpSocket listener, aead gcm,
                                                        std::shared_ptr<returnCounts> counts) {
    std::unique_ptr<returnLoops> loops(new returnLoops);
    for (size_t i = 0; i < std::max<size_t>(count, 1); i++) {
        result<std::unique_ptr<poller>> poll = poller::create();
        if (!poll.ok()) return poll.err;
        auto l = std::make_shared<loop>();
        l->poll = std::move(poll.value);
        l->listener = listener;
        l->gcm = gcm;
        l->counts = counts;
        // The thread shares the loop: stopped, it lets go of it when it wakes.
        if (error err = startThread([l] { returnWork(*l).run(); })) return err;
        loops->loops_.push_back(std::move(l));
    }
    return loops;
}

returnLoops::~returnLoops() {
    for (const std::shared_ptr<loop>& l : loops_) {
        {
            std::lock_guard<std::mutex> lock(l->mu);
            l->stopping = true;
        }
        l->poll->wake();
    }
}

error returnLoops::watch(returnPath path) {
    loop& l = **std::min_element(loops_.begin(), loops_.end(), [](const auto& a, const auto& b) {
        return a->watched.load(std::memory_order_relaxed) < b->watched.load(std::memory_order_relaxed);
    });
    auto owned = std::make_unique<watchedSession>(std::move(path));
    watchedSession* s = owned.get();
    l.watched.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(l.mu);
        s->place = l.sessions.size();
        l.sessions.push_back(std::move(owned));
    }
    if (error err = l.poll->watch(s->path.wgConn, s)) {
        {
            std::lock_guard<std::mutex> lock(l.mu);
            owned = takeOutLocked(l, *s);
        }
        l.watched.fetch_sub(1, std::memory_order_relaxed);
        return err;
    }
    return {};
}

std::vector<size_t> returnLoops::load() const {
    std::vector<size_t> n;
    for (const std::shared_ptr<loop>& l : loops_) n.push_back(l->watched.load(std::memory_order_relaxed));
    return n;
}

}  // namespace quorvane
