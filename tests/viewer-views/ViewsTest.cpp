// Views of the viewer: time scale, ruler, lane walk, diagram pixels, hit test, panel, palette,
// and the crowded-lane drawing checked against a plain record-by-record drawing.
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "EventExpl.h"
#include "LaneWalk.h"
#include "NRView.h"
#include "Palette_Dlg.h"
#include "TPalette.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeLine.h"
#include "TimeScale.h"

namespace {

// A trace built in memory: exact times, shifts and links, independent of the reader.
struct Fixture {
    // The views and filters in the tests hold pointers into this trace, so the fixture must
    // outlive them. That is why each test builds the fixture first and the widgets after it.
    TTrace trace;
    // Appends a process, so its index is the call order and need not match its rank. The returned
    // reference survives later calls because the list holds unique_ptrs: growing it moves the
    // pointers, not the processes. The node table grows on demand, which lets shift() address a
    // node once a process on it exists.
    TProcess& proc(uint32_t rank, uint32_t nodeIndex) {
        trace.processes.push_back(std::make_unique<TProcess>(0x0100007fu + nodeIndex, nodeIndex, rank));
        if (trace.nodes.size() <= nodeIndex) trace.nodes.resize(nodeIndex + 1);
        return *trace.processes.back();
    }
    // Records go into a plain vector, so a further call() on the same process can move the earlier
    // ones. Links keep pointers to records, so they may be added only after the last call() on the
    // process they point into.
    static void call(TProcess& p, uint32_t kind, int64_t s, int64_t e) {
        TFunc f;
        f.kind = kind;
        f.start = s;
        f.end = e;
        p.calls.push_back(f);
    }
    // The shift of a node is the first value minus the second, so 1000 + by against 1000 gives
    // exactly by. The node must already exist, since this indexes the table without growing it.
    void shift(uint32_t nodeIndex, int64_t by) { trace.nodes[nodeIndex] = TNode{1000 + by, 1000}; }
    // Comes last, once processes, calls, shifts and links are in place; the tests read counts and
    // times of the trace only after it.
    void done() { trace.reindex(); }
};

// Lanes of the small fixture (H = 100, pos = 3): index 2 (rank 1) at the bottom, mid 90;
// index 1 (rank 0, node shifted by +100) mid 70; index 0 (rank 2) mid 50. Zoom 1, offset 0: t0 = 0, t1 = 470.
std::unique_ptr<Fixture> smallTrace() {
    auto fx = std::make_unique<Fixture>();
    // Ranks 2, 0, 1 are given to indices 0, 1, 2 on purpose: code that mixes up a rank and a
    // process index then draws or reports the wrong lane.
    TProcess& a = fx->proc(2, 0);
    TProcess& b = fx->proc(0, 1);
    TProcess& c = fx->proc(1, 0);
    fx->shift(1, 100);
    Fixture::call(a, 4, 190, 200);
    Fixture::call(a, 4, 390, 400);
    Fixture::call(a, 3, 450, 455);
    Fixture::call(b, 5, 0, 50);
    Fixture::call(b, 6, 250, 260);
    Fixture::call(b, 3, 300, 310);
    // Starts before t0, so it must be clipped to column 0 and end at 20. Its counterpart is the
    // last call of this process, 400 to 600, which is clipped at t1 = 470.
    Fixture::call(c, 3, -50, 20);
    Fixture::call(c, 4, 100, 150);
    // 0x800 is the unfinished bit on top of kind 3: the bar has the colour of kind 3 and gets an
    // extra mark at its end, x = 250.
    Fixture::call(c, 0x803, 200, 250);
    Fixture::call(c, 65, 300, 300);
    Fixture::call(c, 8, 400, 600);
    c.addLink(c.calls[2], 2, &a.calls[0]);  // vertical line at x = 200 to the top lane
    b.addLink(b.calls[2], 2, &a.calls[1]);  // vertical line at x = 400
    a.addLink(a.calls[2], 1, &c.calls[4]);  // receive ends after t1: cut at the right edge
    fx->done();
    return fx;
}

// Calls draw() directly with its own size, so the widget needs no window and no resize. A new
// QImage has undefined contents, so comparing the result relies on draw() painting the whole
// background itself.
QImage render(EventExpl& ex, int W, int H) {
    QImage img(W, H, QImage::Format_RGB32);
    QPainter p(&img);
    ex.draw(p, W, H);
    return img;
}

// The plain drawing, record by record from each lane's first record, links found by walking the
// process list: the reference for the diagram's own drawing.
void plainDraw(QPainter& p, int W, int H, TTrace& tr, const TViewFilter& f, double zoom, int offset, int pos) {
    // Expects pos to be at most the process count. With a larger pos, scroll would turn negative:
    // the lanes would still start at the bottom, but the link rows computed from after - scroll
    // would be displaced.
    p.fillRect(0, 0, W, H, QColor(0, 0, 0));
    const TimeScale sc(zoom);
    const int64_t t0 = sc.leftTime(offset), t1 = sc.rightTime(t0, W);
    const TPalette pal;
    // pos is a scroll position counted against all processes, hidden ones included. With n = 3 and
    // pos = 2 one process is skipped, and the skipping below counts only processes that take part.
    const int64_t n = tr.processCount(), scroll = n - pos;
    auto takesPart = [&](const TProcess& q) { return f.nodeShown(q.nodeIndex) && f.rankShown(q.rank); };
    int64_t skipped = 0, lane = 0;
    // Lanes fill from the bottom up, starting with the last process of the list.
    for (int64_t i = n - 1; i >= 0; --i) {
        TProcess& q = *tr.processes[i];
        if (!takesPart(q)) continue;
        if (skipped < scroll) {
            ++skipped;
            continue;
        }
        // B is the row just below the lane. With H = 100 the lanes get B = 100, 80, 60, 40, 20 and
        // the sixth would get 0 and ends the walk; a lane cut by the top edge is still drawn.
        const int B = H - 20 * static_cast<int>(lane);
        if (B <= 0) break;
        ++lane;
        const int mid = B - 10;
        const int64_t shift = tr.nodeShift(q.nodeIndex);
        for (const TFunc& r : q.calls) {
            int64_t s = r.start + shift, e = r.end + shift;
            const int64_t ue = e;
            if (e < t0) continue;
            // Stops the lane instead of skipping the record, so a later record that starts earlier
            // is left out as well. The diagram has to stop at the same record, or the pictures
            // differ on non-monotonic traces.
            if (s > t1) break;
            // Clipping does not put the ends in order: a record that ends before it starts still
            // has e below s here, and paintBar receives them that way.
            s = std::max(s, t0);
            e = std::min(e, t1);
            // Hiding a kind skips the painting only. The hidden record still reaches the
            // end-of-window test at the bottom of the loop and can end the lane.
            if (f.kindShown(r.kind)) {
                // The unfinished bit is masked off before the colour lookup, so 0x803 is drawn in
                // the colour of 3.
                const QRgb rgb = pal.rgbFor(r.kind & ~0x800u);
                const int x1 = sc.xOf(s, t0);
                // A record of kind 65 is a point event: it is drawn at its start alone, and its
                // end plays no part in the picture.
                if (r.kind == 65) {
                    EventExpl::paintCross(p, x1, B, rgb);
                } else {
                    const int x2 = sc.xOf(e, t0);
                    EventExpl::paintBar(p, x1, x2, mid, rgb);
                    if (r.kind & 0x800) EventExpl::paintMark(p, x2, B, rgb);
                }
                // An empty span stands in when links are off, so the loop body runs zero times.
                // Links of a hidden kind are not drawn either, because this sits inside the kind
                // test.
                for (const TLink& l : f.showLinks ? q.linksOf(r) : std::span<const TLink>()) {
                    // A link names its receiver by rank, so the process index has to be searched
                    // for; the first process with that rank wins, and a rank that is not found
                    // drops the link.
                    int64_t ri = -1;
                    for (int64_t k = 0; k < n && ri < 0; ++k)
                        if (tr.processes[k]->rank == l.rank) ri = k;
                    if (ri < 0 || !takesPart(*tr.processes[ri])) continue;
                    int64_t after = 0;
                    // Counts the shown processes below the receiver; minus the scroll this is its
                    // lane number. A receiver scrolled out below gets a negative lane: with after
                    // = 0 and scroll = 1, ym is H + 10, so the line runs out through the bottom
                    // edge.
                    for (int64_t k = ri + 1; k < n; ++k) after += takesPart(*tr.processes[k]);
                    int ym = H - 20 * static_cast<int>(after - scroll) - 10;
                    int64_t te = l.call->end + tr.nodeShift(tr.processes[ri]->nodeIndex);
                    // A receive after t1 is cut at the right edge at the proportional height. For
                    // the last link of smallTrace, s = 450, te = 600, mid = 50 and ym = 90: 20 *
                    // 40 / 150 truncates to 5, so the line ends at (470, 55). The divisor is
                    // positive because te > t1 >= s.
                    if (te > t1) {
                        ym = mid + static_cast<int>(std::trunc(double(t1 - s) * (ym - mid) / double(te - s)));
                        te = t1;
                    }
                    EventExpl::paintLink(p, x1, mid, sc.xOf(te, t0), ym);
                }
            }
            // A record that reaches t1 ends the lane, even if its kind is hidden. Records after it
            // are not drawn, including any that would start inside the window.
            if (ue >= t1) break;
        }
    }
}

// Compares row by row and returns the first differing pixel with both colours in hex, or an empty
// string when the images match. It loops over the size of a alone, so both images must have the
// same size.
QString firstDifference(const QImage& a, const QImage& b) {
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                return QStringLiteral("(%1,%2): %3 vs %4")
                    .arg(x)
                    .arg(y)
                    .arg(a.pixel(x, y), 0, 16)
                    .arg(b.pixel(x, y), 0, 16);
    return QString();
}

// The alpha byte is ff because QImage::pixel() reports Format_RGB32 pixels as fully opaque;
// without it no comparison would match.
constexpr QRgb BLACK = 0xff000000, WHITE = 0xffffffff;

}  // namespace

