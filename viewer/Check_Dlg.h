#pragma once
// Runs the ticked consistency checks over the open trace and lists their findings. The checks run
// on a worker thread; their lines reach the text view in batches while the window keeps answering,
// and the "Start" button reads "Stop" while a run is going.
#include <QByteArray>
#include <QDialog>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "LineView.h"

class QCheckBox;
class QPushButton;
class QTabWidget;
class QTimer;
class TTrace;

class Check_Dlg : public QDialog {
    Q_OBJECT
public:
    // The trace is not owned and must outlive the dialog; the terminations check moves
    // each process's iteration cursor, nothing else in the trace changes.
    Check_Dlg(QWidget* parent, TTrace* trace);
    ~Check_Dlg() override;

    LineView* textBox() const { return text_; }
    bool running() const { return worker_.joinable(); }

private slots:
    // Starts a run, or stops the one going.
    void checking();

private:
    // Moves the lines the worker wrote so far into the view; ends the run once the worker is done.
    void takeLines();
    void work(bool term, bool comm, bool srpr);

    LineView* text_ = nullptr;
    QPushButton* start_ = nullptr;
    QCheckBox* term_ = nullptr;
    QCheckBox* comm_ = nullptr;
    QCheckBox* srpr_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QTimer* poll_ = nullptr;
    TTrace* trace_;

    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable finishedCv_;
    QByteArray pending_;     // lines written by the worker, not yet in the view (guarded by mutex_)
    bool finished_ = false;  // guarded by mutex_
    std::atomic<bool> stop_{false};
};
