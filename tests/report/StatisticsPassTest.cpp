// The whole-trace passes give the same figures as the by-rank queries, and the check findings
// reach a sink in the documented order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Checks.h"
#include "ReportRun.h"
#include "Statistics.h"
#include "TTrace.h"

namespace {

// A random trace: ranks with gaps and repeated headers, point-to-point and collective calls on
// the world, self and created communicators, frees, waits, unfinished calls, sections.
std::string randomTrace(std::mt19937& rng, int index) {
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const uint32_t ranks = 1 + pick(9);
    TraceWriter w;
    const uint32_t kinds[] = {3, 4, 8, 9, 16, 24, 25, 5, 6, 11, 12, 13, 14, 0x803, 0x805, 7, 0x207};
    std::vector<int64_t> clock(ranks + 3, 100);
    const uint32_t headers = 1 + pick(2 * ranks);
    for (uint32_t h = 0; h < headers; ++h) {
        const uint32_t r = pick(ranks + 3);  // some ranks at or beyond the process count
        w.header(r, TraceWriter::ipv4(10, 0, 0, static_cast<uint8_t>(1 + r % 3)));
        int64_t& t = clock[r];
        if (t == 100) w.call(1, t, t + 5), t += 5;
        const uint32_t calls = pick(40);
        for (uint32_t c = 0; c < calls; ++c, t += 3) {
            const uint32_t what = pick(20);
            const uint32_t comm = pick(4) == 0 ? 92 : (pick(3) == 0 ? 500 + pick(4) : 91);
            if (what == 0) {
                w.section(pick(4), t);
            } else if (what == 1) {
                std::vector<uint32_t> members;
                for (uint32_t m = 0; m < 1 + pick(4); ++m) members.push_back(pick(ranks + 2));
                w.commCall(32 + pick(4), t, t + 1, 500 + pick(4), members, pick(1 << 20));
            } else if (what == 2) {
                w.commCall(36, t, t + 1, 500 + pick(4), {});
            } else {
                const uint32_t kind = kinds[pick(sizeof kinds / sizeof kinds[0])];
                const int32_t peer = static_cast<int32_t>(pick(ranks + 2)) - 1;
                w.call(kind, t, t + 1 + pick(5), peer, static_cast<int32_t>(pick(3)), pick(1u << 31) * 3u, comm,
                       pick(1 << 20));
            }
        }
    }
    return writeTrace("random" + std::to_string(index) + ".vsk", w);
}

TEST(StatisticsPasses, EqualTheByRankQueriesOnRandomTraces) {
    std::mt19937 rng(20261220);
    uint64_t messages = 0, collectiveRows = 0;  // the traces must exercise the rules
    for (int round = 0; round < 60; ++round) {
        TTrace trace;
        trace.readTrace(randomTrace(rng, round), false);
        if (round % 2) trace.sortByRank();
        const uint32_t n = trace.processCount();
        SCOPED_TRACE("round " + std::to_string(round));

        const std::vector<TRankTimes> times = timingTable(trace);
        ASSERT_EQ(times.size(), n);
        for (uint32_t r = 0; r < n; ++r) {
            int64_t init = -7, fin = -7, send = -7, recv = -7;
            trace.processTimes(r, init, fin, send, recv);
            EXPECT_EQ(times[r].present, trace.processByRank(r) != nullptr);
            if (!times[r].present) continue;
            EXPECT_EQ(times[r].duration, trace.processDuration(r));
            EXPECT_EQ(times[r].init, init);
            EXPECT_EQ(times[r].fin, fin);
            EXPECT_EQ(times[r].send, send);
            EXPECT_EQ(times[r].recv, recv);
        }

        std::vector<uint32_t> sections = trace.sectionsUsed();
        sections.push_back(77);  // a section no record is in
        for (uint32_t s : sections) {
            // Everything at once in one pass, and each figure on its own.
            TPassRequest request;
            request.times = request.counts = request.functions = request.sections = true;
            request.countSection = request.functionSection = s;
            const TPassResult all = wholeTracePass(trace, request);
            EXPECT_EQ(all.sections, trace.sectionsUsed());
            ASSERT_EQ(all.times.size(), n);
            for (uint32_t r = 0; r < n; ++r) {
                EXPECT_EQ(all.times[r].present, times[r].present);
                EXPECT_EQ(all.times[r].duration, times[r].duration);
                EXPECT_EQ(all.times[r].send, times[r].send);
            }
            const bool fused = s % 2 == 0;
            const TRankMatrix<int32_t> counts = messageCountMatrix(trace, s);
            const std::vector<TMessageRow> rows = fused ? all.counts : messageCountRows(trace, s);
            ASSERT_EQ(rows.size(), n);
            const TRankMatrix<uint32_t> sizes = messageSizeMatrix(trace, s);
            const std::vector<TRankFunctions> functions = fused ? all.functions : functionStatistics(trace, s);
            ASSERT_EQ(counts.n, n);
            ASSERT_EQ(sizes.n, n);
            ASSERT_EQ(functions.size(), n);
            for (uint32_t r = 0; r < n; ++r) {
                const bool present = trace.processByRank(r) != nullptr;
                EXPECT_EQ(counts.present[r] != 0, present);
                EXPECT_EQ(rows[r].present, present);
                for (size_t c = 1; c < rows[r].cells.size(); ++c)
                    EXPECT_LT(rows[r].cells[c - 1].rank, rows[r].cells[c].rank);
                EXPECT_EQ(functions[r].present, present);
                EXPECT_EQ(functions[r].counts, trace.functionCounts(r, s)) << "rank " << r << " section " << s;
                for (uint32_t q = 0; q < n; ++q) {
                    int32_t sent = 0, received = 0;
                    uint32_t sentSize = 0, receivedSize = 0;
                    EXPECT_EQ(trace.messageCounts(r, q, sent, received, s), present ? 1 : 0);
                    trace.messageSizes(r, q, sentSize, receivedSize, s);
                    messages += static_cast<uint32_t>(sent);
                    if (r != q && sent > 0 && received > 0) ++collectiveRows;
                    EXPECT_EQ(counts.sentAt(r, q), sent) << r << "->" << q << " section " << s;
                    EXPECT_EQ(rows[r].sentTo(q), sent) << r << "->" << q << " section " << s;
                    EXPECT_EQ(rows[r].receivedFrom(q), received) << r << "<-" << q << " section " << s;
                    EXPECT_EQ(counts.receivedAt(r, q), received) << r << "<-" << q << " section " << s;
                    EXPECT_EQ(sizes.sentAt(r, q), sentSize) << r << "->" << q << " section " << s;
                    EXPECT_EQ(sizes.receivedAt(r, q), receivedSize) << r << "<-" << q << " section " << s;
                }
            }
        }
    }
    EXPECT_GT(messages, 1000u);
    EXPECT_GT(collectiveRows, 50u);
}

struct RecordingSink : TCheckSink {
    std::vector<std::string> seen;
    void cutOffCall(int32_t rank, const std::string& name, const std::string& file, uint32_t line) override {
        seen.push_back("cut " + std::to_string(rank) + " " + name + " " + file + ":" + std::to_string(line));
    }
    void processWithoutCalls(int32_t rank) override { seen.push_back("none " + std::to_string(rank)); }
    void openCommunicator(int32_t rank, uint32_t id, const std::string& file, uint32_t line) override {
        seen.push_back("comm " + std::to_string(rank) + " " + std::to_string(id) + " " + file + ":" +
                       std::to_string(line));
    }
    void unequalCounts(int32_t a, int32_t b) override {
        seen.push_back("unequal " + std::to_string(a) + " " + std::to_string(b));
    }
};

// Terminations follow the current process order and look at the last call only; the
// communicators follow the ranks; the send/receive check counts a rank without a process as 0/0.
TEST(Checks, FindingsInOrder) {
    TraceWriter w;
    const uint32_t loc = TraceWriter::location(3, 65535);
    w.header(2, TraceWriter::ipv4(10, 0, 0, 1))
        .call(1, 100, 110)
        .call(0x803, 110, 111)
        .call(0x819, 111, 112, 0, 0, 0, 91, loc);
    w.header(0, TraceWriter::ipv4(10, 0, 0, 2))
        .call(1, 100, 110)
        .commCall(34, 110, 111, 9, {0}, loc)
        .call(3, 111, 112, 1);
    w.call(0x802, 112, 113);
    w.header(3, TraceWriter::ipv4(10, 0, 0, 3)).call(1, 100, 110).commCall(35, 110, 111, 8, {3}).call(4, 111, 112, 0);
    TTrace trace;
    ASSERT_EQ(trace.readTrace(writeTrace("order.vsk", w), false), 1);

    RecordingSink byNode;
    checkTerminations(trace, byNode);
    EXPECT_EQ(byNode.seen,
              (std::vector<std::string>{"cut 2 MPI_Wait for Irecv Unknown:65535", "cut 0 MPI_Finalize Unknown:0"}));
    trace.sortByRank();
    RecordingSink byRank;
    checkTerminations(trace, byRank);
    EXPECT_EQ(byRank.seen,
              (std::vector<std::string>{"cut 0 MPI_Finalize Unknown:0", "cut 2 MPI_Wait for Irecv Unknown:65535"}));
    EXPECT_EQ(trace.processByRank(0)->cursor, trace.processByRank(0)->calls.size() - 1);

    RecordingSink comms;
    checkCommunicators(trace, comms);
    // Rank 3 lies beyond the process count and is not examined.
    EXPECT_EQ(comms.seen, (std::vector<std::string>{"comm 0 9 Unknown:65535"}));

    RecordingSink balance;
    checkSendRecv(trace, balance);
    // Rank 0 sent one message to rank 1, which has no process.
    EXPECT_EQ(balance.seen, (std::vector<std::string>{"unequal 0 1"}));
}

}  // namespace

