#pragma once
// Runs the ticked consistency checks over the open trace and lists their findings.
#include <QDialog>

class QCheckBox;
class QPlainTextEdit;
class QTabWidget;
class TTrace;

class Check_Dlg : public QDialog {
    Q_OBJECT
public:
    // The trace is not owned and must outlive the dialog; the terminations check moves
    // each process's iteration cursor, nothing else in the trace changes.
    Check_Dlg(QWidget* parent, TTrace* trace);

    QPlainTextEdit* textBox() const { return text_; }

private slots:
    void checking();

private:
    QPlainTextEdit* text_ = nullptr;
    QCheckBox* term_ = nullptr;
    QCheckBox* comm_ = nullptr;
    QCheckBox* srpr_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    TTrace* trace_;
};
