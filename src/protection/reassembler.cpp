#include "protection/reassembler.h"

#include <algorithm>
#include <span>

namespace quorvane {

namespace {

// Copies a fragment's bytes to the end of its group's storage. Growth
// doubles, so a message of many small fragments is not copied over and over,
// and stops at maxReassembledSize, which the caller has checked the total
// against.
void storeFragment(fragGroup& group, fragSlot& slot, std::span<const uint8_t> data) {
    std::vector<uint8_t>& storage = group.storage;
    size_t need = storage.size() + data.size();
    if (need > storage.capacity()) storage.reserve(std::min(maxReassembledSize, std::max(need, 2 * storage.capacity())));
    slot.offset = static_cast<uint32_t>(storage.size());
    slot.length = static_cast<uint32_t>(data.size());
    slot.received = true;
    storage.insert(storage.end(), data.begin(), data.end());
}

// What a group holds: its record in a map node (with the node's link and the
// allocator's header), its slot table and its fragments' buffer.
constexpr size_t groupRecordBytes = sizeof(fragGroup) + 32;

size_t groupCost(const fragGroup& group) {
    return groupRecordBytes + group.slots.capacity() * sizeof(fragSlot) + group.storage.capacity();
}

// Whether a group's ID lies more than staleIDDistance from a new ID, counted
// the short way round the 16-bit circle: behind it (a message that lost a
// fragment long ago) or ahead of it (the new ID is a sender's numbering begun
// anew, and the group is from before).
bool farFrom(uint16_t id, uint16_t newest) {
    uint16_t behind = static_cast<uint16_t>(newest - id), ahead = static_cast<uint16_t>(id - newest);
    return std::min(behind, ahead) > staleIDDistance;
}

}  // namespace

void reassemblyBudget::join(reassembler* r) {
    std::lock_guard<std::mutex> lock(mu_);
    members_.push_back(r);
}

void reassemblyBudget::leave(reassembler* r) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(members_.begin(), members_.end(), r);
    if (it != members_.end()) {
        *it = members_.back();
        members_.pop_back();
    }
    release(r->heldBytes());
}

void reassemblyBudget::enforce() {
    std::lock_guard<std::mutex> lock(mu_);
    while (held() > limit_) {
        reassembler* biggest = nullptr;
        for (reassembler* r : members_) {
            if (!biggest || r->heldBytes() > biggest->heldBytes()) biggest = r;
        }
        if (!biggest || biggest->heldBytes() == 0) return;
        std::lock_guard<std::mutex> giving(biggest->mu_);
        if (!biggest->shedLocked()) return;
    }
}

reassemblyCounts& operator+=(reassemblyCounts& a, const reassemblyCounts& b) {
    a.fragmentsBuffered += b.fragmentsBuffered;
    a.messagesCompleted += b.messagesCompleted;
    a.expired += b.expired;
    a.pushedOut += b.pushedOut;
    a.farBehind += b.farBehind;
    a.tooLarge += b.tooLarge;
    a.mismatched += b.mismatched;
    a.overBudget += b.overBudget;
    a.sessionEnded += b.sessionEnded;
    return a;
}

reassembler::reassembler(nowFunc now, std::shared_ptr<reassemblyBudget> budget)
    : now_(std::move(now)), budget_(std::move(budget)) {
    groups_.reserve(reassemblyWindow + 1);
    order_.reserve(reassemblyWindow + 1);
    spareGroups_.reserve(maxSpareGroups);
    if (budget_) budget_->join(this);
}

// Leaves the budget before anything of it is destroyed: a scan that has
// found it holds the budget's lock, and so keeps it alive until done.
reassembler::~reassembler() {
    if (budget_) budget_->leave(this);
}

std::unique_ptr<reassembler> newReassembler(nowFunc now, std::shared_ptr<reassemblyBudget> budget) {
    return std::make_unique<reassembler>(std::move(now), std::move(budget));
}

void reassembler::rechargeLocked(fragGroup& group) {
    size_t cost = groupCost(group);
    if (cost > group.charged) chargeLocked(cost - group.charged);
    if (cost < group.charged) releaseLocked(group.charged - cost);
    group.charged = cost;
}

