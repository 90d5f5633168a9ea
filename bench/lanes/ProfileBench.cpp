// Cost of the overview strip's activity profile over the whole run of a trace, against the
// machine's floor for the same work: one pass that reads every record's times and adds up its
// duration (what any profile must at least do).
// bench-lanes TRACE.vsk [COLUMNS]   (for example gen-trace -n 1024 -m 32 -r 20000000)
// Prints the records, the best and the median of seven runs of each, and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ActivityProfile.h"
#include "BenchTiming.h"
#include "TFunc.h"
#include "TTrace.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-lanes TRACE.vsk [COLUMNS]\n");
        return 2;
    }
    const uint32_t columns = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1300;
    TTrace trace;
    if (trace.readTrace(argv[1]) != 1 || trace.isEmpty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    size_t records = 0;
    for (const auto& p : trace.processes) records += p->calls.size();

    ActivityProfile prof;
    const auto [best, median] = bench::measure(7, [&] { prof = activityProfile(trace, columns); });
    volatile int64_t sink = 0;
    const auto [floorBest, floorMedian] = bench::measure(7, [&] {
        int64_t sum = 0;
        for (const auto& p : trace.processes)
            for (const TFunc& c : p->calls) sum += c.end - c.start;
        sink = sum;
    });
    double mean = 0, top = 0;
    for (float s : prof.share) {
        mean += s;
        top = std::max<double>(top, s);
    }
    mean /= std::max<size_t>(prof.share.size(), 1);
    std::printf("records %zu, processes %u, columns %u\n", records, trace.processCount(), columns);
    std::printf("profile        best %8.1f ms  median %8.1f ms  (%.2f ns per record)\n", best, median,
                best * 1e6 / static_cast<double>(std::max<size_t>(records, 1)));
    std::printf("one-pass floor best %8.1f ms  median %8.1f ms\n", floorBest, floorMedian);
    std::printf("ratio profile / floor: best %.2f  median %.2f\n", best / floorBest, median / floorMedian);
    std::printf("share of processes in calls: mean %.3f, highest column %.3f\n", mean, top);
    return 0;
}
