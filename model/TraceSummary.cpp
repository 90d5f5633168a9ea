#include "TraceSummary.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "CommResolver.h"
#include "TFunc.h"
#include "TTrace.h"
#include "TimeMath.h"
#include "TraceBytes.h"
#include "TraceFraming.h"

namespace vsk {

unsigned availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned h = std::thread::hardware_concurrency();
    return h ? h : 1;
}

namespace {

constexpr uint32_t kNoRank = 0xFFFFFFFFu;

// Runs fn(i) for i in [0, count) on up to `threads` threads. False when a call ran out of memory.
template <class Fn>
bool parallelFor(size_t count, unsigned threads, Fn fn) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) {
            try {
                fn(i);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
        }
    };
    const size_t workers = std::min<size_t>(threads, count);
    std::vector<std::thread> pool;
    try {
        for (size_t k = 1; k < workers; ++k) pool.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer threads than asked for: the ones that started and this one share the work.
    }
    work();
    for (std::thread& t : pool) t.join();
    return !failed;
}

// Message fields of the most recent full record; short call records take them over.
struct MessageFields {
    uint32_t size = 0, comm = 0;
    int32_t tag = 0, peer = 0;
};

// Kinds whose flags or message figures depend on the message fields.
bool readsMessageFields(uint32_t kind) {
    switch (kind) {
    case K_SEND: case K_RECV: case K_ISEND: case K_IRECV: case K_BCAST: case K_REDUCE:
    case K_SCATTER: case K_SCATTERV: case K_GATHER: case K_GATHERV: return true;
    default: return false;
    }
}

TComm predefined(uint32_t id) {
    TComm c;
    c.id = id;
    c.freedAt = 0xFFFFFFFFu;
    return c;
}

// One process as its records are read: its communicators so far and its figures.
struct ProcessState {
    explicit ProcessState(const FigureRequest& request) : resolver(comms), figures(request) {
        comms.push_back(predefined(COMM_WORLD_ID));
        comms.push_back(predefined(COMM_SELF_ID));
        createdLocation.assign(2, 0);
        resolver.sync();
    }
    ProcessState(const ProcessState&) = delete;
    ProcessState& operator=(const ProcessState&) = delete;

    int32_t ownRankIn(uint32_t commIndex, uint32_t rank) {
        constexpr int64_t unknown = std::numeric_limits<int64_t>::min();
        if (ownRank.size() <= commIndex) ownRank.resize(comms.size(), unknown);
        int64_t& v = ownRank[commIndex];
        if (v == unknown) v = comms[commIndex].toCommRank(rank);
        return static_cast<int32_t>(v);
    }

    std::vector<TComm> comms;
    std::vector<uint32_t> createdLocation;  // location of each communicator's creating call
    CommResolver resolver;                  // over comms
    RankFigures figures;
    std::vector<int64_t> ownRank;           // the process's rank in each communicator, once looked up
    uint32_t position = 0;                  // of the next call
    bool refreed = false;                   // a free hit a communicator freed before
};

// The records after one process header, up to the next header or the end of a range.
struct Segment {
    uint32_t rank = 0, node = 0;
    uint64_t begin = 0, end = 0;  // bytes, header included
    std::unique_ptr<ProcessState> state;
    bool dependent = false;       // a call took over message fields from before its range
    bool hasFull = false;
    MessageFields lastFields;     // after the segment's last full record
};

struct RangeResult {
    std::vector<Segment> segments;
    std::vector<TCounter> counters;
    std::unordered_set<uint32_t> sections;
    FrameResult frame;
    bool corrupted = false;
};

// Frame sink: turns records into process figures. Reads a range into new segments, or replays
// the segments of one process into one state.
class RecordReader {
public:
    // A range; fieldsKnown: the message fields before the range are known (zero at the file start).
    RecordReader(const char* base, const FigureRequest& request, bool sections, RangeResult& out, bool fieldsKnown)
        : base_(base), request_(request), wantSections_(sections), out_(&out), known_(fieldsKnown) {}
    // A replay of one process's segment, starting with the message fields before it.
    RecordReader(const char* base, const FigureRequest& request, ProcessState& state, uint32_t rank,
                 MessageFields fields)
        : base_(base), request_(request), fields_(fields), state_(&state), rank_(rank) {}

