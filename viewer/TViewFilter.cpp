/*
 * Holds which nodes, ranks and event kinds are shown, as one int flag per entry. Flags go in and
 * out as plain arrays through copyIn and copyOut, and the shown-queries translate a node, rank or
 * kind into a flag position. Ranks are positions themselves unless ranks_ is filled, in which case
 * they are looked up there. Event positions follow the default palette's order.
 */
#include "TViewFilter.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "TPalette.h"
#include "TTrace.h"

namespace {
constexpr uint32_t KIND_FLAG_UNFINISHED = 0x800;

// Const and built on first use, so event positions stay the same throughout the run.
const TPalette& defaultPalette() {
    static const TPalette p;
    return p;
}

void copyIn(std::vector<int>& flags, uint32_t count, const int* in) {
    if (!in) return;
    // Extra input is ignored, and a shorter array leaves the remaining flags as they were.
    count = std::min<uint32_t>(count, static_cast<uint32_t>(flags.size()));
    std::copy(in, in + count, flags.begin());
}

bool copyOut(const std::vector<int>& flags, uint32_t& count, int* out) {
    // Set even when out is null, so a caller can ask for the size first and then pass a large
    // enough buffer.
    count = static_cast<uint32_t>(flags.size());
    if (out) std::copy(flags.begin(), flags.end(), out);
    return true;
}
}  // namespace

TViewFilter::TViewFilter(uint32_t nodeCount, uint32_t processCount)
    : nodeFlags_(nodeCount, 1), rankFlags_(processCount, 1), eventFlags_(eventCount(), 1) {}

TViewFilter::TViewFilter(uint32_t nodeCount, std::vector<uint32_t> ranks)
    : nodeFlags_(nodeCount, 1), rankFlags_(ranks.size(), 1), ranks_(std::move(ranks)), eventFlags_(eventCount(), 1) {
    std::sort(ranks_.begin(), ranks_.end());
    ranks_.erase(std::unique(ranks_.begin(), ranks_.end()), ranks_.end());
    // Sized again after duplicates are gone: ranks 5, 2, 5 become 2, 5 with two flags.
    rankFlags_.assign(ranks_.size(), 1);
}

std::vector<uint32_t> TViewFilter::rankEntries(const TTrace& trace) {
    const uint32_t n = trace.processCount();
    std::vector<uint32_t> ranks;
    ranks.reserve(n);
    bool dense = true;
    for (const auto& p : trace.processes) {
        ranks.push_back(p->rank);
        // One rank at or above n makes the numbering sparse: 4, 0, 9 are returned as 0, 4, 9.
        dense = dense && p->rank < n;
    }
    if (dense) {
        for (uint32_t i = 0; i < n; ++i) ranks[i] = i;
        return ranks;
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    return ranks;
}

bool TViewFilter::getNodeFlags(uint32_t& count, int* out) const { return copyOut(nodeFlags_, count, out); }
bool TViewFilter::getRankFlags(uint32_t& count, int* out) const { return copyOut(rankFlags_, count, out); }
void TViewFilter::setNodeFlags(uint32_t count, const int* in) { copyIn(nodeFlags_, count, in); }
void TViewFilter::setRankFlags(uint32_t count, const int* in) { copyIn(rankFlags_, count, in); }

int TViewFilter::nodeShown(int64_t nodeIndex) const {
    return nodeIndex >= 0 && static_cast<uint64_t>(nodeIndex) < nodeFlags_.size() ? nodeFlags_[nodeIndex] : 0;
}

int TViewFilter::rankShown(int64_t rank) const {
    if (!ranks_.empty()) {
        // Checked before the cast, which would turn 4294967298 into rank 2.
        if (rank < 0 || rank > static_cast<int64_t>(UINT32_MAX)) return 0;
        const auto it = std::lower_bound(ranks_.begin(), ranks_.end(), static_cast<uint32_t>(rank));
        return it != ranks_.end() && *it == rank ? rankFlags_[static_cast<size_t>(it - ranks_.begin())] : 0;
    }
    return rank >= 0 && static_cast<uint64_t>(rank) < rankFlags_.size() ? rankFlags_[rank] : 0;
}

// The extra last flag stands for all kinds outside the palette.
uint32_t TViewFilter::eventCount() { return defaultPalette().pairCount() + 1; }

// Kind 0x809 loses its flag bit and counts as 9. Unlisted kinds get pairCount, the last flag, so
// kindShown stays in range.
uint32_t TViewFilter::eventIndex(uint32_t kind) { return defaultPalette().indexOf(kind & ~KIND_FLAG_UNFINISHED); }

bool TViewFilter::getEventFlags(uint32_t& count, int* out) const { return copyOut(eventFlags_, count, out); }
void TViewFilter::setEventFlags(uint32_t count, const int* in) { copyIn(eventFlags_, count, in); }

bool TViewFilter::kindShown(uint32_t kind) const { return eventFlags_[eventIndex(kind)] != 0; }

bool TViewFilter::allKindsShown() const {
    return std::all_of(eventFlags_.begin(), eventFlags_.end(), [](int f) { return f != 0; });
}
