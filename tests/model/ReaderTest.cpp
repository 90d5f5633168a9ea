// Reading trace files: framing, the loader's rules, malformed and cut files.
#include <sys/stat.h>

#include <functional>
#include <random>
#include <thread>

#include "Fixture.h"

namespace {

// Checks trace loading by composing byte streams with TraceWriter, reading them into a fresh
// TTrace and comparing the return value, the stderr text and the processes, calls, communicators
// and counters that result. A short kind 32 record selects the process that later calls and
// counters go to, and a call's index in that process is the position at which communicators begin
// and end. When the data ends, even inside a record, the counters are sorted and the node
// alignment runs and can still turn the result to 0. An unknown type code returns 0 before either
// step.
const uint32_t kNodeA = TraceWriter::ipv4(10, 0, 0, 1);
const uint32_t kNodeB = TraceWriter::ipv4(10, 0, 0, 2);
const uint32_t kNodeC = TraceWriter::ipv4(10, 0, 0, 3);

// ---------------------------------------------------------------------------------------------
// Framing: whatever lies between MPI_Init and the closing MPI_Finalize, the Finalize record is
// found at the right offset only if every record in between was framed with its exact length.
struct FramingCase {
    const char* name;
    std::function<void(TraceWriter&)> between;
    // Calls the middle records add to the process. Counters and skipped records add none, so their
    // cases hold 0; the test adds 2 for the surrounding Init and Finalize.
    size_t callsBetween;
};

TEST(Framing, RecordLengths) {
    const std::vector<FramingCase> cases = {
        {"counter 12", [](TraceWriter& w) { w.counter(5, 7); }, 0},
        {"skipped 66 of 20", [](TraceWriter& w) { w.skip66(); }, 0},
        {"skipped 68 of 4", [](TraceWriter& w) { w.skip68().skip68().skip68(); }, 0},
        {"short call 28", [](TraceWriter& w) { w.shortCall(16, 3, 4); }, 1},
        {"full send 44 despite a large size", [](TraceWriter& w) { w.call(3, 3, 4, 1, 0, 0xFFFFFF00u); }, 1},
        {"130 kind 33 with 3 members is 56",
         [](TraceWriter& w) {
             w.commCall(33, 3, 4, 500, {0, 1, 2});
         },
         1},
        {"130 kind 32 is a call with a member list",
         [](TraceWriter& w) {
             w.commCall(32, 3, 4, 501, {4, 5});
         },
         1},
        {"130 kind 36 carries its list too",
         [](TraceWriter& w) {
             w.rawFull(36, 3, 4, 2, 0, 0, 500, {9, 9});
         },
         1},
        {"unfinished comm call 0x821 keeps its list", [](TraceWriter& w) { w.rawFull(0x821, 3, 4, 1, 0, 0, 502, {0}); },
         1},
        {"kind 33 in a short record has no list", [](TraceWriter& w) { w.shortCall(33, 3, 4); }, 1},
        {"empty member list", [](TraceWriter& w) { w.commCall(33, 3, 4, 503, {}); }, 1},
        {"section marker", [](TraceWriter& w) { w.section(4, 3); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TraceWriter w;
        w.header(0, kNodeA).call(1, 1, 2);
        c.between(w);
        // Start 90, end 91 and location 0x00030004 are all compared below, so the reader must
        // stand exactly on this record. In the case with 3 members it begins at byte 28 + 44 + 56
        // = 128: header, Init, then the 44 fixed bytes and three 4-byte ranks.
        w.call(2, 90, 91, 0, 0, 0, 91, 0x00030004);
        TTrace t;
        const LoadResult r = load(t, w);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(t.processCount(), 1u);
        const auto& calls = t.processes[0]->calls;
        ASSERT_EQ(calls.size(), 2 + c.callsBetween);
        EXPECT_EQ(calls.back().kind, 2u);
        EXPECT_EQ(calls.back().start, 90);
        EXPECT_EQ(calls.back().end, 91);
        EXPECT_EQ(t.processes[0]->locationOf(static_cast<uint32_t>(calls.size() - 1)), 0x00030004u);
    }
}

// Kind 32 alone does not make a header. In a full record it is a call whose member list creates a
// communicator, here 600, and the current process stays the same; only the short form switches to
// another rank.
TEST(Framing, HeaderOnlyInShortRecords) {
    TraceWriter w;
    w.header(4, kNodeA).call(1, 5, 6).rawFull(32, 2, 3, 2, 0, 0, 600, {4, 7}).shortCall(32, 0, 0, 5);
    // The 129 record with kind 32 above is a header for rank 5 (the location word holds the rank).
    w.call(1, 5, 6);
    TTrace t;
    const LoadResult r = load(t, w);
    EXPECT_EQ(r.result, 1);
    ASSERT_EQ(t.processCount(), 2u);
    const TProcess& p4 = *t.processByRank(4);
    ASSERT_EQ(p4.calls.size(), 2u);
    EXPECT_EQ(p4.calls[1].kind, 32u);
    // Entries 0 and 1 are the world and self communicators that the process starts with, so the
    // first one read from the file is entry 2.
    ASSERT_EQ(p4.comms.size(), 3u);
    EXPECT_EQ(p4.comms[2].id, 600u);
    EXPECT_EQ(p4.comms[2].members, (std::vector<uint32_t>{4, 7}));
    ASSERT_NE(t.processByRank(5), nullptr);
    EXPECT_EQ(t.processByRank(5)->calls.size(), 1u);
}

TEST(Framing, EmptyFileAndTrailingBytes) {
    for (size_t extra : {0, 1, 2, 3}) {
        SCOPED_TRACE(extra);
        TraceWriter w;
        // Leaves exactly `extra` bytes of the word. One to three bytes are too few for a type code
        // and count as a plain end of file, without the message for a cut record; that message
        // needs at least the 4 bytes of the type code.
        if (extra) w.u32(0xABCDEF01).cut(4 - extra);
        TTrace t;
        const LoadResult r = load(t, w);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(t.isEmpty());
    }
}

TEST(Framing, UnknownTypeCodes) {
    for (uint32_t code : {0u, 65u, 128u, 131u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        TraceWriter w;
        // Counters stand on both sides of the first header, so their order tells later whether
        // they were sorted. A record of unknown type has no known length, so nothing behind it can
        // be framed, and the load has to give up instead of skipping it.
        w.counter(2, 3).header(0, kNodeA).call(1, 5, 6).counter(1, 9).header(1, kNodeA).u32(code).call(2, 5, 6);
        TTrace t;
        const LoadResult r = load(t, w);
        char expected[80];
        std::snprintf(expected, sizeof expected, "Hren' kakaya-to - %u(%x)\n", code, code);
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.result, 0);
        // Records before it stay; neither the counter sort nor the alignment ran.
        ASSERT_EQ(t.processCount(), 2u);
        EXPECT_EQ(t.processes[0]->calls.size(), 1u);
        ASSERT_EQ(t.counterList.size(), 2u);
        // The counter written before any header has rank 0xFFFFFFFF and the other has rank 0.
        // Sorting would have swapped them, so finding this one first shows that file order was
        // kept.
        EXPECT_EQ(t.counterList[0].rank, 0xFFFFFFFFu);
        EXPECT_TRUE(t.nodes.empty());
    }
}

TEST(Framing, RecordsAcrossReadBlocks) {
    // Several megabytes of mixed record lengths, so that block ends fall inside records and
    // inside a long member list.
    std::mt19937 rng(7);
    TraceWriter w;
    w.header(3, kNodeA).call(1, 5, 6);
    // Totals kept beside the writer. The count starts at 1 for the Init just written; records 66
    // and 68 count toward neither total because the loader passes over them.
    size_t calls = 1, counters = 0;
    std::vector<uint32_t> bigList(1500000);
    // Each element differs from the others, so a word lost, repeated or moved where two blocks
    // meet shows up in the comparison. The list alone takes 1,500,000 * 4 = 6,000,000 bytes.
    for (size_t i = 0; i < bigList.size(); ++i) bigList[i] = static_cast<uint32_t>(i * 7);
    for (int i = 0; i < 300000; ++i) {
        switch (rng() % 5) {
        case 0:
            w.counter(i, i);
            ++counters;
            break;
        case 1: w.skip68(); break;
        case 2:
            w.shortCall(16, i, i + 1);
            ++calls;
            break;
        case 3: w.skip66(); break;
        default:
            w.call(3, i, i + 1, 0, i);
            ++calls;
            break;
        }
        if (i == 150000) {
            w.commCall(33, i, i, 700, bigList);
            ++calls;
        }
    }
    w.call(2, 1000000, 1000001, 0, 0, 0, 91, 42);
    ++calls;
    TTrace t;
    const LoadResult r = load(t, w);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(t.processCount(), 1u);
    const TProcess& p = *t.processes[0];
    ASSERT_EQ(p.calls.size(), calls);
    EXPECT_EQ(p.locationOf(static_cast<uint32_t>(p.calls.size() - 1)), 42u);
    EXPECT_EQ(t.counterList.size(), counters);
    ASSERT_EQ(p.comms.size(), 3u);
    EXPECT_EQ(p.comms[2].members, bigList);
    EXPECT_EQ(p.comms[2].size, bigList.size());
}

// ---------------------------------------------------------------------------------------------
// Loader

TEST(Loader, OpenFailure) {
    // The second path is a directory. On Linux a directory can be opened for reading and fails
    // only when it is read, yet it must give the same message and result as a path that does not
    // exist.
    for (const std::string& name : {std::string("/nonexistent/dir/x.vsk"), testing::TempDir()}) {
        TTrace t;
        testing::internal::CaptureStderr();
        EXPECT_EQ(t.readTrace(name), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't open file " + name + "\n");
        EXPECT_TRUE(t.isEmpty());
    }
}

// A counter may come before the first header, but a call has no process to go to, whether its
// record is short or full. The load fails there: the counter stays, and the valid header that
// follows creates no process.
TEST(Loader, CallBeforeHeader) {
    for (bool full : {false, true}) {
        TraceWriter w;
        w.counter(1, 1);
        if (full)
            w.call(1, 5, 6);
        else
            w.shortCall(1, 5, 6);
        w.header(0, kNodeA).call(1, 5, 6);
        TTrace t;
        const LoadResult r = load(t, w);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.err, "Input file seems to be corrapted\n");
        EXPECT_TRUE(t.isEmpty());
        EXPECT_EQ(t.counterList.size(), 1u);
    }
}

// For the sends and receives `peer` is the other rank; for the rooted collectives it is the root,
// counted within `comm` and not as a world rank.
struct FlagCase {
    const char* name;
    uint32_t kind;
    int32_t peer;
    uint32_t comm;
    uint32_t flags;
};

// For a rooted collective the direction depends on whether the process's own rank in the
// communicator equals the root. In 300 world rank 2 is member 1, so a broadcast with root 1 sends;
// a reduce with root 0 also sends, because the data goes to rank 5. Bit 0x800 marks an unfinished
// call, which loses its direction but keeps the wait bit: 0x818 is kind 24 with that bit.
TEST(Loader, FlagsFromOwnCommunicatorRank) {
    // Rank 2; communicator 300 = world ranks {5, 2}, so rank 2 is its member 1 until it is freed.
    const std::vector<FlagCase> cases = {
        {"init", 1, 0, 91, TF_INITFIN},
        {"finalize", 2, 0, 91, TF_INITFIN},
        {"send", 3, 1, 91, TF_SEND},
        {"recv", 4, 1, 91, TF_RECV},
        {"isend", 8, 1, 91, TF_SEND},
        {"irecv", 9, 1, 91, TF_RECV},
        {"wait", 16, 0, 91, TF_WAIT},
        {"wait isend", 24, 1, 91, TF_SEND | TF_WAIT},
        {"wait irecv", 25, 1, 91, TF_RECV | TF_WAIT},
        {"bcast root self", 5, 2, 91, TF_COLL | TF_SEND},
        {"bcast other root", 5, 0, 91, TF_COLL | TF_RECV},
        {"scatter other root", 11, 0, 91, TF_COLL | TF_RECV},
        {"scatterv root self", 12, 2, 91, TF_COLL | TF_SEND},
        {"reduce root self", 6, 2, 91, TF_COLL | TF_RECV},
        {"gather other root", 13, 0, 91, TF_COLL | TF_SEND},
        {"gatherv root self", 14, 2, 91, TF_COLL | TF_RECV},
        {"bcast on self comm, root 0", 5, 0, 92, TF_COLL | TF_SEND},
        {"bcast in comm 300, root 1 = self", 5, 1, 300, TF_COLL | TF_SEND},
        {"reduce in comm 300, root 0 = rank 5", 6, 0, 300, TF_COLL | TF_SEND},
        {"bcast in unknown comm uses world rank", 5, 2, 301, TF_COLL | TF_SEND},
        {"unfinished send", 0x803, 1, 91, 0},
        {"unfinished bcast", 0x805, 2, 91, 0},
        {"unfinished wait keeps the wait bit", 0x818, 1, 91, TF_WAIT},
        {"section", 67, 0, 91, 0},
        {"unknown kind", 77, 0, 91, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TraceWriter w;
        // Init is position 0 and the creation of 300 is position 1, so the call under test is
        // index 2 and finds 300 already in force.
        w.header(2, kNodeA).call(1, 5, 6).commCall(33, 1, 2, 300, {5, 2}).call(c.kind, 3, 4, c.peer, 0, 0, c.comm);
        TTrace t;
        load(t, w);
        ASSERT_EQ(t.processCount(), 1u);
        ASSERT_EQ(t.processes[0]->calls.size(), 3u);
        EXPECT_EQ(t.processes[0]->calls[2].flags, c.flags);
    }
    // After MPI_Comm_free at position 2 the communicator is in force there but not at 3, where the
    // world rank decides again.
    TraceWriter w;
    w.header(2, kNodeA).call(1, 5, 6).commCall(33, 1, 2, 300, {5, 2}).call(36, 2, 3, 0, 0, 0, 300);
    // Root 1 separates the two readings. Within 300 the process is member 1 and would be the
    // sending root; once 300 is freed its world rank 2 is compared instead, so it receives.
    w.call(5, 3, 4, 1, 0, 0, 300);
    TTrace t;
    load(t, w);
    ASSERT_EQ(t.processes[0]->calls.size(), 4u);
    EXPECT_EQ(t.processes[0]->calls[3].flags, TF_COLL | TF_RECV);
}

TEST(Loader, CommunicatorsCreatedAndFreed) {
    TraceWriter w;
    w.header(0, kNodeA).call(1, 5, 6);                     // 0
    w.call(3, 1, 2, 1);                                    // 1
    w.call(3, 1, 2, 1);                                    // 2
    w.commCall(33, 2, 3, 40, {0, 1, 2});                   // 3 creates 40
    w.call(3, 1, 2, 1).call(3, 1, 2, 1).call(3, 1, 2, 1);  // 4 5 6
    w.rawFull(36, 4, 5, 0, 0, 0, 40, {});                  // 7 frees 40
    w.rawFull(36, 4, 5, 0, 0, 0, 999, {});                 // 8 frees an unknown id
    w.call(2, 9, 10);                                      // 9
    TTrace t;
    const LoadResult r = load(t, w);
    EXPECT_EQ(r.result, 1);
    const TProcess& p = *t.processes[0];
    ASSERT_EQ(p.comms.size(), 3u);
    EXPECT_EQ(p.comms[0].id, COMM_WORLD);
    EXPECT_EQ(p.comms[1].id, COMM_SELF);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(p.comms[i].createdAt, 0u);
        // No position exceeds this value, so world and self stay in force throughout. Their size
        // is 0 because no member list was read for them.
        EXPECT_EQ(p.comms[i].freedAt, 0xFFFFFFFFu);
        EXPECT_EQ(p.comms[i].size, 0u);
    }
    const TComm& c = p.comms[2];
    EXPECT_EQ(c.id, 40u);
    EXPECT_EQ(c.size, 3u);
    EXPECT_EQ(c.createdAt, 3u);
    EXPECT_EQ(c.freedAt, 7u);
    // Both ends belong to the range: 40 is in force at its creating call 3 and still at its
    // freeing call 7, so the free itself can be resolved. Positions 2 and 8 lie just outside.
    const std::vector<std::pair<uint32_t, bool>> inForce = {{2, false}, {3, true}, {7, true}, {8, false}};
    for (auto [pos, expected] : inForce) EXPECT_EQ(p.findComm(40, pos) == &c, expected) << pos;
    EXPECT_EQ(p.findComm(COMM_WORLD, 1000000), &p.comms[0]);
    EXPECT_EQ(p.findComm(999, 8), nullptr);
}

TEST(Loader, RepeatedHeadersContinueTheProcess) {
    TraceWriter w;
    w.header(2, kNodeA).call(1, 5, 6).call(3, 1, 2, 3);
    w.header(3, kNodeB).call(1, 5, 6).counter(1, 1);
    w.header(2, kNodeC).commCall(33, 5, 6, 77, {2, 3}).counter(2, 2);  // node address ignored
    w.header(4, kNodeC).call(1, 5, 6);
    w.header(5, kNodeA).call(1, 5, 6);
    TTrace t;
    const LoadResult r = load(t, w);
    EXPECT_EQ(r.result, 1);
    ASSERT_EQ(t.processCount(), 4u);
    const TProcess& p2 = *t.processByRank(2);
    ASSERT_EQ(p2.calls.size(), 3u);
    EXPECT_EQ(p2.calls[2].kind, 33u);
    // Positions go on across the repeated header: Init is 0, the send is 1, and the creating call
    // read after the second header for rank 2 is 2. Restarting at 0 would put the communicator in
    // force too early.
    EXPECT_EQ(p2.comms.back().createdAt, 2u);
    EXPECT_EQ(p2.node, kNodeA);
    // Node indices in order of first appearance among created processes: A 0, B 1, C 2.
    EXPECT_EQ(p2.nodeIndex, 0u);
    EXPECT_EQ(t.processByRank(3)->nodeIndex, 1u);
    EXPECT_EQ(t.processByRank(4)->nodeIndex, 2u);
    EXPECT_EQ(t.processByRank(5)->nodeIndex, 0u);
    EXPECT_EQ(t.nodeCount(), 3u);
    ASSERT_EQ(t.counterList.size(), 2u);
    // Each counter takes the rank of the header last read, also when that header only returns to a
    // known process. Counter 2 was written later but belongs to rank 2, so sorting puts it ahead
    // of the counter of rank 3.
    EXPECT_EQ(t.counterList[0].rank, 2u);
    EXPECT_EQ(t.counterList[1].rank, 3u);
}

TEST(Loader, CountersSortedByRankThenLocationStable) {
    TraceWriter w;
    w.counter(100, 5).counter(101, 1);                            // no header yet: rank 0xFFFFFFFF
    w.header(0xFFFFFFFFu, kNodeA).call(1, 5, 6).counter(102, 0);  // an ordinary header
    w.header(7, kNodeA).call(1, 5, 6).counter(103, 0x80000000u).counter(104, 3).counter(105, 3);
    w.header(0x80000000u, kNodeA).call(1, 5, 6).counter(106, 0);
    w.header(1, kNodeA).call(1, 5, 6).counter(107, 3).counter(108, 3);
    TTrace t;
    const LoadResult r = load(t, w);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(t.processCount(), 4u);
    ASSERT_NE(t.processByRank(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(t.processByRank(0xFFFFFFFFu)->calls.size(), 1u);
    std::vector<uint32_t> order;
    for (const TCounter& c : t.counters()) order.push_back(c.count);
    // Ranks compare unsigned, giving 1, 7, 0x80000000, 0xFFFFFFFF, and so do locations, which is
    // why 103 follows 104 and 105. Counters 107 and 108 tie and keep file order. The two read
    // before any header share rank 0xFFFFFFFF with the real process of that rank, so location
    // alone orders the three: 102 at 0, 101 at 1, 100 at 5.
    EXPECT_EQ(order, (std::vector<uint32_t>{107, 108, 104, 105, 103, 106, 102, 101, 100}));
}

TEST(Loader, CounterSortKeepsTiesOnLongLists) {
    std::mt19937 rng(9);
    TraceWriter w;
    w.header(0, kNodeA).call(1, 5, 6).header(1, kNodeA).call(1, 5, 6);
    for (uint32_t i = 0; i < 400; ++i) {
        // Returns to either known rank at random, so the counters of one rank lie in scattered
        // runs. With 2 ranks and 3 locations the 400 counters share only 6 keys, which makes long
        // groups of ties.
        if (rng() % 7 == 0) w.header(rng() % 2, kNodeA);
        w.counter(i, rng() % 3);
    }
    TTrace t;
    load(t, w);
    ASSERT_EQ(t.counterList.size(), 400u);
    for (size_t i = 1; i < t.counterList.size(); ++i) {
        const TCounter &a = t.counterList[i - 1], &b = t.counterList[i];
        ASSERT_TRUE(a.rank < b.rank || (a.rank == b.rank && a.location <= b.location)) << i;
        if (a.rank == b.rank && a.location == b.location) {
            // The count is the writing order, so within equal keys it must rise strictly. A sort
            // that is not stable would break this.
            ASSERT_LT(a.count, b.count) << i;
        }
    }
}

TEST(Loader, ShortRecordsTakeTheLastFullRecordsFields) {
    TraceWriter w;
    w.header(1, kNodeA).shortCall(1, 5, 6);  // before any full record: zeros
    w.call(3, 1, 2, 4, 9, 1000, 91);         // full send
    w.shortCall(16, 2, 3);
    w.header(2, kNodeA).shortCall(1, 5, 6);  // carries over a header, too
    w.commCall(33, 3, 4, 55, {1, 2, 3});     // size = members, comm = new id
    w.shortCall(4, 4, 5);
    TTrace t;
    load(t, w);
    const TProcess& p1 = *t.processByRank(1);
    const TProcess& p2 = *t.processByRank(2);
    const auto& c2 = p2.calls;
    struct Expect {
        TCall f;
        uint32_t size;
        int32_t tag, peer;
        uint32_t comm;
    };
    // Each row is a short call with the size, tag, peer and communicator it must inherit. The wait
    // takes 1000, 9, 4, 91 from the send before it, and the Init of rank 2 takes the same values
    // although a header lies between. The last row follows the creation of 55, whose record left
    // its member count 3 as the size.
    const std::vector<Expect> expected = {{p1.callAt(0), 0, 0, 0, 0},
                                          {p1.callAt(2), 1000, 9, 4, 91},
                                          {p2.callAt(0), 1000, 9, 4, 91},
                                          {p2.callAt(2), 3, 0, 0, 55}};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].f.size, expected[i].size);
        EXPECT_EQ(expected[i].f.tag, expected[i].tag);
        EXPECT_EQ(expected[i].f.peer, expected[i].peer);
        EXPECT_EQ(expected[i].f.comm, expected[i].comm);
    }
    // A short receive on the inherited communicator is classified with those fields.
    EXPECT_EQ(c2[2].flags, TF_RECV);
}

TEST(Loader, LinksOnlyWhenAsked) {
    TraceWriter w;
    w.header(0, kNodeA).call(1, 5, 6).call(3, 10, 20, 1, 7, 64);
    // Tag 7 and size 64 match the send of rank 0 and each side names the other as peer, so the two
    // calls form a pair when linking is on. Without it the alignment still runs, as the two nodes
    // checked below show, but the send has no link.
    w.header(1, kNodeB).call(1, 8, 9).call(4, 12, 15, 0, 7, 64);
    for (bool links : {true, false}) {
        SCOPED_TRACE(links);
        TTrace t;
        const LoadResult r = load(t, w, links);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(t.nodes.size(), 2u);
        EXPECT_EQ(t.processByRank(0)->linkCount(t.processByRank(0)->calls[1]), links ? 1u : 0u);
    }
}

TEST(Loader, LargeMemberListsKeptWhole) {
    std::vector<uint32_t> members(5000);
    for (uint32_t i = 0; i < members.size(); ++i) members[i] = 4999 - i;
    TraceWriter w;
    // The list runs from 4999 down to 0, which makes this process member 0 and the root of the
    // broadcast. Its world rank would make it a receiver, so the flag checked below also proves
    // that the long list was searched for the own rank.
    w.header(4999, kNodeA).call(1, 5, 6).commCall(33, 1, 2, 81, members).call(5, 2, 3, 0, 0, 0, 81);
    TTrace t;
    load(t, w);
    const TProcess& p = *t.processes[0];
    EXPECT_EQ(p.comms[2].members, members);
    EXPECT_EQ(p.calls[2].flags, TF_COLL | TF_SEND);  // rank 4999 is member 0, the root
}

// ---------------------------------------------------------------------------------------------
// Cut records: the partial record is dropped and reading ends as at the end of the file.

struct CutCase {
    const char* name;
    std::function<void(TraceWriter&)> tail;
    // Bytes removed from the end of the tail. With 0 the record is short for another reason: its
    // count promises more members than were written, as in 4 against 3.
    size_t cutBytes;
};

TEST(CutRecords, MessageAndEndOfFile) {
    const std::vector<CutCase> cases = {
        {"counter", [](TraceWriter& w) { w.counter(1, 2); }, 1},
        {"skipped 66", [](TraceWriter& w) { w.skip66(); }, 16},
        {"header", [](TraceWriter& w) { w.header(9, kNodeB); }, 4},
        {"short call, type code only", [](TraceWriter& w) { w.shortCall(3, 1, 2); }, 24},
        {"full call", [](TraceWriter& w) { w.call(3, 1, 2); }, 1},
        {"full call right after its kind", [](TraceWriter& w) { w.call(3, 1, 2); }, 32},
        {"member list",
         [](TraceWriter& w) {
             w.commCall(33, 1, 2, 60, {0, 1, 2, 3});
         },
         3},
        {"member list, fixed part whole",
         [](TraceWriter& w) {
             w.commCall(33, 1, 2, 60, {0, 1, 2, 3});
         },
         16},
        {"member count beyond the file",
         [](TraceWriter& w) {
             w.rawFull(33, 1, 2, 0xFFFFFFFFu, 0, 0, 60, {1, 2, 3});
         },
         0},
        {"member count just one too many",
         [](TraceWriter& w) {
             w.rawFull(33, 1, 2, 4, 0, 0, 60, {1, 2, 3});
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TraceWriter w;
        w.header(0, kNodeA).call(1, 5, 6).counter(5, 9).counter(4, 1);
        // Offset where the tail record begins, 28 + 44 + 12 + 12 = 96. The message must name this
        // start and not the byte at which the data ran out, however much of the record was left.
        const size_t at = w.size();
        c.tail(w);
        w.cut(c.cutBytes);
        TTrace t;
        const LoadResult r = load(t, w);
        EXPECT_EQ(r.err, "Trace file is cut inside a record at byte " + std::to_string(at) +
                             "; the partial record is ignored\n");
        EXPECT_EQ(r.result, 1);
        ASSERT_EQ(t.processCount(), 1u);
        EXPECT_EQ(t.processes[0]->calls.size(), 1u);
        // Only world and self: a creating call whose list is incomplete must leave neither a call
        // nor a communicator behind, even when its 44 fixed bytes were read whole.
        EXPECT_EQ(t.processes[0]->comms.size(), 2u);
        // As at the end of the file: counters sorted and the alignment ran.
        ASSERT_EQ(t.counterList.size(), 2u);
        // The counters were written with locations 9 and 1, so finding 1 first shows that the sort
        // ran.
        EXPECT_EQ(t.counterList[0].location, 1u);
        EXPECT_EQ(t.nodes.size(), 1u);
    }
}

TEST(CutRecords, ResultIsTheAlignments) {
    // The only process has no MPI_Init: the alignment fails, and so does the read.
    TraceWriter w;
    // Header and send fill 28 + 44 = 72 bytes, so the receive begins at byte 72 and is dropped for
    // its 5 lost bytes. The cut alone would still give 1; the 0 comes from the alignment, whose
    // messages follow the one about the cut.
    w.header(0, kNodeA).call(3, 0, 1).call(4, 1, 2).cut(5);
    TTrace t;
    const LoadResult r = load(t, w);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.err,
              "Trace file is cut inside a record at byte 72; the partial record is ignored\n"
              "Process with rank 0 has no Init functions\n"
              "Process(es) from node 0 hase(have) no Init functions\n");
}

TEST(CutRecords, CutBeforeAnyHeaderIsNoCorruption) {
    TraceWriter w;
    // A whole call here would fail the load, as no header has been read. This one lacks 3 of its
    // 28 bytes and is dropped before that rule applies, so the result is 1 although no process
    // exists.
    w.counter(1, 1).shortCall(1, 5, 6).cut(3);
    TTrace t;
    const LoadResult r = load(t, w);
    EXPECT_EQ(r.err, "Trace file is cut inside a record at byte 12; the partial record is ignored\n");
    EXPECT_EQ(r.result, 1);
    EXPECT_TRUE(t.isEmpty());
}

TEST(CutRecords, PipesReadLikeFiles) {
    // A pipe has no size to check a member count against: the list is read until the data ends.
    std::vector<TraceWriter> fixtures(3);
    fixtures[0].header(0, kNodeA).call(1, 5, 6).commCall(33, 7, 8, 61, {0, 4, 9}).call(5, 8, 9, 0, 0, 0, 61);
    fixtures[1].header(0, kNodeA).call(1, 5, 6).rawFull(33, 7, 8, 0xFFFFFFFFu, 0, 0, 61, {1, 2, 3});
    // The list takes 1,200,000 bytes, more than a pipe normally buffers, so the reader has to
    // gather it over many partial reads before it meets the cut.
    fixtures[2].header(0, kNodeA).call(1, 5, 6).commCall(33, 7, 8, 61, std::vector<uint32_t>(300000, 1)).cut(6);
    for (size_t i = 0; i < fixtures.size(); ++i) {
        SCOPED_TRACE(i);
        TTrace fromFile;
        // The load from a regular file sets the expected result and message. Fixtures 1 and 2 must
        // therefore report the same record start, byte 72, although the pipe offers no size to
        // check the count against.
        const LoadResult expected = load(fromFile, fixtures[i]);
        const std::string fifo = tempPath(".fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opening a FIFO blocks until the other end is opened too, so writing and reading in one
        // thread would hang here.
        std::thread writer([&] {
            std::FILE* f = std::fopen(fifo.c_str(), "wb");
            if (!f) return;
            std::fwrite(fixtures[i].bytes().data(), 1, fixtures[i].size(), f);
            std::fclose(f);
        });
        TTrace fromPipe;
        testing::internal::CaptureStderr();
        const int result = fromPipe.readTrace(fifo);
        const std::string err = testing::internal::GetCapturedStderr();
        // Joined before the checks: a failing ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the program.
        writer.join();
        std::remove(fifo.c_str());
        EXPECT_EQ(result, expected.result);
        EXPECT_EQ(err, expected.err);
        ASSERT_EQ(fromPipe.processCount(), 1u);
        EXPECT_EQ(fromPipe.processes[0]->calls.size(), fromFile.processes[0]->calls.size());
        EXPECT_EQ(fromPipe.processes[0]->comms.size(), fromFile.processes[0]->comms.size());
    }
}

}  // namespace
