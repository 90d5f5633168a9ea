#include "WaitStates.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include "AnalysisAccess.h"
#include "Parallel.h"
#include "TraceFormat.h"

namespace {

using vsk::RankProcess;

constexpr int64_t kNone = std::numeric_limits<int64_t>::min();

// One call that waited: from its start to `until` (not after its end).
struct WaitEvent {
    TWaitKind kind;
    uint32_t rank, position;
    int64_t start, end;  // the call, on the aligned time line
    uint32_t callKind, location;
    int64_t until;
    uint32_t peer;  // late sender: the sending rank
};

// A collective call of one process, to be matched with the same instance on the other members.
struct CollectiveCall {
    int64_t start = 0, end = 0;
    uint32_t position = 0;
    uint32_t group = 0;    // communicator and kind
    uint32_t ordinal = 0;  // how many calls of the group the process made before this one
    bool root = false;     // the process is the root of a rooted collective
};

enum Shape : uint8_t { SHAPE_ONE_TO_ALL, SHAPE_ALL_TO_ONE, SHAPE_ALL_TO_ALL };

Shape shapeOf(uint32_t kind) {
    if (vsk::isOneToAll(kind)) return SHAPE_ONE_TO_ALL;
    if (vsk::isAllToOne(kind)) return SHAPE_ALL_TO_ONE;
    return SHAPE_ALL_TO_ALL;
}

// A communicator as all its members know it (its id and member list; the world's list is empty),
// and a collective kind.
struct GroupKey {
    uint32_t id = 0, kind = 0;
    std::vector<uint32_t> members;
    auto operator<=>(const GroupKey&) const = default;
};

// Dense numbers for the groups, shared by the workers.
class Groups {
public:
    uint32_t intern(GroupKey key) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto [it, fresh] = ids_.emplace(std::move(key), static_cast<uint32_t>(shapes_.size()));
        if (fresh) shapes_.push_back(shapeOf(it->first.kind));
        return it->second;
    }
    // Valid once the workers are done.
    const std::vector<Shape>& shapes() const { return shapes_; }

private:
    std::mutex mutex_;
    std::map<GroupKey, uint32_t> ids_;
    std::vector<Shape> shapes_;
};

// The groups one process has used, with the number of its calls in each.
class LocalGroups {
public:
    struct Entry {
        const TComm* comm;
        uint32_t id, kind, group, calls;
    };

    // The group of a call and its ordinal within it.
    std::pair<uint32_t, uint32_t> next(const TComm* comm, uint32_t id, uint32_t kind, Groups& groups) {
        Entry* e = find(comm, id, kind);
        if (!e) {
            GroupKey key{comm ? comm->id : id, kind, {}};
            if (comm && comm->id != COMM_WORLD) key.members = comm->members;
            entries_.push_back(Entry{comm, id, kind, groups.intern(std::move(key)), 0});
            if (entries_.size() == kLinear + 1)
                for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(hashOf(entries_[i]), i);
            else if (entries_.size() > kLinear + 1)
                index_.emplace(hashOf(entries_.back()), entries_.size() - 1);
            e = &entries_.back();
        }
        last_ = static_cast<size_t>(e - entries_.data());
        return {e->group, e->calls++};
    }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    static constexpr size_t kLinear = 64;
    static uint64_t hashOf(const TComm* comm, uint32_t id, uint32_t kind) {
        return reinterpret_cast<uintptr_t>(comm) * 0x9E3779B97F4A7C15ull ^ (uint64_t{id} << 32 | kind);
    }
    static uint64_t hashOf(const Entry& e) { return hashOf(e.comm, e.id, e.kind); }
    Entry* find(const TComm* comm, uint32_t id, uint32_t kind) {
        auto same = [&](const Entry& e) { return e.comm == comm && e.id == id && e.kind == kind; };
        if (last_ < entries_.size() && same(entries_[last_])) return &entries_[last_];
        if (entries_.size() <= kLinear) {
            for (Entry& e : entries_)
                if (same(e)) return &e;
            return nullptr;
        }
        const auto [lo, hi] = index_.equal_range(hashOf(comm, id, kind));
        for (auto it = lo; it != hi; ++it)
            if (same(entries_[it->second])) return &entries_[it->second];
        return nullptr;
    }
    std::vector<Entry> entries_;
    std::unordered_multimap<uint64_t, size_t> index_;
    size_t last_ = 0;
};

// The starts that decide the waits of one collective instance.
struct Instance {
    std::atomic<int64_t> root{kNone};        // the root's entry
    std::atomic<int64_t> last{kNone};        // the last entry of any member
    std::atomic<int64_t> lastMember{kNone};  // the last entry of a member other than the root
};

void raise(std::atomic<int64_t>& a, int64_t v) {
    int64_t current = a.load(std::memory_order_relaxed);
    while (current < v && !a.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
    }
}

