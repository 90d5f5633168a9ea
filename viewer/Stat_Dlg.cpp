/*
 * Builds a dialog that shows one table of trace statistics, picked by kind_. The constructor lays
 * out the widgets and then calls fill, which notes whether the ranks have gaps and hands over to
 * the filler of that kind. Kinds 3 and 5 show a model that makes cell texts on demand, while the
 * others write items into a table widget. A new section runs through chgSect3 to fill again. The
 * matrix and its heat map share the rows cached in rows_, which belong to section_, so both have
 * to change together.
 */
#include "Stat_Dlg.h"

#include <arpa/inet.h>
#include <cstddef>
#include <netinet/in.h>

#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <algorithm>
#include <memory>
#include <numeric>

#include "RangeStats.h"
#include "RankHeatMap.h"
#include "RankMatrixModel.h"
#include "StatCsv.h"
#include "Statistics.h"
#include "TFuncTable.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "VSKR_anView.h"
#include "WaitIndex.h"
#include "WaitStates.h"

namespace {

QString dotted(uint32_t address) {
    in_addr a{};
    a.s_addr = address;  // already in network byte order
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return QString::fromLatin1(text);
}

// A time in general notation with 10 significant digits.
QString timeText(int64_t t) { return QString::asprintf("%.10g", static_cast<double>(t)); }

// A share of the total in general notation with 4 significant digits; "-" when the total is 0.
QString percentText(int64_t t, int64_t total) {
    // A rank with no run time would otherwise divide by zero.
    if (total == 0) return QStringLiteral("-");
    // Both operands become doubles first, since an integer division would drop the fraction: 1 of
    // 3 gives "33.33", not 0.
    return QString::asprintf("%.4g", static_cast<double>(t) / static_cast<double>(total) * 100.0);
}

// The table takes ownership of the item and deletes the one it replaces. Row and column counts
// must be set before the first call, because an item needs an existing cell.
void put(QTableWidget* table, int row, int column, const QString& text) {
    table->setItem(row, column, new QTableWidgetItem(text));
}

// "sent/received" of one cell.
template <typename T>
QString pairText(T sent, T received) {
    return QString::number(sent) + '/' + QString::number(received);
}

}  // namespace

