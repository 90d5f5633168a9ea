#pragma once
// The figures of a whole trace read straight from its file, without building call records: what
// trace-report prints and checks. On several cores the file is split at process headers into
// ranges; a structural pass over the ranges finds each process's pieces, call positions,
// communicators and sections, and a figure pass sums every piece with the state it starts in,
// stretches of a process adding up in any order. On one core, or where the split cannot be
// trusted, one pass reads the file in order. Where a communicator is freed twice (so that a later
// free changes which communicator was in force earlier) the figures come from loaded records. The
// messages on the standard error stream, the status and every figure are those of
// TTrace::readTrace (without links) followed by the whole-trace passes.
#include <cstdint>
#include <string>
#include <vector>

#include "RankFigures.h"
#include "Statistics.h"
#include "TNode.h"

class TProcess;
class TTrace;

namespace vsk {

class TraceBytes;

struct SummaryRequest {
    FigureRequest figures;
    bool sections = false;    // the list of section numbers
    unsigned threads = 0;     // 0: every core this process may run on
    uint64_t rangeBytes = 0;  // smallest range framed on its own; 0: 1 MiB (small ones are for tests)
};

struct OpenComm {
    uint32_t id = 0;
    uint32_t location = 0;  // of the creating call
};

struct ProcessSummary {
    uint32_t rank = 0;
    uint32_t node = 0;
    uint32_t nodeIndex = 0;
    uint64_t calls = 0;
    CallFields first, last;  // valid when calls > 0
    TRankTimes times;
    std::vector<std::pair<uint32_t, uint32_t>> functions;
    TMessageRow counts;               // whole run
    TMessageRow sectionCounts;        // the request's countSection
    std::vector<OpenComm> openComms;  // never freed, in list order (world and self excluded)
};

// The summary of one process of a loaded trace (the record store), n = number of processes.
ProcessSummary summarizeProcess(const TProcess& p, const FigureRequest& request, uint32_t n);
// The same with rows for the per-peer sums that the caller keeps from process to process (empty
// rows of n cells, and empty again on return).
ProcessSummary summarizeProcess(const TProcess& p, const FigureRequest& request, uint32_t n, PeerCells& whole,
                                PeerCells& ofSection);

class TraceSummary {
public:
    // 1 when reading succeeded, 0 otherwise, with the loader's messages.
    int read(const std::string& name, const SummaryRequest& request);
    // The same figures from a trace already loaded with its records, on all cores (LoadedSummary.cpp).
    // False when memory ran out.
    bool summarize(const TTrace& trace, const SummaryRequest& request);
    bool outOfMemory() const { return outOfMemory_; }

    std::vector<ProcessSummary> processes;  // in the loader's final order: by node, then first header
    std::vector<TCounter> counters;         // sorted by rank, then location
    std::vector<uint32_t> sections;         // 0 and every section number, ascending

    uint32_t processCount() const { return static_cast<uint32_t>(processes.size()); }
    // The first process in order with this rank, or null.
    const ProcessSummary* processByRank(uint32_t rank) const;

    // How the last read went, for tests and benchmarks.
    struct Route {
        unsigned ranges = 0;       // ranges framed in parallel (1: one piece)
        bool splitFailed = false;  // the split could not be trusted
        bool recordStore = false;  // figures from loaded call records
    };
    const Route& route() const { return route_; }

private:
    int readStreaming(const std::string& name, const SummaryRequest& request);
    int readOnline(const TraceBytes& bytes, const SummaryRequest& request);
    int readFromRecords(const std::string& name, const SummaryRequest& request);
    void index();

    bool outOfMemory_ = false;
    Route route_;
    std::string name_;
    std::vector<uint32_t> byRank_;  // rank -> position, for ranks below the process count
};

}  // namespace vsk
