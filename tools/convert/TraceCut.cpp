#include "TraceCut.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "MessageRule.h"
#include "Parallel.h"
#include "Progress.h"
#include "TTrace.h"
#include "TraceWriter.h"

namespace {

using vsk::MessageEffect;

constexpr uint32_t kEveryone = 0xFFFFFFFFu;

// A kept process and what the cut keeps of it.
struct Kept {
    TProcess* p = nullptr;
    uint32_t dense = 0;                                        // index among the kept processes, by rank
    std::vector<uint8_t> keep;                                 // by position
    std::vector<uint32_t> irecv, irecvWait, isend, isendWait;  // positions of kinds 9, 25, 8, 24
};

class Cutter {
public:
    Cutter(TTrace& trace, const CutOptions& options) : trace_(trace), options_(options) {}

    CutResult run(const std::vector<PlacedCounter>& placed, const std::vector<uint32_t>& headerOrder,
                  const std::string& path, Progress& progress);

private:
    void select();
    // Keeps a call that the closure of the messages has not seen yet.
    void mark(uint32_t k, uint32_t pos) {
        uint8_t& m = kept_[k].keep[pos];
        if (!m) {
            m = 1;
            fresh_ = true;
        }
    }
    void close();
    bool balance();
    void communicatorsAndSections();
    bool endings();
    // Calls f(q, sent, received) for what the call at pos adds to its process's messages with
    // each kept rank q (dense index); q = kEveryone for what goes to and comes from every rank.
    template <class Fn>
    void effects(const Kept& k, uint32_t pos, Fn f) const;
    int64_t denseOf(uint32_t rank) const {
        const auto it = denseByRank_.find(rank);
        return it == denseByRank_.end() ? int64_t{-1} : int64_t{it->second};
    }
    bool write(const std::vector<PlacedCounter>& placed, const std::vector<uint32_t>& headerOrder,
               const std::string& path, CutResult& result, Progress& progress);

    TTrace& trace_;
    const CutOptions& options_;
    std::vector<Kept> kept_;  // by rank
    std::unordered_map<const TProcess*, uint32_t> keptOf_;
    std::unordered_map<uint32_t, uint32_t> denseByRank_;
    bool fresh_ = false;  // calls kept since the last closure
    unsigned threads_ = vsk::availableCores();
    // Per pair of kept ranks (a * n + b), over the whole original: what a sent to b, what a
    // received from b. Rows are written by their own process's thread.
    std::vector<uint32_t> sentAll_, receivedAll_;
};

void Cutter::select() {
    for (const auto& owned : trace_.processes) {
        TProcess* p = owned.get();
        if (!options_.keepsRank(p->rank) || trace_.processByRank(p->rank) != p) continue;
        Kept k;
        k.p = p;
        kept_.push_back(std::move(k));
    }
    std::sort(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) { return a.p->rank < b.p->rank; });
    for (uint32_t i = 0; i < kept_.size(); ++i) {
        Kept& k = kept_[i];
        k.dense = i;
        keptOf_.emplace(k.p, i);
        denseByRank_.emplace(k.p->rank, i);
    }
    // Each process on its own thread: the window's calls, and where the non-blocking calls are.
    std::vector<std::vector<uint32_t>> marked(kept_.size());
    if (!vsk::parallelFor(kept_.size(), threads_, [&](size_t i) {
            Kept& k = kept_[i];
            const auto n = static_cast<uint32_t>(k.p->calls.size());
            k.keep.assign(n, options_.window ? 0 : 1);
            if (!options_.window || n == 0) return;
            const int64_t shift = trace_.nodeShift(k.p->nodeIndex);
            marked[i].push_back(0);
            for (uint32_t pos = 0; pos < n; ++pos) {
                const TFunc& f = k.p->calls[pos];
                if (pos && options_.overlaps(f.start + shift, f.end + shift)) marked[i].push_back(pos);
                switch (f.kind) {
                case vsk::K_IRECV: k.irecv.push_back(pos); break;
                case vsk::K_WAIT_IRECV: k.irecvWait.push_back(pos); break;
                case vsk::K_ISEND: k.isend.push_back(pos); break;
                case vsk::K_WAIT_ISEND: k.isendWait.push_back(pos); break;
                default: break;
                }
            }
        }))
        throw std::bad_alloc();
    if (!options_.window) return;
    for (uint32_t i = 0; i < kept_.size(); ++i)
        for (uint32_t pos : marked[i]) mark(i, pos);
}

