// Find on a large trace: bench-viewer-find TRACE.vsk (made with gen-trace -n 1024 -m 32 -r 20000000).
// Prints, for several criteria, the time of the whole search (findCalls) and of F3 in the main
// window (1302 x 920 diagram): the first one after a change of the criteria (a search outwards
// from the selection, scroll into view, select, redraw), then the following ones over the
// matches found, each the best and the median of several runs, against the 50 ms a step may
// take; and the first F3 until the full search has numbered the match.
// Run with QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "CallSearch.h"
#include "EventExpl.h"
#include "FindBar.h"
#include "DetailsPanel.h"
#include <QCheckBox>
#include "TTrace.h"
#include "WaitIndex.h"
#include "VSKR_anView.h"

namespace {

using bench::Figures;
using bench::measure;
using bench::ms;

struct Case {
    const char* name;
    const char* kind;  // as the bar lists it; empty: any
    const char* ranks;
    const char* location;
    const char* duration;
    const char* peer;
    const char* tag;
};

const Case CASES[] = {
    {"kind MPI_Send", "MPI_Send", "", "", "", "", ""},
    {"kind MPI_Bcast, ranks 100-199", "MPI_Bcast", "100-199", "", "", "", ""},
    {"file:line text \"halo\"", "", "", "halo", "", "", ""},
    {"duration >= 5000", "", "", "", "5000", "", ""},
    {"peer 5, tag 1", "", "", "", "", "5", "1"},
    {"rank 1023, any kind", "", "1023", "", "", "", ""},
};

void fill(FindBar& bar, const Case& c) {
    bar.kindBox()->setCurrentIndex(0);
    if (*c.kind) bar.kindBox()->setCurrentText(QString::fromLatin1(c.kind));
    bar.rankEdit()->setText(QString::fromLatin1(c.ranks));
    bar.locationEdit()->setText(QString::fromLatin1(c.location));
    bar.durationEdit()->setText(QString::fromLatin1(c.duration));
    bar.peerEdit()->setText(QString::fromLatin1(c.peer));
    bar.tagEdit()->setText(QString::fromLatin1(c.tag));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-viewer-find TRACE.vsk\n");
        return 2;
    }
    VSKR_anView w;
    w.resize(1400, 1000);
    w.show();
    QApplication::processEvents();
    const auto loadStart = std::chrono::steady_clock::now();
    w.openPath(QString::fromLocal8Bit(argv[1]));
    if (!w.isOpened()) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    const TTrace& trace = *w.openTrace();
    size_t records = 0;
    for (const auto& p : trace.processes) records += p->calls.size();
    auto* ev = w.findChild<EventExpl*>(QStringLiteral("eventview"));
    std::printf("trace: %u processes, %zu records, opened in %.0f ms; diagram %d x %d\n", trace.processCount(),
                records, ms(std::chrono::steady_clock::now() - loadStart), ev->width(), ev->height());
    {
        // What the details panel's wait fields cost once per trace: the wait index (made on the
        // main window's worker thread when the overlay or the panel first needs it).
        size_t waits = 0;
        const Figures f = measure(3, [&] {
            const auto index = TWaitIndex::build(trace);
            waits = index ? index->size() : 0;
        });
        std::printf("wait index of the whole run (the details' wait fields, once per trace): %zu waits in %.0f ms (best %.0f)\n",
                    waits, f.median, f.best);
    }
    w.zoomAround(200.0, ev->width() / 2);
    w.openFindBar();
    FindBar& bar = *w.findBar();
    std::printf("%-32s %10s %14s %14s %16s\n", "criteria", "matches", "search ms", "first F3 ms", "next F3 ms");
    std::printf("%-32s %10s %14s %14s %16s\n", "", "", "best/median", "best/median", "best/median");
    double worstNext = 0, worstFirst = 0, worstCounted = 0;
    for (const Case& c : CASES) {
        fill(bar, c);
        const TCallCriteria criteria = *bar.criteria();
        size_t count = 0;
        const Figures search = measure(5, [&] { count = findCalls(trace, criteria).count; });
        // The first F3 after a change of the criteria goes to the match by a search outwards; the
        // full search (the match's number and the count) runs when the event loop comes back.
        const Figures first = measure(5, [&] {
            bar.peerEdit()->setText(bar.peerEdit()->text() + QLatin1Char(' '));  // the criteria changed
            w.findNext(true);
        });
        const Figures counted = measure(5, [&] {
            bar.peerEdit()->setText(bar.peerEdit()->text() + QLatin1Char(' '));
            w.findNext(true);
            QApplication::processEvents();
        });
        worstCounted = std::max(worstCounted, counted.median);
        const Figures next = measure(20, [&] { w.findNext(true); });
        std::printf("%-32s %10zu %6.1f/%6.1f %6.1f/%6.1f %7.2f/%7.2f\n", c.name, count, search.best, search.median,
                    first.best, first.median, next.best, next.median);
        worstNext = std::max(worstNext, next.median);
        worstFirst = std::max(worstFirst, first.median);
    }
    std::printf("next F3: worst median %.2f ms = %.2f x the 50 ms allowed\n", worstNext, worstNext / 50.0);
    std::printf("first F3 after a change of the criteria: worst median %.1f ms = %.2f x the 50 ms allowed\n",
                worstFirst, worstFirst / 50.0);
    std::printf("  and until the bar shows the match's number (the full search): worst median %.1f ms\n",
                worstCounted);
    {
        // The details panel for a found call: its fields, partners and waits.
        DetailsPanel panel;
        const Figures f = measure(5, [&] {
            w.findNext(true);
            const TProcess* p = w.selectedProcess();
            for (unsigned k = 0; k < trace.processCount(); ++k)
                if (trace.processes[k].get() == p) panel.showCall(trace, k, w.selectedPosition(), w.zoomValue());
        });
        std::printf("F3 with the details panel filled: %.1f ms (best %.1f)\n", f.median, f.best);
    }
    // The redraw of the diagram with every match of the largest set outlined, against without.
    fill(bar, CASES[2]);
    for (const bool fit : {false, true}) {
        if (fit) w.slotvZoomAll();
        bar.setHighlightAll(false);
        const Figures plain = measure(7, [&] { ev->Update(); });
        bar.setHighlightAll(true);
        const Figures marked = measure(7, [&] { ev->Update(); });
        std::printf("redraw at %s zoom, %zu matches outlined: %.1f ms (best %.1f), without %.1f ms (best %.1f): %.2f x\n",
                    fit ? "the fitting" : "200 x the fitting", ev->markCount(), marked.median, marked.best,
                    plain.median, plain.best, marked.median / plain.median);
    }
    return 0;
}
