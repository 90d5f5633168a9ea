/*
 * Builds the whole legend once, in the constructor: a scrolling list with a label and a colour
 * swatch per row, above the two buttons. The colours are only read here, so Done and Cancel both
 * just close the dialog, with different result codes.
 */
#include "Palette_Dlg.h"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include "TFuncTable.h"

Palette_Dlg::Palette_Dlg(QWidget* parent) : QDialog(parent) {
    setModal(true);
    setWindowTitle(tr("Color palette"));
    setFixedWidth(190);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(2, 2, 2, 2);
    grid->setRowStretch(0, 2);

    auto* done = new QPushButton(tr("Done"), this);
    done->setFixedSize(80, 32);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    grid->addWidget(done, 1, 0);
    auto* cancel = new QPushButton(tr("Cancel"), this);
    cancel->setFixedSize(80, 32);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    grid->addWidget(cancel, 1, 1);

    area_ = new QScrollArea(this);
    area_->setMinimumHeight(100);
    area_->setFixedWidth(172);
    area_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette grey = area_->viewport()->palette();
    grey.setColor(QPalette::Window, QColor(200, 200, 200));
    area_->viewport()->setPalette(grey);
    area_->viewport()->setAutoFillBackground(true);

    const TFuncTable names;
    const int rows = static_cast<int>(palette_.pairCount());
    auto* content = new QWidget;
    // No layout sizes the content, so its height is worked out by hand and sets the scroll range.
    // Rows are 21 pixels apart: 10 rows make 214 pixels, and the last row ends at 211.
    content->setFixedSize(150, 21 * rows + 4);
    content->setPalette(grey);
    content->setAutoFillBackground(true);
    for (int i = 0; i < rows; ++i) {
        const int y = 2 + 21 * i;
        const uint32_t kind = palette_.kindAt(static_cast<uint32_t>(i));
        auto* label = new QLabel(QString::fromStdString(names.nameOf(kind)), content);
        label->setGeometry(2, y, 125, 20);
        auto* swatch = new QFrame(content);  // looks like a button, does nothing
        swatch->setFrameStyle(QFrame::Panel | QFrame::Raised);
        swatch->setGeometry(127, y, 20, 20);
        QPalette sp = swatch->palette();
        sp.setColor(QPalette::Window, palette_.colorFor(kind));
        swatch->setPalette(sp);
        // Without this the swatch would leave its background to the parent and the palette colour
        // would not show.
        swatch->setAutoFillBackground(true);
        swatch->setObjectName(QStringLiteral("swatch"));
    }
    // The scroll area takes ownership of content, which was created without a parent.
    area_->setWidget(content);
    grid->addWidget(area_, 0, 0, 1, 2);
}
