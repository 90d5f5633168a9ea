#include "CallSearch.h"

#include <algorithm>
#include <new>
#include <unordered_map>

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

namespace {

// The matches of one process, in call order.
void searchProcess(const TTrace& trace, const TProcess& proc, uint32_t index, int64_t shift, const TCallCriteria& c,
                   std::vector<TCallMatch>& out) {
    if (c.rankLo && proc.rank < *c.rankLo) return;
    if (c.rankHi && proc.rank > *c.rankHi) return;
    const bool needSection = c.section.has_value();
    const bool needMessage = c.peer || c.tag;
    // File names are looked up once per distinct location of this process.
    std::unordered_map<uint32_t, bool> locationHit;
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
                auto it = locationHit.find(d.location);
                if (it == locationHit.end())
                    it = locationHit
                             .emplace(d.location, locationText(trace, d.location).find(c.location) != std::string::npos)
                             .first;
                if (!it->second) continue;
            }
        }
        out.push_back(TCallMatch{vsk::wrapAdd(f.start, shift), vsk::wrapAdd(f.end, shift), proc.rank, index,
                                 static_cast<uint32_t>(pos), &proc});
    }
}

}  // namespace

std::vector<TCallMatch> findCalls(const TTrace& trace, const TCallCriteria& criteria, unsigned threads) {
    try {
        const size_t count = trace.processes.size();
        std::vector<int64_t> shifts(trace.nodes.size());
        for (size_t k = 0; k < shifts.size(); ++k) shifts[k] = trace.nodeShift(static_cast<uint32_t>(k));
        std::vector<std::vector<TCallMatch>> perProcess(count);
        if (threads == 0) threads = vsk::availableCores();
        const bool ok = vsk::parallelFor(count, threads, [&](size_t i) {
            const TProcess& p = *trace.processes[i];
            const int64_t shift = p.nodeIndex < shifts.size() ? shifts[p.nodeIndex] : 0;
            searchProcess(trace, p, static_cast<uint32_t>(i), shift, criteria, perProcess[i]);
            // Calls of a process are nearly always in start order already.
            if (!std::is_sorted(perProcess[i].begin(), perProcess[i].end(), matchBefore))
                std::sort(perProcess[i].begin(), perProcess[i].end(), matchBefore);
        });
        if (!ok) return {};
        // Merge the sorted lists pairwise, on several threads per round.
        while (perProcess.size() > 1) {
            const size_t pairs = perProcess.size() / 2;
            std::vector<std::vector<TCallMatch>> merged((perProcess.size() + 1) / 2);
            const bool mergedOk = vsk::parallelFor(pairs, threads, [&](size_t k) {
                std::vector<TCallMatch>& a = perProcess[2 * k];
                std::vector<TCallMatch>& b = perProcess[2 * k + 1];
                std::vector<TCallMatch> m(a.size() + b.size());
                std::merge(a.begin(), a.end(), b.begin(), b.end(), m.begin(), matchBefore);
                std::vector<TCallMatch>().swap(a);
                std::vector<TCallMatch>().swap(b);
                merged[k] = std::move(m);
            });
            if (!mergedOk) return {};
            if (perProcess.size() % 2) merged.back() = std::move(perProcess.back());
            perProcess = std::move(merged);
        }
        return perProcess.empty() ? std::vector<TCallMatch>{} : std::move(perProcess.front());
    } catch (const std::bad_alloc&) {
        return {};
    }
}

size_t nextMatch(const std::vector<TCallMatch>& matches, const TCallMatch& from, bool forward) {
    if (matches.empty()) return NO_MATCH;
    if (forward) {
        const auto it = std::upper_bound(matches.begin(), matches.end(), from, matchBefore);
        return it == matches.end() ? 0 : static_cast<size_t>(it - matches.begin());
    }
    const auto it = std::lower_bound(matches.begin(), matches.end(), from, matchBefore);
    return it == matches.begin() ? matches.size() - 1 : static_cast<size_t>(it - matches.begin()) - 1;
}
