#include "NRView.h"

#include <QPainter>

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

void NRView::refresh() {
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
    const LaneLayout layout = walkLanes(*trace, *filter, pos, H);
    for (const Lane& lane : layout.lanes) {
        const int top = lane.bottom - LANE_HEIGHT;
        const QRect nodeBox(1, top, half - 1, LANE_HEIGHT);
        const QRect rankBox(half, top, half - 1, LANE_HEIGHT);
        p.drawText(nodeBox, Qt::AlignCenter, QString::number(trace->nodeIndexOf(lane.process)));
        p.drawText(rankBox, Qt::AlignCenter, QString::number(trace->rankOf(lane.process)));
        // Outlines on the boxes' own pixels: columns 1 .. half-1 and half .. W-2, rows top .. bottom-1.
        p.drawRect(nodeBox.adjusted(0, 0, -1, -1));
        p.drawRect(rankBox.adjusted(0, 0, -1, -1));
    }
}

void NRView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    draw(p, width(), height());
}
