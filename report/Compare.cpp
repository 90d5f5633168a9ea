/*
 * Gathers the figures of a run and sets two runs side by side, as text or as tables. runFigures
 * takes run times and messages from the trace summary, then reads the file again and lets KindSink
 * add up time and calls per rank and per kind, and only then forms the totals. Two such results
 * make a Comparison, which printComparison and writeComparison join by rank number and by kind
 * code. Both take their ranking from largestChanges, and a side that lacks a rank or kind is shown
 * as missing, not as zero.
 */
#include "Compare.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "LineWriter.h"
#include "MessageRule.h"
#include "TFunc.h"
#include "TFuncTable.h"
#include "TimeMath.h"
#include "TraceBytes.h"
#include "TraceFraming.h"
#include "TraceSummary.h"

namespace vsk::out {

namespace {

// Sums the calls of every process by kind and by rank. A header that repeats a rank continues
// that rank's process.
struct KindSink {
    // Its ranks have to be at full size before the pass starts, since the pointer below points
    // into that vector and a resize would leave it dangling.
    RunFigures& f;
    RankRun* rank = nullptr;  // where the current process's calls go; null: a rank beyond the process count

    // Directs the calls that follow to this header's rank. Nothing is reset, so a second header
    // for the same rank goes on adding to the earlier sums.
    bool header(const char* p) {
        const uint32_t r = load32(p + vsk::header::RANK);
        rank = r < f.ranks.size() ? &f.ranks[r] : nullptr;
        return true;
    }
    bool call(const char* p, bool, const char*, uint32_t) {
        const uint32_t recorded = load32(p + call::KIND);
        // With the unfinished mark cleared, finished and unfinished calls of a kind share one
        // entry. The recorded code, mark included, is kept for the message test further down.
        const uint32_t kind = recorded & ~KIND_UNFINISHED_BIT;
        // Section markers are left out before anything is added, so they count neither for the
        // kinds nor for the ranks.
        if (kind == K_SECTION) return true;
        const int64_t d = wrapSub(load64(p + call::END), load64(p + call::START));
        // The first call of a kind creates its entry with zeros.
        KindRun& k = f.kinds[kind];
        k.time = wrapAdd(k.time, d);
        ++k.calls;
        // Whether a call sends or receives does not depend on its root: any ranks will do.
        if (countsAsMessage(callFlags(recorded, 0, 0))) ++k.messages;
        // A call of a rank beyond the process count has been added to its kind above but goes to
        // no rank, so the sums over the kinds can be larger than the sums over the ranks.
        if (rank) {
            rank->mpiTime = wrapAdd(rank->mpiTime, d);
            ++rank->calls;
        }
        return true;
    }
    bool counter(const char*) { return true; }
};

}  // namespace

// Fills f in three steps: ranks from the summary, kinds and MPI time from a second read, totals
// last. A return of false can come after the first step or in the middle of the second, so f then
// holds partial figures and its totals are still 0.
bool runFigures(const std::string& file, const vsk::TraceSummary& summary, RunFigures& f) {
    const uint32_t n = summary.processCount();
    f = RunFigures();
    f.ranks.resize(n);
    for (uint32_t r = 0; r < n; ++r) {
        const vsk::ProcessSummary* p = summary.processByRank(r);
        // A rank without a process keeps present false, which the reports show as missing.
        if (!p) continue;
        RankRun& x = f.ranks[r];
        x.present = true;
        x.time = p->times.duration;
        // The allSent and allReceived counts apply to every rank, hence the factor n; the cells
        // add what concerns single ranks, leaving out ranks outside the run. With n = 4, allSent =
        // 2, allReceived = 0 and one cell of 3 sent and 5 received, m is 8 + 8 = 16.
        int64_t m = static_cast<int64_t>(p->counts.allSent + p->counts.allReceived) * n;
        for (const TMessageCell& c : p->counts.cells)
            if (c.rank < n) m += static_cast<int64_t>(c.sent) + c.received;
        x.messages = m;
    }

    // A pipe gives its bytes once, to the summary: only a regular file can be read again.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    vsk::TraceBytes bytes;
    if (bytes.open(file) != vsk::TraceBytes::Status::ok) return false;
    // One sink serves the whole file, as a process's calls may continue in the next window and
    // have to go to the rank its header chose.
    KindSink sink{f};
    std::vector<char> scratch;
    const uint64_t size = bytes.size();
    uint64_t at = 0;
    // Starts with windows of 4 MiB.
    size_t chunk = size_t{1} << 22;
    // Each turn frames the whole records in a window that begins at a record's start, then moves
    // on by the bytes consumed. A record cut by the window's end is read again in full at the
    // start of the next window.
    while (at < size) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(chunk, size - at));
        const char* data = bytes.view(at, length, scratch);
        if (!data) return false;
        const vsk::FrameResult r = vsk::frameRecords(data, 0, length, length, sink);
        if (r.end == vsk::FrameEnd::badCode) break;  // the summary has told of it already
        // No progress means that not even one record fits the window. If the window already
        // reaches the end of the file, more bytes cannot help; otherwise the same place is tried
        // again with twice the size, so a 5 MiB record is taken at 8 MiB. Without this the loop
        // would never end.
        if (r.next == 0) {
            if (length == size - at) break;  // a record cut short at the end of the file
            chunk *= 2;                      // a record longer than the chunk
            continue;
        }
        at += r.next;
    }

    // Ranks run side by side, so the run time is the longest one, while MPI time, calls and
    // messages are summed. Run times of 100 and 140 with MPI times of 30 and 50 give 140 and 80;
    // the total MPI time can thus exceed the run time.
    for (const RankRun& x : f.ranks) {
        if (!x.present) continue;
        f.runTime = std::max(f.runTime, x.time);
        f.mpiTime = wrapAdd(f.mpiTime, x.mpiTime);
        f.calls += x.calls;
        f.messages += x.messages;
    }
    return true;
}

