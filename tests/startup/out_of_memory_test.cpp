// Running out of memory, black-box: the real binary under a limit on its
// memory, raised step by step from where it cannot even be loaded to where
// the relay runs. Wherever memory runs out on the way, in whichever thread,
// the relay ends with status 1 and time-stamped lines only, the last one
// saying why (a supervisor restarts it and the journal shows the cause); it
// never aborts without a word.
//
// Under an emulator the limit holds the emulator as well (see
// processOptions::memoryLimit): it needs some 150 MiB of its own before the
// program runs, and it may run out itself on the way. Such runs say nothing
// about the relay; they are counted apart, and the steps go on.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// Sanitizer runtimes reserve far more address space than any limit here.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

constexpr unsigned long lowestLimit = 4ul << 20;  // below what the program needs to be loaded
// Coarse steps find the lowest limit under which the program runs at all (an
// emulator's needs come first); fine steps go on from one coarse step below
// it until the relay runs.
constexpr unsigned long coarseStep = 4ul << 20;
constexpr unsigned long coarseCeiling = 1ul << 30;
constexpr unsigned long limitStep = 256ul << 10;
constexpr unsigned long fineSpan = 100ul << 20;  // far above what a relay needs to run

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A line the emulator writes about itself (its memory, its threads, laying
// out the program), not one of the program's; "uncaught target signal" is
// the emulator reporting the program's own death, which counts against it.
bool emulatorLine(const std::string& line) {
    if (!quorvaneEmulator() || !startsWith(line, "!")) return false;
    if (line.find("qemu: uncaught target signal") != std::string::npos) return false;
    return line.find("qemu") != std::string::npos || startsWith(line, "!mmap stack: ") ||
           startsWith(line, "!cannot mmap brk: ");
}

enum class outcome {
    notLoaded,        // the program never ran: it could not be loaded
    emulatorRanOut,   // the emulator failed on its own; no verdict on the relay
    ran,              // the relay ran and stopped with status 0
    endedWithReason,  // status 1 with the reason in its last line
    failed,           // anything else; the assertions say what
};

struct runCounts {
    std::optional<unsigned long> lowestRun;  // the lowest limit under which the program ran
    size_t runs = 0, notLoaded = 0, emulatorRanOut = 0, endedWithReason = 0, outOfMemory = 0;
};

// One run under limit: until the program ends by itself or gets ready, then
// SIGTERM. Its outcome, judged here.
outcome runUnder(const std::string& mode, unsigned long limit, runCounts& seen) {
    const std::string ready = "[" + mode + "] Ready on ";
    processOptions opts;
    opts.args = {"-mode", mode, "-listen", "127.0.0.1:0", "-forward", "127.0.0.1:9"};
    opts.env = {{"QUORVANE_KEY", "out of memory test key"}};
    opts.memoryLimit = limit;
    seen.runs++;
    process p(opts);
    auto emulatorFailed = [&p] {
        std::vector<std::string> lines = logLines(p.stderrText());
        return std::any_of(lines.begin(), lines.end(), emulatorLine);
    };
    // An emulator that ran out of memory may hang instead of ending.
    std::optional<int> status;
    auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    while (!(status = p.wait(0ms)) && p.stderrText().find(ready) == std::string::npos && !emulatorFailed() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    if (!status && !emulatorFailed()) {
        p.signal(SIGTERM);
        deadline = std::chrono::steady_clock::now() + scaled(10s);
        while (!(status = p.wait(0ms)) && !emulatorFailed() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
    }
    if (!status && emulatorFailed()) {
        p.signal(SIGKILL);
        status = p.wait();
    }
    const std::string err = p.stderrText();
    const std::string context = "under a limit of " + std::to_string(limit) + " bytes:\n" + err;
    EXPECT_TRUE(status) << "did not end " << context;
    if (!status) return outcome::failed;

    std::vector<std::string> lines = logLines(err);
    // The emulator's own failures: its word on itself, or its death by a
    // signal it does not report as the program's.
    bool emulatorDied = quorvaneEmulator() && *status > 128 && err.find("qemu: uncaught target signal") == std::string::npos;
    if (emulatorFailed() || emulatorDied) {
        seen.emulatorRanOut++;
        return outcome::emulatorRanOut;
    }
    // The dynamic loader says why, and so does a static glibc binary that
    // could not get its first thread's TLS block before main; a static
    // binary the kernel could not map (or an emulator that could not load
    // it) ends without a word. Only before the program has run under any
    // lower limit is that a load.
    bool loaderFailed = *status == 127 && (err.find("error while loading shared libraries") != std::string::npos ||
                                           err.find("Fatal glibc error: Cannot allocate TLS block") != std::string::npos);
    bool silent = err.empty() && (*status > 128 || *status == 127 || (quorvaneEmulator() && *status == 1));
    if (loaderFailed || (silent && (!seen.lowestRun || limit < *seen.lowestRun))) {
        seen.notLoaded++;
        return outcome::notLoaded;
    }
    seen.lowestRun = std::min(limit, seen.lowestRun.value_or(limit));
    if (*status == 0) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), "[" + mode + "] Shutting down..."), lines.end()) << context;
        return outcome::ran;
    }
    EXPECT_EQ(*status, 1) << context;
    EXPECT_FALSE(lines.empty()) << context;
    if (*status != 1 || lines.empty()) return outcome::failed;
    for (const std::string& line : lines) EXPECT_FALSE(startsWith(line, "!")) << "not time-stamped " << context;
    for (size_t i = 0; i + 1 < lines.size(); i++) EXPECT_NE(lines[i], "Out of memory") << "not the last line " << context;
    const std::string& last = lines.back();
    EXPECT_TRUE(last == "Out of memory" || startsWith(last, "Failed to ")) << context;
    seen.endedWithReason++;
    seen.outOfMemory += last == "Out of memory";
    return outcome::endedWithReason;
}