// Widgets come first and figures last: fill writes through view_, table_ or matrix_, so these have
// to exist before it runs.
Stat_Dlg::Stat_Dlg(QWidget* parent, int kind, const TTrace* trace, const TTimeWindow& window,
                   std::shared_ptr<const TWaitIndex> waits)
    : QDialog(parent), kind_(kind), trace_(trace), window_(window), waits_(std::move(waits)) {
    setModal(true);
    const bool matrix = kind_ == 3 || kind_ == 5;
    const bool sectioned = matrix || kind_ == FUNCTIONS;

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(2, 2, 2, 2);

    // The section box, when there is one, takes grid row 0 and moves row to 1. The table then sits
    // in row 1 and the buttons in row 2; without a box they use rows 0 and 1.
    int row = 0;
    if (sectioned) {
        sections_ = new QComboBox(this);
        if (trace_ != nullptr) {
            // sectionsUsed, on all cores (a walk over every record).
            sectionNumbers_ = sectionNumbers(*trace_);
            // The trace's own list stands in when the parallel walk returns no section. Item i of
            // the box and sectionNumbers_[i] must stay in step, since chgSect3 looks the section
            // up by item index.
            if (sectionNumbers_.empty()) sectionNumbers_ = trace_->sectionsUsed();
            for (uint32_t s : sectionNumbers_) sections_->addItem(QString::fromStdString(trace_->sectionName(s)));
        }
        grid->addWidget(sections_, row++, 0, 1, 2);
        // The activated signal comes from a user's choice only, so adding the items above does not
        // trigger a fill.
        connect(sections_, &QComboBox::activated, this, &Stat_Dlg::chgSect3);
    }
    setMinimumWidth(170);

    auto* done = new QPushButton(tr("Done"), this);
    done->setFixedSize(75, 32);
    grid->addWidget(done, row + 1, 0, 1, 2);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    // Beside "Done", at the right of the same row.
    csv_ = new QPushButton(tr("Export CSV..."), this);
    csv_->setFixedHeight(32);
    grid->addWidget(csv_, row + 1, 0, 1, 2, Qt::AlignRight);
    connect(csv_, &QPushButton::clicked, this, &Stat_Dlg::exportCsv);
    // The CSV tables are those of the whole run, of the first five kinds.
    csv_->setEnabled(kind_ >= 1 && kind_ <= 5 && !window_.bounded());

    if (matrix) {
        // The matrices come from a model over the figures, without an item per cell.
        matrix_ = new RankMatrixModel(this);
        view_ = new QTableView(this);
        view_->setModel(matrix_);
    } else {
        // Both pointers name the same widget here, so the shared set-up below and the copy code
        // can work through view_ for either sort of table.
        table_ = new QTableWidget(this);
        view_ = table_;
    }
    view_->setMinimumSize(162, 100);
    // The figures are read-only; a selected range copies with Ctrl+C.
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // One contiguous block is what selectionText relies on, as it copies a single range.
    view_->setSelectionMode(QAbstractItemView::ContiguousSelection);
    // The view copies only its current cell on its own, so the key is taken before it.
    view_->installEventFilter(this);
    if (matrix) {
        // The table and, on a second tab, its heat map, built when the tab is first shown.
        tabs_ = new QTabWidget(this);
        tabs_->addTab(view_, tr("Table"));
        std::vector<uint32_t> labels = trace_ ? TViewFilter::rankEntries(*trace_) : std::vector<uint32_t>();
        // The panel gets its figures through matrixRows and so uses the same cache as the table
        // tab.
        map_ = new HeatMapPanel(
            tabs_, [this](bool bytes) { return matrixRows(bytes); }, std::move(labels), kind_ == 5);
        tabs_->addTab(map_, tr("Map"));
        connect(map_, &HeatMapPanel::ranksChosen, this,
                [this](const QList<uint32_t>& rows, const QList<uint32_t>& columns) {
                    // The chosen rows come first, then those columns not listed yet: rows 2, 5 and
                    // columns 5, 7 give 2, 5, 7.
                    QList<uint32_t> ranks = rows;
                    for (uint32_t r : columns)
                        if (!ranks.contains(r)) ranks << r;
                    emit signalShowRanks(ranks);
                });
        // With another sort of parent the cast gives null and the signal stays unconnected.
        if (auto* window = qobject_cast<VSKR_anView*>(parent))
            connect(this, &Stat_Dlg::signalShowRanks, window, &VSKR_anView::slotShowRanks);
        grid->addWidget(tabs_, row, 0, 1, 2);
    } else {
        grid->addWidget(view_, row, 0, 1, 2);
    }
    grid->setRowStretch(row, 2);

    static const char* const captions[] = {"Nodes and Ranks", "Process", "Send Receive operations", "Counters",
                                           "Transfered data size"};
    // Kinds 1 to 5 index the array at kind_ - 1, so kind 3 takes captions[2]. A kind without a
    // caption is neither filled nor titled.
    const char* caption = kind_ >= 1 && kind_ <= 5 ? captions[kind_ - 1]
                          : kind_ == FUNCTIONS     ? "Functions"
                          : kind_ == WAITS         ? "Wait states"
                                                   : nullptr;
    if (caption) {
        // The first table is for section 0; a later choice in the box replaces it.
        fill(0);
        // The new tables open wide enough to show their columns.
        if (kind_ == FUNCTIONS || kind_ == WAITS) {
            // The wait table is left out because fillWaits has already set its own column widths.
            if (kind_ == FUNCTIONS) table_->resizeColumnsToContents();
            resize(kind_ == FUNCTIONS ? 560 : 1100, 440);
        }
        QString title = tr(caption);
        // Nodes and counters have no times: their tables are the same for any window.
        if (window_.bounded() && kind_ != 1 && kind_ != 4) title += QStringLiteral(" \u2014 ") + windowText(window_);
        setWindowTitle(title);
    }
}

// Turns the item index into a section number. The range check also covers the index -1 of an empty
// box and a dialog without a trace, where sectionNumbers_ is empty.
void Stat_Dlg::chgSect3(int index) {
    if ((kind_ != 3 && kind_ != 5 && kind_ != FUNCTIONS) || index < 0 ||
        index >= static_cast<int>(sectionNumbers_.size()))
        return;
    // The fill has to precede the reload: for the matrices it sets section_ and drops the old
    // rows, so what matrixRows hands out afterwards belongs to the new section.
    fill(sectionNumbers_[static_cast<size_t>(index)]);
    if (map_) map_->reload();
}

