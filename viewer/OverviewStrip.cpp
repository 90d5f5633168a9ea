#include "OverviewStrip.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "EventExpl.h"
#include "TTrace.h"
#include "TimeScale.h"

OverviewStrip::OverviewStrip(EventExpl* diagram, QWidget* parent) : QWidget(parent), diagram_(diagram) {
    setFixedHeight(STRIP_HEIGHT);
    setMinimumWidth(1);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::OpenHandCursor);
    // Every change of the diagram's window ends in a repaint of the diagram: the frame follows it.
    diagram_->installEventFilter(this);
}

void OverviewStrip::setTrace(const TTrace* trace) {
    trace_ = trace;
    from_ = trace && !trace->isEmpty() ? trace->startTime() : 0;
    to_ = trace && !trace->isEmpty() ? trace->endTime() : 0;
    stale_ = true;
    profile_ = ActivityProfile{};
    fine_ = ActivityProfile{};
    image_ = QImage();
    dragging_ = false;
    update();
}

bool OverviewStrip::shown() const { return trace_ && diagram_->isOpen() && to_ > from_; }

const ActivityProfile& OverviewStrip::profile() {
    const uint32_t columns = static_cast<uint32_t>(std::max(width(), 0));
    if (!trace_ || (!stale_ && profile_.share.size() == columns)) return profile_;
    // The trace is read once, into many fine columns; each width of the strip then adds up
    // those, so that resizing the window does not go over the records again.
    if (stale_) fine_ = activityProfile(*trace_, from_, to_, FINE_COLUMNS);
    stale_ = false;
    image_ = QImage();
    profile_ = ActivityProfile{from_, to_, {}};
    const size_t n = fine_.share.size();
    if (columns > n) {
        profile_ = activityProfile(*trace_, from_, to_, columns);
        return profile_;
    }
    profile_.share.resize(columns);
    const double per = static_cast<double>(n) / columns;  // fine columns per column, at least 1
    for (uint32_t c = 0; c < columns; ++c) {
        const double a = c * per, b = std::min((c + 1) * per, static_cast<double>(n));
        double sum = 0.0;
        for (size_t k = static_cast<size_t>(a); k < n && static_cast<double>(k) < b; ++k)
            sum += fine_.share[k] * (std::min(b, k + 1.0) - std::max(a, static_cast<double>(k)));
        profile_.share[c] = static_cast<float>(std::clamp(sum / (b - a), 0.0, 1.0));
    }
    return profile_;
}

double OverviewStrip::timeAt(double x) const {
    const int w = std::max(width(), 1);
    return static_cast<double>(from_) + x * (static_cast<double>(to_) - static_cast<double>(from_)) / w;
}

double OverviewStrip::columnOf(double t) const {
    const double span = static_cast<double>(to_) - static_cast<double>(from_);
    return span > 0 ? (t - static_cast<double>(from_)) * std::max(width(), 1) / span : 0.0;
}

QRect OverviewStrip::frameRect() const {
    if (!shown()) return QRect();
    const TimeScale scale(diagram_->zoomValue());
    if (!scale.usable()) return QRect();
    const int64_t t0 = diagram_->leftEdge();
    const int64_t t1 = scale.rightTime(t0, diagram_->width());
    const double limit = 4.0 * std::max(width(), 1);  // far-off windows stay in a sane range
    const double a = std::clamp(columnOf(static_cast<double>(t0)), -limit, limit);
    const double b = std::clamp(columnOf(static_cast<double>(t1)), -limit, limit);
    int left = static_cast<int>(std::floor(a)), right = static_cast<int>(std::floor(b));
    // At least three columns wide, so that a narrow window stays visible and can be taken.
    if (right - left < 2) {
        const int mid = (left + right) / 2;
        left = mid - 1;
        right = mid + 1;
    }
    return QRect(QPoint(left, 0), QPoint(right, height() - 1));
}

