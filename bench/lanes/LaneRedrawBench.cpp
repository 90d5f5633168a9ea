// Redraw of the event diagram with every rank in view: a 1302 x 1024 diagram at the fitting
// zoom, lane height 1 (all 1024 ranks of gen-trace -n 1024) against lane height 20 (the 51 lanes
// that fit), the diagram drawn offscreen into an image. Prints the best and the median of five
// redraws of each and their ratios, in all and per lane drawn.
// bench-lanes-redraw TRACE.vsk   (run with QT_QPA_PLATFORM=offscreen)
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "EventExpl.h"
#include "LaneWalk.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeScale.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-lanes-redraw TRACE.vsk\n");
        return 2;
    }
    TTrace trace;
    if (trace.readTrace(argv[1]) != 1 || trace.isEmpty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    trace.sortByRank();
    TViewFilter filter(trace.nodeCount(), trace.processCount());
    constexpr int W = 1302, H = 1024;
    EventExpl ex;
    ex.resize(W, H);
    ex.setTrace(&trace, &filter);
    ex.setZoom(TimeScale::fitZoom(W, trace.startTime(), trace.endTime()));
    ex.setPos(static_cast<int>(trace.processCount()));
    ex.setOpen(true);
    QImage img(W, H, QImage::Format_RGB32);
    auto run = [&](int h, double& best, double& median, size_t& lanes) {
        ex.setLaneHeight(h);
        lanes = walkLanes(trace, filter, ex.position(), H, false, h).lanes.size();
        std::vector<double> ms;
        for (int k = 0; k < 6; ++k) {
            const auto a = std::chrono::steady_clock::now();
            {
                QPainter p(&img);
                ex.draw(p, W, H);
            }
            const double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
            if (k > 0) ms.push_back(t);  // the first builds the search structures of new lanes
        }
        std::sort(ms.begin(), ms.end());
        best = ms.front();
        median = ms[ms.size() / 2];
    };
    double b20, m20, b1, m1;
    size_t l20, l1;
    run(20, b20, m20, l20);
    run(1, b1, m1, l1);
    std::printf("lane height 20: %4zu lanes, best %7.1f ms, median %7.1f ms\n", l20, b20, m20);
    std::printf("lane height  1: %4zu lanes, best %7.1f ms, median %7.1f ms\n", l1, b1, m1);
    std::printf("ratio 1 / 20: best %.2f, median %.2f; per lane drawn: best %.2f, median %.2f\n", b1 / b20, m1 / m20,
                (b1 / l1) / (b20 / l20), (m1 / l1) / (m20 / l20));
    return 0;
}
