/*
 * Keeps the free receives as linked lists threaded through one node array, one list per key, with
 * heads and tails in an open-addressed table. A collective gets a second node under its kind. Both
 * nodes carry the same index into taken_, so a receive taken under one key is skipped under the
 * other.
 */
#include "ReceiveQueues.h"

namespace vsk {

void ReceiveQueues::clear() {
    for (uint32_t s : usedSlots_) slots_[s].head = slots_[s].tail = none;
    usedSlots_.clear();
    nodes_.clear();
    position_.clear();
    taken_.clear();
}

void ReceiveQueues::add(uint32_t sender, const TFunc& r, const TCallDetail& d, uint32_t pos) {
    const uint32_t c = static_cast<uint32_t>(position_.size());
    position_.push_back(pos);
    taken_.push_back(0);
    append({sender, d.comm, d.tag, 0}, c);
    if (r.flags & TF_COLL) append({sender, d.comm, static_cast<int32_t>(r.kind), 1}, c);
}

void ReceiveQueues::append(const Key& k, uint32_t receive) {
    // Keeps the table at most half full, so the probing in find() always reaches a free slot.
    if ((usedSlots_.size() + 1) * 2 > slots_.size()) grow();
    const uint32_t n = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back({receive, none});
    const size_t i = find(k);
    Slot& s = slots_[i];
    if (s.tail == none) {
        s.key = k;
        s.head = s.tail = n;
        usedSlots_.push_back(static_cast<uint32_t>(i));
    } else {
        nodes_[s.tail].next = n;
        // take() leaves head at none once it has used up the queue, while tail stays set.
        if (s.head == none) s.head = n;
        s.tail = n;
    }
}

void ReceiveQueues::grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    usedSlots_.clear();
    for (const Slot& s : old)
        if (s.tail != none) {
            const size_t i = find(s.key);
            slots_[i] = s;
            usedSlots_.push_back(static_cast<uint32_t>(i));
        }
}

}  // namespace vsk
