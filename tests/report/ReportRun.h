#pragma once
// Runs the console analyzer in-process on fixture files written to a scratch folder.
#include <string>
#include <vector>

#include "TraceWriter.h"

struct ReportResult {
    int status = -1;
    std::string out, err;
};

// Scratch folder of the running test; created on first use.
std::string scratchDir();
// Writes bytes to scratchDir()/name and returns the full path.
std::string writeFile(const std::string& name, const std::string& bytes);
// Writes the trace and, when db is not empty, the database beside it (same stem, .fdb).
std::string writeTrace(const std::string& name, const TraceWriter& w, const std::string& db = "");
// args without the program name; the program name is "trace-report".
ReportResult runArgs(const std::vector<std::string>& args);
