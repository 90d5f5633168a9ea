#pragma once
// A time window on the aligned time line (microseconds, node shifts applied) and the timing,
// message and calls-per-kind tables of a loaded trace restricted to it: calls count when they
// start inside the window, durations are clipped to it. The unbounded window gives the figures of
// the whole-trace passes.
#include <cstdint>
#include <limits>
#include <vector>

#include "Statistics.h"

class TTrace;

struct TTimeWindow {
    int64_t from = std::numeric_limits<int64_t>::min();
    int64_t to = std::numeric_limits<int64_t>::max();

    bool bounded() const {
        return from != std::numeric_limits<int64_t>::min() || to != std::numeric_limits<int64_t>::max();
    }
    bool contains(int64_t t) const { return from <= t && t <= to; }
    // Length of the part of [a, b] inside the window; 0 when they do not meet or b < a.
    int64_t overlap(int64_t a, int64_t b) const {
        const int64_t lo = a > from ? a : from, hi = b < to ? b : to;
        if (hi <= lo) return 0;
        const uint64_t d = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
        return d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(d);
    }
    // A duration as the timing table sums it: b - a (modulo 2^64) when both ends lie inside, the
    // overlap otherwise.
    int64_t clip(int64_t a, int64_t b) const;
};

// One row per rank 0 .. processCount - 1, from the first process with that rank: the duration
// (first start to last end) and the Init, Finalize, Send and Recv times, each clipped.
std::vector<TRankTimes> windowTimingRows(const TTrace& trace, const TTimeWindow& window);
// messageCounts of every pair of ranks for one section (0: all), of the calls that start inside.
std::vector<TMessageRow> windowCountRows(const TTrace& trace, uint32_t section, const TTimeWindow& window);
// messageSizes of every pair of ranks for one section (0: all), of the calls that start inside.
std::vector<TMessageRow> windowSizeRows(const TTrace& trace, uint32_t section, const TTimeWindow& window);
// functionCounts of every rank for one section, of the calls that start inside.
std::vector<TRankFunctions> windowFunctionRows(const TTrace& trace, uint32_t section, const TTimeWindow& window);
