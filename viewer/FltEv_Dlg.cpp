/*
 * Supplies the check box list with one label per call kind of the palette, in palette order, and a
 * last entry for the kinds outside it.
 */
#include "FltEv_Dlg.h"

#include "TFuncTable.h"
#include "TPalette.h"

int FltEv_Dlg::entryCount() { return static_cast<int>(TPalette().pairCount()) + 1; }

// Wide enough for the longest call name ("MPI_Wait for Irecv").
FltEv_Dlg::FltEv_Dlg(QWidget* parent, int count, const int* flags)
    : FlagListDlg(parent, {tr("Events filter"), tr("Done"), tr("Cancel")}, labels(count), flags, 190) {}

QStringList FltEv_Dlg::labels(int count) {
    const TPalette palette;
    const TFuncTable names;
    const int kinds = static_cast<int>(palette.pairCount());
    QStringList out;
    // With 12 palette kinds and a count of 13, entries 0 to 11 get call names and entry 12 the
    // catch-all.
    for (int i = 0; i < count; ++i)
        out << (i < kinds ? QString::fromStdString(names.nameOf(palette.kindAt(static_cast<uint32_t>(i))))
                          : tr("Other kinds"));
    return out;
}
