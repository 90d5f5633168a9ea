// Processes and the trace's accessors: communicator lookup, iteration, links, sorting, ranges.
#include <random>

#include "CallSearch.h"
#include "Fixture.h"
#include "TraceFormat.h"

namespace {

// The communicator lookup as the model defines it: first in list order that is in force.
const TComm* findCommByScan(const TProcess& p, uint32_t id, uint32_t position) {
    for (const TComm& c : p.comms)
        if (c.id == id && c.createdAt <= position && (c.freedAt == 0 || c.freedAt >= position)) return &c;
    return nullptr;
}

TComm comm(uint32_t id, uint32_t createdAt, uint32_t freedAt) {
    TComm c;
    c.id = id;
    c.createdAt = createdAt;
    c.freedAt = freedAt;
    return c;
}

TEST(Process, FindCommMatchesTheListSearch) {
    // Few and many communicators, ids reused, frees landing on the first of an id, and lists
    // whose creation positions are out of order.
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        TProcess p(0, 0, 3);
        const uint32_t count = round < 20 ? rng() % 12 : 20 + rng() % 300;
        const uint32_t ids = 1 + rng() % 20;
        const bool ordered = round % 3 != 0;
        uint32_t at = 0;
        for (uint32_t i = 0; i < count; ++i) {
            at = ordered ? at + rng() % 5 : rng() % 1000;
            p.addComm(comm(80 + rng() % ids, at, 0));
            if (rng() % 4 == 0) p.freeComm(80 + rng() % ids, at + rng() % 50);
            // Look up while the list grows, as the loader does.
            const uint32_t id = 80 + rng() % (ids + 13);
            ASSERT_EQ(p.findComm(id, at), findCommByScan(p, id, at));
        }
        for (int q = 0; q < 2000; ++q) {
            const uint32_t id = 80 + rng() % (ids + 13);
            const uint32_t pos = rng() % 1200;
            ASSERT_EQ(p.findComm(id, pos), findCommByScan(p, id, pos)) << id << " " << pos;
            const int64_t index = p.findCommIndex(id, pos);
            EXPECT_EQ(index < 0 ? nullptr : &p.comms[static_cast<size_t>(index)], findCommByScan(p, id, pos));
        }
        // Entries changed and removed by hand: the lookup notices and indexes again.
        if (!p.comms.empty()) {
            p.comms.back().id = 79;
            p.comms.erase(p.comms.begin() + 2 * (p.comms.size() > 2));
            for (int q = 0; q < 300; ++q) {
                const uint32_t id = 79 + rng() % (ids + 13);
                const uint32_t pos = rng() % 1200;
                ASSERT_EQ(p.findComm(id, pos), findCommByScan(p, id, pos));
            }
        }
    }
}

TEST(Process, ResolvedCallsNameTheCommunicatorInForce) {
    // Ids reused after a free, so that calls with equal fields fall under different
    // communicators; the resolution must give each call its own.
    std::mt19937 rng(5);
    size_t copied = 0;  // details copied because they served two communicators
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        TProcess p(0, 0, 2);
        const uint32_t ids = 1 + rng() % 4;
        const bool ordered = round % 2 == 0;
        uint32_t at = 0;
        for (uint32_t i = 0, count = 2 + rng() % 40; i < count; ++i) {
            at = ordered ? at + rng() % 30 : rng() % 600;
            p.addComm(comm(80 + rng() % ids, at, 0));
            if (rng() % 3 == 0) p.freeComm(80 + rng() % ids, at + rng() % 40);
        }
        // One detail per id, shared by every call on that id.
        for (uint32_t id = 80; id <= 80 + ids; ++id) p.details.push_back(TCallDetail{0, 8, 0, 1, id});
        p.details.push_back(TCallDetail{0, 8, 0, 1, COMM_WORLD});
        for (uint32_t pos = 0; pos < 600; ++pos) {
            TFunc f;
            f.kind = rng() % 3 == 0 ? 16u : 3u;  // waits are not resolved
            f.flags = f.kind == 3 ? TF_SEND : 0;
            p.addCall(f, rng() % static_cast<uint32_t>(p.details.size()));
        }
        const size_t shared = p.details.size();
        p.resolveCalls();
        copied += p.details.size() - shared;
        for (uint32_t pos = 0; pos < 600; ++pos)
            ASSERT_EQ(p.commAt(pos), findCommByScan(p, p.commOf(pos), pos)) << pos;
    }
    EXPECT_GT(copied, 0u);
}

