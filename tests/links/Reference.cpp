/*
 * Recomputes links and clock shifts with plain nested loops and makes the random traces on which
 * the faster code is compared with them. referenceLinks and linkRows give rows of the same form
 * and order (sending process, sending call, receiver rank, receiving process, receiving call), so
 * two results compare as whole vectors. referenceAlign changes node times in place and reads links
 * already stored in the trace, so pairing has to come first.
 */
#include "Reference.h"

#include <algorithm>
#include <iterator>
#include <memory>

namespace {

// Without a communicator record, peers count as world ranks. World rank 0xFFFFFFFF then becomes
// -1, the value that also marks a non-member.
int32_t commRank(const TComm* k, uint32_t worldRank) {
    return k ? k->toCommRank(worldRank) : static_cast<int32_t>(worldRank);
}

// For these kinds a member's send reaches the root alone; a send of another collective kind
// reaches each other member.
bool sendsToRoot(uint32_t kind) { return kind == 6 || kind == 13 || kind == 14; }

// Process position and call position of a call record, by address.
std::pair<uint32_t, uint32_t> locate(const TTrace& t, const TFunc* f) {
    for (uint32_t p = 0; p < t.processes.size(); ++p) {
        const auto& calls = t.processes[p]->calls;
        if (!calls.empty() && f >= calls.data() && f < calls.data() + calls.size())
            return {p, static_cast<uint32_t>(f - calls.data())};
    }
    // An address inside no process gives a position that no real row has, so a stray link shows up
    // as a difference.
    return {0xFFFFFFFFu, 0xFFFFFFFFu};
}

}  // namespace

std::vector<LinkRow> linkRows(const TTrace& t) {
    std::vector<LinkRow> rows;
    for (uint32_t q = 0; q < t.processes.size(); ++q) {
        const TProcess& Q = *t.processes[q];
        for (uint32_t j = 0; j < Q.calls.size(); ++j) {
            std::vector<TLink> buf(Q.linkCount(Q.calls[j]));
            // The buffer holds exactly linkCount entries, and the stored order is kept: links of
            // one call in another order make the comparison fail.
            const uint32_t n = Q.copyLinks(Q.calls[j], buf.data());
            for (uint32_t k = 0; k < n; ++k) {
                auto [p, i] = locate(t, buf[k].call);
                rows.emplace_back(q, j, buf[k].rank, p, i);
            }
        }
    }
    return rows;
}

std::vector<LinkRow> referenceLinks(const TTrace& t) {
    const uint32_t n = static_cast<uint32_t>(t.processes.size());
    // links[q][j]: rows of the sending call j of process q, in the order they are added.
    std::vector<std::vector<std::vector<LinkRow>>> links(n);
    for (uint32_t q = 0; q < n; ++q) links[q].resize(t.processes[q]->calls.size());

    // Receivers form the outer loop, so the rows of one send follow the order of the process list,
    // not of the ranks.
    for (uint32_t p = 0; p < n; ++p) {
        const TProcess& P = *t.processes[p];
        for (uint32_t q = 0; q < n; ++q) {
            if (p == q) continue;
            const TProcess& Q = *t.processes[q];
            const uint32_t rp = P.rank, rq = Q.rank;
            // Candidates are gathered anew for each sender, since one receive may be linked once
            // from each process, as at the root of a gather.
            std::vector<uint32_t> cand;
            for (uint32_t i = 0; i < P.calls.size(); ++i) {
                const TCall r = P.callAt(i);
                // MPI_Irecv (kind 9) is passed over because its wait stands for the receive.
                if (!(r.flags & TF_RECV) || r.kind == 9) continue;
                // The lookup takes the call position because an id can be freed or created again
                // with other members during the trace.
                const TComm* k = P.findComm(r.comm, i);
                const int32_t m = commRank(k, rq);
                if (r.flags & TF_COLL) {
                    // A collective receive accepts q if q is the root, as in a broadcast, or if p
                    // itself is, as in a gather. With root 2, rank 2 accepts ranks 0, 1 and 3,
                    // while rank 1 accepts rank 2 only.
                    if (m != -1 && (r.peer == m || r.peer == commRank(k, rp))) cand.push_back(i);
                } else if (r.peer == m) {
                    // Unlike a collective, a message has no test for -1: a receive with peer -1
                    // accepts a process outside the communicator.
                    cand.push_back(i);
                }
            }
            for (uint32_t j = 0; j < Q.calls.size(); ++j) {
                const TCall s = Q.callAt(j);
                // The link belongs to the sending call, so the wait that completes an MPI_Isend is
                // left out.
                if (!(s.flags & TF_SEND) || (s.flags & TF_WAIT)) continue;
                const TComm* k = Q.findComm(s.comm, j);
                const int32_t m = commRank(k, rp);
                const bool coll = (s.flags & TF_COLL) != 0;
                if (coll && (m == -1 || (sendsToRoot(s.kind) && s.peer != m))) continue;
                if (!coll && s.peer != m) continue;
                // The earliest fitting receive wins. Receives at 1, 2, 3 with tags 1, 1, 2 and
                // sends with tags 1, 2, 1 pair with positions 1, 3, 2.
                for (size_t c = 0; c < cand.size(); ++c) {
                    const TCall e = P.callAt(cand[c]);
                    // Collectives compare kinds and ignore tags. A message compares tags only, so
                    // it can also take a collective receive that carries its tag.
                    if (e.comm == s.comm && (coll ? e.kind == s.kind : e.tag == s.tag)) {
                        links[q][j].emplace_back(q, j, rp, p, cand[c]);
                        // Erasing keeps the remaining candidates in call order and stops a second
                        // send of q from taking the same receive.
                        cand.erase(cand.begin() + static_cast<std::ptrdiff_t>(c));
                        break;
                    }
                }
            }
        }
    }
    std::vector<LinkRow> rows;
    for (auto& perProcess : links)
        for (auto& perCall : perProcess) rows.insert(rows.end(), perCall.begin(), perCall.end());
    return rows;
}

