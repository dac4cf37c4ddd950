// The socket headers of Windows (Winsock 2), and what a datagramBatch and a
// sendQueue keep between calls there: Windows takes one datagram per call,
// so only the data of each queued datagram. CMake puts this directory on the
// include path of a Windows build; posix/system_types.h is the same for
// POSIX systems.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

// getaddrinfo's answer for a name without an address of the family asked
// for: Windows has no such code, and answers EAI_NODATA or EAI_NONAME.
#ifndef EAI_ADDRFAMILY
#define EAI_ADDRFAMILY EAI_NODATA
#endif

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvane {

struct receiveCalls {};

struct sendCalls {
    std::vector<std::span<const uint8_t>> data;  // per queued datagram
};

}  // namespace quorvane
