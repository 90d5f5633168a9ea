// --format csv|json, --compare and --fail-on on small fixtures with known answers. The figures of
// the machine formats against the text on generated traces, and the JSON schema, are checked
// by formats_check.py.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "CsvOutput.h"
#include "JsonOutput.h"
#include "LineWriter.h"
#include "Report.h"
#include "ReportRun.h"

namespace {

using vsk::out::CsvOutput;
using vsk::out::JsonOutput;

// Writes tiny traces whose figures can be worked out by hand, runs the report on them through
// runArgs and compares documents, error lines and exit statuses with literal text. Two tests go
// below that level: one calls the CSV and JSON escaping functions directly, the other calls
// runReport with an output stream that cannot be written. The fixtures share this node address and
// the database text below, so a change to either reaches several expected outputs.
const uint32_t kNode = TraceWriter::ipv4(10, 0, 0, 1);
// File 2 has a comma and quotes in its name, so a counter located there sends the quoting rules
// through a whole report. Section 2 supplies the name expected in the section tables.
const char* const kDb = "[files]\n1:solver.c\n2:a,\"b\".c\n[sections]\n2:exchange\n";

struct EscapeCase {
    // std::string rather than a C string, so that an input can hold a zero byte.
    std::string in, csv, json;
};

TEST(Formats, QuotesCsvFieldsAndEscapesJsonStrings) {
    const EscapeCase cases[] = {
        {"plain", "plain", "\"plain\""},
        {"", "", "\"\""},
        {"a,b", "\"a,b\"", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \\\"hi\\\"\""},
        {"two\nlines", "\"two\nlines\"", "\"two\\nlines\""},
        {"cr\r", "\"cr\r\"", "\"cr\\r\""},
        {" padded ", "\" padded \"", "\" padded \""},
        {"tab\tback\\slash", "tab\tback\\slash", "\"tab\\tback\\\\slash\""},
        {std::string("nul\0x\x1f", 6), std::string("nul\0x\x1f", 6), "\"nul\\u0000x\\u001f\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        // Bytes that are not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate.
        {"a\x80z", "a\x80z", "\"a\\ufffdz\""},
        {"cut\xe2\x82", "cut\xe2\x82", "\"cut\\ufffd\\ufffd\""},
        {"\xc0\xaf", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    };
    for (const EscapeCase& c : cases) {
        // Fresh strings for each case, because both functions append to what is already there.
        std::string csv, json;
        CsvOutput::appendField(csv, c.in);
        JsonOutput::appendString(json, c.in);
        EXPECT_EQ(csv, c.csv) << c.in;
        EXPECT_EQ(json, c.json) << c.in;
    }
}

// Rank 0: Init, Send, Recv, Fin of 10 us each (total 40), one message to itself that it does
// not receive; rank 2 a single zero-length Init (shares of a run of 0 are null); rank 7 lies beyond
// the process count, and the tables list the ranks the trace holds (no row for rank 1); a counter
// in a file whose name needs quoting.
std::string timingTrace() {
    TraceWriter w;
    // The send names peer 0 and the receive names peer 1, so the message from rank 0 to itself
    // stays without a receive and the checks report unequal counts.
    w.header(0, kNode).call(1, 100, 110).call(3, 110, 120, 0).call(4, 120, 130, 1).call(2, 130, 140);
    w.counter(7, TraceWriter::location(2, 5));
    // A run of 0 us has no shares, so its fractions are null. Rank 7 below runs 50 us, all in
    // MPI_Init: its fractions are 1 and a true 0, which must stay distinct from null.
    w.header(2, kNode).call(1, 200, 200);
    w.header(7, kNode).call(1, 300, 350);
    return writeTrace("timing.vsk", w, kDb);
}

TEST(Formats, JsonAndCsvCarryTypedFiguresAndNulls) {
    const std::string trace = timingTrace();
    // The findings table comes first although no option asks for it; the other tables follow in
    // the program's order. The whole document is compared, so layout and line breaks count as well
    // as the figures.
    const ReportResult json = runArgs({"--format", "json", "-t", "-c", trace});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(
        json.out,
        "{\"trace\":\"" + trace +
            "\",\"tables\":{\n"
            "\"findings\":{\"rows\":[\n"
            "{\"check\":\"send_recv\",\"finding\":\"unequal_counts\",\"rank\":null,\"call\":null,\"file\":null,"
            "\"line\":null,\"communicator\":null,\"sender\":0,\"receiver\":0},\n"
            "{\"check\":\"send_recv\",\"finding\":\"unequal_counts\",\"rank\":null,\"call\":null,\"file\":null,"
            "\"line\":null,\"communicator\":null,\"sender\":0,\"receiver\":0}\n]},\n"
            "\"timing\":{\"rows\":[\n"
            "{\"rank\":0,\"time_us\":40,\"init_us\":10,\"init_fraction\":0.25,\"fin_us\":10,\"fin_fraction\":0.25,"
            "\"send_us\":10,\"send_fraction\":0.25,\"recv_us\":10,\"recv_fraction\":0.25},\n"
            "{\"rank\":2,\"time_us\":0,\"init_us\":0,\"init_fraction\":null,\"fin_us\":0,\"fin_fraction\":null,"
            "\"send_us\":0,\"send_fraction\":null,\"recv_us\":0,\"recv_fraction\":null},\n"
            "{\"rank\":7,\"time_us\":50,\"init_us\":50,\"init_fraction\":1,\"fin_us\":0,\"fin_fraction\":0,"
            "\"send_us\":0,\"send_fraction\":0,\"recv_us\":0,\"recv_fraction\":0}\n]},\n"
            "\"counters\":{\"rows\":[\n"
            "{\"rank\":0,\"count\":7,\"file\":\"a,\\\"b\\\".c\",\"line\":5}\n]}\n}}\n");

    // The same trace and options as for JSON. Null becomes an empty field, a blank line separates
    // the tables, and the name of file 2 is quoted with its inner quotes doubled.
    const ReportResult csv = runArgs({"--format", "csv", "-t", "-c", trace});
    EXPECT_EQ(csv.status, 0);
    EXPECT_EQ(csv.out,
              "findings\n"
              "check,finding,rank,call,file,line,communicator,sender,receiver\n"
              "send_recv,unequal_counts,,,,,,0,0\n"
              "send_recv,unequal_counts,,,,,,0,0\n"
              "\n"
              "timing\n"
              "rank,time_us,init_us,init_fraction,fin_us,fin_fraction,send_us,send_fraction,recv_us,recv_fraction\n"
              "0,40,10,0.25,10,0.25,10,0.25,10,0.25\n"
              "2,0,0,,0,,0,,0,\n"
              "7,50,50,1,0,0,0,0,0,0\n"
              "\n"
              "counters\n"
              "rank,count,file,line\n"
              "0,7,\"a,\"\"b\"\".c\",5\n");
}

TEST(Formats, SectionTablesNameTheirSectionAndFractionsKeepFullPrecision) {
    TraceWriter w;
    // Both ranks enter section 2 after MPI_Init, so that call must be missing from the functions
    // of section 2. The run of 3 us with calls of 1 us makes each share 1/3, a value that shows
    // any rounding.
    w.header(0, kNode).call(1, 100, 101).section(2, 101).call(3, 101, 102, 1).call(2, 102, 103);
    w.header(1, kNode).call(1, 100, 101).section(2, 101).call(4, 101, 102, 0).call(2, 102, 103);
    const std::string trace = writeTrace("sections.vsk", w, kDb);
    const ReportResult csv = runArgs({"--format", "csv", "-t", "-s", "-f", "-B", "2", trace});
    EXPECT_EQ(csv.status, 0);
    // 1 / 3 in its shortest exact form, not rounded to the text's two decimals.
    EXPECT_NE(csv.out.find("\n0,3,1,0.3333333333333333,1,0.3333333333333333,1,0.3333333333333333,0,0\n"),
              std::string::npos)
        << csv.out;
    // -B narrows this table and the functions table, but not the timing above, which still holds
    // MPI_Init. Pairs without messages are listed with zeros: of the four, only 0 to 1 has a send
    // and 1 from 0 a receive.
    EXPECT_NE(csv.out.find("\nsend_recv,section=2,section_name=exchange\nrank,peer,sent,received\n"
                           "0,0,0,0\n0,1,1,0\n1,0,0,1\n1,1,0,0\n"),
              std::string::npos)
        << csv.out;
    EXPECT_NE(csv.out.find("\nfunctions,section=2,section_name=exchange\nrank,kind,name,calls\n"
                           "0,3,MPI_Send,1\n0,2,MPI_Finalize,1\n1,4,MPI_Recv,1\n1,2,MPI_Finalize,1\n"),
              std::string::npos)
        << csv.out;

    // An absent section: the error line, the list of sections in a closed document, status 2.
    const ReportResult absent = runArgs({"--format", "json", "-s", "-B", "7", trace});
    EXPECT_EQ(absent.status, 2);
    EXPECT_EQ(absent.err, "Error: Section number 7 is absent\n");
    EXPECT_NE(absent.out.find("\"sections\":{\"rows\":[\n{\"section\":0,\"name\":\"VSKR_MAIN_SECT\"},\n"
                              "{\"section\":2,\"name\":\"exchange\"}\n]}\n}}\n"),
              std::string::npos)
        << absent.out;
}

// One rank: MPI_Init from 100 to 100 + init, MPI_Finalize ending at 100 + run.
std::string oneRank(const std::string& name, int64_t init, int64_t run, bool leak = false) {
    // MPI_Finalize lasts a fixed 10 us, so the MPI time is init + 10 and the rest of the run lies
    // between the calls. Run must be at least init + 10, or the two calls would overlap.
    TraceWriter w;
    w.header(0, kNode).call(1, 100, 100 + init);
    // Creates communicator 5 and leaves it open for the checks to find. The call has zero length,
    // so run time and MPI time equal those of the same trace without the leak.
    if (leak) w.commCall(33, 100 + init, 100 + init, 5, {0}, TraceWriter::location(1, 3));
    w.call(2, 100 + run - 10, 100 + run);
    return writeTrace(name, w, kDb);
}

// The trace after --compare is the base and the last argument the run under test. The change is
// the difference divided by the base: 25 / 100 = 0.25 for the run time and 5 / 20 = 0.25 for the
// MPI time. Messages have a base of 0, so their change is an empty field.
TEST(Formats, CompareGivesDifferencesAndChanges) {
    const std::string base = oneRank("base.vsk", 10, 100);  // run 100, MPI 20
    const std::string run = oneRank("run.vsk", 15, 125);    // run 125, MPI 25
    const ReportResult r = runArgs({"--format", "csv", "--compare", base, run});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("compare_totals,base_trace=" + base +
                         "\nfigure,base,value,difference,change\n"
                         "run_time_us,100,125,25,0.25\nmpi_time_us,20,25,5,0.25\ncalls,2,2,0,0\nmessages,0,0,0,\n"),
              std::string::npos)
        << r.out;
    // Largest first: the rank's run time (+25), then MPI time and MPI_Init's time (+5 each).
    EXPECT_NE(r.out.find("compare_largest\nscope,rank,kind,name,figure,base,value,difference,change\n"
                         "rank,0,,rank 0,time_us,100,125,25,0.25\n"),
              std::string::npos)
        << r.out;
    // After the kind and its name come groups of base, value, difference and change: MPI_Init goes
    // from 10 to 15 us, a change of 0.5, with one call in both traces. The last group has base 0
    // and so ends in an empty field.
    EXPECT_NE(r.out.find("\n1,MPI_Init,10,15,5,0.5,1,1,0,0,0,0,0,\n2,MPI_Finalize,10,10,0,0,1,1,0,0,0,0,0,\n"),
              std::string::npos)
        << r.out;
}

// The database messages go to the error stream, so that the output stays one document.
TEST(Formats, DatabaseMessagesLeaveTheDocumentClean) {
    TraceWriter w;
    w.header(0, kNode).call(1, 100, 110).call(2, 110, 120);
    const std::string trace = writeTrace("nodb.vsk", w);
    // The name the program derives: the four characters of .vsk are replaced by .fdb. No database
    // text was given to writeTrace, so this file cannot be opened.
    const std::string db = trace.substr(0, trace.size() - 4) + ".fdb";
    // Text output keeps the message at the head of standard output; the JSON run below must move
    // the same line to standard error.
    const ReportResult text = runArgs({"-b", trace});
    const ReportResult json = runArgs({"--format", "json", "-b", trace});
    const std::string line = "Can't open file: " + db + ". No information context avalable\n";
    EXPECT_EQ(text.out.substr(0, line.size()), line);
    EXPECT_EQ(json.err, line);
    // Ten characters are enough to show that the document starts at the first byte, with nothing
    // printed before it.
    EXPECT_EQ(json.out.substr(0, 10), "{\"trace\":\"");
    EXPECT_EQ(json.status, 0);
}

// A lost write of the data output is recorded for the stream, as the text output's is, so that
// the program reports it and ends with status 1.
TEST(Formats, LostWritesOfTheDataOutputAreRecorded) {
    const std::string trace = timingTrace();
    for (const char* format : {"json", "csv"}) {
        // Opening this Linux device succeeds, but data written to it fails with ENOSPC, as on a
        // full disk.
        std::FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        // Named strings, because argv needs writable characters that stay alive during the call.
        // The closing null pointer is not counted in the 5 arguments.
        std::string a0 = "trace-report", a1 = "--format", a2 = format, a3 = "-t", a4 = trace;
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
        std::FILE* err = std::tmpfile();
        // The report itself still returns 0. The loss is known only from the error kept for the
        // stream, so a caller has to ask for it separately.
        EXPECT_EQ(runReport(5, argv, full, err), 0) << format;
        // Taken before fclose, since the stream pointer may not be used once it is closed.
        EXPECT_EQ(LineWriter::takeWriteError(full), ENOSPC) << format;
        std::fclose(full);
        std::fclose(err);
    }
}

// One --fail-on command line with its exit status and the exact text on standard error, which is
// empty when no condition holds.
struct GateCase {
    const char* what;
    std::vector<std::string> options;  // "@base" and "@run" stand for fixture traces
    int status;
    std::string err;
};

TEST(Formats, FailOnExitStatus) {
    const std::string base = oneRank("base.vsk", 10, 100);         // run 100, MPI 20
    const std::string slowerRun = oneRank("run.vsk", 10, 110);     // run +10 %, MPI +0 %
    // MPI time is 12 + 10 = 22 us against 20 in the base, a growth of 10 % while the run time
    // stays 100 us.
    const std::string slowerMpi = oneRank("mpi.vsk", 12, 100);     // run +0 %, MPI +10 %
    const std::string leaky = oneRank("leak.vsk", 10, 100, true);  // one open communicator
    const std::string leakLine = "Failed condition findings: 1 finding(s) of the checks\n";
    // A limit must be exceeded, not just reached: growth of 10 % meets slower>9.5 but not
    // slower>10. slower looks at run time and MPI time, and the message names the one that grew.
    // Conditions may share one list or come in separate options, and those that hold get a line
    // each. A malformed condition ends with status 1, and an absent section with status 2 even
    // where a finding would have given 4.
    const GateCase cases[] = {
        {"no condition", {"@leak"}, 0, ""},
        {"clean trace", {"--fail-on", "findings", "@base"}, 0, ""},
        {"a finding", {"--fail-on", "findings", "@leak"}, 4, leakLine},
        {"a finding, json output", {"--format", "json", "--fail-on", "findings", "@leak"}, 4, leakLine},
        {"run time grew by more than P",
         {"--compare", "@base", "--fail-on", "slower>9.5", "@run"},
         4,
         "Failed condition slower>9.5: the run time grew by 10.00 %\n"},
        {"run time grew by exactly P", {"--compare", "@base", "--fail-on", "slower>10", "@run"}, 0, ""},
        {"MPI time grew",
         {"--compare", "@base", "--fail-on", "slower>5", "@mpi"},
         4,
         "Failed condition slower>5: the MPI time grew by 10.00 %\n"},
        {"faster", {"--compare", "@run", "--fail-on", "slower>0", "@base"}, 0, ""},
        {"two lists, one holds",
         {"--compare", "@base", "--fail-on", "slower>1", "--fail-on", "findings", "@leak"},
         4,
         leakLine},
        {"one list, both hold",
         {"--compare", "@base", "--fail-on", "findings,slower>1", "@mpi-leak"},
         4,
         leakLine + "Failed condition slower>1: the MPI time grew by 10.00 %\n"},
        {"no wait time", {"--fail-on", "wait>5", "@base"}, 0, ""},
        {"wait time above P", {"--fail-on", "wait>10", VSK_EXAMPLE_TRACE}, 4,
         "Failed condition wait>10: the wait time is 14.31 % of the run\n"},
        {"wait time below P", {"--fail-on", "wait>15", VSK_EXAMPLE_TRACE}, 0, ""},
        {"slower without --compare",
         {"--fail-on", "slower>5", "@base"},
         1,
         "Error: --fail-on slower>5 needs --compare\n"},
        {"unknown condition",
         {"--fail-on", "findings,late", "@base"},
         1,
         "Error: late is not a --fail-on condition (findings, wait>P, slower>P)\n"},
        {"P not a number",
         {"--fail-on", "wait>5%", "@base"},
         1,
         "Error: wait>5% is not a --fail-on condition (findings, wait>P, slower>P)\n"},
        {"negative P",
         {"--fail-on", "slower>-1", "@base"},
         1,
         "Error: slower>-1 is not a --fail-on condition (findings, wait>P, slower>P)\n"},
        {"absent section ends the run first",
         {"--fail-on", "findings", "-s", "-B", "9", "@leak"},
         2,
         "Error: Section number 9 is absent\n"},
        {"unknown format", {"--format", "xml", "@base"}, 1, "Error: xml is not a format (text, csv or json)\n"},
    };
    // The leak and the MPI growth in one trace: calls of 12 and 10 us give 22 against the base's
    // 20, and communicator 5 stays open. It can be built after the table because the rows hold
    // only its placeholder.
    const std::string mpiLeak = [] {
        TraceWriter w;
        w.header(0, kNode).call(1, 100, 112).commCall(33, 112, 112, 5, {0}, TraceWriter::location(1, 3));
        w.call(2, 190, 200);
        return writeTrace("mpileak.vsk", w, kDb);
    }();
    for (const GateCase& c : cases) {
        std::vector<std::string> args;
        // Placeholders become fixture paths; other words, among them option names, limits and the
        // path of the example trace, pass through as they are.
        for (const std::string& o : c.options)
            args.push_back(o == "@base"       ? base
                           : o == "@run"      ? slowerRun
                           : o == "@mpi"      ? slowerMpi
                           : o == "@leak"     ? leaky
                           : o == "@mpi-leak" ? mpiLeak
                                              : o);
        const ReportResult r = runArgs(args);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

}  // namespace
