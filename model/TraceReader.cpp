// Reading a trace file into processes, call records, communicators and counters.
//
// The file is read in large blocks and framed in place. A first pass counts the call records
// of every rank so that each process's call list is allocated once at its final size; the
// second pass builds the model.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_map>

#include "TTrace.h"

namespace {

constexpr uint32_t kCounter = 64;
constexpr uint32_t kSkip20 = 66;
constexpr uint32_t kSkip4 = 68;
constexpr uint32_t kShort = 129;
constexpr uint32_t kFull = 130;
constexpr uint32_t kHeaderKind = 32;
constexpr uint32_t kCommBit = 0x20;
constexpr uint32_t kCommFree = 36;
constexpr size_t kFullLength = 44;

inline uint32_t rd32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline int64_t rd64(const char* p) {
    int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline bool isCollective(uint32_t kind) {
    switch (kind) {
    case 5: case 6: case 11: case 12: case 13: case 14: return true;
    default: return false;
    }
}

// Maps the whole pages of a reserved, not yet written range in one call instead of one fault
// per page; where the system cannot, the pages fault in as they are written.
void prefault(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    if (page == 0 || page == static_cast<uintptr_t>(-1)) return;
    const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

// A window over the file, refilled in large reads.
class Input {
public:
    // A file of known size gets a buffer no larger than itself.
    Input(std::FILE* f, uint64_t sizeHint)
        : f_(f), size_(static_cast<size_t>(std::clamp<uint64_t>(sizeHint, kMinBlock, kBlock))),
          buf_(std::make_unique_for_overwrite<char[]>(size_)) {}

    const char* data() const { return buf_.get() + pos_; }
    size_t avail() const { return len_ - pos_; }
    uint64_t offset() const { return base_ + pos_; }
    void advance(size_t n) { pos_ += n; }

    // Makes at least n bytes (n <= block size) available unless the file ends first.
    size_t need(size_t n) {
        if (len_ - pos_ >= n) return len_ - pos_;
        if (pos_ > 0) {
            std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
            base_ += pos_;
            len_ -= pos_;
            pos_ = 0;
        }
        while (len_ < size_ && !eof_) {
            const size_t got = std::fread(buf_.get() + len_, 1, size_ - len_, f_);
            if (got == 0) eof_ = true;
            len_ += got;
        }
        return len_;
    }

    void restart() {
        pos_ = len_ = 0;
        base_ = 0;
        eof_ = false;
    }

private:
    static constexpr uint64_t kBlock = uint64_t{4} << 20;
    static constexpr uint64_t kMinBlock = 256;
    std::FILE* f_;
    size_t size_;
    std::unique_ptr<char[]> buf_;
    size_t pos_ = 0, len_ = 0;
    uint64_t base_ = 0;
    bool eof_ = false;
};

enum class End { file, cut, badCode, stopped };

struct FrameResult {
    End end = End::file;
    uint64_t at = 0;      // offset of the cut record
    uint32_t code = 0;    // the unknown type code
};

// Frames the records of the file and hands each complete one to the sink. A sink returns
// false to stop. Member lists are handed over in pieces before the record itself, and only
// collected by sinks that want them.
template <class Sink>
FrameResult frame(Input& in, Sink& sink, uint64_t fileSize, bool sizeKnown) {
    FrameResult r;
    for (;;) {
        size_t av = in.avail();
        if (av < kFullLength) av = in.need(kFullLength);
        if (av < 4) return r;
        const char* p = in.data();
        const uint32_t type = rd32(p);
        size_t length;
        switch (type) {
        case kCounter: length = 12; break;
        case kSkip20: length = 20; break;
        case kSkip4: length = 4; break;
        case kShort: length = 28; break;
        case kFull: length = kFullLength; break;
        default:
            r.end = End::badCode;
            r.code = type;
            return r;
        }
        if (av < length) {
            r.end = End::cut;
            r.at = in.offset();
            return r;
        }
        bool go = true;
        if (type == kShort) {
            go = rd32(p + 8) == kHeaderKind ? sink.header(p) : sink.shortCall(p);
            in.advance(28);
        } else if (type == kFull) {
            const uint32_t kind = rd32(p + 8);
            if ((kind & kCommBit) == 0) {
                go = sink.fullCall(p);
                in.advance(kFullLength);
            } else {
                // Keep the fixed part: the member list may span several refills.
                const uint64_t start = in.offset();
                char rec[kFullLength];
                std::memcpy(rec, p, kFullLength);
                in.advance(kFullLength);
                uint64_t left = rd32(rec + 28);
                const uint64_t room = sizeKnown && fileSize > in.offset() ? fileSize - in.offset() : 0;
                if (sizeKnown && left * 4 > room) {
                    r.end = End::cut;
                    r.at = start;
                    return r;
                }
                sink.beginMembers(sizeKnown ? left : 0);
                while (left > 0) {
                    size_t have = in.avail();
                    if (have < 4) have = in.need(4);
                    if (have < 4) {
                        r.end = End::cut;
                        r.at = start;
                        return r;
                    }
                    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, have / 4));
                    sink.members(in.data(), take);
                    in.advance(take * 4);
                    left -= take;
                }
                go = sink.fullCall(rec);
            }
        } else {
            if (type == kCounter) go = sink.counter(p);
            in.advance(length);
        }
        if (!go) {
            r.end = End::stopped;
            return r;
        }
    }
}

// First pass: call records per rank and the number of counters, to size the lists.
struct Counting {
    std::unordered_map<uint32_t, uint64_t> calls;
    uint64_t* current = nullptr;
    uint64_t counters = 0;

