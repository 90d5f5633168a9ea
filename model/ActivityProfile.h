#pragma once
// How busy the processes are with MPI calls over time: the run's time range cut into equal
// columns, each with the share of the processes' time that lies inside recorded calls.
#include <cstdint>
#include <vector>

class TTrace;

struct ActivityProfile {
    int64_t from = 0, to = 0;  // the range the columns cover, on the global time axis
    // One value per column, 0 to 1: the time of the column spent inside calls, summed over the
    // processes, divided by the column's time times the number of processes.
    std::vector<float> share;
};

// The profile of [from, to] in `columns` columns (none when columns is 0 or the range is empty).
// Every call counts with the part of its span (node shift added) that falls into each column,
// except section markers and records of kind 65, which span no call. Overlapping calls of one
// process count each; a column's share is capped at 1. One pass over the records, with no
// allocation beyond two arrays of `columns` entries.
ActivityProfile activityProfile(const TTrace& trace, int64_t from, int64_t to, uint32_t columns);
// The same over the whole run, startTime to endTime.
ActivityProfile activityProfile(const TTrace& trace, uint32_t columns);