TEST(Process, FreeCommSetsTheFirstWithThatId) {
    for (uint32_t extra : {0u, 40u}) {  // direct search and indexed search
        TProcess p(0, 0, 0);
        for (uint32_t i = 0; i < extra; ++i) p.addComm(comm(1000 + i, 1, 0));
        p.addComm(comm(50, 2, 0));
        p.addComm(comm(50, 9, 0));
        p.freeComm(50, 5);
        p.freeComm(50, 12);  // the first one again
        p.freeComm(77, 3);   // unknown: nothing
        EXPECT_EQ(p.comms[2 + extra].freedAt, 12u);
        EXPECT_EQ(p.comms[3 + extra].freedAt, 0u);
        p.freeComm(COMM_WORLD, 4);
        EXPECT_EQ(p.comms[0].freedAt, 4u);
        EXPECT_EQ(p.findComm(COMM_WORLD, 5), nullptr);
    }
}

TEST(Process, CursorWalks) {
    TProcess empty(0, 0, 0);
    empty.cursor = 5;
    EXPECT_EQ(empty.next(), nullptr);
    EXPECT_EQ(empty.cursor, 5u);
    EXPECT_EQ(empty.last(), nullptr);
    EXPECT_EQ(empty.first(), nullptr);
    EXPECT_EQ(empty.cursor, 0u);

    TProcess p(0, 0, 0);
    for (int i = 0; i < 3; ++i) {
        TCall f;
        f.start = i;
        p.addCall(f);
    }
    EXPECT_EQ(p.first(), &p.calls[0]);
    EXPECT_EQ(p.next(), &p.calls[1]);
    EXPECT_EQ(p.next(), &p.calls[2]);
    EXPECT_EQ(p.next(), nullptr);
    EXPECT_EQ(p.cursor, 2u);
    EXPECT_EQ(p.first(), &p.calls[0]);
    EXPECT_EQ(p.last(), &p.calls[2]);
    EXPECT_EQ(p.cursor, 2u);
    EXPECT_EQ(p.next(), nullptr);
}

// A trace put together by hand: (rank, node index, first start, last end).
struct Proc {
    uint32_t rank, nodeIndex;
    int64_t start, end;
};

void fill(TTrace& t, const std::vector<Proc>& procs) {
    for (const Proc& s : procs) {
        auto p = std::make_unique<TProcess>(s.nodeIndex * 10 + 1, s.nodeIndex, s.rank);
        if (s.start <= s.end) {
            TCall a, b;
            a.start = s.start;
            a.end = s.start + 1;
            b.start = s.end - 1;
            b.end = s.end;
            p->addCall(a);
            p->addCall(b);
        }
        t.processes.push_back(std::move(p));
    }
    t.reindex();
}

std::vector<uint32_t> starts(const TTrace& t) {
    std::vector<uint32_t> out;
    for (const auto& p : t.processes) out.push_back(static_cast<uint32_t>(p->calls.empty() ? 999 : p->calls[0].start));
    return out;
}

TEST(Trace, SortsAreStableAndUnsigned) {
    TTrace t;
    fill(t, {{5, 1, 0, 9}, {0x80000000u, 0, 1, 9}, {5, 0, 2, 9}, {0xFFFFFFFFu, 1, 3, 9}, {2, 1, 4, 9}, {5, 0, 5, 9}});
    t.sortByNode();
    EXPECT_EQ(starts(t), (std::vector<uint32_t>{1, 2, 5, 0, 3, 4}));
    EXPECT_EQ(t.processByRank(5)->calls[0].start, 2);
    t.sortByRank();
    EXPECT_EQ(starts(t), (std::vector<uint32_t>{4, 2, 5, 0, 1, 3}));
    EXPECT_EQ(t.processByRank(5)->calls[0].start, 2);
    EXPECT_EQ(t.processByRank(0xFFFFFFFFu), t.processes[5].get());
    EXPECT_EQ(t.processByRank(6), nullptr);
    // Reordered by hand, then reindexed.
    std::swap(t.processes[0], t.processes[3]);
    t.reindex();
    EXPECT_EQ(t.processByRank(5), t.processes[0].get());
    EXPECT_EQ(t.processByRank(2), t.processes[3].get());
}

