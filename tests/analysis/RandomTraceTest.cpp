// Properties on random traces: every wait lies between 0 and its call's duration (and the
// window's share of it), the per-rank sums equal the table's, the lists add up, the figures do not
// depend on the number of threads, and a window that covers the whole trace changes no figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Fixture.h"
#include "Imbalance.h"
#include "ReportRun.h"
#include "TraceFormat.h"
#include "WaitIndex.h"
#include "WaitStates.h"

namespace {

// One call or section marker of a rank, in time before the node's offset is added. For a marker
// `peer` holds the section number.
struct Record {
    uint32_t kind;
    int64_t start, end;
    int32_t peer, tag;
    bool marker;
};

// A random job: point-to-point messages (blocking or not), rooted and all-to-all collectives on
// the world, section markers, several nodes with their own clock offsets. With `overlapping`,
// calls may start before the previous one ended, as calls of several threads do.
struct Shape {
    int minSteps = 20, maxSteps = 80;
    bool overlapping = false;
};

// Draws everything from one generator, so a seed names its trace and a failure can be repeated.
// The calls are first laid out per rank on a common time line; the clock offset of the rank's node
// is added only when they are written. The number of ranks, 2 to 6, goes back through `ranksOut`.
TraceWriter randomTrace(uint32_t seed, uint32_t& ranksOut, Shape shape = {}) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const auto n = static_cast<uint32_t>(pick(2, 6));
    const auto nodes = static_cast<uint32_t>(pick(1, 3));
    ranksOut = n;
    std::vector<int64_t> offset(nodes), clock(n, 0);
    for (auto& o : offset) o = pick(0, 100000);
    std::vector<std::vector<Record>> calls(n);
    auto add = [&](uint32_t r, uint32_t kind, int32_t peer, int32_t tag) {
        // With the clock at 100 a call starts between 100 and 150, or between 40 and 150 when
        // overlapping. The lower bound of 0 keeps early overlapping calls from starting at a
        // negative time.
        const int64_t s = std::max<int64_t>(0, clock[r] + pick(shape.overlapping ? -60 : 0, 50)), e = s + pick(0, 40);
        calls[r].push_back(Record{kind, s, e, peer, tag, false});
        // When overlapping, the clock stays at the latest start instead of moving to the end:
        // after a call from 100 to 140 the next one may start at 110, or even before 100.
        clock[r] = shape.overlapping ? std::max(clock[r], s) : e;
    };
    for (uint32_t r = 0; r < n; ++r) add(r, vsk::K_INIT, 0, 0);
    // Kinds of this list are written with the drawn root as their peer, those of the next list
    // with peer 0.
    const uint32_t rooted[] = {5, 11, 12, 6, 13, 14};
    const uint32_t allToAll[] = {7, 10, 15, 64, 66, 68, 69, 70};
    const int steps = pick(shape.minSteps, shape.maxSteps);
    for (int i = 0; i < steps; ++i) {
        // Of ten steps about five are messages, two rooted collectives, two all-to-all ones and
        // one a marker.
        const int what = pick(0, 9);
        if (what < 5) {
            const auto s = static_cast<uint32_t>(pick(0, static_cast<int>(n) - 1));
            // The receiver is drawn from one value fewer and moved past the sender, so no rank
            // sends to itself: with n = 4 and s = 1, the draws 0, 1, 2 become 0, 2, 3. This needs
            // at least two ranks.
            auto d = static_cast<uint32_t>(pick(0, static_cast<int>(n) - 2));
            if (d >= s) ++d;
            const int32_t tag = pick(0, 2);
            if (pick(0, 1)) {
                add(s, vsk::K_SEND, static_cast<int32_t>(d), tag);
                add(d, vsk::K_RECV, static_cast<int32_t>(s), tag);
            } else {
                add(s, vsk::K_ISEND, static_cast<int32_t>(d), tag);
                add(d, vsk::K_IRECV, static_cast<int32_t>(s), tag);
                add(s, vsk::K_WAIT_ISEND, static_cast<int32_t>(d), tag);
                add(d, vsk::K_WAIT_IRECV, static_cast<int32_t>(s), tag);
            }
        } else if (what < 7) {
            const uint32_t kind = rooted[pick(0, 5)];
            const int32_t root = pick(0, static_cast<int>(n) - 1);
            // All ranks get the collective in the same step, so the order of collectives is the
            // same on each of them. Their clocks differ, and that is where the waits come from.
            for (uint32_t r = 0; r < n; ++r) add(r, kind, root, 0);
        } else if (what < 9) {
            const uint32_t kind = allToAll[pick(0, 7)];
            for (uint32_t r = 0; r < n; ++r) add(r, kind, 0, 0);
        } else {
            const auto r = static_cast<uint32_t>(pick(0, static_cast<int>(n) - 1));
            // A marker takes no time and goes to a single rank, so a section may be missing on
            // some ranks or in the whole trace.
            calls[r].push_back(Record{vsk::K_SECTION, clock[r], clock[r], pick(1, 3), 0, true});
        }
    }
    for (uint32_t r = 0; r < n; ++r) add(r, vsk::K_FINALIZE, 0, 0);
    TraceWriter w;
    for (uint32_t r = 0; r < n; ++r) {
        // Ranks are dealt out to the nodes in turn: with two nodes, ranks 0, 2 and 4 share the
        // first and its offset.
        const uint32_t node = r % nodes;
        w.header(r, TraceWriter::ipv4(10, 0, 0, static_cast<uint8_t>(node + 1)));
        const int64_t off = offset[node];
        for (const Record& c : calls[r]) {
            if (c.marker)
                w.section(static_cast<uint32_t>(c.peer), c.start + off);
            else if (c.kind == vsk::K_INIT || c.kind == vsk::K_FINALIZE)
                w.shortCall(c.kind, c.start + off, c.end + off);
            else
                w.call(c.kind, c.start + off, c.end + off, c.peer, c.tag, 8);
        }
    }
    return w;
}

