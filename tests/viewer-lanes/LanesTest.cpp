// Many ranks at once: the lane height (menu, Ctrl + Shift + wheel) keeps the lane under the
// cursor and sets the rows the diagram draws, the panel labels every n-th lane of low lanes,
// the overview strip's profile, its frame following the view and its drag moving the view, and
// the remembered settings.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QWheelEvent>
#include <QtTest>
#include <cmath>
#include <memory>

#include "ActivityProfile.h"
#include "EventExpl.h"
#include "LaneWalk.h"
#include "NRView.h"
#include "OverviewStrip.h"
#include "TFunc.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeScale.h"
#include "VSKR_anView.h"

namespace {

constexpr int PROCS = 300;
constexpr int64_t SPAN = 1000000;

// PROCS processes on four nodes; process r has one call of kind 3 + r % 2 from 0 to SPAN / 2
// and one of kind 5 from SPAN / 2 + 10 r to SPAN.
std::unique_ptr<TTrace> makeTrace() {
    auto tr = std::make_unique<TTrace>();
    tr->nodes.resize(4);
    for (auto& n : tr->nodes) n = TNode{1000, 1000};
    for (int r = 0; r < PROCS; ++r) {
        auto p = std::make_unique<TProcess>(0x0100000au + (r % 4 << 24), r % 4, r);
        TCall a;
        a.start = 0;
        a.end = SPAN / 2;
        a.kind = 3 + r % 2;
        p->addCall(a);
        TCall b;
        b.start = SPAN / 2 + 10 * r;
        b.end = SPAN;
        b.kind = 5;
        p->addCall(b);
        tr->processes.push_back(std::move(p));
    }
    tr->reindex();
    return tr;
}

class FixtureWindow : public VSKR_anView {
protected:
    std::unique_ptr<TTrace> loadTrace(const std::string&) override { return makeTrace(); }
};

EventExpl* diagramOf(VSKR_anView& w) { return w.findChild<EventExpl*>(QStringLiteral("eventview")); }
NRView* panelOf(VSKR_anView& w) { return w.findChild<NRView*>(QStringLiteral("nrview")); }
QScrollBar* vsbOf(VSKR_anView& w) { return w.findChild<QScrollBar*>(QStringLiteral("vsb")); }

void wheel(QWidget* target, QPoint at, int delta, Qt::KeyboardModifiers mods) {
    QWheelEvent e(QPointF(at), QPointF(target->mapToGlobal(at)), QPoint(), QPoint(0, delta), Qt::NoButton, mods,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &e);
}

void mouse(QWidget* target, QEvent::Type type, Qt::MouseButtons held, QPoint at) {
    QMouseEvent e(type, QPointF(at), QPointF(target->mapToGlobal(at)),
                  type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(target, &e);
}

// Index of the process whose lane holds row y of the diagram, -1 for none.
int processAt(VSKR_anView& w, int y) {
    EventExpl* ev = diagramOf(w);
    const int h = ev->laneHeight();
    const LaneLayout lay = walkLanes(*w.openTrace(), *w.viewFilter(), ev->position(), ev->height(), false, h);
    for (const Lane& l : lay.lanes)
        if (y >= l.bottom - h && y < l.bottom) return static_cast<int>(l.process);
    return -1;
}

}  // namespace

class LanesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FixtureWindow> win_;

