/*
 * Finds the waits of a trace once, so that the tables of many windows can be made without
 * searching for them again. Building sorts the waits of each rank by start, adds a running maximum
 * of their ends, and records checkpoints of the time spent inside calls. A query finds the waits
 * that reach into its window by binary search, takes the time inside calls as the difference of
 * two prefix sums, and passes the waits to the same aggregators that serve a single window. The
 * index refers to calls by position, so a query reads their records from the trace it is given.
 */
#include "WaitIndex.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <numeric>

#include "AnalysisAccess.h"
#include "Parallel.h"
#include "WaitEvents.h"

namespace {

using vsk::RankProcess;

// Calls between checkpoints: a window's edge costs at most this many calls of each rank.
constexpr uint32_t kCheckpointEvery = 256;
// Times and sums below this stay exact when the checkpoints' sums are subtracted; a rank with a
// wider call or total is walked whole, as computeWaitStates walks it.
constexpr uint64_t kExact = uint64_t{1} << 62;

// Position and kind settle equal starts, so the order within a rank is fully determined although
// std::sort is not stable.
bool startBefore(const TWaitInstance& a, const TWaitInstance& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.position != b.position) return a.position < b.position;
    return a.kind < b.kind;
}

// The time a rank spends inside calls, clipped to the window: every call, as computeWaitStates
// sums it.
int64_t insideWhole(const TProcess& p, int64_t shift, const TTimeWindow& window) {
    // This costs a walk over all the rank's records for each query, which is why it is kept for
    // ranks flagged in walkWhole_.
    vsk::BusyTime inside;
    int64_t mpi = 0;
    const uint32_t count = vsk::callCount(p);
    for (uint32_t pos = 0; pos < count; ++pos) {
        const TFunc& f = vsk::recordAt(p, pos);
        if (f.kind == KIND_SECTION) continue;
        mpi = vsk::wrapAdd(mpi, inside.add(vsk::wrapAdd(f.start, shift), vsk::wrapAdd(f.end, shift), window));
    }
    return mpi;
}

// Length of [lo, hi] (0 when hi <= lo), as an unsigned difference.
uint64_t span(int64_t lo, int64_t hi) {
    // Subtracting as unsigned stays defined where the signed difference would overflow: from the
    // lowest to the highest int64_t gives 2^64 - 1.
    return hi > lo ? static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) : 0;
}

}  // namespace

