#pragma once
// Internal to the model: how the analyses (wait states, load imbalance, time windows) read a
// loaded trace: the process that answers for each rank with its node shift, the calls of a
// process and the receiving end of a link. They read records only through here.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "TFunc.h"
#include "TLink.h"
#include "TProcess.h"
#include "TTrace.h"
#include "TimeMath.h"
#include "TimeWindow.h"

namespace vsk {

struct RankProcess {
    const TProcess* process = nullptr;  // null: no process has the rank
    int64_t shift = 0;                  // of its node: local time + shift = aligned time
};

inline constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

// Index = rank, for ranks 0 .. processCount - 1: the first process in the current order with
// that rank, as the by-rank queries take it.
inline std::vector<RankProcess> rankProcesses(const TTrace& trace) {
    const uint32_t n = trace.processCount();
    const uint32_t nodes = trace.nodeCount();
    std::vector<RankProcess> out(n);
    for (uint32_t r = 0; r < n; ++r) {
        const TProcess* p = trace.processByRank(r);
        if (!p) continue;
        out[r].process = p;
        if (p->nodeIndex < nodes && p->nodeIndex < trace.nodes.size()) {
            const TNode& node = trace.nodes[p->nodeIndex];
            out[r].shift = wrapSub(node.initGlobal, node.initLocal);
        }
    }
    return out;
}

inline uint32_t callCount(const TProcess& p) { return static_cast<uint32_t>(p.calls.size()); }

// The record at a position below callCount: times (local clock), kind and flags, without the
// call's details.
inline const TFunc& recordAt(const TProcess& p, uint32_t position) { return p.calls[position]; }

// The call at a position below callCount, with its times moved onto the aligned time line.
inline TCall alignedCall(const TProcess& p, uint32_t position, int64_t shift) {
    TCall c = p.callAt(position);
    c.start = wrapAdd(c.start, shift);
    c.end = wrapAdd(c.end, shift);
    return c;
}

// Position of a link's receiving call among the calls of r, or kNoPosition when it is not one of
// r's (a link to another process of the same rank).
inline uint32_t receivePosition(const TProcess& r, const TLink& link) {
    const TFunc* base = r.calls.data();
    const size_t count = r.calls.size();
    if (!link.call || count == 0) return kNoPosition;
    if (std::less<const TFunc*>{}(link.call, base) || !std::less<const TFunc*>{}(link.call, base + count))
        return kNoPosition;
    return static_cast<uint32_t>(link.call - base);
}

// Walks the links of one process's sending calls in ascending call positions: linksAt for a walk
// that never goes back, without a search per call.
class LinkCursor {
public:
    explicit LinkCursor(const TProcess& p) : links_(p.links) {}
    std::span<const TLink> at(uint32_t position) {
        while (next_ < links_.size() && links_[next_].send < position) ++next_;
        size_t end = next_;
        while (end < links_.size() && links_[end].send == position) ++end;
        // The receiving records lie in other processes' memory: ask for them a few links ahead.
        if (end + kAhead < links_.size()) __builtin_prefetch(links_[end + kAhead].call);
        return {links_.data() + next_, end - next_};
    }

private:
    static constexpr size_t kAhead = 8;
    const std::vector<TLink>& links_;
    size_t next_ = 0;
};

// The time a process spends inside its calls, clipped to a window: calls fed in order, a stretch
// that overlapping records share counted once.
class BusyTime {
public:
    // The part of [start, end] not yet counted, inside the window.
    int64_t add(int64_t start, int64_t end, const TTimeWindow& window) {
        int64_t from = start;
        if (covered_) {
            if (end <= coveredEnd_) return 0;
            from = std::max(start, coveredEnd_);
        }
        covered_ = true;
        coveredEnd_ = end;
        return window.overlap(from, end);
    }

private:
    bool covered_ = false;
    int64_t coveredEnd_ = 0;
};

}  // namespace vsk
