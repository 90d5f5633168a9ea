// Message links: pairing every send with the receive that took it, and the link store of a process.
//
// The pairing is first-come per ordered pair of processes (receiver P, sender Q): the sends of Q
// that reach P, in Q's order, each take the earliest receive of P still free that accepts Q and
// has the same communicator and tag (point-to-point) or kind (collective). Pairs never share
// state, so instead of walking every pair the sends are first bucketed by the process they reach;
// then each receiving process files its receives into queues keyed by (sender, communicator,
// tag or kind) and serves its inbound sends from the queue fronts. Work and memory grow with the
// records plus the links. Sends or receives that reach far more processes than ever answer them
// (crafted files) would make that bookkeeping outgrow the trace; then the pairing goes pair of
// processes by pair, slower but holding no more than the links.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>

#include "LinkIndex.h"
#include "TTrace.h"

// ---- link store of a process ----

void TProcess::addLink(TFunc& call, uint32_t linkRank, const TFunc* receive) {
    const size_t end = static_cast<size_t>(call.linkFirst) + call.linkCount;
    if (call.linkCount == 0) {
        call.linkFirst = static_cast<uint32_t>(links.size());
    } else if (end != links.size()) {
        // Another call's links follow this one's: move this call's block to the end first.
        const size_t from = call.linkFirst;
        links.reserve(links.size() + call.linkCount + 1);
        call.linkFirst = static_cast<uint32_t>(links.size());
        for (size_t i = 0; i < call.linkCount; ++i) links.push_back(links[from + i]);
    }
    links.push_back(TLink{linkRank, receive});
    ++call.linkCount;
}

std::span<const TLink> TProcess::linksOf(const TFunc& call) const {
    if (call.linkCount == 0 || static_cast<size_t>(call.linkFirst) + call.linkCount > links.size()) return {};
    return {links.data() + call.linkFirst, call.linkCount};
}

uint32_t TProcess::copyLinks(const TFunc& call, TLink* out) const {
    const std::span<const TLink> l = linksOf(call);
    std::copy(l.begin(), l.end(), out);
    return static_cast<uint32_t>(l.size());
}

// ---- pairing ----

namespace {

constexpr uint32_t npos = 0xFFFFFFFFu;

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
    uint32_t rank = 0;
    const TComm* comm = nullptr;
};

bool sendsToRoot(uint32_t kind) { return kind == 6 || kind == 13 || kind == 14; }

// Communicator ranks of one process's communicators: for each member list a sorted table of
// (world rank, first index), built when first needed, so toCommRank costs a binary search.
class CommRanks {
public:
    void reset(const TProcess& p) {
        proc_ = &p;
        tables_.clear();
        tables_.resize(p.comms.size());
        built_.assign(p.comms.size(), 0);
    }

    // toCommRank of a communicator with a member list (not world or self).
    int32_t indexOf(const TComm& k, uint32_t worldRank) {
        const auto& t = table(k);
        auto it = std::lower_bound(t.begin(), t.end(), std::pair<uint32_t, uint32_t>{worldRank, 0});
        return it != t.end() && it->first == worldRank ? static_cast<int32_t>(it->second) : -1;
    }

