// The text of an errno value for a log line, the same whichever C library
// the binary is built with: glibc's words for the socket errors that musl
// (the MIPS router binaries) words otherwise ("Address in use"), and strerror's
// text for every other code. windows/ maps Winsock's codes to the same words.
#pragma once

#include <cerrno>

namespace quorvane {

const char* errorText(int code);

// Whether a failed receive or send on a connected socket only reports an
// ICMP error for an earlier send (Linux reports the hard ones: unreachable,
// prohibited, a parameter problem): the socket has not failed. On an
// unconnected socket the system never reports them.
inline bool isICMPReport(int code) {
    return code == ECONNREFUSED || code == EHOSTUNREACH || code == ENETUNREACH || code == EHOSTDOWN ||
           code == ENONET || code == ENOPROTOOPT || code == EPROTO || code == EACCES;
}

}  // namespace quorvane
