// bench-report FILE: where trace-report's time goes on one trace, in one run: the streaming pass
// on all cores and on one, the way it went (ranges, fall-backs), and the whole driver with its
// output thrown away. Prints "step seconds" lines.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Report.h"
#include "TraceSummary.h"

namespace {

template <typename F>
double timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-report FILE\n");
        return 1;
    }
    const std::string file = argv[1];
    vsk::SummaryRequest request;
    request.figures.times = request.figures.counts = request.figures.functions = true;
    request.sections = true;
    for (unsigned threads : {0u, 1u}) {
        request.threads = threads;
        vsk::TraceSummary summary;
        const double t = timed([&] { summary.read(file, request); });
        const auto& route = summary.route();
        std::printf("summary_%s %.3f  (processes %u, ranges %u, split_failed %d, record_store %d)\n",
                    threads ? "1core" : "all", t, summary.processCount(), route.ranges, route.splitFailed ? 1 : 0,
                    route.recordStore ? 1 : 0);
    }
    std::FILE* devnull = std::fopen("/dev/null", "w");
    std::vector<std::string> args{"trace-report", "-t", "-s", "-p", "-c", "-b", "-f", file};
    std::vector<char*> av;
    for (std::string& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    int status = 0;
    std::printf("driver %.3f  (status %d)\n",
                timed([&] { status = runReport(static_cast<int>(args.size()), av.data(), devnull, devnull); }), status);
    return 0;
}
