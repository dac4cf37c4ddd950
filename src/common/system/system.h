// What the rest of the program needs of the operating system beyond sockets
// and threads: writing standard error, local time, reading a file, random
// bytes, pages of memory, starting and ending the process. system_posix.cpp and
// system_windows.cpp implement it; CMake picks one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane {

// A failed system call's error, "call: text", the one form every layer
// reports them in: code is errno on Linux, a Win32 or Winsock code on
// Windows, and the text is in glibc's words for the errors a relay meets
// whichever system and C library the binary has ("Address already in use").
error systemError(const char* call, int code);

// Writes all of text to standard error, as bytes, whatever signals
// interrupt; gives up silently if standard error fails.
void writeStandardError(std::string_view text);

// The broken-down local time of t.
struct tm localTimeOf(time_t t);

// The whole file, as bytes; the path is UTF-8 (on Windows opened by its
// UTF-16 form, whatever the code page). The error is the system's text for the cause,
// as strerror gives it ("No such file or directory").
result<std::string> readFileBytes(const std::string& path);

// The value of the environment variable name, as bytes: on Windows the
// UTF-8 form of its UTF-16 value, as Linux holds it. Empty when unset.
std::string environmentValue(const std::string& name);

// Fills out from the system's random number generator.
error systemRandom(std::span<uint8_t> out);

// size bytes of zero-filled pages, or null without memory; freePages gives
// them back.
uint8_t* allocatePages(size_t size);
void freePages(uint8_t* pages, size_t size);

// Raises the process's limit of open sockets and files towards wanted,
// where the system has such a limit.
void raiseOpenFileLimit(size_t wanted);

// Readies the system's socket library before the first name lookup or
// socket; a no-op where nothing needs it. Safe to call from any thread, any
// number of times.
void startNetworking();

// Runs main(argc, argv) as the system runs a program: on Windows, under the
// service manager when the manager started the process (service_windows.cpp),
// and otherwise, on every system, just so. Returns main's status.
int runProgram(int argc, char** argv, int (*main)(int, char**));

// Ends the process at once with status, running no destructors and no
// exit handlers, while other threads may still run.
[[noreturn]] void exitNow(int status);

// Blocks the calling thread for good.
[[noreturn]] void waitForever();

}  // namespace quorvane