// The other ends of the messages of the kept calls, in passes over every link on all cores until a
// pass keeps nothing new; a pass only reads what is kept and lists what it finds, which is kept
// after the pass. A non-blocking call and its wait go together (the k-th MPI_Irecv of a
// process with its k-th wait for one): the link ends at the wait while the message counts at the
// call.
void Cutter::close() {
    const size_t n = kept_.size();
    // What each process's pass finds: (kept process, position) of calls to keep.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> found(n);
    for (bool changed = true; changed;) {
        changed = false;
        if (!vsk::parallelFor(n, threads_, [&](size_t i) {
                Kept& k = kept_[i];
                const TProcess& p = *k.p;
                std::vector<std::pair<uint32_t, uint32_t>>& out = found[i];
                for (const TLink& link : p.links) {
                    const int64_t j = denseOf(link.rank);
                    if (j < 0 || !link.call) continue;
                    Kept& to = kept_[static_cast<size_t>(j)];
                    if (trace_.processByRank(link.rank) != to.p) continue;
                    const uint32_t rpos = to.p->positionOf(*link.call);
                    const bool s = k.keep[link.send], r = to.keep[rpos];
                    if (s && !r) out.emplace_back(static_cast<uint32_t>(j), rpos);
                    if (r && !s) out.emplace_back(static_cast<uint32_t>(i), link.send);
                }
                for (const auto& [calls, waits] :
                     {std::pair{&k.irecv, &k.irecvWait}, std::pair{&k.isend, &k.isendWait}}) {
                    const size_t pairs = std::min(calls->size(), waits->size());
                    for (size_t m = 0; m < pairs; ++m) {
                        const uint32_t a = (*calls)[m], b = (*waits)[m];
                        const bool x = k.keep[a], y = k.keep[b];
                        if (x != y) out.emplace_back(static_cast<uint32_t>(i), x ? b : a);
                    }
                }
            }))
            throw std::bad_alloc();
        for (auto& list : found) {
            for (const auto& [j, pos] : list)
                if (!kept_[j].keep[pos]) kept_[j].keep[pos] = 1, changed = true;
            list.clear();
        }
    }
    fresh_ = false;
}

template <class Fn>
void Cutter::effects(const Kept& k, uint32_t pos, Fn f) const {
    const TFunc& call = k.p->calls[pos];
    if (!vsk::countsAsMessage(call.flags)) return;
    const MessageEffect e = vsk::messageEffect(call.kind, call.flags);
    const TCallDetail& d = k.p->detailOf(pos);
    const TComm* comm = k.p->findComm(d.comm, pos);
    if (e.membersSent || e.membersReceived) {
        if (vsk::reachesEveryone(comm)) {
            f(kEveryone, e.membersSent, e.membersReceived);
        } else {
            for (uint32_t m : comm->members) {
                const int64_t q = denseOf(m);
                if (q >= 0) f(static_cast<uint32_t>(q), e.membersSent, e.membersReceived);
            }
        }
    }
    if (e.peerSent || e.peerReceived) {
        const int32_t peer = vsk::worldPeerOf(comm, d.peer);
        const int64_t q = peer >= 0 ? denseOf(static_cast<uint32_t>(peer)) : -1;
        if (q >= 0) f(static_cast<uint32_t>(q), e.peerSent, e.peerReceived);
    }
}

