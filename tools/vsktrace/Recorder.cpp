#include "Recorder.h"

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
}  // namespace

std::string partPath(const std::string& base, uint32_t rank) { return base + ".vsk." + std::to_string(rank); }
std::string partNamesPath(const std::string& base, uint32_t rank) { return partPath(base, rank) + ".fdb"; }

bool Recorder::open(const std::string& base, uint32_t rank, uint32_t node, int64_t clockOffset, size_t bufferBytes) {
    rank_ = rank;
    node_ = node;
    clockOffset_ = clockOffset;
    const std::string path = partPath(base, rank);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        std::fprintf(stderr, "vsktrace: cannot write %s: %s; rank %u is not traced\n", path.c_str(),
                     std::strerror(errno), rank);
        return false;
    }
    const std::string names = partNamesPath(base, rank);
    namesFd_ = ::open(names.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    cap_ = std::clamp(bufferBytes, MIN_BUFFER, MAX_BUFFER);
    try {
        buf_ = std::make_unique_for_overwrite<char[]>(cap_);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "vsktrace: rank %u: no memory for a buffer of %zu KiB; using %zu KiB\n", rank, cap_ >> 10,
                     DEFAULT_BUFFER >> 10);
        cap_ = std::min(cap_, DEFAULT_BUFFER);
        buf_ = std::make_unique_for_overwrite<char[]>(cap_);
    }
    char* p = reserve(SHORT_BYTES);
    std::memset(p, 0, SHORT_BYTES);
    store32(p, REC_SHORT);
    store32(p + header::RANK, rank);
    store32(p + header::KIND, K_HEADER);
    store32(p + header::NODE, node);
    commit(SHORT_BYTES);
    flushDue_ = now() + FLUSH_INTERVAL_US;
    return true;
}

int64_t Recorder::rawNow() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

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

void Recorder::flush() {
    size_t n = len_.load(std::memory_order_relaxed);
    if (n == 0 || fd_ < 0) return;
    if (!writeAll(fd_, buf_.get(), n)) {
        std::fprintf(stderr, "vsktrace: rank %u: write error: %s; tracing stops\n", rank_, std::strerror(errno));
        ::close(fd_);
        fd_ = -1;
    }
    // Empty the buffer before moving its file offset on: the crash path, which writes what the
    // file lacks of the buffer, then never writes a record twice.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    len_.store(0, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    flushed_.fetch_add(n, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void Recorder::timedFlush(int64_t t) {
    flush();
    flushDue_ = t + FLUSH_INTERVAL_US;
}

char* Recorder::reserve(size_t n) {
    if (cap_ - len_.load(std::memory_order_relaxed) < n + SLACK) flush();
    return buf_.get() + len_.load(std::memory_order_relaxed);
}

