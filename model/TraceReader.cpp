// Reading a trace file into processes, call records, communicators and counters.
//
// Two passes over the file on all cores. The file is cut into ranges that start at process
// headers. The first pass counts, per range, the records of each process and notes the message
// fields after the range's last full record; the cut holds when every range ends exactly where
// the next begins, since the framing from the start of the file is the only true one, otherwise
// the file is counted as one range. Then, in file order, the processes are made, their record
// lists take their final size, and every piece of a range learns where its records go. The
// second pass frames the ranges again and writes each record straight into its place, with its
// details kept once per distinct value in its piece, in one list per range. Last, each process,
// on its own thread,
// shares equal details among its pieces, creates and frees its communicators and classifies its
// rooted collectives in its own order: the result is the model a reader in file order builds.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "Parallel.h"
#include "RangeFraming.h"
#include "TTrace.h"
#include "TraceBytes.h"
#include "TraceFraming.h"
#include "TraceLoading.h"

namespace vsk {

namespace {

std::mutex settingsLock;
LoadSettings currentSettings;

}  // namespace

void setLoadSettings(const LoadSettings& settings) {
    std::lock_guard<std::mutex> hold(settingsLock);
    currentSettings = settings;
}

LoadSettings loadSettings() {
    std::lock_guard<std::mutex> hold(settingsLock);
    return currentSettings;
}

namespace {

thread_local LoadProgress threadProgress;

}  // namespace

void setLoadProgress(LoadProgress progress) { threadProgress = std::move(progress); }

}  // namespace vsk

namespace {

using namespace vsk;

constexpr uint32_t kNone = 0xFFFFFFFFu;

// The bytes that the two passes have framed, reported to the reading thread's hook; the hook's
// answer is kept for the threads to test.
class ReadProgress {
public:
    ReadProgress(const LoadProgress& hook, uint64_t size) : hook_(hook), size_(size) {}

    bool active() const { return static_cast<bool>(hook_); }
    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
    // Bytes framed by a pass; false once the read is cancelled.
    bool add(uint64_t bytes) {
        if (!hook_) return true;
        done_.fetch_add(bytes, std::memory_order_relaxed);
        return report();
    }
    // The first pass starts again on one range: what it framed so far no longer counts.
    void restart() { done_ = 0; }
    // After the passes: the whole file is read.
    bool finished() {
        if (!hook_) return true;
        done_ = 2 * size_;
        return report();
    }

private:
    bool report() {
        std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);  // a busy hook is not waited for
        if (!hold.owns_lock() || cancelled()) return !cancelled();
        // Read under the lock, and never less than told before (a restarted pass): the hook sees
        // the count grow.
        shown_ = std::max(shown_, std::min(done_.load(std::memory_order_relaxed) / 2, size_));
        if (!hook_(shown_, size_)) cancelled_.store(true, std::memory_order_relaxed);
        return !cancelled();
    }

    const LoadProgress& hook_;
    const uint64_t size_;
    std::atomic<uint64_t> done_{0};
    std::atomic<bool> cancelled_{false};
    std::mutex lock_;
    uint64_t shown_ = 0;  // under lock_
};

// Thrown inside readTrace when its hook cancels the read; caught there.
struct ReadCancelled {};

// For the sinks of both passes: counts each piece of a range as the framing moves on to the next,
// and stops the framing once the read is cancelled.
class PieceCount {
public:
    PieceCount(ReadProgress* progress, uint64_t from) : progress_(progress), seen_(from) {}
    void setBase(uint64_t at, const char*) {
        if (progress_ && !progress_->add(at - seen_)) stop = true;
        seen_ = at;
    }
    void end(uint64_t at) {
        if (progress_ && at > seen_) progress_->add(at - seen_);
        seen_ = at;
    }
    bool stop = false;

private:
    ReadProgress* progress_;
    uint64_t seen_;
};

// Message fields of the most recent full record; short call records take them over.
struct Fields {
    uint32_t size = 0, comm = 0;
    int32_t tag = 0, peer = 0;
};

