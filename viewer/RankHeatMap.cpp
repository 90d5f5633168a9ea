/*
 * Condenses message rows into a square matrix that fits the space on screen and paints it with sum
 * strips and a colour bar. The panel gets the rows from its source when first shown or when the
 * amount changes, builds the matrix for the view's room and hands it over as shared constant data.
 * The view keeps an image with one pixel per cell and stretches it when painting. Resizes and
 * clicks travel back as signals: the panel then rebuilds if the block size has changed, or turns
 * the cell into rank labels and passes them on.
 */
#include "RankHeatMap.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "Statistics.h"

HeatMapData HeatMapData::build(const std::vector<TMessageRow>& rows, uint32_t maxCells) {
    HeatMapData d;
    d.ranks = static_cast<uint32_t>(rows.size());
    maxCells = std::max<uint32_t>(maxCells, 1);
    // Rounding the block up keeps the cells within maxCells: 1000 ranks with room for 300 give
    // blocks of 4 and 250 cells. No ranks give a block of 1 and no cells.
    d.block = d.ranks <= maxCells ? 1 : (d.ranks + maxCells - 1) / maxCells;
    d.cells = (d.ranks + d.block - 1) / d.block;
    const size_t m = d.cells;
    d.sent.assign(m * m, 0);
    d.received.assign(m * m, 0);
    d.rowSent.assign(m, 0);
    d.rowReceived.assign(m, 0);
    d.columnSent.assign(m, 0);
    for (uint32_t r = 0; r < d.ranks; ++r) {
        const TMessageRow& row = rows[r];
        if (!row.present) continue;
        uint64_t* sent = &d.sent[size_t(r / d.block) * m];
        uint64_t* received = &d.received[size_t(r / d.block) * m];
        // What the row has with every rank (a broadcast) adds to each column by the block's width.
        if (row.allSent != 0 || row.allReceived != 0)
            for (uint32_t j = 0; j < d.cells; ++j) {
                // The last block can be narrower: 10 ranks in blocks of 4 leave ranks 8 and 9, so
                // its width is 2 and a broadcast counts twice there, not four times.
                const uint64_t width = d.lastOf(j) - d.firstOf(j) + 1;
                sent[j] += uint64_t(row.allSent) * width;
                received[j] += uint64_t(row.allReceived) * width;
            }
        for (const TMessageCell& c : row.cells) {
            // A rank beyond the rows has no column; writing it would land outside this matrix row.
            if (c.rank >= d.ranks) continue;
            sent[c.rank / d.block] += c.sent;
            received[c.rank / d.block] += c.received;
        }
    }
    // The sums come from the finished matrix, so the strips agree with the cells and include the
    // broadcast shares. The maxima, and with them the colours, follow the sent amounts; received
    // amounts appear only in the tips.
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < m; ++j) {
            const uint64_t s = d.sent[i * m + j];
            d.rowSent[i] += s;
            d.rowReceived[i] += d.received[i * m + j];
            d.columnSent[j] += s;
            d.maxCell = std::max(d.maxCell, s);
        }
    for (size_t i = 0; i < m; ++i) {
        d.maxRow = std::max(d.maxRow, d.rowSent[i]);
        d.maxColumn = std::max(d.maxColumn, d.columnSent[i]);
    }
    return d;
}

// Last rank of a block, included: with 10 ranks in blocks of 4, cell 2 gives min(12, 10) - 1 = 9.
// The product is 64 bits wide so that it cannot wrap. There must be at least one rank, or the
// subtraction would wrap.
uint32_t HeatMapData::lastOf(uint32_t cell) const {
    const uint64_t end = (uint64_t(cell) + 1) * block;
    return static_cast<uint32_t>(std::min<uint64_t>(end, ranks)) - 1;
}

// ---------------------------------------------------------------------------------------------

namespace {

constexpr int kMargin = 4;
constexpr int kGap = 4;
constexpr int kStrip = 10;  // width of the sum strips
constexpr int kBar = 14;    // width of the colour bar

}  // namespace

HeatMapView::HeatMapView(QWidget* parent) : QWidget(parent) {
    setMouseTracking(false);
    // Qt does not clear the background with this attribute, so paintEvent has to fill the whole
    // widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void HeatMapView::setData(std::shared_ptr<const HeatMapData> data, std::vector<uint32_t> labels, bool bytes) {
    data_ = std::move(data);
    labels_ = std::move(labels);
    bytes_ = bytes;
    // The image depends on the data and on the scale's kind but not on the widget's size, so it is
    // rendered when one of those changes and not on a resize.
    renderImage();
    update();
}

void HeatMapView::setLogarithmic(bool on) {
    if (log_ == on) return;
    log_ = on;
    renderImage();
    update();
}

