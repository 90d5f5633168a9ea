// The viewer as a user meets it, measured in one run (offscreen):
//   bench-viewer-window TRACE.vsk [TRACE-4096.vsk] [RUNS]
// 1. From the program's start to the first complete diagram of TRACE (opened as a trace named
//    on the command line is), against cat of the same cached file, with the longest wait of the
//    event loop meanwhile; then RUNS more opens of the same file in the open window.
// 2. The Send-Recv dialog on TRACE-4096: time to open and paint, and the memory it adds and
//    gives back.
#include <QApplication>
#include <QProgressDialog>
#include <QTableView>
#include <QTimer>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EventExpl.h"
#include "Stat_Dlg.h"
#include "TTrace.h"
#include "TraceLoading.h"
#include "VSKR_anView.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Wall time of `cat file > /dev/null` in ms; negative on failure.
double timeCat(const char* file) {
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        execlp("cat", "cat", file, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return msSince(t0);
}

// Resident memory of this process in MB, from /proc/self/status.
double memoryMb(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    double kb = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0) kb = std::atof(line + n + 1);
    std::fclose(f);
    return kb / 1024.0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One open of a trace in the window, up to the end of the diagram's first paint with it; the
// event loop's longest wait meanwhile comes from a timer that ticks every 5 ms.
class OpenProbe : public QObject {
public:
    explicit OpenProbe(VSKR_anView& w) : w_(w), view_(w.findChild<EventExpl*>(QStringLiteral("eventview"))) {
        view_->installEventFilter(this);
        tick_.setTimerType(Qt::PreciseTimer);
        tick_.setInterval(5);
        connect(&tick_, &QTimer::timeout, this, [this] {
            const auto now = Clock::now();
            const double gap = std::chrono::duration<double, std::milli>(now - lastTick_).count();
            if (gap > gap_) {
                gap_ = gap;
                gapEnd_ = msSince(t0_);
            }
            lastTick_ = now;
            if (w_.loadProgress()) {
                loading_ = true;
                if (readEnd_ < 0 && w_.loadProgress()->maximum() == 0) readEnd_ = msSince(t0_);
            } else if (loading_ && loadEnd_ < 0) {
                loadEnd_ = msSince(t0_);
            }
        });
        connect(&w_, &VSKR_anView::signalOpen, this, [this](bool open) {
            if (open && handedOver_ < 0) handedOver_ = msSince(t0_);
        });
    }

    struct Result {
        double total = -1, readEnd = -1, loadEnd = -1, handedOver = -1, gap = 0, gapEnd = 0;
    };

    // Measures from t0 (the program's start for the first open) until the diagram has painted.
    Result open(const QByteArray& name, Clock::time_point t0) {
        t0_ = t0;
        readEnd_ = loadEnd_ = handedOver_ = painted_ = -1;
        loading_ = false;
        gap_ = gapEnd_ = 0;
        lastTick_ = Clock::now();
        tick_.start();
        QTimer::singleShot(0, &w_, [this, name] { w_.openFile(name); });
        while (painted_ < 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        tick_.stop();
        return Result{painted_, readEnd_, loadEnd_, handedOver_, gap_, gapEnd_};
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        // The diagram's paint runs right after this; the zero timer fires once the window's
        // whole repaint is over.
        if (watched == view_ && e->type() == QEvent::Paint && w_.isOpened() && painted_ < 0 && !waiting_) {
            waiting_ = true;
            QTimer::singleShot(0, this, [this] {
                painted_ = msSince(t0_);
                waiting_ = false;
            });
        }
        return false;
    }

private:
    VSKR_anView& w_;
    EventExpl* view_;
    QTimer tick_;
    Clock::time_point t0_, lastTick_;
    double readEnd_ = -1, loadEnd_ = -1, handedOver_ = -1, painted_ = -1, gap_ = 0, gapEnd_ = 0;
    bool waiting_ = false, loading_ = false;
};

// Where the load's time goes: the model's read on this thread, its phases told apart by the
// calls of the progress hook (each pass over the file counts for half of the bytes; after the
// passes the hook is called once per process settled, then once after the links).
void printPhases(const char* name) {
    const auto t0 = Clock::now();
    double half = -1, read = -1, lastCall = -1, settledFrom = -1;
    uint64_t calls = 0;
    vsk::setLoadProgress([&](uint64_t done, uint64_t total) {
        const double now = msSince(t0);
        if (half < 0 && done * 2 >= total) half = now;
        if (read < 0 && done >= total) read = now;
        if (done >= total && settledFrom < 0) settledFrom = now;
        lastCall = now;
        ++calls;
        return true;
    });
    double settled = -1;
    {
        TTrace trace;
        trace.readTrace(name);
        settled = msSince(t0);
    }
    vsk::setLoadProgress({});
    // The last call comes after the links; the one before it ends the settling.
    std::printf(
        "model read on one thread's call: first pass %.0f ms, second pass %.0f ms, settle + links %.0f ms, "
        "alignment %.0f ms; %.0f ms in all, freeing included (%llu progress calls)\n",
        half, read - half, lastCall - read, settled - lastCall, settled, static_cast<unsigned long long>(calls));
}

}  // namespace

int main(int argc, char** argv) {
    const auto programStart = Clock::now();
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-viewer-window TRACE.vsk [TRACE-4096.vsk] [RUNS]\n");
        return 2;
    }
    const QByteArray trace(argv[1]);
    const char* wide = argc > 2 && argv[2][0] ? argv[2] : nullptr;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    VSKR_anView window;
    window.show();
    OpenProbe probe(window);

    // 1. Start to first diagram: the first open counts from the program's start, the others from
    // the open (the window stays up and the previous trace is closed by the open).
    std::vector<OpenProbe::Result> opens;
    opens.push_back(probe.open(trace, programStart));
    if (!window.isOpened()) {
        std::fprintf(stderr, "cannot open %s\n", trace.constData());
        return 1;
    }
    const uint32_t processes = window.openTrace()->processCount();
    uint64_t calls = 0;
    for (const auto& p : window.openTrace()->processes) calls += p->calls.size();
    for (int i = 0; i < runs; ++i) opens.push_back(probe.open(trace, Clock::now()));
    {
        const auto t0 = Clock::now();
        window.slotfClose();
        std::printf("closing the trace: %.1f ms\n", msSince(t0));
        opens.push_back(probe.open(trace, Clock::now()));
    }

    window.slotfClose();
    printPhases(trace.constData());

    std::vector<double> cats;
    for (int i = 0; i < 5; ++i) cats.push_back(timeCat(trace.constData()));
    const double catBest = *std::min_element(cats.begin(), cats.end());
    if (catBest <= 0) {
        std::fprintf(stderr, "cannot run cat on %s\n", trace.constData());
        return 1;
    }

    std::vector<double> totals, gaps;
    std::printf("trace: %s, %u processes, %llu calls; diagram %d x %d\n", trace.constData(), processes,
                static_cast<unsigned long long>(calls), window.findChild<EventExpl*>("eventview")->width(),
                window.findChild<EventExpl*>("eventview")->height());
    std::printf("cat of the cached file: best %.1f ms, median %.1f ms\n", catBest, median(cats));
    for (size_t i = 0; i < opens.size(); ++i) {
        const OpenProbe::Result& r = opens[i];
        auto at = [](double ms) { return ms < 0 ? QByteArray("-") : QByteArray::number(ms, 'f', 0); };
        std::printf(
            "%-20s first diagram %6.0f ms (%5.2f x cat); file read %s, loaded %s, views open %s ms; "
            "longest event-loop wait %5.1f ms, ending at %s ms\n",
            i == 0 ? "program start:" : "open in the window:", r.total, r.total / catBest, at(r.readEnd).constData(),
            at(r.loadEnd).constData(), at(r.handedOver).constData(), r.gap, at(r.gapEnd).constData());
        if (i > 0) {
            totals.push_back(r.total);
            gaps.push_back(r.gap);
        }
    }
    const double best = std::min(opens[0].total, *std::min_element(totals.begin(), totals.end()));
    double worstGap = 0;
    for (const auto& r : opens) worstGap = std::max(worstGap, r.gap);
    std::printf("first diagram / cat: start %.2f, opens best %.2f median %.2f (target <= 8: %s)\n",
                opens[0].total / catBest, best / catBest, median(totals) / catBest,
                opens[0].total / catBest <= 8 && median(totals) / catBest <= 8 ? "met" : "MISSED");
    std::printf("longest event-loop wait over all opens: %.1f ms (target <= 100: %s)\n", worstGap,
                worstGap <= 100 ? "met" : "MISSED");

    // 2. The Send-Recv dialog on 4096 ranks.
    if (wide) {
        window.slotfClose();
        probe.open(QByteArray(wide), Clock::now());
        if (!window.isOpened()) {
            std::fprintf(stderr, "cannot open %s\n", wide);
            return 1;
        }
        const double before = memoryMb("VmRSS:");
        std::vector<double> times;
        double added = 0;
        int rows = 0;
        for (int i = 0; i < std::max(3, runs); ++i) {
            const auto t0 = Clock::now();
            {
                Stat_Dlg dlg(&window, 3, window.openTrace());
                dlg.show();
                QApplication::processEvents();
                times.push_back(msSince(t0));
                if (i == 0) added = memoryMb("VmRSS:") - before;
                rows = dlg.view()->model()->rowCount();
            }
            QApplication::processEvents();
        }
        const double after = memoryMb("VmRSS:") - before;
        const double openBest = *std::min_element(times.begin(), times.end());
        std::printf(
            "Send-Recv dialog, %u processes (%d x %d): open best %.1f ms, median %.1f ms (target < 500: %s); "
            "memory +%.1f MB open, +%.1f MB after close (target < 100: %s)\n",
            window.openTrace()->processCount(), rows, rows, openBest, median(times), openBest < 500 ? "met" : "MISSED",
            added, after, added < 100 ? "met" : "MISSED");
    }
    return 0;
}
