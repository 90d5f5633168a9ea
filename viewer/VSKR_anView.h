#pragma once
// The viewer's one top-level window: owns the open trace and its display filter, lays out the
// views, wires them together, opens and closes traces and runs every command.
#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "CallSearch.h"
#include "TimeWindow.h"
#include "ZoomHistory.h"

class DetailsPanel;
class QDockWidget;
class TCallOrder;
class EventExpl;
class FindBar;
class TProcess;
class TWaitIndex;
class WaitAnalysis;
class WaitOverlay;
class Navigator;
class NRView;
class OverviewStrip;
class QLabel;
class QAction;
class QMenu;
class QMessageBox;
class QProgressDialog;
class QPushButton;
class QScrollBar;
struct TFunc;
class TimeLine;
class ToolBar;
class TraceDisposer;
class TraceLoader;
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

    // ---- Navigation (VSKR_anViewNav.cpp): gestures, keys, zoom history, status bar ----
    // Zoom and scroll position of the diagram.
    ViewState viewState() const;
    // Time at the diagram's left edge, and under its pixel column x (unrounded).
    int64_t leftEdgeTime() const;
    double timeAtX(int x) const;
    int lanePosition() const;
    // Zoom by `factor` keeping the time under column x where it is (within a pixel), between the
    // fitting zoom and one pixel per microsecond. `wheel`: a step of a wheel burst, which the
    // history keeps as one entry.
    void zoomAround(double factor, int x, bool wheel = false);
    // Zoom so that [from, to] fills the visible window (centred when that needs more than one
    // pixel per microsecond).
    void zoomToRange(int64_t from, int64_t to);
    // The time range last selected with the mouse (bounded), until the next click on the views,
    // Esc, an open or zoom all (then unbounded): the range the statistics dialog covers.
    const TTimeWindow& statRange() const { return statRange_; }
    void clearStatRange() { statRange_ = TTimeWindow(); }
    // Same zoom, the left edge at t0 (within the scroll range) and the vertical position pos.
    void panTo(int64_t t0, int pos);
    // Pan by dx pixels (positive: later times) and the vertical position by `lanes`.
    void panBy(int dx, int lanes);
    // Vertical scroll bar value + lanes, within its range.
    void scrollLanes(int lanes);
    void goBack();
    void goForward();
    const ZoomHistory& zoomHistory() const { return history_; }
    // Home / End: the trace's start at the left edge / its end at the right edge.
    void goStart();
    void goEnd();
    // PgUp / PgDn: one screen of lanes up (pages < 0) or down.
    void pageLanes(int pages);
    // The status bar (off until turned on; remembered under "view/statusBar").
    bool statusBarShown() const;
    void setStatusBarShown(bool on);
    QAction* statusBarItem() const { return statusBarItem_; }
    QString statusText() const;
    // The cursor is over `view` (the diagram or the ruler) at `at`; null: it left them.
    void showStatusAt(QWidget* view, QPoint at);
    // Opening, loading and what is kept between runs.
    // The "Open recent" menu (in the View menu and on the open button): newest first.
    QMenu* recentMenu() const { return recentMenu_; }
    QList<QByteArray> recentTraces() const { return recent_; }
    // The box that shows what the console got from the last open, while it is shown.
    QMessageBox* consoleBox() const;
    // The geometry and the recent list from the settings (main calls it before showing the
    // window), and the geometry back into them (when the program ends).
    void restoreSettings();
    void saveSettings() const;
    // The progress dialog of the load that runs, or null.
    QProgressDialog* loadProgress() const { return progress_; }
    // How long a load runs before its progress dialog shows.
    static constexpr int kProgressAfterMs = 300;

    // ---- Lanes (VSKR_anViewLanes.cpp): lane height and the overview strip ----
    // Height of every lane of the diagram and the panel, 1 to 40 pixels (20 by default,
    // remembered under "view/laneHeight").
    int laneHeight() const;
    // Sets the lane height keeping the lane under row y of the diagram (its middle row when y is
    // outside it) where it is, as far as the vertical scroll range allows.
    void setLaneHeight(int h, int y = -1);
    // One step per notch up (taller) or down on the menu's ladder of heights, around row y.
    void stepLaneHeight(int steps, int y);
    // The next height on the ladder, `steps` up or down from h, within 1 to 40.
    static int ladderHeight(int h, int steps);
    // The tallest lanes with which every shown process fits into the diagram, all of them shown.
    void fitLanes();
    QMenu* laneHeightMenu() const { return laneMenu_; }
    // The overview strip above the diagram (off until turned on; remembered under "view/overview").
    bool overviewShown() const;
    void setOverviewShown(bool on);
    OverviewStrip* overviewStrip() const { return overview_; }
    QAction* overviewItem() const { return overviewItem_; }

    // ---- Wait states (VSKR_anViewWaits.cpp) ----
    // View -> "Show wait states": the waiting part of each call over its bar, found once per trace
    // on a worker thread (off until turned on; remembered under "view/waitStates").
    bool waitStatesShown() const;
    void setWaitStatesShown(bool on);
    QAction* waitStatesItem() const { return waitsItem_; }
    // The analysis of the open trace is still running.
    bool waitStatesPending() const;

    // ---- Details and find (VSKR_anViewDetails.cpp) ----
    // The "Details" side panel, in a dock beside the diagram that can float as a window of its
    // own: made when first turned on, remembered under "view/details".
    DetailsPanel* detailsPanel() const { return details_; }
    QDockWidget* detailsDock() const { return detailsDock_; }
    bool detailsShown() const;
    void setDetailsShown(bool on);
    QAction* detailsItem() const { return detailsItem_; }
    // Checked (remembered under "view/detailsOnly"): a click shows the call in the panel alone,
    // without the message box, while the panel is shown.
    QAction* detailsOnlyItem() const { return detailsOnlyItem_; }
    // Scrolls the call at `position` of the process at index `process` into view and selects it:
    // outlined in the diagram and shown in the panel.
    void goToCall(unsigned process, uint32_t position);
    const TProcess* selectedProcess() const { return selectedProc_; }
    uint32_t selectedPosition() const { return selectedPos_; }
    // Ctrl+F: the find bar above the diagram (made when first opened); Esc closes it.
    FindBar* findBar() const { return findBar_; }
    void openFindBar();
    void closeFindBar();
    // The find's matches as CSV (table find_results): into a file the user picks, or `name`.
    void exportFindResults();
    bool writeFindResults(const QString& name);
    // F3 / Shift+F3: goes to the next / previous match after the selected call, or after the
    // diagram's left edge when none is selected; false when nothing matches. Right after a change
    // of the criteria it goes there by a search outwards from that point, and the bar shows the
    // number of the match once the full search has run, when the event loop comes back.
    bool findNext(bool forward = true);
    // The matches of the find bar's criteria, searched again when they changed.
    const TMatchSet& findMatches();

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
    void slotStatFunctions();
    void slotStatWaits();
    void slotShowTxt(unsigned i, TFunc* call);
    void slotCheck();
    void slotViewMenu();
    // The name, version and purpose of the program, from the View menu.
    void slotAbout();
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
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    // Reads the trace and its database for openPath; tests replace it to fail the load.
    virtual std::unique_ptr<TTrace> loadTrace(const std::string& name);

