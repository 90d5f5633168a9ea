// Heat map of the send/receive matrices, CSV of the statistics tables and the image export.
#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <memory>
#include <string>
#include <vector>

#include "ColourScale.h"
#include "DiagramExport.h"
#include "RankHeatMap.h"
#include "Stat_Dlg.h"
#include "Statistics.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TraceWriter.h"
#include "VSKR_anView.h"

namespace {

using L = TraceWriter;

// Three ranks on two nodes: 0 sends twice to 1 (100 and 7 bytes), 1 sends once to 2 (30 bytes),
// 2 broadcasts 5 bytes to everyone; the database names a file with a comma and quotes.
struct Fixture {
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<TTrace> trace;
    Fixture() {
        TraceWriter w;
        w.header(0, L::ipv4(10, 0, 0, 1))
            .counter(5, L::location(1, 7))
            .shortCall(1, 100, 110)
            .call(3, 120, 125, 1, 0, 100)
            .call(3, 126, 128, 1, 0, 7)
            .call(5, 130, 140, 2, 0, 5)
            .shortCall(2, 150, 160);
        w.header(1, L::ipv4(10, 0, 0, 1))
            .shortCall(1, 100, 110)
            .call(4, 121, 126, 0, 0, 100)
            .call(4, 127, 129, 0, 0, 7)
            .call(3, 129, 130, 2, 0, 30)
            .call(5, 131, 140, 2, 0, 5)
            .shortCall(2, 150, 160);
        w.header(2, L::ipv4(10, 0, 0, 2))
            .shortCall(1, 100, 110)
            .call(4, 125, 131, 1, 0, 30)
            .call(5, 132, 140, 2, 0, 5)
            .shortCall(2, 150, 170);
        path = dir.filePath("t.vsk");
        if (!w.save(path.toStdString())) qFatal("cannot write fixture");
        QFile db(dir.filePath("t.fdb"));
        if (!db.open(QIODevice::WriteOnly)) qFatal("cannot write fixture");
        db.write("[files]\n1:a,\"b\".c\n");
        db.close();
        trace = std::make_unique<TTrace>(path.toStdString());
    }
};

// Rows as messageCountRows gives them, from (sender, receiver, count) triples and a count that a
// row has with every rank.
std::vector<TMessageRow> rowsOf(uint32_t n, const std::vector<std::array<uint32_t, 3>>& sends,
                                const std::vector<std::pair<uint32_t, uint32_t>>& toAll = {}) {
    std::vector<TMessageRow> rows(n);
    for (auto& r : rows) r.present = true;
    for (const auto& [from, to, count] : sends) {
        auto& cells = rows[from].cells;
        auto it = std::lower_bound(cells.begin(), cells.end(), to,
                                   [](const TMessageCell& c, uint32_t q) { return c.rank < q; });
        if (it == cells.end() || it->rank != to) it = cells.insert(it, TMessageCell{to, 0, 0});
        it->sent += count;
    }
    for (const auto& [from, count] : toAll) rows[from].allSent += count;
    return rows;
}

}  // namespace

class ExportTest : public QObject {
    Q_OBJECT
private slots:
    void heatMapColours_data();
    void heatMapColours();
    void heatMapBlocks();
    void heatMapClickShowsRanks();
    void csvMatchesReport();
    void exportImage();
    void headlessExport();
    void windowExport();
};

void ExportTest::heatMapColours_data() {
    QTest::addColumn<bool>("logarithmic");
    QTest::newRow("linear") << false;
    QTest::newRow("log") << true;
}

