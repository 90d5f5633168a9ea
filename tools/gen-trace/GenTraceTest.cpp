// Generated traces load cleanly through the model: every message pairs, every check is quiet,
// and each planted fault gives exactly its finding.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Checks.h"
#include "TFuncTable.h"
#include "TTrace.h"
#include "TraceFormat.h"
#include "TraceGenerator.h"
#include "TraceSummary.h"
#include "TraceWriter.h"

namespace {

// Turns each callback of the checks into one line of text, in the order the callbacks arrive, so a
// test can compare a whole run with a plain list of strings.
struct Findings : TCheckSink {
    std::vector<std::string> lines;
    // The unnamed arguments are dropped, so the expected texts depend on the rank and the call's
    // name alone.
    void cutOffCall(int32_t rank, const std::string& name, const std::string&, uint32_t) override {
        lines.push_back("cut " + std::to_string(rank) + " " + name);
    }
    void processWithoutCalls(int32_t rank) override { lines.push_back("empty " + std::to_string(rank)); }
    void openCommunicator(int32_t rank, uint32_t id, const std::string&, uint32_t) override {
        lines.push_back("open " + std::to_string(rank) + " " + std::to_string(id));
    }
    void unequalCounts(int32_t a, int32_t b) override {
        lines.push_back("unequal " + std::to_string(a) + " " + std::to_string(b));
    }
};

// Gives a path without extension; callers append .vsk and .fdb, so tests that must not overwrite
// each other need different names.
std::string tempBase(const std::string& name) { return testing::TempDir() + "gen_trace_" + name; }

// Writes BASE.vsk and BASE.fdb; returns the trace bytes.
std::string generate(const GenOptions& opt, const std::string& base, GenStats* statsOut = nullptr) {
    std::FILE* f = std::fopen((base + ".vsk").c_str(), "wb");
    EXPECT_NE(f, nullptr);
    GenStats stats;
    EXPECT_TRUE(generateTrace(opt, f, stats));
    // Closing flushes the buffered bytes; the read below would otherwise miss the end of the
    // trace.
    std::fclose(f);
    std::ofstream(base + ".fdb") << generatedAppDb();
    if (statsOut) *statsOut = stats;
    std::ifstream in(base + ".vsk", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The order of the three checks fixes the order of the lines, which matters to the tests that
// compare the list exactly.
std::vector<std::string> findingsOf(TTrace& trace) {
    Findings f;
    checkTerminations(trace, f);
    checkCommunicators(trace, f);
    checkSendRecv(trace, f);
    return f.lines;
}

struct Shape {
    uint32_t ranks, nodes, records;
};

// googletest finds this overload by argument-dependent lookup and uses it to describe a failing
// shape; without it the raw bytes of the struct would be printed.
void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.ranks << " ranks, " << s.nodes << " nodes, " << s.records << " records";
}

class GeneratedShape : public testing::TestWithParam<Shape> {};

// Walks the calls of each process once, checking times and names, and follows the links from sends
// to receives. The receives met on the walk are counted apart from those reached by links, so the
// two totals can be compared at the end.
TEST_P(GeneratedShape, LoadsWithEveryMessagePairedAndNoFindings) {
    const Shape s = GetParam();
    GenOptions opt;
    opt.ranks = s.ranks;
    opt.nodes = s.nodes;
    opt.targetRecords = s.records;
    opt.seed = 7 + s.ranks;
    opt.chunkBytes = 4096;  // many chunks: headers repeat for every rank
    const std::string base = tempBase("shape" + std::to_string(s.ranks));
    GenStats stats;
    generate(opt, base, &stats);

    TTrace trace;
    ASSERT_EQ(trace.readTrace(base + ".vsk"), 1);
    ASSERT_EQ(trace.readAppDb(base + ".fdb"), 1);
    ASSERT_EQ(trace.processCount(), s.ranks);
    // In the listed shapes nodes is at most ranks, so 17 ranks on 4 nodes must give 4; min covers
    // a shape with more nodes than ranks.
    EXPECT_EQ(trace.nodeCount(), std::min(s.ranks, s.nodes));
    EXPECT_TRUE(findingsOf(trace).empty()) << testing::PrintToString(findingsOf(trace));
    // The generator only aims at the record count: a target of 2000 may be off by 400, one of
    // 30000 by 3200.
    EXPECT_NEAR(double(stats.records), double(s.records), s.records * 0.1 + 200);

    // Holds addresses of call records, so two receives with equal contents still count as two.
    std::set<const TFunc*> received;  // point-to-point receives reached by a link
    uint64_t p2pReceives = 0;
    for (const auto& p : trace.processes) {
        // Fatal, because front() and back() below need at least one call.
        ASSERT_FALSE(p->calls.empty());
        EXPECT_EQ(p->calls.front().kind, 1u);
        EXPECT_EQ(p->calls.back().kind, 2u);
        // Starting from the first call's own start lets the first comparison pass as an equality;
        // after that each call must start no earlier than the previous one ended.
        int64_t lastEnd = p->calls.front().start;
        for (const TFunc& record : p->calls) {
            const TCall c = p->callAt(p->positionOf(record));
            EXPECT_LE(lastEnd, c.start) << "rank " << p->rank << " goes back in time";
            EXPECT_LE(c.start, c.end);
            lastEnd = c.end;
            // For kind 67 the whole location is a section id. For the other kinds its upper 16
            // bits pick the file, so 0x0003002A would mean file 3.
            if (c.kind != 67) {
                EXPECT_NE(trace.fileName(c.location >> 16), "Unknown");
                EXPECT_NE(trace.fileName(c.location >> 16), "");
            } else {
                EXPECT_NE(trace.sectionName(c.location), "");
            }
            if (c.kind == 4 || c.kind == 25) ++p2pReceives;
            auto links = p->linksOf(record);
            // Links hang on the sending side only: a call without TF_SEND, or one that carries
            // TF_WAIT, must have none and is finished here.
            if (!(c.flags & TF_SEND) || (c.flags & TF_WAIT)) {
                EXPECT_TRUE(links.empty());
                continue;
            }
            // These three kinds link to each other member of the communicator; any other sending
            // kind must have exactly one link.
            const bool toAll = c.kind == 5 || c.kind == 11 || c.kind == 12;
            size_t expected = 1;
            if (toAll) {
                const TComm* comm = p->findComm(c.comm, p->positionOf(record));
                ASSERT_NE(comm, nullptr);
                // The caller isn't linked to itself, hence the minus one: on communicator 91 with
                // 64 ranks 63 links are due, and with a single rank none.
                expected = (c.comm == 91 ? s.ranks : comm->size) - 1;
            }
            EXPECT_EQ(links.size(), expected) << "rank " << p->rank << " kind " << c.kind;
            for (const TLink& l : links) {
                const TProcess* receiver = trace.processByRank(l.rank);
                ASSERT_NE(receiver, nullptr);
                const TCall r = receiver->callAt(receiver->positionOf(*l.call));
                // Kind 8 must arrive at a 25 and kind 3 at a 4; the remaining kinds meet their own
                // kind on the other side.
                EXPECT_EQ(r.kind, c.kind == 8 ? 25u : c.kind == 3 ? 4u : c.kind);
                EXPECT_EQ(r.comm, c.comm);
                // Collective calls skip the tag and the uniqueness test: where members link to all
                // others, one call is reached from several senders.
                if (!(c.flags & TF_COLL)) {
                    EXPECT_EQ(r.tag, c.tag);
                    EXPECT_TRUE(received.insert(l.call).second) << "a receive linked twice";
                }
            }
        }
    }
    // The set holds no record twice, so a receive that no send links to leaves it smaller than the
    // count of kinds 4 and 25.
    EXPECT_EQ(received.size(), p2pReceives);
    EXPECT_EQ(trace.sectionsUsed(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(trace.counters().size(), 3u * s.ranks);
}

// Test names and temporary files are both built from the rank count alone, so each shape needs a
// rank count of its own.
INSTANTIATE_TEST_SUITE_P(Shapes, GeneratedShape,
                         testing::Values(Shape{1, 1, 2000}, Shape{2, 2, 3000}, Shape{3, 2, 3000}, Shape{8, 2, 6000},
                                         Shape{17, 4, 12000}, Shape{64, 8, 30000}),
                         [](const auto& info) { return "ranks" + std::to_string(info.param.ranks); });

TEST(GeneratedFaults, EachFaultGivesItsFinding) {
    struct Case {
        const char* name;
        // A pointer to member lets each row choose which bool of GenOptions is switched on.
        bool GenOptions::*flag;
        std::vector<std::string> findings;
    };
    // 8 ranks: rows of 2 ranks, the first row communicator (id 1000) holds ranks 0 and 1.
    const std::vector<Case> cases = {
        {"leak", &GenOptions::leakComm, {"open 0 1000", "open 1 1000"}},
        {"drop", &GenOptions::dropRecv, {"unequal 0 1"}},
        {"unfinished", &GenOptions::unfinished, {"cut 7 MPI_Finalize"}},
    };
    for (const Case& c : cases) {
        GenOptions opt;
        // Member access binds tighter than .*, so this reads as opt.*(c.flag). Nothing else is
        // set: the ranks in the expected lines rest on the default options.
        opt.*c.flag = true;
        const std::string base = tempBase(c.name);
        generate(opt, base);
        TTrace trace;
        ASSERT_EQ(trace.readTrace(base + ".vsk"), 1) << c.name;
        // Compares the full list, so an additional finding or another order fails as well as a
        // missing one.
        EXPECT_EQ(findingsOf(trace), c.findings) << c.name;
    }
}

// The first two runs differ only in their file names, which shows that the name has no influence
// on the bytes.
TEST(GeneratedContent, SameSeedSameBytesOtherSeedOtherBytes) {
    GenOptions opt;
    opt.ranks = 5;
    opt.targetBytes = 100000;
    const std::string a = generate(opt, tempBase("seed_a"));
    const std::string b = generate(opt, tempBase("seed_b"));
    opt.seed = 2;
    const std::string c = generate(opt, tempBase("seed_c"));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NEAR(double(a.size()), 100000.0, 5000.0);
}

// Shows first that the local clocks of the nodes disagree, then that adding each node's shift
// brings all ranks close to a common zero.
TEST(GeneratedContent, NodeClocksDifferAndAlignmentBringsInitEndsTogether) {
    GenOptions opt;
    opt.ranks = 12;
    opt.nodes = 3;
    const std::string base = tempBase("clocks");
    generate(opt, base);
    TTrace trace;
    ASSERT_EQ(trace.readTrace(base + ".vsk"), 1);
    std::map<uint32_t, int64_t> initEnd;  // node index -> local end of an MPI_Init
    // Ranks of the same node overwrite each other here, so one value per node remains, from the
    // last of its ranks in process order.
    for (const auto& p : trace.processes) initEnd[p->nodeIndex] = p->calls.front().end;
    ASSERT_EQ(initEnd.size(), 3u);
    EXPECT_NE(initEnd[0], initEnd[1]);
    EXPECT_NE(initEnd[1], initEnd[2]);
    for (const auto& p : trace.processes) {
        // Local time plus the node's shift is global time, and the first call's end must land less
        // than 1000 from zero on either side.
        int64_t global = p->calls.front().end + trace.nodeShift(p->nodeIndex);
        EXPECT_LT(std::llabs(global), 1000) << "rank " << p->rank;
    }
}

// Two ranks on one node; rank 0 makes `kind` from 10 to 30 with the given peer (root) on the world.
// Its Send and Recv times through the loaded model and through the report's streaming pass, its
// name, and the messages it counts.
TEST(AddedKinds, TimeNameAndMessagesOfEachKind) {
    using namespace vsk;
    struct Case {
        uint32_t kind;
        // The root for rooted calls, the partner for point-to-point ones, and -1 where the call
        // has neither.
        int32_t peer;
        const char* name;
        // The call lasts 30 - 10 = 20, so each figure is 20 or 0. The root decides which: for a
        // broadcast rank 0 sends as root 0 and receives under root 1, while for gather and reduce
        // it is the other way round.
        int64_t send, recv;  // time of the call counted as Send and as Recv
        // A send-receive is spread over two kinds: the main one counts the received message and
        // its "(send)" partner the sent one, so neither row has both.
        int32_t sentTo1, receivedFrom1;
    };
    const std::vector<Case> cases = {
        {K_BARRIER, -1, "MPI_Barrier", 20, 20, 0, 0},
        {K_ALLREDUCE, -1, "MPI_Allreduce", 20, 20, 0, 0},
        {K_ALLGATHERV, -1, "MPI_Allgatherv", 20, 20, 0, 0},
        {K_ALLTOALLW, -1, "MPI_Alltoallw", 20, 20, 0, 0},
        {K_REDUCE_SCATTER_BLOCK, -1, "MPI_Reduce_scatter_block", 20, 20, 0, 0},
        {K_EXSCAN, -1, "MPI_Exscan", 20, 20, 0, 0},
        {nonBlockingFormOf(K_BCAST), 0, "MPI_Ibcast", 20, 0, 0, 0},
        {nonBlockingFormOf(K_BCAST), 1, "MPI_Ibcast", 0, 20, 0, 0},
        {nonBlockingFormOf(K_GATHERV) | KIND_WAIT_BIT, 0, "MPI_Wait for Igatherv", 0, 20, 0, 0},
        {nonBlockingFormOf(K_REDUCE) | KIND_WAIT_BIT, 1, "MPI_Wait for Ireduce", 20, 0, 0, 0},
        {nonBlockingFormOf(K_BARRIER), -1, "MPI_Ibarrier", 20, 20, 0, 0},
        {nonBlockingFormOf(K_REDUCE_SCATTER) | KIND_WAIT_BIT, -1, "MPI_Wait for Ireduce_scatter", 20, 20, 0, 0},
        {K_SENDRECV, 1, "MPI_Sendrecv", 20, 20, 0, 1},
        {K_SENDRECV_SEND, 1, "MPI_Sendrecv (send)", 20, 0, 1, 0},
        {K_SENDRECV_REPLACE, 1, "MPI_Sendrecv_replace", 20, 20, 0, 1},
        {K_SENDRECV_REPLACE_SEND, 1, "MPI_Sendrecv_replace (send)", 20, 0, 1, 0},
        {K_MPROBE, 1, "MPI_Mprobe", 0, 20, 0, 0},
        {K_IMPROBE, 1, "MPI_Improbe", 0, 20, 0, 0},
        {K_ALLREDUCE | KIND_UNFINISHED_BIT, -1, "Unknown", 0, 0, 0, 0},
    };
    const std::string base = tempBase("added_kind");
    const TFuncTable names;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(" peer ") + std::to_string(c.peer));
        TraceWriter w;
        // Rank 1 gets only its first and last call, so the figures for rank 0 come from its own
        // record and need no matching call on the other side.
        w.header(0, TraceWriter::ipv4(10, 0, 0, 1)).shortCall(K_INIT, 1, 5).call(c.kind, 10, 30, c.peer, 7, 64, 91);
        w.shortCall(K_FINALIZE, 40, 50).header(1, TraceWriter::ipv4(10, 0, 0, 1)).shortCall(K_INIT, 1, 5);
        w.shortCall(K_FINALIZE, 40, 50);
        {
            std::FILE* f = std::fopen((base + ".vsk").c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_TRUE(w.flushTo(f));
            // The same file is rewritten for each case and must be closed before the two readers
            // open it.
            std::fclose(f);
        }
        TTrace trace;
        ASSERT_EQ(trace.readTrace(base + ".vsk"), 1);
        // The results start at -1, so an expected 0 passes only if processTimes really stored it;
        // sent and received below do the same.
        int64_t init = 0, fin = 0, send = -1, recv = -1;
        trace.processTimes(0, init, fin, send, recv);
        EXPECT_EQ(send, c.send);
        EXPECT_EQ(recv, c.recv);
        int32_t sent = -1, received = -1;
        trace.messageCounts(0, 1, sent, received, 0);
        EXPECT_EQ(sent, c.sentTo1);
        EXPECT_EQ(received, c.receivedFrom1);
        const auto counts = trace.functionCounts(0, 0);
        // The first call, the tested kind and the last call; the name is then looked up from the
        // entry in the middle.
        ASSERT_EQ(counts.size(), 3u);
        EXPECT_EQ(names.nameOf(counts[1].first), c.name);

        TraceSummary summary;
        SummaryRequest request;
        // Both figures are requested because times and counts are compared below, against the same
        // expected values as the loaded model.
        request.figures.times = request.figures.counts = true;
        ASSERT_EQ(summary.read(base + ".vsk", request), 1);
        const ProcessSummary* p = summary.processByRank(0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->times.send, c.send);
        EXPECT_EQ(p->times.recv, c.recv);
        EXPECT_EQ(p->counts.sentTo(1), c.sentTo1);
        EXPECT_EQ(p->counts.receivedFrom(1), c.receivedFrom1);
    }
}

// Every kind the tracer can write has one name of its own, and no code is listed twice.
TEST(AddedKinds, EveryKindNamedOnce) {
    const TFuncTable names;
    std::set<uint32_t> codes;
    std::set<std::string> seen;
    for (const auto& [code, name] : names.entries()) {
        EXPECT_TRUE(codes.insert(code).second) << code;
        EXPECT_TRUE(seen.insert(name).second) << name;
        // Codes 32 to 36 must show exactly 0x20 under the mask, so 34 (0x22) gives 0x20; any other
        // code must give 0, as 25 (0x19) does. An unfinished bit in a listed code fails in both
        // cases.
        EXPECT_EQ(code & (vsk::KIND_COMM_BIT | vsk::KIND_UNFINISHED_BIT), code >= 32 && code <= 36 ? code & 0x20 : 0u)
            << code << ": only the communicator calls carry the communicator bit";
    }
    // The sum is 71; a kind added to the name table has to be added here too.
    EXPECT_EQ(codes.size(), 20u + 11 + 6 + 2 * 17);
}

// With the added kinds every iteration makes one of each family; the trace still loads with no
// finding, and its matrix is that of the plain trace plus each ring shift and probed message.
TEST(GeneratedContent, AddedKindsLoadCleanAndCountTheirMessages) {
    GenOptions opt;
    opt.ranks = 6;
    opt.nodes = 3;
    opt.iterations = 40;  // more than one round of the 17 non-blocking forms
    const std::string plainBase = tempBase("plain_kinds");
    generate(opt, plainBase);
    // The two traces share all other options, so a difference in their message counts comes from
    // the added kinds.
    opt.newKinds = true;
    const std::string base = tempBase("added_kinds");
    generate(opt, base);
    TTrace with, without;
    ASSERT_EQ(with.readTrace(base + ".vsk"), 1);
    ASSERT_EQ(without.readTrace(plainBase + ".vsk"), 1);
    EXPECT_TRUE(findingsOf(with).empty()) << testing::PrintToString(findingsOf(with));
    const TFuncTable names;
    std::set<uint32_t> kinds;
    for (const auto& p : with.processes)
        for (const TFunc& f : p->calls) {
            if (f.kind != 67) {
                EXPECT_NE(names.nameOf(f.kind), "Unknown") << f.kind;
            }
            kinds.insert(f.kind);
        }
    // The reverse of the loop above: each named code outside 32 to 36 must occur in the calls of
    // at least one rank.
    for (const auto& [code, name] : names.entries())
        if (code < 32 || code > 36) {
            EXPECT_TRUE(kinds.count(code)) << name << " not generated";
        }
    const uint32_t n = opt.ranks;
    for (uint32_t r = 0; r < n; ++r)
        for (uint32_t q = 0; q < n; ++q) {
            int32_t sw = 0, rw = 0, sp = 0, rp = 0;
            with.messageCounts(r, q, sw, rw, 0);
            without.messageCounts(r, q, sp, rp, 0);
            // Per iteration each rank sends one message to the next rank and gets one from the
            // previous, wrapping at the end: with 6 ranks, rank 5 sends to 0.
            const int32_t ring = int32_t(opt.iterations);
            // Probed messages go from an even rank to the odd one above it, so only the pairs 0-1,
            // 2-3 and 4-5 have them.
            const int32_t probeSent = (r % 2 == 0 && q == r + 1) ? ring : 0;
            const int32_t probeReceived = (r % 2 == 1 && q + 1 == r) ? ring : 0;
            // Subtracting the plain trace leaves the added messages: 0 to 1 gains 40 + 40 = 80, 1
            // to 2 gains 40, and 0 to 2 nothing.
            EXPECT_EQ(sw - sp, (q == (r + 1) % n ? ring : 0) + probeSent) << r << " to " << q;
            // Adding n before the subtraction keeps the unsigned value from wrapping at rank 0: (0
            // + 6 - 1) % 6 is 5, the rank before it in the ring.
            EXPECT_EQ(rw - rp, (q == (r + n - 1) % n ? ring : 0) + probeReceived) << r << " from " << q;
        }
}

}  // namespace
