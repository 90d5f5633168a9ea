#pragma once
// The wait-state and load-imbalance reports as tables (--format csv|json), with the figures the
// text reports show.
#include <optional>

#include "Imbalance.h"
#include "ReportTable.h"
#include "WaitStates.h"

class TAppDb;

namespace vsk::out {

// "waits" (per rank and "all"), "wait_sites" and "wait_pairs".
void waitTables(TableWriter& w, const TWaitStates& waits, const TAppDb& db);
// "imbalance" (per section the spread of compute and MPI time) and "imbalance_ranks" (per section
// and rank, with the slowest and fastest marked).
void imbalanceTables(TableWriter& w, const TImbalance& imbalance, const TAppDb& db);
// Total wait time over total run time, summed over the ranks; nothing when no rank ran.
std::optional<double> waitShare(const TWaitStates& waits);

}  // namespace vsk::out