// From 200 to 250 the result is 0.25, from 200 to 150 it is -0.25. The text report and the
// --fail-on conditions multiply it by 100 themselves.
std::optional<double> change(double base, double value) {
    if (base == 0.0) return std::nullopt;
    return (value - base) / base;
}

namespace {

// A change that does not exist, because the base is 0, becomes a null cell.
Cell changeCell(double base, double value) {
    const std::optional<double> c = change(base, value);
    return c ? Cell(*c) : Cell();
}

// One candidate for the list of largest changes. Where a side is missing its figure stays 0 and
// its flag is false, so the entry is ranked by the other side's full figure but printed without a
// difference.
struct Largest {
    bool isRank = true;
    uint32_t key = 0;  // rank or kind
    const char* figure = "";
    int64_t base = 0, value = 0;
    bool hasBase = true, hasValue = true;
    int64_t diff() const { return wrapSub(value, base); }
};

// Collects two time figures per rank and one per kind, drops those that did not change and returns
// at most five, largest difference first. Growth and shrinkage weigh the same: -300 comes before
// +200. Entries of equal size come in no fixed order, since partial_sort is not stable.
std::vector<Largest> largestChanges(const Comparison& c) {
    std::vector<Largest> all;
    const size_t n = std::max(c.base.ranks.size(), c.run.ranks.size());
    for (uint32_t r = 0; r < n; ++r) {
        const RankRun b = r < c.base.ranks.size() ? c.base.ranks[r] : RankRun();
        const RankRun v = r < c.run.ranks.size() ? c.run.ranks[r] : RankRun();
        // A rank that neither run has offers nothing to compare.
        if (!b.present && !v.present) continue;
        all.push_back({true, r, "time_us", b.time, v.time, b.present, v.present});
        all.push_back({true, r, "mpi_time_us", b.mpiTime, v.mpiTime, b.present, v.present});
    }
    // Joins the kinds of both runs by code. The pointers lead into the maps of c, and a null one
    // marks the side without that kind.
    std::map<uint32_t, std::pair<const KindRun*, const KindRun*>> kinds;
    for (const auto& [k, x] : c.base.kinds) kinds[k].first = &x;
    for (const auto& [k, x] : c.run.kinds) kinds[k].second = &x;
    for (const auto& [k, pair] : kinds)
        all.push_back({false, k, "time_us", pair.first ? pair.first->time : 0, pair.second ? pair.second->time : 0,
                       pair.first != nullptr, pair.second != nullptr});
    // Has to come before the cut to five, or unchanged figures could fill up the list.
    std::erase_if(all, [](const Largest& x) { return x.diff() == 0; });
    const auto magnitude = [](const Largest& x) {
        const int64_t d = x.diff();
        // Negating in unsigned arithmetic gives the right size even for the smallest int64_t,
        // whose negation does not fit the signed type.
        return d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    };
    const size_t keep = std::min<size_t>(5, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(),
                      [&](const Largest& a, const Largest& b) { return magnitude(a) > magnitude(b); });
    all.resize(keep);
    return all;
}

std::string kindName(const TFuncTable& names, uint32_t kind) { return names.nameOf(kind); }

// Text layout: a figure's base, value, difference and change in % (2 decimals), "-" where there
// is none.
void figureFields(LineWriter& w, bool hasBase, double base, bool hasValue, double value) {
    const auto number = [&](bool has, double v) {
        if (has)
            w.fixed(v, 0, 12);
        else
            w.field("-", 12);
        w.ch('|');
    };
    number(hasBase, base);
    number(hasValue, value);
    // Difference and change need both sides; with one missing, both show "-". With a base of 0
    // only the change does.
    number(hasBase && hasValue, value - base);
    const std::optional<double> c = hasBase && hasValue ? change(base, value) : std::nullopt;
    if (c)
        w.fixed(*c * 100.0, 2, 9);
    else
        w.field("-", 9);
    w.ch('|');
}

// The widths include the bar: 13 here for the 12 characters and bar of a number in figureFields,
// 10 for the 9 and bar of the change. Change them in both places or the columns no longer line up.
void figureHeader(LineWriter& w, const char* name) {
    w.field(std::string(name) + " base|", 13).field("this|", 13).field("diff|", 13).field("change %|", 10);
}

}  // namespace

