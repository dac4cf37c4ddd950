// Playing the parties around a running relay, for the client and the server
// tests: UDP peers on loopback that receive with a time limit, the relays'
// own sealing and opening on the test's side, starting and stopping the real
// binary, and matching its exact log lines.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/net/address.h"
#include "common/net/udp.h"
#include "keying/keying.h"
#include "protection/chunking.h"
#include "protection/reassembler.h"
#include "protection/sealed.h"
#include "support/process.h"

namespace quorvane::testing {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Generous: the machine running the tests may be loaded, or the binary
// emulated. Only a failing test waits this long: every wait here ends at
// the event it waits for.
inline const std::chrono::milliseconds patience = scaled(20s);

inline const std::string testKey = "relay test key";

inline aead testCipher() {
    std::span<const uint8_t> psk(reinterpret_cast<const uint8_t*>(testKey.data()), testKey.size());
    result<aeadKey> key = deriveKey(psk, keyInfo);
    if (!key.ok()) throw std::runtime_error(key.err.message());
    result<aead> gcm = newGCM(key.value);
    if (!gcm.ok()) throw std::runtime_error(gcm.err.message());
    return gcm.value;
}

// n bytes that differ from one seed to the next.
inline bytes payload(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 31 + seed);
    return b;
}

inline bytes textBytes(std::string_view text) { return {text.begin(), text.end()}; }

inline std::vector<bytes> sealAll(const aead& gcm, const bytes& data) {
    result<std::vector<bytes>> sealed = sealChunks(gcm, data);
    if (!sealed.ok()) throw std::runtime_error(sealed.err.message());
    return sealed.value;
}

inline bytes sealSingle(const aead& gcm, const bytes& data) {
    result<bytes> sealed = sealOne(gcm, 0, 0, 1, data);
    if (!sealed.ok()) throw std::runtime_error(sealed.err.message());
    return sealed.value;
}

// An authentic sealed datagram around any plaintext, header included: what
// only a holder of the key can forge. The nonce is made from seed.
inline bytes sealPlaintext(const aead& gcm, const bytes& plain, uint8_t seed) {
    size_t ctLen = plain.size() + tagSize;
    bytes d(sealedHeaderSize + ctLen);
    for (size_t i = 0; i < nonceSize; i++) d[i] = static_cast<uint8_t>(seed * 37 + i);
    d[nonceSize] = static_cast<uint8_t>(ctLen >> 8);
    d[nonceSize + 1] = static_cast<uint8_t>(ctLen);
    std::span<const uint8_t, nonceSize> nonce(d.data(), nonceSize);
    if (error err = gcm.seal(nonce, plain, d.data() + sealedHeaderSize)) throw std::runtime_error(err.message());
    return d;
}

// A cipher under a key that is not the relays'.
inline aead otherCipher() {
    const uint8_t key[keySize] = {1};
    return newGCM(key).value;
}

inline udpAddr loopback(uint16_t port, uint32_t ip = loopbackIPv4) { return {ip, port}; }

constexpr uint32_t secondLoopbackIPv4 = 0x7f000002;  // 127.0.0.2, also local on Linux

struct datagram {
    bytes data;
    udpAddr from;
};

// One party: a UDP socket on a loopback address, port chosen by the system
// unless given.
struct peer {
    udpSocket sock;
    udpAddr addr;

    explicit peer(uint32_t ip = loopbackIPv4, uint16_t port = 0) : peer(udpAddr{ip, port}) {}
    explicit peer(const udpAddr& at) {
        result<udpSocket> s = udpSocket::bind(at);
        if (!s.ok()) throw std::runtime_error("bind: " + s.err.message());
        sock = s.value;
        result<udpAddr> local = sock.localAddr();
        if (!local.ok()) throw std::runtime_error(local.err.message());
        addr = local.value;
    }
    ~peer() { sock.close(); }
    peer(const peer&) = delete;
    peer& operator=(const peer&) = delete;

    void send(const bytes& data, const udpAddr& to) const {
        if (error err = sock.sendTo(data, to)) throw std::runtime_error("send: " + err.message());
    }
    void sendAll(const std::vector<bytes>& datagrams, const udpAddr& to) const {
        for (const bytes& d : datagrams) send(d, to);
    }

    // The next datagram, or none within timeout.
    std::optional<datagram> receive(std::chrono::milliseconds timeout = patience) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return std::nullopt;
            pollfd p{sock.descriptor(), POLLIN, 0};
            int rc = ::poll(&p, 1, static_cast<int>(left.count()));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return std::nullopt;
            bytes buf(65535);
            result<received> r = sock.receiveFrom(buf);
            if (!r.ok()) throw std::runtime_error("receive: " + r.err.message());
            buf.resize(r.value.n);
            return datagram{std::move(buf), r.value.from};
        }
    }

    // The next sealed datagram, opened; throws if it does not open.
    std::optional<openedChunk> receiveOpened(const aead& gcm, udpAddr* from = nullptr) const {
        std::optional<datagram> d = receive();
        if (!d) return std::nullopt;
        if (from) *from = d->from;
        result<openedChunk> oc = openOne(gcm, d->data);
        if (!oc.ok()) throw std::runtime_error("open: " + oc.err.message());
        return oc.value;
    }

    // Sealed datagrams until one completes a message in reasm.
    std::optional<bytes> receiveWhole(const aead& gcm, reassembler& reasm, udpAddr* from = nullptr) const {
        for (;;) {
            std::optional<openedChunk> oc = receiveOpened(gcm, from);
            if (!oc) return std::nullopt;
            assembly whole = reasm.addChunk(std::move(*oc));
            if (whole.complete) return whole.data;
        }
    }
};