ColourScale HeatMapView::cellScale() const {
    return ColourScale(data_ ? static_cast<double>(data_->maxCell) : 1.0, log_);
}

QRgb HeatMapView::cellColour(uint32_t i, uint32_t j) const {
    if (!data_ || i >= data_->cells || j >= data_->cells) return ColourScale::zeroColour;
    return cellScale().colour(static_cast<double>(data_->sentAt(i, j)));
}

void HeatMapView::renderImage() {
    if (!data_ || data_->cells == 0) {
        image_ = QImage();
        return;
    }
    const uint32_t m = data_->cells;
    image_ = QImage(static_cast<int>(m), static_cast<int>(m), QImage::Format_RGB32);
    const ColourScale scale = cellScale();
    for (uint32_t i = 0; i < m; ++i) {
        // RGB32 stores one QRgb per pixel, which is what makes this cast valid. Image row i is
        // sending cell i.
        auto* line = reinterpret_cast<QRgb*>(image_.scanLine(static_cast<int>(i)));
        const uint64_t* row = &data_->sent[size_t(i) * m];
        for (uint32_t j = 0; j < m; ++j) line[j] = scale.colour(static_cast<double>(row[j]));
    }
}

// Painting, hit tests and cellRoom all take their rectangles from here, so they stay in step. The
// matrix is the largest square left beside the strips and labels: at 400 by 300 pixels with a
// labelWidth of 70, the width leaves 286 and the height 278, so side is 278. A widget too small
// for the margins gives 0. QRect::right() is the last column inside, hence the + 1 before each
// gap.
HeatMapView::Geometry HeatMapView::geometry() const {
    const QFontMetrics fm(font());
    const int labelWidth = fm.horizontalAdvance(QStringLiteral("0000000000")) + kGap;
    const int right = kGap + kStrip + 2 * kGap + kBar + kGap + labelWidth;
    const int bottom = kGap + kStrip + kMargin;
    const int side = std::max(0, std::min(width() - kMargin - right, height() - kMargin - bottom));
    Geometry g;
    g.matrix = QRect(kMargin, kMargin, side, side);
    g.rowSums = QRect(g.matrix.right() + 1 + kGap, kMargin, kStrip, side);
    g.columnSums = QRect(kMargin, g.matrix.bottom() + 1 + kGap, side, kStrip);
    g.bar = QRect(g.rowSums.right() + 1 + 2 * kGap, kMargin, kBar, side);
    return g;
}

// At least 1 even when the matrix has no space, because the panel divides by it.
uint32_t HeatMapView::cellRoom() const { return static_cast<uint32_t>(std::max(1, geometry().matrix.width())); }

QPoint HeatMapView::cellCentre(uint32_t i, uint32_t j) const {
    const QRect r = geometry().matrix;
    const int64_t m = data_ ? std::max<uint32_t>(data_->cells, 1) : 1;
    // Works in half cells to find the middle: with 4 cells over 100 pixels, cell 1 covers 25 to 49
    // and gives 3 * 100 / 8 = 37.
    const auto centre = [m](int64_t k, int side) { return static_cast<int>(((2 * k + 1) * side) / (2 * m)); };
    return {r.left() + centre(j, r.width()), r.top() + centre(i, r.height())};
}

// Sets i and j only when it returns true. An empty matrix rectangle contains no point, which also
// rules out a division by zero. With 4 cells over 100 pixels, an offset of 60 falls into cell 2.
bool HeatMapView::cellAt(const QPoint& p, uint32_t& i, uint32_t& j) const {
    const QRect r = geometry().matrix;
    if (!data_ || data_->cells == 0 || !r.contains(p)) return false;
    const int64_t m = data_->cells;
    i = static_cast<uint32_t>(std::min<int64_t>(m - 1, int64_t(p.y() - r.top()) * m / r.height()));
    j = static_cast<uint32_t>(std::min<int64_t>(m - 1, int64_t(p.x() - r.left()) * m / r.width()));
    return true;
}

// Needs data_ to be set. Matrix positions are row indexes; labels_ turns them into the ranks
// shown, and an index without a label stands for itself.
QString HeatMapView::rangeText(uint32_t cell) const {
    const uint32_t a = data_->firstOf(cell), b = data_->lastOf(cell);
    const auto rank = [this](uint32_t k) { return k < labels_.size() ? labels_[k] : k; };
    if (a == b) return tr("rank %1").arg(rank(a));
    return tr("ranks %1-%2").arg(rank(a)).arg(rank(b));
}

QString HeatMapView::amountText(uint64_t v) const {
    return bytes_ ? tr("%1 bytes").arg(v) : tr("%1 messages").arg(v);
}

