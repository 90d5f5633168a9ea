/*
 * Searches the calls of a trace by criteria, either collecting every match or walking from one
 * point to the nearest match. Both ways start from a list of processes with their node shifts and
 * run one task per process, each testing calls with its own matcher, so the tasks share nothing
 * they write to. Times in records are local, so the shift is added before matches of different
 * processes are compared. The full search keeps bare positions per process and builds whole
 * matches on request. The directed search uses a prepared list of time-ordered processes to start
 * by bisection, and its second pass, for wrapping round, relies on what the first has already
 * scanned.
 */
#include "CallSearch.h"

#include <algorithm>
#include <limits>
#include <new>

#include "MessageRule.h"
#include "Parallel.h"
#include "TTrace.h"
#include "TimeMath.h"

bool isMessageCall(const TFunc& f) {
    if (f.flags & (TF_SEND | TF_RECV)) return true;
    if (!(f.kind & KIND_UNFINISHED)) return false;
    // The flags are worked out again from the kind alone; the unfinished bit is stripped first so
    // that callFlags gets the plain kind code.
    return (callFlags(f.kind & ~KIND_UNFINISHED, 0, 0) & (TF_SEND | TF_RECV)) != 0;
}

std::string locationText(const TTrace& trace, uint32_t location) {
    return trace.fileName(location >> 16) + ":" + std::to_string(location & 0xFFFF);
}

uint32_t sectionAt(const TProcess& proc, uint32_t position) {
    // A position past the end is cut to the call count, so the count itself may be passed to mean
    // "after the last call". The walk down starts one below it, so a marker at the position itself
    // does not count.
    const uint32_t n = std::min<uint32_t>(position, static_cast<uint32_t>(proc.calls.size()));
    for (uint32_t pos = n; pos-- > 0;)
        if (proc.calls[pos].kind == KIND_SECTION) return proc.locationOf(pos);
    return 0;
}

int64_t TProcessMatches::startOf(uint32_t position) const {
    return vsk::wrapAdd(proc->calls[position].start, shift);
}

TCallMatch TProcessMatches::at(size_t k) const {
    const uint32_t pos = positions[k];
    const TFunc& f = proc->calls[pos];
    return TCallMatch{vsk::wrapAdd(f.start, shift), vsk::wrapAdd(f.end, shift), rank, process, pos, proc};
}

namespace {

// A match's place in time order, without its end.
TCallMatch keyOf(const TProcessMatches& m, uint32_t position) {
    // The end stays 0 because matchBefore does not look at it. A key is good for comparing, but
    // needs its end filled in before it is handed out as a result.
    return TCallMatch{m.startOf(position), 0, m.rank, m.process, position, m.proc};
}

// Whether calls of one process meet the criteria, one call (not a section marker) at a time,
// given the section in force there. Whether the file:line text is found is kept per detail entry.
class Matcher {
public:
    // Holds references to the trace, process and criteria, which must outlive it. The answers per
    // detail entry start at -1 (not yet known), and the table stays empty when no location text is
    // asked for.
    Matcher(const TTrace& trace, const TProcess& proc, const TCallCriteria& c)
        : trace_(trace), proc_(proc), c_(c), needMessage_(c.peer || c.tag),
          locationHit_(c.location.empty() ? 0 : proc.details.size(), -1) {}

