/*
 * Draws the panel beside the diagram that names the node and rank of each lane. Every setter
 * stores its value and calls refresh(), which repaints and then, if the panel is open, signals the
 * update. Painting goes through draw(), which takes any painter and size, gets the lanes from
 * walkLanes() so that they line up with the diagram, and hands over to drawSparse() when lanes are
 * too low for a label each.
 */
#include "NRView.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

#include "LaneWalk.h"
#include "TTrace.h"
#include "TViewFilter.h"

NRView::NRView(QWidget* parent, const char* name) : QWidget(parent) {
    if (name) setObjectName(QString::fromLatin1(name));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0, 0, 0));
    setPalette(pal);
    setAutoFillBackground(true);
}

void NRView::setTrace(TTrace* t, TViewFilter* f) {
    trace = t;
    filter = f;
    refresh();
}

void NRView::setOpen(bool o) {
    open = o;
    refresh();
}

void NRView::setPos(int p) {
    pos = p;
    refresh();
}

void NRView::setLaneHeight(int h) {
    laneH = clampLaneHeight(h);
    refresh();
}

// Returns the smallest step of the series 1, 2, 5, 10, 20, 50 and so on whose lanes together hold
// a label and a 2-pixel gap. Lanes of 3 pixels and text of 14 need 16: 5 lanes give 15, so the
// step is 10. The lane height must be at least 1, or the search would not end; setLaneHeight()
// clamps to that.
int NRView::labelStride(int laneHeight, int textHeight) {
    if (laneHeight >= std::min(textHeight, LANE_HEIGHT)) return 1;
    const int64_t need = std::max(textHeight, 1) + 2;
    for (int64_t n = 1;; n *= 10)
        for (int64_t k : {n, 2 * n, 5 * n})
            if (k * laneHeight >= need) return static_cast<int>(k);
}

void NRView::refresh() {
    // With updates disabled nothing is painted or signalled, though the setters have already
    // stored their values; a later refresh() shows them all at once.
    if (!updatesEnabled()) return;
    repaint();
    if (open) emit signalUpdated();
}

void NRView::draw(QPainter& p, int W, int H) {
    p.fillRect(0, 0, W, H, QColor(0, 0, 0));
    p.setPen(QColor(255, 255, 255));
    p.drawLine(W - 1, 0, W - 1, H);
    if (!open || !trace || !filter) return;
    const int half = W / 2;
    const LaneLayout layout = walkLanes(*trace, *filter, pos, H, false, laneH);
    const int textHeight = QFontMetrics(p.font()).height();
    const int stride = labelStride(laneH, textHeight);
    if (stride > 1) return drawSparse(p, W, layout, stride, textHeight);
    for (const Lane& lane : layout.lanes) {
        const int top = lane.bottom - laneH;
        const QRect nodeBox(1, top, half - 1, laneH);
        const QRect rankBox(half, top, half - 1, laneH);
        p.drawText(nodeBox, Qt::AlignCenter, QString::number(trace->nodeIndexOf(lane.process)));
        p.drawText(rankBox, Qt::AlignCenter, QString::number(trace->rankOf(lane.process)));
        // Outlines on the boxes' own pixels: columns 1 .. half-1 and half .. W-2, rows top .. bottom-1.
        p.drawRect(nodeBox.adjusted(0, 0, -1, -1));
        p.drawRect(rankBox.adjusted(0, 0, -1, -1));
    }
}

void NRView::drawSparse(QPainter& p, int W, const LaneLayout& layout, int stride, int textHeight) {
    // Lanes are counted from the top of the list of shown processes, so the labelled ones stay
    // the same while scrolling: after sorting by rank, ranks 0, stride, 2 x stride, ...
    const int64_t n = trace->processCount();
    // The layout stops at the top edge, so its size is not the number of shown processes; they are
    // counted here with the same test as in walkLanes().
    int64_t shown = 0;
    for (const auto& q : trace->processes)
        if (filter->nodeShown(q->nodeIndex) && filter->rankShown(q->rank)) ++shown;
    // Must match the formula in walkLanes(), or the labels would sit on the wrong lanes.
    const int64_t scrolled = std::max<int64_t>(0, n - pos);
    const int half = W / 2;
    const LaneShape shape = laneShape(laneH);
    p.drawLine(half - 1, 0, half - 1, layout.lanes.empty() ? 0 : layout.lanes.front().bottom);
    for (size_t k = 0; k < layout.lanes.size(); ++k) {
        // Position from the top of the shown list: with 10 shown and 2 scrolled past, the bottom
        // lane is number 7, and a stride of 5 labels numbers 5 and 0.
        const int64_t fromTop = shown - 1 - (static_cast<int64_t>(k) + scrolled);
        if (fromTop % stride != 0) continue;
        const Lane& lane = layout.lanes[k];
        const int mid = lane.bottom - shape.mid;
        // Ticks at both edges on the lane's middle row, the labels centred on it.
        p.drawLine(1, mid, 3, mid);
        p.drawLine(W - 4, mid, W - 2, mid);
        const int top = mid - textHeight / 2;
        p.drawText(QRect(4, top, half - 5, textHeight), Qt::AlignCenter,
                   QString::number(trace->nodeIndexOf(lane.process)));
        p.drawText(QRect(half, top, half - 4, textHeight), Qt::AlignCenter,
                   QString::number(trace->rankOf(lane.process)));
    }
}

void NRView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    draw(p, width(), height());
}
