// Reading a trace file into processes, call records, communicators and counters.
//
// One framing pass on all cores. The file is cut into ranges that start at process headers; each
// range is framed on its own into its records in file order (in a mapping of its own), the
// details of its calls, its communicator events and its counters. The cut holds when every range
// ends exactly where the next begins, since the framing from the start of the file is the only
// true one; otherwise the file is framed as one range. Then, in file order, the processes are
// made and every piece of a range learns where it starts in its process. Last, the records move
// to their processes range by range, each thread for its own processes; a range's mapping is
// released as soon as all have taken their records from it, so that the records are held about
// once. Communicators are created and freed, and rooted collectives classified, in that same
// walk, in each process's own order: the result is the model a reader in file order builds.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "Parallel.h"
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

}  // namespace vsk

namespace {

using namespace vsk;

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint64_t kChunk = uint64_t{512} << 10;  // bytes read at once

// Message fields of the most recent full record; short call records take them over.
struct Fields {
    uint32_t size = 0, comm = 0;
    int32_t tag = 0, peer = 0;
};

// A growing array in a mapping of its own, released as a whole: what a range holds until its
// records have moved. `bound` must cover every push.
template <class T>
class MappedArray {
public:
    void reserve(size_t bound, bool hugePages) {
        if (bound == 0) return;
        arena_ = TCallArena::create(bound * sizeof(T), hugePages);
        if (!arena_) throw std::bad_alloc();
        data_ = static_cast<T*>(arena_->take(bound * sizeof(T)));
    }
    void push(const T& v) { data_[size_++] = v; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    size_t size() const { return size_; }
    void release() {
        arena_.reset();
        data_ = nullptr;
    }

private:
    std::shared_ptr<TCallArena> arena_;
    T* data_ = nullptr;
    size_t size_ = 0;
};

// A call's details as the range first met them, and the piece that met them.
struct RangeDetail {
    TCallDetail detail;
    uint32_t piece;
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
    uint32_t calls = 0;
    std::vector<std::pair<uint32_t, uint32_t>> far;  // (call within the piece, range detail) beyond DETAIL_FAR
    std::vector<CommEvent> events;
    std::vector<uint32_t> rooted;           // calls within the piece that are rooted collectives
    // Filled between the passes.
    uint32_t process = 0, startPosition = 0;
};

// The records after one process header, up to the next header or the end of the range.
struct Segment {
    uint32_t piece;
    size_t first, count;  // records in the range's buffer
};

// Distinct (piece, detail, fields known) of one range, by open addressing over indices into the
// range's details. The details with fields from before the range come first (they are met
// before the range's first full record), so the index tells which they are.
class DetailTable {
public:
    DetailTable(const MappedArray<RangeDetail>& details, const uint32_t& unknownCount)
        : details_(details), unknownCount_(unknownCount) {}

    // The index of the detail, or `fresh` for a new one that then takes it.
    uint32_t find(uint32_t piece, const TCallDetail& d, bool unknown, uint32_t fresh) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash(piece, d, unknown) & mask;; i = (i + 1) & mask) {
            uint32_t& s = slots_[i];
            if (s == kNone) {
                s = fresh;
                ++used_;
                return fresh;
            }
            const RangeDetail& e = details_[s];
            if (e.piece == piece && e.detail == d && (s < unknownCount_) == unknown) return s;
        }
    }
    void clear() { std::vector<uint32_t>().swap(slots_); }

private:
    static size_t hash(uint32_t piece, const TCallDetail& d, bool unknown) {
        uint64_t h = (uint64_t{piece} << 32 | d.location) * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t{d.size} << 32 | static_cast<uint32_t>(d.tag)) * 0xC2B2AE3D27D4EB4Full;
        h ^= (uint64_t{static_cast<uint32_t>(d.peer)} << 32 | d.comm) * 0x165667B19E3779F9ull;
        h ^= unknown ? 1u : 0u;
        return static_cast<size_t>(h ^ (h >> 29));
    }
    void grow() {
        std::vector<uint32_t> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 4096 : old.size() * 2, kNone);
        const size_t mask = slots_.size() - 1;
        for (uint32_t s : old) {
            if (s == kNone) continue;
            const RangeDetail& e = details_[s];
            size_t i = hash(e.piece, e.detail, s < unknownCount_) & mask;
            while (slots_[i] != kNone) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
    const MappedArray<RangeDetail>& details_;
    const uint32_t& unknownCount_;
    std::vector<uint32_t> slots_;
    size_t used_ = 0;
};

