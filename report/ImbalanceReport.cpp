/*
 * Prints the load-imbalance text, one block for each entry of load.sections. A block holds a
 * title, a table with one row per rank, a second table with the spread of compute and MPI time,
 * and two lists of ranks. Header, separator and row widths are written separately and have to be
 * changed together, or the columns no longer line up.
 */
#include "ImbalanceReport.h"

#include "LineWriter.h"
#include "TimeOption.h"

namespace {

// Column width including the closing bar, so values are padded to kTime - 1 and the bar is added
// after them.
constexpr size_t kTime = 15;

// The widths repeat those of the header in printImbalance: 8 + 1 for the name, 11 + 1 for the
// imbalance, 8 + 1 for CV.
void spreadRow(LineWriter& w, const char* name, const TLoadSpread& s) {
    w.field(name, 8).ch('|').sint(s.min, kTime - 1).ch('|').fixed(s.mean, 2, kTime - 1).ch('|');
    w.sint(s.max, kTime - 1).ch('|').fixed(s.imbalance * 100.0, 2, 11).ch('|').fixed(s.variation, 3, 8).ch('|').end();
}

void rankList(LineWriter& w, const char* title, const std::vector<TRankLoad>& ranks) {
    w.text(title);
    for (size_t i = 0; i < ranks.size(); ++i) {
        w.text(i ? ", " : " ").uint(ranks[i].rank).text(" (").sint(ranks[i].compute()).text(" us)");
    }
    w.end();
}

}  // namespace

void printImbalance(std::FILE* out, const TImbalance& load, const TAppDb& db, const TTimeWindow& window) {
    LineWriter w(out);
    for (const TSectionLoad& s : load.sections) {
        // Section 0 is the whole run and gets no name from the database.
        if (s.section == 0)
            w.text("Load imbalance. Whole run").end();
        else
            w.text("Load imbalance. Section ")
                .uint(s.section)
                .text(" \"")
                .text(db.sectionName(s.section))
                .text("\"")
                .end();
        if (window.bounded()) w.text(windowLine(window)).end();
        w.field("rank|", 5).field("Run [us]|", kTime).field("Compute [us]|", kTime).field("MPI [us]|", kTime);
        w.field("Compute %|", 11).end();
        w.field("+", 5, '-')
            .field("+", kTime, '-')
            .field("+", kTime, '-')
            .field("+", kTime, '-')
            .field("+", 11, '-')
            .end();
        for (const TRankLoad& r : s.ranks) {
            w.uint(r.rank, 4).ch('|').sint(r.run, kTime - 1).ch('|').sint(r.compute(), kTime - 1).ch('|');
            w.sint(r.mpi, kTime - 1).ch('|');
            // A run time of 0 has no percentage, so a dash replaces the division; 750 us of 1000
            // us gives 75.00.
            if (r.run == 0)
                w.field("-", 10);
            else
                w.fixed(static_cast<double>(r.compute()) / static_cast<double>(r.run) * 100.0, 2, 10);
            w.ch('|').end();
        }
        w.field("|", 9).field("min [us]|", kTime).field("mean [us]|", kTime).field("max [us]|", kTime);
        w.field("Imbalance %|", 12).field("CV|", 9).end();
        w.field("+", 9, '-').field("+", kTime, '-').field("+", kTime, '-').field("+", kTime, '-').field("+", 12, '-');
        w.field("+", 9, '-').end();
        spreadRow(w, "Compute", s.compute);
        spreadRow(w, "MPI", s.mpi);
        rankList(w, "Slowest by compute time:", s.slowest);
        rankList(w, "Fastest by compute time:", s.fastest);
        w.end();
    }
}
