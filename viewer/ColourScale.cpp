/*
 * Turns a value into a position from 0 to 1 and that position into a colour mixed from the two
 * nearest stops; position's negative result selects the zero colour.
 */
#include "ColourScale.h"

#include <algorithm>
#include <cmath>

namespace {

// Viridis at eleven even steps; colours between them are interpolated in RGB.
constexpr QRgb kStops[] = {0x440154, 0x482475, 0x414487, 0x355f8d, 0x2a788e, 0x21918c,
                           0x22a884, 0x44bf70, 0x7ad151, 0xbddf26, 0xfde725};
constexpr int kLast = static_cast<int>(sizeof kStops / sizeof kStops[0]) - 1;

}  // namespace

double ColourScale::position(double value) const {
    // Written as a negation so that NaN also counts as no value.
    if (!(value > 0.0)) return -1.0;
    if (!(max_ > 0.0)) return 1.0;
    double t = log_ ? std::log1p(value) / std::log1p(max_) : value / max_;
    return std::clamp(t, 0.0, 1.0);
}

QRgb ColourScale::colour(double value) const {
    const double t = position(value);
    return t < 0.0 ? zeroColour : at(t);
}

QRgb ColourScale::at(double t) {
    if (!(t > 0.0)) t = 0.0;
    if (t > 1.0) t = 1.0;
    const double x = t * kLast;
    // At t = 1, x is 10; the cap gives i = 9 and f = 1, so kStops[i + 1] stays inside the table.
    const int i = std::min(static_cast<int>(x), kLast - 1);
    const double f = x - i;
    const QRgb a = kStops[i], b = kStops[i + 1];
    const auto mix = [f](int u, int v) { return static_cast<int>(std::lround(u + (v - u) * f)); };
    return qRgb(mix(qRed(a), qRed(b)), mix(qGreen(a), qGreen(b)), mix(qBlue(a), qBlue(b)));
}
