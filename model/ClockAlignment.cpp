// Node clock alignment: MPI_Init ends at global time 0 on every node, then node clocks move
// forward so that linked receives end after their sends.
//
// The corrections visit ordered pairs of processes (a, b), a before b in the node order: first
// the sends of a to b's rank, moving b's node, then over all pairs again the sends of b to a's
// rank, moving a's node. Each correction reads the shifts as they stand, so the pairs are visited
// in that order; only pairs that have links between them are visited at all. What a correction
// reads besides the shifts (the ends of a send and its receive, and the two nodes) does not
// depend on them, so it is gathered on all cores ahead of the corrections.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "Parallel.h"
#include "RankDirectory.h"
#include "TTrace.h"
#include "TimeMath.h"

namespace {

constexpr uint32_t npos = 0xFFFFFFFFu;

using vsk::wrapAdd;
using vsk::wrapSub;

// A send and the last of its links to one rank, by their end times.
struct Ends {
    int64_t send;
    int64_t receive;
};

// One correction of the passes: the ends of a send and its receive, and the nodes of both.
struct Correction {
    Ends ends;
    uint32_t from, to;
};

class Aligner {
public:
    Aligner(std::vector<std::unique_ptr<TProcess>>& procs, std::vector<TNode>& nodes)
        : procs_(procs), nodes_(nodes), dir_(procs) {}

    void run() {
        const uint32_t n = static_cast<uint32_t>(procs_.size());
        const unsigned threads = vsk::availableCores();
        // The receive end of every link, gathered on all cores first: the receives lie in other
        // processes' records.
        std::vector<std::vector<int64_t>>& receiveEnds = receiveEnds_;
        receiveEnds.resize(n);
        if (!vsk::parallelFor(n, threads, [&](size_t a) {
                const std::vector<TLink>& links = procs_[a]->links;
                std::vector<int64_t>& ends = receiveEnds[a];
                ends.resize(links.size());
                for (size_t k = 0; k < links.size(); ++k) {
                    if (k + 16 < links.size()) __builtin_prefetch(links[k + 16].call);
                    ends[k] = links[k].call->end;
                }
            }))
            throw std::bad_alloc();

        // The second pass's corrections of each process a: the sends of later processes b on
        // other nodes to a's rank, one per (send, link rank), b ascending, each b's in call
        // order. Counted per (b, a) first, so that the first pass can write them in place.
        std::vector<Scratch> scratch(vsk::workersFor(n, threads));
        for (Scratch& w : scratch) {
            w.seen.assign(dir_.distinct(), 0);
            w.count.assign(n, 0);
        }
        std::vector<std::vector<std::pair<uint32_t, uint32_t>>> runs(n);  // per b: (a, corrections), then first one
        if (!vsk::parallelFor(n, threads, [&](size_t bi, size_t worker) {
                const auto b = static_cast<uint32_t>(bi);
                Scratch& w = scratch[worker];
                const uint32_t node = procs_[b]->nodeIndex;
                w.touched.clear();
                forEachSend(b, w, [&](uint32_t id, size_t, const Ends&) {
                    for (uint32_t a : dir_.positionsOfId(id))
                        if (a < b && procs_[a]->nodeIndex != node && w.count[a]++ == 0) w.touched.push_back(a);
                });
                runs[b].reserve(w.touched.size());
                for (uint32_t a : w.touched) {
                    runs[b].emplace_back(a, w.count[a]);
                    w.count[a] = 0;
                }
            }))
            throw std::bad_alloc();
        std::vector<size_t> first(size_t{n} + 1, 0);
        for (uint32_t b = 0; b < n; ++b)
            for (auto& [a, c] : runs[b]) {
                const size_t at = first[a + 1];
                first[a + 1] += c;
                c = static_cast<uint32_t>(at);
            }
        for (uint32_t a = 0; a < n; ++a) first[a + 1] += first[a];
        auto second = std::make_unique_for_overwrite<Correction[]>(first[n]);  // the first pass writes them all

        // The first pass runs over the processes in order, a block at a time: what the block's
        // corrections read besides the shifts is gathered on all cores, then the corrections
        // are applied in order on one, each reading the shifts as the ones before it left them.
        std::vector<std::vector<Correction>> block;
        // A block holds at least a few processes per core and enough calls to be worth starting
        // the threads for: many processes with a few calls each make large blocks.
        const uint32_t blockSize = std::max<uint32_t>(1, 4 * threads);
        constexpr size_t kBlockCalls = size_t{1} << 16;
        for (uint32_t from = 0, to = 0; from < n; from = to) {
            size_t calls = 0;
            while (to < n && (to - from < blockSize || calls < kBlockCalls)) calls += procs_[to++]->calls.size();
            block.resize(to - from);
            if (!vsk::parallelFor(to - from, threads, [&](size_t i, size_t worker) {
                    const uint32_t a = from + static_cast<uint32_t>(i);
                    gather(a, block[i], scratch[worker], runs[a], first, second.get());
                }))
                throw std::bad_alloc();
            for (const std::vector<Correction>& list : block)
                for (const Correction& c : list) correct(c.ends, c.from, c.to);
        }
        // Second pass for the pairs (a, b): b's sends to a's rank, moving a's node.
        for (size_t i = 0; i < first[n]; ++i) correct(second[i].ends, second[i].from, second[i].to);
    }

private:
    // What one thread keeps between the processes it gathers for.
    struct Scratch {
        std::vector<uint64_t> seen;  // stamp of the send that last took each link rank
        uint64_t stamp = 0;
        std::vector<uint32_t> count, touched;              // per process
        std::vector<Ends> mine;                            // sends of a, one per (send, link rank), in call order
        std::vector<uint32_t> rankOfMine;                  // rank id of each entry of mine
        std::vector<std::pair<uint32_t, uint32_t>> order;  // (b, entry of mine)
    };

