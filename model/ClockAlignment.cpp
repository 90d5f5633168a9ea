// Node clock alignment: MPI_Init ends at global time 0 on every node, then node clocks move
// forward so that linked receives end after their sends.
//
// The corrections visit ordered pairs of processes (a, b), a before b in the node order: first
// the sends of a to b's rank, moving b's node, then over all pairs again the sends of b to a's
// rank, moving a's node. Each correction reads the shifts as they stand, so the pairs are visited
// in that order; only pairs that have links between them are visited at all.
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

class Aligner {
public:
    Aligner(std::vector<std::unique_ptr<TProcess>>& procs, std::vector<TNode>& nodes)
        : procs_(procs), nodes_(nodes), dir_(procs) {}

    void run() {
        const uint32_t n = static_cast<uint32_t>(procs_.size());
        // The receive end of every link, gathered on all cores first: the receives lie in other
        // processes' records, and the passes below must run in order on one.
        std::vector<std::vector<int64_t>> receiveEnds(n);
        if (!vsk::parallelFor(n, vsk::availableCores(), [&](size_t a) {
                const std::vector<TLink>& links = procs_[a]->links;
                std::vector<int64_t>& ends = receiveEnds[a];
                ends.resize(links.size());
                for (size_t k = 0; k < links.size(); ++k) {
                    if (k + 16 < links.size()) __builtin_prefetch(links[k + 16].call);
                    ends[k] = links[k].call->end;
                }
            }))
            throw std::bad_alloc();
        // Second-pass entries grouped by link rank; a send has at most one per link rank.
        std::vector<size_t> first(dir_.distinct() + 1, 0);
        for (const auto& p : procs_)
            for (const TLink& l : p->links) {
                const uint32_t id = dir_.idOf(l.rank);
                if (id != npos) ++first[id + 1];
            }
        for (size_t i = 1; i < first.size(); ++i) first[i] += first[i - 1];
        // Each entry names the sender and the link there, whose ends are read again when needed.
        std::vector<uint32_t> linkOf(first.back());
        std::vector<uint32_t> senderOf(first.back());
        std::vector<size_t> fill(first.begin(), first.end() - 1);

        std::vector<uint64_t> seen(dir_.distinct(), 0);
        uint64_t sendStamp = 0;
        std::vector<Ends> mine;             // sends of a, one per (send, link rank), in call order
        std::vector<uint32_t> rankOfMine;   // rank id of each entry of mine
        struct Node {
            uint32_t entry, next;
        };
        std::vector<Node> chain;
        std::vector<uint32_t> head(n, npos), tail(n, npos), targets;

        for (uint32_t a = 0; a < n; ++a) {
            const TProcess& A = *procs_[a];
            if (A.links.empty()) continue;
            mine.clear();
            rankOfMine.clear();
            const std::vector<TLink>& links = A.links;
            const std::vector<int64_t>& ends = receiveEnds[a];
            for (size_t i = 0; i < links.size();) {
                size_t last = i + 1;  // the links of one call stand together
                while (last < links.size() && links[last].send == links[i].send) ++last;
                const TFunc& s = A.calls[links[i].send];
                if (s.flags & TF_SEND) {
                    ++sendStamp;
                    for (size_t k = last; k-- > i;) {
                        const uint32_t id = dir_.idOf(links[k].rank);
                        if (id == npos || seen[id] == sendStamp) continue;
                        seen[id] = sendStamp;
                        const Ends e{s.end, ends[k]};
                        mine.push_back(e);
                        rankOfMine.push_back(id);
                        senderOf[fill[id]] = a;
                        linkOf[fill[id]++] = static_cast<uint32_t>(k);
                    }
                }
                i = last;
            }

            // First pass for the pairs (a, b): a's sends grouped by b, in call order.
            targets.clear();
            chain.clear();
            for (uint32_t e = 0; e < mine.size(); ++e)
                for (uint32_t b : dir_.positionsOfId(rankOfMine[e])) {
                    if (b <= a || procs_[b]->nodeIndex == A.nodeIndex) continue;
                    const uint32_t node = static_cast<uint32_t>(chain.size());
                    chain.push_back({e, npos});
                    if (head[b] == npos) {
                        head[b] = node;
                        targets.push_back(b);
                    } else {
                        chain[tail[b]].next = node;
                    }
                    tail[b] = node;
                }
            std::sort(targets.begin(), targets.end());
            for (uint32_t b : targets) {
                const uint32_t to = procs_[b]->nodeIndex;
                for (uint32_t node = head[b]; node != npos; node = chain[node].next)
                    correct(mine[chain[node].entry], A.nodeIndex, to);
                head[b] = tail[b] = npos;
            }
        }

        // Second pass for the pairs (a, b): b's sends to a's rank, moving a's node.
        for (uint32_t a = 0; a < n; ++a) {
            const uint32_t id = dir_.idOfPosition(a);
            const uint32_t to = procs_[a]->nodeIndex;
            for (size_t i = first[id]; i < fill[id]; ++i) {
                const uint32_t b = senderOf[i];
                if (b <= a || procs_[b]->nodeIndex == to) continue;
                const TProcess& B = *procs_[b];
                const uint32_t k = linkOf[i];
                correct(Ends{B.calls[B.links[k].send].end, receiveEnds[b][k]}, B.nodeIndex, to);
            }
        }
    }

private:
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