// A peer on a port that was free a moment ago, or null if something else
// took the port in between (tests that need a missing party retry then).
inline std::unique_ptr<peer> peerOnPort(uint16_t port) {
    try {
        return std::make_unique<peer>(loopbackIPv4, port);
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

// A UDP socket of a process, as /proc shows it.
struct udpSocketRow {
    udpAddr local;
    uint64_t queued = 0;  // bytes waiting to be received, with the system's overhead
};

// The UDP sockets a process holds, read from /proc (the client's upstream
// socket shows nowhere else before it is used). Each socket once, by its
// inode, even if the table, read in pieces while other processes open and
// close sockets, shows a line twice.
inline std::vector<udpSocketRow> udpSocketRowsOf(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<udpSocketRow> found;
    for (const char* name : {"/net/udp", "/net/udp6"}) {
        std::ifstream table(dir + name);
        std::string line;
        std::getline(table, line);  // column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (!inodes.erase(inode)) continue;
            size_t colon = local.find(':');
            auto port = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
            // The address is printed as raw network-order words, each read
            // as a host-order number.
            uint32_t words[4] = {};
            for (size_t w = 0; w < 4 && w * 8 < colon; w++) {
                words[w] = static_cast<uint32_t>(std::stoul(local.substr(w * 8, 8), nullptr, 16));
            }
            udpSocketRow row;
            if (colon == 8) {
                row.local = {ntohl(words[0]), port};
            } else {
                uint8_t raw[16];
                std::memcpy(raw, words, sizeof raw);
                row.local = udpAddr::ipv6(raw, port);
            }
            // tx_queue:rx_queue, in hexadecimal
            row.queued = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
            found.push_back(row);
        }
    }
    return found;
}

// The local addresses of a process's UDP sockets.
inline std::vector<udpAddr> udpSocketsOf(pid_t pid) {
    std::vector<udpAddr> found;
    for (const udpSocketRow& row : udpSocketRowsOf(pid)) found.push_back(row.local);
    return found;
}

// Raises this process's soft limit of open descriptors to at least needed,
// if the hard limit allows; a full session table needs one per session.
inline bool enoughDescriptors(rlim_t needed) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur >= needed) return true;
    if (lim.rlim_max < needed) return false;
    lim.rlim_cur = needed;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// A running relay: the real binary listening on 127.0.0.1 (or the address
// it was given) with a port the system chose, which its Ready line reports.
struct relay {
    std::string mode;
    std::unique_ptr<process> proc;
    udpAddr addr;

    std::vector<std::string> log() const { return logLines(proc->stderrText()); }
    std::string addrText() const { return toString(addr); }

