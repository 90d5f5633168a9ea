/*
 * Turns a selected time range into pixels with the view's TimeScale, shades it and, on request,
 * writes its duration in a box on top.
 */
#include "Selection.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "TimeLine.h"
#include "TimeScale.h"

QString durationText(int64_t us, double zoom) {
    const int n = TimeScale::exponentOf(zoom);
    // Rounds down to a multiple of 3 to match a unit step: exponent 4 gives 3, so 12500 us prints
    // as 12.5.
    int e = n - n % 3;
    if (e > 6) e = 6;  // the ruler has no unit beyond seconds; durations stay in seconds
    const QString unit = TimeLine::unitText(e);
    return QString::asprintf("%.6g ", static_cast<double>(us) / std::pow(10.0, e)) + unit;
}

void paintSelection(QPainter& p, const TimeScale& scale, int64_t t0, int W, int H, const TimeSelection& sel,
                    bool label) {
    if (!sel.active || !scale.usable()) return;
    // Ends outside the view stop one pixel beyond it, so their border lines stay hidden.
    const int a = std::clamp(scale.xOf(sel.lo(), t0), -1, W + 1);
    const int b = std::clamp(scale.xOf(sel.hi(), t0), -1, W + 1);
    p.save();
    p.fillRect(QRect(a, 0, b - a + 1, H), QColor(90, 160, 255, 90));
    p.setPen(QColor(150, 200, 255));
    p.drawLine(a, 0, a, H);
    p.drawLine(b, 0, b, H);
    if (label) {
        const QString text = durationText(sel.hi() - sel.lo(), scale.zoom());
        const QFontMetrics fm(p.font());
        const int tw = fm.horizontalAdvance(text) + 8, th = fm.height() + 2;
        int x = (a + b) / 2 - tw / 2;
        // The max keeps the clamp's bounds in order when the label is wider than the view.
        x = std::clamp(x, 0, std::max(0, W - tw));
        const QRect box(x, 2, tw, th);
        p.fillRect(box, QColor(20, 40, 80, 220));
        p.setPen(QColor(255, 255, 255));
        p.drawText(box, Qt::AlignCenter, text);
    }
    p.restore();
}