// Each cell of a small matrix is drawn in the colour of its value on the scale: the largest at the
// top of the scale, empty cells in the zero colour, the others at their linear or log position.
void ExportTest::heatMapColours() {
    QFETCH(bool, logarithmic);
    auto data = std::make_shared<const HeatMapData>(HeatMapData::build(rowsOf(3, {{0, 1, 8}, {1, 2, 2}, {2, 2, 1}}), 100));
    QCOMPARE(data->block, 1u);
    HeatMapView view;
    view.resize(400, 320);
    view.setData(data, {0, 1, 2}, false);
    view.setLogarithmic(logarithmic);
    const auto pos = [logarithmic](double v) { return logarithmic ? std::log1p(v) / std::log1p(8.0) : v / 8.0; };
    const QImage shot = view.grab().toImage();
    const struct {
        uint32_t i, j;
        QRgb colour;
    } cells[] = {{0, 1, 0xfde725},
                 {1, 2, ColourScale::at(pos(2))},
                 {2, 2, ColourScale::at(pos(1))},
                 {0, 0, ColourScale::zeroColour},
                 {2, 0, ColourScale::zeroColour}};
    for (const auto& c : cells) {
        QCOMPARE(view.cellColour(c.i, c.j) & 0xffffff, c.colour & 0xffffff);
        QCOMPARE(shot.pixel(view.cellCentre(c.i, c.j)) & 0xffffff, c.colour & 0xffffff);
        uint32_t i = 9, j = 9;
        QVERIFY(view.cellAt(view.cellCentre(c.i, c.j), i, j));
        QCOMPARE(i, c.i);
        QCOMPARE(j, c.j);
    }
    QCOMPARE(view.tipAt(view.cellCentre(0, 1)), QStringLiteral("From rank 0 to rank 1\nsent: 8 messages\nreceived: 0 messages"));
    QCOMPARE(data->rowSent, (std::vector<uint64_t>{8, 2, 1}));
    QCOMPARE(data->columnSent, (std::vector<uint64_t>{0, 8, 3}));
}

// 4096 ranks in 512 cells: blocks of 8, each cell the sum of its 8 x 8 pairs, a count with every
// rank spread over the columns by their widths; the panel picks the block size from its pixels.
void ExportTest::heatMapBlocks() {
    const uint32_t n = 4096;
    std::vector<std::array<uint32_t, 3>> ring;
    for (uint32_t r = 0; r < n; ++r) ring.push_back({r, (r + 1) % n, 1});
    const auto rows = std::make_shared<const std::vector<TMessageRow>>(rowsOf(n, ring, {{0, 1}}));
    const HeatMapData d = HeatMapData::build(*rows, 512);
    QCOMPARE(d.block, 8u);
    QCOMPARE(d.cells, 512u);
    QCOMPARE(d.sentAt(0, 0), uint64_t(7 + 8));  // 0->1 .. 6->7, and rank 0 to each of ranks 0..7
    QCOMPARE(d.sentAt(0, 1), uint64_t(1 + 8));  // 7->8 and rank 0 to ranks 8..15
    QCOMPARE(d.sentAt(0, 5), uint64_t(8));
    QCOMPARE(d.sentAt(5, 5), uint64_t(7));
    QCOMPARE(d.sentAt(5, 6), uint64_t(1));
    QCOMPARE(d.sentAt(5, 7), uint64_t(0));
    QCOMPARE(d.sentAt(511, 0), uint64_t(1));  // 4095 -> 0
    QCOMPARE(d.rowSent[0], uint64_t(8 + n));
    QCOMPARE(d.maxCell, uint64_t(15));
    QCOMPARE(d.firstOf(511), 4088u);
    QCOMPARE(d.lastOf(511), 4095u);
    // Not a whole number of blocks: the last block is narrower.
    const HeatMapData odd = HeatMapData::build(*rows, 500);
    QCOMPARE(odd.block, 9u);
    QCOMPARE(odd.cells, 456u);
    QCOMPARE(odd.lastOf(455), 4095u);
    QCOMPARE(odd.sentAt(0, 455), uint64_t(1));  // rank 0 to ranks 4095 only

    std::vector<uint32_t> labels(n);
    for (uint32_t r = 0; r < n; ++r) labels[r] = r;
    HeatMapPanel panel(nullptr, [rows](bool) { return rows; }, labels, false);
    panel.resize(700, 600);
    panel.ensureBuilt();
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    const uint32_t room = panel.view()->cellRoom();
    QVERIFY(room < n);
    QCOMPARE(panel.view()->data()->block, (n + room - 1) / room);
    QVERIFY(panel.infoLabel()->text().contains(QStringLiteral("blocks of %1").arg(panel.view()->data()->block)));
    QVERIFY(panel.view()->tipAt(panel.view()->cellCentre(0, 0)).startsWith(QStringLiteral("From ranks 0-")));
}

