// Viewer dialogs: filters, statistics tables and the check dialog, on small hand-written traces.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

#include "Check_Dlg.h"
#include "Checks.h"
#include "FltEv_Dlg.h"
#include "FltNR_Dlg.h"
#include "Stat_Dlg.h"
#include "TPalette.h"
#include "TTrace.h"
#include "TraceWriter.h"

namespace {

using L = TraceWriter;

// A trace written to a temporary folder and opened the way the viewer opens it.
struct Fixture {
    // Declared before the trace so that it is destroyed after it: members go in reverse order, and
    // the folder with its files is removed when this object dies.
    QTemporaryDir dir;
    std::unique_ptr<TTrace> trace;

    // A null appDb leaves out t.fdb, so the trace opens without file or section names. Either way
    // the files must be complete before the TTrace at the end is constructed from the path. A
    // fixture that can't be written aborts the run with qFatal, since no later check would mean
    // anything.
    Fixture(const TraceWriter& w, const char* appDb) {
        const QString vsk = dir.filePath("t.vsk");
        if (!w.save(vsk.toStdString())) qFatal("cannot write fixture");
        if (appDb != nullptr) {
            // Scoped to this block on purpose: the destructor closes the file and flushes the
            // names to disk before the trace is opened below.
            QFile db(dir.filePath("t.fdb"));
            if (!db.open(QIODevice::WriteOnly)) qFatal("cannot write fixture");
            db.write(appDb);
        }
        trace = std::make_unique<TTrace>(vsk.toStdString());
    }
};

// Two ranks on two nodes: rank 0 sends twice to rank 1 (once in section 2), rank 1 receives once,
// creates a communicator it never frees and ends with a cut-off MPI_Finalize.
std::unique_ptr<Fixture> twoRanks() {
    TraceWriter w;
    // Calls chained after a header belong to that rank. The section mark at 126 lies between the
    // two sends, so the 100-byte send counts for the whole trace only and the 7-byte send for
    // section 2 as well. The span from 100 to 140 is the 40 us that the timing percentages are
    // taken from.
    w.header(0, L::ipv4(10, 0, 0, 1))
        .counter(5, L::location(1, 7))
        .shortCall(1, 100, 110)
        .call(3, 120, 125, 1, 0, 100)
        .section(2, 126)
        .call(3, 127, 128, 1, 0, 7)
        .shortCall(2, 130, 140);
    // The 9 us receive comes before the section mark at 133, so section 2 shows no receive at all.
    // The unfinished last call still ends at 140 and so sets this rank's total of 40 us, although
    // the timing table counts 0 for it.
    w.header(1, L::ipv4(10, 0, 0, 2))
        .shortCall(1, 100, 110)
        .call(4, 121, 130, 0, 0, 100)
        .commCall(33, 131, 132, 5, {1}, L::location(2, 3))
        .section(2, 133)
        .shortCall(2 | KIND_UNFINISHED, 135, 140, L::location(2, 9));
    // These ids are the first arguments of the locations above: location(2, 9) reads as io.c:9 and
    // location(1, 7) as solver.c:7. The expected texts in the tests depend on both.
    return std::make_unique<Fixture>(w, "[files]\n1:solver.c\n2:io.c\n[sections]\n2:exchange\n");
}

// Ranks 0, 1 and 3: rank 2 has no process, rank 0 spans no time, rank 1 spans more than ten digits.
std::unique_ptr<Fixture> rankGap() {
    // All three ranks share one address and therefore land on node 0. Rank 1 runs from 100 to
    // 12345679001, a total of 12345678901, which the timing table prints as 1.23456789e+10.
    // Without a names file there is just the main section to choose.
    TraceWriter w;
    w.header(0, L::ipv4(192, 168, 7, 1)).shortCall(1, 5, 5);
    w.header(1, L::ipv4(192, 168, 7, 1)).shortCall(1, 100, 110).shortCall(2, 12345678900, 12345679001);
    w.header(3, L::ipv4(192, 168, 7, 1)).shortCall(1, 7, 8);
    return std::make_unique<Fixture>(w, nullptr);
}

// Cells and header labels as any table view shows them (the table widget's items or a model's data).
QStringList rowOf(const QTableView* t, int r) {
    QStringList cells;
    // Going through the model lets the same helper read the item-based tables and the matrices,
    // which have no table items.
    const QAbstractItemModel* m = t->model();
    for (int c = 0; c < m->columnCount(); ++c) cells << m->index(r, c).data().toString();
    return cells;
}

QStringList headerOf(const QTableView* t, Qt::Orientation o) {
    QStringList labels;
    const QAbstractItemModel* m = t->model();
    // A horizontal header has one label per column, a vertical one has one label per row.
    const int n = o == Qt::Horizontal ? m->columnCount() : m->rowCount();
    if (const auto* w = qobject_cast<const QTableWidget*>(t)) {
        // A table widget numbers sections that have no label item; those read as empty.
        for (int i = 0; i < n; ++i) {
            const QTableWidgetItem* item = o == Qt::Horizontal ? w->horizontalHeaderItem(i) : w->verticalHeaderItem(i);
            labels << (item != nullptr ? item->text() : QString());
        }
        return labels;
    }
    for (int i = 0; i < n; ++i) labels << m->headerData(i, o).toString();
    return labels;
}

QPushButton* button(QWidget* dlg, const QString& text) {
    // The text must match exactly and the first match wins. The null result is used too: the
    // long-run test asks by text whether the button currently reads "Stop" or "Start".
    for (QPushButton* b : dlg->findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

// Runs dlg modally; act is called on it from the event loop once it is the active modal widget.
int execDriven(QDialog& dlg, const std::function<void(QWidget*)>& act) {
    // exec() blocks until the dialog ends, so the action has to come from a timer that is started
    // beforehand and fires inside the dialog's own event loop. The lambda may capture locals by
    // reference because exec() returns before they go out of scope.
    QTimer poll;
    int tries = 0;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (QApplication::activeModalWidget() == &dlg) {
            // Stopped before act runs, so the action happens once even if it spins the event loop
            // or leaves the dialog open for a moment.
            poll.stop();
            act(&dlg);
        } else if (++tries >= 300) {
            // 300 polls of 10 ms give the dialog about three seconds. After that it is ended with
            // -1, which is neither Accepted nor Rejected, so the caller's comparison fails instead
            // of the test hanging.
            poll.stop();
            dlg.done(-1);  // never became the modal widget
        }
    });
    poll.start();
    return dlg.exec();
}

enum class End { Done, Cancel, Close };

void finish(QWidget* w, End how) {
    if (how == End::Done)
        button(w, "Done")->click();
    else if (how == End::Cancel)
        button(w, "Cancel")->click();
    else
        w->close();
}

}  // namespace