    bool needsSection() const { return c_.section.has_value(); }
    bool rankMatches() const {
        return !(c_.rankLo && proc_.rank < *c_.rankLo) && !(c_.rankHi && proc_.rank > *c_.rankHi);
    }
    bool operator()(uint32_t pos, uint32_t section) {
        const TFunc& f = proc_.calls[pos];
        if (c_.kind && (f.kind & ~KIND_UNFINISHED) != *c_.kind) return false;
        // A minimum of 0 or less switches this test off, so calls of zero length then pass.
        if (c_.minDuration > 0 && vsk::wrapSub(f.end, f.start) < c_.minDuration) return false;
        if (c_.section && section != *c_.section) return false;
        if (needMessage_ && !isMessageCall(f)) return false;
        // From here on the call's detail entry is needed; criteria without peer, tag or location
        // are settled from the record alone.
        if (!needMessage_ && c_.location.empty()) return true;
        const TCallDetail& d = proc_.detailOf(pos);
        if (c_.tag && d.tag != *c_.tag) return false;
        // The recorded peer is relative to the call's communicator, so it is translated to a world
        // rank before the comparison.
        if (c_.peer && vsk::worldPeerOf(proc_.commAt(pos), d.peer) != *c_.peer) return false;
        if (c_.location.empty()) return true;
        // The slot is the index of the detail entry, so calls that share an entry build and search
        // the text once. An entry whose slot falls outside the table is compared afresh each time.
        const size_t slot = static_cast<size_t>(&d - proc_.details.data());
        int8_t hit = slot < locationHit_.size() ? locationHit_[slot] : int8_t(-1);
        if (hit < 0) {
            hit = locationText(trace_, d.location).find(c_.location) != std::string::npos;
            if (slot < locationHit_.size()) locationHit_[slot] = hit;
        }
        return hit != 0;
    }

private:
    const TTrace& trace_;
    const TProcess& proc_;
    const TCallCriteria& c_;
    const bool needMessage_;
    std::vector<int8_t> locationHit_;
};

// The matches of one process, in call order; false when their starts are not in order.
bool searchProcess(const TTrace& trace, const TProcess& proc, int64_t shift, const TCallCriteria& c,
                   std::vector<uint32_t>& out) {
    Matcher matches(trace, proc, c);
    // Without a match the order is trivially kept, so true spares the caller a sort.
    if (!matches.rankMatches()) return true;
    bool inOrder = true;
    int64_t lastStart = std::numeric_limits<int64_t>::min();
    uint32_t section = 0;
    const auto n = static_cast<uint32_t>(proc.calls.size());
    for (uint32_t pos = 0; pos < n; ++pos) {
        const TFunc& f = proc.calls[pos];
        if (f.kind == KIND_SECTION) {
            if (matches.needsSection()) section = proc.locationOf(pos);
            continue;
        }
        if (!matches(pos, section)) continue;
        const int64_t start = vsk::wrapAdd(f.start, shift);
        // Compares matches with each other, not with the calls between them: calls starting at 10,
        // 30, 20 give true when the one at 30 does not match, and false when all three do.
        inOrder = inOrder && start >= lastStart;
        lastStart = start;
        out.push_back(pos);
    }
    return inOrder;
}

// One process's part of a directed search: its first match after a point (or last before it),
// from a scan that starts at that point when the calls are in time order.
class DirectedSearch {
public:
    // Keeps a reference to m, which must stay in place while the search lives. `ordered` must be
    // true only when all aligned starts of the process are non-descending, since the bisection
    // depends on it.
    DirectedSearch(const TTrace& trace, const TProcessMatches& m, const TCallCriteria& c, bool ordered)
        : m_(m), matches_(trace, *m.proc, c), ordered_(ordered) {}

