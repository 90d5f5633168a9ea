#include "WaitOverlay.h"

#include <QFontMetrics>
#include <QMetaObject>
#include <QPainter>
#include <algorithm>
#include <climits>
#include <new>
#include <system_error>

#include "ImageFill.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeScale.h"

namespace {

// Colours apart from the palette's (whose channels are 0, 127 and 255 only), dark enough to read
// as the call's own bar darkened where it waits.
constexpr QRgb KIND_COLOURS[WAIT_KINDS] = {
    qRgb(230, 110, 0),   // late sender: orange
    qRgb(150, 60, 220),  // late receiver: violet
    qRgb(0, 150, 110),   // late broadcast: teal
    qRgb(200, 30, 70),   // early reduce: crimson
    qRgb(160, 150, 30),  // N x N: olive
};
const char* const KIND_NAMES[WAIT_KINDS] = {"Late sender", "Late receiver", "Late broadcast", "Early reduce",
                                            "Wait at N x N"};

constexpr int LEGEND_ROW = 14, LEGEND_WIDTH = 118, LEGEND_MARGIN = 4;

// Filled rectangles: written into the image directly where ImageFill can, else painted.
class RectFill {
public:
    explicit RectFill(QPainter& p) : p_(p), image_(p) {}
    // Columns a .. b and rows top .. bottom, both included.
    void operator()(int a, int top, int b, int bottom, QRgb rgb) {
        if (image_.direct())
            image_.rect(a, top, b, bottom, rgb);
        else
            p_.fillRect(QRect(QPoint(a, top), QPoint(b, bottom)), QColor(rgb));
    }

private:
    QPainter& p_;
    ImageFill image_;
};

}  // namespace

QRgb WaitOverlay::colour(TWaitKind kind) { return kind < WAIT_KINDS ? KIND_COLOURS[kind] : qRgb(255, 255, 255); }

QString WaitOverlay::name(TWaitKind kind) {
    return kind < WAIT_KINDS ? QString::fromLatin1(KIND_NAMES[kind]) : QString();
}

std::shared_ptr<const WaitOverlay> WaitOverlay::build(const TTrace& trace, unsigned threads) {
    return fromIndex(TWaitIndex::build(trace, threads));
}