QString HeatMapView::tipAt(const QPoint& p) const {
    if (!data_ || data_->cells == 0) return QString();
    const Geometry g = geometry();
    const int64_t m = data_->cells;
    uint32_t i = 0, j = 0;
    if (cellAt(p, i, j))
        return tr("From %1 to %2\nsent: %3\nreceived: %4")
            .arg(rangeText(i), rangeText(j), amountText(data_->sentAt(i, j)), amountText(data_->receivedAt(i, j)));
    if (g.rowSums.contains(p) && g.rowSums.height() > 0) {
        i = static_cast<uint32_t>(std::min<int64_t>(m - 1, int64_t(p.y() - g.rowSums.top()) * m / g.rowSums.height()));
        return tr("Row sum of %1\nsent: %2\nreceived: %3")
            .arg(rangeText(i), amountText(data_->rowSent[i]), amountText(data_->rowReceived[i]));
    }
    if (g.columnSums.contains(p) && g.columnSums.width() > 0) {
        j = static_cast<uint32_t>(
            std::min<int64_t>(m - 1, int64_t(p.x() - g.columnSums.left()) * m / g.columnSums.width()));
        return tr("Column sum of %1\nsent to it: %2").arg(rangeText(j), amountText(data_->columnSent[j]));
    }
    if (g.bar.contains(p)) return tr("Colour scale: 0 to %1 (%2)").arg(amountText(data_->maxCell),
                                                                       log_ ? tr("logarithmic") : tr("linear"));
    return QString();
}

void HeatMapView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    const Geometry g = geometry();
    if (!data_ || data_->cells == 0 || g.matrix.isEmpty()) return;
    const uint32_t m = data_->cells;
    // Without smoothing the enlarged cells keep hard edges and exactly the colours of the scale.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(g.matrix, image_);

    // The sums, each strip on a scale of its own.
    const ColourScale rows(static_cast<double>(data_->maxRow), log_);
    const ColourScale columns(static_cast<double>(data_->maxColumn), log_);
    for (uint32_t k = 0; k < m; ++k) {
        // A cell's end uses the same formula as the next cell's start, so rounding leaves no gaps:
        // 3 cells over 100 pixels split at 0, 33, 66 and 100. With more cells than pixels, the
        // minimum of 1 still draws something for each.
        const int a = static_cast<int>(int64_t(k) * g.matrix.height() / m);
        const int b = static_cast<int>(int64_t(k + 1) * g.matrix.height() / m);
        p.fillRect(QRect(g.rowSums.left(), g.rowSums.top() + a, kStrip, std::max(1, b - a)),
                   QColor(rows.colour(static_cast<double>(data_->rowSent[k]))));
        p.fillRect(QRect(g.columnSums.left() + a, g.columnSums.top(), std::max(1, b - a), kStrip),
                   QColor(columns.colour(static_cast<double>(data_->columnSent[k]))));
    }

    // Colour bar: the maximum at the top, the smallest non-zero value at the bottom.
    const int h = g.bar.height();
    for (int y = 0; y < h; ++y) {
        // Runs from 1 at the top to 0 at the bottom; a bar one pixel high takes the top colour
        // instead of dividing by zero.
        const double t = h > 1 ? 1.0 - double(y) / double(h - 1) : 1.0;
        p.fillRect(QRect(g.bar.left(), g.bar.top() + y, kBar, 1), QColor(ColourScale::at(t)));
    }
    p.setPen(palette().windowText().color());
    const QFontMetrics fm(font());
    const int tx = g.bar.right() + 1 + kGap;
    p.drawText(QPoint(tx, g.bar.top() + fm.ascent()), QString::number(data_->maxCell));
    // On the logarithmic scale half way up is sqrt(max + 1) - 1: a maximum of 99 gives 9, where
    // the linear scale gives 49.5, shown as 50. For a maximum of 2 both would round to 1, the
    // label already at the bottom.
    if (data_->maxCell > 2) {
        // The value half way up the bar.
        const double mid = log_ ? std::expm1(std::log1p(double(data_->maxCell)) / 2.0) : double(data_->maxCell) / 2.0;
        p.drawText(QPoint(tx, g.bar.top() + h / 2 + fm.ascent() / 2), QString::number(std::llround(mid)));
    }
    p.drawText(QPoint(tx, g.bar.bottom()), data_->maxCell > 0 ? QStringLiteral("1") : QStringLiteral("0"));
}

void HeatMapView::resizeEvent(QResizeEvent*) {
    const uint32_t room = cellRoom();
    // The room is the matrix side, so a change in the direction that does not limit the square
    // emits nothing.
    if (room != lastRoom_) {
        lastRoom_ = room;
        emit roomChanged();
    }
}

void HeatMapView::mousePressEvent(QMouseEvent* e) {
    uint32_t i = 0, j = 0;
    if (e->button() == Qt::LeftButton && cellAt(e->position().toPoint(), i, j)) emit cellChosen(i, j);
}

