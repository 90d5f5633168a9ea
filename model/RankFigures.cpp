/*
 * Adds up call counts, times, functions and message sums, and turns the message sums into rows of
 * cells sorted by rank. Sums for single peers gather in PeerCells or CellMap, while MessageTally
 * keeps one pair of sums per communicator and spreads it over the members only in finish. Partial
 * figures are joined with absorb, which goes by positions to find the first and last call;
 * orderFunctions and finishTimes belong after the last absorb, since they derive their results
 * from the joined state. The clear methods empty an object for reuse.
 */
#include "RankFigures.h"

#include <algorithm>

#include "TFunc.h"
#include "TimeMath.h"
#include "TraceFormat.h"

namespace vsk {

const std::array<KindFlags, KIND_TABLE_SIZE>& kindFlagTable() {
    // Built on the first call; the language makes concurrent first callers wait until the table is
    // complete.
    static const std::array<KindFlags, KIND_TABLE_SIZE> table = [] {
        std::array<KindFlags, KIND_TABLE_SIZE> t{};
        for (uint32_t k = 0; k < KIND_TABLE_SIZE; ++k) {
            const uint32_t root = callFlags(k, 0, 0), other = callFlags(k, 0, 1);
            t[k] = KindFlags{root, other, messageEffect(k, root), messageEffect(k, other), isRooted(k)};
        }
        return t;
    }();
    return table;
}

// Returns the gathered cells and leaves the object empty. Only the entries named in list_ are
// reset, so the cost follows the ranks touched and not the size of the arrays.
std::vector<TMessageCell> PeerCells::drain() {
    std::sort(list_.begin(), list_.end());
    std::vector<TMessageCell> out;
    out.reserve(list_.size() + far_.size());
    for (uint32_t q : list_) {
        out.push_back(TMessageCell{q, sent_[q], received_[q]});
        sent_[q] = received_[q] = 0;
        touched_[q] = 0;
    }
    list_.clear();
    if (!far_.empty()) {
        // The far cells are sorted among themselves behind the dense ones, so the whole result
        // ascends only because far ranks lie above the dense range.
        const size_t dense = out.size();
        for (const auto& [q, sums] : far_) out.push_back(TMessageCell{q, sums.first, sums.second});
        far_.clear();
        std::sort(out.begin() + static_cast<std::ptrdiff_t>(dense), out.end(),
                  [](const TMessageCell& a, const TMessageCell& b) { return a.rank < b.rank; });
    }
    return out;
}

void PeerCells::drainInto(CellMap& map) {
    // A separate pass over the ranks lets their slots start loading before the adds need them. It
    // is only a hint: if an add grows the map, the sums still come out the same.
    for (uint32_t q : list_) map.prefetch(q);
    drainInto([&](uint32_t q, uint32_t s, uint32_t r) { map.add(q, s, r); });
}

// Doubles the table, starting from 64 slots, so that the size stays a power of two as the mask in
// add requires. Entries are put in again because their slots depend on the size. used_ restarts at
// 0 since add counts them anew; they fill at most about a quarter of the new table, so add does
// not call grow again from here.
void CellMap::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    used_ = 0;
    for (const Slot& s : old)
        if (s.key) add(s.key - 1, s.sent, s.received);
}

void CellMap::add(uint32_t rank, uint32_t sent, uint32_t received) {
    // At most half the slots are ever filled, so the probe below always meets an empty one and
    // ends. With 64 slots and 32 ranks stored, 33 * 2 = 66 exceeds 64 and the table grows to 128,
    // even if this rank is already present.
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    // Key 0 marks an empty slot, hence the shift by one.
    const uint32_t key = rank + 1;  // ranks here are below 2^31 (non-negative peers)
    size_t h = slotOf(key);
    while (slots_[h].key != 0 && slots_[h].key != key) h = (h + 1) & mask;
    Slot& s = slots_[h];
    if (s.key == 0) {
        s.key = key;
        ++used_;
    }
    s.sent += sent;
    s.received += received;
}

std::vector<TMessageCell> CellMap::sorted() const {
    std::vector<TMessageCell> out;
    out.reserve(used_);
    for (const Slot& s : slots_)
        if (s.key) out.push_back(TMessageCell{s.key - 1, s.sent, s.received});
    std::sort(out.begin(), out.end(), [](const TMessageCell& a, const TMessageCell& b) { return a.rank < b.rank; });
    return out;
}

