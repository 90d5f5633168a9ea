// Joining the part files of a traced job: one numbering of file and section names for all ranks,
// parts cut short by a killed process, discovery of the parts, removal of stale parts, existing
// files left alone, write failures, the in-place writing of parts at their offsets, and the
// command line of vsktrace-merge.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "Merge.h"
#include "TTrace.h"
#include "TraceWriter.h"

namespace {

namespace fs = std::filesystem;
using L = TraceWriter;

struct MergeTest : testing::Test {
    fs::path dir;
    std::string base;
    void SetUp() override {
        dir = fs::path(testing::TempDir()) / ("vsktrace_merge_" + std::to_string(getpid()) + "_" +
                                              testing::UnitTest::GetInstance()->current_test_info()->name());
        // Files left by an earlier process with the same id would otherwise be found as extra
        // parts by the tests that search the disk.
        fs::remove_all(dir);
        fs::create_directories(dir);
        base = (dir / "job").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Writes both files of one rank, with the name database taken verbatim; an empty string gives
    // an empty database. A failed ASSERT here ends only this helper, and the calling test goes on.
    void part(int rank, const TraceWriter& w, const std::string& names) {
        ASSERT_TRUE(w.save(base + ".vsk." + std::to_string(rank)));
        std::FILE* f = std::fopen((base + ".vsk." + std::to_string(rank) + ".fdb").c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs(names.c_str(), f);
        std::fclose(f);
    }
    // A file that cannot be opened reads as an empty string, so a match with non-empty content
    // also proves that the file exists.
    static std::string slurp(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    static void spit(const std::string& path, const std::string& text) {
        std::ofstream f(path, std::ios::binary);
        f << text;
    }
    // The smallest complete trace used here: a header and two calls without a source location.
    // Tests rely on the count of two when they check what is left after a merge.
    static TraceWriter simple(uint32_t rank) {
        TraceWriter w;
        w.header(rank, L::ipv4(10, 0, 0, 1)).shortCall(1, 100, 110).shortCall(2, 200, 210);
        return w;
    }
};

TEST_F(MergeTest, RanksNumberingNamesOnTheirOwnShareOneTable) {
    // Rank 0 knows a.c as file 1; rank 1 knows b.c as 1 and a.c as 2. Sections likewise differ.
    TraceWriter r0;
    r0.header(0, L::ipv4(10, 0, 0, 1))
        .shortCall(1, 100, 110, L::location(1, 10))
        .section(1, 120)
        .call(3, 130, 140, 1, 7, 8, 91, L::location(1, 20))
        .counter(5, L::location(1, 30))
        .shortCall(2, 200, 210, L::location(1, 40));
    part(0, r0, "[files]\n1:a.c\n[sections]\n1:phase_a\n");
    TraceWriter r1;
    r1.header(1, L::ipv4(10, 0, 0, 2))
        .shortCall(1, 100, 111, L::location(1, 11))
        .section(1, 115)
        .commCall(33, 116, 117, 100, {1, 0}, L::location(2, 5))
        .section(2, 118)
        .call(4, 130, 150, 0, 7, 8, 91, L::location(2, 21))
        .shortCall(2, 200, 210);
    // The second pair of headings continues the numbering of the first, so the reader has to
    // accept a heading that comes more than once in one database.
    part(1, r1, "[files]\n1:b.c\n[sections]\n1:phase_b\n[files]\n2:a.c\n[sections]\n2:phase_a\n");

    std::string err;
    ASSERT_EQ(vsktrace::mergeParts(base, 2, true, err), 2) << err;
    EXPECT_FALSE(fs::exists(base + ".vsk.0"));
    EXPECT_FALSE(fs::exists(base + ".vsk.1.fdb"));

    TTrace t;
    testing::internal::CaptureStderr();
    ASSERT_EQ(t.readTrace(base + ".vsk"), 1);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(t.readAppDb(base + ".fdb"), 1);
    ASSERT_EQ(t.processCount(), 2u);
    const TProcess* p0 = t.processByRank(0);
    const TProcess* p1 = t.processByRank(1);
    ASSERT_TRUE(p0 && p1);
    // Sections count as calls but counters do not: rank 0 has three calls and one section, while
    // its counter is checked apart through counters(). Rank 1 has four calls and two sections.
    ASSERT_EQ(p0->calls.size(), 4u);
    ASSERT_EQ(p1->calls.size(), 6u);

    struct Case {
        TCall call;
        const char* file;
        uint32_t line;
    } cases[] = {{p0->callAt(0), "a.c", 10}, {p0->callAt(2), "a.c", 20}, {p1->callAt(0), "b.c", 11},
                 {p1->callAt(2), "a.c", 5},  {p1->callAt(4), "a.c", 21}, {p1->callAt(5), "", 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(t.fileName(c.call.location >> 16), c.file) << "kind " << c.call.kind;
        EXPECT_EQ(c.call.location & 0xFFFF, c.line) << "kind " << c.call.kind;
    }
    EXPECT_EQ(t.sectionName(p0->locationOf(1)), "phase_a");
    EXPECT_EQ(t.sectionName(p1->locationOf(1)), "phase_b");
    EXPECT_EQ(p1->locationOf(3), p0->locationOf(1));  // phase_a has one number
    ASSERT_EQ(t.counters().size(), 1u);
    EXPECT_EQ(t.fileName(t.counters()[0].location >> 16), "a.c");
    EXPECT_EQ(t.counters()[0].location & 0xFFFF, 30u);
    // The member list survives the copy, and the message is paired across the renumbering.
    int32_t sent = -1, received = -1;
    t.messageCounts(0, 1, sent, received, 0);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(t.processByRank(1)->sizeOf(2), 2u);
}

TEST_F(MergeTest, RecordCutShortByAKilledRankIsDroppedSoTheNextPartStillFrames) {
    TraceWriter r0 = simple(0);
    // The cut hits only the last call, so the header and the two calls of simple() stay whole.
    r0.call(3, 300, 310, 1, 1, 4).cut(9);
    part(0, r0, "");
    TraceWriter r1 = simple(1);
    // The length of this record depends on its member count, so a check of the fixed fields alone
    // would take it for complete.
    r1.commCall(33, 300, 301, 100, {0, 1, 2}).cut(5);  // member list cut
    part(1, r1, "");
    part(2, simple(2), "");

    std::string err;
    ASSERT_EQ(vsktrace::mergeParts(base, 3, false, err), 3) << err;
    EXPECT_TRUE(fs::exists(base + ".vsk.0"));  // kept on request
    TTrace t;
    testing::internal::CaptureStderr();
    ASSERT_EQ(t.readTrace(base + ".vsk"), 1);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(t.processCount(), 3u);
    // Two calls per rank means that both unfinished records are gone. Had their bytes been copied,
    // the header of the next rank would have been read as the rest of a record.
    for (uint32_t r = 0; r < 3; ++r) {
        ASSERT_TRUE(t.processByRank(r)) << r;
        EXPECT_EQ(t.processByRank(r)->calls.size(), 2u) << r;
    }
}

TEST_F(MergeTest, FindsThePartsOnDiskAndSkipsMissingRanks) {
    part(0, simple(0), "");
    part(2, simple(2), "");
    part(10, simple(10), "");
    // The suffix is not a number, so this file must be neither merged nor deleted, although the
    // merge below removes the parts it used.
    std::FILE* f = std::fopen((base + ".vsk.x1").c_str(), "w");  // not a part
    std::fclose(f);

    std::string err;
    // A count of -1 searches the disk for parts. The result is the number of ranks found, 3, and
    // not the highest rank plus one, 11.
    ASSERT_EQ(vsktrace::mergeParts(base, -1, true, err), 3) << err;
    TTrace t;
    testing::internal::CaptureStderr();
    ASSERT_EQ(t.readTrace(base + ".vsk"), 1);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(t.processCount(), 3u);
    EXPECT_TRUE(t.processByRank(10));
    EXPECT_TRUE(fs::exists(base + ".vsk.x1"));
}

TEST_F(MergeTest, StalePartsOfALargerEarlierRunAreRemoved) {
    for (int r = 0; r < 4; ++r) part(r, simple(uint32_t(r)), "");
    simple(0).save(base + ".vsk");
    // With two processes in the new run, ranks 0 and 1 keep their parts, ranks 2 and 3 lose both
    // files, and the merged trace of the earlier run goes too.
    vsktrace::removeStaleParts(base, 2);
    EXPECT_TRUE(fs::exists(base + ".vsk.1"));
    EXPECT_FALSE(fs::exists(base + ".vsk.2"));
    EXPECT_FALSE(fs::exists(base + ".vsk.3.fdb"));
    EXPECT_FALSE(fs::exists(base + ".vsk"));
}

TEST_F(MergeTest, NoPartsLeavesAnEarlierMergeUntouched) {
    spit(base + ".vsk", simple(0).bytes());
    spit(base + ".fdb", "[files]\n1:a.c\n");
    std::string err;
    // Finding nothing gives 0, apart from the -1 of a failed write, both when searching the disk
    // and when four ranks are named.
    EXPECT_EQ(vsktrace::mergeParts(base, -1, true, err), 0);
    EXPECT_EQ(vsktrace::mergeParts(base, 4, true, err), 0);
    EXPECT_EQ(slurp(base + ".vsk"), simple(0).bytes());
    EXPECT_EQ(slurp(base + ".fdb"), "[files]\n1:a.c\n");
}

TEST_F(MergeTest, AWriteFailureRemovesTheCutMergeAndKeepsTheParts) {
    // A file size limit makes the writes fail as on a full file system.
    TraceWriter big = simple(0);
    // These calls take the first part far past the 4096 bytes allowed below, so the merge cannot
    // fit.
    for (int i = 0; i < 2000; ++i) big.call(3, 300 + i, 301 + i, 1, 1, 4);
    part(0, big, "[files]\n1:a.c\n");
    part(1, simple(1), "");
    spit(base + ".vsk", "old");
    // By default this signal ends the process when a write passes the limit; ignored, it lets the
    // write fail with an error that the merge can report.
    void (*old)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit was{};
    getrlimit(RLIMIT_FSIZE, &was);
    rlimit small = was;
    // Only the soft limit is lowered, so the process may raise it again without privileges.
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    std::string err;
    const int n = vsktrace::mergeParts(base, -1, true, err);
    // The limit is lifted before the signal handler returns and before the checks, which may
    // themselves write output.
    setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, old);
    EXPECT_EQ(n, -1);
    EXPECT_NE(err.find("kept"), std::string::npos) << err;
    // The earlier merge must survive a failed one, so the new data may not go into it before all
    // writes have succeeded.
    EXPECT_EQ(slurp(base + ".vsk"), "old");
    EXPECT_FALSE(fs::exists(vsktrace::pendingTrace(base)));
    EXPECT_FALSE(fs::exists(vsktrace::pendingDatabase(base)));
    EXPECT_TRUE(fs::exists(base + ".vsk.0"));
    EXPECT_TRUE(fs::exists(base + ".vsk.1.fdb"));
}

// Parts written at their offsets give the file that the sequential merge gives, with renumbering,
// member lists and records across the copy's 4 MiB reads.
TEST_F(MergeTest, PartsWrittenAtTheirOffsetsEqualTheSequentialMerge) {
    TraceWriter r0;
    r0.header(0, L::ipv4(10, 0, 0, 1)).shortCall(1, 100, 110, L::location(1, 10)).section(1, 120);
    TraceWriter r1;
    r1.header(1, L::ipv4(10, 0, 0, 2)).shortCall(1, 100, 111, L::location(1, 11)).section(1, 115);
    // Each list alone takes 12000 bytes, which makes some records far longer than the plain calls
    // around them.
    std::vector<uint32_t> members(3000);
    for (size_t i = 0; i < members.size(); ++i) members[i] = uint32_t(i % 2);
    for (int i = 0; i < 60000; ++i) {  // a little over 4 MiB per part
        // The loop counter serves as the line number and must stay below 65536 to fit the 16 bits
        // of a location.
        r0.call(3, 200 + i, 201 + i, 1, 7, 8, 91, L::location(1, uint32_t(i)));
        r1.call(4, 200 + i, 202 + i, 0, 7, 8, 91, L::location(2, uint32_t(i)));
        if (i % 10000 == 7) r1.commCall(33, 300 + i, 301 + i, uint32_t(100 + i), members, L::location(1, 5));
        if (i % 9000 == 1) r1.counter(3, L::location(2, 9)).section(2, 400 + i);
    }
    r0.shortCall(2, 900000, 900001, L::location(1, 40));
    r1.shortCall(2, 900000, 900001);
    part(0, r0, "[files]\n1:a.c\n[sections]\n1:phase_a\n");
    part(1, r1, "[files]\n1:b.c\n2:a.c\n[sections]\n1:phase_b\n2:phase_a\n");

    std::string err;
    ASSERT_EQ(vsktrace::mergeParts(base, 2, false, err), 2) << err;
    const std::string sequential = slurp(base + ".vsk");
    // Renumbering replaces values without changing record lengths, which is why the size of part 0
    // can serve as the offset of part 1 below.
    ASSERT_EQ(sequential.size(), r0.bytes().size() + r1.bytes().size());

    // The first list maps files, the second sections: the index is the rank's own number, the
    // value the merged one. For rank 1, b.c goes from 1 to 2 and a.c from 2 to 1. Entry 0 stands
    // for no name and stays 0.
    vsktrace::NameMap m0{{0, 1}, {0, 1}}, m1{{0, 2, 1}, {0, 2, 1}};
    EXPECT_TRUE(m0.identity());
    EXPECT_FALSE(m1.identity());
    const std::string out = (dir / "inplace.vsk").string();
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Rank 1 first: the order of the writers does not matter.
    EXPECT_TRUE(vsktrace::writePartAt(base + ".vsk.1", fd, r0.bytes().size(), m1, err)) << err;
    EXPECT_TRUE(vsktrace::writePartAt(base + ".vsk.0", fd, 0, m0, err)) << err;
    ::close(fd);
    // Comparing inside EXPECT_TRUE keeps a failure from printing several megabytes.
    EXPECT_TRUE(slurp(out) == sequential);
}

// The parts of a rank's further threads join its own part as one process: one header, the records
// of all threads by start time with each thread's order kept, renumbered, counters in place; the
// sequential merge and the writing at an offset give the same bytes, and the thread parts go.
TEST_F(MergeTest, ThreadPartsOfARankJoinInStartTimeOrder) {
    TraceWriter main, t1, t2, want;
    main.header(1, L::ipv4(10, 0, 0, 1))
        .shortCall(1, 100, 110)
        .call(9, 120, 121, 1, 5, 4, 91, L::location(1, 7))
        .counter(4, L::location(1, 9))
        .call(25, 300, 400, 1, 5, 4, 91)
        .shortCall(2, 900, 910);
    t1.header(1, L::ipv4(10, 0, 0, 1)).call(8, 130, 131, 1, 6, 4).call(24, 300, 301, 1, 6, 4).section(1, 500);
    t2.header(1, L::ipv4(10, 0, 0, 1)).commCall(32, 115, 118, 100, {0, 1}).shortCall(16, 600, 700);
    // The start times run 100, 115, 120, 130, 300, 300, 500, 600, 900. At the tie on 300 the
    // rank's own part comes before thread 1. The counter carries no time and stays behind the call
    // it followed.
    want.header(1, L::ipv4(10, 0, 0, 1))
        .shortCall(1, 100, 110)
        .commCall(32, 115, 118, 100, {0, 1})
        .call(9, 120, 121, 1, 5, 4, 91, L::location(2, 7))
        .counter(4, L::location(2, 9))
        .call(8, 130, 131, 1, 6, 4)
        .call(25, 300, 400, 1, 5, 4, 91)
        .call(24, 300, 301, 1, 6, 4)
        .section(1, 500)
        .shortCall(16, 600, 700)
        .shortCall(2, 900, 910);
    // File 1 of rank 0 is z.c, so a.c of rank 1 becomes file 2 in the merge, as the expected trace
    // has it.
    part(0, simple(0), "[files]\n1:z.c\n");
    part(1, main, "[files]\n1:a.c\n");
    ASSERT_TRUE(t1.save(vsktrace::threadPartPath(base, 1, 1)));
    ASSERT_TRUE(t2.save(vsktrace::threadPartPath(base, 1, 2)));
    EXPECT_EQ(vsktrace::threadParts(base, 1), (std::vector<uint32_t>{1, 2}));
    // The size leaves out the headers of the two thread parts, so it can be used to place the rank
    // that follows.
    EXPECT_EQ(vsktrace::rankBytes(base, 1), want.bytes().size());

    const std::string out = (dir / "inplace.vsk").string();
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string err;
    // An offset of 3 shows that writing starts where asked and not at the start of the file; the
    // comparison skips those three bytes.
    EXPECT_TRUE(vsktrace::writeRankAt(base, 1, fd, 3, vsktrace::NameMap{{0, 2}, {0, 1}}, err)) << err;
    ::close(fd);
    EXPECT_TRUE(slurp(out).substr(3) == want.bytes());

    ASSERT_EQ(vsktrace::mergeParts(base, 2, true, err), 2) << err;
    EXPECT_TRUE(slurp(base + ".vsk") == simple(0).bytes() + want.bytes());
    EXPECT_FALSE(fs::exists(vsktrace::threadPartPath(base, 1, 1)));
    EXPECT_FALSE(fs::exists(vsktrace::threadPartPath(base, 1, 2)));
}

TEST_F(MergeTest, WritingAPartThatEndsInACutRecordFails) {
    TraceWriter r0 = simple(0);
    r0.call(3, 300, 310, 1, 1, 4).cut(9);
    part(0, r0, "");
    int fd = ::open((dir / "out.vsk").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string err;
    // Unlike mergeParts, which drops an unfinished last record, writing at an offset reports it as
    // an error.
    EXPECT_FALSE(vsktrace::writePartAt(base + ".vsk.0", fd, 0, vsktrace::NameMap{{0, 2}, {}}, err));
    EXPECT_NE(err.find("cut"), std::string::npos) << err;
    ::close(fd);
}

TEST_F(MergeTest, CommandLineHelpAndUsageErrorsCreateNothing) {
    // Help exits with 0 and a wrong command line with 2. A correct one that finds no parts, as
    // with "job" here, exits with 1.
    struct Case {
        const char* args;
        int status;
    } cases[] = {{"--help", 0}, {"-h", 0}, {"", 2}, {"-x job", 2}, {"job extra", 2}, {"job", 1}};
    spit(base + ".vsk", "merged");
    for (const Case& c : cases) {
        // Running inside the test directory makes "job" resolve there, so a file created by
        // mistake shows up in the listing below.
        const std::string cmd = "cd '" + dir.string() + "' && '" VSKTRACE_MERGE_EXE "' " + c.args + " >/dev/null 2>&1";
        const int rc = std::system(cmd.c_str());
        // The result is a wait status, and its exit code is valid only after a normal exit. A
        // program the shell cannot find gives 127, which matches none of the cases.
        ASSERT_TRUE(WIFEXITED(rc)) << c.args;
        EXPECT_EQ(WEXITSTATUS(rc), c.status) << c.args;
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"job.vsk"});
    EXPECT_EQ(slurp(base + ".vsk"), "merged");
}

}  // namespace
