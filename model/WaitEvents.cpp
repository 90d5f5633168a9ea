/*
 * Turns single waiting calls into the tables of one time window. A worker feeds its events to its
 * own aggregator, which clips them to the window and adds them to a per-rank array shared by the
 * workers and to its private maps of sites and rank pairs. Once the workers are done,
 * assembleWaitStates folds the private maps into one, sorts the entries and cuts them to the
 * requested lengths. It uses the aggregators up on the way.
 */
#include "WaitEvents.h"

#include <algorithm>

namespace vsk {

namespace {

// Worst instance first: longer wait, then lower rank, then earlier start.
bool worse(int64_t wait, uint32_t rank, int64_t start, const TWaitSite& than) {
    if (wait != than.worstWait) return wait > than.worstWait;
    if (rank != than.worstRank) return rank < than.worstRank;
    return start < than.worstStart;
}

}  // namespace

// A wait that overlaps nothing of the window leaves no trace, not even an empty site. One that
// began outside the window but reaches into it adds its clipped time without raising the count. An
// aggregator made by the default constructor has null pointers here and must not be fed.
void WaitAggregator::operator()(const WaitEvent& e) {
    const int64_t t = window_->overlap(e.start, e.until);
    if (t <= 0) return;
    const uint64_t counted = window_->contains(e.start) ? 1 : 0;
    // The cells are plain sums that publish no other data, so relaxed order is enough. Rank 2 with
    // kind 1 lands in cell 2 * WAIT_KINDS + 1; the rank is widened first so that the product is
    // not cut to 32 bits.
    rankWaits_[size_t{e.rank} * WAIT_KINDS + e.kind].fetch_add(t, std::memory_order_relaxed);
    // Without the unfinished flag, finished and unfinished calls of one kind at one location share
    // a site.
    const uint32_t kind = e.callKind & ~KIND_UNFINISHED;
    const uint64_t siteKey = uint64_t{e.location} << 32 | kind;
    // Waits in a row often have the same site and pair: the last ones are kept at hand.
    if (!lastSite_ || siteKey != lastSiteKey_) {
        auto [it, fresh] = sites_.try_emplace(siteKey);
        if (fresh) {
            it->second.location = e.location;
            it->second.kind = kind;
            // Any wait that gets this far is at least 1, so -1 makes the first event of a site its
            // worst instance.
            it->second.worstWait = -1;
        }
        lastSite_ = &it->second;
        lastSiteKey_ = siteKey;
    }
    TWaitSite& s = *lastSite_;
    s.count += counted;
    s.total = wrapAdd(s.total, t);
    if (worse(t, e.rank, e.start, s)) {
        s.worstRank = e.rank;
        s.worstWait = t;
        s.worstStart = e.start;
    }
    // Pairs are kept for late senders alone: the waiting rank is the receiver, the rank it waited
    // for the sender.
    if (e.kind != WAIT_LATE_SENDER) return;
    const uint64_t pairKey = uint64_t{e.rank} << 32 | e.partnerRank;
    if (!lastPair_ || pairKey != lastPairKey_) {
        auto [it, fresh] = pairs_.try_emplace(pairKey);
        if (fresh) {
            it->second.receiver = e.rank;
            it->second.sender = e.partnerRank;
        }
        lastPair_ = &it->second;
        lastPairKey_ = pairKey;
    }
    lastPair_->count += counted;
    lastPair_->total = wrapAdd(lastPair_->total, t);
}

// Call this after the workers have finished, with at least one sink, since the first is read
// unconditionally. Ranks are indexed by number; one without a process keeps its default row and
// adds nothing to the sum row.
TWaitStates assembleWaitStates(const std::vector<RankProcess>& ranks, const std::vector<RankBusy>& busy,
                               const std::vector<std::atomic<int64_t>>& rankWaits, std::vector<WaitAggregator>& sinks,
                               const TWaitRequest& request) {
    const size_t n = ranks.size();
    TWaitStates out;
    out.ranks.resize(n);
    for (size_t r = 0; r < n; ++r) {
        if (!ranks[r].process) continue;
        TRankWaits& w = out.ranks[r];
        w.present = true;
        w.run = busy[r].run;
        w.mpi = busy[r].mpi;
        for (size_t k = 0; k < WAIT_KINDS; ++k) w.wait[k] = rankWaits[r * WAIT_KINDS + k].load();
        out.sum.present = true;
        out.sum.run = wrapAdd(out.sum.run, w.run);
        out.sum.mpi = wrapAdd(out.sum.mpi, w.mpi);
        for (size_t k = 0; k < WAIT_KINDS; ++k) out.sum.wait[k] = wrapAdd(out.sum.wait[k], w.wait[k]);
    }

    // The first sink's maps are taken over as the target of the merge, which spares copying their
    // entries.
    std::unordered_map<uint64_t, TWaitSite> sites = std::move(sinks[0].sites_);
    std::unordered_map<uint64_t, TWaitPair> pairs = std::move(sinks[0].pairs_);
    for (size_t k = 1; k < sinks.size(); ++k) {
        for (const auto& [key, s] : sinks[k].sites_) {
            auto [it, fresh] = sites.try_emplace(key, s);
            if (fresh) continue;
            TWaitSite& into = it->second;
            into.count += s.count;
            into.total = wrapAdd(into.total, s.total);
            // Ties on the wait are settled by rank and start, so the worst instance does not
            // depend on how the calls were spread over the workers.
            if (worse(s.worstWait, s.worstRank, s.worstStart, into)) {
                into.worstRank = s.worstRank;
                into.worstWait = s.worstWait;
                into.worstStart = s.worstStart;
            }
        }
        for (const auto& [key, p] : sinks[k].pairs_) {
            auto [it, fresh] = pairs.try_emplace(key, p);
            if (fresh) continue;
            it->second.count += p.count;
            it->second.total = wrapAdd(it->second.total, p.total);
        }
        // Frees this worker's maps as soon as they are merged, before the next sink is read.
        sinks[k] = WaitAggregator{};
    }
    for (const auto& [key, s] : sites) out.sites.push_back(s);
    for (const auto& [key, p] : pairs) out.pairs.push_back(p);
    // Location and kind together are the map key, so no two sites compare equal and the hash map's
    // order cannot show in the table.
    auto bySite = [](const TWaitSite& a, const TWaitSite& b) {
        if (a.total != b.total) return a.total > b.total;
        if (a.location != b.location) return a.location < b.location;
        return a.kind < b.kind;
    };
    auto byPair = [](const TWaitPair& a, const TWaitPair& b) {
        if (a.total != b.total) return a.total > b.total;
        if (a.receiver != b.receiver) return a.receiver < b.receiver;
        return a.sender < b.sender;
    };
    // Just the kept part is put in order; the rest is cut off unsorted. A request for 10 sites
    // when 4 exist keeps 4.
    const size_t keepSites = std::min(request.sites, out.sites.size());
    std::partial_sort(out.sites.begin(), out.sites.begin() + static_cast<std::ptrdiff_t>(keepSites), out.sites.end(),
                      bySite);
    out.sites.resize(keepSites);
    const size_t keepPairs = std::min(request.pairs, out.pairs.size());
    std::partial_sort(out.pairs.begin(), out.pairs.begin() + static_cast<std::ptrdiff_t>(keepPairs), out.pairs.end(),
                      byPair);
    out.pairs.resize(keepPairs);
    out.complete = true;
    return out;
}

}  // namespace vsk
