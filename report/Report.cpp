// trace-report driver: option parser, loading, checks in console wording and the six text reports.
#include "Report.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "AnalysisTables.h"
#include "Checks.h"
#include "Compare.h"
#include "CsvOutput.h"
#include "FailOn.h"
#include "Imbalance.h"
#include "ImbalanceReport.h"
#include "JsonOutput.h"
#include "LineWriter.h"
#include "ReportTables.h"
#include "Statistics.h"
#include "TAppDb.h"
#include "TFuncTable.h"
#include "VskVersion.h"
#include "TNode.h"
#include "TTrace.h"
#include "TimeOption.h"
#include "TimeWindow.h"
#include "TraceSummary.h"
#include "WaitReport.h"
#include "WaitStates.h"

namespace {

// Has no case of its own in runReportOrThrow: it reaches the default branch, which prints the
// usage and ends with status 1.
constexpr int kOptionError = '?';
// Returned both when the arguments run out and at the first one that is not an option; the caller
// tells the two apart by index().
constexpr int kEnd = -1;

// The text is compared with the whole argument, so joined forms such as -ts or --format=csv do not
// match. Several spellings may share one code.
struct OptionEntry {
    int code;
    const char* text;
    bool takesArgument;
};

// Today's options, then (one entry a line) those added since: machine-readable output,
// comparison with a base run, CI gates.
// clang-format off
const OptionEntry kOptions[] = {
    {'h', "-h", false}, {'h', "--help", false},      {'t', "-t", false}, {'t', "--timing", false},
    {'f', "-f", false}, {'f', "--functions", false}, {'b', "-b", false}, {'b', "--sections", false},
    {'p', "-p", false}, {'s', "-s", false},          {'c', "-c", false}, {'a', "-a", true},
    {'B', "-B", true},
    {'F', "--format", true},
    {'G', "--fail-on", true},
    {'C', "--compare", true},
    {'w', "-w", false},
    {'w', "--waits", false},
    {'l', "-l", false},
    {'l', "--imbalance", false},
    {'R', "--from", true},
    {'T', "--to", true},
    {'V', "--version", false},
    {-1, nullptr, false},
};
// clang-format on

// Examines one argument per call: whole-argument options, an option's argument is the next one.
class OptionParser {
public:
    OptionParser(int argc, char** argv, std::FILE* err) : argc_(argc), argv_(argv), err_(err) {}

    // Returns the code of the option at index_ and steps past it and its argument. At kEnd index_
    // stays on the argument that stopped the parser, which the caller takes as the trace name;
    // options behind that name are not parsed.
    int next() {
        if (index_ >= argc_) return kEnd;
        const std::string arg = argv_[index_] ? argv_[index_] : "";
        for (const OptionEntry* e = kOptions; e->code != -1; ++e) {
            if (arg != e->text) continue;
            if (e->takesArgument) {
                // index_ does not move on an error, so a caller that went on would get the same
                // error again; it has to stop here.
                if (index_ + 1 >= argc_) {
                    LineWriter(err_).text("option ").text(arg).text(" requires an argument").end();
                    return kOptionError;
                }
                // The next argument is taken whatever it looks like: with "-a -t" the database
                // name is "-t" and no timing table is selected.
                argument_ = argv_[index_ + 1] ? argv_[index_ + 1] : "";
                index_ += 2;
            } else {
                index_ += 1;
            }
            return e->code;
        }
        // An empty argument is not an option and ends the parsing, while a lone "-" is reported as
        // not valid.
        if (!arg.empty() && arg[0] == '-') {
            LineWriter(err_).text("option ").text(arg).text(" is not valid").end();
            return kOptionError;
        }
        return kEnd;
    }

    int index() const { return index_; }
    // The reference shows the parser's own string, which the next option with an argument
    // overwrites. Copy it to keep it beyond the following call of next().
    const std::string& argument() const { return argument_; }

private:
    int argc_;
    char** argv_;
    std::FILE* err_;
    int index_ = 1;
    std::string argument_;
};

// Leading white space, one optional sign, decimal digits up to the first non-digit; the rest is
// ignored. A minus negates modulo 2^32. Empty when no digit is read.
std::optional<uint32_t> parseUnsigned(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    // The sign is consumed here whichever it is; only a minus sets the flag.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    uint32_t v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // The arithmetic is unsigned and wraps at 2^32. For " -1x" the loop stops at x with v = 1,
        // and the negation below gives 4294967295.
        v = v * 10u + static_cast<uint32_t>(s[i] - '0');
        digits = true;
        ++i;
    }
    // Texts such as "-" or "abc" end here, which lets the caller tell them from a real 0.
    if (!digits) return std::nullopt;
    return negative ? 0u - v : v;
}