bool HeatMapView::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const QString tip = tipAt(help->pos());
        // Over the gaps there is no tip, and one still showing from a neighbouring area has to be
        // taken down.
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, this);
        return true;
    }
    return QWidget::event(e);
}

// ---------------------------------------------------------------------------------------------

HeatMapPanel::HeatMapPanel(QWidget* parent, RowsSource source, std::vector<uint32_t> labels, bool bytes)
    : QWidget(parent), source_(std::move(source)), labels_(std::move(labels)) {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(2, 2, 2, 2);
    amount_ = new QComboBox(this);
    amount_->addItems({tr("Messages"), tr("Bytes")});
    // Set before the signal is connected below, so choosing the initial amount does not trigger a
    // reload.
    amount_->setCurrentIndex(bytes ? 1 : 0);
    scale_ = new QComboBox(this);
    scale_->addItems({tr("Linear"), tr("Log")});
    info_ = new QLabel(this);
    info_->setWordWrap(true);
    view_ = new HeatMapView(this);
    grid->addWidget(amount_, 0, 0);
    grid->addWidget(scale_, 0, 1);
    grid->setColumnStretch(2, 1);
    grid->addWidget(info_, 1, 0, 1, 3);
    grid->addWidget(view_, 2, 0, 1, 3);
    grid->setRowStretch(2, 1);

    connect(amount_, &QComboBox::currentIndexChanged, this, &HeatMapPanel::reload);
    connect(scale_, &QComboBox::currentIndexChanged, this,
            [this](int index) { view_->setLogarithmic(index == 1); });
    connect(view_, &HeatMapView::roomChanged, this, [this] {
        // Resizes before the first show are ignored; the first build reads the room for itself.
        if (built_) rebuild();
    });
    connect(view_, &HeatMapView::cellChosen, this, &HeatMapPanel::chooseCell);
}

void HeatMapPanel::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    ensureBuilt();
}

void HeatMapPanel::ensureBuilt() {
    if (built_) return;
    // From here on, a change of amount or room rebuilds at once. Until then the source is not
    // asked for any rows.
    built_ = true;
    rebuild();
}

void HeatMapPanel::reload() {
    rows_.reset();
    // New rows could be allocated at the address of the old ones; clearing the pointer keeps
    // rebuild from taking them for unchanged.
    lastRows_ = nullptr;
    if (built_) rebuild();
}

void HeatMapPanel::rebuild() {
    const bool bytes = amount_->currentIndex() == 1;
    // Rows are kept across resizes and fetched again only after reload, or when the source gave
    // none. Without rows an empty matrix is built.
    if (!rows_ && source_) rows_ = source_(bytes);
    static const std::vector<TMessageRow> none;
    const std::vector<TMessageRow>& rows = rows_ ? *rows_ : none;
    // Rebuilt only when the block size changes with the room, so a resize by a few pixels is cheap.
    const uint32_t room = view_->cellRoom();
    const HeatMapData* old = view_->data();
    const uint32_t n = static_cast<uint32_t>(rows.size());
    // Must stay the same formula as in HeatMapData::build, since the result is compared with a
    // block computed there. With 1000 ranks, shrinking the room from 300 to 280 still gives 4, so
    // nothing is rebuilt.
    const uint32_t block = n <= room ? 1 : (n + room - 1) / room;
    if (old && old->ranks == n && old->block == block && rows_.get() == lastRows_) return;
    auto data = std::make_shared<const HeatMapData>(HeatMapData::build(rows, room));
    lastRows_ = rows_.get();
    if (data->block == 1)
        info_->setText(tr("%1 ranks, one cell per pair of ranks. Rows: sending rank, columns: receiving rank; "
                          "click a cell to show its two ranks in the diagram.")
                           .arg(data->ranks));
    else
        info_->setText(tr("%1 ranks in blocks of %2: each of the %3 x %3 cells sums %2 x %2 pairs of ranks. "
                          "Rows: sending ranks, columns: receiving ranks; click a cell to show its two blocks "
                          "in the diagram.")
                           .arg(data->ranks)
                           .arg(data->block)
                           .arg(data->cells));
    // Moves data away, so the info text above has to be made first.
    view_->setData(std::move(data), labels_, bytes);
}

void HeatMapPanel::chooseCell(uint32_t i, uint32_t j) {
    const HeatMapData* d = view_->data();
    if (!d) return;
    // Lists every rank of the block, both ends included: cell 2 with blocks of 4 gives indexes 8
    // to 11, each replaced by its label. The row's ranks, the senders, go out first.
    const auto ranks = [this, d](uint32_t cell) {
        QList<uint32_t> out;
        for (uint32_t k = d->firstOf(cell); k <= d->lastOf(cell); ++k) out << (k < labels_.size() ? labels_[k] : k);
        return out;
    };
    emit ranksChosen(ranks(i), ranks(j));
}
