// The main window: start-up, opening and closing, zoom and scroll ranges, commands, menus,
// accelerators, the arrow keys and the call-details box.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "EventExpl.h"
#include "FltEv_Dlg.h"
#include "FltNR_Dlg.h"
#include "LaneWalk.h"
#include "NRView.h"
#include "Stat_Dlg.h"
#include "TFunc.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeLine.h"
#include "ToolBar.h"
#include "TraceWriter.h"
#include "VSKR_anView.h"

namespace {

// Waits for the next modal widget (dialog or message box) and hands it to `act`, which must end it.
// Lives on the test's stack, so a command that opens nothing leaves no timer behind.
class ModalDriver : public QObject {
public:
    // The 5 ms timer ticks inside the nested event loop that a modal dialog runs, which is how the
    // test gets control while the command that opened the dialog has not yet returned. The driver
    // must therefore be constructed before that command is called.
    explicit ModalDriver(std::function<void(QWidget*)> act) : act_(std::move(act)) {
        connect(&timer_, &QTimer::timeout, this, [this] {
            QWidget* w = QApplication::activeModalWidget();
            if (!w || !w->isVisible()) return;
            // Stopped before `act_` runs: `act_` may spin the event loop itself, and a further
            // tick would hand it the same dialog again. One driver thus serves one dialog; a
            // second dialog needs a driver of its own.
            timer_.stop();
            // Taken before `act_`, since the widget may be gone once `act_` has ended it. The name
            // also serves as the flag behind seen(), which stays false if no modal widget ever
            // became visible.
            className_ = QString::fromLatin1(w->metaObject()->className());
            act_(w);
        });
        timer_.start(5);
    }
    bool seen() const { return !className_.isEmpty(); }
    QString className() const { return className_; }

private:
    // Runs in the dialog's own event loop, so a QVERIFY that fails inside it leaves the callback
    // and not the test function around it.
    std::function<void(QWidget*)> act_;
    QTimer timer_;
    QString className_;
};

// QMessageBox is itself a QDialog, so it has to be tried first; otherwise a box would be rejected
// rather than answered through its Ok button. A box passed here must have an Ok button.
void dismiss(QWidget* w) {
    if (auto* box = qobject_cast<QMessageBox*>(w))
        box->button(QMessageBox::Ok)->click();
    else if (auto* dlg = qobject_cast<QDialog*>(w))
        dlg->reject();
}

// A window whose loads can be made to run out of memory, as the model or the window's own
// work on a new trace can.
class NoMemoryWindow : public VSKR_anView {
public:
    // Switched on and off during a test: the same window first loads normally, then fails, then
    // loads again.
    bool fail = false;

protected:
    // Throws before the base loader is reached, so no trace exists when the exception arrives in
    // the window's open code. With `fail` off it behaves as the plain window.
    std::unique_ptr<TTrace> loadTrace(const std::string& name) override {
        if (fail) throw std::bad_alloc();
        return VSKR_anView::loadTrace(name);
    }
};

// Finds a widget by type and object name, searching nested children too. The result is null when
// nothing matches, so the object names are part of what these tests pin down; startUp() checks
// that the ones used throughout exist.
template <typename T>
T* child(VSKR_anView& w, const char* name) {
    return w.findChild<T*>(QString::fromLatin1(name));
}

}  // namespace

// The fixture files are written once in initTestCase() and then shared, while each test builds its
// own window or tool bar on the stack, so no view state passes from one test to the next. Qt Test
// runs the private slots as tests, in the order declared, and a slot with the suffix _data
// supplies the rows that its namesake reads with QFETCH.
class WindowTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // The ranks are deliberately out of step with the node addresses: sorting by rank and sorting
    // by node give different orders, so a sort that did nothing would show.
    QString three_;    // ranks 2, 0, 1 on three nodes, from 1 000 000 to 4 000 000 µs
    QString instant_;  // one process whose calls all lie at one instant

    // Writes a trace into the temporary directory and returns its full path. A write that fails
    // aborts the whole run, because the tests would have nothing to open. An existing file name is
    // reused by later rows of a data-driven test, as with short.vsk.
    QString save(const QString& name, const TraceWriter& w) {
        const QString path = dir_.filePath(name);
        if (!w.save(QFile::encodeName(path).toStdString())) qFatal("cannot write fixture %s", qPrintable(path));
        return path;
    }

    // Shows the window and makes its event diagram exactly px pixels wide.
    static void fitDiagram(VSKR_anView& w, int px) {
        // The window has to be shown first, as the layout gives the diagram its real width only
        // then.
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* ev = child<EventExpl>(w, "eventview");
        // Grows or shrinks the window by the difference, relying on the diagram taking up the
        // whole change. With the diagram at 500 and px at 480 the window loses 20. The new width
        // may arrive later through the event loop, hence the retrying comparison. Call this before
        // opening a trace: the zoom that fits the trace is computed from this width.
        w.resize(w.width() + px - ev->width(), w.height());
        QTRY_COMPARE(ev->width(), px);
    }

    // Qt delivers shortcuts to the active window, so tests that press accelerators need more than
    // a shown window.
    static void activate(VSKR_anView& w) {
        w.show();
        QApplication::setActiveWindow(&w);
        QVERIFY(QTest::qWaitForWindowActive(&w));
    }

public slots:
    // Kept out of the private slots, because Qt Test would otherwise run it as a test. It must
    // still be a slot so that toolBarButtons() can look it up by name in the meta-object.
    void count() { ++counter_; }  // receiver for any tool-bar signal

