// Byte-exact outputs of the reports and the check findings on small fixtures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReportRun.h"

namespace {

const uint32_t kNodeA = TraceWriter::ipv4(192, 168, 0, 1);
const uint32_t kNodeB = TraceWriter::ipv4(10, 1, 2, 3);
const uint32_t kNodeC = TraceWriter::ipv4(10, 0, 0, 9);
// File 9 and section 3 are used below without an entry here, which gives "Unknown:1" and "Unknown
// (3)" in the expected texts. Adding entries for them would break those cases.
const char* const kDb = "[files]\n1:solver.c\n2:io.c\n[sections]\n2:exchange\n";

uint32_t loc(uint32_t file, uint32_t line) { return TraceWriter::location(file, line); }

// Rank 0: Init, Send, Recv, Fin of 10 us each (total 40); rank 2: a single zero-length Init;
// rank 7: Init alone. Ranks 1 and 3 to 6 have no process: the table lists 7, 2 and 0.
std::string timingTrace() {
    TraceWriter w;
    // The first argument of call() picks the function: 1 is MPI_Init, 2 MPI_Finalize, 3 MPI_Send
    // and 4 MPI_Recv. Start and end time follow, then the peer rank. Each call lasts 10 of 40, so
    // each share prints as 25.00.
    w.header(0, kNodeA).call(1, 100, 110).call(3, 110, 120, 0).call(4, 120, 130, 0).call(2, 130, 140);
    // Start equals end, so the total is 0 and the row shows "-" instead of percentages.
    w.header(2, kNodeA).call(1, 200, 200);
    w.header(7, kNodeA).call(1, 300, 350);
    return writeTrace("timing.vsk", w, kDb);
}

// One process whose whole time is MPI_Init: a percentage of 100 widens its row.
std::string initOnlyTrace() {
    TraceWriter w;
    w.header(0, kNodeA).call(1, 100, 140);
    return writeTrace("initonly.vsk", w, kDb);
}

// Rank 0 sends to and receives from both ranks; rank 1 exchanges one message with rank 0.
std::string twoRankTrace() {
    TraceWriter w;
    // Each send here has its receive, even the message of rank 0 to itself. An unmatched one would
    // put a finding above the expected table.
    w.header(0, kNodeA).call(1, 100, 110).call(3, 110, 111, 0).call(3, 111, 112, 1);
    w.call(4, 112, 113, 0).call(4, 113, 114, 1).call(2, 114, 120);
    w.header(1, kNodeB).call(1, 100, 110).call(3, 110, 111, 0).call(4, 111, 112, 0).call(2, 112, 120);
    return writeTrace("two.vsk", w, kDb);
}

// Ranks 0 and 2 of a process count of 2: rank 1 has no process, rank 0 sends to it. The reports
// list ranks 0 and 2; the message to a rank the trace does not hold is no finding.
std::string gapTrace() {
    TraceWriter w;
    // The send to rank 1 counts as an MPI_Send in the function statistics, but the matrix has no
    // column for rank 1, so this row stays 0/0.
    w.header(0, kNodeA).call(1, 100, 110).call(3, 110, 111, 1).call(2, 111, 120);
    w.header(2, kNodeB).call(1, 100, 110).call(2, 111, 120);
    return writeTrace("gap.vsk", w, kDb);
}

// Ranks 7 and 5 (in this order in the file): 5 sends one message to 7, 7 sends two to 5, of
// which 5 receives one; 7 also sends to rank 6, which the trace does not hold.
std::string ranks5and7Trace() {
    TraceWriter w;
    // A cell shows what the row's rank sent to the column's rank, then what it received from it:
    // row 7, column 5 reads 2/1. The check sets that 2 against the single receive of rank 5. As
    // rank 7 is written first, its address becomes node 0, although its row comes second.
    w.header(7, kNodeB).call(1, 100, 110).call(4, 110, 111, 5).call(3, 111, 112, 5).call(3, 112, 113, 5);
    w.call(3, 113, 114, 6).call(2, 114, 120);
    w.header(5, kNodeA).call(1, 100, 110).call(3, 110, 111, 7).call(4, 111, 112, 7).call(2, 112, 120);
    return writeTrace("ranks57.vsk", w, kDb);
}

// Sections 2 and 3 with a broadcast from rank 0 in section 2; point-to-point messages before
// the first marker and in section 3.
std::string sectionTrace() {
    TraceWriter w;
    // A marker applies to the calls after it, up to the next marker. The broadcast (5) is in
    // section 2, the last send and MPI_Finalize in section 3, so rank 0 has 2 sends in the whole
    // trace and 1 in section 3.
    w.header(0, kNodeA).call(1, 100, 110).call(3, 110, 111, 1).section(2, 111).call(5, 112, 113, 0);
    w.section(3, 113).call(3, 113, 114, 2).call(2, 114, 120);
    // A broadcast counts as one message from the root to each rank, itself included: in section 2,
    // row 0 reads 1/1, 1/0, 1/0, and rows 1 and 2 have 0/1 in column 0.
    w.header(1, kNodeB).call(1, 100, 110).call(4, 110, 111, 0).section(2, 111).call(5, 112, 113, 0);
    w.section(3, 113).call(2, 114, 120);
    w.header(2, kNodeC).call(1, 100, 110).section(2, 111).call(5, 112, 113, 0);
    w.section(3, 113).call(4, 113, 114, 0).call(2, 114, 120);
    return writeTrace("sections.vsk", w, kDb);
}

// One finding of every kind: an open communicator (rank 0), a cut-off last call (rank 1),
// 3 sends against 2 receives (1 to 2), an unmatched message to itself (rank 2), and a process
// without calls (rank 3).
std::string findingsTrace() {
    TraceWriter w;
    // 33 is MPI_Comm_split and 36 MPI_Comm_free. Communicator 5 is reported with its location,
    // io.c:7, while 6 is freed and must stay out of the findings.
    w.header(0, kNodeA).call(1, 100, 110).commCall(33, 110, 111, 5, {0, 1}, loc(2, 7));
    w.commCall(33, 111, 112, 6, {0, 1}, loc(2, 8)).commCall(36, 112, 113, 6, {}).call(2, 113, 120);
    w.header(1, kNodeB).call(1, 100, 110).call(3, 110, 111, 2).call(3, 111, 112, 2).call(3, 112, 113, 2);
    // 0x803 is a send that did not finish. It must stay the last call of rank 1, because only the
    // last call is examined for a cut-off; hence no MPI_Finalize here. The function statistics
    // list it as Unknown, beside the 3 finished sends.
    w.call(0x803, 113, 120, 2, 0, 0, 91, loc(1, 42));
    // The send of rank 2 to itself stands 1 against 0. The check tests each pair in both
    // directions, and for a rank with itself these are the same comparison, so the finding (2 to
    // 2) appears twice.
    w.header(2, kNodeC).call(1, 100, 110).call(4, 110, 111, 1).call(4, 111, 112, 1).call(3, 112, 113, 2);
    w.call(2, 113, 120);
    w.header(3, kNodeC);
    return writeTrace("findings.vsk", w, kDb);
}

// Must stay above kGolden, which copies and extends it during initialization: such objects in one
// source file are initialized in the order of their definitions.
const std::string kTimingTable =
    "Timing table\n"
    "rank|    Time [us]|  Init [us]|  %  |   Fin [us]|  %  |  Send [us]|  %  |  Recv [us]|  %  |\n"
    "-----+------------+-----------+-----+-----------+-----+-----------+-----+-----------+-----+\n"
    "   7|           50|         50|100.00|          0| 0.00|          0| 0.00|          0| 0.00|\n"
    "   2|            0|          0|    -|          0|    -|          0|    -|          0|    -|\n"
    "   0|           40|         10|25.00|         10|25.00|         10|25.00|         10|25.00|\n"
    "\n";

// Section 0 is the whole trace and is listed without any marker for it. The list is printed on
// request and also when the section given with -B is absent; in that case the error line goes to
// standard error and the list to standard output.
const std::string kSectionList = "\nValide section(s):\n0\tVSKR_MAIN_SECT\n2\texchange\n3\tUnknown (3)\n";

struct GoldenCase {
    const char* what;
    // A function rather than a path: kGolden is initialized before any test runs, while writing a
    // trace needs the scratch folder of the running test.
    std::string (*fixture)();
    std::vector<std::string> options;
    // Findings of the checks leave this at 0; an absent section makes it 2.
    int status;
    std::string out, err;
};

// googletest finds this by argument-dependent lookup; without it, a failure would show the
// parameter as raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.what; }

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, PrintsExactly) {
    const GoldenCase& c = GetParam();
    std::vector<std::string> args = c.options;
    args.push_back(c.fixture());
    const ReportResult r = runArgs(args);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
}

