// trace-convert on a table of traces: JSON exports checked by Python's json module against the
// calls of the trace, cuts checked against the original, and the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TFuncTable.h"
#include "TTrace.h"
#include "TraceGenerator.h"
#include "TraceSummary.h"
#include "TraceWriter.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, named after suite and test, so that tests run side by side do
// not overwrite each other's files. It needs a running test: outside one, current_test_info()
// returns null.
std::string scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // The names of parameterized tests contain slashes, which would otherwise become nested
    // directories.
    for (char& c : name)
        if (c == '/') c = '_';
    const fs::path dir = fs::path(::testing::TempDir()) / "convert-tests" / name;
    fs::create_directories(dir);
    return dir.string();
}

// Reads in binary so that two files can be compared byte for byte. A file that cannot be opened
// gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Outcome {
    // Stays -1 when the command did not exit by itself, for example when a signal ended it.
    int status = -1;
    std::string out, err;
};

// Makes the text one literal word for the shell, whatever spaces or dollar signs it holds. The
// text must not contain a single quote itself.
std::string quoted(const std::string& s) {
    std::string q(1, '\'');
    q.append(s).push_back('\'');
    return q;
}

// Runs a shell command and collects its status and both streams. The streams go to fixed files in
// the scratch directory, which the next run of the same test overwrites, so they are read before
// returning.
Outcome run(const std::string& command) {
    const std::string dir = scratch();
    const std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
    // In a chain such as "cd dir && tool" the redirections apply to the last command, the tool.
    const int raw = std::system((command + " >" + quoted(out) + " 2>" + quoted(err)).c_str());
    Outcome r;
    // std::system returns a wait status, from which the exit code has to be extracted.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Each argument is quoted on its own, so an empty or spaced one still arrives as one argument.
Outcome convert(const std::vector<std::string>& args) {
    std::string cmd = TRACE_CONVERT_PATH;
    for (const std::string& a : args) cmd.append(" ").append(quoted(a));
    return run(cmd);
}

// The options stay unquoted so that the shell splits "-s -f -B 2" into words; only the path is
// quoted.
Outcome report(const std::string& options, const std::string& trace) {
    return run(std::string(TRACE_REPORT_PATH) + " " + options + " " + quoted(trace));
}

// A newline at the end of the text adds no empty last entry, while empty lines in between are
// kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::unique_ptr<TTrace> load(const std::string& path) {
    auto t = std::make_unique<TTrace>();
    // An EXPECT, so a failed read marks the test as failed but the caller still gets the object.
    EXPECT_EQ(t->readTrace(path, true), 1) << path;
    return t;
}

const uint32_t kNodeA = TraceWriter::ipv4(10, 0, 0, 1), kNodeB = TraceWriter::ipv4(10, 0, 0, 2);

// --- The traces of the table --------------------------------------------------------------

std::string example() {
    const std::string dir = scratch();
    // The directory outlives the test run; without overwrite_existing a second run would fail on
    // the copies of the first.
    fs::copy_file(EXAMPLE_TRACE_PATH, dir + "/demo.vsk", fs::copy_options::overwrite_existing);
    // The database goes along under the same stem as the trace.
    const std::string db = fs::path(EXAMPLE_TRACE_PATH).replace_extension(".fdb").string();
    fs::copy_file(db, dir + "/demo.fdb", fs::copy_options::overwrite_existing);
    return dir + "/demo.vsk";
}

// Generated with every fault: a leaked communicator, a lost receive, an unfinished MPI_Finalize.
std::string faults() {
    GenOptions opt;
    // The ranks run up to 11, so the rank lists of the tables, which reach 7, find their ranks
    // here.
    opt.ranks = 12;
    opt.nodes = 3;
    opt.targetRecords = 8000;
    opt.leakComm = opt.dropRecv = opt.unfinished = true;
    const std::string path = scratch() + "/faults.vsk";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    GenStats stats;
    EXPECT_TRUE(generateTrace(opt, f, stats));
    // Closing flushes the buffered records, which must be in the file before a tool reads it.
    std::fclose(f);
    // The temporary stream is closed at the end of the statement, so the database is complete when
    // the path is returned.
    std::ofstream(scratch() + "/faults.fdb") << generatedAppDb();
    return path;
}

