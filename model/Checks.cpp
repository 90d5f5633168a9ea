// Consistency checks over a loaded trace; findings go to the caller's sink as they are found.
#include "Checks.h"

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
    const uint32_t n = counts.n;
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = i; j < n; ++j) {
            if (counts.sentAt(i, j) != counts.receivedAt(j, i))
                sink.unequalCounts(static_cast<int32_t>(i), static_cast<int32_t>(j));
            if (counts.sentAt(j, i) != counts.receivedAt(i, j))
                sink.unequalCounts(static_cast<int32_t>(j), static_cast<int32_t>(i));
        }
    }
}

void checkSendRecv(const TTrace& trace, TCheckSink& sink) { checkSendRecv(messageCountMatrix(trace, 0), sink); }
