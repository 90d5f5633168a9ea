#pragma once
// The viewer's one top-level window: owns the open trace and its display filter, lays out the
// views, wires them together, opens and closes traces and runs every command.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

class EventExpl;
class NRView;
class QAction;
class QMenu;
class QPushButton;
class QScrollBar;
struct TFunc;
class TimeLine;
class ToolBar;
class TTrace;
class TViewFilter;

class VSKR_anView : public QWidget {
    Q_OBJECT
public:
    explicit VSKR_anView(QWidget* parent = nullptr, const char* name = nullptr);
    ~VSKR_anView() override;

    // Opens the trace file at path exactly as when it was chosen in the file dialog:
    // closes the current trace first; a file that yields no process leaves the window closed.
    void openPath(const QString& path);
    // The trace named on a command line whose toolkit options were already taken out
    // (program name first), as an absolute path like the file dialog gives; empty when none.
    static QString traceArgument(const QStringList& arguments);
    // The same from the program's own argv (after the toolkit took its options out), as the bytes
    // the shell passed, made absolute with the working directory's bytes; empty when none.
    static QByteArray traceArgument(int argc, const char* const* argv);
    // Opens the trace file named by these bytes, which reach the loader unchanged.
    void openFile(const QByteArray& name);
    // The text of the call-details box for a call of the process at index i.
    QString callDetails(unsigned i, const TFunc* call) const;

    bool isOpened() const { return opened; }
    double zoomValue() const { return zoom; }
    TTrace* openTrace() const { return trace.get(); }
    TViewFilter* viewFilter() const { return filter.get(); }
    QMenu* filterMenu() const { return fltMenu; }
    QMenu* statisticsMenu() const { return statMenu; }
    // Views, panels and settings that are off until turned on.
    QMenu* viewMenu() const { return viewMenu_; }
    QAction* linksItem() const { return linksItemId; }

public slots:
    void slotfOpen();
    void slotfClose();
    void slotvZoomIn();
    void slotvZoomOut();
    void slotvZoomAll();
    void slotvPalette();
    void slotSortByRank();
    void slotSortByNode();
    void slotFltMenu();
    void slotFltNodes();
    void slotFltProcess();
    void slotFltEvents();
    void slotShowLinks();
    void slotStatMenu();
    void slotStatNodesRanks();
    void slotStatProcess();
    void slotStatSRMatrix();
    void slotStatCounters();
    void slotStatSZMatrix();
    void slotShowTxt(unsigned i, TFunc* call);
    void slotCheck();
    void slotViewMenu();
    // Export (VSKR_anView_export.cpp): the diagram as a PNG or SVG image, and a heat-map cell's
    // ranks shown alone with their links.
    void slotExportImage();
    void slotShowRanks(const QList<uint32_t>& ranks);

signals:
    void signalZoom(double zoom);
    void signalOpen(bool open);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    // Reads the trace and its database for openPath; tests replace it to fail the load.
    virtual std::unique_ptr<TTrace> loadTrace(const std::string& name);

private:
    // openPath and openFile: the name the loader gets and the path the caption shows.
    void openEncoded(const QByteArray& name, const QString& shown);
    // Hands a loaded trace with processes to the views.
    void showTrace(std::unique_ptr<TTrace> loaded, const QString& path);
    // Back to the closed state after an open that ran out of memory part way.
    void dropFailedOpen();
    // The message box of an open that ran out of memory.
    void memoryError();
    void buildMenus();
    // Adds the export entries to the View menu.
    void addExportCommands();
    // W / span of the open trace, the span taken as at least W / 100 microseconds.
    double fitZoom() const;
    // Opening and zoom all: the scroll range from the start's to the end's tick step, the start's
    // step at the left edge.
    void setFitRange(double step);
    // Zoom in and zoom out share everything after the new zoom: the range with a margin.
    void applyZoomWithMargin();
    void runStat(int kind);

    double zoom = 1.0;
    int64_t traceEnd = 0;
    int64_t traceStart = 0;
    bool opened = false;
    std::unique_ptr<TTrace> trace;
    std::unique_ptr<TViewFilter> filter;
    QScrollBar* hsb = nullptr;
    NRView* nrview = nullptr;
    QScrollBar* vsb = nullptr;
    TimeLine* tline = nullptr;
    EventExpl* eventview = nullptr;
    ToolBar* toolbar = nullptr;
    QPushButton* rankButton = nullptr;
    QPushButton* nodeButton = nullptr;
    QMenu* fltMenu = nullptr;
    QMenu* statMenu = nullptr;
    QMenu* viewMenu_ = nullptr;
    QAction* linksItemId = nullptr;
};
