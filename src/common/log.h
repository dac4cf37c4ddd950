// The process logger and the verbose switch.
//
// Every line goes to standard error as "YYYY/MM/DD HH:MM:SS message\n" in
// local time, written with one write(2) so that lines from concurrent threads
// never interleave.
#pragma once

#include <string_view>

namespace quorvane {

// Per-datagram diagnostics. Set once at start-up before any relay thread
// exists and only read afterwards, so it needs no guard.
extern bool verbose;

// Writes one time-stamped line; the message is formatted like printf.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// logf, then ends the process with status 1.
[[noreturn]] void fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes text to standard error as it is, without a time stamp (usage text,
// option parser messages). One write(2) per call.
void writeStderr(std::string_view text);

// The time stamp prefix for a given Unix time, "YYYY/MM/DD HH:MM:SS ", in
// local time. Exposed for tests.
std::string_view formatTimestamp(long unixSeconds, char (&buffer)[32]);

}  // namespace quorvane
