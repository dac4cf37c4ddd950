// The reassembler driven by arbitrary sequences of fragments and clock steps,
// compared after every call with a reference model of its rules (those of
// the header: window, expiry, count mismatch, duplicates, groups far from
// a new ID, the size bound): which message completes when, with which bytes,
// and which IDs stay pending in which order. Directly checked besides: never
// more than 64 entries in the order after an operation, every pending group
// of the model has its ID in the order, and only complete sets of fragments
// are delivered, joined in index order. Fragments go in through addChunk or,
// as the relays do, through addChunkInto with buffers kept from call to call.
//
// Input: a sequence of operations, each a leading byte and its arguments.
//   op % 4 == 0: advance the clock by (next byte) * 100 ms
//   otherwise:   a fragment from four bytes a, b, c, d: msgID a % 80 (IDs
//                collide and the 64-entry window overflows), or with
//                op % 4 == 2 a full 16-bit ID from a and a fifth byte; count
//                1 + b % 4 (1 + b when op % 4 == 3); index c % count; payload
//                of d % 8 bytes, or 120 KiB when d is 0xff (two of them
//                outgrow the size bound). op & 4 picks
//                addChunkInto.
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "fuzz_key.h"
#include "protection/reassembler.h"

using namespace quorvane;
using namespace quorvane::fuzzing;

namespace {

// The rules of the reassembler, written plainly.
struct model {
    struct group {
        uint8_t total = 0;
        unsigned received = 0;
        size_t bytes = 0;
        std::vector<std::optional<std::vector<uint8_t>>> chunks;
        monoTime added;
    };
    std::map<uint16_t, group> groups;
    std::deque<uint16_t> order;

    void removeFirst(uint16_t id) {
        auto it = std::find(order.begin(), order.end(), id);
        if (it != order.end()) order.erase(it);
    }

    // A new ID makes groups more than staleIDDistance from it, behind or
    // ahead (in 16-bit arithmetic, the shorter way round), unreachable.
    void evictFarOff(uint16_t newest) {
        for (size_t i = 0; i < order.size();) {
            uint16_t id = order[i];
            auto behind = static_cast<uint16_t>(newest - id), ahead = static_cast<uint16_t>(id - newest);
            if (groups.count(id) && behind > staleIDDistance && ahead > staleIDDistance) {
                groups.erase(id);
                removeFirst(id);
                continue;
            }
            i++;
        }
    }

    void evict(monoTime now) {
        while (!order.empty()) {
            auto g = groups.find(order.front());
            if (g == groups.end() || now - g->second.added < reassemblyTimeout) break;
            groups.erase(g);
            order.pop_front();
        }
    }

    assembly add(const openedChunk& oc, monoTime now) {
        if (oc.totalFrags == 1) return {oc.data, true};
        evict(now);
        auto g = groups.find(oc.msgID);
        if (g == groups.end()) {
            evictFarOff(oc.msgID);
            group fresh;
            fresh.total = oc.totalFrags;
            fresh.chunks.resize(oc.totalFrags);
            fresh.added = now;
            g = groups.emplace(oc.msgID, std::move(fresh)).first;
            order.push_back(oc.msgID);
            if (order.size() > reassemblyWindow) {
                uint16_t oldest = order.front();
                order.pop_front();
                groups.erase(oldest);
                if (oldest == oc.msgID) return {};
            }
        }
        if (g->second.total != oc.totalFrags) {
            groups.erase(g);
            return {};
        }
        auto& slot = g->second.chunks[oc.fragIdx];
        if (slot) return {};
        if (g->second.bytes + oc.data.size() > maxReassembledSize) {
            groups.erase(g);
            return {};
        }
        g->second.bytes += oc.data.size();
        slot = oc.data;
        if (++g->second.received < g->second.total) return {};
        assembly whole;
        for (const auto& c : g->second.chunks) whole.data.insert(whole.data.end(), c->begin(), c->end());
        whole.complete = true;
        groups.erase(g);
        removeFirst(oc.msgID);
        return whole;
    }
};

struct reader {
    const uint8_t* p;
    size_t left;
    bool next(uint8_t& b) {
        if (left == 0) return false;
        b = *p++;
        left--;
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    monoTime clock = monoTime{} + std::chrono::hours(1);
    std::unique_ptr<reassembler> r = newReassembler([&clock] { return clock; });
    model m;
    // Every fragment given, by (msgID, count, index), for the delivery check.
    std::set<std::tuple<uint16_t, unsigned, unsigned>> given;
    uint32_t serial = 0;
    // What a relay loop keeps from one datagram to the next.
    openedChunk kept;
    std::vector<uint8_t> whole;

    reader in{data, size};
    uint8_t op = 0;
    while (in.next(op)) {
        uint8_t a = 0, b = 0, c = 0, d = 0;
        if (op % 4 == 0) {
            if (!in.next(a)) break;
            clock += std::chrono::milliseconds(100) * a;
            continue;
        }
        if (!in.next(a) || !in.next(b) || !in.next(c) || !in.next(d)) break;
        openedChunk oc;
        oc.msgID = static_cast<uint16_t>(a % 80);
        if (op % 4 == 2) {
            uint8_t e = 0;
            if (!in.next(e)) break;
            oc.msgID = static_cast<uint16_t>(a << 8 | e);
        }
        unsigned total = op % 4 == 3 ? 1u + b : 1u + b % 4;
        if (total > 255) total = 255;
        oc.totalFrags = static_cast<uint8_t>(total);
        oc.fragIdx = static_cast<uint8_t>(c % total);
        serial++;
        size_t length = d < 0xFF ? d % 8u : 120 * 1024;
        oc.data.assign(length, static_cast<uint8_t>(serial >> 24));
        for (size_t i = 0; i < length && i < 3; i++) oc.data[i] = static_cast<uint8_t>(serial >> (8 * i));
        given.insert({oc.msgID, total, oc.fragIdx});

        std::vector<uint16_t> orderBefore = r->pendingOrder();
        assembly want = m.add(oc, clock);
        assembly got;
        if (op & 4) {
            kept.msgID = oc.msgID;
            kept.fragIdx = oc.fragIdx;
            kept.totalFrags = oc.totalFrags;
            kept.data.assign(oc.data.begin(), oc.data.end());
            got.complete = r->addChunkInto(kept, whole);
            if (got.complete) got.data = whole;
        } else {
            got = r->addChunk(oc);
        }

        require(got.complete == want.complete, "completion differs from the rules");
        require(got.data == want.data, "delivered bytes differ from the rules");
        if (!got.complete) require(got.data.empty(), "incomplete result carries bytes");
        if (total == 1) {
            require(got.data == oc.data, "single fragment not passed through unchanged");
            require(r->pendingOrder() == orderBefore, "single fragment touched the pending state");
        } else if (got.complete) {
            // The model fixes which copies were joined; independently of it,
            // every index of the message must have been given.
            for (unsigned i = 0; i < total; i++) {
                require(given.count({oc.msgID, total, i}) == 1, "delivered a message with a fragment never given");
            }
        }

        std::vector<uint16_t> order = r->pendingOrder();
        require(order.size() <= reassemblyWindow, "more than 64 entries in the order");
        require(std::equal(order.begin(), order.end(), m.order.begin(), m.order.end()), "order differs from the rules");
        require(r->pendingGroups() == m.groups.size(), "pending group count differs from the rules");
        for (const auto& [id, g] : m.groups) {
            require(std::find(order.begin(), order.end(), id) != order.end(), "a pending group has no entry in the order");
        }
    }
    return 0;
}
