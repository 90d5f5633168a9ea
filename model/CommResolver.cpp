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

CommResolver::Entry* CommResolver::entryOf(uint32_t id) {
    for (const auto& [known, entry] : recent_)
        if (entry && known == id) return entry;
    auto it = byId_.find(id);
    if (it == byId_.end()) return nullptr;
    recent_[nextRecent_++ % recent_.size()] = {id, &it->second};
    return &it->second;
}

uint32_t CommResolver::find(uint32_t id, uint32_t position) {
    Entry* e = entryOf(id);
    if (!e) return npos;
    if (!e->sorted) {
        for (uint32_t i : e->indices)
            if (comms_[i].createdAt <= position && !gone(comms_[i], position)) return i;
        return npos;
    }
    if (position < e->position) e->cursor = 0;  // the walk went back: start over
    e->position = position;
    while (e->cursor < e->indices.size() && gone(comms_[e->indices[e->cursor]], position)) ++e->cursor;
    if (e->cursor == e->indices.size()) return npos;
    const uint32_t i = e->indices[e->cursor];
    return comms_[i].createdAt <= position ? i : npos;
}

uint32_t CommResolver::firstWithId(uint32_t id) {
    Entry* e = entryOf(id);
    return e ? e->indices.front() : npos;
}

}  // namespace vsk