// Computes the rows on first request and then returns the cached ones until fillMatrix drops them.
// The result is null without a trace. Callers share ownership, so rows still held by the model or
// the map survive a reset of the cache.
std::shared_ptr<const std::vector<TMessageRow>> Stat_Dlg::matrixRows(bool bytes) {
    // A reference to the cache slot, so each assignment to rows below also stores the result for
    // the next call.
    auto& rows = rows_[bytes ? 1 : 0];
    if (rows || trace_ == nullptr) return rows;
    // A bounded window is answered first; fill collects no sparse ranks for it, so its rows are
    // indexed by rank.
    if (window_.bounded()) {
        rows = std::make_shared<const std::vector<TMessageRow>>(bytes ? windowSizeRows(*trace_, section_, window_)
                                                                      : windowCountRows(*trace_, section_, window_));
        return rows;
    }
    if (sparseRanks_.empty()) {
        rows = std::make_shared<const std::vector<TMessageRow>>(bytes ? messageSizeRows(*trace_, section_)
                                                                      : messageCountRows(*trace_, section_));
        return rows;
    }
    // Ranks that are not 0 .. n - 1: the by-rank queries of every pair, row i for the i-th rank.
    auto made = std::make_shared<std::vector<TMessageRow>>(sparseRanks_.size());
    // Cells carry the position j, not the rank. With ranks 2 and 7, traffic between them is cell 1
    // of row 0. Pairs without traffic get no cell, and j rises, so the cells of a row are in
    // ascending order.
    for (size_t i = 0; i < sparseRanks_.size(); ++i) {
        TMessageRow& row = (*made)[i];
        // sparseRanks_ lists only ranks that have a process, so no row is absent here.
        row.present = true;
        for (size_t j = 0; j < sparseRanks_.size(); ++j) {
            uint32_t sent = 0, received = 0;
            if (bytes) {
                trace_->messageSizes(sparseRanks_[i], sparseRanks_[j], sent, received, section_);
            } else {
                // Counts come back signed and sizes unsigned; converting the counts lets both
                // share the cell code below.
                int32_t s = 0, r = 0;
                trace_->messageCounts(sparseRanks_[i], sparseRanks_[j], s, r, section_);
                sent = static_cast<uint32_t>(s);
                received = static_cast<uint32_t>(r);
            }
            if (sent != 0 || received != 0) row.cells.push_back({static_cast<uint32_t>(j), sent, received});
        }
    }
    // From here on the rows are const, as several holders may read them at once.
    rows = std::move(made);
    return rows;
}

// Takes the kind and section_ but no window, so the text covers the whole run. That is why the
// export button is disabled for a bounded window.
std::string Stat_Dlg::csvText() const {
    if (trace_ == nullptr) return std::string();
    return StatCsv::table(*trace_, kind_, section_);
}

void Stat_Dlg::exportCsv() {
    if (trace_ == nullptr || kind_ < 1 || kind_ > 5) return;
    const QString path =
        QFileDialog::getSaveFileName(this, tr("Export CSV"), QString(), tr("CSV files (*.csv);;All Files (*.*)"));
    // An empty path means that the file dialog was cancelled.
    if (path.isEmpty()) return;
    QFile f(path);
    // Made before the file is opened, because opening truncates it: an existing file keeps its
    // content until the new text is ready.
    const std::string text = csvText();
    // The tests run in order and stop at the first failure. QFile buffers its writes, so a full
    // disk may show up only in the flush.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        f.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !f.flush())
        QMessageBox::warning(this, tr("Export CSV"), tr("Cannot write %1: %2").arg(path, f.errorString()));
}

// Fills the view for one section; kinds without sections ignore the argument. The fillers use
// trace_ unchecked and depend on the null test here.
void Stat_Dlg::fill(uint32_t section) {
    if (trace_ == nullptr) return;
    // A window's figures are those of ranks 0 .. n - 1, as trace-report gives them.
    if (sparseRanks_.empty() && !window_.bounded()) {
        // The list is sorted, so its last entry decides. Three processes with ranks 0, 1, 5 end in
        // 5, which is not below 3, and count as sparse; ranks 0, 1, 2 leave sparseRanks_ empty.
        std::vector<uint32_t> ranks = TViewFilter::rankEntries(*trace_);
        if (!ranks.empty() && ranks.back() >= trace_->processCount()) sparseRanks_ = std::move(ranks);
    }
    // One repaint after the whole table is written, not one per cell.
    view_->setUpdatesEnabled(false);
    switch (kind_) {
    case 1: fillNodes(); break;
    case 2: fillTiming(); break;
    case 3:
    case 5: fillMatrix(section); break;
    case 4: fillCounters(); break;
    case FUNCTIONS: fillFunctions(section); break;
    case WAITS: fillWaits(); break;
    default: break;
    }
    view_->setUpdatesEnabled(true);
}

