// The wait-state overlay of the event diagram: off at first start, the waiting part of a late
// sender's receive drawn over its bar (and nothing else changed), at least a column wide when
// zoomed far out, gone again when turned off, and the toggle remembered between runs.
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <vector>

#include "EventExpl.h"
#include "LaneWalk.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeScale.h"
#include "TraceFormat.h"
#include "TraceWriter.h"
#include "VSKR_anView.h"
#include "WaitOverlay.h"

namespace {

// Rank 1 enters its receive at 200 and waits for rank 0's send, which starts at 1000; both on
// one node, after MPI_Init from 5 to 10.
TraceWriter lateSender() {
    const uint32_t node = TraceWriter::ipv4(10, 0, 0, 1);
    TraceWriter w;
    w.header(0, node).shortCall(vsk::K_INIT, 5, 10).call(vsk::K_SEND, 1000, 1100, 1, 5);
    w.header(1, node).shortCall(vsk::K_INIT, 5, 10).call(vsk::K_RECV, 200, 1200, 0, 5);
    return w;
}

EventExpl* diagramOf(VSKR_anView& w) { return w.findChild<EventExpl*>(QStringLiteral("eventview")); }

QImage drawn(EventExpl& ev) {
    QImage img(ev.size(), QImage::Format_RGB32);
    QPainter p(&img);
    ev.draw(p, ev.width(), ev.height());
    return img;
}

}  // namespace

class WaitsTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString path_;
    std::unique_ptr<VSKR_anView> win_;

    VSKR_anView& open() {
        win_ = std::make_unique<VSKR_anView>();
        VSKR_anView& w = *win_;
        w.show();
        if (!QTest::qWaitForWindowExposed(&w)) qFatal("window not exposed");
        w.openPath(path_);
        EventExpl* ev = diagramOf(w);
        for (int k = 0; k < 10 && ev->size() != QSize(800, 300); ++k) {
            w.resize(w.size() + QSize(800, 300) - ev->size());
            QApplication::processEvents();
        }
        if (ev->size() != QSize(800, 300)) qFatal("diagram not 800 x 300");
        w.slotvZoomAll();
        return w;
    }

    // The overlay has arrived in the diagram.
    static bool ready(VSKR_anView& w) {
        return QTest::qWaitFor([&] { return diagramOf(w)->waitOverlay() != nullptr; }, 5000);
    }

    // Bottom of the lane of the process with this rank.
    static int bottomOf(VSKR_anView& w, uint32_t rank) {
        EventExpl* ev = diagramOf(w);
        const LaneLayout lay = walkLanes(*w.openTrace(), *w.viewFilter(), ev->position(), ev->height(), false,
                                         ev->laneHeight());
        for (const Lane& l : lay.lanes)
            if (w.openTrace()->processes[l.process]->rank == rank) return l.bottom;
        return -1;
    }
    // Column of a local time of rank 1's node.
    static int columnOf(VSKR_anView& w, int64_t local) {
        EventExpl* ev = diagramOf(w);
        const TTrace& t = *w.openTrace();
        return TimeScale(ev->zoomValue()).xOf(local + t.nodeShift(t.processes[0]->nodeIndex), ev->leftEdge());
    }

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName(QStringLiteral("VESKOR"));
        // A settings file of its own, so that the other viewer tests running at the same time keep theirs.
        QCoreApplication::setApplicationName(QStringLiteral("trace-viewer-waits-tests"));
        QSettings().clear();
        QVERIFY(dir_.isValid());
        path_ = dir_.filePath(QStringLiteral("late.vsk"));
        QVERIFY(lateSender().save(path_.toStdString()));
    }
    void cleanup() {
        win_.reset();
        QSettings().clear();
    }

    // The waiting part of the receive, from its start to the send's start, in the late sender's
    // colour over the bar's rows and one more above and below; the rest of the receive, the
    // send's lane and everything outside the band and the legend as without the overlay; turned
    // off, the diagram is again as it was.
    void overlayOverTheBar() {
        VSKR_anView& w = open();
        EventExpl* ev = diagramOf(w);
        QVERIFY(!w.waitStatesShown());
        QVERIFY(!w.waitStatesItem()->isChecked());
        const QImage plain = drawn(*ev);
        QTest::qWait(50);
        QVERIFY(!ev->waitOverlay());  // no analysis while the overlay is off

        w.waitStatesItem()->trigger();
        QVERIFY(ready(w));
        QCOMPARE(ev->waitOverlay()->spanCount(), size_t(1));
        const QImage over = drawn(*ev);

        const int recvMid = bottomOf(w, 1) - 10, sendMid = bottomOf(w, 0) - 10;
        const int waitL = columnOf(w, 200), waitR = columnOf(w, 1000), recvR = columnOf(w, 1200);
        QVERIFY(waitR - waitL > 100);
        const QRgb late = WaitOverlay::colour(WAIT_LATE_SENDER);
        for (int x : {waitL, (waitL + waitR) / 2, waitR})
            for (int y = recvMid - 2; y <= recvMid + 2; ++y) QCOMPARE(over.pixel(x, y), late);
        const int lastR = std::min(recvR, ev->width() - 11);  // the receive may run past the window
        for (int x : {waitR + 1, (waitR + lastR) / 2, lastR}) QCOMPARE(over.pixel(x, recvMid), qRgb(255, 0, 0));

        const QRect legend = WaitOverlay::legendRect(ev->width());
        int changed = 0;
        for (int y = 0; y < over.height(); ++y)
            for (int x = 0; x < over.width(); ++x) {
                if (over.pixel(x, y) == plain.pixel(x, y)) continue;
                ++changed;
                const bool inBand = y >= recvMid - 2 && y <= recvMid + 2 && x >= waitL && x <= waitR;
                if (!inBand && !legend.contains(x, y)) QFAIL(qPrintable(QStringLiteral("pixel %1,%2").arg(x).arg(y)));
            }
        QVERIFY(changed > 0);
        QVERIFY(over.pixel(waitL + 5, sendMid) == plain.pixel(waitL + 5, sendMid));

        // A receive that the events filter hides shows no wait either.
        {
            TViewFilter& fl = *w.viewFilter();
            std::vector<int> flags(TViewFilter::eventCount(), 1);
            flags[TViewFilter::eventIndex(vsk::K_RECV)] = 0;
            fl.setEventFlags(static_cast<uint32_t>(flags.size()), flags.data());
            const QImage hidden = drawn(*ev);
            QCOMPARE(hidden.pixel((waitL + waitR) / 2, recvMid), qRgb(0, 0, 0));
            flags.assign(flags.size(), 1);
            fl.setEventFlags(static_cast<uint32_t>(flags.size()), flags.data());
        }

        // Zoomed far out the wait still takes a column.
        for (int k = 0; k < 12; ++k) w.slotvZoomOut();
        const QImage far = drawn(*ev);
        QCOMPARE(far.pixel(columnOf(w, 200), bottomOf(w, 1) - 10), late);

        w.slotvZoomAll();
        w.setWaitStatesShown(false);
        QVERIFY(!ev->waitOverlay());
        QCOMPARE(drawn(*ev), plain);
    }

    // The toggle is kept in the settings; the next window starts with it and shows the overlay
    // of the trace it opens without being asked again. A sort while the analysis runs waits for
    // it, so the overlay is there at once.
    void toggleRemembered() {
        {
            VSKR_anView& w = open();
            QVERIFY(!QSettings().value(QStringLiteral("view/waitStates"), false).toBool());
            w.waitStatesItem()->trigger();
            QVERIFY(QSettings().value(QStringLiteral("view/waitStates")).toBool());
            w.slotSortByRank();
            QVERIFY(diagramOf(w)->waitOverlay());
            QVERIFY(!w.waitStatesPending());
            win_.reset();
        }
        VSKR_anView& again = open();
        QVERIFY(again.waitStatesItem()->isChecked());
        QVERIFY(ready(again));
        // Closing drops the overlay with the trace; turned off, the setting follows.
        again.slotfClose();
        QVERIFY(!diagramOf(again)->waitOverlay());
        again.waitStatesItem()->trigger();
        QVERIFY(!QSettings().value(QStringLiteral("view/waitStates")).toBool());
    }
};

QTEST_MAIN(WaitsTest)
#include "WaitsTest.moc"