struct CommEvent {
    uint32_t position;  // within the piece
    uint32_t id, size;
    bool free;
    std::vector<uint32_t> members;
};

// One process's records within one range.
struct Piece {
    uint32_t rank = 0, node = 0;  // node: of the process's first header in the range
    uint32_t calls = 0;           // counted by the first pass
    // Filled between the passes: where the piece's records go.
    uint32_t process = 0, startPosition = 0;
    TFunc* out = nullptr;
    // Filled by the second pass.
    uint32_t written = 0;
    uint32_t lastDetail = kNone;                     // the detail of the piece's latest call, in the range's list
    uint32_t distinct = 0;                           // distinct details of the piece
    std::vector<std::pair<uint32_t, uint32_t>> far;  // (call within the piece, detail) beyond DETAIL_FAR
    std::vector<CommEvent> events;
    std::vector<uint32_t> rooted;  // calls within the piece that are rooted collectives
};

size_t detailHash(const TCallDetail& d) {
    uint64_t h = (uint64_t{d.location} << 32 | d.comm) * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t{d.size} << 32 | static_cast<uint32_t>(d.tag)) * 0xC2B2AE3D27D4EB4Full;
    h ^= static_cast<uint32_t>(d.peer) * 0x165667B19E3779F9ull;
    return static_cast<size_t>(h ^ (h >> 29));
}

struct Range {
    uint64_t from = 0, to = 0;
    std::vector<Piece> pieces;  // in order of each process's first header in the range
    std::unordered_map<uint32_t, uint32_t> pieceOf;
    std::vector<uint32_t> headers;  // the piece of each header, in file order
    // The distinct details of each of the range's pieces, all in one list in order of first
    // use, with the piece of each; the processes later put their own index in its place.
    std::vector<TCallDetail> details;
    std::vector<uint32_t> owner;
    std::vector<uint32_t> slots;  // open addressing over (piece, detail)
    std::vector<TCounter> counters;
    bool hasFull = false;
    Fields lastFields;   // after the range's last full record
    Fields entryFields;  // before the range, filled between the passes
    FrameResult frame;
    bool corrupted = false;
    bool readFailed = false;

    // Index in `details` of a detail of piece j, appended when new. Consecutive calls of a
    // piece mostly repeat one.
    uint32_t intern(uint32_t j, const TCallDetail& d) {
        Piece& piece = pieces[j];
        if (piece.lastDetail != kNone && details[piece.lastDetail] == d) return piece.lastDetail;
        if ((details.size() + 1) * 2 > slots.size()) grow();
        const size_t mask = slots.size() - 1;
        for (size_t i = hash(j, d) & mask;; i = (i + 1) & mask) {
            uint32_t& s = slots[i];
            if (s == kNone) {
                s = static_cast<uint32_t>(details.size());
                details.push_back(d);
                owner.push_back(j);
                ++piece.distinct;
                return piece.lastDetail = s;
            }
            if (owner[s] == j && details[s] == d) return piece.lastDetail = s;
        }
    }
    static size_t hash(uint32_t j, const TCallDetail& d) { return detailHash(d) ^ (j * 0x9E3779B97F4A7C15ull >> 17); }
    void grow() {
        slots.assign(slots.empty() ? 1024 : slots.size() * 2, kNone);
        const size_t mask = slots.size() - 1;
        for (size_t k = 0; k < details.size(); ++k) {
            size_t i = hash(owner[k], details[k]) & mask;
            while (slots[i] != kNone) i = (i + 1) & mask;
            slots[i] = static_cast<uint32_t>(k);
        }
    }
};

// The first pass over a range: its processes, the records of each, and the message fields
// after its last full record.
class RangeCounter {
public:
    RangeCounter(Range& out, ReadProgress* progress) : out_(out), count_(progress, out.from) {}

    void setBase(uint64_t at, const char* p) { count_.setBase(at, p); }
    void end() { count_.end(out_.frame.next); }

