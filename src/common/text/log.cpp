#include "common/text/log.h"

#include "common/text/format.h"
#include "common/system/system.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace quorvane {

bool verbose = false;

std::string_view formatTimestamp(long unixSeconds, char (&buffer)[32]) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm local = localTimeOf(t);
    size_t n = strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
    return {buffer, n};
}

namespace {

// Held for every write to standard error. A pipe takes at most 4096 bytes in
// one piece; a longer line goes in several writes, and without the lock
// another thread's line could land between them. The line a process ends
// with keeps it until the process ends, so that no other thread's line follows the one
// that says why.
std::mutex stderrMutex;

QUORVANE_PRINTF(1, 0) std::string logLine(const char* format, va_list args) {
    char stamp[32];
    std::string line(formatTimestamp(static_cast<long>(time(nullptr)), stamp));
    line += vformatf(format, args);
    line.push_back('\n');
    return line;
}

// The line a process ends with: the lock stays taken, so that no other
// thread's line follows it, and other threads may still be running, so no
// destructors run under them.
[[noreturn]] void writeLastLineAndExit(std::string_view line) {
    stderrMutex.lock();
    writeStandardError(line);
    exitNow(1);
}

}  // namespace

void writeStderr(std::string_view text) {
    std::lock_guard<std::mutex> lock(stderrMutex);
    writeStandardError(text);
}

void logf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = logLine(format, args);
    va_end(args);
    writeStderr(line);
}

void logBatch::addf(const char* format, ...) {
    long now = static_cast<long>(time(nullptr));
    // The local time of a stamp costs more than the line; lines come many
    // to the second.
    if (now != stampSecond) {
        stampSize = formatTimestamp(now, stamp).size();
        stampSecond = now;
    }
    text.append(stamp, stampSize);
    va_list args;
    va_start(args, format);
    text += vformatf(format, args);
    va_end(args);
    text.push_back('\n');
}

void logBatch::write() {
    if (text.empty()) return;
    writeStderr(text);
    text.clear();
}

void outOfMemory() {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        waitForever();
    }
    // The stamp needs memory only where localtime_r loads the time zone,
    // before the first line, and takes it from malloc, which fails without
    // coming back here.
    static constexpr char message[] = "Out of memory\n";
    char line[32 + sizeof message];
    char stamp[32];
    std::string_view prefix = formatTimestamp(static_cast<long>(time(nullptr)), stamp);
    std::memcpy(line, prefix.data(), prefix.size());
    std::memcpy(line + prefix.size(), message, sizeof message - 1);
    writeLastLineAndExit({line, prefix.size() + sizeof message - 1});
}

void fatalf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = logLine(format, args);
    va_end(args);
    writeLastLineAndExit(line);
}

}  // namespace quorvane