    // A window with the fixture open and an 800 x 400 diagram.
    FixtureWindow& open() {
        win_ = std::make_unique<FixtureWindow>();
        FixtureWindow& w = *win_;
        w.show();
        if (!QTest::qWaitForWindowExposed(&w)) qFatal("window not exposed");
        w.openPath(QStringLiteral("fixture.vsk"));
        EventExpl* ev = diagramOf(w);
        for (int k = 0; k < 10 && ev->size() != QSize(800, 400); ++k) {
            w.resize(w.size() + QSize(800, 400) - ev->size());
            QApplication::processEvents();
        }
        if (ev->size() != QSize(800, 400)) qFatal("diagram not 800 x 400");
        w.slotvZoomAll();
        return w;
    }

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName(QStringLiteral("VESKOR"));
        // A settings file of its own, so that the other viewer tests running at the same time keep theirs.
        QCoreApplication::setApplicationName(QStringLiteral("trace-viewer-lanes-tests"));
        QSettings().clear();
    }
    void cleanup() {
        win_.reset();
        QSettings().clear();
    }

    // The process under the cursor's row stays there through every change of the height, by
    // the menu's call and by Ctrl + Shift + wheel over the diagram and over the panel; the panel
    // and the hit test follow the new rows.
    void heightChangeKeepsLaneUnderCursor_data() {
        QTest::addColumn<int>("pos");          // vertical position before
        QTest::addColumn<int>("y");            // cursor row in the diagram
        QTest::addColumn<QString>("heights");  // a height per step, or w+ / w- for one notch
        QTest::addColumn<bool>("overPanel");
        QTest::addColumn<bool>("clamped");  // the lanes cannot move that far: the last stays at the bottom
        QTest::newRow("bottom lane, down to 1 and up") << PROCS << 399 << "10,3,1,2,7,40,20" << false << false;
        QTest::newRow("middle, scrolled") << 200 << 350 << "5,1,13,33" << false << false;
        QTest::newRow("top row") << 150 << 0 << "40,25,12,20" << false << false;
        QTest::newRow("wheel over the diagram") << 260 << 222 << "w-,w-,w-,w-,w+,w-,w-,w-" << false << false;
        QTest::newRow("wheel over the panel") << 280 << 301 << "w-,w-,w-,w-,w-,w-,w+,w+" << true << false;
        QTest::newRow("beyond the last process") << 200 << 100 << "1" << false << true;
    }
    void heightChangeKeepsLaneUnderCursor() {
        QFETCH(int, pos);
        QFETCH(int, y);
        QFETCH(QString, heights);
        QFETCH(bool, overPanel);
        QFETCH(bool, clamped);
        FixtureWindow& w = open();
        vsbOf(w)->setValue(pos);
        const int before = processAt(w, y);
        QVERIFY(before >= 0);
        for (const QString& step : heights.split(QLatin1Char(','))) {
            const int old = w.laneHeight();
            if (step.startsWith(QLatin1Char('w'))) {
                const int delta = step.endsWith(QLatin1Char('+')) ? 120 : -120;
                QWidget* target = overPanel ? static_cast<QWidget*>(panelOf(w)) : diagramOf(w);
                wheel(target, QPoint(10, y), delta, Qt::ControlModifier | Qt::ShiftModifier);
                QCOMPARE(w.laneHeight(), VSKR_anView::ladderHeight(old, delta > 0 ? 1 : -1));
            } else {
                w.setLaneHeight(step.toInt(), y);
                QCOMPARE(w.laneHeight(), step.toInt());
            }
            QCOMPARE(diagramOf(w)->laneHeight(), w.laneHeight());
            QCOMPARE(panelOf(w)->laneHeight(), w.laneHeight());
            QCOMPARE(panelOf(w)->position(), diagramOf(w)->position());
            if (clamped) {
                QCOMPARE(vsbOf(w)->value(), vsbOf(w)->maximum());
                QCOMPARE(processAt(w, 399), PROCS - 1);
                continue;
            }
            QCOMPARE(processAt(w, y), before);
            // The click on that row finds that process's call.
            unsigned process = 0;
            TFunc* call = nullptr;
            QVERIFY(diagramOf(w)->hitTest(100, y, process, call));
            QCOMPARE(int(process), before);
        }
        QCOMPARE(QSettings().value(QStringLiteral("view/laneHeight")).toInt(), w.laneHeight());
    }

    // At every height each lane's bar lies on the lane's own rows: at 1 pixel one row per
    // process, in the colour of its call, so that 300 processes fill 300 rows; fitting the
    // lanes shows every process.
    void lowLanesDrawTheirOwnRows_data() {
        QTest::addColumn<int>("height");
        QTest::newRow("1") << 1;
        QTest::newRow("2") << 2;
        QTest::newRow("3") << 3;
        QTest::newRow("4") << 4;
        QTest::newRow("7") << 7;
    }
    void lowLanesDrawTheirOwnRows() {
        QFETCH(int, height);
        FixtureWindow& w = open();
        w.setLaneHeight(height, 399);
        EventExpl* ev = diagramOf(w);
        QImage img(ev->size(), QImage::Format_RGB32);
        {
            QPainter p(&img);
            ev->draw(p, img.width(), img.height());
        }
        const TPalette& pal = ev->colours();
        const LaneShape s = laneShape(height);
        const LaneLayout lay = walkLanes(*w.openTrace(), *w.viewFilter(), ev->position(), ev->height(), false, height);
        QCOMPARE(int(lay.lanes.size()), std::min(PROCS, (400 + height - 1) / height));
        for (const Lane& l : lay.lanes) {
            const QRgb want = pal.rgbFor(w.openTrace()->processes[l.process]->calls[0].kind) | 0xff000000u;
            const int mid = l.bottom - s.mid;
            for (int row = mid - s.barUp; row <= mid + s.barDown; ++row) {
                if (row < 0) continue;
                QVERIFY(row >= l.bottom - height && row < l.bottom);
                QCOMPARE(img.pixel(200, row), want);
            }
        }
        // The panel's labels: on every lane that leaves room for the text, else on one lane in a
        // stride counted from the top of the list, marked by a tick on the lane's middle row.
        NRView* panel = panelOf(w);
        QImage side(panel->size(), QImage::Format_RGB32);
        int textHeight = 0;
        {
            QPainter p(&side);
            textHeight = p.fontMetrics().height();
            panel->draw(p, side.width(), side.height());
        }
        const int stride = NRView::labelStride(height, textHeight);
        QCOMPARE(stride > 1, height < textHeight);
        if (stride > 1) {
            int ticks = 0;
            for (const Lane& l : lay.lanes) {
                const bool tick = side.pixel(2, l.bottom - s.mid) == qRgb(255, 255, 255);
                QCOMPARE(tick, l.process % stride == 0);
                ticks += tick;
            }
            QVERIFY(ticks >= 2);
        }
        w.fitLanes();
        QCOMPARE(w.laneHeight(), 1);
        QCOMPARE(processAt(w, 399), PROCS - 1);
        QCOMPARE(processAt(w, 400 - PROCS), 0);
    }

    // Below the text's height the panel labels one lane in a few, chosen so that the labels
    // leave room for each other.
    void labelStride() {
        QCOMPARE(NRView::labelStride(20, 25), 1);  // the default height shows every label
        QCOMPARE(NRView::labelStride(16, 15), 1);
        QCOMPARE(NRView::labelStride(10, 15), 2);
        QCOMPARE(NRView::labelStride(3, 15), 10);
        QCOMPARE(NRView::labelStride(1, 15), 20);
        QCOMPARE(NRView::labelStride(1, 400), 500);
    }

    // The share of processes inside calls per column, with fractional columns, node shifts,
    // section markers left out and calls beyond the range cut.
    void activityProfile() {
        TTrace tr;
        tr.nodes = {TNode{1000, 1000}, TNode{1000, 1000}};
        auto add = [&](uint32_t node, std::initializer_list<std::tuple<int64_t, int64_t, uint32_t>> calls) {
            auto p = std::make_unique<TProcess>(0x0100000au + node, node, static_cast<uint32_t>(tr.processes.size()));
            for (auto [s, e, k] : calls) {
                TCall c;
                c.start = s;
                c.end = e;
                c.kind = k;
                p->addCall(c);
            }
            tr.processes.push_back(std::move(p));
        };
        add(0, {{0, 50, 3}, {60, 60, 3}, {70, 90, KIND_SECTION}});
        add(1, {{25, 75, 4}, {90, 130, 5}});
        tr.reindex();
        const int64_t shift = tr.nodeShift(1) - tr.nodeShift(0);
        QCOMPARE(shift, int64_t(0));
        const ActivityProfile a = ::activityProfile(tr, 0, 100, 4);
        QCOMPARE(a.share.size(), size_t(4));
        const float want[] = {0.5f, 1.0f, 0.5f, 0.2f};
        for (int c = 0; c < 4; ++c) QVERIFY2(std::abs(a.share[c] - want[c]) < 1e-6, qPrintable(QString::number(c)));
        // Ten columns of 10 µs: the call from 25 to 75 covers half of columns 2 and 7.
        const ActivityProfile b = ::activityProfile(tr, 0, 100, 10);
        const float wantB[] = {0.5f, 0.5f, 0.75f, 1.0f, 1.0f, 0.5f, 0.5f, 0.25f, 0.0f, 0.5f};
        for (int c = 0; c < 10; ++c) QVERIFY2(std::abs(b.share[c] - wantB[c]) < 1e-6, qPrintable(QString::number(c)));
        QVERIFY(::activityProfile(tr, 0, 100, 0).share.empty());
        QVERIFY(::activityProfile(tr, 100, 100, 8).share.empty());
    }

    // The frame stands for the diagram's window whatever moved it (zoom all, zoom to a range,
    // a pan); dragging the frame moves the window by the time its columns stand for; pressing
    // beside the frame centres it there.
    void overviewFrameFollowsAndDrags() {
        FixtureWindow& w = open();
        w.setOverviewShown(true);
        QApplication::processEvents();
        OverviewStrip* strip = w.overviewStrip();
        QVERIFY(strip->isVisible());
        QCOMPARE(strip->width(), diagramOf(w)->width());
        // Panel and diagram still share their rows.
        QCOMPARE(panelOf(w)->mapTo(&w, QPoint()).y(), diagramOf(w)->mapTo(&w, QPoint()).y());
        QCOMPARE(panelOf(w)->height(), diagramOf(w)->height());
        // The strip's columns, added up from its fine columns, are those of the trace itself.
        const ActivityProfile direct = ::activityProfile(*w.openTrace(), strip->width());
        const std::vector<float> shown = strip->profile().share;
        QCOMPARE(shown.size(), direct.share.size());
        for (size_t c = 0; c < shown.size(); ++c)
            QVERIFY2(std::abs(shown[c] - direct.share[c]) < 0.06, qPrintable(QString::number(c)));

        auto checkFrame = [&](int64_t from, int64_t to) {
            const QRect f = strip->frameRect();
            QVERIFY2(std::abs(f.left() - strip->columnOf(from)) <= 1.5,
                     qPrintable(QStringLiteral("left %1 for %2").arg(f.left()).arg(strip->columnOf(from))));
            QVERIFY2(std::abs(f.right() - strip->columnOf(to)) <= 1.5,
                     qPrintable(QStringLiteral("right %1 for %2").arg(f.right()).arg(strip->columnOf(to))));
        };
        const int64_t t0 = w.leftEdgeTime();
        checkFrame(t0, TimeScale(w.zoomValue()).rightTime(t0, 800));
        QVERIFY(strip->frameRect().width() > strip->width() * 9 / 10);
        w.zoomToRange(200000, 300000);
        checkFrame(200000, 300000);
        w.panTo(600000, vsbOf(w)->value());
        checkFrame(600000, 700000);

        // Drag the frame 80 columns to the right: 80 columns of the whole run later.
        const int grab = strip->frameRect().center().x();
        const double perColumn = static_cast<double>(SPAN) / strip->width();
        mouse(strip, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(grab, 10));
        QCOMPARE(w.leftEdgeTime(), int64_t(600000));  // taking the frame moves nothing
        for (int dx = 10; dx <= 80; dx += 10) mouse(strip, QEvent::MouseMove, Qt::LeftButton, QPoint(grab + dx, 12));
        mouse(strip, QEvent::MouseButtonRelease, Qt::NoButton, QPoint(grab + 80, 12));
        QVERIFY2(std::abs(w.leftEdgeTime() - (600000 + 80 * perColumn)) <= 2.0 / w.zoomValue(),
                 qPrintable(QString::number(w.leftEdgeTime())));
        checkFrame(w.leftEdgeTime(), w.leftEdgeTime() + 100000);

        // A press beside the frame centres it on the pointer.
        const int at = strip->width() / 5;
        mouse(strip, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(at, 10));
        mouse(strip, QEvent::MouseButtonRelease, Qt::NoButton, QPoint(at, 10));
        QVERIFY(std::abs(strip->frameRect().center().x() - at) <= 2);
    }

    // First start: lane height 20, no strip. Both settings come back in a new window.
    void settingsRemembered() {
        {
            FixtureWindow& w = open();
            QCOMPARE(w.laneHeight(), 20);
            QVERIFY(!w.overviewShown());
            QVERIFY(!w.overviewItem()->isChecked());
            // The menu's item for 5 pixels.
            QAction* five = nullptr;
            for (QAction* a : w.laneHeightMenu()->actions())
                if (a->isCheckable() && a->data().toInt() == 5) five = a;
            QVERIFY(five);
            five->trigger();
            QCOMPARE(w.laneHeight(), 5);
            QVERIFY(five->isChecked());
            w.overviewItem()->trigger();
            QVERIFY(w.overviewShown());
        }
        win_.reset();
        FixtureWindow& again = open();
        QCOMPARE(again.laneHeight(), 5);
        QCOMPARE(diagramOf(again)->laneHeight(), 5);
        QCOMPARE(panelOf(again)->laneHeight(), 5);
        QVERIFY(again.overviewShown());
        again.setOverviewShown(false);
        win_.reset();
        QVERIFY(!open().overviewShown());
    }
};

QTEST_MAIN(LanesTest)
#include "LanesTest.moc"