// Lets End be stored in a test-data column and fetched with QFETCH. The macro has to stand outside
// any namespace, hence its place after the unnamed one.
Q_DECLARE_METATYPE(End)

class DialogsTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs these slots in the order of declaration. A slot ending in _data is not a test
    // itself but supplies the rows for the slot of the same name. Tests that need a trace build
    // their own, so none relies on what another left behind.
    void filterLayout();
    void filterRun_data();
    void filterRun();
    void eventsFilter();
    void statTables_data();
    void statTables();
    void statMatrices_data();
    void statMatrices();
    void statRankGap();
    void statMatrixFigures();
    void statReadOnlyCopy();
    void checkText_data();
    void checkText();
    void checkRunsAgain();
    void checkLongRunStreamsAndStops();
};

void DialogsTest::filterLayout() {
    std::vector<int> flags(30, 1);
    // One cleared flag in the middle shows that flags are matched to boxes by index; the loop
    // below expects box 3 alone to be unticked.
    flags[3] = 0;
    FltNR_Dlg dlg(nullptr, 30, flags.data(), "Rank");
    QCOMPARE(dlg.windowTitle(), QString("Rank filter"));
    QCOMPARE(dlg.width(), 170);
    QCOMPARE(dlg.findChildren<QCheckBox*>().size(), 30);
    QCOMPARE(dlg.box(12)->text(), QString("Rank 12"));
    // Boxes are 20 high at a pitch of 21, so box 12 starts at y = 2 + 252 = 254.
    QCOMPARE(dlg.box(12)->geometry(), QRect(2, 2 + 21 * 12, 135, 20));
    // Box 29 starts at 611 and ends at 631, so a page 634 high holds all thirty boxes although the
    // dialog itself has a fixed look.
    QCOMPARE(dlg.box(3)->parentWidget()->height(), 634);
    for (int i = 0; i < 30; ++i) QCOMPARE(dlg.box(i)->isChecked(), i != 3);
    // 30 is one past the last index; asking for it gives null rather than a box.
    QVERIFY(dlg.box(30) == nullptr);

    // With a count of zero the flags pointer may be null. The dialog still has to open, accept
    // "Done" and hand back an empty vector.
    FltNR_Dlg empty(nullptr, 0, nullptr, "Node");
    QCOMPARE(empty.windowTitle(), QString("Node filter"));
    QVERIFY(empty.findChildren<QCheckBox*>().isEmpty());
    QCOMPARE(execDriven(empty, [](QWidget* w) { finish(w, End::Done); }), int(QDialog::Accepted));
    QVERIFY(empty.resultFlags().empty());
}