    bool header(const char* p) {
        if (count_.stop) return false;
        const uint32_t rank = load32(p + header::RANK);
        auto [it, fresh] = out_.pieceOf.try_emplace(rank, static_cast<uint32_t>(out_.pieces.size()));
        if (fresh) {
            Piece piece;
            piece.rank = rank;
            piece.node = load32(p + header::NODE);
            out_.pieces.push_back(std::move(piece));
        }
        current_ = it->second;
        out_.headers.push_back(current_);
        return true;
    }

    bool call(const char* p, bool full, const char*, uint32_t) {
        if (count_.stop) return false;
        if (current_ == kNone) {
            out_.corrupted = true;
            return false;
        }
        ++out_.pieces[current_].calls;
        if (full) {
            out_.hasFull = true;
            out_.lastFields =
                Fields{load32(p + call::SIZE), load32(p + call::COMM), loadI32(p + call::TAG), loadI32(p + call::PEER)};
        }
        return true;
    }

    bool counter(const char*) { return !count_.stop; }

private:
    Range& out_;
    PieceCount count_;
    uint32_t current_ = kNone;
};

// The second pass over a range: writes each record in its place in its process, with the index
// of its detail among its piece's, and keeps the piece's communicator events and counters.
class RangeFiller {
public:
    RangeFiller(Range& out, ReadProgress* progress) : out_(out), fields_(out.entryFields), count_(progress, out.from) {}

    void setBase(uint64_t at, const char* p) { count_.setBase(at, p); }
    void end(uint64_t at) { count_.end(at); }

    bool header(const char*) {
        if (count_.stop) return false;
        current_ = out_.headers[header_++];
        return true;
    }

    bool call(const char* p, bool full, const char* members, uint32_t memberCount) {
        if (count_.stop || current_ == kNone) return false;
        Piece& piece = out_.pieces[current_];
        const uint32_t position = piece.written++;
        TFunc f;
        f.kind = load32(p + call::KIND);
        f.start = load64(p + call::START);
        f.end = load64(p + call::END);
        if (full) {
            fields_ =
                Fields{load32(p + call::SIZE), load32(p + call::COMM), loadI32(p + call::TAG), loadI32(p + call::PEER)};
            if (f.kind & KIND_COMM_BIT) {
                CommEvent e{position, fields_.comm, fields_.size, f.kind == K_COMM_FREE, {}};
                if (!e.free) {
                    e.members.resize(memberCount);
                    if (memberCount) std::memcpy(e.members.data(), members, size_t{memberCount} * MEMBER_BYTES);
                }
                piece.events.push_back(std::move(e));
            }
        }
        const uint32_t d = out_.intern(
            current_, TCallDetail{load32(p + call::LOCATION), fields_.size, fields_.tag, fields_.peer, fields_.comm});
        if (d >= DETAIL_FAR) {
            piece.far.emplace_back(position, d);
            f.detail = DETAIL_FAR;
        } else {
            f.detail = d;
        }
        // Rooted collectives depend on the process's rank within the communicator: they are
        // classified when the process's communicators stand as they did at this call.
        if (isRooted(f.kind))
            piece.rooted.push_back(position);
        else
            f.flags = callFlags(f.kind, 0, 0) & 0xFF;
        piece.out[position] = f;
        return true;
    }

    bool counter(const char* p) {
        if (count_.stop) return false;
        const uint32_t rank = current_ == kNone ? kNone : out_.pieces[current_].rank;
        out_.counters.push_back(TCounter{rank, load32(p + counter::COUNT), load32(p + counter::LOCATION)});
        return true;
    }

private:
    Range& out_;
    Fields fields_;
    PieceCount count_;
    size_t header_ = 0;
    uint32_t current_ = kNone;
};