// Ranks 5 and 7 on two nodes: short records that take the message fields of the full record
// before them (once one of the other rank), a communicator whose id is freed and made again,
// sections, counters before the first header and between calls, a non-blocking exchange, a
// broadcast and a repeated header.
std::string mixed() {
    TraceWriter w;
    // Written before any header, this counter belongs to no rank; the model marks such a counter
    // with rank 0xFFFFFFFF.
    w.counter(3, TraceWriter::location(1, 1));
    w.header(5, kNodeA).call(1, 10, 100, 0, 0, 64, 91, TraceWriter::location(1, 10));
    w.section(1, 100);
    w.commCall(33, 100, 110, 40, {5, 7}, TraceWriter::location(1, 11));
    w.call(3, 120, 130, 1, 9, 128, 40, TraceWriter::location(1, 12))
        .shortCall(3, 130, 140, TraceWriter::location(1, 13));
    w.commCall(36, 140, 150, 40, {});
    // Id 40 comes back with its members in the opposite order. A reader that kept the first list
    // would take position 0 for rank 5 instead of rank 7.
    w.commCall(33, 150, 160, 40, {7, 5}, TraceWriter::location(1, 14));
    w.call(4, 200, 260, 0, 9, 128, 40, TraceWriter::location(1, 15));
    w.counter(17, TraceWriter::location(1, 16));
    w.section(2, 300).call(8, 300, 305, 7, 4, 8, 91).call(9, 306, 310, 7, 5, 8, 91);
    w.call(24, 400, 410, 7, 4, 8, 91).call(25, 410, 700, 7, 5, 8, 91);
    w.call(5, 800, 820, 0, 0, 16, 91).call(2, 900, 950);
    // Rank 7's first call ends at 5100 where rank 5's ends at 100: its clock is far ahead, and the
    // two ranks' calls overlap only once the clocks are aligned.
    w.header(7, kNodeB).call(1, 5000, 5100, 0, 0, 64, 91, TraceWriter::location(1, 10));
    w.section(1, 5100);
    w.commCall(33, 5100, 5110, 40, {5, 7}, TraceWriter::location(1, 11));
    // The short record repeats the message fields of the full one just before it, here of the same
    // rank.
    w.call(4, 5120, 5200, 0, 9, 128, 40).shortCall(4, 5200, 5300);
    w.commCall(36, 5300, 5310, 40, {});
    w.commCall(33, 5310, 5320, 40, {7, 5});
    w.call(3, 5320, 5330, 1, 9, 128, 40);
    w.section(2, 5400).call(9, 5400, 5405, 5, 4, 8, 91).call(8, 5406, 5410, 5, 5, 8, 91);
    w.counter(4, TraceWriter::location(1, 17));
    w.call(25, 5500, 5600, 5, 4, 8, 91).call(24, 5600, 5610, 5, 5, 8, 91);
    w.call(5, 5700, 5800, 0, 0, 16, 91).call(2, 5900, 5950);
    // Rank 5 again: a short record that takes its message fields from rank 7's last full record.
    w.header(5, kNodeA).shortCall(4, 960, 970, TraceWriter::location(1, 18));
    const std::string path = scratch() + "/mixed.vsk";
    EXPECT_TRUE(w.save(path));
    std::ofstream(scratch() + "/mixed.fdb") << "[files]\n1:main.c\n[sections]\n1:setup\n2:exchange\n";
    return path;
}

// The trace is made by a function called inside the test, because scratch() works only there while
// the table itself is built earlier.
struct Fixture {
    const char* name;
    std::string (*make)();
};
const Fixture kFixtures[] = {{"example", example}, {"faults", faults}, {"mixed", mixed}};

// --- JSON ---------------------------------------------------------------------------------