void DialogsTest::filterRun_data() {
    QTest::addColumn<End>("how");
    QTest::addColumn<int>("expected");
    QTest::newRow("done") << End::Done << int(QDialog::Accepted);
    QTest::newRow("cancel") << End::Cancel << int(QDialog::Rejected);
    QTest::newRow("close") << End::Close << int(QDialog::Rejected);
}

// Toggling boxes and pressing "Done" hands back the ticks; "Cancel" and closing reject.
void DialogsTest::filterRun() {
    QFETCH(End, how);
    QFETCH(int, expected);
    const int flags[] = {1, 0, 1, 1, 1};
    FltNR_Dlg dlg(nullptr, 5, flags, "Node");
    const int rc = execDriven(dlg, [how](QWidget* w) {
        // The cast is valid because execDriven passes the very dialog it was given.
        auto* d = static_cast<FltNR_Dlg*>(w);
        // Box 3 goes from ticked to unticked and box 1 the other way, so {1, 0, 1, 1, 1} becomes
        // {1, 1, 1, 0, 1}. Covering both directions shows that the result holds the current ticks
        // and not just the cleared ones.
        d->box(3)->click();
        d->box(1)->click();
        finish(w, how);
    });
    QCOMPARE(rc, expected);
    if (how == End::Done) QCOMPARE(dlg.resultFlags(), (std::vector<int>{1, 1, 1, 0, 1}));
}

void DialogsTest::eventsFilter() {
    const TPalette palette;
    const int n = FltEv_Dlg::entryCount();
    // One box per palette pair plus a last one, "Other kinds", so the last index is n - 1. A
    // change in the palette moves that box, which is why the test computes its index.
    QCOMPARE(n, static_cast<int>(palette.pairCount()) + 1);
    const std::vector<int> flags(static_cast<size_t>(n), 1);
    // Filled in the "Done" turn and left alone by the "Cancel" turn, then used to reopen the
    // dialog at the end.
    std::vector<int> accepted;

    for (End how : {End::Done, End::Cancel}) {
        FltEv_Dlg dlg(nullptr, n, flags.data());
        QCOMPARE(dlg.box(0)->text(), QString("MPI_Init"));
        QCOMPARE(dlg.box(2)->text(), QString("MPI_Send"));
        QCOMPARE(dlg.box(6)->text(), QString("MPI_Wait for Isend"));
        QCOMPARE(dlg.box(n - 1)->text(), QString("Other kinds"));
        for (int i = 0; i < n; ++i) QVERIFY(dlg.box(i)->isChecked());
        const int rc = execDriven(dlg, [how, n](QWidget* w) {
            auto* d = static_cast<FltEv_Dlg*>(w);
            d->box(2)->click();
            d->box(n - 1)->click();
            finish(w, how);
        });
        if (how == End::Done) {
            QCOMPARE(rc, int(QDialog::Accepted));
            std::vector<int> want(static_cast<size_t>(n), 1);
            want[2] = want[static_cast<size_t>(n - 1)] = 0;
            QCOMPARE(dlg.resultFlags(), want);
            accepted = dlg.resultFlags();
        } else {
            QCOMPARE(rc, int(QDialog::Rejected));
        }
    }
    // Reopened with the accepted flags, the unticked kinds stay unticked.
    FltEv_Dlg again(nullptr, n, accepted.data());
    QVERIFY(!again.box(2)->isChecked());
    QVERIFY(!again.box(n - 1)->isChecked());
    // A kind that was not touched stays ticked, so the two checks above can't pass merely because
    // the flags were ignored or all cleared.
    QVERIFY(again.box(3)->isChecked());
}

