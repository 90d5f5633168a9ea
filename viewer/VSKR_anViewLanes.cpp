// The main window's lanes: the lane height (View menu, Ctrl + Shift + wheel through Navigator)
// and the overview strip above the diagram.
#include <QAction>
#include <QActionGroup>
#include <QGridLayout>
#include <QMenu>
#include <QScrollBar>
#include <QSettings>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>

#include "EventExpl.h"
#include "LaneWalk.h"
#include "NRView.h"
#include "OverviewStrip.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeLine.h"
#include "VSKR_anView.h"

namespace {

const char* const LANE_HEIGHT_KEY = "view/laneHeight";
const char* const OVERVIEW_KEY = "view/overview";
// The heights of the menu and of the wheel's steps.
constexpr int LADDER[] = {1, 2, 3, 4, 5, 6, 8, 10, 12, 15, 20, 25, 30, 40};

}  // namespace

void VSKR_anView::setupLanes() {
    // The strip goes above the diagram, a black gap of the same height above the panel, so that
    // panel and diagram keep the same rows; both hidden, the grid is what it was.
    auto* grid = static_cast<QGridLayout*>(layout());
    overview_ = new OverviewStrip(eventview, this);
    overview_->setObjectName(QStringLiteral("overview"));
    overview_->hide();
    overviewGap_ = new QWidget(this);
    overviewGap_->setFixedHeight(OverviewStrip::STRIP_HEIGHT);
    overviewGap_->setStyleSheet(QStringLiteral("background: black"));
    overviewGap_->hide();
    grid->removeWidget(eventview);
    grid->removeWidget(nrview);
    auto* diagramColumn = new QVBoxLayout;
    auto* panelColumn = new QVBoxLayout;
    for (QVBoxLayout* column : {diagramColumn, panelColumn}) {
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
    }
    diagramColumn->addWidget(overview_);
    diagramColumn->addWidget(eventview, 1);
    panelColumn->addWidget(overviewGap_);
    panelColumn->addWidget(nrview, 1);
    grid->addLayout(diagramColumn, 1, 3);
    grid->addLayout(panelColumn, 1, 1, 1, 2);
    connect(overview_, &OverviewStrip::signalMoveTo, this, [this](int64_t t0) { panTo(t0, vsb->value()); });
    connect(this, &VSKR_anView::signalOpen, this, [this](bool on) { overview_->setTrace(on ? trace.get() : nullptr); });

    overviewItem_ = viewMenu_->addAction(tr("&Overview strip"));
    overviewItem_->setCheckable(true);
    connect(overviewItem_, &QAction::toggled, this, &VSKR_anView::setOverviewShown);

    laneMenu_ = viewMenu_->addMenu(tr("Lane &height"));
    auto* group = new QActionGroup(laneMenu_);
    for (int h : LADDER) {
        QAction* a = laneMenu_->addAction(tr("%1 px").arg(h));
        a->setCheckable(true);
        a->setData(h);
        group->addAction(a);
        connect(a, &QAction::triggered, this, [this, h] { setLaneHeight(h); });
    }
    laneMenu_->addSeparator();
    connect(laneMenu_->addAction(tr("&Fit all lanes")), &QAction::triggered, this, &VSKR_anView::fitLanes);

    QSettings settings;
    const int h = clampLaneHeight(settings.value(QLatin1String(LANE_HEIGHT_KEY), LANE_HEIGHT).toInt());
    eventview->setLaneHeight(h);
    nrview->setLaneHeight(h);
    markLaneHeight();
    if (settings.value(QLatin1String(OVERVIEW_KEY), false).toBool()) overviewItem_->setChecked(true);
}

int VSKR_anView::laneHeight() const { return eventview->laneHeight(); }

void VSKR_anView::markLaneHeight() {
    for (QAction* a : laneMenu_->actions())
        if (a->isCheckable()) a->setChecked(a->data().toInt() == laneHeight());
}

void VSKR_anView::setLaneHeight(int h, int y) {
    h = clampLaneHeight(h);
    const int old = laneHeight();
    if (h != old) {
        const int H = eventview->height();
        if (y < 0 || y >= H) y = H / 2;
        // The lane under row y is lane (H - 1 - y) / height from the bottom; the same process
        // stays there when the position moves by the difference of the lane numbers.
        const int pos = std::clamp(vsb->value() - (H - 1 - y) / old + (H - 1 - y) / h, vsb->minimum(), vsb->maximum());
        tline->setUpdatesEnabled(false);
        nrview->setUpdatesEnabled(false);
        eventview->setUpdatesEnabled(false);
        eventview->setLaneHeight(h);
        nrview->setLaneHeight(h);
        vsb->setValue(pos);
        redrawViews();
        QSettings().setValue(QLatin1String(LANE_HEIGHT_KEY), h);
    }
    markLaneHeight();
}

int VSKR_anView::ladderHeight(int h, int steps) {
    h = clampLaneHeight(h);
    const int* first = std::begin(LADDER);
    const int* last = std::end(LADDER);
    for (; steps > 0; --steps) {
        const int* up = std::upper_bound(first, last, h);
        if (up == last) break;
        h = *up;
    }
    for (; steps < 0; ++steps) {
        const int* down = std::lower_bound(first, last, h);
        if (down == first) break;
        h = *(down - 1);
    }
    return h;
}

void VSKR_anView::stepLaneHeight(int steps, int y) {
    if (steps == 0) return;
    setLaneHeight(ladderHeight(laneHeight(), steps), y);
}

void VSKR_anView::fitLanes() {
    if (!opened) return;
    int64_t shown = 0;
    for (const auto& q : trace->processes)
        if (filter->nodeShown(q->nodeIndex) && filter->rankShown(q->rank)) ++shown;
    const int h = clampLaneHeight(static_cast<int>(eventview->height() / std::max<int64_t>(shown, 1)));
    // Every process in view: the last one on the bottom lane.
    vsb->setValue(vsb->maximum());
    setLaneHeight(h, eventview->height() - 1);
}

bool VSKR_anView::overviewShown() const { return overview_ && !overview_->isHidden(); }

void VSKR_anView::setOverviewShown(bool on) {
    if (overviewItem_->isChecked() != on) {
        overviewItem_->setChecked(on);  // comes back here through toggled()
        return;
    }
    QSettings().setValue(QLatin1String(OVERVIEW_KEY), on);
    overview_->setVisible(on);
    overviewGap_->setVisible(on);
}
