#pragma once
// The event diagram: one lane per shown process, calls as bars in the colours of their kinds,
// marks on unfinished calls, crosses for kind 65, message links on request; a left click reports
// the call under the cursor.
#include <QImage>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "LaneWalk.h"
#include "Selection.h"
#include "TPalette.h"

class TTrace;
class TProcess;
class TViewFilter;
struct LaneLayout;
struct TMatchSet;
struct TProcessMatches;
class QPainter;
struct TFunc;

class DiagramIndex;
class WaitOverlay;

class EventExpl : public QWidget {
    Q_OBJECT
public:
    explicit EventExpl(QWidget* parent = nullptr, const char* name = nullptr);
    ~EventExpl() override;

    // Stores the (non-owned) trace and filter, drops what was cached for the previous trace, then Update().
    void setTrace(TTrace* trace, TViewFilter* filter);

    // Draws the whole diagram for a widget of the given size (what the paint event shows).
    void draw(QPainter& p, int width, int height);
    // The record under (x, y) as the left click would find it: its process index and the record.
    bool hitTest(int x, int y, unsigned& process, TFunc*& call);
    // The left click at this point: signalShowTxt for the record under it, if any.
    void clickAt(QPoint at);

    bool isOpen() const { return open; }
    int position() const { return pos; }
    int hOffset() const { return offset; }
    double zoomValue() const { return zoom; }
    const TPalette& colours() const { return palette; }
    int64_t fineOffset() const { return fine; }
    // Time at x = 0: offset x tick step + fine.
    int64_t leftEdge() const;

    // Stores the part of the left edge below a tick step (gestures place the window to the
    // pixel); no redraw. setOffset and setZoom clear it, so the scroll bar and the zoom commands
    // put the window on whole tick steps.
    void setFine(int64_t f) { fine = f; }
    // The time range to shade with its duration (none when inactive); repaints.
    void setSelection(const TimeSelection& s);
    const TimeSelection& currentSelection() const { return selection; }
    // Where link lines overlap on average more than four times over the pixels they cross, draw
    // them as one overlay whose brightness follows the number of lines per pixel (log scale),
    // instead of one white line each. Off by default (the plain drawing); the main window turns
    // it on.
    void setLinkDensity(bool on);
    bool linkDensityShown() const { return linkDensity; }

    // Height of every lane in pixels (1 to 40, 20 by default); repaints.
    Q_INVOKABLE void setLaneHeight(int h);
    int laneHeight() const { return laneH; }

    // Footprints of the drawing operations: a 3-pixel bar along the lane's middle from x1 to x2
    // (both columns included), the unfinished mark at x2, the cross of kind 65 at x1, a link line;
    // in lanes of another height than 20 with the rows of its shape.
    static void paintBar(QPainter& p, int x1, int x2, int mid, QRgb rgb, const LaneShape& s = laneShape(LANE_HEIGHT));
    static void paintMark(QPainter& p, int x2, int bottom, QRgb rgb, const LaneShape& s = laneShape(LANE_HEIGHT));
    static void paintCross(QPainter& p, int x1, int bottom, QRgb rgb, const LaneShape& s = laneShape(LANE_HEIGHT));
    static void paintLink(QPainter& p, int x1, int y1, int x2, int y2);

    // Outlines round calls, drawn over the bars and at least a few pixels wide so that they stay
    // visible at every zoom: the find's matches (null: none), and the selected call in a brighter
    // colour (times on the aligned time line). Repaint.
    struct CallMark {
        const TProcess* proc = nullptr;
        int64_t start = 0, end = 0;
    };
    void setMarks(std::shared_ptr<const TMatchSet> marks);
    void setCurrentMark(const CallMark& current);
    size_t markCount() const;
    const CallMark& currentMark() const { return current_; }
    // The waiting parts of calls drawn over their bars, with a legend (null: none); repaints.
    void setWaitOverlay(std::shared_ptr<const WaitOverlay> waits);
    const WaitOverlay* waitOverlay() const { return waits_.get(); }
    // Tool tip of the call under a point: its kind, duration and file:line; empty when none.
    QString toolTipAt(QPoint at);

public slots:
    void setOpen(bool o);
    void setPos(int p);  // stores only; the panel's signalUpdated() brings the redraw
    void setOffset(int o);
    void setZoom(double z);
    void Update();  // redraws at once unless updates are disabled

signals:
    void signalShowTxt(unsigned process, TFunc* call);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    bool event(QEvent* e) override;

private:
    // Visible time window [t0, t1] for a width; false when the zoom gives none.
    bool window(int width, int64_t& t0, int64_t& t1) const;
    // The drawing step of the outlines (setMarks), over the lanes of this redraw.
    void drawMarks(QPainter& p, const LaneLayout& layout, int64_t t0, int64_t t1) const;

    bool open = false;
    int pos = 0;
    int offset = 0;
    double zoom = 1.0;
    TPalette palette;
    TTrace* trace = nullptr;
    TViewFilter* filter = nullptr;
    std::unique_ptr<DiagramIndex> index_;  // search structures per process, for this trace only
    int64_t fine = 0;
    TimeSelection selection;
    bool linkDensity = false;
    int laneH = LANE_HEIGHT;
    std::shared_ptr<const TMatchSet> marks_;
    std::unordered_map<const TProcess*, const TProcessMatches*> marksOf_;
    CallMark current_;
    std::shared_ptr<const WaitOverlay> waits_;

    // The last drawing, with what it was drawn for; Update() marks it stale.
    struct CacheKey {
        bool open;
        int pos, offset;
        int64_t fine;
        double zoom;
        const TTrace* trace;
        const TViewFilter* filter;
        int links, width, height, laneH;
        bool operator==(const CacheKey&) const = default;
    };
    QImage cache;
    CacheKey cacheKey{};
    bool cacheValid = false;
};
