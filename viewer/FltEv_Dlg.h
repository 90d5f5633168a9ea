#pragma once
// Chooses which call kinds the event diagram draws, in the style of the node/rank filter:
// one check box per call kind of the colour palette, then one for all other kinds.
#include "FlagListDlg.h"

class FltEv_Dlg : public FlagListDlg {
    Q_OBJECT
public:
    // Entry i < TPalette().pairCount() stands for the palette's kindAt(i);
    // entry pairCount stands for every kind that the palette does not list.
    static int entryCount();

    // count entries (normally entryCount()); flags: count ints (non-zero = drawn), read only here.
    FltEv_Dlg(QWidget* parent, int count, const int* flags);

private:
    static QStringList labels(int count);
};
