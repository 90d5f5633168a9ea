#pragma once
// Load imbalance of a loaded trace on the aligned time line: per rank the time outside and
// inside MPI calls, for the whole run and for each section, and how they spread across ranks.
//
// A rank's run is its first call's start to its last call's end; a section's stretch runs from
// its marker to the process's next marker, or to the end of the run. The time inside calls counts
// every record but the section markers (overlapping records once) in the section of the marker
// before it; the time outside (compute time) is the run, or the section's stretches, less that.
// Everything is clipped to the window; a rank takes part in a section when a stretch of it meets
// the window.
#include <cstdint>
#include <vector>

#include "TimeMath.h"
#include "TimeWindow.h"

class TTrace;

struct TRankLoad {
    uint32_t rank = 0;
    int64_t run = 0;  // the run, or the section's stretches, inside the window
    int64_t mpi = 0;  // inside calls
    int64_t compute() const { return vsk::wrapSub(run, mpi); }
};

// How a figure spreads across the ranks of a section.
struct TLoadSpread {
    int64_t min = 0, max = 0;
    double mean = 0;
    double imbalance = 0;  // (max - mean) / max as a fraction; 0 when max is not above 0
    double variation = 0;  // standard deviation (of the population) / mean; 0 when the mean is 0
};

struct TSectionLoad {
    uint32_t section = 0;          // 0: the whole run
    std::vector<TRankLoad> ranks;  // ascending rank: the ranks that take part
    TLoadSpread compute, mpi;
    std::vector<TRankLoad> slowest;  // most compute time first; ties by rank
    std::vector<TRankLoad> fastest;  // least compute time first; ties by rank
};

struct TImbalanceRequest {
    TTimeWindow window;
    size_t extremes = 5;   // ranks in slowest and fastest
    unsigned threads = 0;  // 0: every core
};

struct TImbalance {
    bool complete = false;               // false when memory ran out; then nothing else is set
    std::vector<TSectionLoad> sections;  // the whole run first, then the sections by number
};

// Ranks 0 .. processCount - 1, from the first process of each rank.
TImbalance computeImbalance(const TTrace& trace, const TImbalanceRequest& request);
// The spread of a list of values (the compute or MPI times of a section).
TLoadSpread spreadOf(const std::vector<int64_t>& values);
