#include "RangeStats.h"

#include <algorithm>
#include <new>
#include <unordered_map>

#include "AnalysisAccess.h"
#include "Parallel.h"

std::vector<TKindTimes> kindTimes(const TTrace& trace, uint32_t section, const TTimeWindow& window) {
    try {
        const std::vector<vsk::RankProcess> ranks = vsk::rankProcesses(trace);
        const unsigned threads = vsk::availableCores();
        // Per worker: kind -> figures; merged at the end.
        std::vector<std::unordered_map<uint32_t, TKindTimes>> parts(vsk::workersFor(ranks.size(), threads));
        const bool done = vsk::parallelFor(ranks.size(), threads, [&](size_t r, size_t worker) {
            const TProcess* p = ranks[r].process;
            if (!p) return;
            const int64_t shift = ranks[r].shift;
            auto& out = parts[worker];
            uint32_t current = 0;
            const uint32_t count = vsk::callCount(*p);
            for (uint32_t pos = 0; pos < count; ++pos) {
                const TFunc& c = vsk::recordAt(*p, pos);
                if (c.kind == KIND_SECTION) {
                    current = p->locationOf(pos);
                    continue;
                }
                if (section != 0 && current != section) continue;
                if (!window.contains(vsk::wrapAdd(c.start, shift))) continue;
                const int64_t d = vsk::wrapSub(c.end, c.start);
                TKindTimes& k = out[c.kind];
                k.kind = c.kind;
                ++k.calls;
                k.total = vsk::wrapAdd(k.total, d);
                k.max = std::max(k.max, d);
            }
        });
        if (!done) return {};
        std::unordered_map<uint32_t, TKindTimes> all;
        for (const auto& part : parts)
            for (const auto& [kind, t] : part) {
                TKindTimes& k = all[kind];
                k.kind = kind;
                k.calls += t.calls;
                k.total = vsk::wrapAdd(k.total, t.total);
                k.max = std::max(k.max, t.max);
            }
        std::vector<TKindTimes> out;
        out.reserve(all.size());
        for (const auto& [kind, t] : all) out.push_back(t);
        std::sort(out.begin(), out.end(), [](const TKindTimes& a, const TKindTimes& b) {
            return a.total != b.total ? a.total > b.total : a.kind < b.kind;
        });
        return out;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

QString windowText(const TTimeWindow& window) {
    const TTimeWindow open;
    const QString from = window.from == open.from ? QStringLiteral("start") : QString::number(window.from) + " us";
    const QString to = window.to == open.to ? QStringLiteral("end") : QString::number(window.to) + " us";
    return from + " to " + to;
}