// Goes to the error stream, so the usage never mixes with a report or a CSV or JSON document on
// the output. A null program name is printed as nothing.
void printUsage(std::FILE* err, const char* program) {
    static const char* const rows[] = {
        "Options:",
        "--help",
        "-h\tPrint this help",
        "-a\tUse fn as application database",
        "--timing",
        "-t\tPrint timing",
        "-p\tShow processes-node table",
        "-s\tShow Send/Recv statistics",
        "-c\tPrint counters",
        "--functions",
        "-f\tPrint functions statistics",
        "--sections",
        "-b\tPrint list of source code sections",
        "-B\tPrint info by sect section. For -s and -f only",
        "--waits",
        "-w\tPrint wait states",
        "--imbalance",
        "-l\tPrint load imbalance",
        "--from\tStart the time window at t (us, or with ms or s). For -t, -s, -f, -w and -l",
        "--to\tEnd the time window at t (us, or with ms or s). For -t, -s, -f, -w and -l",
        "--format\tPrint reports and findings as text (default), csv or json",
        "--compare\tCompare with base trace fn: per rank and call kind, five largest changes first",
        "--fail-on\tExit status 4 if one of the comma-separated conditions holds: findings, wait>P, slower>P",
        "--version\tPrint the program's name and version",
        "Exit status: 0 done; 1 bad command line or unreadable trace; 2 help, absent section or a --fail-on"
        " condition that cannot be judged; 3 trace without processes; 4 a --fail-on condition holds",
    };
    LineWriter w(err);
    w.text("Text mode VESKOR analyzer").end();
    w.end();
    w.text("Usage: ").text(program ? program : "").text(" [options] <trace file>").end();
    for (const char* row : rows) w.text(row).end();
}

// Console wording of the check findings.
class ConsoleSink : public TCheckSink {
public:
    // Each finding is written as whole lines when it arrives, so the findings appear in the order
    // in which the checks run.
    explicit ConsoleSink(std::FILE* out) : w_(out) {}

    void cutOffCall(int32_t rank, const std::string& name, const std::string& file, uint32_t line) override {
        w_.text("Function ").text(name).text(" was termitated for idle").end();
        w_.text("\tProcess rank ").sint(rank).end();
        w_.text("\tLocation     ").text(file).ch(':').uint(line).end();
    }
    void processWithoutCalls(int32_t rank) override {
        w_.text("Process rank ").sint(rank).text(" has no functions").end();
    }
    void openCommunicator(int32_t rank, uint32_t id, const std::string& file, uint32_t line) override {
        w_.text("In process with rank ").sint(rank).text(" new communicator was created (").uint(id);
        w_.text(") at ").text(file).ch(':').uint(line).text(", but it was not destroyed").end();
    }
    void unequalCounts(int32_t a, int32_t b) override {
        w_.text("Number of sent messages not equal to number of reciev one (").sint(a).text(" to ").sint(b);
        w_.text(")").end();
    }

private:
    LineWriter w_;
};

// Passes each finding on and counts them (for --fail-on findings).
class CountingSink : public TCheckSink {
public:
    // Keeps only a reference, so the inner sink must outlive this one. Every override has to count
    // and pass on: one that forgot either would change the exit status or lose a finding.
    explicit CountingSink(TCheckSink& inner) : inner_(inner) {}
    void cutOffCall(int32_t rank, const std::string& name, const std::string& file, uint32_t line) override {
        ++count;
        inner_.cutOffCall(rank, name, file, line);
    }
    void processWithoutCalls(int32_t rank) override {
        ++count;
        inner_.processWithoutCalls(rank);
    }
    void openCommunicator(int32_t rank, uint32_t id, const std::string& file, uint32_t line) override {
        ++count;
        inner_.openCommunicator(rank, id, file, line);
    }
    void unequalCounts(int32_t a, int32_t b) override {
        ++count;
        inner_.unequalCounts(a, b);
    }
    // Read once the checks are over and copied to RunGates::findings.
    uint64_t count = 0;

private:
    TCheckSink& inner_;
};

enum class Format { text, csv, json };

// The parsed command line. Reports are switched on by flags and then run in a fixed order, so the
// order of the options does not change the order of the output.
struct Settings {
    std::string dbName;
    // Shared by -s and -f. 0 is the default and makes the send/receive report use the counts of
    // the whole run.
    uint32_t section = 0;
    bool timing = false, sendRecv = false, processes = false, counters = false, sections = false, functions = false;
    Format format = Format::text;
    std::string compareName;
    // Grows with each --fail-on, so the conditions of repeated options add up, whereas a repeated
    // --format or --compare replaces the earlier value.
    std::vector<vsk::out::Gate> gates;
    bool waits = false, imbalance = false;
    TTimeWindow window;
};

// The text reports. Rows handed to timing, sendRecv and functionTable run parallel to the rank
// list: row k belongs to ranks_[k]. The summary, the ranks and the database are held by reference
// and must outlive the object.
class Reports {
public:
    Reports(const vsk::TraceSummary& trace, const std::vector<uint32_t>& ranks, const TAppDb& db, std::FILE* out,
            std::FILE* err)
        : trace_(trace), ranks_(ranks), db_(db), err_(err), w_(out) {}