namespace {

// The send/receive check on matrices wider than one block of rows: the findings and their order
// are those of the plain pair loop.
TEST(Checks, SendRecvOnMatrixGivesPairOrder) {
    std::mt19937 rng(7);
    for (uint32_t n : {1u, 63u, 64u, 65u, 150u}) {
        TRankMatrix<int32_t> m;
        m.n = n;
        m.present.assign(n, 1);
        m.sent.resize(static_cast<size_t>(n) * n);
        m.received.resize(static_cast<size_t>(n) * n);
        for (uint32_t r = 0; r < n; ++r)
            for (uint32_t q = 0; q < n; ++q) {
                const int32_t v = static_cast<int32_t>(rng() % 3);
                m.sent[static_cast<size_t>(r) * n + q] = v;
                m.received[static_cast<size_t>(q) * n + r] = rng() % 50 == 0 ? v + 1 : v;
            }
        std::vector<std::string> expected;
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t j = i; j < n; ++j) {
                if (m.sentAt(i, j) != m.receivedAt(j, i))
                    expected.push_back("unequal " + std::to_string(i) + " " + std::to_string(j));
                if (m.sentAt(j, i) != m.receivedAt(i, j))
                    expected.push_back("unequal " + std::to_string(j) + " " + std::to_string(i));
            }
        RecordingSink sink;
        checkSendRecv(m, sink);
        EXPECT_EQ(sink.seen, expected) << "n " << n;
        if (n == 150) {
            EXPECT_GT(expected.size(), 200u);
        }
    }
}

}  // namespace