    bool header(const char* p) {
        if (!out_) return true;  // a replay goes on with the same process
        const auto at = static_cast<uint64_t>(p - base_);
        close(at);
        Segment s;
        s.rank = load32(p + header::RANK);
        s.node = load32(p + header::NODE);
        s.begin = at;
        s.state = std::make_unique<ProcessState>(request_);
        out_->segments.push_back(std::move(s));
        segment_ = &out_->segments.back();
        state_ = segment_->state.get();
        rank_ = segment_->rank;
        return true;
    }

    bool call(const char* p, bool full, const char* members, uint32_t memberCount) {
        if (!state_) {
            out_->corrupted = true;
            return false;
        }
        ProcessState& s = *state_;
        const uint32_t position = s.position++;
        CallFields f;
        f.location = load32(p + call::LOCATION);
        f.kind = load32(p + call::KIND);
        f.start = load64(p + call::START);
        f.end = load64(p + call::END);
        if (full) {
            fields_.size = load32(p + call::SIZE);
            fields_.tag = loadI32(p + call::TAG);
            fields_.peer = loadI32(p + call::PEER);
            fields_.comm = load32(p + call::COMM);
            known_ = true;
            if (segment_) {
                segment_->hasFull = true;
                segment_->lastFields = fields_;
            }
            if (f.kind & KIND_COMM_BIT) communicatorCall(s, f, position, fields_, members, memberCount);
        } else if (!known_ && segment_ && readsMessageFields(f.kind)) {
            segment_->dependent = true;
        }
        f.size = fields_.size;
        f.peer = fields_.peer;
        f.comm = fields_.comm;
        // Only rooted collectives depend on the process's rank within the communicator.
        auto own = static_cast<int32_t>(rank_);
        if (isRooted(f.kind)) {
            const uint32_t i = s.resolver.find(f.comm, position);
            if (i != CommResolver::npos) own = s.ownRankIn(i, rank_);
        }
        f.flags = callFlags(f.kind, own, f.peer);
        const TComm* comm = nullptr;
        uint32_t commIndex = CommResolver::npos;
        if (request_.counts && countsAsMessage(f.flags)) {
            commIndex = s.resolver.find(f.comm, position);
            if (commIndex != CommResolver::npos) comm = &s.comms[commIndex];
        }
        s.figures.add(f, position, comm, commIndex);
        if (wantSections_ && f.kind == K_SECTION && f.location != lastSection_) {
            lastSection_ = f.location;
            out_->sections.insert(f.location);
        }
        return true;
    }

    bool counter(const char* p) {
        if (out_)
            out_->counters.push_back(
                TCounter{state_ ? rank_ : kNoRank, load32(p + counter::COUNT), load32(p + counter::LOCATION)});
        return true;
    }

    // Ends the open segment at this offset.
    void close(uint64_t at) {
        if (segment_) segment_->end = at;
    }

private:
    // Creates or frees a communicator before the call itself is classified, as the loader does.
    static void communicatorCall(ProcessState& s, const CallFields& f, uint32_t position, const MessageFields& m,
                                 const char* members, uint32_t memberCount) {
        const uint32_t id = m.comm;
        if (f.kind == K_COMM_FREE) {
            const uint32_t i = s.resolver.firstWithId(id);
            if (i == CommResolver::npos) return;
            TComm& c = s.comms[i];
            if (c.freedAt != 0 && c.freedAt != 0xFFFFFFFFu) s.refreed = true;
            c.freedAt = position;
            return;
        }
        TComm c;
        c.id = id;
        c.size = m.size;
        c.members.resize(memberCount);
        if (memberCount) std::memcpy(c.members.data(), members, size_t{memberCount} * MEMBER_BYTES);
        c.createdAt = position;
        c.freedAt = 0;
        s.comms.push_back(std::move(c));
        s.createdLocation.push_back(f.location);
        s.resolver.sync();
    }