    const std::vector<uint32_t>& sections() { return trace_.sections; }
    // A line under the titles of the timing, send/receive and function reports (the time window).
    void setWindowLine(std::string line) { windowLine_ = std::move(line); }

    // True when the section is one of the trace's; otherwise prints the error and the list.
    bool sectionValid(uint32_t section) {
        // Section 0 gets no exception: without -B it too has to be in the trace's list.
        for (uint32_t s : sections())
            if (s == section) return true;
        // The error goes to the error stream, but the list of valid sections goes to the report
        // output.
        LineWriter(err_).text("Error: Section number ").uint(section).text(" is absent").end();
        sectionList();
        return false;
    }

    void timing(const std::vector<TRankTimes>& rows) {
        w_.text("Timing table").end();
        if (!windowLine_.empty()) w_.text(windowLine_).end();
        // Each pair of columns is 18 wide: 11 for the time, 5 for the percentage and a bar after
        // each. The rows below repeat these widths.
        w_.field("rank|", 5).field("Time [us]|", 14).field("Init [us]|  %  |", 18).field("Fin [us]|  %  |", 18);
        w_.field("Send [us]|  %  |", 18).field("Recv [us]|  %  |", 18).end();
        static const size_t sepWidths[] = {6, 13, 12, 6, 12, 6, 12, 6, 12, 6};
        for (size_t width : sepWidths) w_.field("+", width, '-');
        w_.end();
        // Rows are printed from the last to the first, so the highest rank comes on top. Testing
        // before the decrement keeps the unsigned index from wrapping and also covers an empty
        // list.
        for (size_t k = rows.size(); k-- > 0;) {
            const TRankTimes& t = rows[k];
            w_.sint(static_cast<int32_t>(ranks_[k]), 4).ch('|');
            // A listed rank without data keeps its line, with a dash in each column, so the table
            // still shows all listed ranks.
            if (!t.present) {
                w_.field("-", 13).ch('|');
                for (int k = 0; k < 4; ++k) w_.field("-", 11).ch('|').field("-", 5).ch('|');
                w_.end();
                continue;
            }
            const double total = static_cast<double>(t.duration);
            w_.fixed(total, 0, 13).ch('|');
            // The order of the parts has to match the header: Init, Fin, Send, Recv.
            for (int64_t part : {t.init, t.fin, t.send, t.recv}) {
                w_.fixed(static_cast<double>(part), 0, 11).ch('|');
                // Without a duration there is nothing to divide by. Otherwise 250 us of 1000 us
                // prints as 25.00.
                if (t.duration == 0)
                    w_.field("-", 5);
                else
                    w_.fixed(static_cast<double>(part) / total * 100.0, 2, 5);
                w_.ch('|');
            }
            w_.end();
        }
        w_.end();
    }

    // Prints a square table with one line and one column per listed rank. The rows are sparse: a
    // row holds cells only for some partners, plus two amounts that count for every column, and
    // the line is completed while it is printed.
    void sendRecv(uint32_t section, const std::vector<TMessageRow>& rows) {
        const size_t n = rows.size();
        w_.text("Send/Reciev table. \"").text(db_.sectionName(section)).text("\" section").end();
        if (!windowLine_.empty()) w_.text(windowLine_).end();
        // A line takes 5 + 10 n characters while the numbers fit in four places; 12 per column
        // leaves some slack, so the buffer seldom has to grow.
        w_.reserve(5 + n * 12);
        w_.field("|", 5);
        // 6 for the rank and 4 for the padded bar make 10, the width of a cell: four places, a
        // slash, four places and a bar.
        for (uint32_t k : ranks_) w_.sint(static_cast<int32_t>(k), 6).field("|", 4);
        w_.end();
        w_.field("+", 5, '-');
        for (size_t k = 0; k < n; ++k) w_.field("+", 10, '-');
        w_.end();
        for (size_t i = 0; i < n; ++i) {
            const TMessageRow& row = rows[i];
            w_.sint(static_cast<int32_t>(ranks_[i]), 4).ch('|');
            if (!row.present) {
                for (size_t k = 0; k < n; ++k) w_.text("   -/   -|");
            } else {
                // The iterator only moves forward, so the cells must be in ascending order of
                // rank, like ranks_. One pass over both then fills the line without a search per
                // column.
                auto cell = row.cells.begin();
                for (uint32_t k : ranks_) {
                    // Every column starts from the row's common amounts and adds its own cell:
                    // allSent 2 and a cell with sent 3 print as 5. A column without a cell shows
                    // the common amounts alone.
                    uint32_t sent = row.allSent, received = row.allReceived;
                    while (cell != row.cells.end() && cell->rank < k) ++cell;
                    if (cell != row.cells.end() && cell->rank == k) {
                        sent += cell->sent;
                        received += cell->received;
                        ++cell;
                    }
                    // Numbers above 9999 are not cut; they widen the cell and shift the rest of
                    // that line.
                    w_.sint4(static_cast<int32_t>(sent)).ch('/').sint4(static_cast<int32_t>(received)).ch('|');
                }
            }
            w_.end();
        }
        w_.end();
    }