// Reports come in a fixed order, whatever the order of the options: the send/receive table before
// the section list, and that before the function statistics. With -s -f -B 7 -b the table fails
// first and ends the run, so the list appears once, from the error. With -f -b -B 9 the list is
// printed for -b, then -f fails and prints it again, hence kSectionList twice. Functions are
// listed per rank in the order of their first call, so rank 2 of sectionTrace has MPI_Bcast before
// MPI_Recv.
const GoldenCase kGolden[] = {
    {"timing: total 40, zero total, ranks that are not 0 .. n - 1", timingTrace, {"-t"}, 0, kTimingTable, ""},
    {"timing row with 100 percent",
     initOnlyTrace,
     {"--timing"},
     0,
     "Timing table\n"
     "rank|    Time [us]|  Init [us]|  %  |   Fin [us]|  %  |  Send [us]|  %  |  Recv [us]|  %  |\n"
     "-----+------------+-----------+-----+-----------+-----+-----------+-----+-----------+-----+\n"
     "   0|           40|         40|100.00|          0| 0.00|          0| 0.00|          0| 0.00|\n"
     "\n",
     ""},
    {"timing once for repeated options", timingTrace, {"-t", "-t", "--timing"}, 0, kTimingTable, ""},
    {"two-rank send/receive table",
     twoRankTrace,
     {"-s"},
     0,
     "Send/Reciev table. \"VSKR_MAIN_SECT\" section\n"
     "    |     0   |     1   |\n"
     "----+---------+---------+\n"
     "   0|   1/   1|   1/   1|\n"
     "   1|   1/   1|   0/   0|\n"
     "\n",
     ""},
    {"process table pads the node address",
     twoRankTrace,
     {"-p"},
     0,
     "Process locateion table\n"
     "Rank|Node|       Node IP |\n"
     "----+----+---------------+\n"
     "   0|   0|    192.168.0.1|\n"
     "   1|   1|       10.1.2.3|\n"
     "\n",
     ""},
    {"ranks 0 and 2: every report lists the ranks the trace holds",
     gapTrace,
     {"-s", "-p", "-f"},
     0,
     "Send/Reciev table. \"VSKR_MAIN_SECT\" section\n"
     "    |     0   |     2   |\n"
     "----+---------+---------+\n"
     "   0|   0/   0|   0/   0|\n"
     "   2|   0/   0|   0/   0|\n"
     "\n"
     "Process locateion table\n"
     "Rank|Node|       Node IP |\n"
     "----+----+---------------+\n"
     "   0|   0|    192.168.0.1|\n"
     "   2|   1|       10.1.2.3|\n"
     "\n"
     "\n"
     "Function stats. Section \"VSKR_MAIN_SECT\"\n"
     "Process rank 0\n"
     "         1 MPI_Init\n"
     "         1 MPI_Send\n"
     "         1 MPI_Finalize\n"
     "Process rank 2\n"
     "         1 MPI_Init\n"
     "         1 MPI_Finalize\n"
     "\n",
     ""},
    {"ranks 5 and 7: matrix, process table and checks over the ranks held",
     ranks5and7Trace,
     {"-s", "-p"},
     0,
     "Number of sent messages not equal to number of reciev one (7 to 5)\n"
     "Send/Reciev table. \"VSKR_MAIN_SECT\" section\n"
     "    |     5   |     7   |\n"
     "----+---------+---------+\n"
     "   5|   0/   0|   1/   1|\n"
     "   7|   2/   1|   0/   0|\n"
     "\n"
     "Process locateion table\n"
     "Rank|Node|       Node IP |\n"
     "----+----+---------------+\n"
     "   5|   1|    192.168.0.1|\n"
     "   7|   0|       10.1.2.3|\n"
     "\n",
     ""},
    {"send/receive table of one section with a broadcast",
     sectionTrace,
     {"-s", "-B", "2"},
     0,
     "Send/Reciev table. \"exchange\" section\n"
     "    |     0   |     1   |     2   |\n"
     "----+---------+---------+---------+\n"
     "   0|   1/   1|   1/   0|   1/   0|\n"
     "   1|   0/   1|   0/   0|   0/   0|\n"
     "   2|   0/   1|   0/   0|   0/   0|\n"
     "\n",
     ""},
    {"function statistics of the whole trace and of one section",
     sectionTrace,
     {"-f", "-B", "0", "-f"},
     0,
     "\n"
     "Function stats. Section \"VSKR_MAIN_SECT\"\n"
     "Process rank 0\n"
     "         1 MPI_Init\n"
     "         2 MPI_Send\n"
     "         1 MPI_Bcast\n"
     "         1 MPI_Finalize\n"
     "Process rank 1\n"
     "         1 MPI_Init\n"
     "         1 MPI_Recv\n"
     "         1 MPI_Bcast\n"
     "         1 MPI_Finalize\n"
     "Process rank 2\n"
     "         1 MPI_Init\n"
     "         1 MPI_Bcast\n"
     "         1 MPI_Recv\n"
     "         1 MPI_Finalize\n"
     "\n",
     ""},
    {"function statistics of section 3",
     sectionTrace,
     {"-B", "3", "--functions"},
     0,
     "\n"
     "Function stats. Section \"Unknown (3)\"\n"
     "Process rank 0\n"
     "         1 MPI_Send\n"
     "         1 MPI_Finalize\n"
     "Process rank 1\n"
     "         1 MPI_Finalize\n"
     "Process rank 2\n"
     "         1 MPI_Recv\n"
     "         1 MPI_Finalize\n"
     "\n",
     ""},
    {"list of sections", sectionTrace, {"--sections"}, 0, kSectionList, ""},
    {"absent section", sectionTrace, {"-s", "-B", "7"}, 2, kSectionList, "Error: Section number 7 is absent\n"},
    {"timing printed before the absent section",
     timingTrace,
     {"-t", "-s", "-B", "7"},
     2,
     kTimingTable + "\nValide section(s):\n0\tVSKR_MAIN_SECT\n",
     "Error: Section number 7 is absent\n"},
    {"absent section reported once for -s and -f",
     sectionTrace,
     {"-s", "-f", "-B", "7", "-b"},
     2,
     kSectionList,
     "Error: Section number 7 is absent\n"},
    {"absent section for -f after the earlier reports",
     sectionTrace,
     {"-f", "-b", "-B", "9"},
     2,
     kSectionList + kSectionList,
     "Error: Section number 9 is absent\n"},
    {"every kind of finding, then function statistics with an unfinished call",
     findingsTrace,
     {"-f"},
     0,
     "Function MPI_Send was termitated for idle\n"
     "\tProcess rank 1\n"
     "\tLocation     solver.c:42\n"
     "Process rank 3 has no functions\n"
     "In process with rank 0 new communicator was created (5) at io.c:7, but it was not destroyed\n"
     "Number of sent messages not equal to number of reciev one (1 to 2)\n"
     "Number of sent messages not equal to number of reciev one (2 to 2)\n"
     "Number of sent messages not equal to number of reciev one (2 to 2)\n"
     "\n"
     "Function stats. Section \"VSKR_MAIN_SECT\"\n"
     "Process rank 0\n"
     "         1 MPI_Init\n"
     "         2 MPI_Comm_split\n"
     "         1 MPI_Comm_free\n"
     "         1 MPI_Finalize\n"
     "Process rank 1\n"
     "         1 MPI_Init\n"
     "         3 MPI_Send\n"
     "         1 Unknown\n"
     "Process rank 2\n"
     "         1 MPI_Init\n"
     "         2 MPI_Recv\n"
     "         1 MPI_Send\n"
     "         1 MPI_Finalize\n"
     "Process rank 3\n"
     "\n",
     ""},
};