private:
    // openPath and openFile: the name the loader gets and the path the caption shows.
    void openEncoded(const QByteArray& name, const QString& shown);
    // Runs the load on a worker while the event loop goes on, with the progress dialog once it
    // takes a while; false when the user cancelled it.
    bool runLoad(TraceLoader& loader, const QString& path);
    // After an open: what the console got, in a box that leaves the window usable.
    void showConsole(const QByteArray& text, const QString& path, bool opened);
    void rememberOpened(const QByteArray& name);
    void fillRecentMenu();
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

    // Details and find (VSKR_anViewDetails.cpp).
    void setupDetails();
    // Shows a clicked call in the panel; true when the panel alone shows it (no message box).
    bool showClickedCall(unsigned i, const TFunc* call);
    void selectCall(const TProcess* proc, uint32_t position);
    void criteriaChanged();
    // F3 over the matches found.
    bool findNext(bool forward, const TMatchSet& matches);
    void updateHighlights();

    // Navigation (VSKR_anViewNav.cpp).
    void setupNavigation();
    // Keys of the navigation: Alt+Left/Right, Home, End, PgUp, PgDn, '+', keypad + and -, Esc.
    bool navigationKey(QKeyEvent* e);
    // Shows zoom z with the left edge at t0 and the vertical position pos, with one redraw.
    void placeWindow(double z, int64_t t0, int pos);
    void restoreView(const ViewState& s);
    // Painting back on for the three views after placeWindow or restoreView, with one redraw each.
    void redrawViews();
    // The view changed: the history takes note.
    void noteView();
    void updateStatus();

    // Wait states (VSKR_anViewWaits.cpp): the View menu's toggle, the analysis per trace.
    void setupWaits();
    void startWaitAnalysis();
    // A running analysis reads the process list: the sorts wait for it first.
    void settleWaitAnalysis();
    // The wait analysis of the open trace, waited for when it runs. Null when it has not been
    // started (or memory ran out).
    std::shared_ptr<const TWaitIndex> waitIndex();
    // The call selected, in the details panel, with the wait analysis when it is ready; else the
    // analysis starts, and the panel shows the waits once it is done.
    void showDetails();

    // Lanes (VSKR_anViewLanes.cpp).
    void setupLanes();
    // The lane height's menu items show the current height.
    void markLaneHeight();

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
    QAction* aboutItem_ = nullptr;
    QAction* linksItemId = nullptr;

    // Navigation.
    Navigator* navigator_ = nullptr;
    ZoomHistory history_;
    bool restoring_ = false;     // history entries are being shown: no notes meanwhile
    bool wheelNote_ = false;     // the change being noted is a wheel step
    int64_t lastWheelMs_ = -1;   // when the last wheel zoom was noted (for merging a burst)
    // A burst of wheel zooms at one column keeps the time first found there, so rounding does
    // not add up from step to step.
    struct Anchor {
        bool valid = false;
        int x = 0;
        double time = 0.0;
        ViewState after;
    } anchor_;
    QLabel* statusBar_ = nullptr;
    QAction* statusBarItem_ = nullptr;
    QWidget* hoverView_ = nullptr;
    QPoint hoverAt_;
    // Opening, loading and what is kept between runs.
    bool loading_ = false;
    std::unique_ptr<TraceLoader> retired_;     // a cancelled load that may still be ending
    std::unique_ptr<TraceDisposer> disposer_;  // frees closed traces
    QProgressDialog* progress_ = nullptr;
    QPointer<QMessageBox> consoleBox_;
    QMenu* recentMenu_ = nullptr;
    QList<QByteArray> recent_;

    // Lanes.
    QMenu* laneMenu_ = nullptr;
    QAction* waitsItem_ = nullptr;
    WaitAnalysis* waits_ = nullptr;
    const TTrace* waitsFor_ = nullptr;  // the trace whose analysis has run or runs
    std::shared_ptr<const WaitOverlay> waitsFound_;  // its overlay, once found
    OverviewStrip* overview_ = nullptr;
    QWidget* overviewGap_ = nullptr;  // beside the strip, above the panel
    QAction* overviewItem_ = nullptr;

    // Details and find.
    DetailsPanel* details_ = nullptr;
    QDockWidget* detailsDock_ = nullptr;
    QAction* detailsItem_ = nullptr;
    QAction* detailsOnlyItem_ = nullptr;
    QAction* findItem_ = nullptr;
    FindBar* findBar_ = nullptr;
    std::shared_ptr<const TMatchSet> matches_;
    bool matchesValid_ = false;
    uint64_t findGeneration_ = 0;  // changes of the criteria or the trace: a count on its way is dropped
    // Which processes have their calls in time order, for the search outwards (per open trace).
    std::unique_ptr<const TCallOrder> callOrder_;
    const TProcess* selectedProc_ = nullptr;
    uint32_t selectedPos_ = 0;

    // Range statistics: the last selected time range (see statRange()).
    TTimeWindow statRange_;
};
