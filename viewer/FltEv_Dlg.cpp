#include "FltEv_Dlg.h"

#include <QCheckBox>

int FltEv_Dlg::entryCount() { return 20; }

FltEv_Dlg::FltEv_Dlg(QWidget* parent, int count, const int* flags)
    : QDialog(parent), count_(count < 0 ? 0 : count), result_(count_, 1)
{
    (void)flags;
}

QCheckBox* FltEv_Dlg::box(int i) const
{
    return i >= 0 && i < static_cast<int>(boxes_.size()) ? boxes_[i] : nullptr;
}

void FltEv_Dlg::slotAccept() { accept(); }