// Prints four blocks: totals, largest changes, ranks and kinds. The counts are converted to double
// because figureFields takes all figures that way.
void printComparison(std::FILE* out, const Comparison& c) {
    const TFuncTable names;
    LineWriter w(out);
    w.text("Comparison with base run ").text(c.baseName).end();
    w.field("figure|", 15);
    figureHeader(w, "");
    w.end();
    // Totals exist for both runs, so only the change can be missing here, when the base is 0.
    const auto total = [&](const char* name, double base, double value) {
        w.field(std::string(name) + "|", 15);
        figureFields(w, true, base, true, value);
        w.end();
    };
    total("Run time [us]", static_cast<double>(c.base.runTime), static_cast<double>(c.run.runTime));
    total("MPI time [us]", static_cast<double>(c.base.mpiTime), static_cast<double>(c.run.mpiTime));
    total("Calls", static_cast<double>(c.base.calls), static_cast<double>(c.run.calls));
    total("Messages", static_cast<double>(c.base.messages), static_cast<double>(c.run.messages));
    w.end();

    w.text("Largest changes").end();
    w.field("what|", 25).field("figure|", 15);
    figureHeader(w, "");
    w.end();
    for (const Largest& x : largestChanges(c)) {
        w.field((x.isRank ? "rank " + std::to_string(x.key) : kindName(names, x.key)) + "|", 25);
        // The label hangs on the first letter of the figure's name: "mpi_time_us" gives the MPI
        // label, "time_us" the other. Another figure that begins with m would be labelled as MPI
        // time too.
        w.field(std::string(x.figure[0] == 'm' ? "MPI time [us]" : "Time [us]") + "|", 15);
        figureFields(w, x.hasBase, static_cast<double>(x.base), x.hasValue, static_cast<double>(x.value));
        w.end();
    }
    w.end();

    w.text("Ranks").end();
    w.field("rank|", 5);
    figureHeader(w, "Time");
    figureHeader(w, "MPI");
    figureHeader(w, "Calls");
    figureHeader(w, "Msgs");
    w.end();
    const size_t n = std::max(c.base.ranks.size(), c.run.ranks.size());
    // Goes up to the larger process count, with an absent RankRun standing in past the end of the
    // shorter run. Unlike in largestChanges, a rank missing from both runs keeps its row, filled
    // with "-".
    for (uint32_t r = 0; r < n; ++r) {
        const RankRun b = r < c.base.ranks.size() ? c.base.ranks[r] : RankRun();
        const RankRun v = r < c.run.ranks.size() ? c.run.ranks[r] : RankRun();
        w.sint(r, 4).ch('|');
        figureFields(w, b.present, static_cast<double>(b.time), v.present, static_cast<double>(v.time));
        figureFields(w, b.present, static_cast<double>(b.mpiTime), v.present, static_cast<double>(v.mpiTime));
        figureFields(w, b.present, static_cast<double>(b.calls), v.present, static_cast<double>(v.calls));
        figureFields(w, b.present, static_cast<double>(b.messages), v.present, static_cast<double>(v.messages));
        w.end();
    }
    w.end();

    w.text("Kinds").end();
    w.field("kind|", 25);
    figureHeader(w, "Time");
    figureHeader(w, "Calls");
    figureHeader(w, "Msgs");
    w.end();
    std::map<uint32_t, std::pair<KindRun, KindRun>> kinds;
    std::map<uint32_t, std::pair<bool, bool>> has;
    // Both maps get the same key in one step, so each kind in the loop below has its flags, and
    // zeros from a missing side are told apart from measured zeros.
    for (const auto& [k, x] : c.base.kinds) kinds[k].first = x, has[k].first = true;
    for (const auto& [k, x] : c.run.kinds) kinds[k].second = x, has[k].second = true;
    for (const auto& [k, pair] : kinds) {
        const auto [hb, hv] = has[k];
        w.field(kindName(names, k) + "|", 25);
        figureFields(w, hb, static_cast<double>(pair.first.time), hv, static_cast<double>(pair.second.time));
        figureFields(w, hb, static_cast<double>(pair.first.calls), hv, static_cast<double>(pair.second.calls));
        figureFields(w, hb, static_cast<double>(pair.first.messages), hv, static_cast<double>(pair.second.messages));
        w.end();
    }
    w.end();
}

