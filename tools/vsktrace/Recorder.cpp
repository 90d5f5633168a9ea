/*
 * Buffers the trace records of one rank and writes them to part files, one per recording thread,
 * each beginning with a process header. A thread gets its Stream on its first record through
 * attach; from then on a record is built in place at reserve's pointer and becomes part of the
 * buffer with commit. Calls are either written whole (writeShort, writeFull) or opened with a
 * begin method and closed with finish or discard, and patch can complete a full record later, in
 * memory or in the file. File and section names are numbered under namesLock_ and go straight to a
 * names file. Since emergencyFlush may interrupt a thread at any instruction, the order of the
 * stores to len, flushed and pending matters throughout.
 */
#include "Recorder.h"

#include "Merge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace vsktrace {

using namespace vsk;

namespace {
// Room always kept free for the record that the crash path may add.
constexpr size_t SLACK = 64;
// A record's position is one 64-bit value: the stream's index above bit 48, its offset in that
// stream's file below. Offset 100 in stream 2 is 2 << 48 | 100, and positions in stream 0 are
// plain file offsets. patch takes the two apart again.
constexpr int STREAM_SHIFT = 48;
constexpr uint64_t OFFSET_MASK = (uint64_t(1) << STREAM_SHIFT) - 1;

// Plain thread-locals (no constructor, no destructor), reached without a call into the loader.
VSK_TLS Stream* tlsStream = nullptr;
// Location announced by setNextLocation for this thread's next call; takeLocation uses it up. A
// null file means none was announced.
VSK_TLS const char* tlsNextFile = nullptr;
VSK_TLS int tlsNextLine = 0;
// One-entry cache of fileNumber: the last file pointer this thread asked for and its number, so
// repeated calls from one source file need neither lock nor map.
VSK_TLS const char* tlsLastFile = nullptr;
VSK_TLS uint16_t tlsLastFileNo = 0;

// The stream of a thread that cannot have one (too many threads): records nothing.
Stream noStream;
}  // namespace

// Gives the stream of an ending thread to the next thread that starts recording.
struct StreamHold {
    Recorder* owner = nullptr;
    Stream* s = nullptr;
    StreamHold() = default;
    StreamHold(const StreamHold&) = delete;
    StreamHold& operator=(const StreamHold&) = delete;
    // Runs when the thread ends. tlsStream is cleared before the stream is handed back, because
    // another thread may take the stream at once and two threads must not write to one buffer.
    ~StreamHold() {
        tlsStream = nullptr;
        if (owner && s) owner->releaseStream(s);
    }
};
namespace {
// Set in attach, so a thread that never gets a stream has nothing to give back.
thread_local StreamHold hold;
}

// For base "run" and rank 3 this is "run.vsk.3", and the names file below is "run.vsk.3.fdb".
std::string partPath(const std::string& base, uint32_t rank) { return base + ".vsk." + std::to_string(rank); }
std::string partNamesPath(const std::string& base, uint32_t rank) { return partPath(base, rank) + ".fdb"; }

namespace {

// Nanoseconds since the epoch as a double. Between 2^60 and 2^61 ns (2006 to 2043) neighbouring
// doubles lie 256 ns apart, which is finer than the microseconds that nowUs returns.
double realNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// The system clock read through the time-stamp counter: the time of a count is that of the last
// anchor (a pair of counter and system clock read together) plus the counts since, at the rate
// measured between the last two anchors. Anchors are renewed ever less often up to once a second,
// so the rate gets exact and the clock follows the system clock's own corrections (a step of the
// system clock bends one interval's rate only). The anchors stand in a small ring that the
// renewing thread fills ahead of the readers.
struct CounterClock {
    // The time of a count c is ns + (c - count) * nsPerCount; from renewAt on, a reader tries to
    // set a new anchor.
    struct Anchor {
        uint64_t count;
        double ns;
        double nsPerCount;
        uint64_t renewAt;
    };
    // Only the slot after current is written, and current moves to it afterwards. A reader still
    // using an older anchor thus has seven further renewals before its slot is overwritten.
    Anchor ring[8] = {};
    std::atomic<unsigned> current{0};
    std::atomic<bool> ready{false};
    // A lock that nobody waits for: a thread that finds it taken goes on with the anchor there is.
    std::atomic<bool> renewing{false};
    uint64_t lastCount = 0;  // the last anchor's readings (at first: those at start)
    double lastNs = 0;
    // Successive values are 10, 20, 40, 80, 160, 320 and 640 ms, then 1 s, where min cuts off 1280
    // ms.
    double intervalNs = 1e7;  // 10 ms, doubled at each renewal up to 1 s
    // While false, ready never becomes true and nowUs keeps to the system clock.
    bool usable = false;