// Records hold the node's own time and the window is on the aligned time line, so the shift is
// added before the two are overlapped. The rank must have a process, and `position` must be one of
// its calls.
int64_t callDuration(const TTrace& t, uint32_t rank, uint32_t position, const TTimeWindow& window) {
    const TProcess* p = t.processByRank(rank);
    const TCall c = p->callAt(position);
    const int64_t shift = t.nodeShift(p->nodeIndex);
    return window.overlap(c.start + shift, c.end + shift);
}

// Figures that must not depend on how the work was split.
std::string describe(const TWaitStates& s) {
    // Equal texts also mean the same order of sites and pairs. The sum row is not part of the
    // text.
    std::ostringstream o;
    for (const TRankWaits& r : s.ranks) {
        o << r.present << ' ' << r.run << ' ' << r.mpi;
        for (int64_t w : r.wait) o << ' ' << w;
        o << '\n';
    }
    for (const TWaitSite& x : s.sites)
        o << x.location << ' ' << x.kind << ' ' << x.count << ' ' << x.total << ' ' << x.worstRank << ' ' << x.worstWait
          << ' ' << x.worstStart << '\n';
    for (const TWaitPair& x : s.pairs) o << x.receiver << ' ' << x.sender << ' ' << x.count << ' ' << x.total << '\n';
    return o.str();
}