QRgb OverviewStrip::colourOf(float share) {
    struct Stop {
        float at;
        int r, g, b;
    };
    static constexpr Stop stops[] = {
        {0.0f, 12, 8, 38}, {0.25f, 87, 16, 110}, {0.5f, 188, 55, 84}, {0.75f, 249, 142, 9}, {1.0f, 252, 255, 164}};
    const float s = std::isnan(share) ? 0.0f : std::clamp(share, 0.0f, 1.0f);
    size_t k = 0;
    while (k + 2 < std::size(stops) && s > stops[k + 1].at) ++k;
    const Stop &a = stops[k], &b = stops[k + 1];
    const float f = (s - a.at) / (b.at - a.at);
    auto mix = [f](int u, int v) { return static_cast<int>(std::lround(u + (v - u) * f)); };
    return qRgb(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b));
}

void OverviewStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0));
    if (!shown()) return;
    const ActivityProfile& prof = profile();
    if (image_.isNull() && !prof.share.empty()) {
        // One row of colours, stretched over the strip's height; the busier, the taller the
        // column's bright part, so that the shape reads also without the colours.
        const int w = static_cast<int>(prof.share.size()), h = std::max(height(), 1);
        image_ = QImage(w, h, QImage::Format_RGB32);
        image_.fill(QColor(0, 0, 0));
        for (int x = 0; x < w; ++x) {
            const QRgb c = colourOf(prof.share[x]);
            const QRgb dim = qRgb(qRed(c) / 3, qGreen(c) / 3, qBlue(c) / 3);
            const int top = h - 1 - static_cast<int>(std::lround(prof.share[x] * (h - 2)));
            for (int y = 0; y < h; ++y) reinterpret_cast<QRgb*>(image_.scanLine(y))[x] = y >= top ? c : dim;
        }
    }
    p.drawImage(0, 0, image_);
    const QRect f = frameRect();
    if (f.isEmpty()) return;
    // Outside the frame a veil, the frame itself white.
    const QColor veil(0, 0, 0, 110);
    if (f.left() > 0) p.fillRect(QRect(0, 0, f.left(), height()), veil);
    if (f.right() < width() - 1) p.fillRect(QRect(f.right() + 1, 0, width() - f.right() - 1, height()), veil);
    p.setPen(QColor(255, 255, 255));
    p.setBrush(Qt::NoBrush);
    p.drawRect(f.adjusted(0, 0, -1, -1));
}

void OverviewStrip::moveFrameTo(double left) {
    // The pointer may leave the strip while dragging: the time saturates rather than wraps.
    emit signalMoveTo(TimeScale::truncTime(std::round(timeAt(left))));
}

void OverviewStrip::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || !shown()) return;
    const double x = e->position().x();
    const QRect f = frameRect();
    const TimeScale scale(diagram_->zoomValue());
    const int64_t t0 = diagram_->leftEdge();
    const double frameLeft = columnOf(static_cast<double>(t0));
    const double frameWidth = columnOf(static_cast<double>(scale.rightTime(t0, diagram_->width()))) - frameLeft;
    dragging_ = true;
    setCursor(Qt::ClosedHandCursor);
    if (x >= f.left() - 2 && x <= f.right() + 2) {
        grab_ = x - frameLeft;  // take the frame where it was pressed
    } else {
        grab_ = frameWidth / 2;  // beside it: the frame jumps to centre there
        moveFrameTo(x - grab_);
    }
}

void OverviewStrip::mouseMoveEvent(QMouseEvent* e) {
    if (!dragging_) return;
    if (!shown()) {
        dragging_ = false;
        return;
    }
    moveFrameTo(e->position().x() - grab_);
}

void OverviewStrip::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || !dragging_) return;
    dragging_ = false;
    setCursor(Qt::OpenHandCursor);
}

bool OverviewStrip::eventFilter(QObject* watched, QEvent* e) {
    if (watched == diagram_ && (e->type() == QEvent::Paint || e->type() == QEvent::Resize) && isVisible()) update();
    return false;
}