    bool header(const char* p) {
        current = &calls[rd32(p + 4)];
        return true;
    }
    bool shortCall(const char*) {
        if (current) ++*current;
        return true;
    }
    bool fullCall(const char*) { return shortCall(nullptr); }
    bool counter(const char*) {
        ++counters;
        return true;
    }
    void beginMembers(uint64_t) {}
    void members(const char*, size_t) {}
};

// Second pass: builds the model.
struct Loading {
    TTrace& trace;
    const Counting* sizes = nullptr;
    std::shared_ptr<TCallArena> arena;  // holds all call lists of a large trace

    struct Proc {
        TProcess* p = nullptr;
        // Own communicator rank per entry of p->comms, computed once per communicator.
        std::vector<int64_t> ownRank;
        // Slots of p->calls whose pages are mapped ahead of the writes.
        const TFunc* mappedData = nullptr;
        size_t mapped = 0;
    };
    static constexpr int64_t kUnknown = std::numeric_limits<int64_t>::min();

    std::deque<Proc> procs;
    std::unordered_map<uint32_t, Proc*> byRank;
    std::unordered_map<uint32_t, uint32_t> nodeIndex;  // node address -> index
    uint32_t nextNodeIndex = 0;
    Proc* current = nullptr;  // null until the first header
    uint32_t rank = 0;

    // Message fields of the most recent full record; short call records take them over.
    uint32_t lastSize = 0, lastComm = 0;
    int32_t lastTag = 0, lastPeer = 0;
    std::vector<uint32_t> memberList;
    bool corrupted = false;

    explicit Loading(TTrace& t) : trace(t) {
        // A trace that already holds processes goes on with them.
        for (auto& up : trace.processes) {
            procs.push_back(Proc{up.get(), {}});
            byRank.emplace(up->rank, &procs.back());
            nodeIndex.emplace(up->node, up->nodeIndex);
        }
        nextNodeIndex = trace.nodeCount();
    }

    bool header(const char* p) {
        rank = rd32(p + 4);
        const uint32_t node = rd32(p + 20);
        auto it = byRank.find(rank);
        if (it != byRank.end()) {
            current = it->second;
            return true;
        }
        uint32_t index;
        auto n = nodeIndex.find(node);
        if (n != nodeIndex.end()) {
            index = n->second;
        } else {
            index = nextNodeIndex++;
            nodeIndex.emplace(node, index);
        }
        auto proc = std::make_unique<TProcess>(node, index, rank);
        if (sizes) {
            auto c = sizes->calls.find(rank);
            if (c != sizes->calls.end()) {
                if (arena) proc->calls = TCallList(TCallAllocator<TFunc>(arena));
                proc->calls.reserve(static_cast<size_t>(c->second));
            }
        }
        procs.push_back(Proc{proc.get(), {}});
        trace.processes.push_back(std::move(proc));
        current = &procs.back();
        byRank.emplace(rank, current);
        return true;
    }

    // Maps the next stretch of a reserved call list before it is written: one call per stretch
    // instead of a fault per page.
    static void mapAhead(Proc& pr) {
        constexpr size_t kStretch = 16384;  // about 900 KB
        auto& calls = pr.p->calls;
        pr.mappedData = calls.data();
        const size_t from = calls.size();
        pr.mapped = std::min(calls.capacity(), from + kStretch);
        if (pr.mapped > from) prefault(calls.data() + from, (pr.mapped - from) * sizeof(TFunc));
    }

    int32_t ownRankIn(Proc& pr, size_t commIndex) {
        if (pr.ownRank.size() <= commIndex) pr.ownRank.resize(pr.p->comms.size(), kUnknown);
        int64_t& v = pr.ownRank[commIndex];
        if (v == kUnknown) v = pr.p->comms[commIndex].toCommRank(rank);
        return static_cast<int32_t>(v);
    }

