// trace-report under a limit on its address space: a trace larger than the limit still gives
// every report (memory follows the processes, not the file), and running out of memory ends
// with the documented message and status 1 instead of an abort.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ReportRun.h"

namespace {

struct Limited {
    int status = -1;
    bool signalled = false;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the program with its address space limited to `bytes`.
Limited runLimited(const std::vector<std::string>& args, rlim_t bytes) {
    const std::string outPath = scratchDir() + "/limited.out", errPath = scratchDir() + "/limited.err";
    std::vector<std::string> all{TRACE_REPORT_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit limit{bytes, bytes};
        if (setrlimit(RLIMIT_AS, &limit) != 0 || !freopen(outPath.c_str(), "w", stdout) ||
            !freopen(errPath.c_str(), "w", stderr))
            _exit(99);
        execv(argv[0], argv.data());
        _exit(98);
    }
    Limited r;
    int ws = 0;
    if (pid < 0 || waitpid(pid, &ws, 0) != pid) return r;
    r.signalled = WIFSIGNALED(ws);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
}

// A job of `ranks` processes on 4 nodes, `rounds` of a ring exchange each: about 100 bytes a round.
TraceWriter ringJob(uint32_t ranks, uint32_t rounds) {
    TraceWriter w;
    for (uint32_t r = 0; r < ranks; ++r) {
        w.header(r, TraceWriter::ipv4(10, 0, 0, static_cast<uint8_t>(r % 4)));
        w.call(1, 100, 110);  // an MPI_Init that starts at 0 would count as none
        int64_t t = 110;
        for (uint32_t k = 0; k < rounds; ++k, t += 10) {
            w.call(3, t, t + 2, static_cast<int32_t>((r + 1) % ranks), 7, 64);
            w.call(4, t + 3, t + 5, static_cast<int32_t>((r + ranks - 1) % ranks), 7, 64);
            w.shortCall(16, t + 5, t + 6);
        }
        w.call(2, t, t + 10);
    }
    return w;
}

class MemoryLimit : public testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
    }
};

TEST_F(MemoryLimit, TraceLargerThanTheLimitGivesEveryReport) {
    const std::string trace = writeTrace("large.vsk", ringJob(16, 480000));  // about 100 MB
    const ReportResult unlimited = runArgs({"-t", "-s", "-p", "-c", "-b", "-f", trace});
    ASSERT_EQ(unlimited.status, 0);
    const Limited limited = runLimited({"-t", "-s", "-p", "-c", "-b", "-f", trace}, rlim_t{48} << 20);
    EXPECT_FALSE(limited.signalled);
    EXPECT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(limited.out, unlimited.out);
    std::remove(trace.c_str());
}

TEST_F(MemoryLimit, RunningOutEndsWithTheMessage) {
    // Every process header costs the program far more than its 28 bytes.
    TraceWriter w;
    for (uint32_t r = 0; r < 400000; ++r) w.header(r, TraceWriter::ipv4(10, 0, 0, 1)).shortCall(1, 0, 10);
    const std::string trace = writeTrace("headers.vsk", w);
    const Limited limited = runLimited({"-t", trace}, rlim_t{32} << 20);
    EXPECT_FALSE(limited.signalled);
    EXPECT_EQ(limited.status, 1);
    EXPECT_NE(limited.err.find("Error: memory allocation error\n"), std::string::npos) << limited.err;
}

}  // namespace
