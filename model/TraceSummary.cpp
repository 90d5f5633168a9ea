#include "TraceSummary.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>  // std::lock_guard
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "CommResolver.h"
#include "Parallel.h"
#include "RangeFraming.h"
#include "TFunc.h"
#include "TTrace.h"
#include "TimeMath.h"
#include "TraceBytes.h"
#include "TraceFraming.h"

namespace vsk {

namespace {

constexpr uint32_t kNoRank = 0xFFFFFFFFu;

// Message fields of the most recent full record; short call records take them over.
struct MessageFields {
    uint32_t size = 0, comm = 0;
    int32_t tag = 0, peer = 0;
};

TComm predefined(uint32_t id) {
    TComm c;
    c.id = id;
    c.freedAt = 0xFFFFFFFFu;
    return c;
}

// Rank -> index in one flat table (open addressing): a header is looked up in one or two cache
// lines, where the structural pass meets one every few calls.
class RankIndex {
public:
    // The index of the rank, or `next` when the rank is new (then fresh is set).
    uint32_t findOrAdd(uint32_t rank, uint32_t next, bool& fresh) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        size_t h = slotOf(rank);
        while (slots_[h].used && slots_[h].rank != rank) h = (h + 1) & (slots_.size() - 1);
        fresh = !slots_[h].used;
        if (fresh) {
            slots_[h] = Slot{rank, next, true};
            ++used_;
        }
        return slots_[h].index;
    }

private:
    struct Slot {
        uint32_t rank = 0, index = 0;
        bool used = false;
    };
    size_t slotOf(uint32_t rank) const {
        return static_cast<size_t>((uint64_t{rank} * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        used_ = 0;
        bool fresh = false;
        for (const Slot& s : old)
            if (s.used) findOrAdd(s.rank, s.index, fresh);
    }
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

// One process's records within one range: the calls after each of its headers there, in file
// order. The structural pass fills the first part; the figure pass sums the calls.
struct Piece {
    uint32_t rank = 0, node = 0;  // node: of the process's first header in the range
    uint32_t process = 0;         // index of the process, filled between the passes
    uint64_t calls = 0;
    bool hasSection = false;
    uint32_t lastSection = 0;  // section in force after the piece
    struct CommEvent {
        uint32_t position;  // within the piece
        uint32_t id, size, location;
        bool free;
        std::vector<uint32_t> members;
    };
    std::vector<CommEvent> events;
    // Where the piece starts in its process, filled between the passes.
    uint32_t startPosition = 0;
    uint32_t startSection = 0;
};

// The records after one process header, up to the next header or the end of the range.
struct Segment {
    uint64_t begin = 0, end = 0;  // header included
    uint32_t piece = 0;
    bool fieldsKnown = false;  // false: the message fields before it are those before the range
    MessageFields fields;      // message fields in force at its start
};

struct RangeResult {
    std::vector<Piece> pieces;  // in order of each process's first header in the range
    RankIndex pieceOf;          // rank -> index in pieces
    std::vector<Segment> segments;
    std::vector<TCounter> counters;
    std::unordered_set<uint32_t> sections;
    bool hasFull = false;
    MessageFields lastFields;   // after the range's last full record
    MessageFields entryFields;  // before the range, filled between the passes
    FrameResult frame;
    bool corrupted = false;
};

// Structural pass: processes, segments, call counts, communicator events, sections, counters.
class StructureReader {
public:
    StructureReader(RangeResult& out, bool sections, bool fieldsKnown)
        : out_(out), wantSections_(sections), fieldsKnown_(fieldsKnown) {}

    void leaveBuffer() { settleFields(); }
    void setBase(uint64_t offset, const char* data) {
        base_ = offset;
        data_ = data;
    }

    bool header(const char* p) {
        settleFields();
        const uint32_t rank = load32(p + header::RANK);
        bool fresh = false;
        current_ = out_.pieceOf.findOrAdd(rank, static_cast<uint32_t>(out_.pieces.size()), fresh);
        if (fresh) {
            Piece piece;
            piece.rank = rank;
            piece.node = load32(p + header::NODE);
            out_.pieces.push_back(std::move(piece));
        }
        const uint64_t at = base_ + static_cast<uint64_t>(p - data_);
        if (!out_.segments.empty()) out_.segments.back().end = at;
        out_.segments.push_back(Segment{at, at, current_, fieldsKnown_, fields_});
        return true;
    }

    bool call(const char* p, bool full, const char* members, uint32_t memberCount) {
        if (current_ == kNone) {
            out_.corrupted = true;
            return false;
        }
        Piece& piece = out_.pieces[current_];
        const auto position = static_cast<uint32_t>(piece.calls++);
        const uint32_t kind = load32(p + call::KIND);
        if (full) {
            lastFull_ = p;  // its message fields are read only when someone needs them
            if (kind & KIND_COMM_BIT) {
                settleFields();
                Piece::CommEvent e{
                    position, fields_.comm, fields_.size, load32(p + call::LOCATION), kind == K_COMM_FREE, {}};
                if (!e.free) {
                    e.members.resize(memberCount);
                    if (memberCount) std::memcpy(e.members.data(), members, size_t{memberCount} * MEMBER_BYTES);
                }
                piece.events.push_back(std::move(e));
            }
        }
        if (kind == K_SECTION) {
            const uint32_t section = load32(p + call::LOCATION);
            piece.hasSection = true;
            piece.lastSection = section;
            if (wantSections_ && section != lastSection_) {
                lastSection_ = section;
                out_.sections.insert(section);
            }
        }
        return true;
    }

    bool counter(const char* p) {
        const uint32_t rank = current_ == kNone ? kNoRank : out_.pieces[current_].rank;
        out_.counters.push_back(TCounter{rank, load32(p + counter::COUNT), load32(p + counter::LOCATION)});
        return true;
    }

    void finish(uint64_t end) {
        settleFields();
        if (!out_.segments.empty()) out_.segments.back().end = end;
    }

private:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    RangeResult& out_;
    bool wantSections_;
    bool fieldsKnown_;
    MessageFields fields_;
    // Reads the message fields of the latest full record, if they are not read yet.
    void settleFields() {
        if (!lastFull_) return;
        fields_ = MessageFields{load32(lastFull_ + call::SIZE), load32(lastFull_ + call::COMM),
                                loadI32(lastFull_ + call::TAG), loadI32(lastFull_ + call::PEER)};
        lastFull_ = nullptr;
        fieldsKnown_ = true;
        out_.hasFull = true;
        out_.lastFields = fields_;
    }

    uint64_t base_ = 0;
    const char* data_ = nullptr;
    const char* lastFull_ = nullptr;  // the latest full record, while its fields are not read
    uint32_t current_ = kNone;
    uint32_t lastSection_ = 0;
};

// The communicators of one process as they stand after reading, indexed for the figure pass:
// for each id its entries in list order (created at ascending positions) and the running
// maximum of the last position each is in force, so that the one in force is found by binary
// search from any position.
struct ProcessComms {
    std::vector<TComm> comms;
    std::vector<uint32_t> createdLocation;
    std::vector<int32_t> ownRank;  // the process's rank in each communicator
    // Every communicator as one entry, sorted by id and then list order, so that the entries of
    // an id lie side by side and the index of most processes fills a cache line or two (the
    // figure pass reaches each process's index cold, piece after piece).
    struct Span {
        uint32_t id, createdAt;
        uint32_t reachMax;  // among the entries of the id up to this one
        uint32_t index;     // in comms
    };
    std::vector<Span> spans;
    uint32_t position = 0;        // calls read so far
    uint32_t section = 0;         // section in force after them
    bool refreed = false;         // a free hit a communicator freed before
    bool onlyPredefined = false;  // index(): the list is world and self, never freed

    ProcessComms() {
        comms.push_back(predefined(COMM_WORLD_ID));
        comms.push_back(predefined(COMM_SELF_ID));
        createdLocation.assign(2, 0);
    }

    void apply(Piece::CommEvent& e, uint32_t at) {
        if (e.free) {
            for (TComm& c : comms)  // the first with the id
                if (c.id == e.id) {
                    if (c.freedAt != 0 && c.freedAt != 0xFFFFFFFFu) refreed = true;
                    c.freedAt = at;
                    return;
                }
            return;
        }
        TComm c;
        c.id = e.id;
        c.size = e.size;
        c.members = std::move(e.members);
        c.createdAt = at;
        c.freedAt = 0;
        comms.push_back(std::move(c));
        createdLocation.push_back(e.location);
    }

    void index(uint32_t rank) {
        ownRank.resize(comms.size());
        if (comms.size() == 2 && comms[0].freedAt == 0xFFFFFFFFu && comms[1].freedAt == 0xFFFFFFFFu) {
            // World and self only, never freed: in force everywhere, nothing to index.
            onlyPredefined = true;
            ownRank[0] = comms[0].toCommRank(rank);
            ownRank[1] = comms[1].toCommRank(rank);
            return;
        }
        spans.reserve(comms.size());
        for (size_t i = 0; i < comms.size(); ++i) {
            ownRank[i] = comms[i].toCommRank(rank);
            const uint32_t reach = comms[i].freedAt == 0 ? 0xFFFFFFFFu : comms[i].freedAt;
            spans.push_back(Span{comms[i].id, comms[i].createdAt, reach, static_cast<uint32_t>(i)});
        }
        std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.id < b.id; });
        for (size_t i = 1; i < spans.size(); ++i)
            if (spans[i].id == spans[i - 1].id) spans[i].reachMax = std::max(spans[i].reachMax, spans[i - 1].reachMax);
    }

    // Index of the communicator in force at the position among the entries of one id, or npos:
    // the first entry whose reach is not below the position, if it was created by then.
    // until: the last position at which the answer is the same.
    uint32_t find(uint32_t id, uint32_t at, uint32_t& until) const {
        until = 0xFFFFFFFFu;
        constexpr size_t kLinear = 8;
        auto from = spans.begin(), to = spans.end();
        if (spans.size() > kLinear) {
            from = std::lower_bound(spans.begin(), spans.end(), id, [](const Span& s, uint32_t v) { return s.id < v; });
            to = std::upper_bound(from, spans.end(), id, [](uint32_t v, const Span& s) { return v < s.id; });
            from = std::lower_bound(from, to, at, [](const Span& s, uint32_t v) { return s.reachMax < v; });
        } else {
            while (from != to && (from->id != id || from->reachMax < at)) ++from;
        }
        if (from == to || from->id != id) return CommResolver::npos;
        until = from->reachMax;
        if (from->createdAt <= at) return from->index;
        until = std::min(until, from->createdAt - 1);  // not yet created
        return CommResolver::npos;
    }
};

// The figures of one process, added to by every worker that reads a piece of it: kept apart
// from the communicators that every worker reads, so that the writes do not evict them.
// A lock for the short additions below: waiting spins a while (the holder is done within
// microseconds), and gives the core away only when the holder seems not to run.
class SpinLock {
public:
    void lock() {
        unsigned spins = 0;
        while (held_.exchange(true, std::memory_order_acquire))
            while (held_.load(std::memory_order_relaxed)) {
                if (++spins < kSpins)
                    pause();
                else
                    std::this_thread::yield();
            }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    static constexpr unsigned kSpins = 1u << 12;
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::atomic<bool> held_{false};
};

struct alignas(64) ProcessTotals {
    explicit ProcessTotals(const FigureRequest& request) : figures(request) {}
    SpinLock lock;
    RankFigures figures;
    CellMap whole, section;  // per-peer sums
};

// Figure pass: the calls of one piece at a time into its figures.
class FigureReader {
public:
    FigureReader(const FigureRequest& request, const ProcessComms& comms, RankFigures& figures, uint32_t rank,
                 uint32_t& position)
        : request_(request), comms_(comms), figures_(figures), rank_(rank), position_(position) {}

