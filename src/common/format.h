// printf-style formatting into a std::string (the compilers we build with do
// not all have <format>).
#pragma once

#include <cstdarg>
#include <string>

namespace quorvane {

std::string formatf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformatf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace quorvane
