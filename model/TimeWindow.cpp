/*
 * Builds per-rank timing, message and function tables of a trace restricted to a time window. Each
 * builder gets the ranks with their processes and shifts, sizes one row per rank and lets workers
 * fill them, each call writing just its own rank's row. Timing rows clip every call to the window,
 * while message and function rows share one feeding step that selects calls by their start. When
 * memory runs out the result is an empty vector, not partial rows.
 */
#include "TimeWindow.h"

#include <algorithm>
#include <new>

#include "AnalysisAccess.h"
#include "Parallel.h"
#include "RankFigures.h"

namespace {

using vsk::RankProcess;

// Per-peer rows of one worker: ranks below this many are dense, the others kept in a map, so
// that a trace of very many ranks does not cost n cells per thread.
constexpr uint32_t kDensePeers = 1u << 16;

// Runs fill(rank, process, shift, worker) for every rank that has a process, on all cores, with
// one Scratch per worker. False when memory ran out.
template <class Scratch, class MakeScratch, class Fill>
bool forEachRank(const std::vector<RankProcess>& ranks, MakeScratch make, Fill fill) {
    const unsigned threads = vsk::availableCores();
    std::vector<Scratch> scratch;
    // Asked with the same item and thread counts as parallelFor below, so that each worker number
    // has its scratch entry.
    const size_t workers = vsk::workersFor(ranks.size(), threads);
    scratch.reserve(workers);
    for (size_t k = 0; k < workers; ++k) scratch.push_back(make());
    return vsk::parallelFor(ranks.size(), threads, [&](size_t r, size_t worker) {
        if (ranks[r].process) fill(static_cast<uint32_t>(r), *ranks[r].process, ranks[r].shift, scratch[worker]);
    });
}

// Feeds the figures every section marker (they set the section) and every call that starts
// inside the window, with the communicator in force for the counted ones.
void feedWindow(const TProcess& p, int64_t shift, const TTimeWindow& window, vsk::RankFigures& fig) {
    const uint32_t count = vsk::callCount(p);
    for (uint32_t pos = 0; pos < count; ++pos) {
        // The record decides; the call's details are read only for the calls that count.
        const TFunc& f = vsk::recordAt(p, pos);
        // A marker before the window still matters: with a window of 100 to 200, a section opened
        // at 50 holds for a call at 120.
        if (f.kind != KIND_SECTION && !window.contains(vsk::wrapAdd(f.start, shift))) continue;
        const TCall c = p.callAt(pos);
        const TComm* comm = nullptr;
        // Stays at this value, with comm null, for calls that are no messages and for
        // communicators that are not found.
        uint32_t commIndex = 0xFFFFFFFFu;
        if (vsk::countsAsMessage(c.flags)) {
            const int64_t i = p.findCommIndex(c.comm, pos);
            if (i >= 0) {
                commIndex = static_cast<uint32_t>(i);
                comm = &p.comms[commIndex];
            }
        }
        fig.add(c, pos, comm, commIndex);
    }
}

}  // namespace

// With a window of 100 to 200, a call from 150 to 180 gives 30 and one from 50 to 120 gives the
// overlap, 20. When both ends lie inside but the end comes first, the figure is negative: 180 to
// 150 gives -30, where overlap would give 0.
int64_t TTimeWindow::clip(int64_t a, int64_t b) const {
    if (contains(a) && contains(b)) return vsk::wrapSub(b, a);
    return overlap(a, b);
}