// What one process contributes besides its waits.
struct Busy {
    int64_t run = 0, mpi = 0;
};

// Runs the wait analysis, handing every waiting call to the sink of the worker that found it.
// False when memory ran out.
template <class Sink>
bool findWaits(const std::vector<RankProcess>& ranks, const TTimeWindow& window, unsigned threads,
               std::vector<Sink>& sinks, std::vector<Busy>* busy) {
    const auto n = static_cast<uint32_t>(ranks.size());
    std::vector<std::vector<CollectiveCall>> collectives(n);
    std::vector<std::vector<LocalGroups::Entry>> used(n);
    Groups groups;

    // Point-to-point waits from the sending side, along the links; the collective calls listed.
    bool ok = vsk::parallelFor(n, threads, [&](size_t r, size_t worker) {
        if (!ranks[r].process) return;
        const TProcess& p = *ranks[r].process;
        const int64_t shift = ranks[r].shift;
        const auto rank = static_cast<uint32_t>(r);
        Sink& sink = sinks[worker];
        vsk::LinkCursor links(p);
        vsk::BusyTime inside;
        LocalGroups local;
        // Kept local until the end: neighbouring entries of the shared lists share cache lines.
        std::vector<CollectiveCall> mine;
        int64_t mpi = 0;
        const uint32_t count = vsk::callCount(p);
        for (uint32_t pos = 0; pos < count; ++pos) {
            const TFunc& f = vsk::recordAt(p, pos);
            if (f.kind == KIND_SECTION) continue;
            const int64_t start = vsk::wrapAdd(f.start, shift), end = vsk::wrapAdd(f.end, shift);
            if (busy) mpi = vsk::wrapAdd(mpi, inside.add(start, end, window));
            if ((f.flags & (TF_SEND | TF_WAIT | TF_COLL)) == TF_SEND) {
                for (const TLink& l : links.at(pos)) {
                    if (l.rank >= n || !ranks[l.rank].process) continue;
                    const TProcess& q = *ranks[l.rank].process;
                    const uint32_t at = vsk::receivePosition(q, l);
                    if (at == vsk::kNoPosition) continue;
                    const TFunc& rf = vsk::recordAt(q, at);
                    if (rf.flags & TF_COLL) continue;
                    const int64_t receiveStart = vsk::wrapAdd(rf.start, ranks[l.rank].shift);
                    if (start > receiveStart) {
                        const int64_t receiveEnd = vsk::wrapAdd(rf.end, ranks[l.rank].shift);
                        sink(WaitEvent{WAIT_LATE_SENDER, l.rank, at, receiveStart, receiveEnd, rf.kind,
                                       q.detailOf(at).location, std::min(start, receiveEnd), rank});
                    }
                    if (f.kind == vsk::K_SEND && receiveStart > start && end > receiveStart)
                        sink(WaitEvent{WAIT_LATE_RECEIVER, rank, pos, start, end, f.kind, p.detailOf(pos).location,
                                       receiveStart, l.rank});
                }
            }
            const uint32_t kind = f.kind & ~KIND_UNFINISHED;
            if (!vsk::isRooted(kind) && !isAllToAll(kind)) continue;
            const TCallDetail& d = p.detailOf(pos);
            const TComm* comm = p.findComm(d.comm, pos);
            if (comm && comm->id == COMM_SELF) continue;  // one member: nobody to wait for
            const int32_t own = comm ? comm->toCommRank(rank) : static_cast<int32_t>(rank);
            const auto [group, ordinal] = local.next(comm, d.comm, kind, groups);
            mine.push_back(CollectiveCall{start, end, pos, group, ordinal, own == d.peer});
        }
        if (busy && count > 0) {
            (*busy)[r].mpi = mpi;
            (*busy)[r].run =
                window.overlap(vsk::alignedCall(p, 0, shift).start, vsk::alignedCall(p, count - 1, shift).end);
        }
        collectives[r] = std::move(mine);
        used[r] = local.entries();
    });
    if (!ok) return false;

    // One slot per instance: groups laid out one after another, each as long as the most calls
    // any member made in it.
    const std::vector<Shape>& shapes = groups.shapes();
    std::vector<uint64_t> offset(shapes.size() + 1, 0);
    for (const auto& entries : used)
        for (const LocalGroups::Entry& e : entries)
            offset[e.group + 1] = std::max<uint64_t>(offset[e.group + 1], e.calls);
    used = {};
    for (size_t g = 0; g < shapes.size(); ++g) offset[g + 1] += offset[g];
    std::vector<Instance> instances(offset.back());

    ok = vsk::parallelFor(n, threads, [&](size_t r) {
        for (const CollectiveCall& e : collectives[r]) {
            Instance& in = instances[offset[e.group] + e.ordinal];
            raise(in.last, e.start);
            if (shapes[e.group] != SHAPE_ALL_TO_ALL) raise(e.root ? in.root : in.lastMember, e.start);
        }
    });
    if (!ok) return false;

    return vsk::parallelFor(n, threads, [&](size_t r, size_t worker) {
        if (!ranks[r].process) return;
        const TProcess& p = *ranks[r].process;
        Sink& sink = sinks[worker];
        for (const CollectiveCall& e : collectives[r]) {
            const Instance& in = instances[offset[e.group] + e.ordinal];
            TWaitKind kind = WAIT_NXN;
            int64_t until = kNone;
            switch (shapes[e.group]) {
            case SHAPE_ONE_TO_ALL:
                kind = WAIT_LATE_BROADCAST;
                if (!e.root) until = in.root.load(std::memory_order_relaxed);
                break;
            case SHAPE_ALL_TO_ONE:
                kind = WAIT_EARLY_REDUCE;
                if (e.root) until = in.lastMember.load(std::memory_order_relaxed);
                break;
            case SHAPE_ALL_TO_ALL: until = in.last.load(std::memory_order_relaxed); break;
            }
            if (until == kNone || until <= e.start) continue;
            sink(WaitEvent{kind, static_cast<uint32_t>(r), e.position, e.start, e.end,
                           vsk::recordAt(p, e.position).kind, p.detailOf(e.position).location, std::min(until, e.end),
                           0});
        }
        collectives[r] = {};
    });
}