void DialogsTest::statTables_data() {
    // The number selects the table. 1, 2 and 4 are the plain tables tested here; 3 and 5 are the
    // matrices of statMatrices.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QList<QStringList>>("rows");
    QTest::newRow("nodes") << 1 << "Nodes and Ranks" << QStringList{"Node", "nodeIP", "Ranks"}
                           << QList<QStringList>{{"0", "10.0.0.1", "0"}, {"1", "10.0.0.2", "1"}};
    // Both ranks span 40 us. Rank 0 spends 5 + 1 = 6 us in its two sends, which is 15 %, and rank
    // 1 spends 9 us in its receive, which is 22.5 %. Rank 1's finalize was cut off, so its time
    // and share stay 0.
    QTest::newRow("timing") << 2 << "Process"
                            << QStringList{"Rank",         "Time [us]", "Init [us]", "Init [%]",  "Finalize [us]",
                                           "Finalize [%]", "Send [us]", "Send [%]",  "Recv [us]", "Recv [%]"}
                            << QList<QStringList>{{"0", "40", "10", "25", "10", "25", "6", "15", "0", "0"},
                                                  {"1", "40", "10", "25", "0", "0", "0", "0", "9", "22.5"}};
    // Rank 1 has no counter and so gets no row.
    QTest::newRow("counters") << 4 << "Counters" << QStringList{"Rank", "File:Line", "Times"}
                              << QList<QStringList>{{"0", "solver.c:7", "5"}};
}

void DialogsTest::statTables() {
    QFETCH(int, kind);
    QFETCH(QString, caption);
    QFETCH(QStringList, labels);
    QFETCH(QList<QStringList>, rows);
    auto f = twoRanks();
    Stat_Dlg dlg(nullptr, kind, f->trace.get());
    QVERIFY(dlg.isModal());
    QCOMPARE(dlg.windowTitle(), caption);
    // These tables always cover the whole trace, so there is no combo box to pick a section; the
    // matrices do have one.
    QVERIFY(dlg.sectionBox() == nullptr);
    const QTableWidget* t = dlg.table();
    QCOMPARE(headerOf(t, Qt::Horizontal), labels);
    QVERIFY(t->verticalHeader()->isHidden());
    // Compared before the loop, since a failed QCOMPARE returns from the test and the rows below
    // are then known to exist.
    QCOMPARE(t->rowCount(), rows.size());
    for (int r = 0; r < rows.size(); ++r) QCOMPARE(rowOf(t, r), rows[r]);
    QCOMPARE(execDriven(dlg, [](QWidget* w) { finish(w, End::Done); }), int(QDialog::Accepted));
}

void DialogsTest::statMatrices_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QList<QStringList>>("whole");
    QTest::addColumn<QList<QStringList>>("section2");
    // A cell reads sent/received, from the row's rank towards the column's rank. Row 0, column 1
    // is "2/0" for the two sends of rank 0; row 1, column 0 is "0/1" for the single receive of
    // rank 1.
    QTest::newRow("counts") << 3 << "Send Receive operations" << QList<QStringList>{{"0/0", "2/0"}, {"0/1", "0/0"}}
                            << QList<QStringList>{{"0/0", "1/0"}, {"0/0", "0/0"}};
    // The same cells in bytes: 100 + 7 = 107 sent over the whole trace and 7 in section 2.
    QTest::newRow("sizes") << 5 << "Transfered data size" << QList<QStringList>{{"0/0", "107/0"}, {"0/100", "0/0"}}
                           << QList<QStringList>{{"0/0", "7/0"}, {"0/0", "0/0"}};
}