std::vector<TRankTimes> windowTimingRows(const TTrace& trace, const TTimeWindow& window) {
    try {
        const std::vector<RankProcess> ranks = vsk::rankProcesses(trace);
        std::vector<TRankTimes> rows(ranks.size());
        struct None {};
        const bool done = forEachRank<None>(
            ranks, [] { return None{}; },
            [&](uint32_t r, const TProcess& p, int64_t shift, None&) {
                TRankTimes t;  // written to the shared rows once, at the end
                t.present = true;
                const uint32_t count = vsk::callCount(p);
                for (uint32_t pos = 0; pos < count; ++pos) {
                    const TFunc& c = vsk::recordAt(p, pos);
                    // The shift goes in before clipping, because the window lies on the aligned
                    // time line.
                    const int64_t d = window.clip(vsk::wrapAdd(c.start, shift), vsk::wrapAdd(c.end, shift));
                    if (c.kind == vsk::K_INIT) t.init = vsk::wrapAdd(t.init, d);
                    if (c.kind == vsk::K_FINALIZE) t.fin = vsk::wrapAdd(t.fin, d);
                    if (countsAsSendTime(c.flags)) t.send = vsk::wrapAdd(t.send, d);
                    if (countsAsRecvTime(c.flags)) t.recv = vsk::wrapAdd(t.recv, d);
                }
                // One interval from first start to last end, so gaps between calls count: calls
                // 100 to 150 and 300 to 400 in a window of 120 to 350 give 230. The test also
                // keeps count - 1 from wrapping.
                if (count > 0)
                    t.duration =
                        window.clip(vsk::alignedCall(p, 0, shift).start, vsk::alignedCall(p, count - 1, shift).end);
                rows[r] = t;
            });
        return done ? rows : std::vector<TRankTimes>{};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

namespace {

std::vector<TMessageRow> windowMessageRows(const TTrace& trace, uint32_t section, const TTimeWindow& window,
                                           bool sizes) {
    try {
        const std::vector<RankProcess> ranks = vsk::rankProcesses(trace);
        const auto n = static_cast<uint32_t>(ranks.size());
        std::vector<TMessageRow> rows(n);
        vsk::FigureRequest request;
        request.counts = true;
        request.countSection = section;
        request.sizes = sizes;
        // With 100 ranks all peers are dense; with 200000 the first 65536 are and the rest go to
        // the map.
        const bool done = forEachRank<vsk::PeerCells>(
            ranks, [n] { return vsk::PeerCells(std::min(n, kDensePeers), n); },
            [&](uint32_t r, const TProcess& p, int64_t shift, vsk::PeerCells& cells) {
                vsk::RankFigures fig(request);
                vsk::MessageTally& tally = section == 0 ? fig.whole : fig.section;
                // The cells belong to the worker and serve its later ranks too, so they are
                // attached before feeding and drained once per rank.
                tally.cells = &cells;
                feedWindow(p, shift, window, fig);
                rows[r] = tally.finish(cells.drain(), n, p.comms);
            });
        return done ? rows : std::vector<TMessageRow>{};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace

std::vector<TMessageRow> windowCountRows(const TTrace& trace, uint32_t section, const TTimeWindow& window) {
    return windowMessageRows(trace, section, window, false);
}

std::vector<TMessageRow> windowSizeRows(const TTrace& trace, uint32_t section, const TTimeWindow& window) {
    return windowMessageRows(trace, section, window, true);
}

std::vector<TRankFunctions> windowFunctionRows(const TTrace& trace, uint32_t section, const TTimeWindow& window) {
    try {
        const std::vector<RankProcess> ranks = vsk::rankProcesses(trace);
        std::vector<TRankFunctions> rows(ranks.size());
        vsk::FigureRequest request;
        request.functions = true;
        // Passed on as it is: section 0 does not select a whole-trace tally here, as it does for
        // messages.
        request.functionSection = section;
        struct None {};
        const bool done = forEachRank<None>(
            ranks, [] { return None{}; },
            [&](uint32_t r, const TProcess& p, int64_t shift, None&) {
                vsk::RankFigures fig(request);
                feedWindow(p, shift, window, fig);
                // Ordering has to come before the move below, which hands the list over to the
                // row.
                fig.orderFunctions();
                rows[r] = TRankFunctions{true, std::move(fig.functions)};
            });
        return done ? rows : std::vector<TRankFunctions>{};
    } catch (const std::bad_alloc&) {
        return {};
    }
}
