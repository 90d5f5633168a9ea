#include "FltNR_Dlg.h"

#include <QCheckBox>

FltNR_Dlg::FltNR_Dlg(QWidget* parent, int count, const int* flags, const QString& title)
    : QDialog(parent), count_(count < 0 ? 0 : count), result_(count_, 0)
{
    (void)flags;
    (void)title;
}

QCheckBox* FltNR_Dlg::box(int i) const
{
    return i >= 0 && i < static_cast<int>(boxes_.size()) ? boxes_[i] : nullptr;
}

void FltNR_Dlg::slotAccept() { accept(); }