    const char* base_;
    const FigureRequest& request_;
    bool wantSections_ = false;
    RangeResult* out_ = nullptr;
    bool known_ = true;
    MessageFields fields_;
    Segment* segment_ = nullptr;
    ProcessState* state_ = nullptr;
    uint32_t rank_ = 0;
    uint32_t lastSection_ = 0;
};

// First offset in [from, to), a multiple of 4, whose bytes read as a process header; `to` if none.
uint64_t findHeader(const char* data, uint64_t size, uint64_t from, uint64_t to) {
    from = (from + 3) & ~uint64_t{3};
    for (uint64_t at = from; at < to && at + SHORT_BYTES <= size; at += 4)
        if (load32(data + at) == REC_SHORT && load32(data + at + header::KIND) == K_HEADER) return at;
    return to;
}

// Frames one range, dropping the consumed pages of a mapped file as it goes.
FrameResult frameRange(const TraceBytes& bytes, uint64_t from, uint64_t limit, RecordReader& reader) {
    constexpr uint64_t kWindow = uint64_t{2} << 20;
    FrameResult r;
    uint64_t at = from;
    for (;;) {
        const uint64_t stop = std::min(limit, at + kWindow);
        r = frameRecords(bytes.data(), at, stop, bytes.size(), reader);
        bytes.release(at, r.next);
        if (r.end != FrameEnd::limit || r.next >= limit) break;
        at = r.next;
    }
    reader.close(r.next);
    return r;
}

void fillSummary(ProcessSummary& out, RankFigures& fig, const std::vector<TComm>& comms,
                 const std::vector<uint32_t>* createdLocation, const FigureRequest& request, uint32_t n,
                 const TProcess* p) {
    out.calls = fig.calls;
    out.first = fig.first;
    out.last = fig.last;
    if (request.times) {
        fig.finishTimes();
        out.times = fig.times;
    }
    out.functions = std::move(fig.functions);
    if (request.counts) {
        out.counts = fig.whole.finish(n, comms);
        if (request.countSection != 0) out.sectionCounts = fig.section.finish(n, comms);
    }
    for (size_t i = 0; i < comms.size(); ++i) {
        const TComm& c = comms[i];
        if (c.freedAt != 0) continue;
        uint32_t location = 0;
        if (p)
            location = c.createdAt < p->calls.size() ? p->calls[c.createdAt].location : 0;
        else if (i >= 2)
            location = (*createdLocation)[i];
        else
            location = fig.calls ? fig.first.location : 0;  // world or self freed at position 0
        out.openComms.push_back(OpenComm{c.id, location});
    }
}

}  // namespace

