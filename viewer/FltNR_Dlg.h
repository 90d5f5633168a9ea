#pragma once
// Chooses which nodes or which ranks the views show: one check box per entry.
#include "FlagListDlg.h"

class FltNR_Dlg : public FlagListDlg {
    Q_OBJECT
public:
    // count entries; flags: count ints (non-zero = shown), read only here;
    // title: the entry word, "Node" or "Rank".
    FltNR_Dlg(QWidget* parent, int count, const int* flags, const QString& title);

private:
    static QStringList labels(int count, const QString& title);
};
