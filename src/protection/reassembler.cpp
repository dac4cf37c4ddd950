#include "protection/reassembler.h"

#include <algorithm>

namespace quorvane {

reassembler::reassembler(nowFunc now) : now_(std::move(now)) {
    groups_.reserve(reassemblyWindow + 1);
    order_.reserve(reassemblyWindow + 1);
}

std::unique_ptr<reassembler> newReassembler(nowFunc now) { return std::make_unique<reassembler>(std::move(now)); }

void reassembler::removeFirstFromOrderLocked(uint16_t id) {
    auto it = std::find(order_.begin(), order_.end(), id);
    if (it != order_.end()) order_.erase(it);
}

void reassembler::evictBehindLocked(uint16_t newest) {
    for (size_t i = 0; i < order_.size();) {
        uint16_t id = order_[i];
        uint16_t behind = static_cast<uint16_t>(newest - id);
        auto g = groups_.find(id);
        if (g != groups_.end() && behind > staleIDDistance && behind < 0x8000) {
            groups_.erase(g);
            // The first occurrence of the ID is the one removed; i is at most
            // that, so later IDs move up and i stays.
            removeFirstFromOrderLocked(id);
            continue;
        }
        i++;
    }
}

void reassembler::evictExpiredLocked() {
    monoTime now = now_();
    size_t walked = 0;
    for (; walked < order_.size(); walked++) {
        auto g = groups_.find(order_[walked]);
        if (g == groups_.end() || now - g->second.added < reassemblyTimeout) break;
        groups_.erase(g);
    }
    order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(walked));
}

assembly reassembler::addChunk(openedChunk oc) {
    assembly whole;
    whole.complete = addChunkInto(oc, whole.data);
    return whole;
}

bool reassembler::addChunkInto(openedChunk& oc, std::vector<uint8_t>& whole) {
    if (oc.totalFrags == 1) {
        whole.swap(oc.data);
        return true;
    }
    if (oc.totalFrags == 0 || oc.fragIdx >= oc.totalFrags) return false;  // openOne never yields these

    std::lock_guard<std::mutex> lock(mu_);
    evictExpiredLocked();

    auto g = groups_.find(oc.msgID);
    if (g == groups_.end()) {
        evictBehindLocked(oc.msgID);
        fragGroup fresh;
        fresh.total = oc.totalFrags;
        fresh.chunks.resize(oc.totalFrags);
        fresh.added = now_();
        g = groups_.emplace(oc.msgID, std::move(fresh)).first;
        order_.push_back(oc.msgID);
        if (order_.size() > reassemblyWindow) {
            uint16_t oldest = order_.front();
            order_.erase(order_.begin());
            groups_.erase(oldest);
            // An older entry of this very ID takes the new group with it.
            if (oldest == oc.msgID) return false;
        }
    }

    fragGroup& group = g->second;
    if (group.total != oc.totalFrags) {
        groups_.erase(g);  // its entry stays in order_
        return false;
    }
    auto& slot = group.chunks[oc.fragIdx];
    if (slot.has_value()) return false;  // duplicate: the first copy stays
    if (group.bytes + oc.data.size() > maxReassembledSize) {
        groups_.erase(g);  // no real datagram is this long; its entry stays in order_
        return false;
    }
    group.bytes += oc.data.size();
    // The fragment's buffer is kept as it is; the caller gets a spare one.
    slot = std::move(oc.data);
    oc.data.clear();
    if (!spare_.empty()) {
        oc.data.swap(spare_.back());
        spare_.pop_back();
    }
    group.received++;
    if (group.received < group.total) return false;

    size_t length = 0;
    for (const auto& c : group.chunks) length += c ? c->size() : 0;
    whole.clear();
    whole.reserve(length);
    for (auto& c : group.chunks) {
        if (!c) continue;
        whole.insert(whole.end(), c->begin(), c->end());
        if (spare_.size() < maxSpareBuffers) spare_.push_back(std::move(*c));
    }
    groups_.erase(g);
    removeFirstFromOrderLocked(oc.msgID);
    return true;
}

size_t reassembler::pendingGroups() {
    std::lock_guard<std::mutex> lock(mu_);
    return groups_.size();
}

std::vector<uint16_t> reassembler::pendingOrder() {
    std::lock_guard<std::mutex> lock(mu_);
    return order_;
}

}  // namespace quorvane
