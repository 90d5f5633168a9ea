// Message links: scenarios read from writer-made files, and the fast pairing against the
// straightforward one on random traces.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>

#include "EveryPair.h"
#include "Fixture.h"
#include "PairByKeys.h"
#include "PairByQueues.h"
#include "Reference.h"
#include "TraceGenerator.h"

namespace {

TEST(Links, PointToPointFirstComeByTag) {
    // Rank 1 sends tags 1, 2, 1; rank 0 receives tags 1, 1, 2.
    TraceWriter w;
    init(w, 0).call(4, 200, 210, 1, 1).call(4, 220, 230, 1, 1).call(4, 240, 250, 1, 2);
    init(w, 1).call(3, 200, 201, 0, 1).call(3, 202, 203, 0, 2).call(3, 204, 205, 0, 1);
    TTrace t;
    ASSERT_EQ(load(t, w).result, 1);
    EXPECT_EQ(linksOf(t, 1, 1), (Links{{0, 1}}));
    EXPECT_EQ(linksOf(t, 1, 2), (Links{{0, 3}}));
    EXPECT_EQ(linksOf(t, 1, 3), (Links{{0, 2}}));
    EXPECT_TRUE(linksOf(t, 0, 1).empty());  // receives hold no links
}

TEST(Links, KeysThatSeparateMessages) {
    // Each row: what the receive of rank 0 says and whether rank 1's MPI_Send (peer 0, tag 5,
    // world) reaches it.
    struct Case {
        const char* what;
        uint32_t kind;
        int32_t peer, tag;
        uint32_t comm;
        bool linked;
    } cases[] = {
        {"matching receive", 4, 1, 5, 91, true},
        {"other tag", 4, 1, 6, 91, false},
        {"other peer", 4, 2, 5, 91, false},
        {"other communicator", 4, 1, 5, 92, false},
        {"MPI_Irecv itself is never a candidate", 9, 1, 5, 91, false},
        {"its wait is", 25, 1, 5, 91, true},
        {"unfinished receive carries no flag", 0x804, 1, 5, 91, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceWriter w;
        init(w, 0).call(c.kind, 200, 210, c.peer, c.tag, 4, c.comm);
        init(w, 1).call(3, 200, 201, 0, 5);
        init(w, 2);
        TTrace t;
        ASSERT_EQ(load(t, w).result, 1);
        EXPECT_EQ(linksOf(t, 1, 1), c.linked ? (Links{{0, 1}}) : Links{});
    }
}

TEST(Links, IsendLinksFromTheSendNotItsWait) {
    TraceWriter w;
    init(w, 0).call(9, 200, 201, 1, 7).call(25, 300, 310, 1, 7);
    init(w, 1).call(8, 200, 201, 0, 7).call(24, 202, 260, 0, 7);
    TTrace t;
    ASSERT_EQ(load(t, w).result, 1);
    EXPECT_EQ(linksOf(t, 1, 1), (Links{{0, 2}}));
    EXPECT_TRUE(linksOf(t, 1, 2).empty());
    EXPECT_EQ(totalLinks(t), 1u);
}

TEST(Links, BcastRootLinksEveryMemberInProcessOrder) {
    // File order 0, 3, 1, 2: the root's links follow it, not the ranks.
    TraceWriter w;
    for (uint32_t r : {0u, 3u, 1u, 2u}) init(w, r).call(5, 200, 210, 0, 0, 64);
    TTrace t;
    ASSERT_EQ(load(t, w).result, 1);
    EXPECT_EQ(linksOf(t, 0, 1), (Links{{3, 1}, {1, 1}, {2, 1}}));
    EXPECT_EQ(totalLinks(t), 3u);
}

TEST(Links, GatherToRootTwo) {
    TraceWriter w;
    for (uint32_t r = 0; r < 4; ++r) init(w, r).call(13, 200, 210, 2, 0, 64);
    TTrace t;
    ASSERT_EQ(load(t, w).result, 1);
    for (uint32_t r : {0u, 1u, 3u}) EXPECT_EQ(linksOf(t, r, 1), (Links{{2, 1}})) << "rank " << r;
    EXPECT_TRUE(linksOf(t, 2, 1).empty());
}

TEST(Links, ChangingRootsPairEachCollectiveWithItsOwnRoot) {
    // Two MPI_Reduce: root 0, then root 1. Rank 2 sends to both roots.
    TraceWriter w;
    for (uint32_t r = 0; r < 3; ++r) init(w, r).call(6, 200, 210, 0).call(6, 300, 310, 1);
    TTrace t;
    ASSERT_EQ(load(t, w).result, 1);
    EXPECT_EQ(linksOf(t, 2, 1), (Links{{0, 1}}));
    EXPECT_EQ(linksOf(t, 2, 2), (Links{{1, 2}}));
    EXPECT_EQ(linksOf(t, 1, 1), (Links{{0, 1}}));
    EXPECT_EQ(linksOf(t, 0, 2), (Links{{1, 2}}));
    EXPECT_EQ(totalLinks(t), 4u);
}

TEST(Links, CollectiveOnASplitCommunicator) {
    // Ranks 4 and 6 share communicator 200 (members 4, 6); root 0 there is rank 4.
    // Rank 5 also makes an MPI_Bcast on 200 without being a member.
    TraceWriter w;
    for (uint32_t r : {4u, 5u, 6u}) {
        init(w, r);
        if (r != 5) w.commCall(33, 150, 160, 200, {4, 6});
        w.call(5, 200, 210, 0, 0, 8, 200);
    }
    TTrace t;
    ASSERT_EQ(load(t, w).result, 1);
    EXPECT_EQ(linksOf(t, 4, 2), (Links{{6, 2}}));
    EXPECT_TRUE(linksOf(t, 5, 1).empty());
    EXPECT_EQ(totalLinks(t), 1u);
}

TEST(Links, UnmatchedAndSelfMessagesStayUnlinked) {
    TraceWriter w;
    init(w, 0).call(4, 200, 210, 1, 3).call(3, 220, 221, 0, 3).call(4, 230, 240, 0, 3);
    init(w, 1).call(3, 200, 201, 0, 9);
    TTrace t;
    const Loaded r = load(t, w);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(totalLinks(t), 0u);
}

TEST(Links, FreedCommunicatorNumbersPeersByWorldRankAgain) {
    // Communicator 300 holds ranks 1 and 0 in that order. Rank 1 sends to its peer 1 (rank 0),
    // frees 300 at position 3, then sends to peer 0: without 300 that is world rank 0, not itself.
    TraceWriter w;
    init(w, 0).commCall(33, 120, 121, 300, {1, 0}).call(4, 200, 210, 0, 1, 4, 300).call(4, 220, 230, 0, 1, 4, 300);
    init(w, 1)
        .commCall(33, 120, 121, 300, {1, 0})
        .call(3, 200, 201, 1, 1, 4, 300)
        .commCall(36, 202, 203, 300, {})
        .call(3, 204, 205, 0, 1, 4, 300);
    TTrace t;
    ASSERT_EQ(load(t, w).result, 1);
    EXPECT_EQ(linksOf(t, 1, 2), (Links{{0, 2}}));
    EXPECT_EQ(linksOf(t, 1, 4), (Links{{0, 3}}));
}

TEST(Links, StoreKeepsEachCallContiguous) {
    TProcess p(kNode, 0, 0);
    p.calls.resize(3);
    TFunc r1, r2, r3;
    p.addLink(p.calls[0], 1, &r1);
    p.addLink(p.calls[1], 2, &r2);
    p.addLink(p.calls[0], 3, &r3);  // goes in with call 0's links, before call 1's
    ASSERT_EQ(p.linkCount(p.calls[0]), 2u);
    const auto l0 = p.linksOf(p.calls[0]);
    ASSERT_EQ(l0.size(), 2u);
    EXPECT_EQ(l0[0].rank, 1u);
    EXPECT_EQ(l0[0].call, &r1);
    EXPECT_EQ(l0[1].rank, 3u);
    EXPECT_EQ(l0[1].call, &r3);
    EXPECT_EQ(p.linksOf(p.calls[1])[0].call, &r2);
    EXPECT_TRUE(p.linksOf(p.calls[2]).empty());

    TLink out[4];
    EXPECT_EQ(p.copyLinks(p.calls[0], out), 2u);
    EXPECT_EQ(out[1].call, &r3);
    EXPECT_EQ(p.copyLinks(p.calls[2], out), 0u);
    // A record of another process has no links here.
    TFunc stranger;
    EXPECT_TRUE(p.linksOf(stranger).empty());
}

TEST(Links, RootsReachingMembersThatNeverReceive) {
    // Rank 0 is the root of many MPI_Bcast over 100 processes; only ranks 7 and 42 take part,
    // in the first two. With many such calls the pairing goes pair by pair: same links.
    for (int bcasts : {10, 120}) {
        SCOPED_TRACE(bcasts);
        TraceWriter w;
        init(w, 0);
        for (int b = 0; b < bcasts; ++b) w.call(5, 200 + b, 201 + b, 0, 0, 8);
        for (uint32_t r = 1; r < 100; ++r) {
            init(w, r);
            if (r == 7 || r == 42) w.call(5, 300, 301, 0, 0, 8).call(5, 302, 303, 0, 0, 8);
        }
        TTrace t;
        ASSERT_EQ(load(t, w).result, 1);
        EXPECT_EQ(linksOf(t, 0, 1), (Links{{7, 1}, {42, 1}}));
        EXPECT_EQ(linksOf(t, 0, 2), (Links{{7, 2}, {42, 2}}));
        EXPECT_EQ(totalLinks(t), 4u);
    }
}

TEST(Links, RootReceivesAcceptingEverySender) {
    // Rank 0 is the root of many MPI_Gather with tag 5 over 100 processes: each is a candidate
    // for every member. Every other rank sends one MPI_Send with tag 5 to rank 0, which the tag
    // pairs with the root's first MPI_Gather; ranks 7 and 42 then also gather twice.
    for (int gathers : {3, 150}) {
        SCOPED_TRACE(gathers);
        TraceWriter w;
        init(w, 0);
        for (int g = 0; g < gathers; ++g) w.call(13, 200 + g, 201 + g, 0, 5, 8);
        for (uint32_t r = 1; r < 100; ++r) {
            init(w, r).call(3, 150, 151, 0, 5);
            if (r == 7 || r == 42) w.call(13, 300, 301, 0, 5, 8).call(13, 302, 303, 0, 5, 8);
        }
        TTrace t;
        ASSERT_EQ(load(t, w).result, 1);
        for (uint32_t r : {1u, 7u, 99u}) EXPECT_EQ(linksOf(t, r, 1), (Links{{0, 1}})) << r;
        EXPECT_EQ(linksOf(t, 7, 2), (Links{{0, 2}}));
        EXPECT_EQ(linksOf(t, 42, 3), (Links{{0, 3}}));
        EXPECT_EQ(totalLinks(t), 99u + 4u);
    }
}

TEST(Links, RootReceivingUnderManyTags) {
    // Rank 0 is the root of eight MPI_Reduce on communicator 300 (ranks 0-9), tags 1..8. Each
    // other rank sends one MPI_Send by tag to its peer 0 there, which takes the reduce of that
    // tag; rank 5 then reduces too and takes the first reduce its send left free. Both pairings
    // must agree, the one by keys testing that communicator's members one by one.
    TraceWriter w;
    const std::vector<uint32_t> members{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (uint32_t r = 0; r < 10; ++r) {
        init(w, r).commCall(33, 120, 121, 300, members);
        if (r == 0)
            for (int32_t t = 1; t <= 8; ++t) w.call(6, 200 + 10 * t, 205 + 10 * t, 0, t, 8, 300);
        else
            w.call(3, 200, 201, 0, static_cast<int32_t>(r % 8) + 1, 8, 300);
        if (r == 5) w.call(6, 300, 301, 0, 0, 8, 300);
    }
    TTrace t;
    ASSERT_EQ(load(t, w).result, 1);
    for (const bool byKeys : {false, true}) {
        SCOPED_TRACE(byKeys ? "by keys" : "createLinks");
        if (byKeys) {
            for (auto& p : t.processes) p->links.clear();
            vsk::pairByKeys(t.processes);
        }
        for (uint32_t r = 1; r < 10; ++r) EXPECT_EQ(linksOf(t, r, 2), (Links{{0, 2 + r % 8}})) << "rank " << r;
        EXPECT_EQ(linksOf(t, 5, 3), (Links{{0, 2}}));
        EXPECT_EQ(totalLinks(t), 10u);
    }
}

// Sets the threads of the pairing for one scope.
struct LinkThreads {
    explicit LinkThreads(unsigned n) { vsk::setLinkThreads(n); }
    ~LinkThreads() { vsk::setLinkThreads(0); }
};

// The fast pairing against every-pair loops on random traces.
struct RandomShape {
    const char* what;
    uint32_t seeds;
    int maxProcs, maxCalls, maxTag;
    int unanswered = 0;  // one-to-all roots per process that nobody answers
};

void PrintTo(const RandomShape& s, std::ostream* os) { *os << s.what; }

class RandomTraces : public testing::TestWithParam<RandomShape> {};

TEST_P(RandomTraces, LinksAndShiftsEqualTheReference) {
    const RandomShape shape = GetParam();
    for (uint32_t seed = 0; seed < shape.seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(shape.maxCalls));
        TTrace t = randomTrace(rng, shape.maxProcs, shape.maxCalls, shape.maxTag, shape.unanswered);

        TTrace fast = cloneTrace(t);
        EXPECT_EQ(fast.createLinks(), 1);
        const std::vector<LinkRow> expected = referenceLinks(t);
        ASSERT_EQ(linkRows(fast), expected);
        for (unsigned threads : {1u, 5u}) {
            LinkThreads use(threads);
            TTrace c = cloneTrace(t);
            c.createLinks();
            ASSERT_EQ(linkRows(c), expected) << threads << " threads";
        }
        TTrace pairwise = cloneTrace(t);
        linkEveryPair(pairwise.processes);
        ASSERT_EQ(linkRows(pairwise), expected);
        TTrace byKeys = cloneTrace(t);
        vsk::pairByKeys(byKeys.processes);
        ASSERT_EQ(linkRows(byKeys), expected);

        // Alignment: the full build against steps 1-4 plus the every-pair passes, on the same links.
        TTrace slow = cloneTrace(t);
        slow.createLinks();
        testing::internal::CaptureStderr();
        const int fastResult = fast.build(true);
        const std::string fastErr = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        const int slowResult = slow.build(false);
        const std::string slowErr = testing::internal::GetCapturedStderr();
        ASSERT_EQ(fastResult, slowResult);
        EXPECT_EQ(fastErr, slowErr);
        if (slowResult == 1) referenceAlign(slow);
        ASSERT_EQ(fast.processes.size(), slow.processes.size());
        for (size_t i = 0; i < fast.processes.size(); ++i) {
            EXPECT_EQ(fast.processes[i]->rank, slow.processes[i]->rank);
            EXPECT_EQ(fast.processes[i]->nodeIndex, slow.processes[i]->nodeIndex);
        }
        ASSERT_EQ(fast.nodes.size(), slow.nodes.size());
        for (size_t i = 0; i < fast.nodes.size(); ++i) {
            EXPECT_EQ(fast.nodes[i].initLocal, slow.nodes[i].initLocal) << "node " << i;
            EXPECT_EQ(fast.nodes[i].initGlobal, slow.nodes[i].initGlobal) << "node " << i;
        }
    }
}

// Generated jobs: halo exchanges, blocking pairs, collectives with moving roots on split and
// freed communicators. Read without links, then paired both ways.
TEST(GeneratedJobs, LinksAndShiftsEqualTheReference) {
    struct Job {
        uint32_t ranks, nodes;
        uint64_t seed;
    } jobs[] = {{2, 1, 1}, {9, 3, 2}, {16, 4, 3}};
    for (const Job& j : jobs) {
        SCOPED_TRACE(std::to_string(j.ranks) + " ranks");
        GenOptions opt;
        opt.ranks = j.ranks;
        opt.nodes = j.nodes;
        opt.seed = j.seed;
        opt.targetRecords = 4000;
        const std::string path = testing::TempDir() + "links_gen_" + std::to_string(getpid()) + ".vsk";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        GenStats stats;
        ASSERT_TRUE(generateTrace(opt, f, stats));
        std::fclose(f);
        TTrace t;
        const int read = t.readTrace(path, false);
        std::remove(path.c_str());
        ASSERT_EQ(read, 1);
        // readTrace sorted by node; the pairing runs on whatever order the list has.
        TTrace fast = cloneTrace(t), slow = cloneTrace(t);
        fast.createLinks();
        const std::vector<LinkRow> expected = referenceLinks(t);
        EXPECT_GT(expected.size(), stats.records / 6);  // most calls are paired messages
        ASSERT_EQ(linkRows(fast), expected);
        // The receiving processes shared among threads: the same links in the same order.
        for (unsigned threads : {1u, 3u, 16u}) {
            LinkThreads use(threads);
            TTrace c = cloneTrace(t);
            c.createLinks();
            ASSERT_EQ(linkRows(c), expected) << threads << " threads";
        }
        slow.createLinks();
        ASSERT_EQ(fast.build(true), 1);
        ASSERT_EQ(slow.build(false), 1);
        referenceAlign(slow);
        for (size_t i = 0; i < fast.nodes.size(); ++i)
            EXPECT_EQ(fast.nodes[i].initGlobal, slow.nodes[i].initGlobal) << "node " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RandomTraces,
                         testing::Values(RandomShape{"small", 400, 7, 30, 2},
                                         RandomShape{"many processes", 60, 24, 60, 3},
                                         RandomShape{"many keys", 8, 12, 1500, 400},
                                         RandomShape{"unanswered roots", 40, 40, 80, 3, 40}),
                         [](const testing::TestParamInfo<RandomShape>& i) {
                             std::string s = i.param.what;
                             for (char& c : s)
                                 if (c == ' ') c = '_';
                             return s;
                         });

}  // namespace