struct JsonCase {
    const char* what;
    // The end of the output's name selects the format, so .json.gz asks for compressed JSON.
    const char* suffix;
    const char* ranks;  // "" for all
    double from, to;    // fractions of the trace's time span; from > to: no window
};
const JsonCase kJson[] = {
    {"plain", ".json", "", 1, 0},
    {"gzip", ".json.gz", "", 1, 0},
    {"ranks and window", ".json", "1-2,5,7", 0.3, 0.7},
};

// A window in aligned microseconds, both ends included. While set is false the ends mean nothing
// and no options are passed.
struct Window {
    bool set = false;
    int64_t from = 0, to = 0;
};

// Turns fractions of the span into times, since the traces differ in length. For a trace from -5
// to 995, the fractions 0.3 and 0.7 give 295 and 695.
Window windowOf(const TTrace& t, double from, double to) {
    Window w;
    if (from > to) return w;
    const double span = static_cast<double>(t.endTime() - t.startTime());
    w.set = true;
    w.from = t.startTime() + static_cast<int64_t>(span * from);
    w.to = t.startTime() + static_cast<int64_t>(span * to);
    return w;
}

// Reads the --ranks syntax independently of the tool: "1-2,5,7" keeps 1, 2, 5 and 7, and an empty
// list keeps every rank. The list must be well formed, because std::stoul throws on anything that
// is not a number.
bool keepsRank(const std::string& list, uint32_t rank) {
    if (list.empty()) return true;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        const size_t dash = item.find('-');
        const uint32_t lo = std::stoul(item.substr(0, dash));
        // An item without a dash is a range of one rank.
        const uint32_t hi = dash == std::string::npos ? lo : std::stoul(item.substr(dash + 1));
        if (rank >= lo && rank <= hi) return true;
    }
    return false;
}

// The numbers carry no unit, so the tool reads them as microseconds.
std::vector<std::string> windowArgs(const Window& w) {
    if (!w.set) return {};
    return {"--from", std::to_string(w.from), "--to", std::to_string(w.to)};
}

class Export : public ::testing::TestWithParam<std::tuple<Fixture, JsonCase>> {};

