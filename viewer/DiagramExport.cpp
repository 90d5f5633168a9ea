/*
 * Draws the diagram, the node and rank panel and the ruler into one image without showing them, by
 * rendering temporary widgets that share one time scale and lane height. The constructor settles
 * the size and lane height and records the first error it finds; paint then does nothing and save
 * reports that error. save picks vector or raster output by the path's suffix, and both go through
 * paint. Since real widgets are created, a QApplication must exist and the calls belong on its
 * thread.
 */
#include "DiagramExport.h"

#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgGenerator>
#include <algorithm>
#include <cmath>

#include "EventExpl.h"
#include "NRView.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeLine.h"
#include "TimeScale.h"

namespace {

constexpr int kDefaultLane = 20;

// Sets the lane height on a view that offers it; false when it has no such setting.
bool setLaneHeight(QObject* view, int height) {
    // The default is taken as already in force, so it works on a view without the method. Any
    // other height needs the method, looked up by its text signature, which must match exactly.
    if (height == kDefaultLane) return true;
    return view->metaObject()->indexOfMethod("setLaneHeight(int)") >= 0 &&
           QMetaObject::invokeMethod(view, "setLaneHeight", Qt::DirectConnection, Q_ARG(int, height));
}

int shownLanes(const TTrace& trace, const TViewFilter& filter) {
    int lanes = 0;
    const uint32_t n = trace.processCount();
    for (uint32_t i = 0; i < n; ++i)
        if (filter.nodeShown(trace.nodeIndexOf(i)) && filter.rankShown(trace.rankOf(i))) ++lanes;
    return lanes;
}

}  // namespace

DiagramExport::DiagramExport(TTrace& trace, TViewFilter& filter, const DiagramExportOptions& options)
    : trace_(trace), filter_(filter), options_(options) {
    {
        // Probe what the views can do: the ruler's own height and a settable lane height.
        TimeLine ruler;
        rulerHeight_ = std::max(1, ruler.height());
        EventExpl diagram;
        NRView panel;
        laneHeight_ = options.laneHeight;
        // Both views must take the height or neither uses it, as their lanes are drawn side by
        // side. These instances serve only the test; paint sets the height again on its own.
        if (laneHeight_ != kDefaultLane && !(setLaneHeight(&diagram, laneHeight_) && setLaneHeight(&panel, laneHeight_)))
            laneHeight_ = kDefaultLane;
    }
    int w = options.width > 0 ? options.width : DiagramExportOptions::defaultWidth;
    int h = options.height;
    if (h <= 0) {
        const int64_t lanes = std::max(1, shownLanes(trace, filter));
        // Computed in 64 bits and capped before the cast: 50 lanes of 20 pixels give 1000 plus the
        // ruler, and a huge count stops at maxSide.
        h = static_cast<int>(std::min<int64_t>(rulerHeight_ + lanes * laneHeight_, DiagramExportOptions::maxSide));
    }
    const QSize least = EventExpl().minimumSize();
    // Only a height worked out here is raised to the minimum; one given by the caller is kept and
    // refused below if too small.
    if (options.height <= 0) h = std::max(h, rulerHeight_ + least.height());
    size_ = QSize(w, h);
    if (w > DiagramExportOptions::maxSide || h > DiagramExportOptions::maxSide)
        error_ = QStringLiteral("the image may be at most %1 pixels wide and high").arg(DiagramExportOptions::maxSide);
    else if (w < DiagramExportOptions::panelWidth + least.width() || h < rulerHeight_ + least.height())
        error_ = QStringLiteral("the image must be at least %1 x %2 pixels")
                     .arg(DiagramExportOptions::panelWidth + least.width())
                     .arg(rulerHeight_ + least.height());
    else if (options.range && options.to <= options.from)
        error_ = QStringLiteral("the end of the time window must lie after its start");
}

