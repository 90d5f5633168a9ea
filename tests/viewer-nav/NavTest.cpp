// Navigation of the main window: wheel zoom around the cursor, drag selection, middle-drag
// panning, the zoom history, the navigation keys, the status bar and its setting, the tool tips;
// the inverse time mapping and the link density of the diagram.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QWheelEvent>
#include <QtTest>
#include <cmath>
#include <memory>

#include "EventExpl.h"
#include "TFunc.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeLine.h"
#include "TimeScale.h"
#include "ToolBar.h"
#include "VSKR_anView.h"

namespace {

constexpr int PROCS = 40;
constexpr int64_t SPAN = 1000000;  // the fixture runs from 0 to 1 s

// PROCS processes on two nodes, each with a call of 200 µs every 500 µs from 0 to SPAN.
// With `shift`, both nodes' clocks put the calls that much later.
std::unique_ptr<TTrace> makeTrace(int64_t shift = 0) {
    auto tr = std::make_unique<TTrace>();
    tr->nodes.resize(2);
    for (auto& n : tr->nodes) n = TNode{1000 + shift, 1000};
    for (int r = 0; r < PROCS; ++r) {
        auto p = std::make_unique<TProcess>(0x0100000au + (r % 2 << 24), r % 2, r);
        for (int64_t t = 0; t + 200 <= SPAN; t += 500) {
            TCall c;
            c.start = t + r;
            c.end = t + 200 + r;
            c.kind = t == 0 ? 1 : (t / 500) % 2 ? 3 : 4;
            p->addCall(c);
        }
        tr->processes.push_back(std::move(p));
    }
    tr->reindex();
    return tr;
}

class FixtureWindow : public VSKR_anView {
public:
    int64_t shift = 0;

protected:
    std::unique_ptr<TTrace> loadTrace(const std::string&) override { return makeTrace(shift); }
};

EventExpl* diagramOf(VSKR_anView& w) { return w.findChild<EventExpl*>(QStringLiteral("eventview")); }
TimeLine* rulerOf(VSKR_anView& w) { return w.findChild<TimeLine*>(QStringLiteral("tline")); }
QScrollBar* bar(VSKR_anView& w, const char* name) { return w.findChild<QScrollBar*>(QString::fromLatin1(name)); }

void wheel(QWidget* target, QPoint at, int delta, Qt::KeyboardModifiers mods) {
    QWheelEvent e(QPointF(at), QPointF(target->mapToGlobal(at)), QPoint(), QPoint(0, delta), Qt::NoButton, mods,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &e);
}

void mouse(QWidget* target, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held, QPoint at,
           Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QMouseEvent e(type, QPointF(at), QPointF(target->mapToGlobal(at)), button, held, mods);
    QApplication::sendEvent(target, &e);
}

// Pixels from the diagram's left edge at which the window now shows time t, unrounded.
double placeOf(VSKR_anView& w, double t) { return (t - static_cast<double>(w.leftEdgeTime())) * w.zoomValue(); }
// The column of a whole time, as the diagram draws it.
int columnOf(VSKR_anView& w, int64_t t) { return TimeScale(w.zoomValue()).xOf(t, w.leftEdgeTime()); }

}  // namespace

class NavTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FixtureWindow> win_;

    // A window with the fixture open and an 800 x 400 diagram.
    FixtureWindow& open(int64_t shift = 0) {
        win_ = std::make_unique<FixtureWindow>();
        FixtureWindow& w = *win_;
        w.shift = shift;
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

    // The views show what the window holds.
    static void checkViewsAgree(VSKR_anView& w) {
        QCOMPARE(diagramOf(w)->zoomValue(), w.zoomValue());
        QCOMPARE(rulerOf(w)->zoomValue(), w.zoomValue());
        QCOMPARE(rulerOf(w)->leftEdge(), w.leftEdgeTime());
        QCOMPARE(diagramOf(w)->hOffset(), bar(w, "hsb")->value());
        QCOMPARE(diagramOf(w)->position(), bar(w, "vsb")->value());
    }

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName(QStringLiteral("VESKOR"));
        QCoreApplication::setApplicationName(QStringLiteral("trace-viewer"));
        QSettings().clear();
    }
    void cleanup() {
        win_.reset();
        QSettings().clear();
    }

    // The time under the cursor stays within a pixel of it across a run of wheel steps, at any
    // starting zoom and place, over the diagram and over the ruler.
    void wheelZoomKeepsTimeUnderCursor_data() {
        QTest::addColumn<double>("magnify");  // starting zoom over the fitting zoom
        QTest::addColumn<double>("at");       // left edge, as a fraction of the trace
        QTest::addColumn<int>("x");
        QTest::addColumn<QString>("steps");  // i: one notch in, o: one notch out
        QTest::addColumn<bool>("onRuler");
        QTest::addColumn<qint64>("shift");  // of the trace's times
        const qint64 wallClock = 1700000000000000;
        QTest::newRow("fit, left column, in") << 1.0 << 0.0 << 2 << "iiiiiiii" << false << qint64(0);
        QTest::newRow("fit, middle, in and out") << 1.0 << 0.0 << 400 << "iiiiiioooooo" << false << qint64(0);
        QTest::newRow("fit, right end, in") << 1.0 << 0.0 << 789 << "iiiiiiiiii" << true << qint64(0);
        QTest::newRow("x8, middle of the trace, out") << 8.0 << 0.45 << 250 << "oooooo" << false << qint64(0);
        QTest::newRow("x64, late, mixed") << 64.0 << 0.8 << 633 << "ioiiiooiiiii" << true << qint64(0);
        QTest::newRow("x500, deep, to 1 px/us and back")
            << 500.0 << 0.3 << 100 << "iiiiiiiioooooooooooo" << false << qint64(0);
        // Rounding must not add up over a long burst at one column.
        QTest::newRow("x700, back and forth")
            << 700.0 << 0.6 << 777 << QString(QStringLiteral("oi")).repeated(40) << false << qint64(0);
        QTest::newRow("wall-clock times, deep") << 300.0 << 0.5 << 512 << "iiiiiiooooooooooo" << false << wallClock;
        QTest::newRow("before time 0") << 1.0 << 0.0 << 300 << "iiiiiiiiiiiii" << true << qint64(-600000);
    }
    void wheelZoomKeepsTimeUnderCursor() {
        QFETCH(double, magnify);
        QFETCH(double, at);
        QFETCH(int, x);
        QFETCH(QString, steps);
        QFETCH(bool, onRuler);
        QFETCH(qint64, shift);
        FixtureWindow& w = open(shift);
        const double fit = w.zoomValue();
        if (magnify > 1.0) {
            const int64_t from = shift + static_cast<int64_t>(at * SPAN);
            w.zoomToRange(from, from + static_cast<int64_t>(790 / (fit * magnify)));
        }
        QWidget* target = onRuler ? static_cast<QWidget*>(rulerOf(w)) : diagramOf(w);
        const double t = w.timeAtX(x);
        QVERIFY(std::abs(placeOf(w, t) - x) < 1.0);
        for (int k = 0; k < steps.size(); ++k) {
            const double before = w.zoomValue();
            wheel(target, QPoint(x, 10), steps[k] == QLatin1Char('i') ? 120 : -120, Qt::ControlModifier);
            const bool bounded = (steps[k] == QLatin1Char('i') && before >= 1.0) ||
                                 (steps[k] == QLatin1Char('o') && before <= fit);
            if (!bounded) QVERIFY2(w.zoomValue() != before, qPrintable(QStringLiteral("step %1").arg(k)));
            QVERIFY2(
                std::abs(placeOf(w, t) - x) < 1.0,
                qPrintable(QStringLiteral("step %1: zoom %2, at %3").arg(k).arg(w.zoomValue()).arg(placeOf(w, t))));
            QVERIFY(w.zoomValue() >= fit && w.zoomValue() <= 1.0);
            checkViewsAgree(w);
        }
        // The scroll bar still stands for the left edge: its value in tick steps plus the fine part.
        const double step = TimeScale::tickStepOf(w.zoomValue());
        QCOMPARE(w.leftEdgeTime(), static_cast<int64_t>(bar(w, "hsb")->value() * step) + diagramOf(w)->fineOffset());
        // Below a step, unless the scroll bar's int cannot count the steps (wall-clock times).
        const int value = bar(w, "hsb")->value();
        if (value != INT_MAX && value != INT_MIN)
            QVERIFY(diagramOf(w)->fineOffset() >= 0 && diagramOf(w)->fineOffset() < step);
    }

    // A drag on the ruler, or a Shift+drag on the diagram, shades the range while it goes and
    // zooms to it on release; Esc cancels; clicks without a drag stay clicks.
    void dragSelection_data() {
        QTest::addColumn<bool>("onRuler");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<bool>("escape");
        QTest::newRow("ruler, rightwards") << true << 100 << 400 << false;
        QTest::newRow("ruler, leftwards") << true << 600 << 250 << false;
        QTest::newRow("diagram with Shift") << false << 50 << 700 << false;
        QTest::newRow("ruler, Esc cancels") << true << 100 << 400 << true;
        QTest::newRow("diagram, Esc cancels") << false << 100 << 400 << true;
    }
    void dragSelection() {
        QFETCH(bool, onRuler);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(bool, escape);
        FixtureWindow& w = open();
        w.zoomToRange(200000, 400000);
        const ViewState before = w.viewState();
        QWidget* target = onRuler ? static_cast<QWidget*>(rulerOf(w)) : diagramOf(w);
        const Qt::KeyboardModifiers mods = onRuler ? Qt::NoModifier : Qt::ShiftModifier;
        const int64_t a = std::llround(w.timeAtX(from)), b = std::llround(w.timeAtX(to));
        QSignalSpy clicks(diagramOf(w), &EventExpl::signalShowTxt);
        mouse(target, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, QPoint(from, 5), mods);
        mouse(target, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, QPoint((from + to) / 2, 5), mods);
        mouse(target, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, QPoint(to, 5), mods);
        const TimeSelection shown = diagramOf(w)->currentSelection();
        QVERIFY(shown.active);
        QCOMPARE(shown.lo(), std::min(a, b));
        QCOMPARE(shown.hi(), std::max(a, b));
        if (escape) QTest::keyClick(&w, Qt::Key_Escape);
        mouse(target, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, QPoint(to, 5), mods);
        QVERIFY(!diagramOf(w)->currentSelection().active);
        QCOMPARE(clicks.count(), 0);
        if (escape) {
            QCOMPARE(w.viewState(), before);
            return;
        }
        QCOMPARE(w.leftEdgeTime(), std::min(a, b));
        const int right = columnOf(w, std::max(a, b));
        QVERIFY2(std::abs(right - 790) <= 1, qPrintable(QString::number(right)));
        checkViewsAgree(w);
    }

    void clicksWithoutDrag() {
        FixtureWindow& w = open();
        w.zoomToRange(0, 4000);                                                     // bars of 200 µs, 40 pixels
        QObject::disconnect(diagramOf(w), &EventExpl::signalShowTxt, &w, nullptr);  // no message box
        QSignalSpy clicks(diagramOf(w), &EventExpl::signalShowTxt);
        const ViewState before = w.viewState();
        const QPoint onBar(columnOf(w, 1100), 390);  // bottom lane, inside the call 1000 .. 1200
        for (Qt::KeyboardModifiers mods :
             {Qt::KeyboardModifiers(Qt::NoModifier), Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
            mouse(diagramOf(w), QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, onBar, mods);
            mouse(diagramOf(w), QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, onBar + QPoint(1, 0), mods);
        }
        QCOMPARE(clicks.count(), 2);
        mouse(rulerOf(w), QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, QPoint(300, 5));
        mouse(rulerOf(w), QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, QPoint(301, 5));
        QCOMPARE(clicks.count(), 2);
        QCOMPARE(w.viewState(), before);
    }

    // Middle drag moves the content with the pointer; the wheel alone scrolls lanes, with Shift
    // it pans a tenth of the window.
    void panAndScroll() {
        FixtureWindow& w = open();
        w.zoomToRange(300000, 500000);
        QScrollBar* vsb = bar(w, "vsb");
        vsb->setValue(30);
        const int64_t t0 = w.leftEdgeTime();
        const double z = w.zoomValue();
        EventExpl* ev = diagramOf(w);
        mouse(ev, QEvent::MouseButtonPress, Qt::MiddleButton, Qt::MiddleButton, QPoint(400, 200));
        mouse(ev, QEvent::MouseMove, Qt::NoButton, Qt::MiddleButton, QPoint(300, 241));
        mouse(ev, QEvent::MouseButtonRelease, Qt::MiddleButton, Qt::NoButton, QPoint(300, 241));
        QCOMPARE(w.leftEdgeTime(), t0 + std::llround(100 / z));
        QCOMPARE(vsb->value(), 28);
        QCOMPARE(w.zoomValue(), z);
        checkViewsAgree(w);

        wheel(ev, QPoint(400, 200), -120, Qt::NoModifier);
        QCOMPARE(vsb->value(), 31);
        wheel(ev, QPoint(400, 200), 240, Qt::NoModifier);
        QCOMPARE(vsb->value(), 25);
        const int64_t t1 = w.leftEdgeTime();
        wheel(ev, QPoint(400, 200), -120, Qt::ShiftModifier);
        QCOMPARE(w.leftEdgeTime(), t1 + std::llround(79 / z));
        checkViewsAgree(w);
    }

    // A touchpad pinch zooms as Ctrl + wheel does, around the fingers.
    void pinch() {
        FixtureWindow& w = open();
        w.zoomToRange(100000, 200000);
        const double z = w.zoomValue();
        const double t = w.timeAtX(321);
        QNativeGestureEvent e(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(321, 50),
                              QPointF(321, 50), QPointF(diagramOf(w)->mapToGlobal(QPoint(321, 50))), 0.5, QPointF());
        QApplication::sendEvent(diagramOf(w), &e);
        QCOMPARE(w.zoomValue(), z * 1.5);
        QVERIFY(std::abs(placeOf(w, t) - 321) < 1.0);
    }

    // Back and Forward restore zoom, scroll position (to the microsecond) and lane position; a
    // burst of wheel steps is one entry; the zoom commands make entries too.
    void backAndForward() {
        FixtureWindow& w = open();
        const ViewState s0 = w.viewState();
        w.zoomToRange(100000, 300000);
        w.panBy(37, -4);
        const ViewState s1 = w.viewState();
        for (int k = 0; k < 3; ++k) wheel(diagramOf(w), QPoint(200, 100), 120, Qt::ControlModifier);
        const ViewState s2 = w.viewState();
        w.slotvZoomIn();
        const ViewState s3 = w.viewState();
        QVERIFY(!(s1 == s0) && !(s2 == s1) && !(s3 == s2));

        const ViewState expect[] = {s2, s1, s0, s1, s2, s3, s3};
        const bool back[] = {true, true, true, false, false, false, false};
        for (int k = 0; k < 7; ++k) {
            QTest::keyClick(&w, back[k] ? Qt::Key_Left : Qt::Key_Right, Qt::AltModifier);
            const ViewState v = w.viewState();
            QVERIFY2(v == expect[k],
                     qPrintable(
                         QStringLiteral("step %1: zoom %2 %3 offset %4 %5 fine %6 %7 pos %8 %9 range %10..%11 %12..%13")
                             .arg(k)
                             .arg(v.zoom)
                             .arg(expect[k].zoom)
                             .arg(v.offset)
                             .arg(expect[k].offset)
                             .arg(v.fine)
                             .arg(expect[k].fine)
                             .arg(v.pos)
                             .arg(expect[k].pos)
                             .arg(v.minimum)
                             .arg(v.maximum)
                             .arg(expect[k].minimum)
                             .arg(expect[k].maximum)));
            checkViewsAgree(w);
            QCOMPARE(diagramOf(w)->fineOffset(), expect[k].fine);
        }
        // Going back and then somewhere new drops what lay ahead.
        w.goBack();
        w.zoomToRange(700000, 710000);
        QVERIFY(!w.zoomHistory().canForward());
        w.goBack();
        QCOMPARE(w.viewState(), s2);
    }

    void keys_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("effect");
        QTest::newRow("Home") << int(Qt::Key_Home) << 0 << "start";
        QTest::newRow("End") << int(Qt::Key_End) << 0 << "end";
        QTest::newRow("PgUp") << int(Qt::Key_PageUp) << 0 << "page up";
        QTest::newRow("PgDn") << int(Qt::Key_PageDown) << 0 << "page down";
        QTest::newRow("+") << int(Qt::Key_Plus) << 0 << "in";
        QTest::newRow("Shift and + (= key)") << int(Qt::Key_Plus) << int(Qt::ShiftModifier) << "in";
        QTest::newRow("keypad +") << int(Qt::Key_Plus) << int(Qt::KeypadModifier) << "in";
        QTest::newRow("keypad -") << int(Qt::Key_Minus) << int(Qt::KeypadModifier) << "out";
        QTest::newRow("Left still steps") << int(Qt::Key_Left) << 0 << "step back";
    }
    void keys() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, effect);
        FixtureWindow& w = open();
        w.zoomToRange(400000, 420000);
        QScrollBar* vsb = bar(w, "vsb");
        vsb->setValue(30);
        const double z = w.zoomValue();
        const int value = bar(w, "hsb")->value();
        QTest::keyClick(&w, static_cast<Qt::Key>(key), Qt::KeyboardModifiers(modifiers));
        const TimeScale scale(w.zoomValue());
        if (effect == QLatin1String("start")) {
            QCOMPARE(w.leftEdgeTime(), w.openTrace()->startTime());
        } else if (effect == QLatin1String("end")) {
            QCOMPARE(scale.rightTime(w.leftEdgeTime(), 800), w.openTrace()->endTime());
        } else if (effect == QLatin1String("page up")) {
            QCOMPARE(vsb->value(), 30 - 400 / 20);
        } else if (effect == QLatin1String("page down")) {
            QCOMPARE(vsb->value(), 40);
        } else if (effect == QLatin1String("in")) {
            QCOMPARE(w.zoomValue(), z * 2);
        } else if (effect == QLatin1String("out")) {
            // The keypad's minus may reach the tool bar's button, which clicks a moment later.
            QTRY_COMPARE(w.zoomValue(), z / 2);
        } else {
            QCOMPARE(bar(w, "hsb")->value(), value - 1);
            QCOMPARE(w.leftEdgeTime(), static_cast<int64_t>((value - 1) * TimeScale::tickStepOf(z)));
        }
        checkViewsAgree(w);
    }

    // Off at first start, with the window's own grid; turned on from the View menu it shows the
    // time under the cursor in the ruler's unit, the lane's node and rank and the visible span,
    // and the next window starts with it.
    void statusBar() {
        {
            FixtureWindow& w = open();
            QVERIFY(!w.statusBarShown());
            QVERIFY(!w.findChild<QWidget*>(QStringLiteral("statusbar")));
            QVERIFY(w.viewMenu()->actions().contains(w.statusBarItem()));
            QVERIFY(w.statusBarItem()->isCheckable());
            w.statusBarItem()->trigger();
            QVERIFY(w.statusBarShown());
            QCOMPARE(QSettings().value(QStringLiteral("view/statusBar")).toBool(), true);
            QApplication::processEvents();
            w.zoomToRange(250000, 250790);  // one pixel per microsecond: unit [mks]
            // The status bar takes its row from the diagram.
            QTRY_VERIFY(diagramOf(w)->height() < 400);
            mouse(diagramOf(w), QEvent::MouseMove, Qt::NoButton, Qt::NoButton, QPoint(100, diagramOf(w)->height() - 5));
            const QString text = w.findChild<QLabel*>(QStringLiteral("statusbar"))->text();
            QVERIFY2(text.contains(QStringLiteral("Time: 250100 [mks]")), qPrintable(text));
            QVERIFY2(text.contains(QStringLiteral("Rank: %1").arg(w.openTrace()->rankOf(PROCS - 1))), qPrintable(text));
            QVERIFY2(text.contains(QStringLiteral("Node: %1").arg(w.openTrace()->nodeIndexOf(PROCS - 1))),
                     qPrintable(text));
            QVERIFY2(text.contains(QStringLiteral("Span: 790 [mks]")), qPrintable(text));
            w.zoomToRange(0, SPAN);
            mouse(rulerOf(w), QEvent::MouseMove, Qt::NoButton, Qt::NoButton, QPoint(395, 5));
            const QString fit = w.statusText();
            QVERIFY2(fit.contains(QStringLiteral("[ms]")) && !fit.contains(QStringLiteral("Rank")), qPrintable(fit));
        }
        win_.reset();
        {
            FixtureWindow& w = open();
            QVERIFY(w.statusBarShown());
            QVERIFY(w.statusBarItem()->isChecked());
            w.statusBarItem()->trigger();
            QVERIFY(!w.statusBarShown());
            QCOMPARE(QSettings().value(QStringLiteral("view/statusBar")).toBool(), false);
        }
    }

    void toolTips() {
        VSKR_anView w;
        const QList<QPushButton*> buttons = w.findChild<ToolBar*>()->findChildren<QPushButton*>();
        QCOMPARE(buttons.size(), 10);
        for (QPushButton* b : buttons) {
            QVERIFY(!b->toolTip().isEmpty());
            if (!b->shortcut().isEmpty())
                QVERIFY2(b->toolTip().contains(b->shortcut().toString(QKeySequence::NativeText)),
                         qPrintable(b->toolTip()));
        }
    }

    // firstTimeAt / lastTimeAt bound exactly the whole times that xOf puts at a column.
    void inverseMapping_data() {
        QTest::addColumn<double>("zoom");
        QTest::addColumn<qint64>("t0");
        QTest::newRow("1 px/us") << 1.0 << qint64(0);
        QTest::newRow("fit of a second") << 0.00079 << qint64(-4914);
        QTest::newRow("3 px/us, far out") << 3.0 << qint64(1700000000000000);
        QTest::newRow("odd zoom, negative") << 0.0137 << qint64(-123456789);
    }
    void inverseMapping() {
        QFETCH(double, zoom);
        QFETCH(qint64, t0);
        const TimeScale s(zoom);
        for (int x : {0, 1, 2, 7, 99, 480, 1301}) {
            const int64_t a = s.firstTimeAt(x, t0), b = s.lastTimeAt(x, t0);
            QVERIFY(s.xOf(a, t0) >= x && s.xOf(a - 1, t0) < x);
            QVERIFY(s.xOf(b, t0) <= x && s.xOf(b + 1, t0) > x);
            QVERIFY(s.timeAt(x, t0) >= a - 1 && s.timeAt(x, t0) <= b + 1);
        }
    }

    // With a left edge between tick steps the ticks stay on whole steps.
    void rulerFineOffset() {
        const std::vector<TimeLine::Tick> plain = TimeLine::ticks(1.0, 12, 480);
        QCOMPARE(plain.front().x, 1);
        QCOMPARE(plain.front().label, QStringLiteral("1200"));
        const std::vector<TimeLine::Tick> fine = TimeLine::ticks(1.0, 12, 480, nullptr, 37);
        QCOMPARE(fine.front().x, 64);
        QCOMPARE(fine.front().label, QStringLiteral("1300"));
        QCOMPARE(fine[1].x, 164);
    }

    // Links that do not overlap are drawn as in the plain drawing; where each pixel they cross
    // is crossed many times over, the density overlay keeps the diagram from turning white and
    // the bars stay visible underneath.
    void linkDensity() {
        auto render = [](EventExpl& ex) {
            QImage img(480, 400, QImage::Format_RGB32);
            QPainter p(&img);
            ex.draw(p, img.width(), img.height());
            return img;
        };
        auto whiteShare = [](const QImage& img) {
            int64_t white = 0;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x) white += (img.pixel(x, y) & 0xffffff) == 0xffffff;
            return static_cast<double>(white) / (img.width() * img.height());
        };
        for (bool dense : {false, true}) {
            std::unique_ptr<TTrace> tr = makeTrace();
            // Sparse: now and then a message to the next rank, at other times for each rank.
            // Dense: every call of every process sends to the process ten ranks on.
            for (int r = 0; r + (dense ? 0 : 1) < PROCS; ++r) {
                TProcess& from = *tr->processes[r];
                TProcess& to = *tr->processes[(r + (dense ? 10 : 1)) % PROCS];
                for (size_t k = dense ? 1 : 1 + 13 * r; k + 1 < from.calls.size(); k += dense ? 1 : 500)
                    from.addLink(from.calls[k], to.rank, &to.calls[k + 1]);
            }
            tr->reindex();
            TViewFilter f(tr->nodeCount(), tr->processCount());
            f.showLinks = 1;
            EventExpl plain, shaded;
            shaded.setLinkDensity(true);
            for (EventExpl* ex : {&plain, &shaded}) {
                ex->setTrace(tr.get(), &f);
                ex->setZoom(TimeScale::fitZoom(480, tr->startTime(), tr->endTime()));
                ex->setPos(PROCS);
                ex->setOpen(true);
            }
            const QImage a = render(plain), b = render(shaded);
            if (!dense) {
                QCOMPARE(a, b);
                continue;
            }
            QVERIFY2(whiteShare(a) > 0.5, qPrintable(QString::number(whiteShare(a))));
            QVERIFY2(whiteShare(b) < 0.05, qPrintable(QString::number(whiteShare(b))));
            // A bar's pixel keeps its colour's hue under the veil: red above green and blue.
            const QColor bar = b.pixelColor(100, 390);
            QVERIFY2(bar.red() > bar.green() + 40 || bar.blue() > bar.red() + 40 || bar.green() > bar.red() + 40,
                     qPrintable(bar.name()));
        }
    }
};

QTEST_MAIN(NavTest)
#include "NavTest.moc"
