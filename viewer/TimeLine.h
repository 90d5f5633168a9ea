#pragma once
// The time ruler below the event diagram: axis with an arrow head, one labelled tick per tick step
// of the visible window, and the unit of the labels.
#include <QWidget>
#include <cstdint>
#include <vector>

#include "Selection.h"

class QPainter;

class TimeLine : public QWidget {
    Q_OBJECT
public:
    explicit TimeLine(QWidget* parent = nullptr, const char* name = nullptr);

    void draw(QPainter& p, int width, int height);

    struct Tick {
        int x;
        QString label;
    };
    // The ticks drawn for a trace open at this zoom and offset in a ruler `width` pixels wide, and
    // the unit text; no ticks without a whole tick step.
    // With a fine part, the window's left edge lies `fine` microseconds right of offset x step
    // and the ticks stay on whole tick steps.
    static std::vector<Tick> ticks(double zoom, int offset, int width, QString* unit = nullptr, int64_t fine = 0);

    // Unit text for the exponent of the tick step ("[mks]", "[ms]", "[s]" or empty).
    static QString unitText(int exponent);
    // Label of a tick time in that unit (%.6g of the whole microseconds divided by the unit's scale).
    static QString labelText(double t, int exponent);

    double zoomValue() const { return zoom; }
    int tOffset() const { return offset; }
    bool isOpen() const { return opened; }
    int64_t fineOffset() const { return fine; }
    // Time at the left edge: offset x step + fine.
    int64_t leftEdge() const;
    // Time at the left border of pixel column x (the diagram's column x), unrounded.
    double timeAt(int x) const;

    // Stores the part of the left edge below a tick step; no redraw. setTOffset and setZoom
    // clear it: the scroll bar and the zoom commands place the window on whole tick steps.
    void setFine(int64_t f) { fine = f; }
    // The selection to shade (none when inactive); repaints.
    void setSelection(const TimeSelection& s);

public slots:
    void Update();  // repaints at once unless updates are disabled
    void setTOffset(int o);
    void setZoom(double z);
    void setOpen(bool o);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    double zoom = 1.0;
    int offset = 0;
    bool opened = false;
    int64_t fine = 0;
    TimeSelection selection;
};
