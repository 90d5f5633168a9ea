// trace-report's new options: time values, usage errors, the window's line in the headers, the
// reports restricted to a window, and the text of -w and -l.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Fixture.h"
#include "ReportRun.h"
#include "TimeOption.h"
#include "TraceFormat.h"

namespace {

// A number without a unit is in microseconds. Digits below one microsecond are cut off, not
// rounded: 1.2345678s gives 1234567 and 3.9 gives 3. Overflow is refused both while reading the
// digits, as in INT64_MAX + 1, and after scaling, as in 9223372036854776s, whose digits alone
// would fit.
TEST(TimeValue, Units) {
    const struct {
        const char* text;
        // Empty for text that must be refused, which keeps a refusal apart from a valid 0.
        std::optional<int64_t> value;
    } cases[] = {
        {"0", 0},
        {"1500", 1500},
        {"+7", 7},
        {"-3us", -3},
        {"1.5ms", 1500},
        {"2s", 2000000},
        {"1.2345678s", 1234567},
        {".5ms", 500},
        {"3.9", 3},
        {"9223372036854775807", INT64_MAX},
        {"", std::nullopt},
        {"ms", std::nullopt},
        {".", std::nullopt},
        {"1e3", std::nullopt},
        {"1 ms", std::nullopt},
        {" 1", std::nullopt},
        {"1.5xs", std::nullopt},
        {"1m", std::nullopt},
        {"--1", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"9223372036854776s", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    // The quotes in the message make an empty text or a leading space visible.
    for (const auto& c : cases) EXPECT_EQ(parseTimeValue(c.text), c.value) << '"' << c.text << '"';
}

// Two ranks on one node: rank 1 waits 40 us for rank 0's send (aligned times are local - 10).
std::string smallTrace() {
    TraceWriter w;
    // The section starts at 10 in aligned time, after MPI_Init, so its figures leave out the 5 us
    // of that call.
    w.header(0, kNodeA).shortCall(vsk::K_INIT, 5, 10).section(3, 20);
    w.call(vsk::K_SEND, 100, 110, 1, 0, 4, vsk::COMM_WORLD_ID, TraceWriter::location(1, 42));
    w.shortCall(vsk::K_FINALIZE, 200, 210);
    w.header(1, kNodeA).shortCall(vsk::K_INIT, 5, 10).section(3, 20);
    // Aligned, the receive runs from 50 to 110 and the send enters at 90, hence the 40 us.
    w.call(vsk::K_RECV, 60, 120, 0, 0, 4, vsk::COMM_WORLD_ID, TraceWriter::location(1, 7));
    w.shortCall(vsk::K_FINALIZE, 200, 210);
    // The text is the application's database: it names file 1 and section 3, which the reports
    // then print.
    return saveTrace(w, "[files]\n1:solver.c\n[sections]\n3:solve\n");
}

TEST(WindowOptions, BadValuesAreUsageErrors) {
    const std::string trace = smallTrace();
    // A run without arguments prints the usage text alone; each bad case must print its own line
    // and then exactly this text.
    const ReportResult usage = runArgs({});
    // The empty value leaves two spaces in its message. In the third case the ends have different
    // units, and 5ms = 5000 is compared with 4999.
    const struct {
        std::vector<std::string> args;
        std::string firstLine;
    } cases[] = {
        {{"--from", "abc", "-t", trace}, "Error: abc is not a time"},
        {{"-w", "--to", "", trace}, "Error:  is not a time"},
        {{"--from", "5ms", "--to", "4999", "-t", trace}, "Error: the time window ends before it starts"},
        {{"-t", "--from"}, "option --from requires an argument"},
        {{"--to"}, "option --to requires an argument"},
    };
    for (const auto& c : cases) {
        const ReportResult r = runArgs(c.args);
        EXPECT_EQ(r.status, 1) << c.firstLine;
        // No report may have begun before the options are refused.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.firstLine + "\n" + usage.err);
    }
}

// Searches for each title together with the window's line, so the line must follow the title
// directly.
TEST(WindowOptions, WindowRestrictsTheReportsAndNamesItself) {
    const std::string trace = smallTrace();
    // The receive starts at 50 and waits until 90; the send runs from 90 to 100.
    const ReportResult r = runArgs({"-t", "-s", "-f", "-w", "--from", "60", "--to", "95", trace});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string line = "Time window: 60 us to 95 us\n";
    EXPECT_NE(r.out.find("Timing table\n" + line), std::string::npos);
    EXPECT_NE(r.out.find("Send/Reciev table. \"VSKR_MAIN_SECT\" section\n" + line), std::string::npos);
    EXPECT_NE(r.out.find("Function stats. Section \"VSKR_MAIN_SECT\"\n" + line), std::string::npos);
    EXPECT_NE(r.out.find("Wait states\n" + line), std::string::npos);
    // Timing: 35 us of each run; rank 0 sends from 90 to 95, rank 1 receives throughout.
    EXPECT_NE(
        r.out.find("   1|           35|          0| 0.00|          0| 0.00|          0| 0.00|         35|100.00|\n"),
        std::string::npos)
        << r.out;
    // Rank 0 spends 5 of its 35 us in the send, 5 / 35 = 14.29 %.
    EXPECT_NE(
        r.out.find("   0|           35|          0| 0.00|          0| 0.00|          5|14.29|          0| 0.00|\n"),
        std::string::npos)
        << r.out;
    // The send starts inside the window, the receive before it: rank 0 sent one, rank 1 received none.
    EXPECT_NE(r.out.find("   0|   0/   0|   1/   0|\n   1|   0/   0|   0/   0|\n"), std::string::npos) << r.out;
    // Rank 1 keeps its heading although none of its calls is counted.
    EXPECT_NE(r.out.find("Process rank 0\n         1 MPI_Send\nProcess rank 1\n\n"), std::string::npos) << r.out;
    // Open ends.
    EXPECT_NE(runArgs({"-t", "--from", "1ms", trace}).out.find("Time window: 1000 us to end\n"), std::string::npos);
    // The value begins with a dash but is still taken as the argument of --to. This window ends
    // before the run begins, and the header is printed all the same.
    EXPECT_NE(runArgs({"-t", "--to", "-2s", trace}).out.find("Time window: start to -2000000 us\n"), std::string::npos);
}

TEST(WaitAndImbalanceText, SmallTrace) {
    const std::string trace = smallTrace();
    // The options are given in the opposite order to the output, which puts the wait states first.
    const ReportResult r = runArgs({"--imbalance", "--waits", trace});
    ASSERT_EQ(r.status, 0) << r.err;
    // Run is -5 .. 200 = 205. MPI is 5 + 10 + 10 = 25 for rank 0 and 5 + 60 + 10 = 75 for rank 1;
    // compute is the rest, 180 and 130. Imbalance is (max - mean) / max, (180 - 155) / 180 = 13.89
    // %, and CV is the deviation over the mean, 25 / 155 = 0.161. In the section the run is 10 ..
    // 200 = 190 and MPI 20 and 70. The row "all" takes its shares from the summed run, 40 / 410 =
    // 9.76 %.
    const std::string want =
        "Wait states\n"
        "Times in us, shares in % of the rank's run\n"
        "rank|         Run|         MPI|     %| Late sender|     %|   Late recv|     %|  Late bcast|     %|"
        "Early reduce|     %|       N x N|     %|  Wait total|     %|\n"
        "----+------------+------------+------+------------+------+------------+------+------------+------+"
        "------------+------+------------+------+------------+------+\n"
        "   0|         205|          25| 12.20|           0|  0.00|           0|  0.00|           0|  0.00|"
        "           0|  0.00|           0|  0.00|           0|  0.00|\n"
        "   1|         205|          75| 36.59|          40| 19.51|           0|  0.00|           0|  0.00|"
        "           0|  0.00|           0|  0.00|          40| 19.51|\n"
        " all|         410|         100| 24.39|          40|  9.76|           0|  0.00|           0|  0.00|"
        "           0|  0.00|           0|  0.00|          40|  9.76|\n"
        "\n"
        "Wait by source location, most first\n"
        "  Total [us]|     Count|  Worst [us]|  Rank|       At [us]| Call at [file:line]\n"
        "------------+----------+------------+------+--------------+\n"
        "          40|         1|          40|     1|            50| MPI_Recv at solver.c:7\n"
        "\n"
        "Late sender by rank pair, most first\n"
        " Receiver|   Sender|     Count| Late sender [us]|\n"
        "---------+---------+----------+-----------------+\n"
        "        1|        0|         1|               40|\n"
        "\n"
        "Load imbalance. Whole run\n"
        "rank|      Run [us]|  Compute [us]|      MPI [us]| Compute %|\n"
        "----+--------------+--------------+--------------+----------+\n"
        "   0|           205|           180|            25|     87.80|\n"
        "   1|           205|           130|            75|     63.41|\n"
        "        |      min [us]|     mean [us]|      max [us]|Imbalance %|      CV|\n"
        "--------+--------------+--------------+--------------+-----------+--------+\n"
        " Compute|           130|        155.00|           180|      13.89|   0.161|\n"
        "     MPI|            25|         50.00|            75|      33.33|   0.500|\n"
        "Slowest by compute time: 0 (180 us), 1 (130 us)\n"
        "Fastest by compute time: 1 (130 us), 0 (180 us)\n"
        "\n"
        "Load imbalance. Section 3 \"solve\"\n"
        "rank|      Run [us]|  Compute [us]|      MPI [us]| Compute %|\n"
        "----+--------------+--------------+--------------+----------+\n"
        "   0|           190|           170|            20|     89.47|\n"
        "   1|           190|           120|            70|     63.16|\n"
        "        |      min [us]|     mean [us]|      max [us]|Imbalance %|      CV|\n"
        "--------+--------------+--------------+--------------+-----------+--------+\n"
        " Compute|           120|        145.00|           170|      14.71|   0.172|\n"
        "     MPI|            20|         45.00|            70|      35.71|   0.556|\n"
        "Slowest by compute time: 0 (170 us), 1 (120 us)\n"
        "Fastest by compute time: 1 (120 us), 0 (170 us)\n"
        "\n";
    // Compares the whole output, so widths, blank lines and the order of the parts are fixed too.
    EXPECT_EQ(r.out, want);
    // Each report on its own prints the same, whatever else is selected.
    const ReportResult alone = runArgs({"-l", trace});
    // Taking the text up to its end works because the imbalance report comes last in the combined
    // output.
    EXPECT_EQ(alone.out, want.substr(want.find("Load imbalance. Whole run")));
}

}  // namespace
