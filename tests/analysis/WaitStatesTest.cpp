// Wait states on hand-built traces with known answers: every wait kind, clipping to the call and
// to the window, unmatched calls, matching by communicator and order, aligned clocks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "Fixture.h"
#include "TraceFormat.h"
#include "WaitStates.h"

namespace {

using vsk::COMM_WORLD_ID;

// Every rank starts with MPI_Init from 5 to 10 on its node, so that aligned times are local - 10.
TraceWriter& start(TraceWriter& w, uint32_t rank, uint32_t node = kNodeA) {
    // The header opens the rank's part of the trace, so the calls chained onto the returned writer
    // belong to this rank until the next start.
    return w.header(rank, node).shortCall(vsk::K_INIT, 5, 10);
}

// One wait that a case demands. Entries with the same rank and kind are added up by the test.
struct Expected {
    uint32_t rank;
    TWaitKind kind;
    int64_t wait;
};

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct WaitCase {
    std::string name;
    // Fills an empty writer. A std::function rather than a plain pointer, because the generated
    // cases capture their kind.
    std::function<void(TraceWriter&)> build;
    std::vector<Expected> expected;  // every other rank and kind waits 0
};

// GoogleTest finds this overload by the argument's type and prints the name in its messages
// instead of the object's bytes.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

// Ranks on one node share one shift, so the waits can be worked out from the local times as
// written; only the case with kNodeB needs aligned times.
std::vector<WaitCase> cases() {
    std::vector<WaitCase> all = {
        {"late_sender_blocking_receive",
         [](TraceWriter& w) {
             // The receive enters at 50 and the send at 100, so rank 1 waits 50.
             start(w, 0).call(vsk::K_SEND, 100, 110, 1, 5);
             start(w, 1).call(vsk::K_RECV, 50, 120, 0, 5);
         },
         {{1, WAIT_LATE_SENDER, 50}}},
        {"late_sender_clipped_to_the_receive",
         [](TraceWriter& w) {
             start(w, 0).call(vsk::K_SEND, 100, 110, 1, 5);
             // The receive is over at 60, before the send enters at 100: only 60 - 50 = 10 counts,
             // not the 50 up to the send.
             start(w, 1).call(vsk::K_RECV, 50, 60, 0, 5);
         },
         {{1, WAIT_LATE_SENDER, 10}}},
        {"late_sender_wait_for_irecv_waits_for_the_isend",
         [](TraceWriter& w) {
             start(w, 0).call(vsk::K_ISEND, 100, 101, 1, 1).call(vsk::K_WAIT_ISEND, 101, 102, 1, 1);
             // The wait is counted from the entry of the waiting call, 100 - 40 = 60, and not from
             // the Irecv at 20, which would give 80.
             start(w, 1).call(vsk::K_IRECV, 20, 21, 0, 1).call(vsk::K_WAIT_IRECV, 40, 130, 0, 1);
         },
         {{1, WAIT_LATE_SENDER, 60}}},
        {"send_before_receive_waits_nothing",
         [](TraceWriter& w) {
             start(w, 0).call(vsk::K_SEND, 10, 20, 1, 5);
             // The send entered 20 us before the receive; the negative difference must come out as
             // 0 for both ranks.
             start(w, 1).call(vsk::K_RECV, 30, 40, 0, 5);
         },
         {}},
        {"late_receiver_blocking_send",
         [](TraceWriter& w) {
             start(w, 0).call(vsk::K_SEND, 100, 200, 1, 5);
             // The receive enters 50 us after the blocking send, which is charged to the sender,
             // rank 0. Rank 1 finds the send already begun and waits nothing.
             start(w, 1).call(vsk::K_RECV, 150, 210, 0, 5);
         },
         {{0, WAIT_LATE_RECEIVER, 50}}},
        {"no_late_receiver_for_an_isend",
         [](TraceWriter& w) {
             // The waiting call spans the receiver's entry at 150, yet the 49 us from 101 to 150
             // must not be reported as a late receiver.
             start(w, 0).call(vsk::K_ISEND, 100, 101, 1, 5).call(vsk::K_WAIT_ISEND, 101, 200, 1, 5);
             start(w, 1).call(vsk::K_RECV, 150, 210, 0, 5);
         },
         {}},
        {"late_sender_pairs_by_tag_in_order",
         [](TraceWriter& w) {
             // The second send (tag 2) matches the second receive; the receive of tag 1 the first.
             start(w, 0).call(vsk::K_SEND, 100, 101, 1, 1).call(vsk::K_SEND, 300, 301, 1, 2);
             // By tag, the receive at 200 waits for the send at 300, which gives 100, and the
             // receive at 320 finds a send from 100. Pairing by order alone would give 0 for both.
             start(w, 1).call(vsk::K_RECV, 200, 310, 0, 2).call(vsk::K_RECV, 320, 330, 0, 1);
         },
         {{1, WAIT_LATE_SENDER, 100}}},
        {"late_broadcast_members_before_the_root",
         [](TraceWriter& w) {
             start(w, 0).call(vsk::K_BCAST, 100, 110, 0);
             start(w, 1).call(vsk::K_BCAST, 40, 115, 0);
             // Rank 2 enters 5 us after the root and so waits nothing; rank 1 waits from 40 to the
             // root's entry at 100.
             start(w, 2).call(vsk::K_BCAST, 105, 115, 0);
             start(w, 3).call(vsk::K_BCAST, 20, 30, 0);  // clipped to its call
         },
         {{1, WAIT_LATE_BROADCAST, 60}, {3, WAIT_LATE_BROADCAST, 10}}},
        {"late_scatter_with_root_1",
         [](TraceWriter& w) {
             // The last argument names the root. Rank 0 waits for rank 1's entry, 80 - 30 = 50,
             // while rank 2 enters after it.
             start(w, 0).call(vsk::K_SCATTER, 30, 95, 1);
             start(w, 1).call(vsk::K_SCATTER, 80, 90, 1);
             start(w, 2).call(vsk::K_SCATTER, 85, 95, 1);
         },
         {{0, WAIT_LATE_BROADCAST, 50}}},
        {"early_reduce_root_waits_for_the_last_member",
         [](TraceWriter& w) {
             // The root waits until the last member enters, 90 - 20 = 70. The members themselves
             // are charged nothing.
             start(w, 0).call(vsk::K_REDUCE, 20, 120, 0);
             start(w, 1).call(vsk::K_REDUCE, 50, 60, 0);
             start(w, 2).call(vsk::K_REDUCE, 90, 100, 0);
         },
         {{0, WAIT_EARLY_REDUCE, 70}}},
        {"early_gather_with_root_2",
         [](TraceWriter& w) {
             start(w, 0).call(vsk::K_GATHER, 30, 40, 2);
             start(w, 1).call(vsk::K_GATHER, 60, 70, 2);
             // Rank 2 is the root here: the later of the two members enters at 60, so it waits 60
             // - 10 = 50.
             start(w, 2).call(vsk::K_GATHER, 10, 100, 2);
         },
         {{2, WAIT_EARLY_REDUCE, 50}}},
        {"unmatched_calls_wait_nothing",
         [](TraceWriter& w) {
             // A receive nobody sends to, a broadcast whose root never comes, a reduce alone.
             start(w, 0).call(vsk::K_REDUCE, 20, 30, 0);
             start(w, 1).call(vsk::K_RECV, 50, 60, 0, 5).call(vsk::K_BCAST, 70, 80, 2);
             // This blocking send has no receive either, so it counts no late receiver.
             start(w, 2).call(vsk::K_SEND, 10, 20, 0, 9);
         },
         {}},
        {"instances_matched_by_order",
         [](TraceWriter& w) {
             start(w, 0).call(7, 20, 30).call(7, 100, 110);
             // The n-th call of one rank meets the n-th of the other: 25 - 20 = 5 for rank 0 in
             // the first instance, 100 - 50 = 50 for rank 1 in the second.
             start(w, 1).call(7, 25, 30).call(7, 50, 110);
         },
         {{0, WAIT_NXN, 5}, {1, WAIT_NXN, 50}}},
        {"instances_matched_by_communicator",
         [](TraceWriter& w) {
             start(w, 0).call(7, 100, 200);
             start(w, 1).commCall(vsk::K_COMM_SPLIT, 11, 12, 5, {1, 2}).call(7, 20, 60, 0, 0, 0, 5).call(7, 150, 200);
             // On communicator 5 rank 1 waits 50 - 20 = 30. On the world communicator the last
             // entry is 190, so rank 0 waits 90 and rank 1 waits 40. Matching by order alone would
             // pair rank 0's only call with the calls on communicator 5.
             start(w, 2).commCall(vsk::K_COMM_SPLIT, 11, 12, 5, {1, 2}).call(7, 50, 60, 0, 0, 0, 5).call(7, 190, 200);
         },
         {{1, WAIT_NXN, 30 + 40}, {0, WAIT_NXN, 90}}},
        {"negative_shift_after_alignment",
         [](TraceWriter& w) {
             // Node B's clock is 5000 us ahead (shift -5010); its receive ends before the send
             // does, so the alignment moves node B by 35 us: the receive runs from 45 to 110.
             start(w, 0).call(vsk::K_SEND, 100, 110, 1, 5);
             // The send enters at 90 in aligned time, so the wait is 90 - 45 = 45. Without the
             // extra 35 us the receive would run from 10 to 75 and be clipped to a wait of 65.
             w.header(1, kNodeB).shortCall(vsk::K_INIT, 5000, 5010).call(vsk::K_RECV, 5020, 5085, 0, 5);
         },
         {{1, WAIT_LATE_SENDER, 45}}},
    };
    // Every all-to-all kind: the members enter at 20, 40 and 90.
    for (uint32_t kind : {7u, 10u, 15u, 64u, 66u, 68u, 69u, 70u})
        all.push_back({"all_to_all_kind_" + std::to_string(kind),
                       [kind](TraceWriter& w) {
                           start(w, 0).call(kind, 20, 100);
                           start(w, 1).call(kind, 40, 100);
                           // The last to enter waits nothing; the others wait for it, 90 - 20 = 70
                           // and 90 - 40 = 50.
                           start(w, 2).call(kind, 90, 100);
                       },
                       {{0, WAIT_NXN, 70}, {1, WAIT_NXN, 50}}});
    // Scan, Exscan, Sendrecv and Sendrecv_replace are not all-to-all.
    for (uint32_t kind : {71u, 72u, 73u, 74u})
        all.push_back({"not_all_to_all_kind_" + std::to_string(kind),
                       [kind](TraceWriter& w) {
                           start(w, 0).call(kind, 20, 100);
                           // The entries lie 70 us apart, which an all-to-all would report as a
                           // wait of rank 0; the empty list demands 0 of each kind.
                           start(w, 1).call(kind, 90, 100);
                       },
                       {}});
    return all;
}

class WaitKinds : public ::testing::TestWithParam<WaitCase> {};

// Checks one trace in three ways: the table by rank and kind, its sum row, and the list of single
// waits. The last comes from a separate function, so the two must agree on the total.
TEST_P(WaitKinds, KnownWaits) {
    const WaitCase& c = GetParam();
    TraceWriter w;
    c.build(w);
    const auto trace = loadTrace(w);
    const TWaitStates s = computeWaitStates(*trace, TWaitRequest{});
    ASSERT_TRUE(s.complete);
    // The loop below uses the index as the rank, which holds because the cases number their ranks
    // from 0 without gaps.
    ASSERT_EQ(s.ranks.size(), trace->processCount());
    for (uint32_t r = 0; r < s.ranks.size(); ++r)
        for (size_t k = 0; k < WAIT_KINDS; ++k) {
            // Stays 0 for a pair that the case does not list, so a wait booked under the wrong
            // kind fails twice, once as missing and once as extra.
            int64_t want = 0;
            for (const Expected& e : c.expected)
                if (e.rank == r && e.kind == k) want += e.wait;
            EXPECT_EQ(s.ranks[r].wait[k], want) << "rank " << r << " kind " << k;
        }
    // The same waits, call by call, in the sum row.
    int64_t total = 0;
    for (const Expected& e : c.expected) total += e.wait;
    EXPECT_EQ(s.sum.total(), total);
    int64_t listed = 0;
    // A default window sets no limits, as the default request above does.
    for (const TWaitInstance& i : waitInstances(*trace, TTimeWindow{})) listed += i.wait;
    EXPECT_EQ(listed, total);
}

// cases() runs when the tests are registered, before any test body.
INSTANTIATE_TEST_SUITE_P(Kinds, WaitKinds, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<WaitCase>& i) { return i.param.name; });