void Stat_Dlg::fillNodes() {
    // Row i is rank i, or with ranks that are not 0 .. n - 1 the i-th rank that has a process.
    const bool sparse = !sparseRanks_.empty();
    const int n = static_cast<int>(sparse ? sparseRanks_.size() : trace_->processCount());
    // Clearing also removes the header items, so the labels are set again, and only after the
    // column count, since they need existing columns.
    table_->clear();
    table_->setColumnCount(3);
    table_->setRowCount(n);
    table_->setHorizontalHeaderLabels({tr("Node"), tr("nodeIP"), tr("Ranks")});
    table_->verticalHeader()->hide();
    for (int i = 0; i < n; ++i) {
        const uint32_t r = sparse ? sparseRanks_[static_cast<size_t>(i)] : static_cast<uint32_t>(i);
        uint32_t nodeIndex = 0, node = 0;
        if (!trace_->processNode(r, nodeIndex, node)) continue;  // no process has this rank: the row stays empty
        put(table_, i, 0, QString::number(nodeIndex));
        put(table_, i, 1, dotted(node));
        put(table_, i, 2, QString::number(r));
    }
}

// Takes one entry per row from one of three sources: the window, the whole run by rank, or a query
// for each sparse rank. The writing below is the same for all three.
void Stat_Dlg::fillTiming() {
    std::vector<TRankTimes> times;
    if (window_.bounded()) {
        times = windowTimingRows(*trace_, window_);
    } else if (sparseRanks_.empty()) {
        times = timingTable(*trace_);
    } else {
        for (uint32_t r : sparseRanks_) {
            TRankTimes& t = times.emplace_back();
            t.present = true;
            t.duration = trace_->processDuration(r);
            trace_->processTimes(r, t.init, t.fin, t.send, t.recv);
        }
    }
    const int n = static_cast<int>(times.size());
    table_->clear();
    table_->setColumnCount(10);
    table_->setRowCount(n);
    table_->setHorizontalHeaderLabels({tr("Rank"), tr("Time [us]"), tr("Init [us]"), tr("Init [%]"),
                                       tr("Finalize [us]"), tr("Finalize [%]"), tr("Send [us]"), tr("Send [%]"),
                                       tr("Recv [us]"), tr("Recv [%]")});
    table_->verticalHeader()->hide();
    for (int r = n - 1; r >= 0; --r) {
        const TRankTimes& t = times[static_cast<size_t>(r)];
        if (!t.present) continue;  // no process has this rank: the row stays empty
        // Row and rank are the same number unless the ranks are sparse, where row r stands for
        // sparseRanks_[r].
        put(table_, r, 0, QString::number(sparseRanks_.empty() ? uint32_t(r) : sparseRanks_[static_cast<size_t>(r)]));
        put(table_, r, 1, timeText(t.duration));
        const int64_t parts[] = {t.init, t.fin, t.send, t.recv};
        // Part k fills columns 2 + 2k and 3 + 2k, so recv, with k = 3, goes to columns 8 and 9.
        // The order of parts must match the header labels.
        for (int k = 0; k < 4; ++k) {
            put(table_, r, 2 + 2 * k, timeText(parts[k]));
            put(table_, r, 3 + 2 * k, percentText(parts[k], t.duration));
        }
    }
}

void Stat_Dlg::fillCounters() {
    const std::vector<TCounter> counters = trace_->counters();
    const int rows = static_cast<int>(counters.size());
    table_->clear();
    table_->setColumnCount(3);
    table_->setRowCount(rows);
    table_->setHorizontalHeaderLabels({tr("Rank"), tr("File:Line"), tr("Times")});
    table_->verticalHeader()->hide();
    for (int k = 0; k < rows; ++k) {
        const TCounter& c = counters[static_cast<size_t>(k)];
        put(table_, k, 0, QString::number(c.rank));
        put(table_, k, 1,
            QString::fromStdString(trace_->fileName(c.location >> 16)) + ':' + QString::number(c.location & 0xFFFF));
        put(table_, k, 2, QString::number(c.count));
    }
}