// A click on a cell of the heat map shows only the two ranks in the diagram, with links on.
void ExportTest::heatMapClickShowsRanks() {
    Fixture f;
    VSKR_anView window;
    window.openPath(f.path);
    QVERIFY(window.isOpened());
    Stat_Dlg dlg(&window, 3, window.openTrace());
    QCOMPARE(dlg.tabs()->tabText(1), QStringLiteral("Map"));
    dlg.tabs()->setCurrentIndex(1);
    dlg.resize(500, 500);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    HeatMapView* view = dlg.heatMap()->view();
    QCOMPARE(view->data()->cells, 3u);
    QCOMPARE(view->data()->sentAt(0, 1), uint64_t(2));
    QTest::mouseClick(view, Qt::LeftButton, {}, view->cellCentre(2, 0));
    const TViewFilter* filter = window.viewFilter();
    QCOMPARE(filter->rankShown(0), 1);
    QCOMPARE(filter->rankShown(1), 0);
    QCOMPARE(filter->rankShown(2), 1);
    QCOMPARE(filter->showLinks, 1);
    QVERIFY(window.linksItem()->isChecked());
    const QList<QAction*> entries = window.viewMenu()->actions();
    QVERIFY(std::any_of(entries.begin(), entries.end(), [](const QAction* a) {
        return a->text() == QStringLiteral("&Export image...") &&
               a->shortcut() == QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S);
    }));
    // The data-size dialog's map opens on bytes, and switches to messages.
    Stat_Dlg sizes(&window, 5, window.openTrace());
    sizes.tabs()->setCurrentIndex(1);
    sizes.resize(500, 500);
    sizes.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sizes));
    QCOMPARE(sizes.heatMap()->amountBox()->currentIndex(), 1);
    QCOMPARE(sizes.heatMap()->view()->data()->sentAt(0, 1), uint64_t(107));
    sizes.heatMap()->amountBox()->setCurrentIndex(0);
    QCOMPARE(sizes.heatMap()->view()->data()->sentAt(0, 1), uint64_t(2));
}

// Each table's CSV is the block that trace-report --format csv writes for it.
void ExportTest::csvMatchesReport() {
    const QString report = QStringLiteral(VSK_TRACE_REPORT);
    if (report.isEmpty() || !QFile::exists(report)) QSKIP("trace-report is not built");
    Fixture f;
    QProcess p;
    p.start(report, {"--format", "csv", "-t", "-s", "-p", "-c", f.path});
    QVERIFY(p.waitForFinished(20000));
    const QStringList blocks = QString::fromUtf8(p.readAllStandardOutput()).split(QStringLiteral("\n\n"));
    const auto block = [&blocks](const QString& name) {
        for (QString b : blocks)
            if (b.startsWith(name + '\n') || b.startsWith(name + ',')) return b.endsWith('\n') ? b : b + '\n';
        return QString();
    };
    const struct {
        int kind;
        const char* table;
    } kinds[] = {{1, "processes"}, {2, "timing"}, {3, "send_recv"}, {4, "counters"}};
    for (const auto& k : kinds) {
        Stat_Dlg dlg(nullptr, k.kind, f.trace.get());
        const QString expected = block(QString::fromLatin1(k.table));
        QVERIFY2(!expected.isEmpty(), k.table);
        QCOMPARE(QString::fromStdString(dlg.csvText()), expected);
    }
    QVERIFY(block("counters").contains(QStringLiteral("\"a,\"\"b\"\".c\"")));
    // The data sizes have no report table: the same layout with bytes.
    Stat_Dlg sizes(nullptr, 5, f.trace.get());
    const QStringList lines = QString::fromStdString(sizes.csvText()).split('\n');
    QCOMPARE(lines.value(0), QStringLiteral("data_size,section=0,section_name=VSKR_MAIN_SECT"));
    QCOMPARE(lines.value(1), QStringLiteral("rank,peer,sent,received"));
    QCOMPARE(lines.value(3), QStringLiteral("0,1,107,0"));
}

