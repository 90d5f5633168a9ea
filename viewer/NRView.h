#pragma once
// The node and rank panel beside the event diagram: node index and rank of the process on each lane.
// Each redraw with a trace open emits signalUpdated(), which makes the diagram redraw the same lanes.
#include <QWidget>

class TTrace;
class TViewFilter;
class QPainter;

class NRView : public QWidget {
    Q_OBJECT
public:
    explicit NRView(QWidget* parent = nullptr, const char* name = nullptr);

    // Stores the (non-owned) trace and filter, then refresh().
    void setTrace(TTrace* trace, TViewFilter* filter);
    // With updates enabled: redraw at once, then signalUpdated() if a trace is open. Else nothing.
    void refresh();
    void draw(QPainter& p, int width, int height);

    bool isOpen() const { return open; }
    int position() const { return pos; }

public slots:
    void setOpen(bool o);
    void setPos(int p);

signals:
    void signalUpdated();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int pos = 0;
    bool open = false;
    TTrace* trace = nullptr;
    TViewFilter* filter = nullptr;
};
