#include "Check_Dlg.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include "Checks.h"
#include "TTrace.h"

namespace {

// Words the findings as the viewer does and appends each line to the text box.
class TextSink : public TCheckSink {
public:
    explicit TextSink(QPlainTextEdit* text) : text_(text) {}

    void cutOffCall(int32_t rank, const std::string& name, const std::string& file, uint32_t line) override
    {
        text_->appendPlainText(QString::fromStdString("Function " + name + " was termitated for idle"));
        text_->appendPlainText(QString::asprintf("\tProcess rank %d. Location %s:%d", static_cast<int>(rank),
                                                 file.c_str(), static_cast<int>(line)));
    }
    void processWithoutCalls(int32_t rank) override
    {
        text_->appendPlainText(QString::asprintf("\tProcess rank %d has no functions", static_cast<int>(rank)));
    }
    void openCommunicator(int32_t rank, uint32_t id, const std::string& file, uint32_t line) override
    {
        // The id goes through a signed placeholder, as the viewer has always shown it.
        text_->appendPlainText(QString::asprintf(
            "In process with rank %d new communicator was created (%d) at %s:%d, , but it was not destroyed",
            static_cast<int>(rank), static_cast<int>(id), file.c_str(), static_cast<int>(line)));
    }
    void unequalCounts(int32_t a, int32_t b) override
    {
        text_->appendPlainText(QString::asprintf("\tNumber of sent messages not equal to number of receive one (%d to %d)",
                                                 static_cast<int>(a), static_cast<int>(b)));
    }

private:
    QPlainTextEdit* text_;
};

}  // namespace

Check_Dlg::Check_Dlg(QWidget* parent, TTrace* trace) : QDialog(parent), trace_(trace)
{
    setModal(true);
    setWindowTitle(tr("Checking"));

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(6);

    auto* start = new QPushButton(tr("Start"), this);
    start->setFixedHeight(32);
    grid->addWidget(start, 1, 0);
    auto* done = new QPushButton(tr("Done"), this);
    done->setFixedHeight(32);
    grid->addWidget(done, 1, 1);

    tabs_ = new QTabWidget(this);
    grid->addWidget(tabs_, 0, 0, 1, 2);

    auto* tab1 = new QWidget;
    tab1->setObjectName("tab1");
    auto* grid1 = new QGridLayout(tab1);
    grid1->setContentsMargins(0, 0, 0, 0);
    text_ = new QPlainTextEdit(tab1);
    text_->setReadOnly(true);
    text_->setMinimumSize(400, 200);
    grid1->addWidget(text_, 0, 0);
    tabs_->addTab(tab1, tr("Checking"));

    auto* tab2 = new QWidget;
    tab2->setObjectName("tab2");
    auto* grid2 = new QGridLayout(tab2);
    grid2->setContentsMargins(0, 0, 0, 0);
    auto* gb = new QGroupBox(tr("Check for"), tab2);
    gb->setObjectName("gb");
    grid2->addWidget(gb, 0, 0);
    auto makeBox = [gb](const char* name, const QString& label, int y) {
        auto* box = new QCheckBox(label, gb);
        box->setObjectName(name);
        box->setGeometry(10, y, 170, 15);
        box->setChecked(true);
        return box;
    };
    term_ = makeBox("cb_term", tr("Abnormal termination"), 20);
    comm_ = makeBox("cb_comm", tr("Communicators"), 35);
    srpr_ = makeBox("cb_srpr", tr("send/recv"), 50);
    tabs_->addTab(tab2, tr("Config"));

    connect(start, &QPushButton::clicked, this, &Check_Dlg::checking);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    tabs_->setCurrentIndex(0);
}

void Check_Dlg::checking()
{
    text_->clear();
    if (trace_ != nullptr) {
        TextSink sink(text_);
        if (term_->isChecked()) {
            text_->appendPlainText("Check for terminations...");
            checkTerminations(*trace_, sink);
            text_->appendPlainText("Done");
        }
        if (comm_->isChecked()) {
            text_->appendPlainText("Check for communicators...");
            checkCommunicators(*trace_, sink);
            text_->appendPlainText("Done");
        }
        if (srpr_->isChecked()) {
            text_->appendPlainText("Check send/receive correspondence...");
            checkSendRecv(*trace_, sink);
            text_->appendPlainText("Done");
        }
    }
    text_->appendPlainText("Checking complete");
}