struct Range {
    uint64_t from = 0, to = 0;
    std::vector<Piece> pieces;  // in order of each process's first header in the range
    std::unordered_map<uint32_t, uint32_t> pieceOf;
    std::vector<Segment> segments;
    MappedArray<TFunc> records;
    MappedArray<RangeDetail> details;
    uint32_t unknownCount = 0;         // details whose message fields come from before the range
    MappedArray<uint32_t> detailIndex; // per detail: its index in its process, filled by the move
    MappedArray<uint32_t> byWorker;    // the details grouped by the worker that moves them
    std::vector<size_t> workerStart;   // where each worker's group starts in byWorker
    std::vector<TCounter> counters;
    bool hasFull = false;
    Fields lastFields;   // after the range's last full record
    Fields entryFields;  // before the range, filled between the passes
    FrameResult frame;
    bool corrupted = false;
    bool readFailed = false;
};

// Frames [from, to) of the input, read in pieces of about kChunk bytes; a record may cross
// pieces. The result is that of frameRecords over [from, to) with `to` as the end of the data.
template <class Sink>
FrameResult frameSpan(const TraceBytes& bytes, uint64_t from, uint64_t to, Sink& sink, bool& readFailed) {
    std::vector<char> scratch;
    uint64_t at = from;
    uint64_t want = kChunk;
    for (;;) {
        if (at >= to) return FrameResult{FrameEnd::fileEnd, at, 0};
        const uint64_t length = std::min(want, to - at);
        const char* p = bytes.view(at, static_cast<size_t>(length), scratch);
        if (!p) {
            readFailed = true;
            return FrameResult{FrameEnd::stopped, at, 0};
        }
        FrameResult r = frameRecords(p, 0, length, length, sink);
        r.next += at;
        if (r.end == FrameEnd::badCode || r.end == FrameEnd::stopped) return r;
        const bool consumed = r.next == at + length;
        if (at + length == to) {
            if (consumed) return FrameResult{FrameEnd::fileEnd, r.next, 0};
            // The data ends inside a record: fewer than 4 bytes end it quietly.
            return FrameResult{to - r.next < 4 ? FrameEnd::fileEnd : FrameEnd::cut, r.next, 0};
        }
        // Out of data inside a record: go on from it, with more room when it did not fit at all.
        want = !consumed && r.next == at ? length * 2 : kChunk;
        at = r.next;
    }
}

// The framing of one range.
class RangeReader {
public:
    explicit RangeReader(Range& out) : out_(out), table_(out.details, out.unknownCount) {}

    bool header(const char* p) {
        const uint32_t rank = load32(p + header::RANK);
        auto [it, fresh] = out_.pieceOf.try_emplace(rank, static_cast<uint32_t>(out_.pieces.size()));
        if (fresh) {
            Piece piece;
            piece.rank = rank;
            piece.node = load32(p + header::NODE);
            out_.pieces.push_back(std::move(piece));
        }
        current_ = it->second;
        out_.segments.push_back(Segment{current_, out_.records.size(), 0});
        return true;
    }