// Worst instance first: longer wait, then lower rank, then earlier start.
bool worse(int64_t wait, uint32_t rank, int64_t start, const TWaitSite& than) {
    if (wait != than.worstWait) return wait > than.worstWait;
    if (rank != than.worstRank) return rank < than.worstRank;
    return start < than.worstStart;
}

// Sums per rank (shared), per site and per pair (one worker's).
struct Aggregator {
    const TTimeWindow* window = nullptr;
    std::atomic<int64_t>* rankWaits = nullptr;  // rank * WAIT_KINDS + kind
    std::unordered_map<uint64_t, TWaitSite> sites;
    std::unordered_map<uint64_t, TWaitPair> pairs;

    void operator()(const WaitEvent& e) {
        const int64_t t = window->overlap(e.start, e.until);
        if (t <= 0) return;
        const uint64_t counted = window->contains(e.start) ? 1 : 0;
        rankWaits[size_t{e.rank} * WAIT_KINDS + e.kind].fetch_add(t, std::memory_order_relaxed);
        const uint32_t kind = e.callKind & ~KIND_UNFINISHED;
        const uint64_t siteKey = uint64_t{e.location} << 32 | kind;
        // Waits in a row often have the same site and pair: the last ones are kept at hand.
        if (!lastSite_ || siteKey != lastSiteKey_) {
            auto [it, fresh] = sites.try_emplace(siteKey);
            if (fresh) {
                it->second.location = e.location;
                it->second.kind = kind;
                it->second.worstWait = -1;
            }
            lastSite_ = &it->second;
            lastSiteKey_ = siteKey;
        }
        TWaitSite& s = *lastSite_;
        s.count += counted;
        s.total = vsk::wrapAdd(s.total, t);
        if (worse(t, e.rank, e.start, s)) {
            s.worstRank = e.rank;
            s.worstWait = t;
            s.worstStart = e.start;
        }
        if (e.kind != WAIT_LATE_SENDER) return;
        const uint64_t pairKey = uint64_t{e.rank} << 32 | e.peer;
        if (!lastPair_ || pairKey != lastPairKey_) {
            auto [it, fresh] = pairs.try_emplace(pairKey);
            if (fresh) {
                it->second.receiver = e.rank;
                it->second.sender = e.peer;
            }
            lastPair_ = &it->second;
            lastPairKey_ = pairKey;
        }
        lastPair_->count += counted;
        lastPair_->total = vsk::wrapAdd(lastPair_->total, t);
    }

private:
    TWaitSite* lastSite_ = nullptr;  // node pointers of unordered_map stay valid on insertion
    TWaitPair* lastPair_ = nullptr;
    uint64_t lastSiteKey_ = 0, lastPairKey_ = 0;
};

struct Collector {
    const TTimeWindow* window = nullptr;
    std::vector<TWaitInstance> found;

    void operator()(const WaitEvent& e) {
        const int64_t t = window->overlap(e.start, e.until);
        if (t > 0) found.push_back(TWaitInstance{e.rank, e.position, e.kind, e.start, e.end, t});
    }
};

unsigned threadsOf(unsigned asked) { return asked ? asked : vsk::availableCores(); }

