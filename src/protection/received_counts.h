// What became of the sealed datagrams a relay received, in the words of the
// counters line that both relays write on SIGUSR1.
#pragma once

#include <cstdint>
#include <string>

#include "common/counters.h"
#include "protection/reassembler.h"
#include "protection/sealed.h"

namespace quorvane {

// "refused N (too short N, bad length N, authentication N, bad header N),
// replays N, fragments buffered N, messages completed N, incomplete dropped N
// (expired N, pushed out N, far behind N, too large N, mismatched N,
// over budget N)", and with sessions (the server's) ", session ended N"
// after "over budget N".
enum class reassemblyOwner { relay, sessions };
std::string receivedCountsText(const counter (&refused)[refusalKinds], uint64_t replays, const reassemblyCounts& r,
                               reassemblyOwner owner = reassemblyOwner::relay);

}  // namespace quorvane
