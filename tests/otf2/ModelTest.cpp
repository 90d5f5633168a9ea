// The model read from an OTF2 archive is the model of the trace it was written from: the
// viewer's constructor on the archive gives the same processes, calls, communicators, links,
// node clocks, counters and names; broken archives fail with the loader's status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Otf2Convert.h"
#include "TTrace.h"
#include "TraceFormat.h"
#include "TraceGenerator.h"
#include "TraceWriter.h"

namespace {

namespace fs = std::filesystem;

class Otf2Model : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vsk-otf2-model-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string generate(const GenOptions& o) {
        const std::string base = (dir / "gen").string();
        std::FILE* f = std::fopen((base + ".vsk").c_str(), "wb");
        GenStats stats;
        EXPECT_TRUE(f && generateTrace(o, f, stats));
        std::fclose(f);
        f = std::fopen((base + ".fdb").c_str(), "wb");
        const std::string db = generatedAppDb();
        std::fwrite(db.data(), 1, db.size(), f);
        std::fclose(f);
        return base;
    }
};

void expectSameModel(TTrace& a, TTrace& b) {
    ASSERT_EQ(a.processCount(), b.processCount());
    ASSERT_EQ(a.nodeCount(), b.nodeCount());
    for (uint32_t n = 0; n < a.nodeCount(); ++n) EXPECT_EQ(a.nodeShift(n), b.nodeShift(n)) << "node " << n;
    EXPECT_EQ(a.startTime(), b.startTime());
    EXPECT_EQ(a.endTime(), b.endTime());
    for (size_t i = 0; i < a.processes.size(); ++i) {
        const TProcess& p = *a.processes[i];
        const TProcess& q = *b.processes[i];
        ASSERT_EQ(p.rank, q.rank);
        EXPECT_EQ(p.node, q.node);
        EXPECT_EQ(p.nodeIndex, q.nodeIndex);
        ASSERT_EQ(p.calls.size(), q.calls.size()) << "rank " << p.rank;
        for (uint32_t k = 0; k < p.calls.size(); ++k) {
            const TCall x = p.callAt(k), y = q.callAt(k);
            ASSERT_TRUE(x.kind == y.kind && x.start == y.start && x.end == y.end && x.flags == y.flags &&
                        x.location == y.location)
                << "rank " << p.rank << " call " << k;
            if ((x.kind & 0x7FF) < 32 || (x.kind & 0x7FF) > 36) {  // communicator calls: see the comms
                ASSERT_TRUE(x.size == y.size && x.tag == y.tag && x.peer == y.peer && x.comm == y.comm)
                    << "rank " << p.rank << " call " << k;
            }
            ASSERT_EQ(p.linksAt(k).size(), q.linksAt(k).size()) << "rank " << p.rank << " call " << k;
            for (size_t l = 0; l < p.linksAt(k).size(); ++l) {
                EXPECT_EQ(p.linksAt(k)[l].rank, q.linksAt(k)[l].rank);
                const TProcess* to = b.processByRank(q.linksAt(k)[l].rank);
                const TProcess* from = a.processByRank(p.linksAt(k)[l].rank);
                ASSERT_TRUE(to && from);
                EXPECT_EQ(from->positionOf(*p.linksAt(k)[l].call), to->positionOf(*q.linksAt(k)[l].call));
            }
        }
        ASSERT_EQ(p.comms.size(), q.comms.size()) << "rank " << p.rank;
        for (size_t c = 0; c < p.comms.size(); ++c) {
            EXPECT_EQ(p.comms[c].id, q.comms[c].id);
            EXPECT_EQ(p.comms[c].members, q.comms[c].members);
            EXPECT_EQ(p.comms[c].createdAt, q.comms[c].createdAt);
            EXPECT_EQ(p.comms[c].freedAt, q.comms[c].freedAt);
        }
    }
    const auto ca = a.counters(), cb = b.counters();
    ASSERT_EQ(ca.size(), cb.size());
    for (size_t i = 0; i < ca.size(); ++i)
        EXPECT_TRUE(ca[i].rank == cb[i].rank && ca[i].count == cb[i].count && ca[i].location == cb[i].location);
    EXPECT_EQ(a.sectionsUsed(), b.sectionsUsed());
    for (uint32_t s : a.sectionsUsed()) EXPECT_EQ(a.sectionName(s), b.sectionName(s));
    for (uint32_t f = 0; f < 8; ++f) EXPECT_EQ(a.fileName(f), b.fileName(f));
}

TEST_F(Otf2Model, ViewerOpensTheArchiveAsTheTrace) {
    struct Case {
        const char* what;
        GenOptions options;
    };
    GenOptions faults;
    faults.ranks = 12;
    faults.nodes = 3;
    faults.leakComm = faults.dropRecv = faults.unfinished = true;
    GenOptions plain;
    plain.targetRecords = 30000;
    for (const Case& c : {Case{"plain", plain}, Case{"faults", faults}}) {
        SCOPED_TRACE(c.what);
        const std::string base = generate(c.options);
        const std::string anchor = (dir / c.what / "traces.otf2").string();
        ASSERT_EQ(vsk::convertVskToOtf2(base + ".vsk", base + ".fdb", anchor), 1);
        // The viewer reads the database under the name it derives from the trace's.
        fs::copy_file(base + ".fdb", base + ".vsk.fdb", fs::copy_options::overwrite_existing);
        TTrace original(base + ".vsk");
        TTrace archive(anchor);
        expectSameModel(original, archive);
    }
}