// Moves node clocks forward until received messages no longer end before their sends, as far as
// one sweep in each direction achieves. The order of pairs matters, because each pass reads the
// shifts left by the passes before it.
void referenceAlign(TTrace& t) {
    auto shift = [&](uint32_t node) {
        // Going through uint64_t makes extreme times wrap around, where signed overflow would be
        // undefined.
        return static_cast<int64_t>(static_cast<uint64_t>(t.nodes[node].initGlobal) -
                                    static_cast<uint64_t>(t.nodes[node].initLocal));
    };
    auto add = [](int64_t a, int64_t b) {
        return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    };
    // Sends of `from` to the rank of `to`; moves to's node.
    auto pass = [&](const TProcess& from, const TProcess& to) {
        std::vector<TLink> buf(t.processes.size() + 64);
        for (const TFunc& s : from.calls) {
            if (!(s.flags & TF_SEND)) continue;
            if (buf.size() < from.linkCount(s)) buf.resize(from.linkCount(s));
            const uint32_t count = from.copyLinks(s, buf.data());
            // Walking backwards finds the last link to this rank, and the break below leaves any
            // earlier ones unused.
            for (uint32_t k = count; k-- > 0;) {
                if (buf[k].rank != to.rank) continue;
                const int64_t S = add(s.end, shift(from.nodeIndex));
                const int64_t R = add(buf[k].call->end, shift(to.nodeIndex));
                // Both ends are compared in global time. With S = 150 and R = 120 the receiver's
                // node moves by 30 + 10, so the receive ends at 160; equal times move nothing.
                if (S > R) {
                    int64_t& g = t.nodes[to.nodeIndex].initGlobal;
                    g = add(g, add(static_cast<int64_t>(static_cast<uint64_t>(S) - static_cast<uint64_t>(R)), 10));
                }
                break;
            }
        }
    };
    // Pairs on one node are skipped since they share one shift. The first sweep handles sends from
    // earlier to later processes, the second those going back.
    const size_t n = t.processes.size();
    for (size_t a = 0; a < n; ++a)
        for (size_t b = a + 1; b < n; ++b)
            if (t.processes[a]->nodeIndex != t.processes[b]->nodeIndex) pass(*t.processes[a], *t.processes[b]);
    for (size_t a = 0; a < n; ++a)
        for (size_t b = a + 1; b < n; ++b)
            if (t.processes[a]->nodeIndex != t.processes[b]->nodeIndex) pass(*t.processes[b], *t.processes[a]);
}

// Each process is copied into its own object, so a clone can be paired or aligned without changing
// the source. Links hold addresses of call records, so callers clone first and pair afterwards.
TTrace cloneTrace(const TTrace& t) {
    TTrace c;
    c.nodes = t.nodes;
    for (const auto& p : t.processes) c.processes.push_back(std::make_unique<TProcess>(*p));
    c.reindex();
    return c;
}