    static uint64_t count() {
#if defined(__x86_64__)
        return __builtin_ia32_rdtsc();
#else
        // Never used for a time, since usable stays false on other processors.
        return 0;
#endif
    }
    void start() {
#if defined(__x86_64__)
        // Only a counter that runs at one rate on every core and in every power state will do.
        std::string flags;
        // If the file cannot be opened, flags stays empty and the system clock is used. The first
        // flags line found is taken for all cores.
        if (std::FILE* f = std::fopen("/proc/cpuinfo", "r")) {
            char line[4096];
            while (std::fgets(line, sizeof line, f))
                if (std::strncmp(line, "flags", 5) == 0) {
                    flags = line;
                    break;
                }
            std::fclose(f);
        }
        // The leading blank makes the match begin at the start of a flag's name.
        usable = flags.find(" constant_tsc") != std::string::npos && flags.find(" nonstop_tsc") != std::string::npos;
#endif
        if (!usable) return;
        // Not an anchor yet, because one reading gives no rate; the first renewal measures from
        // here.
        lastCount = count();
        lastNs = realNs();
    }
    // Sets a new anchor from a fresh reading of both clocks (one thread at a time).
    void renew() {
        // Acquire here and release at the end hand lastCount, lastNs and intervalNs from one
        // renewing thread to the next.
        if (renewing.exchange(true, std::memory_order_acquire)) return;
        const uint64_t c = count();
        const double ns = realNs();
        // A system clock set back keeps the rate it had.
        const double rate = c > lastCount && ns > lastNs ? (ns - lastNs) / double(c - lastCount)
                            : ready.load(std::memory_order_relaxed)
                                ? ring[current.load(std::memory_order_relaxed)].nsPerCount
                                : 0;
        lastCount = c;  // the next rate is measured from here
        lastNs = ns;
        // Without a rate (the clock was set back before the first anchor) no anchor is set, and
        // the measurement starts afresh from the readings just stored.
        if (rate > 0) {
            const unsigned next = (current.load(std::memory_order_relaxed) + 1) % 8;
            // With a counter at 3 GHz, 10 ms are 30,000,000 counts: the rate is 1e7 / 3e7 = 0.333
            // ns per count, and an interval of 10 ms puts renewAt 30,000,000 counts after c.
            ring[next] = Anchor{c, ns, rate, c + uint64_t(intervalNs / rate)};
            intervalNs = std::min(intervalNs * 2, 1e9);
            // The slot must be complete before its number is published; the release pairs with the
            // acquire loads of current in nowUs. ready follows last, so that a reader who sees it
            // set finds a valid anchor.
            current.store(next, std::memory_order_release);
            ready.store(true, std::memory_order_release);
        }
        renewing.store(false, std::memory_order_release);
    }
    int64_t nowUs() {
        if (!ready.load(std::memory_order_acquire)) {
            // Until the first rate is known: the system clock, and the first anchor after 10 ms.
            const int64_t t = Recorder::rawNow();
            // lastNs still holds the reading from start here, so this waits for the first 10 ms to
            // pass.
            if (usable && double(t) * 1000 - lastNs >= intervalNs) renew();
            return t;
        }
        const uint64_t c = count();
        const Anchor* a = &ring[current.load(std::memory_order_acquire)];
        if (c >= a->renewAt) {
            // May return without a new anchor when another thread is renewing; the old one then
            // serves a little beyond renewAt.
            renew();
            a = &ring[current.load(std::memory_order_acquire)];
        }
        // The difference is taken as signed because another thread may have set an anchor after
        // this thread read c. A count 100 before the anchor then gives -100 and a time just before
        // it, not a huge unsigned number.
        return int64_t((a->ns + double(int64_t(c - a->count)) * a->nsPerCount) / 1000);
    }
};
CounterClock counterClock;
std::once_flag counterClockStarted;

}  // namespace

