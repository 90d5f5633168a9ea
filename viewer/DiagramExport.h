#pragma once
// Export of the event diagram as an image: the diagram with the time ruler below it and the node
// and rank panel at its left, as the window arranges them, drawn by the views themselves (built
// off screen at the size asked for) into a PNG (QImage) or an SVG (QSvgGenerator).
#include <QSize>
#include <QString>
#include <cstdint>

class QPainter;
class TTrace;
class TViewFilter;

struct DiagramExportOptions {
    int width = 0;   // of the whole image; 0: defaultWidth
    int height = 0;  // of the whole image; 0: the ruler and every shown lane, within maxSide
    bool range = false;  // false: the whole run
    int64_t from = 0, to = 0;  // the time window, in microseconds on the global axis, with range
    int pos = -1;        // vertical scroll position as the window counts it; -1: at the bottom (every lane)
    int laneHeight = 20; // asked for; the views may only draw 20 (see laneHeightUsed)

    static constexpr int defaultWidth = 1920;
    static constexpr int maxSide = 16384;
    static constexpr int panelWidth = 80;
};

class DiagramExport {
public:
    // The trace and filter are not owned; the filter's showLinks decides whether links are drawn.
    DiagramExport(TTrace& trace, TViewFilter& filter, const DiagramExportOptions& options);

    // The image size after the defaults were applied, and whether it can be drawn (each side 1 to
    // maxSide, room for the views' minimum sizes); error() tells why not.
    QSize size() const { return size_; }
    bool valid() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    // The lane height the views draw with: the one asked for when they can set it, else 20.
    int laneHeightUsed() const { return laneHeight_; }
    int rulerHeight() const { return rulerHeight_; }

    // Draws the image at the painter's origin.
    void paint(QPainter& p) const;
    // Writes a PNG (or any raster format the name's suffix gives) or, for ".svg", an SVG.
    bool save(const QString& path, QString* error = nullptr) const;

private:
    TTrace& trace_;
    TViewFilter& filter_;
    DiagramExportOptions options_;
    QSize size_;
    int laneHeight_ = 20;
    int rulerHeight_ = 30;
    QString error_;
};