namespace {

// Builds one process the way the loader does: communicator calls, own rank, flags.
class ProcessBuilder {
public:
    ProcessBuilder(TProcess& p) : p_(p) {}

    void comm(uint32_t kind, uint32_t id, std::vector<uint32_t> members, int64_t t) {
        // Taken before the call is added, so the communicator is created or freed at the position
        // of this very call.
        const uint32_t pos = static_cast<uint32_t>(p_.calls.size());
        if (kind == 36) {
            p_.freeComm(id, pos);
        } else {
            TComm c;
            c.id = id;
            c.size = static_cast<uint32_t>(members.size());
            c.members = std::move(members);
            c.createdAt = pos;
            p_.addComm(std::move(c));
        }
        TCall f;
        f.kind = kind;
        f.comm = id;
        f.start = t;
        f.end = t + 1;
        f.classify(kind, 0, 0);
        p_.addCall(f);
    }

    void call(uint32_t kind, int32_t peer, int32_t tag, uint32_t commId, int64_t start, int64_t end) {
        const uint32_t pos = static_cast<uint32_t>(p_.calls.size());
        const TComm* k = p_.findComm(commId, pos);
        // The process's own rank uses the numbering of the communicator in force here, as the peer
        // does, so classify gets two comparable numbers.
        const int32_t own = k ? k->toCommRank(p_.rank) : static_cast<int32_t>(p_.rank);
        TCall f;
        f.kind = kind;
        f.peer = peer;
        f.tag = tag;
        f.comm = commId;
        f.start = start;
        f.end = end;
        f.classify(kind, own, peer);
        p_.addCall(f);
    }

private:
    // Not owned: the process must outlive its builder. In randomTrace each one sits behind a
    // unique_ptr and keeps its address.
    TProcess& p_;
};

}  // namespace

