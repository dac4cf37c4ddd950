// Text between the program, which works in UTF-8 as on Linux, and the
// system's wide (UTF-16) calls.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// Invalid input becomes U+FFFD, as the system's converters make it.
std::wstring wideFromUTF8(std::string_view text);
std::string utf8FromWide(std::wstring_view text);

}  // namespace quorvane
