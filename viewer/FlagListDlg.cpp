/*
 * Builds a modal dialog with a scrolling column of check boxes over two buttons and turns the
 * ticks into 0/1 flags. The constructor only reads the caller's flags to preset the boxes; the
 * result starts as zeros and is filled from the boxes when the done button is clicked. If the
 * dialog is cancelled at once the result still holds those zeros, so a caller must look at how the
 * dialog ended before using it.
 */
#include "FlagListDlg.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>

FlagListDlg::FlagListDlg(QWidget* parent, const Texts& texts, const QStringList& labels, const int* flags, int width)
    : QDialog(parent), count_(static_cast<int>(labels.size())), result_(static_cast<size_t>(count_), 0) {
    setModal(true);
    setWindowTitle(texts.title);
    setFixedWidth(width);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(2, 2, 2, 2);
    grid->setRowStretch(0, 2);

    auto* done = new QPushButton(texts.done, this);
    done->setFixedSize(75, 32);
    grid->addWidget(done, 1, 0);
    connect(done, &QPushButton::clicked, this, &FlagListDlg::slotAccept);
    auto* cancel = new QPushButton(texts.cancel, this);
    cancel->setFixedSize(75, 32);
    grid->addWidget(cancel, 1, 1);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // The scroll area fills the dialog but for the margins; the boxes leave room for its scroll bar.
    auto* scroll = new QScrollArea(this);
    scroll->setMinimumHeight(100);
    scroll->setFixedWidth(width - 8);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid->addWidget(scroll, 0, 0, 1, 2);

    QPalette grey = scroll->viewport()->palette();
    grey.setColor(QPalette::Window, QColor(200, 200, 200));
    scroll->viewport()->setPalette(grey);
    scroll->viewport()->setAutoFillBackground(true);

    auto* content = new QWidget;
    // The boxes are placed by hand, without a layout, so the content needs its own fixed size: 21
    // pixels a row plus 4, or 67 for three entries.
    content->setFixedSize(width - 30, 21 * count_ + 4);
    boxes_.reserve(static_cast<size_t>(count_));
    for (int i = 0; i < count_; ++i) {
        auto* box = new QCheckBox(labels[i], content);
        box->setGeometry(2, 2 + 21 * i, width - 35, 20);
        box->setChecked(flags != nullptr && flags[i] != 0);
        boxes_.push_back(box);
    }
    scroll->setWidget(content);  // the area fills the content's background itself
    content->setPalette(grey);
}

QCheckBox* FlagListDlg::box(int i) const { return i >= 0 && i < count_ ? boxes_[static_cast<size_t>(i)] : nullptr; }

void FlagListDlg::slotAccept() {
    // The flags are copied before accept(), so whoever reacts to the dialog being accepted finds
    // them filled.
    for (int i = 0; i < count_; ++i)
        result_[static_cast<size_t>(i)] = boxes_[static_cast<size_t>(i)]->isChecked() ? 1 : 0;
    accept();
}
