/*
 * Turns analysis results into the typed tables of the machine-readable reports. Each function
 * pairs a fixed column list with rows whose cells follow the same order, and the local Table
 * closes itself on return. FindingsTable instead keeps one table open as a member, so that
 * different checks can add rows to it. Where rows and ranks come as two vectors, they run in
 * parallel: entry k of one belongs to entry k of the other.
 */
#include "ReportTables.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "TAppDb.h"
#include "TFuncTable.h"
#include "TNode.h"
#include "TraceSummary.h"

namespace vsk::out {

namespace {

constexpr CellType I = CellType::integer, U = CellType::unsigned_, F = CellType::fraction, T = CellType::text;

// One layout serves all the findings: each kind fills the columns that apply to it and passes {}
// for the rest, which becomes a null cell. A new column needs a cell in every row call below.
const Column kFindingColumns[] = {{"check", T}, {"finding", T},      {"rank", I},   {"call", T},    {"file", T},
                                  {"line", U},  {"communicator", U}, {"sender", I}, {"receiver", I}};

}  // namespace

FindingsTable::FindingsTable(TableWriter& w) : table_(w, "findings", kFindingColumns) {}

void FindingsTable::cutOffCall(int32_t rank, const std::string& name, const std::string& file, uint32_t line) {
    // The cells only view name and file, which is enough because the row is handed to the writer
    // before this returns.
    table_.row({"terminations", "cut_off_call", rank, name, file, line, {}, {}, {}});
}

void FindingsTable::processWithoutCalls(int32_t rank) {
    table_.row({"terminations", "process_without_calls", rank, {}, {}, {}, {}, {}, {}});
}

void FindingsTable::openCommunicator(int32_t rank, uint32_t id, const std::string& file, uint32_t line) {
    table_.row({"communicators", "open_communicator", rank, {}, file, line, id, {}, {}});
}

void FindingsTable::unequalCounts(int32_t a, int32_t b) {
    // The two ranks go under sender and receiver; the rank column stays null because the finding
    // concerns a pair.
    table_.row({"send_recv", "unequal_counts", {}, {}, {}, {}, {}, a, b});
}

void timingTable(TableWriter& w, const std::vector<TRankTimes>& rows, const std::vector<uint32_t>& ranks) {
    static const Column columns[] = {{"rank", I},    {"time_us", I},      {"init_us", I}, {"init_fraction", F},
                                     {"fin_us", I},  {"fin_fraction", F}, {"send_us", I}, {"send_fraction", F},
                                     {"recv_us", I}, {"recv_fraction", F}};
    Table t(w, "timing", columns);
    for (size_t k = 0; k < rows.size(); ++k) {
        const TRankTimes& x = rows[k];
        const uint32_t r = ranks[k];
        if (!x.present) {
            // An absent rank keeps its row, with nulls instead of zeros, so it can be told from a
            // rank that spent no time.
            t.row({r, {}, {}, {}, {}, {}, {}, {}, {}, {}});
            continue;
        }
        const double total = static_cast<double>(x.duration);
        // A duration of 0 makes the shares null; an init of 50 in a duration of 200 gives 0.25.
        const auto share = [&](int64_t part) { return fraction(static_cast<double>(part), total); };
        t.row(
            {r, x.duration, x.init, share(x.init), x.fin, share(x.fin), x.send, share(x.send), x.recv, share(x.recv)});
    }
}

void sendRecvTable(TableWriter& w, uint32_t section, const std::string& sectionName,
                   const std::vector<TMessageRow>& rows, const std::vector<uint32_t>& ranks) {
    static const Column columns[] = {{"rank", I}, {"peer", I}, {"sent", I}, {"received", I}};
    Table t(w, "send_recv", columns);
    // Parameters are passed on when the table begins, so they must be set before blocks() is
    // called.
    t.param("section", section).param("section_name", sectionName);
    const uint32_t n = static_cast<uint32_t>(rows.size());
    // One block per rank: n rows each, rendered on several threads for large matrices.
    t.blocks(n, [&](size_t b, RowOut& out) {
        // Blocks may run at the same time, so this body only reads the shared vectors and keeps
        // its cursor and sums local.
        const uint32_t i = ranks[b];
        const TMessageRow& row = rows[b];
        if (!row.present) {
            for (uint32_t k : ranks) out({i, k, {}, {}});
            return;
        }
        // row.cells is sparse and is merged with ranks in one pass. The cursor never moves back,
        // so both must be in ascending rank order, or matching cells would be passed over.
        auto cell = row.cells.begin();
        for (uint32_t k : ranks) {
            // The all-peer counts are the base for every peer, and a matching cell adds to them:
            // with allSent 2 and a cell for rank 5 with sent 3, peer 5 gets 5 and a peer without a
            // cell gets 2.
            uint32_t sent = row.allSent, received = row.allReceived;
            while (cell != row.cells.end() && cell->rank < k) ++cell;
            if (cell != row.cells.end() && cell->rank == k) {
                sent += cell->sent;
                received += cell->received;
                ++cell;
            }
            out({i, k, static_cast<int32_t>(sent), static_cast<int32_t>(received)});
        }
    });
}

void processTable(TableWriter& w, const vsk::TraceSummary& trace, const std::vector<uint32_t>& ranks) {
    static const Column columns[] = {{"rank", I}, {"node", I}, {"node_ip", T}};
    Table t(w, "processes", columns);
    for (uint32_t r : ranks) {
        const vsk::ProcessSummary* p = trace.processByRank(r);
        // A rank without a process gets no row here, unlike in the timing table.
        if (!p) continue;
        in_addr addr{};
        // The node value is used as an address already in network byte order.
        addr.s_addr = p->node;
        // Starts as an empty string, which is what the row shows if the conversion fails.
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addr, ip, sizeof ip);
        t.row({r, static_cast<int32_t>(p->nodeIndex), ip});
    }
}

void counterTable(TableWriter& w, const vsk::TraceSummary& trace, const TAppDb& db) {
    static const Column columns[] = {{"rank", U}, {"count", I}, {"file", T}, {"line", U}};
    Table t(w, "counters", columns);
    for (const TCounter& c : trace.counters)
        t.row({c.rank, static_cast<int32_t>(c.count), db.fileName(c.location >> 16), c.location & 0xFFFFu});
}

void sectionTable(TableWriter& w, const vsk::TraceSummary& trace, const TAppDb& db) {
    static const Column columns[] = {{"section", U}, {"name", T}};
    Table t(w, "sections", columns);
    for (uint32_t s : trace.sections) t.row({s, db.sectionName(s)});
}

void functionTable(TableWriter& w, uint32_t section, const std::string& sectionName,
                   const std::vector<TRankFunctions>& rows, const std::vector<uint32_t>& ranks) {
    static const Column columns[] = {{"rank", I}, {"kind", U}, {"name", T}, {"calls", U}};
    const TFuncTable names;
    Table t(w, "functions", columns);
    t.param("section", section).param("section_name", sectionName);
    // One row per rank and kind; a rank with no counts adds no rows.
    for (size_t j = 0; j < rows.size(); ++j)
        for (const auto& [kind, count] : rows[j].counts) t.row({ranks[j], kind, names.nameOf(kind), count});
}

}  // namespace vsk::out
