#pragma once
// What a cut keeps: a window on the trace's aligned time line and a set of ranks.
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

struct CutOptions {
    int64_t from = std::numeric_limits<int64_t>::min();  // microseconds, aligned time line
    int64_t to = std::numeric_limits<int64_t>::max();
    bool window = false;  // --from or --to given
    bool byRanks = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranks;  // inclusive ranges, sorted and merged

    bool keepsRank(uint32_t rank) const {
        if (!byRanks) return true;
        for (const auto& [lo, hi] : ranks)
            if (rank >= lo && rank <= hi) return true;
        return false;
    }
    // A call from start to end (aligned) overlaps the window, its ends included.
    bool overlaps(int64_t start, int64_t end) const { return start <= to && end >= from; }
    bool covers(int64_t t) const { return t >= from && t <= to; }
};