ProcessSummary summarizeProcess(const TProcess& p, const FigureRequest& request, uint32_t n) {
    ProcessSummary out;
    out.rank = p.rank;
    out.node = p.node;
    out.nodeIndex = p.nodeIndex;
    RankFigures fig(request);
    CommResolver resolver(p.comms);
    const auto count = static_cast<uint32_t>(p.calls.size());
    for (uint32_t pos = 0; pos < count; ++pos) {
        const TFunc& t = p.calls[pos];
        const CallFields f{t.location, t.kind, t.start, t.end, t.flags, t.peer, t.comm, t.size};
        const TComm* comm = nullptr;
        uint32_t commIndex = CommResolver::npos;
        if (request.counts && countsAsMessage(f.flags)) {
            commIndex = resolver.find(f.comm, pos);
            if (commIndex != CommResolver::npos) comm = &p.comms[commIndex];
        }
        fig.add(f, pos, comm, commIndex);
    }
    fillSummary(out, fig, p.comms, nullptr, request, n, &p);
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
    try {
        r = readStreaming(name, request);
        if (r < 0) r = readFromRecords(name, request);
    } catch (const std::bad_alloc&) {
        outOfMemory_ = true;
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
    processes.reserve(n);
    for (const auto& p : trace.processes) processes.push_back(summarizeProcess(*p, request.figures, n));
    counters = trace.counterList;
    if (request.sections) sections = trace.sectionsUsed();
    return r;
}

// -1: the figures need the record store.
int TraceSummary::readStreaming(const std::string& name, const SummaryRequest& request) {
    TraceBytes bytes;
    const TraceBytes::Status opened = bytes.open(name);
    if (opened == TraceBytes::Status::outOfMemory) throw std::bad_alloc();
    if (opened != TraceBytes::Status::ok) {
        std::fprintf(stderr, "Can't open file %s\n", name.c_str());
        return 0;
    }
    const char* data = bytes.data();
    const uint64_t size = bytes.size();
    const unsigned threads = request.threads ? request.threads : availableCores();
    const FigureRequest& fr = request.figures;

    // Ranges start at process headers: range k at the first header at or after k / pieces of the
    // file. Each range is framed on its own; the split holds when every range ends exactly where
    // the next begins.
    constexpr uint64_t kMinPiece = uint64_t{256} << 10;
    const size_t pieces = threads <= 1 ? 1 : static_cast<size_t>(std::clamp<uint64_t>(size / kMinPiece, 1, threads * 8));
    std::vector<uint64_t> found(pieces, 0);
    if (!parallelFor(pieces - 1, threads, [&](size_t i) {
            const size_t k = i + 1;
            found[k] = findHeader(data, size, size * k / pieces, size * (k + 1) / pieces);
        }))
        throw std::bad_alloc();
    std::vector<uint64_t> starts{0};
    for (size_t k = 1; k < pieces; ++k)
        if (found[k] < size * (k + 1) / pieces && found[k] > starts.back()) starts.push_back(found[k]);

    std::vector<RangeResult> ranges(starts.size());
    auto frameAll = [&] {
        return parallelFor(starts.size(), threads, [&](size_t k) {
            RecordReader reader(data, fr, request.sections, ranges[k], k == 0);
            const uint64_t limit = k + 1 < starts.size() ? starts[k + 1] : size;
            ranges[k].frame = frameRange(bytes, starts[k], limit, reader);
        });
    };
    if (!frameAll()) throw std::bad_alloc();
    // The ranges that the framing from the file's start confirms; the first error ends them.
    size_t used = ranges.size();
    for (size_t k = 0; k + 1 < ranges.size(); ++k) {
        const FrameResult& f = ranges[k].frame;
        if (f.end == FrameEnd::badCode || f.end == FrameEnd::stopped) {
            used = k + 1;
            break;
        }
        if (f.end != FrameEnd::limit || f.next != starts[k + 1]) {
            route_.splitFailed = true;
            break;
        }
    }
    if (route_.splitFailed) {
        starts.assign(1, 0);
        ranges = std::vector<RangeResult>(1);
        if (!frameAll()) throw std::bad_alloc();
        used = 1;
    }
    route_.ranges = static_cast<unsigned>(starts.size());
    const FrameResult& last = ranges[used - 1].frame;
    if (ranges[used - 1].corrupted) {
        std::fprintf(stderr, "Input file seems to be corrapted\n");
        return 0;
    }
    if (last.end == FrameEnd::badCode) {
        std::fprintf(stderr, "Hren' kakaya-to - %u(%x)\n", last.code, last.code);
        return 0;
    }

    // Processes in order of their first header; the segments of each in file order, with the
    // message fields in force before each segment.
    struct Proc {
        uint32_t rank, node, nodeIndex;
        std::vector<std::pair<Segment*, MessageFields>> segments;
        bool replay = false;
    };
    std::vector<Proc> procs;
    std::unordered_map<uint32_t, uint32_t> byRank, nodeIndex;
    MessageFields carry;
    for (size_t k = 0; k < used; ++k) {
        for (Segment& s : ranges[k].segments) {
            auto [it, fresh] = byRank.try_emplace(s.rank, static_cast<uint32_t>(procs.size()));
            if (fresh) {
                auto [n, added] = nodeIndex.try_emplace(s.node, static_cast<uint32_t>(nodeIndex.size()));
                procs.push_back(Proc{s.rank, s.node, n->second, {}, false});
            }
            Proc& p = procs[it->second];
            p.segments.emplace_back(&s, carry);
            if (!fresh || s.dependent) p.replay = true;
            if (s.hasFull) carry = s.lastFields;
        }
    }
    // Ranks whose parallel figures may differ from the file-order ones are read again.
    std::vector<size_t> replays;
    for (size_t i = 0; i < procs.size(); ++i)
        if (procs[i].replay) replays.push_back(i);
    route_.replayed = static_cast<unsigned>(replays.size());
    std::vector<std::unique_ptr<ProcessState>> replayed(procs.size());
    if (!parallelFor(replays.size(), threads, [&](size_t i) {
            Proc& p = procs[replays[i]];
            auto state = std::make_unique<ProcessState>(fr);
            for (auto& [segment, fields] : p.segments) {
                RecordReader reader(data, fr, *state, p.rank, fields);
                frameRecords(data, segment->begin, segment->end, size, reader);
            }
            replayed[replays[i]] = std::move(state);
        }))
        throw std::bad_alloc();
    for (size_t i = 0; i < procs.size(); ++i) {
        const bool refreed = replayed[i] ? replayed[i]->refreed : procs[i].segments.front().first->state->refreed;
        if (refreed) return -1;  // frees that reach back need the final communicator lists
    }

    const auto n = static_cast<uint32_t>(procs.size());
    processes.resize(n);
    if (!parallelFor(n, threads, [&](size_t i) {
            Proc& p = procs[i];
            ProcessState& s = replayed[i] ? *replayed[i] : *p.segments.front().first->state;
            ProcessSummary& out = processes[i];
            out.rank = p.rank;
            out.node = p.node;
            out.nodeIndex = p.nodeIndex;
            fillSummary(out, s.figures, s.comms, &s.createdLocation, fr, n, nullptr);
            // Done with the records' state: release it as early as possible.
            if (replayed[i])
                replayed[i].reset();
            else
                p.segments.front().first->state.reset();
        }))
        throw std::bad_alloc();

    for (size_t k = 0; k < used; ++k) counters.insert(counters.end(), ranges[k].counters.begin(), ranges[k].counters.end());
    std::stable_sort(counters.begin(), counters.end(), [](const TCounter& a, const TCounter& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.location < b.location;
    });
    if (request.sections) {
        std::unordered_set<uint32_t> all{0};
        for (size_t k = 0; k < used; ++k) all.insert(ranges[k].sections.begin(), ranges[k].sections.end());
        sections.assign(all.begin(), all.end());
        std::sort(sections.begin(), sections.end());
    }
    std::vector<RangeResult>().swap(ranges);

    if (last.end == FrameEnd::cut)
        std::fprintf(stderr, "Trace file is cut inside a record at byte %llu; the partial record is ignored\n",
                     static_cast<unsigned long long>(last.next));

    // The clock alignment's checks, in the loader's final order (by node, stable).
    std::stable_sort(processes.begin(), processes.end(),
                     [](const ProcessSummary& a, const ProcessSummary& b) { return a.nodeIndex < b.nodeIndex; });
    for (size_t i = 0; i < processes.size();) {
        const uint32_t node = processes[i].nodeIndex;
        int64_t initLocal = 0;
        for (; i < processes.size() && processes[i].nodeIndex == node; ++i) {
            const ProcessSummary& p = processes[i];
            if (p.calls == 0)
                std::fprintf(stderr, "Process with rank %d is declared but have no functions\n", static_cast<int>(p.rank));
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

}  // namespace vsk
