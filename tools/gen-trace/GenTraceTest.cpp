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
#include "TTrace.h"
#include "TraceGenerator.h"

namespace {

struct Findings : TCheckSink {
    std::vector<std::string> lines;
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

std::string tempBase(const std::string& name) { return testing::TempDir() + "gen_trace_" + name; }

// Writes BASE.vsk and BASE.fdb; returns the trace bytes.
std::string generate(const GenOptions& opt, const std::string& base, GenStats* statsOut = nullptr) {
    std::FILE* f = std::fopen((base + ".vsk").c_str(), "wb");
    EXPECT_NE(f, nullptr);
    GenStats stats;
    EXPECT_TRUE(generateTrace(opt, f, stats));
    std::fclose(f);
    std::ofstream(base + ".fdb") << generatedAppDb();
    if (statsOut) *statsOut = stats;
    std::ifstream in(base + ".vsk", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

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

void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.ranks << " ranks, " << s.nodes << " nodes, " << s.records << " records";
}

class GeneratedShape : public testing::TestWithParam<Shape> {};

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
    EXPECT_EQ(trace.nodeCount(), std::min(s.ranks, s.nodes));
    EXPECT_TRUE(findingsOf(trace).empty()) << testing::PrintToString(findingsOf(trace));
    EXPECT_NEAR(double(stats.records), double(s.records), s.records * 0.1 + 200);

    std::set<const TFunc*> received;  // point-to-point receives reached by a link
    uint64_t p2pReceives = 0;
    for (const auto& p : trace.processes) {
        ASSERT_FALSE(p->calls.empty());
        EXPECT_EQ(p->calls.front().kind, 1u);
        EXPECT_EQ(p->calls.back().kind, 2u);
        int64_t lastEnd = p->calls.front().start;
        for (const TFunc& record : p->calls) {
            const TCall c = p->callAt(p->positionOf(record));
            EXPECT_LE(lastEnd, c.start) << "rank " << p->rank << " goes back in time";
            EXPECT_LE(c.start, c.end);
            lastEnd = c.end;
            if (c.kind != 67) {
                EXPECT_NE(trace.fileName(c.location >> 16), "Unknown");
                EXPECT_NE(trace.fileName(c.location >> 16), "");
            } else {
                EXPECT_NE(trace.sectionName(c.location), "");
            }
            if (c.kind == 4 || c.kind == 25) ++p2pReceives;
            auto links = p->linksOf(record);
            if (!(c.flags & TF_SEND) || (c.flags & TF_WAIT)) {
                EXPECT_TRUE(links.empty());
                continue;
            }
            const bool toAll = c.kind == 5 || c.kind == 11 || c.kind == 12;
            size_t expected = 1;
            if (toAll) {
                const TComm* comm = p->findComm(c.comm, p->positionOf(record));
                ASSERT_NE(comm, nullptr);
                expected = (c.comm == 91 ? s.ranks : comm->size) - 1;
            }
            EXPECT_EQ(links.size(), expected) << "rank " << p->rank << " kind " << c.kind;
            for (const TLink& l : links) {
                const TProcess* receiver = trace.processByRank(l.rank);
                ASSERT_NE(receiver, nullptr);
                const TCall r = receiver->callAt(receiver->positionOf(*l.call));
                EXPECT_EQ(r.kind, c.kind == 8 ? 25u : c.kind == 3 ? 4u : c.kind);
                EXPECT_EQ(r.comm, c.comm);
                if (!(c.flags & TF_COLL)) {
                    EXPECT_EQ(r.tag, c.tag);
                    EXPECT_TRUE(received.insert(l.call).second) << "a receive linked twice";
                }
            }
        }
    }
    EXPECT_EQ(received.size(), p2pReceives);
    EXPECT_EQ(trace.sectionsUsed(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(trace.counters().size(), 3u * s.ranks);
}

INSTANTIATE_TEST_SUITE_P(Shapes, GeneratedShape,
                         testing::Values(Shape{1, 1, 2000}, Shape{2, 2, 3000}, Shape{3, 2, 3000}, Shape{8, 2, 6000},
                                         Shape{17, 4, 12000}, Shape{64, 8, 30000}),
                         [](const auto& info) { return "ranks" + std::to_string(info.param.ranks); });

TEST(GeneratedFaults, EachFaultGivesItsFinding) {
    struct Case {
        const char* name;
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
        opt.*c.flag = true;
        const std::string base = tempBase(c.name);
        generate(opt, base);
        TTrace trace;
        ASSERT_EQ(trace.readTrace(base + ".vsk"), 1) << c.name;
        EXPECT_EQ(findingsOf(trace), c.findings) << c.name;
    }
}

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

TEST(GeneratedContent, NodeClocksDifferAndAlignmentBringsInitEndsTogether) {
    GenOptions opt;
    opt.ranks = 12;
    opt.nodes = 3;
    const std::string base = tempBase("clocks");
    generate(opt, base);
    TTrace trace;
    ASSERT_EQ(trace.readTrace(base + ".vsk"), 1);
    std::map<uint32_t, int64_t> initEnd;  // node index -> local end of an MPI_Init
    for (const auto& p : trace.processes) initEnd[p->nodeIndex] = p->calls.front().end;
    ASSERT_EQ(initEnd.size(), 3u);
    EXPECT_NE(initEnd[0], initEnd[1]);
    EXPECT_NE(initEnd[1], initEnd[2]);
    for (const auto& p : trace.processes) {
        int64_t global = p->calls.front().end + trace.nodeShift(p->nodeIndex);
        EXPECT_LT(std::llabs(global), 1000) << "rank " << p->rank;
    }
}

}  // namespace
