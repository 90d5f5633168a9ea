#pragma once
// The strip of command buttons across the top of the main window: the nine commands, then
// "View", which opens the menu of the views and settings that are off until turned on. It knows nothing of
// the window's state: every button stays enabled and only emits its signal.
#include <QPointer>
#include <QWidget>

class QMenu;
class QPushButton;

class ToolBar : public QWidget {
    Q_OBJECT
public:
    explicit ToolBar(QWidget* parent = nullptr, const char* name = nullptr);

    // The menu that drops down below the open button on a right click (the window's recent
    // traces); a left click still opens the file dialog.
    void setOpenMenu(QMenu* menu);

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

private:
    QPushButton* openButton_ = nullptr;
    QPointer<QMenu> openMenu_;
};
