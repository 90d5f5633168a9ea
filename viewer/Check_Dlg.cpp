#include "Check_Dlg.h"

Check_Dlg::Check_Dlg(QWidget* parent, TTrace* trace) : QDialog(parent), trace_(trace)
{
    setModal(true);
}

void Check_Dlg::checking() {}
