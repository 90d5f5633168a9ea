// Node clock alignment: MPI_Init values per node, the corrections along links, the messages.
#include <gtest/gtest.h>

#include "Fixture.h"

namespace {

const uint32_t kNodeA = TraceWriter::ipv4(10, 0, 0, 1);
const uint32_t kNodeB = TraceWriter::ipv4(10, 0, 0, 2);

TEST(Alignment, LateReceiveMovesTheReceivingNode) {
    // Node 0: MPI_Init 1000..1100, shift -1100; its send ends at local 1600 = global 500.
    // Node 1: MPI_Init 2000..2050, shift -2050; its receive ends at local 2500 = global 450.
    // Either process may come first in the list: the first pass moves the later one's node,
    // the second pass the earlier one's.
    for (bool senderFirst : {true, false}) {
        SCOPED_TRACE(senderFirst ? "sender first" : "receiver first");
        TraceWriter w;
        auto sender = [&] { w.header(0, kNodeA).call(1, 1000, 1100).call(3, 1500, 1600, 1, 0); };
        auto receiver = [&] { w.header(1, kNodeB).call(1, 2000, 2050).call(4, 2400, 2500, 0, 0); };
        if (senderFirst) {
            sender();
            receiver();
        } else {
            receiver();
            sender();
        }
        TTrace t;
        ASSERT_EQ(load(t, w).result, 1);
        const uint32_t s = t.processByRank(0)->nodeIndex, r = t.processByRank(1)->nodeIndex;
        EXPECT_EQ(t.nodeShift(s), -1100);
        EXPECT_EQ(t.nodeShift(r), -2050 + 60);
        EXPECT_EQ(t.processByRank(1)->calls[1].end + t.nodeShift(r), 510);
    }
}

TEST(Alignment, CorrectionsReadTheShiftsTheEarlierOnesLeft) {
    // Node A shift -1100, node B shift -2050. Each correction moves the receiving node so that
    // its receive ends 10 after the send, judged by the shifts as they stand. Two late receives
    // in a row (late by 5, then by 12): after the first the second is on time, so the node moves
    // by 15, not by the 22 that the largest lateness or the other order would give. A reply
    // (rank 1 to rank 0, on time before any move) is late once the first pass has moved node B,
    // but only when rank 0 comes first in the list: its sends are then corrected first.
    struct Case {
        const char* what;
        bool zeroFirst, reply;
        int64_t shift0, shift1;
    } cases[] = {
        {"two late receives, sender first", true, false, -1100, -2035},
        {"two late receives, receiver first", false, false, -1100, -2035},
        {"reply after the move, rank 0 first", true, true, -1075, -2030},
        {"reply before the move, rank 1 first", false, true, -1100, -2030},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceWriter w;
        auto zero = [&] {
            w.header(0, kNodeA).call(1, 1000, 1100).call(3, 1500, 1600, 1, 0);
            if (c.reply)
                w.call(4, 1650, 1705, 1, 1);  // ends at global 605
            else
                w.call(3, 1650, 1700, 1, 0);  // ends at global 600
        };
        auto one = [&] {
            w.header(1, kNodeB).call(1, 2000, 2050);
            if (c.reply) {
                w.call(4, 2400, 2540, 0, 0).call(3, 2600, 2650, 0, 1);  // late by 10; sends at global 600
            } else {
                w.call(4, 2400, 2545, 0, 0).call(4, 2600, 2638, 0, 0);  // late by 5, then by 12
            }
        };
        if (c.zeroFirst) {
            zero();
            one();
        } else {
            one();
            zero();
        }
        TTrace t;
        ASSERT_EQ(load(t, w).result, 1);
        EXPECT_EQ(t.nodeShift(t.processByRank(0)->nodeIndex), c.shift0);
        EXPECT_EQ(t.nodeShift(t.processByRank(1)->nodeIndex), c.shift1);
    }
}

TEST(Alignment, OnTimeReceivesAndSameNodePairsStayPut) {
    // Rank 0 sends (ends 1600) and then receives a reply (ends 1700); rank 1 receives (ends at
    // receiveEnd) and replies (ends 2601). On one node both would be late, but moving the node's
    // clock cannot order them, so neither pass touches the pair.
    struct Case {
        const char* what;
        bool sameNode;
        int64_t receiveEnd;
        int64_t shift0, shift1;
    } cases[] = {
        {"receive already later", false, 2600, -1100, -2050},
        {"receive ends at the send's global time", false, 2550, -1100, -2050},
        {"same node", true, 1500, -2050, -2050},  // the later MPI_Init sets the node's values
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceWriter w;
        w.header(0, kNodeA).call(1, 1000, 1100).call(3, 1500, 1600, 1, 0).call(4, 1650, 1700, 1, 1);
        w.header(1, c.sameNode ? kNodeA : kNodeB)
            .call(1, 2000, 2050)
            .call(4, 1400, c.receiveEnd, 0, 0)
            .call(3, 2600, 2601, 0, 1);
        TTrace t;
        ASSERT_EQ(load(t, w).result, 1);
        EXPECT_EQ(t.processByRank(0)->linkCount(t.processByRank(0)->calls[1]), 1u);
        EXPECT_EQ(t.processByRank(1)->linkCount(t.processByRank(1)->calls[2]), 1u);
        EXPECT_EQ(t.nodeShift(t.processByRank(0)->nodeIndex), c.shift0);
        EXPECT_EQ(t.nodeShift(t.processByRank(1)->nodeIndex), c.shift1);
    }
}

TEST(Alignment, InitValuesAndMessages) {
    struct Case {
        const char* what;
        TraceWriter w;
        int result;
        std::string err;
    };
    std::vector<Case> cases;
    {
        Case c{"empty trace", {}, 1, ""};
        cases.push_back(c);
    }
    {
        Case c{"process without calls beside one with MPI_Init",
               {},
               1,
               "Process with rank 3 is declared but have no functions\n"};
        c.w.header(2, kNodeA).call(1, 100, 110).header(3, kNodeA);
        cases.push_back(c);
    }
    {
        Case c{"first call not MPI_Init", {}, 1, "Process with rank 4 has no Init functions\n"};
        c.w.header(4, kNodeA).call(3, 90, 95, 2).header(2, kNodeA).call(1, 100, 110);
        cases.push_back(c);
    }
    {
        Case c{"a node without MPI_Init stops the alignment",
               {},
               0,
               "Process with rank 1 has no Init functions\n"
               "Process(es) from node 1 hase(have) no Init functions\n"};
        c.w.header(0, kNodeA).call(1, 100, 110).header(1, kNodeB).call(0x801, 100, 110);
        cases.push_back(c);
    }
    {
        Case c{"MPI_Init starting at local time 0 counts as none",
               {},
               0,
               "Process(es) from node 0 hase(have) no Init functions\n"};
        c.w.header(0, kNodeA).call(1, 0, 10);
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool links : {true, false}) {
            TTrace t;
            const std::string path = testing::TempDir() + "align_" + std::to_string(getpid()) + ".vsk";
            ASSERT_TRUE(c.w.save(path));
            testing::internal::CaptureStderr();
            const int result = t.readTrace(path, links);
            const std::string err = testing::internal::GetCapturedStderr();
            std::remove(path.c_str());
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(err, c.err);
        }
    }
}

