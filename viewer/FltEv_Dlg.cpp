#include "FltEv_Dlg.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>

#include "TFuncTable.h"
#include "TPalette.h"

int FltEv_Dlg::entryCount()
{
    return static_cast<int>(TPalette().pairCount()) + 1;
}

FltEv_Dlg::FltEv_Dlg(QWidget* parent, int count, const int* flags)
    : QDialog(parent), count_(count < 0 ? 0 : count), result_(static_cast<size_t>(count_), 0)
{
    setModal(true);
    setWindowTitle(tr("Events filter"));
    // Wide enough for the longest call name ("MPI_Wait for Irecv").
    setFixedWidth(190);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(2, 2, 2, 2);
    grid->setRowStretch(0, 2);

    auto* done = new QPushButton(tr("Done"), this);
    done->setFixedSize(75, 32);
    grid->addWidget(done, 1, 0);
    connect(done, &QPushButton::clicked, this, &FltEv_Dlg::slotAccept);
    auto* cancel = new QPushButton(tr("Cancel"), this);
    cancel->setFixedSize(75, 32);
    grid->addWidget(cancel, 1, 1);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* scroll = new QScrollArea(this);
    scroll->setMinimumHeight(100);
    scroll->setFixedWidth(182);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid->addWidget(scroll, 0, 0, 1, 2);

    QPalette grey = scroll->viewport()->palette();
    grey.setColor(QPalette::Window, QColor(200, 200, 200));
    scroll->viewport()->setPalette(grey);
    scroll->viewport()->setAutoFillBackground(true);

    const TPalette palette;
    const TFuncTable names;
    const int kinds = static_cast<int>(palette.pairCount());
    auto* content = new QWidget;
    content->setFixedSize(160, 21 * count_ + 4);
    boxes_.reserve(static_cast<size_t>(count_));
    for (int i = 0; i < count_; ++i) {
        const QString text = i < kinds ? QString::fromStdString(names.nameOf(palette.kindAt(static_cast<uint32_t>(i))))
                                       : tr("Other kinds");
        auto* box = new QCheckBox(text, content);
        box->setGeometry(2, 2 + 21 * i, 155, 20);
        box->setChecked(flags != nullptr && flags[i] != 0);
        boxes_.push_back(box);
    }
    scroll->setWidget(content);
    content->setPalette(grey);
}

QCheckBox* FltEv_Dlg::box(int i) const
{
    return i >= 0 && i < count_ ? boxes_[static_cast<size_t>(i)] : nullptr;
}

void FltEv_Dlg::slotAccept()
{
    for (int i = 0; i < count_; ++i)
        result_[static_cast<size_t>(i)] = boxes_[static_cast<size_t>(i)]->isChecked() ? 1 : 0;
    accept();
}