    // Distinct member ranks, ascending, with their first index.
    const std::vector<std::pair<uint32_t, uint32_t>>& table(const TComm& k) {
        const size_t i = static_cast<size_t>(&k - proc_->comms.data());
        if (!built_[i]) {
            auto& t = tables_[i];
            t.reserve(k.members.size());
            for (size_t m = 0; m < k.members.size(); ++m) t.emplace_back(k.members[m], static_cast<uint32_t>(m));
            std::sort(t.begin(), t.end());
            t.erase(std::unique(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                    t.end());
            built_[i] = 1;
        }
        return tables_[i];
    }

    // Rank within k of a world rank (k null: no communicator in force, the rank itself).
    int32_t commRank(const TComm* k, uint32_t worldRank) {
        if (!k || k->id == COMM_WORLD) return static_cast<int32_t>(worldRank);
        if (k->id == COMM_SELF) return 0;
        return indexOf(*k, worldRank);
    }

    // The processes whose communicator rank in k equals peer.
    PeerSet withRank(const TComm* k, int32_t peer) {
        if (!k || k->id == COMM_WORLD) return {Reach::Single, static_cast<uint32_t>(peer), nullptr};
        if (k->id == COMM_SELF) return {peer == 0 ? Reach::All : Reach::None, 0, nullptr};
        if (peer == -1) return {Reach::NonMembers, 0, k};
        if (peer < 0 || static_cast<size_t>(peer) >= k->members.size()) return {};
        const uint32_t x = k->members[static_cast<size_t>(peer)];
        if (indexOf(*k, x) != peer) return {};  // a repeated member: its rank is the earlier index
        return {Reach::Single, x, nullptr};
    }

    // The processes that are members of k.
    PeerSet members(const TComm* k) {
        if (!k || k->id == COMM_WORLD) return {Reach::AllValid, 0, nullptr};
        if (k->id == COMM_SELF) return {Reach::All, 0, nullptr};
        return {Reach::Members, 0, k};
    }

    bool contains(const PeerSet& s, uint32_t rank) {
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

private:
    const TProcess* proc_ = nullptr;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> tables_;
    std::vector<uint8_t> built_;
};

// Senders a receive of process p at position pos accepts.
PeerSet receiveSet(CommRanks& cr, const TProcess& p, const TFunc& r, uint32_t pos) {
    const TComm* k = p.findComm(r.comm, pos);
    if (r.flags & TF_COLL) {
        if (r.peer == cr.commRank(k, p.rank)) return cr.members(k);  // p is the root: every member
        if (r.peer == -1) return {};
        return cr.withRank(k, r.peer);
    }
    return cr.withRank(k, r.peer);
}

// Receivers a send of process q at position pos goes to.
PeerSet sendSet(CommRanks& cr, const TProcess& q, const TFunc& s, uint32_t pos) {
    const TComm* k = q.findComm(s.comm, pos);
    if (s.flags & TF_COLL) {
        if (!sendsToRoot(s.kind)) return cr.members(k);
        if (s.peer == -1) return {};
        return cr.withRank(k, s.peer);
    }
    return cr.withRank(k, s.peer);
}

// Calls f(position) for every process in s except the one at self.
template <typename F>
void forEachIn(CommRanks& cr, const PeerSet& s, const RankDirectory& dir,
               const std::vector<std::unique_ptr<TProcess>>& procs, uint32_t self, F&& f) {
    switch (s.reach) {
    case Reach::None: return;
    case Reach::Single:
        for (uint32_t q : dir.positionsOf(s.rank))
            if (q != self) f(q);
        return;
    case Reach::Members:
        for (const auto& m : cr.table(*s.comm))
            for (uint32_t q : dir.positionsOf(m.first))
                if (q != self) f(q);
        return;
    case Reach::All:
    case Reach::AllValid:
    case Reach::NonMembers:
        for (uint32_t q = 0; q < procs.size(); ++q)
            if (q != self && cr.contains(s, procs[q]->rank)) f(q);
        return;
    }
}

// One send that reaches a receiving process, with the key it is paired by, so that serving
// it does not touch the sender's records.
struct Inbound {
    uint32_t sender;  // position of the sending process
    uint32_t slot;    // index among the sender's (send, receiver) slots; top bit: paired by kind
    uint32_t comm;
    int32_t value;    // tag, or kind for collectives
};
constexpr uint32_t kByKind = 0x80000000u;

// Queues of free receives of one receiving process, keyed by sender, communicator and
// tag (point-to-point) or kind (collectives). Open addressing, reused from process to process.
class ReceiveQueues {
public:
    struct Key {
        uint32_t sender, comm;
        int32_t value;
        uint32_t byKind;
        bool operator==(const Key&) const = default;
    };

    void clear() {
        for (uint32_t s : usedSlots_) slots_[s].head = slots_[s].tail = npos;
        usedSlots_.clear();
        nodes_.clear();
        position_.clear();
        taken_.clear();
    }

    // Appends a receive at pos, accepting the given sender; collectives also queue by kind.
    void add(uint32_t sender, const TFunc& r, uint32_t pos) {
        const uint32_t c = static_cast<uint32_t>(position_.size());
        position_.push_back(pos);
        taken_.push_back(0);
        append({sender, r.comm, r.tag, 0}, c);
        if (r.flags & TF_COLL) append({sender, r.comm, static_cast<int32_t>(r.kind), 1}, c);
    }

    size_t size() const { return position_.size(); }

    // Takes the earliest free receive under the key; its position or npos.
    uint32_t take(const Key& k) {
        if (slots_.empty()) return npos;
        Slot& s = slots_[find(k)];
        while (s.head != npos && taken_[nodes_[s.head].cand]) s.head = nodes_[s.head].next;
        if (s.head == npos) return npos;
        const uint32_t c = nodes_[s.head].cand;
        s.head = nodes_[s.head].next;
        taken_[c] = 1;
        return position_[c];
    }

private:
    struct Slot {
        Key key{};
        uint32_t head = npos, tail = npos;  // tail stays set while the slot is in use
    };
    struct Node {
        uint32_t cand, next;
    };

    static uint64_t hash(const Key& k) {
        uint64_t h = (static_cast<uint64_t>(k.sender) << 32 | k.comm) * 0x9E3779B97F4A7C15ull;
        h ^= (static_cast<uint64_t>(static_cast<uint32_t>(k.value)) << 1 | k.byKind) * 0xC2B2AE3D27D4EB4Full;
        return h ^ (h >> 29);
    }

    // Slot holding the key, or the free slot where it would go.
    size_t find(const Key& k) const {
        const size_t mask = slots_.size() - 1;
        size_t i = hash(k) & mask;
        while (slots_[i].tail != npos && !(slots_[i].key == k)) i = (i + 1) & mask;
        return i;
    }

    void append(const Key& k, uint32_t cand) {
        if ((usedSlots_.size() + 1) * 2 > slots_.size()) grow();
        const uint32_t n = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back({cand, npos});
        const size_t i = find(k);
        Slot& s = slots_[i];
        if (s.tail == npos) {
            s.key = k;
            s.head = s.tail = n;
            usedSlots_.push_back(static_cast<uint32_t>(i));
        } else {
            nodes_[s.tail].next = n;
            if (s.head == npos) s.head = n;
            s.tail = n;
        }
    }

    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
        usedSlots_.clear();
        for (const Slot& s : old)
            if (s.tail != npos) {
                const size_t i = find(s.key);
                slots_[i] = s;
                usedSlots_.push_back(static_cast<uint32_t>(i));
            }
    }

    std::vector<Slot> slots_;
    std::vector<uint32_t> usedSlots_;
    std::vector<Node> nodes_;
    std::vector<uint32_t> position_;  // per queued receive
    std::vector<uint8_t> taken_;
};

void dropLinks(std::vector<std::unique_ptr<TProcess>>& procs) {
    for (auto& p : procs) {
        if (p->links.empty()) continue;
        for (TFunc& f : p->calls) f.linkCount = f.linkFirst = 0;
        p->links.clear();
        p->links.shrink_to_fit();
    }
}

// False when it gave up for the pair-by-pair pairing, leaving partial link fields behind.
bool pairAll(std::vector<std::unique_ptr<TProcess>>& procs) {
    const uint32_t n = static_cast<uint32_t>(procs.size());
    const RankDirectory dir(procs);
    CommRanks cr;

    // Every send gets one slot in its process's link store per process it reaches, in call
    // order and, within a call, in receiver order: the order its links keep. linkFirst and
    // linkCount span the call's slots for now. The slots are also bucketed by the receiving
    // process; within a bucket they stand by sender, then call order.
    std::vector<std::vector<Inbound>> inbound(n);
    for (uint32_t p = 0; p < n; ++p) inbound[p].reserve(procs[p]->calls.size() / 2);  // address space only
    std::vector<uint32_t> targets;
    // Every slot that can be taken stands for a receive record, so more than a couple of slots
    // per record means sends that reach processes which never answer them.
    size_t records = 0;
    for (const auto& p : procs) records += p->calls.size();
    const size_t budget = 2 * records + 4096;
    size_t total = 0;
    for (uint32_t q = 0; q < n; ++q) {
        TProcess& Q = *procs[q];
        uint32_t slots = 0;
        cr.reset(Q);
        for (uint32_t j = 0; j < Q.calls.size(); ++j) {
            TFunc& s = Q.calls[j];
            if (!(s.flags & TF_SEND) || (s.flags & TF_WAIT)) continue;  // an MPI_Isend stands for its wait
            const PeerSet set = sendSet(cr, Q, s, j);
            targets.clear();
            if (set.reach == Reach::Single) {
                for (uint32_t p : dir.positionsOf(set.rank))
                    if (p != q) targets.push_back(p);
            } else {
                forEachIn(cr, set, dir, procs, q, [&](uint32_t p) { targets.push_back(p); });
                if (set.reach == Reach::Members) std::sort(targets.begin(), targets.end());
            }
            if (targets.empty()) continue;
            if (targets.size() >= kByKind - slots) throw std::bad_alloc();
            total += targets.size();
            if (total > budget) return false;
            s.linkFirst = slots;
            s.linkCount = static_cast<uint32_t>(targets.size());
            const bool coll = (s.flags & TF_COLL) != 0;
            const uint32_t byKind = coll ? kByKind : 0;
            const int32_t value = coll ? static_cast<int32_t>(s.kind) : s.tag;
            for (uint32_t p : targets) inbound[p].push_back({q, slots++ | byKind, s.comm, value});
        }
        Q.links.resize(slots);
    }

    // Each receiving process serves its inbound sends and fills the slots it takes.
    std::vector<size_t> filled(n, 0);
    std::vector<TLink*> linkBase(n);
    for (uint32_t q = 0; q < n; ++q) linkBase[q] = procs[q]->links.data();
    std::vector<uint32_t> stamp(n, npos);
    std::vector<uint32_t> senders;
    ReceiveQueues queues;
    for (uint32_t p = 0; p < n; ++p) {
        std::vector<Inbound>& in = inbound[p];
        if (in.empty()) continue;
        TProcess& P = *procs[p];
        senders.clear();
        for (const Inbound& e : in)
            if (stamp[e.sender] != p) {
                stamp[e.sender] = p;
                senders.push_back(e.sender);
            }
        cr.reset(P);
        queues.clear();
        const size_t receiveBudget = 4 * (P.calls.size() + in.size()) + 4096;
        for (uint32_t i = 0; i < P.calls.size(); ++i) {
            const TFunc& r = P.calls[i];
            if (!(r.flags & TF_RECV) || r.kind == 9) continue;  // an MPI_Irecv stands as its wait
            const PeerSet set = receiveSet(cr, P, r, i);
            if (set.reach == Reach::None) continue;
            if (set.reach == Reach::Single ||
                (set.reach == Reach::Members && cr.table(*set.comm).size() < senders.size())) {
                forEachIn(cr, set, dir, procs, p, [&](uint32_t q) {
                    if (stamp[q] == p) queues.add(q, r, i);
                });
            } else {
                for (uint32_t q : senders)
                    if (q != p && cr.contains(set, procs[q]->rank)) queues.add(q, r, i);
            }
            // Receives that accept many senders, each sending little: go pair by pair.
            if (queues.size() > receiveBudget) return false;
        }
        for (size_t k = 0; k < in.size(); ++k) {
            // The slots lie in other processes' stores: ask for them early.
            if (k + 16 < in.size()) __builtin_prefetch(linkBase[in[k + 16].sender] + (in[k + 16].slot & ~kByKind), 1);
            const Inbound& e = in[k];
            const uint32_t byKind = e.slot & kByKind ? 1u : 0u;
            const uint32_t at = queues.take({e.sender, e.comm, e.value, byKind});
            if (at == npos) continue;
            linkBase[e.sender][e.slot & ~kByKind] = TLink{P.rank, &P.calls[at]};
            ++filled[e.sender];
        }
        std::vector<Inbound>().swap(in);
    }
    queues = ReceiveQueues();

    // Close the gaps the unlinked slots left, keeping each call's links together and in order.
    for (uint32_t q = 0; q < n; ++q) {
        TProcess& Q = *procs[q];
        if (filled[q] == Q.links.size()) continue;
        size_t w = 0;
        for (TFunc& s : Q.calls) {
            if (s.linkCount == 0) continue;
            const size_t from = s.linkFirst, to = from + s.linkCount;
            s.linkFirst = static_cast<uint32_t>(w);
            for (size_t k = from; k < to; ++k)
                if (Q.links[k].call) Q.links[w++] = Q.links[k];
            s.linkCount = static_cast<uint32_t>(w - s.linkFirst);
            if (s.linkCount == 0) s.linkFirst = 0;
        }
        Q.links.resize(w);
        Q.links.shrink_to_fit();
    }
    return true;
}

void clearLinks(std::vector<std::unique_ptr<TProcess>>& procs) {
    for (auto& p : procs) {
        for (TFunc& f : p->calls) f.linkCount = f.linkFirst = 0;
        std::vector<TLink>().swap(p->links);
    }
}

}  // namespace

