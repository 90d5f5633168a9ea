#pragma once
// Whole-trace passes that give the same figures as the by-rank queries of TTrace,
// in time linear in the records. Ranks are 0 .. processCount - 1; each rank's figures come
// from the first process in the current order with that rank, as the by-rank queries do.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class TTrace;

struct TRankTimes {
    bool present = false;   // a process has this rank
    int64_t duration = 0;   // 0 for a process without calls
    int64_t init = 0, fin = 0, send = 0, recv = 0;
};

// Row r, column q: what rank r sent to / received from rank q.
// Rows of ranks without a process are all zero and marked absent.
template <typename T>
struct TRankMatrix {
    uint32_t n = 0;
    std::vector<uint8_t> present;  // per row rank
    std::vector<T> sent, received; // n * n, row-major
    T sentAt(uint32_t r, uint32_t q) const { return sent[static_cast<std::size_t>(r) * n + q]; }
    T receivedAt(uint32_t r, uint32_t q) const { return received[static_cast<std::size_t>(r) * n + q]; }
};

// Calls per kind of one rank: (kind, count) in the order each kind first occurred.
struct TRankFunctions {
    bool present = false;
    std::vector<std::pair<uint32_t, uint32_t>> counts;
};

// Several of the figures below from one walk over the records (each figure is computed only
// when asked for; the others stay empty).
struct TPassRequest {
    bool times = false;
    bool counts = false;
    uint32_t countSection = 0;
    bool functions = false;
    uint32_t functionSection = 0;
    bool sections = false;  // the list of sectionsUsed
};

struct TPassResult {
    std::vector<TRankTimes> times;
    TRankMatrix<int32_t> counts;
    std::vector<TRankFunctions> functions;
    std::vector<uint32_t> sections;
};

TPassResult wholeTracePass(const TTrace& trace, const TPassRequest& request);

// One entry per rank 0 .. processCount - 1 (processDuration and processTimes of each rank).
std::vector<TRankTimes> timingTable(const TTrace& trace);
// messageCounts / messageSizes of every pair of ranks for one section (0 = whole trace).
TRankMatrix<int32_t> messageCountMatrix(const TTrace& trace, uint32_t section);
TRankMatrix<uint32_t> messageSizeMatrix(const TTrace& trace, uint32_t section);
// functionCounts of every rank for one section.
std::vector<TRankFunctions> functionStatistics(const TTrace& trace, uint32_t section);