TEST(Alignment, LaterProcessOfANodeSetsItsInitValues) {
    // Node order: ranks 5 and 7 on node A, 6 on node B; after the stable sort 5 then 7 on node A.
    TraceWriter w;
    w.header(5, kNodeA).call(1, 1000, 1010);
    w.header(6, kNodeB).call(1, 3000, 3030);
    w.header(7, kNodeA).call(1, 2000, 2100);
    TTrace t;
    ASSERT_EQ(load(t, w).result, 1);
    ASSERT_EQ(t.processes.size(), 3u);
    EXPECT_EQ(t.processes[0]->rank, 5u);
    EXPECT_EQ(t.processes[1]->rank, 7u);
    EXPECT_EQ(t.processes[2]->rank, 6u);
    ASSERT_EQ(t.nodes.size(), 2u);
    EXPECT_EQ(t.nodes[0].initLocal, 2000);
    EXPECT_EQ(t.nodes[0].initGlobal, -100);
    EXPECT_EQ(t.nodes[1].initLocal, 3000);
    EXPECT_EQ(t.nodes[1].initGlobal, -30);
}

TEST(Alignment, WithoutLinksOnlyTheInitShiftsStand) {
    TraceWriter w;
    w.header(0, kNodeA).call(1, 1000, 1100).call(3, 1500, 1600, 1, 0);
    w.header(1, kNodeB).call(1, 2000, 2050).call(4, 2400, 2500, 0, 0);
    const std::string path = testing::TempDir() + "align_nolinks_" + std::to_string(getpid()) + ".vsk";
    ASSERT_TRUE(w.save(path));
    TTrace t;
    EXPECT_EQ(t.readTrace(path, false), 1);
    std::remove(path.c_str());
    EXPECT_EQ(t.nodeShift(1), -2050);
    EXPECT_EQ(t.processByRank(0)->linkCount(t.processByRank(0)->calls[1]), 0u);
}

}  // namespace