QString Stat_Dlg::selectionText() const {
    // A view without a model has no selection model, hence the null test.
    const QItemSelection selection = view_->selectionModel() ? view_->selectionModel()->selection() : QItemSelection();
    if (selection.isEmpty()) return QString();
    const QItemSelectionRange& r = selection.first();
    const QAbstractItemModel* m = view_->model();
    // The header row of the selected columns first, then one line per row, cells tab-separated.
    QStringList lines;
    QStringList header;
    // Labels and cells are read through the model interface, which the table widget and the rank
    // matrix both offer.
    for (int c = r.left(); c <= r.right(); ++c) header << m->headerData(c, Qt::Horizontal).toString();
    lines << header.join('\t');
    for (int row = r.top(); row <= r.bottom(); ++row) {
        QStringList cells;
        for (int c = r.left(); c <= r.right(); ++c) cells << m->index(row, c).data().toString();
        lines << cells.join('\t');
    }
    // The last line ends in a newline too; a block of three rows gives four lines with the header.
    return lines.join('\n') + '\n';
}

// Takes the copy key before the view sees it. The type test must come before the cast, as other
// events are not key events. Returning true stops the event, so the view's own copy cannot
// overwrite the clipboard.
bool Stat_Dlg::eventFilter(QObject* watched, QEvent* e) {
    if (watched == view_ && e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->matches(QKeySequence::Copy)) {
        QGuiApplication::clipboard()->setText(selectionText());
        return true;
    }
    return QDialog::eventFilter(watched, e);
}

void Stat_Dlg::fillMatrix(uint32_t section) {
    // Cached rows belong to the old section and must go when it changes. Filling the same section
    // again keeps them.
    if (section != section_ || !matrix_->rowCount()) {
        rows_[0].reset();
        rows_[1].reset();
    }
    // Set before matrixRows is called below, because that function reads the section from here and
    // not from an argument.
    section_ = section;
    if (!sparseRanks_.empty()) {
        // Ranks that are not 0 .. n - 1: the by-rank queries for every pair of present ranks.
        const size_t k = sparseRanks_.size();
        // Row-major texts: with k = 3 the pair (1, 2) is at index 5. The size grows with the
        // square of the rank count.
        auto cells = std::make_shared<std::vector<QString>>(k * k);
        for (size_t i = 0; i < k; ++i)
            for (size_t j = 0; j < k; ++j) {
                if (kind_ == 3) {
                    int32_t sent = 0, received = 0;
                    trace_->messageCounts(sparseRanks_[i], sparseRanks_[j], sent, received, section);
                    (*cells)[i * k + j] = pairText(sent, received);
                } else {
                    uint32_t sent = 0, received = 0;
                    trace_->messageSizes(sparseRanks_[i], sparseRanks_[j], sent, received, section);
                    (*cells)[i * k + j] = pairText(sent, received);
                }
            }
        // The closure shares ownership of the texts, so they outlive this call. The ranks are
        // passed without a move because later fills still need them.
        matrix_->reset(sparseRanks_, [cells, k](int r, int q) { return (*cells)[size_t(r) * k + size_t(q)]; });
        return;
    }
    std::vector<uint32_t> ranks;
    if (kind_ == 3) {
        auto rows = matrixRows(false);
        ranks.resize(rows->size());
        std::iota(ranks.begin(), ranks.end(), 0u);
        // The closure holds the rows and formats a cell only when asked, so a large matrix costs
        // no text per cell up front.
        matrix_->reset(std::move(ranks), [rows](int r, int q) {
            const TMessageRow& row = (*rows)[static_cast<size_t>(r)];
            if (!row.present) return QString();  // no process has this rank: the row stays empty
            return pairText(row.sentTo(static_cast<uint32_t>(q)), row.receivedFrom(static_cast<uint32_t>(q)));
        });
        return;
    }
    auto rows = matrixRows(true);
    ranks.resize(rows->size());
    std::iota(ranks.begin(), ranks.end(), 0u);
    matrix_->reset(std::move(ranks), [rows](int r, int q) {
        const TMessageRow& row = (*rows)[static_cast<size_t>(r)];
        if (!row.present) return QString();
        const TMessageCell c = row.cell(static_cast<uint32_t>(q));
        // Row-wide amounts are added to each cell's own: with allSent 100 and a cell of 20, the
        // sent part reads 120.
        return pairText(row.allSent + c.sent, row.allReceived + c.received);
    });
}