int64_t Recorder::fastNow() { return counterClock.nowUs(); }

bool Recorder::open(const std::string& base, uint32_t rank, uint32_t node, int64_t clockOffset, size_t bufferBytes) {
    base_ = base;
    rank_ = rank;
    node_ = node;
    clockOffset_ = clockOffset;
    bufferBytes_ = std::clamp(bufferBytes, MIN_BUFFER, MAX_BUFFER);
    std::call_once(counterClockStarted, [] { counterClock.start(); });
    // Must come before attach, which gives out no stream while open_ is false; it is taken back
    // when the part file cannot be opened.
    open_.store(true);
    // The first stream created has index 0, so the thread that calls open writes the rank's main
    // part and later threads write the ".t<k>" parts.
    Stream* s = attach();
    if (!s || s->fd < 0) {
        open_.store(false);
        return false;
    }
    const std::string names = partNamesPath(base, rank);
    // A failure here does not stop tracing: records are still written, and appendName drops the
    // names while namesFd_ is negative.
    namesFd_ = ::open(names.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return true;
}

bool Recorder::openStream(Stream& s, uint32_t index) {
    s.index = index;
    const std::string path = index == 0 ? partPath(base_, rank_) : threadPartPath(base_, rank_, index);
    // O_APPEND must not be added: on Linux pwrite on such a descriptor appends whatever its
    // offset, and patch relies on writing into the middle of the file.
    s.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (s.fd < 0) {
        if (index == 0)
            std::fprintf(stderr, "vsktrace: cannot write %s: %s; rank %u is not traced\n", path.c_str(),
                         std::strerror(errno), rank_);
        else
            std::fprintf(stderr, "vsktrace: cannot write %s: %s; the calls of a thread of rank %u are not traced\n",
                         path.c_str(), std::strerror(errno), rank_);
        return false;
    }
    s.cap = bufferBytes_;
    try {
        // The buffer is left uninitialised, as only bytes below len are ever written out.
        s.buf = std::make_unique_for_overwrite<char[]>(s.cap);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "vsktrace: rank %u: no memory for a buffer of %zu KiB; using %zu KiB\n", rank_,
                     s.cap >> 10, DEFAULT_BUFFER >> 10);
        s.cap = std::min(s.cap, DEFAULT_BUFFER);
        s.buf = std::make_unique_for_overwrite<char[]>(s.cap);
    }
    s.data = s.buf.get();
    // Every part begins with this header, so offset 0 of a file is never a call record. The bytes
    // without a field are zeroed by the memset.
    char* p = reserve(s, SHORT_BYTES);
    std::memset(p, 0, SHORT_BYTES);
    store32(p, REC_SHORT);
    store32(p + header::RANK, rank_);
    store32(p + header::KIND, K_HEADER);
    store32(p + header::NODE, node_);
    commit(s, SHORT_BYTES);
    s.flushDue = now() + FLUSH_INTERVAL_US;
    return true;
}

// Null while recording is closed and this thread has no stream. A stream can also be there with a
// negative fd (not opened, failed or closed), so callers test both before touching the buffer.
Stream* Recorder::stream() {
    Stream* s = tlsStream;
    return s ? s : attach();
}

