// The details panel (fields and link partners of a call, the click that shows the panel alone,
// the bar tool tip) and the find (criteria, next / previous in time order, highlight all).
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QDockWidget>
#include <QListWidget>
#include <QMenu>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "CallSearch.h"
#include "DetailsPanel.h"
#include "EventExpl.h"
#include "FindBar.h"
#include "LaneWalk.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeScale.h"
#include "TraceFormat.h"
#include "VSKR_anView.h"

namespace {

// One call of the fixture as it is written.
struct PlannedCall {
    uint32_t kind;
    int64_t start, end;
    int32_t peer = 0;
    int32_t tag = 0;
    uint32_t size = 0;
    uint32_t location = 0;
};

// Four ranks: 0 and 2 on node 0 (shift 0), 1 and 3 on node 1 (shift +500). Rank 0 sends tag 7 to
// rank 1 (received by MPI_Irecv and its wait), broadcasts from root 0 and sends tag 9 to rank 2;
// rank 2 ends with an MPI_Send that never completed. Rank 0 has the sections 1 and 2.
std::unique_ptr<TTrace> makeTrace(const QString& db) {
    auto tr = std::make_unique<TTrace>();
    tr->nodes = {TNode{1000, 1000}, TNode{1500, 1000}};
    const std::vector<std::vector<PlannedCall>> ranks = {
        {{1, 0, 10},
         {67, 20, 20, 0, 0, 0, 1},
         {3, 100, 120, 1, 7, 100, vsk::sourceLocation(1, 42)},
         {5, 200, 260, 0, 0, 8, vsk::sourceLocation(3, 10)},
         {67, 300, 300, 0, 0, 0, 2},
         {3, 400, 410, 2, 9, 50, vsk::sourceLocation(2, 7)},
         {2, 900, 910}},
        {{1, 0, 10},
         {9, 20, 25, 0, 7, 100, vsk::sourceLocation(4, 5)},
         {25, 30, 80, 0, 7, 100, vsk::sourceLocation(4, 6)},
         {5, 90, 150, 0, 0, 8, vsk::sourceLocation(3, 10)},
         {2, 400, 410}},
        {{1, 0, 10},
         {5, 205, 255, 0, 0, 8, vsk::sourceLocation(3, 10)},
         {4, 380, 450, 0, 9, 50, vsk::sourceLocation(2, 8)},
         {0x803, 500, 600, 3, 1, 10, vsk::sourceLocation(1, 50)}},
        {{1, 0, 10}, {5, 100, 130, 0, 0, 8, vsk::sourceLocation(3, 10)}, {2, 300, 310}},
    };
    for (uint32_t r = 0; r < ranks.size(); ++r) {
        auto p = std::make_unique<TProcess>(0x0100000au + ((r % 2) << 24), r % 2, r);
        for (const PlannedCall& s : ranks[r]) {
            TCall c;
            c.kind = s.kind;
            c.start = s.start;
            c.end = s.end;
            c.peer = s.peer;
            c.tag = s.tag;
            c.size = s.size;
            c.location = s.location;
            c.comm = COMM_WORLD;
            c.classify(s.kind, static_cast<int32_t>(r), s.peer);
            p->addCall(c);
        }
        p->resolveCalls();
        tr->processes.push_back(std::move(p));
    }
    tr->reindex();
    tr->createLinks();
    tr->readAppDb(db.toStdString());
    return tr;
}

class FixtureWindow : public VSKR_anView {
public:
    QString db;

protected:
    std::unique_ptr<TTrace> loadTrace(const std::string&) override { return makeTrace(db); }
};

EventExpl* diagramOf(VSKR_anView& w) { return w.findChild<EventExpl*>(QStringLiteral("eventview")); }

const TProcess* rankProcess(VSKR_anView& w, uint32_t rank) { return w.openTrace()->processByRank(rank); }
unsigned indexOfRank(VSKR_anView& w, uint32_t rank) {
    const TTrace& t = *w.openTrace();
    for (unsigned k = 0; k < t.processCount(); ++k)
        if (t.processes[k]->rank == rank) return k;
    return ~0u;
}

}  // namespace

class DetailsTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    std::unique_ptr<FixtureWindow> win_;

    FixtureWindow& open() {
        win_ = std::make_unique<FixtureWindow>();
        FixtureWindow& w = *win_;
        w.db = dir_.filePath(QStringLiteral("fixture.fdb"));
        w.resize(900, 500);
        w.show();
        if (!QTest::qWaitForWindowExposed(&w)) qFatal("window not exposed");
        w.openPath(QStringLiteral("fixture.vsk"));
        w.slotvZoomAll();
        return w;
    }

    // The centre of a call's bar in the diagram, as the window shows it now.
    static QPoint barPoint(VSKR_anView& w, uint32_t rank, uint32_t position) {
        EventExpl* ev = diagramOf(w);
        const TTrace& t = *w.openTrace();
        const unsigned k = indexOfRank(w, rank);
        const TFunc& f = t.processes[k]->calls[position];
        const int64_t shift = t.nodeShift(t.processes[k]->nodeIndex);
        const TimeScale scale(w.zoomValue());
        const int x = (scale.xOf(f.start + shift, ev->leftEdge()) + scale.xOf(f.end + shift, ev->leftEdge())) / 2;
        const LaneLayout lanes = walkLanes(t, *w.viewFilter(), w.lanePosition(), ev->height(), true);
        return QPoint(x, laneMiddle(lanes.laneOfProcess[k], ev->height()));
    }

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName(QStringLiteral("VESKOR"));
        // A settings file of its own: the other viewer tests run at the same time.
        QCoreApplication::setApplicationName(QStringLiteral("trace-viewer-details-test"));
        QSettings().clear();
        QFile db(dir_.filePath(QStringLiteral("fixture.fdb")));
        QVERIFY(db.open(QIODevice::WriteOnly));
        db.write("[files]\n1:main.c\n2:halo.c\n3:solver.c\n4:comms.c\n[sections]\n1:setup\n2:halo_exchange\n");
    }
    void cleanup() {
        win_.reset();
        QSettings().clear();
    }

    // Off at first start; turned on from the View menu, remembered for the next window.
    void panelSetting() {
        {
            FixtureWindow& w = open();
            QVERIFY(!w.detailsShown());
            QVERIFY(w.detailsPanel() == nullptr);
            QVERIFY(w.viewMenu()->actions().contains(w.detailsItem()));
            QVERIFY(!w.detailsOnlyItem()->isChecked());
            w.detailsItem()->trigger();
            QVERIFY(w.detailsShown());
            w.detailsOnlyItem()->trigger();
        }
        win_.reset();
        FixtureWindow& again = open();
        QVERIFY(again.detailsShown());
        QVERIFY(again.detailsOnlyItem()->isChecked());
    }

    // The panel is a dock: it floats as a window of its own and docks back beside the diagram;
    // its close button turns the setting off.
    void dockFloatsAndCloses() {
        FixtureWindow& w = open();
        w.setDetailsShown(true);
        QDockWidget* dock = w.detailsDock();
        QVERIFY(dock && dock->isAncestorOf(w.detailsPanel()));
        const int docked = diagramOf(w)->width();
        dock->setFloating(true);
        QTRY_VERIFY(diagramOf(w)->width() > docked);  // the diagram takes the panel's column
        QVERIFY(w.detailsShown() && dock->isWindow());
        dock->setFloating(false);
        QTRY_COMPARE(diagramOf(w)->width(), docked);
        QVERIFY(!dock->isWindow());
        QVERIFY(dock->close());
        QVERIFY(!w.detailsShown());
        QVERIFY(!w.detailsItem()->isChecked());
        QVERIFY(!QSettings().value(QStringLiteral("view/details"), true).toBool());
        w.detailsItem()->trigger();
        QVERIFY(w.detailsShown() && dock->isVisible());
    }

    void fields_data() {
        QTest::addColumn<uint32_t>("rank");
        QTest::addColumn<uint32_t>("position");
        QTest::addColumn<QStringList>("expected");  // "Field=text" pairs; an empty text: row left out
        QTest::addColumn<QList<uint32_t>>("partnerRanks");
        QTest::newRow("send") << 0u << 2u
                              << QStringList{"Kind=MPI_Send",
                                             "Start=100 [mks]",
                                             "End=120 [mks]",
                                             "Duration=20 [mks]",
                                             "Node=0 (10.0.0.1)",
                                             "Rank=0",
                                             "Section=setup (1)",
                                             "File:line=main.c:42",
                                             "Peer=1",
                                             "Tag=7",
                                             "Communicator=91 (world)",
                                             "Size=100 bytes",
                                             "Wait=",
                                             "Waited for="}
                              << QList<uint32_t>{1};
        QTest::newRow("wait for Irecv") << 1u << 2u
                                        << QStringList{"Kind=MPI_Wait for Irecv",
                                                       "Start=530 [mks]",
                                                       "End=580 [mks]",
                                                       "Duration=50 [mks]",
                                                       "Node=1 (10.0.0.2)",
                                                       "Section=VSKR_MAIN_SECT (0)",
                                                       "File:line=comms.c:6",
                                                       "Peer=0",
                                                       "Tag=7",
                                                       "Size=100 bytes"}
                                        << QList<uint32_t>{0};
        QTest::newRow("late sender") << 2u << 2u
                                     << QStringList{"Kind=MPI_Recv", "Peer=0", "Tag=9", "Wait=late sender 20 [mks]",
                                                    "Waited for=rank 0: MPI_Send at 400 [mks]"}
                                     << QList<uint32_t>{0};
        QTest::newRow("collective root") << 0u << 3u
                                         << QStringList{"Kind=MPI_Bcast", "Peer=root 0", "Tag=", "Size=8 bytes",
                                                        "File:line=solver.c:10"}
                                         << QList<uint32_t>{3, 2, 1};
        QTest::newRow("collective member")
            << 3u << 1u << QStringList{"Kind=MPI_Bcast", "Start=600 [mks]", "Peer=root 0", "Tag="}
            << QList<uint32_t>{0};
        QTest::newRow("unfinished") << 2u << 3u
                                    << QStringList{"Kind=MPI_Send (unfinished)", "Duration=100 [mks]", "Peer=3",
                                                   "Tag=1", "File:line=main.c:50"}
                                    << QList<uint32_t>{};
        QTest::newRow("no message") << 0u << 0u << QStringList{"Kind=MPI_Init", "Peer=", "Tag=", "Size="}
                                    << QList<uint32_t>{};
    }
    void fields() {
        QFETCH(uint32_t, rank);
        QFETCH(uint32_t, position);
        QFETCH(QStringList, expected);
        QFETCH(QList<uint32_t>, partnerRanks);
        FixtureWindow& w = open();
        w.setDetailsShown(true);
        w.goToCall(indexOfRank(w, rank), position);
        DetailsPanel* panel = w.detailsPanel();
        QCOMPARE(panel->shownProcess(), rankProcess(w, rank));
        // The first call shown starts the wait analysis on its worker; the panel fills the wait
        // fields when it is done.
        QCOMPARE(panel->fieldText(QStringLiteral("Wait")), QStringLiteral("being analysed..."));
        QTRY_VERIFY(!w.waitStatesPending());
        for (const QString& pair : expected) {
            const QString name = pair.section(QLatin1Char('='), 0, 0);
            QCOMPARE(name + QLatin1Char('=') + panel->fieldText(name), pair);
        }
        QList<uint32_t> got;
        for (const DetailsPanel::Partner& p : panel->partners()) got << w.openTrace()->processes[p.process]->rank;
        std::sort(got.begin(), got.end());
        std::sort(partnerRanks.begin(), partnerRanks.end());
        QCOMPARE(got, partnerRanks);
    }

    // A partner entry takes the window to the partner call: into view, selected, in the panel.
    void partnerEntry() {
        FixtureWindow& w = open();
        w.setDetailsShown(true);
        w.zoomAround(50.0, 0);  // only the first part of the run is in view
        w.goToCall(indexOfRank(w, 0), 2);
        QListWidget* list = w.detailsPanel()->partnerList();
        QCOMPARE(list->count(), 1);
        emit list->itemActivated(list->item(0));
        QCOMPARE(w.selectedProcess(), rankProcess(w, 1));
        QCOMPARE(w.selectedPosition(), 2u);
        QCOMPARE(w.detailsPanel()->fieldText(QStringLiteral("Kind")), QStringLiteral("MPI_Wait for Irecv"));
        const EventExpl::CallMark& mark = diagramOf(w)->currentMark();
        QCOMPARE(mark.proc, rankProcess(w, 1));
        QCOMPARE(mark.start, int64_t(530));
        const TimeScale scale(w.zoomValue());
        const int x = scale.xOf(mark.start, w.leftEdgeTime());
        QVERIFY2(x >= 0 && x < diagramOf(w)->width() - 10, qPrintable(QString::number(x)));
    }

    // With "details only", a click on a bar fills the panel and opens no message box; the bar's
    // tool tip names kind, duration and file:line.
    void clickAndToolTip() {
        FixtureWindow& w = open();
        w.setDetailsShown(true);
        w.detailsOnlyItem()->setChecked(true);
        const QPoint at = barPoint(w, 2, 2);
        QCOMPARE(diagramOf(w)->toolTipAt(at), QStringLiteral("MPI_Recv\n70 [mks]\nhalo.c:8"));
        diagramOf(w)->clickAt(at);  // a message box would block here
        QCOMPARE(w.selectedProcess(), rankProcess(w, 2));
        QCOMPARE(w.detailsPanel()->fieldText(QStringLiteral("Kind")), QStringLiteral("MPI_Recv"));
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        QVERIFY(diagramOf(w)->toolTipAt(QPoint(1, 1)).isEmpty());
    }

    void criteria_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("ranks");
        QTest::addColumn<int>("section");  // -1: any
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("duration");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QStringList>("matches");  // rank:position in time order
        QTest::newRow("kind, finished or not") << "MPI_Send"
                                               << "" << -1 << ""
                                               << ""
                                               << ""
                                               << "" << QStringList{"0:2", "0:5", "2:3"};
        QTest::newRow("kind across node shifts") << "MPI_Bcast"
                                                 << "" << -1 << ""
                                                 << ""
                                                 << ""
                                                 << "" << QStringList{"0:3", "2:1", "1:3", "3:1"};
        QTest::newRow("rank range") << ""
                                    << "2-3" << -1 << ""
                                    << ""
                                    << ""
                                    << "" << QStringList{"2:0", "2:1", "2:2", "2:3", "3:0", "3:1", "3:2"};
        QTest::newRow("single rank and kind") << "MPI_Init"
                                              << "1" << -1 << ""
                                              << ""
                                              << ""
                                              << "" << QStringList{"1:0"};
        QTest::newRow("section") << ""
                                 << "" << 2 << ""
                                 << ""
                                 << ""
                                 << "" << QStringList{"0:5", "0:6"};
        QTest::newRow("file:line text") << ""
                                        << "" << -1 << "comms.c"
                                        << ""
                                        << ""
                                        << "" << QStringList{"1:1", "1:2"};
        QTest::newRow("line prefix") << ""
                                     << "" << -1 << "main.c:4"
                                     << ""
                                     << ""
                                     << "" << QStringList{"0:2"};
        QTest::newRow("minimum duration") << ""
                                          << "" << -1 << ""
                                          << "60"
                                          << ""
                                          << "" << QStringList{"0:3", "2:2", "2:3", "1:3"};
        QTest::newRow("peer and tag") << ""
                                      << "" << -1 << ""
                                      << ""
                                      << "0"
                                      << "7" << QStringList{"1:1", "1:2"};
        QTest::newRow("peer of an unfinished send") << ""
                                                    << "" << -1 << ""
                                                    << ""
                                                    << "3"
                                                    << "" << QStringList{"2:3"};
        QTest::newRow("nothing") << "MPI_Gather"
                                 << "" << -1 << ""
                                 << ""
                                 << ""
                                 << "" << QStringList{};
    }
    // The criteria of the bar pick the fixture's known calls, in time order; F3 walks them in that
    // order from the left edge and wraps round, Shift+F3 walks back.
    void criteria() {
        QFETCH(QString, kind);
        QFETCH(QString, ranks);
        QFETCH(int, section);
        QFETCH(QString, location);
        QFETCH(QString, duration);
        QFETCH(QString, peer);
        QFETCH(QString, tag);
        QFETCH(QStringList, matches);
        FixtureWindow& w = open();
        w.openFindBar();
        FindBar* bar = w.findBar();
        if (!kind.isEmpty()) bar->kindBox()->setCurrentText(kind);
        if (section >= 0) bar->sectionBox()->setCurrentIndex(bar->sectionBox()->findData(section));
        bar->rankEdit()->setText(ranks);
        bar->locationEdit()->setText(location);
        bar->durationEdit()->setText(duration);
        bar->peerEdit()->setText(peer);
        bar->tagEdit()->setText(tag);
        QStringList got;
        for (const TCallMatch& m : w.findMatches().inOrder())
            got << QStringLiteral("%1:%2").arg(m.rank).arg(m.position);
        QCOMPARE(got, matches);

        QStringList walked, back;
        for (qsizetype k = 0; k < matches.size() + 1; ++k) {
            QCOMPARE(w.findNext(true), !matches.isEmpty());
            if (!w.selectedProcess()) continue;
            walked << QStringLiteral("%1:%2").arg(w.selectedProcess()->rank).arg(w.selectedPosition());
            QCOMPARE(w.findBar()->status(), QStringLiteral("%1 of %2").arg(k % matches.size() + 1).arg(matches.size()));
        }
        if (!matches.isEmpty()) {
            QCOMPARE(walked.mid(0, matches.size()), matches);
            QCOMPARE(walked.back(), matches.front());  // wrapped round
            for (qsizetype k = 0; k < matches.size(); ++k) {
                QVERIFY(w.findNext(false));
                back.prepend(QStringLiteral("%1:%2").arg(w.selectedProcess()->rank).arg(w.selectedPosition()));
            }
            // Back from the first match: the last, then down to the first again.
            QCOMPARE(back.mid(1) << back.front(), matches.mid(1) << matches.front());
        }
    }

    // Right after a change of the criteria, F3 goes to the match the full search would give and
    // the bar numbers it once the event loop has run that search.
    void firstF3AfterAChange() {
        FixtureWindow& w = open();
        w.openFindBar();
        FindBar* bar = w.findBar();
        bar->kindBox()->setCurrentText(QStringLiteral("MPI_Bcast"));
        const std::vector<TCallMatch> all = w.findMatches().inOrder();
        QCOMPARE(all.size(), size_t(4));
        bar->rankEdit()->setText(QStringLiteral("1-3"));  // the criteria changed: no set yet
        QVERIFY(w.findNext(true));
        QCOMPARE(bar->status(), QStringLiteral("counting..."));
        QCOMPARE(w.selectedProcess(), all[1].proc);  // the first match of ranks 1 to 3
        QCOMPARE(w.selectedPosition(), all[1].position);
        QTRY_COMPARE(bar->status(), QStringLiteral("1 of 3"));
        QVERIFY(w.findNext(true));
        QCOMPARE(w.selectedProcess(), all[2].proc);
        QCOMPARE(bar->status(), QStringLiteral("2 of 3"));
        bar->rankEdit()->setText(QStringLiteral("0"));
        QVERIFY(w.findNext(false));  // back from rank 1's broadcast to the one of rank 0
        QCOMPARE(w.selectedProcess(), all[0].proc);
        QTRY_COMPARE(bar->status(), QStringLiteral("1 of 1"));
    }

    // "Highlight all" outlines every match (the count shown) and follows changes of the criteria;
    // the outlines go when the bar closes.
    void highlightAll() {
        FixtureWindow& w = open();
        EventExpl* ev = diagramOf(w);
        w.openFindBar();
        FindBar* bar = w.findBar();
        bar->kindBox()->setCurrentText(QStringLiteral("MPI_Bcast"));
        bar->setHighlightAll(true);
        QCOMPARE(ev->markCount(), size_t(4));
        QCOMPARE(bar->status(), QStringLiteral("4 match(es)"));
        bar->rankEdit()->setText(QStringLiteral("0-1"));
        QTRY_COMPARE(ev->markCount(), size_t(2));
        // The outline is drawn at the fitting zoom round a call far narrower than a pixel column
        // would need: the yellow of the outline is there beside the bar.
        w.zoomAround(0.01, 0);
        const QImage img = ev->grab().toImage();
        int yellow = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (img.pixel(x, y) == qRgb(255, 210, 0)) ++yellow;
        QVERIFY(yellow > 0);
        bar->rankEdit()->setText(QStringLiteral("x"));
        QTRY_COMPARE(bar->status(), QStringLiteral("Invalid rank"));
        QCOMPARE(ev->markCount(), size_t(0));
        w.closeFindBar();
        QCOMPARE(ev->markCount(), size_t(0));
    }

    // The matches as CSV: the table's name and columns, then one record per match in time order.
    void findResultsAsCsv() {
        FixtureWindow& w = open();
        w.openFindBar();
        w.findBar()->kindBox()->setCurrentText(QStringLiteral("MPI_Bcast"));
        const QString name = dir_.filePath(QStringLiteral("matches.csv"));
        QVERIFY(w.writeFindResults(name));
        QFile f(name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2 + 4);
        QCOMPARE(lines[0], QStringLiteral("find_results"));
        QCOMPARE(lines[1], QStringLiteral("rank,kind,name,start_us,end_us,duration_us,file,line"));
        qint64 previous = std::numeric_limits<qint64>::min();
        for (int k = 2; k < lines.size(); ++k) {
            const QStringList fields = lines[k].split(QLatin1Char(','));
            QCOMPARE(fields.size(), 8);
            QCOMPARE(fields[2], QStringLiteral("MPI_Bcast"));
            QCOMPARE(fields[5].toLongLong(), fields[4].toLongLong() - fields[3].toLongLong());
            QVERIFY(fields[3].toLongLong() >= previous);
            previous = fields[3].toLongLong();
        }
    }
};

QTEST_MAIN(DetailsTest)
#include "DetailsTest.moc"
