// bench-report FILE [SECTION]: time of each step trace-report takes on one trace, in one run:
// loading without links, the three checks, each report's pass, the single pass the driver makes,
// freeing the model, and the whole driver with its output thrown away. Prints "step seconds"
// lines and the peak resident memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Checks.h"
#include "Report.h"
#include "Statistics.h"
#include "TTrace.h"

namespace {

struct NullSink : TCheckSink {
    long findings = 0;
    void cutOffCall(int32_t, const std::string&, const std::string&, uint32_t) override { ++findings; }
    void processWithoutCalls(int32_t) override { ++findings; }
    void openCommunicator(int32_t, uint32_t, const std::string&, uint32_t) override { ++findings; }
    void unequalCounts(int32_t, int32_t) override { ++findings; }
};

template <typename F>
double timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-report FILE [SECTION]\n");
        return 1;
    }
    const std::string file = argv[1];
    const uint32_t section = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 0;
    {
        auto owned = std::make_unique<TTrace>();
        TTrace& trace = *owned;
        NullSink sink;
        std::printf("load      %.3f\n", timed([&] { trace.readTrace(file, false); }));
        std::printf("processes %u\n", trace.processCount());
        std::printf("checks    %.3f\n", timed([&] {
                        checkTerminations(trace, sink);
                        checkCommunicators(trace, sink);
                        checkSendRecv(trace, sink);
                    }));
        std::printf("findings  %ld\n", sink.findings);
        std::printf("timing    %.3f\n", timed([&] { timingTable(trace); }));
        std::printf("matrix    %.3f\n", timed([&] { messageCountMatrix(trace, section); }));
        std::printf("functions %.3f\n", timed([&] { functionStatistics(trace, section); }));
        std::printf("sections  %.3f\n", timed([&] { trace.sectionsUsed(); }));
        TPassRequest all;
        all.times = all.counts = all.functions = all.sections = true;
        std::printf("one pass  %.3f\n", timed([&] { wholeTracePass(trace, all); }));
        std::printf("free      %.3f\n", timed([&] { owned.reset(); }));
    }
    std::FILE* devnull = std::fopen("/dev/null", "w");
    std::vector<std::string> args{"trace-report", "-t", "-s", "-p", "-c", "-b", "-f", file};
    std::vector<char*> av;
    for (std::string& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    int status = 0;
    std::printf("driver    %.3f\n", timed([&] { status = runReport(static_cast<int>(args.size()), av.data(), devnull, devnull); }));
    std::printf("status    %d\n", status);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak_rss  %ld\n", static_cast<long>(ru.ru_maxrss) * 1024);
    return 0;
}
