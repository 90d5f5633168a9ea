/*
 * Turns the peer named in a call, a rank within its communicator, into a set of world ranks, and
 * tests ranks against such sets. receiveSet and sendSet take the communicator in force at the
 * call's position and hand it to withRank or members; where a member list has to be searched,
 * withRank and contains go through a sorted table built on first use. reset must come first, and
 * again for another process, because the tables are filed by the communicator's place in that
 * process's comms.
 */
#include "PeerSet.h"

#include <algorithm>

namespace vsk {

void CommRanks::reset(const TProcess& p) {
    proc_ = &p;
    tables_.clear();
    tables_.resize(p.comms.size());
    built_.assign(p.comms.size(), 0);
}

int32_t CommRanks::indexOf(const TComm& k, uint32_t worldRank) {
    const Table& t = table(k);
    auto it = std::lower_bound(t.begin(), t.end(), std::pair<uint32_t, uint32_t>{worldRank, 0});
    return it != t.end() && it->first == worldRank ? static_cast<int32_t>(it->second) : -1;
}

const CommRanks::Table& CommRanks::table(const TComm& k) {
    // The offset within comms is the table number, so k must be an element of the current
    // process's own vector, not a copy.
    const size_t i = static_cast<size_t>(&k - proc_->comms.data());
    if (!built_[i]) {
        Table& t = tables_[i];
        t.reserve(k.members.size());
        for (size_t m = 0; m < k.members.size(); ++m) t.emplace_back(k.members[m], static_cast<uint32_t>(m));
        // Pairs sort by rank and then by index, so unique keeps the earliest index of a rank:
        // members {5, 3, 5} give (3, 1), (5, 0).
        std::sort(t.begin(), t.end());
        t.erase(std::unique(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                t.end());
        built_[i] = 1;
    }
    return tables_[i];
}

int32_t CommRanks::commRank(const TComm* k, uint32_t worldRank) {
    if (!k || k->id == COMM_WORLD) return static_cast<int32_t>(worldRank);
    if (k->id == COMM_SELF) return 0;
    return indexOf(*k, worldRank);
}

PeerSet CommRanks::withRank(const TComm* k, int32_t peer) {
    if (!k || k->id == COMM_WORLD) return {Reach::Single, static_cast<uint32_t>(peer), nullptr};
    if (k->id == COMM_SELF) return {peer == 0 ? Reach::All : Reach::None, 0, nullptr};
    // indexOf gives -1 for a rank outside k, so this peer stands for the non-members.
    if (peer == -1) return {Reach::NonMembers, 0, k};
    if (peer < 0 || static_cast<size_t>(peer) >= k->members.size()) return {};
    const uint32_t x = k->members[static_cast<size_t>(peer)];
    if (indexOf(*k, x) != peer) return {};  // a repeated member: its rank is the earlier index
    return {Reach::Single, x, nullptr};
}

PeerSet CommRanks::members(const TComm* k) {
    if (!k || k->id == COMM_WORLD) return {Reach::AllValid, 0, nullptr};
    if (k->id == COMM_SELF) return {Reach::All, 0, nullptr};
    return {Reach::Members, 0, k};
}

bool CommRanks::contains(const PeerSet& s, uint32_t rank) {
    switch (s.reach) {
    case Reach::None: return false;
    case Reach::Single: return rank == s.rank;
    case Reach::All: return true;
    case Reach::AllValid: return rank != npos;
    case Reach::Members: return indexOf(*s.comm, rank) >= 0;
    case Reach::NonMembers: return indexOf(*s.comm, rank) < 0;
    }
    return false;
}

PeerSet receiveSet(CommRanks& ranks, const TProcess& p, const TFunc& r, uint32_t pos) {
    const TCallDetail& d = p.detailOf(pos);
    const TComm* k = p.commAt(pos);
    if (r.flags & TF_COLL) {
        if (d.peer == ranks.commRank(k, p.rank)) return ranks.members(k);  // p is the root: every member
        if (d.peer == -1) return {};
        return ranks.withRank(k, d.peer);
    }
    return ranks.withRank(k, d.peer);
}

PeerSet sendSet(CommRanks& ranks, const TProcess& q, const TFunc& s, uint32_t pos) {
    const TCallDetail& d = q.detailOf(pos);
    const TComm* k = q.commAt(pos);
    if (s.flags & TF_COLL) {
        // The set can include q itself; forEachIn leaves out the position passed as self.
        if (!sendsToRoot(s.kind)) return ranks.members(k);
        if (d.peer == -1) return {};
        return ranks.withRank(k, d.peer);
    }
    return ranks.withRank(k, d.peer);
}

}  // namespace vsk
