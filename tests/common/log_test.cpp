// The logger: its time stamp, whole lines under concurrent logging, and
// printf-style formatting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/log.h"

namespace quorvane {
namespace {

// Sets TZ for the life of the object and restores it afterwards.
class timeZone {
public:
    explicit timeZone(const char* tz) {
        // The value is copied into a string before setenv runs, because the pointer from getenv
        // may not survive a change to the variable. An unset TZ leaves saved_ empty, which is
        // distinct from TZ set to an empty text.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", tz, 1);
        // The C library caches the zone, so it must read TZ again after each change, here and in
        // the destructor.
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
        // Made anew for each case, so the previous zone is back before the next one is set. POSIX
        // offsets count hours west of UTC, so XXX-2 lies two hours east: 03:04:05 becomes
        // 05:04:05.
        timeZone zone(c.tz);
        char buffer[32];
        EXPECT_EQ(formatTimestamp(c.unixSeconds, buffer), c.stamp) << c.tz << " " << c.unixSeconds;
    }
}

// Sends standard error to a temporary file while it lives.
class capturedStderr {
public:
    capturedStderr() {
        char name[] = "/tmp/quorvane-log-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        // Copied only now, since mkstemp writes the real name over the X's in place.
        path_ = name;
        // The duplicate must be taken before dup2 replaces descriptor 2, or there would be no way
        // back to the old standard error.
        saved_ = dup(STDERR_FILENO);
        dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~capturedStderr() {
        restore();
        unlink(path_.c_str());
    }
    capturedStderr(const capturedStderr&) = delete;
    capturedStderr& operator=(const capturedStderr&) = delete;

    // Ends the capture: standard error is restored before the file is read, so anything written
    // later is not in the file.
    std::string text() {
        restore();
        std::ifstream in(path_, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    void restore() {
        // Makes a second call harmless, as when the destructor runs after text().
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

TEST(Logger, ConcurrentLinesNeverInterleave) {
    // Lines longer than any stdio buffer, from many threads at once: each must
    // arrive whole, with its own stamp.
    constexpr int threads = 8;
    constexpr int linesEach = 200;
    const std::string filler(1500, '.');
    std::string text;
    {
        capturedStderr captured;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; t++) {
            // t is captured by value because the loop goes on changing it; filler can be a
            // reference because it outlives the joins.
            workers.emplace_back([t, &filler] {
                for (int n = 0; n < linesEach; n++) logf("thread=%d line=%d %s end", t, n, filler.c_str());
            });
        }
        for (std::thread& w : workers) w.join();
        text = captured.text();
    }

    const std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread=(\d+) line=(\d+) (\.+) end$)");
    std::map<std::pair<int, int>, int> seen;
    std::istringstream in(text);
    std::string line;
    int malformed = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        // The pattern accepts any number of dots, so the length check is what catches a filler cut
        // short or run together with another.
        if (!std::regex_match(line, m, shape) || m[3].length() != static_cast<long>(filler.size())) {
            malformed++;
            continue;
        }
        seen[{std::stoi(m[1]), std::stoi(m[2])}]++;
    }
    EXPECT_EQ(malformed, 0);
    // 8 * 200 = 1600 distinct pairs, each counted once below: no line lost and none doubled.
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * linesEach));
    for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key.first << "/" << key.second;
    // getline also accepts a last line without its line feed, so that is checked here.
    EXPECT_EQ(text.back(), '\n');
}

TEST(Logger, WritesRawTextWithoutAStamp) {
    capturedStderr captured;
    writeStderr("Usage:\n");
    writeStderr("");
    writeStderr("no line feed");
    EXPECT_EQ(captured.text(), "Usage:\nno line feed");
}

TEST(Logger, FatalLogsTheLineAndExitsWithOne) {
    // The call runs in a child process, so the exit does not end the tests. The pattern is matched
    // against the child's standard error, and the raw string's line break stands for the closing
    // line feed.
    EXPECT_EXIT(fatalf("Invalid mode %s", "\"x\""), ::testing::ExitedWithCode(1),
                R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Invalid mode "x"
$)");
}

TEST(Formatf, FormatsTextsOfAnyLength) {
    // Around the size of the first, fixed buffer and far beyond it.
    for (size_t n : {0u, 1u, 254u, 255u, 256u, 257u, 5000u}) {
        // The brackets add two characters, so 254 gives a text of 256, and a lost ending shows as
        // a missing '>'.
        std::string body(n, 'x');
        EXPECT_EQ(formatf("<%s>", body.c_str()), "<" + body + ">") << n;
    }
    EXPECT_EQ(formatf("%s", ""), "");
    EXPECT_EQ(formatf("ctLen=%d total=%zu", 0, size_t{14}), "ctLen=0 total=14");
}

}  // namespace
}  // namespace quorvane
