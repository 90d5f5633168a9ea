#include "Stat_Dlg.h"

Stat_Dlg::Stat_Dlg(QWidget* parent, int kind, const TTrace* trace) : QDialog(parent), kind_(kind), trace_(trace)
{
    setModal(true);
}

void Stat_Dlg::chgSect3(int) {}
void Stat_Dlg::fill(uint32_t) {}
void Stat_Dlg::fillNodes() {}
void Stat_Dlg::fillTiming() {}
void Stat_Dlg::fillCounters() {}
void Stat_Dlg::fillCounts(uint32_t) {}
void Stat_Dlg::fillSizes(uint32_t) {}
void Stat_Dlg::setRankHeaders(int) {}