// Qt Test runs each private slot as a test. A slot with a partner ending in _data runs once per
// row of that table and reads the row's columns with QFETCH, by name and exact type. The tests
// share no members, so each one builds its own trace, filter and widgets.
class ViewsTest : public QObject {
    Q_OBJECT
private slots:
    void timeScale_data();
    void timeScale();
    void fitZoom_data();
    void fitZoom();
    void rulerTicks_data();
    void rulerTicks();
    void rulerPixels();
    void laneWalk_data();
    void laneWalk();
    void diagramPixels_data();
    void diagramPixels();
    void hitTest_data();
    void hitTest();
    void clickEmitsOnlyForLeftButton();
    void clickReportsVisibleColour();
    void crowdedEqualsPlain();
    void extremeValuesFinish();
    void redrawTriggers();
    void paletteAndLegend();
    void filterFlags();
};

// In the rows with a usable zoom the step is 100 / zoom cut down to its leading digit, and the
// exponent is the power of ten of that digit. Zoom 0.0029 gives 34482, so step 30000 and exponent
// 4.
void ViewsTest::timeScale_data() {
    QTest::addColumn<double>("zoom");
    QTest::addColumn<double>("step");
    QTest::addColumn<int>("exponent");
    QTest::newRow("1.0") << 1.0 << 100.0 << 2;
    QTest::newRow("0.3") << 0.3 << 300.0 << 2;
    QTest::newRow("2.0") << 2.0 << 50.0 << 1;
    QTest::newRow("0.0029") << 0.0029 << 30000.0 << 4;
    QTest::newRow("0.00016") << 0.00016 << 600000.0 << 5;
    QTest::newRow("0.008") << 0.008 << 10000.0 << 4;
    QTest::newRow("0.00008") << 0.00008 << 1000000.0 << 6;
    QTest::newRow("0.000008") << 0.000008 << 10000000.0 << 7;
    QTest::newRow("span 1000") << 0.1 << 1000.0 << 3;
    QTest::newRow("100") << 100.0 << 1.0 << 0;
    // 100 / 150 is below one, so there is no whole step: the step is 0 but the exponent is -1. The
    // unusable zooms below also have step 0, yet exponent 0, which tells the two cases apart.
    QTest::newRow("above 100") << 150.0 << 0.0 << -1;
    QTest::newRow("zero") << 0.0 << 0.0 << 0;
    QTest::newRow("negative") << -1.0 << 0.0 << 0;
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << 0.0 << 0;
    QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << 0.0 << 0;
}

void ViewsTest::timeScale() {
    QFETCH(double, zoom);
    QFETCH(double, step);
    QFETCH(int, exponent);
    const TimeScale sc(zoom);
    QCOMPARE(sc.tickStep(), step);
    QCOMPARE(sc.exponent(), exponent);
    // The window and the mapping stay defined at any zoom.
    const int64_t t0 = sc.leftTime(7);
    // The offset counts tick steps, not pixels or microseconds: offset 7 at zoom 2.0 starts the
    // window at 7 * 50 = 350.
    QCOMPARE(t0, static_cast<int64_t>(7 * step));
    const int64_t t1 = sc.rightTime(t0, 480);
    QVERIFY(t1 >= t0);
    // The time window is 10 pixels narrower than the widget, so a width of 480 spans 470 / zoom.
    // This is compared for usable zooms only, since dividing by zero or NaN gives no span to
    // compare with.
    if (sc.usable()) QCOMPARE(t1 - t0, TimeScale::truncTime(470 / zoom));
    (void)sc.xOf(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min());
}