    bool call(const char* p, bool full) {
        if (!current) {
            std::fprintf(stderr, "Input file seems to be corrapted\n");
            corrupted = true;
            return false;
        }
        TProcess& proc = *current->p;
        const auto position = static_cast<uint32_t>(proc.calls.size());
        if (position >= current->mapped || proc.calls.data() != current->mappedData) mapAhead(*current);
        TFunc f;
        f.location = rd32(p + 4);
        f.kind = rd32(p + 8);
        f.start = rd64(p + 12);
        f.end = rd64(p + 20);
        if (full) {
            lastSize = rd32(p + 28);
            lastTag = static_cast<int32_t>(rd32(p + 32));
            lastPeer = static_cast<int32_t>(rd32(p + 36));
            lastComm = rd32(p + 40);
            if (f.kind & kCommBit) {
                if (f.kind == kCommFree) {
                    proc.freeComm(lastComm, position);
                } else {
                    TComm c;
                    c.id = lastComm;
                    c.size = lastSize;
                    c.members = std::move(memberList);
                    c.createdAt = position;
                    c.freedAt = 0;
                    proc.addComm(std::move(c));
                }
                memberList.clear();
            }
        }
        f.size = lastSize;
        f.tag = lastTag;
        f.peer = lastPeer;
        f.comm = lastComm;
        // Only collectives depend on the process's rank within the communicator.
        int32_t own = static_cast<int32_t>(rank);
        if (isCollective(f.kind)) {
            const int64_t at = proc.findCommIndex(f.comm, position);
            if (at >= 0) own = ownRankIn(*current, static_cast<size_t>(at));
        }
        f.classify(f.kind, own, f.peer);
        proc.calls.push_back(f);
        return true;
    }

    bool shortCall(const char* p) { return call(p, false); }
    bool fullCall(const char* p) { return call(p, true); }

    bool counter(const char* p) {
        trace.counterList.push_back(TCounter{current ? rank : 0xFFFFFFFFu, rd32(p + 4), rd32(p + 8)});
        return true;
    }

    void beginMembers(uint64_t count) {
        memberList.clear();
        memberList.reserve(static_cast<size_t>(count));
    }
    void members(const char* p, size_t n) {
        const size_t at = memberList.size();
        memberList.resize(at + n);
        std::memcpy(memberList.data() + at, p, n * 4);
    }
};

}  // namespace

int TTrace::readTrace(const std::string& name, bool links) {
    std::FILE* f = std::fopen(name.c_str(), "rb");
    struct stat st {};
    if (f && (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode))) {
        std::fclose(f);
        f = nullptr;
    }
    if (!f) {
        std::fprintf(stderr, "Can't open file %s\n", name.c_str());
        return 0;
    }
    const bool sizeKnown = S_ISREG(st.st_mode) && st.st_size >= 0;
    const auto fileSize = static_cast<uint64_t>(st.st_size);

    Input in(f, sizeKnown ? fileSize : UINT64_MAX);
    Counting counting;
    Loading loading(*this);
    if (sizeKnown) {
        frame(in, counting, fileSize, sizeKnown);
        std::clearerr(f);
        if (std::fseek(f, 0, SEEK_SET) != 0) {
            std::fclose(f);
            std::fprintf(stderr, "Can't open file %s\n", name.c_str());
            return 0;
        }
        in.restart();
        loading.sizes = &counting;
        // Small traces stay on the heap; large ones get one mapping for all their records.
        uint64_t records = 0;
        for (const auto& [rank, n] : counting.calls) records += n;
        constexpr uint64_t kArenaFrom = uint64_t{8} << 20;
        const uint64_t bytes = records * sizeof(TFunc) + counting.calls.size() * 64;
        if (records * sizeof(TFunc) >= kArenaFrom && bytes <= fileSize * 2 + (uint64_t{1} << 20))
            loading.arena = TCallArena::create(static_cast<size_t>(bytes));
        counterList.reserve(counterList.size() + static_cast<size_t>(counting.counters));
    }
    const FrameResult r = frame(in, loading, fileSize, sizeKnown);
    std::fclose(f);
    reindex();

    if (r.end == End::badCode) {
        std::fprintf(stderr, "Hren' kakaya-to - %u(%x)\n", r.code, r.code);
        return 0;
    }
    if (r.end == End::stopped) return 0;
    if (r.end == End::cut)
        std::fprintf(stderr, "Trace file is cut inside a record at byte %llu; the partial record is ignored\n",
                     static_cast<unsigned long long>(r.at));

    std::stable_sort(counterList.begin(), counterList.end(), [](const TCounter& a, const TCounter& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.location < b.location;
    });
    if (links) createLinks();
    return build(links) == 1 ? 1 : 0;
}
