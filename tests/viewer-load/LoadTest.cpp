// Opening a trace as a user meets it: the load on a worker with its progress and Cancel, the
// model's progress hook, the console's messages in a box, and what the window keeps between runs.
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ConsoleCapture.h"
#include "TTrace.h"
#include "ToolBar.h"
#include "TraceLoading.h"
#include "TraceWriter.h"
#include "VSKR_anView.h"
#include "ViewerSettings.h"

namespace {

// Waits for the next modal widget and hands it to `act`, which must end it.
class ModalDriver : public QObject {
public:
    explicit ModalDriver(std::function<void(QWidget*)> act) : act_(std::move(act)) {
        connect(&timer_, &QTimer::timeout, this, [this] {
            QWidget* w = QApplication::activeModalWidget();
            if (!w || !w->isVisible()) return;
            timer_.stop();
            seen_ = true;
            act_(w);
        });
        timer_.start(5);
    }
    bool seen() const { return seen_; }

private:
    std::function<void(QWidget*)> act_;
    QTimer timer_;
    bool seen_ = false;
};

// A window whose loads wait until the test lets them go on, as a large trace keeps the loader busy.
class SlowWindow : public VSKR_anView {
public:
    std::atomic<bool> hold{false};
    std::atomic<bool> entered{false};

    ~SlowWindow() override { hold = false; }

protected:
    std::unique_ptr<TTrace> loadTrace(const std::string& name) override {
        entered = true;
        // Held at most 20 s: a cancel that does not take fails the test instead of hanging it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (hold && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return VSKR_anView::loadTrace(name);
    }
};

// 4 ranks on 2 nodes, `calls` calls each: several pieces of the framing per pass.
TraceWriter manyCalls(int calls) {
    TraceWriter t;
    for (uint32_t r = 0; r < 4; ++r) {
        t.header(r, TraceWriter::ipv4(10, 0, 0, static_cast<uint8_t>(1 + r / 2))).shortCall(1, 5, 10);
        for (int k = 0; k < calls; ++k)
            t.shortCall(3 + k % 2, 20 + 10 * k, 25 + 10 * k, TraceWriter::location(1, k % 7));
        t.shortCall(2, 20 + 10 * calls, 30 + 10 * calls);
    }
    return t;
}

// The offscreen platform warns of every message box it shows; the test log goes without that.
QtMessageHandler testLog = nullptr;
void quieter(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg && text.startsWith(QLatin1String("This plugin does not support"))) return;
    testLog(type, context, text);
}

}  // namespace

class LoadTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString three_;  // three ranks with their database
    QString plain_;  // one rank, no database
    QString large_;  // about 4.5 MB

    QString save(const QString& name, const TraceWriter& w) {
        const QString path = dir_.filePath(name);
        if (!w.save(QFile::encodeName(path).toStdString())) qFatal("cannot write fixture %s", qPrintable(path));
        return path;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        testLog = qInstallMessageHandler(quieter);
        // The settings of this run stay in the temporary directory.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.filePath("settings"));
        QCoreApplication::setOrganizationName(QString::fromLatin1(ViewerSettings::kOrganisation));
        QCoreApplication::setApplicationName(QString::fromLatin1(ViewerSettings::kApplication));

        TraceWriter t;
        for (uint32_t r = 0; r < 3; ++r)
            t.header(r, TraceWriter::ipv4(10, 0, 0, static_cast<uint8_t>(1 + r)))
                .shortCall(1, 100, 200)
                .shortCall(2, 300, 400);
        three_ = save("three.vsk", t);
        QFile db(dir_.filePath("three.fdb"));
        QVERIFY(db.open(QIODevice::WriteOnly));
        db.write("[files]\n1:solver.c\n");
        db.close();

        TraceWriter p;
        p.header(0, TraceWriter::ipv4(10, 0, 0, 1)).shortCall(1, 100, 200).shortCall(2, 300, 400);
        plain_ = save("plain.vsk", p);

        large_ = save("large.vsk", manyCalls(40000));
        QFile::copy(dir_.filePath("three.fdb"), dir_.filePath("large.fdb"));
    }

    void init() { QSettings().clear(); }

    // The model's hook: the bytes grow to the file's size, and a cancel at any point of the read
    // ends it with the loader's failure, an empty trace and nothing on the console.
    void progressHook_data() {
        QTest::addColumn<int>("cancelAt");  // the call of the hook that cancels; -1: none
        QTest::newRow("runs to the end") << -1;
        QTest::newRow("first call") << 0;
        QTest::newRow("while reading") << 3;
        QTest::newRow("first call after the passes") << -2;
        QTest::newRow("last call") << -3;
    }

    void progressHook() {
        QFETCH(int, cancelAt);
        const std::string name = QFile::encodeName(large_).toStdString();
        const uint64_t size = static_cast<uint64_t>(QFileInfo(large_).size());
        // Two threads and ranges of 1 MB: several ranges framed at once, the hook called from both.
        vsk::setLoadSettings(vsk::LoadSettings{2, uint64_t{1} << 20});

        std::vector<std::pair<uint64_t, uint64_t>> calls;
        auto record = [&](int stopAt) {
            calls.clear();
            vsk::setLoadProgress([&calls, stopAt](uint64_t done, uint64_t total) {
                calls.emplace_back(done, total);
                return static_cast<int>(calls.size()) - 1 != stopAt;
            });
        };
        record(-1);
        TTrace whole;
        QCOMPARE(whole.readTrace(name), 1);
        const auto all = calls;
        QVERIFY(all.size() > 8);
        size_t firstAfter = 0;
        while (firstAfter < all.size() && all[firstAfter].first < size) ++firstAfter;
        QVERIFY(firstAfter > 2 && firstAfter < all.size());
        for (size_t i = 0; i < all.size(); ++i) {
            QCOMPARE(all[i].second, size);
            QVERIFY(all[i].first <= size);
            if (i) QVERIFY(all[i].first >= all[i - 1].first);
        }
        QCOMPARE(all.back().first, size);

        if (cancelAt == -1) {
            vsk::setLoadProgress({});
            TTrace plain;
            QCOMPARE(plain.readTrace(name), 1);
            QCOMPARE(whole.processCount(), plain.processCount());
            for (uint32_t i = 0; i < plain.processCount(); ++i)
                QCOMPARE(whole.processes[i]->calls.size(), plain.processes[i]->calls.size());
        } else {
            const int stopAt = cancelAt == -2   ? static_cast<int>(firstAfter)
                               : cancelAt == -3 ? int(all.size()) - 1
                                                : cancelAt;
            record(stopAt);
            TTrace cancelled;
            ConsoleCapture console;
            const int result = cancelled.readTrace(name);
            const QByteArray said = console.finish();
            QCOMPARE(result, 0);
            QVERIFY(cancelled.isEmpty());
            QVERIFY(!cancelled.outOfMemory());
            QCOMPARE(said, QByteArray());
            QCOMPARE(calls.size(), size_t(stopAt) + 1);  // not asked again once cancelled
        }
        vsk::setLoadProgress({});
        vsk::setLoadSettings(vsk::LoadSettings{});
    }

    // Cancel in the progress dialog: the window stays as before the open, and the next open works.
    void cancelKeepsThePreviousTrace_data() {
        QTest::addColumn<bool>("escape");  // Escape instead of the Cancel button
        QTest::newRow("Cancel button") << false;
        QTest::newRow("Escape") << true;
    }

    void cancelKeepsThePreviousTrace() {
        QFETCH(bool, escape);
        SlowWindow w;
        w.show();
        w.openPath(three_);
        QVERIFY(w.isOpened());
        const TTrace* before = w.openTrace();
        const QString title = w.windowTitle();
        QSignalSpy opens(&w, &VSKR_anView::signalOpen);
        QSignalSpy zooms(&w, &VSKR_anView::signalZoom);

        w.hold = true;
        QString label;
        Qt::WindowModality modality = Qt::NonModal;
        ModalDriver drive([&](QWidget* d) {
            auto* dlg = qobject_cast<QProgressDialog*>(d);
            QVERIFY(dlg);
            QCOMPARE(w.loadProgress(), dlg);
            label = dlg->labelText();
            modality = dlg->windowModality();
            // The window goes on painting behind the dialog.
            QVERIFY(w.isOpened() && w.openTrace() == before);
            const QList<QPushButton*> buttons = dlg->findChildren<QPushButton*>();
            QCOMPARE(buttons.size(), 1);
            QCOMPARE(buttons.front()->text(), QStringLiteral("Cancel"));
            if (escape)
                QTest::keyClick(dlg, Qt::Key_Escape);
            else
                buttons.front()->click();
        });
        w.openPath(large_);
        QVERIFY(drive.seen());
        QVERIFY(label.contains(QStringLiteral("large.vsk")));
        QCOMPARE(modality, Qt::ApplicationModal);
        QVERIFY(!w.loadProgress());
        QVERIFY(w.isOpened());
        QCOMPARE(w.openTrace(), before);
        QCOMPARE(w.windowTitle(), title);
        QCOMPARE(opens.count(), 0);
        QCOMPARE(zooms.count(), 0);
        QVERIFY(!w.consoleBox());
        QCOMPARE(w.recentTraces(), QList<QByteArray>{QFile::encodeName(three_)});

        w.hold = false;
        w.openPath(large_);
        QVERIFY(w.isOpened());
        QCOMPARE(w.openTrace()->processCount(), 4u);
        QCOMPARE(w.windowTitle(), QStringLiteral("VESKOR Analyzer - ") + large_);
    }

    // Every kind of failed open shows what the console got in a box as well; the console still
    // gets it.
    void failedOpenShowsTheConsole_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("bytes");  // written to file; null: file left as it is
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QString>("message");  // the console's line; %1 the path, %2 the database
        const QByteArray none;
        const TraceWriter cut = TraceWriter()
                                    .header(0, TraceWriter::ipv4(10, 0, 0, 1))
                                    .shortCall(1, 100, 200)
                                    .shortCall(2, 300, 400)
                                    .cut(5);
        QTest::newRow("missing file") << "absent.vsk" << none << false << "Can't open file %1";
        QTest::newRow("directory") << "folder.vsk" << none << false << "Can't open file %1";
        QTest::newRow("empty file") << "empty.vsk" << QByteArray("", 0) << false << "No process was read from %1.";
        QTest::newRow("not a trace") << "text.vsk" << QByteArray("AAAA") << false
                                     << "Hren' kakaya-to - 1094795585(41414141)";
        QTest::newRow("call before any header")
            << "headless.vsk" << QByteArray::fromStdString(TraceWriter().shortCall(1, 0, 5).bytes()) << false
            << "Input file seems to be corrapted";
        QTest::newRow("cut records") << "cut.vsk" << QByteArray::fromStdString(cut.bytes()) << true
                                     << "Trace file is cut inside a record at byte 56; the partial record is ignored";
        QTest::newRow("no database") << "plain.vsk" << none << true
                                     << "Can't open file: %2. No information context avalable";
    }

    void failedOpenShowsTheConsole() {
        QFETCH(QString, file);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, opens);
        QFETCH(QString, message);
        const QString path = dir_.filePath(file);
        if (file == QLatin1String("folder.vsk")) QVERIFY(QDir(dir_.path()).mkpath(file));
        if (!bytes.isNull()) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(bytes);
        }
        const QString line =
            QString(message)
                .replace(QLatin1String("%1"), path)
                .replace(QLatin1String("%2"), dir_.filePath(QFileInfo(file).completeBaseName() + ".fdb"));

        VSKR_anView w;
        w.show();
        w.openPath(three_);
        QVERIFY(!w.consoleBox());  // a trace with its database says nothing
        ConsoleCapture console;
        w.openPath(path);
        const QString said = QString::fromLocal8Bit(console.finish());
        QCOMPARE(w.isOpened(), opens);
        QMessageBox* box = w.consoleBox();
        QVERIFY(box);
        QVERIFY(box->isVisible());
        QVERIFY(!box->isModal());
        QCOMPARE(box->parentWidget(), static_cast<QWidget*>(&w));
        QCOMPARE(box->windowTitle(), QStringLiteral("VESKOR Analyzer"));
        QCOMPARE(box->icon(), opens ? QMessageBox::Warning : QMessageBox::Critical);
        const QString shown = box->text() + QLatin1Char('\n') + box->informativeText();
        QVERIFY2(shown.split(QLatin1Char('\n')).contains(line), qPrintable(shown));
        // The console's lines, each in the box as well.
        for (const QString& l : said.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            QVERIFY2(box->text().split(QLatin1Char('\n')).contains(l), qPrintable(l));
        if (!line.startsWith(QLatin1String("No process"))) QVERIFY2(said.contains(line), qPrintable(said));
        // The next open closes the box.
        w.openPath(three_);
        QTRY_VERIFY(!w.consoleBox());
    }

    // Many lines: a dozen in the box, all of them in its details.
    void longConsoleInTheDetails() {
        TraceWriter t;
        for (uint32_t r = 0; r < 20; ++r) t.header(r, TraceWriter::ipv4(10, 0, 0, 1)).shortCall(1, 100, 200);
        for (uint32_t r = 20; r < 40; ++r) t.header(r, TraceWriter::ipv4(10, 0, 0, 1)).shortCall(3, 100, 200);
        const QString path = save("noinit.vsk", t);
        VSKR_anView w;
        w.openPath(path);
        QVERIFY(w.isOpened());
        QMessageBox* box = w.consoleBox();
        QVERIFY(box);
        const QStringList shown = box->text().split(QLatin1Char('\n'));
        QCOMPARE(shown.size(), 13);
        QCOMPARE(shown.back(), QStringLiteral("... and %1 more lines").arg(21 - 12));
        const QStringList all = box->detailedText().split(QLatin1Char('\n'));
        QCOMPARE(all.size(), 21);  // 20 ranks without MPI_Init, the database line
        QVERIFY(all.contains(QStringLiteral("Process with rank 20 has no Init functions")));
        QVERIFY(all.back().startsWith(QStringLiteral("Can't open file: ")));
    }

    // The recent list keeps the last ten, newest first, without duplicates.
    void recentList_data() {
        QTest::addColumn<QStringList>("opened");
        QTest::addColumn<QStringList>("kept");
        QStringList twelve;
        for (int i = 0; i < 12; ++i) twelve << QStringLiteral("/t/%1.vsk").arg(i);
        QStringList lastTen;
        for (int i = 11; i >= 2; --i) lastTen << QStringLiteral("/t/%1.vsk").arg(i);
        QTest::newRow("one") << QStringList{"/t/a.vsk"} << QStringList{"/t/a.vsk"};
        QTest::newRow("newest first") << QStringList{"/t/a.vsk", "/t/b.vsk"} << QStringList{"/t/b.vsk", "/t/a.vsk"};
        QTest::newRow("again moves to the front") << QStringList{"/t/a.vsk", "/t/b.vsk", "/t/c.vsk", "/t/a.vsk"}
                                                  << QStringList{"/t/a.vsk", "/t/c.vsk", "/t/b.vsk"};
        QTest::newRow("twelve keep the last ten") << twelve << lastTen;
        QTest::newRow("the same twice") << QStringList{"/t/a.vsk", "/t/a.vsk"} << QStringList{"/t/a.vsk"};
    }

    void recentList() {
        QFETCH(QStringList, opened);
        QFETCH(QStringList, kept);
        QList<QByteArray> list;
        for (const QString& s : opened) list = ViewerSettings::withRecent(list, s.toUtf8());
        QList<QByteArray> expected;
        for (const QString& s : kept) expected << s.toUtf8();
        QCOMPARE(list, expected);
        // Read back from the settings as written, and a list edited by hand comes back cleaned.
        ViewerSettings::setRecent(list);
        QCOMPARE(ViewerSettings::recent(), expected);
        QSettings().setValue("files/recent", QStringList{"/t/x", "/t/%78", ""});
        QCOMPARE(ViewerSettings::recent(), QList<QByteArray>{"/t/x"});
    }

    // Geometry, the file dialog's last directory and the recent list come back in the next run;
    // the recent list opens from the View menu and from the open button's drop-down.
    void settingsKeptBetweenRuns() {
        const QString sub = dir_.filePath("runs");
        QVERIFY(QDir().mkpath(sub));
        const QString inSub = sub + QStringLiteral("/caf\u00e9.vsk");
        QFile::remove(inSub);
        QVERIFY(QFile::copy(three_, inSub));
        QRect geometry;
        {
            VSKR_anView w;
            w.restoreSettings();
            QCOMPARE(w.size(), QSize(592, 471));  // the first start
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            w.setGeometry(QRect(60, 70, 700, 520));
            QTRY_COMPARE(w.size(), QSize(700, 520));
            geometry = w.geometry();
            w.openPath(plain_);
            if (w.consoleBox()) w.consoleBox()->close();
            ModalDriver drive([&](QWidget* d) {
                auto* dlg = qobject_cast<QFileDialog*>(d);
                QVERIFY(dlg);
                dlg->selectFile(inSub);
                static_cast<QDialog*>(dlg)->accept();
            });
            w.slotfOpen();
            QVERIFY(drive.seen());
            QCOMPARE(w.windowTitle(), QStringLiteral("VESKOR Analyzer - ") + inSub);
            w.saveSettings();
        }
        QSettings s;
        QCOMPARE(s.fileName(), dir_.filePath("settings") + "/VESKOR/trace-viewer.conf");
        QCOMPARE(s.value("files/lastDirectory").toString(), sub);

        VSKR_anView w;
        w.restoreSettings();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.size(), geometry.size());
        const QList<QByteArray> recent{QFile::encodeName(inSub), QFile::encodeName(plain_)};
        QCOMPARE(w.recentTraces(), recent);
        QMenu* menu = w.recentMenu();
        QVERIFY(w.viewMenu()->actions().contains(menu->menuAction()));
        QCOMPARE(menu->actions().at(0)->text(), QStringLiteral("&1 ") + inSub);
        QCOMPARE(menu->actions().at(1)->text(), QStringLiteral("&2 ") + plain_);

        // The file dialog starts where the last one ended.
        QString start;
        ModalDriver drive([&](QWidget* d) {
            auto* dlg = qobject_cast<QFileDialog*>(d);
            QVERIFY(dlg);
            start = dlg->directory().absolutePath();
            dlg->reject();
        });
        w.slotfOpen();
        QCOMPARE(start, sub);

        // A right click on the open button drops the list down below it; its second entry opens.
        auto* open = w.findChild<ToolBar*>()->findChild<QPushButton*>(QStringLiteral("open"));
        QVERIFY(open);
        QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5), open->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(open, &click);
        QTRY_VERIFY(menu->isVisible());
        QCOMPARE(menu->pos(), open->mapToGlobal(QPoint(0, open->height())));
        menu->actions().at(1)->trigger();
        menu->close();
        QTRY_VERIFY(w.isOpened());
        QCOMPARE(w.windowTitle(), QStringLiteral("VESKOR Analyzer - ") + plain_);
        QCOMPARE(w.recentTraces(), (QList<QByteArray>{QFile::encodeName(plain_), QFile::encodeName(inSub)}));
    }

    // A trace file dropped on the window opens; more than one file is not taken.
    void droppedFileOpens() {
        VSKR_anView w;
        w.show();
        QMimeData two;
        two.setUrls({QUrl::fromLocalFile(three_), QUrl::fromLocalFile(plain_)});
        QDragEnterEvent refused(QPoint(50, 50), Qt::CopyAction, &two, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &refused);
        QVERIFY(!refused.isAccepted());

        QMimeData one;
        one.setUrls({QUrl::fromLocalFile(three_)});
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &one, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &one, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &drop);
        QVERIFY(drop.isAccepted());
        QTRY_VERIFY(w.isOpened());
        QCOMPARE(w.windowTitle(), QStringLiteral("VESKOR Analyzer - ") + three_);
    }
};

QTEST_MAIN(LoadTest)
#include "LoadTest.moc"
