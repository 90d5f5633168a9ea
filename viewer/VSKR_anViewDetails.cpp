// The main window's details panel and find bar: the panel shows the call last clicked or found
// with its link partners; the find bar searches the calls (CallSearch), goes to the next or
// previous match and outlines all of them.
#include <QAction>
#include <QDockWidget>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>

#include "DetailsPanel.h"
#include "EventExpl.h"
#include "FindBar.h"
#include "LaneWalk.h"
#include "StatCsv.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "ToolBar.h"
#include "TimeScale.h"
#include "VSKR_anView.h"
#include "WaitOverlay.h"

namespace {

const char* const DETAILS_KEY = "view/details";
const char* const DETAILS_ONLY_KEY = "view/detailsOnly";

int64_t processIndexOf(const TTrace& trace, const TProcess* proc) {
    for (uint32_t k = 0; k < trace.processCount(); ++k)
        if (trace.processes[k].get() == proc) return k;
    return -1;
}

}  // namespace

void VSKR_anView::setupDetails() {
    detailsItem_ = viewMenu_->addAction(tr("&Details"));
    detailsItem_->setCheckable(true);
    detailsItem_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D));
    addAction(detailsItem_);
    connect(detailsItem_, &QAction::toggled, this, &VSKR_anView::setDetailsShown);

    detailsOnlyItem_ = viewMenu_->addAction(tr("Details &only on click"));
    detailsOnlyItem_->setCheckable(true);
    detailsOnlyItem_->setChecked(QSettings().value(QLatin1String(DETAILS_ONLY_KEY), false).toBool());
    connect(detailsOnlyItem_, &QAction::toggled, this,
            [](bool on) { QSettings().setValue(QLatin1String(DETAILS_ONLY_KEY), on); });

    findItem_ = viewMenu_->addAction(tr("&Find..."));
    findItem_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    addAction(findItem_);
    connect(findItem_, &QAction::triggered, this, &VSKR_anView::openFindBar);
    QAction* next = new QAction(tr("Find next"), this);
    next->setShortcut(QKeySequence(Qt::Key_F3));
    addAction(next);
    connect(next, &QAction::triggered, this, [this] { findNext(true); });
    QAction* previous = new QAction(tr("Find previous"), this);
    previous->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3));
    addAction(previous);
    connect(previous, &QAction::triggered, this, [this] { findNext(false); });

    connect(this, &VSKR_anView::signalOpen, this, [this](bool on) {
        selectedProc_ = nullptr;
        matches_.reset();
        matchesValid_ = false;
        ++findGeneration_;
        callOrder_.reset();
        eventview->setMarks(nullptr);
        eventview->setCurrentMark({});
        if (details_) details_->clear();
        if (findBar_) findBar_->setTrace(on ? trace.get() : nullptr);
    });

    if (QSettings().value(QLatin1String(DETAILS_KEY), false).toBool()) detailsItem_->setChecked(true);
}

bool VSKR_anView::detailsShown() const { return detailsDock_ && !detailsDock_->isHidden(); }

void VSKR_anView::setDetailsShown(bool on) {
    if (detailsItem_->isChecked() != on) {
        detailsItem_->setChecked(on);  // comes back here through toggled()
        return;
    }
    QSettings().setValue(QLatin1String(DETAILS_KEY), on);
    if (on && !details_) {
        // Made when first turned on, so the window of a first start keeps its own grid.
        detailsDock_ = new QDockWidget(tr("Details"), this);
        detailsDock_->setObjectName(QStringLiteral("detailsDock"));
        detailsDock_->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetFloatable);
        details_ = new DetailsPanel(detailsDock_);
        detailsDock_->setWidget(details_);
        // Its close button turns the View menu's entry off as well.
        connect(detailsDock_, &QDockWidget::visibilityChanged, this, [this] {
            if (detailsDock_->isHidden() && detailsItem_->isChecked()) detailsItem_->setChecked(false);
        });
        // Beside the diagram, below the tool bar's row, which then spans the panel's column too:
        // the panel must not cover the tool bar's last buttons. Floated, it leaves the column
        // empty; docked again (a double click on its title), it comes back there.
        auto* grid = static_cast<QGridLayout*>(layout());
        grid->addWidget(detailsDock_, 1, 4, 4, 1);
        if (QLayoutItem* top = grid->itemAtPosition(0, 0)) {
            grid->removeItem(top);
            grid->addItem(top, 0, 0, 1, 5);
        }
        connect(details_, &DetailsPanel::partnerChosen, this, &VSKR_anView::goToCall);
        if (opened && trace && selectedProc_) showDetails();
    }
    if (detailsDock_) detailsDock_->setVisible(on);
}

void VSKR_anView::showDetails() {
    if (!details_) return;
    const int64_t k = opened && trace && selectedProc_ ? processIndexOf(*trace, selectedProc_) : -1;
    if (k < 0) return details_->clear();
    if (waitsFor_ != trace.get()) startWaitAnalysis();
    const bool pending = waitStatesPending();
    details_->setWaitIndex(trace.get(), pending || !waitsFound_ ? nullptr : waitsFound_->index(), pending);
    details_->showCall(*trace, static_cast<unsigned>(k), selectedPos_, zoom);
}

