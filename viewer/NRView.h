#pragma once
// The node and rank panel beside the event diagram: node index and rank of the process on each lane.
// Each redraw with a trace open emits signalUpdated(), which makes the diagram redraw the same lanes.
#include <QWidget>

class TTrace;
class TViewFilter;
struct LaneLayout;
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
    // Height of every lane, as in the diagram (1 to 40, 20 by default); then refresh().
    Q_INVOKABLE void setLaneHeight(int h);
    int laneHeight() const { return laneH; }
    // Lanes lower than the text: one lane in `labelStride` gets its labels (1, 2, 5, 10, 20, ...
    // lanes apart, as few as leave room for the text); 1 when every lane has them.
    static int labelStride(int laneHeight, int textHeight);

public slots:
    void setOpen(bool o);
    void setPos(int p);

signals:
    void signalUpdated();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void drawSparse(QPainter& p, int width, const LaneLayout& layout, int stride, int textHeight);

    int pos = 0;
    bool open = false;
    int laneH = 20;
    TTrace* trace = nullptr;
    TViewFilter* filter = nullptr;
};