// The matrices open on the whole trace; the combo box switches to a section and back.
void DialogsTest::statMatrices() {
    QFETCH(int, kind);
    QFETCH(QString, caption);
    QFETCH(QList<QStringList>, whole);
    QFETCH(QList<QStringList>, section2);
    auto f = twoRanks();
    Stat_Dlg dlg(nullptr, kind, f->trace.get());
    QCOMPARE(dlg.windowTitle(), caption);
    QComboBox* sections = dlg.sectionBox();
    QVERIFY(sections != nullptr);
    QCOMPARE(sections->count(), 2);
    QCOMPARE(sections->itemText(0), QString("VSKR_MAIN_SECT"));
    QCOMPARE(sections->itemText(1), QString("exchange"));
    QCOMPARE(sections->currentIndex(), 0);

    const QTableView* t = dlg.view();
    // QCOMPARE returns from the function it stands in, here the lambda. A mismatch is recorded as
    // a failure, but the caller carries on with the next index.
    auto expect = [t](const QList<QStringList>& rows) {
        QCOMPARE(headerOf(t, Qt::Horizontal), (QStringList{"0", "1"}));
        QCOMPARE(headerOf(t, Qt::Vertical), (QStringList{"0", "1"}));
        QCOMPARE(t->model()->rowCount(), rows.size());
        for (int r = 0; r < rows.size(); ++r) QCOMPARE(rowOf(t, r), rows[r]);
    };
    expect(whole);
    // The dialog opens on index 0, so this order covers switching to the section, back to the
    // whole trace and to the section again.
    for (int index : {1, 0, 1}) {
        sections->setCurrentIndex(index);
        // setCurrentIndex doesn't emit activated, which Qt sends for a user's choice only, so the
        // test emits it to act as the user.
        emit sections->activated(index);
        expect(index == 0 ? whole : section2);
    }
}

// The matrices' cells, served from the figures without an item per cell, agree with the by-rank
// queries for every pair, with a broadcast that adds to every rank's cells and one message beside it;
// a selected range of a matrix copies under its rank labels.
void DialogsTest::statMatrixFigures() {
    TraceWriter w;
    for (uint32_t r = 0; r < 4; ++r) {
        // The fifth-kind call with peer 0 is the broadcast from rank 0 that all four ranks take
        // part in. The 3-byte message from rank 1 to rank 2 then makes one pair differ from the
        // others.
        w.header(r, L::ipv4(10, 0, 0, 1)).shortCall(1, 100, 110).call(5, 120, 130, 0, 0, 50);
        if (r == 1) w.call(3, 140, 141, 2, 0, 3);
        if (r == 2) w.call(4, 140, 142, 1, 0, 3);
        w.shortCall(2, 150, 160);
    }
    Fixture f(w, nullptr);
    for (int kind : {3, 5}) {
        Stat_Dlg dlg(nullptr, kind, f.trace.get());
        // The matrices have no table widget, so table() is null for them and the cells must be
        // read through view().
        QVERIFY(dlg.table() == nullptr);
        const QAbstractItemModel* m = dlg.view()->model();
        QCOMPARE(m->rowCount(), 4);
        for (uint32_t r = 0; r < 4; ++r)
            for (uint32_t q = 0; q < 4; ++q) {
                QString expected;
                // Counts come back as signed and sizes as unsigned numbers through reference
                // arguments, hence two branches with variables of their own. The final 0 matches
                // the whole-trace view on which the dialog opens.
                if (kind == 3) {
                    int32_t sent = 0, received = 0;
                    f.trace->messageCounts(r, q, sent, received, 0);
                    expected = QString::number(sent) + '/' + QString::number(received);
                } else {
                    uint32_t sent = 0, received = 0;
                    f.trace->messageSizes(r, q, sent, received, 0);
                    expected = QString::number(sent) + '/' + QString::number(received);
                }
                QCOMPARE(m->index(int(r), int(q)).data().toString(), expected);
            }
        // Selects the block of rows 1 to 2 and columns 1 to 2. It lies off the origin so that
        // labels or cells taken from row or column 0 would show up as wrong.
        dlg.view()->selectionModel()->select(QItemSelection(m->index(1, 1), m->index(2, 2)),
                                             QItemSelectionModel::Select);
        // value() gives an empty string for a line that isn't there, so text that is too short
        // fails the comparison instead of asserting.
        const QStringList lines = dlg.selectionText().split('\n');
        QCOMPARE(lines.value(0), QStringLiteral("1\t2"));
        QCOMPARE(lines.value(1), m->index(1, 1).data().toString() + '\t' + m->index(1, 2).data().toString());
    }
}