// Returns null when memory runs out or a parallel step fails, so a caller gets a finished index or
// none. Zero threads means all available cores.
std::shared_ptr<const TWaitIndex> TWaitIndex::build(const TTrace& trace, unsigned threads) {
    try {
        const std::vector<RankProcess> ranks = vsk::rankProcesses(trace);
        const size_t n = ranks.size();
        const unsigned t = threads ? threads : vsk::availableCores();
        auto out = std::make_shared<TWaitIndex>();
        out->processes_.resize(n);
        for (size_t r = 0; r < n; ++r) out->processes_[r] = ranks[r].process;
        std::vector<TWaitInstance> found;  // by rank, position and kind
        if (!vsk::collectWaits(ranks, TTimeWindow{}, t, found)) return nullptr;

        out->rankBegin_.assign(n + 1, 0);
        // Counting one slot ahead lets the running sum turn counts into start offsets. Ranks with
        // 2, 0 and 3 waits give 0, 2, 0, 3 and then 0, 2, 2, 5, so rank 1 has the empty range from
        // 2 to 2.
        for (const TWaitInstance& w : found) ++out->rankBegin_[w.rank + 1];
        std::partial_sum(out->rankBegin_.begin(), out->rankBegin_.end(), out->rankBegin_.begin());

        // By start within each rank: calls are mostly recorded in the order they start, so most
        // ranks are in that order already.
        std::vector<uint32_t> order(found.size());
        // Indices are sorted instead of the waits, because the order in which they were found is
        // still needed for byCall_. The ranks' ranges do not overlap, so they can be sorted in
        // parallel.
        std::iota(order.begin(), order.end(), 0u);
        bool ok = vsk::parallelFor(n, t, [&](size_t r) {
            const auto b = order.begin() + static_cast<std::ptrdiff_t>(out->rankBegin_[r]);
            const auto e = order.begin() + static_cast<std::ptrdiff_t>(out->rankBegin_[r + 1]);
            auto before = [&](uint32_t x, uint32_t y) { return startBefore(found[x], found[y]); };
            if (!std::is_sorted(b, e, before)) std::sort(b, e, before);
        });
        if (!ok) return nullptr;
        out->waits_.resize(found.size());
        out->byCall_.resize(found.size());
        out->untilMax_.resize(found.size());
        // byCall_ is the inverse of order: going through it visits the waits by rank, position and
        // kind again. With order 2, 0, 1, waits_[0] is found[2] and byCall_ becomes 1, 2, 0.
        for (size_t i = 0; i < order.size(); ++i) {
            out->waits_[i] = found[order[i]];
            out->byCall_[order[i]] = static_cast<uint32_t>(i);
        }
        // Swapping with an empty vector gives the memory back before the checkpoints are built;
        // clear() would keep it.
        std::vector<TWaitInstance>().swap(found);
        std::vector<uint32_t>().swap(order);
        for (size_t r = 0; r < n; ++r) {
            // Ends are not sorted when waits are ordered by start, but their running maximum is,
            // so it can be searched by halves. Ends 50, 30, 70 give 50, 50, 70. It restarts with
            // each rank.
            int64_t m = std::numeric_limits<int64_t>::min();
            for (size_t i = out->rankBegin_[r]; i < out->rankBegin_[r + 1]; ++i)
                out->untilMax_[i] = m = std::max(m, out->waits_[i].until);
        }

        // Checkpoints of the walk that sums the time inside calls.
        std::vector<std::vector<Checkpoint>> marks(n);
        out->walkWhole_.assign(n, 0);
        ok = vsk::parallelFor(n, t, [&](size_t r) {
            if (!ranks[r].process) return;
            const TProcess& p = *ranks[r].process;
            const int64_t shift = ranks[r].shift;
            const uint32_t count = vsk::callCount(p);
            std::vector<Checkpoint>& mine = marks[r];
            mine.reserve(count / kCheckpointEvery + 1);
            Checkpoint state;
            uint64_t inside = 0;
            for (uint32_t pos = 0; pos < count; ++pos) {
                // The state is saved before the record at pos is added: the checkpoint at position
                // 256 covers records 0 to 255, and a walk resumes with record 256 itself.
                if (pos % kCheckpointEvery == 0) {
                    state.position = pos;
                    state.inside = static_cast<int64_t>(inside);
                    mine.push_back(state);
                }
                const TFunc& f = vsk::recordAt(p, pos);
                if (f.kind == KIND_SECTION) continue;
                const int64_t start = vsk::wrapAdd(f.start, shift), end = vsk::wrapAdd(f.end, shift);
                // A call that ends within the time already covered adds nothing; others add the
                // part past coveredEnd. Calls 0-10, 4-8 and 9-15 add 10, 0 and 5. Skipping also
                // keeps coveredEnd from falling, which the search in insideBefore relies on.
                if (state.covered && end <= state.coveredEnd) continue;
                const uint64_t piece = span(state.covered ? std::max(start, state.coveredEnd) : start, end);
                inside += piece;
                // Both tests are needed: a huge piece could wrap the sum round to a small value.
                // While both stay below 2^62, the next sum stays below 2^63 and fits the signed
                // field.
                if (piece >= kExact || inside >= kExact) out->walkWhole_[r] = 1;
                state.covered = true;
                state.coveredEnd = end;
            }
        });
        if (!ok) return nullptr;
        // The ranks' lists are joined into one array; a rank without a process gets an empty
        // range.
        out->checkBegin_.assign(n + 1, 0);
        for (size_t r = 0; r < n; ++r) out->checkBegin_[r + 1] = out->checkBegin_[r] + marks[r].size();
        out->checkpoints_.reserve(out->checkBegin_[n]);
        for (auto& m : marks) {
            out->checkpoints_.insert(out->checkpoints_.end(), m.begin(), m.end());
            std::vector<Checkpoint>().swap(m);
        }
        return out;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The waits are in order of start. The span points into the index and must not outlive it; an
// unknown rank gives an empty one.
std::span<const TWaitInstance> TWaitIndex::ofRank(uint32_t rank) const {
    if (rank >= rankCount()) return {};
    return {waits_.data() + rankBegin_[rank], rankBegin_[rank + 1] - rankBegin_[rank]};
}

// Runs parallel to ofRank: element k is the latest end among the rank's waits 0 to k.
std::span<const int64_t> TWaitIndex::untilMaxOfRank(uint32_t rank) const {
    if (rank >= rankCount()) return {};
    return {untilMax_.data() + rankBegin_[rank], rankBegin_[rank + 1] - rankBegin_[rank]};
}

// One call may have waits of several kinds, and they come back as copies in order of kind. The
// binary search works because byCall_ lists the waits by rank and position. An unknown call gives
// an empty vector.
std::vector<TWaitInstance> TWaitIndex::ofCall(uint32_t rank, uint32_t position) const {
    const auto key = [&](uint32_t i) { return std::pair(waits_[i].rank, waits_[i].position); };
    auto it = std::lower_bound(byCall_.begin(), byCall_.end(), std::pair(rank, position),
                               [&](uint32_t i, const std::pair<uint32_t, uint32_t>& k) { return key(i) < k; });
    std::vector<TWaitInstance> out;
    for (; it != byCall_.end() && key(*it) == std::pair(rank, position); ++it) out.push_back(waits_[*it]);
    return out;
}

// Time the rank spent inside calls up to t, overlapping calls counted once. The rank must be below
// rankCount(), and shift must match the one used in building, because the checkpoints hold shifted
// times.
int64_t TWaitIndex::insideBefore(const TProcess& p, int64_t shift, uint32_t rank, int64_t t) const {
    const auto b = checkpoints_.begin() + static_cast<std::ptrdiff_t>(checkBegin_[rank]);
    const auto e = checkpoints_.begin() + static_cast<std::ptrdiff_t>(checkBegin_[rank + 1]);
    // The last checkpoint whose calls so far all end by t; from there the walk reaches t within
    // one stretch between checkpoints.
    const auto after = std::partition_point(b, e, [&](const Checkpoint& c) { return !c.covered || c.coveredEnd <= t; });
    // The checkpoint at position 0 has covered nothing and so passes the test for any t; this case
    // is a rank with no records.
    if (after == b) return 0;
    Checkpoint state = *(after - 1);
    uint64_t inside = static_cast<uint64_t>(state.inside);
    const uint32_t count = vsk::callCount(p);
    // Stops once the covered time reaches t.
    for (uint32_t pos = state.position; pos < count && !(state.covered && state.coveredEnd >= t); ++pos) {
        const TFunc& f = vsk::recordAt(p, pos);
        if (f.kind == KIND_SECTION) continue;
        const int64_t start = vsk::wrapAdd(f.start, shift), end = vsk::wrapAdd(f.end, shift);
        if (state.covered && end <= state.coveredEnd) continue;
        // The call that crosses t is clipped there. With time covered to 40 and t at 50, a call
        // 30-60 adds 10.
        inside += span(state.covered ? std::max(start, state.coveredEnd) : start, std::min(end, t));
        state.covered = true;
        state.coveredEnd = end;
    }
    return static_cast<int64_t>(inside);
}

TWaitStates TWaitIndex::states(const TTrace& trace, const TWaitRequest& request) const {
    try {
        const std::vector<RankProcess> ranks = vsk::rankProcesses(trace);
        const size_t n = ranks.size();
        // The index holds for the very processes it was built from, compared one by one. For any
        // other trace the tables are computed afresh.
        bool same = n == rankCount();
        for (size_t r = 0; same && r < n; ++r) same = ranks[r].process == processes_[r];
        if (!same) return computeWaitStates(trace, request);
        const TTimeWindow& window = request.window;
        const unsigned threads = request.threads ? request.threads : vsk::availableCores();
        std::vector<std::atomic<int64_t>> rankWaits(n * WAIT_KINDS);
        // One sink per worker keeps the site and pair maps free of locks. The sinks point to the
        // request's window and to rankWaits, both of which outlive the parallel loop.
        std::vector<vsk::WaitAggregator> sinks(vsk::workersFor(n, threads),
                                               vsk::WaitAggregator(&window, rankWaits.data()));
        std::vector<vsk::RankBusy> busy(n);
        const bool ok = vsk::parallelFor(n, threads, [&](size_t r, size_t worker) {
            if (!ranks[r].process) return;
            const TProcess& p = *ranks[r].process;
            const int64_t shift = ranks[r].shift;
            const auto rank = static_cast<uint32_t>(r);
            const uint32_t count = vsk::callCount(p);
            if (count > 0) {
                busy[r].run =
                    window.overlap(vsk::alignedCall(p, 0, shift).start, vsk::alignedCall(p, count - 1, shift).end);
                if (walkWhole_[r])
                    busy[r].mpi = insideWhole(p, shift, window);
                else if (window.from <= window.to)
                    busy[r].mpi = insideBefore(p, shift, rank, window.to) - insideBefore(p, shift, rank, window.from);
            }
            // The waits that reach into the window: from the first whose running end passes its
            // start, up to the first that starts after it.
            const std::span<const TWaitInstance> waits = ofRank(rank);
            const std::span<const int64_t> reach = untilMaxOfRank(rank);
            // While the running maximum is not past the window's start, no wait so far reaches
            // into it. With ends 50, 30, 70 and a start of 40 the search yields 0; the second wait
            // is still visited, but its overlap is empty and the sink drops it.
            const size_t first = static_cast<size_t>(
                std::partition_point(reach.begin(), reach.end(), [&](int64_t m) { return m <= window.from; }) -
                reach.begin());
            vsk::WaitAggregator& sink = sinks[worker];
            // Waits are sorted by start, so the first one at or after the window's end finishes
            // the loop.
            for (size_t k = first; k < waits.size() && waits[k].start < window.to; ++k) {
                const TWaitInstance& w = waits[k];
                // The call's kind and location are not part of a stored wait and are looked up by
                // position.
                sink(vsk::WaitEvent{w.kind, w.rank, w.position, w.start, w.end, vsk::recordAt(p, w.position).kind,
                                    p.detailOf(w.position).location, w.until, w.partnerRank, w.partnerPosition});
            }
        });
        if (!ok) return TWaitStates{};
        return vsk::assembleWaitStates(ranks, busy, rankWaits, sinks, request);
    } catch (const std::bad_alloc&) {
        return TWaitStates{};
    }
}
