// Consistency checks over a loaded trace; findings go to the caller's sink as they are found.
#include "Checks.h"

#include <algorithm>
#include <vector>

#include "TFuncTable.h"
#include "TTrace.h"
#include "TraceSummary.h"

namespace {

// The finding for a process's last call: none, no calls at all, or a call that never completed.
void checkLastCall(const TFuncTable& table, const TAppDb& db, int32_t rank, const TCall* last, TCheckSink& sink) {
    if (!last) {
        sink.processWithoutCalls(rank);
        return;
    }
    if (!(last->kind & KIND_UNFINISHED)) return;
    sink.cutOffCall(rank, table.nameOf(last->kind & ~KIND_UNFINISHED), db.fileName(last->location >> 16),
                    last->location & 0xFFFF);
}

void checkOpen(const TAppDb& db, int32_t rank, uint32_t id, uint32_t location, TCheckSink& sink) {
    sink.openCommunicator(rank, id, db.fileName(location >> 16), location & 0xFFFF);
}

}  // namespace

void checkTerminations(TTrace& trace, TCheckSink& sink) {
    const TFuncTable table;
    const uint32_t n = trace.processCount();
    for (uint32_t i = 0; i < n; ++i) {
        const TFunc* f = trace.lastCall(i);
        TCall last;
        if (f) last = trace.processes[i]->callAt(trace.processes[i]->positionOf(*f));
        checkLastCall(table, trace.appDb, static_cast<int32_t>(trace.rankOf(i)), f ? &last : nullptr, sink);
    }
}

void checkTerminations(const vsk::TraceSummary& trace, const TAppDb& db, TCheckSink& sink) {
    const TFuncTable table;
    for (const vsk::ProcessSummary& p : trace.processes) {
        TCall last;
        last.kind = p.last.kind;
        last.location = p.last.location;
        checkLastCall(table, db, static_cast<int32_t>(p.rank), p.calls ? &last : nullptr, sink);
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
            const uint32_t location = c.createdAt < p->calls.size() ? p->locationOf(c.createdAt) : 0;
            checkOpen(trace.appDb, static_cast<int32_t>(r), c.id, location, sink);
        }
    }
}

void checkCommunicators(const vsk::TraceSummary& trace, const TAppDb& db, TCheckSink& sink) {
    const uint32_t n = trace.processCount();
    for (uint32_t r = 0; r < n; ++r)
        if (const vsk::ProcessSummary* p = trace.processByRank(r))
            for (const vsk::OpenComm& c : p->openComms) checkOpen(db, static_cast<int32_t>(r), c.id, c.location, sink);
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

namespace {

// next[k]: the first index after k whose value differs from v[k], or v.size().
std::vector<uint32_t> runEnds(const std::vector<uint32_t>& v) {
    const uint32_t n = static_cast<uint32_t>(v.size());
    std::vector<uint32_t> next(n, n);
    for (uint32_t k = n; k-- > 1;) next[k - 1] = v[k - 1] != v[k] ? k : next[k];
    return next;
}

// The first index k >= from with v[k] != x.
uint32_t firstOther(const std::vector<uint32_t>& v, const std::vector<uint32_t>& next, uint32_t from, uint32_t x) {
    if (from >= v.size()) return static_cast<uint32_t>(v.size());
    return v[from] != x ? from : next[from];
}

}  // namespace

void checkSendRecv(const std::vector<TMessageRow>& rows, TCheckSink& sink) {
    // sent[i][j] = allSent[i] + cell, received[j][i] = allReceived[j] + cell. Between the cells of
    // row i and of column i, a pair (i, j) compares allSent[i] with allReceived[j] and allSent[j]
    // with allReceived[i]; runs of equal values are skipped, so every step lands on a cell or a
    // finding.
    const uint32_t n = static_cast<uint32_t>(rows.size());
    std::vector<uint32_t> allSent(n), allReceived(n);
    for (uint32_t i = 0; i < n; ++i) {
        allSent[i] = rows[i].allSent;
        allReceived[i] = rows[i].allReceived;
    }
    const std::vector<uint32_t> sentRuns = runEnds(allSent), receivedRuns = runEnds(allReceived);

    // Columns of the cells: for column i, (row j, what j sent to i, what j received from i).
    std::vector<uint32_t> columnStart(static_cast<size_t>(n) + 1, 0);
    for (const TMessageRow& row : rows)
        for (const TMessageCell& c : row.cells)
            if (c.rank < n) ++columnStart[c.rank + 1];
    for (uint32_t i = 0; i < n; ++i) columnStart[i + 1] += columnStart[i];
    std::vector<TMessageCell> columns(columnStart[n]);
    {
        std::vector<uint32_t> fill(columnStart.begin(), columnStart.end() - 1);
        for (uint32_t j = 0; j < n; ++j)
            for (const TMessageCell& c : rows[j].cells)
                if (c.rank < n) columns[fill[c.rank]++] = TMessageCell{j, c.sent, c.received};
    }

    auto report = [&](uint32_t a, uint32_t b) { sink.unequalCounts(static_cast<int32_t>(a), static_cast<int32_t>(b)); };
    for (uint32_t i = 0; i < n; ++i) {
        const std::vector<TMessageCell>& own = rows[i].cells;
        auto rowCell =
            std::lower_bound(own.begin(), own.end(), i, [](const TMessageCell& c, uint32_t q) { return c.rank < q; });
        const TMessageCell* colCell = columns.data() + columnStart[i];
        const TMessageCell* colEnd = columns.data() + columnStart[i + 1];
        while (colCell != colEnd && colCell->rank < i) ++colCell;
        const uint32_t sentI = allSent[i], receivedI = allReceived[i];
        uint32_t j = i;
        while (j < n) {
            while (rowCell != own.end() && rowCell->rank >= n) ++rowCell;
            const uint32_t nextCell =
                std::min(rowCell != own.end() ? rowCell->rank : n, colCell != colEnd ? colCell->rank : n);
            if (j < nextCell) {
                const uint32_t k = std::min(firstOther(allReceived, receivedRuns, j, sentI),
                                            firstOther(allSent, sentRuns, j, receivedI));
                if (k >= nextCell) {
                    j = nextCell;
                    continue;
                }
                if (allReceived[k] != sentI) report(i, k);
                if (allSent[k] != receivedI) report(k, i);
                j = k + 1;
                continue;
            }
            uint32_t sentIJ = sentI, receivedIJ = receivedI, sentJI = allSent[j], receivedJI = allReceived[j];
            if (rowCell != own.end() && rowCell->rank == j) {
                sentIJ += rowCell->sent;
                receivedIJ += rowCell->received;
                ++rowCell;
            }
            if (colCell != colEnd && colCell->rank == j) {
                sentJI += colCell->sent;
                receivedJI += colCell->received;
                ++colCell;
            }
            if (sentIJ != receivedJI) report(i, j);
            if (sentJI != receivedIJ) report(j, i);
            ++j;
        }
    }
}

void checkSendRecv(const TTrace& trace, TCheckSink& sink) { checkSendRecv(messageCountRows(trace, 0), sink); }