void reassembler::chargeLocked(size_t n) {
    held_.store(held_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    if (budget_) budget_->charge(n);
}

void reassembler::releaseLocked(size_t n) {
    held_.store(held_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
    if (budget_) budget_->release(n);
}

bool reassembler::shedLocked() {
    if (!spareGroups_.empty()) {
        for (groupMap::node_type& node : spareGroups_) releaseLocked(node.mapped().charged);
        spareGroups_.clear();
        return true;
    }
    // The oldest entry with a group is that ID's first occurrence: an earlier
    // one would name the same group.
    for (uint16_t id : order_) {
        auto g = groups_.find(id);
        if (g == groups_.end()) continue;
        releaseLocked(g->second.charged);
        groups_.erase(g);
        removeFirstFromOrderLocked(id);
        counts_.overBudget++;
        return true;
    }
    return false;
}

void reassembler::removeFirstFromOrderLocked(uint16_t id) {
    auto it = std::find(order_.begin(), order_.end(), id);
    if (it != order_.end()) order_.erase(it);
}

reassembler::groupMap::iterator reassembler::startGroupLocked(uint16_t id, uint8_t total) {
    groupMap::iterator g;
    if (spareGroups_.empty()) {
        g = groups_.try_emplace(id).first;
    } else {
        groupMap::node_type node = std::move(spareGroups_.back());
        spareGroups_.pop_back();
        node.key() = id;
        g = groups_.insert(std::move(node)).position;
    }
    fragGroup& group = g->second;
    group.total = total;
    group.received = 0;
    group.storage.clear();
    group.slots.assign(total, fragSlot{});
    group.added = now_();
    rechargeLocked(group);
    return g;
}

void reassembler::dropGroupLocked(groupMap::iterator g) {
    if (spareGroups_.size() == maxSpareGroups) {
        releaseLocked(g->second.charged);
        groups_.erase(g);
        return;
    }
    groupMap::node_type node = groups_.extract(g);
    std::vector<uint8_t>& storage = node.mapped().storage;
    if (storage.capacity() > maxKeptStorage) {
        storage = std::vector<uint8_t>();
        rechargeLocked(node.mapped());
    }
    spareGroups_.push_back(std::move(node));
}

void reassembler::evictFarOffLocked(uint16_t newest) {
    for (size_t i = 0; i < order_.size();) {
        uint16_t id = order_[i];
        auto g = groups_.find(id);
        if (g != groups_.end() && farFrom(id, newest)) {
            dropGroupLocked(g);
            counts_.farBehind++;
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
        dropGroupLocked(g);
        counts_.expired++;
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

    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        complete = addChunkLocked(oc, whole);
    }
    // Over budget, the biggest holder gives up memory; that may be this very
    // reassembler, even the group just stored to. Outside this reassembler's
    // lock: the budget takes its own, then that of the one that gives way.
    if (budget_ && budget_->held() > budget_->limit()) budget_->enforce();
    return complete;
}

bool reassembler::addChunkLocked(openedChunk& oc, std::vector<uint8_t>& whole) {
    evictExpiredLocked();

    auto g = groups_.find(oc.msgID);
    if (g == groups_.end()) {
        evictFarOffLocked(oc.msgID);
        g = startGroupLocked(oc.msgID, oc.totalFrags);
        order_.push_back(oc.msgID);
        if (order_.size() > reassemblyWindow) {
            uint16_t oldest = order_.front();
            order_.erase(order_.begin());
            auto pushed = groups_.find(oldest);
            if (pushed != groups_.end()) {
                dropGroupLocked(pushed);
                counts_.pushedOut++;
            }
            // An older entry of this very ID takes the new group with it.
            if (oldest == oc.msgID) return false;
        }
    }

    fragGroup& group = g->second;
    if (group.total != oc.totalFrags) {
        dropGroupLocked(g);  // its entry stays in order_
        counts_.mismatched++;
        return false;
    }
    fragSlot& slot = group.slots[oc.fragIdx];
    if (slot.received) return false;  // duplicate: the first copy stays
    if (group.storage.size() + oc.data.size() > maxReassembledSize) {
        dropGroupLocked(g);  // no real datagram is this long; its entry stays in order_
        counts_.tooLarge++;
        return false;
    }
    if (group.received + 1 < group.total) {
        storeFragment(group, slot, oc.data);
        group.received++;
        counts_.fragmentsBuffered++;
        rechargeLocked(group);
        return false;
    }

    // The last fragment is joined from the caller's buffer, never stored.
    whole.clear();
    whole.reserve(group.storage.size() + oc.data.size());
    for (size_t i = 0; i < group.total; i++) {
        if (i == oc.fragIdx) {
            whole.insert(whole.end(), oc.data.begin(), oc.data.end());
            continue;
        }
        auto from = group.storage.begin() + static_cast<std::ptrdiff_t>(group.slots[i].offset);
        whole.insert(whole.end(), from, from + static_cast<std::ptrdiff_t>(group.slots[i].length));
    }
    dropGroupLocked(g);
    removeFirstFromOrderLocked(oc.msgID);
    counts_.messagesCompleted++;
    return true;
}

reassemblyCounts reassembler::counts() {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
}

void reassembler::dropIncomplete() {
    std::lock_guard<std::mutex> lock(mu_);
    counts_.sessionEnded += groups_.size();
    for (auto& [id, group] : groups_) releaseLocked(group.charged);
    groups_.clear();
    order_.clear();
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
