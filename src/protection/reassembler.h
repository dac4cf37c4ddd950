// Joining fragments back into whole datagrams.
//
// At most 64 incomplete messages are kept (`reassemblyWindow`), in creation
// order; incomplete messages older than 5 seconds (`reassemblyTimeout`) are
// forgotten lazily, when the next fragment of a fragmented message arrives.
// Single-fragment messages pass straight through without the lock.
//
// `order` may hold IDs that no longer have a group, and the same ID twice:
// a count mismatch deletes a group but leaves its entry. Every removal from
// `order` acts on the first occurrence of an ID and deletes whatever group
// that ID names at that moment. Peers see the consequences (which incomplete
// message is dropped when), so the rules are kept exactly.
//
// One rule is added. Message IDs are 16 bits and a busy peer reuses one
// within a second, well inside the 5-second expiry. A group that lost a
// fragment would then be completed by the same-index fragment of a later,
// unrelated message with the same ID, and a datagram that was never sent
// would be delivered. Every sender numbers the messages to one receiver one
// after another (the client with its one counter, the server each session's
// answers with a counter of the session's own), so when a new group starts,
// every group whose ID lies more than `staleIDDistance` from it, behind or
// ahead (counted the short way round the 16 bits), is deleted: no
// reordering brings fragments that late, and only an unrelated message could
// still complete it. Ahead is the case of a sender that numbers anew: a
// restarted server, or a session made anew, numbers its answers from 1
// again, and a group the receiver still holds from before (ID 3000, say)
// would otherwise lie "behind" every new ID and be completed by the new
// message 3000. What this cannot tell from reordering is an old group within
// the distance of the new IDs (an old ID of 1024 or less): in its 5 seconds,
// the new message of its ID would still complete it.
//
// Memory is bounded too: a message whose fragments add up to more than
// `maxReassembledSize` bytes (the most one UDP datagram carries, so nothing
// longer could be forwarded) cannot come from a sender of this format, so its
// group is deleted (its entry stays in `order`, as for a count mismatch).
//
// What a group holds follows the bytes it counts, not the datagrams that
// brought them (a key holder may pad a 1-byte fragment to 64 KiB, and the
// buffer openOneInto fills is as large as the datagram): a stored fragment's
// bytes are copied into the group's own buffer, which grows by doubling and
// so holds at most twice the bytes counted (or the up to `maxKeptStorage` a
// reused group brings), never more than `maxReassembledSize`. The fragment
// that completes a message is joined from the caller's buffer, not stored.
// With a table of one 12-byte slot per fragment a group holds at most
// 64 + 3 KiB, and a reassembler at most 64 of them plus `maxSpareGroups`
// emptied groups kept for reuse (at most 8 + 3 KiB each): about 4.3 MiB.
// The reuse is what lets ordinary traffic pass without allocating.
//
// Every client of a server holds the one key, so that bound, times 1024
// sessions, is no bound for a server. Its reassemblers therefore share one
// `reassemblyBudget`: what all their groups hold together (fragments, slot
// tables, records, kept groups) stays within `reassemblyBudgetBytes`. When a
// stored fragment takes the total past it, the reassembler that holds the
// most gives up its kept groups and then its oldest incomplete messages
// until the total fits again. A flood from any number of key holders thus
// pushes out the flood's own messages first: a quiet client holding one
// incomplete datagram holds far less than the budget's share of any of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/system/clock.h"
#include "protection/sealed.h"

namespace quorvane {

inline constexpr size_t reassemblyWindow = 64;
inline constexpr std::chrono::seconds reassemblyTimeout{5};
inline constexpr uint16_t staleIDDistance = 1024;
// The most a UDP datagram over IPv4 carries: 65535 - 20 (IP) - 8 (UDP).
// IPv6 carries 65527 (its length field leaves out its own header), but one
// limit holds for both, so that what is kept does not depend on the family.
inline constexpr size_t maxReassembledSize = 65507;
inline constexpr size_t maxSpareGroups = 4;
// An emptied group kept for reuse keeps its buffer up to this capacity,
// which growth by doubling reaches for up to 4 KiB stored: enough for
// datagrams of 4500 bytes in any order of fragments.
inline constexpr size_t maxKeptStorage = 8192;
// What all the reassemblers of one server may hold together. Ordinary traffic
// keeps a group of about 1 KiB per datagram in flight, so 1024 clients with
// several each stay far below it; a flood stays at it.
inline constexpr size_t reassemblyBudgetBytes = 32 * 1024 * 1024;

// Where one received fragment lies in its group's storage. A received
// fragment may be empty (a peer other than ours could send one), so a slot
// records receipt apart from its bytes: an empty fragment counts once, and a
// second copy is a duplicate.
struct fragSlot {
    uint32_t offset = 0;
    uint32_t length = 0;
    bool received = false;
};

struct fragGroup {
    uint8_t total = 0;     // fragment count, from the first fragment that arrived
    uint8_t received = 0;  // fragments stored so far
    // The stored fragments' bytes, in arrival order; its size is what the
    // group counts against maxReassembledSize.
    std::vector<uint8_t> storage;
    std::vector<fragSlot> slots;  // one per index
    monoTime added;
    size_t charged = 0;  // what this group holds, as counted against its reassembler and budget
};

// What a reassembler has done with fragmented messages since it was made.
// Each dropped message is counted once, by the rule that dropped it.
struct reassemblyCounts {
    uint64_t fragmentsBuffered = 0;  // fragments stored to wait for the rest of their message
    uint64_t messagesCompleted = 0;  // fragmented messages delivered whole
    uint64_t expired = 0;            // incomplete messages dropped: older than reassemblyTimeout
    uint64_t pushedOut = 0;          // incomplete messages dropped: the window of 64 was full
    uint64_t farBehind = 0;          // incomplete messages dropped: ID more than staleIDDistance from a new one
    uint64_t tooLarge = 0;           // incomplete messages dropped: longer than maxReassembledSize
    uint64_t mismatched = 0;         // incomplete messages dropped: a fragment disagreed on the fragment count
    uint64_t overBudget = 0;         // incomplete messages dropped: all reassemblers together held too much
    uint64_t sessionEnded = 0;       // incomplete messages dropped: their server session ended (dropIncomplete)
};
reassemblyCounts& operator+=(reassemblyCounts& a, const reassemblyCounts& b);

// What addChunk gives back: the whole datagram when complete, else nothing.
struct assembly {
    std::vector<uint8_t> data;
    bool complete = false;
};

class reassembler;

// One bound on what several reassemblers hold together (those of one
// server's sessions). Reassemblers join it when made and leave it when
// destroyed, from any thread.
//
// Locks nest only as the budget's mu_, then one reassembler's mu_: a
// reassembler counts what it holds with atomic adds under its own lock, and
// asks the budget to enforce the bound after releasing it.
class reassemblyBudget {
public:
    explicit reassemblyBudget(size_t limit = reassemblyBudgetBytes) : limit_(limit) {}
    reassemblyBudget(const reassemblyBudget&) = delete;
    reassemblyBudget& operator=(const reassemblyBudget&) = delete;