// Finds the sums of a communicator, or appends a zero pair for a new one. Use the returned
// reference before the next call, since an append may move the entries.
std::pair<uint32_t, uint32_t>& MessageTally::commSum(uint32_t commIndex) {
    constexpr size_t kLinear = 8;  // communicators searched directly before an index pays off
    // Runs of calls on one communicator end here without a search.
    if (!commSums_.empty() && commSums_.back().first == commIndex) return commSums_.back().second;
    if (commSumIndex_.empty()) {
        for (auto& [index, sums] : commSums_)
            if (index == commIndex) return sums;
        // The index starts when a ninth communicator arrives: the eight present are entered here,
        // and the new one below at position 8, the size before the append.
        if (commSums_.size() >= kLinear)
            for (uint32_t i = 0; i < commSums_.size(); ++i) commSumIndex_.emplace(commSums_[i].first, i);
    } else {
        if (const uint32_t* at = commSumIndex_.find(commIndex)) return commSums_[*at].second;
    }
    if (!commSumIndex_.empty()) commSumIndex_.emplace(commIndex, static_cast<uint32_t>(commSums_.size()));
    commSums_.push_back({commIndex, {0, 0}});
    return commSums_.back().second;
}

void MessageTally::merge(const MessageTally& later) {
    allSent_ += later.allSent_;
    allReceived_ += later.allReceived_;
    for (const auto& [index, sums] : later.commSums_) {
        auto& own = commSum(index);
        own.first += sums.first;
        own.second += sums.second;
    }
}

// Builds the row for ranks 0 to n - 1. Without communicator sums the peer cells are returned in
// the order given, so they must arrive ascending with one cell per rank. Communicator indexes
// beyond comms add nothing to the cells but remain in the totals.
TMessageRow MessageTally::finish(std::vector<TMessageCell> peerCells, uint32_t n,
                                 const std::vector<TComm>& comms) const {
    TMessageRow row;
    row.present = true;
    row.allSent = allSent_;
    row.allReceived = allReceived_;
    std::vector<TMessageCell> cells = std::move(peerCells);
    cells.erase(std::remove_if(cells.begin(), cells.end(), [n](const TMessageCell& c) { return c.rank >= n; }),
                cells.end());
    if (commSums_.empty()) {
        row.cells = std::move(cells);
        return row;
    }
    size_t spread = 0;  // member cells to add
    for (const auto& [index, sums] : commSums_)
        if (index < comms.size()) spread += comms[index].members.size();
    // For n = 100 the dense way starts at 25 listed members, repeats included; below n = 4 the
    // limit is 0, so it is always taken.
    if (spread >= n / 4 && n > 0) {
        // Most ranks get a cell: sum them in a row of n instead of sorting the cells.
        thread_local std::vector<TMessageCell> rowCells;
        thread_local std::vector<uint32_t> stamp;  // the communicator that last added to a rank, + 1
        thread_local std::vector<uint8_t> present;
        rowCells.assign(n, TMessageCell{});
        stamp.assign(n, 0);
        present.assign(n, 0);
        for (const TMessageCell& c : cells) {
            rowCells[c.rank].sent += c.sent;
            rowCells[c.rank].received += c.received;
            present[c.rank] = 1;
        }
        // Counting starts at 1 because a stamp of 0 means that no communicator has reached the
        // rank yet.
        uint32_t ordinal = 0;
        for (const auto& [index, sums] : commSums_) {
            ++ordinal;
            if (index >= comms.size()) continue;
            for (uint32_t m : comms[index].members) {
                if (m >= n || stamp[m] == ordinal) continue;  // a member listed twice counts once
                stamp[m] = ordinal;
                rowCells[m].sent += sums.first;
                rowCells[m].received += sums.second;
                present[m] = 1;
            }
        }
        for (uint32_t q = 0; q < n; ++q)
            if (present[q]) row.cells.push_back(TMessageCell{q, rowCells[q].sent, rowCells[q].received});
        return row;
    }
    std::vector<uint32_t> members;
    for (const auto& [index, sums] : commSums_) {
        if (index >= comms.size()) continue;
        members.clear();
        for (uint32_t m : comms[index].members)
            if (m < n) members.push_back(m);
        std::sort(members.begin(), members.end());
        // Repeats must go before the sums are added. With a peer cell 2: (1, 0) and members {2, 5,
        // 2} at sums (3, 4), the row becomes 2: (4, 4), 5: (3, 4), as in the dense way.
        members.erase(std::unique(members.begin(), members.end()), members.end());
        for (uint32_t m : members) cells.push_back(TMessageCell{m, sums.first, sums.second});
    }
    std::stable_sort(cells.begin(), cells.end(),
                     [](const TMessageCell& a, const TMessageCell& b) { return a.rank < b.rank; });
    for (const TMessageCell& c : cells) {
        if (!row.cells.empty() && row.cells.back().rank == c.rank) {
            row.cells.back().sent += c.sent;
            row.cells.back().received += c.received;
        } else {
            row.cells.push_back(c);
        }
    }
    return row;
}

