// The system's text for a Win32 or Winsock error code.
#pragma once

#include <winsock2.h>

#include <string>

#include "common/result.h"

namespace quorvane {

// The Winsock errors a relay meets in Linux's words ("Address already in
// use"); others in the system's, without the final period and line break;
// the number where the system has no text.
std::string windowsErrorText(unsigned long code);

// Switches off the reports of ICMP errors that Windows would otherwise make
// the next receive fail with (port unreachable, time exceeded), as a socket
// on Linux never does; the failed call and its reason if the system refuses.
error ignoreICMPErrors(SOCKET s);

// Whether a failed receive only reports an ICMP error for an earlier send:
// the socket has not failed, and the receive goes on (where the switch above
// did not take, or a system makes the report anyway). Windows reports port
// unreachable as a reset; a connected socket under wine passes on what Linux
// reports for it, unreachable or refused.
inline bool isICMPReport(int code) {
    return code == WSAECONNRESET || code == WSAENETRESET || code == WSAECONNREFUSED || code == WSAEHOSTUNREACH ||
           code == WSAENETUNREACH;
}

}  // namespace quorvane