TWaitStates computeOrThrow(const TTrace& trace, const TWaitRequest& request) {
    const std::vector<RankProcess> ranks = vsk::rankProcesses(trace);
    const size_t n = ranks.size();
    const unsigned threads = threadsOf(request.threads);
    std::vector<std::atomic<int64_t>> rankWaits(n * WAIT_KINDS);
    std::vector<Aggregator> sinks(vsk::workersFor(n, threads));
    for (Aggregator& a : sinks) {
        a.window = &request.window;
        a.rankWaits = rankWaits.data();
    }
    std::vector<Busy> busy(n);
    TWaitStates out;
    if (!findWaits(ranks, request.window, threads, sinks, &busy)) return out;

    out.ranks.resize(n);
    for (size_t r = 0; r < n; ++r) {
        if (!ranks[r].process) continue;
        TRankWaits& w = out.ranks[r];
        w.present = true;
        w.run = busy[r].run;
        w.mpi = busy[r].mpi;
        for (size_t k = 0; k < WAIT_KINDS; ++k) w.wait[k] = rankWaits[r * WAIT_KINDS + k].load();
        out.sum.present = true;
        out.sum.run = vsk::wrapAdd(out.sum.run, w.run);
        out.sum.mpi = vsk::wrapAdd(out.sum.mpi, w.mpi);
        for (size_t k = 0; k < WAIT_KINDS; ++k) out.sum.wait[k] = vsk::wrapAdd(out.sum.wait[k], w.wait[k]);
    }

    std::unordered_map<uint64_t, TWaitSite> sites = std::move(sinks[0].sites);
    std::unordered_map<uint64_t, TWaitPair> pairs = std::move(sinks[0].pairs);
    for (size_t k = 1; k < sinks.size(); ++k) {
        for (const auto& [key, s] : sinks[k].sites) {
            auto [it, fresh] = sites.try_emplace(key, s);
            if (fresh) continue;
            TWaitSite& into = it->second;
            into.count += s.count;
            into.total = vsk::wrapAdd(into.total, s.total);
            if (worse(s.worstWait, s.worstRank, s.worstStart, into)) {
                into.worstRank = s.worstRank;
                into.worstWait = s.worstWait;
                into.worstStart = s.worstStart;
            }
        }
        for (const auto& [key, p] : sinks[k].pairs) {
            auto [it, fresh] = pairs.try_emplace(key, p);
            if (fresh) continue;
            it->second.count += p.count;
            it->second.total = vsk::wrapAdd(it->second.total, p.total);
        }
        sinks[k] = Aggregator{};
    }
    for (const auto& [key, s] : sites) out.sites.push_back(s);
    for (const auto& [key, p] : pairs) out.pairs.push_back(p);
    auto bySite = [](const TWaitSite& a, const TWaitSite& b) {
        if (a.total != b.total) return a.total > b.total;
        if (a.location != b.location) return a.location < b.location;
        return a.kind < b.kind;
    };
    auto byPair = [](const TWaitPair& a, const TWaitPair& b) {
        if (a.total != b.total) return a.total > b.total;
        if (a.receiver != b.receiver) return a.receiver < b.receiver;
        return a.sender < b.sender;
    };
    const size_t keepSites = std::min(request.sites, out.sites.size());
    std::partial_sort(out.sites.begin(), out.sites.begin() + static_cast<std::ptrdiff_t>(keepSites), out.sites.end(),
                      bySite);
    out.sites.resize(keepSites);
    const size_t keepPairs = std::min(request.pairs, out.pairs.size());
    std::partial_sort(out.pairs.begin(), out.pairs.begin() + static_cast<std::ptrdiff_t>(keepPairs), out.pairs.end(),
                      byPair);
    out.pairs.resize(keepPairs);
    out.complete = true;
    return out;
}

}  // namespace

TWaitStates computeWaitStates(const TTrace& trace, const TWaitRequest& request) {
    try {
        return computeOrThrow(trace, request);
    } catch (const std::bad_alloc&) {
        return TWaitStates{};
    }
}

std::vector<TWaitInstance> waitInstances(const TTrace& trace, const TTimeWindow& window, unsigned threads) {
    try {
        const std::vector<RankProcess> ranks = vsk::rankProcesses(trace);
        const unsigned t = threadsOf(threads);
        std::vector<Collector> sinks(vsk::workersFor(ranks.size(), t));
        for (Collector& c : sinks) c.window = &window;
        if (!findWaits(ranks, window, t, sinks, nullptr)) return {};
        std::vector<TWaitInstance> all;
        for (Collector& c : sinks) {
            all.insert(all.end(), c.found.begin(), c.found.end());
            c.found = {};
        }
        std::sort(all.begin(), all.end(), [](const TWaitInstance& a, const TWaitInstance& b) {
            if (a.rank != b.rank) return a.rank < b.rank;
            if (a.position != b.position) return a.position < b.position;
            return a.kind < b.kind;
        });
        return all;
    } catch (const std::bad_alloc&) {
        return {};
    }
}
