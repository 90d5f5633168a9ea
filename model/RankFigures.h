#pragma once
// The figures of one process, accumulated call by call in the process's order: times, calls per
// kind, messages to and from every rank (for the whole run and for one section), its first and
// last call. Fed from the file's records by the streaming pass and from the record store by the
// whole-trace passes, so both give the same figures.
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "MessageRule.h"
#include "Statistics.h"
#include "TComm.h"
#include "TFunc.h"
#include "TimeMath.h"
#include "TraceFormat.h"

namespace vsk {

// The fields of one call that the figures read: the call as it was read.
using CallFields = TCall;

struct FigureRequest {
    bool times = false;
    bool functions = false;
    uint32_t functionSection = 0;
    bool counts = false;        // messages of the whole run
    uint32_t countSection = 0;  // and, when not 0, of this section too
    bool sizes = false;         // data volumes instead of counts
};

class CellMap;

// What one process sent to and received from each rank below `limit`, as a dense row over the
// first ranks (with the others kept apart) that lists the cells it touched, so that one row
// serves process after process.
class PeerCells {
public:
    PeerCells() = default;
    PeerCells(uint32_t dense, uint32_t limit) : sent_(dense), received_(dense), touched_(dense), limit_(limit) {}
    bool takes(uint32_t peer) const { return peer < limit_; }
    [[gnu::always_inline]] void add(uint32_t peer, uint32_t sent, uint32_t received) {
        if (peer >= sent_.size()) [[unlikely]] {
            auto& v = far_[peer];
            v.first += sent;
            v.second += received;
            return;
        }
        if (!touched_[peer]) {
            touched_[peer] = 1;
            list_.push_back(peer);
        }
        sent_[peer] += sent;
        received_[peer] += received;
    }
    // The touched cells in ascending rank; the row is empty afterwards.
    std::vector<TMessageCell> drain();
    // The same into a map of cells, whose slots for the touched cells are fetched first so that
    // their cache misses overlap.
    void drainInto(CellMap& map);
    // Hands every touched cell, in no particular order, to add(rank, sent, received); the row is
    // empty afterwards.
    template <class Add>
    void drainInto(Add add) {
        for (uint32_t q : list_) {
            add(q, sent_[q], received_[q]);
            sent_[q] = received_[q] = 0;
            touched_[q] = 0;
        }
        list_.clear();
        for (const auto& [q, sums] : far_) add(q, sums.first, sums.second);
        far_.clear();
    }

private:
    std::vector<uint32_t> sent_, received_;
    std::vector<uint8_t> touched_;
    std::vector<uint32_t> list_;
    std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> far_;
    uint32_t limit_ = 0;
};

// A map from 32-bit keys to indices, made only when first needed: most processes never need one.
class LazyIndex {
public:
    bool empty() const { return !map_ || map_->empty(); }
    const uint32_t* find(uint32_t key) const {
        if (!map_) return nullptr;
        auto it = map_->find(key);
        return it == map_->end() ? nullptr : &it->second;
    }
    void emplace(uint32_t key, uint32_t value) {
        if (!map_) map_ = std::make_unique<std::unordered_map<uint32_t, uint32_t>>();
        map_->emplace(key, value);
    }
    void clear() { map_.reset(); }

private:
    std::unique_ptr<std::unordered_map<uint32_t, uint32_t>> map_;
};

// Sums per peer rank of one process, in one flat table (open addressing).
class CellMap {
public:
    void add(uint32_t rank, uint32_t sent, uint32_t received);
    // Asks for the slot where the rank would start its search to be brought into the cache.
    void prefetch(uint32_t rank) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[slotOf(rank + 1)]);
    }
    // The cells in ascending rank.
    std::vector<TMessageCell> sorted() const;

