#include "RankFigures.h"

#include <algorithm>

#include "TFunc.h"
#include "TimeMath.h"
#include "TraceFormat.h"

namespace vsk {

namespace {
constexpr size_t kLinearCells = 16;  // peers searched directly before an index pays off
}

MessageTally::Cell& MessageTally::cell(int32_t peer) {
    if (lastCell_ < cells_.size() && cells_[lastCell_].peer == peer) return cells_[lastCell_];
    if (cells_.size() <= kLinearCells) {
        for (uint32_t i = 0; i < cells_.size(); ++i)
            if (cells_[i].peer == peer) return cells_[lastCell_ = i];
        if (cells_.size() == kLinearCells)
            for (uint32_t i = 0; i < cells_.size(); ++i) cellIndex_.emplace(cells_[i].peer, i);
    } else {
        auto it = cellIndex_.find(peer);
        if (it != cellIndex_.end()) return cells_[lastCell_ = it->second];
    }
    lastCell_ = static_cast<uint32_t>(cells_.size());
    if (!cellIndex_.empty() || cells_.size() >= kLinearCells) cellIndex_.emplace(peer, lastCell_);
    cells_.push_back(Cell{peer, 0, 0});
    return cells_.back();
}

void MessageTally::add(const MessageEffect& e, bool everyone, uint32_t commIndex, int32_t worldPeer,
                       uint32_t amount) {
    if (e.membersSent || e.membersReceived) {
        const uint32_t s = e.membersSent * amount, r = e.membersReceived * amount;
        if (everyone) {
            allSent_ += s;
            allReceived_ += r;
        } else {
            if (commSums_.empty() || commSums_.back().first != commIndex) {
                auto it = std::find_if(commSums_.begin(), commSums_.end(),
                                       [&](const auto& c) { return c.first == commIndex; });
                if (it == commSums_.end()) {
                    commSums_.push_back({commIndex, {0, 0}});
                } else {
                    std::iter_swap(it, commSums_.end() - 1);  // the latest communicator stays last
                }
            }
            commSums_.back().second.first += s;
            commSums_.back().second.second += r;
        }
    }
    if ((e.peerSent || e.peerReceived) && worldPeer >= 0) {
        Cell& c = cell(worldPeer);
        c.sent += e.peerSent * amount;
        c.received += e.peerReceived * amount;
    }
}

TMessageRow MessageTally::finish(uint32_t n, const std::vector<TComm>& comms) const {
    TMessageRow row;
    row.present = true;
    row.allSent = allSent_;
    row.allReceived = allReceived_;
    std::vector<TMessageCell> cells;
    for (const Cell& c : cells_)
        if (static_cast<uint32_t>(c.peer) < n) cells.push_back(TMessageCell{static_cast<uint32_t>(c.peer), c.sent, c.received});
    std::vector<uint32_t> members;
    for (const auto& [index, sums] : commSums_) {
        if (index >= comms.size()) continue;
        members.clear();
        for (uint32_t m : comms[index].members)
            if (m < n) members.push_back(m);
        std::sort(members.begin(), members.end());
        members.erase(std::unique(members.begin(), members.end()), members.end());
        for (uint32_t m : members) cells.push_back(TMessageCell{m, sums.first, sums.second});
    }
    std::sort(cells.begin(), cells.end(), [](const TMessageCell& a, const TMessageCell& b) { return a.rank < b.rank; });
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

uint32_t& RankFigures::kindSlot(uint32_t kind) {
    return kind < nearKinds_.size() ? nearKinds_[kind] : farKinds_[kind];
}

void RankFigures::add(const CallFields& f, uint32_t position, const TComm* comm, uint32_t commIndex) {
    if (calls == 0) first = f;
    last = f;
    ++calls;
    (void)position;
    if (f.kind == K_SECTION) {
        current_ = f.location;
        return;
    }
    if (request_.times) {
        const int64_t d = wrapSub(f.end, f.start);
        if (f.kind == K_INIT) times.init = wrapAdd(times.init, d);
        if (f.kind == K_FINALIZE) times.fin = wrapAdd(times.fin, d);
        if (f.flags & TF_SEND) times.send = wrapAdd(times.send, d);
        if (f.flags & TF_RECV) times.recv = wrapAdd(times.recv, d);
    }
    if (request_.functions && (request_.functionSection == 0 || current_ == request_.functionSection)) {
        uint32_t& slot = kindSlot(f.kind);
        if (slot == 0) {
            functions.emplace_back(f.kind, 0u);
            slot = static_cast<uint32_t>(functions.size());
        }
        ++functions[slot - 1].second;
    }
    if (!request_.counts || !countsAsMessage(f.flags)) return;
    const MessageEffect e = messageEffect(f.kind, f.flags);
    const int32_t worldPeer = worldPeerOf(comm, f.peer);
    const bool everyone = reachesEveryone(comm);
    const uint32_t amount = request_.sizes ? f.size : 1u;
    whole.add(e, everyone, commIndex, worldPeer, amount);
    if (request_.countSection != 0 && current_ == request_.countSection)
        section.add(e, everyone, commIndex, worldPeer, amount);
}

void RankFigures::finishTimes() {
    times.present = true;
    times.duration = calls ? wrapSub(last.end, first.start) : 0;
}

}  // namespace vsk