private slots:
    // Builds the files that most tests open. MPI_Init is kind 1 and MPI_Finalize kind 2 in these
    // short calls, each given as start and end in microseconds.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        TraceWriter t;
        // MPI_Init from local 1 000 000 to 0 puts the node's shift at 0, so the global times
        // are the local ones and the trace starts at 1 000 000.
        const uint32_t at120 = TraceWriter::location(1, 120);
        // Rank 2 ends last, at 4 000 000, which fixes the length of the trace: 4 000 000 - 1 000
        // 000 = 3 000 000 µs. The zoom numbers in later tests rest on this. The other two ranks
        // end at 3 900 000.
        t.header(2, TraceWriter::ipv4(10, 0, 0, 1)).shortCall(1, 1000000, 0).shortCall(2, 3000000, 4000000, at120);
        t.header(0, TraceWriter::ipv4(10, 0, 0, 2)).shortCall(1, 1000000, 0).shortCall(2, 3000000, 3900000, at120);
        t.header(1, TraceWriter::ipv4(10, 0, 0, 3)).shortCall(1, 1000000, 0).shortCall(2, 3000000, 3900000, at120);
        three_ = save("three.vsk", t);
        QFile db(dir_.filePath("three.fdb"));
        QVERIFY(db.open(QIODevice::WriteOnly));
        db.write("[files]\n1:solver.c\n");
        db.close();

        TraceWriter i;
        // MPI_Init starts at 500 and ends at 0, which again leaves the clock unshifted, and
        // MPI_Finalize starts and ends at 500. First and last time are equal, so fitting cannot
        // divide by the length of the trace.
        i.header(0, TraceWriter::ipv4(10, 0, 0, 1)).shortCall(1, 500, 0).shortCall(2, 500, 500);
        instant_ = save("instant.vsk", i);
    }

    // The state before any trace is opened. The window is never shown here, so the size compared
    // is the one its constructor sets.
    void startUp() {
        VSKR_anView w;
        QCOMPARE(w.objectName(), QStringLiteral("VSKR_anView"));
        QCOMPARE(w.size(), QSize(592, 471));
        QCOMPARE(w.windowTitle(), QStringLiteral("VESKOR Analyzer"));
        QVERIFY(!w.isOpened());
        // An empty range from 0 to 0 is the closed state of both scroll bars; closing() and the
        // failed opens check for the same numbers.
        for (const char* name : {"hsb", "vsb"}) {
            auto* sb = child<QScrollBar>(w, name);
            QVERIFY2(sb, name);
            QCOMPARE(sb->minimum(), 0);
            QCOMPARE(sb->maximum(), 0);
        }
        QCOMPARE(child<QScrollBar>(w, "hsb")->orientation(), Qt::Horizontal);
        QCOMPARE(child<QScrollBar>(w, "vsb")->orientation(), Qt::Vertical);
        QVERIFY(child<NRView>(w, "nrview"));
        QVERIFY(child<TimeLine>(w, "tline"));
        QVERIFY(child<EventExpl>(w, "eventview"));
        auto* rank = child<QPushButton>(w, "RankButton");
        auto* node = child<QPushButton>(w, "NodeButton");
        QVERIFY(rank && node);
        QCOMPARE(rank->text(), QStringLiteral("rank"));
        QCOMPARE(node->text(), QStringLiteral("node"));
        // Ctrl+N is also the shortcut of a statistics menu item; accelerators() checks which of
        // the two acts in which situation.
        QCOMPARE(rank->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
        QCOMPARE(node->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N));
        QCOMPARE(rank->font().pointSize(), 10);
        QVERIFY(w.findChild<ToolBar*>());
        QVERIFY(w.findChild<ToolBar*>()->objectName().isEmpty());
        QVERIFY(!w.linksItem()->isChecked());
    }

    // `index` is the button's place among the tool bar's children, so the rows follow the order in
    // which the buttons are created. Buttons within a group touch, 31 pixels apart, and the groups
    // are set off by gaps: the second button ends at 33 + 31 = 64 and the third starts at 80.
    void toolBarButtons_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("x");
        QTest::addColumn<QKeySequence>("key");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("signal");
        QTest::newRow("open") << 0 << 2 << QKeySequence(Qt::CTRL | Qt::Key_O) << ""
                              << "signalfOpen";
        QTest::newRow("close") << 1 << 33 << QKeySequence(Qt::CTRL | Qt::Key_X) << ""
                               << "signalfClose";
        QTest::newRow("zoom in") << 2 << 80 << QKeySequence(Qt::Key_Equal) << ""
                                 << "signalvZoomIn";
        QTest::newRow("zoom out") << 3 << 111 << QKeySequence(Qt::Key_Minus) << ""
                                  << "signalvZoomOut";
        QTest::newRow("all") << 4 << 142 << QKeySequence(Qt::Key_1) << "All"
                             << "signalvZoomAll";
        QTest::newRow("palette") << 5 << 187 << QKeySequence() << ""
                                 << "signalvPalette";
        QTest::newRow("filter") << 6 << 218 << QKeySequence() << ""
                                << "signalFltMenu";
        QTest::newRow("statistics") << 7 << 249 << QKeySequence() << ""
                                    << "signalStatMenu";
        QTest::newRow("check") << 8 << 280 << QKeySequence(Qt::CTRL | Qt::Key_H) << ""
                               << "signalCheck";
    }

    void toolBarButtons() {
        QFETCH(int, index);
        QFETCH(int, x);
        QFETCH(QKeySequence, key);
        QFETCH(QString, text);
        QFETCH(QString, signal);
        ToolBar bar;
        QCOMPARE(bar.minimumHeight(), 35);
        // For direct children findChildren() returns the order of creation, which is what makes
        // the index of a data row meaningful. Adding a button or creating them in another order
        // means changing the rows as well.
        QList<QPushButton*> buttons = bar.findChildren<QPushButton*>();
        // The nine commands, then the View button to the right of them.
        QCOMPARE(buttons.size(), 10);
        // Removed from the list so that `last()` in the next check is the rightmost of the nine
        // command buttons.
        QPushButton* view = buttons.takeLast();
        QCOMPARE(view->objectName(), QStringLiteral("view"));
        QVERIFY(view->geometry().left() > buttons.last()->geometry().right());
        QPushButton* b = buttons.at(index);
        // Two pixels above, 31 for the button and two below make up the minimum height of 35.
        QCOMPARE(b->geometry(), QRect(x, 2, 31, 31));
        QCOMPARE(b->shortcut(), key);
        QCOMPARE(b->text(), text);
        if (text.isEmpty()) {
            const QPixmap pm = b->icon().pixmap(QSize(25, 25));
            QCOMPARE(pm.size(), QSize(25, 25));
            const QImage img = pm.toImage();
            QCOMPARE(img.pixelColor(0, 0).alpha(), 0);  // transparent background
            // One fully opaque pixel is enough to show that the icon has a drawing on its
            // transparent ground; both loops stop at the first one found.
            bool drawn = false;
            for (int y = 0; y < 25 && !drawn; ++y)
                for (int i = 0; i < 25 && !drawn; ++i) drawn = img.pixelColor(i, y).alpha() == 255;
            QVERIFY(drawn);
        } else {
            QVERIFY(b->icon().isNull());
        }
        // Each button emits exactly its own signal and no other.
        const QByteArray sig = "2" + signal.toLatin1() + "()";
        QSignalSpy own(&bar, sig.constData());
        const QMetaObject* mo = bar.metaObject();
        const QMetaMethod count = metaObject()->method(metaObject()->indexOfSlot("count()"));
        // Starting at methodOffset() skips the signals inherited from QWidget and QObject, which a
        // click may cause for reasons of their own. Each remaining signal is connected to the same
        // slot, whatever its arguments.
        for (int m = mo->methodOffset(); m < mo->methodCount(); ++m)
            if (mo->method(m).methodType() == QMetaMethod::Signal) connect(&bar, mo->method(m), this, count);
        // The counter belongs to the test object and outlives a data row, so it has to be reset
        // before the click. The connections of earlier rows ended with their tool bars.
        counter_ = 0;
        b->click();
        // Together the two numbers prove the claim: the expected signal came once, and the sum
        // over the bar's own signals is also one, so none of the others was emitted.
        QCOMPARE(own.count(), 1);
        QCOMPARE(counter_, 1);
    }

    void openFitsTraceIntoDiagram() {
        // The lambdas below hold references to this list, so it must be declared before the
        // window.
        QStringList events;  // outlives the window, whose destructor still closes the trace
        VSKR_anView w;
        fitDiagram(w, 480);
        auto* hsb = child<QScrollBar>(w, "hsb");
        auto* vsb = child<QScrollBar>(w, "vsb");
        auto* tline = child<TimeLine>(w, "tline");
        auto* ev = child<EventExpl>(w, "eventview");
        connect(&w, &VSKR_anView::signalZoom, this, [&](double) {
            // Joined with "or", so a 0 means that both views had painting switched off while the
            // zoom was sent. They then do not draw with a new zoom and an old scroll range.
            events << QStringLiteral("zoom, painting %1").arg(tline->updatesEnabled() || ev->updatesEnabled());
        });
        connect(&w, &VSKR_anView::signalOpen, this, [&](bool o) {
            // Joined with "and", so a 1 means that both views were painting again by the time the
            // window reported the trace as opened.
            events
                << QStringLiteral("open %1, painting %2").arg(o).arg(tline->updatesEnabled() && ev->updatesEnabled());
        });

        w.openPath(three_);
        QVERIFY(w.isOpened());
        QCOMPARE(w.windowTitle(), QStringLiteral("VESKOR Analyzer - ") + three_);
        // 480 pixels over 3 000 000 µs is 0.00016 pixels per µs, so the trace just fills the
        // diagram.
        QCOMPARE(w.zoomValue(), 480.0 / 3000000.0);
        // The horizontal range counts tick steps, not pixels or microseconds. The limits fit a
        // step of 600 000 µs: 1 000 000 / 600 000 rounded down is 1, and 4 000 000 / 600 000
        // rounded up is 7.
        QCOMPARE(hsb->minimum(), 1);
        QCOMPARE(hsb->maximum(), 7);
        QCOMPARE(hsb->value(), 1);
        // The vertical range runs from 0 to the number of processes and starts at its maximum,
        // where nothing is scrolled past. Scrolling down lowers the value.
        QCOMPARE(vsb->maximum(), 3);
        QCOMPARE(vsb->value(), 3);
        QCOMPARE(events, QStringList({"zoom, painting 0", "open 1, painting 1"}));
        // The views follow the scroll bars and the window's signals.
        QCOMPARE(ev->zoomValue(), w.zoomValue());
        QCOMPARE(tline->zoomValue(), w.zoomValue());
        QCOMPARE(ev->hOffset(), 1);
        QCOMPARE(tline->tOffset(), 1);
        QCOMPARE(ev->position(), 3);
        QVERIFY(ev->isOpen() && tline->isOpen() && child<NRView>(w, "nrview")->isOpen());
        QCOMPARE(w.viewFilter()->showLinks, 0);
        QCOMPARE(w.viewFilter()->processCount(), 3u);
        QCOMPARE(w.viewFilter()->nodeCount(), 3u);

        // Opening another file passes through the closed state.
        events.clear();
        w.openPath(instant_);
        // The close comes first and sends no zoom of its own. A receiver of signalOpen therefore
        // sees false before the next true and can drop what it holds of the old trace.
        QCOMPARE(events, QStringList({"open 0, painting 1", "zoom, painting 0", "open 1, painting 1"}));
        QCOMPARE(w.windowTitle(), QStringLiteral("VESKOR Analyzer - ") + instant_);
    }

    // Ranks 5 and 7 (not 0 .. n - 1): both get a lane, a filter entry and a statistics row.
    void ranksNotFromZero() {
        TraceWriter t;
        // Rank 7 is written first and has the lower node address, so both the file order and the
        // node order put it ahead of rank 5. The checks below expect rank 5 first wherever ranks
        // are listed.
        t.header(7, TraceWriter::ipv4(10, 0, 0, 1)).shortCall(1, 100, 200).shortCall(2, 300, 400);
        t.header(5, TraceWriter::ipv4(10, 0, 0, 2)).shortCall(1, 100, 200).shortCall(2, 300, 450);
        VSKR_anView w;
        fitDiagram(w, 480);
        w.openPath(save("ranks57.vsk", t));
        QVERIFY(w.isOpened());
        TViewFilter& f = *w.viewFilter();
        QCOMPARE(f.processCount(), 2u);
        QCOMPARE(f.rankAt(0), 5u);
        QCOMPARE(f.rankAt(1), 7u);
        // Ranks that do not occur in the trace, below and between the real ones, count as not
        // shown.
        QVERIFY(f.rankShown(5) && f.rankShown(7) && !f.rankShown(0) && !f.rankShown(6));
        // Position 2 equals the number of processes, so no lane is scrolled past and both have to
        // appear.
        const LaneLayout lanes = walkLanes(*w.openTrace(), f, 2, child<EventExpl>(w, "eventview")->height());
        QCOMPARE(lanes.lanes.size(), size_t(2));

        // The rank filter lists the two ranks by their numbers; unticking rank 7 hides its lane.
        ModalDriver driver([](QWidget* dlg) {
            auto* d = static_cast<FltNR_Dlg*>(dlg);
            QCOMPARE(d->box(0)->text(), QStringLiteral("Rank 5"));
            QCOMPARE(d->box(1)->text(), QStringLiteral("Rank 7"));
            // Box numbers follow the filter's sorted list and are not ranks: box 1 is rank 7, the
            // same entry as rankAt(1).
            d->box(1)->setChecked(false);
            d->slotAccept();
        });
        // Returns after the driver has accepted the dialog, so the filter can be checked right
        // away.
        w.slotFltProcess();
        QVERIFY(driver.seen());
        QVERIFY(f.rankShown(5) && !f.rankShown(7));
        QCOMPARE(walkLanes(*w.openTrace(), f, 2, 400).lanes.size(), size_t(1));

        // Row 1 is rank 7 although its node has the lowest address, so the rows are in order of
        // rank. Column 1 holds the node address and column 2 the rank.
        Stat_Dlg nodes(nullptr, 1, w.openTrace());
        QCOMPARE(nodes.table()->rowCount(), 2);
        QCOMPARE(nodes.table()->item(0, 2)->text(), QStringLiteral("5"));
        QCOMPARE(nodes.table()->item(1, 2)->text(), QStringLiteral("7"));
        QCOMPARE(nodes.table()->item(1, 1)->text(), QStringLiteral("10.0.0.1"));
    }

    // Each row gives the state after opening the trace and running the commands. A fitted range
    // ends at the trace's own limits, while a zoom in or out leaves one step of room at each side,
    // which is why the same trace has 3000 to 3007 when opened and 2999 to 3008 after zooming.
    void zoomCommands_data() {
        QTest::addColumn<QString>("trace");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("commands");
        QTest::addColumn<double>("zoom");
        QTest::addColumn<int>("min");
        QTest::addColumn<int>("max");
        QTest::addColumn<int>("value");
        // i = zoom in, o = zoom out, a = zoom all, s = scroll the time window to value 5 first.
        QTest::newRow("in") << "three" << 480 << "i" << 0.00032 << 2 << 14 << 2;
        // The fitted zoom stays as it is, yet the minimum drops from 1 to 0, because the range is
        // still worked out again with its extra step.
        QTest::newRow("out right after opening") << "three" << 480 << "o" << 0.00016 << 0 << 7 << 1;
        // Zooming in had raised the value from 1 to 2. Zooming out keeps that value, as 2 lies
        // within 0 to 7.
        QTest::newRow("in then out") << "three" << 480 << "io" << 0.00016 << 0 << 7 << 2;
        // The scroll value is a step number and is kept as such when the step halves, so the same
        // value 5 stands for an earlier time after zooming in.
        QTest::newRow("scrolled in keeps the value") << "three" << 480 << "si" << 0.00032 << 2 << 14 << 5;
        QTest::newRow("all after scrolling") << "three" << 480 << "sa" << 0.00016 << 1 << 7 << 1;
        QTest::newRow("all after zooming") << "three" << 480 << "iiia" << 0.00016 << 1 << 7 << 1;
        // Span 700 µs in 490 pixels: 0.7, then in to 1.0 (not 1.4), and it stays there.
        QTest::newRow("in from 0.7") << "short" << 490 << "i" << 1.0 << 2999 << 3008 << 3000;
        QTest::newRow("in at 1.0") << "short" << 490 << "ii" << 1.0 << 2999 << 3008 << 3000;
        QTest::newRow("0.7 opened") << "short" << 490 << "" << 0.7 << 3000 << 3007 << 3000;
        // A trace of no length fits as W / 100 µs: 100 px/µs, tick step 1.
        QTest::newRow("instant trace") << "instant" << 480 << "" << 100.0 << 500 << 500 << 500;
        // Zooming in here lowers the zoom, since 1.0 is the upper limit and fitting had gone
        // beyond it to 100. The range shrinks to 4 to 6, and the old value 500 is cut down to its
        // maximum, 6.
        QTest::newRow("instant trace in") << "instant" << 480 << "i" << 1.0 << 4 << 6 << 6;
        QTest::newRow("instant trace out") << "instant" << 480 << "o" << 100.0 << 499 << 501 << 500;
        // From -4500 to 3500 µs (MPI_Init from local 1000 to 5500): 0.06 px/µs, tick step 1000. The
        // left edge is the start rounded down to a whole step, -5000, so the calls before -4000 show.
        QTest::newRow("starts before 0") << "early" << 480 << "" << 0.06 << -5 << 4 << -5;
        // The range ends at 4, so the scroll to 5 stops there; zoom all then has to bring the view
        // back to -5.
        QTest::newRow("starts before 0, all after scrolling") << "early" << 480 << "sa" << 0.06 << -5 << 4 << -5;
    }

    void zoomCommands() {
        QFETCH(QString, trace);
        QFETCH(int, width);
        QFETCH(QString, commands);
        QFETCH(double, zoom);
        QFETCH(int, min);
        QFETCH(int, max);
        QFETCH(int, value);
        // The names "short" and "early" also fall to instant_ here and are replaced just below. A
        // new trace name in the rows needs a branch of its own, or it silently opens the instant
        // trace.
        QString path = trace == "three" ? three_ : instant_;
        if (trace == "short") {
            TraceWriter t;  // from 300 000 to 300 700 µs
            // MPI_Init ends at 0, so the times stay unshifted. The span is 700 µs, and 490 / 700
            // gives the opening zoom of 0.7.
            t.header(0, TraceWriter::ipv4(10, 0, 0, 1)).shortCall(1, 300000, 0).shortCall(2, 300600, 300700);
            path = save("short.vsk", t);
        } else if (trace == "early") {
            TraceWriter t;
            // Here MPI_Init ends at 5500, which becomes time 0: the start at 1000 turns into -4500
            // and the end at 9000 into 3500. The span is 8000 µs, and 480 / 8000 is 0.06.
            t.header(0, TraceWriter::ipv4(10, 0, 0, 1)).shortCall(1, 1000, 5500).shortCall(2, 6000, 9000);
            path = save("early.vsk", t);
        }
        VSKR_anView w;
        fitDiagram(w, width);
        w.openPath(path);
        QVERIFY(w.isOpened());
        auto* hsb = child<QScrollBar>(w, "hsb");
        auto* ev = child<EventExpl>(w, "eventview");
        // Created after the trace is opened, so the zoom signal sent by opening is not counted
        // below.
        QSignalSpy zooms(&w, &VSKR_anView::signalZoom);
        for (QChar c : commands) {
            if (c == 'i')
                w.slotvZoomIn();
            else if (c == 'o')
                w.slotvZoomOut();
            else if (c == 'a')
                w.slotvZoomAll();
            else if (c == 's')
                hsb->setValue(5);
        }
        // QCOMPARE compares doubles with a small relative tolerance, so values reached by doubling
        // and halving need not match the literals bit for bit.
        QCOMPARE(w.zoomValue(), zoom);
        QCOMPARE(hsb->minimum(), min);
        QCOMPARE(hsb->maximum(), max);
        QCOMPARE(hsb->value(), value);
        // Every zoom command emits, even when the zoom stays; the views hold what was sent.
        QCOMPARE(zooms.count(), int(commands.count('i') + commands.count('o') + commands.count('a')));
        QCOMPARE(ev->zoomValue(), zoom);
        QCOMPARE(ev->hOffset(), value);
        QVERIFY(ev->updatesEnabled() && child<TimeLine>(w, "tline")->updatesEnabled());
    }

    // Closing is checked three times: with nothing open, with a trace open, and once more straight
    // after. Of these the middle one is to emit the signal, so receivers are not told twice about
    // the same close.
    void closing() {
        VSKR_anView w;
        QSignalSpy opens(&w, &VSKR_anView::signalOpen);
        w.slotfClose();  // nothing open: nothing happens
        QCOMPARE(opens.count(), 0);

        w.openPath(three_);
        w.slotShowLinks();
        QVERIFY(w.linksItem()->isChecked());
        // Drops the signal from opening, so that the first entry read below belongs to the close.
        opens.clear();
        w.slotfClose();
        QCOMPARE(opens.count(), 1);
        QCOMPARE(opens.at(0).at(0).toBool(), false);
        QVERIFY(!w.isOpened());
        // Both pointers are null after closing, so a pointer taken from the window earlier must
        // not be used beyond this point.
        QVERIFY(!w.openTrace() && !w.viewFilter());
        QCOMPARE(w.windowTitle(), QStringLiteral("VESKOR Analyzer"));
        QVERIFY(!w.linksItem()->isChecked());
        for (const char* name : {"hsb", "vsb"}) {
            auto* sb = child<QScrollBar>(w, name);
            QCOMPARE(sb->minimum(), 0);
            QCOMPARE(sb->maximum(), 0);
            QCOMPARE(sb->value(), 0);
        }
        QVERIFY(!child<EventExpl>(w, "eventview")->isOpen());
        QVERIFY(!child<NRView>(w, "nrview")->isOpen());
        QVERIFY(!child<TimeLine>(w, "tline")->isOpen());
        w.slotfClose();
        QCOMPARE(opens.count(), 1);
    }

    // The rows break off at different stages: the file cannot be found, holds nothing, starts with
    // an unknown record, or has a call with no process to belong to. In each case the window is to
    // end up in the same closed state.
    void failedOpenLeavesClosed_data() {
        QTest::addColumn<QByteArray>("bytes");  // empty: no such file
        QTest::newRow("missing file") << QByteArray();
        // Empty but not null, which is how the test tells an existing file of no length from the
        // null array of the row above, for which no file is written.
        QTest::newRow("empty file") << QByteArray("", 0);
        // The length is given explicitly because the bytes contain zeros, at which a plain string
        // literal would be cut off.
        QTest::newRow("unknown record") << QByteArray("\x41\0\0\0", 4);
        QTest::newRow("call before any header") << QByteArray::fromStdString(TraceWriter().shortCall(1, 0, 5).bytes());
    }

    void failedOpenLeavesClosed() {
        QFETCH(QByteArray, bytes);
        // No test creates a file of this name, so the path stays valid as a missing file for the
        // whole run.
        QString path = dir_.filePath("absent.vsk");
        if (!bytes.isNull()) {
            path = dir_.filePath("bad.vsk");
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(bytes);
        }
        VSKR_anView w;
        // A good trace is opened first, so the test also shows that a failed open does not bring
        // the earlier trace back.
        w.openPath(three_);
        QVERIFY(w.isOpened());
        QSignalSpy zooms(&w, &VSKR_anView::signalZoom);
        QSignalSpy opens(&w, &VSKR_anView::signalOpen);
        w.openPath(path);
        QVERIFY(!w.isOpened());
        QVERIFY(!w.openTrace() && !w.viewFilter());
        QCOMPARE(w.windowTitle(), QStringLiteral("VESKOR Analyzer"));
        // A zoom signal would mean that the window had begun to fit a trace it could not load.
        QCOMPARE(zooms.count(), 0);
        QCOMPARE(opens.count(), 1);  // the close of the previous trace
        QCOMPARE(child<QScrollBar>(w, "hsb")->maximum(), 0);
        QCOMPARE(child<QScrollBar>(w, "vsb")->maximum(), 0);
    }

    void outOfMemoryShowsABoxAndLeavesClosed() {
        NoMemoryWindow w;
        w.show();
        w.openPath(three_);
        QVERIFY(w.isOpened());
        w.fail = true;
        QSignalSpy zooms(&w, &VSKR_anView::signalZoom);
        QSignalSpy opens(&w, &VSKR_anView::signalOpen);
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // Set up before openPath(), which does not return until the box is answered. Everything of
        // interest is copied out of the box before it is dismissed, as it may not exist
        // afterwards.
        ModalDriver drive([&](QWidget* d) {
            auto* box = qobject_cast<QMessageBox*>(d);
            QVERIFY(box);
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            QCOMPARE(box->parentWidget(), static_cast<QWidget*>(&w));
            dismiss(d);
        });
        w.openPath(three_);
        QVERIFY(drive.seen());
        QCOMPARE(title, QStringLiteral("VESKOR Analyzer"));
        QCOMPARE(text, QStringLiteral("Error: memory allocation error"));
        QCOMPARE(icon, QMessageBox::Critical);
        // Closed as after any failed open, and still there to open the next trace.
        QVERIFY(w.isVisible());
        QVERIFY(!w.isOpened());
        QVERIFY(!w.openTrace() && !w.viewFilter());
        QCOMPARE(w.windowTitle(), QStringLiteral("VESKOR Analyzer"));
        QCOMPARE(zooms.count(), 0);
        QCOMPARE(opens.count(), 1);  // the close of the previous trace
        QCOMPARE(child<QScrollBar>(w, "hsb")->maximum(), 0);
        QCOMPARE(child<QScrollBar>(w, "vsb")->maximum(), 0);
        // The same window object is used on purpose: opening again shows that the failure left
        // nothing behind that hinders the next load.
        w.fail = false;
        w.openPath(three_);
        QVERIFY(w.isOpened());
        QCOMPARE(w.windowTitle(), QStringLiteral("VESKOR Analyzer - ") + three_);
    }

    void openThroughFileDialog() {
        VSKR_anView w;
        w.openPath(three_);
        const QString caption = w.windowTitle();
        // Cancelling comes first, while three_ is open and its caption is known. The second round
        // then replaces it with instant_.
        for (bool choose : {false, true}) {
            QStringList filters;
            ModalDriver drive([&](QWidget* d) {
                auto* dlg = qobject_cast<QFileDialog*>(d);
                QVERIFY(dlg);
                filters = dlg->nameFilters();
                if (choose) {
                    dlg->selectFile(instant_);
                    // QFileDialog declares accept() as protected, but it is public in QDialog. The
                    // call through the base pointer is virtual and still runs the file dialog's
                    // own version.
                    static_cast<QDialog*>(dlg)->accept();
                } else {
                    dlg->reject();
                }
            });
            w.slotfOpen();
            QCOMPARE(filters, QStringList({"VESKOR Analyzer (*.vsk)", "OTF2 archives (*.otf2)", "All files (*)"}));
            QVERIFY(w.isOpened());
            // Cancelling keeps the open trace; choosing opens the chosen one.
            QCOMPARE(w.windowTitle(), choose ? QStringLiteral("VESKOR Analyzer - ") + instant_ : caption);
        }
    }

    // The overload for a string list. Without an argument the result is empty, and an absolute
    // path comes back unchanged.
    void traceFromCommandLine() {
        QCOMPARE(VSKR_anView::traceArgument({"trace-viewer"}), QString());
        QCOMPARE(VSKR_anView::traceArgument({"trace-viewer", three_}), three_);
        // A relative name becomes the absolute path that the file dialog would give.
        QCOMPARE(VSKR_anView::traceArgument({"trace-viewer", "run/demo.vsk"}),
                 QDir::current().absoluteFilePath("run/demo.vsk"));
    }

    // A name with a byte that is not UTF-8 (0xE9, Latin-1) reaches the loader as those bytes.
    void commandLineBytesReachLoader() {
        const QByteArray dir = QFile::encodeName(dir_.path());
        // A hexadecimal escape takes in all hexadecimal digits that follow; the dot ends it here,
        // so the byte is 0xE9. The name is kept as a QByteArray throughout, since decoding it to a
        // QString could lose that byte.
        const QByteArray name = dir + "/caf\xE9.vsk";
        QFile::remove(QFile::decodeName(name));
        // Copied through std::filesystem, which takes the bytes of the name directly, where
        // QFile::copy would need them as a QString.
        QVERIFY(std::filesystem::copy_file(QFile::encodeName(three_).toStdString(), name.toStdString(),
                                           std::filesystem::copy_options::overwrite_existing));
        const char* argv[] = {"trace-viewer", name.constData()};
        // This overload takes argc and argv and returns bytes, unlike the one for a string list.
        // It is the form whose result goes to openFile().
        QCOMPARE(VSKR_anView::traceArgument(2, argv), name);
        const char* none[] = {"trace-viewer"};
        QCOMPARE(VSKR_anView::traceArgument(1, none), QByteArray());
        // Relative: the working directory's bytes in front.
        const QString was = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir_.path()));
        const char* relative[] = {"trace-viewer", "caf\xE9.vsk"};
        const QByteArray absolute = VSKR_anView::traceArgument(2, relative);
        // Restored before the comparison: a failing QCOMPARE returns from the test at once, and
        // later tests would then run in the changed directory.
        QDir::setCurrent(was);
        QCOMPARE(absolute, name);

        VSKR_anView w;
        w.openFile(VSKR_anView::traceArgument(2, argv));
        QVERIFY(w.isOpened());
        // Three processes show that the copied file itself was read, and not just that some open
        // succeeded.
        QCOMPARE(w.openTrace()->processCount(), 3u);
        std::filesystem::remove(name.toStdString());
    }

    void pathOutsideLatin1Opens() {
        const QString path = dir_.filePath(QString::fromUtf8("трасса.vsk"));
        // QFile::copy() refuses to overwrite, so a file left under this name has to go first.
        QFile::remove(path);
        QVERIFY(QFile::copy(three_, path));
        VSKR_anView w;
        w.openPath(path);
        QVERIFY(w.isOpened());
        QCOMPARE(w.windowTitle(), QStringLiteral("VESKOR Analyzer - ") + path);
    }

    void linksToggle() {
        VSKR_anView w;
        w.slotShowLinks();  // closed: nothing
        QVERIFY(!w.linksItem()->isChecked());
        w.openPath(three_);
        QVERIFY(w.linksItem()->isCheckable());
        // Called directly and chosen from the menu, each does one inversion.
        w.slotShowLinks();
        QVERIFY(w.linksItem()->isChecked());
        QCOMPARE(w.viewFilter()->showLinks, 1);
        // trigger() makes a checkable action flip its own mark before the window's handler runs.
        // The handler must bring the filter into line with the mark and not invert the mark a
        // second time, while a direct call of slotShowLinks() has to do both.
        w.linksItem()->trigger();
        QVERIFY(!w.linksItem()->isChecked());
        QCOMPARE(w.viewFilter()->showLinks, 0);
        w.linksItem()->trigger();
        QVERIFY(w.linksItem()->isChecked());
        QCOMPARE(w.viewFilter()->showLinks, 1);
        w.slotfClose();
        QVERIFY(!w.linksItem()->isChecked());
        // Qt flips the mark by itself here too, so the window has to take it back when no trace is
        // open.
        w.linksItem()->trigger();  // closed again: the mark stays off
        QVERIFY(!w.linksItem()->isChecked());
        w.openPath(three_);
        QVERIFY(!w.linksItem()->isChecked());
        QCOMPARE(w.viewFilter()->showLinks, 0);
    }

    void scrollReachesDiagramBeforePanel() {
        // Declared before the window because the lambda connected below refers to it.
        QList<int> seenByDiagram;
        VSKR_anView w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.openPath(three_);
        auto* ev = child<EventExpl>(w, "eventview");
        auto* nr = child<NRView>(w, "nrview");
        auto* vsb = child<QScrollBar>(w, "vsb");
        auto* hsb = child<QScrollBar>(w, "hsb");
        // Records where the diagram stands at the moment the panel reports its update. If the
        // scroll bar reached the panel first, the list would hold the previous positions, 3 and 1.
        connect(nr, &NRView::signalUpdated, this, [&] { seenByDiagram << ev->position(); });
        // Both values differ from the one before, starting from 3. A scroll bar emits nothing when
        // set to the value it already has.
        vsb->setValue(1);
        vsb->setValue(2);
        // When the panel asks the diagram to redraw, the diagram already holds the new position.
        QCOMPARE(seenByDiagram, QList<int>({1, 2}));
        QCOMPARE(nr->position(), 2);
        hsb->setValue(4);
        QCOMPARE(ev->hOffset(), 4);
        QCOMPARE(child<TimeLine>(w, "tline")->tOffset(), 4);
    }

    void sortThenFilterThenScroll() {
        VSKR_anView w;
        fitDiagram(w, 480);
        w.openPath(three_);
        auto* ev = child<EventExpl>(w, "eventview");
        auto* nr = child<NRView>(w, "nrview");
        TTrace* t = w.openTrace();
        // Rank of the process on the diagram's lane k, found by clicking on its bar.
        auto rankOnLane = [&](int k) -> int64_t {
            unsigned process = 0;
            TFunc* call = nullptr;
            if (!ev->hitTest(400, ev->height() - 20 * k - 10, process, call)) return -1;
            return t->rankOf(process);
        };
        QCOMPARE(rankOnLane(0), 1);  // loaded in node order: ranks 2, 0, 1, the last at the bottom
        child<QPushButton>(w, "RankButton")->click();
        // The sort reorders the trace itself, so process indices change their meaning with it.
        // Index 0 was rank 2 before and is rank 0 now.
        QCOMPARE(t->rankOf(0), 0);
        QCOMPARE(rankOnLane(0), 2);
        QCOMPARE(rankOnLane(1), 1);
        QCOMPARE(rankOnLane(2), 0);

        {
            ModalDriver drive([](QWidget* d) {
                auto* dlg = qobject_cast<FltNR_Dlg*>(d);
                QVERIFY(dlg);
                // The boxes are numbered by rank order here, so box 1 is rank 1.
                dlg->box(1)->setChecked(false);
                dlg->slotAccept();
            });
            w.slotFltProcess();
            QCOMPARE(drive.className(), QStringLiteral("FltNR_Dlg"));
        }
        QCOMPARE(w.viewFilter()->rankShown(1), 0);
        QCOMPARE(rankOnLane(0), 2);
        QCOMPARE(rankOnLane(1), 0);  // the lanes above close up
        QCOMPARE(rankOnLane(2), -1);

        // The value falls from 3 to 2, the maximum less one lane. That lane is counted among the
        // shown processes from the bottom, so rank 2 goes and rank 0 moves down to lane 0.
        QTest::keyClick(&w, Qt::Key_Down);  // scroll count 1: rank 2 scrolled past
        QCOMPARE(ev->position(), 2);
        QCOMPARE(nr->position(), 2);
        QCOMPARE(rankOnLane(0), 0);
        QCOMPARE(rankOnLane(1), -1);

        child<QPushButton>(w, "NodeButton")->click();  // back to ranks 2, 0, 1: rank 1 hidden, 1 past
        // The filter and the scroll position both survive the sort. In the order 2, 0, 1 the
        // hidden rank 1 takes no lane, rank 0 is the one scrolled past, and rank 2 is left on the
        // lowest lane.
        QCOMPARE(rankOnLane(0), 2);
        QCOMPARE(rankOnLane(1), -1);
    }

    void filterDialogs_data() {
        QTest::addColumn<bool>("ranks");
        QTest::addColumn<bool>("accept");
        QTest::newRow("node accepted") << false << true;
        QTest::newRow("node cancelled") << false << false;
        QTest::newRow("rank accepted") << true << true;
        QTest::newRow("rank cancelled") << true << false;
    }

    void filterDialogs() {
        QFETCH(bool, ranks);
        QFETCH(bool, accept);
        int updates = 0;
        VSKR_anView w;
        w.openPath(three_);
        TViewFilter* f = w.viewFilter();
        connect(child<NRView>(w, "nrview"), &NRView::signalUpdated, this, [&] { ++updates; });
        QString title;
        int entries = -1;
        // `tick` is the state in which the first box is expected to open; the driver then flips it
        // and ends the dialog in the way the row asks for. The third box is checked as well, to
        // see that the other entries stay ticked.
        auto run = [&](bool tick) {
            ModalDriver drive([&](QWidget* d) {
                auto* dlg = qobject_cast<FltNR_Dlg*>(d);
                QVERIFY(dlg);
                title = dlg->windowTitle();
                entries = dlg->count();
                QVERIFY(dlg->box(0)->isChecked() == tick);
                QVERIFY(dlg->box(2)->isChecked());
                dlg->box(0)->setChecked(!tick);
                if (accept)
                    dlg->slotAccept();
                else
                    dlg->reject();
            });
            if (ranks)
                w.slotFltProcess();
            else
                w.slotFltNodes();
            QVERIFY(drive.seen());
        };
        run(true);
        QCOMPARE(title, ranks ? QStringLiteral("Rank filter") : QStringLiteral("Node filter"));
        QCOMPARE(entries, 3);
        auto shown = [&](int i) { return ranks ? f->rankShown(i) : f->nodeShown(i); };
        // Reads the filter that was not edited. Ranks and nodes share the dialog class, so a
        // mix-up of their flags would show here.
        auto other = [&](int i) { return ranks ? f->nodeShown(i) : f->rankShown(i); };
        QCOMPARE(shown(0), accept ? 0 : 1);
        QCOMPARE(shown(1), 1);
        QCOMPARE(other(0), 1);
        // Checked before the second run, which would add another update. A cancelled dialog is not
        // to cause a redraw at all.
        QCOMPARE(updates, accept ? 1 : 0);
        if (accept) run(false);  // the dialog shows the flags as last accepted
    }

    void eventsFilter() {
        VSKR_anView w;
        w.openPath(three_);
        ModalDriver drive([](QWidget* d) {
            auto* dlg = qobject_cast<FltEv_Dlg*>(d);
            QVERIFY(dlg);
            QCOMPARE(dlg->count(), int(TViewFilter::eventCount()));
            for (int i = 0; i < dlg->count(); ++i) QVERIFY(dlg->box(i)->isChecked());
            // The boxes are ordered by event index, which need not equal the call kind, so kind 2
            // is translated first.
            dlg->box(int(TViewFilter::eventIndex(2)))->setChecked(false);
            dlg->slotAccept();
        });
        w.slotFltEvents();
        QVERIFY(drive.seen());
        QVERIFY(!w.viewFilter()->kindShown(2));
        QVERIFY(w.viewFilter()->kindShown(1));
        w.openPath(three_);  // the choice belongs to the trace's filter
        QVERIFY(w.viewFilter()->kindShown(2));
    }

    // The last column is compared with the text put together in menus(): the class name, then the
    // kind for a statistics dialog or the title for a node or rank filter. The numbers of the
    // kinds do not follow the menu: "Data si&ze transfered" is kind 5 and "&Counters" after it is
    // kind 4.
    void menus_data() {
        QTest::addColumn<bool>("statistics");
        QTest::addColumn<int>("item");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QKeySequence>("key");
        QTest::addColumn<QString>("dialog");  // class and title, or the kind of the statistics dialog
        QTest::newRow("events") << false << 0 << "&Events" << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E)
                                << "FltEv_Dlg";
        QTest::newRow("nodes") << false << 1 << "&Nodes" << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N)
                               << "FltNR_Dlg Node filter";
        QTest::newRow("process") << false << 2 << "&Process" << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P)
                                 << "FltNR_Dlg Rank filter";
        QTest::newRow("links") << false << 3 << "Show &Links" << QKeySequence(Qt::CTRL | Qt::Key_L) << "";
        QTest::newRow("nodes-ranks") << true << 0 << "&Nodes-Ranks" << QKeySequence(Qt::CTRL | Qt::Key_N)
                                     << "Stat_Dlg 1";
        QTest::newRow("stat process") << true << 1 << "&Process" << QKeySequence(Qt::CTRL | Qt::Key_P) << "Stat_Dlg 2";
        QTest::newRow("send-recv") << true << 2 << "&Send-Recv" << QKeySequence(Qt::CTRL | Qt::Key_S) << "Stat_Dlg 3";
        QTest::newRow("data size") << true << 3 << "Data si&ze transfered" << QKeySequence(Qt::CTRL | Qt::Key_Z)
                                   << "Stat_Dlg 5";
        QTest::newRow("counters") << true << 4 << "&Counters" << QKeySequence(Qt::CTRL | Qt::Key_C) << "Stat_Dlg 4";
    }

    void menus() {
        QFETCH(bool, statistics);
        QFETCH(int, item);
        QFETCH(QString, text);
        QFETCH(QKeySequence, key);
        QFETCH(QString, dialog);
        VSKR_anView w;
        QMenu* menu = statistics ? w.statisticsMenu() : w.filterMenu();
        // The counts include items that have no row here, so adding a menu entry means changing
        // them even if it gets no test of its own. Items are addressed by position, and a new one
        // in the middle would shift the rows.
        QCOMPARE(menu->actions().size(), statistics ? 7 : 4);  // Functions and Wait states last
        QAction* a = menu->actions().at(item);
        QCOMPARE(a->text(), text);
        QCOMPARE(a->shortcut(), key);
        QCOMPARE(a->isCheckable(), a == w.linksItem());

        // Closed: the menu does not pop up and its items do nothing.
        statistics ? w.slotStatMenu() : w.slotFltMenu();
        QVERIFY(!menu->isVisible());
        {
            // In a block of its own, so this driver and its timer are gone before the second one
            // starts. The wait of 20 ms gives the 5 ms timer time to notice a dialog that should
            // not be there.
            ModalDriver drive(dismiss);
            a->trigger();
            QTest::qWait(20);
            QVERIFY(!drive.seen());
        }

        w.openPath(three_);
        // The menu is popped up without blocking, so the test goes on while it is visible and can
        // close it itself.
        statistics ? w.slotStatMenu() : w.slotFltMenu();
        QVERIFY(menu->isVisible());
        menu->close();
        QString seen;
        ModalDriver drive([&](QWidget* d) {
            seen = QString::fromLatin1(d->metaObject()->className());
            if (auto* s = qobject_cast<Stat_Dlg*>(d))
                seen += ' ' + QString::number(s->kind());
            else if (qobject_cast<FltNR_Dlg*>(d))
                seen += ' ' + d->windowTitle();
            dismiss(d);
        });
        a->trigger();
        // A dialog is finished by the time trigger() returns, so the text is complete. For the
        // links item no dialog opens and it stays empty, as in its row.
        QCOMPARE(seen, dialog);
        if (a == w.linksItem()) QCOMPARE(w.viewFilter()->showLinks, 1);
    }

    // The `state` column is split at spaces: its first word selects the check and the numbers are
    // picked out by position. The rows assume the start set up in accelerators(), with the trace
    // sorted by rank and the time window at value 5.
    void accelerators_data() {
        QTest::addColumn<QKeySequence>("key");
        QTest::addColumn<QString>("open");    // menu held open while the key is pressed
        QTest::addColumn<QString>("dialog");  // class (and kind or title) of the dialog it opens
        QTest::addColumn<QString>("state");   // what it changes otherwise
        QTest::newRow("Ctrl+O") << QKeySequence(Qt::CTRL | Qt::Key_O) << ""
                                << "QFileDialog"
                                << "open";
        QTest::newRow("Ctrl+X") << QKeySequence(Qt::CTRL | Qt::Key_X) << ""
                                << ""
                                << "closed";
        QTest::newRow("=") << QKeySequence(Qt::Key_Equal) << ""
                           << ""
                           << "zoom 0.00032 value 5";
        // The fitted zoom stays at 0.00016 and the scroll value is kept, in contrast to the next
        // row, where fitting brings it back to 1.
        QTest::newRow("-") << QKeySequence(Qt::Key_Minus) << ""
                           << ""
                           << "zoom 0.00016 value 5";
        QTest::newRow("1") << QKeySequence(Qt::Key_1) << ""
                           << ""
                           << "zoom 0.00016 value 1";
        QTest::newRow("Ctrl+H") << QKeySequence(Qt::CTRL | Qt::Key_H) << ""
                                << "Check_Dlg"
                                << "open";
        QTest::newRow("Ctrl+R") << QKeySequence(Qt::CTRL | Qt::Key_R) << ""
                                << ""
                                << "first rank 0";
        // The node button wins over "&Nodes-Ranks" while the menu is closed ...
        QTest::newRow("Ctrl+N") << QKeySequence(Qt::CTRL | Qt::Key_N) << ""
                                << ""
                                << "first rank 2";
        // ... and the menu item acts while its menu is open.
        QTest::newRow("Ctrl+N in menu") << QKeySequence(Qt::CTRL | Qt::Key_N) << "stat"
                                        << "Stat_Dlg 1"
                                        << "first rank 0";
        QTest::newRow("Ctrl+P") << QKeySequence(Qt::CTRL | Qt::Key_P) << ""
                                << "Stat_Dlg 2"
                                << "open";
        QTest::newRow("Ctrl+S") << QKeySequence(Qt::CTRL | Qt::Key_S) << ""
                                << "Stat_Dlg 3"
                                << "open";
        QTest::newRow("Ctrl+Z") << QKeySequence(Qt::CTRL | Qt::Key_Z) << ""
                                << "Stat_Dlg 5"
                                << "open";
        QTest::newRow("Ctrl+C") << QKeySequence(Qt::CTRL | Qt::Key_C) << ""
                                << "Stat_Dlg 4"
                                << "open";
        QTest::newRow("Ctrl+C in menu") << QKeySequence(Qt::CTRL | Qt::Key_C) << "stat"
                                        << "Stat_Dlg 4"
                                        << "open";
        QTest::newRow("Ctrl+Shift+E") << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E) << ""
                                      << "FltEv_Dlg"
                                      << "open";
        QTest::newRow("Ctrl+Shift+N") << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N) << ""
                                      << "FltNR_Dlg Node filter"
                                      << "open";
        QTest::newRow("Ctrl+Shift+P") << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P) << ""
                                      << "FltNR_Dlg Rank filter"
                                      << "open";
        QTest::newRow("Ctrl+L") << QKeySequence(Qt::CTRL | Qt::Key_L) << ""
                                << ""
                                << "links 1";
        QTest::newRow("Ctrl+L in menu") << QKeySequence(Qt::CTRL | Qt::Key_L) << "flt"
                                        << ""
                                        << "links 1";
    }

    void accelerators() {
        QFETCH(QKeySequence, key);
        QFETCH(QString, open);
        QFETCH(QString, dialog);
        QFETCH(QString, state);
        VSKR_anView w;
        fitDiagram(w, 480);
        activate(w);
        w.openPath(three_);
        // From here rank 0 comes first, so Ctrl+N on the node button is visible as a change to
        // rank 2. With the menu open the same keys must leave rank 0 in front.
        w.slotSortByRank();
        child<QScrollBar>(w, "hsb")->setValue(5);
        if (!open.isEmpty()) {
            open == "stat" ? w.slotStatMenu() : w.slotFltMenu();
            QMenu* m = open == "stat" ? w.statisticsMenu() : w.filterMenu();
            // Keys sent before the menu is on the screen might not reach it.
            QVERIFY(QTest::qWaitForWindowExposed(m));
        }
        QString seen;
        ModalDriver drive([&](QWidget* d) {
            seen = QString::fromLatin1(d->metaObject()->className());
            if (auto* s = qobject_cast<Stat_Dlg*>(d))
                seen += ' ' + QString::number(s->kind());
            else if (qobject_cast<FltNR_Dlg*>(d))
                seen += ' ' + d->windowTitle();
            dismiss(d);
        });
        // An open popup menu takes the keyboard, so the key goes to the menu in those rows and to
        // the window otherwise.
        QWidget* target = open.isEmpty() ? static_cast<QWidget*>(&w)
                                         : (open == "stat" ? w.statisticsMenu() : w.filterMenu());
        QTest::keySequence(target, key);
        if (dialog.isEmpty()) {
            QTest::qWait(250);  // a button's shortcut clicks it after a short delay
            QCOMPARE(seen, QString());
        } else {
            QTRY_COMPARE(seen, dialog);
        }
        // Holds for the rows with an open menu too: acting on the key also closes the menu.
        QVERIFY(!w.filterMenu()->isVisible() && !w.statisticsMenu()->isVisible());

        const QStringList s = state.split(' ');
        if (s[0] == "open") {
            QVERIFY(w.isOpened());
        } else if (s[0] == "closed") {
            QTRY_VERIFY(!w.isOpened());
        } else if (s[0] == "zoom") {
            // Retried, because the zoom buttons act on their shortcuts with a delay. Once the zoom
            // is right the scroll value can be compared directly, since the same command sets
            // both.
            QTRY_COMPARE(w.zoomValue(), s[1].toDouble());
            QCOMPARE(child<QScrollBar>(w, "hsb")->value(), s[3].toInt());
        } else if (s[0] == "first") {
            QTRY_COMPARE(w.openTrace()->rankOf(0), s[2].toLongLong());
        } else if (s[0] == "links") {
            QTRY_COMPARE(w.viewFilter()->showLinks, s[1].toInt());
            QVERIFY(w.linksItem()->isChecked());
        }
    }

    // Calls the commands one after another with no trace and no filter behind them. Each has to
    // return early by itself; a dialog that did open would be dismissed by the driver and noticed
    // through seen(), so the test would fail rather than hang.
    void commandsIdleWhileClosed() {
        VSKR_anView w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QSignalSpy zooms(&w, &VSKR_anView::signalZoom);
        ModalDriver drive(dismiss);
        w.slotvZoomIn();
        w.slotvZoomOut();
        w.slotvZoomAll();
        w.slotSortByRank();
        w.slotSortByNode();
        w.slotFltNodes();
        w.slotFltProcess();
        w.slotFltEvents();
        w.slotShowLinks();
        w.slotStatNodesRanks();
        w.slotStatProcess();
        w.slotStatSRMatrix();
        w.slotStatCounters();
        w.slotStatSZMatrix();
        w.slotCheck();
        w.slotFltMenu();
        w.slotStatMenu();
        QTest::qWait(20);
        QVERIFY(!drive.seen());
        QCOMPARE(zooms.count(), 0);
        QVERIFY(!w.filterMenu()->isVisible() && !w.statisticsMenu()->isVisible());
        QVERIFY(!w.linksItem()->isChecked());
    }

    // The palette is not tied to a trace, so unlike the other dialogs of the window it has to open
    // in the closed state as well.
    void paletteInBothStates() {
        VSKR_anView w;
        for (bool withTrace : {false, true}) {
            if (withTrace) w.openPath(three_);
            QString title;
            ModalDriver drive([&](QWidget* d) {
                title = d->windowTitle();
                dismiss(d);
            });
            w.slotvPalette();
            QCOMPARE(title, QStringLiteral("Color palette"));
        }
    }

    // Every row starts at 1 in a horizontal range of 1 to 7 and at 3 in a vertical range of 0 to
    // 3. Up raises the vertical value and down lowers it: "ddu" goes 3, 2, 1, 2, and the fourth
    // step of "dddd" stays at 0.
    void arrowKeys_data() {
        QTest::addColumn<QString>("keys");  // r l u d
        QTest::addColumn<int>("h");
        QTest::addColumn<int>("v");
        QTest::newRow("right") << "r" << 2 << 3;
        QTest::newRow("left at the minimum") << "l" << 1 << 3;
        QTest::newRow("right right left") << "rrl" << 2 << 3;
        QTest::newRow("up at the maximum") << "u" << 1 << 3;
        QTest::newRow("down") << "d" << 1 << 2;
        QTest::newRow("down down up") << "ddu" << 1 << 2;
        QTest::newRow("down past the top") << "dddd" << 1 << 0;
    }

    void arrowKeys() {
        QFETCH(QString, keys);
        QFETCH(int, h);
        QFETCH(int, v);
        VSKR_anView w;
        fitDiagram(w, 480);
        w.openPath(three_);
        // A clicked button keeps no focus that would swallow the keys.
        QTest::mouseClick(child<QPushButton>(w, "RankButton"), Qt::LeftButton);
        for (QChar c : keys) {
            const Qt::Key k = c == 'r' ? Qt::Key_Right : c == 'l' ? Qt::Key_Left : c == 'u' ? Qt::Key_Up : Qt::Key_Down;
            // Looked up again for each key and sent where the keyboard would send it. If the
            // clicked button had kept the focus, it would receive the key and the scroll bars
            // would not move.
            QWidget* focus = QApplication::focusWidget();
            QTest::keyClick(focus && w.isAncestorOf(focus) ? focus : &w, k);
        }
        QCOMPARE(child<QScrollBar>(w, "hsb")->value(), h);
        QCOMPARE(child<QScrollBar>(w, "vsb")->value(), v);
        QCOMPARE(child<EventExpl>(w, "eventview")->hOffset(), h);
        QCOMPARE(child<NRView>(w, "nrview")->position(), v);
    }

    void callDetails_data() {
        QTest::addColumn<bool>("sorted");
        QTest::addColumn<uint>("process");
        QTest::addColumn<uint>("kind");
        QTest::addColumn<uint>("location");
        QTest::addColumn<QString>("text");
        QTest::newRow("first process") << false << 0u << 2u << TraceWriter::location(1, 120)
                                       << "File: solver.c\nLine: 120\nNode: 10.0.0.1\nRank: 2\nFunction: MPI_Finalize";
        QTest::newRow("after sorting by rank")
            << true << 0u << 2u << TraceWriter::location(1, 120)
            << "File: solver.c\nLine: 120\nNode: 10.0.0.2\nRank: 0\nFunction: MPI_Finalize";
        // The flag 0x800 is set on top of kind 3, and the function is still to be named MPI_Send.
        // File 9 has no entry in the database, which reads "Unknown", unlike file 0 below.
        QTest::newRow("unfinished, file not in the database")
            << false << 1u << (3u | 0x800u) << TraceWriter::location(9, 65535)
            << "File: Unknown\nLine: 65535\nNode: 10.0.0.2\nRank: 0\nFunction: MPI_Send";
        // File 0 lies below the database's largest file number: an empty name.
        QTest::newRow("index out of range")
            << false << 3u << 65u << 0u << "File: \nLine: 0\nNode: 0.0.0.0\nRank: -1\nFunction: Unknown";
    }

    void callDetails() {
        QFETCH(bool, sorted);
        QFETCH(uint, process);
        QFETCH(uint, kind);
        QFETCH(uint, location);
        QFETCH(QString, text);
        VSKR_anView w;
        w.openPath(three_);
        if (sorted) w.slotSortByRank();
        // The record joins the process, which keeps its location.
        TCall call;
        call.kind = kind;
        call.location = location;
        TFunc stray;
        stray.kind = kind;
        // Used when the process index is out of range: a record that belongs to no process and
        // therefore has no location to be found.
        const TFunc* record = &stray;
        TTrace* t = w.openTrace();
        if (t && process < t->processCount()) {
            t->processes[process]->addCall(call);
            // The pointer is taken after the call has been added, and it refers to the element
            // inside the process. The window can then find the location that goes with it, which a
            // copy of the record would not allow.
            record = &t->processes[process]->calls.back();
        }
        QCOMPARE(w.callDetails(process, record), text);
    }

    void callDetailsBox() {
        VSKR_anView w;
        fitDiagram(w, 480);
        w.openPath(three_);
        QString title, text;
        int buttons = 0;
        ModalDriver drive([&](QWidget* d) {
            auto* box = qobject_cast<QMessageBox*>(d);
            QVERIFY(box);
            title = box->windowTitle();
            text = box->text();
            buttons = int(box->buttons().size());
            QCOMPARE(box->parentWidget(), static_cast<QWidget*>(&w));
            dismiss(d);
        });
        // A click on the bottom lane's bar reaches the box through the diagram's signal.
        auto* ev = child<EventExpl>(w, "eventview");
        QTest::mouseClick(ev, Qt::LeftButton, {}, QPoint(400, ev->height() - 10));
        QCOMPARE(title, QStringLiteral("display text"));
        QCOMPARE(text, QStringLiteral("File: solver.c\nLine: 120\nNode: 10.0.0.3\nRank: 1\nFunction: MPI_Finalize"));
        QCOMPARE(buttons, 1);
    }

private:
    // Incremented by count() and read in toolBarButtons(), which resets it before each click.
    int counter_ = 0;
};

// Supplies main() with a QApplication, which the widgets need. The include below brings in the
// meta-object code of the test class; it is required because a class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_MAIN(WindowTest)
#include "WindowTest.moc"
