#pragma once
// Wait states of a loaded trace (records, links and aligned clocks), on the aligned time line:
// how long calls waited for a partner that came late, per rank, per source location and, for
// late senders, per pair of ranks. Messages are paired by the links; collective instances are
// matched by communicator, kind and order on each member, as the links match them.
//
//   late sender     a receive (blocking, or the wait that completes an MPI_Irecv) that starts
//                   before its send starts waits from its start to the send's start;
//   late receiver   a blocking MPI_Send still running when its receive starts waits from its
//                   start to the receive's start;
//   late broadcast  a member of a one-to-all collective (Bcast, Scatter, Scatterv) that enters
//                   before the root waits until the root enters;
//   early reduce    the root of an all-to-one collective (Reduce, Gather, Gatherv) that enters
//                   before the last member waits until that member enters;
//   N x N           each member of an all-to-all collective waits from its entry until the last
//                   member enters.
// Every wait is clipped to its call and to the window.
#include <array>
#include <cstdint>
#include <vector>

#include "TimeMath.h"
#include "TraceFormat.h"
#include "TimeWindow.h"

class TTrace;

// The all-to-all collectives whose members each wait for the last to enter: the rootless ones
// except the prefix reductions (MPI_Scan, MPI_Exscan), where a member waits only for the lower ranks.
constexpr bool isAllToAll(uint32_t kind) {
    return vsk::isRootless(kind) && kind != vsk::K_SCAN && kind != vsk::K_EXSCAN;
}

enum TWaitKind : uint8_t {
    WAIT_LATE_SENDER,
    WAIT_LATE_RECEIVER,
    WAIT_LATE_BROADCAST,
    WAIT_EARLY_REDUCE,
    WAIT_NXN,
    WAIT_KINDS
};

struct TRankWaits {
    bool present = false;  // a process has this rank
    int64_t run = 0;       // first call's start to last call's end, inside the window
    int64_t mpi = 0;       // inside calls (section markers aside, overlapping records once)
    std::array<int64_t, WAIT_KINDS> wait{};
    int64_t total() const {
        int64_t t = 0;
        for (int64_t w : wait) t = vsk::wrapAdd(t, w);
        return t;
    }
};

// Wait time at one source location, of one kind of call.
struct TWaitSite {
    uint32_t location = 0;  // file << 16 | line
    uint32_t kind = 0;      // of the waiting calls, unfinished bit cleared
    uint64_t count = 0;     // waiting calls that start inside the window
    int64_t total = 0;
    uint32_t worstRank = 0;  // the call that waited longest
    int64_t worstWait = 0;
    int64_t worstStart = 0;  // its start on the aligned time line
};

// Late-sender time of a receiving rank waiting for a sending rank.
struct TWaitPair {
    uint32_t receiver = 0, sender = 0;
    uint64_t count = 0;  // waiting receives that start inside the window
    int64_t total = 0;
};

// One call that waited (waitInstances), and the call it waited for: the send of a late sender,
// the receive of a late receiver, the root's call of a late broadcast, the last member's call of
// an early reduce or an N x N wait (the lowest rank among members that entered at once).
struct TWaitInstance {
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    uint32_t rank = 0, position = 0;
    TWaitKind kind = WAIT_LATE_SENDER;
    int64_t start = 0, end = 0;  // the call, aligned
    int64_t until = 0;           // the wait's end, aligned: from start to until, not clipped
    int64_t wait = 0;            // inside the window, > 0
    uint32_t partnerRank = kNone, partnerPosition = kNone;  // kNone: not known
    bool operator==(const TWaitInstance&) const = default;
};

struct TWaitRequest {
    TTimeWindow window;
    size_t sites = 10;     // source locations kept, most wait time first
    size_t pairs = 10;     // rank pairs kept, most late-sender time first
    unsigned threads = 0;  // 0: every core
};

struct TWaitStates {
    bool complete = false;          // false when memory ran out; then nothing else is set
    std::vector<TRankWaits> ranks;  // ranks 0 .. processCount - 1, from the first process of each
    TRankWaits sum;                 // of the ranks' figures (present when any rank is)
    std::vector<TWaitSite> sites;   // most wait time first; ties by location, then kind
    std::vector<TWaitPair> pairs;   // most late-sender time first; ties by receiver, then sender
};

TWaitStates computeWaitStates(const TTrace& trace, const TWaitRequest& request);
// Every call that waits inside the window, by rank, position and wait kind. Empty when memory
// ran out.
std::vector<TWaitInstance> waitInstances(const TTrace& trace, const TTimeWindow& window, unsigned threads = 0);
