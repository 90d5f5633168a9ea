// Time to build each statistics table over a time range of 10 % of the run, against the same table
// over the whole run, both measured in this one run (best and median of several runs each). What is
// timed: the dialog's construction, which computes and fills its table (for the matrices the
// table's model; their cells are formatted when shown). Target per table:
// range <= 1.5 x whole / 10 + 50 ms.
//   bench-viewer-range TRACE.vsk [RUNS]
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "BenchTiming.h"
#include "RangeStats.h"
#include "Stat_Dlg.h"
#include "Statistics.h"
#include "TTrace.h"
#include "TimeWindow.h"
#include "WaitIndex.h"
#include "WaitStates.h"

namespace {

using bench::Figures;

// Seconds.
template <class Fn>
Figures timeRuns(int runs, Fn fn) {
    return bench::measure<std::ratio<1>>(runs, fn);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-viewer-range TRACE.vsk [RUNS]\n");
        return 1;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const auto l0 = std::chrono::steady_clock::now();
    TTrace trace(argv[1]);
    if (trace.processCount() == 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::printf("loaded %u processes in %.2f s\n", trace.processCount(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - l0).count());
    // The middle tenth of the run.
    const int64_t start = trace.startTime(), end = trace.endTime();
    const int64_t length = (end - start) / 10;
    const TTimeWindow range{start + 45 * length / 10, start + 55 * length / 10};
    std::printf("range %lld .. %lld us of %lld .. %lld us\n", static_cast<long long>(range.from),
                static_cast<long long>(range.to), static_cast<long long>(start), static_cast<long long>(end));

    const struct {
        int kind;
        const char* name;
    } tables[] = {{2, "timing"},
                  {3, "send/recv"},
                  {5, "data size"},
                  {Stat_Dlg::FUNCTIONS, "functions"},
                  {Stat_Dlg::WAITS, "wait states"}};
    // The viewer's wait analysis, made once per trace on a worker thread; the wait-state dialogs
    // read their tables from it.
    std::shared_ptr<const TWaitIndex> index;
    const Figures indexBuild = timeRuns(1, [&] { index = TWaitIndex::build(trace); });
    std::printf("wait index: %zu waits, built in %.3f s (once per trace, off the GUI thread)\n",
                index ? index->size() : size_t{0}, indexBuild.best);
    bool allMet = true;
    for (const auto& t : tables) {
        const auto waits = t.kind == Stat_Dlg::WAITS ? index : nullptr;
        const Figures whole = timeRuns(runs, [&] { Stat_Dlg d(nullptr, t.kind, &trace, TTimeWindow(), waits); });
        const Figures part = timeRuns(runs, [&] { Stat_Dlg d(nullptr, t.kind, &trace, range, waits); });
        const double limit = 1.5 * whole.best / 10 + 0.050;
        const bool met = part.best <= limit;
        allMet = allMet && met;
        std::printf(
            "%-12s whole best %7.3f s median %7.3f s | range best %7.3f s median %7.3f s | limit %7.3f s"
            " | range/limit %.2f %s\n",
            t.name, whole.best, whole.median, part.best, part.median, limit, part.best / limit, met ? "met" : "MISSED");
    }
    std::printf("%s\n", allMet ? "all targets met" : "some targets missed");

    // The computations alone, without the dialog (its section list and table cells).
    const Figures sections = timeRuns(runs, [&] { (void)trace.sectionsUsed(); });
    std::printf("sectionsUsed (both dialogs of kinds 3, 5, functions) best %.3f s median %.3f s\n", sections.best,
                sections.median);
    const auto compare = [&](const char* name, auto whole, auto part) {
        const Figures w = timeRuns(runs, whole), r = timeRuns(runs, part);
        std::printf(
            "%-26s whole best %7.3f s | range best %7.3f s median %7.3f s | range/(1.5 whole/10 + 50 ms) %.2f\n", name,
            w.best, r.best, r.median, r.best / (1.5 * w.best / 10 + 0.050));
    };
    compare(
        "timingTable", [&] { (void)timingTable(trace); }, [&] { (void)windowTimingRows(trace, range); });
    compare(
        "messageCountRows", [&] { (void)messageCountRows(trace, 0); }, [&] { (void)windowCountRows(trace, 0, range); });
    compare(
        "messageSizeRows", [&] { (void)messageSizeRows(trace, 0); }, [&] { (void)windowSizeRows(trace, 0, range); });
    compare(
        "kindTimes", [&] { (void)kindTimes(trace, 0, TTimeWindow()); }, [&] { (void)kindTimes(trace, 0, range); });
    TWaitRequest all, part;
    part.window = range;
    compare(
        "computeWaitStates", [&] { (void)computeWaitStates(trace, all); },
        [&] { (void)computeWaitStates(trace, part); });
    if (index) {
        compare(
            "TWaitIndex::states", [&] { (void)index->states(trace, all); }, [&] { (void)index->states(trace, part); });
        // The range from the index against the whole run without it (the dialog without an index).
        const Figures w = timeRuns(runs, [&] { (void)computeWaitStates(trace, all); });
        const Figures r = timeRuns(runs, [&] { (void)index->states(trace, part); });
        std::printf("%-26s range from the index / (1.5 computeWaitStates whole/10 + 50 ms) %.2f\n", "",
                    r.best / (1.5 * w.best / 10 + 0.050));
    }
    return 0;
}