// Counts the records of the file in ranges from `starts`; false when the cut does not hold. Drops the ranges
// after one that ends the reading (an unknown code, a call before any header).
bool frameRanges(const TraceBytes& bytes, const std::vector<uint64_t>& starts, unsigned threads,
                 std::vector<Range>& ranges, ReadProgress* progress) {
    ranges.resize(starts.size());
    for (size_t k = 0; k < starts.size(); ++k) {
        ranges[k].from = starts[k];
        ranges[k].to = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
    }
    if (!parallelFor(ranges.size(), threads, [&](size_t k) {
            RangeCounter counter(ranges[k], progress);
            std::vector<char> scratch;
            ranges[k].frame = frameSpan(bytes, ranges[k].from, ranges[k].to, scratch, counter, ranges[k].readFailed);
            counter.end();
        }))
        throw std::bad_alloc();
    for (size_t k = 0; k + 1 < ranges.size(); ++k) {
        const FrameResult& f = ranges[k].frame;
        if (ranges[k].readFailed) break;
        if (ranges[k].corrupted || f.end == FrameEnd::badCode) {
            ranges.resize(k + 1);
            break;
        }
        if (f.end != FrameEnd::fileEnd || f.next != starts[k + 1]) return false;
    }
    return true;
}

// What the move of the records keeps per process.
// The communicators of one process while its records are replayed in call order, indexed by
// id: a free applies to the first one in list order with its id, a lookup gives the first one in
// force, as TProcess::freeComm and findCommIndex do, without searching the whole list each time.
class LoadComms {
public:
    void add(TProcess& p, TComm c) {
        index(p);
        Slots& s = byId_[c.id];
        if (!s.at.empty() && p.comms[s.at.back()].createdAt > c.createdAt) s.createdSorted = false;
        s.at.push_back(static_cast<uint32_t>(p.comms.size()));
        p.addComm(std::move(c));
    }
    void free(TProcess& p, uint32_t id, uint32_t position) {
        index(p);
        auto it = byId_.find(id);
        if (it != byId_.end()) p.comms[it->second.at.front()].freedAt = position;
    }
    int64_t find(const TProcess& p, uint32_t id, uint32_t position) {
        index(p);
        auto it = byId_.find(id);
        if (it == byId_.end()) return -1;
        for (uint32_t i : it->second.at) {
            const TComm& c = p.comms[i];
            if (c.createdAt > position) {
                if (it->second.createdSorted) break;  // every later one was created later still
                continue;
            }
            if (c.freedAt == 0 || c.freedAt >= position) return i;
        }
        return -1;
    }

private:
    struct Slots {
        std::vector<uint32_t> at;   // positions in the list, in list order
        bool createdSorted = true;  // createdAt ascending along `at`
    };
    // Takes in the communicators the process had before this load (world, self, earlier reads).
    void index(const TProcess& p) {
        if (indexed_) return;
        indexed_ = true;
        for (size_t i = 0; i < p.comms.size(); ++i) {
            Slots& s = byId_[p.comms[i].id];
            if (!s.at.empty() && p.comms[s.at.back()].createdAt > p.comms[i].createdAt) s.createdSorted = false;
            s.at.push_back(static_cast<uint32_t>(i));
        }
    }
    std::unordered_map<uint32_t, Slots> byId_;
    bool indexed_ = false;
};

struct ProcessWork {
    TProcess* p = nullptr;
    uint32_t before = 0;           // calls held before loading
    uint32_t calls = 0;            // total after loading
    std::vector<int64_t> ownRank;  // the process's rank in each of its communicators, once known
    std::vector<uint32_t> slots;   // the process's details by value, for sharing equal ones
    size_t used = 0;
    std::vector<std::pair<uint32_t, uint32_t>> pieces;  // (range, piece) of the process, in file order
    LoadComms comms;

    // Index in p->details of a detail, appended when new.
    uint32_t intern(const TCallDetail& d) {
        if ((used + 1) * 2 > slots.size()) grow();
        const size_t mask = slots.size() - 1;
        for (size_t i = hash(d) & mask;; i = (i + 1) & mask) {
            if (slots[i] == kNone) {
                slots[i] = static_cast<uint32_t>(p->details.size());
                p->details.push_back(d);
                ++used;
                return slots[i];
            }
            if (p->details[slots[i]] == d) return slots[i];
        }
    }
    static size_t hash(const TCallDetail& d) { return detailHash(d); }
    void grow() {
        slots.assign(slots.empty() ? 16 : slots.size() * 2, kNone);
        const size_t mask = slots.size() - 1;
        for (size_t k = 0; k < p->details.size(); ++k) {
            size_t i = hash(p->details[k]) & mask;
            while (slots[i] != kNone) i = (i + 1) & mask;
            slots[i] = static_cast<uint32_t>(k);
        }
    }
};