    // The client's socket towards the server: its other UDP socket. The
    // kernel's socket table can miss an entry while other processes open and
    // close sockets, so it is read again until the socket shows.
    udpAddr upstreamSocket() const {
        auto deadline = std::chrono::steady_clock::now() + 2 * patience;
        for (;;) {
            for (const udpAddr& a : udpSocketsOf(proc->pid())) {
                if (a.port != addr.port) return a;
            }
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("no second socket in the " + mode + " relay");
    }
};

inline std::string startLine(const std::string& mode, const std::string& forward,
                             const std::string& listen = "127.0.0.1:0") {
    return "[quorvane] mode=" + mode + " listen=" + listen + " forward=" + forward;
}

// A relay listening on `listen`; its address is the one its Ready line
// reports (with a port the system chose for port 0).
// With refuseRandom, its random source fails (processOptions).
inline relay startRelay(const std::string& mode, const std::string& forward, bool verboseMode = true,
                        const std::string& listen = "127.0.0.1:0", bool refuseRandom = false) {
    std::vector<std::string> args = {"-mode", mode, "-listen", listen, "-forward", forward};
    if (verboseMode) args.push_back("-verbose");
    processOptions options{args, {{"QUORVANE_KEY", testKey}}, {}};
    options.refuseRandom = refuseRandom;
    relay r{mode, std::make_unique<process>(options), {}};
    const std::regex ready("\\[" + mode + "\\] Ready on (\\S+) -> .*");
    auto deadline = std::chrono::steady_clock::now() + 2 * patience;
    for (;;) {
        for (const std::string& line : r.log()) {
            std::smatch m;
            if (std::regex_match(line, m, ready)) {
                result<udpAddr> at = resolveUDPAddr(m[1].str(), loopbackIPv4);
                if (!at.ok()) throw std::runtime_error("Ready line with a bad address: " + line);
                r.addr = at.value;
                return r;
            }
        }
        if (r.proc->wait(0ms) || std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(mode + " relay did not get ready:\n" + r.proc->stderrText());
        }
        std::this_thread::sleep_for(2ms);
    }
}

// True if line is pattern, where "<K>" in the pattern stands for the length
// of one sealed datagram carrying K payload bytes: K + 44 to K + 68.
inline bool matchesLine(std::string_view line, std::string_view pattern) {
    size_t i = 0, j = 0;
    while (j < pattern.size()) {
        if (pattern[j] != '<') {
            if (i >= line.size() || line[i] != pattern[j]) return false;
            i++, j++;
            continue;
        }
        size_t close = pattern.find('>', j);
        size_t k = std::stoul(std::string(pattern.substr(j + 1, close - j - 1)));
        j = close + 1;
        size_t digitsEnd = i;
        while (digitsEnd < line.size() && line[digitsEnd] >= '0' && line[digitsEnd] <= '9') digitsEnd++;
        if (digitsEnd == i) return false;
        size_t n = std::stoul(std::string(line.substr(i, digitsEnd - i)));
        if (n < k + 44 || n > k + 68) return false;
        i = digitsEnd;
    }
    return i == line.size();
}

inline ::testing::AssertionResult linesMatch(const std::vector<std::string>& actual,
                                             const std::vector<std::string>& expected) {
    bool same = actual.size() == expected.size();
    for (size_t i = 0; same && i < actual.size(); i++) same = matchesLine(actual[i], expected[i]);
    if (same) return ::testing::AssertionSuccess();
    std::string text = "\nexpected:\n";
    for (const std::string& e : expected) text += "  " + e + "\n";
    text += "actual:\n";
    for (const std::string& a : actual) text += "  " + a + "\n";
    return ::testing::AssertionFailure() << text;
}

inline size_t countLines(const relay& r, std::string_view pattern) {
    size_t n = 0;
    for (const std::string& line : r.log()) n += matchesLine(line, pattern);
    return n;
}

inline bool hasLine(const relay& r, std::string_view pattern) { return countLines(r, pattern) > 0; }

// Waits until the relay has logged count lines matching pattern.
inline bool waitForLine(const relay& r, std::string_view pattern, size_t count = 1) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (countLines(r, pattern) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Signals the relay and waits for it to end with status 0. Returns its log
// up to and including the shutdown line; what follows may only be the
// receive errors of the sockets the shutdown closed.
inline std::vector<std::string> stopRelay(relay& r, int sig = SIGINT) {
    r.proc->signal(sig);
    std::optional<int> status = r.proc->wait(patience);
    EXPECT_EQ(status, std::optional<int>(0)) << r.proc->stderrText();
    std::vector<std::string> lines = r.log(), upToShutdown;
    const std::string shutdown = "[" + r.mode + "] Shutting down...";
    size_t i = 0;
    while (i < lines.size() && lines[i] != shutdown) upToShutdown.push_back(lines[i++]);
    EXPECT_LT(i, lines.size()) << "no shutdown line:\n" << r.proc->stderrText();
    if (i < lines.size()) upToShutdown.push_back(lines[i++]);
    const std::set<std::string> closedReceives = {
        "[client] Read error: use of closed network connection",
        "[client] Server read error: use of closed network connection",
        "[server] Read error: use of closed network connection",
    };
    for (; i < lines.size(); i++) EXPECT_TRUE(closedReceives.count(lines[i])) << "after shutdown: " << lines[i];
    return upToShutdown;
}

// text with each '#' replaced by the next of values, in decimal; throws if
// the counts differ.
inline std::string withNumbers(std::string_view text, const std::vector<uint64_t>& values) {
    std::string out;
    size_t next = 0;
    for (char ch : text) {
        if (ch != '#') {
            out += ch;
        } else if (next < values.size()) {
            out += std::to_string(values[next++]);
        } else {
            throw std::runtime_error("more fields than values in: " + std::string(text));
        }
    }
    if (next != values.size()) throw std::runtime_error("more values than fields in: " + std::string(text));
    return out;
}

inline size_t sizeOf(const std::vector<bytes>& datagrams) {
    size_t n = 0;
    for (const bytes& d : datagrams) n += d.size();
    return n;
}

// Asks the relay for its counters line with SIGUSR1 and returns the line,
// the count-th the relay has written; empty if it does not come.
inline std::string requestCounters(relay& r, size_t count = 1) {
    const std::string prefix = "[" + r.mode + "] Counters: ";
    r.proc->signal(SIGUSR1);
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        size_t seen = 0;
        for (const std::string& line : r.log()) {
            if (line.rfind(prefix, 0) == 0 && ++seen == count) return line;
        }
        if (std::chrono::steady_clock::now() > deadline) return {};
        std::this_thread::sleep_for(2ms);
    }
}

template <class Pred>
std::vector<std::string> linesWhere(const std::vector<std::string>& lines, Pred keep) {
    std::vector<std::string> kept;
    for (const std::string& l : lines) {
        if (keep(l)) kept.push_back(l);
    }
    return kept;
}

inline bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace quorvane::testing