    void leaveBuffer() {}
    void setBase(uint64_t, const char*) {}
    void setFields(const MessageFields& f) { fields_ = f; }
    bool header(const char*) { return true; }
    bool counter(const char*) { return true; }

    [[gnu::always_inline]] bool call(const char* p, bool full, const char*, uint32_t) {
        const uint32_t position = position_++;
        CallFields f;
        f.location = load32(p + call::LOCATION);
        f.kind = load32(p + call::KIND);
        f.start = load64(p + call::START);
        f.end = load64(p + call::END);
        if (full)
            fields_ = MessageFields{load32(p + call::SIZE), load32(p + call::COMM), loadI32(p + call::TAG),
                                    loadI32(p + call::PEER)};
        f.size = fields_.size;
        f.peer = fields_.peer;
        f.comm = fields_.comm;
        // Only rooted collectives depend on the process's rank within the communicator.
        uint32_t commIndex = CommResolver::npos;
        bool resolved = false;
        MessageEffect effect;
        if (f.kind < KIND_TABLE_SIZE) {
            const KindFlags& k = kinds_[f.kind];
            f.flags = k.other;
            effect = k.otherEffect;
            if (k.rooted) {
                commIndex = find(f.comm, position);
                resolved = true;
                auto own = static_cast<int32_t>(rank_);
                if (commIndex != CommResolver::npos) own = comms_.ownRank[commIndex];
                if (own == f.peer) {
                    f.flags = k.root;
                    effect = k.rootEffect;
                }
            }
        } else {
            auto own = static_cast<int32_t>(rank_);
            if (isRooted(f.kind)) {
                commIndex = find(f.comm, position);
                resolved = true;
                if (commIndex != CommResolver::npos) own = comms_.ownRank[commIndex];
            }
            f.flags = callFlags(f.kind, own, f.peer);
            effect = messageEffect(f.kind, f.flags);
        }
        const TComm* comm = nullptr;
        if (request_.counts && countsAsMessage(f.flags)) {
            if (!resolved) commIndex = find(f.comm, position);
            if (commIndex != CommResolver::npos) comm = &comms_.comms[commIndex];
        } else {
            commIndex = CommResolver::npos;
        }
        figures_.add(f, position, comm, commIndex, effect);
        return true;
    }

private:
    // Positions ascend within a reader: an answer holds up to the position found with it, so the
    // few communicators a stretch uses are looked up once each.
    uint32_t find(uint32_t id, uint32_t position) {
        if (comms_.onlyPredefined) return id == COMM_WORLD_ID ? 0 : id == COMM_SELF_ID ? 1 : CommResolver::npos;
        for (uint32_t k = 0; k < known_; ++k)
            if (answers_[k].id == id && position <= answers_[k].until) return answers_[k].index;
        Answer a{id, 0, 0};
        a.index = comms_.find(id, position, a.until);
        answers_[known_ < answers_.size() ? known_++ : next_++ % answers_.size()] = a;
        return a.index;
    }

