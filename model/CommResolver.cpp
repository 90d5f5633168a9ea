/*
 * Indexes the growing communicator list by id, or leaves a short list to direct scans.
 */
#include "CommResolver.h"

namespace vsk {

void CommResolver::sync() {
    // While indexed_ is 0 the lookups scan the list; the ninth communicator makes this loop index
    // everything from entry 0.
    if (indexed_ == 0 && comms_.size() <= kDirect) return;  // searched directly
    for (; indexed_ < comms_.size(); ++indexed_) {
        const auto i = static_cast<uint32_t>(indexed_);
        Entry& e = byId_[comms_[i].id];
        // A single step back in createdAt sends find to a linear scan for this id.
        if (!e.indices.empty() && comms_[e.indices.back()].createdAt > comms_[i].createdAt) e.sorted = false;
        e.indices.push_back(i);
    }
}

uint32_t CommResolver::firstWithId(uint32_t id) {
    if (indexed_ == 0) {
        for (size_t i = 0; i < comms_.size(); ++i)
            if (comms_[i].id == id) return static_cast<uint32_t>(i);
        return npos;
    }
    Entry* e = entryOf(id);
    return e ? e->indices.front() : npos;
}

}  // namespace vsk
