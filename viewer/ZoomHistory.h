#pragma once
// The zoom and scroll positions visited, for Back and Forward (Alt+Left, Alt+Right). A change of
// zoom opens a new entry; scrolling at the same zoom updates the entry one is on, so stepping back
// returns to where one last was at that zoom.
#include <cstddef>
#include <cstdint>
#include <vector>

struct ViewState {
    double zoom = 0.0;
    int offset = 0, minimum = 0, maximum = 0;  // horizontal scroll bar: value and range
    int64_t fine = 0;                          // part of the left edge below a tick step
    int pos = 0;                               // vertical scroll bar
    bool operator==(const ViewState&) const = default;
};

class ZoomHistory {
public:
    // Only this state: what a newly opened trace shows.
    void reset(const ViewState& s);
    void clear();
    // The view is now s. With another zoom than the current entry's, s becomes a new entry after
    // it and the entries ahead are dropped; with `merge` (a burst of wheel steps), it replaces the
    // current entry instead. With the same zoom it updates the current entry.
    void note(const ViewState& s, bool merge = false);
    bool canBack() const { return at_ > 0; }
    bool canForward() const { return at_ + 1 < entries_.size(); }
    // Step and return the entry to show; null when there is none that way.
    const ViewState* back();
    const ViewState* forward();

    // The entry one is on; null when there is none.
    const ViewState* current() const { return entries_.empty() ? nullptr : &entries_[at_]; }
    size_t size() const { return entries_.size(); }
    size_t index() const { return at_; }

private:
    // Bounds the list; the oldest entries go first.
    static constexpr size_t LIMIT = 200;
    std::vector<ViewState> entries_;
    size_t at_ = 0;
};