    bool call(const char* p, bool full, const char* members, uint32_t memberCount) {
        if (current_ == kNone) {
            out_.corrupted = true;
            return false;
        }
        Piece& piece = out_.pieces[current_];
        const uint32_t position = piece.calls++;
        TFunc f;
        f.kind = load32(p + call::KIND);
        f.start = load64(p + call::START);
        f.end = load64(p + call::END);
        if (full) {
            fields_ = Fields{load32(p + call::SIZE), load32(p + call::COMM), loadI32(p + call::TAG),
                             loadI32(p + call::PEER)};
            fieldsKnown_ = true;
            out_.hasFull = true;
            out_.lastFields = fields_;
            if (f.kind & KIND_COMM_BIT) {
                CommEvent e{position, fields_.comm, fields_.size, f.kind == K_COMM_FREE, {}};
                if (!e.free) {
                    e.members.resize(memberCount);
                    if (memberCount) std::memcpy(e.members.data(), members, size_t{memberCount} * MEMBER_BYTES);
                }
                piece.events.push_back(std::move(e));
            }
        }
        const TCallDetail detail{load32(p + call::LOCATION), fields_.size, fields_.tag, fields_.peer, fields_.comm};
        const auto fresh = static_cast<uint32_t>(out_.details.size());
        const uint32_t d = table_.find(current_, detail, !fieldsKnown_, fresh);
        if (d == fresh) {
            out_.details.push(RangeDetail{detail, current_});
            if (!fieldsKnown_) ++out_.unknownCount;
        }
        if (d >= DETAIL_FAR) {
            piece.far.emplace_back(position, d);
            f.detail = DETAIL_FAR;
        } else {
            f.detail = d;
        }
        // Rooted collectives depend on the process's rank within the communicator: they are
        // classified when the process's communicators stand as they did at this call.
        if (isRooted(f.kind)) piece.rooted.push_back(position);
        else f.flags = callFlags(f.kind, 0, 0) & 0xFF;
        out_.records.push(f);
        ++out_.segments.back().count;
        return true;
    }

    bool counter(const char* p) {
        const uint32_t rank = current_ == kNone ? kNone : out_.pieces[current_].rank;
        out_.counters.push_back(TCounter{rank, load32(p + counter::COUNT), load32(p + counter::LOCATION)});
        return true;
    }

    void finish() { table_.clear(); }

private:
    Range& out_;
    DetailTable table_;
    Fields fields_;
    bool fieldsKnown_ = false;  // false before the range's first full record (unless it starts the file)
    uint32_t current_ = kNone;

public:
    void startsFile() { fieldsKnown_ = true; }  // nothing is defined before the first full record: zeros
};

void frameRange(const TraceBytes& bytes, Range& range, bool first) {
    const uint64_t length = range.to - range.from;
    // Records fill their mapping from the start; details take a part of theirs, in small pages.
    range.records.reserve(static_cast<size_t>(length / SHORT_BYTES + 1), true);
    range.details.reserve(static_cast<size_t>(length / SHORT_BYTES + 1), false);
    RangeReader reader(range);
    if (first) reader.startsFile();
    range.frame = frameSpan(bytes, range.from, range.to, reader, range.readFailed);
    reader.finish();
}

// Range k starts at the first process header in the k-th of `count` equal parts of the file.
std::vector<uint64_t> splitAtHeaders(const TraceBytes& bytes, size_t count, unsigned threads, uint64_t step) {
    const uint64_t size = bytes.size();
    std::vector<uint64_t> found(count, 0);
    if (!parallelFor(count - 1, threads, [&](size_t i) {
            const size_t k = i + 1;
            const uint64_t from = (size * k / count + 3) & ~uint64_t{3}, to = size * (k + 1) / count;
            found[k] = to;
            std::vector<char> scratch;
            for (uint64_t at = from; at < to; at += step) {
                const uint64_t length = std::min(to - at, step) + SHORT_BYTES;
                const uint64_t have = std::min(length, size - at);
                const char* p = bytes.view(at, static_cast<size_t>(have), scratch);
                if (!p) return;
                for (uint64_t j = 0; j + SHORT_BYTES <= have && at + j < to; j += 4)
                    if (load32(p + j) == REC_SHORT && load32(p + j + header::KIND) == K_HEADER) {
                        found[k] = at + j;
                        return;
                    }
            }
        }))
        throw std::bad_alloc();
    std::vector<uint64_t> starts{0};
    for (size_t k = 1; k < count; ++k)
        if (found[k] < size * (k + 1) / count && found[k] > starts.back()) starts.push_back(found[k]);
    return starts;
}

