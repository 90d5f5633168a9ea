#pragma once
// The viewer's time scale: zoom in pixels per microsecond, the tick step of a zoom, the left edge of
// the visible window from the horizontal scroll value, and the time-to-pixel mapping.
// Every operation is defined for every zoom (zero, negative, infinite, NaN): nothing divides by zero.
#include <cstdint>

class TimeScale {
public:
    explicit TimeScale(double zoom = 1.0) : zoom_(zoom) {}

    double zoom() const { return zoom_; }
    // True when the zoom is finite and above zero: only then does a window exist.
    bool usable() const;

    // Exponent of the leading decimal digit of span = 100 / zoom (span 1000 gives 3); 0 when unusable.
    int exponent() const { return exponentOf(zoom_); }
    // Time covered by 100 pixels rounded down to one significant digit: at least 1 up to zoom 100,
    // 0 above that and for an unusable zoom.
    double tickStep() const { return tickStepOf(zoom_); }

    // Left edge of the window for scroll value `offset` (counted in tick steps), truncated.
    int64_t leftTime(int offset) const;
    // The same moved right by `fine` microseconds (less than a tick step, set by the gestures
    // that place the window to the pixel), saturated.
    int64_t leftTime(int offset, int64_t fine) const;
    // Last time shown in a diagram `width` pixels wide (the last 10 pixels stay free).
    int64_t rightTime(int64_t t0, int width) const;
    // Pixels from the left edge for time t, truncated toward zero, saturated to the int range.
    int xOf(int64_t t, int64_t t0) const {
        const double d = (static_cast<double>(t) - static_cast<double>(t0)) * zoom_;
        if (d != d) return 0;  // NaN
        if (d >= 2147483647.0) return 2147483647;
        if (d <= -2147483648.0) return -2147483647 - 1;
        return static_cast<int>(d);
    }

    // The same for times given as doubles (the ruler's tick times), on the same arithmetic.
    int xOf(double t, double t0) const {
        const double d = (t - t0) * zoom_;
        if (d != d) return 0;
        if (d >= 2147483647.0) return 2147483647;
        if (d <= -2147483648.0) return -2147483647 - 1;
        return static_cast<int>(d);
    }

    // The inverse mapping. timeAt: the time at the left border of pixel column x, t0 + x / zoom,
    // unrounded. firstTimeAt / lastTimeAt: the smallest / largest whole time that xOf puts at
    // column x or to its right / at x or to its left, so that xOf(t, t0) == x exactly for the
    // times in between (none when the zoom is above 1 and the column holds no whole time).
    double timeAt(double x, int64_t t0) const;
    int64_t firstTimeAt(int x, int64_t t0) const;
    int64_t lastTimeAt(int x, int64_t t0) const;

    static int exponentOf(double zoom);
    static double tickStepOf(double zoom);
    // Zoom that fits [start, end] into `width` pixels, the span taken as at least width / 100 µs,
    // so the result never exceeds 100 and is finite for any input (a width below 1 counts as 1).
    static double fitZoom(int width, int64_t start, int64_t end);
    // Double to int64 truncated toward zero, saturated; NaN gives 0.
    static int64_t truncTime(double v);
    // a + b saturated to the int64 range.
    static int64_t addTime(int64_t a, int64_t b);

private:
    double zoom_;
};
