#pragma once
// The send/receive matrices of the statistics dialog as a table model: one row and one column per
// rank, each cell "sent/received", computed when the view asks for it from figures kept once per
// section (sparse rows for the message counts), so no item exists per cell.
#include <QAbstractTableModel>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

class RankMatrixModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // The text of cell (row, column); empty for a row whose rank has no process.
    using CellText = std::function<QString(int row, int column)>;

    explicit RankMatrixModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    // New contents: the rank of each row and column, and the cell texts.
    void reset(std::vector<uint32_t> ranks, CellText cell);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::vector<uint32_t> ranks_;
    CellText cell_;
};
