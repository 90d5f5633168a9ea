#pragma once
// Internal to the model: one call that waited, as the wait analysis finds it, and the sums that
// turn such calls into the tables of TWaitStates. Both the analysis of one window and the index
// prepared for many windows feed their calls through here, so that their tables agree.
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "AnalysisAccess.h"
#include "WaitStates.h"

namespace vsk {

// One call that waited: from its start to `until` (not after its end), for the call of
// partnerRank at partnerPosition.
struct WaitEvent {
    TWaitKind kind;
    uint32_t rank, position;
    int64_t start, end;  // the call, on the aligned time line
    uint32_t callKind, location;
    int64_t until;
    uint32_t partnerRank, partnerPosition;
};

// What one rank contributes besides its waits, inside the window.
struct RankBusy {
    int64_t run = 0, mpi = 0;
};

// Sums per rank (shared by the workers), per site and per pair (one worker's).
class WaitAggregator {
public:
    WaitAggregator() = default;
    WaitAggregator(const TTimeWindow* window, std::atomic<int64_t>* rankWaits)
        : window_(window), rankWaits_(rankWaits) {}
    void operator()(const WaitEvent& e);

private:
    friend TWaitStates assembleWaitStates(const std::vector<RankProcess>&, const std::vector<RankBusy>&,
                                          const std::vector<std::atomic<int64_t>>&, std::vector<WaitAggregator>&,
                                          const TWaitRequest&);
    const TTimeWindow* window_ = nullptr;
    std::atomic<int64_t>* rankWaits_ = nullptr;  // rank * WAIT_KINDS + kind
    std::unordered_map<uint64_t, TWaitSite> sites_;
    std::unordered_map<uint64_t, TWaitPair> pairs_;
    TWaitSite* lastSite_ = nullptr;  // node pointers of unordered_map stay valid on insertion
    TWaitPair* lastPair_ = nullptr;
    uint64_t lastSiteKey_ = 0, lastPairKey_ = 0;
};

// The tables of one window: the ranks' busy figures, the rank waits the aggregators summed and
// their sites and pairs merged, sorted and cut to the request's lengths.
TWaitStates assembleWaitStates(const std::vector<RankProcess>& ranks, const std::vector<RankBusy>& busy,
                               const std::vector<std::atomic<int64_t>>& rankWaits, std::vector<WaitAggregator>& sinks,
                               const TWaitRequest& request);

// Every call that waits inside the window, by rank, position and wait kind, each naming the call
// it waited for. False when memory ran out.
bool collectWaits(const std::vector<RankProcess>& ranks, const TTimeWindow& window, unsigned threads,
                  std::vector<TWaitInstance>& out);

}  // namespace vsk
