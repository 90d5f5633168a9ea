#pragma once
// The heat map of a send/receive matrix: one cell per pair of ranks (row: sender, column: receiver)
// coloured on a perceptual scale, with the row and column sums beside it and a colour bar. With
// more ranks than pixels a cell stands for a block of ranks and holds the block's sums.
#include <QImage>
#include <QList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ColourScale.h"

class QComboBox;
class QLabel;
struct TMessageRow;

// Block sums of one matrix. Rows and columns are indices into the matrix's rank list.
struct HeatMapData {
    uint32_t ranks = 0;  // rows (and columns) of the matrix
    uint32_t block = 1;  // ranks per cell along each side
    uint32_t cells = 0;  // cells along each side: ranks / block rounded up
    std::vector<uint64_t> sent;      // cells x cells: what row block i sent to column block j
    std::vector<uint64_t> received;  // the same cells: what row block i received from column block j
    std::vector<uint64_t> rowSent, rowReceived;  // per row block: everything it sent / received
    std::vector<uint64_t> columnSent;            // per column block: what the senders sent to it
    uint64_t maxCell = 0, maxRow = 0, maxColumn = 0;

    // Sums the rows (one per index, as messageCountRows or messageSizeRows give them) into blocks
    // so that at most maxCells cells lie along each side (maxCells below 1 counts as 1).
    static HeatMapData build(const std::vector<TMessageRow>& rows, uint32_t maxCells);
    uint64_t sentAt(uint32_t i, uint32_t j) const { return sent[size_t(i) * cells + j]; }
    uint64_t receivedAt(uint32_t i, uint32_t j) const { return received[size_t(i) * cells + j]; }
    // First and last matrix index of a cell's block.
    uint32_t firstOf(uint32_t cell) const { return cell * block; }
    uint32_t lastOf(uint32_t cell) const;
};

// The picture: matrix, row sums at its right, column sums below it, colour bar at the far right.
class HeatMapView : public QWidget {
    Q_OBJECT
public:
    explicit HeatMapView(QWidget* parent = nullptr);

    // New figures; labels[i] is the rank of matrix index i; bytes: the figures are data sizes.
    void setData(std::shared_ptr<const HeatMapData> data, std::vector<uint32_t> labels, bool bytes);
    void setLogarithmic(bool on);
    const HeatMapData* data() const { return data_.get(); }
    bool logarithmic() const { return log_; }
    // Cells that fit along each side at the current size: the most the data should have.
    uint32_t cellRoom() const;
    // Colour of cell (i, j) as drawn; the scale of the matrix cells.
    QRgb cellColour(uint32_t i, uint32_t j) const;
    ColourScale cellScale() const;
    // Centre of cell (i, j) in widget coordinates; and the cell under a point (false outside).
    QPoint cellCentre(uint32_t i, uint32_t j) const;
    bool cellAt(const QPoint& p, uint32_t& i, uint32_t& j) const;
    // The tool tip text at a point; empty outside the cells and the sums.
    QString tipAt(const QPoint& p) const;

    QSize sizeHint() const override { return {520, 440}; }
    QSize minimumSizeHint() const override { return {160, 120}; }

signals:
    // A click on cell (i, j): its row block and column block.
    void cellChosen(uint32_t i, uint32_t j);
    // The room for cells changed with the size: the data may want another block size.
    void roomChanged();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    bool event(QEvent* e) override;

private:
    struct Geometry {
        QRect matrix, rowSums, columnSums, bar;
    };
    Geometry geometry() const;
    QString rangeText(uint32_t cell) const;
    QString amountText(uint64_t v) const;
    void renderImage();

    std::shared_ptr<const HeatMapData> data_;
    std::vector<uint32_t> labels_;
    bool bytes_ = false;
    bool log_ = false;
    uint32_t lastRoom_ = 0;
    QImage image_;  // one pixel per cell
};

// The "Map" tab of the statistics dialog: the scale controls, a line that tells what a cell
// stands for, and the picture.
class HeatMapPanel : public QWidget {
    Q_OBJECT
public:
    // The rows of the message counts (bytes false) or data sizes (bytes true) of the current section.
    using RowsSource = std::function<std::shared_ptr<const std::vector<TMessageRow>>(bool bytes)>;

    HeatMapPanel(QWidget* parent, RowsSource source, std::vector<uint32_t> labels, bool bytes);

    // Reads the rows again (a new section) and redraws; nothing before the panel was first shown.
    void reload();
    HeatMapView* view() const { return view_; }
    QComboBox* amountBox() const { return amount_; }  // "Messages" or "Bytes"
    QComboBox* scaleBox() const { return scale_; }    // "Linear" or "Log"
    QLabel* infoLabel() const { return info_; }
    // Builds the picture now if it was not yet built (it is built when the tab is first shown).
    void ensureBuilt();

signals:
    // A cell was clicked: the ranks of its row block and of its column block.
    void ranksChosen(const QList<uint32_t>& rowRanks, const QList<uint32_t>& columnRanks);

protected:
    void showEvent(QShowEvent* e) override;

private:
    void rebuild();
    void chooseCell(uint32_t i, uint32_t j);

    RowsSource source_;
    std::vector<uint32_t> labels_;
    std::shared_ptr<const std::vector<TMessageRow>> rows_;
    const void* lastRows_ = nullptr;  // the rows the shown data was built from
    bool built_ = false;
    QComboBox* amount_ = nullptr;
    QComboBox* scale_ = nullptr;
    QLabel* info_ = nullptr;
    HeatMapView* view_ = nullptr;
};