// Double-click and typing change no figure; a selected range copies with Ctrl+C as tab-separated
// text under its column labels.
void DialogsTest::statReadOnlyCopy() {
    auto f = rankGap();
    Stat_Dlg timing(nullptr, 2, f->trace.get());
    timing.show();
    // Mouse and key events need a window that is really on screen, and the cell's rectangle is
    // wanted in its final layout.
    QVERIFY(QTest::qWaitForWindowExposed(&timing));
    QTableWidget* t = timing.table();
    const QRect cell = t->visualItemRect(t->item(1, 1));
    // Sent to the viewport, which is the widget that receives the mouse in an item view. If
    // editing were allowed, this would open an editor, the keys would type 42 and Return would
    // store it.
    QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::keyClicks(t->viewport(), "42");
    QTest::keyClick(t->viewport(), Qt::Key_Return);
    QCOMPARE(t->item(1, 1)->text(), QStringLiteral("1.23456789e+10"));

    // The double-click above may have left a cell selected, which would otherwise mix with the
    // range. Rows 0 to 1 and columns 0 to 2 are then chosen.
    t->clearSelection();
    t->setRangeSelected(QTableWidgetSelectionRange(0, 0, 1, 2), true);
    // Emptied first so that the text compared below can only come from this copy.
    QApplication::clipboard()->clear();
    t->setFocus();
    QTest::keyClick(t, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(),
             QStringLiteral("Rank\tTime [us]\tInit [us]\n0\t0\t0\n1\t1.23456789e+10\t10\n"));
}

// Ranks 0, 1 and 3: a row per process by its own rank; a zero total shows "-" for its percentages.
void DialogsTest::statRankGap() {
    auto f = rankGap();
    QCOMPARE(f->trace->processCount(), 3u);
    const QStringList empty3{"", "", ""};

    // Ranks 0, 1 and 3: every process gets its row by its own rank, rank 3 in the third row.
    Stat_Dlg nodes(nullptr, 1, f->trace.get());
    QCOMPARE(nodes.table()->rowCount(), 3);
    QCOMPARE(rowOf(nodes.table(), 0), (QStringList{"0", "192.168.7.1", "0"}));
    // Row 2 holds rank 3: the row follows the position among the processes, the last column their
    // own rank.
    QCOMPARE(rowOf(nodes.table(), 2), (QStringList{"0", "192.168.7.1", "3"}));

    Stat_Dlg timing(nullptr, 2, f->trace.get());
    // The one call runs from 5 to 5, so the total is 0 and no percentage can be formed. The times
    // themselves still read 0.
    QCOMPARE(rowOf(timing.table(), 0), (QStringList{"0", "0", "0", "-", "0", "-", "0", "-", "0", "-"}));
    QCOMPARE(rowOf(timing.table(), 1).mid(0, 3), (QStringList{"1", "1.23456789e+10", "10"}));
    QCOMPARE(rowOf(timing.table(), 2).mid(0, 3), (QStringList{"3", "1", "1"}));

    Stat_Dlg counts(nullptr, 3, f->trace.get());
    QCOMPARE(counts.sectionBox()->count(), 1);
    // Labels are the ranks present, so there is no empty row or column for rank 2.
    QCOMPARE(headerOf(counts.view(), Qt::Horizontal), (QStringList{"0", "1", "3"}));
    QCOMPARE(headerOf(counts.view(), Qt::Vertical), (QStringList{"0", "1", "3"}));
    QCOMPARE(rowOf(counts.view(), 0), (QStringList{"0/0", "0/0", "0/0"}));
    QCOMPARE(rowOf(counts.view(), 2), (QStringList{"0/0", "0/0", "0/0"}));
    (void)empty3;

    Stat_Dlg counters(nullptr, 4, f->trace.get());
    QCOMPARE(headerOf(counters.table(), Qt::Horizontal), (QStringList{"Rank", "File:Line", "Times"}));
    QCOMPARE(counters.table()->rowCount(), 0);

    // The numbers just below and above the five tables. The dialog still has a table widget, but
    // without title, rows or columns.
    for (int kind : {0, 6}) {
        Stat_Dlg none(nullptr, kind, f->trace.get());
        QVERIFY(none.windowTitle().isEmpty());
        QCOMPARE(none.table()->rowCount(), 0);
        QCOMPARE(none.table()->columnCount(), 0);
    }
}