// The fitting zoom is width / (end - start), for example 480 / 3000000 = 0.00016, with a ceiling
// of 100.
void ViewsTest::fitZoom_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<double>("zoom");
    QTest::newRow("1 s to 4 s in 480") << 480 << qint64(1000000) << qint64(4000000) << 0.00016;
    QTest::newRow("4800 µs") << 480 << qint64(0) << qint64(4800) << 0.1;
    // 480 / 2 would be 240 pixels per microsecond, so the ceiling of 100 applies. An empty or
    // reversed span has no usable quotient and gets the same 100.
    QTest::newRow("shorter than W/100") << 480 << qint64(10) << qint64(12) << 100.0;
    QTest::newRow("end equals start") << 480 << qint64(5) << qint64(5) << 100.0;
    QTest::newRow("end before start") << 480 << qint64(5) << qint64(-5) << 100.0;
    QTest::newRow("no width") << 0 << qint64(0) << qint64(0) << 100.0;
}

void ViewsTest::fitZoom() {
    QFETCH(int, width);
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    QFETCH(double, zoom);
    const double z = TimeScale::fitZoom(width, start, end);
    // The tolerance is relative because the expected zooms range from 0.00016 to 100; one absolute
    // bound would be too loose for the small ones or too tight for the large.
    QVERIFY(std::abs(z - zoom) <= zoom * 1e-12);
    // This is what the ceiling is for: at zoom 100 the step is just 1, and above it the step
    // becomes 0 and the ruler has no ticks.
    QVERIFY(TimeScale::tickStepOf(z) >= 1.0);
}

// The first tick stands at x = 1 and the next ones follow at step * zoom pixels. At zoom 0.008 the
// step is 10000, so ticks are 80 pixels apart at 1, 81, 161, and their labels 0, 10, 20 are in ms.
void ViewsTest::rulerTicks_data() {
    QTest::addColumn<double>("zoom");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("labels");  // the first three
    QTest::addColumn<QString>("xs");
    QTest::newRow("1.0") << 1.0 << 0 << 480 << "[mks]"
                         << "0 100 200"
                         << "1 101 201";
    QTest::newRow("0.008") << 0.008 << 0 << 480 << "[ms]"
                           << "0 10 20"
                           << "1 81 161";
    QTest::newRow("0.00008") << 0.00008 << 0 << 480 << "[s]"
                             << "0 1 2"
                             << "1 81 161";
    // The step is 600000 and offset 1 starts the window there, so the first label is 600 ms. The
    // spacing is 600000 * 0.00016 = 96 pixels, giving 1, 97, 193.
    QTest::newRow("0.00016 offset 1") << 0.00016 << 1 << 480 << "[ms]"
                                      << "600 1200 1800"
                                      << "1 97 193";
    QTest::newRow("1.0 offset 12") << 1.0 << 12 << 480 << "[mks]"
                                   << "1200 1300 1400"
                                   << "1 101 201";
    QTest::newRow("0.0008 offset 3") << 0.0008 << 3 << 480 << "[ms]"
                                     << "300 400 500"
                                     << "1 81 161";
    QTest::newRow("0.000008") << 0.000008 << 0 << 480 << "[s]"
                              << "0 10 20"
                              << "1 81 161";
    QTest::newRow("3e9 µs in s") << 0.00008 << 3000 << 480 << "[s]"
                                 << "3000 3001 3002"
                                 << "1 81 161";
    QTest::newRow("1.5e6 µs in mks") << 1.0 << 15000 << 480 << "[mks]"
                                     << "1.5e+06 1.5001e+06 1.5002e+06"
                                     << "1 101 201";
    // The step is 1e9. No unit is named at this size, and the labels count whole steps of 1e9.
    QTest::newRow("exponent 9: no unit") << 1e-7 << 0 << 480 << ""
                                         << "0 1 2"
                                         << "1 101 201";
    // A tick needs x < width - 60, which is 0 here, so no tick fits although the unit is still
    // reported.
    QTest::newRow("60 wide: unit only") << 1.0 << 0 << 60 << "[mks]"
                                        << ""
                                        << "";
    // The step is 0 at this zoom, so the tick list must come back empty rather than repeat one
    // position endlessly.
    QTest::newRow("above 100 px/µs") << 150.0 << 0 << 480 << "[mks]"
                                     << ""
                                     << "";
}

void ViewsTest::rulerTicks() {
    QFETCH(double, zoom);
    QFETCH(int, offset);
    QFETCH(int, width);
    QFETCH(QString, unit);
    QFETCH(QString, labels);
    QFETCH(QString, xs);
    QString u;
    const auto ticks = TimeLine::ticks(zoom, offset, width, &u);
    QCOMPARE(u, unit);
    QStringList l, x;
    // Labels and positions are compared for the first three ticks; the check of the right limit at
    // the end of the test covers all of them.
    for (size_t i = 0; i < ticks.size() && i < 3; ++i) {
        l << ticks[i].label;
        x << QString::number(ticks[i].x);
    }
    QCOMPARE(l.join(' '), labels);
    QCOMPARE(x.join(' '), xs);
    for (const auto& t : ticks) QVERIFY(t.x < width - 60);
}

void ViewsTest::rulerPixels() {
    TimeLine tl;
    tl.setZoom(0.00016);
    tl.setTOffset(1);
    QImage img(480, 30, QImage::Format_RGB32);
    // Axis and arrow head appear in both states, ticks only when open. Both passes paint into the
    // same image, closed first, while its contents are still undefined, so the black pixels also
    // show that draw() clears the background.
    for (bool open : {false, true}) {
        tl.setOpen(open);
        QPainter p(&img);
        tl.draw(p, 480, 30);
        p.end();
        QCOMPARE(img.pixel(50, 3), WHITE);   // axis
        QCOMPARE(img.pixel(473, 2), WHITE);  // arrow head
        QCOMPARE(img.pixel(97, 1), open ? WHITE : BLACK);
        QCOMPARE(img.pixel(193, 1), open ? WHITE : BLACK);
        // The column just left of the tick at 97 stays black even when open, which pins the tick
        // to its exact column.
        QCOMPARE(img.pixel(96, 1), BLACK);
    }
}