    struct Answer {
        uint32_t id, index, until;
    };
    std::array<Answer, 4> answers_{};
    uint32_t known_ = 0, next_ = 0;

    const FigureRequest& request_;
    const ProcessComms& comms_;
    RankFigures& figures_;
    uint32_t rank_;
    uint32_t& position_;
    MessageFields fields_;
    const std::array<KindFlags, KIND_TABLE_SIZE>& kinds_ = kindFlagTable();
};

void fillSummary(ProcessSummary& out, RankFigures& fig, std::vector<TMessageCell> wholeCells,
                 std::vector<TMessageCell> sectionCells, const std::vector<TComm>& comms,
                 const std::vector<uint32_t>* createdLocation, const FigureRequest& request, uint32_t n,
                 const TProcess* p) {
    out.calls = fig.calls;
    out.first = fig.first;
    out.last = fig.last;
    if (request.times) {
        fig.finishTimes();
        out.times = fig.times;
    }
    fig.orderFunctions();
    out.functions = std::move(fig.functions);
    if (request.counts) {
        out.counts = fig.whole.finish(std::move(wholeCells), n, comms);
        if (request.countSection != 0) out.sectionCounts = fig.section.finish(std::move(sectionCells), n, comms);
    }
    for (size_t i = 0; i < comms.size(); ++i) {
        const TComm& c = comms[i];
        if (c.freedAt != 0) continue;
        uint32_t location = 0;
        if (p)
            location = c.createdAt < p->calls.size() ? p->locationOf(c.createdAt) : 0;
        else if (i >= 2)
            location = (*createdLocation)[i];
        else
            location = fig.calls ? fig.first.location : 0;  // world or self freed at position 0
        out.openComms.push_back(OpenComm{c.id, location});
    }
}

// One process read in file order by the one-piece pass: its communicators as read so far.
struct OnlineProcess {
    explicit OnlineProcess(const FigureRequest& request) : resolver(comms), figures(request) {
        comms.push_back(predefined(COMM_WORLD_ID));
        comms.push_back(predefined(COMM_SELF_ID));
        createdLocation.assign(2, 0);
        resolver.sync();
    }
    OnlineProcess(const OnlineProcess&) = delete;
    OnlineProcess& operator=(const OnlineProcess&) = delete;

    int32_t ownRankIn(uint32_t commIndex) {
        constexpr int64_t unknown = std::numeric_limits<int64_t>::min();
        if (ownRank.size() <= commIndex) ownRank.resize(comms.size(), unknown);
        int64_t& v = ownRank[commIndex];
        if (v == unknown) v = comms[commIndex].toCommRank(rank);
        return static_cast<int32_t>(v);
    }