namespace {

// What one ticked check appends for the two-rank fixture.
const QStringList termLines{"Check for terminations...", "Function MPI_Finalize was termitated for idle",
                            "\tProcess rank 1. Location io.c:9", "Done"};
// The text is compared character for character, punctuation and spacing included. Communicator 5
// and io.c:3 come from rank 1's commCall in twoRanks.
const QStringList commLines{
    "Check for communicators...",
    "In process with rank 1 new communicator was created (5) at io.c:3, , but it was not destroyed", "Done"};
// Rank 0 sent two messages to rank 1, which received one, so the pair 0 and 1 is reported.
const QStringList srLines{"Check send/receive correspondence...",
                          "\tNumber of sent messages not equal to number of receive one (0 to 1)", "Done"};

void press(Check_Dlg& dlg, bool term, bool comm, bool srpr) {
    dlg.findChild<QCheckBox*>("cb_term")->setChecked(term);
    dlg.findChild<QCheckBox*>("cb_comm")->setChecked(comm);
    dlg.findChild<QCheckBox*>("cb_srpr")->setChecked(srpr);
    // checkText reads the text right after this click without running the event loop, so for a
    // trace as small as twoRanks the run has to be finished when the click returns.
    button(&dlg, "Start")->click();
}

}  // namespace

void DialogsTest::checkText_data() {
    QTest::addColumn<bool>("term");
    QTest::addColumn<bool>("comm");
    QTest::addColumn<bool>("srpr");
    // Each bit of the mask is one box, so all eight combinations are covered. Mask 5, for example,
    // is named "ticks 101" and runs the first and third check; mask 0 leaves just the closing
    // line.
    for (int mask = 0; mask < 8; ++mask)
        QTest::addRow("ticks %d%d%d", mask & 1, mask >> 1 & 1, mask >> 2 & 1)
            << bool(mask & 1) << bool(mask & 2) << bool(mask & 4);
}

void DialogsTest::checkText() {
    QFETCH(bool, term);
    QFETCH(bool, comm);
    QFETCH(bool, srpr);
    auto f = twoRanks();
    Check_Dlg dlg(nullptr, f->trace.get());
    QCOMPARE(dlg.windowTitle(), QString("Checking"));
    QVERIFY(dlg.isModal());
    for (const char* name : {"cb_term", "cb_comm", "cb_srpr"}) QVERIFY(dlg.findChild<QCheckBox*>(name)->isChecked());
    auto* tabs = dlg.findChild<QTabWidget*>();
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(tabs->tabText(0), QString("Checking"));
    QCOMPARE(tabs->tabText(1), QString("Config"));
    QVERIFY(dlg.textBox()->isReadOnly());
    QVERIFY(dlg.textBox()->toPlainText().isEmpty());

    press(dlg, term, comm, srpr);
    QStringList want;
    // The blocks come in this fixed order whichever boxes are ticked, and the closing line appears
    // even when none is.
    if (term) want += termLines;
    if (comm) want += commLines;
    if (srpr) want += srLines;
    want << "Checking complete";
    QCOMPARE(dlg.textBox()->toPlainText(), want.join('\n'));
}

