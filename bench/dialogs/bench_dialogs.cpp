// Time to open the send/receive matrix of the statistics dialog, relative to trace-report -s on
// the same trace, both measured in this one run (best of several runs each).
//   bench-dialogs TRACE.vsk TRACE-REPORT [RUNS] [KIND 3|5]
// It also prints the resident memory that the open dialog adds and what is left after it closed.
#include <QApplication>
#include <QComboBox>
#include <QTableWidget>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Stat_Dlg.h"
#include "TTrace.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Wall time of one run of `report -s trace`, its output thrown away; negative on failure.
double timeReport(const char* report, const char* trace) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execl(report, report, "-s", trace, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) == 127) return -1;
    return seconds(t0);
}

// Resident and peak resident memory of this process in MB, from /proc/self/status.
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench-dialogs TRACE.vsk TRACE-REPORT [RUNS] [KIND]\n");
        return 1;
    }
    const char* tracePath = argv[1];
    const char* report = argv[2];
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    // 3: the send/receive matrix, 5: the data-size matrix.
    const int kind = argc > 4 && std::atoi(argv[4]) == 5 ? 5 : 3;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    double reportBest = 1e30;
    for (int i = 0; i < runs; ++i) {
        const double t = timeReport(report, tracePath);
        if (t < 0) {
            std::fprintf(stderr, "cannot run %s\n", report);
            return 1;
        }
        reportBest = std::min(reportBest, t);
    }

    auto t0 = std::chrono::steady_clock::now();
    TTrace trace{std::string(tracePath)};
    const double load = seconds(t0);
    if (trace.isEmpty()) {
        std::fprintf(stderr, "no processes in %s\n", tracePath);
        return 1;
    }

    // Opening: build the dialog with its table, show it and let it paint once.
    double openBest = 1e30, sectionBest = 1e30;
    const double rssBefore = memoryMb("VmRSS:"), peakBefore = memoryMb("VmHWM:");
    double rssOpen = 0, peakOpen = 0;
    int rows = 0, sections = 0;
    for (int i = 0; i < runs; ++i) {
        t0 = std::chrono::steady_clock::now();
        {
            Stat_Dlg dlg(nullptr, kind, &trace);
            dlg.show();
            QApplication::processEvents();
            openBest = std::min(openBest, seconds(t0));
            if (i == 0) {
                rssOpen = memoryMb("VmRSS:");
                peakOpen = memoryMb("VmHWM:");
            }
            rows = dlg.view()->model()->rowCount();
            sections = dlg.sectionBox()->count();
            if (sections > 1) {
                // Choosing another section recomputes and rewrites the whole matrix.
                const auto t1 = std::chrono::steady_clock::now();
                dlg.sectionBox()->setCurrentIndex(1);
                emit dlg.sectionBox()->activated(1);
                QApplication::processEvents();
                sectionBest = std::min(sectionBest, seconds(t1));
            }
        }
    }

    const double ratio = openBest / reportBest;
    std::printf("trace: %s, %u processes, %d x %d matrix, %d sections\n", tracePath, trace.processCount(), rows, rows,
                sections);
    std::printf("trace-report -s (load, checks, table):   %8.3f s\n", reportBest);
    std::printf("viewer load of the trace (info):         %8.3f s\n", load);
    std::printf("Stat_Dlg %s matrix, opening:   %8.3f s\n", kind == 3 ? "send/receive" : "data size   ", openBest);
    if (sections > 1) std::printf("Stat_Dlg section change (info):          %8.3f s\n", sectionBest);
    std::printf("memory: resident %.1f MB before, +%.1f MB open, +%.1f MB after close; peak +%.1f MB\n", rssBefore,
                rssOpen - rssBefore, memoryMb("VmRSS:") - rssBefore, peakOpen - peakBefore);
    std::printf("opening / trace-report -s: %.2f (target <= 2: %s)\n", ratio, ratio <= 2.0 ? "met" : "MISSED");
    return 0;
}