// Every choice is drawn from rng, so the same generator state gives the same trace with one build.
// Adding, removing or moving a pick changes all the draws after it.
TTrace randomTrace(std::mt19937& rng, int maxProcs, int maxCalls, int maxTag, int unanswered) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    TTrace t;
    const int n = pick(1, maxProcs);
    const int nodeKinds = pick(1, 4);
    std::vector<uint32_t> ranks;
    for (int i = 0; i < n; ++i) ranks.push_back(static_cast<uint32_t>(i));
    std::shuffle(ranks.begin(), ranks.end(), rng);
    if (pick(0, 5) == 0) ranks[0] = ranks[n - 1];  // two processes of one rank
    // This rank turns into -1 as a signed peer and so collides with the non-member value.
    if (pick(0, 7) == 0) ranks[0] = 0xFFFFFFFFu;
    if (pick(0, 7) == 0) ranks[n - 1] = 1000;

    std::vector<int64_t> offset(static_cast<size_t>(nodeKinds));
    // Offsets differ by up to 399 between nodes, so a receive can seem to end long before its
    // send, which gives the alignment something to move.
    for (auto& o : offset) o = pick(1, 400);
    std::vector<int64_t> clock(static_cast<size_t>(n));
    std::vector<ProcessBuilder> b;
    for (int i = 0; i < n; ++i) {
        const uint32_t node = static_cast<uint32_t>(pick(0, nodeKinds - 1));
        t.processes.push_back(std::make_unique<TProcess>(node + 10, node, ranks[i]));
        clock[i] = offset[node] + pick(0, 50);
    }
    for (int i = 0; i < n; ++i) b.emplace_back(*t.processes[i]);
    auto span = [&](int i, int64_t& start, int64_t& end) {
        // A call starts no earlier than the previous one of its process ended, and may have zero
        // length.
        start = clock[i] + pick(0, 30);
        end = start + pick(0, 60);
        clock[i] = end;
    };
    int64_t s0, e0;
    // About one process in ten goes without MPI_Init.
    for (int i = 0; i < n; ++i)
        if (pick(0, 9) != 0) {
            span(i, s0, e0);
            b[i].call(1, 0, 0, 91, s0, e0);
        }

    static const uint32_t kinds[] = {3, 4, 8, 9, 24, 25, 16, 5, 6, 11, 12, 13, 14, 0x803, 0x804, 0x805, 1, 2};
    static const uint32_t colls[] = {5, 6, 11, 12, 13, 14};
    // World, 91, is half of the entries. Only 100 and 101 are ever created below, so 92 and 777
    // have no member list from here.
    static const uint32_t comms[] = {91, 91, 91, 91, 92, 100, 101, 777};
    auto anyComm = [&] { return comms[pick(0, static_cast<int>(std::size(comms)) - 1)]; };
    const int steps = pick(0, maxCalls);
    for (int step = 0; step < steps; ++step) {
        // Of twenty values, eight give a message, four a collective, two a new communicator, one a
        // free and five a single arbitrary call.
        const int what = pick(0, 19);
        if (what < 8) {  // a message, usually well-formed
            // Both may be the same process, which covers messages to oneself; those must stay
            // unlinked.
            const int from = pick(0, n - 1), to = pick(0, n - 1);
            const int32_t tag = pick(0, maxTag);
            const uint32_t comm = pick(0, 2) ? 91 : anyComm();
            const bool nonBlocking = pick(0, 2) == 0;
            // One peer in five is drawn from -1 to n instead, so it may name nobody or the wrong
            // process.
            const int32_t toPeer = pick(0, 4) ? static_cast<int32_t>(ranks[to]) : pick(-1, n);
            const int32_t fromPeer = pick(0, 4) ? static_cast<int32_t>(ranks[from]) : pick(-1, n);
            span(from, s0, e0);
            b[from].call(nonBlocking ? 8 : 3, toPeer, tag, comm, s0, e0);
            if (nonBlocking) {
                span(from, s0, e0);
                b[from].call(24, toPeer, tag, comm, s0, e0);
            }
            span(to, s0, e0);
            b[to].call(nonBlocking ? 9 : 4, fromPeer, tag, comm, s0, e0);
            if (nonBlocking) {
                span(to, s0, e0);
                b[to].call(25, fromPeer, tag, comm, s0, e0);
            }
        } else if (what < 12) {  // a collective over most processes
            const uint32_t kind = colls[pick(0, static_cast<int>(std::size(colls)) - 1)];
            const int32_t root = pick(-1, n);
            const uint32_t comm = pick(0, 1) ? 91 : anyComm();
            const int32_t tag = pick(0, maxTag);
            // Each process stays out with a chance of one in six, so some roots address members
            // that never join.
            for (int i = 0; i < n; ++i)
                if (pick(0, 5)) {
                    span(i, s0, e0);
                    b[i].call(kind, root, tag, comm, s0, e0);
                }
        } else if (what < 14) {  // a communicator over some processes, members sometimes odd
            std::vector<uint32_t> members;
            // The list may be empty, and members may repeat or name a rank that no process has.
            const int m = pick(0, n + 1);
            for (int k = 0; k < m; ++k)
                members.push_back(pick(0, 6) == 0 ? static_cast<uint32_t>(pick(0, 9)) : ranks[pick(0, n - 1)]);
            // With two ids to choose from, an id is often created again with other members, and
            // processes that skip the call keep their older view of it.
            const uint32_t kind = static_cast<uint32_t>(pick(32, 35)), id = static_cast<uint32_t>(pick(100, 101));
            for (int i = 0; i < n; ++i)
                if (pick(0, 3)) {
                    span(i, s0, e0);
                    b[i].comm(kind, id, members, s0);
                }
        } else if (what < 15) {
            const uint32_t id = static_cast<uint32_t>(pick(100, 101));
            // A process may free an id it never created, or keep one that others have freed.
            for (int i = 0; i < n; ++i)
                if (pick(0, 2)) {
                    span(i, s0, e0);
                    b[i].comm(36, id, {}, s0);
                }
        } else {  // any call on one process
            const int i = pick(0, n - 1);
            span(i, s0, e0);
            b[i].call(kinds[pick(0, static_cast<int>(std::size(kinds)) - 1)], pick(-1, n), pick(0, maxTag), anyComm(),
                      s0, e0);
        }
    }
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < unanswered; ++k) {
            static const uint32_t oneToAll[] = {5, 11, 12};
            span(i, s0, e0);
            // The peer is the caller's own rank, making it the root in world numbering, and no
            // other process is given a call to match.
            b[i].call(oneToAll[pick(0, 2)], static_cast<int32_t>(ranks[i]), pick(0, maxTag),
                      pick(0, 3) ? 91 : anyComm(), s0, e0);
        }
    t.reindex();
    return t;
}
