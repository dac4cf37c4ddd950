#include "startup/key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/quote.h"

namespace quorvane {

std::string_view trimSpace(std::string_view text) {
    while (!text.empty()) {
        decodedRune r = decodeRune(text);
        if (r.size == 0 || !isSpaceRune(r.rune)) break;
        text.remove_prefix(r.size);
    }
    while (!text.empty()) {
        decodedRune r = decodeLastRune(text);
        if (r.size == 0 || !isSpaceRune(r.rune)) break;
        text.remove_suffix(r.size);
    }
    return text;
}

namespace {

result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error::failure(strerror(errno));
    std::string content;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            return error::failure(strerror(code));
        }
        if (n == 0) break;
        content.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace

result<std::string> loadKey(const std::string& keyFile, const std::string& keyEnv) {
    if (!keyFile.empty()) {
        result<std::string> content = readWholeFile(keyFile);
        if (!content.ok()) return content.err;
        return std::string(trimSpace(content.value));
    }
    // A name with "=" in it names no variable (getenv would match a prefix).
    bool nameless = keyEnv.empty() || keyEnv.find('=') != std::string::npos;
    const char* value = nameless ? nullptr : std::getenv(keyEnv.c_str());
    return std::string(value ? value : "");
}

}  // namespace quorvane
