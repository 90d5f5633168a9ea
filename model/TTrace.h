#pragma once
// One loaded trace: processes with their calls, node clocks, counters and the application database.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "TAppDb.h"
#include "TNode.h"
#include "TProcess.h"

class TTrace {
public:
    std::vector<TNode> nodes;
    TAppDb appDb;
    std::vector<TCounter> counterList;
    std::vector<std::unique_ptr<TProcess>> processes;

    TTrace();
    // Viewer: reads the trace, then the application database under the viewer's derived name,
    // reporting database problems on standard output. Callers test isEmpty().
    explicit TTrace(const std::string& traceName);

    // Reads a trace file. 1 when reading and build() succeeded, 0 otherwise.
    // With links=false, createLinks and the alignment passes that need links are skipped
    // (the console reports need neither); every message and the result stay the same.
    int readTrace(const std::string& name, bool links = true);
    int readAppDb(const std::string& name) { return appDb.read(name); }
    int createLinks();
    int build(bool alignAlongLinks = true);

    uint32_t processCount() const { return static_cast<uint32_t>(processes.size()); }
    bool isEmpty() const { return processes.empty(); }
    uint32_t nodeCount() const;
    int64_t nodeIndexOf(int64_t i) const;
    int64_t rankOf(int64_t i) const;
    uint32_t nodeAddressOf(int64_t i) const;
    TFunc* firstCall(int64_t i);
    TFunc* nextCall(int64_t i);
    TFunc* lastCall(int64_t i);

    // The first process in the current order with this rank, or null.
    TProcess* processByRank(uint32_t rank);
    const TProcess* processByRank(uint32_t rank) const;

    // By-rank statistics; an unknown rank writes nothing (see Statistics.h for whole-trace passes).
    int64_t processDuration(uint32_t rank) const;
    void processTimes(uint32_t rank, int64_t& init, int64_t& fin, int64_t& send, int64_t& recv) const;
    int processNode(uint32_t rank, uint32_t& nodeIndex, uint32_t& node) const;
    // 1 when the rank has a process (outputs written), 0 otherwise.
    int messageCounts(uint32_t rank, uint32_t peerRank, int32_t& sent, int32_t& received, uint32_t section) const;
    int messageSizes(uint32_t rank, uint32_t peerRank, uint32_t& sent, uint32_t& received, uint32_t section) const;
    std::vector<std::pair<uint32_t, uint32_t>> functionCounts(uint32_t rank, uint32_t section) const;
    // Up to capacity / 2 pairs (communicator id, location of the creating call); the number of pairs.
    uint32_t openComms(uint32_t rank, uint32_t capacity, uint32_t* out) const;

    int64_t nodeShift(uint32_t nodeIndex) const;
    int64_t startTime() const;
    int64_t endTime() const;
    void sortByNode();
    void sortByRank();

    std::string sectionName(uint32_t n) const { return appDb.sectionName(n); }
    std::string fileName(uint32_t n) const { return appDb.fileName(n); }
    std::vector<uint32_t> sectionsUsed() const;
    std::vector<TCounter> counters() const { return counterList; }

    // True when the last readTrace ran out of memory. It then wrote "Error: memory allocation
    // error", returned 0 and left the trace empty.
    bool outOfMemory() const { return outOfMemory_; }

    // Call after changing the order or the set of processes by hand.
    void reindex();

private:
    int64_t timeBound(bool last) const;

    bool outOfMemory_ = false;

    std::unordered_map<uint32_t, uint32_t> byRank_;  // rank -> first position in current order
};