void Stat_Dlg::fillFunctions(uint32_t section) {
    // Built at the first call and shared by later dialogs.
    static const TFuncTable names;
    const std::vector<TKindTimes> kinds = kindTimes(*trace_, section, window_);
    const int rows = static_cast<int>(kinds.size());
    table_->clear();
    table_->setColumnCount(5);
    table_->setRowCount(rows);
    table_->setHorizontalHeaderLabels({tr("Function"), tr("Calls"), tr("Total [us]"), tr("Mean [us]"), tr("Max [us]")});
    table_->verticalHeader()->hide();
    for (int k = 0; k < rows; ++k) {
        const TKindTimes& t = kinds[static_cast<size_t>(k)];
        QString name = QString::fromStdString(names.nameOf(t.kind));
        // The number keeps several unnamed kinds apart, as in "Unknown (77)".
        if (name == QLatin1String("Unknown")) name += QStringLiteral(" (%1)").arg(t.kind);
        put(table_, k, 0, name);
        put(table_, k, 1, QString::number(t.calls));
        put(table_, k, 2, timeText(t.total));
        put(table_, k, 3, QString::number(t.mean(), 'f', 1));
        put(table_, k, 4, timeText(t.max));
    }
}

// Writes one row per rank and a closing row for their sum, then sizes the columns itself.
void Stat_Dlg::fillWaits() {
    TWaitRequest request;
    request.window = window_;
    const TWaitStates waits = waits_ ? waits_->states(*trace_, request) : computeWaitStates(*trace_, request);
    // An incomplete result shows no rows at all, only the header, so partial figures never appear.
    const int n = waits.complete ? static_cast<int>(waits.ranks.size()) : 0;
    table_->clear();
    QStringList labels{tr("Rank"), tr("Run [us]"), tr("MPI [us]"), tr("MPI [%]")};
    // Six pairs after the first four labels make 16 columns. The row lambda below must write its
    // shares in this same order.
    for (const char* kind : {"Late sender", "Late recv", "Late bcast", "Early reduce", "N x N", "Wait total"})
        labels << tr(kind) + tr(" [us]") << tr(kind) + tr(" [%]");
    table_->setColumnCount(static_cast<int>(labels.size()));
    // The ranks, then the sum over them.
    table_->setRowCount(n > 0 ? n + 1 : 0);
    table_->setHorizontalHeaderLabels(labels);
    table_->verticalHeader()->hide();
    const auto row = [this](int at, const QString& rank, const TRankWaits& w) {
        put(table_, at, 0, rank);
        put(table_, at, 1, timeText(w.run));
        // Columns 0 and 1 are written directly; from 2 on, each share takes the next two, a time
        // and its percentage of the rank's run.
        int column = 2;
        const auto share = [&](int64_t t) {
            put(table_, at, column++, timeText(t));
            put(table_, at, column++, percentText(t, w.run));
        };
        share(w.mpi);
        for (int64_t t : w.wait) share(t);
        share(w.total());
    };
    for (int r = 0; r < n; ++r) {
        const TRankWaits& w = waits.ranks[static_cast<size_t>(r)];
        if (w.present) row(r, QString::number(r), w);  // no process has this rank: the row stays empty
    }
    // Row n is the extra one reserved above; its percentages relate to the summed run time.
    if (n > 0) row(n, tr("all"), waits.sum);
    // Each column as wide as its header or its longest text, measured once: fitting the columns
    // to every cell costs more than the table itself at thousands of ranks.
    for (int c = 0; c < table_->columnCount(); ++c) {
        int longest = -1;
        qsizetype most = -1;
        // The bound includes row n, the sum, whose numbers are often the longest. Rows without a
        // process have null items and are skipped.
        for (int r = 0; r <= n && n > 0; ++r)
            if (const QTableWidgetItem* item = table_->item(r, c); item && item->text().size() > most) {
                most = item->text().size();
                longest = r;
            }
        // The header sets the least width. Only the cell with the most characters is measured
        // against it, with one pixel more for the grid line.
        int width = table_->horizontalHeader()->sectionSizeHint(c);
        if (longest >= 0)
            width = std::max(width, table_->sizeHintForIndex(table_->model()->index(longest, c)).width() +
                                        (table_->showGrid() ? 1 : 0));
        table_->setColumnWidth(c, width);
    }
}
