#pragma once
// The overview strip above the event diagram: the whole run in the strip's width, each pixel
// column coloured by the share of the processes inside MPI calls there, and the diagram's visible
// time window as a frame. Dragging the frame (or pressing beside it, which centres it there first)
// asks for the diagram's window to move with signalMoveTo.
#include <QImage>
#include <QWidget>
#include <cstdint>

#include "ActivityProfile.h"

class EventExpl;
class TTrace;

class OverviewStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int STRIP_HEIGHT = 24;

    OverviewStrip(EventExpl* diagram, QWidget* parent = nullptr);

    // The trace to show (not owned), or null; its profile is computed on the next paint.
    void setTrace(const TTrace* trace);
    // The profile shown: one share per pixel column (computed now if it is stale).
    const ActivityProfile& profile();

    // The diagram's visible window in strip columns: left and right column, both included.
    // An empty rectangle when nothing is open.
    QRect frameRect() const;
    // Time at the left border of strip column x (unrounded), and the column of time t.
    double timeAt(double x) const;
    double columnOf(double t) const;

    // The colour of a share from 0 (no process in a call) to 1 (all of them): dark violet over red
    // and orange to pale yellow, brighter with every step.
    static QRgb colourOf(float share);

signals:
    // The diagram's left edge should move to this time.
    void signalMoveTo(int64_t t0);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    bool shown() const;
    void moveFrameTo(double x);

    EventExpl* diagram_;
    const TTrace* trace_ = nullptr;
    int64_t from_ = 0, to_ = 0;  // the run
    static constexpr uint32_t FINE_COLUMNS = 16384;
    ActivityProfile fine_;     // the run in FINE_COLUMNS columns, made once per trace
    ActivityProfile profile_;  // the same in the strip's columns
    bool stale_ = true;
    QImage image_;  // the coloured columns, made with the profile
    bool dragging_ = false;
    double grab_ = 0.0;  // columns from the frame's left border to the pointer while dragging
};
