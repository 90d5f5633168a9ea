#pragma once
// Cutting a loaded trace down to a time window and a set of ranks, written as a new .vsk file.
//
// Kept, for every process whose rank is chosen: its header; its first call (MPI_Init, which the
// clock alignment needs); every call that overlaps the window; the other end of every message
// one of whose ends is kept, when that end's rank is chosen too (a message is kept whole or, when
// its partner's rank was cut away, with its own end only); the last call where the last kept one
// would otherwise be a cut-off call that the original does not end with; every record of the
// communicators that kept calls use; the section marker in force at every kept call; and the
// counters that stand between calls of the window. Where the message rule and the links
// disagree, the messages of a pair of ranks are kept whole, so that the send/receive check of
// the cut finds no mismatch that the original does not have.
#include <cstdint>
#include <string>
#include <vector>

#include "CounterScan.h"
#include "CutOptions.h"

class TTrace;
class Progress;

struct CutResult {
    bool ok = false;
    bool usage = false;  // the error is one of the command line
    std::string error;
    uint64_t processes = 0, calls = 0, counters = 0;
};

// placed: the counter records in file order (scanCounters); headerOrder: the ranks in the order
// of their first headers in the file.
CutResult cutTrace(TTrace& trace, const std::vector<PlacedCounter>& placed, const std::vector<uint32_t>& headerOrder,
                   const CutOptions& options, const std::string& path, Progress& progress);
