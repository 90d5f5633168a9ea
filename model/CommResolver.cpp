#include "CommResolver.h"

namespace vsk {

void CommResolver::sync() {
    for (; indexed_ < comms_.size(); ++indexed_) {
        const auto i = static_cast<uint32_t>(indexed_);
        Entry& e = byId_[comms_[i].id];
        if (!e.indices.empty() && comms_[e.indices.back()].createdAt > comms_[i].createdAt) e.sorted = false;
        e.indices.push_back(i);
    }
}

uint32_t CommResolver::firstWithId(uint32_t id) {
    Entry* e = entryOf(id);
    return e ? e->indices.front() : npos;
}

}  // namespace vsk
