// The system's text for a Win32 or Winsock error code.
#pragma once

#include <string>

#include "common/result.h"

namespace quorvane {

// The Winsock errors a relay meets in Linux's words ("Address already in
// use"); others in the system's, without the final period and line break;
// the number where the system has no text.
std::string windowsErrorText(unsigned long code);

// "call: text" for a failed Winsock call and its WSAGetLastError code.
inline error socketError(const char* call, int code) {
    return error::failure(std::string(call) + ": " + windowsErrorText(static_cast<unsigned long>(code)));
}

}  // namespace quorvane