constexpr int64_t kUnknownRank = std::numeric_limits<int64_t>::min();

// Applies the piece's communicator events and classifies its rooted collectives, in call order.
void replayPiece(ProcessWork& w, Piece& piece) {
    TProcess& proc = *w.p;
    size_t e = 0;
    auto apply = [&](CommEvent& ev) {
        const uint32_t at = piece.startPosition + ev.position;
        if (ev.free) {
            w.comms.free(proc, ev.id, at);
            return;
        }
        TComm c;
        c.id = ev.id;
        c.size = ev.size;
        c.members = std::move(ev.members);
        c.createdAt = at;
        c.freedAt = 0;
        w.comms.add(proc, std::move(c));
    };
    for (uint32_t rel : piece.rooted) {
        for (; e < piece.events.size() && piece.events[e].position <= rel; ++e) apply(piece.events[e]);
        const uint32_t pos = piece.startPosition + rel;
        const TCallDetail& d = proc.detailOf(pos);
        auto own = static_cast<int32_t>(proc.rank);
        const int64_t at = w.comms.find(proc, d.comm, pos);
        if (at >= 0) {
            const auto i = static_cast<size_t>(at);
            if (w.ownRank.size() <= i) w.ownRank.resize(proc.comms.size(), kUnknownRank);
            if (w.ownRank[i] == kUnknownRank) w.ownRank[i] = proc.comms[i].toCommRank(proc.rank);
            own = static_cast<int32_t>(w.ownRank[i]);
        }
        TFunc& f = proc.calls[pos];
        f.classify(f.kind, own, d.peer);
    }
    for (; e < piece.events.size(); ++e) apply(piece.events[e]);
    std::vector<CommEvent>().swap(piece.events);
}

// Writes every range's records into their places in the processes, the ranges on all cores.
void fillRanges(const TraceBytes& bytes, std::vector<Range>& ranges, unsigned threads, ReadProgress* progress) {
    if (!parallelFor(ranges.size(), threads, [&](size_t k) {
            Range& range = ranges[k];
            RangeFiller filler(range, progress);
            bool readFailed = false;
            std::vector<char> scratch;
            frameSpan(bytes, range.from, range.frame.next, scratch, filler, readFailed);
            filler.end(range.to);
            range.readFailed = readFailed;
            // The details stay until their processes have taken them over: no room beyond them.
            std::vector<uint32_t>().swap(range.slots);
            range.details.shrink_to_fit();
            range.owner.shrink_to_fit();
        }))
        throw std::bad_alloc();
}

// Gives the records of one process the indices of their details among the process's, equal
// details shared, then applies its communicator events, piece by piece in file order. A
// range's details are taken in the order their piece first uses them, as they were listed.
void settleProcess(std::vector<Range>& ranges, ProcessWork& w) {
    TProcess& proc = *w.p;
    // Room for every detail at once: most are distinct, and growing by doubling would hold
    // twice their size at the end.
    size_t bound = proc.details.size();
    for (const auto& [k, j] : w.pieces) bound += ranges[k].pieces[j].distinct;
    proc.details.reserve(bound);
    for (const auto& [k, j] : w.pieces) {
        Range& range = ranges[k];
        Piece& piece = range.pieces[j];
        // Each entry of the range's list belongs to one piece, so to one process: its owner
        // slot holds the piece's number until the process has the entry, then the entry's
        // index among the process's details with the top bit set.
        std::vector<uint32_t>& global = range.owner;
        TFunc* f = piece.out;
        size_t far = 0;
        for (uint32_t i = 0; i < piece.calls; ++i) {
            uint32_t d = f[i].detail;
            if (d == DETAIL_FAR) d = piece.far[far++].second;
            uint32_t g = global[d];
            if (g == j) g = global[d] = w.intern(range.details[d]) | 0x80000000u;
            g &= 0x7FFFFFFFu;
            if (g >= DETAIL_FAR) {
                proc.farDetails.emplace_back(piece.startPosition + i, g);
                f[i].detail = DETAIL_FAR;
            } else {
                f[i].detail = g;
            }
        }
        std::vector<std::pair<uint32_t, uint32_t>>().swap(piece.far);
        replayPiece(w, piece);
    }
    std::vector<uint32_t>().swap(w.slots);
    proc.resolveCalls();
    if (proc.details.size() < proc.details.capacity() - proc.details.capacity() / 8) proc.details.shrink_to_fit();
}

}  // namespace