// Where the cut would count, between two kept ranks, a different number of messages sent by one
// than received by the other while the original counts the same, keeps every message of that
// direction whole. True when that kept anything new.
bool Cutter::balance() {
    const size_t n = kept_.size();
    // n * n cells: beyond 2048 ranks, or where they would outweigh the calls, the links alone decide.
    uint64_t calls = 0;
    for (const Kept& k : kept_) calls += k.p->calls.size();
    if (n > 2048 || uint64_t{n} * n > 4 * calls + (uint64_t{1} << 20)) return false;
    // Row a, column q: what a sent to q and what a received from q, with what a sent to and
    // received from every rank apart (column n); the original's once.
    const size_t w = n + 1;
    std::vector<uint32_t> sent(n * w, 0), received(n * w, 0);
    const bool first = sentAll_.empty();
    if (first) sentAll_.assign(n * w, 0), receivedAll_.assign(n * w, 0);
    auto column = [n](uint32_t q) { return q == kEveryone ? n : size_t{q}; };
    if (!vsk::parallelFor(n, threads_, [&](size_t a) {
            const Kept& k = kept_[a];
            uint32_t* s = sent.data() + a * w;
            uint32_t* r = received.data() + a * w;
            uint32_t* sa = sentAll_.data() + a * w;
            uint32_t* ra = receivedAll_.data() + a * w;
            for (uint32_t pos = 0; pos < k.p->calls.size(); ++pos) {
                const bool kept = k.keep[pos];
                if (!kept && !first) continue;
                effects(k, pos, [&](uint32_t q, uint32_t out, uint32_t in) {
                    const size_t c = column(q);
                    if (first) sa[c] += out, ra[c] += in;
                    if (kept) s[c] += out, r[c] += in;
                });
            }
        }))
        throw std::bad_alloc();
    // Direction a -> b: what a sent to b against what b received from a.
    auto sentTo = [&](const std::vector<uint32_t>& m, size_t a, size_t b) { return m[a * w + b] + m[a * w + n]; };
    std::vector<uint8_t> whole(n * n, 0), fromRow(n, 0), toColumn(n, 0);
    bool any = false;
    for (size_t a = 0; a < n; ++a)
        for (size_t b = 0; b < n; ++b)
            if (sentTo(sent, a, b) != sentTo(received, b, a) && sentTo(sentAll_, a, b) == sentTo(receivedAll_, b, a)) {
                whole[a * n + b] = 1;
                fromRow[a] = toColumn[b] = 1;
                any = true;
            }
    if (!any) return false;
    fresh_ = false;
    std::vector<std::vector<uint32_t>> needed(n);
    if (!vsk::parallelFor(n, threads_, [&](size_t a) {
            const Kept& k = kept_[a];
            for (uint32_t pos = 0; pos < k.p->calls.size(); ++pos) {
                if (k.keep[pos]) continue;
                bool need = false;
                effects(k, pos, [&](uint32_t q, uint32_t out, uint32_t in) {
                    if (q == kEveryone)
                        need = need || (out && fromRow[a]) || (in && toColumn[a]);
                    else
                        need = need || (out && whole[a * n + q]) || (in && whole[size_t{q} * n + a]);
                });
                if (need) needed[a].push_back(pos);
            }
        }))
        throw std::bad_alloc();
    for (uint32_t a = 0; a < n; ++a)
        for (uint32_t pos : needed[a]) mark(a, pos);
    return fresh_;
}

// Every record of the communicators that kept calls use (so that each kept call finds the same
// communicator in force, and a communicator the original frees is freed in the cut), then the
// section marker in force at every kept call.
void Cutter::communicatorsAndSections() {
    if (!vsk::parallelFor(kept_.size(), threads_, [&](size_t i) {
            Kept& k = kept_[i];
            const TProcess& p = *k.p;
            const auto n = static_cast<uint32_t>(p.calls.size());
            std::unordered_set<uint32_t> ids;
            for (uint32_t pos = 0; pos < n; ++pos) {
                if (!k.keep[pos]) continue;
                const TFunc& f = p.calls[pos];
                if (f.kind == KIND_SECTION) continue;
                // A kept communicator call needs the other records of its id: its free above all.
                const uint32_t id = p.commOf(pos);
                if (id != COMM_WORLD && id != COMM_SELF && ((f.kind & vsk::KIND_COMM_BIT) || p.findComm(id, pos)))
                    ids.insert(id);
            }
            if (!ids.empty())
                for (uint32_t pos = 0; pos < n; ++pos)
                    if ((p.calls[pos].kind & vsk::KIND_COMM_BIT) && ids.count(p.commOf(pos))) k.keep[pos] = 1;
            int64_t marker = -1;
            for (uint32_t pos = 0; pos < n; ++pos) {
                if (p.calls[pos].kind == KIND_SECTION) marker = pos;
                if (k.keep[pos] && marker >= 0) k.keep[static_cast<size_t>(marker)] = 1;
            }
        }))
        throw std::bad_alloc();
}

