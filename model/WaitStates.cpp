/*
 * Finds every call that had to wait for another process and hands each wait to a per-worker sink,
 * which either sums it into tables or collects it as a list. findWaits works in passes over the
 * ranks: the first emits point-to-point waits at once and lists collective calls, the next reduces
 * each collective instance to its deciding starts, an optional one names the calls behind them,
 * and the last emits the collective waits. Each pass reads what the one before completed, so their
 * order is fixed. Both public functions turn exhausted memory into an empty result.
 */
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
#include "WaitEvents.h"

namespace {

using vsk::RankProcess;
using vsk::WaitEvent;

// Stands for "no start seen". As the smallest int64_t it loses to every other start in raise(), so
// no separate flag is needed.
constexpr int64_t kNone = std::numeric_limits<int64_t>::min();

// A collective call of one process, to be matched with the same instance on the other members.
struct CollectiveCall {
    int64_t start = 0, end = 0;
    uint32_t position = 0;
    uint32_t group = 0;    // communicator and kind
    uint32_t ordinal = 0;  // how many calls of the group the process made before this one
    bool root = false;     // the process is the root of a rooted collective
};

// Decides who waits for whom: members for the root, the root for the members, or everyone for the
// last to enter.
enum Shape : uint8_t { SHAPE_ONE_TO_ALL, SHAPE_ALL_TO_ONE, SHAPE_ALL_TO_ALL };

// The last return is a catch-all, so it relies on findWaits letting through only rooted and
// all-to-all kinds; a prefix reduction passed here would be treated as all-to-all.
Shape shapeOf(uint32_t kind) {
    if (vsk::isOneToAll(kind)) return SHAPE_ONE_TO_ALL;
    if (vsk::isAllToOne(kind)) return SHAPE_ALL_TO_ONE;
    return SHAPE_ALL_TO_ALL;
}

// A communicator as all its members know it (its id and member list; the world's list is empty),
// and a collective kind.
struct GroupKey {
    uint32_t id = 0, kind = 0;
    // Part of the key so that two communicators with the same id but different members get
    // separate groups, and their calls are not matched with each other.
    std::vector<uint32_t> members;
    auto operator<=>(const GroupKey&) const = default;
};

// Dense numbers for the groups, shared by the workers.
class Groups {
public:
    uint32_t intern(GroupKey key) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The next number is the current size of shapes_, so number and index agree as long as
        // both containers change under the one lock: with three groups known, a new key gets 3 and
        // its shape lands at shapes_[3]. Numbers depend on which worker comes first and serve only
        // as indices.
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
            // A communicator that was not found is keyed by the id in the call alone, with no
            // members.
            GroupKey key{comm ? comm->id : id, kind, {}};
            if (comm && comm->id != COMM_WORLD) key.members = comm->members;
            entries_.push_back(Entry{comm, id, kind, groups.intern(std::move(key)), 0});
            // Up to 64 entries are searched linearly. The 65th puts all entries into the index at
            // once; after that each new one is added as it comes.
            if (entries_.size() == kLinear + 1)
                for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(hashOf(entries_[i]), i);
            else if (entries_.size() > kLinear + 1)
                index_.emplace(hashOf(entries_.back()), entries_.size() - 1);
            // Taken after push_back, which may have moved the entries.
            e = &entries_.back();
        }
        last_ = static_cast<size_t>(e - entries_.data());
        // The count before the increment is the ordinal, so the first call gets 0 and the field
        // ends up as the number of calls made, which later sizes the group's slots.
        return {e->group, e->calls++};
    }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    static constexpr size_t kLinear = 64;
    static uint64_t hashOf(const TComm* comm, uint32_t id, uint32_t kind) {
        return reinterpret_cast<uintptr_t>(comm) * 0x9E3779B97F4A7C15ull ^ (uint64_t{id} << 32 | kind);
    }
    static uint64_t hashOf(const Entry& e) { return hashOf(e.comm, e.id, e.kind); }
    // Tries the entry used last, since repeated calls often hit the same group, then scans or asks
    // the index. Equal hashes are told apart by the full comparison. The pointer holds until the
    // next push_back.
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
    // An index, not a pointer, so it survives growth of entries_; find() checks it against the
    // size because the list starts empty.
    size_t last_ = 0;
};

// The starts that decide the waits of one collective instance.
struct Instance {
    // Stays kNone when no root call was recorded for the instance; the members then get no
    // late-broadcast wait.
    std::atomic<int64_t> root{kNone};        // the root's entry
    std::atomic<int64_t> last{kNone};        // the last entry of any member
    std::atomic<int64_t> lastMember{kNone};  // the last entry of a member other than the root
};