// Works out the expected events from the loaded trace, has the tool write JSON, lets a Python
// script list what the JSON holds, and compares the two lists as sorted text.
TEST_P(Export, ParsesAndHasAnEventPerCallAndAnEndPerFlow) {
    // Also needs zlib for the compressed case. Without Python the test is skipped rather than
    // failed.
    if (std::system("python3 -c 'import json, zlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
    const auto& [fixture, c] = GetParam();
    const std::string in = fixture.make();
    auto trace = load(in);
    const Window w = windowOf(*trace, c.from, c.to);
    const std::string out = scratch() + "/out" + c.suffix;
    std::vector<std::string> args = {in, out, "-q"};
    if (*c.ranks) args.insert(args.end(), {"--ranks", c.ranks});
    for (const std::string& a : windowArgs(w)) args.push_back(a);
    const Outcome conv = convert(args);
    ASSERT_EQ(conv.status, 0) << conv.err;
    // With -q a successful run must leave standard error empty.
    EXPECT_EQ(conv.err, "");
    const Outcome check = run(std::string("python3 ") + CHECK_JSON_PATH + " " + quoted(out));
    ASSERT_EQ(check.status, 0) << check.err;

    // What the trace says: an X event per call of the kept ranks that overlaps the window, a
    // flow per link whose two calls are both written.
    const TFuncTable table;
    std::vector<std::string> expected;
    uint64_t flows = 0;
    // A call that merely touches the window counts: one that ends exactly at w.from is written.
    auto overlaps = [&](int64_t s, int64_t e) { return !w.set || (s <= w.to && e >= w.from); };
    for (const auto& p : trace->processes) {
        if (!keepsRank(c.ranks, p->rank)) continue;
        // The window is in aligned time while the records hold local time, so the node's shift is
        // added before each comparison.
        const int64_t shift = trace->nodeShift(p->nodeIndex);
        for (const TFunc& f : p->calls) {
            // Section marks are stored among the calls but get no X event.
            if (f.kind == KIND_SECTION || !overlaps(f.start + shift, f.end + shift)) continue;
            // A call whose end lies before its start gets duration 0, and an unfinished one is
            // looked up by its plain kind, without the flag.
            expected.push_back(std::to_string(p->rank) + " " + std::to_string(f.start + shift) + " " +
                               std::to_string(std::max<int64_t>(0, f.end - f.start)) + " " +
                               table.nameOf(f.kind & ~KIND_UNFINISHED));
            for (const TLink& link : p->linksOf(f)) {
                const TProcess* q = trace->processByRank(link.rank);
                // The other end may lie on another node and then has a shift of its own.
                const int64_t qs = trace->nodeShift(q->nodeIndex);
                // A flow needs both ends, so it is dropped when the other rank is left out or its
                // call misses the window.
                if (keepsRank(c.ranks, link.rank) && overlaps(link.call->start + qs, link.call->end + qs)) ++flows;
            }
        }
    }
    std::sort(expected.begin(), expected.end());
    // Added after the sort because the script's output ends with this line.
    expected.push_back("flows " + std::to_string(flows));
    std::vector<std::string> got = lines(check.out);
    // Python sorts "tid ts dur name" as text, the same order as here.
    EXPECT_EQ(got, expected);
    // The flows line alone would make one entry; more than one shows that the case really covers
    // some calls.
    EXPECT_GT(expected.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, Export, ::testing::Combine(::testing::ValuesIn(kFixtures), ::testing::ValuesIn(kJson)),
                         [](const auto& info) {
                             std::string n =
                                 std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).what;
                             // GoogleTest accepts only letters, digits and underscores here, while
                             // the table's names contain spaces.
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// --- Cuts ---------------------------------------------------------------------------------

struct CutCase {
    const char* what;
    const char* ranks;
    double from, to;
};
const CutCase kCuts[] = {
    {"ranks", "1-2,5", 1, 0},
    {"ranks 5 and 7", "5,7", 1, 0},
    {"window", "", 0.45, 0.55},
    {"window at the start", "", 0, 0.1},
    {"window and ranks", "0-3,7", 0.2, 0.6},
};

// A record as the model holds it.
bool sameCall(const TCall& a, const TCall& b) {
    // Compares the filled-in message fields, so a record still matches if the cut stores it in
    // full where the original had a short one.
    return a.kind == b.kind && a.start == b.start && a.end == b.end && a.location == b.location && a.peer == b.peer &&
           a.comm == b.comm && a.tag == b.tag && a.size == b.size && a.flags == b.flags;
}

// The original's records that the cut holds, written plainly (every call as a full record), with
// the cut's counters: the original restricted to what was kept.
std::string restricted(const TTrace& original, const TTrace& cut, const std::vector<std::vector<uint32_t>>& kept,
                       const std::vector<const TProcess*>& order, const std::string& path) {
    TraceWriter w;
    // Counters without a rank have to come before the first header; written later they would
    // belong to the rank of the header above them.
    for (const TCounter& c : cut.counterList)
        if (c.rank == 0xFFFFFFFFu) w.counter(c.count, c.location);
    for (size_t k = 0; k < order.size(); ++k) {
        const TProcess& p = *order[k];
        w.header(p.rank, p.node);
        for (uint32_t pos : kept[k]) {
            const TCall c = p.callAt(pos);
            // Kinds with this bit are communicator calls, which may need a member list.
            if (c.kind & 0x20) {
                const TComm* made = nullptr;
                // The position is compared as well as the id, because an id can be used again
                // after it is freed, as 40 is in mixed().
                for (size_t i = 2; i < p.comms.size(); ++i)
                    if (p.comms[i].createdAt == pos && p.comms[i].id == c.comm) made = &p.comms[i];
                // For a call that made a communicator the size field holds the number of members.
                if (made)
                    w.rawFull(c.kind, c.start, c.end, static_cast<uint32_t>(made->members.size()), c.tag, c.peer,
                              c.comm, made->members, c.location);
                else
                    w.rawFull(c.kind, c.start, c.end, 0, c.tag, c.peer, c.comm, {}, c.location);
            } else {
                w.rawFull(c.kind, c.start, c.end, c.size, c.tag, c.peer, c.comm, {}, c.location);
            }
        }
        // The rank's counters follow its calls, still under its header.
        for (const TCounter& c : cut.counterList)
            if (c.rank == p.rank) w.counter(c.count, c.location);
    }
    (void)original;
    EXPECT_TRUE(w.save(path));
    return path;
}

class Cut : public ::testing::TestWithParam<std::tuple<Fixture, CutCase>> {};

// Tests the cut from both sides: its records must occur in the original in the same order, and the
// original's calls in the window must all be in it. Then the reports on the cut must equal those
// on a plain trace written from the same records.
TEST_P(Cut, KeepsTheWindowAndAgreesWithTheOriginalRestricted) {
    const auto& [fixture, c] = GetParam();
    const std::string in = fixture.make();
    auto original = load(in);
    const Window w = windowOf(*original, c.from, c.to);
    const std::string out = scratch() + "/cut.vsk";
    std::vector<std::string> args = {in, out, "-q"};
    if (*c.ranks) args.insert(args.end(), {"--ranks", c.ranks});
    for (const std::string& a : windowArgs(w)) args.push_back(a);
    const Outcome conv = convert(args);
    ASSERT_EQ(conv.status, 0) << conv.err;
    ASSERT_TRUE(fs::exists(scratch() + "/cut.fdb"));
    auto cut = load(out);  // a valid trace: it loads and its clocks align

    // Every kept rank is there, its records a subsequence of the original's, holding every call
    // that overlaps the window.
    std::set<uint32_t> ranks;
    for (const auto& p : original->processes)
        if (keepsRank(c.ranks, p->rank)) ranks.insert(p->rank);
    // A rank without a call in the window must still be present.
    ASSERT_EQ(cut->processCount(), ranks.size());
    std::vector<std::vector<uint32_t>> kept;
    std::vector<const TProcess*> order;
    std::vector<TProcess*> cutProcesses;
    for (const auto& p : cut->processes) cutProcesses.push_back(p.get());
    // Sorts by node and then by rank, which fixes the order in which restricted() writes the
    // ranks.
    std::sort(cutProcesses.begin(), cutProcesses.end(), [](const TProcess* a, const TProcess* b) {
        return a->nodeIndex != b->nodeIndex ? a->nodeIndex < b->nodeIndex : a->rank < b->rank;
    });
    for (const TProcess* q : cutProcesses) {
        const TProcess* p = original->processByRank(q->rank);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(q->node, p->node);
        std::vector<uint32_t> matched;
        // Only moves forward, so the match keeps the order and uses each original record at most
        // once.
        uint32_t at = 0;
        for (uint32_t k = 0; k < q->calls.size(); ++k) {
            const TCall want = q->callAt(k);
            while (at < p->calls.size() && !sameCall(p->callAt(at), want)) ++at;
            ASSERT_LT(at, p->calls.size()) << "rank " << q->rank << " call " << k << " is not the original's";
            // Stepping past the match keeps the positions strictly ascending, which the binary
            // search below relies on.
            matched.push_back(at++);
        }
        // The window was given in the original's aligned time, so the original's shift is used and
        // not the cut's, which is computed from fewer records.
        const int64_t shift = original->nodeShift(p->nodeIndex);
        for (uint32_t pos = 0; pos < p->calls.size(); ++pos) {
            const TFunc& f = p->calls[pos];
            // Without a window nothing is skipped here, so each record of a kept rank is required.
            if (w.set && !(f.start + shift <= w.to && f.end + shift >= w.from)) continue;
            EXPECT_TRUE(std::binary_search(matched.begin(), matched.end(), pos))
                << "rank " << p->rank << " lost call " << pos << " of the window";
        }
        // Pushed together with order, so that index k means the same rank in both.
        kept.push_back(std::move(matched));
        order.push_back(p);
    }

    // The checks find nothing that the original does not have.
    const std::vector<std::string> originalFindings = lines(report("", in).out);
    // Compares line by line and ignores order and number, so the cut may have fewer findings than
    // the original but no different ones.
    for (const std::string& line : lines(report("", out).out))
        EXPECT_NE(std::find(originalFindings.begin(), originalFindings.end(), line), originalFindings.end())
            << "new finding: " << line;

    // Every report is that of the original restricted to what was kept.
    const std::string plain = restricted(*original, *cut, kept, order, scratch() + "/restricted.vsk");
    // Gives both traces the same names for files and sections; otherwise the reports could differ
    // in names alone.
    fs::copy_file(scratch() + "/cut.fdb", scratch() + "/restricted.fdb", fs::copy_options::overwrite_existing);
    const char* all = "-t -s -p -c -b -f";
    const Outcome fromCut = report(all, out), fromPlain = report(all, plain);
    EXPECT_EQ(fromCut.status, 0);
    EXPECT_EQ(fromCut.out, fromPlain.out);
    const Outcome sectionCut = report("-s -f -B 2", out), sectionPlain = report("-s -f -B 2", plain);
    // Status and errors are compared with each other rather than demanded to be 0 and empty, so a
    // failure that both traces share is accepted.
    EXPECT_EQ(sectionCut.status, sectionPlain.status);
    EXPECT_EQ(sectionCut.out, sectionPlain.out);
    EXPECT_EQ(sectionCut.err, sectionPlain.err);

    // Without a window nothing of a kept rank is left out: its figures are the original's.
    if (!w.set) {
        vsk::SummaryRequest request;
        request.figures.counts = request.figures.times = request.figures.functions = true;
        vsk::TraceSummary a, b;
        // Read from the two files anew, independently of the models loaded above.
        ASSERT_EQ(a.read(in, request), 1);
        ASSERT_EQ(b.read(out, request), 1);
        for (uint32_t r : ranks) {
            const vsk::ProcessSummary *x = a.processByRank(r), *y = b.processByRank(r);
            ASSERT_TRUE(x && y);
            EXPECT_EQ(x->calls, y->calls);
            EXPECT_EQ(x->times.duration, y->times.duration);
            EXPECT_EQ(x->times.send, y->times.send);
            EXPECT_EQ(x->times.recv, y->times.recv);
            EXPECT_EQ(x->functions, y->functions);
            EXPECT_EQ(x->openComms.size(), y->openComms.size());
            // Compares only messages between kept ranks; what a kept rank exchanged with others is
            // not checked here.
            for (uint32_t q : ranks) {
                EXPECT_EQ(x->counts.sentTo(q), y->counts.sentTo(q)) << r << " to " << q;
                EXPECT_EQ(x->counts.receivedFrom(q), y->counts.receivedFrom(q)) << r << " from " << q;
            }
        }
        // The counters of the kept ranks are expected in their old order. Those without a rank are
        // expected only if no rank list was given.
        std::vector<TCounter> want;
        for (const TCounter& k : a.counters)
            if (ranks.count(k.rank) || (!*c.ranks && k.rank == 0xFFFFFFFFu)) want.push_back(k);
        ASSERT_EQ(b.counters.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_TRUE(b.counters[i].rank == want[i].rank && b.counters[i].count == want[i].count &&
                        b.counters[i].location == want[i].location);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Cut, ::testing::Combine(::testing::ValuesIn(kFixtures), ::testing::ValuesIn(kCuts)),
                         [](const auto& info) {
                             std::string n =
                                 std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).what;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// A cut to ranks 5 and 7 goes through the reports as those two ranks.
TEST(CutRanks, FiveAndSevenThroughSendRecvAndProcessTable) {
    // This trace has 12 ranks, so 5 and 7 leave gaps before, between and after them.
    const std::string in = faults();
    const std::string out = scratch() + "/r57.vsk";
    ASSERT_EQ(convert({in, out, "--ranks", "5,7", "-q"}).status, 0);
    const Outcome r = report("-s -p", out);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> got = lines(r.out);
    const auto title = std::find(got.begin(), got.end(), "Send/Reciev table. \"VSKR_MAIN_SECT\" section");
    ASSERT_NE(title, got.end()) << r.out;
    // The columns must carry the real rank numbers 5 and 7, not positions 0 and 1. The lines are
    // addressed relative to the title, with the rows starting three lines below it.
    EXPECT_EQ(title[1], "    |     5   |     7   |");
    EXPECT_EQ(title[3].substr(0, 5), "   5|");
    EXPECT_EQ(title[4].substr(0, 5), "   7|");
    EXPECT_EQ(r.out.find("-/   -"), std::string::npos);
    const auto table = std::find(got.begin(), got.end(), "Process locateion table");
    ASSERT_NE(table, got.end());
    EXPECT_EQ(table[3].substr(0, 5), "   5|");
    EXPECT_EQ(table[4].substr(0, 5), "   7|");
}

// --- Command line -------------------------------------------------------------------------

struct CommandCase {
    // A call that must fail. In this table status 2 stands for an input that cannot be read and
    // status 1 for the other errors.
    const char* what;
    std::vector<std::string> args;  // "IN" stands for an existing trace
    int status;
    const char* err;  // part of standard error
};

const CommandCase kCommands[] = {
    {"no names", {}, 1, "give an input and an output"},
    {"unknown option", {"IN", "x.json", "--fast"}, 1, "unknown option --fast"},
    {"bad rank list", {"IN", "x.vsk", "--ranks", "3-1"}, 1, "--ranks takes"},
    {"bad time", {"IN", "x.vsk", "--from", "3min"}, 1, "--from takes a time"},
    {"window backwards", {"IN", "x.vsk", "--from", "2s", "--to", "1s"}, 1, "--from is after --to"},
    {"unknown format", {"IN", "x.txt"}, 1, "cannot tell the format of x.txt"},
    {"JSON is not read", {"x.json", "y.vsk"}, 1, "JSON is written only"},
    {"OTF2 output", {"IN", "out.otf2"}, 1, "not supported by this build"},
    {"OTF2 input", {"in/traces.otf2", "y.vsk"}, 1, "not supported by this build"},
    {"missing input", {"missing.vsk", "y.json"}, 2, "cannot read missing.vsk"},
    {"no rank of the list in the trace", {"IN", "y.vsk", "--ranks", "100-200"}, 1, "no process of"},
};

class CommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, Fails) {
    const CommandCase& c = GetParam();
    const std::string dir = scratch();
    // Relative names of the table resolve inside the scratch directory, so outputs land there and
    // missing.vsk is not found.
    std::string cmd = "cd " + quoted(dir) + " && " + TRACE_CONVERT_PATH;
    // The example's path is used after the cd, so it has to be absolute.
    for (const std::string& a : c.args) cmd.append(" ").append(quoted(a == "IN" ? std::string(EXAMPLE_TRACE_PATH) : a));
    const Outcome r = run(cmd);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(kCommands), [](const auto& info) {
    std::string n = info.param.what;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// The instantiated table runs as Table/CommandLine, so this plain test can share the suite name.
TEST(CommandLine, HelpAndUnitsOfTime) {
    const Outcome help = convert({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: trace-convert IN OUT [options]"), std::string::npos);
    // 1.5ms and 1500 are the same window.
    const std::string dir = scratch();
    // Both runs cut from 1500 to 3000 us: 1.5ms = 1500 and 0.003s = 3000.
    ASSERT_EQ(convert({EXAMPLE_TRACE_PATH, dir + "/a.vsk", "--from", "1.5ms", "--to", "0.003s", "-q"}).status, 0);
    ASSERT_EQ(convert({EXAMPLE_TRACE_PATH, dir + "/b.vsk", "--from", "1500", "--to", "3000us", "-q"}).status, 0);
    EXPECT_EQ(slurp(dir + "/a.vsk"), slurp(dir + "/b.vsk"));
    // Shows that the window really removed records; two complete copies would also be equal to
    // each other.
    EXPECT_LT(fs::file_size(dir + "/a.vsk"), fs::file_size(EXAMPLE_TRACE_PATH));
}

}  // namespace
