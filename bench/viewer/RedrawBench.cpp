// Redraw cost of the event diagram on a large trace, rendered offscreen into an image:
// 16 processes x 1 M records, ring sends linked to their receives.
// Prints times of one redraw (median of several) and the ratios the diagram is held to.
// Run with QT_QPA_PLATFORM=offscreen; an optional argument sets the records per process.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "EventExpl.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeScale.h"

namespace {

constexpr int PROCS = 16;

// Every fourth record sends to the next rank and the one after it receives from the previous
// rank; the others are non-blocking calls, waits and a reduction now and then.
void buildTrace(TTrace& tr, int records) {
    tr.nodes.resize(PROCS / 4);
    for (int n = 0; n < PROCS / 4; ++n) tr.nodes[n] = TNode{1000 + 3 * n, 1000};
    for (int r = 0; r < PROCS; ++r) {
        auto p = std::make_unique<TProcess>(0x0100000au + (r / 4 << 24), r / 4, r);
        p->calls.reserve(records);
        uint32_t seed = 12345u + r;
        auto rnd = [&](uint32_t m) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % m;
        };
        for (int k = 0; k < records; ++k) {
            TCall f;
            const int64_t t = int64_t(k) * 10 + rnd(3);
            f.start = t;
            f.end = t + 1 + rnd(6);
            static const uint32_t cycle[] = {3, 4, 8, 24};
            f.kind = k == 0 ? 1 : k == records - 1 ? 2 : (k % 64 == 63 ? 6 : cycle[k % 4]);
            f.location = (1u << 16) | (100 + k % 4);
            p->addCall(f);
        }
        tr.processes.push_back(std::move(p));
    }
    for (int r = 0; r < PROCS; ++r) {
        TProcess& from = *tr.processes[r];
        TProcess& to = *tr.processes[(r + 1) % PROCS];
        for (int k = 0; k + 1 < records; ++k)
            if (from.calls[k].kind == 3 && to.calls[k + 1].kind == 4)
                from.addLink(from.calls[k], to.rank, &to.calls[k + 1]);
    }
    tr.reindex();
}

double fastest = 1e300;

double msOf(EventExpl& ex, QImage& img, int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        QPainter p(&img);
        const auto a = std::chrono::steady_clock::now();
        ex.draw(p, img.width(), img.height());
        const auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    // Median; the fastest run is what a quiet machine gives and is printed at the end as well.
    fastest = std::min(fastest, t.front());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int records = argc > 1 ? std::max(16, std::atoi(argv[1])) : 1000000;
    TTrace tr;
    auto a = std::chrono::steady_clock::now();
    buildTrace(tr, records);
    auto b = std::chrono::steady_clock::now();
    std::printf("trace: %d processes x %d records, built in %.0f ms\n", PROCS, records,
                std::chrono::duration<double, std::milli>(b - a).count());

    // The main window's diagram at its initial size.
    const int W = 480, H = 371;
    TViewFilter filter(tr.nodeCount(), tr.processCount());
    EventExpl ex;
    ex.resize(W, H);
    ex.setTrace(&tr, &filter);
    ex.setPos(PROCS);
    ex.setOpen(true);
    QImage img(W, H, QImage::Format_RGB32);

    const int64_t start = tr.startTime(), end = tr.endTime();
    const double fit = TimeScale::fitZoom(W, start, end);
    const double fitStep = TimeScale::tickStepOf(fit);
    const double oneStep = TimeScale::tickStepOf(1.0);
    struct View {
        const char* name;
        double zoom;
        int offset;
    };
    const View fitView{"fit zoom", fit, static_cast<int>(start / fitStep)};
    const View startView{"zoom 1.0 at the start", 1.0, static_cast<int>(start / oneStep)};
    const View endView{"zoom 1.0 at the end", 1.0, static_cast<int>((end - (W - 10)) / oneStep)};

    std::vector<std::pair<std::string, double>> fastestOf;
    auto run = [&](const View& v, bool links, int runs) {
        filter.showLinks = links;
        ex.setZoom(v.zoom);
        ex.setOffset(v.offset);
        fastest = 1e300;
        const double m = msOf(ex, img, runs);
        fastestOf.emplace_back(std::string(v.name) + (links ? ", links on" : ", links off"), fastest);
        return m;
    };

    a = std::chrono::steady_clock::now();
    run(fitView, true, 1);
    b = std::chrono::steady_clock::now();
    std::printf("first redraw (builds the search structures): %.1f ms\n",
                std::chrono::duration<double, std::milli>(b - a).count());

    const int runs = 25;
    const double fitOff = run(fitView, false, runs), fitOn = run(fitView, true, runs);
    const double startOff = run(startView, false, runs), startOn = run(startView, true, runs);
    const double endOff = run(endView, false, runs), endOn = run(endView, true, runs);
    std::printf("%-24s links off %8.3f ms   links on %8.3f ms   on/off %.2f\n", fitView.name, fitOff, fitOn,
                fitOn / fitOff);
    std::printf("%-24s links off %8.3f ms   links on %8.3f ms   on/off %.2f\n", startView.name, startOff, startOn,
                startOn / startOff);
    std::printf("%-24s links off %8.3f ms   links on %8.3f ms   on/off %.2f\n", endView.name, endOff, endOn,
                endOn / endOff);
    std::printf("redraw at fit zoom: %.3f ms (target <= 50)\n", fitOff);
    std::printf("zoom 1.0 end / start: %.2f (target <= 2)\n", endOff / startOff);
    std::printf("links on / off: fit %.2f, zoom 1.0 start %.2f, end %.2f (target <= 2)\n", fitOn / fitOff,
                startOn / startOff, endOn / endOff);
    std::printf("fastest runs:");
    for (const auto& [name, ms] : fastestOf) std::printf(" [%s] %.3f", name.c_str(), ms);
    std::printf(" ms\n");
    return 0;
}