// The calls behind those starts (rank << 32 | position, the lowest rank among equal starts),
// found only when the waits name the call they waited for.
struct InstanceCalls {
    std::atomic<uint64_t> root{kNoCall}, last{kNoCall}, lastMember{kNoCall};
    static constexpr uint64_t kNoCall = ~uint64_t{0};
};

// Atomic maximum. A failed exchange reloads current, so the loop ends once v is stored or another
// worker has stored something at least as large. Relaxed order suffices because the values are
// read only in a later pass.
void raise(std::atomic<int64_t>& a, int64_t v) {
    int64_t current = a.load(std::memory_order_relaxed);
    while (current < v && !a.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
    }
}

// Atomic minimum, the mirror of raise(). With the rank in the high half, the lowest rank wins,
// then the lowest position; kNoCall has all bits set and gives way to any real call.
void lower(std::atomic<uint64_t>& a, uint64_t v) {
    uint64_t current = a.load(std::memory_order_relaxed);
    while (current > v && !a.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
    }
}

// Runs the wait analysis, handing every waiting call to the sink of the worker that found it;
// with `partners`, each collective wait names the member call it waited for (an extra pass).
// False when memory ran out.
template <class Sink>
bool findWaits(const std::vector<RankProcess>& ranks, const TTimeWindow& window, unsigned threads,
               std::vector<Sink>& sinks, std::vector<vsk::RankBusy>* busy, bool partners) {
    const auto n = static_cast<uint32_t>(ranks.size());
    // Indexed by rank and written by the one worker that handles the rank, so no lock is needed.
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
            // A call that also carries the wait or collective flag is passed over here; only plain
            // sends follow their links.
            if ((f.flags & (TF_SEND | TF_WAIT | TF_COLL)) == TF_SEND) {
                for (const TLink& l : links.at(pos)) {
                    if (l.rank >= n || !ranks[l.rank].process) continue;
                    const TProcess& q = *ranks[l.rank].process;
                    // Finds the call on the receiving process that the link leads to; without one
                    // there is no start to compare with.
                    const uint32_t at = vsk::receivePosition(q, l);
                    if (at == vsk::kNoPosition) continue;
                    const TFunc& rf = vsk::recordAt(q, at);
                    if (rf.flags & TF_COLL) continue;
                    const int64_t receiveStart = vsk::wrapAdd(rf.start, ranks[l.rank].shift);
                    if (start > receiveStart) {
                        const int64_t receiveEnd = vsk::wrapAdd(rf.end, ranks[l.rank].shift);
                        // The wait belongs to the receiver's rank though the sender's worker
                        // reports it, so one sink sees waits of many ranks. For a receive from 10
                        // to 30, a send starting at 25 gives until 25, and one starting at 40
                        // gives until 30, the receive's own end.
                        sink(WaitEvent{WAIT_LATE_SENDER, l.rank, at, receiveStart, receiveEnd, rf.kind,
                                       q.detailOf(at).location, std::min(start, receiveEnd), rank, pos});
                    }
                    // The receive must start strictly inside the send: a send from 10 to 50 with
                    // its receive starting at 30 waits until 30. Other send kinds are not counted
                    // as waiting.
                    if (f.kind == vsk::K_SEND && receiveStart > start && end > receiveStart)
                        sink(WaitEvent{WAIT_LATE_RECEIVER, rank, pos, start, end, f.kind, p.detailOf(pos).location,
                                       receiveStart, l.rank, at});
                }
            }
            // Without clearing the bit, an unfinished call would fall into another group than the
            // same collective on the other members.
            const uint32_t kind = f.kind & ~KIND_UNFINISHED;
            if (!vsk::isRooted(kind) && !isAllToAll(kind)) continue;
            const TCallDetail& d = p.detailOf(pos);
            const TComm* comm = p.findComm(d.comm, pos);
            if (comm && comm->id == COMM_SELF) continue;  // one member: nobody to wait for
            // The root in d.peer is compared as a rank within the communicator, so the process's
            // own rank is translated first; with no communicator found, the global rank is used.
            const int32_t own = comm ? comm->toCommRank(rank) : static_cast<int32_t>(rank);
            // Ordinals count calls in position order, which is what pairs the third call here with
            // the third on every other member. The walk must therefore stay in order.
            const auto [group, ordinal] = local.next(comm, d.comm, kind, groups);
            // The root flag has no meaning for an all-to-all call, and the later passes do not
            // read it for that shape.
            mine.push_back(CollectiveCall{start, end, pos, group, ordinal, own == d.peer});
        }
        if (busy && count > 0) {
            (*busy)[r].mpi = mpi;
            (*busy)[r].run =
                window.overlap(vsk::alignedCall(p, 0, shift).start, vsk::alignedCall(p, count - 1, shift).end);
        }
        collectives[r] = std::move(mine);
        // Copied after the walk, when the counts are final.
        used[r] = local.entries();
    });
    if (!ok) return false;

    // One slot per instance: groups laid out one after another, each as long as the most calls
    // any member made in it.
    const std::vector<Shape>& shapes = groups.shapes();
    // First holds each group's largest call count one place up, then becomes running sums. Counts
    // of 3 and 2 give 0, 3, 2 and then 0, 3, 5: group 1 starts at slot 3, its second call uses
    // slot 4, and 5 slots are made.
    std::vector<uint64_t> offset(shapes.size() + 1, 0);
    for (const auto& entries : used)
        for (const LocalGroups::Entry& e : entries)
            offset[e.group + 1] = std::max<uint64_t>(offset[e.group + 1], e.calls);
    used = {};
    for (size_t g = 0; g < shapes.size(); ++g) offset[g + 1] += offset[g];
    // Created at full size because the atomics inside cannot be moved, so the vector could not
    // grow later.
    std::vector<Instance> instances(offset.back());

    ok = vsk::parallelFor(n, threads, [&](size_t r) {
        for (const CollectiveCall& e : collectives[r]) {
            Instance& in = instances[offset[e.group] + e.ordinal];
            raise(in.last, e.start);
            // Root and other members are kept apart because in a rooted collective one side waits
            // for the other, never for its own.
            if (shapes[e.group] != SHAPE_ALL_TO_ALL) raise(e.root ? in.root : in.lastMember, e.start);
        }
    });
    if (!ok) return false;

    std::vector<InstanceCalls> calls(partners ? instances.size() : 0);
    // Needs its own pass: whether a call holds the latest start is known only after every member
    // has raised it. If ranks 2 and 5 both entered last at 100, both match and lower() keeps rank
    // 2.
    if (partners) {
        ok = vsk::parallelFor(n, threads, [&](size_t r) {
            for (const CollectiveCall& e : collectives[r]) {
                const size_t at = offset[e.group] + e.ordinal;
                const Instance& in = instances[at];
                InstanceCalls& c = calls[at];
                const uint64_t id = uint64_t{r} << 32 | e.position;
                if (e.start == in.last.load(std::memory_order_relaxed)) lower(c.last, id);
                if (shapes[e.group] == SHAPE_ALL_TO_ALL) continue;
                if (e.root && e.start == in.root.load(std::memory_order_relaxed)) lower(c.root, id);
                if (!e.root && e.start == in.lastMember.load(std::memory_order_relaxed)) lower(c.lastMember, id);
            }
        });
        if (!ok) return false;
    }

    return vsk::parallelFor(n, threads, [&](size_t r, size_t worker) {
        if (!ranks[r].process) return;
        const TProcess& p = *ranks[r].process;
        Sink& sink = sinks[worker];
        for (const CollectiveCall& e : collectives[r]) {
            const size_t at = offset[e.group] + e.ordinal;
            const Instance& in = instances[at];
            TWaitKind kind = WAIT_NXN;
            // Remains kNone for the side that does not wait: the root of a one-to-all and the
            // non-roots of an all-to-one.
            int64_t until = kNone;
            const std::atomic<uint64_t>* waitedFor = nullptr;
            switch (shapes[e.group]) {
            case SHAPE_ONE_TO_ALL:
                kind = WAIT_LATE_BROADCAST;
                if (!e.root) until = in.root.load(std::memory_order_relaxed);
                if (partners) waitedFor = &calls[at].root;
                break;
            case SHAPE_ALL_TO_ONE:
                kind = WAIT_EARLY_REDUCE;
                if (e.root) until = in.lastMember.load(std::memory_order_relaxed);
                if (partners) waitedFor = &calls[at].lastMember;
                break;
            case SHAPE_ALL_TO_ALL:
                until = in.last.load(std::memory_order_relaxed);
                if (partners) waitedFor = &calls[at].last;
                break;
            }
            // Also drops the last to enter, whose own start is the maximum. Entries at 10, 40 and
            // 25 in an all-to-all give until 40 for the first and third and nothing for the
            // second.
            if (until == kNone || until <= e.start) continue;
            const uint64_t call = waitedFor ? waitedFor->load(std::memory_order_relaxed) : InstanceCalls::kNoCall;
            // Undoes the packing: rank in the high 32 bits, position in the low.
            const auto partnerRank =
                call == InstanceCalls::kNoCall ? vsk::kNoPosition : static_cast<uint32_t>(call >> 32);
            const auto partnerPosition = call == InstanceCalls::kNoCall ? vsk::kNoPosition : static_cast<uint32_t>(call);
            sink(WaitEvent{kind, static_cast<uint32_t>(r), e.position, e.start, e.end,
                           vsk::recordAt(p, e.position).kind, p.detailOf(e.position).location, std::min(until, e.end),
                           partnerRank, partnerPosition});
        }
        // The list is not needed again, so its memory is released while other ranks are still
        // being worked on.
        collectives[r] = {};
    });
}

