#pragma once
// The Chrome trace-event JSON export of a loaded trace, for the browser timeline tools.
#include <string>
#include <vector>

#include "CounterScan.h"
#include "CutOptions.h"

class TTrace;
class Progress;

struct JsonResult {
    bool ok = false;
    std::string error;  // why not, for the user
    uint64_t events = 0;
};

// Writes `path` (gzip-compressed when gzip is set): one process per node, named by its address,
// one thread per rank ("rank N") with an "X" event per call, a thread per rank for its sections,
// a pair of flow events per message link, "C" events for the counters. Only the ranks and the
// calls that `filter` keeps; a link only when both its calls are written.
JsonResult exportJson(TTrace& trace, const std::vector<PlacedCounter>& counters, const CutOptions& filter,
                      const std::string& path, bool gzip, Progress& progress);