    // The first match after `from` (forward) or the last before it.
    std::optional<TCallMatch> beyond(const TCallMatch& from, bool forward) {
        if (!matches_.rankMatches()) return std::nullopt;
        if (!ordered_) return scanAll(&from, forward);
        const auto n = static_cast<uint32_t>(m_.proc->calls.size());
        // Keys rise with the position: the first position past `from`, or the count before it.
        uint32_t lo = 0, hi = n;
        // `from` itself falls outside the scan in both directions. With starts 10, 20, 20, 30 and
        // `from` at position 1 of this process, forward ends with lo = 2 and scans 2 and 3;
        // backward ends with lo = 1 and scans only 0.
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            const bool before = forward ? !matchBefore(from, keyOf(m_, mid)) : matchBefore(keyOf(m_, mid), from);
            if (before)
                lo = mid + 1;
            else
                hi = mid;
        }
        split_ = lo;
        return forward ? scanUp(lo, n) : scanDown(lo);
    }
    // The first match of all (forward) or the last; after beyond() found none in this process,
    // only the part it did not scan.
    std::optional<TCallMatch> extreme(bool forward) {
        if (!matches_.rankMatches()) return std::nullopt;
        if (!ordered_) return scanAll(nullptr, forward);
        const auto n = static_cast<uint32_t>(m_.proc->calls.size());
        // After a fruitless forward scan of split .. n - 1, what remains is 0 .. split - 1; after
        // a backward one it is n - 1 down to split. The direction must therefore be the one given
        // to beyond(). Without an earlier beyond() the whole range is scanned.
        const uint32_t split = split_.value_or(forward ? n : 0);
        return forward ? scanUp(0, split) : scanDown(n, split);
    }

private:
    std::optional<TCallMatch> scanUp(uint32_t from, uint32_t n) {
        const TProcess& p = *m_.proc;
        // The scan may begin in the middle of a section, so the marker in force is looked up once
        // here and then followed as the loop passes further markers.
        uint32_t section = matches_.needsSection() ? sectionAt(p, from) : 0;
        for (uint32_t pos = from; pos < n; ++pos) {
            if (p.calls[pos].kind == KIND_SECTION) {
                if (matches_.needsSection()) section = p.locationOf(pos);
                continue;
            }
            if (matches_(pos, section)) return found(pos);
        }
        return std::nullopt;
    }
    // Positions below `below` down to `floor`, from the highest.
    std::optional<TCallMatch> scanDown(uint32_t below, uint32_t floor = 0) {
        const TProcess& p = *m_.proc;
        // The section in force is that of the last marker below the position: found again only
        // when the walk passes that marker.
        int64_t marker = std::numeric_limits<int64_t>::max();
        uint32_t section = 0;
        for (uint32_t pos = below; pos-- > floor;) {
            if (p.calls[pos].kind == KIND_SECTION) continue;
            // With markers at 2 and 7 and a walk down from 9, the call at 8 finds marker 7, which
            // stays valid until the call at 6 looks again and finds 2. When no marker is left
            // below, marker becomes -1 and no further lookup happens, with section 0 for the rest.
            if (matches_.needsSection() && static_cast<int64_t>(pos) <= marker) {
                marker = -1;
                section = 0;
                for (uint32_t k = pos; k-- > 0;)
                    if (p.calls[k].kind == KIND_SECTION) {
                        marker = k;
                        section = p.locationOf(k);
                        break;
                    }
            }
            if (matches_(pos, section)) return found(pos);
        }
        return std::nullopt;
    }
    // Calls out of time order: every match is looked at.
    std::optional<TCallMatch> scanAll(const TCallMatch* from, bool forward) {
        const TProcess& p = *m_.proc;
        std::optional<TCallMatch> best;
        uint32_t section = 0;
        const auto n = static_cast<uint32_t>(p.calls.size());
        for (uint32_t pos = 0; pos < n; ++pos) {
            if (p.calls[pos].kind == KIND_SECTION) {
                if (matches_.needsSection()) section = p.locationOf(pos);
                continue;
            }
            if (!matches_(pos, section)) continue;
            const TCallMatch key = keyOf(m_, pos);
            // Drops `from` itself as well as everything on its wrong side, as the bisection does
            // for ordered processes.
            if (from && (forward ? !matchBefore(*from, key) : !matchBefore(key, *from))) continue;
            if (!best || (forward ? matchBefore(key, *best) : matchBefore(*best, key))) best = key;
        }
        // best is a bare key with end 0; found() builds the full match from its position.
        if (best) return found(best->position);
        return best;
    }
    TCallMatch found(uint32_t pos) const {
        TCallMatch key = keyOf(m_, pos);
        key.end = vsk::wrapAdd(m_.proc->calls[pos].end, m_.shift);
        return key;
    }

    const TProcessMatches& m_;
    Matcher matches_;
    const bool ordered_;
    std::optional<uint32_t> split_;  // where beyond() started its scan
};

// The processes as a search takes them: index, rank and node shift of each.
std::vector<TProcessMatches> searchTargets(const TTrace& trace) {
    const size_t count = trace.processes.size();
    std::vector<TProcessMatches> all(count);
    for (size_t i = 0; i < count; ++i) {
        // The entries point into the trace's own processes, so the trace must outlive every result
        // built from them.
        const TProcess& p = *trace.processes[i];
        all[i].proc = &p;
        all[i].process = static_cast<uint32_t>(i);
        all[i].rank = p.rank;
        all[i].shift = trace.nodeShift(p.nodeIndex);
    }
    return all;
}

}  // namespace