std::shared_ptr<const WaitOverlay> WaitOverlay::fromIndex(std::shared_ptr<const TWaitIndex> index) {
    if (!index) return nullptr;
    try {
        auto out = std::make_shared<WaitOverlay>();
        // Each rank's waits are those of the process the analysis took for it.
        for (uint32_t r = 0; r < index->rankCount(); ++r) {
            const TProcess* proc = index->processOf(r);
            const std::span<const TWaitInstance> waits = index->ofRank(r);
            if (!proc || waits.empty()) continue;
            // The index keeps each rank's waits by start already.
            Spans& lane = out->lanes_[proc];
            lane.spans.reserve(waits.size());
            lane.maxEnd.reserve(waits.size());
            int64_t m = INT64_MIN;
            for (const TWaitInstance& w : waits) {
                if (w.wait <= 0 || w.position >= proc->calls.size()) continue;
                const Span s{w.start, TimeScale::addTime(w.start, w.wait), w.kind, proc->calls[w.position].kind};
                lane.spans.push_back(s);
                lane.maxEnd.push_back(m = std::max(m, s.end));
            }
            out->count_ += lane.spans.size();
        }
        out->index_ = std::move(index);
        return out;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

const WaitOverlay::Spans* WaitOverlay::of(const TProcess* proc) const {
    const auto it = lanes_.find(proc);
    return it == lanes_.end() ? nullptr : &it->second;
}

QRect WaitOverlay::legendRect(int width) {
    return QRect(width - 10 - LEGEND_WIDTH - LEGEND_MARGIN, LEGEND_MARGIN, LEGEND_WIDTH, WAIT_KINDS * LEGEND_ROW + 6);
}

const QImage& WaitOverlay::legendImage() {
    static const QImage image = [] {
        const QRect box(QPoint(0, 0), legendRect(0).size());
        QImage img(box.size(), QImage::Format_RGB32);
        QPainter p(&img);
        p.fillRect(box, QColor(30, 30, 30));
        p.setPen(QColor(160, 160, 160));
        p.drawRect(box.adjusted(0, 0, -1, -1));
        QFont font = p.font();
        font.setPixelSize(10);
        p.setFont(font);
        p.setPen(QColor(230, 230, 230));
        for (int k = 0; k < WAIT_KINDS; ++k) {
            const int y = 3 + k * LEGEND_ROW;
            p.fillRect(QRect(4, y + 3, 16, 7), QColor(colour(static_cast<TWaitKind>(k))));
            p.drawText(QRect(24, y, box.width() - 26, LEGEND_ROW), Qt::AlignLeft | Qt::AlignVCenter,
                       name(static_cast<TWaitKind>(k)));
        }
        return img;
    }();
    return image;
}

void WaitOverlay::draw(QPainter& p, const TTrace& trace, const TViewFilter& filter, const LaneLayout& layout,
                       double zoom, int64_t t0, int64_t t1, int laneHeight, int width) const {
    const TimeScale scale(zoom);
    const bool allKinds = filter.allKindsShown();
    const LaneShape s = laneShape(laneHeight);
    p.save();
    RectFill fill(p);
    p.setPen(Qt::NoPen);
    for (const Lane& lane : layout.lanes) {
        const Spans* w = of(trace.processes[lane.process].get());
        if (!w || w->spans.empty()) continue;
        const int mid = lane.bottom - s.mid;
        // One row more than the bar above and below it, inside the lane.
        const int grow = s.height >= 8 ? 1 : 0;
        const int top = std::max(lane.bottom - s.height, mid - s.barUp - grow);
        const int bottom = std::min(lane.bottom - 1, mid + s.barDown + grow);
        if (bottom < top) continue;
        const std::vector<Span>& spans = w->spans;
        const size_t n = spans.size();
        size_t k = static_cast<size_t>(std::lower_bound(w->maxEnd.begin(), w->maxEnd.end(), t0) - w->maxEnd.begin());
        // Spans that touch and share a kind are filled as one run.
        int runL = 0, runR = INT_MIN;
        TWaitKind runKind = WAIT_LATE_SENDER;
        auto flush = [&] {
            if (runR != INT_MIN) fill(runL, top, runR, bottom, colour(runKind));
        };
        while (k < n && spans[k].start <= t1) {
            const Span& sp = spans[k];
            if (sp.end < t0 || (!allKinds && !filter.kindShown(sp.callKind))) {
                ++k;
                continue;
            }
            const int x1 = scale.xOf(std::max(sp.start, t0), t0);
            const int x2 = std::max(x1, scale.xOf(std::min(sp.end, t1), t0));
            if (runR != INT_MIN && runKind == sp.kind && x1 <= runR + 1) {
                runR = std::max(runR, x2);
            } else {
                flush();
                runL = x1;
                runR = x2;
                runKind = sp.kind;
            }
            ++k;
            // Many spans in the columns already filled: jump to the first starting right of them.
            if (k < n && scale.xOf(std::max(spans[k].start, t0), t0) <= runR && k + 1 < n &&
                scale.xOf(std::max(spans[k + 1].start, t0), t0) <= runR) {
                const int64_t next = scale.firstTimeAt(runR + 1, t0);
                const auto from = spans.begin() + static_cast<std::ptrdiff_t>(k);
                const auto it = std::lower_bound(from, spans.end(), next,
                                                 [](const Span& a, int64_t t) { return a.start < t; });
                // The spans jumped over end where their columns were filled, or further right.
                for (auto j = from; j != it; ++j)
                    if (j->end >= t0 && (allKinds || filter.kindShown(j->callKind))) runR = std::max(runR, scale.xOf(std::min(j->end, t1), t0));
                k = static_cast<size_t>(it - spans.begin());
            }
        }
        flush();
    }

    // The legend, drawn once and kept: its text costs more than the rest of a redraw zoomed in.
    p.drawImage(legendRect(width).topLeft(), legendImage());
    p.restore();
}

void WaitAnalysis::start(const TTrace* trace, Done done) {
    stop();
    const uint64_t generation = ++generation_;
    done_ = std::move(done);
    result_.reset();
    busy_ = true;
    auto work = [this, trace, generation] {
        result_ = WaitOverlay::build(*trace);
        // Back on the object's thread; a result of an earlier start, or one already handed over
        // by finish() or dropped by stop(), is not handed again.
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (generation == generation_) finish();
            },
            Qt::QueuedConnection);
    };
    try {
        thread_ = std::thread(std::move(work));
    } catch (const std::system_error&) {
        busy_ = false;  // no thread to be had: no overlay rather than a window that waits
    }
}

void WaitAnalysis::finish() {
    if (!thread_.joinable()) return;
    thread_.join();
    ++generation_;
    busy_ = false;
    Done done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(result_));
    result_.reset();
}

void WaitAnalysis::stop() {
    ++generation_;
    if (thread_.joinable()) thread_.join();
    busy_ = false;
    done_ = nullptr;
    result_.reset();
}
