// The main window's navigation: zoom around the cursor, zoom to a selected range, panning, the
// zoom history, the navigation keys and the status bar. The mouse gestures come from Navigator.
#include <QAction>
#include <QDateTime>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>
#include <QSettings>
#include <algorithm>
#include <climits>
#include <cmath>

#include "EventExpl.h"
#include "LaneWalk.h"
#include "NRView.h"
#include "Navigator.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeLine.h"
#include "TimeScale.h"
#include "VSKR_anView.h"

namespace {

const char* const STATUS_BAR_KEY = "view/statusBar";
// Wheel zooms closer together than this are one step of the history.
constexpr int64_t WHEEL_BURST_MS = 800;

int clampInt(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(v);
}

// Scroll value and fine part for a left edge: t0 = value x step + fine with 0 <= fine < step.
void splitLeftEdge(int64_t t0, double step, int& value, int64_t& fine) {
    value = clampInt(std::floor(static_cast<double>(t0) / step));
    const int64_t s = static_cast<int64_t>(step);
    fine = TimeScale::addTime(t0, -TimeScale::truncTime(static_cast<double>(value) * step));
    // Rounding of large quotients: settle the fine part into [0, step).
    while (fine < 0 && value > INT_MIN) {
        --value;
        fine = TimeScale::addTime(fine, s);
    }
    while (fine >= s && value < INT_MAX) {
        ++value;
        fine = TimeScale::addTime(fine, -s);
    }
}

}  // namespace

void VSKR_anView::setupNavigation() {
    navigator_ = new Navigator(this, eventview, tline, nrview);
    // Left presses on the views end the selected range of the statistics (eventFilter).
    eventview->installEventFilter(this);
    tline->installEventFilter(this);
    eventview->setLinkDensity(true);

    statusBarItem_ = viewMenu_->addAction(tr("&Status bar"));
    statusBarItem_->setCheckable(true);
    connect(statusBarItem_, &QAction::toggled, this, &VSKR_anView::setStatusBarShown);
    if (QSettings().value(QLatin1String(STATUS_BAR_KEY), false).toBool()) statusBarItem_->setChecked(true);

    // The history follows every change of zoom and scroll position, after the views.
    connect(hsb, &QScrollBar::valueChanged, this, &VSKR_anView::noteView);
    connect(vsb, &QScrollBar::valueChanged, this, &VSKR_anView::noteView);
    connect(this, &VSKR_anView::signalZoom, this, &VSKR_anView::noteView);
    connect(this, &VSKR_anView::signalOpen, this, [this](bool on) {
        anchor_ = Anchor{};
        if (on)
            history_.reset(viewState());
        else
            history_.clear();
        updateStatus();
    });
}

ViewState VSKR_anView::viewState() const {
    return ViewState{zoom, hsb->value(), hsb->minimum(), hsb->maximum(), eventview->fineOffset(), vsb->value()};
}

int64_t VSKR_anView::leftEdgeTime() const { return eventview->leftEdge(); }

double VSKR_anView::timeAtX(int x) const { return TimeScale(zoom).timeAt(x, leftEdgeTime()); }

int VSKR_anView::lanePosition() const { return vsb->value(); }

void VSKR_anView::noteView() {
    if (!opened || restoring_) return;
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    const ViewState state = viewState();
    // Any other change of zoom ends a burst of wheel steps.
    if (!wheelNote_ && history_.current() && history_.current()->zoom != state.zoom) lastWheelMs_ = -1;
    const bool merge = wheelNote_ && lastWheelMs_ >= 0 && now - lastWheelMs_ < WHEEL_BURST_MS;
    history_.note(state, merge);
    if (wheelNote_) lastWheelMs_ = now;
    updateStatus();
}

void VSKR_anView::placeWindow(double z, int64_t t0, int pos) {
    const double step = TimeScale::tickStepOf(z);
    if (!(step > 0.0)) return;
    int value = 0;
    int64_t fine = 0;
    splitLeftEdge(t0, step, value, fine);
    const bool zoomChanges = z != zoom;

    tline->setUpdatesEnabled(false);
    nrview->setUpdatesEnabled(false);
    eventview->setUpdatesEnabled(false);
    restoring_ = true;  // one note at the end, of the final state
    zoom = z;
    // The range of the zoom commands, widened when the window lies beyond it.
    const int lo = std::min(clampInt(static_cast<double>(traceStart) / step - 1.0), value);
    const int hi = std::max(clampInt(static_cast<double>(traceEnd) / step + 1.0), value);
    hsb->setRange(lo, hi);
    hsb->setValue(value);
    if (zoomChanges) emit signalZoom(zoom);
    eventview->setFine(fine);
    tline->setFine(fine);
    vsb->setValue(pos);
    restoring_ = false;
    redrawViews();
    noteView();
}