TEST(Trace, SortsKeepTiesInOrderOnLongLists) {
    // Long enough that an unstable sort would mix ties.
    std::mt19937 rng(5);
    TTrace t;
    std::vector<Proc> procs;
    for (uint32_t i = 0; i < 500; ++i) {
        const auto rank = static_cast<uint32_t>(rng() % 4 == 0 ? 0xFFFFFFFFu - rng() % 3 : rng() % 3);
        procs.push_back({rank, static_cast<uint32_t>(rng() % 3), i, 999});
    }
    fill(t, procs);
    auto check = [&](auto key) {
        for (size_t i = 1; i < t.processes.size(); ++i) {
            const auto &a = *t.processes[i - 1], &b = *t.processes[i];
            ASSERT_LE(key(a), key(b));
            if (key(a) == key(b)) {
                ASSERT_LT(a.calls[0].start, b.calls[0].start);
            }
        }
    };
    t.sortByNode();
    check([](const TProcess& p) { return p.nodeIndex; });
    // Sorting by rank now keeps the node order among equal ranks.
    t.sortByRank();
    for (size_t i = 1; i < t.processes.size(); ++i) {
        const auto &a = *t.processes[i - 1], &b = *t.processes[i];
        ASSERT_LE(a.rank, b.rank);
        if (a.rank == b.rank) {
            ASSERT_LE(a.nodeIndex, b.nodeIndex);
            if (a.nodeIndex == b.nodeIndex) {
                ASSERT_LT(a.calls[0].start, b.calls[0].start);
            }
        }
    }
}

TEST(Trace, AccessorsOutOfRange) {
    TTrace t;
    EXPECT_EQ(t.nodeCount(), 0u);
    EXPECT_EQ(t.startTime(), 0);
    EXPECT_EQ(t.endTime(), 0);
    fill(t, {{7, 2, 10, 20}, {8, 0, 0, -1}});
    EXPECT_EQ(t.nodeCount(), 3u);
    for (int64_t i : {int64_t{-1}, int64_t{2}, int64_t{1} << 40}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t.rankOf(i), -1);
        EXPECT_EQ(t.nodeIndexOf(i), -1);
        EXPECT_EQ(t.nodeAddressOf(i), 0u);
        EXPECT_EQ(t.firstCall(i), nullptr);
        EXPECT_EQ(t.nextCall(i), nullptr);
        EXPECT_EQ(t.lastCall(i), nullptr);
    }
    EXPECT_EQ(t.rankOf(0), 7);
    EXPECT_EQ(t.nodeIndexOf(0), 2);
    EXPECT_EQ(t.nodeAddressOf(0), 21u);
    EXPECT_EQ(t.firstCall(0), &t.processes[0]->calls[0]);
    EXPECT_EQ(t.nextCall(0), &t.processes[0]->calls[1]);
    EXPECT_EQ(t.lastCall(1), nullptr);
    // No node list yet, then shifts per node.
    EXPECT_EQ(t.nodeShift(0), 0);
    t.nodes = {{100, 40}, {0, 0}, {-5, 10}};
    EXPECT_EQ(t.nodeShift(0), 60);
    EXPECT_EQ(t.nodeShift(2), -15);
    EXPECT_EQ(t.nodeShift(3), 0);
    t.nodes.push_back({1000, 0});  // beyond nodeCount: not a node of this trace
    EXPECT_EQ(t.nodeShift(3), 0);
}

TEST(Trace, StartAndEndOnTheGlobalAxis) {
    TTrace t;
    fill(t, {{0, 0, 100, 200}, {1, 1, 50, 400}, {2, 1, 0, -1}, {3, 0, 90, 150}});
    t.nodes = {{0, 0}, {0, 0}};
    EXPECT_EQ(t.startTime(), 50);
    EXPECT_EQ(t.endTime(), 400);
    t.nodes = {{-20, 0}, {100, 0}};  // node 0 shift -20, node 1 shift +100
    EXPECT_EQ(t.startTime(), 70);
    EXPECT_EQ(t.endTime(), 500);
}

TEST(Trace, SectionsUsed) {
    TraceWriter w;
    w.header(1, 1).call(1, 5, 6).section(7, 2).section(3, 3).section(7, 4).shortCall(67 | 0x800, 5, 6, 9);
    w.header(0, 2).call(1, 5, 6).section(0x80000000u, 2).section(3, 2).section(0, 3).call(3, 1, 2, 0, 0, 0, 91, 4);
    TTrace t;
    EXPECT_EQ(t.sectionsUsed(), (std::vector<uint32_t>{0}));
    load(t, w);
    EXPECT_EQ(t.sectionsUsed(), (std::vector<uint32_t>{0, 3, 7, 0x80000000u}));
}

}  // namespace

