#pragma once
// Whole-trace passes that give the same figures as the by-rank queries of TTrace,
// in time linear in the records. Ranks are 0 .. processCount - 1.
#include <cstdint>
#include <vector>

class TTrace;

struct TRankTimes {
    bool present = false;   // a process has this rank
    int64_t duration = 0;
    int64_t init = 0, fin = 0, send = 0, recv = 0;
};

// Row r, column q: what rank r sent to / received from rank q.
template <typename T>
struct TRankMatrix {
    uint32_t n = 0;
    std::vector<uint8_t> present;  // per row rank
    std::vector<T> sent, received; // n * n, row-major
    T sentAt(uint32_t r, uint32_t q) const { return sent[static_cast<size_t>(r) * n + q]; }
    T receivedAt(uint32_t r, uint32_t q) const { return received[static_cast<size_t>(r) * n + q]; }
};

std::vector<TRankTimes> timingTable(const TTrace& trace);
TRankMatrix<int32_t> messageCountMatrix(const TTrace& trace, uint32_t section);
TRankMatrix<uint32_t> messageSizeMatrix(const TTrace& trace, uint32_t section);
