#pragma once
// Internal to the link pairing: which processes a send reaches or a receive accepts, by rank.
// A call names its peer within its communicator; the set of world ranks that this stands for
// is worked out once per call and then tested or walked without the communicator search.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "RankDirectory.h"
#include "TProcess.h"

namespace vsk {

inline constexpr uint32_t npos = 0xFFFFFFFFu;

// The processes a call can pair with, described by their ranks.
enum class Reach : uint8_t {
    None,
    Single,      // the processes of one rank
    All,         // every process
    AllValid,    // every process whose rank is a valid world rank (not 0xFFFFFFFF)
    Members,     // the processes whose rank is a member of comm
    NonMembers,  // the processes whose rank is not a member of comm
};

struct PeerSet {
    Reach reach = Reach::None;
    uint32_t rank = 0;            // for Single
    const TComm* comm = nullptr;  // for Members and NonMembers
};

// MPI_Reduce, MPI_Gather, MPI_Gatherv: the non-roots send to the root.
inline bool sendsToRoot(uint32_t kind) { return kind == 6 || kind == 13 || kind == 14; }

// Communicator ranks of one process's communicators: for each member list a sorted table of
// (world rank, first index), built when first needed, so toCommRank costs a binary search.
class CommRanks {
public:
    using Table = std::vector<std::pair<uint32_t, uint32_t>>;  // (world rank, communicator rank)

    void reset(const TProcess& p);

    // toCommRank of a communicator with a member list (not world or self).
    int32_t indexOf(const TComm& k, uint32_t worldRank);
    // Distinct member ranks, ascending, with their first index.
    const Table& table(const TComm& k);
    // Rank within k of a world rank (k null: no communicator in force, the rank itself).
    int32_t commRank(const TComm* k, uint32_t worldRank);
    // The processes whose communicator rank in k equals peer.
    PeerSet withRank(const TComm* k, int32_t peer);
    // The processes that are members of k.
    PeerSet members(const TComm* k);
    bool contains(const PeerSet& s, uint32_t rank);

private:
    const TProcess* proc_ = nullptr;
    std::vector<Table> tables_;
    std::vector<uint8_t> built_;
};

// Senders a receive of process p at position pos accepts.
PeerSet receiveSet(CommRanks& ranks, const TProcess& p, const TFunc& r, uint32_t pos);
// Receivers a send of process q at position pos goes to.
PeerSet sendSet(CommRanks& ranks, const TProcess& q, const TFunc& s, uint32_t pos);

// The calls each pairing looks at: receives (an MPI_Irecv stands as its wait) and sends (an
// MPI_Isend stands for its wait). A call with both flags is both.
inline bool isCandidate(const TFunc& f) { return (f.flags & TF_RECV) && f.kind != 9; }
inline bool isSend(const TFunc& f) { return (f.flags & TF_SEND) && !(f.flags & TF_WAIT); }

// Calls f(position) for every process in s except the one at self; s belongs to `ranks`.
template <typename F>
void forEachIn(CommRanks& ranks, const PeerSet& s, const RankDirectory& dir,
               const std::vector<std::unique_ptr<TProcess>>& procs, uint32_t self, F&& f) {
    switch (s.reach) {
    case Reach::None: return;
    case Reach::Single:
        for (uint32_t q : dir.positionsOf(s.rank))
            if (q != self) f(q);
        return;
    case Reach::Members:
        for (const auto& m : ranks.table(*s.comm))
            for (uint32_t q : dir.positionsOf(m.first))
                if (q != self) f(q);
        return;
    case Reach::All:
    case Reach::AllValid:
    case Reach::NonMembers:
        for (uint32_t q = 0; q < procs.size(); ++q)
            if (q != self && ranks.contains(s, procs[q]->rank)) f(q);
        return;
    }
}

}  // namespace vsk
