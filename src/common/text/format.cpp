/*
 * Formats into a stack buffer first and formats again, into a string of the exact size, only when
 * the text is longer.
 */
#include "common/text/format.h"

#include <cstdio>

namespace quorvane {

std::string vformatf(const char* format, va_list args) {
    char small[256];
    // The first pass uses up its va_list, and the second needs args untouched.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    // 255 characters fit beside the terminator; 256 do not.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

std::string formatf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vformatf(format, args);
    va_end(args);
    return out;
}

}  // namespace quorvane