// Calls recorded out of start order (threads of one rank) are still found in time order, and
// next / previous walk them that way.
TEST(Trace, SearchOrdersCallsRecordedOutOfOrder) {
    TTrace trace;
    trace.nodes = {TNode{0, 0}};
    auto p = std::make_unique<TProcess>(0, 0, 0);
    for (const int64_t start : {10, 50, 30, 70, 20}) {
        TCall c;
        c.kind = vsk::K_BARRIER;
        c.start = start;
        c.end = start + 5;
        p->addCall(c);
    }
    trace.processes.push_back(std::move(p));
    trace.reindex();
    TCallCriteria any;
    const TMatchSet set = findCalls(trace, any);
    std::vector<int64_t> starts;
    for (const TCallMatch& m : set.inOrder()) starts.push_back(m.start);
    EXPECT_EQ(starts, (std::vector<int64_t>{10, 20, 30, 50, 70}));
    TCallMatch at = set.inOrder().front();
    std::vector<int64_t> walked;
    for (int k = 0; k < 5; ++k) {
        walked.push_back(at.start);
        at = *set.next(at, true);
    }
    EXPECT_EQ(walked, starts);
    EXPECT_EQ(set.next(set.inOrder().front(), false)->start, 70);  // round to the last
}

// The next match found from a point outwards is the one the full set gives, forward and back,
// round the ends, with processes in and out of time order, sections, ranks and durations; and
// countBefore numbers it as next() does.
TEST(Trace, DirectedSearchFindsWhatTheSetFinds) {
    std::mt19937 rng(5);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        TTrace trace;
        trace.nodes = {TNode{0, 0}, TNode{700, 0}};
        const int processes = pick(1, 5);
        for (int i = 0; i < processes; ++i) {
            // Two processes may share a rank.
            auto p = std::make_unique<TProcess>(0, static_cast<uint32_t>(i % 2), static_cast<uint32_t>(pick(0, 3)));
            int64_t t = pick(0, 50);
            const bool shuffled = pick(0, 3) == 0;
            for (int k = pick(0, 60); k > 0; --k) {
                TCall c;
                const int what = pick(0, 9);
                c.kind = what == 0 ? KIND_SECTION : what < 4 ? vsk::K_SEND : what < 7 ? vsk::K_RECV : vsk::K_BARRIER;
                c.start = shuffled ? pick(0, 600) : (t += pick(0, 12));
                c.end = c.start + (c.kind == KIND_SECTION ? 0 : pick(0, 30));
                c.location = c.kind == KIND_SECTION ? static_cast<uint32_t>(pick(1, 3)) : 0;
                c.peer = pick(0, 3);
                c.tag = pick(0, 2);
                c.comm = COMM_WORLD;
                c.classify(c.kind, 0, c.peer);
                p->addCall(c);
            }
            trace.processes.push_back(std::move(p));
        }
        trace.reindex();
        const TCallOrder order(trace);
        for (int q = 0; q < 8; ++q) {
            TCallCriteria c;
            if (pick(0, 1)) c.kind = pick(0, 1) ? vsk::K_SEND : vsk::K_BARRIER;
            if (pick(0, 3) == 0) c.rankLo = static_cast<uint32_t>(pick(0, 2)), c.rankHi = *c.rankLo + 1;
            if (pick(0, 3) == 0) c.section = static_cast<uint32_t>(pick(0, 3));
            if (pick(0, 3) == 0) c.minDuration = pick(1, 25);
            if (pick(0, 4) == 0) c.tag = pick(0, 2);
            const TMatchSet set = findCalls(trace, c);
            std::vector<TCallMatch> froms = set.inOrder();
            for (int k = 0; k < 6; ++k)
                froms.push_back(TCallMatch{pick(-10, 1400), 0, static_cast<uint32_t>(pick(0, 3)),
                                           static_cast<uint32_t>(pick(0, 5)), static_cast<uint32_t>(pick(0, 70)), nullptr});
            for (const TCallMatch& from : froms)
                for (const bool forward : {true, false}) {
                    size_t number = 0;
                    const std::optional<TCallMatch> want = set.next(from, forward, &number);
                    const std::optional<TCallMatch> got = findNextCall(trace, c, order, from, forward, round % 5 == 0 ? 2 : 1);
                    ASSERT_EQ(got.has_value(), want.has_value());
                    if (!want) continue;
                    EXPECT_EQ(*got, *want) << "from " << from.start << " forward " << forward;
                    EXPECT_EQ(set.countBefore(*got), number);
                }
        }
    }
}