// Each press starts from an empty box; the boxes' states count only at the press.
void DialogsTest::checkRunsAgain() {
    auto f = twoRanks();
    Check_Dlg dlg(nullptr, f->trace.get());
    press(dlg, true, true, true);
    press(dlg, false, false, true);
    QCOMPARE(dlg.textBox()->toPlainText(), (srLines + QStringList{"Checking complete"}).join('\n'));
    // Ticking a box after the run must leave the finished text as it is.
    dlg.findChild<QCheckBox*>("cb_term")->setChecked(true);
    QCOMPARE(dlg.textBox()->toPlainText(), (srLines + QStringList{"Checking complete"}).join('\n'));
    QCOMPARE(execDriven(dlg, [](QWidget* w) { finish(w, End::Done); }), int(QDialog::Accepted));
}

// Processes that each broadcast on their self communicator: the send/receive check finds every
// pair of ranks. The run goes on in the background: the dialog comes back at once, fills its text
// while the event loop runs, ends with what a direct run finds, and a second press stops a run.
void DialogsTest::checkLongRunStreamsAndStops() {
    TraceWriter w;
    // 1200 ranks make 1200 * 1199 / 2 = 719400 pairs of different ranks, well above the 100000
    // findings required below and enough to keep a run busy.
    const uint32_t n = 1200;
    for (uint32_t r = 0; r < n; ++r)
        w.header(r, L::ipv4(10, 0, 0, 1)).shortCall(1, 100, 110).call(5, 120, 130, 0, 0, 4, 92).shortCall(2, 150, 160);
    Fixture f(w, nullptr);
    // Counts the lines the dialog would print for the same findings. A cut-off call adds two
    // because its finding takes two lines, the function and then the process with its location;
    // the other findings take one.
    struct Counter : TCheckSink {
        int lines = 0;
        void cutOffCall(int32_t, const std::string&, const std::string&, uint32_t) override { lines += 2; }
        void processWithoutCalls(int32_t) override { ++lines; }
        void openCommunicator(int32_t, uint32_t, const std::string&, uint32_t) override { ++lines; }
        void unequalCounts(int32_t, int32_t) override { ++lines; }
    } direct;
    checkSendRecv(*f.trace, direct);
    QVERIFY2(direct.lines > 100000, qPrintable(QString::number(direct.lines)));

    Check_Dlg dlg(nullptr, f.trace.get());
    press(dlg, false, false, true);
    // The macro keeps the event loop running while it waits, which the dialog needs to take over
    // the text of the run. The limit is 60 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.running(), 60000);
    // The three extra lines are the heading of the check, its "Done" and the closing "Checking
    // complete".
    QCOMPARE(dlg.textBox()->lineCount(), direct.lines + 3);
    QCOMPARE(dlg.textBox()->line(dlg.textBox()->lineCount() - 1), QStringLiteral("Checking complete"));
    // The view keeps the text once: about its size, not a widget line per finding.
    const size_t textBytes = size_t(dlg.textBox()->toPlainText().toUtf8().size());
    // Beyond the text itself this leaves 8 bytes per line, room for one 64-bit number each, and
    // 4096 bytes of fixed cost. A separate string or widget per line would exceed it.
    QVERIFY(dlg.textBox()->memoryBytes() < textBytes + size_t(dlg.textBox()->lineCount()) * 8 + 4096);

    button(&dlg, "Start")->click();
    // The run may already be over when the click returns, so stopping is tested only if it is
    // still going.
    if (dlg.running()) {
        QCOMPARE(button(&dlg, "Stop") != nullptr, true);
        button(&dlg, "Stop")->click();
        // Pressing "Stop" is a request; the run ends a little later, while the event loop turns.
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.running(), 60000);
        QCOMPARE(dlg.textBox()->line(dlg.textBox()->lineCount() - 1), QStringLiteral("Checking stopped"));
        // A stopped run must have left out part of the findings; the full text has direct.lines +
        // 3 lines.
        QVERIFY(dlg.textBox()->lineCount() < direct.lines + 3);
    }
    // Holds on both paths: after a stop and after a run that ended by itself, the button offers a
    // new start.
    QVERIFY(button(&dlg, "Start") != nullptr);
}

// Creates the QApplication the dialogs need and runs the slots. The moc file is included after it
// because the Q_OBJECT class is defined in a source file, not a header.
QTEST_MAIN(DialogsTest)
#include "DialogsTest.moc"