// The expected lists follow from the walk: start at the last process, drop those that do not take
// part, skip count - pos of the rest, and stop when the lane bottom reaches 0.
void ViewsTest::laneWalk_data() {
    QTest::addColumn<int>("pos");
    QTest::addColumn<int>("height");
    QTest::addColumn<QList<int>>("hiddenRanks");
    QTest::addColumn<QList<int>>("hiddenNodes");
    QTest::addColumn<QList<int>>("lanes");  // process indices from the bottom up
    // Five processes: index i has rank (i + 2) % 5, node i % 2.
    QTest::newRow("all") << 5 << 200 << QList<int>{} << QList<int>{} << QList<int>{4, 3, 2, 1, 0};
    QTest::newRow("scrolled by two") << 3 << 200 << QList<int>{} << QList<int>{} << QList<int>{2, 1, 0};
    QTest::newRow("pos 0") << 0 << 200 << QList<int>{} << QList<int>{} << QList<int>{};
    QTest::newRow("pos above count") << 9 << 200 << QList<int>{} << QList<int>{} << QList<int>{4, 3, 2, 1, 0};
    // The lane bottoms are 45, 25 and 5, so the third lane counts although only five of its rows
    // are visible. At height 40 the bottoms are 40 and 20, and the next would be 0, so there are
    // two.
    QTest::newRow("cut by the top") << 5 << 45 << QList<int>{} << QList<int>{} << QList<int>{4, 3, 2};
    QTest::newRow("exact fit") << 5 << 40 << QList<int>{} << QList<int>{} << QList<int>{4, 3};
    // Rank 0 belongs to index 3, since (3 + 2) % 5 is 0. It leaves no gap: index 2 moves down into
    // its row.
    QTest::newRow("rank hidden, rows close up") << 5 << 200 << QList<int>{0} << QList<int>{} << QList<int>{4, 2, 1, 0};
    QTest::newRow("node hidden") << 5 << 200 << QList<int>{} << QList<int>{1} << QList<int>{4, 2, 0};
    // Scrolling counts only processes that take part.
    QTest::newRow("hidden and scrolled") << 3 << 200 << QList<int>{} << QList<int>{1} << QList<int>{0};
    QTest::newRow("everything hidden") << 5 << 200 << QList<int>{} << QList<int>{0, 1} << QList<int>{};
}

void ViewsTest::laneWalk() {
    QFETCH(int, pos);
    QFETCH(int, height);
    QFETCH(QList<int>, hiddenRanks);
    QFETCH(QList<int>, hiddenNodes);
    QFETCH(QList<int>, lanes);
    Fixture fx;
    for (uint32_t i = 0; i < 5; ++i) fx.proc((i + 2) % 5, i % 2);
    fx.proc(7, 0);  // rank not below the process count: never takes part
    fx.done();
    TViewFilter f(fx.trace.nodeCount(), fx.trace.processCount());
    // The flags are read, changed and written back, so a second hidden rank keeps the first one
    // hidden. The buffer must hold one entry per process of the filter, six here, because
    // getRankFlags fills that many.
    for (int r : hiddenRanks) {
        std::vector<int> flags(6);
        uint32_t n;
        f.getRankFlags(n, flags.data());
        flags[r] = 0;
        f.setRankFlags(n, flags.data());
    }
    for (int nd : hiddenNodes) {
        std::vector<int> flags(2);
        uint32_t n;
        f.getNodeFlags(n, flags.data());
        flags[nd] = 0;
        f.setNodeFlags(n, flags.data());
    }
    // The list has six entries; pos counts against all of them.
    const int p = pos + 1;
    // The extra process raises both the count and pos by one, so the number of skipped lanes stays
    // the same: 6 - (3 + 1) = 2, as 5 - 3 in the table. It must not use up a skip itself, or every
    // scrolled row would be off by one.
    const LaneLayout lay = walkLanes(fx.trace, f, p, height, true);
    QList<int> got;
    for (size_t k = 0; k < lay.lanes.size(); ++k) {
        got << static_cast<int>(lay.lanes[k].process);
        QCOMPARE(lay.lanes[k].bottom, height - 20 * static_cast<int>(k));
    }
    QCOMPARE(got, lanes);
    // The rank table agrees with the lanes.
    for (size_t k = 0; k < lay.lanes.size(); ++k)
        QCOMPARE(lay.laneOfRank[fx.trace.processes[lay.lanes[k].process]->rank], static_cast<int>(k));

    // The panel boxes the same rows.
    NRView nr;
    nr.setTrace(&fx.trace, &f);
    nr.setPos(p);
    nr.setOpen(true);
    QImage img(80, height, QImage::Format_RGB32);
    QPainter painter(&img);
    nr.draw(painter, 80, height);
    painter.end();
    // The box of a lane starts at bottom - 20. A lane cut by the top edge has that row outside the
    // image, for example 5 - 20 = -15, and is passed over.
    for (const Lane& l : lay.lanes)
        if (l.bottom >= 20) QCOMPARE(img.pixel(5, l.bottom - 20), WHITE);
    // Picks a row that must be empty: five rows above the top of the last lane, or near the bottom
    // when there are no lanes. With five lanes in 200 rows the last bottom is 120 and the row is
    // 95. It is negative when the lanes fill the height.
    const int firstFree = lanes.isEmpty() ? height - 10 : lay.lanes.back().bottom - 25;
    if (firstFree >= 0) QCOMPARE(img.pixel(5, firstFree), BLACK);
    // The last column is a white border from top to bottom, drawn even when no lane is shown.
    QCOMPARE(img.pixel(79, height / 2), WHITE);
    if (!lanes.isEmpty()) {
        // Each lane's boxes end on its own last row: node box columns 1..39, rank box 40..78.
        const int row = height - 1, middle = height - 10;
        QCOMPARE(img.pixel(5, row), WHITE);
        QCOMPARE(img.pixel(39, middle), WHITE);
        QCOMPARE(img.pixel(40, middle), WHITE);
        QCOMPARE(img.pixel(78, middle), WHITE);
        QCOMPARE(img.pixel(0, middle), BLACK);
    }
}