struct Collector {
    const TTimeWindow* window = nullptr;
    std::vector<TWaitInstance> found;

    void operator()(const WaitEvent& e) {
        // Only the wait time is cut to the window; start and until are stored as they came. A wait
        // with no part inside the window is dropped.
        const int64_t t = window->overlap(e.start, e.until);
        if (t > 0)
            found.push_back(TWaitInstance{e.rank, e.position, e.kind, e.start, e.end, e.until, t, e.partnerRank,
                                          e.partnerPosition});
    }
};

unsigned threadsOf(unsigned asked) { return asked ? asked : vsk::availableCores(); }

TWaitStates computeOrThrow(const TTrace& trace, const TWaitRequest& request) {
    const std::vector<RankProcess> ranks = vsk::rankProcesses(trace);
    const size_t n = ranks.size();
    const unsigned threads = threadsOf(request.threads);
    // One row of WAIT_KINDS sums per rank. Atomic because several workers can find waits of the
    // same rank, as with late senders.
    std::vector<std::atomic<int64_t>> rankWaits(n * WAIT_KINDS);
    // The count must come from the same n and threads that findWaits gives parallelFor, since the
    // worker number indexes this vector.
    std::vector<vsk::WaitAggregator> sinks(vsk::workersFor(n, threads),
                                           vsk::WaitAggregator(&request.window, rankWaits.data()));
    std::vector<vsk::RankBusy> busy(n);
    // A default TWaitStates has complete set to false, which tells the caller that the figures are
    // missing.
    if (!findWaits(ranks, request.window, threads, sinks, &busy, false)) return TWaitStates{};
    return vsk::assembleWaitStates(ranks, busy, rankWaits, sinks, request);
}

}  // namespace

