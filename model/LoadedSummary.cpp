// The console's summary made from a trace loaded with its records, for runs that need the records
// as well (wait states, load imbalance, time windows): one load serves both.
#include <algorithm>
#include <new>

#include "Parallel.h"
#include "TTrace.h"
#include "TraceSummary.h"

namespace vsk {

bool TraceSummary::summarize(const TTrace& trace, const SummaryRequest& request) {
    processes.clear();
    counters.clear();
    sections.clear();
    outOfMemory_ = false;
    route_ = Route{};
    route_.recordStore = true;
    try {
        const uint32_t n = trace.processCount();
        // Per-peer rows of one worker: dense for the first ranks, a map beyond.
        const uint32_t dense = std::min<uint32_t>(n, 1u << 16);
        const FigureRequest& fr = request.figures;
        const unsigned threads = request.threads ? request.threads : availableCores();
        struct Rows {
            PeerCells whole, ofSection;
        };
        std::vector<Rows> rows;
        const size_t workers = workersFor(n, threads);
        rows.reserve(workers);
        for (size_t k = 0; k < workers; ++k)
            rows.push_back(
                Rows{PeerCells(fr.counts ? dense : 0, n), PeerCells(fr.counts && fr.countSection ? dense : 0, n)});
        processes.resize(n);
        if (!parallelFor(n, threads, [&](size_t i, size_t worker) {
                processes[i] = summarizeProcess(*trace.processes[i], fr, n, rows[worker].whole, rows[worker].ofSection);
            }))
            throw std::bad_alloc();
        counters = trace.counterList;
        if (request.sections) sections = trace.sectionsUsed();
        index();
    } catch (const std::bad_alloc&) {
        processes = {};
        counters = {};
        sections = {};
        outOfMemory_ = true;
        return false;
    }
    return true;
}

}  // namespace vsk