// A process whose last kept call did not complete but is not its last call keeps its last call
// too: the terminations check must not find a cut-off call that the original does not end with.
bool Cutter::endings() {
    fresh_ = false;
    for (uint32_t i = 0; i < kept_.size(); ++i) {
        Kept& k = kept_[i];
        const auto n = static_cast<uint32_t>(k.p->calls.size());
        uint32_t last = n;
        while (last > 0 && !k.keep[last - 1]) --last;
        if (last > 0 && last < n && (k.p->calls[last - 1].kind & KIND_UNFINISHED)) mark(i, n - 1);
    }
    return fresh_;
}

bool Cutter::write(const std::vector<PlacedCounter>& placed, const std::vector<uint32_t>& headerOrder,
                   const std::string& path, CutResult& result, Progress& progress) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        result.error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    TraceWriter w;
    bool ok = true;
    auto flush = [&](bool always) {
        if (always || w.size() >= (size_t{8} << 20)) ok = w.flushTo(f) && ok;
    };
    // Counters by process and place; those before the first header, when every rank is kept.
    std::unordered_map<uint32_t, std::vector<const PlacedCounter*>> countersOf;
    for (const PlacedCounter& c : placed) {
        if (c.rank == 0xFFFFFFFFu) {
            if (!options_.byRanks) {
                w.counter(c.count, c.location);
                ++result.counters;
            }
            continue;
        }
        const int64_t k = denseOf(c.rank);
        if (k < 0) continue;
        const Kept& kp = kept_[static_cast<size_t>(k)];
        const TProcess& p = *kp.p;
        if (options_.window) {
            // A counter stands after the call before it; one before every call at the first call.
            if (p.calls.empty()) continue;
            const size_t at = std::min<size_t>(c.position, p.calls.size());
            const int64_t t = (at == 0 ? p.calls[0].start : p.calls[at - 1].end) + trace_.nodeShift(p.nodeIndex);
            if (!options_.covers(t)) continue;
        }
        countersOf[c.rank].push_back(&c);
    }
    // Processes in the order of their first headers, so that the nodes are numbered in the same
    // order and the processes of a node come in the same order.
    std::vector<uint32_t> order;
    std::unordered_set<uint32_t> listed;
    for (uint32_t rank : headerOrder)
        if (denseOf(rank) >= 0 && listed.insert(rank).second) order.push_back(static_cast<uint32_t>(denseOf(rank)));
    for (uint32_t k = 0; k < kept_.size(); ++k)
        if (!listed.count(kept_[k].p->rank)) order.push_back(k);
    // Each process is written on its own core, a batch of processes at a time. Short records take
    // the message fields of the last full record before them in the file: the first call of
    // every process is written in full, so that no process depends on the one before it.
    auto writeProcess = [&](const Kept& kp, TraceWriter& w, CutResult& counts) {
        const TProcess& p = *kp.p;
        w.header(p.rank, p.node);
        ++counts.processes;
        const auto cs = countersOf.find(p.rank);
        size_t next = 0;
        auto countersUpTo = [&](uint32_t position) {
            if (cs == countersOf.end()) return;
            for (; next < cs->second.size() && cs->second[next]->position <= position; ++next) {
                w.counter(cs->second[next]->count, cs->second[next]->location);
                ++counts.counters;
            }
        };
        bool known = false;
        TCallDetail fields{};
        const auto n = static_cast<uint32_t>(p.calls.size());
        for (uint32_t pos = 0; pos < n; ++pos) {
            if (!kp.keep[pos]) continue;
            countersUpTo(pos);
            const TCall c = p.callAt(pos);
            TCallDetail d = c.detail();
            if (c.kind & vsk::KIND_COMM_BIT) {
                // The communicators after world and self stand in the order of their creation.
                const TComm* made = nullptr;
                auto it = std::lower_bound(p.comms.begin() + std::min<size_t>(2, p.comms.size()), p.comms.end(), pos,
                                           [](const TComm& comm, uint32_t at) { return comm.createdAt < at; });
                for (; it != p.comms.end() && it->createdAt == pos && !made; ++it)
                    if (it->id == c.comm) made = &*it;
                if (made) {
                    w.rawFull(c.kind, c.start, c.end, static_cast<uint32_t>(made->members.size()), c.tag, c.peer,
                              c.comm, made->members, c.location);
                    fields = TCallDetail{0, static_cast<uint32_t>(made->members.size()), c.tag, c.peer, c.comm};
                    known = true;
                } else if (c.kind == vsk::K_COMM_FREE || c.kind == vsk::K_COMM_DUP) {
                    w.rawFull(c.kind, c.start, c.end, 0, c.tag, c.peer, c.comm, {}, c.location);
                    fields = TCallDetail{0, 0, c.tag, c.peer, c.comm};
                    known = true;
                } else {
                    w.shortCall(c.kind, c.start, c.end, c.location);  // read from a short record
                }
            } else {
                d.location = 0;
                if (known && d == fields) {
                    w.shortCall(c.kind, c.start, c.end, c.location);
                } else {
                    w.call(c.kind, c.start, c.end, c.peer, c.tag, c.size, c.comm, c.location);
                    fields = d;
                    known = true;
                }
            }
            ++counts.calls;
        }
        countersUpTo(0xFFFFFFFFu);
    };
    flush(true);
    const size_t batch = size_t{threads_} * 2;
    std::vector<TraceWriter> pieces(batch);
    std::vector<CutResult> counts(batch);
    for (size_t first = 0; first < order.size() && ok; first += batch) {
        const size_t count = std::min(batch, order.size() - first);
        if (!vsk::parallelFor(count, threads_, [&](size_t k) {
                pieces[k].clear();
                counts[k] = CutResult{};
                writeProcess(kept_[order[first + k]], pieces[k], counts[k]);
            }))
            throw std::bad_alloc();
        for (size_t k = 0; k < count; ++k) {
            ok = pieces[k].flushTo(f) && ok;
            result.processes += counts[k].processes;
            result.calls += counts[k].calls;
            result.counters += counts[k].counters;
        }
        progress.advance(count);
    }
    flush(true);
    ok = std::fclose(f) == 0 && ok;
    if (!ok) result.error = "write error on " + path;
    return ok;
}

CutResult Cutter::run(const std::vector<PlacedCounter>& placed, const std::vector<uint32_t>& headerOrder,
                      const std::string& path, Progress& progress) {
    CutResult result;
    progress.stage("selecting the calls to keep", 0, "");
    select();
    if (options_.window) {
        for (;;) {
            close();
            if (balance()) continue;
            communicatorsAndSections();
            if (!endings()) break;
        }
    }
    progress.stage("writing " + path, kept_.size(), "processes");
    result.ok = write(placed, headerOrder, path, result, progress);
    return result;
}

}  // namespace

CutResult cutTrace(TTrace& trace, const std::vector<PlacedCounter>& placed, const std::vector<uint32_t>& headerOrder,
                   const CutOptions& options, const std::string& path, Progress& progress) {
    try {
        return Cutter(trace, options).run(placed, headerOrder, path, progress);
    } catch (const std::bad_alloc&) {
        CutResult r;
        r.error = "out of memory";
        return r;
    }
}
