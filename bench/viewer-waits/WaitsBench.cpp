// The wait-state overlay on a large trace: bench-viewer-waits TRACE.vsk (made with
// gen-trace -n 1024 -m 32 -r 20000000). Prints the analysis time (once per trace, on the worker
// thread) and, for a 1302 x 920 diagram at fit zoom and zoomed in, with lanes 20 and 1 pixel
// high, the redraw with the overlay against the redraw without it (best and median of several
// runs, measured in this run), against the ratio of 2 it may take.
// Run with QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "BenchTiming.h"
#include "EventExpl.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeScale.h"
#include "WaitOverlay.h"

namespace {

using bench::Figures;
using bench::measure;

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-viewer-waits TRACE.vsk\n");
        return 2;
    }
    TTrace trace;
    if (trace.readTrace(argv[1], true) != 1 || trace.processCount() == 0) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    TViewFilter filter(trace.nodeCount(), trace.processCount());

    std::shared_ptr<const WaitOverlay> waits;
    const Figures analysis = measure(1, [&] { waits = WaitOverlay::build(trace); });
    if (!waits) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
    }
    std::printf("analysis: %zu waiting calls in %.0f ms (worker thread, once per trace)\n", waits->spanCount(),
                analysis.best);

    constexpr int W = 1302, H = 920;
    EventExpl ev;
    ev.resize(W, H);
    ev.setUpdatesEnabled(false);
    ev.setTrace(&trace, &filter);
    ev.setPos(static_cast<int>(trace.processCount()));
    ev.setOpen(true);
    QImage img(W, H, QImage::Format_RGB32);
    auto redraw = [&] {
        QPainter p(&img);
        ev.draw(p, W, H);
    };

    const int64_t start = trace.startTime(), end = trace.endTime();
    const double fit = TimeScale::fitZoom(W, start, end);
    struct View {
        const char* name;
        double zoom;
        int64_t left;
    };
    const View views[] = {
        {"fit", fit, start},
        {"zoomed in x 1000, middle", fit * 1000, start + (end - start) / 2},
    };
    bool within = true;
    for (int lane : {20, 1})
        for (const View& v : views) {
            ev.setLaneHeight(lane);
            ev.setZoom(v.zoom);
            const double step = TimeScale(v.zoom).tickStep();
            ev.setOffset(step > 0 ? static_cast<int>(static_cast<double>(v.left) / step) : 0);
            ev.setWaitOverlay(nullptr);
            redraw();
            const Figures off = measure(7, redraw);
            ev.setWaitOverlay(waits);
            redraw();
            const Figures on = measure(7, redraw);
            const double ratio = on.median / std::max(off.median, 1e-3);
            within = within && ratio <= 2.0;
            std::printf("lanes %2d px, %-26s without %7.2f ms (median %7.2f), with %7.2f ms (median %7.2f): "
                        "ratio %.2f (limit 2)\n",
                        lane, v.name, off.best, off.median, on.best, on.median, ratio);
        }
    std::printf("%s\n", within ? "all within the limit" : "SOME ABOVE THE LIMIT");
    return 0;
}