Stream* Recorder::attach() {
    if (!open_.load(std::memory_order_relaxed)) return nullptr;
    std::lock_guard<std::mutex> g(streamsLock_);
    Stream* s = nullptr;
    // A stream left by an ended thread is used first, its file simply continuing. Threads that
    // come and go one after another thus share one part instead of using up the MAX_STREAMS
    // numbers.
    if (!idle_.empty()) {
        s = idle_.back();
        idle_.pop_back();
    } else {
        const uint32_t index = nStreams_.load(std::memory_order_relaxed);
        if (index >= MAX_STREAMS) {
            // hold is not set here, so noStream never gets onto the idle list. Keeping it in
            // tlsStream spares this thread the lock on later calls.
            tlsStream = &noStream;
            return tlsStream;
        }
        owned_.push_back(std::make_unique<Stream>());
        s = owned_.back().get();
        // The result is not needed: a stream whose file could not be opened keeps its number and a
        // negative fd, and its thread's calls go unrecorded.
        openStream(*s, index);
        // The pointer is stored before the count is raised, so emergencyFlush, which reads the
        // count without the lock, finds every slot below it filled.
        streamList_[index].store(s, std::memory_order_release);
        nStreams_.store(index + 1, std::memory_order_release);
    }
    hold.owner = this;
    hold.s = s;
    tlsStream = s;
    return s;
}

void Recorder::releaseStream(Stream* s) {
    std::lock_guard<std::mutex> g(streamsLock_);
    // A stream whose file is closed is not offered again.
    if (s->fd >= 0) idle_.push_back(s);
}

// System time in whole microseconds, rounded down: 12 s and 345,678,901 ns give 12,345,678.
int64_t Recorder::rawNow() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}



// write may take fewer bytes than asked for, so the rest is tried again from where it stopped. On
// false, errno holds the cause and some of the bytes may already be in the file.
bool Recorder::writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Keeps the rule that the byte at buffer offset x belongs at file offset flushed + x. When other
// threads may patch this stream, the caller must hold s.lock.
void Recorder::writeOut(Stream& s) {
    size_t n = s.len.load(std::memory_order_relaxed);
    if (n == 0 || s.fd < 0) return;
    if (!writeAll(s.fd, s.buf.get(), n)) {
        std::fprintf(stderr, "vsktrace: rank %u: write error: %s; tracing stops\n", rank_, std::strerror(errno));
        ::close(s.fd);
        // The negative fd ends recording on this stream alone; the buffer is still emptied below,
        // and its records are lost.
        s.fd = -1;
    }
    // Empty the buffer before moving its file offset on: the crash path, which writes what the
    // file lacks of the buffer, then never writes a record twice.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    s.len.store(0, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    s.flushed.fetch_add(n, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void Recorder::flush(Stream& s) {
    MaybeLock g(s.lock, locking_);
    writeOut(s);
}

void Recorder::timedFlush(Stream& s, int64_t t) {
    flush(s);
    // The interval counts from t, not from the end of the write.
    s.flushDue = t + FLUSH_INTERVAL_US;
}

// Returns room for n bytes with SLACK bytes left over behind them. With cap 65536, len 65450 and n
// 40, the 86 free bytes are fewer than 104, so the buffer is flushed and the record goes to its
// start. Offsets taken from len before this call may therefore be stale. n + SLACK must not exceed
// cap.
char* Recorder::reserve(Stream& s, size_t n) {
    if (s.cap - s.len.load(std::memory_order_relaxed) < n + SLACK) flush(s);
    return s.data + s.len.load(std::memory_order_relaxed);
}

