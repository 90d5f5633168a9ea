#pragma once
// Figures of the statistics dialog that the console tables do not have as such: the calls of each
// kind with their times, over the ranks' first processes, for one section and one time window
// (the calls that start inside it, as the calls-per-kind table counts them), and the text that
// names a window in the dialog's caption.
#include <QString>
#include <cstdint>
#include <vector>

#include "TimeWindow.h"

class TTrace;

struct TKindTimes {
    uint32_t kind = 0;
    uint64_t calls = 0;
    int64_t total = 0;  // sum of end - start
    int64_t max = 0;    // longest call
    double mean() const { return calls ? static_cast<double>(total) / static_cast<double>(calls) : 0.0; }
};

// One entry per kind that occurs, most total time first (ties by kind). Empty when memory ran out.
std::vector<TKindTimes> kindTimes(const TTrace& trace, uint32_t section, const TTimeWindow& window);

// The trace's section numbers as sectionsUsed gives them (0 first, then every marker's number once,
// ascending), walking the processes on all cores; empty when memory ran out.
std::vector<uint32_t> sectionNumbers(const TTrace& trace);

// "1000 us to 2500 us" ("start" / "end" for an open side).
QString windowText(const TTimeWindow& window);
