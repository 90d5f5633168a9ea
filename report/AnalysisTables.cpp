/*
 * Turns finished wait-state and load-imbalance figures into rows for a TableWriter, and reduces
 * the wait figures to a single share. Each table function declares a column list, makes a Table on
 * the caller's writer and passes it rows whose cells match the columns by position, so a column
 * and its cell have to be added, moved or removed together. File and section names are looked up
 * in the TAppDb, call names in a TFuncTable.
 */
#include "AnalysisTables.h"

#include <algorithm>
#include <string>

#include "TAppDb.h"
#include "TFuncTable.h"

namespace vsk::out {

namespace {

constexpr CellType I = CellType::integer;
constexpr CellType U = CellType::unsigned_;
constexpr CellType R = CellType::real;
constexpr CellType F = CellType::fraction;
constexpr CellType T = CellType::text;

const char* const kWaitNames[WAIT_KINDS] = {"late_sender", "late_receiver", "late_broadcast", "early_reduce",
                                            "nxn"};

// Adds the code to the name of a kind the table does not know, so that two such kinds stay apart
// in the output: kind 77 becomes "Unknown (77)".
std::string callName(const TFuncTable& table, uint32_t kind) {
    std::string name = table.nameOf(kind);
    if (name == "Unknown") name += " (" + std::to_string(kind) + ")";
    return name;
}

}  // namespace

void waitTables(TableWriter& w, const TWaitStates& waits, const TAppDb& db) {
    {
        // The inner scope ends this Table's life before the next one is made on the same writer.
        static const Column columns[] = {
            {"rank", T},           {"run_us", I},          {"mpi_us", I},           {"mpi_fraction", F},
            {"late_sender_us", I}, {"late_sender_fraction", F}, {"late_receiver_us", I},
            {"late_receiver_fraction", F}, {"late_broadcast_us", I}, {"late_broadcast_fraction", F},
            {"early_reduce_us", I}, {"early_reduce_fraction", F}, {"nxn_us", I}, {"nxn_fraction", F},
            {"total_us", I},       {"total_fraction", F}};
        Table t(w, "waits", columns);
        // Writes one row for a rank or for the sum. A rank that is not present still gets its row,
        // with every cell but the name null, so it reads as missing and not as zero.
        const auto row = [&](const std::string& rank, const TRankWaits& r) {
            if (!r.present) {
                std::vector<Cell> cells(std::size(columns));
                cells[0] = Cell(rank);
                t.row(cells);
                return;
            }
            const double run = static_cast<double>(r.run);
            std::vector<Cell> cells{Cell(rank), Cell(r.run), Cell(r.mpi), fraction(static_cast<double>(r.mpi), run)};
            // Each wait kind fills two columns, time and share of the run time. The order of
            // r.wait therefore has to be the order of the column pairs above: 4 leading cells, 5
            // pairs and the total's pair make the 16 columns.
            for (int64_t v : r.wait) {
                cells.emplace_back(v);
                cells.push_back(fraction(static_cast<double>(v), run));
            }
            cells.emplace_back(r.total());
            cells.push_back(fraction(static_cast<double>(r.total()), run));
            t.row(cells);
        };
        // A text cell is held as a string_view, so the strings live here, outside the row lambda,
        // and the vector gets its full size first so that they never move.
        std::vector<std::string> names(waits.ranks.size());
        for (size_t r = 0; r < waits.ranks.size(); ++r) {
            names[r] = std::to_string(r);
            row(names[r], waits.ranks[r]);
        }
        const std::string all = "all";
        row(all, waits.sum);
    }
    const TFuncTable table;
    {
        static const Column columns[] = {{"file", T},       {"line", U},        {"call", T},
                                         {"count", U},      {"total_us", I},    {"worst_rank", U},
                                         {"worst_us", I},   {"worst_start_us", I}};
        Table t(w, "wait_sites", columns);
        for (const TWaitSite& s : waits.sites) {
            const std::string file = db.fileName(s.location >> 16), call = callName(table, s.kind);
            t.row({file, s.location & 0xFFFFu, call, s.count, s.total, s.worstRank, s.worstWait, s.worstStart});
        }
    }
    static const Column pairColumns[] = {{"receiver", U}, {"sender", U}, {"count", U}, {"late_sender_us", I}};
    Table t(w, "wait_pairs", pairColumns);
    for (const TWaitPair& p : waits.pairs) t.row({p.receiver, p.sender, p.count, p.total});
}

void imbalanceTables(TableWriter& w, const TImbalance& imbalance, const TAppDb& db) {
    {
        static const Column columns[] = {
            {"section", U},          {"section_name", T},       {"ranks", U},
            {"compute_min_us", I},   {"compute_mean_us", R},    {"compute_max_us", I},
            {"compute_imbalance", F}, {"compute_variation", R}, {"mpi_min_us", I},
            {"mpi_mean_us", R},      {"mpi_max_us", I},         {"mpi_imbalance", F},
            {"mpi_variation", R}};
        Table t(w, "imbalance", columns);
        for (const TSectionLoad& s : imbalance.sections) {
            // Section 0 is not looked up and gets an empty name.
            const std::string name = s.section == 0 ? std::string() : db.sectionName(s.section);
            const auto share = [](double v) { return Cell(v); };
            t.row({s.section, name, static_cast<uint64_t>(s.ranks.size()), s.compute.min, s.compute.mean,
                   s.compute.max, share(s.compute.imbalance), s.compute.variation, s.mpi.min, s.mpi.mean, s.mpi.max,
                   share(s.mpi.imbalance), s.mpi.variation});
        }
    }
    static const Column columns[] = {{"section", U}, {"rank", U},   {"run_us", I},  {"mpi_us", I},
                                     {"compute_us", I}, {"slowest", CellType::boolean},
                                     {"fastest", CellType::boolean}};
    Table t(w, "imbalance_ranks", columns);
    for (const TSectionLoad& s : imbalance.sections) {
        // Tells whether a rank is in a list. The two flags of a row are looked up independently of
        // each other.
        const auto in = [](const std::vector<TRankLoad>& list, uint32_t rank) {
            return std::any_of(list.begin(), list.end(), [&](const TRankLoad& l) { return l.rank == rank; });
        };
        for (const TRankLoad& r : s.ranks)
            t.row({s.section, r.rank, r.run, r.mpi, r.compute(), in(s.slowest, r.rank), in(s.fastest, r.rank)});
    }
}

// Divides the summed wait time by the summed run time: 30 us of waits in 400 us give 0.075, a
// fraction and not a percentage. A sum that is absent or has no positive run time gives nothing,
// which also keeps the division away from zero.
std::optional<double> waitShare(const TWaitStates& waits) {
    if (!waits.sum.present || waits.sum.run <= 0) return std::nullopt;
    return static_cast<double>(waits.sum.total()) / static_cast<double>(waits.sum.run);
}

}  // namespace vsk::out
