// demo_sender ADDRESS SIZE...: sends one datagram of each size to ADDRESS (a
// client relay in front of an echo endpoint), checks that each comes back
// intact within two seconds, and prints a summary with round-trip times.
// Exit status 0 only if every datagram came back intact.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/net/address.h"
#include "common/net/udp.h"
#include "protection/random.h"

namespace {

using std::chrono::steady_clock;

// Exchanges run strictly one after another: main fills a buffer with random bytes, sends it, then
// blocks in the wait for its reply before it turns to the next size. One socket serves the whole
// run, so the relay sees the same sender address each time. Each exchange ends as a failed send, a
// timeout, a changed reply or an intact one, and only the last kind adds a round-trip time to the
// closing statistics.
constexpr std::chrono::milliseconds answerTimeout{2000};

// The next datagram from `from`, or none before the deadline.
std::optional<std::vector<uint8_t>> answer(const quorvane::udpSocket& sock, const quorvane::udpAddr& from,
                                           steady_clock::time_point deadline) {
    // Larger than any UDP payload over IPv4 (65507 bytes), so a reply is not cut short and its
    // length can be compared too.
    std::vector<uint8_t> buf(65535);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
        // The cast drops fractions toward zero: with 0.6 ms left, poll gets 0 and returns at once,
        // and the loop gives up when a full millisecond has passed the deadline.
        if (left < 0) return std::nullopt;
        pollfd p{sock.descriptor(), POLLIN, 0};
        // A timeout and an interrupted poll both go back to recompute the time left, so neither
        // extends the wait.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        quorvane::result<quorvane::received> r = sock.receiveFrom(buf);
        if (!r.ok()) return std::nullopt;
        // Datagrams from other senders are dropped; the deadline is absolute, so they don't
        // prolong the wait.
        if (r.value.from != from) continue;
        buf.resize(r.value.n);
        return buf;
    }
}

double ms(steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: demo_sender ADDRESS SIZE...\n");
        return 2;
    }
    quorvane::result<quorvane::udpAddr> relay = quorvane::resolveUDPAddr(argv[1], quorvane::loopbackIPv4);
    if (!relay.ok()) {
        std::fprintf(stderr, "demo_sender: %s: %s\n", argv[1], relay.err.message().c_str());
        return 1;
    }
    // On the loopback address of the relay's family: 127.0.0.1 or ::1.
    quorvane::result<quorvane::udpSocket> sock = quorvane::udpSocket::bind(
        relay.value.isIPv4() ? quorvane::udpAddr{quorvane::loopbackIPv4, 0} : quorvane::loopbackIPv6(0));
    if (!sock.ok()) {
        std::fprintf(stderr, "demo_sender: %s\n", sock.err.message().c_str());
        return 1;
    }

    int sent = 0, intact = 0;
    std::vector<double> rtts;
    for (int i = 2; i < argc; i++) {
        size_t size = std::strtoul(argv[i], nullptr, 10);
        std::vector<uint8_t> data(size);
        if (quorvane::error err = quorvane::randomBytes(data)) {
            std::fprintf(stderr, "demo_sender: %s\n", err.message().c_str());
            return 1;
        }
        steady_clock::time_point start = steady_clock::now();
        if (quorvane::error err = sock.value.sendTo(data, relay.value)) {
            std::printf("%6zu bytes: send failed: %s\n", size, err.message().c_str());
            // A failed send still counts, so it keeps intact below sent and makes the exit status
            // 1.
            sent++;
            continue;
        }
        sent++;
        std::optional<std::vector<uint8_t>> back = answer(sock.value, relay.value, start + answerTimeout);
        // Taken before the comparison, so checking a large reply doesn't add to its time.
        steady_clock::duration rtt = steady_clock::now() - start;
        if (!back) {
            std::printf("%6zu bytes: no answer within %lld ms\n", size, static_cast<long long>(answerTimeout.count()));
        } else if (*back != data) {
            std::printf("%6zu bytes: came back changed (%zu bytes)\n", size, back->size());
        } else {
            intact++;
            rtts.push_back(ms(rtt));
            std::printf("%6zu bytes: back intact in %.3f ms\n", size, ms(rtt));
        }
    }

    std::printf("sent %d, returned intact %d", sent, intact);
    if (!rtts.empty()) {
        std::sort(rtts.begin(), rtts.end());
        size_t mid = rtts.size() / 2;
        // For sorted times 1, 2, 4, 9, mid is 2 and the median is (2 + 4) / 2 = 3; for three times
        // it is the one at index 1.
        double median = rtts.size() % 2 ? rtts[mid] : (rtts[mid - 1] + rtts[mid]) / 2;
        std::printf("; round trip min %.3f ms, median %.3f ms, max %.3f ms", rtts.front(), median, rtts.back());
    }
    std::printf("\n");
    return intact == sent ? 0 : 1;
}
