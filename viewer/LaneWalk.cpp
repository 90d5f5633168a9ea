/*
 * Assigns lanes to the processes that pass the filter, from the bottom edge upwards, and on
 * request builds lookup tables from process index and rank to lane. Without tables the walk stops
 * at the first lane above the top edge; with them it visits every process.
 */
#include "LaneWalk.h"

#include <algorithm>

#include "TTrace.h"
#include "TViewFilter.h"

LaneLayout walkLanes(const TTrace& trace, const TViewFilter& filter, int pos, int height, bool withTables,
                     int laneHeight) {
    LaneLayout out;
    const int64_t h = clampLaneHeight(laneHeight);
    const int64_t n = trace.processCount();
    // Processes that take part but are scrolled past; a position above the count scrolls nothing.
    const int64_t scrolled = std::max<int64_t>(0, n - pos);
    if (withTables) {
        out.laneOfProcess.assign(n, NO_LANE);
        out.laneOfRank.assign(rankTableSize(trace), NO_LANE);
    }
    int64_t taking = 0;  // processes taking part seen so far
    for (int64_t i = n - 1; i >= 0; --i) {
        const TProcess& p = *trace.processes[i];
        if (!filter.nodeShown(p.nodeIndex) || !filter.rankShown(p.rank)) continue;
        // With 10 processes and pos 8, two are scrolled past: they get lanes -2 and -1 and the
        // third gets lane 0.
        int64_t lane = taking++ - scrolled;
        if (withTables) {
            // The lower limit keeps a far-off lane distinct from NO_LANE, which is INT_MIN.
            out.laneOfProcess[i] = static_cast<int>(lane < -(int64_t(1) << 30) ? -(int64_t(1) << 30) : lane);
        } else if (lane >= 0 && int64_t(height) - h * lane <= 0) {
            break;
        }
        if (lane < 0) continue;
        int64_t bottom = int64_t(height) - h * lane;
        if (bottom > 0) out.lanes.push_back({static_cast<uint32_t>(i), static_cast<int>(bottom)});
    }
    if (withTables) {
        // The first process in list order with a rank decides that rank's lane.
        for (int64_t i = n - 1; i >= 0; --i) {
            // Indexes run downwards, so the lowest index with a rank writes last and its value
            // stays.
            const uint32_t r = trace.processes[i]->rank;
            if (r < out.laneOfRank.size())
                out.laneOfRank[r] = out.laneOfProcess[i];
            else
                out.farRanks[r] = out.laneOfProcess[i];
        }
    }
    return out;
}

uint32_t rankTableSize(const TTrace& trace) {
    const uint64_t n = trace.processCount();
    uint64_t top = n;
    for (const auto& p : trace.processes) top = std::max<uint64_t>(top, uint64_t(p->rank) + 1);
    // The bound keeps one huge rank from inflating the table: 10 processes with rank 1000000 get
    // 4136 entries, and that rank goes to farRanks.
    return static_cast<uint32_t>(std::min<uint64_t>(top, 4 * n + 4096));
}
