#pragma once
// The three consistency checks. Each reports its findings one at a time, in a fixed order,
// to a sink that words them (the console and the viewer word them differently).
#include <cstdint>
#include <string>
#include <vector>

#include "Statistics.h"

class TTrace;

class TCheckSink {
public:
    virtual ~TCheckSink() = default;
    // Last call of a process did not complete. name: kind with the unfinished bit cleared.
    virtual void cutOffCall(int32_t rank, const std::string& name, const std::string& file, uint32_t line) = 0;
    virtual void processWithoutCalls(int32_t rank) = 0;
    virtual void openCommunicator(int32_t rank, uint32_t id, const std::string& file, uint32_t line) = 0;
    // a sent to b a number of messages that b did not receive, or the other way round.
    virtual void unequalCounts(int32_t a, int32_t b) = 0;
};

// Processes by position in the current order; moves each process's cursor to its last call.
void checkTerminations(TTrace& trace, TCheckSink& sink);
// Ranks 0 .. processCount - 1 ascending; every never-freed communicator of the rank's process,
// in the order of its communicator list (world and self excluded).
void checkCommunicators(const TTrace& trace, TCheckSink& sink);
// Pairs i <= j of ranks 0 .. processCount - 1 over the whole trace; a rank without a process
// counts as having sent and received nothing.
void checkSendRecv(const TTrace& trace, TCheckSink& sink);
// The same comparison on counts of the whole trace (section 0) that the caller already has:
// a dense matrix, or sparse rows (time linear in the rows' cells and the findings, not n * n).
void checkSendRecv(const TRankMatrix<int32_t>& counts, TCheckSink& sink);
void checkSendRecv(const std::vector<TMessageRow>& rows, TCheckSink& sink);

namespace vsk {
class TraceSummary;
}
class TAppDb;

// The same checks over the summary of a trace that was read without its call records.
void checkTerminations(const vsk::TraceSummary& trace, const TAppDb& db, TCheckSink& sink);
void checkCommunicators(const vsk::TraceSummary& trace, const TAppDb& db, TCheckSink& sink);