    // The communicator in force, through the answers given last: in file order a communicator
    // stays in force until the next creation or free of this process, which forgets them.
    uint32_t find(uint32_t id, uint32_t position) {
        for (uint32_t k = 0; k < known; ++k)
            if (recent[k].first == id) return recent[k].second;
        const uint32_t i = resolver.find(id, position);
        // One freed at this very call is gone from the next one on.
        if (i == CommResolver::npos || comms[i].freedAt == 0 || comms[i].freedAt == 0xFFFFFFFFu) {
            if (known < recent.size())
                recent[known++] = {id, i};
            else
                recent[nextRecent++ % recent.size()] = {id, i};
        }
        return i;
    }
    void forget() { known = 0; }

    uint32_t rank = 0, node = 0, nodeIndex = 0;
    std::vector<TComm> comms;
    std::vector<uint32_t> createdLocation;
    CommResolver resolver;                                  // over comms
    std::array<std::pair<uint32_t, uint32_t>, 4> recent{};  // (id, index or npos), the first `known`
    uint32_t known = 0, nextRecent = 0;
    RankFigures figures;
    std::vector<int64_t> ownRank;
    uint32_t position = 0;
    bool refreed = false;
    CellMap wholeCells, sectionCells;
};

// The one-piece pass: every record in file order, with each process's communicators as the
// loader keeps them while reading. The per-peer sums of the process being read go to a dense row
// that is emptied into the process's sums at each header.
class OnlineReader {
public:
    // The number of processes is known only at the end: the dense rows cover the first ranks.
    static constexpr uint32_t kDense = 1u << 16;
    OnlineReader(const FigureRequest& request, bool sections)
        : request_(request), wantSections_(sections), wholeRow_(request.counts ? kDense : 0, 0xFFFFFFFFu),
          sectionRow_(request.counts && request.countSection ? kDense : 0, 0xFFFFFFFFu) {}

    void leaveBuffer() {}
    void setBase(uint64_t, const char*) {}

    bool header(const char* p) {
        flush();
        const uint32_t rank = load32(p + header::RANK);
        const auto next = static_cast<uint32_t>(processes.size());
        uint32_t index = next;
        bool fresh = false;
        if (rank < kDense) {
            // Ranks of the dense rows are found in a row of their own (headers come every few calls).
            if (lowRanks_.empty()) lowRanks_.assign(kDense, kNoRank);
            fresh = lowRanks_[rank] == kNoRank;
            if (fresh) lowRanks_[rank] = next;
            index = lowRanks_[rank];
        } else {
            auto [it, added] = byRank_.try_emplace(rank, next);
            fresh = added;
            index = it->second;
        }
        if (fresh) {
            const uint32_t node = load32(p + header::NODE);
            auto n = nodeIndex_.try_emplace(node, static_cast<uint32_t>(nodeIndex_.size())).first;
            processes.push_back(std::make_unique<OnlineProcess>(request_));
            OnlineProcess& proc = *processes.back();
            proc.rank = rank;
            proc.node = node;
            proc.nodeIndex = n->second;
        }
        current_ = processes[index].get();
        current_->figures.whole.cells = request_.counts ? &wholeRow_ : nullptr;
        current_->figures.section.cells = request_.counts && request_.countSection ? &sectionRow_ : nullptr;
        return true;
    }

    [[gnu::always_inline]] bool call(const char* p, bool full, const char* members, uint32_t memberCount) {
        if (!current_) [[unlikely]] {
            corrupted = true;
            return false;
        }
        OnlineProcess& s = *current_;
        const uint32_t position = s.position++;
        CallFields f;
        f.location = load32(p + call::LOCATION);
        f.kind = load32(p + call::KIND);
        f.start = load64(p + call::START);
        f.end = load64(p + call::END);
        if (full) {
            fields_ = MessageFields{load32(p + call::SIZE), load32(p + call::COMM), loadI32(p + call::TAG),
                                    loadI32(p + call::PEER)};
            if (f.kind & KIND_COMM_BIT)
                communicatorCall(s, f.location, f.kind == K_COMM_FREE, position, members, memberCount);
        }
        f.size = fields_.size;
        f.peer = fields_.peer;
        f.comm = fields_.comm;
        // Only rooted collectives depend on the process's rank within the communicator.
        uint32_t commIndex = CommResolver::npos;
        bool resolved = false;
        MessageEffect effect;
        if (f.kind < KIND_TABLE_SIZE) {
            const KindFlags& k = kinds_[f.kind];
            f.flags = k.other;
            effect = k.otherEffect;
            if (k.rooted) {
                commIndex = s.find(f.comm, position);
                resolved = true;
                auto own = static_cast<int32_t>(s.rank);
                if (commIndex != CommResolver::npos) own = s.ownRankIn(commIndex);
                if (own == f.peer) {
                    f.flags = k.root;
                    effect = k.rootEffect;
                }
            }
        } else {
            auto own = static_cast<int32_t>(s.rank);
            if (isRooted(f.kind)) {
                commIndex = s.find(f.comm, position);
                resolved = true;
                if (commIndex != CommResolver::npos) own = s.ownRankIn(commIndex);
            }
            f.flags = callFlags(f.kind, own, f.peer);
            effect = messageEffect(f.kind, f.flags);
        }
        const TComm* comm = nullptr;
        if (request_.counts && countsAsMessage(f.flags)) {
            if (!resolved) commIndex = s.find(f.comm, position);
            if (commIndex != CommResolver::npos) comm = &s.comms[commIndex];
        } else {
            commIndex = CommResolver::npos;
        }
        s.figures.add(f, position, comm, commIndex, effect);
        if (wantSections_ && f.kind == K_SECTION && f.location != lastSection_) noteSection(f.location);
        return true;
    }

    bool counter(const char* p) {
        counters.push_back(
            TCounter{current_ ? current_->rank : kNoRank, load32(p + counter::COUNT), load32(p + counter::LOCATION)});
        return true;
    }

