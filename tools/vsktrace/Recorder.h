#pragma once
// The per-rank recorder of libvsktrace: large in-memory record buffers, one per recording thread,
// written in blocks to part files, source locations, sections, counters and the crash path.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "TraceFormat.h"

namespace vsktrace {

// Plain thread-locals (no constructor, no destructor), reached without a call into the loader.
#define VSK_TLS thread_local __attribute__((tls_model("initial-exec")))

// A lock held only when several threads may make MPI calls at once (MPI_THREAD_MULTIPLE).
template <class M>
class MaybeLock {
public:
    MaybeLock(M& mu, bool on) : m_(on ? &mu : nullptr) {
        if (m_) m_->lock();
    }
    ~MaybeLock() {
        if (m_) m_->unlock();
    }
    MaybeLock(const MaybeLock&) = delete;
    MaybeLock& operator=(const MaybeLock&) = delete;

private:
    M* m_;
};

// For locks held a few instructions long and rarely wanted by two threads at once: one atomic
// exchange to take, one store to give back.
class SpinLock {
public:
    void lock() {
        while (taken_.exchange(true, std::memory_order_acquire))
            while (taken_.load(std::memory_order_relaxed)) {
#if defined(__x86_64__)
                __builtin_ia32_pause();
#endif
            }
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

// Message fields of a full record.
struct Msg {
    int32_t peer = 0;
    int32_t tag = 0;
    uint32_t size = 0;
    uint32_t comm = vsk::COMM_WORLD_ID;
};

// The records of one thread of the rank: its own buffer, written in blocks to its own part file
// (the thread that called MPI_Init writes BASE.vsk.<rank>, every further thread that makes a
// recorded call BASE.vsk.<rank>.t<k>, each beginning with the rank's process header) when full and
// at least once a second. A thread writes only its own stream, so recording takes no lock; another
// thread touches it only to complete an MPI_Irecv record (patch) and on the crash path.
struct Stream {
    int fd = -1;
    uint32_t index = 0;
    int64_t flushDue = 0;
    char* data = nullptr;  // the buffer
    std::unique_ptr<char[]> buf;
    size_t cap = 0;
    std::atomic<size_t> len{0};
    std::atomic<long> pending{-1};     // buffer offset of the call in progress
    std::atomic<uint64_t> flushed{0};  // bytes of the part file before the buffer's first byte
    std::mutex lock;                   // flush against a patch from another thread (MPI_THREAD_MULTIPLE)
};

class Recorder {
public:
    static constexpr size_t DEFAULT_BUFFER = size_t(4) << 20;
    static constexpr size_t MIN_BUFFER = size_t(4) << 10;
    static constexpr size_t MAX_BUFFER = size_t(1) << 30;
    // The buffer is written out at the first record that starts this long after the last write.
    static constexpr int64_t FLUSH_INTERVAL_US = 1000000;
    // Threads that can record at one time; a further thread's calls are not recorded.
    static constexpr uint32_t MAX_STREAMS = 1024;
    // Opens the rank's part file under base and writes the process header; the calling thread's
    // stream. False (with one line on stderr) when the file cannot be written; the recorder then
    // stays inactive.
    bool open(const std::string& base, uint32_t rank, uint32_t node, int64_t clockOffset,
              size_t bufferBytes = DEFAULT_BUFFER);
    bool active() const { return open_.load(std::memory_order_relaxed); }
    uint32_t rank() const { return rank_; }
    // Several threads may record at the same time (MPI_THREAD_MULTIPLE): the shared tables (names,
    // counters, streams) and the patching of other threads' records take locks. Off, they take none.
    void setLocking(bool on) { locking_ = on; }
    bool locking() const { return locking_; }
    // Streams opened so far (the first is the MPI_Init thread's); valid after close() as well.
    uint32_t streams() const { return nStreams_.load(std::memory_order_acquire); }

    // Microseconds of the node's clock (plus the simulated offset): CLOCK_REALTIME, read through
    // the processor's time-stamp counter where it runs at a constant rate on all cores (a tenth of
    // the cost), scaled by the system clock and set to it again every second.
    int64_t now() const { return fastNow() + clockOffset_; }
    static int64_t fastNow();
    // The system clock itself.
    static int64_t rawNow();
    int64_t clockOffset() const { return clockOffset_; }
    // Position of a record that is still in the calling thread's buffer, for a later patch() from
    // any thread: the stream's number in the high 16 bits, the offset in its part file below.
    uint64_t absolute(size_t off);

    // Location of the next recorded call of the calling thread as set by vsktrace.h, consumed by
    // the call; 0 without it.
    static void setNextLocation(const char* file, int line);
    uint32_t takeLocation();
    uint32_t locationOf(const char* file, int line);

    // A call in progress: its record is already in the calling thread's buffer, so that a crash
    // can mark it unfinished. begin* returns the record's buffer offset.
    size_t beginShort(uint32_t kind, uint32_t loc, int64_t start);
    size_t beginFull(uint32_t kind, uint32_t loc, int64_t start, const Msg& m);
    // Sets the end time of the call in progress and closes it.
    void finish(size_t off, int64_t end);
    // Sets end time and message fields (a receive learns its source, tag and size on return).
    void finish(size_t off, int64_t end, const Msg& m);
    // Drops the record of the call in progress, so that the caller can write its final records.
    void discard(size_t off);

    void writeShort(uint32_t kind, uint32_t loc, int64_t start, int64_t end);
    // Returns the record's position (see absolute()), for a later patch().
    uint64_t writeFull(uint32_t kind, uint32_t loc, int64_t start, int64_t end, const Msg& m);
    void writeComm(uint32_t kind, uint32_t loc, int64_t start, int64_t end, uint32_t commId,
                   const std::vector<uint32_t>& members);
    // Rewrites size, tag and peer of an earlier full record of any thread, in its buffer or
    // already on disk.
    void patch(uint64_t absOff, const Msg& m);

    void section(const char* name);
    void count(uint32_t n, const char* file, int line);
    void writeCounters();

    // Flushes every stream and closes the part files.
    void close();
    // Crash path: marks the call in progress of every thread unfinished (or adds an unfinished
    // MPI_Finalize to the calling thread's stream when no call is in progress) and writes the
    // buffers with write(2) only. Async-signal-safe.
    void emergencyFlush(uint32_t loc = 0);

private:
    // The calling thread's stream, opened at its first record; null when it cannot be had.
    Stream* stream();
    Stream* attach();
    void releaseStream(Stream* s);
    friend struct StreamHold;
    char* reserve(Stream& s, size_t n);
    // Writes the buffer when the last write is FLUSH_INTERVAL_US before t (one compare per record).
    void flushIfDue(Stream& s, int64_t t) {
        if (t >= s.flushDue) timedFlush(s, t);
    }
    void timedFlush(Stream& s, int64_t t);
    static void commit(Stream& s, size_t n);
    void flush(Stream& s);
    void writeOut(Stream& s);
    static bool writeAll(int fd, const char* p, size_t n);
    uint16_t fileNumber(const char* file);
    void appendName(const char* block, uint32_t number, const std::string& name);
    bool openStream(Stream& s, uint32_t index);

    std::atomic<bool> open_{false};
    bool locking_ = false;
    int namesFd_ = -1;
    std::string base_;
    uint32_t rank_ = 0;
    uint32_t node_ = 0;
    int64_t clockOffset_ = 0;
    size_t bufferBytes_ = DEFAULT_BUFFER;
    std::atomic<Stream*> streamList_[MAX_STREAMS] = {};
    std::atomic<uint32_t> nStreams_{0};
    std::vector<Stream*> idle_;  // streams of threads that ended, taken over by new threads
    std::vector<std::unique_ptr<Stream>> owned_;
    std::mutex streamsLock_;
    std::mutex namesLock_;  // file and section numbers, counters
    std::unordered_map<const char*, uint16_t> fileByPtr_;
    std::unordered_map<std::string, uint16_t> fileByName_;
    std::unordered_map<std::string, uint32_t> sectionByName_;
    std::unordered_map<uint32_t, uint64_t> counters_;
    std::vector<uint32_t> counterOrder_;
};

// Part file of one rank and its names file (the parts of further threads: threadPartPath, Merge.h).
std::string partPath(const std::string& base, uint32_t rank);
std::string partNamesPath(const std::string& base, uint32_t rank);

}  // namespace vsktrace
