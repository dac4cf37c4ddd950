// What the hostile-traffic tests share: plain test sockets with time limits,
// a UDP echo endpoint standing in for WireGuard, a legitimate peer that keeps
// a flow going through the relay, and the relay process's own figures.
//
// Payloads say who they belong to: tagged("legit") + n for the legitimate
// flow, tagged(<other kind>) for hostile traffic, so the echo endpoint and the
// peers can tell whether something crossed that should not have. The tag
// names this test process: other tests on the machine run relays and
// endpoints of their own on loopback, and a port one of them answered may be
// bound by one of ours a moment later; such strays are counted apart.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/net/address.h"
#include "keying/keying.h"
#include "protection/sealed.h"
#include "support/process.h"

namespace quorvane::testing {

inline constexpr const char* hostileKey = "hostile traffic test key";

// The cipher of hostileKey, as both relays derive it.
const aead& hostileCipher();
// A cipher under another key: what a stranger would seal with.
const aead& strangerCipher();

std::vector<uint8_t> bytesOf(std::string_view text);

// "<kind>:<this process's tag>:", the start of every payload of that kind.
std::string tagged(std::string_view kind);
// Whether a payload was made by this process.
bool ours(const std::string& payload);
std::string textOf(std::span<const uint8_t> bytes);

// An unconnected UDP socket for the test's own side of the traffic.
class testSocket {
public:
    explicit testSocket(udpAddr local = {loopbackIPv4, 0});
    ~testSocket();
    testSocket(const testSocket&) = delete;
    testSocket& operator=(const testSocket&) = delete;

    const udpAddr& local() const { return local_; }
    int descriptor() const { return fd_; }
    bool sendTo(std::span<const uint8_t> datagram, const udpAddr& to) const;
    // One datagram, or nothing after timeout.
    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout, udpAddr* from = nullptr) const;

private:
    int fd_ = -1;
    udpAddr local_;
};

// Sealed datagrams of payload under the hostile key, as a peer sends them.
std::vector<std::vector<uint8_t>> seal(std::string_view payload, const aead& gcm = hostileCipher());

// The kind of payload the echo endpoint never answers, as WireGuard never
// answers a replayed handshake.
inline constexpr std::string_view unansweredKind = "unanswered";

// Stands in for WireGuard: answers every datagram but those of
// unansweredKind to its sender with the same bytes, and counts what it saw
// by payload.
class echoEndpoint {
public:
    echoEndpoint();
    ~echoEndpoint();
    const udpAddr& addr() const { return sock_.local(); }
    size_t count(const std::string& payload);
    size_t legit();    // payloads of the legitimate flow
    size_t foreign();  // payloads of this process's hostile traffic that made it through
    size_t strays();   // payloads of other processes
    std::set<std::string> foreignSamples();
    std::map<std::string, size_t> seen();  // every payload with its count

private:
    void run();
    testSocket sock_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::map<std::string, size_t> seen_;  // guarded by mu_
    size_t legit_ = 0, foreign_ = 0, strays_ = 0;  // guarded by mu_
    std::set<std::string> samples_;       // guarded by mu_
    std::thread thread_;
};

// A peer of the relay under test that keeps a flow of numbered datagrams
// going, one a millisecond, while running() and collects what comes back.
// through: the relay address it sends to. sealed: whether it seals (a client
// talking to the server) or sends plain bytes (a WireGuard peer in front of
// the client).
class legitFlow {
public:
    legitFlow(udpAddr through, bool sealed);
    ~legitFlow();

    void start();
    void stop();  // stops sending; answers are still collected

    struct figures {
        size_t sent = 0;
        size_t answered = 0;  // distinct numbers that came back
        size_t strange = 0;   // answers of this process that were not the flow's
        size_t strays = 0;    // answers made by other processes (see tagged)
        size_t lost() const { return sent - answered; }
    };
    // Waits up to grace for the missing answers, then reports.
    figures settle(std::chrono::milliseconds grace = scaled(std::chrono::seconds(2)));

    const udpAddr& local() const { return sock_.local(); }
    testSocket& socket() { return sock_; }

private:
    void sendLoop();
    void receiveLoop();
    udpAddr through_;
    bool sealed_;
    testSocket sock_;
    std::atomic<bool> sending_{false}, closing_{false};
    std::atomic<uint32_t> next_{0};
    uint32_t roundStart_ = 0;
    std::mutex mu_;
    std::set<uint32_t> answered_;  // guarded by mu_
    size_t strange_ = 0, strays_ = 0;  // guarded by mu_
    std::thread sender_, receiver_;
};

// Peak resident memory of the relay (VmHWM), in KiB; 0 if unreadable. Under
// an emulator, the peak of the program alone, as near as it can be told:
// see traffic.cpp.
size_t peakRSSKiB(pid_t pid);

// Whether the process still runs (and has not become a zombie).
bool alive(pid_t pid);

// A memory bound for the relay under test: sanitizer runtimes multiply what a
// process holds, so the bound grows with them.
size_t memoryBoundMiB(size_t plainBound);

// Raises this process's descriptor limit (inherited by the relays it starts)
// to at least n where the hard limit allows.
void ensureDescriptors(size_t n);

// "a.b.c.d:port" parsed; port 0 on failure.
udpAddr parseAddr(const std::string& text);

}  // namespace quorvane::testing
