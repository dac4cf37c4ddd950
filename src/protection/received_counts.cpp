#include "protection/received_counts.h"

#include <cinttypes>

#include "common/text/format.h"

namespace quorvane {

std::string receivedCountsText(const counter (&refused)[refusalKinds], uint64_t replays, const reassemblyCounts& r,
                               reassemblyOwner owner) {
    auto reason = [&](refusal why) { return valueOf(refused[static_cast<size_t>(why)]); };
    uint64_t total = 0;
    for (const counter& k : refused) total += valueOf(k);
    uint64_t incomplete =
        r.expired + r.pushedOut + r.farBehind + r.tooLarge + r.mismatched + r.overBudget + r.sessionEnded;
    std::string sessionEnded =
        owner == reassemblyOwner::sessions ? formatf(", session ended %" PRIu64, r.sessionEnded) : std::string();
    return formatf("refused %" PRIu64 " (too short %" PRIu64 ", bad length %" PRIu64 ", authentication %" PRIu64
                   ", bad header %" PRIu64 "), replays %" PRIu64 ", fragments buffered %" PRIu64
                   ", messages completed %" PRIu64 ", incomplete dropped %" PRIu64 " (expired %" PRIu64
                   ", pushed out %" PRIu64 ", far behind %" PRIu64 ", too large %" PRIu64 ", mismatched %" PRIu64
                   ", over budget %" PRIu64 "%s)",
                   total, reason(refusal::tooShort), reason(refusal::badLength), reason(refusal::authentication),
                   reason(refusal::badHeader), replays, r.fragmentsBuffered, r.messagesCompleted, incomplete,
                   r.expired, r.pushedOut, r.farBehind, r.tooLarge, r.mismatched, r.overBudget, sessionEnded.c_str());
}

}  // namespace quorvane