    // Empties the dense rows into the process being read.
    void flush() {
        if (!current_) return;
        CellMap& whole = current_->wholeCells;
        CellMap& section = current_->sectionCells;
        wholeRow_.drainInto(whole);
        sectionRow_.drainInto(section);
    }

    std::vector<std::unique_ptr<OnlineProcess>> processes;  // in order of first header
    std::vector<TCounter> counters;
    std::unordered_set<uint32_t> sections;
    bool corrupted = false;

private:
    // Processes take turns in the file, each with its own sections: the few numbers seen last
    // spare the set most insertions.
    void noteSection(uint32_t section) {
        lastSection_ = section;
        for (uint32_t known : recentSections_)
            if (known == section) return;
        recentSections_[nextRecent_++ % recentSections_.size()] = section;
        sections.insert(section);
    }

    // Creates or frees a communicator before the call itself is classified, as the loader does.
    void communicatorCall(OnlineProcess& s, uint32_t location, bool free, uint32_t position, const char* members,
                          uint32_t memberCount) {
        s.forget();
        if (free) {
            const uint32_t i = s.resolver.firstWithId(fields_.comm);
            if (i == CommResolver::npos) return;
            TComm& c = s.comms[i];
            if (c.freedAt != 0 && c.freedAt != 0xFFFFFFFFu) s.refreed = true;
            c.freedAt = position;
            return;
        }
        TComm c;
        c.id = fields_.comm;
        c.size = fields_.size;
        c.members.resize(memberCount);
        if (memberCount) std::memcpy(c.members.data(), members, size_t{memberCount} * MEMBER_BYTES);
        c.createdAt = position;
        c.freedAt = 0;
        s.comms.push_back(std::move(c));
        s.createdLocation.push_back(location);
        s.resolver.sync();
    }