namespace {

// The message rule on hand-made cases: an all-to-one collective on a created communicator,
// a non-blocking send with its wait, an unfinished send, and a section filter.
TEST(Queries, MessageRuleCases) {
    TraceWriter w;
    const uint32_t node = TraceWriter::ipv4(10, 0, 0, 1);
    // Communicator 7: member 0 is world rank 3, member 1 is world rank 1.
    w.header(3, node).call(1, 100, 110).commCall(33, 110, 111, 7, {3, 1}).call(13, 111, 120, 0, 0, 4, 7);
    w.header(1, node).call(1, 100, 110).commCall(33, 110, 111, 7, {3, 1}).call(13, 111, 115, 0, 0, 8, 7);
    w.call(8, 115, 116, 2, 0, 16).call(24, 116, 130, 2, 0, 16).call(0x803, 130, 131, 2);
    w.section(5, 131).call(3, 131, 132, 0, 0, 32).call(2, 132, 140);
    w.header(0, node).call(1, 100, 110).call(4, 110, 111, 1, 0, 32).call(2, 111, 120);
    w.header(2, node).call(1, 100, 110).call(9, 110, 111, 1).call(25, 111, 120, 1).call(2, 120, 130);
    TTrace trace;
    ASSERT_EQ(trace.readTrace(writeTrace("rule.vsk", w), false), 1);

    const struct {
        uint32_t rank, peer, section;
        int32_t sent, received;
        uint32_t sentSize, receivedSize;
    } cases[] = {
        {3, 3, 0, 1, 1, 4, 4},                          // the root sends to itself and receives from every member
        {3, 1, 0, 0, 1, 0, 4},  {3, 0, 0, 0, 0, 0, 0},  // not a member
        {1, 3, 0, 1, 0, 8, 0},                          // a member sends to the root through the ordinary rule
        {1, 2, 0, 1, 0, 16, 0},                         // the Isend counts, its wait and the unfinished send do not
        {1, 0, 0, 1, 0, 32, 0}, {1, 0, 5, 1, 0, 32, 0}, {1, 2, 5, 0, 0, 0, 0},
        {1, 3, 5, 0, 0, 0, 0},  {2, 1, 0, 0, 1, 0, 0},  // the Irecv counts, its wait does not
        {0, 1, 0, 0, 1, 0, 32},
    };
    const TRankMatrix<int32_t> whole = messageCountMatrix(trace, 0), five = messageCountMatrix(trace, 5);
    for (const auto& c : cases) {
        int32_t sent = -1, received = -1;
        uint32_t sentSize = 1, receivedSize = 1;
        ASSERT_EQ(trace.messageCounts(c.rank, c.peer, sent, received, c.section), 1);
        trace.messageSizes(c.rank, c.peer, sentSize, receivedSize, c.section);
        const std::string at =
            std::to_string(c.rank) + " / " + std::to_string(c.peer) + " in " + std::to_string(c.section);
        EXPECT_EQ(sent, c.sent) << at;
        EXPECT_EQ(received, c.received) << at;
        EXPECT_EQ(sentSize, c.sentSize) << at;
        EXPECT_EQ(receivedSize, c.receivedSize) << at;
        const TRankMatrix<int32_t>& m = c.section ? five : whole;
        EXPECT_EQ(m.sentAt(c.rank, c.peer), c.sent) << at;
        EXPECT_EQ(m.receivedAt(c.rank, c.peer), c.received) << at;
    }
    int64_t init = 0, fin = 0, send = 0, recv = 0;
    trace.processTimes(1, init, fin, send, recv);
    EXPECT_EQ(send, 4 + 1 + 14 + 1);  // gather (non-root), Isend, its wait, the blocking send
    EXPECT_EQ(recv, 0);
    EXPECT_EQ(trace.processDuration(1), 40);
}

}  // namespace

