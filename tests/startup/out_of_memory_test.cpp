// Running out of memory, black-box: the real binary under a limit on its
// address space, raised step by step from where the loader cannot even map
// the libraries to where the relay runs. Wherever memory runs out on the
// way, in whichever thread, the relay ends with status 1 and time-stamped
// lines only, the last one saying why (a supervisor restarts it and the
// journal shows the cause); it never aborts without a word.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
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

constexpr unsigned long lowestLimit = 4ul << 20;  // below what the libraries need
constexpr unsigned long limitStep = 256ul << 10;
constexpr int maxRuns = 400;  // 100 MiB: far above what a relay needs to run

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class OutOfMemory : public ::testing::TestWithParam<std::string> {};

TEST_P(OutOfMemory, EndsTheRelayWithATimeStampedLineAndStatusOne) {
    if (sanitized) GTEST_SKIP() << "a sanitizer's runtime needs more address space than these limits leave";
    const std::string mode = GetParam();
    const std::string ready = "[" + mode + "] Ready on ";
    size_t outOfMemory = 0;
    bool ran = false;
    for (int run = 0; run < maxRuns && !ran; run++) {
        processOptions opts;
        opts.args = {"-mode", mode, "-listen", "127.0.0.1:0", "-forward", "127.0.0.1:9"};
        opts.env = {{"QUORVANE_KEY", "out of memory test key"}};
        opts.addressSpaceLimit = lowestLimit + static_cast<unsigned long>(run) * limitStep;
        process p(opts);
        // Until it ends by itself or runs; a relay that runs is stopped.
        std::optional<int> status;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!(status = p.wait(0ms)) && p.stderrText().find(ready) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        if (!status) {
            p.signal(SIGTERM);
            status = p.wait(10s);
        }
        const std::string err = p.stderrText();
        const std::string limit = "under a limit of " + std::to_string(*opts.addressSpaceLimit) + " bytes:\n" + err;
        ASSERT_TRUE(status) << "did not end " << limit;
        if (*status == 127 && err.find("error while loading shared libraries") != std::string::npos) continue;
        std::vector<std::string> lines = logLines(err);
        if (*status == 0) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), "[" + mode + "] Shutting down..."), lines.end()) << limit;
            ran = true;
            continue;
        }
        ASSERT_EQ(*status, 1) << limit;
        ASSERT_FALSE(lines.empty()) << limit;
        for (const std::string& line : lines) EXPECT_FALSE(startsWith(line, "!")) << "not time-stamped " << limit;
        for (size_t i = 0; i + 1 < lines.size(); i++) EXPECT_NE(lines[i], "Out of memory") << "not the last line " << limit;
        const std::string& last = lines.back();
        EXPECT_TRUE(last == "Out of memory" || startsWith(last, "Failed to ")) << limit;
        outOfMemory += last == "Out of memory";
    }
    EXPECT_TRUE(ran) << "the relay never ran, even under the highest limit";
    EXPECT_GT(outOfMemory, 0u) << "no limit made an allocation fail";
}

INSTANTIATE_TEST_SUITE_P(Modes, OutOfMemory, ::testing::Values("client", "server"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace quorvane::testing
