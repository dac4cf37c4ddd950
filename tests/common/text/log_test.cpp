// The logger: its time stamp, whole lines under concurrent logging, and
// printf-style formatting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text/format.h"
#include "common/text/log.h"

namespace quorvane {
namespace {

// Sets TZ for the life of the object and restores it afterwards.
class timeZone {
public:
    explicit timeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~timeZone() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    timeZone(const timeZone&) = delete;
    timeZone& operator=(const timeZone&) = delete;

private:
    std::optional<std::string> saved_;
};

TEST(Logger, StampsLinesWithTheLocalDateAndTime) {
    const struct {
        const char* tz;
        long unixSeconds;
        std::string stamp;
    } cases[] = {
        {"UTC", 1700000000, "2023/11/14 22:13:20 "},
        {"UTC", 946782245, "2000/01/02 03:04:05 "},  // every field padded
        {"UTC", 0, "1970/01/01 00:00:00 "},
        {"UTC", 4102444799, "2099/12/31 23:59:59 "},
        // Local time, not UTC: five hours west moves the date back.
        {"XXX+5", 946782245, "2000/01/01 22:04:05 "},
        {"XXX-2", 946782245, "2000/01/02 05:04:05 "},
    };
    for (const auto& c : cases) {
        timeZone zone(c.tz);
        char buffer[32];
        EXPECT_EQ(formatTimestamp(c.unixSeconds, buffer), c.stamp) << c.tz << " " << c.unixSeconds;
    }
}

// Sends standard error into a pipe while it lives, as when the relay runs
// under a service manager; a thread drains the pipe.
class capturedStderr {
public:
    capturedStderr() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        saved_ = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            char chunk[4096];
            for (;;) {
                ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                text_.append(chunk, static_cast<size_t>(n));
            }
            ::close(fd);
        });
    }
    ~capturedStderr() { restore(); }
    capturedStderr(const capturedStderr&) = delete;
    capturedStderr& operator=(const capturedStderr&) = delete;

    // Everything written until now; ends the capture.
    std::string text() {
        restore();
        return text_;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);  // closes the pipe's last write end
        ::close(saved_);
        saved_ = -1;
        reader_.join();
    }
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

TEST(Logger, ConcurrentLinesNeverInterleave) {
    // Many threads at once, with lines both shorter and longer than a pipe
    // takes in one piece (4096 bytes): each must arrive whole, with its stamp.
    for (size_t fillerSize : {size_t{100}, size_t{20000}}) {
        SCOPED_TRACE(fillerSize);
        constexpr int threads = 6;
        constexpr int linesEach = 40;
        const std::string filler(fillerSize, '.');
        std::string text;
        {
            capturedStderr captured;
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; t++) {
                workers.emplace_back([t, &filler] {
                    for (int n = 0; n < linesEach; n++) logf("thread=%d line=%d %s end", t, n, filler.c_str());
                });
            }
            for (std::thread& w : workers) w.join();
            text = captured.text();
        }

        // std::regex recurses per character, so only the stamp goes through it.
        const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} $)");
        std::map<std::pair<int, int>, int> seen;
        std::istringstream in(text);
        std::string line;
        int malformed = 0;
        while (std::getline(in, line)) {
            int t = -1, n = -1, used = 0;
            bool whole = line.size() > 20 && std::regex_match(line.substr(0, 20), stamp) &&
                         sscanf(line.c_str() + 20, "thread=%d line=%d %n", &t, &n, &used) == 2 &&
                         line.substr(20 + static_cast<size_t>(used)) == filler + " end";
            if (!whole) {
                malformed++;
                continue;
            }
            seen[{t, n}]++;
        }
        EXPECT_EQ(malformed, 0);
        EXPECT_EQ(seen.size(), static_cast<size_t>(threads * linesEach));
        for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key.first << "/" << key.second;
        EXPECT_TRUE(!text.empty() && text.back() == '\n');
    }
}

TEST(Logger, BatchWritesItsLinesTogetherInOrder) {
    // The batch holds its lines until written, then writes them together:
    // another thread's lines land before or after them, never between.
    constexpr int batches = 20, linesEach = 30;
    std::string text;
    {
        capturedStderr captured;
        std::thread other([] {
            for (int n = 0; n < batches * linesEach; n++) logf("other line=%d", n);
        });
        logBatch batch;
        for (int b = 0; b < batches; b++) {
            for (int n = 0; n < linesEach; n++) batch.addf("[server] Max clients reached (%d), rejecting %d", b, n);
            batch.write();
            batch.write();  // empty: writes nothing
        }
        other.join();
        text = captured.text();
    }
    const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} $)");
    std::istringstream in(text);
    std::string line;
    int b = 0, n = 0, others = 0;
    bool inBatch = false;
    while (std::getline(in, line)) {
        ASSERT_GT(line.size(), 20u);
        ASSERT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line;
        std::string body = line.substr(20);
        if (body.rfind("other ", 0) == 0) {
            EXPECT_FALSE(inBatch) << "another line inside batch " << b;
            EXPECT_EQ(body, "other line=" + std::to_string(others));
            others++;
            continue;
        }
        EXPECT_EQ(body, "[server] Max clients reached (" + std::to_string(b) + "), rejecting " + std::to_string(n));
        inBatch = ++n < linesEach;
        if (!inBatch) {
            n = 0;
            b++;
        }
    }
    EXPECT_EQ(b, batches);
    EXPECT_EQ(others, batches * linesEach);
}

TEST(Logger, WritesRawTextWithoutAStamp) {
    capturedStderr captured;
    writeStderr("Usage:\n");
    writeStderr("");
    writeStderr("no line feed");
    EXPECT_EQ(captured.text(), "Usage:\nno line feed");
}

TEST(Logger, FatalLogsTheLineAndExitsWithOne) {
    // Re-executes the test binary for the child: other threads (a sanitizer's,
    // say) make a plain fork unsafe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fatalf("Invalid mode %s", "\"x\""), ::testing::ExitedWithCode(1),
                R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Invalid mode "x"
$)");
}

// The new handler of the relays: one line and status 1, even when several
// threads run out of memory at once.
TEST(Logger, OutOfMemoryLogsOneLineAndExitsWithOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* oneLine = R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Out of memory
$)";
    EXPECT_EXIT(outOfMemory(), ::testing::ExitedWithCode(1), oneLine);
    EXPECT_EXIT(
        {
            std::thread other(outOfMemory);
            outOfMemory();
        },
        ::testing::ExitedWithCode(1), oneLine);
}

TEST(Formatf, FormatsTextsOfAnyLength) {
    // Around the size of the first, fixed buffer and far beyond it.
    for (size_t n : {0u, 1u, 254u, 255u, 256u, 257u, 5000u}) {
        std::string body(n, 'x');
        EXPECT_EQ(formatf("<%s>", body.c_str()), "<" + body + ">") << n;
    }
    EXPECT_EQ(formatf("%s", ""), "");
    EXPECT_EQ(formatf("ctLen=%d total=%zu", 0, size_t{14}), "ctLen=0 total=14");
}

}  // namespace
}  // namespace quorvane
