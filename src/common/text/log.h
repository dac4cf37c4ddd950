// The process logger and the verbose switch.
//
// Every line goes to standard error as "YYYY/MM/DD HH:MM:SS message\n" in
// local time, written whole (one write(2) for any line a pipe takes in one
// piece, and never interleaved with another thread's line).
#pragma once

#include <string>
#include <string_view>

#include "common/text/format.h"

namespace quorvane {

// Per-datagram diagnostics. Set once at start-up before any relay thread
// exists and only read afterwards, so it needs no guard.
extern bool verbose;

// Writes one time-stamped line; the message is formatted like printf.
void logf(const char* format, ...) QUORVANE_PRINTF(1, 2);

// logf, then ends the process with status 1.
[[noreturn]] void fatalf(const char* format, ...) QUORVANE_PRINTF(1, 2);

// Logs "Out of memory" and ends the process with status 1, allocating
// nothing: the process's new handler (std::set_new_handler), so that memory
// running out anywhere, in any thread, ends with a line a supervisor's
// journal shows rather than with an abort. Only the first thread to get
// here writes; any other waits for the end.
[[noreturn]] void outOfMemory();

// Lines kept back and written together: one write(2) for all of them, each
// whole and none of another thread's between, so that a loop logging a line
// per datagram (a full server refusing a flood) pays one system call per
// pass rather than one per line. The owner writes it before any line it logs
// otherwise, so that its lines keep their order.
struct logBatch {
    std::string text;
    long stampSecond = -1;
    char stamp[32] = {};
    size_t stampSize = 0;

    // Adds one time-stamped line, formatted like printf.
    void addf(const char* format, ...) QUORVANE_PRINTF(2, 3);
    // Writes what is held, if anything, and empties the batch.
    void write();
};

// Writes text to standard error as it is, without a time stamp (usage text,
// option parser messages), whole, like a log line.
void writeStderr(std::string_view text);

// The time stamp prefix for a given Unix time, "YYYY/MM/DD HH:MM:SS ", in
// local time. Exposed for tests.
std::string_view formatTimestamp(long unixSeconds, char (&buffer)[32]);

}  // namespace quorvane
