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
#include <new>

#include "Parallel.h"
#include "RankDirectory.h"
#include "TimeMath.h"
#include "TTrace.h"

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

        // The sends of each process, one entry per (send, link rank), counted per link rank;
        // the second pass finds them grouped by link rank, senders in order.
        const uint32_t ids = dir_.distinct();
        std::vector<Scratch> scratch(vsk::workersFor(n, threads));
        for (Scratch& w : scratch) {
            w.seen.assign(ids, 0);
            w.count.assign(ids, 0);
        }
        std::vector<std::vector<std::pair<uint32_t, uint32_t>>> runs(n);  // (link rank, entries), then first entry
        if (!vsk::parallelFor(n, threads, [&](size_t a, size_t worker) {
                Scratch& w = scratch[worker];
                w.touched.clear();
                forEachSend(static_cast<uint32_t>(a), w, [&](uint32_t id, size_t, const Ends&) {
                    if (w.count[id]++ == 0) w.touched.push_back(id);
                });
                runs[a].reserve(w.touched.size());
                for (uint32_t id : w.touched) {
                    runs[a].emplace_back(id, w.count[id]);
                    w.count[id] = 0;
                }
            }))
            throw std::bad_alloc();
        std::vector<size_t> first(ids + 1, 0);
        for (uint32_t a = 0; a < n; ++a)
            for (auto& [id, c] : runs[a]) {
                const size_t at = first[id + 1];
                first[id + 1] += c;
                c = static_cast<uint32_t>(at);
            }
        for (size_t i = 1; i < first.size(); ++i) first[i] += first[i - 1];
        // Each entry names the sender and the link there, whose ends are read again when needed.
        std::vector<uint32_t> linkOf(first.back());
        std::vector<uint32_t> senderOf(first.back());

        // Both passes run over the processes in order, a block at a time: what a block's
        // correction reads the shifts as the ones before it left them.
        std::vector<std::vector<Correction>> block;
        auto inBlocks = [&](auto&& gather) {
            const uint32_t size = std::max<uint32_t>(1, 4 * threads);
            for (uint32_t from = 0; from < n; from += size) {
                const uint32_t to = std::min(n, from + size);
                block.resize(to - from);
                if (!vsk::parallelFor(to - from, threads, [&](size_t i, size_t worker) {
                        block[i].clear();
                        gather(from + static_cast<uint32_t>(i), block[i], scratch[worker]);
                    }))
                    throw std::bad_alloc();
                for (uint32_t a = from; a < to; ++a)
                    for (const Correction& c : block[a - from]) correct(c.ends, c.from, c.to);
            }
        };

        // First pass for the pairs (a, b): a's sends grouped by b, in call order.
        inBlocks([&](uint32_t a, std::vector<Correction>& out, Scratch& w) {
            const TProcess& A = *procs_[a];
            w.mine.clear();
            w.rankOfMine.clear();
            for (const auto& [id, at] : runs[a]) w.count[id] = at;
            forEachSend(a, w, [&](uint32_t id, size_t k, const Ends& e) {
                w.mine.push_back(e);
                w.rankOfMine.push_back(id);
                const size_t i = first[id] + w.count[id]++;
                senderOf[i] = a;
                linkOf[i] = static_cast<uint32_t>(k);
            });
            for (const auto& [id, at] : runs[a]) w.count[id] = 0;
            std::vector<std::pair<uint32_t, uint32_t>>().swap(runs[a]);
            w.order.clear();
            for (uint32_t e = 0; e < w.mine.size(); ++e)
                for (uint32_t b : dir_.positionsOfId(w.rankOfMine[e]))
                    if (b > a && procs_[b]->nodeIndex != A.nodeIndex) w.order.emplace_back(b, e);
            std::sort(w.order.begin(), w.order.end());
            out.reserve(w.order.size());
            for (const auto& [b, e] : w.order) out.push_back({w.mine[e], A.nodeIndex, procs_[b]->nodeIndex});
        });

        // Second pass for the pairs (a, b): b's sends to a's rank, moving a's node.
        inBlocks([&](uint32_t a, std::vector<Correction>& out, Scratch&) {
            const uint32_t id = dir_.idOfPosition(a);
            const uint32_t to = procs_[a]->nodeIndex;
            for (size_t i = first[id]; i < first[id + 1]; ++i) {
                const uint32_t b = senderOf[i];
                if (b <= a || procs_[b]->nodeIndex == to) continue;
                const TProcess& B = *procs_[b];
                const uint32_t k = linkOf[i];
                out.push_back({Ends{B.calls[B.links[k].send].end, receiveEnds[b][k]}, B.nodeIndex, to});
            }
        });
    }

private:
    // What one thread keeps between the processes it gathers for.
    struct Scratch {
        std::vector<uint64_t> seen;  // stamp of the send that last took each link rank
        uint64_t stamp = 0;
        std::vector<uint32_t> count, touched;
        std::vector<Ends> mine;            // sends of a, one per (send, link rank), in call order
        std::vector<uint32_t> rankOfMine;  // rank id of each entry of mine
        std::vector<std::pair<uint32_t, uint32_t>> order;  // (b, entry of mine)
    };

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
