// The program itself with a standard output that cannot be written: the reports run to the end,
// then one error line on standard error and status 1 (another failure status is kept).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LineWriter.h"
#include "ReportRun.h"

extern char** environ;

namespace {

// A write to /dev/full fails with ENOSPC, one to a pipe without a reader with EPIPE, and /dev/null
// accepts everything.
enum class Out { full, closedPipe, null };

struct Spawned {
    // Stays -1 when the program could not be started or was ended by a signal.
    int status = -1;
    std::string err;
};

// Runs trace-report with args, standard output as `out` and standard error into a file.
Spawned spawnReport(const std::vector<std::string>& args, Out out) {
    const std::string errPath = scratchDir() + "/stderr.txt";
    // argv points into these strings, so the vector must not change once the pointers are taken.
    std::vector<std::string> all{TRACE_REPORT_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out == Out::closedPipe) {
        EXPECT_EQ(pipe(pipeFds), 0);
        // Closed before the spawn, or the child would inherit the read end and the pipe would
        // still have a reader. Such a write also raises SIGPIPE, which by default ends a process,
        // so this case passes only if the program outlives it.
        close(pipeFds[0]);  // nobody reads: every write fails with EPIPE
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out == Out::full ? "/dev/full" : "/dev/null",
                                         O_WRONLY, 0);
    }
    // Truncated on each run, as the cases of one test share this file.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Spawned r;
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child holds its own copy as standard output; -1 means that no pipe was made.
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    EXPECT_EQ(rc, 0) << argv[0];
    // posix_spawn returns the error number itself, and without a child there is nothing to wait
    // for.
    if (rc != 0) return r;
    int ws = 0;
    // Waiting first ensures that the error file is complete when it is read.
    EXPECT_EQ(waitpid(pid, &ws, 0), pid);
    EXPECT_TRUE(WIFEXITED(ws)) << "ended by signal " << (WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    std::ifstream in(errPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    r.err = text.str();
    return r;
}

TEST(OutputFailure, ReportedAfterTheLastReport) {
    TraceWriter w;
    w.header(0, TraceWriter::ipv4(10, 0, 0, 1)).call(1, 100, 110).section(2, 110).call(2, 110, 120);
    const std::string trace = writeTrace("run.vsk", w, "[sections]\n2:loop\n");
    const std::string noDb = writeTrace("nodb.vsk", w);
    const std::string empty = writeTrace("empty.vsk", TraceWriter{});
    const std::string full = "Error: cannot write the output: " + std::string(std::strerror(ENOSPC)) + "\n";
    const std::string pipe = "Error: cannot write the output: " + std::string(std::strerror(EPIPE)) + "\n";
    // Failed output turns status 0 into 1 but leaves 2 and 3 alone, and its error line comes after
    // any other. The trace in noDb has no database beside it, which makes the program write to
    // standard output even without a report option.
    const struct {
        const char* what;
        std::vector<std::string> args;
        Out out;
        int status;
        std::string err;
    } cases[] = {
        {"all reports to a full disk", {"-t", "-s", "-p", "-c", "-b", "-f", trace}, Out::full, 1, full},
        {"reports to a closed pipe", {"-t", "-f", trace}, Out::closedPipe, 1, pipe},
        {"only the database line fails", {noDb}, Out::full, 1, full},
        {"section error keeps status 2",
         {"-t", "-s", "-B", "7", trace},
         Out::full,
         2,
         "Error: Section number 7 is absent\n" + full},
        {"empty trace keeps status 3", {empty}, Out::full, 3, full},
        {"usage writes nothing to standard output", {}, Out::full, 1, ""},
        {"output that is written", {"-t", "-f", trace}, Out::null, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Spawned r = spawnReport(c.args, c.out);
        EXPECT_EQ(r.status, c.status);
        // The wording of the usage is not compared, only that no write error is reported although
        // the output is /dev/full.
        if (c.args.empty())
            EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;  // the usage alone
        else
            EXPECT_EQ(r.err, c.err);
    }
}

// The first failure of a stream is kept, with its errno, until it is taken.
TEST(OutputFailure, LineWriterRecordsTheFirstFailure) {
    // Opening /dev/full succeeds; it is writing that fails.
    std::FILE* f = std::fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(LineWriter::takeWriteError(f), 0);
    LineWriter(f).text("one").end();
    LineWriter(f).text("two").end();
    // Two lines were written but one error comes out, and taking it clears the record, so the next
    // call gives 0.
    EXPECT_EQ(LineWriter::takeWriteError(f), ENOSPC);
    EXPECT_EQ(LineWriter::takeWriteError(f), 0);
    std::fclose(f);
    std::FILE* ok = std::tmpfile();
    LineWriter(ok).text("fine").end();
    EXPECT_EQ(LineWriter::takeWriteError(ok), 0);
    std::fclose(ok);
}

}  // namespace
