#pragma once
// The six reports and the check findings as tables (--format csv|json): the same figures that
// the text printers show, typed, one row at a time.
#include <cstdint>
#include <string>
#include <vector>

#include "Checks.h"
#include "ReportTable.h"
#include "Statistics.h"

class TAppDb;
namespace vsk {
class TraceSummary;
}

namespace vsk::out {

// Findings of the three checks as rows of the table "findings", in the order they are found.
class FindingsTable : public TCheckSink {
public:
    explicit FindingsTable(TableWriter& w);
    void cutOffCall(int32_t rank, const std::string& name, const std::string& file, uint32_t line) override;
    void processWithoutCalls(int32_t rank) override;
    void openCommunicator(int32_t rank, uint32_t id, const std::string& file, uint32_t line) override;
    void unequalCounts(int32_t a, int32_t b) override;
    void end() { table_.end(); }

private:
    Table table_;
};

// The rows are those of the listed ranks (`ranks`, ascending: the ranks the trace holds), row k
// for ranks[k].
// Timing per rank, ascending. Times in microseconds, shares of the rank's run as fractions.
void timingTable(TableWriter& w, const std::vector<TRankTimes>& rows, const std::vector<uint32_t>& ranks);
// Messages of every pair of listed ranks (rank, peer), both ascending: n * n rows.
void sendRecvTable(TableWriter& w, uint32_t section, const std::string& sectionName,
                   const std::vector<TMessageRow>& rows, const std::vector<uint32_t>& ranks);
void processTable(TableWriter& w, const vsk::TraceSummary& trace, const std::vector<uint32_t>& ranks);
void counterTable(TableWriter& w, const vsk::TraceSummary& trace, const TAppDb& db);
void sectionTable(TableWriter& w, const vsk::TraceSummary& trace, const TAppDb& db);
// Calls per kind of every rank in the order of the text report.
void functionTable(TableWriter& w, uint32_t section, const std::string& sectionName,
                   const std::vector<TRankFunctions>& rows, const std::vector<uint32_t>& ranks);

}  // namespace vsk::out
