/*
 * Serves a square table whose rows and columns share one list of ranks, and fetches each cell's
 * text from a callback at every display request, so nothing is cached here.
 */
#include "RankMatrixModel.h"

#include <utility>

// The callback receives positions in ranks_, not rank numbers, so both change inside one model
// reset.
void RankMatrixModel::reset(std::vector<uint32_t> ranks, CellText cell) {
    beginResetModel();
    ranks_ = std::move(ranks);
    cell_ = std::move(cell);
    endResetModel();
}

int RankMatrixModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(ranks_.size());
}

int RankMatrixModel::columnCount(const QModelIndex& parent) const { return rowCount(parent); }

QVariant RankMatrixModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || !cell_) return QVariant();
    const QString text = cell_(index.row(), index.column());
    // A null string gives an invalid QVariant; an empty, non-null one is passed on as text.
    return text.isNull() ? QVariant() : QVariant(text);
}

QVariant RankMatrixModel::headerData(int section, Qt::Orientation, int role) const {
    if (role != Qt::DisplayRole || section < 0 || static_cast<size_t>(section) >= ranks_.size()) return QVariant();
    return QString::number(ranks_[static_cast<size_t>(section)]);
}
