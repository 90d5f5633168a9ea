// trace-viewer [trace file]: the windowed trace analyzer.
#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QTimer>

#include "HeadlessExport.h"
#include "VSKR_anView.h"
#include "ViewerSettings.h"
#include "VskVersion.h"

int main(int argc, char** argv) {
    if (const int status = runHeadlessExport(argc, argv); status >= 0) return status;  // --export: no window
    // Answered before the toolkit starts, so that it needs no display.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("trace-viewer " VSK_VERSION);
            return 0;
        }
    QApplication app(argc, argv);  // takes the toolkit's own options out of the command line
    // The settings kept between runs: under organisation "VESKOR", application "trace-viewer".
    QApplication::setOrganizationName(QString::fromLatin1(ViewerSettings::kOrganisation));
    QApplication::setApplicationName(QString::fromLatin1(ViewerSettings::kApplication));

    VSKR_anView window;
    window.restoreSettings();
    window.show();

    // A trace named on the command line opens once the event loop runs, the same way as a
    // file chosen in the open dialog.
    // The name comes from argv as the shell passed it: the decoded argument list would turn
    // bytes that are not UTF-8 into replacement characters.
    const QByteArray path = VSKR_anView::traceArgument(argc, argv);
    if (!path.isEmpty()) QTimer::singleShot(0, &window, [&window, path] { window.openFile(path); });
    const int status = QApplication::exec();
    window.saveSettings();
    return status;
}