int TTrace::readTrace(const std::string& name, bool links) {
    outOfMemory_ = false;
    int result = 0;
    bool cancelled = false;
    try {
        TraceBytes bytes;
        const TraceBytes::Status opened = bytes.open(name);
        if (opened == TraceBytes::Status::outOfMemory) throw std::bad_alloc();
        if (opened != TraceBytes::Status::ok) {
            std::fprintf(stderr, "Can't open file %s\n", name.c_str());
            return 0;
        }
        const LoadSettings settings = loadSettings();
        const unsigned threads = settings.threads ? settings.threads : availableCores();
        const uint64_t size = bytes.size();
        ReadProgress progress(threadProgress, size);
        ReadProgress* const watch = progress.active() ? &progress : nullptr;
        const uint64_t step = std::max<uint64_t>(settings.minRangeBytes, 64);
        const size_t count =
            threads <= 1 ? 1 : static_cast<size_t>(std::clamp<uint64_t>(size / step, 1, uint64_t{threads} * 4));

        std::vector<Range> ranges;
        if (count <= 1 || !frameRanges(bytes, splitAtHeaders(bytes, count, threads, step), threads, ranges, watch)) {
            std::vector<Range>().swap(ranges);
            if (!progress.cancelled()) {
                progress.restart();
                frameRanges(bytes, {0}, 1, ranges, watch);
            }
        }
        if (progress.cancelled()) throw ReadCancelled();
        for (const Range& r : ranges)
            if (r.readFailed) {
                std::fprintf(stderr, "Can't open file %s\n", name.c_str());
                return 0;
            }

        // Processes in order of their first header, where each piece starts in its process, and
        // the message fields before each range.
        std::vector<ProcessWork> work;
        std::unordered_map<uint32_t, uint32_t> byRank, nodeIndex;
        for (const auto& up : processes) {
            const auto i = static_cast<uint32_t>(work.size());
            work.push_back(ProcessWork{});
            work.back().p = up.get();
            work.back().calls = work.back().before = static_cast<uint32_t>(up->calls.size());
            byRank.try_emplace(up->rank, i);
            nodeIndex.try_emplace(up->node, up->nodeIndex);
        }
        uint32_t nextNodeIndex = nodeCount();
        const size_t existing = work.size();
        Fields carry;
        for (Range& range : ranges) {
            range.entryFields = carry;
            if (range.hasFull) carry = range.lastFields;
            for (Piece& piece : range.pieces) {
                auto [it, fresh] = byRank.try_emplace(piece.rank, static_cast<uint32_t>(work.size()));
                if (fresh) {
                    auto node = nodeIndex.try_emplace(piece.node, nextNodeIndex);
                    if (node.second) ++nextNodeIndex;
                    processes.push_back(std::make_unique<TProcess>(piece.node, node.first->second, piece.rank));
                    work.push_back(ProcessWork{});
                    work.back().p = processes.back().get();
                }
                piece.process = it->second;
                ProcessWork& w = work[piece.process];
                piece.startPosition = w.calls;
                w.calls += piece.calls;
            }
        }

        // Room for every list at its final size; large traces get one mapping for the new lists.
        uint64_t records = 0;
        for (size_t i = existing; i < work.size(); ++i) records += work[i].calls;
        std::shared_ptr<TCallArena> arena;
        constexpr uint64_t kArenaFrom = uint64_t{8} << 20;
        if (records * sizeof(TFunc) >= kArenaFrom) {
            arena =
                TCallArena::create(static_cast<size_t>(records * sizeof(TFunc) + (work.size() - existing) * 64), false);
            if (!arena) throw std::bad_alloc();
        }
        for (size_t i = 0; i < work.size(); ++i) {
            TProcess& p = *work[i].p;
            if (i >= existing && arena) p.calls = TCallList(TCallAllocator<TFunc>(arena));
            p.calls.reserve(work[i].calls);  // the arena hands out its room on one thread
        }
        if (!parallelFor(work.size(), threads, [&](size_t i) { work[i].p->calls.resize(work[i].calls); }))
            throw std::bad_alloc();
        for (size_t k = 0; k < ranges.size(); ++k)
            for (size_t j = 0; j < ranges[k].pieces.size(); ++j) {
                Piece& piece = ranges[k].pieces[j];
                ProcessWork& w = work[piece.process];
                piece.out = w.p->calls.data() + piece.startPosition;
                w.pieces.emplace_back(static_cast<uint32_t>(k), static_cast<uint32_t>(j));
            }

        releaseFreeMemory();  // the framing's tables
        fillRanges(bytes, ranges, threads, watch);
        if (progress.cancelled()) throw ReadCancelled();
        bool readFailed = false;
        for (const Range& r : ranges) readFailed = readFailed || r.readFailed;
        if (readFailed) {  // the file changed or could not be read again: nothing of it stays
            processes.resize(existing);
            for (size_t i = 0; i < existing; ++i) work[i].p->calls.resize(work[i].before);
            reindex();
            std::fprintf(stderr, "Can't open file %s\n", name.c_str());
            return 0;
        }
        releaseFreeMemory();  // the ranges' lookup tables, before the processes' details grow
        if (!parallelFor(work.size(), threads, [&](size_t i) {
                if (progress.finished()) settleProcess(ranges, work[i]);
            }))
            throw std::bad_alloc();
        if (progress.cancelled()) throw ReadCancelled();
        size_t counterCount = counterList.size();
        for (const Range& r : ranges) counterCount += r.counters.size();
        counterList.reserve(counterCount);
        for (const Range& r : ranges) counterList.insert(counterList.end(), r.counters.begin(), r.counters.end());
        const FrameResult last = ranges.back().frame;
        const bool corrupted = ranges.back().corrupted;
        std::vector<Range>().swap(ranges);
        releaseFreeMemory();
        reindex();

        if (corrupted) {
            std::fprintf(stderr, "Input file seems to be corrapted\n");
            return 0;
        }
        if (last.end == FrameEnd::badCode) {
            std::fprintf(stderr, "Hren' kakaya-to - %u(%x)\n", last.code, last.code);
            return 0;
        }
        if (last.end == FrameEnd::cut)
            std::fprintf(stderr, "Trace file is cut inside a record at byte %llu; the partial record is ignored\n",
                         static_cast<unsigned long long>(last.next));

        std::stable_sort(counterList.begin(), counterList.end(), [](const TCounter& a, const TCounter& b) {
            return a.rank != b.rank ? a.rank < b.rank : a.location < b.location;
        });
        if (links) createLinks();
        // The last point where a cancel takes effect; a cut file has said so already.
        if (last.end != FrameEnd::cut && !progress.finished()) throw ReadCancelled();
        result = build(links) == 1 ? 1 : 0;
    } catch (const std::bad_alloc&) {
        outOfMemory_ = true;
    } catch (const ReadCancelled&) {
        cancelled = true;
    }
    if (outOfMemory_ || cancelled) {
        std::vector<std::unique_ptr<TProcess>>().swap(processes);
        std::vector<TCounter>().swap(counterList);
        std::vector<TNode>().swap(nodes);
        reindex();
        if (outOfMemory_) std::fprintf(stderr, "Error: memory allocation error\n");
        return 0;
    }
    return result;
}
