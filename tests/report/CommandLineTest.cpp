// Option parser, usage, database name, exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReportRun.h"

namespace {

// Feeds argument lists to runArgs and compares the exit status, standard output and standard error
// it returns with literal text. Command lines that end in the parser form a table behind one
// parameterised test. The later tests let runs go on to the database and the reports, on small
// traces they write first, and cover section numbers, database names, load failures and report
// order. The help text is matched byte for byte, so a change to an option's description must be
// repeated in this constant.
const std::string kUsage =
    "Text mode VESKOR analyzer\n"
    "\n"
    "Usage: trace-report [options] <trace file>\n"
    "Options:\n"
    "--help\n"
    "-h\tPrint this help\n"
    "-a\tUse fn as application database\n"
    "--timing\n"
    "-t\tPrint timing\n"
    "-p\tShow processes-node table\n"
    "-s\tShow Send/Recv statistics\n"
    "-c\tPrint counters\n"
    "--functions\n"
    "-f\tPrint functions statistics\n"
    "--sections\n"
    "-b\tPrint list of source code sections\n"
    "-B\tPrint info by sect section. For -s and -f only\n"
    // The options added since, after today's lines.
    "--waits\n"
    "-w\tPrint wait states\n"
    "--imbalance\n"
    "-l\tPrint load imbalance\n"
    "--from\tStart the time window at t (us, or with ms or s). For -t, -s, -f, -w and -l\n"
    "--to\tEnd the time window at t (us, or with ms or s). For -t, -s, -f, -w and -l\n"
    "--format\tPrint reports and findings as text (default), csv or json\n"
    "--compare\tCompare with base trace fn: per rank and call kind, five largest changes first\n"
    "--fail-on\tExit status 4 if one of the comma-separated conditions holds: findings, wait>P, slower>P\n"
    "--version\tPrint the program's name and version\n"
    "Exit status: 0 done; 1 bad command line or unreadable trace; 2 help, absent section or a --fail-on"
    " condition that cannot be judged; 3 trace without processes; 4 a --fail-on condition holds\n";

// A clean two-process trace with sections 0 and 12, and its database.
std::string cleanTrace(const std::string& name = "clean.vsk", bool db = true) {
    // The section mark on rank 0 lies between its two calls, so MPI_Init counts in section 0 and
    // MPI_Finalize in section 12, while rank 1 stays in section 0 throughout. With db false no
    // database exists beside the trace, which the database tests rely on.
    TraceWriter w;
    const uint32_t node = TraceWriter::ipv4(10, 0, 0, 1);
    w.header(0, node).call(1, 100, 110).section(12, 110).call(2, 110, 120);
    w.header(1, node).call(1, 100, 110).call(2, 110, 120);
    return writeTrace(name, w, db ? "[sections]\n12:solve\n" : "");
}

// One command line that must end before a trace is loaded, with the status and the exact error
// text it gives.
struct LineCase {
    const char* name;               // the test's name
    std::vector<std::string> args;  // "@" stands for the clean trace's path
    int status;
    std::string err;
};

// GoogleTest finds this overload by the argument's type and shows the case's name in its messages
// instead of the bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<LineCase> {};

// The trace is written for each case, also for those without "@", so a refusal cannot come from a
// missing file.
TEST_P(CommandLine, StatusAndStandardError) {
    const LineCase& c = GetParam();
    const std::string trace = cleanTrace();
    // A copy, because GetParam gives a const case and the placeholders must be replaced by a path
    // known only at run time.
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
        if (a == "@") a = trace;
    const ReportResult r = runArgs(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");  // nothing was loaded
}

// Options are judged from left to right and the first that decides ends the run: -h before a bad
// -B value gives help with status 2, the reverse order gives status 1. A failed number conversion
// prints its one error line without the usage. The table must stay below kUsage, as both are
// initialised at start-up in the order they are written and the rows join kUsage into their texts.
const LineCase kLines[] = {
    {"no_arguments", {}, 1, kUsage},
    {"help_alone", {"-h"}, 2, kUsage},
    {"long_help_before_trace", {"--help", "@"}, 2, kUsage},
    {"help_after_valid_options", {"-t", "-p", "--help", "@"}, 2, kUsage},
    {"help_before_bad_section", {"-h", "-B", "x", "@"}, 2, kUsage},
    {"invalid_option_before_help", {"-x", "-h", "@"}, 1, "option -x is not valid\n" + kUsage},
    {"combined_options", {"-tp", "@"}, 1, "option -tp is not valid\n" + kUsage},
    {"section_glued_to_option", {"-B2", "@"}, 1, "option -B2 is not valid\n" + kUsage},
    {"upper_case_option", {"-T", "@"}, 1, "option -T is not valid\n" + kUsage},
    {"lone_minus", {"-", "@"}, 1, "option - is not valid\n" + kUsage},
    {"double_minus", {"--", "@"}, 1, "option -- is not valid\n" + kUsage},
    {"long_option_with_value", {"--help=1", "@"}, 1, "option --help=1 is not valid\n" + kUsage},
    {"database_without_argument", {"-a"}, 1, "option -a requires an argument\n" + kUsage},
    {"section_without_argument", {"-t", "-B"}, 1, "option -B requires an argument\n" + kUsage},
    {"section_letters_first", {"-B", "x12", "@"}, 1, "Error: x12 not looks like unsigned int\n"},
    {"section_empty", {"-B", "", "@"}, 1, "Error:  not looks like unsigned int\n"},
    {"section_minus_only", {"-B", "-", "@"}, 1, "Error: - not looks like unsigned int\n"},
    {"section_blank_then_sign", {"-B", " + 3", "@"}, 1, "Error:  + 3 not looks like unsigned int\n"},
    {"bad_section_before_help", {"-B", "x", "-h", "@"}, 1, "Error: x not looks like unsigned int\n"},
    {"no_trace", {"-t"}, 1, kUsage},
    {"option_after_trace", {"@", "-t"}, 1, kUsage},
    {"two_traces", {"@", "@"}, 1, kUsage},
    {"database_but_no_trace", {"-a", "db.fdb"}, 1, kUsage},
};

// The case's name becomes the last part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Options, CommandLine, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

// -B conversion: white space, sign, digits, the rest ignored; a minus wraps modulo 2^32.
TEST(CommandLineSection, NumberConversion) {
    const std::string trace = cleanTrace();
    // -4294967284 wraps to 4294967296 - 4294967284 = 12 and finds the section, while -12 becomes
    // 4294967284, which is absent and gives status 2. "012" is read as decimal 12, and "1 2" stops
    // at the blank and asks for the absent section 1.
    const struct {
        const char* arg;
        int status;
    } cases[] = {
        {"12", 0}, {"12x", 0}, {" \t+12", 0}, {"012", 0}, {"-4294967284", 0},
        {"0", 0},  {"13", 2},  {"-12", 2},    {"1 2", 2},
    };
    for (const auto& c : cases) {
        const ReportResult r = runArgs({"-f", "-B", c.arg, trace});
        EXPECT_EQ(r.status, c.status) << c.arg;
        if (c.status == 0) {
            // Status 0 alone would not show which section was chosen. Apart from "0", each
            // accepted argument must lead to section 12, seen by its database name.
            const bool twelve = r.out.find("Section \"solve\"") != std::string::npos;
            EXPECT_EQ(twelve, std::string(c.arg) != "0") << c.arg;
        }
    }
}

TEST(CommandLineDatabase, NameAndMessages) {
    const std::string dir = scratchDir();
    cleanTrace("run.vsk", false);
    cleanTrace("run.VSK", false);
    cleanTrace("run", false);
    cleanTrace("ab", false);
    writeFile("bad.fdb", "[sections]\nsolve\n");
    writeFile("good.fdb", "[sections]\n12:named\n");
    // A lower-case .vsk ending is replaced by .fdb; other names, .VSK included, get .fdb appended.
    // An empty -a value falls back to the derived name, and of two -a options the last counts, so
    // x.fdb is not even reported as missing. A missing or malformed database still gives status 0,
    // with section 12 listed as unknown.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{dir + "/run.vsk"}, "Can't open file: " + dir + "/run.fdb. No information context avalable\n"},
        {{dir + "/run.VSK"}, "Can't open file: " + dir + "/run.VSK.fdb. No information context avalable\n"},
        {{dir + "/run"}, "Can't open file: " + dir + "/run.fdb. No information context avalable\n"},
        {{dir + "/ab"}, "Can't open file: " + dir + "/ab.fdb. No information context avalable\n"},
        {{"-a", "", dir + "/run.vsk"}, "Can't open file: " + dir + "/run.fdb. No information context avalable\n"},
        {{"-a", dir + "/bad.fdb", dir + "/run.vsk"},
         "Wrong file format: " + dir + "/bad.fdb. No information context avalable\n"},
        {{"-a", dir + "/x.fdb", "-a", dir + "/good.fdb", "-b", dir + "/run.vsk"},
         "\nValide section(s):\n0\tVSKR_MAIN_SECT\n12\tnamed\n"},
        {{"-b", dir + "/run.vsk"},
         "Can't open file: " + dir +
             "/run.fdb. No information context avalable\n"
             "\nValide section(s):\n0\tVSKR_MAIN_SECT\n12\tUnknown (12)\n"},
    };
    for (const auto& c : cases) {
        const ReportResult r = runArgs(c.args);
        EXPECT_EQ(r.status, 0) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLineStatus, LoadFailuresAndEmptyTrace) {
    const std::string dir = scratchDir();
    // Unreadable or malformed traces end with status 1 before the database is read.
    EXPECT_EQ(runArgs({"-t", dir + "/missing.vsk"}).status, 1);
    TraceWriter bad;
    bad.u32(65);
    const ReportResult malformed = runArgs({writeTrace("bad.vsk", bad)});
    EXPECT_EQ(malformed.status, 1);
    // This trace has no database either, so the empty output also shows that the run ended before
    // the database step and its message.
    EXPECT_EQ(malformed.out, "");
    // No processes: status 3 after the database step, no checks, no reports.
    const ReportResult empty = runArgs({"-t", "-b", writeTrace("empty.vsk", TraceWriter{}, "[files]\n")});
    EXPECT_EQ(empty.status, 3);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "");
    // A file of zero bytes is a valid trace without processes. The database message proves that
    // the database step comes before status 3.
    const ReportResult emptyNoDb = runArgs({writeFile("none.vsk", "")});
    EXPECT_EQ(emptyNoDb.status, 3);
    EXPECT_EQ(emptyNoDb.out, "Can't open file: " + dir + "/none.fdb. No information context avalable\n");
}

TEST(CommandLineStatus, ReportsInFixedOrderWhateverTheOptionOrder) {
    const std::string trace = cleanTrace();
    // The trace has no counters and no messages, yet their tables must still print their titles.
    const ReportResult all = runArgs({"-f", "-b", "-c", "-p", "-s", "-t", trace});
    ASSERT_EQ(all.status, 0);
    const char* titles[] = {"Timing table\n", "Send/Reciev table.",   "Process locateion table\n",
                            "Count table \n", "Valide section(s):\n", "Function stats."};
    // Each search starts where the previous title was found, so a title printed too early is not
    // found again and the test stops there.
    size_t at = 0;
    for (const char* t : titles) {
        const size_t found = all.out.find(t, at);
        ASSERT_NE(found, std::string::npos) << t;
        at = found;
    }
}

}  // namespace
