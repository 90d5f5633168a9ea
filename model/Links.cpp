// Message links: pairing every send with the receive that took it, and the link store of a process.
//
// The pairing is first-come per ordered pair of processes (receiver P, sender Q): the sends of Q
// that reach P, in Q's order, each take the earliest receive of P still free that accepts Q and
// has the same communicator and tag (point-to-point) or kind (collective). Pairs never share
// state, so instead of walking every pair the sends are first bucketed by the process they reach;
// then each receiving process files its receives into queues keyed by (sender, communicator,
// tag or kind) and serves its inbound sends from the queue fronts. Work and memory grow with the
// records plus the links. Sends or receives that reach far more processes than ever answer them
// (crafted files) would make that bookkeeping outgrow the trace; then the pairing starts over
// from the (receiver, sender, key) triples that can link at all, found by joining the sends and
// receives listed by rank, which costs the records, member lists and links times a log factor.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <tuple>
#include <unordered_map>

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
    size_t total = 0, walked = 0;  // slots, and processes or members looked at for them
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
                walked += set.reach == Reach::Members ? cr.table(*set.comm).size() : n;
                if (walked > budget) return false;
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
        size_t looked = 0;  // senders or members looked at for the queues
        for (uint32_t i = 0; i < P.calls.size(); ++i) {
            const TFunc& r = P.calls[i];
            if (!(r.flags & TF_RECV) || r.kind == 9) continue;  // an MPI_Irecv stands as its wait
            const PeerSet set = receiveSet(cr, P, r, i);
            if (set.reach == Reach::None) continue;
            if (set.reach == Reach::Single ||
                (set.reach == Reach::Members && cr.table(*set.comm).size() < senders.size())) {
                looked += set.reach == Reach::Single ? dir.positionsOf(set.rank).size() : cr.table(*set.comm).size();
                forEachIn(cr, set, dir, procs, p, [&](uint32_t q) {
                    if (stamp[q] == p) queues.add(q, r, i);
                });
            } else {
                looked += senders.size();
                for (uint32_t q : senders)
                    if (q != p && cr.contains(set, procs[q]->rank)) queues.add(q, r, i);
            }
            // Receives that accept many senders, each sending little: pair by keys instead.
            if (queues.size() > receiveBudget || looked > 2 * receiveBudget) return false;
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

// One link found: sending process and call, receiving process and call (positions).
struct Made {
    uint32_t sender, call, receiver, receive;
};

// Writes the links into the senders' stores: per process in call order, each call's links
// together and in receiving process order.
void storeLinks(std::vector<std::unique_ptr<TProcess>>& procs, std::vector<Made>& made) {
    std::sort(made.begin(), made.end(), [](const Made& a, const Made& b) {
        if (a.sender != b.sender) return a.sender < b.sender;
        return a.call != b.call ? a.call < b.call : a.receiver < b.receiver;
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

// One side of the pairing (the sends, or the candidate receives) of every process, cut into
// slices by process and key (communicator with tag or kind), each in call order. next() finds
// the first call of a slice from a given index on whose peer set holds a given rank, without
// walking the calls that do not: calls for one rank are listed by rank, calls for every member
// of a communicator are grouped by communicator and listed by member, calls for everyone are
// listed apart. Calls for every non-member, and member groups of a communicator that serves
// many slices, are tested one group at a time.
class Side {
public:
    struct Item {
        uint32_t proc, key, pos;
        PeerSet set;
    };
    struct Slice {
        uint32_t proc, key, begin, end;
        uint32_t allB = 0, allE = 0, validB = 0, validE = 0, mgB = 0, mgE = 0, ngB = 0, ngE = 0, sgB = 0, sgE = 0;
    };
    struct Group {  // calls of a slice for the members (or non-members) of one communicator
        const TComm* comm;
        uint32_t b, e, last;  // range in the group item list; last item index
    };
    struct Fact {  // slice s has calls for rank r: at item i (singles) or in group i (members)
        uint32_t s, r, i;
        auto operator<=>(const Fact&) const = default;
    };

    std::vector<Item> items;
    std::vector<Slice> slices;
    std::vector<Fact> singles, memberFacts;
    std::vector<Group> mgroups, ngroups;

    void add(uint32_t proc, uint32_t key, uint32_t pos, const PeerSet& set) { items.push_back({proc, key, pos, set}); }

    void build(std::vector<CommRanks>& cr) {
        cr_ = &cr;
        std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
            if (a.proc != b.proc) return a.proc < b.proc;
            return a.key != b.key ? a.key < b.key : a.pos < b.pos;
        });
        for (uint32_t i = 0; i < items.size();) {
            Slice sl{items[i].proc, items[i].key, i, i};
            const uint32_t s = static_cast<uint32_t>(slices.size());
            sl.allB = sl.allE = static_cast<uint32_t>(all_.size());
            sl.validB = sl.validE = static_cast<uint32_t>(valid_.size());
            sl.mgB = sl.mgE = static_cast<uint32_t>(mgroups.size());
            sl.ngB = sl.ngE = static_cast<uint32_t>(ngroups.size());
            for (; i < items.size() && items[i].proc == sl.proc && items[i].key == sl.key; ++i) {
                const PeerSet& set = items[i].set;
                switch (set.reach) {
                case Reach::None: break;
                case Reach::Single: singles.push_back({s, set.rank, i}); break;
                case Reach::All: all_.push_back(i); break;
                case Reach::AllValid: valid_.push_back(i); break;
                case Reach::Members: group(mgroups, mitems_, sl.mgB, set.comm, i); break;
                case Reach::NonMembers: group(ngroups, nitems_, sl.ngB, set.comm, i); break;
                }
            }
            sl.end = i;
            sl.allE = static_cast<uint32_t>(all_.size());
            sl.validE = static_cast<uint32_t>(valid_.size());
            sl.mgE = static_cast<uint32_t>(mgroups.size());
            sl.ngE = static_cast<uint32_t>(ngroups.size());
            slices.push_back(sl);
        }
        // A communicator serving many slices (receives for every member under many tags) has
        // its groups tested member by member instead: listing its members for each slice
        // would cost far more than its member list.
        std::unordered_map<const TComm*, uint32_t> uses;
        for (const Group& g : mgroups) ++uses[g.comm];
        for (uint32_t s = 0; s < slices.size(); ++s) {
            Slice& sl = slices[s];
            sl.sgB = static_cast<uint32_t>(scanned_.size());
            for (uint32_t g = sl.mgB; g < sl.mgE; ++g) {
                if (uses[mgroups[g].comm] > kListedUses) {
                    scanned_.push_back(g);
                    continue;
                }
                for (const auto& m : cr[sl.proc].table(*mgroups[g].comm)) memberFacts.push_back({s, m.first, g});
            }
            sl.sgE = static_cast<uint32_t>(scanned_.size());
        }
        std::sort(singles.begin(), singles.end());
        std::sort(memberFacts.begin(), memberFacts.end());
    }

    // Slices with calls that next() tests group by group; discovery checks them with next().
    bool tested(const Slice& sl) const { return sl.sgB != sl.sgE || sl.ngB != sl.ngE; }

    uint32_t slice(uint32_t proc, uint32_t key) const {
        auto it = std::lower_bound(slices.begin(), slices.end(), std::pair{proc, key}, [](const Slice& a, const auto& k) {
            return a.proc != k.first ? a.proc < k.first : a.key < k.second;
        });
        return it != slices.end() && it->proc == proc && it->key == key ? static_cast<uint32_t>(it - slices.begin())
                                                                         : npos;
    }

    bool hasEveryone(const Slice& sl) const { return sl.allB != sl.allE || sl.validB != sl.validE; }
    bool everyoneValidOnly(const Slice& sl) const { return sl.allB == sl.allE; }

    // First item index >= from in slice s whose set holds rank, or the slice's end.
    uint32_t next(uint32_t s, uint32_t rank, uint32_t from) {
        const Slice& sl = slices[s];
        uint32_t best = sl.end;
        auto it = std::lower_bound(singles.begin(), singles.end(), Fact{s, rank, from});
        if (it != singles.end() && it->s == s && it->r == rank) best = it->i;
        auto [lo, hi] = std::equal_range(memberFacts.begin(), memberFacts.end(), Fact{s, rank, 0},
                                         [](const Fact& a, const Fact& b) { return a.s != b.s ? a.s < b.s : a.r < b.r; });
        auto g = std::partition_point(lo, hi, [&](const Fact& f) { return mgroups[f.i].last < from; });
        if (g != hi) best = std::min(best, firstFrom(mgroups[g->i], mitems_, from));
        best = std::min(best, firstIn(all_, sl.allB, sl.allE, from));
        if (rank != npos) best = std::min(best, firstIn(valid_, sl.validB, sl.validE, from));
        auto ng = std::partition_point(ngroups.begin() + sl.ngB, ngroups.begin() + sl.ngE,
                                       [&](const Group& x) { return x.last < from; });
        for (; ng != ngroups.begin() + sl.ngE && nitems_[ng->b] < best; ++ng)
            if ((*cr_)[sl.proc].indexOf(*ng->comm, rank) < 0) {
                best = std::min(best, firstFrom(*ng, nitems_, from));
                break;
            }
        auto sg = std::partition_point(scanned_.begin() + sl.sgB, scanned_.begin() + sl.sgE,
                                       [&](uint32_t g) { return mgroups[g].last < from; });
        for (; sg != scanned_.begin() + sl.sgE && mitems_[mgroups[*sg].b] < best; ++sg)
            if ((*cr_)[sl.proc].indexOf(*mgroups[*sg].comm, rank) >= 0) {
                best = std::min(best, firstFrom(mgroups[*sg], mitems_, from));
                break;
            }
        return best;
    }

private:
    static void group(std::vector<Group>& groups, std::vector<uint32_t>& list, uint32_t first, const TComm* comm,
                      uint32_t i) {
        if (groups.size() == first || groups.back().comm != comm)
            groups.push_back({comm, static_cast<uint32_t>(list.size()), static_cast<uint32_t>(list.size()), i});
        list.push_back(i);
        groups.back().e = static_cast<uint32_t>(list.size());
        groups.back().last = i;
    }
    static uint32_t firstFrom(const Group& g, const std::vector<uint32_t>& list, uint32_t from) {
        return *std::lower_bound(list.begin() + g.b, list.begin() + g.e, from);
    }
    static uint32_t firstIn(const std::vector<uint32_t>& list, uint32_t b, uint32_t e, uint32_t from) {
        auto it = std::lower_bound(list.begin() + b, list.begin() + e, from);
        return it != list.begin() + e ? *it : npos;
    }

    static constexpr uint32_t kListedUses = 4;
    std::vector<CommRanks>* cr_ = nullptr;
    std::vector<uint32_t> all_, valid_, mitems_, nitems_, scanned_;
};

}  // namespace

void linkByKeys(std::vector<std::unique_ptr<TProcess>>& procs) {
    const uint32_t n = static_cast<uint32_t>(procs.size());
    std::vector<CommRanks> cr(n);
    for (uint32_t i = 0; i < n; ++i) cr[i].reset(*procs[i]);

    // Keys: communicator with tag (point-to-point) or with kind (collectives), numbered densely.
    struct KeyHash {
        size_t operator()(uint64_t k) const { return static_cast<size_t>((k ^ (k >> 31)) * 0x9E3779B97F4A7C15ull); }
    };
    std::unordered_map<uint64_t, uint32_t, KeyHash> keyIds[2];
    auto keyOf = [&](uint32_t comm, int32_t value, bool byKind) {
        const uint64_t k = static_cast<uint64_t>(comm) << 32 | static_cast<uint32_t>(value);
        auto [it, fresh] = keyIds[byKind].try_emplace(k, 0);
        if (fresh) it->second = static_cast<uint32_t>(keyIds[0].size() + keyIds[1].size() - 1);
        return it->second;
    };
    Side sends, cands;
    size_t maxCalls = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const TProcess& X = *procs[i];
        maxCalls = std::max(maxCalls, X.calls.size());
        for (uint32_t j = 0; j < X.calls.size(); ++j) {
            const TFunc& f = X.calls[j];
            if ((f.flags & TF_RECV) && f.kind != 9) {
                const PeerSet set = receiveSet(cr[i], X, f, j);
                if (set.reach != Reach::None) {
                    cands.add(i, keyOf(f.comm, f.tag, false), j, set);
                    if (f.flags & TF_COLL) cands.add(i, keyOf(f.comm, static_cast<int32_t>(f.kind), true), j, set);
                }
            }
            if ((f.flags & TF_SEND) && !(f.flags & TF_WAIT)) {
                const PeerSet set = sendSet(cr[i], X, f, j);
                if (set.reach == Reach::None) continue;
                const bool coll = (f.flags & TF_COLL) != 0;
                sends.add(i, keyOf(f.comm, coll ? static_cast<int32_t>(f.kind) : f.tag, coll), j, set);
            }
        }
    }
    for (auto& m : keyIds) std::unordered_map<uint64_t, uint32_t, KeyHash>().swap(m);
    sends.build(cr);
    cands.build(cr);

    // Triples (receiver, sender, key) whose sender has a send for the receiver and whose receiver
    // a candidate for the sender under that key. Each one either makes a link or finds the
    // candidates of its key taken by the other key of a collective receive, so there are at most
    // twice as many as links, found by joining what each side lists by rank.
    struct Triple {
        uint32_t p, q, key;
        auto operator<=>(const Triple&) const = default;
    };
    std::vector<Triple> triples;
    struct Edge {  // key, sending rank, receiving rank, process (sender or receiver)
        uint32_t key, src, dst, proc;
        auto operator<=>(const Edge&) const = default;
    };
    std::vector<Edge> se, ce;
    auto rankOf = [&](uint32_t proc) { return procs[proc]->rank; };
    for (const Side::Fact& f : sends.singles) se.push_back({sends.slices[f.s].key, rankOf(sends.slices[f.s].proc), f.r, sends.slices[f.s].proc});
    for (const Side::Fact& f : sends.memberFacts) se.push_back({sends.slices[f.s].key, rankOf(sends.slices[f.s].proc), f.r, sends.slices[f.s].proc});
    for (const Side::Fact& f : cands.singles) ce.push_back({cands.slices[f.s].key, f.r, rankOf(cands.slices[f.s].proc), cands.slices[f.s].proc});
    for (const Side::Fact& f : cands.memberFacts) ce.push_back({cands.slices[f.s].key, f.r, rankOf(cands.slices[f.s].proc), cands.slices[f.s].proc});
    for (auto* v : {&se, &ce}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    auto sameLink = [](const Edge& a, const Edge& b) { return a.key == b.key && a.src == b.src && a.dst == b.dst; };
    for (size_t a = 0, b = 0; a < se.size() && b < ce.size();) {
        if (sameLink(se[a], ce[b])) {
            size_t ae = a, be = b;
            while (ae < se.size() && sameLink(se[ae], se[a])) ++ae;
            while (be < ce.size() && sameLink(ce[be], ce[b])) ++be;
            for (size_t i = a; i < ae; ++i)
                for (size_t j = b; j < be; ++j)
                    if (se[i].proc != ce[j].proc) triples.push_back({ce[j].proc, se[i].proc, se[i].key});
            a = ae;
            b = be;
        } else if (std::tie(se[a].key, se[a].src, se[a].dst) < std::tie(ce[b].key, ce[b].src, ce[b].dst)) {
            ++a;
        } else {
            ++b;
        }
    }
    // Sends for everyone against the candidates that accept their rank.
    struct Wide {
        uint32_t key, rank, proc;
        bool validOnly;
    };
    std::vector<Wide> ws, wc;
    for (const auto& sl : sends.slices)
        if (sends.hasEveryone(sl)) ws.push_back({sl.key, rankOf(sl.proc), sl.proc, sends.everyoneValidOnly(sl)});
    for (const auto& sl : cands.slices)
        if (cands.hasEveryone(sl)) wc.push_back({sl.key, rankOf(sl.proc), sl.proc, cands.everyoneValidOnly(sl)});
    auto byKey = [](const Wide& a, const Wide& b) { return a.key < b.key; };
    std::stable_sort(ws.begin(), ws.end(), byKey);
    std::stable_sort(wc.begin(), wc.end(), byKey);
    auto withKey = [&](const std::vector<Wide>& v, uint32_t key) {
        return std::equal_range(v.begin(), v.end(), Wide{key, 0, 0, false}, byKey);
    };
    for (const Wide& w : ws)
        for (auto it = std::lower_bound(ce.begin(), ce.end(), Edge{w.key, w.rank, 0, 0});
             it != ce.end() && it->key == w.key && it->src == w.rank; ++it)
            if (it->proc != w.proc && !(w.validOnly && it->dst == npos)) triples.push_back({it->proc, w.proc, w.key});
    // Candidates for everyone against the sends to their rank.
    std::sort(se.begin(), se.end(), [](const Edge& a, const Edge& b) {
        return std::tie(a.key, a.dst, a.src, a.proc) < std::tie(b.key, b.dst, b.src, b.proc);
    });
    for (const Wide& w : wc)
        for (auto it = std::lower_bound(se.begin(), se.end(), Edge{w.key, 0, w.rank, 0},
                                        [](const Edge& a, const Edge& b) {
                                            return std::tie(a.key, a.dst, a.src) < std::tie(b.key, b.dst, b.src);
                                        });
             it != se.end() && it->key == w.key && it->dst == w.rank; ++it)
            if (it->proc != w.proc && !(w.validOnly && it->src == npos)) triples.push_back({w.proc, it->proc, w.key});
    // Everyone against everyone: every such pair links or loses its candidates to another key.
    for (size_t a = 0, b = 0; a < ws.size() && b < wc.size();) {
        if (ws[a].key < wc[b].key) { ++a; continue; }
        if (wc[b].key < ws[a].key) { ++b; continue; }
        size_t ae = a, be = b;
        while (ae < ws.size() && ws[ae].key == ws[a].key) ++ae;
        while (be < wc.size() && wc[be].key == wc[b].key) ++be;
        for (size_t i = a; i < ae; ++i)
            for (size_t j = b; j < be; ++j)
                if (ws[i].proc != wc[j].proc && !(ws[i].validOnly && wc[j].rank == npos) &&
                    !(wc[j].validOnly && ws[i].rank == npos))
                    triples.push_back({wc[j].proc, ws[i].proc, ws[i].key});
        a = ae;
        b = be;
    }
    // Slices with calls that next() tests group by group (communicators serving many slices, and
    // calls for every non-member, peer -1): against the sends to their rank (se is by destination
    // now) or the candidates for their rank, against calls for everyone, and against each other.
    std::vector<std::pair<uint32_t, uint32_t>> testedSends;  // (key, proc)
    for (const auto& sl : sends.slices)
        if (sends.tested(sl)) testedSends.emplace_back(sl.key, sl.proc);
    std::sort(testedSends.begin(), testedSends.end());
    for (uint32_t s = 0; s < cands.slices.size(); ++s) {
        const Side::Slice& sl = cands.slices[s];
        if (!cands.tested(sl)) continue;
        const uint32_t rp = rankOf(sl.proc);
        for (auto it = std::lower_bound(se.begin(), se.end(), Edge{sl.key, 0, rp, 0},
                                        [](const Edge& a, const Edge& b) {
                                            return std::tie(a.key, a.dst, a.src) < std::tie(b.key, b.dst, b.src);
                                        });
             it != se.end() && it->key == sl.key && it->dst == rp; ++it)
            if (it->proc != sl.proc && cands.next(s, it->src, sl.begin) != sl.end)
                triples.push_back({sl.proc, it->proc, sl.key});
        for (auto [w, e] = withKey(ws, sl.key); w != e; ++w)
            if (w->proc != sl.proc && !(w->validOnly && rp == npos) && cands.next(s, w->rank, sl.begin) != sl.end)
                triples.push_back({sl.proc, w->proc, sl.key});
        for (auto it = std::lower_bound(testedSends.begin(), testedSends.end(), std::pair{sl.key, 0u});
             it != testedSends.end() && it->first == sl.key; ++it)
            if (it->second != sl.proc) triples.push_back({sl.proc, it->second, sl.key});
    }
    for (uint32_t s = 0; s < sends.slices.size(); ++s) {
        const Side::Slice& sl = sends.slices[s];
        if (!sends.tested(sl)) continue;
        const uint32_t rq = rankOf(sl.proc);
        for (auto it = std::lower_bound(ce.begin(), ce.end(), Edge{sl.key, rq, 0, 0});
             it != ce.end() && it->key == sl.key && it->src == rq; ++it)
            if (it->proc != sl.proc && sends.next(s, it->dst, sl.begin) != sl.end)
                triples.push_back({it->proc, sl.proc, sl.key});
        for (auto [w, e] = withKey(wc, sl.key); w != e; ++w)
            if (w->proc != sl.proc && !(w->validOnly && rq == npos) && sends.next(s, w->rank, sl.begin) != sl.end)
                triples.push_back({w->proc, sl.proc, sl.key});
    }
    std::vector<Edge>().swap(se);
    std::vector<Edge>().swap(ce);
    std::sort(triples.begin(), triples.end());
    triples.erase(std::unique(triples.begin(), triples.end()), triples.end());

    // Each pair (P, Q) walks Q's sends for P in call order across its keys; each takes the
    // earliest free candidate of its key. A candidate taken under one key is skipped under the other.
    std::vector<Made> made;
    std::vector<uint32_t> taken(maxCalls, 0);
    uint32_t pairId = 0;
    struct State {
        uint32_t ss, cs, at, from;
    };
    std::vector<State> states;
    std::vector<std::pair<uint32_t, uint32_t>> heap;  // (send position, state), smallest first
    auto later = [](const auto& a, const auto& b) { return a.first > b.first; };
    for (size_t t = 0; t < triples.size();) {
        const uint32_t p = triples[t].p, q = triples[t].q;
        const uint32_t rp = procs[p]->rank, rq = procs[q]->rank;
        ++pairId;
        states.clear();
        heap.clear();
        for (; t < triples.size() && triples[t].p == p && triples[t].q == q; ++t) {
            const uint32_t ss = sends.slice(q, triples[t].key), cs = cands.slice(p, triples[t].key);
            if (ss == npos || cs == npos) continue;
            const uint32_t first = sends.next(ss, rp, sends.slices[ss].begin);
            if (first == sends.slices[ss].end) continue;
            heap.emplace_back(sends.items[first].pos, static_cast<uint32_t>(states.size()));
            states.push_back({ss, cs, first, cands.slices[cs].begin});
        }
        std::make_heap(heap.begin(), heap.end(), later);
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), later);
            State& st = states[heap.back().second];
            heap.pop_back();
            const uint32_t end = cands.slices[st.cs].end;
            uint32_t c = cands.next(st.cs, rq, st.from);
            while (c != end && taken[cands.items[c].pos] == pairId) c = cands.next(st.cs, rq, c + 1);
            if (c == end) continue;  // no candidate left under this key
            taken[cands.items[c].pos] = pairId;
            made.push_back({q, sends.items[st.at].pos, p, cands.items[c].pos});
            st.from = c + 1;
            st.at = sends.next(st.ss, rp, st.at + 1);
            if (st.at == sends.slices[st.ss].end) continue;
            heap.emplace_back(sends.items[st.at].pos, static_cast<uint32_t>(&st - states.data()));
            std::push_heap(heap.begin(), heap.end(), later);
        }
    }
    storeLinks(procs, made);
}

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

    storeLinks(procs, made);
}

int TTrace::createLinks() {
    dropLinks(processes);
    try {
        if (!pairAll(processes)) {
            clearLinks(processes);
            linkByKeys(processes);
        }
    } catch (const std::exception&) {  // out of memory
        std::fprintf(stderr, "link creation error\n");
        clearLinks(processes);
    }
    return 1;
}