// Frames the file in ranges from `starts`; false when the cut does not hold. Drops the ranges
// after one that ends the reading (an unknown code, a call before any header).
bool frameRanges(const TraceBytes& bytes, const std::vector<uint64_t>& starts, unsigned threads,
                 std::vector<Range>& ranges) {
    ranges.resize(starts.size());
    for (size_t k = 0; k < starts.size(); ++k) {
        ranges[k].from = starts[k];
        ranges[k].to = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
    }
    if (!parallelFor(ranges.size(), threads, [&](size_t k) { frameRange(bytes, ranges[k], k == 0); }))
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
struct ProcessWork {
    TProcess* p = nullptr;
    uint32_t calls = 0;            // total after loading
    std::vector<int64_t> ownRank;  // the process's rank in each of its communicators, once known
    std::vector<uint32_t> slots;   // the process's details by value, for sharing equal ones
    size_t used = 0;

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
    static size_t hash(const TCallDetail& d) {
        uint64_t h = (uint64_t{d.location} << 32 | d.comm) * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t{d.size} << 32 | static_cast<uint32_t>(d.tag)) * 0xC2B2AE3D27D4EB4Full;
        h ^= static_cast<uint32_t>(d.peer) * 0x165667B19E3779F9ull;
        return static_cast<size_t>(h ^ (h >> 29));
    }
    void grow() {
        slots.assign(slots.empty() ? 256 : slots.size() * 2, kNone);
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
            proc.freeComm(ev.id, at);
            return;
        }
        TComm c;
        c.id = ev.id;
        c.size = ev.size;
        c.members = std::move(ev.members);
        c.createdAt = at;
        c.freedAt = 0;
        proc.addComm(std::move(c));
    };
    for (uint32_t rel : piece.rooted) {
        for (; e < piece.events.size() && piece.events[e].position <= rel; ++e) apply(piece.events[e]);
        const uint32_t pos = piece.startPosition + rel;
        const TCallDetail& d = proc.detailOf(pos);
        auto own = static_cast<int32_t>(proc.rank);
        const int64_t at = proc.findCommIndex(d.comm, pos);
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

// Moves the records and details of every range into the processes.
void moveRecords(std::vector<Range>& ranges, std::vector<ProcessWork>& work, unsigned threads) {
    const auto n = static_cast<uint32_t>(work.size());
    const auto workers = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, n)));
    auto workerOf = [&](uint32_t process) { return static_cast<uint32_t>((uint64_t{process} * workers + workers - 1) / n); };
    // Each range's details grouped by the worker that moves them.
    if (!parallelFor(ranges.size(), threads, [&](size_t k) {
            Range& range = ranges[k];
            range.workerStart.assign(workers + 1, 0);
            range.detailIndex.reserve(range.details.size(), false);
            range.byWorker.reserve(range.details.size(), false);
            for (size_t i = 0; i < range.details.size(); ++i)
                ++range.workerStart[workerOf(range.pieces[range.details[i].piece].process) + 1];
            for (unsigned w = 0; w < workers; ++w) range.workerStart[w + 1] += range.workerStart[w];
            std::vector<size_t> fill(range.workerStart.begin(), range.workerStart.end() - 1);
            for (size_t i = 0; i < range.details.size(); ++i)
                range.byWorker[fill[workerOf(range.pieces[range.details[i].piece].process)]++] =
                    static_cast<uint32_t>(i);
        }))
        throw std::bad_alloc();
    std::vector<std::atomic<unsigned>> pending(ranges.size());
    for (auto& c : pending) c = workers;
    // How far each worker is; none runs more than kLead ranges ahead of the slowest, so that
    // the ranges still held stay few whatever the scheduling.
    constexpr size_t kLead = 2;
    std::vector<std::atomic<size_t>> progress(workers);
    for (auto& p : progress) p = 0;
    // Thread t serves the processes [n * t / workers, n * (t + 1) / workers) through all ranges in
    // order, so the threads go through the ranges side by side and each range is released soon.
    if (!parallelFor(workers, workers, [&](size_t t) {
            uint32_t lo = n, hi = 0;  // the processes p with workerOf(p) == t
            for (uint32_t p = 0; p < n; ++p)
                if (workerOf(p) == t) {
                    lo = std::min(lo, p);
                    hi = p + 1;
                }
            std::vector<size_t> farAt;
            for (size_t k = 0; k < ranges.size(); ++k) {
                for (;;) {
                    size_t slowest = k;
                    for (const auto& p : progress) slowest = std::min(slowest, p.load());
                    if (k <= slowest + kLead) break;
                    std::this_thread::yield();
                }
                Range& range = ranges[k];
                farAt.assign(range.pieces.size(), 0);
                for (size_t j = range.workerStart[t]; j < range.workerStart[t + 1]; ++j) {
                    const uint32_t i = range.byWorker[j];
                    const RangeDetail& e = range.details[i];
                    const uint32_t process = range.pieces[e.piece].process;
                    TCallDetail d = e.detail;
                    if (i < range.unknownCount) {
                        d.size = range.entryFields.size;
                        d.tag = range.entryFields.tag;
                        d.peer = range.entryFields.peer;
                        d.comm = range.entryFields.comm;
                    }
                    range.detailIndex[i] = work[process].intern(d);
                }
                for (const Segment& seg : range.segments) {
                    Piece& piece = range.pieces[seg.piece];
                    if (piece.process < lo || piece.process >= hi) continue;
                    TProcess& proc = *work[piece.process].p;
                    const TFunc* src = range.records.data() + seg.first;
                    for (size_t i = 0; i < seg.count; ++i) {
                        TFunc f = src[i];
                        uint32_t d = f.detail;
                        if (d == DETAIL_FAR) d = piece.far[farAt[seg.piece]++].second;
                        proc.addCall(f, range.detailIndex[d]);
                    }
                }
                for (Piece& piece : range.pieces) {
                    if (piece.process < lo || piece.process >= hi) continue;
                    replayPiece(work[piece.process], piece);
                }
                progress[t] = k + 1;
                if (pending[k].fetch_sub(1) == 1) {
                    range.records.release();
                    range.details.release();
                    range.detailIndex.release();
                    range.byWorker.release();
                }
            }
            for (uint32_t i = lo; i < hi; ++i) {
                std::vector<uint32_t>().swap(work[i].slots);
                work[i].p->details.shrink_to_fit();
            }
        }))
        throw std::bad_alloc();
}

}  // namespace

