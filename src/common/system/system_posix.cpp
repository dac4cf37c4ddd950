/*
 * Implements the system calls behind system.h for POSIX builds. Failures are returned as values:
 * errno becomes text in errorText, which readFileBytes reports bare and systemError puts after the
 * call's name. The read, write and random loops share one pattern: retry on EINTR, and carry on
 * after a partial transfer. The functions keep no state of their own between calls.
 */
#include "common/system/system.h"
#include "error_text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvane {

namespace {

// glibc's words; musl's differ for the first six.
struct errorWords {
    int code;
    const char* text;
};
constexpr errorWords socketErrors[] = {
    {EADDRINUSE, "Address already in use"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {EHOSTUNREACH, "No route to host"},
    {EMSGSIZE, "Message too long"},
    {ENETUNREACH, "Network is unreachable"},
    {ENOTSOCK, "Socket operation on non-socket"},
    {EACCES, "Permission denied"},
    {EAFNOSUPPORT, "Address family not supported by protocol"},
    {ECONNREFUSED, "Connection refused"},
    {ECONNRESET, "Connection reset by peer"},
    {EINVAL, "Invalid argument"},
    {ENETDOWN, "Network is down"},
    {ENOBUFS, "No buffer space available"},
};

}  // namespace

const char* errorText(int code) {
    for (const errorWords& e : socketErrors) {
        if (e.code == code) return e.text;
    }
    // Codes outside the table, such as EAGAIN, end here; a later strerror call may overwrite this
    // text, so copy it rather than keep the pointer.
    return strerror(code);
}

error systemError(const char* call, int code) { return error::failure(std::string(call) + ": " + errorText(code)); }

void writeStandardError(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A pipe may take only part: of 10 bytes with n = 4, the last 6 go round again.
        text.remove_prefix(static_cast<size_t>(n));
    }
}

struct tm localTimeOf(time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    return local;
}

result<std::string> readFileBytes(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error::failure(errorText(errno));
    std::string content;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close may itself set errno.
            int code = errno;
            ::close(fd);
            return error::failure(errorText(code));
        }
        // Zero is end of file, so an empty file gives an empty string and no error.
        if (n == 0) break;
        content.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

std::string environmentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
}

error systemRandom(std::span<uint8_t> out) {
    size_t filled = 0;
    while (filled < out.size()) {
        // A signal can cut a large request short, so each call asks only for what is still
        // unfilled.
        ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError("getrandom", errno);
        }
        filled += static_cast<size_t>(n);
    }
    return {};
}

uint8_t* allocatePages(size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap signals failure with MAP_FAILED, which is not null; a size of 0 fails too.
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void freePages(uint8_t* pages, size_t size) { munmap(pages, size); }

void raiseOpenFileLimit(size_t wanted) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= wanted) return;
    // Only the soft limit moves, capped by the hard one: wanted 65536 under a hard limit of 4096
    // gives 4096.
    lim.rlim_cur = std::min(static_cast<rlim_t>(wanted), lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
}

void startNetworking() {}

int runProgram(int argc, char** argv, int (*main)(int, char**)) { return main(argc, argv); }

void exitNow(int status) { _exit(status); }

void waitForever() {
    // pause returns after a signal handler has run, hence the loop.
    for (;;) pause();
}

}  // namespace quorvane