TEST(RandomTraces, WaitsAreBoundedAndAddUp) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        uint32_t n = 0;
        const auto trace = loadTrace(randomTrace(seed, n));
        ASSERT_EQ(trace->processCount(), n);
        std::mt19937 rng(seed);
        const int64_t from = trace->startTime(), to = trace->endTime();
        // The whole run, a random start with an open end, and the middle third: for a run from 0
        // to 300 that is 100 to 200.
        const TTimeWindow windows[] = {
            TTimeWindow{},
            TTimeWindow{std::uniform_int_distribution<int64_t>(from, to)(rng), std::numeric_limits<int64_t>::max()},
            TTimeWindow{from + (to - from) / 3, from + 2 * (to - from) / 3},
        };
        for (const TTimeWindow& window : windows) {
            TWaitRequest q;
            q.window = window;
            // The largest size as the limit keeps the lists whole; a shortened list could not add
            // up to the sums below.
            q.sites = q.pairs = static_cast<size_t>(-1);
            const TWaitStates s = computeWaitStates(*trace, q);
            ASSERT_TRUE(s.complete);
            std::vector<std::array<int64_t, WAIT_KINDS>> sums(n, std::array<int64_t, WAIT_KINDS>{});
            int64_t lateSender = 0, all = 0;
            // Adds up the single waits by rank and kind, as a second way to the figures of the
            // table.
            for (const TWaitInstance& i : waitInstances(*trace, window)) {
                ASSERT_LT(i.rank, n);
                EXPECT_GT(i.wait, 0);
                EXPECT_LE(i.wait, callDuration(*trace, i.rank, i.position, window));
                sums[i.rank][i.kind] += i.wait;
                all += i.wait;
                if (i.kind == WAIT_LATE_SENDER) lateSender += i.wait;
            }
            TRankWaits total;
            for (uint32_t r = 0; r < n; ++r) {
                for (size_t k = 0; k < WAIT_KINDS; ++k) {
                    EXPECT_EQ(s.ranks[r].wait[k], sums[r][k]) << "rank " << r << " kind " << k;
                    total.wait[k] += s.ranks[r].wait[k];
                }
                total.run += s.ranks[r].run;
                total.mpi += s.ranks[r].mpi;
                // The calls of a rank follow one another in these traces, so its waits fit into
                // its MPI time and that into its run.
                EXPECT_LE(s.ranks[r].mpi, s.ranks[r].run);
                EXPECT_LE(s.ranks[r].total(), s.ranks[r].mpi);
            }
            EXPECT_EQ(s.sum.wait, total.wait);
            EXPECT_EQ(s.sum.run, total.run);
            EXPECT_EQ(s.sum.mpi, total.mpi);
            int64_t sites = 0, pairs = 0;
            for (const TWaitSite& x : s.sites) sites += x.total;
            for (const TWaitPair& x : s.pairs) pairs += x.total;
            EXPECT_EQ(sites, all);
            // The pairs hold late-sender waits only, the sites those of every kind.
            EXPECT_EQ(pairs, lateSender);

            // The text of the run with one thread is what the run with four has to match.
            q.threads = 1;
            const std::string one = describe(computeWaitStates(*trace, q));
            q.threads = 4;
            EXPECT_EQ(describe(computeWaitStates(*trace, q)), one);
        }
    }
}

