#pragma once
// Chooses which nodes or which ranks the views show: one check box per entry.
#include <cstdint>
#include <vector>

#include "FlagListDlg.h"

class FltNR_Dlg : public FlagListDlg {
    Q_OBJECT
public:
    // count entries; flags: count ints (non-zero = shown), read only here;
    // title: the entry word, "Node" or "Rank".
    // numbers: the number shown for each entry (count of them); entry i shows i when empty.
    FltNR_Dlg(QWidget* parent, int count, const int* flags, const QString& title,
              const std::vector<uint32_t>& numbers = {});

private:
    static QStringList labels(int count, const QString& title, const std::vector<uint32_t>& numbers);
};