TWaitStates computeWaitStates(const TTrace& trace, const TWaitRequest& request) {
    try {
        return computeOrThrow(trace, request);
    } catch (const std::bad_alloc&) {
        return TWaitStates{};
    }
}

namespace vsk {

// Asks for partners but no busy times. A failed allocation while merging is thrown, not returned
// as false, so callers handle both.
bool collectWaits(const std::vector<RankProcess>& ranks, const TTimeWindow& window, unsigned threads,
                  std::vector<TWaitInstance>& out) {
    const unsigned t = threadsOf(threads);
    std::vector<Collector> sinks(workersFor(ranks.size(), t));
    for (Collector& c : sinks) c.window = &window;
    if (!findWaits(ranks, window, t, sinks, nullptr, true)) return false;
    size_t total = 0;
    for (const Collector& c : sinks) total += c.found.size();
    out.clear();
    out.reserve(total);
    for (Collector& c : sinks) {
        out.insert(out.end(), c.found.begin(), c.found.end());
        // Frees each worker's list once copied, so that the duplicates do not all stay until the
        // end.
        c.found = {};
    }
    // Which worker found a wait depends on scheduling, so sorting is what gives the list its
    // promised order.
    std::sort(out.begin(), out.end(), [](const TWaitInstance& a, const TWaitInstance& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.position != b.position) return a.position < b.position;
        return a.kind < b.kind;
    });
    return true;
}

}  // namespace vsk

std::vector<TWaitInstance> waitInstances(const TTrace& trace, const TTimeWindow& window, unsigned threads) {
    try {
        std::vector<TWaitInstance> all;
        // Failure inside the passes comes back as false; the catch below covers allocations
        // outside them, such as the merged list.
        if (!vsk::collectWaits(vsk::rankProcesses(trace), window, threads, all)) return {};
        return all;
    } catch (const std::bad_alloc&) {
        return {};
    }
}
