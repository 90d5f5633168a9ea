// trace-viewer [trace file]: the windowed trace analyzer.
#include <QApplication>
#include <QTimer>

#include "VSKR_anView.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);  // takes the toolkit's own options out of the command line

    VSKR_anView window;
    window.show();

    // A trace named on the command line opens once the event loop runs, the same way as a
    // file chosen in the open dialog.
    const QString path = VSKR_anView::traceArgument(QApplication::arguments());
    if (!path.isEmpty())
        QTimer::singleShot(0, &window, [&window, path] { window.openPath(path); });
    return QApplication::exec();
}
