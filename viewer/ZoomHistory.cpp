/*
 * Keeps visited views in a list whose cursor, at_, stays a valid index while entries exist.
 */
#include "ZoomHistory.h"

void ZoomHistory::reset(const ViewState& s) {
    entries_.assign(1, s);
    at_ = 0;
}

void ZoomHistory::clear() {
    entries_.clear();
    at_ = 0;
}

void ZoomHistory::note(const ViewState& s, bool merge) {
    if (entries_.empty()) {
        reset(s);
        return;
    }
    // On entry 0 a merge with another zoom still appends, so back() can return there.
    if (s.zoom == entries_[at_].zoom || (merge && at_ > 0)) {
        entries_[at_] = s;
        if (merge) entries_.resize(at_ + 1);
        return;
    }
    entries_.resize(at_ + 1);
    entries_.push_back(s);
    if (entries_.size() > LIMIT) entries_.erase(entries_.begin());
    // Computed after the erase: 201 entries shrink to 200, giving 199.
    at_ = entries_.size() - 1;
}

const ViewState* ZoomHistory::back() {
    if (!canBack()) return nullptr;
    return &entries_[--at_];
}

const ViewState* ZoomHistory::forward() {
    if (!canForward()) return nullptr;
    return &entries_[++at_];
}
