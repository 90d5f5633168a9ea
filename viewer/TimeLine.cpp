/*
 * Draws a black ruler with an arrow head and labelled ticks, then shades the selection over them.
 * The setters for zoom, offset, open state and selection store their value and repaint at once.
 * Each paint computes the ticks afresh through TimeScale, so no tick list can go stale. setZoom
 * and setTOffset clear the fine part, so a caller that needs one sets it after them and repaints.
 */
#include "TimeLine.h"

#include <QPainter>
#include <cmath>

#include "TimeScale.h"

TimeLine::TimeLine(QWidget* parent, const char* name) : QWidget(parent) {
    if (name) setObjectName(QString::fromLatin1(name));
    setFixedHeight(30);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0, 0, 0));
    setPalette(pal);
    setAutoFillBackground(true);
}

QString TimeLine::unitText(int exponent) {
    switch (exponent) {
    case 0: return QStringLiteral("[mks]");
    case 3: return QStringLiteral("[ms]");
    case 6: return QStringLiteral("[s]");
    default: return QString();
    }
}

QString TimeLine::labelText(double t, int exponent) {
    // Cutting to whole microseconds first keeps rounding noise out of the label: 1500 with
    // exponent 3 gives 1.5.
    double whole = static_cast<double>(TimeScale::truncTime(t));
    return QString::asprintf("%.6g", whole / std::pow(10.0, exponent));
}

void TimeLine::draw(QPainter& p, int W, int H) {
    p.fillRect(0, 0, W, H, QColor(0, 0, 0));
    p.setPen(QColor(255, 255, 255));
    p.drawLine(0, 3, W, 3);
    p.drawLine(W, 3, W - 7, 1);
    p.drawLine(W - 7, 1, W - 7, 5);
    p.drawLine(W - 7, 5, W, 3);
    if (!opened) return;

    QString unit;
    const std::vector<Tick> marks = ticks(zoom, offset, W, &unit, fine);
    p.drawText(QRect(W - 40, 10, 38, 15), Qt::AlignCenter, unit);
    for (const Tick& t : marks) {
        p.drawLine(t.x, 0, t.x, 5);
        p.drawText(QRect(t.x - 40, 10, 80, 15), Qt::AlignCenter, t.label);
    }
}

std::vector<TimeLine::Tick> TimeLine::ticks(double zoom, int offset, int W, QString* unit, int64_t fine) {
    std::vector<Tick> out;
    const TimeScale scale(zoom);
    const int n = scale.exponent();
    // Rounds the exponent down to a multiple of three, where the units lie: a step of 20000 has n
    // = 4 and e = 3, so its labels read 20, 40, 60 in [ms].
    const int e = n - n % 3;
    if (unit) *unit = unitText(e);
    const double step = scale.tickStep();
    const int limit = W - 60;
    // Without a whole tick step (zoom above 100 px/µs or unusable) no tick is drawn.
    if (limit <= 1 || !(step > 0.0)) return out;
    double t0 = offset * step;
    double t = t0;
    int x = 1;
    if (fine != 0) {
        // The first whole tick step at or after the left edge.
        t0 += static_cast<double>(fine);
        // With zoom 1 the step is 100; offset 2 and fine 30 put the left edge at 230, so the first
        // tick is 300, at x = 71.
        t = std::ceil(t0 / step) * step;
        x = scale.xOf(t, t0) + 1;
    }
    // Ticks lie about 50 pixels apart or more; the count bound only guards against a step lost
    // in the rounding of huge times.
    for (int k = 0; x < limit && k <= limit; ++k) {
        out.push_back({x, labelText(t, e)});
        const double next = t + step;
        if (next == t) break;
        t = next;
        // Measured from the left edge each time, so truncation does not add up: ticks 99.9 pixels
        // apart fall at 99, 199 and 299.
        const int d = scale.xOf(t, t0);
        // Tested before the 1 is added, because xOf can return the largest int.
        if (!(d < limit)) break;
        x = d + 1;
    }
    return out;
}

void TimeLine::Update() {
    if (updatesEnabled()) repaint();
}

int64_t TimeLine::leftEdge() const { return TimeScale(zoom).leftTime(offset, fine); }

double TimeLine::timeAt(int x) const { return TimeScale(zoom).timeAt(x, leftEdge()); }

void TimeLine::setSelection(const TimeSelection& s) {
    selection = s;
    Update();
}

void TimeLine::setTOffset(int o) {
    offset = o;
    fine = 0;
    Update();
}

void TimeLine::setZoom(double z) {
    zoom = z;
    fine = 0;
    Update();
}

void TimeLine::setOpen(bool o) {
    opened = o;
    Update();
}

void TimeLine::paintEvent(QPaintEvent*) {
    QPainter p(this);
    draw(p, width(), height());
    if (opened) paintSelection(p, TimeScale(zoom), leftEdge(), width(), height(), selection, false);
}

void TimeLine::resizeEvent(QResizeEvent*) {}
