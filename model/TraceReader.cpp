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

// Records of one range in file order, in a mapping that is released as a whole.
class RecordBuffer {
public:
    void reserve(size_t records) {
        if (records == 0) return;
        arena_ = TCallArena::create(records * sizeof(TFunc));
        if (!arena_) throw std::bad_alloc();
        data_ = static_cast<TFunc*>(arena_->take(records * sizeof(TFunc)));
        capacity_ = records;
    }
    void push(const TFunc& f) { data_[size_++] = f; }  // never beyond the reserve: a call takes 28 bytes or more
    const TFunc* data() const { return data_; }
    size_t size() const { return size_; }
    void release() {
        arena_.reset();
        data_ = nullptr;
    }

private:
    std::shared_ptr<TCallArena> arena_;
    TFunc* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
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
    std::vector<TCallDetail> details;       // indexed by the records' detail within the range
    std::vector<uint32_t> unknownDetails;   // entries whose message fields come from before the range
    std::vector<std::pair<uint32_t, uint32_t>> far;  // (call within the piece, detail) beyond DETAIL_FAR
    std::vector<CommEvent> events;
    std::vector<uint32_t> rooted;           // calls within the piece that are rooted collectives
    // Filled between the passes.
    uint32_t process = 0, startPosition = 0, detailBase = 0;
};

// The records after one process header, up to the next header or the end of the range.
struct Segment {
    uint32_t piece;
    size_t first, count;  // records in the range's buffer
};

// Distinct (piece, detail, fields known) of one range, by open addressing.
class DetailTable {
public:
    struct Key {
        uint32_t piece;
        TCallDetail detail;
        uint32_t unknown;
        bool operator==(const Key&) const = default;
    };

    // The index the key has, or `fresh` for a new one that then takes it.
    uint32_t find(const Key& k, uint32_t fresh) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash(k) & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.value == kNone) {
                s.key = k;
                s.value = fresh;
                ++used_;
                return fresh;
            }
            if (s.key == k) return s.value;
        }
    }
    void clear() { std::vector<Slot>().swap(slots_); }

private:
    struct Slot {
        Key key{};
        uint32_t value = kNone;
    };
    static size_t hash(const Key& k) {
        uint64_t h = (uint64_t{k.piece} << 32 | k.detail.location) * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t{k.detail.size} << 32 | static_cast<uint32_t>(k.detail.tag)) * 0xC2B2AE3D27D4EB4Full;
        h ^= (uint64_t{static_cast<uint32_t>(k.detail.peer)} << 32 | k.detail.comm) * 0x165667B19E3779F9ull;
        h ^= k.unknown;
        return static_cast<size_t>(h ^ (h >> 29));
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 256 : old.size() * 2, Slot{});
        const size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.value == kNone) continue;
            size_t i = hash(s.key) & mask;
            while (slots_[i].value != kNone) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

struct Range {
    uint64_t from = 0, to = 0;
    std::vector<Piece> pieces;  // in order of each process's first header in the range
    std::unordered_map<uint32_t, uint32_t> pieceOf;
    std::vector<Segment> segments;
    RecordBuffer records;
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
    explicit RangeReader(Range& out) : out_(out) {}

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
        const DetailTable::Key key{current_,
                                   TCallDetail{load32(p + call::LOCATION), fields_.size, fields_.tag, fields_.peer,
                                               fields_.comm},
                                   fieldsKnown_ ? 0u : 1u};
        const auto fresh = static_cast<uint32_t>(piece.details.size());
        const uint32_t d = table_.find(key, fresh);
        if (d == fresh) {
            piece.details.push_back(key.detail);
            if (!fieldsKnown_) piece.unknownDetails.push_back(d);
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
    range.records.reserve(static_cast<size_t>(length / SHORT_BYTES + 1));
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
    uint32_t calls = 0, details = 0;  // totals after loading
    std::vector<int64_t> ownRank;     // the process's rank in each of its communicators, once known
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
    std::vector<std::atomic<unsigned>> pending(ranges.size());
    for (auto& c : pending) c = workers;
    // Thread t serves the processes [n * t / workers, n * (t + 1) / workers) through all ranges in
    // order, so the threads go through the ranges side by side and each range is released soon.
    if (!parallelFor(workers, workers, [&](size_t t) {
            const uint32_t lo = static_cast<uint32_t>(uint64_t{n} * t / workers);
            const uint32_t hi = static_cast<uint32_t>(uint64_t{n} * (t + 1) / workers);
            std::vector<size_t> farAt;
            for (size_t k = 0; k < ranges.size(); ++k) {
                Range& range = ranges[k];
                farAt.assign(range.pieces.size(), 0);
                for (const Segment& seg : range.segments) {
                    Piece& piece = range.pieces[seg.piece];
                    if (piece.process < lo || piece.process >= hi) continue;
                    TProcess& proc = *work[piece.process].p;
                    const TFunc* src = range.records.data() + seg.first;
                    for (size_t i = 0; i < seg.count; ++i) {
                        TFunc f = src[i];
                        uint32_t d = f.detail;
                        if (d == DETAIL_FAR) d = piece.far[farAt[seg.piece]++].second;
                        proc.addCall(f, piece.detailBase + d);
                    }
                }
                for (Piece& piece : range.pieces) {
                    if (piece.process < lo || piece.process >= hi) continue;
                    for (uint32_t d : piece.unknownDetails) {
                        TCallDetail& x = piece.details[d];
                        x.size = range.entryFields.size;
                        x.tag = range.entryFields.tag;
                        x.peer = range.entryFields.peer;
                        x.comm = range.entryFields.comm;
                    }
                    ProcessWork& w = work[piece.process];
                    w.p->details.insert(w.p->details.end(), piece.details.begin(), piece.details.end());
                    std::vector<TCallDetail>().swap(piece.details);
                    replayPiece(w, piece);
                }
                if (pending[k].fetch_sub(1) == 1) range.records.release();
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
            work.push_back(ProcessWork{up.get(), static_cast<uint32_t>(up->calls.size()),
                                       static_cast<uint32_t>(up->details.size()), {}});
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
                    work.push_back(ProcessWork{processes.back().get(), 0, 0, {}});
                }
                piece.process = it->second;
                ProcessWork& w = work[piece.process];
                piece.startPosition = w.calls;
                piece.detailBase = w.details;
                w.calls += piece.calls;
                w.details += static_cast<uint32_t>(piece.details.size());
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
            p.details.reserve(work[i].details);
        }

        moveRecords(ranges, work, threads);
        size_t counterCount = counterList.size();
        for (const Range& r : ranges) counterCount += r.counters.size();
        counterList.reserve(counterCount);
        for (const Range& r : ranges) counterList.insert(counterList.end(), r.counters.begin(), r.counters.end());
        const FrameResult last = ranges.back().frame;
        const bool corrupted = ranges.back().corrupted;
        std::vector<Range>().swap(ranges);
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
