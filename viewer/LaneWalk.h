#pragma once
// Which processes get which lane of the event diagram and the node/rank panel, given the vertical
// scroll position and the filter. The diagram, its hit test and the panel all use walkLanes.
#include <climits>
#include <cstdint>
#include <unordered_map>
#include <vector>

class TTrace;
class TViewFilter;

inline constexpr int LANE_HEIGHT = 20;
inline constexpr int NO_LANE = INT_MIN;

struct Lane {
    uint32_t process;  // index in the trace's current process order
    int bottom;        // y of the lane's bottom edge; the lane covers bottom - 20 .. bottom
};

struct LaneLayout {
    std::vector<Lane> lanes;  // lane 0 (at the bottom) first
    // Filled when asked for: lane number of every process index (negative when scrolled past,
    // possibly above the top), NO_LANE when the process does not take part.
    std::vector<int> laneOfProcess;
    // Filled with laneOfProcess: lane number by rank, the first process in list order with that
    // rank; NO_LANE when none takes part. Ranks from laneOfRank.size() on are in farRanks.
    std::vector<int> laneOfRank;
    std::unordered_map<uint32_t, int> farRanks;
    int laneFor(uint32_t rank) const {
        if (rank < laneOfRank.size()) return laneOfRank[rank];
        const auto it = farRanks.find(rank);
        return it == farRanks.end() ? NO_LANE : it->second;
    }
};
// Size of a table by rank that holds every rank of the trace directly, up to a bound in the
// process count; the ranks above it go to a map.
uint32_t rankTableSize(const TTrace& trace);

// Processes are visited from the last in the list to the first; those whose node and rank are
// shown take part; the first (processCount - pos) of them are scrolled past; the others get lanes
// upwards from the bottom edge until a lane's bottom would be 0 or less.
LaneLayout walkLanes(const TTrace& trace, const TViewFilter& filter, int pos, int height, bool withTables = false);

// Middle row of lane k in a widget `height` pixels high, kept within +-2^30 for far-off lanes.
inline int laneMiddle(int64_t lane, int height) {
    int64_t y = int64_t(height) - int64_t(LANE_HEIGHT) * lane - LANE_HEIGHT / 2;
    return int(y < -(int64_t(1) << 30) ? -(int64_t(1) << 30) : y > (int64_t(1) << 30) ? (int64_t(1) << 30) : y);
}
