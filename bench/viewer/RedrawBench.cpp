// Redraw cost of the event diagram on a large trace, rendered offscreen into an image:
// 16 processes x 1 M records, ring sends linked to their receives.
// Prints times of one redraw (median of several) and the ratios the diagram is held to.
// Run with QT_QPA_PLATFORM=offscreen; an optional argument sets the records per process.
//
// Given a trace file instead (bench-viewer TRACE.vsk, made with gen-trace -n 1024 -m 32 -r 20000000),
// it opens it in the main window with a 1302 x 920 diagram and times every Ctrl+wheel zoom step,
// the whole event with the redraw of the diagram and the ruler, from the fitting zoom to one pixel
// per microsecond and back, at several cursor columns and lane positions, links off and on.
// VSK_BENCH_PNG=DIR also saves the diagram with links, fitted and 4, 8, ... 20 notches in, as
// DIR/links-0.png, links-4.png, ... links-20.png.
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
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
#include "TimeLine.h"
#include "TimeScale.h"
#include "VSKR_anView.h"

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

double msSince(std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

// One Ctrl+wheel notch at column x of the diagram, in or out.
void wheelStep(EventExpl* ev, int x, bool in) {
    const QPointF at(x, ev->height() / 2);
    QWheelEvent e(at, ev->mapToGlobal(at), QPoint(), QPoint(0, in ? 120 : -120), Qt::NoButton, Qt::ControlModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(ev, &e);
}

int wheelBench(const char* path) {
    VSKR_anView w;
    auto a = std::chrono::steady_clock::now();
    w.openFile(QByteArray(path));
    if (!w.isOpened()) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    std::printf("opened %s in %.0f ms: %u processes\n", path, msSince(a), w.openTrace()->processCount());
    auto* ev = w.findChild<EventExpl*>(QStringLiteral("eventview"));
    auto* vsb = w.findChild<QScrollBar*>(QStringLiteral("vsb"));
    w.show();
    const QSize want(1302, 920);
    for (int k = 0; k < 5 && ev->size() != want; ++k) {
        w.resize(w.size() + want - ev->size());
        QApplication::processEvents();
    }
    std::printf("diagram %d x %d\n", ev->width(), ev->height());

    const int columns[] = {5, 651, 1290};
    const int lanes = ev->height() / 20;
    const int positions[] = {vsb->maximum(), vsb->maximum() / 2, lanes};
    for (bool links : {false, true}) {
        if ((w.viewFilter()->showLinks != 0) != links) w.slotShowLinks();
        std::vector<double> times;
        double worst = 0, worstZoom = 0;
        int worstX = 0, worstPos = 0;
        for (int pos : positions) {
            for (int x : columns) {
                w.slotvZoomAll();
                vsb->setValue(pos);
                QApplication::processEvents();
                for (bool in : {true, false}) {
                    for (int k = 0; k < 64; ++k) {
                        const double before = w.zoomValue();
                        const auto t = std::chrono::steady_clock::now();
                        wheelStep(ev, x, in);
                        const double ms = msSince(t);
                        if (w.zoomValue() == before) break;  // at the end of the zoom range
                        times.push_back(ms);
                        if (ms > worst) {
                            worst = ms;
                            worstZoom = w.zoomValue();
                            worstX = x;
                            worstPos = pos;
                        }
                    }
                }
            }
        }
        std::sort(times.begin(), times.end());
        std::printf(
            "Ctrl+wheel zoom step, links %-3s: %zu steps, median %.1f ms, 90%% %.1f ms, max %.1f ms "
            "(zoom %.3g, x %d, position %d); target <= %d ms\n",
            links ? "on" : "off", times.size(), times[times.size() / 2], times[times.size() * 9 / 10], worst, worstZoom,
            worstX, worstPos, links ? 60 : 30);
    }
    if (const char* dir = std::getenv("VSK_BENCH_PNG")) {
        // The fitted diagram, then 4, 8, ... 20 notches in around its middle.
        w.slotvZoomAll();
        for (int notches = 0; notches <= 20; ++notches) {
            if (notches % 4 == 0) {
                QImage img(ev->size(), QImage::Format_RGB32);
                QPainter p(&img);
                ev->draw(p, img.width(), img.height());
                p.end();
                img.save(QString::fromLocal8Bit(dir) + QStringLiteral("/links-%1.png").arg(notches));
            }
            wheelStep(ev, ev->width() / 2, true);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc > 1 && QFile::exists(QString::fromLocal8Bit(argv[1]))) return wheelBench(argv[1]);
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