// The export writes a PNG of the size asked for, with the diagram's bars in it, and an SVG that
// parses as XML with that view box.
void ExportTest::exportImage() {
    Fixture f;
    TViewFilter filter(f.trace->nodeCount(), f.trace->processCount());
    filter.showLinks = 1;
    DiagramExportOptions options;
    options.width = 640;
    options.height = 150;
    const DiagramExport exporter(*f.trace, filter, options);
    QVERIFY(exporter.valid());
    QTemporaryDir dir;
    const QString png = dir.filePath("d.png"), svg = dir.filePath("d.svg");
    QVERIFY(exporter.save(png));
    const QImage image(png);
    QCOMPARE(image.size(), QSize(640, 150));
    // The lowest lane's middle holds a bar somewhere right of the panel.
    int coloured = 0;
    for (int x = DiagramExportOptions::panelWidth; x < 640; ++x)
        if ((image.pixel(x, 150 - 30 - 10) & 0xffffff) != 0) ++coloured;
    QVERIFY(coloured > 100);

    QVERIFY(exporter.save(svg));
    QFile file(svg);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QString viewBox;
    int lines = 0;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == QStringLiteral("svg")) viewBox = xml.attributes().value("viewBox").toString();
        if (xml.name() == QStringLiteral("polyline") || xml.name() == QStringLiteral("line") ||
            xml.name() == QStringLiteral("path"))
            ++lines;
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(viewBox, QStringLiteral("0 0 640 150"));
    QVERIFY(lines > 10);

    DiagramExportOptions tooWide = options;
    tooWide.width = DiagramExportOptions::maxSide + 1;
    QVERIFY(!DiagramExport(*f.trace, filter, tooWide).valid());
}

// trace-viewer --export runs without a display: 0 and the image for a trace, a message and a
// non-zero status for a trace that cannot be opened or for wrong arguments.
void ExportTest::headlessExport() {
    Fixture f;
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "xcb");  // would fail without a display: the export picks its own
    const auto run = [&](const QStringList& args, QString* err = nullptr) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VSK_TRACE_VIEWER), args);
        if (!p.waitForFinished(30000)) return -99;
        if (err) *err = QString::fromLocal8Bit(p.readAllStandardError());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -98;
    };
    const QString png = dir.filePath("o.png");
    QCOMPARE(run({"--export", png, "--width", "700", "--height", "120", "--links", f.path}), 0);
    QCOMPARE(QImage(png).size(), QSize(700, 120));
    const QString svg = dir.filePath("o.svg");
    QCOMPARE(run({"--export", svg, "--from", "100", "--to", "170", f.path}), 0);
    QVERIFY(QFile::exists(svg));

    QString err;
    const QString missing = dir.filePath("none.png");
    QCOMPARE(run({"--export", missing, dir.filePath("absent.vsk")}, &err), 1);
    QVERIFY(err.contains(QStringLiteral("cannot open trace")));
    QVERIFY(!QFile::exists(missing));
    QCOMPARE(run({"--export", missing, "--width", "x", f.path}, &err), 2);
    QCOMPARE(run({"--export", missing, "--from", "5", f.path}, &err), 2);
    QVERIFY(!QFile::exists(missing));
}

// View -> Export image... writes what the window shows at the width entered: its lanes' height.
void ExportTest::windowExport() {
    Fixture f;
    QTemporaryDir dir;
    VSKR_anView window;
    window.resize(700, 400);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.openPath(f.path);
    const QString png = dir.filePath("w.png");
    // The file dialog, then the width: each answered as soon as it is up.
    int answered = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* files = qobject_cast<QFileDialog*>(modal)) {
            // Typed into the name field, as a user would.
            auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (!name) return;
            name->setText(png);
            static_cast<QDialog*>(files)->done(QDialog::Accepted);
            ++answered;
        } else if (auto* width = qobject_cast<QInputDialog*>(modal)) {
            width->setIntValue(1000);
            width->accept();
            ++answered;
        }
    });
    timer.start(20);
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    window.slotExportImage();
    timer.stop();
    QCOMPARE(answered, 2);
    const QImage image(png);
    const QWidget* diagram = window.findChild<QWidget*>(QStringLiteral("eventview"));
    const QWidget* ruler = window.findChild<QWidget*>(QStringLiteral("tline"));
    QCOMPARE(image.size(), QSize(1000, diagram->height() + ruler->height()));
}

QTEST_MAIN(ExportTest)
#include "ExportTest.moc"
