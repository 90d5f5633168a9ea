// trace-viewer [trace file]: the windowed trace analyzer.
#include <QApplication>
#include <QTimer>

#include "HeadlessExport.h"
#include "VSKR_anView.h"

int main(int argc, char** argv) {
    if (const int status = runHeadlessExport(argc, argv); status >= 0) return status;  // --export: no window
    QApplication app(argc, argv);  // takes the toolkit's own options out of the command line

    VSKR_anView window;
    window.show();

    // A trace named on the command line opens once the event loop runs, the same way as a
    // file chosen in the open dialog.
    // The name comes from argv as the shell passed it: the decoded argument list would turn
    // bytes that are not UTF-8 into replacement characters.
    const QByteArray path = VSKR_anView::traceArgument(argc, argv);
    if (!path.isEmpty()) QTimer::singleShot(0, &window, [&window, path] { window.openFile(path); });
    return QApplication::exec();
}
