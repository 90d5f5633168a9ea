#pragma once
// --fail-on LIST: conditions that end an otherwise successful run with exit status 4 after its
// reports, each holding condition named on one line of the standard error stream.
//   findings  any finding of the three checks
//   wait>P    the total wait time is above P % of the run: the wait time summed over the ranks
//             against the run time summed over the ranks (RunGates::waitShare, filled from the
//             wait report; a run without wait figures cannot tell and ends with status 2)
//   slower>P  with --compare: the total run time or the total MPI time grew by more than P %
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vsk::out {

struct Gate {
    enum class Kind { findings, wait, slower };
    Kind kind = Kind::findings;
    double percent = 0;  // P of wait>P and slower>P
    std::string text;    // as given, to name it
};

// Adds the conditions of one comma-separated list; false (with the message) for an unknown
// condition or a P that is not a non-negative number.
bool parseGates(const std::string& list, std::vector<Gate>& gates, std::string& error);

// What the conditions are judged on; a figure the run did not compute stays empty.
struct RunGates {
    uint64_t findings = 0;
    std::optional<double> waitShare;  // total wait time / total run time, as a fraction
    // Totals of --compare: run time and MPI time of the base run and of this one.
    std::optional<double> baseRunTime, runTime, baseMpiTime, mpiTime;
};

// Writes one line per holding condition (and one per condition that cannot be judged) to err.
// Returns 0 when none holds, 4 when one holds, 2 when one cannot be judged.
int judgeGates(const std::vector<Gate>& gates, const RunGates& figures, std::FILE* err);

}  // namespace vsk::out