namespace {

// The check on sparse rows finds what the plain pair loop finds on the same counts spelled out,
// in the same order: rows with runs of equal and of differing sums for everyone, and cells.
TEST(Checks, SendRecvOnSparseRowsGivesPairOrder) {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        const uint32_t n = 1 + rng() % 90;
        std::vector<TMessageRow> rows(n);
        const uint32_t spread = 1 + rng() % 3;  // how varied the sums for everyone are
        for (uint32_t r = 0; r < n; ++r) {
            TMessageRow& row = rows[r];
            row.present = rng() % 8 != 0;
            if (!row.present) continue;
            row.allSent = rng() % 4 == 0 ? static_cast<uint32_t>(rng() % spread) : 0;
            row.allReceived = rng() % 4 == 0 ? static_cast<uint32_t>(rng() % spread) : 0;
            for (uint32_t q = 0; q < n; ++q)
                if (rng() % 10 == 0)
                    row.cells.push_back(
                        TMessageCell{q, static_cast<uint32_t>(rng() % 3), static_cast<uint32_t>(rng() % 3)});
        }
        TRankMatrix<int32_t> m;
        m.n = n;
        m.present.assign(n, 1);
        m.sent.resize(static_cast<size_t>(n) * n);
        m.received.resize(static_cast<size_t>(n) * n);
        for (uint32_t r = 0; r < n; ++r)
            for (uint32_t q = 0; q < n; ++q) {
                m.sent[static_cast<size_t>(r) * n + q] = rows[r].sentTo(q);
                m.received[static_cast<size_t>(r) * n + q] = rows[r].receivedFrom(q);
            }
        std::vector<std::string> expected;
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t j = i; j < n; ++j) {
                if (m.sentAt(i, j) != m.receivedAt(j, i))
                    expected.push_back("unequal " + std::to_string(i) + " " + std::to_string(j));
                if (m.sentAt(j, i) != m.receivedAt(i, j))
                    expected.push_back("unequal " + std::to_string(j) + " " + std::to_string(i));
            }
        RecordingSink sparse, dense;
        checkSendRecv(rows, sparse);
        checkSendRecv(m, dense);
        EXPECT_EQ(sparse.seen, expected) << "round " << round;
        EXPECT_EQ(dense.seen, expected) << "round " << round;
    }
}

}  // namespace
