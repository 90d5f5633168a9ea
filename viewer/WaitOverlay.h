#pragma once
// The wait states of one trace as the event diagram shows them: the waiting part of every call
// that waits (late sender, late receiver, late broadcast, early reduce, N x N), drawn over the
// call's bar in a colour per kind, with a legend; and the analysis that finds them, run once per
// trace on a worker thread.
#include <QImage>
#include <QObject>
#include <QRgb>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "LaneWalk.h"
#include "WaitIndex.h"
#include "WaitStates.h"

class QPainter;
class TProcess;
class TTrace;
class TViewFilter;

class WaitOverlay {
public:
    // The waiting part of one call on the aligned time line: from the call's start for `wait`.
    struct Span {
        int64_t start = 0, end = 0;
        TWaitKind kind = WAIT_LATE_SENDER;
        uint32_t callKind = 0;  // of the waiting call, as recorded
    };
    struct Spans {
        std::vector<Span> spans;      // by start
        std::vector<int64_t> maxEnd;  // running maximum of the ends, for the search by time
    };

    // From the wait index of the whole run; null when memory ran out.
    static std::shared_ptr<const WaitOverlay> build(const TTrace& trace, unsigned threads = 0);
    static std::shared_ptr<const WaitOverlay> fromIndex(std::shared_ptr<const TWaitIndex> index);
    // The analysis the overlay shows, for the tables and the details of the same trace.
    const std::shared_ptr<const TWaitIndex>& index() const { return index_; }

    static QRgb colour(TWaitKind kind);
    static QString name(TWaitKind kind);

    // Spans of a process, null when it waits nowhere.
    const Spans* of(const TProcess* proc) const;
    size_t spanCount() const { return count_; }

    // The drawing step: over the lanes of this redraw, the waiting parts inside [t0, t1] of the
    // calls whose kinds the filter shows, at least one column wide; then the legend in the upper
    // right corner of a diagram `width` wide.
    void draw(QPainter& p, const TTrace& trace, const TViewFilter& filter, const LaneLayout& layout, double zoom,
              int64_t t0, int64_t t1, int laneHeight, int width) const;
    // The legend's box for a diagram `width` wide.
    static QRect legendRect(int width);
    // The legend itself: a swatch and the name of each kind.
    static const QImage& legendImage();

private:
    std::unordered_map<const TProcess*, Spans> lanes_;
    size_t count_ = 0;
    std::shared_ptr<const TWaitIndex> index_;
};

// Runs the analysis of one trace at a time on a thread of its own and hands the overlay to
// `done` on the object's thread. The trace must stay alive and unsorted until stop() returns or
// `done` has been called.
class WaitAnalysis : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(std::shared_ptr<const WaitOverlay>)>;
    explicit WaitAnalysis(QObject* parent = nullptr) : QObject(parent) {}
    ~WaitAnalysis() override { stop(); }

    // Starts the analysis of `trace` (a running one is waited for first).
    void start(const TTrace* trace, Done done);
    // Waits for a running analysis and drops its result.
    void stop();
    // Waits for a running analysis and hands its result to `done` now (before anything may
    // change the trace's process list).
    void finish();
    bool running() const { return busy_.load(); }

private:
    std::thread thread_;
    std::atomic<bool> busy_{false};
    Done done_;
    std::shared_ptr<const WaitOverlay> result_;  // set by the worker before it ends
    uint64_t generation_ = 0;  // results of earlier starts are dropped
};