bool VSKR_anView::showClickedCall(unsigned i, const TFunc* call) {
    if (!trace || i >= trace->processCount()) return false;
    const TProcess& p = *trace->processes[i];
    if (call < p.calls.data() || call >= p.calls.data() + p.calls.size()) return false;
    selectCall(&p, p.positionOf(*call));
    return detailsShown() && detailsOnlyItem_->isChecked();
}

void VSKR_anView::selectCall(const TProcess* proc, uint32_t position) {
    selectedProc_ = proc;
    selectedPos_ = position;
    EventExpl::CallMark mark;
    if (proc && position < proc->calls.size()) {
        const TFunc& f = proc->calls[position];
        const int64_t shift = trace->nodeShift(proc->nodeIndex);
        mark = EventExpl::CallMark{proc, TimeScale::addTime(f.start, shift), TimeScale::addTime(f.end, shift)};
    }
    eventview->setCurrentMark(mark);
    showDetails();
}

void VSKR_anView::goToCall(unsigned process, uint32_t position) {
    if (!opened || !trace || !filter || process >= trace->processCount()) return;
    const TProcess& p = *trace->processes[process];
    if (position >= p.calls.size()) return;
    const TFunc& f = p.calls[position];
    const int64_t start = TimeScale::addTime(f.start, trace->nodeShift(p.nodeIndex));

    // Horizontally: a call starting outside the window is brought to a quarter of its width.
    const TimeScale scale(zoom);
    const int64_t t0 = leftEdgeTime();
    const int64_t t1 = scale.rightTime(t0, eventview->width());
    int64_t left = t0;
    if (start < t0 || start > t1) left = TimeScale::addTime(start, -(t1 - t0) / 4);
    // Vertically: a lane outside the diagram is brought to its middle.
    int pos = vsb->value();
    const int laneHeight = eventview->laneHeight();
    const LaneLayout lanes = walkLanes(*trace, *filter, pos, eventview->height(), true, laneHeight);
    const int lane = process < lanes.laneOfProcess.size() ? lanes.laneOfProcess[process] : NO_LANE;
    const int shown = std::max(1, eventview->height() / laneHeight);
    if (lane != NO_LANE && (lane < 0 || lane >= shown)) pos += shown / 2 - lane;
    panTo(left, pos);
    selectCall(&p, position);
}

void VSKR_anView::openFindBar() {
    if (!findBar_) {
        findBar_ = new FindBar(this);
        // The bar goes under the tool bar, in the row above the diagram.
        auto* grid = static_cast<QGridLayout*>(layout());
        grid->removeWidget(toolbar);
        auto* top = new QVBoxLayout;
        top->setContentsMargins(0, 0, 0, 0);
        top->setSpacing(0);
        top->addWidget(toolbar);
        top->addWidget(findBar_);
        grid->addLayout(top, 0, 0, 1, details_ ? 5 : 4);
        findBar_->setTrace(opened ? trace.get() : nullptr);
        // Typing changes the criteria at every key: the highlights follow once it pauses.
        auto* settle = new QTimer(this);
        settle->setSingleShot(true);
        settle->setInterval(150);
        connect(settle, &QTimer::timeout, this, &VSKR_anView::updateHighlights);
        connect(findBar_, &FindBar::criteriaChanged, this, [this, settle] {
            criteriaChanged();
            settle->start();
        });
        connect(findBar_, &FindBar::findNext, this, [this] { findNext(true); });
        connect(findBar_, &FindBar::findPrevious, this, [this] { findNext(false); });
        connect(findBar_, &FindBar::highlightChanged, this, &VSKR_anView::updateHighlights);
        connect(findBar_, &FindBar::closeRequested, this, &VSKR_anView::closeFindBar);
        connect(findBar_, &FindBar::exportRequested, this, &VSKR_anView::exportFindResults);
    }
    findBar_->show();
    findBar_->focusFields();
    // While the criteria are typed: which processes a search may enter at a time.
    if (opened && trace && !callOrder_) callOrder_ = std::make_unique<const TCallOrder>(*trace);
    updateHighlights();
}

void VSKR_anView::closeFindBar() {
    if (!findBar_) return;
    findBar_->hide();
    updateHighlights();
    setFocus(Qt::OtherFocusReason);
}

void VSKR_anView::criteriaChanged() {
    matchesValid_ = false;
    matches_.reset();
    ++findGeneration_;
}

void VSKR_anView::exportFindResults() {
    if (!opened || !trace) return;
    if (findMatches().empty()) return;
    const QString name = QFileDialog::getSaveFileName(this, tr("Write the matches"), QString(),
                                                      tr("CSV files (*.csv);;All files (*)"));
    if (name.isEmpty()) return;
    writeFindResults(name);
}

bool VSKR_anView::writeFindResults(const QString& name) {
    if (!opened || !trace) return false;
    const std::string csv = StatCsv::findResults(*trace, findMatches());
    QFile f(name);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        f.write(csv.data(), static_cast<qint64>(csv.size())) != static_cast<qint64>(csv.size())) {
        QMessageBox::warning(this, tr("Write the matches"), tr("Cannot write %1").arg(name));
        return false;
    }
    return true;
}

