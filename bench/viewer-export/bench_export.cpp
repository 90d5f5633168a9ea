// Heat map and image export of the viewer, timed in one run (best and median of several runs).
//   bench-viewer-export MAP-TRACE.vsk EXPORT-TRACE.vsk [RUNS]
//     the statistics dialog opened on its "Map" tab for the map trace (4096 ranks), drawn once;
//     the diagram with ruler and panel exported as a PNG 4096 pixels wide for the export trace.
//   bench-viewer-export --screenshot OUT.png TRACE.vsk [KIND [log]]
//     shows the heat map of TRACE on screen (run it under a virtual X display) and saves the window.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DiagramExport.h"
#include "RankHeatMap.h"
#include "Stat_Dlg.h"
#include "Statistics.h"
#include "TTrace.h"
#include "TViewFilter.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Figures {
    std::vector<double> runs;
    void print(const char* what) {
        std::sort(runs.begin(), runs.end());
        std::printf("%-58s best %7.3f s  median %7.3f s  (%zu runs)\n", what, runs.front(), runs[runs.size() / 2],
                    runs.size());
    }
};

// Opens the dialog on its map, lets it lay out and paints it once; the seconds that took.
double openMap(const TTrace& trace, int kind, double* mapPart) {
    const auto t0 = std::chrono::steady_clock::now();
    Stat_Dlg dlg(nullptr, kind, &trace);
    dlg.resize(900, 800);
    dlg.tabs()->setCurrentIndex(1);
    const auto t1 = std::chrono::steady_clock::now();
    dlg.show();
    QApplication::processEvents();
    const QImage shot = dlg.grab().toImage();
    const double all = seconds(t0);
    if (mapPart) *mapPart = seconds(t1);
    return shot.isNull() ? -1.0 : all;
}

int screenshot(const char* out, const char* traceName, int kind, bool log) {
    TTrace trace(traceName);
    if (trace.isEmpty()) return 1;
    Stat_Dlg dlg(nullptr, kind, &trace);
    dlg.resize(760, 640);
    dlg.tabs()->setCurrentIndex(1);
    dlg.heatMap()->scaleBox()->setCurrentIndex(log ? 1 : 0);
    dlg.show();
    if (!QTest::qWaitForWindowExposed(&dlg)) return 1;
    QTest::qWait(300);
    // The tool tip of the busiest cell, as a user hovering there sees it.
    HeatMapView* view = dlg.heatMap()->view();
    const HeatMapData* d = view->data();
    uint32_t bi = 0, bj = 0;
    for (uint32_t i = 0; i < d->cells; ++i)
        for (uint32_t j = 0; j < d->cells; ++j)
            if (d->sentAt(i, j) == d->maxCell) bi = i, bj = j;
    QTest::mouseMove(view, view->cellCentre(bi, bj));
    QTest::qWait(1500);
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
    const QRect frame = dlg.frameGeometry().adjusted(-2, -2, 2, 2).intersected(shot.rect());
    return shot.copy(frame).save(QString::fromLocal8Bit(out)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc >= 4 && std::strcmp(argv[1], "--screenshot") == 0)
        return screenshot(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 3,
                          argc > 5 && std::strcmp(argv[5], "log") == 0);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench-viewer-export MAP-TRACE.vsk EXPORT-TRACE.vsk [RUNS]\n");
        return 2;
    }
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

    {
        auto t = std::chrono::steady_clock::now();
        TTrace trace(argv[1]);
        if (trace.isEmpty()) return 1;
        std::printf("map trace: %u ranks, loaded in %.2f s\n", trace.processCount(), seconds(t));
        Figures rows, whole, map;
        for (int k = 0; k < runs; ++k) {
            t = std::chrono::steady_clock::now();
            const auto r = messageCountRows(trace, 0);
            rows.runs.push_back(seconds(t));
            double mapPart = 0;
            whole.runs.push_back(openMap(trace, 3, &mapPart));
            map.runs.push_back(mapPart);
        }
        rows.print("send/receive rows of the whole run (messageCountRows)");
        whole.print("dialog opened on the Map tab and drawn (target 0.5 s)");
        map.print("  of which: show, block sums, colours, first paint");
    }
    {
        auto t = std::chrono::steady_clock::now();
        TTrace trace(argv[2]);
        if (trace.isEmpty()) return 1;
        std::printf("export trace: %u ranks, loaded in %.2f s\n", trace.processCount(), seconds(t));
        TViewFilter filter(trace.nodeCount(), trace.processCount());
        const QString out = QDir::temp().filePath(QStringLiteral("bench-viewer-export.png"));
        const QString svg = QDir::temp().filePath(QStringLiteral("bench-viewer-export.svg"));
        struct Case {
            const char* what;
            int width, height;
            bool links;
            const QString* file;
        } cases[] = {
            {"PNG 4096 x 2160, whole run (target 1 s)", 4096, 2160, false, &out},
            {"PNG 4096 x 2160, whole run, links", 4096, 2160, true, &out},
            {"PNG 4096 x default height (all lanes, at most 16384)", 4096, 0, false, &out},
            {"SVG 4096 x 2160, whole run", 4096, 2160, false, &svg},
        };
        for (const Case& c : cases) {
            Figures f;
            DiagramExportOptions options;
            options.width = c.width;
            options.height = c.height;
            filter.showLinks = c.links ? 1 : 0;
            for (int k = 0; k < runs; ++k) {
                t = std::chrono::steady_clock::now();
                const DiagramExport e(trace, filter, options);
                if (!e.save(*c.file)) return 1;
                f.runs.push_back(seconds(t));
            }
            f.print(c.what);
        }
        QFile::remove(out);
        QFile::remove(svg);
    }
    return 0;
}
