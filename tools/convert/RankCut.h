#pragma once
// A cut by ranks alone, straight from file to file: every record of the chosen ranks is kept, so
// nothing needs the loaded model beyond the check that the trace loads. The records are copied in
// file order; a short record whose message fields, taken from the full record before it in the
// file, would change because that record belonged to a rank cut away is written as a full record.
#include <string>

#include "CutOptions.h"
#include "TraceCut.h"

class Progress;

// The trace is read and checked as the loader does (its messages on standard error); a trace
// that does not load gives an error.
CutResult cutRanks(const std::string& in, const CutOptions& options, const std::string& path, Progress& progress);