    size_t limit() const { return limit_; }
    size_t held() const { return held_.load(std::memory_order_relaxed); }

private:
    friend class reassembler;
    void join(reassembler* r);
    void leave(reassembler* r);
    void charge(size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
    void release(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
    // While over the limit, the biggest holder gives up memory. Called with
    // no reassembler's lock held.
    void enforce();

    const size_t limit_;
    std::atomic<size_t> held_{0};
    std::mutex mu_;
    std::vector<reassembler*> members_;  // guarded by mu_
};

class reassembler {
public:
    // With a budget, the reassembler counts what it holds against it.
    explicit reassembler(nowFunc now = monoNow, std::shared_ptr<reassemblyBudget> budget = nullptr);
    ~reassembler();
    reassembler(const reassembler&) = delete;
    reassembler& operator=(const reassembler&) = delete;

    // Takes the fragment (its bytes are copied into its group, the buffer
    // they came in is not kept) and returns the datagram it completes, if any.
    assembly addChunk(openedChunk oc);

    // The same, for a relay loop that keeps oc and whole from one datagram
    // to the next: both buffers stay the caller's (a single fragment swaps
    // them), so once they and the reassembler's groups have grown nothing is
    // allocated. Returns true when whole holds a complete datagram; oc.data
    // is left with a buffer of unspecified content.
    bool addChunkInto(openedChunk& oc, std::vector<uint8_t>& whole);

    // A snapshot, taken under the lock. Single fragments pass without the
    // lock and are not counted.
    reassemblyCounts counts();

    // Drops every incomplete message, each counted as sessionEnded: the
    // server session it belongs to ends (sweep, displacement, shutdown).
    void dropIncomplete();

    size_t pendingGroups();  // for tests and invariant checks
    std::vector<uint16_t> pendingOrder();
    // What its groups hold now (fragments, slot tables, records, kept groups).
    size_t heldBytes() const { return held_.load(std::memory_order_relaxed); }

private:
    friend class reassemblyBudget;
    using groupMap = std::unordered_map<uint16_t, fragGroup>;

    void evictExpiredLocked();
    void evictFarOffLocked(uint16_t newest);
    void removeFirstFromOrderLocked(uint16_t id);
    // A new group reuses a kept one when there is one; a group removed for
    // any reason is kept while fewer than maxSpareGroups are.
    groupMap::iterator startGroupLocked(uint16_t id, uint8_t total);
    void dropGroupLocked(groupMap::iterator g);
    bool addChunkLocked(openedChunk& oc, std::vector<uint8_t>& whole);
    // Counts a group's memory anew after it changed.
    void rechargeLocked(fragGroup& group);
    void chargeLocked(size_t n);
    void releaseLocked(size_t n);
    // Gives up kept groups, or else the oldest incomplete message, for the
    // budget; false when nothing is left to give.
    bool shedLocked();

    nowFunc now_;
    std::shared_ptr<reassemblyBudget> budget_;
    std::atomic<size_t> held_{0};  // written under mu_; read by the budget's scans
    std::mutex mu_;
    groupMap groups_;                               // guarded by mu_
    std::vector<uint16_t> order_;                   // guarded by mu_; oldest first
    std::vector<groupMap::node_type> spareGroups_;  // guarded by mu_; emptied groups, for reuse
    reassemblyCounts counts_;                       // guarded by mu_
};

std::unique_ptr<reassembler> newReassembler(nowFunc now = monoNow, std::shared_ptr<reassemblyBudget> budget = nullptr);

}  // namespace quorvane