TMatchSet findCalls(const TTrace& trace, const TCallCriteria& criteria, unsigned threads) {
    TMatchSet set;
    try {
        std::vector<TProcessMatches> all = searchTargets(trace);
        const size_t count = all.size();
        if (threads == 0) threads = vsk::availableCores();
        // Each task writes to its own element of `all`, so no locking is needed.
        const bool ok = vsk::parallelFor(count, threads, [&](size_t i) {
            TProcessMatches& m = all[i];
            // Calls of a process are nearly always in start order already.
            if (!searchProcess(trace, *m.proc, m.shift, criteria, m.positions)) {
                // Within one process rank and process index are equal, so start and then position
                // give the same order as matchBefore. The binary searches in next() and
                // countBefore() need exactly that order.
                auto before = [&](uint32_t a, uint32_t b) {
                    const int64_t sa = m.startOf(a), sb = m.startOf(b);
                    return sa != sb ? sa < sb : a < b;
                };
                std::sort(m.positions.begin(), m.positions.end(), before);
            }
            m.positions.shrink_to_fit();
        });
        if (!ok) return TMatchSet{false, {}, 0};
        for (TProcessMatches& m : all) {
            // Processes without matches are left out; next() relies on this when it takes the last
            // position of each entry.
            if (m.positions.empty()) continue;
            set.count += m.positions.size();
            set.byProcess.push_back(std::move(m));
        }
    } catch (const std::bad_alloc&) {
        return TMatchSet{false, {}, 0};
    }
    return set;
}

std::vector<TCallMatch> TMatchSet::inOrder() const {
    std::vector<TCallMatch> out;
    try {
        out.reserve(count);
        for (const TProcessMatches& m : byProcess)
            for (size_t k = 0; k < m.positions.size(); ++k) out.push_back(m.at(k));
        std::sort(out.begin(), out.end(), matchBefore);
    } catch (const std::bad_alloc&) {
        out.clear();
    }
    return out;
}

std::optional<TCallMatch> TMatchSet::next(const TCallMatch& from, bool forward, size_t* index) const {
    if (count == 0) return std::nullopt;
    // Per process, the first match after `from` (or the last before it): the nearest of them.
    const TProcessMatches* best = nullptr;
    size_t bestK = 0;
    size_t before = 0;  // matches before `from` in all processes
    for (const TProcessMatches& m : byProcess) {
        // Positions are compared through their keys, so `from` may belong to another process or be
        // no match at all; ties in start are then settled by rank, process and position.
        const auto b = m.positions.begin(), e = m.positions.end();
        // Matches of this process up to and including `from`, and strictly before it.
        const size_t upTo = static_cast<size_t>(
            std::upper_bound(b, e, from, [&](const TCallMatch& f, uint32_t pos) { return matchBefore(f, keyOf(m, pos)); }) - b);
        const size_t below = static_cast<size_t>(
            std::lower_bound(b, e, from, [&](uint32_t pos, const TCallMatch& f) { return matchBefore(keyOf(m, pos), f); }) - b);
        before += forward ? upTo : below;
        if (forward && upTo < m.positions.size()) {
            if (!best || matchBefore(keyOf(m, m.positions[upTo]), keyOf(*best, best->positions[bestK]))) {
                best = &m;
                bestK = upTo;
            }
        } else if (!forward && below > 0) {
            if (!best || matchBefore(keyOf(*best, best->positions[bestK]), keyOf(m, m.positions[below - 1]))) {
                best = &m;
                bestK = below - 1;
            }
        }
    }
    // For matches at 10, 20 and 30 and `from` at 20, forward counts two up to and including it, so
    // the next is number 2; backward counts one before it, so the previous is number 0. Backward
    // with nothing before wraps below zero here, but then best is null and the number is replaced.
    size_t number = forward ? before : before - 1;
    if (!best) {
        // Past the end: round to the first (forward) or the last match.
        for (const TProcessMatches& m : byProcess) {
            // count is not 0 here, so byProcess has an entry and best is set by the end of this
            // loop.
            const size_t k = forward ? 0 : m.positions.size() - 1;
            const bool better = !best || (forward ? matchBefore(keyOf(m, m.positions[k]), keyOf(*best, best->positions[bestK]))
                                                  : matchBefore(keyOf(*best, best->positions[bestK]), keyOf(m, m.positions[k])));
            if (better) {
                best = &m;
                bestK = k;
            }
        }
        number = forward ? 0 : count - 1;
    }
    if (index) *index = number;
    return best->at(bestK);
}

