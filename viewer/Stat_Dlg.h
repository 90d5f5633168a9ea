#pragma once
// One statistics table of the open trace. View kinds: 1 nodes and ranks, 2 timing per rank,
// 3 send/receive counts, 4 counters, 5 transferred data; kinds 3 and 5 choose a section.
#include <QDialog>
#include <QString>
#include <cstdint>
#include <vector>

class QComboBox;
class QTableView;
class QTableWidget;
class TTrace;

class Stat_Dlg : public QDialog {
    Q_OBJECT
public:
    // The trace is not owned and must outlive the dialog.
    Stat_Dlg(QWidget* parent, int kind, const TTrace* trace);

    int kind() const { return kind_; }
    // The table of kinds 1, 2 and 4 (and of unknown kinds); null for the matrices of kinds 3 and 5.
    QTableWidget* table() const { return table_; }
    // The view of every kind: the table above, or the matrix view over its model.
    QTableView* view() const { return view_; }
    QComboBox* sectionBox() const { return sections_; }  // null for kinds other than 3 and 5
    // The selected cells as Ctrl+C copies them: the column labels, then the rows, tab-separated.
    QString selectionText() const;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private slots:
    void chgSect3(int index);

private:
    void fill(uint32_t section);
    void fillNodes();
    void fillTiming();
    void fillCounters();
    void fillMatrix(uint32_t section);

    QTableWidget* table_ = nullptr;
    QTableView* view_ = nullptr;
    class RankMatrixModel* matrix_ = nullptr;
    QComboBox* sections_ = nullptr;
    std::vector<uint32_t> sectionNumbers_;
    // The ranks that have processes when they are not 0 .. n - 1 (rows and columns by these); empty otherwise.
    std::vector<uint32_t> sparseRanks_;  // combo item -> section number
    int kind_;
    const TTrace* trace_;
};
