/*
 * Maps times to pixel columns and back for one zoom, and derives the ruler's tick step from it.
 * The scroll value times the tick step gives the left edge, which the other mappings take as t0.
 * Integer times saturate at the ends of their range instead of wrapping. firstTimeAt searches with
 * xOf itself rather than trusting the division, so clicks and drawing agree on the column of a
 * time.
 */
#include "TimeScale.h"

#include <cmath>
#include <limits>

bool TimeScale::usable() const { return std::isfinite(zoom_) && zoom_ > 0.0; }

int64_t TimeScale::truncTime(double v) {
    if (std::isnan(v)) return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double lim = 9223372036854775808.0;
    // The range is checked before the cast, since converting a double outside the int64 range is
    // undefined.
    if (v >= lim) return std::numeric_limits<int64_t>::max();
    if (v <= -lim) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

int TimeScale::exponentOf(double zoom) {
    if (!(std::isfinite(zoom) && zoom > 0.0)) return 0;
    double span = 100.0 / zoom;
    if (!std::isfinite(span) || span <= 0.0) return 0;
    // log10 may be off by one at exact powers of ten; settle against pow.
    int n = static_cast<int>(std::floor(std::log10(span)));
    while (std::pow(10.0, n) > span) --n;
    while (std::pow(10.0, n + 1) <= span) ++n;
    return n;
}

double TimeScale::tickStepOf(double zoom) {
    if (!(std::isfinite(zoom) && zoom > 0.0)) return 0.0;
    double span = 100.0 / zoom;
    if (!std::isfinite(span) || span < 1.0) return 0.0;  // above 100 px/µs no whole step exists
    double p = std::pow(10.0, exponentOf(zoom));
    // Zoom 0.3 gives a span of 333.3 and p = 100, hence a step of 300, which is 90 pixels wide.
    return std::trunc(span / p) * p;
}

int64_t TimeScale::leftTime(int offset) const { return truncTime(offset * tickStep()); }

int64_t TimeScale::rightTime(int64_t t0, int width) const {
    if (!usable()) return t0;
    int64_t w = truncTime((width - 10) / zoom_);
    // Saturating add: the window never wraps around the time axis.
    if (w > 0 && t0 > std::numeric_limits<int64_t>::max() - w) return std::numeric_limits<int64_t>::max();
    // A width below 10 makes w negative, so the lower end needs its own check.
    if (w < 0 && t0 < std::numeric_limits<int64_t>::min() - w) return std::numeric_limits<int64_t>::min();
    return t0 + w;
}

double TimeScale::fitZoom(int width, int64_t start, int64_t end) {
    double w = width < 1 ? 1.0 : static_cast<double>(width);
    // Subtracted as doubles, because the int64 difference of two distant times could overflow.
    double span = static_cast<double>(end) - static_cast<double>(start);
    if (!(span >= w / 100.0)) span = w / 100.0;
    return w / span;
}

int64_t TimeScale::addTime(int64_t a, int64_t b) {
    int64_t r;
    // Overflow needs two operands of the same sign, so the sign of b tells which end was passed.
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

int64_t TimeScale::leftTime(int offset, int64_t fine) const { return addTime(leftTime(offset), fine); }

double TimeScale::timeAt(double x, int64_t t0) const {
    if (!usable()) return static_cast<double>(t0);
    return static_cast<double>(t0) + x / zoom_;
}

int64_t TimeScale::firstTimeAt(int x, int64_t t0) const {
    if (!usable()) return t0;
    // xOf does not decrease with t: bracket the answer around the quotient, widening until the
    // bracket holds it, then halve it.
    const int64_t guess = truncTime(timeAt(x, t0));
    // Starts with two pixels' worth of time plus 2 on either side: 6 at zoom 0.5.
    int64_t width = addTime(truncTime(2.0 / zoom_), 2);
    int64_t lo = addTime(guess, -width), hi = addTime(guess, width);
    for (int k = 0; k < 64 && xOf(lo, t0) >= x && lo != std::numeric_limits<int64_t>::min(); ++k) {
        width = width > std::numeric_limits<int64_t>::max() / 2 ? std::numeric_limits<int64_t>::max() : width * 2;
        lo = addTime(guess, -width);
    }
    for (int k = 0; k < 64 && xOf(hi, t0) < x && hi != std::numeric_limits<int64_t>::max(); ++k) {
        width = width > std::numeric_limits<int64_t>::max() / 2 ? std::numeric_limits<int64_t>::max() : width * 2;
        hi = addTime(guess, width);
    }
    if (xOf(lo, t0) >= x) return lo;
    if (xOf(hi, t0) < x) return hi;
    // Invariant: xOf(lo) < x <= xOf(hi).
    while (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) > 1) {
        // The distance between lo and hi can exceed the int64 range, so the midpoint is computed
        // unsigned.
        const int64_t mid = static_cast<int64_t>(static_cast<uint64_t>(lo) +
                                                 (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo)) / 2);
        if (xOf(mid, t0) >= x)
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

int64_t TimeScale::lastTimeAt(int x, int64_t t0) const {
    if (!usable()) return t0;
    // Here x + 1 would overflow, and xOf puts no time beyond this column.
    if (x == 2147483647) return std::numeric_limits<int64_t>::max();
    // One before the next column's first time: at zoom 0.5 and t0 = 0, column 4 starts at 8, so
    // column 3 ends at 7.
    return addTime(firstTimeAt(x + 1, t0), -1);
}
