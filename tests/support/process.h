// Running the real quorvane binary in tests: arguments and environment in,
// exit status and standard error out, with signals and time limits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

// What the environment of the test run chooses, read once:
//   QUORVANE_TEST_BINARY      the binary under test (default: the build's own)
//   QUORVANE_TEST_EMULATOR    a qemu-user emulator to run it with, e.g.
//                             /usr/bin/qemu-aarch64-static, or wine
//                             (/usr/lib/wine/wine64) for a Windows exe
//                             (default: none)
//   QUORVANE_TEST_EMULATOR_CPU
//                             the CPU model that qemu-user emulates (its
//                             -cpu), e.g. cortex-a53 (default: qemu's own)
//   QUORVANE_TEST_TIME_SCALE  a factor of at least 1 for every waiting limit,
//                             for a binary that runs slower (default: 1)
// A value that makes no sense ends the test run at once.
const char* quorvaneBinary();
const char* quorvaneEmulator();  // null when the binary runs natively

// Whether the binary under test is a Windows exe run under wine. What wine
// cannot show, tests skip, saying why: the program name as given (wine hands
// the exe its own path), memory limits, the counters line on SIGUSR1 (Windows
// has no SIGUSR1; there a named event asks for it).
bool underWine();

// The binary's own name as it sees it (in its usage text): its path, which
// wine gives a Windows exe in Windows' form, Z:\work\...\quorvane.exe.
std::string programName();
inline constexpr const char* wineHasNoSIGUSR1 =
    "under wine: Windows has no SIGUSR1 (the named event that asks for the counters line instead is "
    "tested by tests/windows/counters_event_test.cpp)";

// A limit on how long to wait for something, times the time scale. Never for
// a judgement of speed: a slower binary only waits longer. The defaults
// below are generous for a loaded machine; only a failing test waits them out.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit);

// Resident memory of a process now, in KiB. Under an emulator the process is
// the emulator, and part of its memory is the emulator's own (its translated
// code, its heap, a host thread for every thread of the program): whatever
// lies outside the program's 4 GiB address space. Natively all of it is the
// program's.
struct residentMemory {
    size_t program = 0;
    size_t emulator = 0;
};
residentMemory residentKiB(pid_t pid);

// Stops a process with SIGSTOP and waits until every thread of it has
// stopped (the signal only asks), so that what is sent to it meanwhile waits
// in its sockets; false if that did not happen within the limit.
// resumeProcess sends SIGCONT.
bool stopProcess(pid_t pid, std::chrono::milliseconds limit = scaled(std::chrono::seconds(20)));
void resumeProcess(pid_t pid);

struct processOptions {
    std::vector<std::string> args;              // after the program name
    std::map<std::string, std::string> env;     // the whole environment; nothing is inherited
    std::optional<std::string> argv0;           // defaults to the binary path
    // Bytes of memory for the child: natively RLIMIT_AS. Under an emulator
    // RLIMIT_DATA of the emulator instead, which counts the program's
    // writable memory along with the emulator's own: qemu-user ignores the
    // program's own memory limits, and reserves the program's whole address
    // space up front, which RLIMIT_AS would count before the program ran.
    std::optional<unsigned long> memoryLimit = std::nullopt;
    // The child's getrandom(2) fails with EPERM, as a sandbox's system call
    // filter may have it (a seccomp filter set before the exec; Linux).
    bool refuseRandom = false;
};

// A child process whose standard error is collected as it arrives.
class process {
public:
    explicit process(const processOptions& opts);
    ~process();  // kills the child if it still runs
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    pid_t pid() const { return pid_; }
    // Under wine, SIGTERM is sent as SIGINT: Windows has no SIGTERM, and wine
    // turns SIGINT into the console's Ctrl-C event, the way Windows asks a
    // console program to stop (a SIGTERM would end wine at once).
    void signal(int sig);

    // Waits for exit; nullopt on timeout. The status is the exit code, or
    // 128 + the signal number if a signal ended the child.
    std::optional<int> wait(std::chrono::milliseconds timeout = scaled(std::chrono::seconds(20)));

    std::string stderrText();  // everything so far
    std::string stdoutText();

    // Waits until standard error holds a line containing needle.
    bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout = scaled(std::chrono::seconds(20)));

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
finished run(const processOptions& opts, std::chrono::milliseconds timeout = scaled(std::chrono::seconds(20)));

// The lines of standard error with their "YYYY/MM/DD HH:MM:SS " prefixes
// removed; lines that lack the prefix are kept as they are, marked with a
// leading "!" so that tests see which lines were not time-stamped.
std::vector<std::string> logLines(const std::string& text);

// True if text is a time stamp prefix followed by message.
bool isLogLine(const std::string& line, const std::string& message);

}  // namespace quorvane::testing