// The index made once for the whole run gives the tables of any window as computeWaitStates
// does, on jobs long enough for several checkpoints per rank, with calls in order and overlapping;
// each wait names a call that entered when the wait ended.
TEST(RandomTraces, IndexAnswersEveryWindowAndNamesTheCallWaitedFor) {
    // Counts the waits whose partner call was looked up, so that the test cannot pass without
    // having checked any.
    size_t named = 0;
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        uint32_t n = 0;
        // Even seeds make overlapping calls, odd ones calls in order.
        const auto trace = loadTrace(randomTrace(seed, n, Shape{300, 900, seed % 2 == 0}));
        ASSERT_EQ(trace->processCount(), n);
        const auto index = TWaitIndex::build(*trace, seed % 3 + 1);
        ASSERT_TRUE(index);
        std::mt19937 rng(seed);
        const int64_t from = trace->startTime(), to = trace->endTime();
        // Reaches 10 us past both ends, so some windows begin or end outside the trace.
        auto at = [&] { return std::uniform_int_distribution<int64_t>(from - 10, to + 10)(rng); };
        // Besides the open window these are one with its ends the wrong way round, an empty one,
        // and one from the lowest possible time to the middle of the run.
        std::vector<TTimeWindow> windows = {TTimeWindow{}, TTimeWindow{to, from}, TTimeWindow{from, from},
                                            TTimeWindow{std::numeric_limits<int64_t>::min(), from + (to - from) / 2}};
        for (int k = 0; k < 12; ++k) {
            const int64_t a = at(), b = at();
            windows.push_back(TTimeWindow{std::min(a, b), std::max(a, b)});
        }
        for (const TTimeWindow& window : windows) {
            SCOPED_TRACE("window " + std::to_string(window.from) + " .. " + std::to_string(window.to));
            TWaitRequest q;
            q.window = window;
            // Compared first with the list limits a request starts with, then with whole lists, so
            // that both the choice of the entries and the full figures are covered.
            EXPECT_EQ(describe(index->states(*trace, q)), describe(computeWaitStates(*trace, q)));
            q.sites = q.pairs = static_cast<size_t>(-1);
            EXPECT_EQ(describe(index->states(*trace, q)), describe(computeWaitStates(*trace, q)));
        }

        const std::vector<TWaitInstance> all = waitInstances(*trace, TTimeWindow{});
        EXPECT_EQ(index->size(), all.size());
        for (const TWaitInstance& w : all) {
            // The index answers with a list for a call, so the wait is searched for in it.
            const std::vector<TWaitInstance> same = index->ofCall(w.rank, w.position);
            EXPECT_NE(std::find(same.begin(), same.end(), w), same.end());
            if (w.until == w.end) continue;  // the call ended before its partner came
            ASSERT_LT(w.partnerRank, n) << "rank " << w.rank << " position " << w.position;
            const TProcess* q = trace->processByRank(w.partnerRank);
            ASSERT_LT(w.partnerPosition, q->calls.size());
            const int64_t shift = trace->nodeShift(q->nodeIndex);
            // `until` is aligned time and the partner's record is not: a start of 40 on a node
            // shifted by 5 has to meet an `until` of 45.
            EXPECT_EQ(q->callAt(w.partnerPosition).start + shift, w.until);
            ++named;
        }
    }
    EXPECT_GT(named, 100u);
}

// Calls so long that their lengths or sums do not fit 64 bits: the index walks such ranks whole
// and still gives the figures of computeWaitStates.
TEST(RandomTraces, IndexKeepsTheFiguresOfExtremeTimes) {
    // Both ends keep 100 clear of the limits, so that sums such as lo + 20 do not overflow here,
    // while hi - lo is far beyond what int64_t can hold.
    constexpr int64_t lo = std::numeric_limits<int64_t>::min() + 100, hi = std::numeric_limits<int64_t>::max() - 100;
    TTrace trace;
    // The trace is put together in memory, without a file. reindex() has to follow the last
    // process and come before the index is built.
    trace.nodes = {TNode{0, 0}};
    for (uint32_t r = 0; r < 2; ++r) {
        auto p = std::make_unique<TProcess>(kNodeA, 0, r);
        auto add = [&](uint32_t kind, int64_t start, int64_t end) {
            TCall c;
            c.kind = kind;
            c.start = start;
            c.end = end;
            c.comm = COMM_WORLD;
            c.classify(kind, static_cast<int32_t>(r), 0);
            p->addCall(c);
        };
        add(vsk::K_INIT, lo, lo + 10);
        // Rank 1's barrier spans nearly the whole 64-bit range; rank 0 enters it late.
        add(vsk::K_BARRIER, r == 0 ? 0 : lo + 20, r == 0 ? 10 : hi);
        // The calls take 5 of every 10 us: 1000 to 1005, 1010 to 1015, and so on up to 6995. On
        // rank 1 they all lie inside its long barrier and so overlap it.
        for (int64_t k = 0; k < 600; ++k)  // more than one stretch between checkpoints
            add(vsk::K_BARRIER, 1000 + 10 * k, 1005 + 10 * k);
        add(vsk::K_FINALIZE, hi - 50, hi - 40);
        trace.processes.push_back(std::move(p));
    }
    trace.reindex();
    const auto index = TWaitIndex::build(trace);
    ASSERT_TRUE(index);
    // The bounded windows cut the calls in different places: {lo, 0} ends where rank 0's first
    // barrier starts, {lo + 15, hi - 45} begins after MPI_Init and ends within the finalize call,
    // and {2000, 5000} lies among the short barriers.
    for (const TTimeWindow& window : {TTimeWindow{}, TTimeWindow{0, 3000}, TTimeWindow{lo, 0},
                                      TTimeWindow{lo + 15, hi - 45}, TTimeWindow{2000, 5000}}) {
        TWaitRequest q;
        q.window = window;
        EXPECT_EQ(describe(index->states(trace, q)), describe(computeWaitStates(trace, q)));
    }
}