void Recorder::commit(size_t n) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    len_.store(len_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

static void putShort(char* p, uint32_t kind, uint32_t loc, int64_t start, int64_t end) {
    store32(p, REC_SHORT);
    store32(p + call::LOCATION, loc);
    store32(p + call::KIND, kind);
    store64(p + call::START, start);
    store64(p + call::END, end);
}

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
    if (fd_ < 0) return 0;
    flushIfDue(start);
    char* p = reserve(SHORT_BYTES);
    putShort(p, kind, loc, start, start);
    size_t off = len_.load(std::memory_order_relaxed);
    commit(SHORT_BYTES);
    pending_.store(long(off), std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return off;
}

size_t Recorder::beginFull(uint32_t kind, uint32_t loc, int64_t start, const Msg& m) {
    if (fd_ < 0) return 0;
    flushIfDue(start);
    char* p = reserve(FULL_BYTES);
    putFull(p, kind, loc, start, start, m);
    size_t off = len_.load(std::memory_order_relaxed);
    commit(FULL_BYTES);
    pending_.store(long(off), std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return off;
}

void Recorder::finish(size_t off, int64_t end) {
    if (fd_ < 0) return;
    store64(buf_.get() + off + call::END, end);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pending_.store(-1, std::memory_order_relaxed);
}

void Recorder::finish(size_t off, int64_t end, const Msg& m) {
    if (fd_ < 0) return;
    char* p = buf_.get() + off;
    store64(p + call::END, end);
    store32(p + call::SIZE, m.size);
    store32(p + call::TAG, uint32_t(m.tag));
    store32(p + call::PEER, uint32_t(m.peer));
    store32(p + call::COMM, m.comm);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pending_.store(-1, std::memory_order_relaxed);
}

void Recorder::discard(size_t off) {
    if (fd_ < 0) return;
    pending_.store(-1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    len_.store(off, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void Recorder::writeShort(uint32_t kind, uint32_t loc, int64_t start, int64_t end) {
    if (fd_ < 0) return;
    flushIfDue(start);
    putShort(reserve(SHORT_BYTES), kind, loc, start, end);
    commit(SHORT_BYTES);
}

uint64_t Recorder::writeFull(uint32_t kind, uint32_t loc, int64_t start, int64_t end, const Msg& m) {
    if (fd_ < 0) return 0;
    flushIfDue(start);
    char* p = reserve(FULL_BYTES);
    uint64_t abs = absolute(len_.load(std::memory_order_relaxed));
    putFull(p, kind, loc, start, end, m);
    commit(FULL_BYTES);
    return abs;
}

void Recorder::writeComm(uint32_t kind, uint32_t loc, int64_t start, int64_t end, uint32_t commId,
                         const std::vector<uint32_t>& members) {
    if (fd_ < 0) return;
    const size_t n = FULL_BYTES + MEMBER_BYTES * members.size();
    Msg m;
    m.size = uint32_t(members.size());
    m.comm = commId;
    if (n + SLACK > cap_ / 2) {
        // Far too big for the buffer: write it straight through.
        flush();
        std::vector<char> rec(n);
        putFull(rec.data(), kind, loc, start, end, m);
        for (size_t i = 0; i < members.size(); ++i) store32(rec.data() + call::MEMBERS + MEMBER_BYTES * i, members[i]);
        if (fd_ >= 0 && writeAll(fd_, rec.data(), n)) flushed_.fetch_add(n, std::memory_order_relaxed);
        return;
    }
    char* p = reserve(n);
    putFull(p, kind, loc, start, end, m);
    for (size_t i = 0; i < members.size(); ++i) store32(p + call::MEMBERS + MEMBER_BYTES * i, members[i]);
    commit(n);
}

void Recorder::patch(uint64_t absOff, const Msg& m) {
    if (fd_ < 0) return;
    // Size, tag and peer lie next to each other: one write of the three fields.
    char f[call::COMM - call::SIZE];
    store32(f, m.size);
    store32(f + (call::TAG - call::SIZE), uint32_t(m.tag));
    store32(f + (call::PEER - call::SIZE), uint32_t(m.peer));
    const uint64_t flushed = flushed_.load(std::memory_order_relaxed);
    if (absOff >= flushed) {
        std::memcpy(buf_.get() + (absOff - flushed) + call::SIZE, f, sizeof f);
    } else if (::pwrite(fd_, f, sizeof f, off_t(absOff + call::SIZE)) != ssize_t(sizeof f)) {
        std::fprintf(stderr, "vsktrace: rank %u: cannot complete a receive record: %s\n", rank_, std::strerror(errno));
    }
}

void Recorder::appendName(const char* block, uint32_t number, const std::string& name) {
    if (namesFd_ < 0) return;
    std::string line = std::string("[") + block + "]\n" + std::to_string(number) + ":" + name + "\n";
    if (::write(namesFd_, line.data(), line.size()) != ssize_t(line.size())) {
        std::fprintf(stderr, "vsktrace: rank %u: cannot write the names file\n", rank_);
    }
}

// Names are single words in the application database: blanks become underscores.
static std::string oneWord(const char* s) {
    std::string r = s && *s ? s : "unnamed";
    for (char& c : r)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = '_';
    return r;
}

uint16_t Recorder::fileNumber(const char* file) {
    if (file == lastFile_) return lastFileNo_;
    uint16_t no;
    auto hit = fileByPtr_.find(file);
    if (hit != fileByPtr_.end()) {
        no = hit->second;
    } else {
        std::string name = oneWord(file);
        auto byName = fileByName_.find(name);
        if (byName != fileByName_.end()) {
            no = byName->second;
        } else if (fileByName_.size() >= 0xFFFE) {
            no = 0;  // no numbers left: unnamed location
        } else {
            no = uint16_t(fileByName_.size() + 1);
            fileByName_.emplace(name, no);
            appendName("files", no, name);
        }
        fileByPtr_.emplace(file, no);
    }
    lastFile_ = file;
    lastFileNo_ = no;
    return no;
}

uint32_t Recorder::locationOf(const char* file, int line) {
    if (!file) return 0;
    return sourceLocation(fileNumber(file), uint32_t(line));
}

uint32_t Recorder::takeLocation() {
    if (!nextFile_) return 0;
    uint32_t loc = locationOf(nextFile_, nextLine_);
    nextFile_ = nullptr;
    return loc;
}

void Recorder::section(const char* name) {
    if (fd_ < 0) return;
    std::string n = oneWord(name);
    auto it = sectionByName_.find(n);
    uint32_t no;
    if (it != sectionByName_.end()) {
        no = it->second;
    } else {
        no = uint32_t(sectionByName_.size() + 1);
        sectionByName_.emplace(n, no);
        appendName("sections", no, n);
    }
    int64_t t = now();
    writeShort(K_SECTION, no, t, t);
}

void Recorder::count(uint32_t n, const char* file, int line) {
    if (fd_ < 0) return;
    uint32_t loc = locationOf(file, line);
    auto [it, fresh] = counters_.try_emplace(loc, 0);
    if (fresh) counterOrder_.push_back(loc);
    it->second += n;
}

void Recorder::writeCounters() {
    for (uint32_t loc : counterOrder_) {
        uint64_t c = counters_[loc];
        char* p = reserve(COUNTER_BYTES);
        store32(p, REC_COUNTER);
        store32(p + counter::COUNT, c > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(c));
        store32(p + counter::LOCATION, loc);
        commit(COUNTER_BYTES);
    }
    counterOrder_.clear();
    counters_.clear();
}

void Recorder::close() {
    if (fd_ < 0) return;
    flush();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (namesFd_ >= 0) ::close(namesFd_);
    namesFd_ = -1;
}

void Recorder::emergencyFlush(uint32_t loc) {
    int fd = fd_;
    if (fd < 0) return;
    fd_ = -1;  // the normal path writes nothing more
    std::atomic_signal_fence(std::memory_order_seq_cst);
    size_t len = len_.load(std::memory_order_relaxed);
    long pending = pending_.load(std::memory_order_relaxed);
    char* b = buf_.get();
    if (pending >= 0 && size_t(pending) + SHORT_BYTES <= len) {
        store32(b + pending + call::KIND, load32(b + pending + call::KIND) | KIND_UNFINISHED_BIT);
        store64(b + pending + call::END, now());
    } else if (cap_ - len >= SHORT_BYTES) {
        int64_t t = now();
        putShort(b + len, K_FINALIZE | KIND_UNFINISHED_BIT, loc, t, t);
        len += SHORT_BYTES;
    }
    // A signal may have interrupted the writing of this very buffer: skip what reached the file.
    uint64_t flushed = flushed_.load(std::memory_order_relaxed);
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    size_t done = pos > off_t(flushed) ? size_t(uint64_t(pos) - flushed) : 0;
    if (done > len) done = len;
    writeAll(fd, b + done, len - done);
    ::close(fd);
    if (namesFd_ >= 0) ::close(namesFd_);
    namesFd_ = -1;
}

}  // namespace vsktrace
