// bench-analysis: trace-report -w -l against loading the same trace with links and clock
// alignment (TTrace::readTrace) and releasing it again, as any program that loads a trace does
// before it ends, in one process, the two alternating RUNS times. Prints the best and the median of
// each, their ratios (also against the load without the release), and the analyses alone on a
// loaded trace (where the time of -w -l goes beyond the load).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Imbalance.h"
#include "Report.h"
#include "TTrace.h"
#include "WaitStates.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")) {
        std::fprintf(stderr, "usage: bench-analysis TRACE.vsk [RUNS]\n");
        return 2;
    }
    const std::string trace = argv[1];
    const int runs = argc == 3 ? std::max(1, std::atoi(argv[2])) : 5;
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (!sink) return 1;
    std::vector<double> load, loadFree, report, waits, imbalance;
    for (int i = 0; i < runs; ++i) {
        {
            const auto t0 = Clock::now();
            auto owned = std::make_unique<TTrace>();
            TTrace& t = *owned;
            if (t.readTrace(trace, true) != 1) {
                std::fprintf(stderr, "cannot load %s\n", trace.c_str());
                return 1;
            }
            const auto t1 = Clock::now();
            const TWaitStates w = computeWaitStates(t, TWaitRequest{});
            const auto t2 = Clock::now();
            const TImbalance l = computeImbalance(t, TImbalanceRequest{});
            const auto t3 = Clock::now();
            if (!w.complete || !l.complete) return 1;
            owned.reset();
            const auto t4 = Clock::now();
            load.push_back(seconds(t0, t1));
            loadFree.push_back(seconds(t0, t1) + seconds(t3, t4));
            waits.push_back(seconds(t1, t2));
            imbalance.push_back(seconds(t2, t3));
        }
        std::string name = "trace-report", w = "-w", l = "-l", file = trace;
        char* args[] = {name.data(), w.data(), l.data(), file.data(), nullptr};
        const auto t0 = Clock::now();
        const int status = runReport(4, args, sink, sink);
        const auto t1 = Clock::now();
        if (status != 0) {
            std::fprintf(stderr, "trace-report -w -l ended with %d\n", status);
            return 1;
        }
        report.push_back(seconds(t0, t1));
    }
    std::fclose(sink);
    std::printf("runs:                          %d\n", runs);
    std::printf("load with links and alignment: best %.3f s, median %.3f s\n", best(load), median(load));
    std::printf("  the same and its release:    best %.3f s, median %.3f s\n", best(loadFree), median(loadFree));
    std::printf("trace-report -w -l:            best %.3f s, median %.3f s\n", best(report), median(report));
    std::printf("  wait states alone:           best %.3f s, median %.3f s\n", best(waits), median(waits));
    std::printf("  load imbalance alone:        best %.3f s, median %.3f s\n", best(imbalance), median(imbalance));
    const double ratioBest = best(report) / best(loadFree), ratioMedian = median(report) / median(loadFree);
    std::printf("-w -l / (load and release):    best %.2f, median %.2f (target <= 1.3: %s)\n", ratioBest, ratioMedian,
                ratioBest <= 1.3 ? "met" : "MISSED");
    std::printf("-w -l / load alone:            best %.2f, median %.2f\n", best(report) / best(load),
                median(report) / median(load));
    return 0;
}
