#pragma once
// The strip of nine command buttons across the top of the main window. It knows nothing of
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
};
