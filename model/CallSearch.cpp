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
    return (callFlags(f.kind & ~KIND_UNFINISHED, 0, 0) & (TF_SEND | TF_RECV)) != 0;
}

std::string locationText(const TTrace& trace, uint32_t location) {
    return trace.fileName(location >> 16) + ":" + std::to_string(location & 0xFFFF);
}

uint32_t sectionAt(const TProcess& proc, uint32_t position) {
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
    return TCallMatch{m.startOf(position), 0, m.rank, m.process, position, m.proc};
}

// The matches of one process, in call order; false when their starts are not in order.
bool searchProcess(const TTrace& trace, const TProcess& proc, int64_t shift, const TCallCriteria& c,
                   std::vector<uint32_t>& out) {
    if (c.rankLo && proc.rank < *c.rankLo) return true;
    if (c.rankHi && proc.rank > *c.rankHi) return true;
    bool inOrder = true;
    int64_t lastStart = std::numeric_limits<int64_t>::min();
    const bool needSection = c.section.has_value();
    const bool needMessage = c.peer || c.tag;
    // Whether the file:line text is found, once per detail entry of this process.
    std::vector<int8_t> locationHit(c.location.empty() ? 0 : proc.details.size(), -1);
    uint32_t section = 0;
    const size_t n = proc.calls.size();
    for (size_t pos = 0; pos < n; ++pos) {
        const TFunc& f = proc.calls[pos];
        if (f.kind == KIND_SECTION) {
            if (needSection) section = proc.locationOf(static_cast<uint32_t>(pos));
            continue;
        }
        if (c.kind && (f.kind & ~KIND_UNFINISHED) != *c.kind) continue;
        if (c.minDuration > 0 && vsk::wrapSub(f.end, f.start) < c.minDuration) continue;
        if (needSection && section != *c.section) continue;
        if (needMessage && !isMessageCall(f)) continue;
        if (needMessage || !c.location.empty()) {
            const TCallDetail& d = proc.detailOf(static_cast<uint32_t>(pos));
            if (c.tag && d.tag != *c.tag) continue;
            if (c.peer && vsk::worldPeerOf(proc.commAt(static_cast<uint32_t>(pos)), d.peer) != *c.peer) continue;
            if (!c.location.empty()) {
                const size_t slot = static_cast<size_t>(&d - proc.details.data());
                int8_t hit = slot < locationHit.size() ? locationHit[slot] : int8_t(-1);
                if (hit < 0) {
                    hit = locationText(trace, d.location).find(c.location) != std::string::npos;
                    if (slot < locationHit.size()) locationHit[slot] = hit;
                }
                if (!hit) continue;
            }
        }
        const int64_t start = vsk::wrapAdd(f.start, shift);
        inOrder = inOrder && start >= lastStart;
        lastStart = start;
        out.push_back(static_cast<uint32_t>(pos));
    }
    return inOrder;
}

}  // namespace

TMatchSet findCalls(const TTrace& trace, const TCallCriteria& criteria, unsigned threads) {
    TMatchSet set;
    try {
        const size_t count = trace.processes.size();
        std::vector<TProcessMatches> all(count);
        for (size_t i = 0; i < count; ++i) {
            const TProcess& p = *trace.processes[i];
            all[i].proc = &p;
            all[i].process = static_cast<uint32_t>(i);
            all[i].rank = p.rank;
            all[i].shift = trace.nodeShift(p.nodeIndex);
        }
        if (threads == 0) threads = vsk::availableCores();
        const bool ok = vsk::parallelFor(count, threads, [&](size_t i) {
            TProcessMatches& m = all[i];
            // Calls of a process are nearly always in start order already.
            if (!searchProcess(trace, *m.proc, m.shift, criteria, m.positions)) {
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
    size_t number = forward ? before : before - 1;
    if (!best) {
        // Past the end: round to the first (forward) or the last match.
        for (const TProcessMatches& m : byProcess) {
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
