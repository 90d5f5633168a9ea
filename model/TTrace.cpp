/*
 * Answers questions about one loaded trace: which process sits at a position or has a rank, how
 * far a node's clock is shifted, and when the trace starts and ends. Positions refer to the
 * current order of the process list, which the two sorts change. A map from rank to position
 * speeds up the rank lookup, so each sort ends by rebuilding it. The time bounds add the node
 * shift to local call times, which puts processes of different nodes on one time line.
 */
#include "TTrace.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "TimeMath.h"

TTrace::TTrace() = default;

TTrace::TTrace(const std::string& traceName) {
    if (readTrace(traceName) != 1) return;
    const std::string db = TAppDb::viewerDbName(traceName);
    if (db.empty()) {
        std::printf("Can't find application Db file. No information context avalable\n");
    } else {
        const int r = readAppDb(db);
        if (r == 0)
            std::printf("Can't open file: %s. No information context avalable\n", db.c_str());
        else if (r != 1)
            std::printf("Wrong file format: %s. No information context avalable\n", db.c_str());
    }
    std::fflush(stdout);
}

// Derived from the largest index in use, so gaps count too: processes on nodes 0 and 2 give 3.
uint32_t TTrace::nodeCount() const {
    if (processes.empty()) return 0;
    uint32_t largest = 0;
    for (const auto& p : processes) largest = std::max(largest, p->nodeIndex);
    return largest + 1;
}

// Takes a position in the current order, not a rank. The signed 64-bit result keeps -1 distinct
// from every uint32_t index.
int64_t TTrace::nodeIndexOf(int64_t i) const {
    if (i < 0 || static_cast<uint64_t>(i) >= processes.size()) return -1;
    return processes[static_cast<size_t>(i)]->nodeIndex;
}

int64_t TTrace::rankOf(int64_t i) const {
    if (i < 0 || static_cast<uint64_t>(i) >= processes.size()) return -1;
    return processes[static_cast<size_t>(i)]->rank;
}

uint32_t TTrace::nodeAddressOf(int64_t i) const {
    if (i < 0 || static_cast<uint64_t>(i) >= processes.size()) return 0;
    return processes[static_cast<size_t>(i)]->node;
}

TFunc* TTrace::firstCall(int64_t i) {
    if (i < 0 || static_cast<uint64_t>(i) >= processes.size()) return nullptr;
    return processes[static_cast<size_t>(i)]->first();
}

TFunc* TTrace::nextCall(int64_t i) {
    if (i < 0 || static_cast<uint64_t>(i) >= processes.size()) return nullptr;
    return processes[static_cast<size_t>(i)]->next();
}

TFunc* TTrace::lastCall(int64_t i) {
    if (i < 0 || static_cast<uint64_t>(i) >= processes.size()) return nullptr;
    return processes[static_cast<size_t>(i)]->last();
}

const TProcess* TTrace::processByRank(uint32_t rank) const {
    auto it = byRank_.find(rank);
    // An entry is used only if its position exists and still holds this rank, since the list is
    // public and may have changed.
    if (it != byRank_.end() && it->second < processes.size() && processes[it->second]->rank == rank)
        return processes[it->second].get();
    // Not indexed (the list was changed without reindex): search it.
    for (const auto& p : processes)
        if (p->rank == rank) return p.get();
    return nullptr;
}

TProcess* TTrace::processByRank(uint32_t rank) {
    return const_cast<TProcess*>(static_cast<const TTrace*>(this)->processByRank(rank));
}

void TTrace::reindex() {
    byRank_.clear();
    byRank_.reserve(processes.size());
    // emplace keeps an existing entry, so with ranks 3, 1, 3 rank 3 maps to position 0, the first.
    for (size_t i = 0; i < processes.size(); ++i) byRank_.emplace(processes[i]->rank, static_cast<uint32_t>(i));
}

namespace {

int64_t shiftOf(const std::vector<TNode>& nodes, uint32_t nodeIndex, uint32_t nodeCount) {
    if (nodeIndex >= nodeCount || nodeIndex >= nodes.size()) return 0;
    const TNode& n = nodes[nodeIndex];
    // Adding the result to a local time gives the global one: initGlobal 1000 and initLocal 400
    // give a shift of 600.
    return vsk::wrapSub(n.initGlobal, n.initLocal);
}

}  // namespace

int64_t TTrace::nodeShift(uint32_t nodeIndex) const { return shiftOf(nodes, nodeIndex, nodeCount()); }

// Earliest shifted call start (last = false) or latest shifted call end (last = true)
// over the processes that have calls; 0 when none has.
int64_t TTrace::timeBound(bool last) const {
    bool any = false;
    int64_t best = 0;
    // Taken once before the loop, because nodeCount walks the whole process list.
    const uint32_t count = nodeCount();
    for (const auto& p : processes) {
        if (p->calls.empty()) continue;
        const int64_t shift = shiftOf(nodes, p->nodeIndex, count);
        const int64_t t = last ? vsk::wrapAdd(p->calls.back().end, shift) : vsk::wrapAdd(p->calls.front().start, shift);
        // The first candidate wins whatever its value; comparing with the initial 0 alone would
        // lose an earliest start of 50.
        if (!any || (last ? t > best : t < best)) best = t;
        any = true;
    }
    return best;
}

int64_t TTrace::startTime() const { return timeBound(false); }

int64_t TTrace::endTime() const { return timeBound(true); }

void TTrace::sortByNode() {
    // Stable, so sorting by rank first leaves ranks ascending within each node.
    std::stable_sort(processes.begin(), processes.end(),
                     [](const auto& a, const auto& b) { return a->nodeIndex < b->nodeIndex; });
    reindex();
}

void TTrace::sortByRank() {
    std::stable_sort(processes.begin(), processes.end(),
                     [](const auto& a, const auto& b) { return a->rank < b->rank; });
    reindex();
}

std::vector<uint32_t> TTrace::sectionsUsed() const {
    std::vector<uint32_t> out{0};
    // 0 is in both containers from the start, so the result is never empty and a marker with
    // location 0 adds no duplicate.
    std::unordered_set<uint32_t> seen{0};
    for (const auto& p : processes)
        for (uint32_t pos = 0; pos < p->calls.size(); ++pos)
            if (p->calls[pos].kind == KIND_SECTION && seen.insert(p->locationOf(pos)).second)
                out.push_back(p->locationOf(pos));
    std::sort(out.begin(), out.end());
    return out;
}