// The test's name is its description with every run of other characters turned into one '_'.
std::string caseName(const ::testing::TestParamInfo<GoldenCase>& info) {
    // googletest wants parameter names that are unique and made of letters, digits and
    // underscores, so two descriptions must differ in more than punctuation.
    std::string name;
    for (const char* p = info.param.what; *p; ++p) {
        const char c = *p;
        // The tests on the name built so far prevent a leading or doubled '_': in "timing: total"
        // the colon adds one and the space after it nothing.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            name.push_back(c);
        else if (!name.empty() && name.back() != '_')
            name.push_back('_');
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

INSTANTIATE_TEST_SUITE_P(Reports, Golden, ::testing::ValuesIn(kGolden), caseName);

TEST(GoldenReports, CounterTableInStoredOrder) {
    TraceWriter w;
    w.counter(3, loc(1, 7));  // before any header: rank 0xFFFFFFFF, sorts last
    // The count 0xFFFFFFFF prints as the signed -1. The counter 5 is written after it but listed
    // before it, so the rows do not follow the file.
    w.header(0, kNodeA).call(1, 100, 110).counter(0xFFFFFFFF, loc(9, 1)).counter(5, loc(2, 12)).call(2, 110, 120);
    const ReportResult r = runArgs({"-c", writeTrace("counters.vsk", w, kDb)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Count table \n"
              "rank| count| Location [file:line]\n"
              "----+------+----------------------------- \n"
              "   0|     5| io.c:12\n"
              "   0|    -1| Unknown:1\n"
              "4294967295|     3| solver.c:7\n"
              "\n");
}

TEST(GoldenReports, TwelveRankTableIs125Wide) {
    TraceWriter w;
    for (uint32_t r = 0; r < 12; ++r) w.header(r, kNodeA).call(1, 100, 110).call(2, 110, 120);
    const ReportResult r = runArgs({"-s", writeTrace("twelve.vsk", w, kDb)});
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.out.substr(at, nl - at));
    // One row per rank plus title, heading, rule and closing empty line. This is an assertion
    // because the indexes below reach up to 15.
    ASSERT_EQ(lines.size(), 12u + 4u);
    EXPECT_EQ(lines[1],
              "    |     0   |     1   |     2   |     3   |     4   |     5   |     6   |     7   |     8   |"
              "     9   |    10   |    11   |");
    // lines[0] is the title and has its own length. The others have 5 characters for the rank and
    // its bar, then 12 cells of 10: 5 + 120 = 125.
    for (size_t i = 1; i < 15; ++i) EXPECT_EQ(lines[i].size(), 125u) << lines[i];
    EXPECT_EQ(lines[14].substr(0, 15), "  11|   0/   0|");
    EXPECT_EQ(lines[15], "");
}

TEST(GoldenReports, EveryOpenCommunicatorIsReported) {
    TraceWriter w;
    w.header(1, kNodeA).call(1, 100, 110);
    for (uint32_t id = 0; id < 300; ++id) w.commCall(32, 110, 111, 1000 + id, {1}, loc(1, id));
    w.commCall(36, 111, 112, 1000, {});  // freed: not reported
    w.call(2, 112, 120);
    // Rank 0 comes second in the file, but its finding is expected first: the check goes by rank.
    w.header(0, kNodeA).call(1, 100, 110).commCall(33, 110, 111, 77, {0}, loc(2, 3)).call(2, 111, 120);
    const ReportResult r = runArgs({writeTrace("comms.vsk", w, kDb)});
    ASSERT_EQ(r.status, 0);
    std::string expected =
        "In process with rank 0 new communicator was created (77) at io.c:3, but it was not destroyed\n";
    // Starts at 1 because communicator 1000 was freed, which leaves 299 findings for rank 1.
    for (uint32_t id = 1; id < 300; ++id)
        expected += "In process with rank 1 new communicator was created (" + std::to_string(1000 + id) +
                    ") at solver.c:" + std::to_string(id) + ", but it was not destroyed\n";
    EXPECT_EQ(r.out, expected);
}

}  // namespace
