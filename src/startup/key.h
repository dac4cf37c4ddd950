// Obtaining the pre-shared key: from a file, with surrounding white space
// removed, or else from an environment variable, exactly as it is.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane {

// If keyFile is not empty, its whole content trimmed (the environment is not
// consulted); otherwise the value of the variable named keyEnv, untrimmed,
// and empty if it is unset. The error is the system's text for a file that
// cannot be read.
result<std::string> loadKey(const std::string& keyFile, const std::string& keyEnv);

// Removes leading and trailing white space: ASCII tab, line feed, vertical
// tab, form feed, carriage return and space, and the Unicode spaces where the
// ends are valid UTF-8. Stops at each end at the first byte that is none of
// these, invalid UTF-8 included. A byte-order mark is not white space.
std::string_view trimSpace(std::string_view text);

}  // namespace quorvane