// Each row checks one pixel of the picture of smallTrace, 480 by 100 at zoom 1 and offset 0, where
// a time is also its x column. With pos 3 the bars lie around rows 90, 70 and 50.
void ViewsTest::diagramPixels_data() {
    QTest::addColumn<int>("pos");
    QTest::addColumn<bool>("links");
    QTest::addColumn<uint>("hiddenKind");
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::addColumn<uint>("rgb");
    const uint magenta = 0xffff00ff, cyan = 0xff00ffff, bcast = 0xffff7fff;
    QTest::newRow("bar across the left edge starts at 0") << 3 << false << 0u << 0 << 90 << magenta;
    QTest::newRow("bar end column") << 3 << false << 0u << 20 << 91 << magenta;
    QTest::newRow("after the bar") << 3 << false << 0u << 21 << 90 << BLACK;
    QTest::newRow("bar across the right edge ends at t1") << 3 << false << 0u << 470 << 90 << cyan;
    QTest::newRow("right margin free") << 3 << false << 0u << 471 << 90 << BLACK;
    // The call 0 to 50 of the shifted node is drawn from 100 to 150, so column 100 is its first
    // and 99 must stay black.
    QTest::newRow("node shift moves the bar") << 3 << false << 0u << 100 << 70 << bcast;
    QTest::newRow("before the shifted bar") << 3 << false << 0u << 99 << 70 << BLACK;
    QTest::newRow("unfinished mark") << 3 << false << 0u << 250 << 86 << magenta;
    QTest::newRow("no mark inside the bar") << 3 << false << 0u << 240 << 86 << BLACK;
    QTest::newRow("cross centre") << 3 << false << 0u << 300 << 90 << WHITE;
    QTest::newRow("cross arm") << 3 << false << 0u << 296 << 86 << WHITE;
    QTest::newRow("no bar beside the cross") << 3 << false << 0u << 304 << 90 << BLACK;
    QTest::newRow("link between lanes") << 3 << true << 0u << 200 << 75 << WHITE;
    QTest::newRow("no link when off") << 3 << false << 0u << 200 << 75 << BLACK;
    QTest::newRow("link to the receiver's lane") << 3 << true << 0u << 400 << 60 << WHITE;
    // With pos 2 the bottom process is scrolled away. The sender moves to row 90 and the receiver
    // to row 70, so the link at x = 400 crosses row 80 and no longer row 60.
    QTest::newRow("scrolled: link to the moved lane") << 2 << true << 0u << 400 << 80 << WHITE;
    QTest::newRow("scrolled: not at the old place") << 2 << true << 0u << 400 << 60 << BLACK;
    // The cut line runs from (450, 50) to (470, 55), so at x = 466 it has dropped 16 * 5 / 20 = 4
    // rows, to 54.
    QTest::newRow("link cut at t1, proportional height") << 3 << true << 0u << 466 << 54 << WHITE;
    // An uncut line would pass near this pixel: 50 + 25 * 40 / 150 is about 57 at x = 475. Black
    // here shows that it was cut and not merely drawn elsewhere.
    QTest::newRow("nothing right of t1") << 3 << true << 0u << 475 << 57 << BLACK;
    QTest::newRow("hidden kind not drawn") << 3 << false << 3u << 10 << 90 << BLACK;
    // Hiding kind 3 also hides 0x803: both share one filter entry, because the unfinished bit is
    // ignored there.
    QTest::newRow("hidden kind, unfinished too") << 3 << false << 3u << 250 << 86 << BLACK;
    QTest::newRow("other kinds stay") << 3 << false << 3u << 470 << 90 << cyan;
}

void ViewsTest::diagramPixels() {
    QFETCH(int, pos);
    QFETCH(bool, links);
    QFETCH(uint, hiddenKind);
    QFETCH(int, x);
    QFETCH(int, y);
    QFETCH(uint, rgb);
    auto fx = smallTrace();
    TViewFilter f(fx->trace.nodeCount(), fx->trace.processCount());
    f.showLinks = links;
    // A hiddenKind of 0 means that nothing is hidden. The flags are indexed by eventIndex(), not
    // by the kind itself, and start at 1 so that only the chosen entry is switched off.
    if (hiddenKind) {
        std::vector<int> flags(TViewFilter::eventCount(), 1);
        flags[TViewFilter::eventIndex(hiddenKind)] = 0;
        f.setEventFlags(static_cast<uint32_t>(flags.size()), flags.data());
    }
    EventExpl ex;
    // The diagram keeps a pointer to the filter and reads it while drawing, so the filter is
    // declared before the widget and is destroyed after it.
    ex.setTrace(&fx->trace, &f);
    ex.setZoom(1.0);
    ex.setPos(pos);
    ex.setOpen(true);
    const QImage img = render(ex, 480, 100);
    QCOMPARE(img.pixel(x, y), rgb);
}

void ViewsTest::hitTest_data() {
    QTest::addColumn<int>("pos");
    QTest::addColumn<uint>("hiddenKind");
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("process");  // -1: no hit
    QTest::addColumn<int>("record");
    QTest::newRow("bar") << 3 << 0u << 10 << 90 << 2 << 0;
    // Row 80 is the border of two lanes and belongs to both. At x = 125 both have a call there and
    // the lower lane wins; in the next row, at x = 355, only the upper one has a call, so the
    // search must go on to it.
    QTest::newRow("shared row: lower lane first") << 3 << 0u << 125 << 80 << 2 << 1;
    QTest::newRow("shared row: then the upper lane") << 3 << 0u << 355 << 80 << 1 << 1;
    QTest::newRow("zero-length cross") << 3 << 0u << 300 << 95 << 2 << 3;
    // A cross can be hit in its own column only, although its arms are drawn up to four pixels to
    // each side.
    QTest::newRow("beside the cross") << 3 << 0u << 301 << 90 << -1 << 0;
    QTest::newRow("right of the last bar") << 3 << 0u << 430 << 70 << -1 << 0;
    QTest::newRow("clipped end at t1") << 3 << 0u << 470 << 90 << 2 << 4;
    QTest::newRow("right margin") << 3 << 0u << 475 << 90 << -1 << 0;
    QTest::newRow("top lane") << 3 << 0u << 190 << 50 << 0 << 0;
    QTest::newRow("above all lanes") << 3 << 0u << 10 << 30 << -1 << 0;
    QTest::newRow("scrolled") << 2 << 0u << 355 << 90 << 1 << 1;
    QTest::newRow("pos 0") << 0 << 0u << 10 << 90 << -1 << 0;
    QTest::newRow("hidden kind") << 3 << 3u << 10 << 90 << -1 << 0;
    QTest::newRow("hidden kind, unfinished") << 3 << 3u << 230 << 90 << -1 << 0;
}

void ViewsTest::hitTest() {
    QFETCH(int, pos);
    QFETCH(uint, hiddenKind);
    QFETCH(int, x);
    QFETCH(int, y);
    QFETCH(int, process);
    QFETCH(int, record);
    auto fx = smallTrace();
    TViewFilter f(fx->trace.nodeCount(), fx->trace.processCount());
    if (hiddenKind) {
        std::vector<int> flags(TViewFilter::eventCount(), 1);
        flags[TViewFilter::eventIndex(hiddenKind)] = 0;
        f.setEventFlags(static_cast<uint32_t>(flags.size()), flags.data());
    }
    EventExpl ex;
    // hitTest() is given no size, unlike draw(), so the lanes and the window come from the size of
    // the widget. Without this resize the coordinates of the table would not apply.
    ex.resize(480, 100);
    ex.setTrace(&fx->trace, &f);
    ex.setZoom(1.0);
    ex.setPos(pos);
    ex.setOpen(true);
    unsigned pi = 99;
    TFunc* call = nullptr;
    const bool hit = ex.hitTest(x, y, pi, call);
    QCOMPARE(hit, process >= 0);
    if (hit) {
        QCOMPARE(static_cast<int>(pi), process);
        // Compares addresses: the hit must hand out the record of the trace itself, not a copy. On
        // a miss pi and call are not checked.
        QCOMPARE(call, &fx->trace.processes[process]->calls[record]);
    }
}

