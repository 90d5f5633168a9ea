/*
 * Prints the wait states as three text tables one after the other: times per rank with a sum row,
 * source locations, and pairs of receiver and sender. Rows come out in the order the result holds
 * them, since nothing is sorted or cut here. Headings, rules and rows set their widths separately,
 * so a changed column has to be changed in each of them.
 */
#include "WaitReport.h"

#include <string>

#include "LineWriter.h"
#include "TFuncTable.h"
#include "TimeOption.h"

namespace {

// Widths include the closing '|': a time has 12 places and then the bar.
constexpr size_t kTime = 13, kShare = 7;

// Indexed like TRankWaits::wait, whose values rankRow() prints in array order under these titles.
const char* const kWaitTitles[WAIT_KINDS] = {"Late sender|", "Late recv|", "Late bcast|", "Early reduce|", "N x N|"};

// A time in its column, then its share of the run in %; "-" when the run is 0.
void timeAndShare(LineWriter& w, int64_t time, int64_t run) {
    // A time of 25 in a run of 200 prints as 25 and 12.50.
    w.fixed(static_cast<double>(time), 0, kTime - 1).ch('|');
    if (run == 0)
        w.field("-", kShare - 1);
    else
        w.fixed(static_cast<double>(time) / static_cast<double>(run) * 100.0, 2, kShare - 1);
    w.ch('|');
}

void rankRow(LineWriter& w, const TRankWaits& r) {
    w.fixed(static_cast<double>(r.run), 0, kTime - 1).ch('|');
    timeAndShare(w, r.mpi, r.run);
    for (int64_t t : r.wait) timeAndShare(w, t, r.run);
    timeAndShare(w, r.total(), r.run);
    w.end();
}

// Kinds without a name of their own keep their number, so that two of them stay apart in the list.
std::string callName(const TFuncTable& table, uint32_t kind) {
    std::string name = table.nameOf(kind);
    if (name == "Unknown") name += " (" + std::to_string(kind) + ")";
    return name;
}

}  // namespace

void printWaitStates(std::FILE* out, const TWaitStates& waits, const TAppDb& db, const TTimeWindow& window) {
    LineWriter w(out);
    w.text("Wait states").end();
    if (window.bounded()) w.text(windowLine(window)).end();
    w.text("Times in us, shares in % of the rank's run").end();
    w.field("rank|", 5).field("Run|", kTime).field("MPI|", kTime).field("%|", kShare);
    for (const char* title : kWaitTitles) w.field(title, kTime).field("%|", kShare);
    w.field("Wait total|", kTime).field("%|", kShare).end();
    w.field("+", 5, '-').field("+", kTime, '-');
    // The two extra pairs of columns are MPI and the wait total.
    for (size_t k = 0; k < WAIT_KINDS + 2; ++k) w.field("+", kTime, '-').field("+", kShare, '-');
    w.end();
    for (size_t r = 0; r < waits.ranks.size(); ++r) {
        const TRankWaits& row = waits.ranks[r];
        w.sint(static_cast<int64_t>(r), 4).ch('|');
        // An absent rank still gets its row, because the row number is the rank.
        if (!row.present) {
            w.field("-", kTime - 1).ch('|');
            for (size_t k = 0; k < WAIT_KINDS + 2; ++k) w.field("-", kTime - 1).ch('|').field("-", kShare - 1).ch('|');
            w.end();
            continue;
        }
        rankRow(w, row);
    }
    w.field("all|", 5);
    rankRow(w, waits.sum);
    w.end();

    const TFuncTable table;
    w.text("Wait by source location, most first").end();
    w.field("Total [us]|", kTime).field("Count|", 11).field("Worst [us]|", kTime).field("Rank|", 7);
    w.field("At [us]|", 15).text(" Call at [file:line]").end();
    w.field("+", kTime, '-').field("+", 11, '-').field("+", kTime, '-').field("+", 7, '-').field("+", 15, '-').end();
    for (const TWaitSite& s : waits.sites) {
        w.fixed(static_cast<double>(s.total), 0, kTime - 1).ch('|').uint(s.count, 10).ch('|');
        w.fixed(static_cast<double>(s.worstWait), 0, kTime - 1).ch('|').uint(s.worstRank, 6).ch('|');
        w.sint(s.worstStart, 14).text("| ").text(callName(table, s.kind)).text(" at ");
        w.text(db.fileName(s.location >> 16)).ch(':').uint(s.location & 0xFFFF).end();
    }
    w.end();

    w.text("Late sender by rank pair, most first").end();
    w.field("Receiver|", 10).field("Sender|", 10).field("Count|", 11).field("Late sender [us]|", 18).end();
    w.field("+", 10, '-').field("+", 10, '-').field("+", 11, '-').field("+", 18, '-').end();
    for (const TWaitPair& p : waits.pairs) {
        w.uint(p.receiver, 9).ch('|').uint(p.sender, 9).ch('|').uint(p.count, 10).ch('|');
        w.fixed(static_cast<double>(p.total), 0, 17).ch('|').end();
    }
    w.end();
}
