// The socket headers of POSIX systems, and the arguments of Linux's batched
// datagram calls (recvmmsg, sendmmsg) that a datagramBatch and a sendQueue
// keep from call to call. CMake puts this directory on the include path of a
// POSIX build; windows/system_types.h is the same for Windows.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <vector>

namespace quorvane {

// Per receive buffer: its iovec, room for two control messages, one with an
// int (the coalesced segment size) and one with the local address the
// datagram was sent to (in6_pktinfo, the larger of the two families'), and
// its message header.
struct receiveCalls {
    struct alignas(cmsghdr) control {
        uint8_t bytes[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo))];
    };
    std::vector<iovec> iov;
    std::vector<control> controls;
    std::vector<mmsghdr> messages;
    // How many headers the last call filled: the kernel rewrites the name
    // and control lengths of those alone, so only those are set back.
    size_t filled = 0;
};

// Per queued datagram its iovec; per send a message header and room for two
// control messages: one with a uint16_t (the segment size), one with the
// source address (in6_pktinfo, the larger of the two families').
struct sendCalls {
    struct alignas(cmsghdr) control {
        uint8_t bytes[CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))];
    };
    std::vector<iovec> iov;
    std::vector<mmsghdr> messages;
    std::vector<control> controls;
};

}  // namespace quorvane
