// Consistency checks over a loaded trace; findings go to the caller's sink as they are found.
#include "Checks.h"

#include <algorithm>
#include <vector>

#include "TFuncTable.h"
#include "TTrace.h"

void checkTerminations(TTrace& trace, TCheckSink& sink) {
    const TFuncTable table;
    const uint32_t n = trace.processCount();
    for (uint32_t i = 0; i < n; ++i) {
        const TFunc* last = trace.lastCall(i);
        const int32_t rank = static_cast<int32_t>(trace.rankOf(i));
        if (!last) {
            sink.processWithoutCalls(rank);
            continue;
        }
        if (!(last->kind & KIND_UNFINISHED)) continue;
        sink.cutOffCall(rank, table.nameOf(last->kind & ~KIND_UNFINISHED), trace.fileName(last->location >> 16),
                        last->location & 0xFFFF);
    }
}

void checkCommunicators(const TTrace& trace, TCheckSink& sink) {
    const uint32_t n = trace.processCount();
    for (uint32_t r = 0; r < n; ++r) {
        const TProcess* p = trace.processByRank(r);
        if (!p) continue;
        // Same selection as openComms, without its capacity: every open communicator is reported.
        for (const TComm& c : p->comms) {
            if (c.freedAt != 0) continue;
            const uint32_t location = c.createdAt < p->calls.size() ? p->calls[c.createdAt].location : 0;
            sink.openCommunicator(static_cast<int32_t>(r), c.id, trace.fileName(location >> 16), location & 0xFFFF);
        }
    }
}

void checkSendRecv(const TRankMatrix<int32_t>& counts, TCheckSink& sink) {
    // Pairs (i, j), j >= i, compare row i with column i. The comparisons run over blocks of rows
    // so that the columns are read in runs; the findings are then reported in (i, j) order.
    const uint32_t n = counts.n;
    constexpr uint32_t kBlock = 64;
    const int32_t* sent = counts.sent.data();
    const int32_t* received = counts.received.data();
    std::vector<uint8_t> mismatch(static_cast<size_t>(kBlock) * n);  // bit 0: i to j, bit 1: j to i
    for (uint32_t first = 0; first < n; first += kBlock) {
        const uint32_t end = std::min(n, first + kBlock);
        std::fill(mismatch.begin(), mismatch.end(), 0);
        // Tiles of kBlock columns: row i of the tile is read in a run, column i of it from kBlock
        // rows that stay in cache for the whole tile.
        for (uint32_t tile = first; tile < n; tile += kBlock) {
            const uint32_t tileEnd = std::min(n, tile + kBlock);
            for (uint32_t i = first; i < end; ++i) {
                const int32_t* sentI = sent + static_cast<size_t>(i) * n;
                const int32_t* receivedI = received + static_cast<size_t>(i) * n;
                uint8_t* flags = mismatch.data() + static_cast<size_t>(i - first) * n;
                for (uint32_t j = std::max(tile, i); j < tileEnd; ++j) {
                    const size_t ji = static_cast<size_t>(j) * n + i;
                    flags[j] = static_cast<uint8_t>((sentI[j] != received[ji]) | (sent[ji] != receivedI[j]) << 1);
                }
            }
        }
        for (uint32_t i = first; i < end; ++i) {
            const uint8_t* row = mismatch.data() + static_cast<size_t>(i - first) * n;
            for (uint32_t j = i; j < n; ++j) {
                if (!row[j]) continue;
                if (row[j] & 1) sink.unequalCounts(static_cast<int32_t>(i), static_cast<int32_t>(j));
                if (row[j] & 2) sink.unequalCounts(static_cast<int32_t>(j), static_cast<int32_t>(i));
            }
        }
    }
}

void checkSendRecv(const TTrace& trace, TCheckSink& sink) { checkSendRecv(messageCountMatrix(trace, 0), sink); }
