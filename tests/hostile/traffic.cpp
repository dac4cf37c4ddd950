/*
 * Generates and checks UDP traffic through a relay. A flow's sender thread numbers its payloads,
 * the echo endpoint's thread returns them, and the flow's receiver thread collects the numbers
 * that come back, opening and reassembling sealed answers first. The tag at the head of a payload
 * sorts it on both sides into legitimate, other traffic of this process, or strays. Counters that
 * threads share sit behind each object's mutex, while loop flags are atomics. A round runs from
 * start() to settle(), which stops the sender before it compares sent with answered. The remaining
 * helpers read a process's state from /proc and adjust limits.
 */
#include "traffic.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "protection/chunking.h"
#include "protection/reassembler.h"

namespace quorvane::testing {

namespace {

aead cipherOf(std::string_view psk) {
    result<aeadKey> key = deriveKey({reinterpret_cast<const uint8_t*>(psk.data()), psk.size()}, keyInfo);
    if (!key.ok()) throw std::runtime_error(key.err.message());
    result<aead> gcm = newGCM(key.value);
    if (!gcm.ok()) throw std::runtime_error(gcm.err.message());
    return gcm.value;
}

// A string shorter than the prefix compares unequal, so it yields false without a length check.
bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// Built on first use, once even when several threads arrive together. If derivation throws, the
// next call tries again.
const aead& hostileCipher() {
    static const aead gcm = cipherOf(hostileKey);
    return gcm;
}

const aead& strangerCipher() {
    static const aead gcm = cipherOf("not the key of this relay");
    return gcm;
}

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

namespace {
// The process id is read once, so a payload made late in the run still matches prefixes computed
// earlier.
const std::string& processTag() {
    static const std::string tag = "p" + std::to_string(::getpid());
    return tag;
}
}  // namespace

std::string tagged(std::string_view kind) { return std::string(kind) + ":" + processTag() + ":"; }

// The colons on both sides matter: process 42 looks for ":p42:", which "legit:p421:7" does not
// contain, though it does contain "p42".
bool ours(const std::string& payload) { return payload.find(":" + processTag() + ":") != std::string::npos; }
std::string textOf(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

testSocket::testSocket(udpAddr local) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
    // Floods arrive faster than a test thread reads; a deep queue keeps the
    // test's own side from being what loses datagrams.
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in sa = toSockaddr(local);
    // With port 0 the kernel picks a free port here, which is why the address is read back below.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        // Saved first, as close() may overwrite errno. The close is needed because a constructor
        // that throws never gets its destructor run.
        int code = errno;
        ::close(fd_);
        throw std::runtime_error("bind " + toString(local) + ": " + strerror(code));
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    local_ = fromSockaddr(sa);
}

testSocket::~testSocket() { ::close(fd_); }

// True means the kernel took the datagram, not that it arrived. Temporary errors are retried
// without limit, so the call can block for as long as they last.
bool testSocket::sendTo(std::span<const uint8_t> datagram, const udpAddr& to) const {
    sockaddr_in sa = toSockaddr(to);
    for (;;) {
        ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (n >= 0) return true;
        // A port-unreachable answer to an earlier send, or a full queue:
        // neither is a reason to give up on this one.
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        if (errno == ENOBUFS || errno == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        return false;
    }
}

// An empty datagram comes back as an empty vector, which is distinct from no datagram at all. A
// signal can end the wait early, and from is written only on success.
std::optional<std::vector<uint8_t>> testSocket::receive(std::chrono::milliseconds timeout, udpAddr* from) const {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) return std::nullopt;
    std::vector<uint8_t> buf(65535);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Linux may report a socket readable and then drop the datagram, for instance on a bad
    // checksum. MSG_DONTWAIT keeps that from blocking past the timeout.
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    if (from) *from = fromSockaddr(sa);
    return buf;
}

std::vector<std::vector<uint8_t>> seal(std::string_view payload, const aead& gcm) {
    result<std::vector<std::vector<uint8_t>>> sealed =
        sealChunks(gcm, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    if (!sealed.ok()) throw std::runtime_error(sealed.err.message());
    return sealed.value;
}

// thread_ is the last member declared, so the socket, mutex and counters exist before run()
// touches them.
echoEndpoint::echoEndpoint() : thread_([this] { run(); }) {}

// run() looks at stop_ at least once per 20 ms receive timeout, so the join is short. It must
// finish before the members go away.
echoEndpoint::~echoEndpoint() {
    stop_ = true;
    thread_.join();
}

void echoEndpoint::run() {
    const std::string unanswered = tagged(unansweredKind);
    while (!stop_) {
        udpAddr from;
        std::optional<std::vector<uint8_t>> d = sock_.receive(std::chrono::milliseconds(20), &from);
        if (!d) continue;
        std::string text = textOf(*d);
        // The answer leaves before the payload is counted, so a peer may hold its answer a moment
        // before count() shows it.
        if (!startsWith(text, unanswered)) sock_.sendTo(*d, from);
        std::lock_guard<std::mutex> lock(mu_);
        seen_[text]++;
        // The prefix includes this process's tag, so a legitimate payload of another process falls
        // through to strays.
        if (startsWith(text, tagged("legit"))) {
            legit_++;
        } else if (!ours(text)) {
            strays_++;
        } else {
            foreign_++;
            // Up to eight distinct samples of 40 characters, enough to recognise the traffic in a
            // failure message.
            if (samples_.size() < 8) samples_.insert(text.substr(0, 40));
        }
    }
}

size_t echoEndpoint::count(const std::string& payload) {
    std::lock_guard<std::mutex> lock(mu_);
    // find() rather than operator[], so asking about an unseen payload adds no zero entry to
    // seen_.
    auto it = seen_.find(payload);
    return it == seen_.end() ? 0 : it->second;
}

size_t echoEndpoint::legit() {
    std::lock_guard<std::mutex> lock(mu_);
    return legit_;
}

size_t echoEndpoint::strays() {
    std::lock_guard<std::mutex> lock(mu_);
    return strays_;
}

size_t echoEndpoint::foreign() {
    std::lock_guard<std::mutex> lock(mu_);
    return foreign_;
}

std::set<std::string> echoEndpoint::foreignSamples() {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_;
}

std::map<std::string, size_t> echoEndpoint::seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
}

legitFlow::legitFlow(udpAddr through, bool sealed)
    : through_(through), sealed_(sealed), receiver_([this] { receiveLoop(); }) {}

// Both threads use sock_ and must be joined before it closes; destroying a joinable std::thread
// would also end the process.
legitFlow::~legitFlow() {
    stop();
    closing_ = true;
    receiver_.join();
}

// Stopping first joins an earlier sender, as assigning over a running std::thread terminates the
// program. It also makes next_ stable: after a round that sent 0 to 99, roundStart_ becomes 100.
void legitFlow::start() {
    stop();
    roundStart_ = next_;
    sending_ = true;
    sender_ = std::thread([this] { sendLoop(); });
}

void legitFlow::stop() {
    sending_ = false;
    if (sender_.joinable()) sender_.join();
}

void legitFlow::sendLoop() {
    while (sending_) {
        std::string payload = tagged("legit") + std::to_string(next_.load());
        if (sealed_) {
            for (const auto& d : seal(payload)) sock_.sendTo(d, through_);
        } else {
            sock_.sendTo(bytesOf(payload), through_);
        }
        // Advanced whether or not the send succeeded, so a datagram the socket refused counts as
        // lost.
        next_++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void legitFlow::receiveLoop() {
    // Answers from the server are sealed; the relay's client hands plain ones.
    std::unique_ptr<reassembler> reasm = newReassembler();
    while (!closing_) {
        std::optional<std::vector<uint8_t>> d = sock_.receive(std::chrono::milliseconds(20));
        if (!d) continue;
        std::string text;
        if (sealed_) {
            result<openedChunk> oc = openOne(hostileCipher(), *d);
            if (!oc.ok()) {
                // The relay under test seals with the test key: this came
                // from elsewhere.
                std::lock_guard<std::mutex> lock(mu_);
                strays_++;
                continue;
            }
            assembly whole = reasm->addChunk(std::move(oc.value));
            // A payload split over several chunks gives nothing until its last missing chunk
            // arrives.
            if (!whole.complete) continue;
            text = textOf(whole.data);
        } else {
            text = textOf(*d);
        }
        std::lock_guard<std::mutex> lock(mu_);
        static const std::string prefix = tagged("legit");
        if (startsWith(text, prefix)) {
            // A set, so a duplicated answer counts once. Late answers from an earlier round land
            // here too, but settle() looks only at its own range.
            answered_.insert(static_cast<uint32_t>(std::strtoul(text.c_str() + prefix.size(), nullptr, 10)));
        } else if (!ours(text)) {
            strays_++;
        } else {
            strange_++;
        }
    }
}

// Counts answers in the half-open range from roundStart_ to end: with 100 and 150, sent is 50 and
// only numbers 100 to 149 count. strange and strays are totals since construction, not per round.
legitFlow::figures legitFlow::settle(std::chrono::milliseconds grace) {
    stop();
    uint32_t end = next_;
    figures f;
    f.sent = end - roundStart_;
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            f.answered = static_cast<size_t>(std::distance(answered_.lower_bound(roundStart_), answered_.lower_bound(end)));
            f.strange = strange_;
            f.strays = strays_;
        }
        // Tested after taking the figures, so even a grace of zero gets one look, and a round that
        // sent nothing returns at once.
        if (f.answered == f.sent || std::chrono::steady_clock::now() >= deadline) return f;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

size_t peakRSSKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t peak = 0;
    while (std::getline(status, line)) {
        // Skips the six characters of "VmHWM:"; strtoul passes over the blanks and stops at the
        // unit.
        if (startsWith(line, "VmHWM:")) peak = std::strtoul(line.c_str() + 6, nullptr, 10);
    }
    if (!quorvaneEmulator() || peak == 0) return peak;
    // The kernel keeps the peak of the whole process only, the emulator's own
    // memory included, which grows with the code it translates and every
    // thread of the relay, far beyond what the relay itself holds. The
    // relay's peak is at least what it holds now, and at least the whole
    // peak less what the emulator holds now, as the emulator's share only
    // grows while the relay runs: translated code stays, and no thread of
    // the relay ends during these tests.
    residentMemory now = residentKiB(pid);
    // With a peak of 300000, an emulator share of 180000 and 90000 held by the program, the result
    // is 120000. The comparison keeps the unsigned subtraction from wrapping.
    return std::max(now.program, peak > now.emulator ? peak - now.emulator : 0);
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The state letter follows the command name in parentheses.
    size_t close = text.rfind(')');
    // The name may itself contain parentheses, hence the search from the right: in "42 (a) b) S 1"
    // the letter two places after the last one is S. Z is a zombie, X a dead process.
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Decided by how this test binary is compiled: a bound of 64 becomes 640 under the thread
// sanitizer and 320 under the address sanitizer. The __has_feature tests are nested because a
// compiler without that macro could not parse them in the same condition as defined().
size_t memoryBoundMiB(size_t plainBound) {
#if defined(__SANITIZE_THREAD__)
    return plainBound * 10;
#elif defined(__SANITIZE_ADDRESS__)
    return plainBound * 5;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return plainBound * 10;
#elif __has_feature(address_sanitizer)
    return plainBound * 5;
#else
    return plainBound;
#endif
#else
    return plainBound;
#endif
}

void ensureDescriptors(size_t n) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= n) return;
    // Only the soft limit moves, and never downwards. With soft 1024, hard 4096 and n 10000 it
    // ends at 4096, and the caller is not told.
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= n ? n : lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

udpAddr parseAddr(const std::string& text) {
    result<udpAddr> a = resolveUDPAddr(text, loopbackIPv4);
    return a.ok() ? a.value : udpAddr{};
}

}  // namespace quorvane::testing
