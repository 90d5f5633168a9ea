#pragma once
// Chooses which nodes or which ranks the views show: one check box per entry.
#include <QDialog>
#include <QString>
#include <vector>

class QCheckBox;

class FltNR_Dlg : public QDialog {
    Q_OBJECT
public:
    // count entries; flags: count ints (non-zero = shown), read only here;
    // title: the entry word, "Node" or "Rank".
    FltNR_Dlg(QWidget* parent, int count, const int* flags, const QString& title);

    int count() const { return count_; }
    // Filled by slotAccept(): 1 for a ticked entry, 0 for an unticked one (count ints).
    const std::vector<int>& resultFlags() const { return result_; }
    const int* resultData() const { return result_.data(); }
    // The check box of entry i (for callers that inspect the dialog), or null.
    QCheckBox* box(int i) const;

public slots:
    void slotAccept();

private:
    int count_;
    std::vector<int> result_;
    std::vector<QCheckBox*> boxes_;  // owned by the widget tree
};
