// WSARecvMsg, which Winsock gives out only through WSAIoctl: what a
// datagramBatch receives with on a socket that reports destinations.
#pragma once

#include <winsock2.h>
#include <mswsock.h>

namespace quorvane {

// Asked once, of the first socket that reports destinations; null where
// the provider has none.
LPFN_WSARECVMSG receiveMessageFunction(SOCKET s);

}  // namespace quorvane