    void processTable() {
        w_.text("Process locateion table").end();
        w_.field("Rank|", 5).field("Node|", 5).field("Node IP |", 16).end();
        w_.field("+", 5, '-').field("+", 5, '-').field("+", 16, '-').end();
        for (uint32_t r : ranks_) {
            const vsk::ProcessSummary* p = trace_.processByRank(r);
            // A listed rank that no process answers for is left out here, unlike in the timing and
            // send/receive tables, which print dashes.
            if (!p) continue;
            const uint32_t nodeIndex = p->nodeIndex;
            in_addr addr{};
            // The value is copied unchanged, and inet_ntop expects network byte order, so node has
            // to be stored that way.
            addr.s_addr = p->node;
            // Starts empty, so a failed conversion prints a blank field. The longest IPv4 text has
            // 15 characters, the width of the field below.
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &addr, ip, sizeof ip);
            w_.sint(static_cast<int32_t>(r), 4).ch('|').sint(static_cast<int32_t>(nodeIndex), 4).ch('|');
            w_.field(ip, 15).ch('|').end();
        }
        w_.end();
    }

    void counterTable() {
        w_.text("Count table ").end();
        w_.field("rank", 4).ch('|').field("count", 6).ch('|').text(" Location [file:line]").end();
        w_.field("+", 5, '-').field("+", 7, '-').field(" ", 30, '-').end();
        for (const TCounter& c : trace_.counters) {
            w_.uint(c.rank, 4).ch('|').sint(static_cast<int32_t>(c.count), 6).text("| ");
            w_.text(db_.fileName(c.location >> 16)).ch(':').uint(c.location & 0xFFFF).end();
        }
        w_.end();
    }

    // Serves both -b and a failed sectionValid, so the list may appear without having been asked
    // for.
    void sectionList() {
        w_.end();
        w_.text("Valide section(s):").end();
        for (uint32_t s : sections()) w_.uint(s).ch('\t').text(db_.sectionName(s)).end();
    }

    void functionTable(uint32_t section, const std::vector<TRankFunctions>& rows) {
        const TFuncTable table;
        w_.end();
        w_.text("Function stats. Section \"").text(db_.sectionName(section)).text("\"").end();
        if (!windowLine_.empty()) w_.text(windowLine_).end();
        for (size_t j = 0; j < rows.size(); ++j) {
            w_.text("Process rank ").sint(static_cast<int32_t>(ranks_[j])).end();
            // A rank without counts keeps its heading and has no lines under it.
            for (const auto& [kind, count] : rows[j].counts) w_.uint(count, 10).ch(' ').text(table.nameOf(kind)).end();
        }
        w_.end();
    }

private:
    const vsk::TraceSummary& trace_;
    const std::vector<uint32_t>& ranks_;
    const TAppDb& db_;
    std::FILE* err_;
    LineWriter w_;
    std::string windowLine_;
};

// The ranks the reports list: 0 .. n - 1 when those are the trace's ranks, otherwise the ranks the
// trace holds, ascending.
std::vector<uint32_t> reportRanks(const vsk::TraceSummary& t) {
    const uint32_t n = t.processCount();
    std::vector<uint32_t> ranks(n);
    for (uint32_t r = 0; r < n; ++r) ranks[r] = r;
    bool contiguous = true;
    // Process order does not matter for this test: ranks 2, 0, 1 give the list 0, 1, 2. With ranks
    // 0, 2, 5 and n = 3, rank 5 fails it and the list becomes 0, 2, 5.
    for (const vsk::ProcessSummary& p : t.processes) contiguous = contiguous && p.rank < n;
    if (contiguous) return ranks;  // n distinct ranks below n
    ranks.clear();
    for (const vsk::ProcessSummary& p : t.processes) ranks.push_back(p.rank);
    // Sorted and free of duplicates, because rankProcesses and denseRows search the list with
    // lower_bound.
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    return ranks;
}

// The process that answers for each listed rank (the first one in order with it), or null.
std::vector<const vsk::ProcessSummary*> rankProcesses(const vsk::TraceSummary& t, const std::vector<uint32_t>& ranks) {
    // The pointers lead into t.processes, so the summary must outlive the result and its process
    // list must not change meanwhile. Position k of the result matches ranks[k], and a process
    // whose rank is already taken is passed over.
    std::vector<const vsk::ProcessSummary*> out(ranks.size(), nullptr);
    for (const vsk::ProcessSummary& p : t.processes) {
        const auto at = std::lower_bound(ranks.begin(), ranks.end(), p.rank);
        if (at != ranks.end() && *at == p.rank && !out[at - ranks.begin()]) out[at - ranks.begin()] = &p;
    }
    return out;
}

// Rows for the listed ranks from the first process of each rank; absent ranks stay unmarked.
std::vector<TRankTimes> timingRows(const std::vector<const vsk::ProcessSummary*>& procs) {
    std::vector<TRankTimes> rows(procs.size());
    for (size_t k = 0; k < rows.size(); ++k)
        if (procs[k]) rows[k] = procs[k]->times;
    return rows;
}

