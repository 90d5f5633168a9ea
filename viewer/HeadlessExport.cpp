/*
 * Renders a trace diagram into a file from the command line and reports the outcome as an exit
 * status. The arguments are scanned for the export option, then parsed and checked before the
 * application object is created, so most mistakes end the run without starting the toolkit. After
 * that the order is fixed: offscreen platform, application object, trace, a filter built from the
 * trace, and the exporter that draws with both. Wrong arguments leave through one helper that
 * prints the reason and the usage text and gives status 2.
 */
#include "HeadlessExport.h"

#include <QApplication>
#include <QByteArray>
#include <QString>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "DiagramExport.h"
#include "TTrace.h"
#include "TViewFilter.h"

namespace {

constexpr const char* kUsage =
    "usage: trace-viewer --export FILE.png|FILE.svg [--width W] [--height H] [--from T --to T] "
    "[--lane-height H] [--links] TRACE\n";

int usage(const std::string& why) {
    std::fprintf(stderr, "trace-viewer: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// The whole text must be a number in range: "12px" fails because parsing stops before the end, and
// an empty text fails too. A failed call may still have changed out ("12px" leaves 12), so it
// counts only on true.
template <typename T>
bool number(const char* text, T& out) {
    const char* end = text + std::strlen(text);
    const auto r = std::from_chars(text, end, out);
    return r.ec == std::errc() && r.ptr == end && r.ptr != text;
}

}  // namespace

int runHeadlessExport(int argc, char** argv) {
    bool wanted = false;
    // This first pass decides alone whether to return -1, so a normal start gets no complaint here
    // about options meant for the window.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--export") wanted = true;
    if (!wanted) return -1;

    std::string output, traceName;
    DiagramExportOptions options;
    bool links = false, haveFrom = false, haveTo = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Takes the next argument and moves the loop index past it. A value is thus never tested
        // as an option itself, which lets --from accept a negative time such as -5.
        const auto value = [&](const char*& v) {
            if (i + 1 >= argc) return false;
            v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--export") {
            if (!value(v)) return usage("--export needs a file name");
            output = v;
        } else if (a == "--width" || a == "--height" || a == "--lane-height") {
            int n = 0;
            if (!value(v) || !number(v, n) || n < 1) return usage(std::string(a) + " needs a whole number above 0");
            (a == "--width" ? options.width : a == "--height" ? options.height : options.laneHeight) = n;
        } else if (a == "--from" || a == "--to") {
            int64_t t = 0;
            if (!value(v) || !number(v, t)) return usage(std::string(a) + " needs a time in microseconds");
            (a == "--from" ? options.from : options.to) = t;
            (a == "--from" ? haveFrom : haveTo) = true;
        } else if (a == "--links") {
            links = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage("unknown option " + std::string(a));
        } else if (traceName.empty()) {
            traceName = argv[i];
        } else {
            return usage("only one trace file can be exported");
        }
    }
    if (output.empty()) return usage("--export needs a file name");
    if (traceName.empty()) return usage("no trace file given");
    if (haveFrom != haveTo) return usage("--from and --to go together");
    // The lower bound was already checked while parsing; 40 is the tallest lane that
    // clampLaneHeight() lets through.
    if (options.laneHeight > 40) return usage("--lane-height must be 1 to 40");
    options.range = haveFrom;

    // No display is needed: the views draw into an image or an SVG file. The toolkit's own
    // notes about that setting (no runtime folder, no window hints) would only clutter the
    // output of scripts; its errors still show.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            std::fprintf(stderr, "trace-viewer: %s\n", text.toLocal8Bit().constData());
    });
    // QApplication keeps references to both the count and the array, so they are locals that
    // outlive it. It is given the program name alone and does not see the export options.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);

    TTrace trace(traceName);
    if (trace.isEmpty()) {
        std::fprintf(stderr, "trace-viewer: cannot open trace %s\n", traceName.c_str());
        return 1;
    }
    std::vector<uint32_t> ranks = TViewFilter::rankEntries(trace);
    // A last rank at or above the process count means that ranks cannot be plain indexes: three
    // processes with last rank 7 need a filter built from the rank list, while last rank 2 needs
    // only the count.
    const bool sparse = !ranks.empty() && ranks.back() >= trace.processCount();
    std::unique_ptr<TViewFilter> filter = sparse ? std::make_unique<TViewFilter>(trace.nodeCount(), std::move(ranks))
                                                 : std::make_unique<TViewFilter>(trace.nodeCount(), trace.processCount());
    filter->showLinks = links ? 1 : 0;

    const DiagramExport exporter(trace, *filter, options);
    // What the exporter rejects counts as wrong arguments, hence status 2 and the usage text.
    if (!exporter.valid()) return usage(exporter.error().toStdString());
    if (exporter.laneHeightUsed() != options.laneHeight)
        std::fprintf(stderr, "trace-viewer: lane height %d is not available here; drawn at %d\n", options.laneHeight,
                     exporter.laneHeightUsed());
    // A height given on the command line is at least 1, so this check runs only when none was
    // given.
    if (options.height <= 0) {
        // The default height holds every lane up to the largest image; say when some do not fit.
        int lanes = 0;
        for (uint32_t i = 0; i < trace.processCount(); ++i)
            if (filter->nodeShown(trace.nodeIndexOf(i)) && filter->rankShown(trace.rankOf(i))) ++lanes;
        // Whole lanes below the ruler: 1000 pixels with a ruler of 40 and lanes of 20 hold 48.
        const int fit = (exporter.size().height() - exporter.rulerHeight()) / exporter.laneHeightUsed();
        if (fit < lanes)
            std::fprintf(stderr, "trace-viewer: %d of %d lanes fit in %d pixels; the lowest are drawn\n", fit, lanes,
                         exporter.size().height());
    }
    QString error;
    if (!exporter.save(QString::fromLocal8Bit(output.c_str()), &error)) {
        std::fprintf(stderr, "trace-viewer: %s\n", error.toLocal8Bit().constData());
        return 3;
    }
    return 0;
}
