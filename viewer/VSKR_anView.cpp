#include "VSKR_anView.h"

#include "VskVersion.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QAction>
#include <QDockWidget>
#include <QApplication>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QGridLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "Check_Dlg.h"
#include "EventExpl.h"
#include "FltEv_Dlg.h"
#include "FltNR_Dlg.h"
#include "NRView.h"
#include "Palette_Dlg.h"
#include "Stat_Dlg.h"
#include "TFunc.h"
#include "TFuncTable.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeLine.h"
#include "TimeScale.h"
#include "ToolBar.h"
#include "TraceLoader.h"
#include "ViewerSettings.h"

namespace {

// Scroll bar values are ints; a quotient that does not fit (or is not a number) is clamped
// rather than converted with undefined behaviour.
int toInt(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(v);  // truncates toward zero
}

double tickStep(double zoom) { return TimeScale::tickStepOf(zoom); }

const TFuncTable& funcTable() {
    static const TFuncTable table;
    return table;
}

// The busy cursor while a dialog builds what it shows.
struct BusyCursor {
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

// Sizes in the progress dialog: megabytes, with a decimal below 10.
QString megabytes(uint64_t bytes) {
    const double mb = static_cast<double>(bytes) / 1e6;
    return QString::number(mb, 'f', mb < 10 ? 1 : 0) + QStringLiteral(" MB");
}

// Console lines the box shows; the rest go to its details.
constexpr qsizetype kBoxLines = 12;

}  // namespace

VSKR_anView::VSKR_anView(QWidget* parent, const char* name) : QWidget(parent) {
    setObjectName(name ? QString::fromLatin1(name) : QStringLiteral("VSKR_anView"));
    resize(592, 471);
    setWindowTitle(tr("VESKOR Analyzer"));

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(2, 2, 2, 2);
    grid->setSpacing(0);

    hsb = new QScrollBar(Qt::Horizontal, this);
    hsb->setObjectName(QStringLiteral("hsb"));
    hsb->resize(480, 21);
    hsb->setRange(0, 0);
    grid->addWidget(hsb, 3, 3);

    vsb = new QScrollBar(Qt::Vertical, this);
    vsb->setObjectName(QStringLiteral("vsb"));
    vsb->resize(21, 370);
    vsb->setRange(0, 0);
    grid->addWidget(vsb, 1, 0);

    nrview = new NRView(this, "nrview");
    nrview->resize(80, 371);
    grid->addWidget(nrview, 1, 1, 1, 2);

    tline = new TimeLine(this, "tline");
    tline->resize(480, 21);
    grid->addWidget(tline, 2, 3);

    eventview = new EventExpl(this, "eventview");
    eventview->resize(480, 371);
    grid->addWidget(eventview, 1, 3);

    rankButton = new QPushButton(tr("rank"), this);
    rankButton->setObjectName(QStringLiteral("RankButton"));
    rankButton->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    grid->addWidget(rankButton, 2, 2);

    nodeButton = new QPushButton(tr("node"), this);
    nodeButton->setObjectName(QStringLiteral("NodeButton"));
    nodeButton->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    grid->addWidget(nodeButton, 2, 1);

    toolbar = new ToolBar(this);
    grid->addWidget(toolbar, 0, 0, 1, 4);

    QFont buttonFont = font();
    buttonFont.setFamily(QStringLiteral("adobe-helvetica"));
    buttonFont.setPointSize(10);
    for (QPushButton* b : {rankButton, nodeButton}) {
        b->setFont(buttonFont);
        // The two buttons keep their 40 x 20 cells, so the panel above them stays 80 wide.
        b->setFixedSize(40, 20);
    }
    // Nothing in the window takes the keyboard focus: the arrow keys always reach the
    // window's own handler instead of moving a scroll bar's or a button's focus.
    for (QWidget* w : std::initializer_list<QWidget*>{hsb, vsb, rankButton, nodeButton}) w->setFocusPolicy(Qt::NoFocus);

    grid->setRowStretch(1, 20);
    grid->setColumnStretch(3, 20);

    connect(vsb, &QScrollBar::valueChanged, eventview, &EventExpl::setPos);
    connect(hsb, &QScrollBar::valueChanged, eventview, &EventExpl::setOffset);
    connect(vsb, &QScrollBar::valueChanged, nrview, &NRView::setPos);
    connect(hsb, &QScrollBar::valueChanged, tline, &TimeLine::setTOffset);
    connect(nodeButton, &QPushButton::clicked, this, &VSKR_anView::slotSortByNode);
    connect(rankButton, &QPushButton::clicked, this, &VSKR_anView::slotSortByRank);
    connect(toolbar, &ToolBar::signalfOpen, this, &VSKR_anView::slotfOpen);
    connect(toolbar, &ToolBar::signalfClose, this, &VSKR_anView::slotfClose);
    connect(toolbar, &ToolBar::signalvZoomIn, this, &VSKR_anView::slotvZoomIn);
    connect(toolbar, &ToolBar::signalvZoomOut, this, &VSKR_anView::slotvZoomOut);
    connect(toolbar, &ToolBar::signalvZoomAll, this, &VSKR_anView::slotvZoomAll);
    connect(toolbar, &ToolBar::signalvPalette, this, &VSKR_anView::slotvPalette);
    connect(toolbar, &ToolBar::signalFltMenu, this, &VSKR_anView::slotFltMenu);
    connect(toolbar, &ToolBar::signalStatMenu, this, &VSKR_anView::slotStatMenu);
    connect(toolbar, &ToolBar::signalCheck, this, &VSKR_anView::slotCheck);
    connect(toolbar, &ToolBar::signalViewMenu, this, &VSKR_anView::slotViewMenu);
    connect(this, &VSKR_anView::signalZoom, eventview, &EventExpl::setZoom);
    connect(this, &VSKR_anView::signalZoom, tline, &TimeLine::setZoom);
    connect(this, &VSKR_anView::signalOpen, eventview, &EventExpl::setOpen);
    connect(this, &VSKR_anView::signalOpen, tline, &TimeLine::setOpen);
    connect(this, &VSKR_anView::signalOpen, nrview, &NRView::setOpen);
    connect(nrview, &NRView::signalUpdated, eventview, &EventExpl::Update);
    connect(eventview, &EventExpl::signalShowTxt, this, &VSKR_anView::slotShowTxt);

    opened = false;
    trace.reset();
    filter.reset();

    buildMenus();
    setupNavigation();

    // Opening, loading and what is kept between runs: the recent list in the View menu and on
    // the open button, and trace files dropped on the window.
    disposer_ = std::make_unique<TraceDisposer>();
    recentMenu_ = new QMenu(tr("Open &recent"), this);
    viewMenu_->addMenu(recentMenu_);
    toolbar->setOpenMenu(recentMenu_);
    recent_ = ViewerSettings::recent();
    fillRecentMenu();
    setAcceptDrops(true);
    aboutItem_ = new QAction(tr("&About trace-viewer"), this);
    connect(aboutItem_, &QAction::triggered, this, &VSKR_anView::slotAbout);
    addExportCommands();
    setupLanes();
    setupDetails();
    setupWaits();
}

VSKR_anView::~VSKR_anView() {
    // The details dock hides as the window's children go: it must not reach this window then.
    if (detailsDock_) detailsDock_->disconnect(this);
    retired_.reset();  // a cancelled load still ending is waited for
    slotfClose();
    disposer_.reset();  // after the traces it still holds are freed
}

void VSKR_anView::buildMenus() {
    fltMenu = new QMenu(this);
    statMenu = new QMenu(this);
    viewMenu_ = new QMenu(this);

    // windowWide: the accelerator also acts while the menu is closed. The one that clashes
    // with the node button (Ctrl+N) acts only inside its open menu, so the button's wins.
    auto add = [this](QMenu* menu, const QString& text, const QKeySequence& key, void (VSKR_anView::*slot)(),
                      bool windowWide = true) {
        QAction* a = menu->addAction(text);
        a->setShortcut(key);
        if (slot) connect(a, &QAction::triggered, this, slot);
        if (windowWide) addAction(a);
        return a;
    };

    add(fltMenu, tr("&Events"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E), &VSKR_anView::slotFltEvents);
    add(fltMenu, tr("&Nodes"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N), &VSKR_anView::slotFltNodes);
    add(fltMenu, tr("&Process"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P), &VSKR_anView::slotFltProcess);
    linksItemId = add(fltMenu, tr("Show &Links"), QKeySequence(Qt::CTRL | Qt::Key_L), nullptr);
    linksItemId->setCheckable(true);
    linksItemId->setChecked(false);
    // A checkable action flips its own mark before it reports the trigger; undo that, so
    // that slotShowLinks() does the one inversion whether it is chosen or called.
    connect(linksItemId, &QAction::triggered, this, [this] {
        linksItemId->setChecked(!linksItemId->isChecked());
        slotShowLinks();
    });

    add(statMenu, tr("&Nodes-Ranks"), QKeySequence(Qt::CTRL | Qt::Key_N), &VSKR_anView::slotStatNodesRanks, false);
    add(statMenu, tr("&Process"), QKeySequence(Qt::CTRL | Qt::Key_P), &VSKR_anView::slotStatProcess);
    add(statMenu, tr("&Send-Recv"), QKeySequence(Qt::CTRL | Qt::Key_S), &VSKR_anView::slotStatSRMatrix);
    add(statMenu, tr("Data si&ze transfered"), QKeySequence(Qt::CTRL | Qt::Key_Z), &VSKR_anView::slotStatSZMatrix);
    add(statMenu, tr("&Counters"), QKeySequence(Qt::CTRL | Qt::Key_C), &VSKR_anView::slotStatCounters);
    // Calls and times per kind, and wait states per rank (no accelerators: the keys are taken).
    add(statMenu, tr("&Functions"), QKeySequence(), &VSKR_anView::slotStatFunctions);
    add(statMenu, tr("&Wait states"), QKeySequence(), &VSKR_anView::slotStatWaits);

    fltMenu->installEventFilter(this);
    statMenu->installEventFilter(this);
}

bool VSKR_anView::eventFilter(QObject* watched, QEvent* e) {
    // A left press on the diagram or the ruler ends the selected range (a new drag sets it again).
    if (e->type() == QEvent::MouseButtonPress && (watched == eventview || watched == tline) &&
        static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton)
        clearStatRange();
    // While a menu is open it gets the keys: its items' accelerators act there.
    if (e->type() == QEvent::KeyPress && (watched == fltMenu || watched == statMenu)) {
        auto* menu = static_cast<QMenu*>(watched);
        const QKeySequence pressed(static_cast<QKeyEvent*>(e)->keyCombination());
        const QList<QAction*> items = menu->actions();
        for (QAction* a : items) {
            if (!a->shortcut().isEmpty() && a->shortcut() == pressed && a->isEnabled()) {
                menu->close();
                a->trigger();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, e);
}

void VSKR_anView::slotfOpen() {
    if (loading_) return;
    // "*" and not "*.*": the last entry shows names without a dot as well.
    const QString path = QFileDialog::getOpenFileName(this, QString(), ViewerSettings::lastDirectory(),
                                                      tr("VESKOR Analyzer (*.vsk);;OTF2 archives (*.otf2);;All files (*)"));
    if (path.isEmpty()) return;
    ViewerSettings::setLastDirectory(QFileInfo(path).absolutePath());
    openPath(path);
}

void VSKR_anView::openPath(const QString& path) { openEncoded(QFile::encodeName(path), path); }

void VSKR_anView::openFile(const QByteArray& name) { openEncoded(name, QFile::decodeName(name)); }

void VSKR_anView::openEncoded(const QByteArray& encoded, const QString& path) {
    // One load at a time: an open asked for while one runs (a drop, a recent entry) is dropped.
    if (loading_) return;
    loading_ = true;
    if (consoleBox_) consoleBox_->close();
    if (retired_) {  // a cancelled load ends at its next check, within milliseconds
        retired_->wait();
        retired_.reset();
    }

    // The current trace stays open while the new one loads: a cancel leaves the window as it was.
    const std::string name(encoded.constData(), static_cast<size_t>(encoded.size()));
    auto loader = std::make_unique<TraceLoader>([this, name] { return loadTrace(name); });
    const bool completed = runLoad(*loader, path);
    loading_ = false;
    if (!completed) {
        retired_ = std::move(loader);
        return;
    }
    loader->wait();
    std::unique_ptr<TTrace> loaded = loader->takeTrace();
    const QByteArray console = loader->consoleText();
    const bool noMemory = loader->outOfMemory() || (loaded && loaded->outOfMemory());
    loader.reset();

    slotfClose();
    // Running out of memory, in the model or in the window's own work on the new trace,
    // ends in a message box and a closed window, as any other failed open does.
    if (noMemory) {
        memoryError();
        return;
    }
    try {
        if (!loaded || loaded->isEmpty()) {
            // Other failures: the window stays closed and shows what the loader said.
            showConsole(console, path, false);
            return;
        }
        showTrace(std::move(loaded), path);
    } catch (const std::bad_alloc&) {
        dropFailedOpen();
        memoryError();
        return;
    }
    rememberOpened(encoded);
    showConsole(console, path, true);
}

bool VSKR_anView::runLoad(TraceLoader& loader, const QString& path) {
    QProgressDialog dlg(this);
    dlg.setWindowTitle(tr("VESKOR Analyzer"));
    const QString file = QFileInfo(path).fileName();
    dlg.setLabelText(tr("Reading %1").arg(file));
    dlg.setCancelButtonText(tr("Cancel"));
    dlg.setRange(0, 1000);
    dlg.setAutoClose(false);
    dlg.setAutoReset(false);
    dlg.setWindowModality(Qt::ApplicationModal);
    dlg.setMinimumDuration(kProgressAfterMs);
    progress_ = &dlg;

    // The Cancel button and closing the dialog say canceled(); Escape only rejects it.
    bool cancelled = false;
    auto cancel = [&] {
        cancelled = true;
        loader.cancel();
    };
    connect(&dlg, &QProgressDialog::canceled, &loader, cancel);
    connect(&dlg, &QDialog::rejected, &loader, cancel);
    // The bar follows the bytes the model has read; the value 0 would restart the dialog's
    // count-down to showing, so it is set from the first bytes on.
    QTimer tick;
    tick.setInterval(40);
    connect(&tick, &QTimer::timeout, &dlg, [&] {
        const uint64_t total = loader.bytesTotal(), done = loader.bytesDone();
        if (total == 0 || done == 0 || cancelled || dlg.maximum() == 0) return;
        if (done < total) {
            dlg.setLabelText(tr("Reading %1: %2 of %3").arg(file, megabytes(done), megabytes(total)));
            dlg.setValue(static_cast<int>(done * 1000 / total));
        } else {
            // The file is read; what follows has no bytes to count: a busy bar.
            dlg.setLabelText(tr("Linking the messages of %1 and aligning its clocks").arg(file));
            dlg.setRange(0, 0);
        }
    });

    QApplication::setOverrideCursor(Qt::BusyCursor);
    dlg.setValue(0);  // starts the count-down: the dialog shows only when the load takes a while
    tick.start();
    loader.start();
    // The event loop goes on while the worker reads: the window repaints and answers. Until the
    // dialog shows, the user's input waits, so no command acts on the window meanwhile.
    while (!loader.isFinished() && !cancelled) {
        QEventLoop::ProcessEventsFlags flags = QEventLoop::WaitForMoreEvents;
        if (!dlg.isVisible()) flags |= QEventLoop::ExcludeUserInputEvents;
        QCoreApplication::processEvents(flags);
    }
    tick.stop();
    QApplication::restoreOverrideCursor();
    progress_ = nullptr;
    return !cancelled;
}

void VSKR_anView::showConsole(const QByteArray& text, const QString& path, bool opened) {
    const QStringList lines = QString::fromLocal8Bit(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (opened && lines.isEmpty()) return;
    // Not modal and not activated: the window stays usable while the box stands beside it.
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setAttribute(Qt::WA_ShowWithoutActivating);
    box->setWindowModality(Qt::NonModal);
    box->setWindowTitle(tr("VESKOR Analyzer"));
    box->setIcon(opened ? QMessageBox::Warning : QMessageBox::Critical);
    box->setTextFormat(Qt::PlainText);
    QStringList shown = lines.mid(0, kBoxLines);
    if (lines.size() > kBoxLines) {
        shown << tr("... and %1 more lines").arg(lines.size() - kBoxLines);
        box->setDetailedText(lines.join(QLatin1Char('\n')));
    }
    const QString none = tr("No process was read from %1.").arg(path);
    box->setText(shown.isEmpty() ? none : shown.join(QLatin1Char('\n')));
    if (!opened && !shown.isEmpty()) box->setInformativeText(none);
    box->show();
    consoleBox_ = box;
}

QMessageBox* VSKR_anView::consoleBox() const { return consoleBox_.data(); }

void VSKR_anView::rememberOpened(const QByteArray& name) {
    recent_ = ViewerSettings::withRecent(recent_, name);
    ViewerSettings::setRecent(recent_);
    fillRecentMenu();
}

void VSKR_anView::fillRecentMenu() {
    recentMenu_->clear();
    for (qsizetype i = 0; i < recent_.size(); ++i) {
        const QByteArray name = recent_.at(i);
        QString text = QFile::decodeName(name);
        text.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* a = recentMenu_->addAction(QStringLiteral("&%1 %2").arg((i + 1) % 10).arg(text));
        // After the menu has closed: the load runs its own event loop.
        connect(a, &QAction::triggered, this,
                [this, name] { QTimer::singleShot(0, this, [this, name] { openFile(name); }); });
    }
    if (recent_.isEmpty()) {
        recentMenu_->addAction(tr("(none)"))->setEnabled(false);
        return;
    }
    recentMenu_->addSeparator();
    connect(recentMenu_->addAction(tr("&Clear list")), &QAction::triggered, this, [this] {
        recent_.clear();
        ViewerSettings::setRecent(recent_);
        fillRecentMenu();
    });
}

void VSKR_anView::restoreSettings() {
    const QByteArray geometry = ViewerSettings::geometry();
    if (!geometry.isEmpty()) restoreGeometry(geometry);
    recent_ = ViewerSettings::recent();
    fillRecentMenu();
}

void VSKR_anView::saveSettings() const { ViewerSettings::setGeometry(saveGeometry()); }

void VSKR_anView::dragEnterEvent(QDragEnterEvent* e) {
    const QList<QUrl> urls = e->mimeData()->urls();
    if (!loading_ && urls.size() == 1 && urls.front().isLocalFile())
        e->acceptProposedAction();
    else
        e->ignore();
}

void VSKR_anView::dropEvent(QDropEvent* e) {
    const QList<QUrl> urls = e->mimeData()->urls();
    if (loading_ || urls.size() != 1 || !urls.front().isLocalFile()) return;
    e->acceptProposedAction();
    // The path's own bytes, as a name on the command line gives them.
    const QByteArray name = QByteArray::fromPercentEncoding(urls.front().path(QUrl::FullyEncoded).toLatin1());
    // Once the drop is over: the load runs its own event loop.
    QTimer::singleShot(0, this, [this, name] { openFile(name); });
}

std::unique_ptr<TTrace> VSKR_anView::loadTrace(const std::string& name) { return std::make_unique<TTrace>(name); }

void VSKR_anView::showTrace(std::unique_ptr<TTrace> loaded, const QString& path) {
    // Rank entries by the processes' own ranks: a trace whose ranks are not 0 .. n - 1 still
    // shows every process.
    std::vector<uint32_t> ranks = TViewFilter::rankEntries(*loaded);
    const bool dense = ranks.empty() || ranks.back() < loaded->processCount();
    filter = dense ? std::make_unique<TViewFilter>(loaded->nodeCount(), loaded->processCount())
                   : std::make_unique<TViewFilter>(loaded->nodeCount(), std::move(ranks));
    trace = std::move(loaded);

    setWindowTitle(tr("VESKOR Analyzer - ") + path);
    traceEnd = trace->endTime();
    traceStart = trace->startTime();
    zoom = fitZoom();
    const double step = tickStep(zoom);
    opened = true;
    clearStatRange();

    tline->setUpdatesEnabled(false);
    nrview->setUpdatesEnabled(false);
    eventview->setUpdatesEnabled(false);

    setFitRange(step);
    vsb->setMaximum(static_cast<int>(std::min<uint32_t>(trace->processCount(), INT_MAX)));
    vsb->setValue(vsb->maximum());

    nrview->setTrace(trace.get(), filter.get());
    eventview->setTrace(trace.get(), filter.get());
    emit signalZoom(zoom);

    tline->setUpdatesEnabled(true);
    nrview->setUpdatesEnabled(true);
    eventview->setUpdatesEnabled(true);
    emit signalOpen(true);
}

void VSKR_anView::dropFailedOpen() {
    tline->setUpdatesEnabled(true);
    nrview->setUpdatesEnabled(true);
    eventview->setUpdatesEnabled(true);
    if (opened) {
        slotfClose();  // the views already know the trace: tell them it is gone
        return;
    }
    setWindowTitle(tr("VESKOR Analyzer"));
    trace.reset();
    filter.reset();
}

void VSKR_anView::memoryError() {
    QMessageBox::critical(this, tr("VESKOR Analyzer"), tr("Error: memory allocation error"));
}

void VSKR_anView::slotfClose() {
    if (!opened) return;
    setWindowTitle(tr("VESKOR Analyzer"));
    opened = false;
    emit signalOpen(false);
    hsb->setMaximum(0);
    hsb->setMinimum(0);
    vsb->setMaximum(0);
    linksItemId->setChecked(false);
    disposer_->dispose(std::move(trace));
    filter.reset();
}

QString VSKR_anView::traceArgument(const QStringList& arguments) {
    if (arguments.size() < 2 || arguments.at(1).isEmpty()) return QString();
    return QFileInfo(arguments.at(1)).absoluteFilePath();
}

QByteArray VSKR_anView::traceArgument(int argc, const char* const* argv) {
    if (argc < 2 || argv == nullptr || argv[1] == nullptr || argv[1][0] == '\0') return QByteArray();
    QByteArray name(argv[1]);
    if (name.startsWith('/')) return name;
    std::vector<char> cwd(4096);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) return name;  // no working directory to go by: the name as given
        cwd.resize(cwd.size() * 2);
    }
    QByteArray dir(cwd.data());
    if (!dir.endsWith('/')) dir += '/';
    return dir + name;
}

double VSKR_anView::fitZoom() const {
    // A trace shorter than W / 100 microseconds (or of no length at all) is shown as if it
    // lasted that long: at most 100 pixels per microsecond, a tick step of at least 1.
    return TimeScale::fitZoom(eventview->width(), traceStart, traceEnd);
}

void VSKR_anView::setFitRange(double step) {
    // The left edge is the start rounded down to a whole tick step, so a trace that starts
    // before time 0 is not cut at 0 (for a start at or after 0 this is the truncated quotient).
    const int first = toInt(std::floor(static_cast<double>(traceStart) / step));
    hsb->setMaximum(toInt(std::ceil(static_cast<double>(traceEnd) / step)));
    hsb->setMinimum(first);
    hsb->setValue(first);
}

void VSKR_anView::applyZoomWithMargin() {
    const double step = tickStep(zoom);
    eventview->setUpdatesEnabled(false);
    tline->setUpdatesEnabled(false);
    hsb->setMaximum(toInt(static_cast<double>(traceEnd) / step + 1.0));
    hsb->setMinimum(toInt(static_cast<double>(traceStart) / step - 1.0));
    tline->setUpdatesEnabled(true);
    eventview->setUpdatesEnabled(true);
    emit signalZoom(zoom);
}

void VSKR_anView::slotvZoomIn() {
    if (!opened) return;
    zoom *= 2.0;
    if (zoom > 1.0) zoom = 1.0;
    applyZoomWithMargin();
}

void VSKR_anView::slotvZoomOut() {
    if (!opened) return;
    zoom *= 0.5;
    const double fit = fitZoom();
    if (zoom < fit) zoom = fit;
    applyZoomWithMargin();
}

void VSKR_anView::slotvZoomAll() {
    if (!opened) return;
    clearStatRange();
    zoom = fitZoom();
    const double step = tickStep(zoom);
    eventview->setUpdatesEnabled(false);
    tline->setUpdatesEnabled(false);
    setFitRange(step);
    tline->setUpdatesEnabled(true);
    eventview->setUpdatesEnabled(true);
    emit signalZoom(zoom);
}

void VSKR_anView::slotvPalette() {
    Palette_Dlg dlg(this);
    dlg.exec();
}

void VSKR_anView::slotSortByRank() {
    if (!opened) return;
    settleWaitAnalysis();
    trace->sortByRank();
    nrview->refresh();
}

void VSKR_anView::slotSortByNode() {
    if (!opened) return;
    settleWaitAnalysis();
    trace->sortByNode();
    nrview->refresh();
}

void VSKR_anView::slotFltMenu() {
    if (!opened) return;
    fltMenu->popup(QCursor::pos(), fltMenu->actions().value(0));
}

// Unlike the filter and statistics menus, the View menu opens with no trace too: its settings apply
// to the window.
void VSKR_anView::slotAbout() {
    QMessageBox::about(this, tr("About trace-viewer"),
                       tr("<b>trace-viewer %1</b><p>Draws the execution trace of an MPI job as a time diagram: one "
                          "lane per process, the calls as coloured bars, the messages as lines.</p>"
                          "<p>Part of the VESKOR trace analysis toolkit, with trace-report, trace-convert and "
                          "the libvsktrace tracer.</p>")
                           .arg(QStringLiteral(VSK_VERSION)));
}

void VSKR_anView::slotViewMenu() {
    if (viewMenu_->isEmpty()) return;
    // The About item stays last, after what the views and settings added.
    viewMenu_->removeAction(aboutItem_);
    viewMenu_->addSeparator();
    viewMenu_->addAction(aboutItem_);
    viewMenu_->popup(QCursor::pos());
}

void VSKR_anView::slotStatMenu() {
    if (!opened) return;
    statMenu->popup(QCursor::pos(), statMenu->actions().value(0));
}

void VSKR_anView::slotFltNodes() {
    if (!opened) return;
    uint32_t count = 0;
    std::vector<int> flags(trace->nodeCount());
    filter->getNodeFlags(count, flags.data());
    FltNR_Dlg dlg(this, static_cast<int>(count), flags.data(), tr("Node"));
    flags.clear();
    if (dlg.exec() == QDialog::Accepted) {
        filter->setNodeFlags(count, dlg.resultData());
        nrview->refresh();
    }
}

void VSKR_anView::slotFltProcess() {
    if (!opened) return;
    uint32_t count = 0;
    std::vector<int> flags(filter->processCount());
    filter->getRankFlags(count, flags.data());
    std::vector<uint32_t> ranks(count);
    for (uint32_t i = 0; i < count; ++i) ranks[i] = filter->rankAt(i);
    FltNR_Dlg dlg(this, static_cast<int>(count), flags.data(), tr("Rank"), ranks);
    flags.clear();
    if (dlg.exec() == QDialog::Accepted) {
        filter->setRankFlags(count, dlg.resultData());
        nrview->refresh();
    }
}

void VSKR_anView::slotFltEvents() {
    if (!opened) return;
    uint32_t count = 0;
    std::vector<int> flags(TViewFilter::eventCount());
    filter->getEventFlags(count, flags.data());
    FltEv_Dlg dlg(this, static_cast<int>(count), flags.data());
    flags.clear();
    if (dlg.exec() == QDialog::Accepted) {
        filter->setEventFlags(count, dlg.resultData());
        eventview->Update();
    }
}

void VSKR_anView::slotShowLinks() {
    if (!opened) return;
    const bool checked = !linksItemId->isChecked();
    linksItemId->setChecked(checked);
    filter->showLinks = checked ? 1 : 0;
    eventview->Update();
}

void VSKR_anView::runStat(int kind) {
    if (!opened) return;
    std::optional<BusyCursor> busy(std::in_place);
    // The wait-state tables come from the trace's wait analysis when there is one; without it they
    // are computed for this dialog, and the analysis starts for the next window asked for.
    const std::shared_ptr<const TWaitIndex> waits = kind == Stat_Dlg::WAITS ? waitIndex() : nullptr;
    Stat_Dlg dlg(this, kind, trace.get(), statRange_, waits);
    if (kind == Stat_Dlg::WAITS && !waits && waitsFor_ != trace.get()) startWaitAnalysis();
    busy.reset();
    dlg.exec();
}

void VSKR_anView::slotStatNodesRanks() { runStat(1); }
void VSKR_anView::slotStatProcess() { runStat(2); }
void VSKR_anView::slotStatSRMatrix() { runStat(3); }
void VSKR_anView::slotStatCounters() { runStat(4); }
void VSKR_anView::slotStatSZMatrix() { runStat(5); }
void VSKR_anView::slotStatFunctions() { runStat(Stat_Dlg::FUNCTIONS); }
void VSKR_anView::slotStatWaits() { runStat(Stat_Dlg::WAITS); }

QString VSKR_anView::callDetails(unsigned i, const TFunc* call) const {
    if (!trace || !call) return QString();
    in_addr address{};
    address.s_addr = trace->nodeAddressOf(i);
    const uint32_t location = i < trace->processCount() ? trace->processes[i]->detailOf(*call).location : 0;
    const QString file = QString::fromStdString(trace->fileName(location >> 16));
    const QString name = QString::fromStdString(funcTable().nameOf(call->kind & ~KIND_UNFINISHED));
    return tr("File: %1\nLine: %2\nNode: %3\nRank: %4\nFunction: %5")
        .arg(file, QString::number(location & 0xFFFF), QString::fromLatin1(inet_ntoa(address)),
             QString::number(trace->rankOf(i)), name);
}

void VSKR_anView::slotShowTxt(unsigned i, TFunc* call) {
    if (!trace || !call) return;
    if (showClickedCall(i, call)) return;
    QMessageBox::information(this, tr("display text"), callDetails(i, call));
}

void VSKR_anView::slotCheck() {
    if (!opened) return;
    std::optional<BusyCursor> busy(std::in_place);
    Check_Dlg dlg(this, trace.get());
    busy.reset();
    dlg.exec();
}

void VSKR_anView::keyPressEvent(QKeyEvent* e) {
    if (navigationKey(e)) return;
    QWidget::keyPressEvent(e);
    switch (e->key()) {
    case Qt::Key_Right: hsb->triggerAction(QAbstractSlider::SliderSingleStepAdd); break;
    case Qt::Key_Left: hsb->triggerAction(QAbstractSlider::SliderSingleStepSub); break;
    case Qt::Key_Up: vsb->triggerAction(QAbstractSlider::SliderSingleStepAdd); break;
    case Qt::Key_Down: vsb->triggerAction(QAbstractSlider::SliderSingleStepSub); break;
    default: break;
    }
}
