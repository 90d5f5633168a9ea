// The statistics dialog over a selected time range: the same figures as trace-report --from --to
// on the same trace, the whole run without a selection, and the window's selection that feeds it.
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QMap>
#include <QMouseEvent>
#include <QProcess>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>
#include <memory>

#include "RangeStats.h"
#include "Stat_Dlg.h"
#include "TTrace.h"
#include "WaitIndex.h"
#include "TimeWindow.h"
#include "VSKR_anView.h"

namespace {

// The tables of `trace-report --format csv ARGS demo.vsk`: table name -> its data rows (after the
// column labels), cells split at commas.
using CsvTables = QMap<QString, QList<QStringList>>;

CsvTables reportTables(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(TRACE_REPORT_PATH),
            QStringList{QStringLiteral("--format"), QStringLiteral("csv")} + args << QStringLiteral(VSK_EXAMPLE_TRACE));
    if (!p.waitForFinished(60000)) qFatal("trace-report did not finish");
    CsvTables tables;
    QString name;
    bool header = false;
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n')) {
        if (line.isEmpty()) {
            name.clear();
            continue;
        }
        if (name.isEmpty()) {
            name = line.section(',', 0, 0);
            header = true;
            tables[name];
            continue;
        }
        if (header) {
            header = false;
            continue;
        }
        tables[name] << line.split(',');
    }
    return tables;
}

QString cell(const Stat_Dlg& d, int row, int column) { return d.view()->model()->index(row, column).data().toString(); }

void chooseSection(Stat_Dlg& d, uint32_t section) {
    QComboBox* box = d.sectionBox();
    const std::vector<uint32_t> sections = TTrace(VSK_EXAMPLE_TRACE).sectionsUsed();
    for (size_t k = 0; k < sections.size(); ++k)
        if (sections[k] == section) {
            box->setCurrentIndex(static_cast<int>(k));
            emit box->activated(static_cast<int>(k));
            return;
        }
    qFatal("no such section");
}

// Every cell of two dialogs' tables, as shown.
QStringList cells(const Stat_Dlg& d) {
    QStringList out;
    const QAbstractItemModel* m = d.view()->model();
    for (int r = 0; r < m->rowCount(); ++r)
        for (int c = 0; c < m->columnCount(); ++c) out << m->index(r, c).data().toString();
    return out;
}

void mouse(QWidget* target, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held, QPoint at,
           Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QMouseEvent e(type, QPointF(at), QPointF(target->mapToGlobal(at)), button, held, mods);
    QApplication::sendEvent(target, &e);
}

// The caption of the statistics dialog that `open` runs modally, closed at once.
template <class Open>
QString captionOf(Open open) {
    QString caption;
    QTimer::singleShot(0, [&caption] {
        if (auto* d = qobject_cast<Stat_Dlg*>(QApplication::activeModalWidget())) {
            caption = d->windowTitle();
            d->accept();
        }
    });
    open();
    return caption;
}

}  // namespace

class RangeTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TTrace> trace_;

