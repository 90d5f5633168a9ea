// Whole-trace passes: each rank's process is walked once, so a table costs one pass over the records.
#include "Statistics.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "TTrace.h"
#include "TraceSummary.h"

namespace {

// fn(process, summary) for the process that answers for each rank below the process count (the
// first one in the current order with that rank), with the scratch rows shared between them.
template <typename Fn>
void forEachRankSummary(const TTrace& trace, const vsk::FigureRequest& figures, Fn fn) {
    const uint32_t n = trace.processCount();
    // A width of 0 allocates no dense row when that figure is not asked for. The limit n makes
    // takes() refuse peers that have no column.
    vsk::PeerCells whole(figures.counts ? n : 0, n), ofSection(figures.counts && figures.countSection ? n : 0, n);
    for (const auto& owned : trace.processes) {
        const TProcess& p = *owned;
        // Leaves at most one process per rank, each with a rank below n, so the callbacks can
        // index their n-sized tables by p.rank without a check.
        if (p.rank >= n || trace.processByRank(p.rank) != &p) continue;
        fn(p, vsk::summarizeProcess(p, figures, n, whole, ofSection));
    }
}

}  // namespace

TPassResult wholeTracePass(const TTrace& trace, const TPassRequest& request) {
    TPassResult out;
    const uint32_t n = trace.processCount();
    // Ranks that no process answers for keep these default entries, whose present flag is false.
    if (request.times) out.times.resize(n);
    if (request.counts) out.counts.resize(n);
    if (request.functions) out.functions.resize(n);
    vsk::FigureRequest figures;
    figures.times = request.times;
    figures.counts = request.counts;
    figures.countSection = request.countSection;
    figures.functions = request.functions;
    figures.functionSection = request.functionSection;
    forEachRankSummary(trace, figures, [&](const TProcess& p, vsk::ProcessSummary&& s) {
        if (request.times) out.times[p.rank] = s.times;
        // With countSection 0 no separate section sums are gathered, so the row of the whole run
        // is the answer.
        if (request.counts) out.counts[p.rank] = std::move(request.countSection ? s.sectionCounts : s.counts);
        if (request.functions) out.functions[p.rank] = TRankFunctions{true, std::move(s.functions)};
    });
    if (request.sections) out.sections = trace.sectionsUsed();
    return out;
}

std::vector<TRankTimes> timingTable(const TTrace& trace) {
    TPassRequest q;
    q.times = true;
    // The result is a temporary, so its member is moved out, not copied.
    return wholeTracePass(trace, q).times;
}

std::vector<TMessageRow> messageCountRows(const TTrace& trace, uint32_t section) {
    TPassRequest q;
    q.counts = true;
    q.countSection = section;
    return std::move(wholeTracePass(trace, q).counts);
}

std::vector<TMessageRow> messageSizeRows(const TTrace& trace, uint32_t section) {
    // Walks the processes itself because TPassRequest has no field that asks for data volumes.
    std::vector<TMessageRow> out(trace.processCount());
    vsk::FigureRequest figures;
    figures.counts = true;
    figures.countSection = section;
    figures.sizes = true;
    forEachRankSummary(trace, figures, [&](const TProcess& p, vsk::ProcessSummary&& s) {
        out[p.rank] = std::move(section ? s.sectionCounts : s.counts);
    });
    return out;
}

namespace {

template <typename T>
TRankMatrix<T> denseMatrix(const TTrace& trace, uint32_t section, bool sizes) {
    TRankMatrix<T> m;
    const uint32_t n = trace.processCount();
    try {
        m.n = n;
        m.present.assign(n, 0);
        // The cast makes the product 64-bit on 64-bit platforms: 70000 ranks need 4,900,000,000
        // cells, which a uint32_t product would wrap to 605,032,704.
        m.sent.assign(static_cast<size_t>(n) * n, T{});
        m.received.assign(static_cast<size_t>(n) * n, T{});
    } catch (const std::bad_alloc&) {
        return TRankMatrix<T>{};  // n * n cells do not fit: an empty matrix
    }
    vsk::FigureRequest figures;
    figures.counts = true;
    figures.countSection = section;
    figures.sizes = sizes;
    forEachRankSummary(trace, figures, [&](const TProcess& p, vsk::ProcessSummary&& s) {
        const TMessageRow& row = section ? s.sectionCounts : s.counts;
        m.present[p.rank] = 1;
        // Sums wrap modulo 2^32, in the unsigned variant of the cell type.
        const size_t at = static_cast<size_t>(p.rank) * n;
        // The row lists only the ranks with sums of their own, so every column first gets what was
        // addressed to everyone, and the listed columns are then overwritten with the total. With
        // n = 3, allSent = 2 and one cell for rank 1 with sent = 5, the sent row becomes 2, 7, 2.
        for (uint32_t q = 0; q < n; ++q) {
            m.sent[at + q] = static_cast<T>(row.allSent);
            m.received[at + q] = static_cast<T>(row.allReceived);
        }
        for (const TMessageCell& c : row.cells) {
            m.sent[at + c.rank] = static_cast<T>(row.allSent + c.sent);
            m.received[at + c.rank] = static_cast<T>(row.allReceived + c.received);
        }
    });
    return m;
}

}  // namespace

TRankMatrix<int32_t> messageCountMatrix(const TTrace& trace, uint32_t section) {
    return denseMatrix<int32_t>(trace, section, false);
}

// Volumes need the unsigned cell type: a sum of 3,000,000,000 would read as -1,294,967,296 in an
// int32_t.
TRankMatrix<uint32_t> messageSizeMatrix(const TTrace& trace, uint32_t section) {
    return denseMatrix<uint32_t>(trace, section, true);
}

// Section 0 counts the calls of all sections; any other value counts only calls made while that
// section is in force. Section markers are not counted, since RankFigures::add returns before it
// reaches the counts.
std::vector<TRankFunctions> functionStatistics(const TTrace& trace, uint32_t section) {
    TPassRequest q;
    q.functions = true;
    q.functionSection = section;
    return wholeTracePass(trace, q).functions;
}