void DiagramExport::paint(QPainter& p) const {
    if (!valid()) return;
    const int panelWidth = DiagramExportOptions::panelWidth;
    const int width = size_.width() - panelWidth;  // of the diagram and the ruler
    const int height = size_.height() - rulerHeight_;
    const int64_t from = options_.range ? options_.from : trace_.startTime();
    const int64_t to = options_.range ? options_.to : trace_.endTime();

    // The window's time scale: the window spans the diagram's width less its 10-pixel margin, and
    // its left edge is a whole number of tick steps. So the views are made wider by the pixels
    // between that edge and `from`, and drawn from there.
    const double zoom = TimeScale::fitZoom(width - 10, from, to);
    const double step = TimeScale::tickStepOf(zoom);
    // With a step of 100 and from = 250, steps is 2 and the left edge lies at 200; shift is then
    // the width in pixels of the 50 in between. The clamp comes before the cast because converting
    // a double outside int's range is undefined.
    const double steps = step > 0 ? std::floor(static_cast<double>(from) / step) : 0.0;
    const int offset = static_cast<int>(std::clamp(steps, -2147483647.0, 2147483647.0));
    const TimeScale scale(zoom);
    const int shift = std::clamp(scale.xOf(from, scale.leftTime(offset)), 0, 4 * width);

    const int pos = options_.pos >= 0 ? options_.pos : static_cast<int>(trace_.processCount());
    EventExpl diagram;
    NRView panel;
    TimeLine ruler;
    for (QWidget* w : std::initializer_list<QWidget*>{&diagram, &panel, &ruler}) {
        w->setAttribute(Qt::WA_DontShowOnScreen);
        w->setUpdatesEnabled(false);  // one drawing, by render() below
    }
    setLaneHeight(&diagram, laneHeight_);
    setLaneHeight(&panel, laneHeight_);
    diagram.resize(width + shift, height);
    panel.resize(panelWidth, height);
    ruler.resize(width + shift, ruler.height());
    diagram.setTrace(&trace_, &filter_);
    panel.setTrace(&trace_, &filter_);
    diagram.setZoom(zoom);
    ruler.setZoom(zoom);
    diagram.setOffset(offset);
    ruler.setTOffset(offset);
    diagram.setPos(pos);
    panel.setPos(pos);
    diagram.setOpen(true);
    ruler.setOpen(true);
    panel.setOpen(true);

    p.fillRect(QRect(QPoint(0, 0), size_), Qt::black);
    panel.render(&p, QPoint(0, 0), QRegion(0, 0, panelWidth, height));
    // The region leaves out the first shift columns, and its corner lands at the target point, so
    // the picture begins at from.
    diagram.render(&p, QPoint(panelWidth, 0), QRegion(shift, 0, width, height));
    ruler.render(&p, QPoint(panelWidth, height), QRegion(shift, 0, width, rulerHeight_));
    // Where the window has its sort buttons: the names of the panel's two columns.
    p.setPen(Qt::white);
    p.drawText(QRect(0, height, panelWidth / 2, rulerHeight_), Qt::AlignCenter, QStringLiteral("node"));
    p.drawText(QRect(panelWidth / 2, height, panelWidth / 2, rulerHeight_), Qt::AlignCenter, QStringLiteral("rank"));
}

bool DiagramExport::save(const QString& path, QString* error) const {
    const auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    if (!valid()) return fail(error_);
    if (QFileInfo(path).suffix().compare(QStringLiteral("svg"), Qt::CaseInsensitive) == 0) {
        QSvgGenerator svg;
        svg.setFileName(path);
        svg.setSize(size_);
        svg.setViewBox(QRect(QPoint(0, 0), size_));
        svg.setTitle(QStringLiteral("VESKOR Analyzer"));
        QPainter p;
        if (!p.begin(&svg)) return fail(QStringLiteral("cannot write %1").arg(path));
        paint(p);
        // Ending explicitly lets a failure be reported, which the destructor could not do.
        if (!p.end()) return fail(QStringLiteral("cannot write %1").arg(path));
        return true;
    }
    QImage image(size_, QImage::Format_RGB32);
    if (image.isNull()) return fail(QStringLiteral("not enough memory for a %1 x %2 image").arg(size_.width()).arg(size_.height()));
    {
        // The inner block ends the painter before the image is written.
        QPainter p(&image);
        paint(p);
    }
    QImageWriter writer(path);
    // Without a suffix the writer has no format to go by, so PNG is named.
    if (QFileInfo(path).suffix().isEmpty()) writer.setFormat("png");
    if (!writer.write(image)) return fail(QStringLiteral("cannot write %1: %2").arg(path, writer.errorString()));
    return true;
}
