/*
 * Builds CSV tables from a trace by appending to one string: head() writes the title line and
 * column names, then each record is put together from num(), share() and appendField(). table()
 * fetches the rank list once and decides whether the timing and matrix tables can be read by row
 * position or must be asked for rank by rank. findResults() writes the matches of a search with
 * the same helpers. Field order in every record has to follow the column list given to head().
 */
#include "StatCsv.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <vector>

#include "CallSearch.h"
#include "CsvField.h"
#include "TFuncTable.h"
#include "Statistics.h"
#include "TTrace.h"
#include "TViewFilter.h"

namespace StatCsv {

void appendField(std::string& s, std::string_view field) { vsk::appendCsvField(s, field); }

namespace {

// The first line and the column names of a block.
void head(std::string& s, std::string_view name, std::initializer_list<std::string_view> columns,
          const TTrace* trace = nullptr, uint32_t section = 0) {
    appendField(s, name);
    if (trace != nullptr) {
        s.append(",section=").append(std::to_string(section)).push_back(',');
        // Name and value go in as one field, so a comma in the section name quotes the whole
        // name=value text.
        appendField(s, "section_name=" + trace->sectionName(section));
    }
    s.push_back('\n');
    bool first = true;
    for (std::string_view c : columns) {
        if (!first) s.push_back(',');
        first = false;
        appendField(s, c);
    }
    s.push_back('\n');
}

// The comma goes before the value, so the first field of a record passes false and no record ends
// in a stray comma.
template <typename T>
void num(std::string& s, T v, bool comma = true) {
    if (comma) s.push_back(',');
    s.append(std::to_string(v));
}

// A share in the shortest form that reads back to the same double; empty when the whole is 0.
void share(std::string& s, int64_t part, int64_t whole) {
    s.push_back(',');
    // The comma is already written, so returning here leaves an empty field and the later columns
    // stay in place.
    if (whole == 0) return;
    char b[32];
    const auto r = std::to_chars(b, b + sizeof b, static_cast<double>(part) / static_cast<double>(whole));
    s.append(b, r.ptr);
}

// inet_ntop reads the four bytes in memory order, so the value is used without a swap;
// INET_ADDRSTRLEN has room for the longest IPv4 text and its terminator.
std::string dotted(uint32_t address) {
    in_addr a{};
    a.s_addr = address;  // network byte order
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

void processes(std::string& s, const TTrace& trace, const std::vector<uint32_t>& ranks) {
    head(s, "processes", {"rank", "node", "node_ip"});
    for (uint32_t r : ranks) {
        uint32_t nodeIndex = 0, node = 0;
        // A rank without a node gets no record at all, unlike in timing, where an absent rank
        // keeps its line.
        if (!trace.processNode(r, nodeIndex, node)) continue;
        num(s, r, false);
        num(s, static_cast<int32_t>(nodeIndex));
        s.push_back(',');
        appendField(s, dotted(node));
        s.push_back('\n');
    }
}

// Collects one TRankTimes per record by either route, then writes them all in one loop. With
// sparse set, row k belongs to ranks[k]; otherwise the row position is itself the rank.
void timing(std::string& s, const TTrace& trace, const std::vector<uint32_t>& ranks, bool sparse) {
    head(s, "timing",
         {"rank", "time_us", "init_us", "init_fraction", "fin_us", "fin_fraction", "send_us", "send_fraction",
          "recv_us", "recv_fraction"});
    std::vector<TRankTimes> rows;
    if (!sparse) {
        rows = timingTable(trace);
    } else {
        for (uint32_t r : ranks) {
            TRankTimes& t = rows.emplace_back();
            t.present = true;
            t.duration = trace.processDuration(r);
            trace.processTimes(r, t.init, t.fin, t.send, t.recv);
        }
    }
    for (size_t k = 0; k < rows.size(); ++k) {
        const TRankTimes& t = rows[k];
        num(s, sparse ? ranks[k] : static_cast<uint32_t>(k), false);
        if (!t.present) {
            // The rank is already written; the commas stand for the empty figures.
            s.append(",,,,,,,,,\n");
            continue;
        }
        num(s, t.duration);
        // Each time is followed by its share of the duration: 250 of 1000 us writes ",250,0.25".
        // The list order must match the header's column pairs.
        for (int64_t part : {t.init, t.fin, t.send, t.recv}) {
            num(s, part);
            share(s, part, t.duration);
        }
        s.push_back('\n');
    }
}

void counters(std::string& s, const TTrace& trace) {
    head(s, "counters", {"rank", "count", "file", "line"});
    for (const TCounter& c : trace.counters()) {
        num(s, c.rank, false);
        num(s, static_cast<int32_t>(c.count));
        s.push_back(',');
        appendField(s, trace.fileName(c.location >> 16));
        num(s, c.location & 0xFFFFu);
        s.push_back('\n');
    }
}

// send_recv (counts, read as signed) or data_size (bytes, unsigned): rank, peer, sent, received.
void matrix(std::string& s, const TTrace& trace, bool bytes, uint32_t section, const std::vector<uint32_t>& ranks,
            bool sparse) {
    head(s, bytes ? "data_size" : "send_recv", {"rank", "peer", "sent", "received"}, &trace, section);
    const auto pair = [&s, bytes](uint32_t r, uint32_t q, uint32_t sent, uint32_t received) {
        num(s, r, false);
        num(s, q);
        if (bytes) {
            num(s, sent);
            num(s, received);
        } else {
            // Counts travel through pair as unsigned and get their sign back here: 4294967295 is
            // written as -1.
            num(s, static_cast<int32_t>(sent));
            num(s, static_cast<int32_t>(received));
        }
        s.push_back('\n');
    };
    // Asks the trace for each pair of listed ranks, so gaps in the numbering yield no records.
    if (sparse) {
        for (uint32_t r : ranks)
            for (uint32_t q : ranks) {
                if (bytes) {
                    uint32_t sent = 0, received = 0;
                    trace.messageSizes(r, q, sent, received, section);
                    pair(r, q, sent, received);
                } else {
                    int32_t sent = 0, received = 0;
                    trace.messageCounts(r, q, sent, received, section);
                    pair(r, q, static_cast<uint32_t>(sent), static_cast<uint32_t>(received));
                }
            }
        return;
    }
    const std::vector<TMessageRow> rows = bytes ? messageSizeRows(trace, section) : messageCountRows(trace, section);
    const uint32_t n = static_cast<uint32_t>(rows.size());
    for (uint32_t r = 0; r < n; ++r) {
        const TMessageRow& row = rows[r];
        // An absent sender still gets a record for each peer, with both figures empty, so the
        // table stays n x n.
        if (!row.present) {
            for (uint32_t q = 0; q < n; ++q) {
                num(s, r, false);
                num(s, q);
                s.append(",,\n");
            }
            continue;
        }
        // Walks the row's cells in step with q, which needs them in ascending rank order: a cell
        // out of order would stop the iterator and lose the rest.
        auto cell = row.cells.begin();
        for (uint32_t q = 0; q < n; ++q) {
            // The row's common amount applies to every peer and a cell adds to it: with allSent 2
            // and a cell for rank 5 with sent 3, peer 4 gets 2 and peer 5 gets 5.
            uint32_t sent = row.allSent, received = row.allReceived;
            if (cell != row.cells.end() && cell->rank == q) {
                sent += cell->sent;
                received += cell->received;
                ++cell;
            }
            pair(r, q, sent, received);
        }
    }
}

}  // namespace

std::string table(const TTrace& trace, int kind, uint32_t section) {
    const std::vector<uint32_t> ranks = TViewFilter::rankEntries(trace);
    // Looks only at the last entry, so it relies on ascending ranks. Ranks 0, 1, 5 with a
    // processCount() of 3 are sparse, since 5 >= 3; ranks 0, 1, 2 are not.
    const bool sparse = !ranks.empty() && ranks.back() >= trace.processCount();
    std::string s;
    switch (kind) {
    case 1: processes(s, trace, ranks); break;
    case 2: timing(s, trace, ranks, sparse); break;
    case 3: matrix(s, trace, false, section, ranks, sparse); break;
    case 4: counters(s, trace); break;
    case 5: matrix(s, trace, true, section, ranks, sparse); break;
    default: break;
    }
    return s;
}

std::string findResults(const TTrace& trace, const TMatchSet& matches) {
    std::string s;
    head(s, "find_results", {"rank", "kind", "name", "start_us", "end_us", "duration_us", "file", "line"});
    const TFuncTable names;
    for (const TCallMatch& m : matches.inOrder()) {
        const uint32_t position = m.position;
        const TFunc& f = m.proc->calls[position];
        // Clears the unfinished flag so that the number written and the name looked up both refer
        // to the plain kind.
        const uint32_t kind = f.kind & ~KIND_UNFINISHED;
        const uint32_t location = m.proc->locationOf(position);
        num(s, m.rank, false);
        num(s, kind);
        s.push_back(',');
        appendField(s, names.nameOf(kind));
        // Times come from the match, not from the call record f, and the duration is their
        // difference, so the three columns always agree.
        num(s, m.start);
        num(s, m.end);
        num(s, m.end - m.start);
        s.push_back(',');
        appendField(s, trace.fileName(location >> 16));
        num(s, location & 0xFFFFu);
        s.push_back('\n');
    }
    return s;
}

}  // namespace StatCsv
