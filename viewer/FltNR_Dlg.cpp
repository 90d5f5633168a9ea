#include "FltNR_Dlg.h"

FltNR_Dlg::FltNR_Dlg(QWidget* parent, int count, const int* flags, const QString& title)
    : FlagListDlg(parent, {tr("%1 filter").arg(title), tr("Done"), tr("Cancel")}, labels(count, title), flags, 170)
{
}

QStringList FltNR_Dlg::labels(int count, const QString& title)
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << title + ' ' + QString::number(i);
    return out;
}