// Sorts functions by the position of their first call, moving functionFirst_ along so that both
// stay parallel. The kind lookups hold places in functions, so they are rebuilt after a reorder.
void RankFigures::orderFunctions() {
    if (std::is_sorted(functionFirst_.begin(), functionFirst_.end())) return;
    std::vector<uint32_t> order(functions.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return functionFirst_[a] < functionFirst_[b]; });
    std::vector<std::pair<uint32_t, uint32_t>> sorted;
    std::vector<uint32_t> first;
    sorted.reserve(order.size());
    first.reserve(order.size());
    for (uint32_t i : order) {
        sorted.push_back(functions[i]);
        first.push_back(functionFirst_[i]);
    }
    functions = std::move(sorted);
    functionFirst_ = std::move(first);
    nearKinds_.fill(0);
    farKinds_.clear();
    for (uint32_t i = 0; i < functions.size(); ++i) {
        const uint32_t kind = functions[i].first;
        // Places are stored plus one, as 0 means absent. A byte holds them up to 255, so from the
        // 256th function on even a small kind goes to farKinds_.
        if (kind < nearKinds_.size() && i + 1 <= 0xFF)
            nearKinds_[kind] = static_cast<uint8_t>(i + 1);
        else
            farKinds_.emplace(kind, i + 1);
    }
}

void RankFigures::finishTimes() {
    times.present = true;
    // Without calls, first and last hold nothing usable, so the duration is 0.
    times.duration = calls ? wrapSub(last.end, first.start) : 0;
}

// Joins the figures of another part, in any order of parts as far as first and last are concerned.
// The tests for calls == 0 must run before calls is raised, or an empty object would keep its
// stale first and last. The duration is not summed; finishTimes takes it from the joined ends.
void RankFigures::absorb(const RankFigures& other) {
    if (other.calls == 0) return;
    if (calls == 0 || other.firstPosition < firstPosition) {
        first = other.first;
        firstPosition = other.firstPosition;
    }
    if (calls == 0 || other.lastPosition > lastPosition) {
        last = other.last;
        lastPosition = other.lastPosition;
    }
    calls += other.calls;
    times.init = wrapAdd(times.init, other.times.init);
    times.fin = wrapAdd(times.fin, other.times.fin);
    times.send = wrapAdd(times.send, other.times.send);
    times.recv = wrapAdd(times.recv, other.times.recv);
    for (size_t i = 0; i < other.functions.size(); ++i)
        countKind(other.functions[i].first, other.functions[i].second, other.functionFirst_[i]);
    whole.merge(other.whole);
    section.merge(other.section);
}

void RankFigures::clear() {
    // Resets only the kinds in use, so this has to run before functions is emptied. first and last
    // may stay, because calls == 0 makes absorb replace them.
    for (const auto& [kind, count] : functions)
        if (kind < nearKinds_.size()) nearKinds_[kind] = 0;
    farKinds_.clear();
    functions.clear();
    functionFirst_.clear();
    calls = 0;
    times = TRankTimes{};
    whole.clear();
    section.clear();
}

void MessageTally::clear() {
    allSent_ = allReceived_ = 0;
    commSums_.clear();
    // The index must go with the list, or commSum would follow old positions into it.
    commSumIndex_.clear();
}

}  // namespace vsk
