// printf-style formatting into a std::string (the compilers we build with do
// not all have <format>).
#pragma once

#include <cstdarg>
#include <string>

// printf's format checks. mingw's printf family is the C99 one (libstdc++
// asks for it), which GCC there calls gnu_printf; its "printf" would be the
// older Microsoft one, without %zu.
#ifdef __MINGW32__
#define QUORVANE_PRINTF(string, first) __attribute__((format(gnu_printf, string, first)))
#else
#define QUORVANE_PRINTF(string, first) __attribute__((format(printf, string, first)))
#endif

namespace quorvane {

std::string formatf(const char* format, ...) QUORVANE_PRINTF(1, 2);
std::string vformatf(const char* format, va_list args) QUORVANE_PRINTF(1, 0);

}  // namespace quorvane
