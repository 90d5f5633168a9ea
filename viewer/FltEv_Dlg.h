#pragma once
// Chooses which call kinds the event diagram draws, in the style of the node/rank filter:
// one check box per call kind of the colour palette, then one for all other kinds.
#include <QDialog>
#include <vector>

class QCheckBox;

class FltEv_Dlg : public QDialog {
    Q_OBJECT
public:
    // Entry i < TPalette().pairCount() stands for the palette's kindAt(i);
    // entry pairCount stands for every kind that the palette does not list.
    static int entryCount();

    // count entries (normally entryCount()); flags: count ints (non-zero = drawn), read only here.
    FltEv_Dlg(QWidget* parent, int count, const int* flags);

    int count() const { return count_; }
    // Filled by slotAccept(): 1 for a ticked entry, 0 for an unticked one (count ints).
    const std::vector<int>& resultFlags() const { return result_; }
    const int* resultData() const { return result_.data(); }
    QCheckBox* box(int i) const;

public slots:
    void slotAccept();

private:
    int count_;
    std::vector<int> result_;
    std::vector<QCheckBox*> boxes_;  // owned by the widget tree
};
