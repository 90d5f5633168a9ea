#include "Navigator.h"

#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QWheelEvent>
#include <cmath>

#include "EventExpl.h"
#include "LaneWalk.h"
#include "NRView.h"
#include "TimeLine.h"
#include "TimeScale.h"
#include "VSKR_anView.h"

namespace {
// One notch of a mouse wheel is 120 units: it zooms by the square root of two (two notches are
// one zoom command) and scrolls three lanes; Shift pans a tenth of the visible window.
constexpr double NOTCH = 120.0;
constexpr double LANES_PER_NOTCH = 3.0;
constexpr double PAN_PER_NOTCH = 0.1;
}  // namespace

Navigator::Navigator(VSKR_anView* window, EventExpl* diagram, TimeLine* ruler, NRView* panel)
    : QObject(window), window_(window), diagram_(diagram), ruler_(ruler), panel_(panel) {
    for (QWidget* w : {static_cast<QWidget*>(diagram), static_cast<QWidget*>(ruler), static_cast<QWidget*>(panel)})
        w->installEventFilter(this);
}

bool Navigator::open() const { return window_->isOpened(); }

bool Navigator::eventFilter(QObject* watched, QEvent* e) {
    QWidget* view = qobject_cast<QWidget*>(watched);
    if (!view) return false;
    switch (e->type()) {
    case QEvent::Wheel: return wheel(static_cast<QWheelEvent*>(e), view);
    case QEvent::NativeGesture: {
        auto* g = static_cast<QNativeGestureEvent*>(e);
        if (g->gestureType() != Qt::ZoomNativeGesture || !open() || view == panel_) return false;
        window_->zoomAround(1.0 + g->value(), static_cast<int>(g->position().x()));
        return true;
    }
    case QEvent::MouseButtonPress:
        if (view == panel_) return false;
        return press(view, static_cast<QMouseEvent*>(e));
    case QEvent::MouseMove:
        if (view == panel_) return false;
        return move(view, static_cast<QMouseEvent*>(e));
    case QEvent::MouseButtonRelease:
        if (view == panel_) return false;
        return release(view, static_cast<QMouseEvent*>(e));
    case QEvent::Leave:
        if (view != panel_) window_->showStatusAt(nullptr, QPoint());
        return false;
    default: return false;
    }
}

bool Navigator::wheel(QWheelEvent* e, QWidget* view) {
    if (!open()) return false;
    const bool timeAxis = view != panel_;
    // Some wheels and touchpads report horizontal turns, and some systems turn Shift + wheel
    // into one: either direction counts.
    const QPoint d = e->angleDelta();
    const double delta = d.y() != 0 ? d.y() : d.x();
    if (delta == 0) return true;
    // Ctrl + Shift + wheel over any of the views: the lane height, around the lane under the
    // cursor (the panel's rows are the diagram's).
    const Qt::KeyboardModifiers both = Qt::ControlModifier | Qt::ShiftModifier;
    if ((e->modifiers() & both) == both) {
        heightRest_ += delta / NOTCH;
        const int steps = static_cast<int>(std::trunc(heightRest_));
        heightRest_ -= steps;
        const QPoint at = e->position().toPoint();
        const int y = view == ruler_   ? -1
                      : view == panel_ ? panel_->mapTo(window_, at).y() - diagram_->mapTo(window_, QPoint()).y()
                                       : at.y();
        if (steps != 0) window_->stepLaneHeight(steps, y);
        return true;
    }
    // Over the panel, which has no time axis, every wheel scrolls the lanes.
    const Qt::KeyboardModifiers mods = timeAxis ? e->modifiers() : Qt::NoModifier;
    if (mods & Qt::ControlModifier) {
        window_->zoomAround(std::pow(2.0, delta / (2.0 * NOTCH)), static_cast<int>(std::floor(e->position().x())),
                            true);
    } else if (mods & Qt::ShiftModifier) {
        const double span = diagram_->width() - 10;
        window_->panBy(static_cast<int>(std::lround(-delta / NOTCH * PAN_PER_NOTCH * span)), 0);
    } else {
        // Turning the wheel up shows the lanes above, as in any scrolled list.
        laneRest_ += -delta / NOTCH * LANES_PER_NOTCH;
        const int lanes = static_cast<int>(std::trunc(laneRest_));
        laneRest_ -= lanes;
        if (lanes != 0) window_->scrollLanes(lanes);
    }
    return true;
}

int64_t Navigator::timeAt(QWidget* view, int x) const {
    const double t = view == ruler_ ? ruler_->timeAt(x) : window_->timeAtX(x);
    return static_cast<int64_t>(std::llround(t));
}

void Navigator::showSelection(const TimeSelection& s) {
    diagram_->setSelection(s);
    ruler_->setSelection(s);
}

void Navigator::cancelSelection() {
    if (drag_ != Drag::Select) return;
    drag_ = Drag::None;
    selection_ = TimeSelection{};
    showSelection(selection_);
}

bool Navigator::press(QWidget* view, QMouseEvent* e) {
    if (!open() || drag_ != Drag::None) return drag_ != Drag::None;
    const QPoint at = e->position().toPoint();
    if (e->button() == Qt::MiddleButton) {
        drag_ = Drag::Pan;
        dragView_ = view;
        pressAt_ = at;
        pressTime_ = window_->leftEdgeTime();
        pressPos_ = window_->lanePosition();
        return true;
    }
    const bool selects = e->button() == Qt::LeftButton && (view == ruler_ || (e->modifiers() & Qt::ShiftModifier));
    if (!selects) return false;  // the diagram's own click
    drag_ = Drag::Select;
    dragView_ = view;
    pressAt_ = at;
    moved_ = false;
    pressTime_ = timeAt(view, at.x());
    selection_ = TimeSelection{};
    return true;
}

bool Navigator::move(QWidget* view, QMouseEvent* e) {
    const QPoint at = e->position().toPoint();
    if (drag_ == Drag::None) {
        window_->showStatusAt(view, at);
        return false;
    }
    if (view != dragView_) return true;
    if (drag_ == Drag::Pan) {
        const double z = window_->zoomValue();
        const int64_t t0 = pressTime_ - static_cast<int64_t>(std::llround((at.x() - pressAt_.x()) / z));
        // Dragging down brings the lanes above into view, as the content follows the pointer.
        const int pos = pressPos_ - (at.y() - pressAt_.y()) / diagram_->laneHeight();
        window_->panTo(t0, pos);
        window_->showStatusAt(view, at);
        return true;
    }
    if (!moved_ && std::abs(at.x() - pressAt_.x()) < DRAG_DISTANCE) return true;
    moved_ = true;
    selection_.active = true;
    selection_.from = pressTime_;
    selection_.to = timeAt(view, at.x());
    showSelection(selection_);
    window_->showStatusAt(view, at);
    return true;
}

bool Navigator::release(QWidget* view, QMouseEvent* e) {
    if (drag_ == Drag::None) return false;
    if (view != dragView_) return true;
    if (drag_ == Drag::Pan) {
        if (e->button() == Qt::MiddleButton) drag_ = Drag::None;
        return true;
    }
    if (e->button() != Qt::LeftButton) return true;
    drag_ = Drag::None;
    const TimeSelection s = selection_;
    selection_ = TimeSelection{};
    showSelection(selection_);
    if (moved_ && s.hi() > s.lo()) {
        window_->zoomToRange(s.lo(), s.hi());
    } else if (!moved_ && view == diagram_) {
        diagram_->clickAt(pressAt_);  // Shift + click without a drag: the ordinary click
    }
    return true;
}