    // The first pass's corrections for the pairs (a, b), a's sends grouped by b, in call order,
    // into `out`; a's part of the second pass's corrections into `second`, where `run` places it.
    void gather(uint32_t a, std::vector<Correction>& out, Scratch& w, std::vector<std::pair<uint32_t, uint32_t>>& run,
                const std::vector<size_t>& first, Correction* second) const {
        const TProcess& A = *procs_[a];
        w.mine.clear();
        w.rankOfMine.clear();
        for (const auto& [to, at] : run) w.count[to] = at;
        forEachSend(a, w, [&](uint32_t id, size_t, const Ends& e) {
            w.mine.push_back(e);
            w.rankOfMine.push_back(id);
            for (uint32_t to : dir_.positionsOfId(id))
                if (to < a && procs_[to]->nodeIndex != A.nodeIndex)
                    second[first[to] + w.count[to]++] = Correction{e, A.nodeIndex, procs_[to]->nodeIndex};
        });
        for (const auto& [to, at] : run) w.count[to] = 0;
        std::vector<std::pair<uint32_t, uint32_t>>().swap(run);
        w.order.clear();
        for (uint32_t e = 0; e < w.mine.size(); ++e)
            for (uint32_t b : dir_.positionsOfId(w.rankOfMine[e]))
                if (b > a && procs_[b]->nodeIndex != A.nodeIndex) w.order.emplace_back(b, e);
        std::sort(w.order.begin(), w.order.end());
        out.clear();
        out.reserve(w.order.size());
        for (const auto& [b, e] : w.order) out.push_back({w.mine[e], A.nodeIndex, procs_[b]->nodeIndex});
    }

    // Calls f(rank id, link, ends) for the sends of process a, one per (send, link rank): the
    // last link of the send to that rank, the sends in call order.
    template <class F>
    void forEachSend(uint32_t a, Scratch& w, F&& f) const {
        const TProcess& A = *procs_[a];
        const std::vector<TLink>& links = A.links;
        for (size_t i = 0; i < links.size();) {
            size_t last = i + 1;  // the links of one call stand together
            while (last < links.size() && links[last].send == links[i].send) ++last;
            const TFunc& s = A.calls[links[i].send];
            if (s.flags & TF_SEND) {
                ++w.stamp;
                for (size_t k = last; k-- > i;) {
                    const uint32_t id = dir_.idOf(links[k].rank);
                    if (id == npos || w.seen[id] == w.stamp) continue;
                    w.seen[id] = w.stamp;
                    f(id, k, Ends{s.end, receiveEnds_[a][k]});
                }
            }
            i = last;
        }
    }

    int64_t shift(uint32_t node) const { return wrapSub(nodes_[node].initGlobal, nodes_[node].initLocal); }

    // Moves the receiving node so that the receive ends 10 microseconds after the send.
    void correct(const Ends& e, uint32_t from, uint32_t to) {
        const int64_t s = wrapAdd(e.send, shift(from));
        const int64_t r = wrapAdd(e.receive, shift(to));
        if (s > r) nodes_[to].initGlobal = wrapAdd(nodes_[to].initGlobal, wrapAdd(wrapSub(s, r), 10));
    }

    std::vector<std::unique_ptr<TProcess>>& procs_;
    std::vector<TNode>& nodes_;
    vsk::RankDirectory dir_;
    std::vector<std::vector<int64_t>> receiveEnds_;  // per process, the receive end of each link
};

}  // namespace

int TTrace::build(bool alignAlongLinks) {
    nodes.assign(nodeCount(), TNode{});
    sortByNode();

    for (size_t i = 0; i < processes.size();) {
        const uint32_t node = processes[i]->nodeIndex;
        for (; i < processes.size() && processes[i]->nodeIndex == node; ++i) {
            const TProcess& p = *processes[i];
            if (p.calls.empty()) {
                std::fprintf(stderr, "Process with rank %d is declared but have no functions\n",
                             static_cast<int>(p.rank));
            } else if (p.calls.front().kind == 1) {
                // The later process of a node wins.
                const TFunc& init = p.calls.front();
                nodes[node].initLocal = init.start;
                nodes[node].initGlobal = wrapSub(init.start, init.end);
            } else {
                std::fprintf(stderr, "Process with rank %d has no Init functions\n", static_cast<int>(p.rank));
            }
        }
        if (nodes[node].initLocal == 0) {
            std::fprintf(stderr, "Process(es) from node %d hase(have) no Init functions\n", static_cast<int>(node));
            return 0;
        }
    }

    if (!alignAlongLinks) return 1;
    try {
        Aligner(processes, nodes).run();
    } catch (const std::exception&) {  // out of memory
        std::fprintf(stderr, "Error: memory allocation error\n");
    }
    return 1;
}