void ViewsTest::clickEmitsOnlyForLeftButton() {
    auto fx = smallTrace();
    TViewFilter f(fx->trace.nodeCount(), fx->trace.processCount());
    EventExpl ex;
    ex.resize(480, 100);
    ex.setTrace(&fx->trace, &f);
    ex.setPos(3);
    ex.setOpen(true);
    QSignalSpy spy(&ex, &EventExpl::signalShowTxt);
    QTest::mouseClick(&ex, Qt::RightButton, {}, QPoint(10, 90));
    QCOMPARE(spy.count(), 0);
    QTest::mouseClick(&ex, Qt::LeftButton, {}, QPoint(10, 90));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toUInt(), 2u);
    QCOMPARE(spy.at(0).at(1).value<TFunc*>(), &fx->trace.processes[2]->calls[0]);
    // With the trace closed, the same left click on the same spot must not emit, so the count
    // stays at 1.
    ex.setOpen(false);
    QTest::mouseClick(&ex, Qt::LeftButton, {}, QPoint(10, 90));
    QCOMPARE(spy.count(), 1);
}

// Lanes where several records share pixel columns (nested calls, many calls per column at the
// fitting zoom, calls ending before they start): on every column of a bar row, the clicked call's
// colour is the colour drawn there, and a column left black reports nothing.
void ViewsTest::clickReportsVisibleColour() {
    // The fixed seed gives the same trace on each run of a build, so a failure can be repeated.
    // The distribution is not fixed by the C++ standard, so another standard library may produce a
    // different trace.
    std::mt19937 rng(777);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // The check recognises a call by its colour alone, so kinds that share one are left out: 25
    // looks like 24, and 16 and 65 are both white.
    const uint32_t kinds[] = {1, 2, 3, 4, 8, 9, 24, 6, 5};  // distinct colours
    Fixture fx;
    TProcess& nested = fx.proc(0, 0);
    Fixture::call(nested, 3, 100, 200);  // a long call with shorter ones over it
    Fixture::call(nested, 4, 150, 160);
    // Comes after the call at 150 but starts at 120, so the starts are not sorted even in this
    // small lane.
    Fixture::call(nested, 8, 120, 121);
    Fixture::call(nested, 9, 300, 280);  // ends before it starts
    TProcess& dense = fx.proc(1, 0);
    int64_t t = 0;
    for (int k = 0; k < 4000; ++k) {
        const int64_t s = t + rnd(0, 3);
        // About one call in 21 may last up to 400 and so covers many later ones; the others last
        // at most 6. The next start depends on s and not on the end, which makes overlaps common.
        Fixture::call(dense, kinds[rnd(0, 8)], s, s + (rnd(0, 20) == 0 ? rnd(0, 400) : rnd(0, 6)));
        t = s + rnd(0, 4);
    }
    fx.done();
    TViewFilter f(fx.trace.nodeCount(), fx.trace.processCount());
    const int W = 480, H = 100;
    // At zoom 1 most calls have columns of their own; at the fitting zoom the whole trace is
    // squeezed into the width, so many calls share a column and the one drawn last must also be
    // the one clicked.
    for (double zoom : {1.0, TimeScale::fitZoom(W, fx.trace.startTime(), fx.trace.endTime())}) {
        EventExpl ex;
        ex.resize(W, H);
        ex.setTrace(&fx.trace, &f);
        ex.setZoom(zoom);
        ex.setPos(2);
        ex.setOpen(true);
        const QImage img = render(ex, W, H);
        const TPalette pal;
        // With H = 100 the dense lane, added last, is centred on row 90 and the nested one on row
        // 70. Links are off by default in the filter, so no white line crosses these rows.
        for (int mid : {90, 70}) {
            for (int x = 0; x < W; ++x) {
                unsigned pi = 99;
                TFunc* call = nullptr;
                const QRgb drawn = img.pixel(x, mid);
                if (ex.hitTest(x, mid, pi, call))
                    QVERIFY2(pal.rgbFor(call->kind) == drawn,
                             qPrintable(QStringLiteral("zoom %1 row %2 x %3: clicked kind %4, drawn %5")
                                            .arg(zoom)
                                            .arg(mid)
                                            .arg(x)
                                            .arg(call->kind)
                                            .arg(drawn, 0, 16)));
                else
                    QVERIFY2(drawn == BLACK, qPrintable(QStringLiteral("zoom %1 row %2 x %3: no call, drawn %4")
                                                            .arg(zoom)
                                                            .arg(mid)
                                                            .arg(x)
                                                            .arg(drawn, 0, 16)));
            }
        }
    }
}

