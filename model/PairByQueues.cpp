// The pairing by receive queues. Pairs of processes never share state, so instead of walking
// every ordered pair (receiver P, sender Q) the sends are first bucketed by the process they
// reach; then each receiving process files its receives into queues keyed by (sender,
// communicator, tag or kind) and serves its inbound sends from the queue fronts.
#include "PairByQueues.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <span>
#include <system_error>
#include <thread>

#include "PeerSet.h"
#include "RankDirectory.h"
#include "ReceiveQueues.h"

namespace vsk {

namespace {

// One send that reaches a receiving process, with the key it is paired by, so that serving
// it does not touch the sender's records. 16 bytes: there is one per (send, receiver).
struct InboundSend {
    uint32_t sender;  // position of the sending process
    uint32_t slot;    // index into the sender's link store; the top bit marks pairing by kind
    uint32_t comm;
    int32_t value;  // tag, or kind for collectives
};
constexpr uint32_t kPairedByKind = 0x80000000u;

// The inbound sends of every receiving process, bucket after bucket in one block that is
// written once in place.
struct Buckets {
    std::unique_ptr<InboundSend[]> all;
    std::vector<size_t> first;  // per receiver, then the total

    std::span<const InboundSend> of(uint32_t p) const { return {all.get() + first[p], all.get() + first[p + 1]}; }
};

// Inbound sends worth one more thread when the count is left to the pairing.
constexpr size_t kInboundPerThread = 32768;

template <typename Job>
bool forEachOnWorkers(uint32_t count, unsigned workers, Job&& job);

// Every send gets one slot in its process's link store per process it reaches, in call order
// and, within a call, in receiver order: the order its links keep. Each slot names its sending
// call (TLink::send) from the start. The slots are also bucketed by the receiving process;
// within a bucket they stand by sender, then call order. False when the sends reach far more
// processes than there are records to answer them.
//
// The senders are walked on `workers` threads: first each fills its store, the receiving
// process's position held in TLink::rank for the while, and counts its slots per receiver;
// the counts place every sender's run in each bucket, and a second walk over the stores
// writes the buckets in place.
bool reserveSlots(std::vector<std::unique_ptr<TProcess>>& procs, const RankDirectory& dir, Buckets& inbound,
                  unsigned workers) {
    const uint32_t n = static_cast<uint32_t>(procs.size());
    // Every slot that can be taken stands for a receive record, so more than a couple of slots
    // per record means sends that reach processes which never answer them.
    size_t records = 0;
    for (const auto& p : procs) records += p->calls.size();
    const size_t budget = 2 * records + 4096;
    // Slots, and processes or members looked at for them, over all senders: a sender adds its
    // own in batches. The sums only grow, so they pass the budget at some point of a walk in
    // order exactly when they pass it at the end.
    std::atomic<size_t> slotsTotal{0}, lookedTotal{0};
    std::atomic<bool> overflow{false};
    constexpr size_t kBatch = 4096;
    struct Scratch {
        CommRanks ranks;
        std::vector<uint32_t> targets, count, touched;
    };
    std::vector<Scratch> scratch(workers);
    for (Scratch& w : scratch) w.count.assign(n, 0);
    // Per sender: (receiver, slots there), then (receiver, first index in its bucket).
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> runs(n);
    const bool walked = forEachOnWorkers(n, workers, [&](uint32_t q, unsigned wk) {
        Scratch& w = scratch[wk];
        TProcess& Q = *procs[q];
        size_t slots = 0, looked = 0, slotsFlushed = 0, lookedFlushed = 0;
        auto flush = [&] {
            const size_t s = slotsTotal.fetch_add(slots - slotsFlushed) + (slots - slotsFlushed);
            const size_t l = lookedTotal.fetch_add(looked - lookedFlushed) + (looked - lookedFlushed);
            slotsFlushed = slots;
            lookedFlushed = looked;
            return s <= budget && l <= budget;
        };
        w.ranks.reset(Q);
        w.touched.clear();
        for (uint32_t j = 0; j < Q.calls.size(); ++j) {
            const TFunc& s = Q.calls[j];
            if (!isSend(s)) continue;
            const PeerSet set = sendSet(w.ranks, Q, s, j);
            std::vector<uint32_t>& targets = w.targets;
            targets.clear();
            if (set.reach == Reach::Single) {
                for (uint32_t p : dir.positionsOf(set.rank))
                    if (p != q) targets.push_back(p);
            } else {
                looked += set.reach == Reach::Members ? w.ranks.table(*set.comm).size() : n;
                if (looked - lookedFlushed > kBatch && !flush()) return false;
                forEachIn(w.ranks, set, dir, procs, q, [&](uint32_t p) { targets.push_back(p); });
                if (set.reach == Reach::Members) std::sort(targets.begin(), targets.end());
            }
            if (targets.empty()) continue;
            if (targets.size() >= kPairedByKind - slots) {
                overflow = true;
                return false;
            }
            slots += targets.size();
            for (uint32_t p : targets) {
                if (w.count[p]++ == 0) w.touched.push_back(p);
                Q.links.push_back(TLink{p, j, nullptr});
            }
            if (slots - slotsFlushed > kBatch && !flush()) return false;
        }
        std::vector<std::pair<uint32_t, uint32_t>>& run = runs[q];
        run.reserve(w.touched.size());
        for (uint32_t p : w.touched) {
            run.emplace_back(p, w.count[p]);
            w.count[p] = 0;
        }
        return flush();
    });
    if (overflow) throw std::bad_alloc();
    if (!walked) return false;

    // Each bucket holds its senders' runs in sender order.
    std::vector<size_t>& first = inbound.first;
    first.assign(size_t{n} + 1, 0);
    for (uint32_t q = 0; q < n; ++q)
        for (auto& [p, c] : runs[q]) {
            const size_t at = first[p + 1];
            first[p + 1] += c;
            c = static_cast<uint32_t>(at);
        }
    for (uint32_t p = 0; p < n; ++p) first[p + 1] += first[p];
    inbound.all = std::make_unique_for_overwrite<InboundSend[]>(first[n]);  // the walk below writes every entry
    forEachOnWorkers(n, workers, [&](uint32_t q, unsigned wk) {
        std::vector<uint32_t>& next = scratch[wk].count;
        for (const auto& [p, at] : runs[q]) next[p] = at;
        std::vector<std::pair<uint32_t, uint32_t>>().swap(runs[q]);
        TProcess& Q = *procs[q];
        uint32_t comm = 0, byKind = 0;
        int32_t value = 0;
        uint32_t call = 0xFFFFFFFFu;
        for (uint32_t k = 0; k < Q.links.size(); ++k) {
            TLink& l = Q.links[k];
            if (l.send != call) {
                call = l.send;
                const TFunc& s = Q.calls[call];
                const TCallDetail& d = Q.detailOf(call);
                const bool coll = (s.flags & TF_COLL) != 0;
                byKind = coll ? kPairedByKind : 0;
                value = coll ? static_cast<int32_t>(s.kind) : d.tag;
                comm = d.comm;
            }
            inbound.all[first[l.rank] + next[l.rank]++] = InboundSend{q, k | byKind, comm, value};
            l.rank = 0;
        }
        return true;
    });
    return true;
}

// What one receiving process needs while it serves its inbound sends; one per worker thread,
// reused across processes.
struct ReceiverWork {
    CommRanks ranks;
    ReceiveQueues queues;
    std::vector<uint32_t> senders;  // distinct senders of the inbound sends, ascending

