// Running the real quorvane binary in tests: arguments and environment in,
// exit status and standard error out, with signals and time limits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

// Path of the quorvane binary under test (set by the build).
const char* quorvaneBinary();

struct processOptions {
    std::vector<std::string> args;              // after the program name
    std::map<std::string, std::string> env;     // the whole environment; nothing is inherited
    std::optional<std::string> argv0;           // defaults to the binary path
    std::optional<unsigned long> addressSpaceLimit = std::nullopt;  // bytes: RLIMIT_AS of the child
};

// A child process whose standard error is collected as it arrives.
class process {
public:
    explicit process(const processOptions& opts);
    ~process();  // kills the child if it still runs
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig);

    // Waits for exit; nullopt on timeout. The status is the exit code, or
    // 128 + the signal number if a signal ended the child.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    std::string stderrText();  // everything so far
    std::string stdoutText();

    // Waits until standard error holds a line containing needle.
    bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::mutex mu_;
    std::string err_, out_;
    std::thread errReader_, outReader_;
};

// Runs to completion (or kills after timeout) and returns status and output.
struct finished {
    int status = -1;
    std::string err;
    std::string out;
};
finished run(const processOptions& opts, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The lines of standard error with their "YYYY/MM/DD HH:MM:SS " prefixes
// removed; lines that lack the prefix are kept as they are, marked with a
// leading "!" so that tests see which lines were not time-stamped.
std::vector<std::string> logLines(const std::string& text);

// True if text is a time stamp prefix followed by message.
bool isLogLine(const std::string& line, const std::string& message);

}  // namespace quorvane::testing