private slots:
    void initTestCase() {
        trace_ = std::make_unique<TTrace>(VSK_EXAMPLE_TRACE);
        QVERIFY(trace_->processCount() == 8);
    }

    // Timing, send/receive counts, calls per kind and wait states of a window and a section, cell
    // by cell against the console's tables for the same --from, --to and -B.
    void rangeEqualsReport_data() {
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("to");
        QTest::addColumn<uint>("section");
        QTest::newRow("middle") << qint64(1000) << qint64(50000) << 0u;
        QTest::newRow("short, section 2") << qint64(20000) << qint64(21500) << 2u;
        QTest::newRow("before the start") << qint64(-1000000) << qint64(-10) << 0u;
    }
    void rangeEqualsReport() {
        QFETCH(qint64, from);
        QFETCH(qint64, to);
        QFETCH(uint, section);
        const TTimeWindow window{from, to};
        const CsvTables report = reportTables({"-t", "-s", "-f", "-w", "-B", QString::number(section), "--from",
                                               QString::number(from), "--to", QString::number(to)});

        Stat_Dlg timing(nullptr, 2, trace_.get(), window);
        const QList<QStringList>& times = report.value("timing");
        QCOMPARE(timing.view()->model()->rowCount(), times.size());
        for (int r = 0; r < times.size(); ++r)
            for (int c : {0, 1, 2, 4, 6, 8})  // rank, time, init, finalize, send, recv
                QCOMPARE(cell(timing, r, c).toDouble(), times[r][c].toDouble());
        QVERIFY(timing.windowTitle().startsWith("Process"));
        QVERIFY(timing.windowTitle().endsWith(windowText(window)));

        Stat_Dlg matrix(nullptr, 3, trace_.get(), window);
        chooseSection(matrix, section);
        const QList<QStringList>& pairs = report.value("send_recv");
        QCOMPARE(pairs.size(), 64);
        for (const QStringList& p : pairs) QCOMPARE(cell(matrix, p[0].toInt(), p[1].toInt()), p[2] + '/' + p[3]);

        Stat_Dlg functions(nullptr, Stat_Dlg::FUNCTIONS, trace_.get(), window);
        chooseSection(functions, section);
        QMap<QString, qulonglong> calls;
        for (const QStringList& f : report.value("functions")) calls[f[2]] += f[3].toULongLong();
        QMap<QString, qulonglong> shown;
        for (int r = 0; r < functions.table()->rowCount(); ++r)
            shown[cell(functions, r, 0)] = cell(functions, r, 1).toULongLong();
        QCOMPARE(shown, calls);

        Stat_Dlg waits(nullptr, Stat_Dlg::WAITS, trace_.get(), window);
        const QList<QStringList>& ranks = report.value("waits");
        QCOMPARE(waits.table()->rowCount(), ranks.size());  // the ranks and "all"
        for (int r = 0; r < ranks.size(); ++r) {
            QCOMPARE(cell(waits, r, 0), ranks[r][0]);
            for (int c = 1; c < ranks[r].size(); c += 1 + (c > 1))  // the times, not the shares
                QCOMPARE(cell(waits, r, c).toDouble(), ranks[r][c].toDouble());
        }
        // The same from the trace's wait index, as the main window opens the dialog once it has one.
        Stat_Dlg indexed(nullptr, Stat_Dlg::WAITS, trace_.get(), window, TWaitIndex::build(*trace_));
        QCOMPARE(cells(indexed), cells(waits));
    }

    // A window around the whole run gives the tables of no window (the data sizes included,
    // which the console does not print), and no window the plain captions.
    void wholeRunWindowGivesTodaysTables() {
        const TTimeWindow all{trace_->startTime() - 1, trace_->endTime() + 1};
        for (int kind : {2, 3, 5, Stat_Dlg::FUNCTIONS}) {
            Stat_Dlg plain(nullptr, kind, trace_.get());
            Stat_Dlg ranged(nullptr, kind, trace_.get(), all);
            QCOMPARE(cells(ranged), cells(plain));
            QVERIFY(!plain.windowTitle().contains(" us"));
            QVERIFY(ranged.windowTitle().contains(windowText(all)));
        }
        // The times per kind of the whole run: every call once, as end - start.
        Stat_Dlg functions(nullptr, Stat_Dlg::FUNCTIONS, trace_.get());
        qulonglong calls = 0, records = 0;
        for (int r = 0; r < functions.table()->rowCount(); ++r) calls += cell(functions, r, 1).toULongLong();
        for (const auto& p : trace_->processes)
            for (const TFunc& f : p->calls) records += f.kind != KIND_SECTION;
        QCOMPARE(calls, records);
        // MPI_Init and MPI_Finalize: their totals are the sums of the timing table's columns.
        Stat_Dlg timing(nullptr, 2, trace_.get());
        double init = 0, fin = 0;
        for (int r = 0; r < timing.table()->rowCount(); ++r) {
            init += cell(timing, r, 2).toDouble();
            fin += cell(timing, r, 4).toDouble();
        }
        QMap<QString, double> totals;
        for (int r = 0; r < functions.table()->rowCount(); ++r)
            totals[cell(functions, r, 0)] = cell(functions, r, 2).toDouble();
        QCOMPARE(totals.value("MPI_Init"), init);
        QCOMPARE(totals.value("MPI_Finalize"), fin);
        QVERIFY(init > 0 && fin > 0);
    }

    // A drag on the ruler zooms to the range and keeps it for the statistics until a click,
    // Esc or zoom all; the statistics menu's new entries open the new kinds.
    void selectionFeedsTheDialog() {
        VSKR_anView w;
        w.resize(1000, 600);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.openPath(QStringLiteral(VSK_EXAMPLE_TRACE));
        QWidget* ruler = w.findChild<QWidget*>(QStringLiteral("tline"));
        QWidget* diagram = w.findChild<QWidget*>(QStringLiteral("eventview"));
        QVERIFY(ruler && diagram);
        QVERIFY(!w.statRange().bounded());
        QCOMPARE(captionOf([&] { w.slotStatProcess(); }), QStringLiteral("Process"));

        const auto drag = [&] {
            mouse(ruler, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, QPoint(100, 5));
            mouse(ruler, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, QPoint(300, 5));
            mouse(ruler, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, QPoint(300, 5));
        };
        drag();
        const TTimeWindow range = w.statRange();
        QVERIFY(range.bounded() && range.from < range.to);
        QCOMPARE(captionOf([&] { w.slotStatProcess(); }), QStringLiteral("Process \u2014 ") + windowText(range));
        QCOMPARE(captionOf([&] { w.slotStatFunctions(); }), QStringLiteral("Functions \u2014 ") + windowText(range));
        QVERIFY(captionOf([&] { w.slotStatWaits(); }).startsWith("Wait states"));
        // Nodes carry no times: the same table and caption.
        QCOMPARE(captionOf([&] { w.slotStatNodesRanks(); }), QStringLiteral("Nodes and Ranks"));

        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&w, &esc);
        QVERIFY(!w.statRange().bounded());

        drag();
        QVERIFY(w.statRange().bounded());
        mouse(diagram, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, QPoint(50, 50));
        mouse(diagram, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, QPoint(50, 50));
        QVERIFY(!w.statRange().bounded());

        drag();
        QVERIFY(w.statRange().bounded());
        w.slotvZoomAll();
        QVERIFY(!w.statRange().bounded());
    }
};

QTEST_MAIN(RangeTest)
#include "RangeTest.moc"