// sectionCounts are the counts for the section named in the request, so ofSection makes sense only
// when the summary was made with that section.
std::vector<TMessageRow> countRows(const std::vector<const vsk::ProcessSummary*>& procs, bool ofSection) {
    std::vector<TMessageRow> rows(procs.size());
    for (size_t k = 0; k < rows.size(); ++k)
        if (procs[k]) rows[k] = ofSection ? procs[k]->sectionCounts : procs[k]->counts;
    return rows;
}

// Processes found are marked present by the leading true; a rank without a process keeps a default
// row.
std::vector<TRankFunctions> functionRows(const std::vector<const vsk::ProcessSummary*>& procs) {
    std::vector<TRankFunctions> rows(procs.size());
    for (size_t k = 0; k < rows.size(); ++k)
        if (procs[k]) rows[k] = TRankFunctions{true, procs[k]->functions};
    return rows;
}

// Loads the records with links and aligned clocks, and the summary from them. 0 when the trace
// could not be read (the loader has said why).
int loadRecords(const std::string& name, const vsk::SummaryRequest& request, TTrace& records,
                vsk::TraceSummary& summary) {
    if (records.readTrace(name, true) != 1) return 0;
    // The trace itself was read by now, so a failure here counts as lack of memory and is turned
    // into the message and status of runReport.
    if (!summary.summarize(records, request)) throw std::bad_alloc();
    return 1;
}

// The analyses report memory running out by an incomplete result; here it ends the run as any
// other lack of memory does.
template <class Rows>
Rows complete(Rows rows, const TTrace& records) {
    // The row functions give one row per process, so a different number of rows marks an
    // incomplete result.
    if (rows.size() != records.processCount()) throw std::bad_alloc();
    return rows;
}
// The wait states and the load imbalance carry their own flag, so this form and the next one need
// no records to compare with.
TWaitStates complete(TWaitStates w) {
    if (!w.complete) throw std::bad_alloc();
    return w;
}
TImbalance complete(TImbalance l) {
    if (!l.complete) throw std::bad_alloc();
    return l;
}

// The rows of the send/receive check by position in the rank list, with the cells of listed
// ranks renumbered the same way; cells of ranks the trace does not hold are left out.
std::vector<TMessageRow> denseRows(std::vector<TMessageRow> rows, const std::vector<uint32_t>& ranks) {
    // With ranks 2, 5, 9 a cell for rank 9 becomes a cell for position 2, and RankSink later turns
    // position 2 back into rank 9. The list is ascending, so renumbering keeps the order of the
    // cells.
    for (TMessageRow& row : rows) {
        std::vector<TMessageCell> cells;
        for (const TMessageCell& c : row.cells) {
            const auto at = std::lower_bound(ranks.begin(), ranks.end(), c.rank);
            if (at != ranks.end() && *at == c.rank)
                cells.push_back(TMessageCell{static_cast<uint32_t>(at - ranks.begin()), c.sent, c.received});
        }
        row.cells = std::move(cells);
    }
    return rows;
}

// Names the ranks of findings made over positions in the rank list.
class RankSink : public TCheckSink {
public:
    // Only unequalCounts gets positions and translates them; the other findings already carry
    // ranks and pass through unchanged. The list must be the one given to denseRows, or the
    // findings name the wrong ranks.
    RankSink(TCheckSink& inner, const std::vector<uint32_t>& ranks) : inner_(inner), ranks_(ranks) {}
    void cutOffCall(int32_t rank, const std::string& name, const std::string& file, uint32_t line) override {
        inner_.cutOffCall(rank, name, file, line);
    }
    void processWithoutCalls(int32_t rank) override { inner_.processWithoutCalls(rank); }
    void openCommunicator(int32_t rank, uint32_t id, const std::string& file, uint32_t line) override {
        inner_.openCommunicator(rank, id, file, line);
    }
    void unequalCounts(int32_t a, int32_t b) override {
        // a and b index the list without a range check, so they must be positions below
        // ranks_.size().
        inner_.unequalCounts(static_cast<int32_t>(ranks_[static_cast<uint32_t>(a)]),
                             static_cast<int32_t>(ranks_[static_cast<uint32_t>(b)]));
    }

private:
    TCheckSink& inner_;
    const std::vector<uint32_t>& ranks_;
};

// Rows that the analyses of the records give by rank (0 .. n - 1), for the listed ranks.
template <class Row>
std::vector<Row> forListedRanks(std::vector<Row> byRank, const std::vector<uint32_t>& ranks) {
    // A listed rank beyond the end of byRank keeps a default row. Rows can be moved out because
    // the list holds each rank once.
    std::vector<Row> out(ranks.size());
    for (size_t k = 0; k < ranks.size(); ++k)
        if (ranks[k] < byRank.size()) out[k] = std::move(byRank[ranks[k]]);
    return out;
}

}  // namespace