const TMatchSet& VSKR_anView::findMatches() {
    static const TMatchSet none;
    if (matchesValid_) return matches_ ? *matches_ : none;
    matches_.reset();
    if (opened && trace && findBar_) {
        QString error;
        const std::optional<TCallCriteria> c = findBar_->criteria(&error);
        if (c) matches_ = std::make_shared<const TMatchSet>(findCalls(*trace, *c));
        findBar_->setStatus(!c                       ? error
                            : !matches_->complete    ? tr("Out of memory")
                                                     : tr("%n match(es)", nullptr, static_cast<int>(std::min<size_t>(
                                                                                       matches_->count, INT_MAX))));
    }
    matchesValid_ = true;
    return matches_ ? *matches_ : none;
}

void VSKR_anView::updateHighlights() {
    const bool shown = findBar_ && findBar_->isVisible();
    if (shown) findMatches();  // the count
    eventview->setMarks(shown && findBar_->highlightAll() ? matches_ : nullptr);
}

namespace {

// Where F3 searches from: the selected call as a match key (the process numbered by its place in
// the current order, as a search numbers it), or the diagram's left edge.
TCallMatch searchStart(const TTrace& trace, const TProcess* selected, uint32_t position, int64_t leftEdge,
                       bool forward) {
    TCallMatch from;
    const int64_t k = selected ? processIndexOf(trace, selected) : -1;
    if (k >= 0 && position < selected->calls.size()) {
        const TFunc& f = selected->calls[position];
        from.start = TimeScale::addTime(f.start, trace.nodeShift(selected->nodeIndex));
        from.rank = selected->rank;
        from.position = position;
        from.process = static_cast<uint32_t>(k);
        return from;
    }
    // From the left edge: the first match starting there or later, or the last before it.
    from.start = forward ? TimeScale::addTime(leftEdge, -1) : leftEdge;
    from.rank = forward ? UINT32_MAX : 0;
    from.process = forward ? UINT32_MAX : 0;
    from.position = forward ? UINT32_MAX : 0;
    return from;
}

// A search start for the matches of `m`: the selected process by the number the search gave it,
// for the order among processes of one rank.
TCallMatch numberedAs(const TMatchSet& m, TCallMatch from, const TProcess* selected) {
    for (const TProcessMatches& pm : m.byProcess)
        if (selected && pm.proc == selected) from.process = pm.process;
    return from;
}

}  // namespace

bool VSKR_anView::findNext(bool forward) {
    if (!opened || !trace) return false;
    if (!findBar_ || findBar_->isHidden()) openFindBar();
    if (!matchesValid_) {
        // New criteria: to the match by a search outwards from here; the full search (the count,
        // the number, the outlines) follows once the window has shown it.
        const std::optional<TCallCriteria> c = findBar_->criteria();
        if (!c) return !findMatches().empty();  // shows why the criteria do not parse
        if (!callOrder_) callOrder_ = std::make_unique<const TCallOrder>(*trace);
        const TCallMatch from = searchStart(*trace, selectedProc_, selectedPos_, leftEdgeTime(), forward);
        bool complete = false;
        const std::optional<TCallMatch> hit = findNextCall(*trace, *c, *callOrder_, from, forward, 0, &complete);
        if (!hit && complete) {
            // Nothing matches: that is the whole search.
            matches_ = std::make_shared<const TMatchSet>();
            matchesValid_ = true;
            findBar_->setStatus(tr("%n match(es)", nullptr, 0));
            updateHighlights();
            return false;
        }
        if (!hit) return findNext(forward, findMatches());  // memory ran out: the full search says so
        goToCall(hit->process, hit->position);
        findBar_->setStatus(tr("counting..."));
        QTimer::singleShot(0, this, [this, generation = findGeneration_] {
            if (generation != findGeneration_ || !opened || !trace) return;
            const TMatchSet& m = findMatches();
            if (selectedProc_ && !m.empty()) {
                const TCallMatch at = numberedAs(
                    m, searchStart(*trace, selectedProc_, selectedPos_, leftEdgeTime(), true), selectedProc_);
                findBar_->setStatus(tr("%1 of %2").arg(m.countBefore(at) + 1).arg(m.count));
            }
            updateHighlights();
        });
        return true;
    }
    return findNext(forward, findMatches());
}

bool VSKR_anView::findNext(bool forward, const TMatchSet& m) {
    if (m.empty()) return false;
    const TCallMatch from =
        numberedAs(m, searchStart(*trace, selectedProc_, selectedPos_, leftEdgeTime(), forward), selectedProc_);
    size_t number = 0;
    const std::optional<TCallMatch> hit = m.next(from, forward, &number);
    if (!hit) return false;
    const int64_t process = processIndexOf(*trace, hit->proc);
    if (process < 0) return false;
    goToCall(static_cast<unsigned>(process), hit->position);
    findBar_->setStatus(tr("%1 of %2").arg(number + 1).arg(m.count));
    return true;
}
