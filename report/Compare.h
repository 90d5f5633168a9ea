#pragma once
// --compare BASE: the figures of two runs side by side. Per rank (matched by rank) the run time,
// the time inside MPI calls, the calls and the messages; per call kind (matched by code, the
// unfinished mark cleared) the time, the calls and the calls that carry messages; the totals;
// and the five largest changes of a time (a rank's run or MPI time, a kind's time) by the size
// of the difference.
//
// The per-rank run time and messages come from the trace summary. The summary keeps no time per
// call kind, so the MPI time and the figures per kind come from one extra pass over the file's
// framed records (no call records are built); that pass runs only with --compare.
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ReportTable.h"

namespace vsk {
class TraceSummary;
}

namespace vsk::out {

struct RankRun {
    bool present = false;
    int64_t time = 0;      // run time of the rank (last call's end - first call's start)
    int64_t mpiTime = 0;   // sum of its calls' durations, section markers aside
    uint64_t calls = 0;    // its calls, section markers aside
    int64_t messages = 0;  // messages sent plus messages received, whole run
};

struct KindRun {
    int64_t time = 0;
    uint64_t calls = 0;
    uint64_t messages = 0;  // calls that send or receive a message (a collective's call once)
};

struct RunFigures {
    std::vector<RankRun> ranks;         // ranks 0 .. processCount - 1
    std::map<uint32_t, KindRun> kinds;  // every process's calls
    int64_t runTime = 0;                // the longest rank's run time
    int64_t mpiTime = 0;                // summed over the ranks
    uint64_t calls = 0;
    int64_t messages = 0;
};

// The figures of a trace that was summarised with times and counts; file: the same trace, read
// again for the MPI time and the kinds. False when the file cannot be read again (it is not a
// regular file, or reading fails).
bool runFigures(const std::string& file, const vsk::TraceSummary& summary, RunFigures& figures);

// Change from base to value as a fraction of base; none when base is 0.
std::optional<double> change(double base, double value);

struct Comparison {
    std::string baseName;
    RunFigures base, run;
};

// The comparison as text after the other reports, and as the tables compare_totals,
// compare_largest, compare_ranks and compare_kinds.
void printComparison(std::FILE* out, const Comparison& c);
void writeComparison(TableWriter& w, const Comparison& c);

}  // namespace vsk::out
