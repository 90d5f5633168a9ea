#pragma once
// The communicator in force for a call: the first entry of a process's communicator list, in list
// order, with the call's id that was created at or before the call's position and is not freed
// before it. Answers a walk in ascending positions in amortised constant time; the list may grow
// during the walk (communicators are created as the records are read).
#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "TComm.h"

namespace vsk {

class CommResolver {
public:
    static constexpr uint32_t npos = 0xFFFFFFFFu;

    explicit CommResolver(const std::vector<TComm>& comms) : comms_(comms) { sync(); }

    // Takes in communicators appended to the list since the last call.
    void sync();
    // Index in the list of the communicator in force, or npos.
    uint32_t find(uint32_t id, uint32_t position);
    // The first communicator of the list with this id (the one a free applies to), or npos.
    uint32_t firstWithId(uint32_t id);

private:
    struct Entry {
        std::vector<uint32_t> indices;  // positions in the list, in list order
        size_t cursor = 0;              // every entry before it is freed before `position`
        uint32_t position = 0;
        bool sorted = true;  // createdAt ascending along `indices`
    };

    // Lists this short are searched directly, without an index (most processes know world, self
    // and a few more).
    static constexpr size_t kDirect = 8;

    bool gone(const TComm& c, uint32_t position) const { return c.freedAt != 0 && c.freedAt < position; }
    Entry* entryOf(uint32_t id);

    const std::vector<TComm>& comms_;
    std::unordered_map<uint32_t, Entry> byId_;
    size_t indexed_ = 0;
    // The ids looked up last (a walk alternates between a few communicators); references into
    // an unordered_map stay valid on insertion.
    std::array<std::pair<uint32_t, Entry*>, 4> recent_{};
    uint32_t nextRecent_ = 0;
};

inline CommResolver::Entry* CommResolver::entryOf(uint32_t id) {
    for (const auto& [known, entry] : recent_)
        if (entry && known == id) return entry;
    auto it = byId_.find(id);
    if (it == byId_.end()) return nullptr;
    recent_[nextRecent_++ % recent_.size()] = {id, &it->second};
    return &it->second;
}

inline uint32_t CommResolver::find(uint32_t id, uint32_t position) {
    if (indexed_ == 0) {
        for (size_t i = 0; i < comms_.size(); ++i) {
            const TComm& c = comms_[i];
            if (c.id == id && c.createdAt <= position && !gone(c, position)) return static_cast<uint32_t>(i);
        }
        return npos;
    }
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

}  // namespace vsk