// Random traces with overlapping, non-monotonic and malformed records, long calls, every mark,
// links and filters, drawn at zooms from fitting (many records per column) to 1 px/µs.
void ViewsTest::crowdedEqualsPlain() {
    std::mt19937 rng(12345);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const uint32_t kinds[] = {1, 2, 3, 4, 8, 9, 24, 25, 5, 6, 16, 65, 0x803, 0x804, 99};
    for (int round = 0; round < 15; ++round) {
        Fixture fx;
        // Rounds 0, 3, ...: every oddity often; the others: long runs of short calls, dozens per
        // pixel column at the fitting zoom, with few oddities (1, 4, ...) or none (2, 5, ...).
        const bool dense = round % 3 != 0, clean = round % 3 == 2;
        // Out of every odd calls about ten are odd: one in ten in the mixed rounds and one in a
        // hundred in the dense ones. With 1 << 30 the chance is so small that clean rounds have
        // practically none.
        const int odd = clean ? 1 << 30 : dense ? 1000 : 100;
        const int procs = dense ? rnd(2, 3) : rnd(2, 5);
        for (int i = 0; i < procs; ++i) {
            TProcess& p = fx.proc(static_cast<uint32_t>((i * 3 + round) % procs), static_cast<uint32_t>(i % 2));
            // One process in five is short or even empty, which puts lanes without records beside
            // full ones.
            const int n = rnd(0, 4) == 0 ? rnd(0, 40) : dense ? rnd(5000, 30000) : rnd(500, 3000);
            int64_t t = rnd(-200, 200);
            for (int k = 0; k < n; ++k) {
                int64_t s = t + rnd(0, 3), e = s + rnd(0, 5);
                const int shape = rnd(0, odd - 1);
                if (shape < 4)
                    e = s + rnd(0, 3000);  // long call
                else if (shape < 8)
                    s -= rnd(0, 800);  // starts before earlier calls end
                else if (shape < 10)
                    e = s - rnd(1, 60);  // ends before it starts
                const uint32_t kind = dense && rnd(0, 1) ? 3 : kinds[rnd(0, 14)];
                // Turns most crosses into calls of kind 4 in dense rounds, and all of them in
                // clean rounds, so long runs consist almost wholly of bars.
                Fixture::call(p, (clean || (dense && rnd(0, 9))) && kind == 65 ? 4 : kind, s, e);
                // Clean rounds go on from the end of the call, so calls never overlap there; the
                // others go on from the start. The maximum keeps a call that was moved back from
                // pulling the following ones back with it.
                t = std::max(t, clean ? e : s) + rnd(0, 4);
            }
        }
        // Both nodes exist because there are at least two processes and they alternate between
        // nodes 0 and 1.
        fx.shift(0, rnd(-100, 100));
        fx.shift(1, rnd(-100, 100));
        // Dense rounds link to a receive near the same time, as real messages do.
        for (auto& pp : fx.trace.processes)
            for (TFunc& c : pp->calls) {
                // The mask lets unfinished calls through too, so 0x803 gets links like 3.
                if ((c.kind & 0xff) != 3 && (c.kind & 0xff) != 8) continue;
                if (!dense && rnd(0, 2) == 0) continue;
                for (int k = 0; k < (dense ? 1 : 2); ++k) {
                    TProcess& to = *fx.trace.processes[rnd(0, procs - 1)];
                    if (to.calls.empty()) continue;
                    bool dup = false;
                    // A call gets at most one link per receiving rank; a second draw of the same
                    // rank is dropped.
                    for (const TLink& l : pp->linksOf(c)) dup = dup || l.rank == to.rank;
                    const size_t last = to.calls.size() - 1;
                    const auto after = std::partition_point(to.calls.begin(), to.calls.end(),
                                                            [&](const TFunc& r) { return r.start < c.start; });
                    // Clamped to the last record: when all calls of the receiver start earlier,
                    // after is the end of the list and would index past it.
                    const size_t near = std::min<size_t>(last, (after - to.calls.begin()) + (clean ? 1 : rnd(0, 2)));
                    // The mixed rounds link to this record, picked from the whole receiver lane,
                    // so a link can run far forward or back in time and leave the window on either
                    // side.
                    const size_t any = static_cast<size_t>(rnd(0, static_cast<int>(last)));
                    if (!dup) pp->addLink(c, to.rank, &to.calls[dense ? near : any]);
                }
            }
        fx.done();

        TViewFilter f(fx.trace.nodeCount(), fx.trace.processCount());
        EventExpl ex;
        // The trace and filter are set once per round, while the views below change the filter in
        // place. The diagram has to use the new flags without another setTrace().
        ex.setTrace(&fx.trace, &f);
        ex.setOpen(true);
        for (int view = 0; view < 8; ++view) {
            const int W = std::vector<int>{200, 333, 480}[rnd(0, 2)];
            const int H = std::vector<int>{70, 100, 130}[rnd(0, 2)];
            const double fit = TimeScale::fitZoom(W, fx.trace.startTime(), fx.trace.endTime());
            const double zoom = std::vector<double>{fit, fit * 3, fit * 20, 0.3, 1.0}[rnd(0, 4)];
            const double step = TimeScale::tickStepOf(zoom);
            // The range of offsets runs from one step before the trace starts to about its end, so
            // some windows are partly or wholly empty.
            const int lo = static_cast<int>(std::floor(fx.trace.startTime() / step)) - 1;
            const int hi = static_cast<int>(std::ceil(fx.trace.endTime() / step));
            // The upper bound is raised to lo if needed, because the distribution requires an
            // ordered range.
            const int offset = rnd(lo, std::max(lo, hi));
            // Three views in four show every lane; the rest pick 0 to procs. It never exceeds
            // procs, as plainDraw() requires.
            const int pos = rnd(0, 3) == 0 ? rnd(0, procs) : procs;
            f.showLinks = rnd(0, 1);
            std::vector<int> ranks(procs, 1), events(TViewFilter::eventCount(), 1);
            if (rnd(0, 3) == 0) ranks[rnd(0, procs - 1)] = 0;
            // In one view out of three each kind is hidden with a chance of one in four, so hidden
            // records lie among drawn ones.
            if (rnd(0, 2) == 0)
                for (int& e : events) e = rnd(0, 3) != 0;
            f.setRankFlags(procs, ranks.data());
            f.setEventFlags(static_cast<uint32_t>(events.size()), events.data());
            ex.setZoom(zoom);
            ex.setOffset(offset);
            ex.setPos(pos);

            const QImage fast = render(ex, W, H);
            QImage plain(W, H, QImage::Format_RGB32);
            QPainter p(&plain);
            // Both drawings get the same zoom, offset and pos and share the static paint
            // functions, so a difference comes from which records are drawn, where and in what
            // order, and not from how a bar or a cross looks.
            plainDraw(p, W, H, fx.trace, f, zoom, offset, pos);
            p.end();
            const QString diff = firstDifference(fast, plain);
            QVERIFY2(diff.isEmpty(), qPrintable(QStringLiteral("round %1 view %2 zoom %3 offset %4 pos %5 links %6: %7")
                                                    .arg(round)
                                                    .arg(view)
                                                    .arg(zoom)
                                                    .arg(offset)
                                                    .arg(pos)
                                                    .arg(f.showLinks)
                                                    .arg(diff)));
        }
    }
}

// Times at the ends of the 64-bit range, huge node shifts, and zooms and offsets far outside
// what the window sets: drawing, clicking and the ruler finish and stay inside the widget.
void ViewsTest::extremeValuesFinish() {
    const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    Fixture fx;
    TProcess& a = fx.proc(0, 0);
    TProcess& b = fx.proc(1, 1);
    fx.trace.nodes[1] = TNode{hi, -1000};  // the shift wraps in the model; the views must cope
    // Each time yields a zero-length call, an unfinished one lasting to the maximum, a cross whose
    // end lies before its start, and a call from the minimum. Shifting or subtracting such times
    // leaves the 64-bit range.
    for (int64_t t : {lo, lo + 1, int64_t(-5), int64_t(0), int64_t(7), hi - 1, hi}) {
        Fixture::call(a, 3, t, t);
        Fixture::call(a, 0x804, t, hi);
        Fixture::call(a, 65, hi, t);
        Fixture::call(b, 4, lo, t);
    }
    for (int i = 0; i < 300; ++i) Fixture::call(b, 3, i, i + 1);  // crowded at small zooms
    // The pointer difference is the index of c, so call k links to record k of the other process.
    // The first process has 21 calls and the second 307, so the index stays in range.
    for (TFunc& c : a.calls) a.addLink(c, 1, &b.calls[&c - a.calls.data()]);
    fx.done();
    TViewFilter f(fx.trace.nodeCount(), fx.trace.processCount());
    f.showLinks = 1;
    EventExpl ex;
    ex.resize(300, 70);
    ex.setTrace(&fx.trace, &f);
    ex.setPos(2);
    ex.setOpen(true);
    const double inf = std::numeric_limits<double>::infinity();
    for (double zoom :
         {0.0, -1.0, 5e-324, 1e-300, 1e-12, 0.001, 1.0, 150.0, 1e9, inf, std::numeric_limits<double>::quiet_NaN()}) {
        for (int offset : {std::numeric_limits<int>::min(), -1, 0, 1, std::numeric_limits<int>::max()}) {
            ex.setZoom(zoom);
            ex.setOffset(offset);
            (void)render(ex, 300, 70);
            unsigned pi;
            TFunc* call;
            // Row 60 is the middle of the bottom lane at height 70, so each click searches real
            // records. The result is ignored: what counts is that the call returns.
            for (int x : {0, 150, 290}) (void)ex.hitTest(x, 60, pi, call);
            // The limit is 300 - 60 = 240, the same right margin as in rulerTicks().
            for (const auto& t : TimeLine::ticks(zoom, offset, 300)) QVERIFY(t.x >= 1 && t.x < 240);
        }
    }
}