int TTrace::readTrace(const std::string& name, bool links) {
    outOfMemory_ = false;
    int result = 0;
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
        const uint64_t step = std::max<uint64_t>(settings.minRangeBytes, 64);
        const size_t count =
            threads <= 1 ? 1 : static_cast<size_t>(std::clamp<uint64_t>(size / step, 1, uint64_t{threads} * 4));

        std::vector<Range> ranges;
        if (count <= 1 || !frameRanges(bytes, splitAtHeaders(bytes, count, threads, step), threads, ranges)) {
            std::vector<Range>().swap(ranges);
            frameRanges(bytes, {0}, 1, ranges);
        }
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
            work.back().calls = static_cast<uint32_t>(up->calls.size());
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
        if (records * sizeof(TFunc) >= kArenaFrom)
            arena = TCallArena::create(static_cast<size_t>(records * sizeof(TFunc) + (work.size() - existing) * 64),
                                       false);
        for (size_t i = 0; i < work.size(); ++i) {
            TProcess& p = *work[i].p;
            if (i >= existing && arena) p.calls = TCallList(TCallAllocator<TFunc>(arena));
            p.calls.reserve(work[i].calls);
        }

        releaseFreeMemory();  // the framing's tables
        moveRecords(ranges, work, threads);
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
        result = build(links) == 1 ? 1 : 0;
    } catch (const std::bad_alloc&) {
        outOfMemory_ = true;
    }
    if (outOfMemory_) {
        std::vector<std::unique_ptr<TProcess>>().swap(processes);
        std::vector<TCounter>().swap(counterList);
        std::vector<TNode>().swap(nodes);
        reindex();
        std::fprintf(stderr, "Error: memory allocation error\n");
        return 0;
    }
    return result;
}