// The record's bytes come first and len second, so a signal handler on this thread sees the whole
// record or none of it. The signal fences only keep the compiler from reordering the stores; they
// do not order anything between threads.
void Recorder::commit(Stream& s, size_t n) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    s.len.store(s.len.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Turns an offset in this thread's buffer into a lasting position: with 65536 bytes flushed,
// offset 128 of stream 1 becomes 1 << 48 | 65664. The 0 for no stream cannot be a call's position,
// as the header stands there.
uint64_t Recorder::absolute(size_t off) {
    Stream* s = stream();
    if (!s || s->fd < 0) return 0;
    return uint64_t(s->index) << STREAM_SHIFT | (s->flushed.load(std::memory_order_relaxed) + off);
}

static void putShort(char* p, uint32_t kind, uint32_t loc, int64_t start, int64_t end) {
    store32(p, REC_SHORT);
    store32(p + call::LOCATION, loc);
    store32(p + call::KIND, kind);
    store64(p + call::START, start);
    store64(p + call::END, end);
}

// The fields up to END lie where putShort puts them, so finish and the crash path can change kind
// and end without knowing which form a record has.
static void putFull(char* p, uint32_t kind, uint32_t loc, int64_t start, int64_t end, const Msg& m) {
    store32(p, REC_FULL);
    store32(p + call::LOCATION, loc);
    store32(p + call::KIND, kind);
    store64(p + call::START, start);
    store64(p + call::END, end);
    store32(p + call::SIZE, m.size);
    store32(p + call::TAG, uint32_t(m.tag));
    store32(p + call::PEER, uint32_t(m.peer));
    store32(p + call::COMM, m.comm);
}

size_t Recorder::beginShort(uint32_t kind, uint32_t loc, int64_t start) {
    Stream* s = stream();
    if (!s || s->fd < 0) return 0;
    flushIfDue(*s, start);
    char* p = reserve(*s, SHORT_BYTES);
    // Marked unfinished until it ends: a process killed inside the call (SIGKILL) shows it so.
    putShort(p, kind | KIND_UNFINISHED_BIT, loc, start, start);
    // Read after reserve, which may have flushed and set len back to 0.
    size_t off = s->len.load(std::memory_order_relaxed);
    commit(*s, SHORT_BYTES);
    // Set once the record is committed, so a crash in between never finds pending pointing at
    // bytes that are not there.
    s->pending.store(long(off), std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return off;
}

// As beginShort, with the message as far as it is known before the call; finish with a Msg
// replaces it.
size_t Recorder::beginFull(uint32_t kind, uint32_t loc, int64_t start, const Msg& m) {
    Stream* s = stream();
    if (!s || s->fd < 0) return 0;
    flushIfDue(*s, start);
    char* p = reserve(*s, FULL_BYTES);
    putFull(p, kind | KIND_UNFINISHED_BIT, loc, start, start, m);
    size_t off = s->len.load(std::memory_order_relaxed);
    commit(*s, FULL_BYTES);
    s->pending.store(long(off), std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return off;
}

// off is an offset in the buffer, so the stream must not have been flushed since the begin call
// that returned it. The stream is tested again because an off of 0 may mean "no stream" as well as
// the start of the buffer.
void Recorder::finish(size_t off, int64_t end) {
    Stream* s = stream();
    if (!s || s->fd < 0) return;
    char* p = s->data + off;
    store64(p + call::END, end);
    store32(p + call::KIND, load32(p + call::KIND) & ~KIND_UNFINISHED_BIT);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Cleared last: a crash during the stores above still finds the record and marks it
    // unfinished.
    s->pending.store(-1, std::memory_order_relaxed);
}

// Only for a record from beginFull, since putShort lays out no message fields.
void Recorder::finish(size_t off, int64_t end, const Msg& m) {
    Stream* s = stream();
    if (!s || s->fd < 0) return;
    char* p = s->data + off;
    store64(p + call::END, end);
    store32(p + call::KIND, load32(p + call::KIND) & ~KIND_UNFINISHED_BIT);
    store32(p + call::SIZE, m.size);
    store32(p + call::TAG, uint32_t(m.tag));
    store32(p + call::PEER, uint32_t(m.peer));
    store32(p + call::COMM, m.comm);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    s->pending.store(-1, std::memory_order_relaxed);
}

void Recorder::discard(size_t off) {
    Stream* s = stream();
    if (!s || s->fd < 0) return;
    // Cleared before len shrinks, so pending never points beyond the valid bytes. Going back to
    // off also drops whatever was committed after that record.
    s->pending.store(-1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    s->len.store(off, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void Recorder::writeShort(uint32_t kind, uint32_t loc, int64_t start, int64_t end) {
    Stream* s = stream();
    if (!s || s->fd < 0) return;
    flushIfDue(*s, start);
    putShort(reserve(*s, SHORT_BYTES), kind, loc, start, end);
    commit(*s, SHORT_BYTES);
}

uint64_t Recorder::writeFull(uint32_t kind, uint32_t loc, int64_t start, int64_t end, const Msg& m) {
    Stream* s = stream();
    if (!s || s->fd < 0) return 0;
    flushIfDue(*s, start);
    char* p = reserve(*s, FULL_BYTES);
    // flushed + len is the same before and after a flush, so this position stays true wherever the
    // record is when patch comes to it. startRecord passes it on for receives.
    uint64_t abs = uint64_t(s->index) << STREAM_SHIFT |
                   (s->flushed.load(std::memory_order_relaxed) + s->len.load(std::memory_order_relaxed));
    putFull(p, kind, loc, start, end, m);
    commit(*s, FULL_BYTES);
    return abs;
}

void Recorder::writeComm(uint32_t kind, uint32_t loc, int64_t start, int64_t end, uint32_t commId,
                         const std::vector<uint32_t>& members) {
    Stream* s = stream();
    if (!s || s->fd < 0) return;
    // The member numbers follow the full record, and its size field holds how many there are.
    const size_t n = FULL_BYTES + MEMBER_BYTES * members.size();
    Msg m;
    m.size = uint32_t(members.size());
    m.comm = commId;
    // With cap 65536, a record of 32704 bytes still goes through the buffer and one of 32705 does
    // not.
    if (n + SLACK > s->cap / 2) {
        // Far too big for the buffer: write it straight through.
        std::vector<char> rec(n);
        putFull(rec.data(), kind, loc, start, end, m);
        for (size_t i = 0; i < members.size(); ++i) store32(rec.data() + call::MEMBERS + MEMBER_BYTES * i, members[i]);
        MaybeLock g(s->lock, locking_);
        // What is buffered goes out first to keep the records in order. flushed then advances by
        // n, as the buffer now begins that much later in the file. One lock covers both steps, so
        // no patch sees them half done.
        writeOut(*s);
        if (s->fd >= 0 && writeAll(s->fd, rec.data(), n)) s->flushed.fetch_add(n, std::memory_order_relaxed);
        return;
    }
    char* p = reserve(*s, n);
    putFull(p, kind, loc, start, end, m);
    for (size_t i = 0; i < members.size(); ++i) store32(p + call::MEMBERS + MEMBER_BYTES * i, members[i]);
    commit(*s, n);
}

// Fills in size, tag and peer of a record written earlier, possibly by another thread; its
// communicator, kind and times stay as they are.
void Recorder::patch(uint64_t absOff, const Msg& m) {
    const uint64_t index = absOff >> STREAM_SHIFT;
    Stream* s = index < MAX_STREAMS ? streamList_[index].load(std::memory_order_acquire) : nullptr;
    if (!s || s->fd < 0) return;
    absOff &= OFFSET_MASK;
    // Size, tag and peer lie next to each other: one write of the three fields.
    char f[call::COMM - call::SIZE];
    store32(f, m.size);
    store32(f + (call::TAG - call::SIZE), uint32_t(m.tag));
    store32(f + (call::PEER - call::SIZE), uint32_t(m.peer));
    // Only its own thread writes a stream out; a record of another thread's stream is completed
    // under that stream's lock, so that it cannot be written out meanwhile.
    MaybeLock g(s->lock, locking_ && s != tlsStream);
    const uint64_t flushed = s->flushed.load(std::memory_order_relaxed);
    // With flushed at 1000, position 1200 is found at buffer offset 200, while position 600 is
    // already in the file. A record is never split between the two, since writeOut empties the
    // whole buffer. pwrite leaves the file position alone, so later writes still append and
    // emergencyFlush can rely on that position.
    if (absOff >= flushed) {
        std::memcpy(s->data + (absOff - flushed) + call::SIZE, f, sizeof f);
    } else if (::pwrite(s->fd, f, sizeof f, off_t(absOff + call::SIZE)) != ssize_t(sizeof f)) {
        std::fprintf(stderr, "vsktrace: rank %u: cannot complete a receive record: %s\n", rank_, std::strerror(errno));
    }
}

// Each name gets a block of its own, such as "[files]\n3:solver.c\n", written at once and
// unbuffered, so the names numbered so far are on file if the process dies. Callers hold
// namesLock_.
void Recorder::appendName(const char* block, uint32_t number, const std::string& name) {
    if (namesFd_ < 0) return;
    std::string line = std::string("[") + block + "]\n" + std::to_string(number) + ":" + name + "\n";
    if (::write(namesFd_, line.data(), line.size()) != ssize_t(line.size())) {
        std::fprintf(stderr, "vsktrace: rank %u: cannot write the names file\n", rank_);
    }
}

// Names are single words in the application database: blanks become underscores.
static std::string oneWord(const char* s) {
    // Null and empty names both become "unnamed". "my file" and "my_file" become the same word and
    // so share one number.
    std::string r = s && *s ? s : "unnamed";
    for (char& c : r)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = '_';
    return r;
}

// Looks up the pointer first and the text second, since one name may stand at several addresses.
// The text behind a pointer must not change: once seen, the address alone decides the number.
uint16_t Recorder::fileNumber(const char* file) {
    if (file == tlsLastFile) return tlsLastFileNo;
    uint16_t no;
    {
        MaybeLock g(namesLock_, locking_);
        auto hit = fileByPtr_.find(file);
        if (hit != fileByPtr_.end()) {
            no = hit->second;
        } else {
            std::string name = oneWord(file);
            auto byName = fileByName_.find(name);
            if (byName != fileByName_.end()) {
                no = byName->second;
            } else if (fileByName_.size() >= 0xFFFE) {
                // Numbers run from 1 to 65534. The 0 is remembered for the pointer too, so the
                // text is not looked up again.
                no = 0;  // no numbers left: unnamed location
            } else {
                no = uint16_t(fileByName_.size() + 1);
                fileByName_.emplace(name, no);
                appendName("files", no, name);
            }
            fileByPtr_.emplace(file, no);
        }
    }
    tlsLastFile = file;
    tlsLastFileNo = no;
    return no;
}

uint32_t Recorder::locationOf(const char* file, int line) {
    if (!file) return 0;
    return sourceLocation(fileNumber(file), uint32_t(line));
}

void Recorder::setNextLocation(const char* file, int line) {
    // Only the pointer is kept, so the string must still be there when takeLocation reads it.
    tlsNextFile = file;
    tlsNextLine = line;
}

uint32_t Recorder::takeLocation() {
    if (!tlsNextFile) return 0;
    uint32_t loc = locationOf(tlsNextFile, tlsNextLine);
    // Cleared so that the location serves one call only; a later call without its own gets 0.
    tlsNextFile = nullptr;
    return loc;
}

void Recorder::section(const char* name) {
    if (!active()) return;
    std::string n = oneWord(name);
    uint32_t no;
    {
        MaybeLock g(namesLock_, locking_);
        auto it = sectionByName_.find(n);
        if (it != sectionByName_.end()) {
            no = it->second;
        } else {
            no = uint32_t(sectionByName_.size() + 1);
            // Sections are numbered from 1, apart from the files.
            sectionByName_.emplace(n, no);
            appendName("sections", no, n);
        }
    }
    int64_t t = now();
    // A section is a short record of no length with its number in the location field. It is
    // written after namesLock_ is released.
    writeShort(K_SECTION, no, t, t);
}

void Recorder::count(uint32_t n, const char* file, int line) {
    if (!active()) return;
    uint32_t loc = locationOf(file, line);
    MaybeLock g(namesLock_, locking_);
    auto [it, fresh] = counters_.try_emplace(loc, 0);
    // Remembers the order of first use, in which writeCounters writes the sums.
    if (fresh) counterOrder_.push_back(loc);
    it->second += n;
}

void Recorder::writeCounters() {
    Stream* s = stream();
    if (!s || s->fd < 0) return;
    // Here namesLock_ is held while reserve may take the stream's lock in flush. Code that needs
    // both must take them in this order, or two threads could block each other.
    MaybeLock g(namesLock_, locking_);
    for (uint32_t loc : counterOrder_) {
        uint64_t c = counters_[loc];
        char* p = reserve(*s, COUNTER_BYTES);
        store32(p, REC_COUNTER);
        // The sum has 64 bits and the field 32: 5,000,000,000 is written as 4,294,967,295.
        store32(p + counter::COUNT, c > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(c));
        store32(p + counter::LOCATION, loc);
        commit(*s, COUNTER_BYTES);
    }
    counterOrder_.clear();
    counters_.clear();
}

void Recorder::close() {
    // Only the first of close and emergencyFlush gets past this exchange. Counters still in memory
    // are not written here, so writeCounters has to come before.
    if (!open_.exchange(false)) return;
    const uint32_t n = streams();
    for (uint32_t i = 0; i < n; ++i) {
        Stream* s = streamList_[i].load(std::memory_order_acquire);
        if (!s || s->fd < 0) continue;
        flush(*s);
        // Tested again because flush closes the file itself when the write fails.
        if (s->fd >= 0) ::close(s->fd);
        s->fd = -1;
    }
    if (namesFd_ >= 0) ::close(namesFd_);
    namesFd_ = -1;
}

void Recorder::emergencyFlush(uint32_t loc) {
    if (!open_.exchange(false)) return;  // the normal path writes nothing more
    const uint32_t n = nStreams_.load(std::memory_order_acquire);
    // The unfinished MPI_Finalize goes to the calling thread's stream when no thread is in a call.
    bool inCall = false;
    // A separate pass over all streams, because whether the first one gets the extra record
    // depends on the later ones.
    for (uint32_t i = 0; i < n; ++i) {
        Stream* s = streamList_[i].load(std::memory_order_acquire);
        if (s && s->fd >= 0 && s->pending.load(std::memory_order_relaxed) >= 0) inCall = true;
    }
    Stream* target = tlsStream && tlsStream->fd >= 0 ? tlsStream : streamList_[0].load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n; ++i) {
        Stream* s = streamList_[i].load(std::memory_order_acquire);
        if (!s || s->fd < 0) continue;
        int fd = s->fd;
        // Taken away first, so that recording calls on this stream find no file from here on.
        s->fd = -1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        size_t len = s->len.load(std::memory_order_relaxed);
        long pending = s->pending.load(std::memory_order_relaxed);
        char* b = s->data;
        // The test makes sure that the kind and end fields about to be changed lie within the
        // valid bytes.
        if (pending >= 0 && size_t(pending) + SHORT_BYTES <= len) {
            store32(b + pending + call::KIND, load32(b + pending + call::KIND) | KIND_UNFINISHED_BIT);
            store64(b + pending + call::END, now());
        } else if (!inCall && s == target && s->cap - len >= SHORT_BYTES) {
            int64_t t = now();
            // Fits because reserve leaves SLACK bytes free behind each record.
            putShort(b + len, K_FINALIZE | KIND_UNFINISHED_BIT, loc, t, t);
            len += SHORT_BYTES;
        }
        // A signal may have interrupted the writing of this very buffer: skip what reached the file.
        uint64_t flushed = s->flushed.load(std::memory_order_relaxed);
        off_t pos = ::lseek(fd, 0, SEEK_CUR);
        // With flushed at 1000, len at 500 and the file position at 1200, an interrupted write had
        // already stored 200 bytes, so the remaining 300 are written from b + 200.
        size_t done = pos > off_t(flushed) ? size_t(uint64_t(pos) - flushed) : 0;
        // Needed when the signal came after writeOut had set len to 0 but before it moved flushed
        // on: the file is then ahead by more than the buffer holds.
        if (done > len) done = len;
        writeAll(fd, b + done, len - done);
        ::close(fd);
    }
    if (namesFd_ >= 0) ::close(namesFd_);
    namesFd_ = -1;
}

}  // namespace vsktrace
