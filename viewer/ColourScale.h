#pragma once
// A perceptual colour scale (viridis: dark blue-violet to yellow, lightness rising evenly) over
// the values 0 .. max, linear or logarithmic. Zero has a colour of its own, apart from the scale,
// so that "nothing" never looks like "a little".
#include <QColor>
#include <QRgb>
#include <cstdint>

class ColourScale {
public:
    ColourScale(double max = 1.0, bool logarithmic = false) : max_(max), log_(logarithmic) {}

    double max() const { return max_; }
    bool logarithmic() const { return log_; }
    // Position of a value on the scale, 0 .. 1 (values above max give 1); negative for 0 and below.
    double position(double value) const;
    // Colour of a value: the zero colour for 0 and below, else the scale's colour at its position.
    QRgb colour(double value) const;
    // The scale's colour at a position 0 .. 1 (clamped).
    static QRgb at(double t);
    static constexpr QRgb zeroColour = 0xff000000u;  // black: no messages

private:
    double max_;
    bool log_;
};