void linkEveryPair(std::vector<std::unique_ptr<TProcess>>& procs) {
    const uint32_t n = static_cast<uint32_t>(procs.size());
    const RankDirectory dir(procs);
    std::vector<CommRanks> cr(n);
    for (uint32_t i = 0; i < n; ++i) cr[i].reset(*procs[i]);

    // What each send reaches and what each receive accepts, worked out once per call.
    struct Send {
        uint32_t call;
        Inbound key;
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
            if ((f.flags & TF_RECV) && f.kind != 9) {
                const PeerSet set = receiveSet(cr[i], X, f, j);
                if (set.reach != Reach::None) receives[i].push_back({j, set});
            } else if ((f.flags & TF_SEND) && !(f.flags & TF_WAIT)) {
                const PeerSet set = sendSet(cr[i], X, f, j);
                if (set.reach == Reach::None) continue;
                const bool coll = (f.flags & TF_COLL) != 0;
                sends[i].push_back(
                    {j, {i, coll ? kByKind : 0, f.comm, coll ? static_cast<int32_t>(f.kind) : f.tag}, set});
            }
        }
    }

    // Links as (sender, call, receiver, receive), receivers in list order for every call.
    struct Made {
        uint32_t sender, call, receiver, receive;
    };
    std::vector<Made> made;
    ReceiveQueues queues;
    for (uint32_t p = 0; p < n; ++p) {
        const TProcess& P = *procs[p];
        for (uint32_t q = 0; q < n; ++q) {
            if (q == p || sends[q].empty() || receives[p].empty()) continue;
            queues.clear();
            const uint32_t rq = procs[q]->rank;
            for (const Receive& r : receives[p])
                if (cr[p].contains(r.set, rq)) queues.add(q, P.calls[r.call], r.call);
            for (const Send& s : sends[q]) {
                if (!cr[q].contains(s.set, P.rank)) continue;
                const uint32_t at = queues.take({q, s.key.comm, s.key.value, s.key.slot ? 1u : 0u});
                if (at != npos) made.push_back({q, s.call, p, at});
            }
        }
    }
    queues = ReceiveQueues();
    sends = {};
    receives = {};

    std::stable_sort(made.begin(), made.end(), [](const Made& a, const Made& b) {
        return a.sender != b.sender ? a.sender < b.sender : a.call < b.call;
    });
    for (size_t i = 0; i < made.size();) {
        TProcess& Q = *procs[made[i].sender];
        size_t end = i;
        while (end < made.size() && made[end].sender == made[i].sender) ++end;
        Q.links.resize(end - i);
        for (size_t k = i; k < end; ++k) {
            TFunc& s = Q.calls[made[k].call];
            if (s.linkCount == 0) s.linkFirst = static_cast<uint32_t>(k - i);
            ++s.linkCount;
            TProcess& R = *procs[made[k].receiver];
            Q.links[k - i] = TLink{R.rank, &R.calls[made[k].receive]};
        }
        i = end;
    }
}

int TTrace::createLinks() {
    dropLinks(processes);
    try {
        if (!pairAll(processes)) {
            clearLinks(processes);
            linkEveryPair(processes);
        }
    } catch (const std::exception&) {  // out of memory
        std::fprintf(stderr, "link creation error\n");
        clearLinks(processes);
    }
    return 1;
}
