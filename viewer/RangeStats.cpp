/*
 * Walks the call records of many processes in parallel and condenses them into per-kind figures or
 * a list of section numbers. Each worker writes only to its own part, so no locking is needed, and
 * the calling thread merges the parts once the loop has ended. A loop that reports failure
 * discards the partial figures and gives an empty result.
 */
#include "RangeStats.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "AnalysisAccess.h"
#include "Parallel.h"

std::vector<TKindTimes> kindTimes(const TTrace& trace, uint32_t section, const TTimeWindow& window) {
    try {
        const std::vector<vsk::RankProcess> ranks = vsk::rankProcesses(trace);
        const unsigned threads = vsk::availableCores();
        // Per worker: the figures of kinds below kDirect by kind, of the others in a map; merged
        // at the end.
        constexpr uint32_t kDirect = 4096;
        struct Part {
            std::vector<TKindTimes> direct = std::vector<TKindTimes>(kDirect);
            std::unordered_map<uint32_t, TKindTimes> other;
        };
        // Sized with the same item count and thread number as the loop below, because worker
        // indexes this vector.
        std::vector<Part> parts(vsk::workersFor(ranks.size(), threads));
        const bool done = vsk::parallelFor(ranks.size(), threads, [&](size_t r, size_t worker) {
            const TProcess* p = ranks[r].process;
            if (!p) return;
            const int64_t shift = ranks[r].shift;
            auto& out = parts[worker];
            uint32_t current = 0;
            const uint32_t count = vsk::callCount(*p);
            for (uint32_t pos = 0; pos < count; ++pos) {
                const TFunc& c = vsk::recordAt(*p, pos);
                // A marker switches the section for the records after it and is not counted
                // itself. Each process starts in section 0.
                if (c.kind == KIND_SECTION) {
                    current = p->locationOf(pos);
                    continue;
                }
                // Section 0 as the argument means the whole run, not just the calls before the
                // first marker.
                if (section != 0 && current != section) continue;
                // The shift matters only for the window test: a call starting at 900 with a shift
                // of 200 is judged at 1100. It would cancel out in the duration.
                if (!window.contains(vsk::wrapAdd(c.start, shift))) continue;
                const int64_t d = vsk::wrapSub(c.end, c.start);
                TKindTimes& k = c.kind < kDirect ? out.direct[c.kind] : out.other[c.kind];
                k.kind = c.kind;
                ++k.calls;
                k.total = vsk::wrapAdd(k.total, d);
                k.max = std::max(k.max, d);
            }
        });
        if (!done) return {};
        std::unordered_map<uint32_t, TKindTimes> all;
        const auto merge = [&all](const TKindTimes& t) {
            // Most slots of direct may be untouched; without this test they would all end up as an
            // entry for kind 0.
            if (t.calls == 0) return;
            TKindTimes& k = all[t.kind];
            k.kind = t.kind;
            k.calls += t.calls;
            k.total = vsk::wrapAdd(k.total, t.total);
            k.max = std::max(k.max, t.max);
        };
        for (const Part& part : parts) {
            for (const TKindTimes& t : part.direct) merge(t);
            for (const auto& [kind, t] : part.other) merge(t);
        }
        std::vector<TKindTimes> out;
        out.reserve(all.size());
        for (const auto& [kind, t] : all) out.push_back(t);
        // The map has no fixed order; breaking ties by kind makes the result the same on every
        // run.
        std::sort(out.begin(), out.end(), [](const TKindTimes& a, const TKindTimes& b) {
            return a.total != b.total ? a.total > b.total : a.kind < b.kind;
        });
        return out;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::vector<uint32_t> sectionNumbers(const TTrace& trace) {
    try {
        const unsigned threads = vsk::availableCores();
        std::vector<std::unordered_set<uint32_t>> parts(vsk::workersFor(trace.processes.size(), threads));
        const bool done = vsk::parallelFor(trace.processes.size(), threads, [&](size_t i, size_t worker) {
            const TProcess& p = *trace.processes[i];
            const uint32_t count = vsk::callCount(p);
            for (uint32_t pos = 0; pos < count; ++pos)
                if (vsk::recordAt(p, pos).kind == KIND_SECTION) parts[worker].insert(p.locationOf(pos));
        });
        if (!done) return {};
        // Starting with 0 lists it even when no marker has that number, and the set keeps it
        // single when one does.
        std::unordered_set<uint32_t> all{0};
        for (const auto& part : parts) all.insert(part.begin(), part.end());
        std::vector<uint32_t> out(all.begin(), all.end());
        std::sort(out.begin(), out.end());
        return out;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

QString windowText(const TTimeWindow& window) {
    // A default window supplies the bounds that count as open, so a side equal to its default is
    // shown as a word.
    const TTimeWindow open;
    const QString from = window.from == open.from ? QStringLiteral("start") : QString::number(window.from) + " us";
    const QString to = window.to == open.to ? QStringLiteral("end") : QString::number(window.to) + " us";
    return from + " to " + to;
}
