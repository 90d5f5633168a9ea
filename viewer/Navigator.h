#pragma once
// Mouse gestures of the main window's views, turned into the window's navigation calls:
//  - Ctrl + wheel (or a touchpad pinch) over the diagram or the ruler zooms around the cursor;
//    the wheel alone scrolls the lanes, Shift + wheel pans in time, Ctrl + Shift + wheel changes
//    the lane height around the lane under the cursor;
//  - a left drag on the ruler, or with Shift on the diagram, selects a time range, shaded in both
//    views with its duration; releasing zooms to it, Esc cancels; a click without a drag is the
//    diagram's ordinary click;
//  - a middle drag pans in time and across lanes;
//  - moving over the views updates the status bar while it is shown.
#include <QObject>
#include <QPoint>
#include <cstdint>

#include "Selection.h"

class EventExpl;
class NRView;
class QMouseEvent;
class QWheelEvent;
class QWidget;
class TimeLine;
class VSKR_anView;

class Navigator : public QObject {
    Q_OBJECT
public:
    Navigator(VSKR_anView* window, EventExpl* diagram, TimeLine* ruler, NRView* panel);

    bool selecting() const { return drag_ == Drag::Select; }
    // Ends a selection without zooming (Esc).
    void cancelSelection();
    // Pixels a press must move before it counts as a drag.
    static constexpr int DRAG_DISTANCE = 3;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    enum class Drag { None, Select, Pan };
    bool wheel(QWheelEvent* e, QWidget* view);
    bool press(QWidget* view, QMouseEvent* e);
    bool move(QWidget* view, QMouseEvent* e);
    bool release(QWidget* view, QMouseEvent* e);
    void showSelection(const TimeSelection& s);
    // Time under column x of the ruler or the diagram, to the microsecond.
    int64_t timeAt(QWidget* view, int x) const;
    bool open() const;

    VSKR_anView* window_;
    EventExpl* diagram_;
    TimeLine* ruler_;
    NRView* panel_;

    Drag drag_ = Drag::None;
    QWidget* dragView_ = nullptr;
    QPoint pressAt_;
    bool moved_ = false;
    int64_t pressTime_ = 0;    // time under the press (selection), or left edge at the press (pan)
    int pressPos_ = 0;         // vertical scroll position at the press (pan)
    double laneRest_ = 0.0;    // wheel turns below one lane, kept for the next event
    double heightRest_ = 0.0;  // the same for the lane height's steps
    TimeSelection selection_;
};
