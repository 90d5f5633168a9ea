// Sends and receives that each reach every process: paired as they stand, their links would grow
// with the square of the processes, not with the file. Beyond a limit proportional to the
// records the pairing stops with "link creation error" and the trace loads without links.
#include <gtest/gtest.h>

#include <string>

#include "Fixture.h"
#include "PairByKeys.h"
#include "Reference.h"

namespace {

enum class FanOut {
    SelfCommunicator,     // MPI_Send to peer 0 of the self communicator reaches every process
    ForeignCommunicator,  // peer -1 on a communicator of nobody: every process is a non-member
};

// n processes, each starting with MPI_Init. SelfCommunicator: one 44-byte MPI_Send on the self
// communicator, then a 28-byte send and a 28-byte receive, which take over its message fields.
// ForeignCommunicator: a communicator whose one member no process has, then a send and a
// receive for its non-members (peer -1). Either way every process's first send links to the
// receive of every other process: n * (n - 1) links from 4n records.
TraceWriter fanOutTrace(FanOut shape, uint32_t n) {
    TraceWriter w;
    for (uint32_t r = 0; r < n; ++r) {
        w.header(r, kNode).call(1, 100, 110);
        if (shape == FanOut::SelfCommunicator) {
            w.call(3, 200, 201, 0, 5, 4, COMM_SELF).shortCall(3, 202, 203).shortCall(4, 204, 205);
        } else {
            w.commCall(33, 150, 151, 300, {0xFFFFFFF0u});
            w.call(3, 200, 201, -1, 5, 4, 300).call(4, 204, 205, -1, 5, 4, 300);
        }
    }
    return w;
}

size_t records(const TTrace& t) {
    size_t n = 0;
    for (const auto& p : t.processes) n += p->calls.size();
    return n;
}

TEST(FanOut, LinksStayWithinAMultipleOfTheRecords) {
    struct Case {
        const char* what;
        FanOut shape;
        uint32_t processes;
        bool linked;  // n * (n - 1) links fit under the limit
    } cases[] = {
        {"self communicator, 12 processes", FanOut::SelfCommunicator, 12, true},
        {"self communicator, 300 processes", FanOut::SelfCommunicator, 300, false},
        {"foreign communicator, 12 processes", FanOut::ForeignCommunicator, 12, true},
        {"foreign communicator, 300 processes", FanOut::ForeignCommunicator, 300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TraceWriter w = fanOutTrace(c.shape, c.processes);
        TTrace t;
        const Loaded r = load(t, w);
        EXPECT_EQ(r.result, 1);  // the trace loads either way
        ASSERT_EQ(t.processes.size(), c.processes);
        EXPECT_EQ(r.err, c.linked ? "" : "link creation error\n");
        EXPECT_LE(totalLinks(t), 8 * records(t) + 4096);
        if (c.linked) {
            EXPECT_EQ(totalLinks(t), size_t{c.processes} * (c.processes - 1));
        } else {
            EXPECT_EQ(totalLinks(t), 0u);
            for (const auto& p : t.processes) EXPECT_EQ(p->links.capacity(), 0u);
        }
    }
}

TEST(FanOut, PairingByKeysStopsAtItsLimit) {
    // 12 processes make 132 links: allowed exactly, refused one below, and then no link stays.
    for (FanOut shape : {FanOut::SelfCommunicator, FanOut::ForeignCommunicator}) {
        const std::string path = testing::TempDir() + "fanout_" + std::to_string(getpid()) + ".vsk";
        ASSERT_TRUE(fanOutTrace(shape, 12).save(path));
        TTrace t;
        ASSERT_EQ(t.readTrace(path, false), 1);
        std::remove(path.c_str());
        const std::vector<LinkRow> expected = referenceLinks(t);
        ASSERT_EQ(expected.size(), 132u);
        TTrace exact = cloneTrace(t), under = cloneTrace(t);
        EXPECT_TRUE(vsk::pairByKeys(exact.processes, 132));
        EXPECT_EQ(linkRows(exact), expected);
        EXPECT_FALSE(vsk::pairByKeys(under.processes, 131));
        EXPECT_EQ(totalLinks(under), 0u);
    }
}

}  // namespace
