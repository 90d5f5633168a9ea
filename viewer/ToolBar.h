#pragma once
// The strip of command buttons across the top of the main window: the nine commands, then
// "View", which opens the menu of the views and settings that are off until turned on. It knows nothing of
// the window's state: every button stays enabled and only emits its signal.
#include <QWidget>

class ToolBar : public QWidget {
    Q_OBJECT
public:
    explicit ToolBar(QWidget* parent = nullptr, const char* name = nullptr);

public slots:
    void slotfOpen();
    void slotfClose();
    void slotvZoomIn();
    void slotvZoomOut();
    void slotvZoomAll();
    void slotvPalette();
    void slotFltMenu();
    void slotStatMenu();
    void slotCheck();
    void slotViewMenu();

signals:
    void signalfOpen();
    void signalfClose();
    void signalvZoomIn();
    void signalvZoomOut();
    void signalvZoomAll();
    void signalvPalette();
    void signalFltMenu();
    void signalStatMenu();
    void signalCheck();
    void signalViewMenu();
};