// Two processes of one rank: the index answers for the one that came first when it was made; once
// a sort puts the other first, its tables are still those of computeWaitStates.
TEST(RandomTraces, IndexFollowsTheProcessThatAnswersForARank) {
    TTrace trace;
    trace.nodes = {TNode{0, 0}};
    // Ranks 0, 1 and 0 again, with calls of 100, 50 and 30 us. The different lengths show in the
    // figures which process answered.
    for (const auto& [rank, length] : {std::pair{0u, 100}, std::pair{1u, 50}, std::pair{0u, 30}}) {
        auto p = std::make_unique<TProcess>(kNodeA, 0, rank);
        for (int k = 0; k < 300; ++k) {  // past the first checkpoint
            TCall c;
            c.kind = vsk::K_BARRIER;
            c.start = 1000 * k;
            c.end = 1000 * k + length;
            c.comm = COMM_WORLD;
            c.classify(c.kind, static_cast<int32_t>(rank), 0);
            p->addCall(c);
        }
        trace.processes.push_back(std::move(p));
    }
    trace.reindex();
    const auto index = TWaitIndex::build(trace);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->processOf(0), trace.processes[0].get());
    // The swap moves the pointers and not the processes, so the one the index was made from is
    // still alive. Without the second reindex() the trace would not take note of the new order.
    std::swap(trace.processes[0], trace.processes[2]);
    trace.reindex();
    for (const TTimeWindow& window : {TTimeWindow{}, TTimeWindow{500, 1500}}) {
        TWaitRequest q;
        q.window = window;
        const TWaitStates s = index->states(trace, q);
        EXPECT_EQ(describe(s), describe(computeWaitStates(trace, q)));
        // 300 calls of 30 us make 9000. The window from 500 to 1500 holds just the call at 1000,
        // so 30. The process that was first before would give 30000 and 100.
        EXPECT_EQ(s.ranks[0].mpi, window.bounded() ? 30 : 9000);  // the process now first
    }
}

