/*
 * Builds the checking dialog and runs the ticked checks on a worker thread, wording each finding
 * as text. The worker gathers lines in a batch of its own and moves them to pending_ under mutex_;
 * the window's thread takes them from there and alone touches the widgets. stop_ goes the other
 * way and asks the worker to end early. A run lasts as long as worker_ is joinable, so it ends
 * with the join in takeLines and not when the worker returns. finished_ marks that no more lines
 * will come.
 */
#include "Check_Dlg.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>
#include <string>
#include <utility>

#include "Checks.h"
#include "LineView.h"
#include "TTrace.h"

namespace {

// Words the findings as the viewer does and hands each line to `out` (UTF-8, one line each).
template <typename Out>
class TextSink : public TCheckSink {
public:
    // Out is deduced from the lambda passed in; the sink keeps a copy, but work's lambda captures
    // by reference, so both write to the same batch.
    explicit TextSink(Out out) : out_(std::move(out)) {}

    void cutOffCall(int32_t rank, const std::string& name, const std::string& file, uint32_t line) override {
        out_("Function " + name + " was termitated for idle");
        out_(format("\tProcess rank %d. Location %s:%d", static_cast<int>(rank), file.c_str(), static_cast<int>(line)));
    }
    void processWithoutCalls(int32_t rank) override {
        out_(format("\tProcess rank %d has no functions", static_cast<int>(rank)));
    }
    void openCommunicator(int32_t rank, uint32_t id, const std::string& file, uint32_t line) override {
        // The id goes through a signed placeholder, as the viewer has always shown it.
        out_(format("In process with rank %d new communicator was created (%d) at %s:%d, , but it was not destroyed",
                    static_cast<int>(rank), static_cast<int>(id), file.c_str(), static_cast<int>(line)));
    }
    void unequalCounts(int32_t a, int32_t b) override {
        out_(format("\tNumber of sent messages not equal to number of receive one (%d to %d)", static_cast<int>(a),
                    static_cast<int>(b)));
    }

private:
    template <typename... A>
    static std::string format(const char* f, A... args) {
        // The first call writes nothing and returns the length needed, so file names of any length
        // fit. A negative result means failure and yields an empty string.
        const int n = std::snprintf(nullptr, 0, f, args...);
        std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        if (n > 0) std::snprintf(s.data(), s.size() + 1, f, args...);
        return s;
    }
    Out out_;
};

}  // namespace

Check_Dlg::Check_Dlg(QWidget* parent, TTrace* trace) : QDialog(parent), trace_(trace) {
    setModal(true);
    setWindowTitle(tr("Checking"));

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(6);

    auto* start = new QPushButton(tr("Start"), this);
    start->setFixedHeight(32);
    grid->addWidget(start, 1, 0);
    start_ = start;
    auto* done = new QPushButton(tr("Done"), this);
    done->setFixedHeight(32);
    grid->addWidget(done, 1, 1);

    tabs_ = new QTabWidget(this);
    grid->addWidget(tabs_, 0, 0, 1, 2);

    auto* tab1 = new QWidget;
    tab1->setObjectName("tab1");
    auto* grid1 = new QGridLayout(tab1);
    grid1->setContentsMargins(0, 0, 0, 0);
    text_ = new LineView(tab1);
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

    poll_ = new QTimer(this);
    poll_->setInterval(50);
    connect(poll_, &QTimer::timeout, this, &Check_Dlg::takeLines);
}

Check_Dlg::~Check_Dlg() {
    // Destroying a joinable std::thread would end the program, so the worker is joined here. It
    // drops further lines at once, but a check already under way first runs to its return.
    stop_ = true;
    if (worker_.joinable()) worker_.join();
}

void Check_Dlg::checking() {
    if (running()) {
        stop_ = true;  // the worker drops what it still finds and skips the remaining checks
        return;
    }
    text_->clear();
    stop_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.clear();
        finished_ = false;
    }
    // The boxes are read here, on the window's thread, and passed by value, so ticking one during
    // a run changes nothing until the next. Assigning to worker_ is allowed only because the test
    // above found it not joinable.
    worker_ = std::thread(&Check_Dlg::work, this, term_->isChecked(), comm_->isChecked(), srpr_->isChecked());
    // A short run ends here at once; a long one goes on while the window keeps answering.
    {
        std::unique_lock<std::mutex> lock(mutex_);
        finishedCv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return finished_; });
    }
    takeLines();
    if (running()) {
        start_->setText(tr("Stop"));
        poll_->start();
    }
}

void Check_Dlg::work(bool term, bool comm, bool srpr) {
    std::string batch;
    auto flush = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.append(batch.data(), static_cast<qsizetype>(batch.size()));
        batch.clear();
    };
    // Lines go out in batches of about 64 KiB so that the lock is not taken for each one; a
    // shorter remainder waits for the final flush.
    auto out = [&](const std::string& line) {
        if (stop_) return;
        batch += line;
        batch += '\n';
        if (batch.size() >= (1u << 16)) flush();
    };
    if (trace_ != nullptr) {
        TextSink sink(out);
        if (term && !stop_) {
            out("Check for terminations...");
            checkTerminations(*trace_, sink);
            out("Done");
        }
        if (comm && !stop_) {
            out("Check for communicators...");
            checkCommunicators(*trace_, sink);
            out("Done");
        }
        if (srpr && !stop_) {
            out("Check send/receive correspondence...");
            checkSendRecv(*trace_, sink);
            out("Done");
        }
    }
    // A run that was stopped says so in place of the closing line.
    batch += stop_ ? "Checking stopped\n" : "Checking complete\n";
    // The last lines must be in pending_ before finished_ is set: takeLines reads both under one
    // lock, so once it sees finished_ it also holds all the lines, and may stop the timer.
    flush();
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    finishedCv_.notify_all();
}

void Check_Dlg::takeLines() {
    QByteArray lines;
    bool finished = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines.swap(pending_);
        finished = finished_;
    }
    if (!lines.isEmpty()) text_->appendLines(lines);
    // The join is done outside the lock and hardly waits, as setting finished_ is among the
    // worker's last steps. It also makes running() false, which lets the next click start a new
    // run.
    if (finished && worker_.joinable()) {
        worker_.join();
        text_->squeeze();
        poll_->stop();
        start_->setText(tr("Start"));
    }
}
