#pragma once
// The per-rank recorder of libvsktrace: a large in-memory record buffer written in blocks to the
// rank's part file, source locations, sections, counters and the crash path.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "TraceFormat.h"

namespace vsktrace {

// Message fields of a full record.
struct Msg {
    int32_t peer = 0;
    int32_t tag = 0;
    uint32_t size = 0;
    uint32_t comm = vsk::COMM_WORLD_ID;
};

class Recorder {
public:
    static constexpr size_t DEFAULT_BUFFER = size_t(4) << 20;
    static constexpr size_t MIN_BUFFER = size_t(4) << 10;
    static constexpr size_t MAX_BUFFER = size_t(1) << 30;
    // The buffer is written out at the first record that starts this long after the last write.
    static constexpr int64_t FLUSH_INTERVAL_US = 1000000;
    // Opens the rank's part file under base and writes the process header. False (with one line on
    // stderr) when the file cannot be written; the recorder then stays inactive.
    bool open(const std::string& base, uint32_t rank, uint32_t node, int64_t clockOffset,
              size_t bufferBytes = DEFAULT_BUFFER);
    bool active() const { return fd_ >= 0; }
    uint32_t rank() const { return rank_; }

    // Microseconds of the node's clock (plus the simulated offset).
    int64_t now() const { return rawNow() + clockOffset_; }
    static int64_t rawNow();
    int64_t clockOffset() const { return clockOffset_; }
    // Offset in the part file of a record that is still in the buffer.
    uint64_t absolute(size_t off) const { return flushed_.load(std::memory_order_relaxed) + off; }

    // Location of the next recorded call as set by vsktrace.h, consumed by the call; 0 without it.
    void setNextLocation(const char* file, int line) {
        nextFile_ = file;
        nextLine_ = line;
    }
    uint32_t takeLocation();
    uint32_t locationOf(const char* file, int line);

    // A call in progress: its record is already in the buffer, so that a crash can mark it
    // unfinished. begin* returns the record's buffer offset.
    size_t beginShort(uint32_t kind, uint32_t loc, int64_t start);
    size_t beginFull(uint32_t kind, uint32_t loc, int64_t start, const Msg& m);
    // Sets the end time of the call in progress and closes it.
    void finish(size_t off, int64_t end);
    // Sets end time and message fields (a receive learns its source, tag and size on return).
    void finish(size_t off, int64_t end, const Msg& m);
    // Drops the record of the call in progress, so that the caller can write its final records.
    void discard(size_t off);

    void writeShort(uint32_t kind, uint32_t loc, int64_t start, int64_t end);
    // Returns the record's absolute offset in the part file, for a later patch().
    uint64_t writeFull(uint32_t kind, uint32_t loc, int64_t start, int64_t end, const Msg& m);
    void writeComm(uint32_t kind, uint32_t loc, int64_t start, int64_t end, uint32_t commId,
                   const std::vector<uint32_t>& members);
    // Rewrites size, tag and peer of an earlier full record, in the buffer or already on disk.
    void patch(uint64_t absOff, const Msg& m);

    void section(const char* name);
    void count(uint32_t n, const char* file, int line);
    void writeCounters();

    // Flushes the buffer and closes the part file.
    void close();
    // Crash path: marks the call in progress unfinished (or adds an unfinished MPI_Finalize when no call
    // is in progress) and writes the buffer with write(2) only. Async-signal-safe.
    void emergencyFlush(uint32_t loc = 0);

private:
    char* reserve(size_t n);
    // Writes the buffer when the last write is FLUSH_INTERVAL_US before t (one compare per record).
    void flushIfDue(int64_t t) {
        if (t >= flushDue_) timedFlush(t);
    }
    void timedFlush(int64_t t);
    void commit(size_t n);
    void flush();
    static bool writeAll(int fd, const char* p, size_t n);
    uint16_t fileNumber(const char* file);
    void appendName(const char* block, uint32_t number, const std::string& name);

    int fd_ = -1;
    int namesFd_ = -1;
    uint32_t rank_ = 0;
    uint32_t node_ = 0;
    int64_t clockOffset_ = 0;
    int64_t flushDue_ = 0;
    std::unique_ptr<char[]> buf_;
    size_t cap_ = 0;
    std::atomic<size_t> len_{0};
    std::atomic<long> pending_{-1};     // buffer offset of the call in progress
    std::atomic<uint64_t> flushed_{0};  // bytes of the part file before the buffer's first byte
    const char* nextFile_ = nullptr;
    int nextLine_ = 0;
    const char* lastFile_ = nullptr;
    uint16_t lastFileNo_ = 0;
    std::unordered_map<const char*, uint16_t> fileByPtr_;
    std::unordered_map<std::string, uint16_t> fileByName_;
    std::unordered_map<std::string, uint32_t> sectionByName_;
    std::unordered_map<uint32_t, uint64_t> counters_;
    std::vector<uint32_t> counterOrder_;
};

// Part file of one rank and its names file.
std::string partPath(const std::string& base, uint32_t rank);
std::string partNamesPath(const std::string& base, uint32_t rank);

}  // namespace vsktrace