// Damaged files (bytes of kinds, peers, times and communicators overwritten) load as far as they
// do; whatever loaded, the analyses finish and keep their bounds.
TEST(RandomTraces, DamagedFilesKeepTheBounds) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        uint32_t n = 0;
        std::string bytes = randomTrace(seed, n).bytes();
        // Another seed than the trace's own, so that the damage does not follow the same draws as
        // the calls.
        std::mt19937 rng(seed * 7919);
        const int hits = std::uniform_int_distribution<int>(1, 12)(rng);
        for (int i = 0; i < hits; ++i) {
            // Two hits may fall on the same byte or write the value it already had, so now and
            // then a file has less damage than `hits` says.
            const size_t at = std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng);
            bytes[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
        }
        const std::string path = writeFile("damaged.vsk", bytes);
        TTrace trace;
        testing::internal::CaptureStderr();
        // The result is left unchecked on purpose: a full load, a partial one and a refused one
        // are all cases for the checks below.
        trace.readTrace(path, true);
        testing::internal::GetCapturedStderr();
        for (const TTimeWindow& window : {TTimeWindow{}, TTimeWindow{0, 500}}) {
            TWaitRequest q;
            q.window = window;
            EXPECT_TRUE(computeWaitStates(trace, q).complete);
            // The index may not come about for such a trace; the comparison is then left out and
            // the other bounds are still checked.
            if (const auto index = TWaitIndex::build(trace)) {
                EXPECT_EQ(describe(index->states(trace, q)), describe(computeWaitStates(trace, q)));
            }
            for (const TWaitInstance& i : waitInstances(trace, window)) {
                EXPECT_GT(i.wait, 0);
                // Measured with the times the wait itself carries, which needs no look-up of a
                // rank as callDuration() does.
                EXPECT_LE(i.wait, window.overlap(i.start, i.end));
            }
            TImbalanceRequest l;
            l.window = window;
            EXPECT_TRUE(computeImbalance(trace, l).complete);
            // Each table keeps one row per process, even for a process with nothing in the window.
            EXPECT_EQ(windowTimingRows(trace, window).size(), trace.processCount());
            EXPECT_EQ(windowCountRows(trace, 1, window).size(), trace.processCount());
            EXPECT_EQ(windowFunctionRows(trace, 0, window).size(), trace.processCount());
        }
    }
}

// The text of a run without the window's line.
std::string withoutWindowLines(const std::string& text) {
    // Each kept line gets a newline back, so the result equals the input only when that ends with
    // one.
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("Time window: ", 0) != 0) out += line + "\n";
    return out;
}

TEST(RandomTraces, CoveringWindowChangesNoFigure) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        uint32_t n = 0;
        const TraceWriter w = randomTrace(seed, n);
        // Loaded only for its start and end time; the reports read the second file, which has the
        // section names.
        const auto trace = loadTrace(w);
        const std::string path = saveTrace(w, "[sections]\n1:one\n2:two\n");
        const std::string from = std::to_string(trace->startTime()), to = std::to_string(trace->endTime());
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{"-t", "-s", "-f"}, {"-s", "-f", "-B", "2"}, {"-w", "-l"}, {"-p", "-c", "-b"}}) {
            std::vector<std::string> plain = options, windowed = options;
            plain.push_back(path);
            windowed.insert(windowed.end(), {"--from", from, "--to", to, path});
            const ReportResult a = runArgs(plain), b = runArgs(windowed);
            // Compared first, as a failed run has no report to look into.
            ASSERT_EQ(b.status, a.status) << b.err;  // 2 where the trace has no section 2
            EXPECT_EQ(b.err, a.err);
            // Only the first option is looked at, so a set of unrestricted reports has to begin
            // with -p.
            if (a.status == 0 && options[0] != "-p") {  // -p, -c and -b are not restricted: no window line
                EXPECT_NE(b.out.find("Time window: " + from + " us to " + to + " us\n"), std::string::npos);
            }
            EXPECT_EQ(withoutWindowLines(b.out), a.out);
        }
    }
}

// The bundled example (sections, counters, a database, two nodes): every report and the checks
// print the same with a window that covers the whole trace, through the loaded records.
TEST(CoveringWindow, ExampleTrace) {
    // Loaded for its time span only; the reports below read the file themselves.
    TTrace trace;
    ASSERT_EQ(trace.readTrace(VSK_EXAMPLE_TRACE, true), 1);
    const std::string from = std::to_string(trace.startTime()), to = std::to_string(trace.endTime());
    for (const char* section : {"0", "2"}) {
        const ReportResult a = runArgs({"-t", "-s", "-p", "-c", "-b", "-f", "-B", section, VSK_EXAMPLE_TRACE});
        const ReportResult b =
            runArgs({"-t", "-s", "-p", "-c", "-b", "-f", "-B", section, "--from", from, "--to", to, VSK_EXAMPLE_TRACE});
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(withoutWindowLines(b.out), a.out);
    }
}

}  // namespace