size_t TMatchSet::countBefore(const TCallMatch& m) const {
    size_t before = 0;
    for (const TProcessMatches& pm : byProcess) {
        const auto b = pm.positions.begin(), e = pm.positions.end();
        before += static_cast<size_t>(
            std::lower_bound(b, e, m, [&](uint32_t pos, const TCallMatch& f) { return matchBefore(keyOf(pm, pos), f); }) -
            b);
    }
    return before;
}

TCallOrder::TCallOrder(const TTrace& trace, unsigned threads) {
    try {
        const std::vector<TProcessMatches> all = searchTargets(trace);
        // Bytes rather than vector<bool>, whose packed bits would make tasks for neighbouring
        // processes write to the same memory.
        std::vector<uint8_t> ordered(all.size(), 0);
        const bool ok = vsk::parallelFor(all.size(), threads ? threads : vsk::availableCores(), [&](size_t i) {
            const TProcessMatches& m = all[i];
            const auto n = static_cast<uint32_t>(m.proc->calls.size());
            bool in = true;
            // Equal starts count as in order, since position breaks the tie; the check stops at
            // the first start that goes back.
            for (uint32_t pos = 1; pos < n && in; ++pos) in = m.startOf(pos - 1) <= m.startOf(pos);
            ordered[i] = in;
        });
        // Leaves the list empty, so inOrder() answers false and searches fall back to full scans.
        if (!ok) return;
        for (size_t i = 0; i < all.size(); ++i)
            if (ordered[i]) ordered_.push_back(all[i].proc);
        // inOrder() bisects this list with the same std::less, which gives pointers to unrelated
        // objects a total order.
        std::sort(ordered_.begin(), ordered_.end(), std::less<const TProcess*>());
    } catch (const std::bad_alloc&) {
        ordered_.clear();  // every process searched in full: slower, the same matches
    }
}

// The answer holds for the trace as it was at construction; calls or node shifts changed since
// then need a new TCallOrder.
bool TCallOrder::inOrder(const TProcess* proc) const {
    return std::binary_search(ordered_.begin(), ordered_.end(), proc, std::less<const TProcess*>());
}

std::optional<TCallMatch> findNextCall(const TTrace& trace, const TCallCriteria& criteria, const TCallOrder& order,
                                       const TCallMatch& from, bool forward, unsigned threads, bool* complete) {
    // Set false up front so that each early return and the catch report an incomplete search; it
    // turns true only once a pass has run through.
    if (complete) *complete = false;
    try {
        const std::vector<TProcessMatches> all = searchTargets(trace);
        if (threads == 0) threads = vsk::availableCores();
        std::vector<std::optional<TCallMatch>> found(all.size());
        // The searches outlive the first pass because the second needs their split points, and it
        // also reuses the location answers already worked out.
        std::vector<std::optional<DirectedSearch>> searches(all.size());
        auto nearest = [&] {
            std::optional<TCallMatch> best;
            // Two processes never tie, because their keys differ at least in the process index;
            // the result does not depend on thread timing.
            for (const auto& f : found)
                if (f && (!best || (forward ? matchBefore(*f, *best) : matchBefore(*best, *f)))) best = f;
            return best;
        };
        bool ok = vsk::parallelFor(all.size(), threads, [&](size_t i) {
            searches[i].emplace(trace, all[i], criteria, order.inOrder(all[i].proc));
            found[i] = searches[i]->beyond(from, forward);
        });
        if (!ok) return std::nullopt;
        if (std::optional<TCallMatch> hit = nearest()) {
            if (complete) *complete = true;
            return hit;
        }
        // Past the end: round to the first match (forward) or the last.
        ok = vsk::parallelFor(all.size(), threads, [&](size_t i) {
            // Reached only when every entry of `found` is empty, so each is simply overwritten.
            found[i] = searches[i]->extreme(forward);
        });
        if (!ok) return std::nullopt;
        // An empty result with `complete` true means that no call matches, as opposed to a search
        // that broke off.
        if (complete) *complete = true;
        return nearest();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}