class OutOfMemory : public ::testing::TestWithParam<std::string> {};

TEST_P(OutOfMemory, EndsTheRelayWithATimeStampedLineAndStatusOne) {
    if (sanitized) GTEST_SKIP() << "a sanitizer's runtime needs more address space than these limits leave";
    if (underWine()) GTEST_SKIP() << "under wine: a memory limit on wine is not one on the relay";
    const std::string mode = GetParam();
    runCounts seen;
    // Under an emulator the memory the emulator itself takes varies from run
    // to run, so a scan may step from the emulator running out straight to a
    // relay that runs; the scan is then made again, a few times at most.
    const int scans = quorvaneEmulator() ? 4 : 1;
    unsigned long ranUnder = 0;
    for (int scan = 0; scan < scans && seen.outOfMemory == 0; scan++) {
        unsigned long firstRun = 0;
        for (unsigned long limit = lowestLimit; limit <= coarseCeiling && !firstRun; limit += coarseStep) {
            outcome o = runUnder(mode, limit, seen);
            if (o != outcome::notLoaded && o != outcome::emulatorRanOut) firstRun = limit;
            if (HasFailure()) return;
        }
        ASSERT_NE(firstRun, 0u) << "the program never ran, even under " << coarseCeiling << " bytes";
        ranUnder = 0;
        for (unsigned long limit = std::max(lowestLimit, firstRun - coarseStep) + limitStep;
             limit <= firstRun + fineSpan && !ranUnder; limit += limitStep) {
            if (runUnder(mode, limit, seen) == outcome::ran) ranUnder = limit;
            if (HasFailure()) return;
        }
    }
    std::printf("[ figures  ] %s: %zu runs: %zu not loaded, %zu where the emulator ran out, %zu where the relay "
                "ran out (%zu of them \"Out of memory\"); ran under %.2f MiB\n",
                mode.c_str(), seen.runs, seen.notLoaded, seen.emulatorRanOut, seen.endedWithReason, seen.outOfMemory,
                static_cast<double>(ranUnder) / (1 << 20));
    EXPECT_NE(ranUnder, 0u) << "the relay never ran, even under the highest limit";
    EXPECT_GT(seen.outOfMemory, 0u) << "no limit made an allocation fail";
}

INSTANTIATE_TEST_SUITE_P(Modes, OutOfMemory, ::testing::Values("client", "server"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace quorvane::testing