// What the generator never writes, in one trace without a database: ranks 5 and 7 only, a
// communicator with a member that has no process, an MPI_Irecv whose wait has another message,
// a wait without its MPI_Isend, a kind without a name, an unfinished send, a communicator call
// that creates nothing (a short record), counters and a section, times before 0.
TEST_F(Otf2Model, EdgesOfTheFormatSurviveTheRoundTrip) {
    using namespace vsk;
    const uint32_t a = TraceWriter::ipv4(192, 168, 0, 5), b = TraceWriter::ipv4(192, 168, 0, 7);
    TraceWriter w;
    w.header(7, b).call(K_INIT, -50, 10, 0, 0, 0, COMM_WORLD_ID, TraceWriter::location(1, 3));
    w.header(5, a).call(K_INIT, -80, 0, 0, 0, 0, COMM_WORLD_ID, TraceWriter::location(1, 3));
    w.commCall(K_COMM_SPLIT, 20, 30, 300, {5, 6, 7}, TraceWriter::location(2, 9));
    w.section(4, 31);
    w.call(K_SEND, 40, 45, 2, 11, 512, 300);  // to rank 7: its rank 2 in communicator 300
    w.call(K_ISEND, 50, 51, 2, 12, 64, 300);
    w.call(K_WAIT_ISEND, 52, 60, 2, 12, 64, 300);
    w.call(K_WAIT_ISEND, 61, 62, 1, 13, 8, 300);  // no MPI_Isend of its own
    w.call(7, 63, 64, 1, 2, 3, COMM_WORLD_ID);    // a kind without a name
    w.shortCall(K_COMM_SPLIT, 65, 66);           // a short record: creates nothing
    w.counter(17, TraceWriter::location(2, 9)).counter(18, TraceWriter::location(9, 1));
    w.call(K_SEND | KIND_UNFINISHED_BIT, 70, 75, 2, 11, 4, 300);
    w.header(7, b).commCall(K_COMM_SPLIT, 22, 33, 300, {5, 6, 7}, TraceWriter::location(2, 9));
    w.call(K_RECV, 41, 48, 0, 11, 512, 300);
    w.call(K_IRECV, 49, 50, 0, 99, 0, 300);  // its wait has another message
    w.call(K_WAIT_IRECV, 53, 61, 0, 12, 64, 300);
    w.rawFull(K_COMM_FREE, 62, 63, 3, 0, 0, 300, {5, 6, 7});
    w.call(K_FINALIZE, 64, 90);
    const std::string trace = (dir / "edges.vsk").string();
    ASSERT_TRUE(w.save(trace));
    const std::string anchor = (dir / "edges" / "traces.otf2").string();
    ASSERT_EQ(vsk::convertVskToOtf2(trace, (dir / "edges.fdb").string(), anchor), 1);
    TTrace original(trace), archive(anchor);
    ASSERT_EQ(original.processCount(), 2u);
    expectSameModel(original, archive);
    // Written back: the same again, and no database beside it, as there was none.
    const std::string back = (dir / "back.vsk").string(), backDb = (dir / "back.fdb").string();
    ASSERT_EQ(vsk::convertOtf2ToVsk(anchor, back, backDb), 1);
    EXPECT_FALSE(fs::exists(backDb));
    TTrace again(back);
    expectSameModel(original, again);
}

TEST_F(Otf2Model, BrokenArchivesFailWithTheLoadersStatus) {
    GenOptions o;
    o.ranks = 4;
    o.targetRecords = 4000;
    const std::string base = generate(o);
    const fs::path good = dir / "good";
    ASSERT_EQ(vsk::convertVskToOtf2(base + ".vsk", base + ".fdb", (good / "traces.otf2").string()), 1);
    // An existing archive is not overwritten.
    EXPECT_EQ(vsk::convertVskToOtf2(base + ".vsk", base + ".fdb", (good / "traces.otf2").string()), 0);
    struct Break {
        const char* what;
        void (*apply)(const fs::path&);
    };
    const Break breaks[] = {
        {"no definitions", [](const fs::path& d) { fs::remove(d / "traces.def"); }},
        {"event file cut", [](const fs::path& d) { fs::resize_file(d / "traces" / "2.evt", 100); }},
        {"event file missing", [](const fs::path& d) { fs::remove(d / "traces" / "1.evt"); }},
        {"no anchor", [](const fs::path& d) { fs::remove(d / "traces.otf2"); }},
    };
    for (const Break& b : breaks) {
        SCOPED_TRACE(b.what);
        const fs::path d = dir / b.what;
        fs::copy(good, d, fs::copy_options::recursive);
        b.apply(d);
        TTrace t;
        EXPECT_EQ(t.readTrace((d / "traces.otf2").string()), 0);
        EXPECT_FALSE(t.outOfMemory());
        EXPECT_EQ(vsk::convertOtf2ToVsk((d / "traces.otf2").string(), (d / "back.vsk").string(), ""), 0);
    }
}

}  // namespace
