/*
 * Splits each rank's run into time inside and outside calls, by section and for the whole run, and
 * measures how the ranks differ. computeImbalance wraps computeOrThrow, which runs rankParts on
 * several threads, each rank writing only its own slot. One thread then regroups the parts by
 * section, and finish turns each group into spreads and extremes. The regrouping visits ranks in
 * ascending order, and the tie order in finish depends on that.
 */
#include "Imbalance.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <new>

#include "AnalysisAccess.h"
#include "Parallel.h"

namespace {

// One rank's figures in one section (0: the whole run).
struct SectionPart {
    uint32_t section = 0;
    int64_t run = 0, mpi = 0;
    bool inWindow = false;
};

// The returned reference lasts only until the next new section, since push_back may move the
// parts.
SectionPart& partOf(std::vector<SectionPart>& parts, uint32_t section) {
    for (SectionPart& p : parts)
        if (p.section == section) return p;
    parts.push_back(SectionPart{section, 0, 0, false});
    return parts.back();
}

// Both ends count: a stretch from 20 to 30 meets a window from 10 to 20, so a rank can take part
// with no overlapping time.
bool meets(const TTimeWindow& w, int64_t a, int64_t b) { return a <= w.to && b >= w.from; }

std::vector<SectionPart> rankParts(const TProcess& p, int64_t shift, const TTimeWindow& window) {
    std::vector<SectionPart> parts;
    const uint32_t count = vsk::callCount(p);
    if (count == 0) return parts;
    const int64_t first = vsk::alignedCall(p, 0, shift).start, last = vsk::alignedCall(p, count - 1, shift).end;
    // The whole run must be the first part, because the loop below adds to parts[0] directly.
    parts.push_back(SectionPart{0, window.overlap(first, last), 0, meets(window, first, last)});
    vsk::BusyTime inside;
    uint32_t current = 0;
    int64_t stretchStart = 0;
    // Ends the open stretch. Before the first marker current is 0, and that time belongs to the
    // whole run alone, which is already counted.
    auto close = [&](int64_t end) {
        if (current == 0) return;
        SectionPart& s = partOf(parts, current);
        s.run = vsk::wrapAdd(s.run, window.overlap(stretchStart, end));
        s.inWindow = s.inWindow || meets(window, stretchStart, end);
    };
    for (uint32_t pos = 0; pos < count; ++pos) {
        const TFunc& f = vsk::recordAt(p, pos);
        const int64_t start = vsk::wrapAdd(f.start, shift);
        if (f.kind == KIND_SECTION) {
            close(start);
            current = p.callAt(pos).location;
            stretchStart = start;
            if (current != 0) partOf(parts, current);
            continue;
        }
        // One BusyTime serves the whole rank, so overlap is counted once even across a marker:
        // records 0 to 10 and 5 to 15 add 10, then 5.
        const int64_t d = inside.add(start, vsk::wrapAdd(f.end, shift), window);
        parts[0].mpi = vsk::wrapAdd(parts[0].mpi, d);
        if (current != 0) {
            SectionPart& s = partOf(parts, current);
            s.mpi = vsk::wrapAdd(s.mpi, d);
        }
    }
    close(last);
    return parts;
}

TSectionLoad finish(uint32_t section, std::vector<TRankLoad> ranks, size_t extremes) {
    TSectionLoad out;
    out.section = section;
    std::vector<int64_t> compute, mpi;
    compute.reserve(ranks.size());
    mpi.reserve(ranks.size());
    for (const TRankLoad& r : ranks) {
        compute.push_back(r.compute());
        mpi.push_back(r.mpi);
    }
    out.compute = spreadOf(compute);
    out.mpi = spreadOf(mpi);
    std::vector<TRankLoad> order = ranks;
    std::stable_sort(order.begin(), order.end(),
                     [](const TRankLoad& a, const TRankLoad& b) { return a.compute() > b.compute(); });
    out.slowest.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(extremes, order.size())));
    // Ties are still in rank order after the first stable sort, so this one keeps them so.
    std::stable_sort(order.begin(), order.end(),
                     [](const TRankLoad& a, const TRankLoad& b) { return a.compute() < b.compute(); });
    out.fastest.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(extremes, order.size())));
    out.ranks = std::move(ranks);
    return out;
}

TImbalance computeOrThrow(const TTrace& trace, const TImbalanceRequest& request) {
    const std::vector<vsk::RankProcess> ranks = vsk::rankProcesses(trace);
    std::vector<std::vector<SectionPart>> parts(ranks.size());
    const unsigned threads = request.threads ? request.threads : vsk::availableCores();
    TImbalance out;
    if (!vsk::parallelFor(ranks.size(), threads, [&](size_t r) {
            // A rank without a process leaves its parts empty and so appears in no section.
            if (ranks[r].process) parts[r] = rankParts(*ranks[r].process, ranks[r].shift, request.window);
        }))
        return out;
    std::map<uint32_t, std::vector<TRankLoad>> bySection;
    // Creates the whole-run entry up front, so it comes first in the result even when no rank
    // meets the window.
    bySection[0];
    for (size_t r = 0; r < parts.size(); ++r) {
        for (const SectionPart& s : parts[r])
            if (s.inWindow) bySection[s.section].push_back(TRankLoad{static_cast<uint32_t>(r), s.run, s.mpi});
        // Releases each rank's parts once copied, to keep the peak memory down.
        parts[r] = {};
    }
    for (auto& [section, loads] : bySection)
        out.sections.push_back(finish(section, std::move(loads), request.extremes));
    out.complete = true;
    return out;
}

}  // namespace

TLoadSpread spreadOf(const std::vector<int64_t>& values) {
    TLoadSpread s;
    if (values.empty()) return s;
    s.min = *std::min_element(values.begin(), values.end());
    s.max = *std::max_element(values.begin(), values.end());
    double sum = 0;
    // Summing as double avoids integer overflow, at the cost of exactness for very large values.
    for (int64_t v : values) sum += static_cast<double>(v);
    s.mean = sum / static_cast<double>(values.size());
    double squares = 0;
    for (int64_t v : values) {
        const double d = static_cast<double>(v) - s.mean;
        squares += d * d;
    }
    const double deviation = std::sqrt(squares / static_cast<double>(values.size()));
    // For 2, 4 and 6 the mean is 4, so imbalance is (6 - 4) / 6, about 0.33, and variation is
    // about 1.63 / 4, or 0.41.
    if (s.max > 0) s.imbalance = (static_cast<double>(s.max) - s.mean) / static_cast<double>(s.max);
    if (s.mean != 0) s.variation = deviation / s.mean;
    return s;
}

TImbalance computeImbalance(const TTrace& trace, const TImbalanceRequest& request) {
    try {
        return computeOrThrow(trace, request);
    } catch (const std::bad_alloc&) {
        return TImbalance{};
    }
}