// Run and MPI time of a rank, and a wait cut by the window: counted only when the call starts
// inside, its time clipped.
TEST(WaitStates, RunTimeAndWindow) {
    TraceWriter w;
    // Aligned: the receive runs from 40 to 110, its send starts at 90, so it waits 40 .. 90.
    start(w, 0).call(vsk::K_SEND, 100, 110, 1, 5).shortCall(vsk::K_FINALIZE, 200, 210);
    // Aligned, rank 1 is in MPI from -5 to 0, from 40 to 110 and from 190 to 200, and its run
    // lasts from -5 to 200.
    start(w, 1).call(vsk::K_RECV, 50, 120, 0, 5).shortCall(vsk::K_FINALIZE, 200, 210);
    const auto trace = loadTrace(w);
    // Second row: the run is 50 .. 200 = 150, MPI 50 .. 110 and the last 10, the wait 50 .. 90 =
    // 40. Third row: the run is -5 .. 60 = 65, the wait 40 .. 60 = 20. In the last row the window
    // opens at 95, after the send has begun, so no wait is left.
    const struct {
        TTimeWindow window;
        int64_t wait, run, mpi;
        // Counts calls that start inside the window, so a row can have 40 us of wait and a count
        // of 0.
        uint64_t count;
    } windows[] = {
        {{}, 50, 205, 5 + 70 + 10, 1},
        {{50, 1000}, 40, 150, 60 + 10, 0},
        {{-10, 60}, 20, 65, 5 + 20, 1},
        {{95, 150}, 0, 55, 15, 0},
    };
    for (const auto& c : windows) {
        TWaitRequest q;
        q.window = c.window;
        const TWaitStates s = computeWaitStates(*trace, q);
        ASSERT_TRUE(s.complete);
        EXPECT_EQ(s.ranks[1].wait[WAIT_LATE_SENDER], c.wait) << c.window.from;
        EXPECT_EQ(s.ranks[1].run, c.run) << c.window.from;
        EXPECT_EQ(s.ranks[1].mpi, c.mpi) << c.window.from;
        // A receive without wait leaves no entry in either list, so there is nothing to index
        // below.
        if (c.wait == 0) {
            EXPECT_TRUE(s.sites.empty());
            EXPECT_TRUE(s.pairs.empty());
            continue;
        }
        ASSERT_EQ(s.sites.size(), 1u);
        EXPECT_EQ(s.sites[0].count, c.count) << c.window.from;
        EXPECT_EQ(s.sites[0].total, c.wait);
        ASSERT_EQ(s.pairs.size(), 1u);
        EXPECT_EQ(s.pairs[0].receiver, 1u);
        EXPECT_EQ(s.pairs[0].sender, 0u);
        EXPECT_EQ(s.pairs[0].total, c.wait);
    }
}

