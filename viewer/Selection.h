#pragma once
// A time range chosen with the mouse (drag on the ruler, or Shift+drag on the diagram): the diagram
// and the ruler shade it, the diagram labels it with its duration.
#include <QString>
#include <cstdint>

class QPainter;
class TimeScale;

struct TimeSelection {
    bool active = false;
    int64_t from = 0;  // where the drag started
    int64_t to = 0;    // where the cursor is
    int64_t lo() const { return from < to ? from : to; }
    int64_t hi() const { return from < to ? to : from; }
};

// A duration in the ruler's unit for this zoom: "12.5 [ms]".
QString durationText(int64_t microseconds, double zoom);

// Shades the selection over a view `width` x `height` whose left edge is time t0; with
// `label`, writes its duration at the top, centred over it.
void paintSelection(QPainter& p, const TimeScale& scale, int64_t t0, int width, int height, const TimeSelection& sel,
                    bool label);