void VSKR_anView::redrawViews() {
    tline->setUpdatesEnabled(true);
    nrview->setUpdatesEnabled(true);
    eventview->setUpdatesEnabled(true);
    // The diagram first: painting one view also paints the others that turning painting back on
    // left waiting, and the diagram is the one worth drawing only once. The panel is only
    // repainted, as its refresh would redraw the diagram a second time.
    eventview->Update();
    nrview->repaint();
    tline->Update();
}

void VSKR_anView::zoomAround(double factor, int x, bool wheel) {
    if (!opened || !(factor > 0.0) || !std::isfinite(factor)) return;
    const double fit = fitZoom();
    const double z = std::clamp(zoom * factor, fit, std::max(1.0, fit));
    if (z == zoom) return;
    // The time under the cursor: kept from the previous step of a burst at the same column while
    // nothing else moved the view, so that rounding does not pile up.
    const ViewState now = viewState();
    double t = timeAtX(x);
    if (wheel && anchor_.valid && anchor_.x == x && anchor_.after == now) t = anchor_.time;
    const int64_t t0 = static_cast<int64_t>(std::llround(t - x / z));
    wheelNote_ = wheel;
    placeWindow(z, t0, vsb->value());
    wheelNote_ = false;
    anchor_ = Anchor{wheel, x, t, viewState()};
}

void VSKR_anView::zoomToRange(int64_t from, int64_t to) {
    if (!opened) return;
    const int64_t lo = std::min(from, to), hi = std::max(from, to);
    if (hi <= lo) return;
    const double span = std::max(1, eventview->width() - 10);
    const double fit = fitZoom();
    const double want = span / (static_cast<double>(hi) - static_cast<double>(lo));
    const double z = std::clamp(want, fit, std::max(1.0, fit));
    // A range too short for one pixel per microsecond is centred.
    const int64_t t0 = want > z ? static_cast<int64_t>(std::llround((static_cast<double>(lo) + hi) / 2 - span / z / 2))
                                : lo;
    placeWindow(z, t0, vsb->value());
    // The range dragged stays the statistics' range until the next click, Esc, open or zoom all.
    statRange_.from = lo;
    statRange_.to = hi;
}

void VSKR_anView::panTo(int64_t t0, int pos) {
    if (!opened) return;
    const double step = TimeScale::tickStepOf(zoom);
    if (!(step > 0.0)) return;
    const int64_t first = TimeScale::truncTime(hsb->minimum() * step);
    const int64_t last = TimeScale::truncTime(hsb->maximum() * step);
    t0 = std::clamp(t0, std::min(first, last), std::max(first, last));
    pos = std::clamp(pos, vsb->minimum(), vsb->maximum());
    if (t0 == leftEdgeTime() && pos == vsb->value()) return;
    placeWindow(zoom, t0, pos);
}

void VSKR_anView::panBy(int dx, int lanes) {
    if (!opened) return;
    const int64_t d = static_cast<int64_t>(std::llround(dx / zoom));
    panTo(TimeScale::addTime(leftEdgeTime(), d), vsb->value() + lanes);
}

void VSKR_anView::scrollLanes(int lanes) {
    if (!opened) return;
    vsb->setValue(vsb->value() + lanes);
}

void VSKR_anView::restoreView(const ViewState& s) {
    tline->setUpdatesEnabled(false);
    nrview->setUpdatesEnabled(false);
    eventview->setUpdatesEnabled(false);
    restoring_ = true;
    const bool zoomChanges = s.zoom != zoom;
    zoom = s.zoom;
    hsb->setRange(s.minimum, s.maximum);
    hsb->setValue(s.offset);
    if (zoomChanges) emit signalZoom(zoom);
    eventview->setFine(s.fine);
    tline->setFine(s.fine);
    vsb->setValue(s.pos);
    restoring_ = false;
    redrawViews();
    anchor_ = Anchor{};
    updateStatus();
}

void VSKR_anView::goBack() {
    if (!opened) return;
    history_.note(viewState());  // where one is now, for Forward
    if (const ViewState* s = history_.back()) restoreView(*s);
}

void VSKR_anView::goForward() {
    if (!opened) return;
    history_.note(viewState());
    if (const ViewState* s = history_.forward()) restoreView(*s);
}

