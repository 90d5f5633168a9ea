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
    bool present = false;  // a process has this rank
    int64_t duration = 0;  // 0 for a process without calls
    int64_t init = 0, fin = 0, send = 0, recv = 0;
};

// Row r, column q: what rank r sent to / received from rank q.
// Rows of ranks without a process are all zero and marked absent.
template <typename T>
struct TRankMatrix {
    uint32_t n = 0;
    std::vector<uint8_t> present;   // per row rank
    std::vector<T> sent, received;  // n * n, row-major
    T sentAt(uint32_t r, uint32_t q) const { return sent[static_cast<std::size_t>(r) * n + q]; }
    T receivedAt(uint32_t r, uint32_t q) const { return received[static_cast<std::size_t>(r) * n + q]; }
};

// Messages of one rank to and from every rank of one section, kept sparse: every rank q counts
// allSent / allReceived (collectives addressed to everyone) plus the cell listed for q, if any.
// Sums wrap modulo 2^32; as counts they read as int32_t. Memory: the cells that occur, not n * n.
struct TMessageCell {
    uint32_t rank = 0;
    uint32_t sent = 0, received = 0;
};

struct TMessageRow {
    bool present = false;  // a process has this rank
    uint32_t allSent = 0, allReceived = 0;
    std::vector<TMessageCell> cells;  // ascending rank, each rank at most once

    int32_t sentTo(uint32_t q) const { return static_cast<int32_t>(allSent + cell(q).sent); }
    int32_t receivedFrom(uint32_t q) const { return static_cast<int32_t>(allReceived + cell(q).received); }
    TMessageCell cell(uint32_t q) const {
        size_t lo = 0, hi = cells.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (cells[mid].rank < q)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo < cells.size() && cells[lo].rank == q ? cells[lo] : TMessageCell{q, 0, 0};
    }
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
    std::vector<TMessageRow> counts;  // one row per rank: messageCounts of every pair
    std::vector<TRankFunctions> functions;
    std::vector<uint32_t> sections;
};

TPassResult wholeTracePass(const TTrace& trace, const TPassRequest& request);

// One entry per rank 0 .. processCount - 1 (processDuration and processTimes of each rank).
std::vector<TRankTimes> timingTable(const TTrace& trace);
// messageCounts of every pair of ranks for one section (0 = whole trace), one sparse row per rank.
std::vector<TMessageRow> messageCountRows(const TTrace& trace, uint32_t section);
// messageSizes of every pair of ranks for one section (0 = whole trace), one sparse row per rank
// (sums modulo 2^32, read as unsigned).
std::vector<TMessageRow> messageSizeRows(const TTrace& trace, uint32_t section);
// messageCounts / messageSizes of every pair of ranks for one section (0 = whole trace).
// A matrix whose n * n cells cannot be allocated comes back empty (n = 0).
TRankMatrix<int32_t> messageCountMatrix(const TTrace& trace, uint32_t section);
TRankMatrix<uint32_t> messageSizeMatrix(const TTrace& trace, uint32_t section);
// functionCounts of every rank for one section.
std::vector<TRankFunctions> functionStatistics(const TTrace& trace, uint32_t section);