namespace {

// Runs in a fixed order: command line, traces, database, analyses, checks, reports and finally the
// --fail-on conditions. Each stage can end the run with its own status, so errors of the command
// line are found before a trace is opened, and trace errors before a report is printed.
int runReportOrThrow(int argc, char** argv, std::FILE* out, std::FILE* err) {
    const char* program = argc > 0 ? argv[0] : "";
    Settings set;
    OptionParser parser(argc, argv, err);
    // Options take effect as they are met, so -h and --version end the run even when a later
    // argument is wrong, while an error before them is reported first.
    for (int code = parser.next(); code != kEnd; code = parser.next()) {
        switch (code) {
        case 'h': printUsage(err, program); return 2;
        case 'B': {
            const std::optional<uint32_t> v = parseUnsigned(parser.argument());
            if (!v) {
                LineWriter(err).text("Error: ").text(parser.argument()).text(" not looks like unsigned int").end();
                return 1;
            }
            set.section = *v;
            break;
        }
        case 'a': set.dbName = parser.argument(); break;
        case 't': set.timing = true; break;
        case 's': set.sendRecv = true; break;
        case 'p': set.processes = true; break;
        case 'c': set.counters = true; break;
        case 'b': set.sections = true; break;
        case 'f': set.functions = true; break;
        case 'F': {
            const std::string& f = parser.argument();
            if (f == "text") {
                set.format = Format::text;
            } else if (f == "csv") {
                set.format = Format::csv;
            } else if (f == "json") {
                set.format = Format::json;
            } else {
                LineWriter(err).text("Error: ").text(f).text(" is not a format (text, csv or json)").end();
                return 1;
            }
            break;
        }
        case 'G': {
            // Conditions are added to those of earlier --fail-on options; a bad list ends the run
            // with the parser's own message.
            std::string error;
            if (!vsk::out::parseGates(parser.argument(), set.gates, error)) {
                LineWriter(err).text(error).end();
                return 1;
            }
            break;
        }
        case 'C': set.compareName = parser.argument(); break;
        case 'V': LineWriter(out).text("trace-report " VSK_VERSION).end(); return 0;
        case 'w': set.waits = true; break;
        case 'l': set.imbalance = true; break;
        case 'R':
        case 'T': {
            // --from and --to share the parsing; the code decides below which end of the window is
            // set. An end not given keeps its default.
            const std::optional<int64_t> t = parseTimeValue(parser.argument());
            if (!t) {
                LineWriter(err).text("Error: ").text(parser.argument()).text(" is not a time").end();
                printUsage(err, program);
                return 1;
            }
            (code == 'R' ? set.window.from : set.window.to) = *t;
            break;
        }
        // Only kOptionError gets here; the parser has already said what is wrong.
        default: printUsage(err, program); return 1;
        }
    }
    // Exactly one argument must be left, the trace name. "-t run" has argc 3 and stops at index 2,
    // which fits; without a name, or with anything after it, the usage is printed.
    if (argc != parser.index() + 1) {
        printUsage(err, program);
        return 1;
    }
    const std::string traceName = argv[parser.index()] ? argv[parser.index()] : "";
    // Checked only after all options are read, since --from and --to may come in either order.
    // Equal ends pass.
    if (set.window.from > set.window.to) {
        LineWriter(err).text("Error: the time window ends before it starts").end();
        printUsage(err, program);
        return 1;
    }

    // Checked before any file is read, so a condition without its base run fails at once. A wait
    // condition needs no such test, because it starts the wait analysis itself.
    for (const vsk::out::Gate& g : set.gates) {
        if (g.kind == vsk::out::Gate::Kind::slower && set.compareName.empty()) {
            LineWriter(err).text("Error: --fail-on ").text(g.text).text(" needs --compare").end();
            return 1;
        }
    }

    // One pass over the file gives the checks' figures and what the selected reports need.
    vsk::SummaryRequest request;
    // Always requested, because the send/receive check runs whatever reports are selected.
    request.figures.counts = true;
    request.figures.countSection = set.sendRecv ? set.section : 0;
    // --compare needs the times of this run as well, even without -t.
    request.figures.times = set.timing || !set.compareName.empty();
    request.figures.functions = set.functions;
    request.figures.functionSection = set.section;
    // Needed by -s and -f too, which test the chosen section against this list.
    request.sections = set.sendRecv || set.sections || set.functions;
    vsk::TraceSummary trace;
    // Wait states, load imbalance and time windows need the records with links and aligned
    // clocks; the summary is then made from them.
    TTrace records;
    // A wait condition makes the wait states be computed without -w; they are printed only with
    // it.
    const bool needsWaits = std::any_of(set.gates.begin(), set.gates.end(),
                                        [](const vsk::out::Gate& g) { return g.kind == vsk::out::Gate::Kind::wait; });
    const bool withRecords = set.waits || needsWaits || set.imbalance || set.window.bounded();
    // Either way the summary ends up in trace, and 0 means that it could not be read. records
    // stays unfilled on the shorter path, so nothing below may use it unless one of the conditions
    // of withRecords holds.
    if (withRecords ? loadRecords(traceName, request, records, trace) == 0 : trace.read(traceName, request) == 0)
        return 1;

    // The base run of --compare is read the same way, before anything is printed.
    std::optional<vsk::out::Comparison> comparison;
    if (!set.compareName.empty()) {
        // Only counts and times are requested: the other reports describe this run, not the base
        // run.
        vsk::SummaryRequest baseRequest;
        baseRequest.figures.counts = true;
        baseRequest.figures.times = true;
        vsk::TraceSummary base;
        if (base.read(set.compareName, baseRequest) == 0) return 1;
        comparison.emplace();
        comparison->baseName = set.compareName;
        // Collects the figures of one run from its name and its summary. It goes through the file
        // once more, which a pipe would not allow, and the message says so.
        const auto again = [&](const std::string& name, const vsk::TraceSummary& summary, vsk::out::RunFigures& f) {
            if (vsk::out::runFigures(name, summary, f)) return true;
            LineWriter(err).text("Error: --compare reads ").text(name).text(" twice: it must be a regular file").end();
            return false;
        };
        if (!again(set.compareName, base, comparison->base) || !again(traceName, trace, comparison->run)) return 1;
    }

    // Text goes to the output as today; the machine formats keep their output a clean document
    // and send the database messages to the error stream.
    std::FILE* notes = set.format == Format::text ? out : err;
    TAppDb db;
    const std::string dbName = set.dbName.empty() ? TAppDb::consoleDbName(traceName) : set.dbName;
    // 0 means that the file could not be opened and a negative value that its format is wrong.
    // Neither ends the run: the reports go on without the database's information.
    const int dbStatus = db.read(dbName);
    if (dbStatus == 0)
        LineWriter(notes).text("Can't open file: ").text(dbName).text(". No information context avalable").end();
    else if (dbStatus < 0)
        LineWriter(notes).text("Wrong file format: ").text(dbName).text(". No information context avalable").end();

    // Comes before any writer exists, so a trace without processes gives no CSV or JSON document
    // at all.
    if (trace.processCount() == 0) return 3;

    // What --fail-on judges. wait>P reads gates.waitShare: the wait report (-w) sets it when it runs.
    vsk::out::RunGates gates;
    // Without --compare these stay empty, which marks them as not computed.
    if (comparison) {
        gates.baseRunTime = static_cast<double>(comparison->base.runTime);
        gates.runTime = static_cast<double>(comparison->run.runTime);
        gates.baseMpiTime = static_cast<double>(comparison->base.mpiTime);
        gates.mpiTime = static_cast<double>(comparison->run.mpiTime);
    }

    // Every report and check goes over the ranks the trace holds.
    const std::vector<uint32_t> ranks = reportRanks(trace);
    // Parallel to ranks: procs[k] answers for ranks[k] or is null. Everything below that uses the
    // index k relies on this.
    const std::vector<const vsk::ProcessSummary*> procs = rankProcesses(trace, ranks);

    // The analyses that need the records, computed once for whichever output prints them.
    const bool windowed = set.window.bounded();
    std::optional<TWaitStates> waitStates;
    // The same test decides needsWaits and withRecords above, so the records are loaded whenever
    // this runs.
    if (set.waits || needsWaits) {
        TWaitRequest q;
        q.window = set.window;
        waitStates = complete(computeWaitStates(records, q));
        // Set for a wait condition alone as well as for -w, so the condition can be judged without
        // the report.
        gates.waitShare = vsk::out::waitShare(*waitStates);
    }
    std::optional<TImbalance> imbalance;
    if (set.imbalance) {
        TImbalanceRequest q;
        q.window = set.window;
        imbalance = complete(computeImbalance(records, q));
    }
    const auto timing = [&] {
        // With a window the rows are computed anew from the records; without one they come ready
        // from the summary. These three lambdas do the work only when the report that calls them
        // is selected.
        return windowed ? forListedRanks(complete(windowTimingRows(records, set.window), records), ranks)
                        : timingRows(procs);
    };
    const auto sendRecvRows = [&] {
        if (windowed) return forListedRanks(complete(windowCountRows(records, set.section, set.window), records), ranks);
        // Section 0 takes the counts of the whole run, any other number the section counts that
        // the request asked for.
        return countRows(procs, set.section != 0);
    };
    const auto functions = [&] {
        return windowed ? forListedRanks(complete(windowFunctionRows(records, set.section, set.window), records), ranks)
                        : functionRows(procs);
    };
    // The checks, into any sink: open communicators by listed rank, the send/receive check over
    // positions in the rank list, its findings named by rank.
    const auto runChecks = [&](TCheckSink& sink) {
        // The order of the three checks fixes the order of the findings in every format.
        checkTerminations(trace, db, sink);
        // Goes by listed rank, so the findings come in ascending order of rank, and positions
        // without a process are skipped.
        for (size_t k = 0; k < ranks.size(); ++k)
            if (procs[k])
                for (const vsk::OpenComm& c : procs[k]->openComms)
                    sink.openCommunicator(static_cast<int32_t>(ranks[k]), c.id, db.fileName(c.location >> 16),
                                          c.location & 0xFFFF);
        RankSink rankSink(sink, ranks);
        // Takes the counts of the whole run, whatever -B and the time window say: those options
        // narrow the reports, not the checks.
        checkSendRecv(denseRows(countRows(procs, false), ranks), rankSink);
    };

    if (set.format == Format::text) {
        ConsoleSink console(out);
        // The checks write to the counter, which hands each finding to the console sink; in the
        // other formats a table takes the console's place.
        CountingSink sink(console);
        runChecks(sink);
        gates.findings = sink.count;

        Reports reports(trace, ranks, db, out, err);
        // Must be set before the first report, as the titles print the line when they are written.
        if (windowed) reports.setWindowLine(windowLine(set.window));
        if (set.timing) reports.timing(timing());
        if (set.sendRecv) {
            // An absent section ends the run at once with status 2: reports that follow are not
            // printed and the --fail-on conditions are not judged.
            if (!reports.sectionValid(set.section)) return 2;
            reports.sendRecv(set.section, sendRecvRows());
        }
        if (set.processes) reports.processTable();
        if (set.counters) reports.counterTable();
        if (set.sections) reports.sectionList();
        if (set.functions) {
            if (!reports.sectionValid(set.section)) return 2;
            reports.functionTable(set.section, functions());
        }
        // The results can be dereferenced because the same flag had them computed above; the same
        // goes for the imbalance and the comparison.
        if (set.waits) printWaitStates(out, *waitStates, db, set.window);
        if (set.imbalance) printImbalance(out, *imbalance, db, set.window);
        if (comparison) vsk::out::printComparison(out, *comparison);
    } else {
        std::unique_ptr<vsk::out::TableWriter> writer;
        if (set.format == Format::csv)
            writer = std::make_unique<vsk::out::CsvOutput>(out);
        else
            writer = std::make_unique<vsk::out::JsonOutput>(out, traceName);
        vsk::out::TableWriter& w = *writer;
        {
            vsk::out::FindingsTable table(w);
            CountingSink sink(table);
            runChecks(sink);
            // The findings table is closed before any other begins, since they all share one
            // writer and tables do not nest.
            table.end();
            gates.findings = sink.count;
        }
        bool sectionsWritten = false;
        const auto sectionList = [&] {
            // Both -b and an absent section ask for the list. The flag keeps it to one table: with
            // -b and then -f on an absent section it is not written twice.
            if (!sectionsWritten) vsk::out::sectionTable(w, trace, db);
            sectionsWritten = true;
        };
        // As in the text: the error line, the list of sections, a complete document, status 2.
        const auto sectionValid = [&](uint32_t section) {
            for (uint32_t s : trace.sections)
                if (s == section) return true;
            LineWriter(err).text("Error: Section number ").uint(section).text(" is absent").end();
            sectionList();
            // Closes the document before the early return, so the output stays complete even with
            // status 2.
            w.finish();
            return false;
        };
        // Same order as the text reports, so an absent section cuts off the same ones in every
        // format.
        if (set.timing) vsk::out::timingTable(w, timing(), ranks);
        if (set.sendRecv) {
            if (!sectionValid(set.section)) return 2;
            vsk::out::sendRecvTable(w, set.section, db.sectionName(set.section), sendRecvRows(), ranks);
        }
        if (set.processes) vsk::out::processTable(w, trace, ranks);
        if (set.counters) vsk::out::counterTable(w, trace, db);
        if (set.sections) sectionList();
        if (set.functions) {
            if (!sectionValid(set.section)) return 2;
            vsk::out::functionTable(w, set.section, db.sectionName(set.section), functions(), ranks);
        }
        if (set.waits) vsk::out::waitTables(w, *waitStates, db);
        if (set.imbalance) vsk::out::imbalanceTables(w, *imbalance, db);
        if (comparison) vsk::out::writeComparison(w, *comparison);
        // Finished before the conditions are judged, so a status of 4 still comes with a complete
        // document.
        w.finish();
    }
    // Its result becomes the exit status of a run that got this far: 0, 2 or 4.
    return vsk::out::judgeGates(set.gates, gates, err);
}

}  // namespace

int runReport(int argc, char** argv, std::FILE* out, std::FILE* err) {
    try {
        // Only running out of memory is caught here; other exceptions go on to the caller. The
        // incomplete analyses above are thrown as the same type and end here too.
        return runReportOrThrow(argc, argv, out, err);
    } catch (const std::bad_alloc&) {
        // Written without allocating: there may be no memory left for a line buffer.
        std::fputs("Error: memory allocation error\n", err);
        std::fflush(err);
        // The same status as a bad command line or an unreadable trace; what was already printed
        // stays in the output.
        return 1;
    }
}