    const FigureRequest& request_;
    bool wantSections_;
    PeerCells wholeRow_, sectionRow_;
    std::unordered_map<uint32_t, uint32_t> byRank_, nodeIndex_;  // byRank_: ranks from kDense on
    std::vector<uint32_t> lowRanks_;                             // rank -> process, below kDense
    OnlineProcess* current_ = nullptr;
    MessageFields fields_;
    uint32_t lastSection_ = 0;
    std::array<uint32_t, 8> recentSections_{};  // 0 is every trace's section anyway
    uint32_t nextRecent_ = 0;
    const std::array<KindFlags, KIND_TABLE_SIZE>& kinds_ = kindFlagTable();
};

// What both passes end with: counters and sections in order, the cut record's message, and the
// clock alignment's checks in the loader's final order (by node, stable).
int complete(TraceSummary& t, const FrameResult& last, bool wantSections,
             const std::unordered_set<uint32_t>& sectionSet) {
    std::stable_sort(t.counters.begin(), t.counters.end(), [](const TCounter& a, const TCounter& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.location < b.location;
    });
    if (wantSections) {
        t.sections.assign(sectionSet.begin(), sectionSet.end());
        t.sections.push_back(0);
        std::sort(t.sections.begin(), t.sections.end());
        t.sections.erase(std::unique(t.sections.begin(), t.sections.end()), t.sections.end());
    }
    if (last.end == FrameEnd::cut)
        std::fprintf(stderr, "Trace file is cut inside a record at byte %llu; the partial record is ignored\n",
                     static_cast<unsigned long long>(last.next));
    std::vector<ProcessSummary>& procs = t.processes;
    std::stable_sort(procs.begin(), procs.end(),
                     [](const ProcessSummary& a, const ProcessSummary& b) { return a.nodeIndex < b.nodeIndex; });
    for (size_t i = 0; i < procs.size();) {
        const uint32_t node = procs[i].nodeIndex;
        int64_t initLocal = 0;
        for (; i < procs.size() && procs[i].nodeIndex == node; ++i) {
            const ProcessSummary& p = procs[i];
            if (p.calls == 0)
                std::fprintf(stderr, "Process with rank %d is declared but have no functions\n",
                             static_cast<int>(p.rank));
            else if (p.first.kind == K_INIT)
                initLocal = p.first.start;  // the later process of a node wins
            else
                std::fprintf(stderr, "Process with rank %d has no Init functions\n", static_cast<int>(p.rank));
        }
        if (initLocal == 0) {
            std::fprintf(stderr, "Process(es) from node %d hase(have) no Init functions\n", static_cast<int>(node));
            return 0;
        }
    }
    return 1;
}

// Peers whose per-peer sums are kept: every rank the trace holds (0 .. n - 1 for contiguous ranks).
uint32_t rankLimit(uint32_t processCount, uint32_t largestRank) {
    return largestRank >= processCount ? (largestRank == 0xFFFFFFFFu ? largestRank : largestRank + 1) : processCount;
}

}  // namespace

ProcessSummary summarizeProcess(const TProcess& p, const FigureRequest& request, uint32_t n) {
    PeerCells whole(request.counts ? n : 0, n), ofSection(request.counts && request.countSection ? n : 0, n);
    return summarizeProcess(p, request, n, whole, ofSection);
}

ProcessSummary summarizeProcess(const TProcess& p, const FigureRequest& request, uint32_t n, PeerCells& whole,
                                PeerCells& ofSection) {
    ProcessSummary out;
    out.rank = p.rank;
    out.node = p.node;
    out.nodeIndex = p.nodeIndex;
    RankFigures fig(request);
    fig.whole.cells = request.counts ? &whole : nullptr;
    fig.section.cells = request.counts && request.countSection ? &ofSection : nullptr;
    const auto count = static_cast<uint32_t>(p.calls.size());
    for (uint32_t pos = 0; pos < count; ++pos) {
        const CallFields f = p.callAt(pos);
        const TComm* comm = nullptr;
        uint32_t commIndex = CommResolver::npos;
        if (request.counts && countsAsMessage(f.flags)) {
            commIndex = p.commSlotAt(pos);
            if (commIndex != COMM_NONE) comm = &p.comms[commIndex];
        }
        fig.add(f, pos, comm, commIndex);
    }
    std::vector<TMessageCell> wholeCells = fig.whole.cells ? whole.drain() : std::vector<TMessageCell>{};
    std::vector<TMessageCell> sectionCells = fig.section.cells ? ofSection.drain() : std::vector<TMessageCell>{};
    fillSummary(out, fig, std::move(wholeCells), std::move(sectionCells), p.comms, nullptr, request, n, &p);
    return out;
}

const ProcessSummary* TraceSummary::processByRank(uint32_t rank) const {
    if (rank < byRank_.size() && byRank_[rank] != kNoRank) return &processes[byRank_[rank]];
    if (rank < byRank_.size()) return nullptr;
    for (const ProcessSummary& p : processes)
        if (p.rank == rank) return &p;
    return nullptr;
}

void TraceSummary::index() {
    byRank_.assign(processes.size(), kNoRank);
    for (size_t i = 0; i < processes.size(); ++i) {
        const uint32_t r = processes[i].rank;
        if (r < byRank_.size() && byRank_[r] == kNoRank) byRank_[r] = static_cast<uint32_t>(i);
    }
}

int TraceSummary::read(const std::string& name, const SummaryRequest& request) {
    processes.clear();
    counters.clear();
    sections.clear();
    outOfMemory_ = false;
    route_ = Route{};
    int r = 0;
    auto attempt = [&](const SummaryRequest& q) {
        processes.clear();
        counters.clear();
        sections.clear();
        r = readStreaming(name, q);
        if (r < 0) r = readFromRecords(name, q);
    };
    try {
        attempt(request);
    } catch (const std::bad_alloc&) {
        outOfMemory_ = true;
    }
    if (outOfMemory_ && request.threads != 1) {
        // The parallel passes hold more at once than one pass in file order: try that before
        // giving up.
        SummaryRequest one = request;
        one.threads = 1;
        outOfMemory_ = false;
        try {
            attempt(one);
        } catch (const std::bad_alloc&) {
            outOfMemory_ = true;
        }
    }
    if (outOfMemory_) {
        processes = {};
        counters = {};
        sections = {};
        std::fprintf(stderr, "Error: memory allocation error\n");
        r = 0;
    }
    index();
    return r;
}

int TraceSummary::readFromRecords(const std::string& name, const SummaryRequest& request) {
    route_.recordStore = true;
    TTrace trace;
    const int r = trace.readTrace(name, false);
    if (trace.outOfMemory()) {
        // readTrace has said so already.
        trace = TTrace();
        return 0;
    }
    const uint32_t n = trace.processCount();
    uint32_t largest = 0;
    for (const auto& p : trace.processes) largest = std::max(largest, p->rank);
    const uint32_t limit = rankLimit(n, largest);
    processes.reserve(n);
    const FigureRequest& fr = request.figures;
    PeerCells whole(fr.counts ? n : 0, limit), ofSection(fr.counts && fr.countSection ? n : 0, limit);
    for (const auto& p : trace.processes) processes.push_back(summarizeProcess(*p, fr, limit, whole, ofSection));
    counters = trace.counterList;
    if (request.sections) sections = trace.sectionsUsed();
    return r;
}

int TraceSummary::readOnline(const TraceBytes& bytes, const SummaryRequest& request) {
    route_.ranges = 1;
    const FigureRequest& fr = request.figures;
    OnlineReader reader(fr, request.sections);
    std::vector<char> scratch;
    bool failed = false;
    const FrameResult last = frameSpan(bytes, 0, bytes.size(), scratch, reader, failed);
    reader.flush();
    if (failed) {
        std::fprintf(stderr, "Can't open file %s\n", name_.c_str());
        return 0;
    }
    if (reader.corrupted) {
        std::fprintf(stderr, "Input file seems to be corrapted\n");
        return 0;
    }
    if (last.end == FrameEnd::badCode) {
        std::fprintf(stderr, "Hren' kakaya-to - %u(%x)\n", last.code, last.code);
        return 0;
    }
    for (const auto& p : reader.processes)
        if (p->refreed) return -1;  // a free that reaches back needs the loader's own walk
    const auto n = static_cast<uint32_t>(reader.processes.size());
    uint32_t largest = 0;
    for (const auto& p : reader.processes) largest = std::max(largest, p->rank);
    const uint32_t limit = rankLimit(n, largest);
    processes.resize(n);
    const unsigned threads = request.threads ? request.threads : availableCores();
    if (!parallelFor(n, threads, [&](size_t i, size_t) {
            OnlineProcess& p = *reader.processes[i];
            ProcessSummary& out = processes[i];
            out.rank = p.rank;
            out.node = p.node;
            out.nodeIndex = p.nodeIndex;
            fillSummary(out, p.figures, p.wholeCells.sorted(), p.sectionCells.sorted(), p.comms, &p.createdLocation, fr,
                        limit, nullptr);
            reader.processes[i].reset();
        }))
        throw std::bad_alloc();
    counters = std::move(reader.counters);
    return complete(*this, last, request.sections, reader.sections);
}

// -1: the figures need the record store.
int TraceSummary::readStreaming(const std::string& name, const SummaryRequest& request) {
    name_ = name;
    TraceBytes bytes;
    const TraceBytes::Status opened = bytes.open(name);
    if (opened == TraceBytes::Status::outOfMemory) throw std::bad_alloc();
    if (opened != TraceBytes::Status::ok) {
        std::fprintf(stderr, "Can't open file %s\n", name.c_str());
        return 0;
    }
    const uint64_t size = bytes.size();
    const unsigned threads = request.threads ? request.threads : availableCores();
    const FigureRequest& fr = request.figures;
    std::atomic<bool> readFailed{false};

    // Ranges start at process headers: range k at the first header in the k-th of `pieces` equal
    // parts of the file. Each range is framed on its own; the split holds when every range ends
    // exactly where the next begins, since the framing from the file's start is the only true one.
    const uint64_t minPiece = request.rangeBytes ? request.rangeBytes : uint64_t{1} << 20;
    const size_t pieces =
        threads <= 1 ? 1 : static_cast<size_t>(std::clamp<uint64_t>(size / minPiece, 1, uint64_t{threads} * 4));
    std::vector<std::vector<char>> buffers(threads);  // one read buffer per worker
    std::vector<uint64_t> starts = splitAtHeaders(bytes, pieces, threads, minPiece);
    if (starts.size() == 1) return readOnline(bytes, request);

    std::vector<RangeResult> ranges(starts.size());
    auto limitOf = [&](size_t k) { return k + 1 < starts.size() ? starts[k + 1] : size; };
    auto frameStructure = [&] {
        return parallelFor(starts.size(), threads, [&](size_t k, size_t worker) {
            StructureReader reader(ranges[k], request.sections, k == 0);
            std::vector<char>& scratch = buffers[worker];
            bool failed = false;
            ranges[k].frame = frameSpan(bytes, starts[k], limitOf(k), scratch, reader, failed);
            reader.finish(ranges[k].frame.next);
            if (failed) readFailed = true;
        });
    };
    if (!frameStructure()) throw std::bad_alloc();
    size_t used = ranges.size();
    for (size_t k = 0; k + 1 < ranges.size(); ++k) {
        const FrameResult& f = ranges[k].frame;
        if (ranges[k].corrupted || f.end == FrameEnd::badCode) {
            used = k + 1;
            break;
        }
        if (f.end != FrameEnd::fileEnd || f.next != starts[k + 1]) {
            route_.splitFailed = true;
            break;
        }
    }
    if (route_.splitFailed) {
        std::vector<RangeResult>().swap(ranges);
        return readOnline(bytes, request);
    }
    if (readFailed) {
        std::fprintf(stderr, "Can't open file %s\n", name.c_str());
        return 0;
    }
    ranges.resize(used);
    starts.resize(used);
    route_.ranges = static_cast<unsigned>(used);
    const FrameResult last = ranges.back().frame;
    if (ranges.back().corrupted) {
        std::fprintf(stderr, "Input file seems to be corrapted\n");
        return 0;
    }
    if (last.end == FrameEnd::badCode) {
        std::fprintf(stderr, "Hren' kakaya-to - %u(%x)\n", last.code, last.code);
        return 0;
    }

    // Processes in order of their first header; where each piece starts in its process; each
    // process's communicators as they stand at the end; the message fields before each range.
    std::vector<std::unique_ptr<ProcessComms>> procs;
    std::vector<uint32_t> procRank, procNode, procNodeIndex;
    std::unordered_map<uint32_t, uint32_t> procOf, nodeIndex;
    // Ranks below as many as there are pieces are looked up in a row, the others in the map.
    size_t pieceCount = 0;
    for (size_t k = 0; k < used; ++k) pieceCount += ranges[k].pieces.size();
    std::vector<uint32_t> procOfLow(pieceCount, kNoRank);
    auto processOf = [&](uint32_t rank, bool& fresh) -> uint32_t {
        const auto next = static_cast<uint32_t>(procs.size());
        if (rank < procOfLow.size()) {
            fresh = procOfLow[rank] == kNoRank;
            if (fresh) procOfLow[rank] = next;
            return procOfLow[rank];
        }
        auto [it, added] = procOf.try_emplace(rank, next);
        fresh = added;
        return it->second;
    };
    MessageFields carry;
    for (size_t k = 0; k < used; ++k) {
        RangeResult& range = ranges[k];
        range.entryFields = carry;
        if (range.hasFull) carry = range.lastFields;
        for (Piece& piece : range.pieces) {
            bool fresh = false;
            const uint32_t process = processOf(piece.rank, fresh);
            if (fresh) {
                auto n = nodeIndex.try_emplace(piece.node, static_cast<uint32_t>(nodeIndex.size())).first;
                procs.push_back(std::make_unique<ProcessComms>());
                procRank.push_back(piece.rank);
                procNode.push_back(piece.node);
                procNodeIndex.push_back(n->second);
            }
            piece.process = process;
            ProcessComms& pc = *procs[process];
            piece.startPosition = pc.position;
            piece.startSection = pc.section;
            if (!piece.events.empty()) {
                for (Piece::CommEvent& e : piece.events) pc.apply(e, pc.position + e.position);
                std::vector<Piece::CommEvent>().swap(piece.events);
            }
            pc.position += static_cast<uint32_t>(piece.calls);
            if (piece.hasSection) pc.section = piece.lastSection;
        }
    }
    for (const auto& pc : procs)
        if (pc->refreed) return -1;  // a free that reaches back needs the loader's own walk
    const auto n = static_cast<uint32_t>(procs.size());
    // Per-peer sums are kept for every rank the trace holds, also where the ranks are not 0 .. n - 1.
    const uint32_t limit = rankLimit(n, procRank.empty() ? 0 : *std::max_element(procRank.begin(), procRank.end()));
    if (!parallelFor(n, threads, [&](size_t i, size_t) { procs[i]->index(procRank[i]); })) throw std::bad_alloc();

    // Figure pass: each range again, a batch of whole segments at a time; within a batch the
    // segments of one piece together into one set of figures per worker (with a dense row for
    // the per-peer sums), which then goes to the process's own figures. Stretches of a process
    // reach them in any order: the figures are sums, and the order of first calls goes by position.
    const bool counting = fr.counts;
    const bool sectionCounting = fr.counts && fr.countSection != 0;
    // A dense row per worker costs n cells: fewer workers when that outgrows the file.
    const unsigned workers =
        static_cast<unsigned>(std::clamp<uint64_t>(counting ? size / (uint64_t{n} * 64 + 1) : threads, 1, threads));
    std::vector<std::unique_ptr<ProcessTotals>> totals(n);
    for (auto& t : totals) t = std::make_unique<ProcessTotals>(fr);
    const size_t rows = workersFor(used, workers);
    std::vector<PeerCells> wholeRows, sectionRows;
    wholeRows.reserve(rows);
    sectionRows.reserve(rows);
    for (size_t w = 0; w < rows; ++w) {
        wholeRows.emplace_back(counting ? n : 0, limit);
        sectionRows.emplace_back(sectionCounting ? n : 0, limit);
    }
    if (!parallelFor(used, workers, [&](size_t k, size_t worker) {
            RangeResult& range = ranges[k];
            PeerCells& wholeRow = wholeRows[worker];
            PeerCells& sectionRow = sectionRows[worker];
            RankFigures stretch(fr);
            stretch.whole.cells = counting ? &wholeRow : nullptr;
            stretch.section.cells = sectionCounting ? &sectionRow : nullptr;
            auto flush = [&](Piece& piece) {
                piece.startSection = stretch.currentSection();
                ProcessTotals& t = *totals[piece.process];
                {
                    std::lock_guard<SpinLock> hold(t.lock);
                    t.figures.absorb(stretch);
                    if (counting) wholeRow.drainInto(t.whole);
                    if (sectionCounting) sectionRow.drainInto(t.section);
                }
                stretch.clear();
            };
            auto readerFor = [&](const Segment& seg) {
                Piece& piece = range.pieces[seg.piece];
                FigureReader reader(fr, *procs[piece.process], stretch, piece.rank, piece.startPosition);
                reader.setFields(seg.fieldsKnown ? seg.fields : range.entryFields);
                return reader;
            };
            std::vector<char>& scratch = buffers[worker];
            std::vector<uint32_t> batch;
            const std::vector<Segment>& segs = range.segments;
            for (size_t b = 0; b < segs.size();) {
                size_t e = b + 1;
                while (e < segs.size() && segs[e].end - segs[b].begin <= FRAME_PIECE_BYTES) ++e;
                const uint64_t base = segs[b].begin, length = segs[e - 1].end - base;
                if (length > FRAME_PIECE_BYTES) {
                    // One segment larger than a batch: read in pieces, in order.
                    Piece& piece = range.pieces[segs[b].piece];
                    stretch.startInSection(piece.startSection);
                    FigureReader reader = readerFor(segs[b]);
                    bool failed = false;
                    frameSpan(bytes, segs[b].begin, segs[b].end, scratch, reader, failed);
                    if (failed) readFailed = true;
                    flush(piece);
                    b = e;
                    continue;
                }
                const char* p = bytes.view(base, static_cast<size_t>(length), scratch);
                if (!p) {
                    readFailed = true;
                    return;
                }
                batch.clear();
                for (size_t j = b; j < e; ++j) batch.push_back(static_cast<uint32_t>(j));
                std::stable_sort(batch.begin(), batch.end(),
                                 [&](uint32_t x, uint32_t y) { return segs[x].piece < segs[y].piece; });
                for (size_t j = 0; j < batch.size(); ++j) {
                    // The next processes' state is cold: their objects two segments ahead, what
                    // they point to one segment ahead, so that the misses overlap the reading.
                    if (j + 2 < batch.size()) {
                        const uint32_t q = range.pieces[segs[batch[j + 2]].piece].process;
                        __builtin_prefetch(procs[q].get());
                        __builtin_prefetch(totals[q].get());
                    }
                    if (j + 1 < batch.size()) {
                        const uint32_t q = range.pieces[segs[batch[j + 1]].piece].process;
                        __builtin_prefetch(procs[q]->spans.data());
                        __builtin_prefetch(procs[q]->ownRank.data());
                        totals[q]->figures.prefetch();
                    }
                    const Segment& seg = segs[batch[j]];
                    Piece& piece = range.pieces[seg.piece];
                    if (j == 0 || segs[batch[j - 1]].piece != seg.piece) stretch.startInSection(piece.startSection);
                    FigureReader reader = readerFor(seg);
                    frameRecords(p, seg.begin - base, seg.end - base, length, reader);
                    if (j + 1 == batch.size() || segs[batch[j + 1]].piece != seg.piece) flush(piece);
                }
                b = e;
            }
        }))
        throw std::bad_alloc();
    if (readFailed) {
        std::fprintf(stderr, "Can't open file %s\n", name.c_str());
        return 0;
    }

    // The ranges are done with: give their memory back before the summaries take theirs.
    for (size_t k = 0; k < used; ++k)
        counters.insert(counters.end(), ranges[k].counters.begin(), ranges[k].counters.end());
    std::unordered_set<uint32_t> sectionSet;
    if (request.sections)
        for (size_t k = 0; k < used; ++k) sectionSet.insert(ranges[k].sections.begin(), ranges[k].sections.end());
    // Each range holds a piece and segments per process in it: freed on all cores.
    if (!parallelFor(used, threads, [&](size_t k, size_t) { ranges[k] = RangeResult(); })) throw std::bad_alloc();
    std::vector<RangeResult>().swap(ranges);

    processes.resize(n);
    if (!parallelFor(n, threads, [&](size_t i, size_t) {
            ProcessComms& pc = *procs[i];
            ProcessTotals& t = *totals[i];
            ProcessSummary& out = processes[i];
            out.rank = procRank[i];
            out.node = procNode[i];
            out.nodeIndex = procNodeIndex[i];
            fillSummary(out, t.figures, t.whole.sorted(), t.section.sorted(), pc.comms, &pc.createdLocation, fr, limit,
                        nullptr);
            procs[i].reset();
            totals[i].reset();
        }))
        throw std::bad_alloc();

    return complete(*this, last, request.sections, sectionSet);
}

}  // namespace vsk
