#pragma once
// "Color palette": a legend of the call kinds' colours, one row per pair of the palette.
#include <QDialog>

#include "TPalette.h"

class QScrollArea;

class Palette_Dlg : public QDialog {
    Q_OBJECT
public:
    explicit Palette_Dlg(QWidget* parent = nullptr);

    QScrollArea* scrollArea() const { return area_; }

private:
    TPalette palette_;
    QScrollArea* area_ = nullptr;
};
