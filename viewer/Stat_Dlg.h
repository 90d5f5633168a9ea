#pragma once
// One statistics table of the open trace. View kinds: 1 nodes and ranks, 2 timing per rank,
// 3 send/receive counts, 4 counters, 5 transferred data, FUNCTIONS calls and times per kind, WAITS
// wait states per rank; kinds 3, 5 and FUNCTIONS choose a section. Other kinds show nothing. With a bounded time window
// the timing, message, function and wait tables cover only that window (as trace-report --from --to) and the caption
// names it; nodes and counters carry no times and stay those of the whole run.
#include <QDialog>
#include <QList>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TimeWindow.h"

class HeatMapPanel;
class QComboBox;
class QPushButton;
class QTabWidget;
class QTableView;
class QTableWidget;
class TTrace;
class TWaitIndex;
struct TMessageRow;

class Stat_Dlg : public QDialog {
    Q_OBJECT
public:
    // The trace is not owned and must outlive the dialog.
    // The kinds after the first five, numbered apart from them.
    static constexpr int FUNCTIONS = 11, WAITS = 12;

    // `waits`, when given, is the wait index of the same trace: the wait-state tables of any window
    // then come from it instead of a walk over every call.
    Stat_Dlg(QWidget* parent, int kind, const TTrace* trace, const TTimeWindow& window = TTimeWindow(),
             std::shared_ptr<const TWaitIndex> waits = nullptr);
    const TTimeWindow& window() const { return window_; }

    int kind() const { return kind_; }
    // The table of kinds 1, 2 and 4 (and of unknown kinds); null for the matrices of kinds 3 and 5.
    QTableWidget* table() const { return table_; }
    // The view of every kind: the table above, or the matrix view over its model.
    QTableView* view() const { return view_; }
    QComboBox* sectionBox() const { return sections_; }  // null for kinds other than 3, 5 and FUNCTIONS
    // The selected cells as Ctrl+C copies them: the column labels, then the rows, tab-separated.
    QString selectionText() const;
    // Kinds 3 and 5: the tabs "Table" and "Map" and the heat map; null for the other kinds.
    QTabWidget* tabs() const { return tabs_; }
    HeatMapPanel* heatMap() const { return map_; }
    // The shown table as trace-report --format csv writes it (the matrices for the chosen section).
    std::string csvText() const;
    QPushButton* csvButton() const { return csv_; }
    // Message counts (bytes false) or data sizes of the chosen section, one row per matrix index.
    std::shared_ptr<const std::vector<TMessageRow>> matrixRows(bool bytes);

signals:
    // A heat-map cell was clicked: show these ranks and their links in the diagram.
    void signalShowRanks(const QList<uint32_t>& ranks);

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private slots:
    void chgSect3(int index);
    void exportCsv();

private:
    void fill(uint32_t section);
    void fillNodes();
    void fillTiming();
    void fillCounters();
    void fillMatrix(uint32_t section);
    void fillFunctions(uint32_t section);
    void fillWaits();

    QTableWidget* table_ = nullptr;
    QTableView* view_ = nullptr;
    class RankMatrixModel* matrix_ = nullptr;
    QComboBox* sections_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    HeatMapPanel* map_ = nullptr;
    QPushButton* csv_ = nullptr;
    uint32_t section_ = 0;  // the section the matrices show
    // The rows of section_ once computed: [0] message counts, [1] data sizes.
    std::shared_ptr<const std::vector<TMessageRow>> rows_[2];
    std::vector<uint32_t> sectionNumbers_;
    // The ranks that have processes when they are not 0 .. n - 1 (rows and columns by these); empty otherwise.
    std::vector<uint32_t> sparseRanks_;  // combo item -> section number
    int kind_;
    const TTrace* trace_;
    TTimeWindow window_;
    std::shared_ptr<const TWaitIndex> waits_;
};
