// The export commands of the main window: "Export image..." in the View menu, and the heat map's
// request to show two ranks (or blocks of ranks) with their links.
#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "DiagramExport.h"
#include "EventExpl.h"
#include "NRView.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeLine.h"
#include "TimeScale.h"
#include "VSKR_anView.h"

void VSKR_anView::addExportCommands() {
    QAction* a = viewMenu_->addAction(tr("&Export image..."));
    a->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    connect(a, &QAction::triggered, this, &VSKR_anView::slotExportImage);
    addAction(a);  // the accelerator acts while the menu is closed
}

void VSKR_anView::slotExportImage() {
    if (!opened) return;
    QString filterUsed;
    QString path = QFileDialog::getSaveFileName(this, tr("Export image"), QString(),
                                                tr("PNG image (*.png);;SVG image (*.svg)"), &filterUsed);
    if (path.isEmpty()) return;
    if (QFileInfo(path).suffix().isEmpty()) path += filterUsed.contains(QStringLiteral("svg")) ? ".svg" : ".png";

    // What the window shows, at the width asked for: the same time window and the same lanes.
    const int shownWidth = DiagramExportOptions::panelWidth + eventview->width();
    bool ok = false;
    const int width = QInputDialog::getInt(this, tr("Export image"), tr("Width in pixels:"), shownWidth, 280,
                                           DiagramExportOptions::maxSide, 1, &ok);
    if (!ok) return;
    const TimeScale scale(zoom);
    DiagramExportOptions options;
    options.width = width;
    options.height = eventview->height() + tline->height();
    options.range = true;
    options.from = scale.leftTime(hsb->value());
    options.to = scale.rightTime(options.from, eventview->width());
    options.pos = vsb->value();
    const DiagramExport exporter(*trace, *filter, options);
    QString error;
    if (!exporter.save(path, &error)) QMessageBox::warning(this, tr("Export image"), error);
}

void VSKR_anView::slotShowRanks(const QList<uint32_t>& ranks) {
    if (!opened || ranks.isEmpty()) return;
    const std::unordered_set<uint32_t> wanted(ranks.begin(), ranks.end());
    uint32_t count = 0;
    std::vector<int> flags(filter->processCount());
    filter->getRankFlags(count, flags.data());
    for (uint32_t i = 0; i < count; ++i) flags[i] = wanted.count(filter->rankAt(i)) ? 1 : 0;
    filter->setRankFlags(count, flags.data());
    std::vector<int> nodes(filter->nodeCount(), 1);
    filter->setNodeFlags(static_cast<uint32_t>(nodes.size()), nodes.data());
    filter->showLinks = 1;
    linksItemId->setChecked(true);
    // Every lane from the bottom up, so the few chosen ones are in view.
    vsb->setValue(vsb->maximum());
    nrview->refresh();
}