void VSKR_anView::goStart() {
    if (!opened) return;
    panTo(traceStart, vsb->value());
}

void VSKR_anView::goEnd() {
    if (!opened) return;
    const TimeScale scale(zoom);
    const int64_t shown = scale.rightTime(0, eventview->width());
    panTo(TimeScale::addTime(traceEnd, -shown), vsb->value());
}

void VSKR_anView::pageLanes(int pages) {
    if (!opened) return;
    const int lanes = std::max(1, eventview->height() / eventview->laneHeight());
    scrollLanes(pages * lanes);
}

bool VSKR_anView::navigationKey(QKeyEvent* e) {
    const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
    const bool keypad = e->modifiers() & Qt::KeypadModifier;
    switch (e->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
        if (mods != Qt::AltModifier) return false;
        if (e->key() == Qt::Key_Left)
            goBack();
        else
            goForward();
        return true;
    case Qt::Key_Home: goStart(); return true;
    case Qt::Key_End: goEnd(); return true;
    case Qt::Key_PageUp: pageLanes(-1); return true;
    case Qt::Key_PageDown: pageLanes(1); return true;
    case Qt::Key_Plus:
        if (mods & (Qt::ControlModifier | Qt::AltModifier)) return false;
        slotvZoomIn();
        return true;
    case Qt::Key_Minus:
        // The minus key alone is the tool bar's accelerator; the keypad's comes here.
        if (!keypad || (mods & (Qt::ControlModifier | Qt::AltModifier))) return false;
        slotvZoomOut();
        return true;
    case Qt::Key_Escape:
        if (!navigator_->selecting()) {
            clearStatRange();  // and Esc goes on to whoever else takes it
            return false;
        }
        navigator_->cancelSelection();
        return true;
    default: return false;
    }
}

bool VSKR_anView::statusBarShown() const { return statusBar_ && !statusBar_->isHidden(); }

void VSKR_anView::setStatusBarShown(bool on) {
    if (statusBarItem_->isChecked() != on) {
        statusBarItem_->setChecked(on);  // comes back here through toggled()
        return;
    }
    QSettings().setValue(QLatin1String(STATUS_BAR_KEY), on);
    if (on && !statusBar_) {
        // Made when first turned on, so the window of a first start keeps its own grid.
        statusBar_ = new QLabel(this);
        statusBar_->setObjectName(QStringLiteral("statusbar"));
        statusBar_->setContentsMargins(4, 1, 4, 1);
        statusBar_->setTextFormat(Qt::PlainText);
        statusBar_->setMinimumWidth(1);  // long texts do not widen the window
        static_cast<QGridLayout*>(layout())->addWidget(statusBar_, 4, 0, 1, 4);
    }
    if (statusBar_) statusBar_->setVisible(on);
    eventview->setMouseTracking(on);
    tline->setMouseTracking(on);
    updateStatus();
}

void VSKR_anView::showStatusAt(QWidget* view, QPoint at) {
    hoverView_ = view;
    hoverAt_ = at;
    if (statusBarShown()) updateStatus();
}

QString VSKR_anView::statusText() const {
    if (!opened) return QString();
    const TimeScale scale(zoom);
    const int n = scale.exponent();
    const int e = std::min(n - n % 3, 6);
    const QString unit = TimeLine::unitText(e);
    const double unitScale = std::pow(10.0, e);
    QStringList parts;
    if (hoverView_ == eventview || hoverView_ == tline) {
        // Time to the microsecond in the ruler's unit.
        const double t = std::floor(timeAtX(hoverAt_.x())) / unitScale;
        parts << tr("Time: %1 %2").arg(QString::number(t, 'f', e), unit);
    }
    if (hoverView_ == eventview && trace && filter) {
        const int h = eventview->laneHeight();
        const LaneLayout layout = walkLanes(*trace, *filter, vsb->value(), eventview->height(), false, h);
        for (const Lane& lane : layout.lanes) {
            if (hoverAt_.y() >= lane.bottom - h && hoverAt_.y() < lane.bottom) {
                parts << tr("Node: %1").arg(trace->nodeIndexOf(lane.process))
                      << tr("Rank: %1").arg(trace->rankOf(lane.process));
                break;
            }
        }
    }
    const double span = static_cast<double>(scale.rightTime(0, eventview->width())) / unitScale;
    parts << tr("Span: %1 %2").arg(QString::asprintf("%.6g", span), unit);
    return parts.join(QStringLiteral("    "));
}

void VSKR_anView::updateStatus() {
    if (statusBarShown()) statusBar_->setText(statusText());
}