private:
    struct Slot {
        uint32_t key = 0;  // rank + 1; 0 = empty
        uint32_t sent = 0, received = 0;
    };
    void grow();
    size_t slotOf(uint32_t key) const { return (uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 40 & (slots_.size() - 1); }
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

// Messages of one process in one section: sums addressed to every rank, sums per communicator
// (spread over its members at the end) and, through `cells`, the sums per peer.
class MessageTally {
public:
    PeerCells* cells = nullptr;  // where the per-peer sums go; none: they are not kept

    void add(const MessageEffect& e, bool everyone, uint32_t commIndex, int32_t worldPeer, uint32_t amount);
    // Adds the sums of a later stretch of the same process (cells aside).
    void merge(const MessageTally& later);
    void clear();
    // The row from the per-peer cells (ascending) and the sums; comms: the process's
    // communicator list that the indices name; n: the number of ranks.
    TMessageRow finish(std::vector<TMessageCell> peerCells, uint32_t n, const std::vector<TComm>& comms) const;

private:
    std::pair<uint32_t, uint32_t>& commSum(uint32_t commIndex);
    uint32_t allSent_ = 0, allReceived_ = 0;
    std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> commSums_;  // comm index -> sums
    LazyIndex commSumIndex_;  // comm index -> position in commSums_, once commSums_ is long
};

class RankFigures {
public:
    explicit RankFigures(const FigureRequest& request) : request_(&request) {}

    // One call at `position` (section markers included). comm: the communicator in force for a
    // counted call (its index into the process's list, 0xFFFFFFFF when none), looked up by the
    // caller only when countsAsMessage(flags).
    void add(const CallFields& f, uint32_t position, const TComm* comm, uint32_t commIndex) {
        add(f, position, comm, commIndex, messageEffect(f.kind, f.flags));
    }
    // The same with the call's messageEffect known.
    void add(const CallFields& f, uint32_t position, const TComm* comm, uint32_t commIndex, const MessageEffect& e);

    uint64_t calls = 0;
    CallFields first, last;
    uint32_t firstPosition = 0, lastPosition = 0;  // of first and last
    TRankTimes times;
    std::vector<std::pair<uint32_t, uint32_t>> functions;  // (kind, count) in order of first use
    MessageTally whole, section;                           // messages of the whole run / of countSection

    // Sets the duration and the presence of the timing row.
    void finishTimes();
    // The section in force before the first call fed (for a stretch that starts mid-process).
    void startInSection(uint32_t s) { current_ = s; }
    uint32_t currentSection() const { return current_; }
    // Adds the figures of another stretch of the same process, read before or after this one
    // (per-peer cells aside): sums add up, first and last go by position, and the calls per kind
    // keep the order of each kind's first call.
    void absorb(const RankFigures& other);
    // Empties the figures for the next stretch.
    void clear();
    // Asks for what absorb() reads to be brought into the cache.
    void prefetch() const {
        __builtin_prefetch(functions.data());
        __builtin_prefetch(functionFirst_.data());
        __builtin_prefetch(&nearKinds_);
    }
    // Puts the calls per kind in the order of each kind's first call (after absorbing stretches
    // out of order).
    void orderFunctions();

private:
    void countKind(uint32_t kind, uint32_t count, uint32_t position);
    const FigureRequest* request_;
    uint32_t current_ = 0;  // section of the calls being read
    // Kind -> index + 1 into functions: kinds below 64 in a byte while the index fits, others in the map.
    std::array<uint8_t, 64> nearKinds_{};
    LazyIndex farKinds_;
    std::vector<uint32_t> functionFirst_;  // position of the first call of each kind in functions
};

// Flags of the calls of each kind below 256, as callFlags gives them to a root and to any other
// rank, and whether the kind has a root (only then does the process's rank within the
// communicator matter): a table read per call instead of the switch.
struct KindFlags {
    uint32_t root = 0, other = 0;
    MessageEffect rootEffect, otherEffect;  // messageEffect of the kind with those flags
    bool rooted = false;
};
inline constexpr uint32_t KIND_TABLE_SIZE = 256;
const std::array<KindFlags, KIND_TABLE_SIZE>& kindFlagTable();

// The hot paths, inline so that a call's fields stay in registers.

// Field by field: a copy of the whole record would read back the stores that just built it.
[[gnu::always_inline]] inline void copyCall(CallFields& to, const CallFields& f) {
    to.location = f.location;
    to.kind = f.kind;
    to.start = f.start;
    to.end = f.end;
    to.flags = f.flags;
    to.peer = f.peer;
    to.comm = f.comm;
    to.tag = f.tag;
    to.size = f.size;
}

[[gnu::always_inline]] inline void MessageTally::add(const MessageEffect& e, bool everyone, uint32_t commIndex,
                                                     int32_t worldPeer, uint32_t amount) {
    if (e.membersSent || e.membersReceived) {
        const uint32_t s = e.membersSent * amount, r = e.membersReceived * amount;
        if (everyone) {
            allSent_ += s;
            allReceived_ += r;
        } else {
            auto& sums = commSum(commIndex);
            sums.first += s;
            sums.second += r;
        }
    }
    if ((e.peerSent || e.peerReceived) && cells && worldPeer >= 0 && cells->takes(static_cast<uint32_t>(worldPeer)))
        cells->add(static_cast<uint32_t>(worldPeer), e.peerSent * amount, e.peerReceived * amount);
}

inline void RankFigures::countKind(uint32_t kind, uint32_t count, uint32_t position) {
    uint32_t index = kind < nearKinds_.size() ? nearKinds_[kind] : 0;  // 1-based, 0 = not near
    if (index == 0 && !farKinds_.empty())
        if (const uint32_t* far = farKinds_.find(kind)) index = *far;
    if (index == 0) {
        functions.emplace_back(kind, 0u);
        functionFirst_.push_back(position);
        index = static_cast<uint32_t>(functions.size());
        if (kind < nearKinds_.size() && index <= 0xFF)
            nearKinds_[kind] = static_cast<uint8_t>(index);
        else
            farKinds_.emplace(kind, index);
    } else if (position < functionFirst_[index - 1]) {
        functionFirst_[index - 1] = position;  // a stretch read out of order held an earlier call
    }
    functions[index - 1].second += count;
}

[[gnu::always_inline]] inline void RankFigures::add(const CallFields& f, uint32_t position, const TComm* comm,
                                                    uint32_t commIndex, const MessageEffect& e) {
    if (calls == 0) {
        copyCall(first, f);
        firstPosition = position;
    }
    copyCall(last, f);
    lastPosition = position;
    ++calls;
    if (f.kind == K_SECTION) {
        current_ = f.location;
        return;
    }
    const FigureRequest& request = *request_;
    if (request.times) {
        const int64_t d = wrapSub(f.end, f.start);
        if (f.kind == K_INIT) times.init = wrapAdd(times.init, d);
        if (f.kind == K_FINALIZE) times.fin = wrapAdd(times.fin, d);
        if (countsAsSendTime(f.flags)) times.send = wrapAdd(times.send, d);
        if (countsAsRecvTime(f.flags)) times.recv = wrapAdd(times.recv, d);
    }
    if (request.functions && (request.functionSection == 0 || current_ == request.functionSection)) {
        // A kind seen before in this stretch: its first call came earlier (positions ascend here).
        const uint32_t near = f.kind < nearKinds_.size() ? nearKinds_[f.kind] : 0;
        if (near)
            ++functions[near - 1].second;
        else
            countKind(f.kind, 1, position);
    }
    if (!request.counts || !countsAsMessage(f.flags)) return;
    const int32_t worldPeer = worldPeerOf(comm, f.peer);
    const bool everyone = reachesEveryone(comm);
    const uint32_t amount = request.sizes ? f.size : 1u;
    whole.add(e, everyone, commIndex, worldPeer, amount);
    if (request.countSection != 0 && current_ == request.countSection)
        section.add(e, everyone, commIndex, worldPeer, amount);
}

}  // namespace vsk