// Which calls redraw: the diagram's setPos only stores; nothing redraws or signals while updates
// are off; the panel signals only on its own refresh with a trace open, not on a paint event.
void ViewsTest::redrawTriggers() {
    // Counts paint events before the widget gets them and returns false so that they are still
    // delivered. It is declared before the widgets, so it outlives the diagram it watches.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            paints += e->type() == QEvent::Paint;
            return false;
        }
    } counter;
    auto fx = smallTrace();
    TViewFilter f(fx->trace.nodeCount(), fx->trace.processCount());
    EventExpl ex;
    NRView nr;
    ex.installEventFilter(&counter);
    ex.resize(480, 100);
    nr.resize(80, 100);
    ex.show();
    nr.show();
    // Qt does not paint a window that is not yet exposed, so without this wait the counts below
    // would depend on timing.
    QVERIFY(QTest::qWaitForWindowExposed(&ex));
    QSignalSpy updated(&nr, &NRView::signalUpdated);
    // The connection is direct, as both widgets live in one thread: by the time a panel setter
    // returns, the diagram has already been updated.
    connect(&nr, &NRView::signalUpdated, &ex, &EventExpl::Update);

    counter.paints = 0;
    ex.setPos(3);
    QCOMPARE(counter.paints, 0);
    // No event loop runs between this call and the check, so Update() must paint at once. A queued
    // update would still leave the count at 0.
    ex.Update();
    QCOMPARE(counter.paints, 1);

    nr.setUpdatesEnabled(false);
    ex.setUpdatesEnabled(false);
    nr.setTrace(&fx->trace, &f);
    ex.setTrace(&fx->trace, &f);
    nr.setOpen(true);
    ex.setOpen(true);
    nr.setPos(3);
    QCOMPARE(updated.count(), 0);
    QCOMPARE(counter.paints, 1);
    nr.setUpdatesEnabled(true);
    ex.setUpdatesEnabled(true);
    // Switching updates back on schedules paints. They are delivered here, before the counters are
    // reset, or they would be counted against the next step.
    QCoreApplication::processEvents();
    counter.paints = 0;
    updated.clear();

    nr.setPos(2);
    QCOMPARE(updated.count(), 1);
    QCOMPARE(counter.paints, 1);  // the panel's signal redrew the diagram once
    // A paint event alone must not signal; if it did, merely uncovering the panel would redraw the
    // diagram too.
    nr.repaint();
    QCOMPARE(updated.count(), 1);
    nr.setOpen(false);
    QCOMPARE(updated.count(), 1);
}

void ViewsTest::paletteAndLegend() {
    const TPalette pal;
    QCOMPARE(pal.pairCount(), 19u);
    QCOMPARE(pal.kindAt(0), 1u);
    QCOMPARE(pal.kindAt(18), 36u);
    // An index just past the last pair gives 0 instead of reading beyond the table.
    QCOMPARE(pal.kindAt(19), 0u);
    // Kinds without a pair of their own, such as 0, 16 and 65, fall back to white, while 24 and 25
    // have equal colours.
    const struct {
        uint32_t kind;
        QRgb rgb;
    } colours[] = {
        {16, WHITE},      {65, WHITE},     {0, WHITE},      {24, 0xff0000ff},
        {25, 0xff0000ff}, {3, 0xffff00ff}, {6, 0xffffff7f}, {36, 0xff7f7f7f},
    };
    for (const auto& c : colours) QCOMPARE(pal.colorFor(c.kind).rgb(), c.rgb);
    TPalette more;
    more.add(3, QColor(1, 2, 3));  // a later pair for the same kind does not count
    QCOMPARE(more.colorFor(3).rgb(), 0xffff00ffu);

    Palette_Dlg dlg;
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Color palette"));
    QCOMPARE(dlg.width(), 190);
    QWidget* content = dlg.scrollArea()->widget();
    // The 19 rows are 21 pixels apart, with 2 pixels above and 2 below: 19 * 21 + 4 = 403.
    QCOMPARE(content->height(), 403);
    const auto labels = content->findChildren<QLabel*>();
    QCOMPARE(labels.size(), 19);
    // findChildren() returns the labels in the order they were created, so first and last stand
    // for the first and last palette pair.
    QCOMPARE(labels.first()->text(), QStringLiteral("MPI_Init"));
    QCOMPARE(labels.last()->text(), QStringLiteral("MPI_Comm_free"));
    QCOMPARE(labels.last()->geometry(), QRect(2, 2 + 21 * 18, 125, 20));
    QCOMPARE(dlg.scrollArea()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

void ViewsTest::filterFlags() {
    TViewFilter f(2, 3);
    QCOMPARE(f.showLinks, 0);
    // Indices outside the range count as hidden rather than being an error. With two nodes and
    // three ranks, index 2 is a valid rank but no longer a valid node.
    const struct {
        int64_t i;
        int node, rank;
    } shown[] = {{-1, 0, 0}, {0, 1, 1}, {1, 1, 1}, {2, 0, 1}, {3, 0, 0}};
    for (const auto& s : shown) {
        QCOMPARE(f.nodeShown(s.i), s.node);
        QCOMPARE(f.rankShown(s.i), s.rank);
    }
    int in[5] = {0, 1, 0, 7, 7};
    f.setRankFlags(5, in);  // only as many as the filter has
    // Filled with 9 so that the comparison shows which entries were written: the first three
    // change and the last two must keep their 9.
    int out[5] = {9, 9, 9, 9, 9};
    uint32_t count = 0;
    QVERIFY(f.getRankFlags(count, out));
    QCOMPARE(count, 3u);
    QCOMPARE(QList<int>(out, out + 5), (QList<int>{0, 1, 0, 9, 9}));

    // One entry per palette kind and one for all others; the unfinished bit does not matter.
    QCOMPARE(TViewFilter::eventCount(), 20u);
    QCOMPARE(TViewFilter::eventIndex(1), 0u);
    QCOMPARE(TViewFilter::eventIndex(0x803), 2u);
    QCOMPARE(TViewFilter::eventIndex(65), 19u);
    QCOMPARE(TViewFilter::eventIndex(16), 19u);
    QVERIFY(f.allKindsShown());
    std::vector<int> ev(20, 1);
    // Entry 19 is shared by all kinds without a palette pair, so clearing it hides 65 and 16
    // together and leaves 0x803 shown.
    ev[19] = 0;
    f.setEventFlags(20, ev.data());
    QVERIFY(!f.kindShown(65) && !f.kindShown(16) && f.kindShown(0x803) && !f.allKindsShown());
}

// Supplies main() with the application object that the widgets need. The include after it is
// required because a Q_OBJECT class declared in a .cpp file has its generated code compiled in
// that same file.
QTEST_MAIN(ViewsTest)
#include "ViewsTest.moc"
