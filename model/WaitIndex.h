#pragma once
// The wait analysis of a whole run, kept for a trace that is looked at again and again: every call
// that waited, by rank and start, and checkpoints of each rank's time inside calls. The tables of
// any time window then come from the waits inside it and a few calls around its edges instead of
// a walk over every call, with the same figures as computeWaitStates.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "WaitStates.h"

class TProcess;
class TTrace;

class TWaitIndex {
public:
    // Null when memory ran out. The index stays valid while the trace's processes and their
    // order stay as they were.
    static std::shared_ptr<const TWaitIndex> build(const TTrace& trace, unsigned threads = 0);

    // computeWaitStates(trace, request) for the trace the index was built from (computed so when
    // another process now answers for a rank).
    TWaitStates states(const TTrace& trace, const TWaitRequest& request) const;

    uint32_t rankCount() const { return static_cast<uint32_t>(rankBegin_.size() - 1); }
    // The process that answered for a rank when the index was made (null: none, or out of range).
    // A sort that puts another process of the same rank first makes the index that rank's only
    // for this one.
    const TProcess* processOf(uint32_t rank) const { return rank < processes_.size() ? processes_[rank] : nullptr; }
    size_t size() const { return waits_.size(); }
    // The waits of one rank (wait = until - start), by start; then by position and kind.
    std::span<const TWaitInstance> ofRank(uint32_t rank) const;
    // The running maximum of `until` over ofRank(rank), for the search by time.
    std::span<const int64_t> untilMaxOfRank(uint32_t rank) const;
    // The waits of one call, by kind.
    std::vector<TWaitInstance> ofCall(uint32_t rank, uint32_t position) const;

private:
    // The state of the walk that sums a rank's time inside calls, before the call at `position`.
    struct Checkpoint {
        uint32_t position = 0;
        bool covered = false;    // a call was counted before
        int64_t coveredEnd = 0;  // the latest end counted so far
        int64_t inside = 0;      // time inside calls before this point
    };
    // A rank's time inside calls before t (what a window [t, +inf) leaves out).
    int64_t insideBefore(const TProcess& p, int64_t shift, uint32_t rank, int64_t t) const;

    std::vector<const TProcess*> processes_;  // by rank
    std::vector<TWaitInstance> waits_;
    std::vector<int64_t> untilMax_;
    std::vector<size_t> rankBegin_;  // rank r's waits are [rankBegin_[r], rankBegin_[r + 1])
    std::vector<uint32_t> byCall_;   // indices of waits_, by rank, position and kind
    std::vector<Checkpoint> checkpoints_;
    std::vector<size_t> checkBegin_;  // as rankBegin_, for the checkpoints
    std::vector<uint8_t> walkWhole_;  // ranks whose times are too wide for checkpoints: walked whole
};