    bool sendsToMe(uint32_t q) const { return std::binary_search(senders.begin(), senders.end(), q); }
};

// Process p files its receives under the senders it hears from and fills the slots its
// receives take. False when its receives accept far more senders than send to it. Touches no
// other process's state than the slots its inbound sends name, so receivers can run at once.
bool serveReceiver(std::vector<std::unique_ptr<TProcess>>& procs, const RankDirectory& dir,
                   const std::vector<TLink*>& stores, uint32_t p, std::span<const InboundSend> in, ReceiverWork& w) {
    TProcess& P = *procs[p];
    w.senders.clear();
    for (const InboundSend& e : in)  // bucketed by sender
        if (w.senders.empty() || w.senders.back() != e.sender) w.senders.push_back(e.sender);
    w.ranks.reset(P);
    w.queues.clear();
    const size_t receiveBudget = 4 * (P.calls.size() + in.size()) + 4096;
    size_t looked = 0;  // senders or members looked at for the queues
    for (uint32_t i = 0; i < P.calls.size(); ++i) {
        const TFunc& r = P.calls[i];
        if (!isCandidate(r)) continue;
        const PeerSet set = receiveSet(w.ranks, P, r, i);
        if (set.reach == Reach::None) continue;
        if (set.reach == Reach::Single ||
            (set.reach == Reach::Members && w.ranks.table(*set.comm).size() < w.senders.size())) {
            looked += set.reach == Reach::Single ? dir.positionsOf(set.rank).size() : w.ranks.table(*set.comm).size();
            forEachIn(w.ranks, set, dir, procs, p, [&](uint32_t q) {
                if (w.sendsToMe(q)) w.queues.add(q, r, P.detailOf(i), i);
            });
        } else {
            looked += w.senders.size();
            const TCallDetail& d = P.detailOf(i);
            for (uint32_t q : w.senders)
                if (q != p && w.ranks.contains(set, procs[q]->rank)) w.queues.add(q, r, d, i);
        }
        // Receives that accept many senders, each sending little: pair by keys instead.
        if (w.queues.size() > receiveBudget || looked > 2 * receiveBudget) return false;
    }
    for (size_t k = 0; k < in.size(); ++k) {
        // The slots lie in other processes' stores: ask for them early.
        if (k + 16 < in.size()) __builtin_prefetch(stores[in[k + 16].sender] + (in[k + 16].slot & ~kPairedByKind), 1);
        const InboundSend& e = in[k];
        const uint32_t byKind = e.slot & kPairedByKind ? 1u : 0u;
        const uint32_t at = w.queues.take({e.sender, e.comm, e.value, byKind});
        if (at == ReceiveQueues::none) continue;
        TLink& slot = stores[e.sender][e.slot & ~kPairedByKind];
        slot.rank = P.rank;
        slot.call = &P.calls[at];
    }
    return true;
}

// Closes the gaps the unlinked slots left, keeping each call's links together and in order.
void closeGaps(TProcess& Q) {
    const size_t kept = static_cast<size_t>(
        std::remove_if(Q.links.begin(), Q.links.end(), [](const TLink& l) { return l.call == nullptr; }) -
        Q.links.begin());
    if (kept == Q.links.size()) return;
    Q.links.resize(kept);
    Q.links.shrink_to_fit();
}

std::atomic<unsigned> threadSetting{0};

// Runs job(i, worker) for every i below count on `workers` threads, the calling one among them;
// each worker takes the next i when it is done with one. Stops early once a job returns false.
// An exception in any job is rethrown here once all have stopped.
template <typename Job>
bool forEachOnWorkers(uint32_t count, unsigned workers, Job&& job) {
    std::atomic<uint32_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    auto worker = [&](unsigned w) {
        try {
            for (uint32_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;)
                if (!job(i, w)) stop = true;
        } catch (...) {
            if (!failed.exchange(true)) failure = std::current_exception();
            stop = true;
        }
    };
    std::vector<std::thread> threads;
    try {
        for (unsigned w = 1; w < workers; ++w) threads.emplace_back(worker, w);
    } catch (const std::system_error&) {  // no more threads: the ones running do the work
    }
    worker(0);
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
    return !stop;
}

}  // namespace

void setLinkThreads(unsigned threads) { threadSetting = threads; }

bool pairByQueues(std::vector<std::unique_ptr<TProcess>>& procs) {
    const uint32_t n = static_cast<uint32_t>(procs.size());
    const RankDirectory dir(procs);
    Buckets inbound;
    // Threads as set; by default one per core, but only as many as there is work for.
    auto threadsFor = [&](size_t work) {
        unsigned t = threadSetting;
        if (t == 0)
            t = static_cast<unsigned>(
                std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 1 + work / kInboundPerThread));
        return std::max(1u, std::min(t, n));
    };
    size_t records = 0;
    for (const auto& p : procs) records += p->calls.size();
    if (!reserveSlots(procs, dir, inbound, threadsFor(records))) return false;

    const size_t work = inbound.first[n];
    const unsigned workers = threadsFor(work);

    // The slots were placed in the senders' stores beforehand, so the links come out in the same
    // order however the receivers are shared among the threads.
    std::vector<TLink*> stores(n);
    for (uint32_t q = 0; q < n; ++q) stores[q] = procs[q]->links.data();
    std::vector<ReceiverWork> perWorker(workers);
    const bool served = forEachOnWorkers(n, workers, [&](uint32_t p, unsigned w) {
        const std::span<const InboundSend> in = inbound.of(p);
        return in.empty() || serveReceiver(procs, dir, stores, p, in, perWorker[w]);
    });
    if (!served) return false;
    perWorker.clear();
    for (auto& q : procs) closeGaps(*q);  // a plain pass over the links: not worth the threads
    return true;
}

}  // namespace vsk
