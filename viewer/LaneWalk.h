#pragma once
// Which processes get which lane of the event diagram and the node/rank panel, given the vertical
// scroll position and the filter. The diagram, its hit test and the panel all use walkLanes.
#include <climits>
#include <cstdint>
#include <unordered_map>
#include <vector>

class TTrace;
class TViewFilter;

inline constexpr int LANE_HEIGHT = 20;  // the default lane height
inline constexpr int MIN_LANE_HEIGHT = 1;
inline constexpr int MAX_LANE_HEIGHT = 40;
inline constexpr int NO_LANE = INT_MIN;

// Rows of a lane's drawing, as offsets from its bottom edge B (the lane covers B - height .. B - 1).
// From 4 pixels on: the middle row B - height / 2 carries a 3-pixel bar, marks span the middle half
// (at 20: bar B - 11 .. B - 9, marks B - 15 .. B - 5). Lower lanes are filled by their bars.
struct LaneShape {
    int height;
    int mid;                  // middle row: B - mid
    int barUp, barDown;       // bar rows: middle - barUp .. middle + barDown
    int markTop, markBottom;  // unfinished mark and cross rows: B - markTop .. B - markBottom
    int crossHalf;            // half width of the cross
    int crossPen;             // pen width of the cross
};
constexpr int clampLaneHeight(int h) {
    return h < MIN_LANE_HEIGHT ? MIN_LANE_HEIGHT : h > MAX_LANE_HEIGHT ? MAX_LANE_HEIGHT : h;
}
constexpr LaneShape laneShape(int h) {
    h = clampLaneHeight(h);
    if (h >= 4) return LaneShape{h, h / 2, 1, 1, 3 * h / 4, h / 4, h / 4, h >= 12 ? 3 : 1};
    const int mid = 1 + (h - 1) / 2;
    return LaneShape{h, mid, h - mid, mid - 1, h, 1, 1, 1};
}

struct Lane {
    uint32_t process;  // index in the trace's current process order
    int bottom;        // y of the lane's bottom edge; the lane covers bottom - lane height .. bottom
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
// upwards from the bottom edge, laneHeight pixels each, until a lane's bottom would be 0 or less.
LaneLayout walkLanes(const TTrace& trace, const TViewFilter& filter, int pos, int height, bool withTables = false,
                     int laneHeight = LANE_HEIGHT);

// Middle row of lane k in a widget `height` pixels high, kept within +-2^30 for far-off lanes.
inline int laneMiddle(int64_t lane, int height, int laneHeight = LANE_HEIGHT) {
    const LaneShape s = laneShape(laneHeight);
    int64_t y = int64_t(height) - int64_t(s.height) * lane - s.mid;
    return int(y < -(int64_t(1) << 30) ? -(int64_t(1) << 30) : y > (int64_t(1) << 30) ? (int64_t(1) << 30) : y);
}
