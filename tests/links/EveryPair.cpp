/*
 * One scan of each process turns its sends and candidate receives into peer sets. Then, for each
 * ordered pair of distinct processes, the receiver's accepting calls fill the queues and the
 * sender's calls take from them, both in call order, so earlier sends choose first. Matches are
 * kept as positions and stored together after the last pair.
 */
#include "EveryPair.h"

#include "LinkStore.h"
#include "PeerSet.h"
#include "RankDirectory.h"
#include "ReceiveQueues.h"

using namespace vsk;

void linkEveryPair(std::vector<std::unique_ptr<TProcess>>& procs) {
    const uint32_t n = static_cast<uint32_t>(procs.size());
    std::vector<CommRanks> ranks(n);
    for (uint32_t i = 0; i < n; ++i) ranks[i].reset(*procs[i]);

    // What each send reaches and what each receive accepts, worked out once per call.
    struct Send {
        uint32_t call;
        ReceiveQueues::Key key;  // sender filled in per pair
        PeerSet set;
    };
    struct Receive {
        uint32_t call;
        PeerSet set;
    };
    std::vector<std::vector<Send>> sends(n);
    std::vector<std::vector<Receive>> receives(n);
    for (uint32_t i = 0; i < n; ++i) {
        const TProcess& X = *procs[i];
        for (uint32_t j = 0; j < X.calls.size(); ++j) {
            const TFunc& f = X.calls[j];
            if (isCandidate(f)) {
                const PeerSet set = receiveSet(ranks[i], X, f, j);
                if (set.reach != Reach::None) receives[i].push_back({j, set});
            } else if (isSend(f)) {
                const PeerSet set = sendSet(ranks[i], X, f, j);
                if (set.reach == Reach::None) continue;
                const bool coll = (f.flags & TF_COLL) != 0;
                const TCallDetail& d = X.detailOf(j);
                // A collective is keyed by its kind with a final 1, a message by its tag with a
                // final 0, so MPI_Bcast (kind 5) and a message with tag 5 get different keys.
                sends[i].push_back({j, {i, d.comm, coll ? static_cast<int32_t>(f.kind) : d.tag, coll ? 1u : 0u}, set});
            }
        }
    }

    std::vector<FoundLink> found;
    ReceiveQueues queues;
    for (uint32_t p = 0; p < n; ++p) {
        const TProcess& P = *procs[p];
        for (uint32_t q = 0; q < n; ++q) {
            if (q == p || sends[q].empty() || receives[p].empty()) continue;
            // Emptying the queues for each sender makes p's receives available again: the root's
            // one MPI_Gather can be linked from every other member.
            queues.clear();
            const uint32_t rq = procs[q]->rank;
            for (const Receive& r : receives[p])
                if (ranks[p].contains(r.set, rq)) queues.add(q, P.calls[r.call], P.detailOf(r.call), r.call);
            for (const Send& s : sends[q]) {
                if (!ranks[q].contains(s.set, P.rank)) continue;
                const uint32_t at = queues.take(s.key);
                if (at != ReceiveQueues::none) found.push_back({q, s.call, p, at});
            }
        }
    }
    storeLinks(procs, found);
}