// Sites: by location and kind, most wait first, the worst instance's rank, wait and start;
// pairs by late-sender time; the lists cut at the requested lengths.
TEST(WaitStates, SitesAndPairs) {
    const uint32_t recvA = TraceWriter::location(1, 10), recvB = TraceWriter::location(1, 20),
                   bcast = TraceWriter::location(2, 5);
    TraceWriter w;
    start(w, 0)
        .call(vsk::K_SEND, 100, 101, 1, 1)
        .call(vsk::K_SEND, 200, 201, 2, 1)
        .call(vsk::K_BCAST, 300, 310, 0, 0, 0, COMM_WORLD_ID, bcast);
    start(w, 1)
        .call(vsk::K_RECV, 70, 110, 0, 1, 0, COMM_WORLD_ID, recvA)     // waits 30
        .call(vsk::K_BCAST, 290, 315, 0, 0, 0, COMM_WORLD_ID, bcast);  // waits 10
    // Location recvB belongs to rank 2's broadcast here, so one broadcast gives two sites, 50 us
    // and 10 us, because its members call it from different places.
    start(w, 2)
        .call(vsk::K_RECV, 120, 210, 0, 1, 0, COMM_WORLD_ID, recvA)    // waits 80
        .call(vsk::K_BCAST, 250, 315, 0, 0, 0, COMM_WORLD_ID, recvB);  // waits 50
    const auto trace = loadTrace(w);
    const TWaitStates s = computeWaitStates(*trace, TWaitRequest{});
    ASSERT_TRUE(s.complete);
    ASSERT_EQ(s.sites.size(), 3u);
    EXPECT_EQ(s.sites[0].location, recvA);
    EXPECT_EQ(s.sites[0].kind, vsk::K_RECV);
    // The receives of ranks 1 and 2 share a location and fall into one site: 30 + 80 = 110.
    EXPECT_EQ(s.sites[0].count, 2u);
    EXPECT_EQ(s.sites[0].total, 110);
    EXPECT_EQ(s.sites[0].worstRank, 2u);
    EXPECT_EQ(s.sites[0].worstWait, 80);
    EXPECT_EQ(s.sites[0].worstStart, 110);  // aligned: 120 - 10
    EXPECT_EQ(s.sites[1].location, recvB);
    EXPECT_EQ(s.sites[1].total, 50);
    EXPECT_EQ(s.sites[2].location, bcast);
    EXPECT_EQ(s.sites[2].kind, vsk::K_BCAST);
    EXPECT_EQ(s.sites[2].total, 10);
    // Only late-sender waits form pairs; the two broadcast waits add none.
    ASSERT_EQ(s.pairs.size(), 2u);
    EXPECT_EQ(std::make_tuple(s.pairs[0].receiver, s.pairs[0].sender, s.pairs[0].total), std::make_tuple(2u, 0u, 80));
    EXPECT_EQ(std::make_tuple(s.pairs[1].receiver, s.pairs[1].sender, s.pairs[1].total), std::make_tuple(1u, 0u, 30));

    TWaitRequest shortLists;
    shortLists.sites = 1;
    shortLists.pairs = 1;
    const TWaitStates cut = computeWaitStates(*trace, shortLists);
    // The list is cut after the merging and sorting, so the one entry left is the largest with its
    // full total.
    ASSERT_EQ(cut.sites.size(), 1u);
    EXPECT_EQ(cut.sites[0].total, 110);
    ASSERT_EQ(cut.pairs.size(), 1u);
    EXPECT_EQ(cut.pairs[0].total, 80);
}

}  // namespace
