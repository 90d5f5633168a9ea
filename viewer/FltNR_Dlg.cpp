/*
 * Supplies the check box list with labels made of the entry word and a number.
 */
#include "FltNR_Dlg.h"

FltNR_Dlg::FltNR_Dlg(QWidget* parent, int count, const int* flags, const QString& title,
                     const std::vector<uint32_t>& numbers)
    : FlagListDlg(parent, {tr("%1 filter").arg(title), tr("Done"), tr("Cancel")}, labels(count, title, numbers), flags,
                  170) {}

QStringList FltNR_Dlg::labels(int count, const QString& title, const std::vector<uint32_t>& numbers) {
    QStringList out;
    // Entries beyond the given numbers show their own index: numbers {0, 4} and count 3 give 0, 4,
    // 2.
    for (int i = 0; i < count; ++i)
        out << title + ' ' + QString::number(static_cast<size_t>(i) < numbers.size() ? numbers[i] : uint32_t(i));
    return out;
}