// Writes the same comparison as four tables. Differences are taken between the integers and stay
// exact; only the change is computed in double.
void writeComparison(TableWriter& w, const Comparison& c) {
    constexpr CellType I = CellType::integer, U = CellType::unsigned_, F = CellType::fraction, T = CellType::text;
    const TFuncTable names;
    {
        static const Column columns[] = {{"figure", T}, {"base", I}, {"value", I}, {"difference", I}, {"change", F}};
        Table t(w, "compare_totals", columns);
        t.param("base_trace", c.baseName);
        const auto total = [&](const char* figure, int64_t base, int64_t value) {
            t.row({figure, base, value, wrapSub(value, base),
                   changeCell(static_cast<double>(base), static_cast<double>(value))});
        };
        total("run_time_us", c.base.runTime, c.run.runTime);
        total("mpi_time_us", c.base.mpiTime, c.run.mpiTime);
        total("calls", static_cast<int64_t>(c.base.calls), static_cast<int64_t>(c.run.calls));
        total("messages", c.base.messages, c.run.messages);
    }
    {
        // Rank and kind entries share this table: the scope column tells which one a row is, and
        // the key of the other sort is null.
        static const Column columns[] = {{"scope", T}, {"rank", I},  {"kind", U},       {"name", T},  {"figure", T},
                                         {"base", I},  {"value", I}, {"difference", I}, {"change", F}};
        Table t(w, "compare_largest", columns);
        for (const Largest& x : largestChanges(c)) {
            // Named outside the row call because the text cell only views the string.
            const std::string name = x.isRank ? "rank " + std::to_string(x.key) : kindName(names, x.key);
            t.row({x.isRank ? "rank" : "kind", x.isRank ? Cell(x.key) : Cell(), x.isRank ? Cell() : Cell(x.key), name,
                   x.figure, x.hasBase ? Cell(x.base) : Cell(), x.hasValue ? Cell(x.value) : Cell(),
                   x.hasBase && x.hasValue ? Cell(x.diff()) : Cell(),
                   x.hasBase && x.hasValue ? changeCell(static_cast<double>(x.base), static_cast<double>(x.value))
                                           : Cell()});
        }
    }
    // base, value, difference, change of one figure; nulls where a side is missing.
    const auto four = [](std::vector<Cell>& row, bool hb, int64_t b, bool hv, int64_t v) {
        // Appends exactly four cells, nulls included, so that the columns after a missing figure
        // keep their places.
        row.push_back(hb ? Cell(b) : Cell());
        row.push_back(hv ? Cell(v) : Cell());
        row.push_back(hb && hv ? Cell(wrapSub(v, b)) : Cell());
        row.push_back(hb && hv ? changeCell(static_cast<double>(b), static_cast<double>(v)) : Cell());
    };
    {
        static const Column columns[] = {{"rank", I},
                                         {"base_time_us", I},
                                         {"time_us", I},
                                         {"time_difference_us", I},
                                         {"time_change", F},
                                         {"base_mpi_time_us", I},
                                         {"mpi_time_us", I},
                                         {"mpi_time_difference_us", I},
                                         {"mpi_time_change", F},
                                         {"base_calls", I},
                                         {"calls", I},
                                         {"calls_difference", I},
                                         {"calls_change", F},
                                         {"base_messages", I},
                                         {"messages", I},
                                         {"messages_difference", I},
                                         {"messages_change", F}};
        Table t(w, "compare_ranks", columns);
        const size_t n = std::max(c.base.ranks.size(), c.run.ranks.size());
        std::vector<Cell> row;
        for (uint32_t r = 0; r < n; ++r) {
            const RankRun b = r < c.base.ranks.size() ? c.base.ranks[r] : RankRun();
            const RankRun v = r < c.run.ranks.size() ? c.run.ranks[r] : RankRun();
            // The vector is reused for all rows and has to be emptied first; the rank and four
            // figures of four cells then fill the 17 columns.
            row.clear();
            row.push_back(r);
            four(row, b.present, b.time, v.present, v.time);
            four(row, b.present, b.mpiTime, v.present, v.mpiTime);
            four(row, b.present, static_cast<int64_t>(b.calls), v.present, static_cast<int64_t>(v.calls));
            four(row, b.present, b.messages, v.present, v.messages);
            t.row(row);
        }
    }
    {
        static const Column columns[] = {{"kind", U},
                                         {"name", T},
                                         {"base_time_us", I},
                                         {"time_us", I},
                                         {"time_difference_us", I},
                                         {"time_change", F},
                                         {"base_calls", I},
                                         {"calls", I},
                                         {"calls_difference", I},
                                         {"calls_change", F},
                                         {"base_messages", I},
                                         {"messages", I},
                                         {"messages_difference", I},
                                         {"messages_change", F}};
        Table t(w, "compare_kinds", columns);
        std::map<uint32_t, std::pair<const KindRun*, const KindRun*>> kinds;
        for (const auto& [k, x] : c.base.kinds) kinds[k].first = &x;
        for (const auto& [k, x] : c.run.kinds) kinds[k].second = &x;
        std::vector<Cell> row;
        for (const auto& [k, pair] : kinds) {
            // A missing kind is replaced by zeros only to have values to pass on; the pointers,
            // converted to bool below, decide whether a cell is null.
            const KindRun b = pair.first ? *pair.first : KindRun(), v = pair.second ? *pair.second : KindRun();
            const std::string name = kindName(names, k);
            row.clear();
            row.push_back(k);
            row.push_back(name);
            four(row, pair.first, b.time, pair.second, v.time);
            four(row, pair.first, static_cast<int64_t>(b.calls), pair.second, static_cast<int64_t>(v.calls));
            four(row, pair.first, static_cast<int64_t>(b.messages), pair.second, static_cast<int64_t>(v.messages));
            t.row(row);
        }
    }
}

}  // namespace vsk::out
