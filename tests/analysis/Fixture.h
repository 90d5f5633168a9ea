#pragma once
// Traces for the analysis tests: written with the writer, loaded with links and aligned clocks.
#include <memory>
#include <string>

#include "TTrace.h"
#include "TraceWriter.h"

inline const uint32_t kNodeA = TraceWriter::ipv4(10, 0, 0, 1);
inline const uint32_t kNodeB = TraceWriter::ipv4(10, 0, 0, 2);

// Writes the trace into the test's scratch folder (with a database when db is not empty) and
// returns its path.
std::string saveTrace(const TraceWriter& w, const std::string& db = "");
// Loads a trace as the analyses do; fails the test when it does not load.
std::unique_ptr<TTrace> loadTrace(const TraceWriter& w);
