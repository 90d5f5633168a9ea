#pragma once
// A modal list of check boxes, one per entry, over "Done" and "Cancel": the common body
// of the filter dialogs. The derived dialog supplies the texts (translated in its own
// context), the entry labels and the width.
#include <QDialog>
#include <QString>
#include <QStringList>
#include <vector>

class QCheckBox;

class FlagListDlg : public QDialog {
    Q_OBJECT
public:
    int count() const { return count_; }
    // Filled by slotAccept(): 1 for a ticked entry, 0 for an unticked one (count ints).
    const std::vector<int>& resultFlags() const { return result_; }
    const int* resultData() const { return result_.data(); }
    // The check box of entry i (for callers that inspect the dialog), or null.
    QCheckBox* box(int i) const;

public slots:
    void slotAccept();

protected:
    struct Texts {
        QString title;
        QString done;
        QString cancel;
    };
    // One entry per label; flags: labels.size() ints (non-zero = ticked) or null, read only here;
    // width: the dialog's fixed width, from which the list's widths follow.
    FlagListDlg(QWidget* parent, const Texts& texts, const QStringList& labels, const int* flags, int width);

private:
    int count_;
    std::vector<int> result_;
    std::vector<QCheckBox*> boxes_;  // owned by the widget tree
};
