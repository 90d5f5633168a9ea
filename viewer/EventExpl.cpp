#include "EventExpl.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "CallSearch.h"
#include "ImageFill.h"
#include "LaneWalk.h"
#include "TFuncTable.h"
#include "Selection.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeScale.h"
#include "WaitOverlay.h"

namespace {

constexpr uint32_t CROSS_KIND = 65;
constexpr int64_t TMAX = std::numeric_limits<int64_t>::max();
constexpr int64_t TMIN = std::numeric_limits<int64_t>::min();

// Times plus node shifts saturate instead of wrapping, so order is kept for any input.
inline int64_t addSat(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? TMAX : TMIN;
    return r;
}

// Bit of a kind in the masks of the search trees: its entry of the events filter (capped), and
// bit 31 for the crosses, which draw no bar.
inline uint32_t kindBit(uint32_t kind) { return 1u << std::min<uint32_t>(TViewFilter::eventIndex(kind), 30); }
constexpr uint32_t CROSS_BIT = 1u << 31;

}  // namespace

// Per-process search structures of one trace, built on first use. They only read the model.
//  - runMax: running maximum of the end times, for the binary search of a lane's first and last record;
//  - bars: a tree over blocks of records with the time bounds and kinds below each node, which finds
//    the last bar over each pixel column without visiting every record of a crowded window;
//  - links: per receiving rank, the links in record order with a tree of the same kind.
class DiagramIndex {
public:
    static constexpr uint32_t BLOCK = 16;

    struct Node {
        int64_t minLo = TMAX, maxHi = TMIN, minE = TMAX, maxE = TMIN;
        uint32_t mask = 0;
    };
    struct LinkNode {
        int64_t minS = TMAX, maxS = TMIN, minTe = TMAX, maxTe = TMIN, minE = TMAX, maxE = TMIN;
        uint32_t mask = 0;
    };
    // A link in the order of the sending records; its start and receive end are packed apart
    // (LinkGroup::starts, tes) so that the searches over them stay in cache.
    struct LinkEntry {
        uint32_t index;  // sending record
        uint32_t kind;   // its kind
        int64_t end;     // its end
    };
    struct LinkGroup {
        uint32_t rank = 0;
        std::vector<LinkEntry> entries;
        std::vector<int64_t> starts, tes;  // the entries' start and receive end, packed for searching
        std::vector<LinkNode> tree;
        uint32_t leaves = 0;
        // Starts and receive ends never decrease and no call ends before it starts: the links
        // of one pixel column, and within it of one end column, are then runs of entries.
        bool monotone = true;
    };
    struct Proc {
        const TFunc* data = nullptr;
        size_t size = 0;
        size_t linkStore = 0;
        std::vector<int64_t> runMax;
        std::vector<uint32_t> malformed;  // start after end
        std::vector<uint32_t> specials;   // unfinished or kind 65
        std::vector<Node> tree;
        uint32_t leaves = 0;
        bool linksBuilt = false;
        std::vector<LinkGroup> groups;
    };

    Proc& of(const TProcess& p) {
        Proc& e = procs_[&p];
        if (e.data != p.calls.data() || e.size != p.calls.size() || e.linkStore != p.links.size()) {
            e = Proc{};
            build(p, e);
        }
        return e;
    }

    void buildLinks(const TProcess& p, Proc& e) {
        if (e.linksBuilt) return;
        e.linksBuilt = true;
        std::unordered_map<uint32_t, size_t> groupOf;
        // The store holds each call's links together, in call order.
        for (const TLink& l : p.links) {
            if (!l.call || l.send >= e.size) continue;
            const uint32_t i = l.send;
            const TFunc& f = e.data[i];
            auto [it, added] = groupOf.try_emplace(l.rank, e.groups.size());
            if (added) e.groups.emplace_back().rank = l.rank;
            LinkGroup& g = e.groups[it->second];
            g.entries.push_back({i, f.kind, f.end});
            g.starts.push_back(f.start);
            g.tes.push_back(l.call->end);
        }
        for (LinkGroup& g : e.groups) {
            const uint32_t blocks = static_cast<uint32_t>((g.entries.size() + BLOCK - 1) / BLOCK);
            g.leaves = 1;
            while (g.leaves < blocks) g.leaves *= 2;
            g.tree.assign(2 * g.leaves, LinkNode{});
            for (size_t k = 0; k < g.entries.size(); ++k) {
                const LinkEntry& f = g.entries[k];
                const int64_t st = g.starts[k], te = g.tes[k];
                if (st > f.end || (k > 0 && (st < g.starts[k - 1] || te < g.tes[k - 1]))) g.monotone = false;
                LinkNode& n = g.tree[g.leaves + k / BLOCK];
                n.minS = std::min(n.minS, st);
                n.maxS = std::max(n.maxS, st);
                n.minTe = std::min(n.minTe, te);
                n.maxTe = std::max(n.maxTe, te);
                n.minE = std::min(n.minE, f.end);
                n.maxE = std::max(n.maxE, f.end);
                n.mask |= kindBit(f.kind);
            }
            for (uint32_t k = g.leaves - 1; k >= 1; --k) {
                const LinkNode &a = g.tree[2 * k], &b = g.tree[2 * k + 1];
                LinkNode& n = g.tree[k];
                n.minS = std::min(a.minS, b.minS);
                n.maxS = std::max(a.maxS, b.maxS);
                n.minTe = std::min(a.minTe, b.minTe);
                n.maxTe = std::max(a.maxTe, b.maxTe);
                n.minE = std::min(a.minE, b.minE);
                n.maxE = std::max(a.maxE, b.maxE);
                n.mask = a.mask | b.mask;
            }
        }
    }

private:
    static void build(const TProcess& p, Proc& e) {
        e.data = p.calls.data();
        e.size = p.calls.size();
        e.linkStore = p.links.size();
        e.runMax.resize(e.size);
        int64_t m = TMIN;
        const uint32_t blocks = static_cast<uint32_t>((e.size + BLOCK - 1) / BLOCK);
        e.leaves = 1;
        while (e.leaves < blocks) e.leaves *= 2;
        e.tree.assign(2 * e.leaves, Node{});
        for (size_t i = 0; i < e.size; ++i) {
            const TFunc& f = e.data[i];
            m = std::max(m, f.end);
            e.runMax[i] = m;
            if (f.start > f.end) e.malformed.push_back(static_cast<uint32_t>(i));
            if (f.kind == CROSS_KIND || (f.kind & KIND_UNFINISHED)) e.specials.push_back(static_cast<uint32_t>(i));
            Node& n = e.tree[e.leaves + i / BLOCK];
            n.minLo = std::min(n.minLo, std::min(f.start, f.end));
            n.maxHi = std::max(n.maxHi, std::max(f.start, f.end));
            n.minE = std::min(n.minE, f.end);
            n.maxE = std::max(n.maxE, f.end);
            n.mask |= f.kind == CROSS_KIND ? CROSS_BIT : kindBit(f.kind);
        }
        for (uint32_t k = e.leaves - 1; k >= 1; --k) {
            const Node &a = e.tree[2 * k], &b = e.tree[2 * k + 1];
            Node& n = e.tree[k];
            n.minLo = std::min(a.minLo, b.minLo);
            n.maxHi = std::max(a.maxHi, b.maxHi);
            n.minE = std::min(a.minE, b.minE);
            n.maxE = std::max(a.maxE, b.maxE);
            n.mask = a.mask | b.mask;
        }
    }

    std::unordered_map<const TProcess*, Proc> procs_;
};

namespace {

// One drawing operation of a crowded lane, ordered by the record that the plain drawing would
// draw it for (key) and, within a record, bar or cross before mark before links.
struct Prim {
    uint32_t key;
    uint8_t sub;   // 0 bar or cross, 1 mark, 2 link
    uint8_t type;  // 0 bar, 1 cross, 2 mark, 3 link
    int a, b, c, d;
    QRgb rgb;
};

struct Window {
    TimeScale scale;
    int64_t t0, t1;
    int x(int64_t t) const { return scale.xOf(t, t0); }
};

// How many link lines of one redraw cross each pixel. Each line is cut into one run of rows
// per pixel column it passes, added to a difference array over the rows of that column, so the
// cost follows the columns the lines span, not their lengths.
class LinkDensity {
public:
    LinkDensity(int width, int height)
        : W(std::max(width, 0)), H(std::max(height, 0)), diff(static_cast<size_t>(W) * (H + 1), 0) {}

    void add(int x1, int y1, int x2, int y2) {
        if (W == 0 || H == 0) return;
        if (x1 > x2) {
            std::swap(x1, x2);
            std::swap(y1, y2);
        }
        if (x2 < 0 || x1 >= W) return;
        if (x1 == x2) {
            run(x1, std::min(y1, y2), std::max(y1, y2));
            return;
        }
        const double slope = static_cast<double>(y2 - y1) / (static_cast<double>(x2) - x1);
        const int from = std::max(x1, 0), to = std::min(x2, W - 1);
        for (int x = from; x <= to; ++x) {
            const double xa = std::max(x - 0.5, static_cast<double>(x1)),
                         xb = std::min(x + 0.5, static_cast<double>(x2));
            const double ya = y1 + (xa - x1) * slope, yb = y1 + (xb - x1) * slope;
            run(x, static_cast<int>(std::lround(std::min(ya, yb))), static_cast<int>(std::lround(std::max(ya, yb))));
        }
    }

    // Turns the differences into counts and finds the mean count over the pixels that some line
    // crosses (0 when none does), the median and the highest count.
    double count() {
        std::vector<int32_t> acc(W, 0);
        std::vector<int64_t> histogram(HISTOGRAM + 1, 0);
        int64_t sum = 0, covered = 0;
        for (int y = 0; y < H; ++y) {
            int32_t* row = diff.data() + static_cast<size_t>(y) * W;
            for (int x = 0; x < W; ++x) {
                acc[x] += row[x];
                row[x] = acc[x];
            }
            for (int x = 0; x < W; ++x) {
                const int32_t c = row[x];
                if (c <= 0) continue;
                sum += c;
                ++covered;
                ++histogram[std::min(c, HISTOGRAM)];
                most = std::max(most, c);
            }
        }
        int64_t seen = 0;
        for (int32_t c = 1; c <= HISTOGRAM; ++c) {
            seen += histogram[c];
            if (2 * seen >= covered) {
                median = c;
                break;
            }
        }
        coveredShare_ = W && H ? static_cast<double>(covered) / (static_cast<double>(W) * H) : 0.0;
        return covered ? static_cast<double>(sum) / static_cast<double>(covered) : 0.0;
    }
    // Share of the diagram's pixels that some line crosses (after count()).
    double coveredShare() const { return coveredShare_; }

    // White whose opacity follows the count: up to the median count, the bulk of the lines, it
    // rises to a faint veil; above it, on a logarithmic scale, to nearly opaque where the most
    // lines meet. So where messages concentrate stands out, and the bars stay visible underneath.
    QImage overlay() const {
        QImage img(W, H, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        if (most == 0) return img;
        const int32_t top = std::min(most, HISTOGRAM);
        std::vector<QRgb> shade(top + 1, 0);
        const double med = std::max(1, median);
        const double range = std::log(std::max(static_cast<double>(top) / med, 1.0 + 1e-9));
        // Where most pixels hold a single line, that line stays plainly visible.
        const double low = LOW_ALPHA + LONE_ALPHA / med;
        for (int32_t c = 1; c <= top; ++c) {
            const double a = c <= med ? low * c / med : low + (HIGH_ALPHA - low) * std::log(c / med) / range;
            const int v = static_cast<int>(std::lround(255.0 * std::clamp(a, MIN_ALPHA, HIGH_ALPHA)));
            shade[c] = qRgba(v, v, v, v);  // premultiplied white
        }
        for (int y = 0; y < H; ++y) {
            QRgb* out = reinterpret_cast<QRgb*>(img.scanLine(y));
            const int32_t* row = diff.data() + static_cast<size_t>(y) * W;
            for (int x = 0; x < W; ++x)
                if (row[x] > 0) out[x] = shade[std::min(row[x], top)];
        }
        return img;
    }

    static constexpr double MIN_ALPHA = 0.06, LOW_ALPHA = 0.2, LONE_ALPHA = 0.25, HIGH_ALPHA = 0.9;
    static constexpr int32_t HISTOGRAM = 4096;

private:
    void run(int x, int ya, int yb) {
        ya = std::max(ya, 0);
        yb = std::min(yb, H - 1);
        if (ya > yb) return;
        ++diff[static_cast<size_t>(ya) * W + x];
        --diff[static_cast<size_t>(yb + 1) * W + x];
    }

    int W, H;
    std::vector<int32_t> diff;  // rows 0 .. H of W columns: differences, then counts
    int32_t most = 0, median = 0;
    double coveredShare_ = 0.0;
};

// First position in [from, to) where pred turns false (pred holds on a prefix), searched
// outwards from `from`: cheap when the answer lies close, as the next pixel column's does.
template <class T, class Pred>
size_t gallop(const T* a, size_t from, size_t to, Pred pred) {
    size_t lo = from, step = 1;
    while (lo + step < to && pred(a[lo + step])) {
        lo += step;
        step *= 2;
    }
    if (lo >= to || !pred(a[lo])) return lo;
    const size_t hi = std::min(lo + step, to);
    return std::partition_point(a + lo + 1, a + hi, pred) - a;
}

}  // namespace

// ---- primitives -----------------------------------------------------------------------------

void EventExpl::paintBar(QPainter& p, int x1, int x2, int mid, QRgb rgb, const LaneShape& s) {
    const int a = std::min(x1, x2), b = std::max(x1, x2);
    p.fillRect(QRect(a, mid - s.barUp, b - a + 1, s.barUp + s.barDown + 1), QColor(rgb));
}

void EventExpl::paintMark(QPainter& p, int x2, int bottom, QRgb rgb, const LaneShape& s) {
    p.fillRect(QRect(x2 - 1, bottom - s.markTop, 3, s.markTop - s.markBottom + 1), QColor(rgb));
}

void EventExpl::paintCross(QPainter& p, int x1, int bottom, QRgb rgb, const LaneShape& s) {
    p.setPen(QPen(QColor(rgb), s.crossPen, Qt::SolidLine, Qt::FlatCap));
    const int c = s.crossHalf;
    p.drawLine(x1 - c, bottom - s.markTop, x1 + c, bottom - s.markBottom);
    p.drawLine(x1 - c, bottom - s.markBottom, x1 + c, bottom - s.markTop);
}

void EventExpl::paintLink(QPainter& p, int x1, int y1, int x2, int y2) {
    static const QPen white(QColor(255, 255, 255), 1);
    if (p.pen() != white) p.setPen(white);
    constexpr int LIM = 1 << 20;
    if (std::abs(int64_t(x2)) <= LIM && std::abs(int64_t(y2)) <= LIM) {
        p.drawLine(x1, y1, x2, y2);
        return;
    }
    // Far-off ends: cut the line where it leaves a generous box, so the painter sees sane numbers.
    double ax = x1, ay = y1, bx = x2, by = y2;
    auto cut = [&](double& px, double& py, double qx, double qy) {
        double f = 1.0;
        if (std::abs(px) > LIM) f = std::min(f, (LIM - std::abs(qx)) / std::abs(px - qx));
        if (std::abs(py) > LIM) f = std::min(f, (LIM - std::abs(qy)) / std::abs(py - qy));
        px = qx + (px - qx) * f;
        py = qy + (py - qy) * f;
    };
    cut(bx, by, ax, ay);
    p.drawLine(QLineF(ax, ay, bx, by));
}

// ---- widget ---------------------------------------------------------------------------------

EventExpl::EventExpl(QWidget* parent, const char* name) : QWidget(parent), index_(std::make_unique<DiagramIndex>()) {
    if (name) setObjectName(QString::fromLatin1(name));
    qRegisterMetaType<TFunc*>("TFunc*");  // lets queued connections and spies carry the call
    setMinimumSize(200, 70);
    QPalette pal = QWidget::palette();
    pal.setColor(QPalette::Window, QColor(0, 0, 0));
    setPalette(pal);
    setAutoFillBackground(true);
}

EventExpl::~EventExpl() = default;

void EventExpl::setTrace(TTrace* t, TViewFilter* f) {
    trace = t;
    filter = f;
    index_ = std::make_unique<DiagramIndex>();
    waits_.reset();  // it was found for the previous trace
    Update();
}

void EventExpl::setOpen(bool o) {
    open = o;
    // The trace is about to go: release what was cached for it.
    if (!open) index_ = std::make_unique<DiagramIndex>();
    Update();
}

void EventExpl::setPos(int p) { pos = p; }

void EventExpl::setOffset(int o) {
    offset = o;
    fine = 0;
    Update();
}

void EventExpl::setZoom(double z) {
    zoom = z;
    fine = 0;
    Update();
}

void EventExpl::Update() {
    // Whatever changed, the next paint draws the diagram anew.
    cacheValid = false;
    if (updatesEnabled()) repaint();
}

void EventExpl::setLaneHeight(int h) {
    laneH = clampLaneHeight(h);
    Update();
}

void EventExpl::setLinkDensity(bool on) {
    linkDensity = on;
    Update();
}

int64_t EventExpl::leftEdge() const { return TimeScale(zoom).leftTime(offset, fine); }

void EventExpl::setSelection(const TimeSelection& s) {
    selection = s;
    // Only the shading changes: the drawing underneath comes from the cache.
    if (updatesEnabled()) repaint();
}

void EventExpl::paintEvent(QPaintEvent*) {
    // The diagram is kept in an image, so that paint events that change nothing in it
    // (uncovering, the selection's shading, the toolkit's own repaints) only copy it.
    const qreal dpr = devicePixelRatioF();
    const QSize pixels = size() * dpr;
    // A closed trace's filter may be gone already: only an open one is read.
    const CacheKey key{open,    pos,      offset, fine, zoom, trace, filter, open && filter ? filter->showLinks : 0,
                       width(), height(), laneH};
    if (!cacheValid || cache.size() != pixels || !(key == cacheKey)) {
        if (cache.size() != pixels) cache = QImage(pixels, QImage::Format_RGB32);
        cache.setDevicePixelRatio(dpr);
        QPainter ip(&cache);
        draw(ip, width(), height());
        cacheValid = true;
        cacheKey = key;
    }
    QPainter p(this);
    p.drawImage(0, 0, cache);
    if (open && trace && filter) paintSelection(p, TimeScale(zoom), leftEdge(), width(), height(), selection, true);
}

namespace {

// First record whose (shifted) end reaches `limit`: the binary search over the running maximum
// finds exactly the record at which a walk from the start would stop skipping.
size_t firstEndingAtOrAfter(const DiagramIndex::Proc& e, int64_t shift, int64_t limit) {
    auto it =
        std::partition_point(e.runMax.begin(), e.runMax.end(), [&](int64_t m) { return addSat(m, shift) < limit; });
    return static_cast<size_t>(it - e.runMax.begin());
}

// The records that the lane walk visits in the window [t0, t1]: [lo, hi] with lo <= hi, or false
// when it visits none. The walk stops at the first record ending at or after t1 (visited unless it
// starts after t1), or earlier at a record that ends in the window but starts after t1 (only when
// start > end).
bool visitedRange(const DiagramIndex::Proc& idx, const TFunc* calls, size_t n, int64_t shift, int64_t t0, int64_t t1,
                  size_t& lo, size_t& hi) {
    const size_t i0 = firstEndingAtOrAfter(idx, shift, t0);
    if (i0 >= n) return false;
    const size_t jEnd = firstEndingAtOrAfter(idx, shift, t1);
    size_t endEx = jEnd >= n ? n : (addSat(calls[jEnd].start, shift) > t1 ? jEnd : jEnd + 1);
    for (auto m = std::lower_bound(idx.malformed.begin(), idx.malformed.end(), static_cast<uint32_t>(i0));
         m != idx.malformed.end() && *m < jEnd; ++m) {
        const TFunc& f = calls[*m];
        if (addSat(f.end, shift) >= t0 && addSat(f.start, shift) > t1) {
            endEx = *m;
            break;
        }
    }
    if (endEx <= i0) return false;
    lo = i0;
    hi = endEx - 1;
    return true;
}

}  // namespace

bool EventExpl::window(int W, int64_t& t0, int64_t& t1) const {
    const TimeScale scale(zoom);
    if (!scale.usable()) return false;
    t0 = scale.leftTime(offset, fine);
    t1 = scale.rightTime(t0, W);
    return t1 >= t0;
}

namespace {

// Mean number of messages over the pixels their lines cross above which the links are drawn as a
// density overlay: a line crossed by more than one other on average cannot be followed. Below it
// every link is its own white line, as in the plain drawing.
constexpr double DENSE_OVERLAP = 2.0;
// The same when the lines cross more than this share of the diagram: they would hide the bars.
constexpr double DENSE_COVER = 0.3;

// The filled rectangles of bars and marks: written into the image directly where ImageFill can,
// else painted.
class Fills {
public:
    explicit Fills(QPainter& p) : p_(p), image_(p) {}

    void bar(int x1, int x2, int mid, QRgb rgb) {
        if (!image_.direct()) return EventExpl::paintBar(p_, x1, x2, mid, rgb, shape);
        image_.rect(std::min(x1, x2), mid - shape.barUp, std::max(x1, x2), mid + shape.barDown, rgb);
    }
    void mark(int x2, int bottom, QRgb rgb) {
        if (!image_.direct()) return EventExpl::paintMark(p_, x2, bottom, rgb, shape);
        image_.rect(x2 - 1, bottom - shape.markTop, x2 + 1, bottom - shape.markBottom, rgb);
    }

    LaneShape shape = laneShape(LANE_HEIGHT);

private:
    QPainter& p_;
    ImageFill image_;
};

// What every lane of one redraw shares: the visible window, the lanes, the node shifts of the
// receiving processes and the events filter as masks of the search trees.
struct Frame {
    Frame(QPainter& painter, const TTrace& t, const TViewFilter& fl, const TPalette& pal, DiagramIndex& ix, Window w,
          int height)
        : p(painter), fills(painter), trace(t), filter(fl), palette(pal), index(ix), win(w), H(height) {}
    QPainter& p;
    Fills fills;
    const TTrace& trace;
    const TViewFilter& filter;
    const TPalette& palette;
    DiagramIndex& index;
    Window win;
    int H;
    int columns = 0;  // pixel columns from x = 0 to the x of t1
    bool links = false;
    bool allKinds = true;
    // Shown entries of the events filter as tree mask bits; bit 30 stands for all entries from
    // 30 on and is set only if every one of them is shown.
    uint32_t shownMask = 1u << 30;
    uint32_t anyMask = 1u << 30;  // for pruning: bit 30 may hide shown kinds
    LaneLayout layout;
    std::vector<int64_t> nearShift;
    std::unordered_map<uint32_t, int64_t> farShift;
    // The links are drawn as a density overlay instead of one white line each, when they
    // overlap so much that single lines would only turn the diagram white.
    bool dense = false;

    // Node shift of the receiving process by rank.
    int64_t rankShift(uint32_t rank) const {
        if (rank < nearShift.size()) return nearShift[rank];
        const auto it = farShift.find(rank);
        return it == farShift.end() ? int64_t(0) : it->second;
    }
    // Records of kinds the events filter hides are neither drawn nor clicked, but the walk
    // along a lane still stops at them as it would at any record.
    bool shown(uint32_t kind) const { return allKinds || filter.kindShown(kind); }
};

// One lane of the redraw: its process, search structures and the records the walk visits, [lo, hi].
struct LaneWork {
    const TProcess& proc;
    DiagramIndex::Proc& idx;
    int64_t shift;
    int bottom, mid;
    const TFunc* calls;
    size_t n;
    size_t lo = 0, hi = 0;
};

void prepareShifts(Frame& f) {
    // Once per node: the trace finds a shift by its node count, which takes a pass over the
    // processes.
    std::vector<int64_t> byNode(f.trace.nodes.size());
    for (size_t k = 0; k < byNode.size(); ++k) byNode[k] = f.trace.nodeShift(static_cast<uint32_t>(k));
    auto shiftOf = [&](uint32_t node) { return node < byNode.size() ? byNode[node] : int64_t(0); };
    const int64_t n = f.trace.processCount();
    f.nearShift.assign(f.layout.laneOfRank.size(), 0);
    for (int64_t i = n - 1; i >= 0; --i) {
        const TProcess& q = *f.trace.processes[i];
        if (q.rank < f.nearShift.size())
            f.nearShift[q.rank] = shiftOf(q.nodeIndex);
        else
            f.farShift[q.rank] = shiftOf(q.nodeIndex);
    }
}

void prepareMasks(Frame& f) {
    f.allKinds = f.filter.allKindsShown();
    std::vector<int> flags(TViewFilter::eventCount());
    uint32_t count = 0;
    f.filter.getEventFlags(count, flags.data());
    for (uint32_t k = 0; k < count; ++k) {
        if (k < 30 && flags[k]) f.shownMask |= 1u << k;
        if (k >= 30 && !flags[k]) f.shownMask &= ~(1u << 30);
    }
    f.anyMask = f.shownMask | (1u << 30);
}

// End of a link line: the receiving lane's middle at the receive's end, or where the line
// from the sending call's clipped start s crosses t1 when the receive ends later.
void linkEnd(const Frame& f, int mid, int64_t s, int64_t te, int& ym, int& xe) {
    if (te > f.win.t1) {
        ym = mid + static_cast<int>(std::trunc(static_cast<double>(f.win.t1 - s) * (ym - mid) /
                                               (static_cast<double>(te) - static_cast<double>(s))));
        te = f.win.t1;
    }
    xe = f.win.x(te);
}

// Few records: draw them one by one, as the plain walk does.
void drawPlainLane(Frame& f, const LaneWork& w) {
    for (size_t i = w.lo; i <= w.hi; ++i) {
        const TFunc& c = w.calls[i];
        int64_t s = addSat(c.start, w.shift), e = addSat(c.end, w.shift);
        if (e < f.win.t0 || !f.shown(c.kind)) continue;
        s = std::max(s, f.win.t0);
        e = std::min(e, f.win.t1);
        const QRgb rgb = f.palette.rgbFor(c.kind & ~KIND_UNFINISHED);
        const int x1 = f.win.x(s);
        if (c.kind == CROSS_KIND) {
            EventExpl::paintCross(f.p, x1, w.bottom, rgb, f.fills.shape);
        } else {
            const int x2 = f.win.x(e);
            f.fills.bar(x1, x2, w.mid, rgb);
            if (c.kind & KIND_UNFINISHED) f.fills.mark(x2, w.bottom, rgb);
        }
        if (!f.links || f.dense || w.proc.links.empty()) continue;
        for (const TLink& l : w.proc.linksOf(c)) {
            if (!l.call) continue;
            const int lr = f.layout.laneFor(l.rank);
            if (lr == NO_LANE) continue;
            int ym = laneMiddle(lr, f.H, f.fills.shape.height), xe = 0;
            linkEnd(f, w.mid, s, addSat(l.call->end, f.rankShift(l.rank)), ym, xe);
            EventExpl::paintLink(f.p, x1, w.mid, xe, ym);
        }
    }
}

// Crowded lane, bars: the tree over the records finds the last bar over each pixel column
// (whole blocks that fall into one column at once), then the long bars are folded over the
// columns, highest record first, with a union-find that skips the columns already settled.
// Each run of columns with the same record becomes one bar.
void foldColumns(const Frame& f, const LaneWork& w, std::vector<Prim>& prims) {
    const int columns = f.columns;
    const int64_t t0 = f.win.t0, t1 = f.win.t1;
    std::vector<int64_t> key(columns, -1);  // highest record over each column, -1 none
    struct Span {
        int c1, c2;
        uint32_t key;
    };
    std::vector<Span> multi;

    auto recordBar = [&](size_t i) {
        const TFunc& c = w.calls[i];
        if (addSat(c.end, w.shift) < t0 || c.kind == CROSS_KIND || !f.shown(c.kind)) return;
        const int64_t a = addSat(std::min(c.start, c.end), w.shift), b = addSat(std::max(c.start, c.end), w.shift);
        const int c1 = f.win.x(std::max(a, t0)), c2 = f.win.x(std::min(b, t1));
        if (c1 == c2) {
            if (c1 >= 0 && c1 < columns) key[c1] = std::max<int64_t>(key[c1], static_cast<int64_t>(i));
        } else {
            multi.push_back({std::max(0, c1), std::min(columns - 1, c2), static_cast<uint32_t>(i)});
        }
    };
    auto visitBars = [&](auto&& self, uint32_t node, size_t nb, size_t ne) -> void {
        // node covers blocks [nb, ne), records [r0, r1)
        const size_t r0 = nb * DiagramIndex::BLOCK, r1 = ne * DiagramIndex::BLOCK;
        if (r1 <= w.lo || r0 > w.hi) return;
        const DiagramIndex::Node& nd = w.idx.tree[node];
        if (addSat(nd.maxE, w.shift) < t0 || (nd.mask & f.anyMask & ~CROSS_BIT) == 0) return;
        if (r0 >= w.lo && r1 - 1 <= w.hi && addSat(nd.minE, w.shift) >= t0 && (nd.mask & ~f.shownMask) == 0) {
            const int c = f.win.x(std::max(addSat(nd.minLo, w.shift), t0));
            if (c == f.win.x(std::min(addSat(nd.maxHi, w.shift), t1)) && c >= 0 && c < columns) {
                key[c] = std::max<int64_t>(key[c], static_cast<int64_t>(std::min(r1, w.n) - 1));
                return;
            }
        }
        if (ne - nb == 1) {
            for (size_t i = std::max(r0, w.lo); i < std::min(r1, w.hi + 1); ++i) recordBar(i);
            return;
        }
        const size_t half = (nb + ne) / 2;
        self(self, 2 * node, nb, half);
        self(self, 2 * node + 1, half, ne);
    };
    visitBars(visitBars, 1, 0, w.idx.leaves);

    if (!multi.empty()) {
        std::sort(multi.begin(), multi.end(), [](const Span& a, const Span& b) { return a.key > b.key; });
        std::vector<int> next(columns + 1);  // next column not yet given a long bar
        std::iota(next.begin(), next.end(), 0);
        auto find = [&](int c) {
            int r = c;
            while (next[r] != r) r = next[r];
            while (next[c] != r) {
                int t = next[c];
                next[c] = r;
                c = t;
            }
            return r;
        };
        for (const Span& s : multi) {
            for (int c = find(s.c1); c <= s.c2; c = find(c + 1)) {
                key[c] = std::max<int64_t>(key[c], s.key);
                next[c] = c + 1;
            }
        }
    }
    for (int c = 0; c < columns;) {
        if (key[c] < 0) {
            ++c;
            continue;
        }
        int d = c;
        while (d + 1 < columns && key[d + 1] == key[c]) ++d;
        const uint32_t k = static_cast<uint32_t>(key[c]);
        prims.push_back({k, 0, 0, c, d, 0, 0, f.palette.rgbFor(w.calls[k].kind & ~KIND_UNFINISHED)});
        c = d + 1;
    }
}

// Crowded lane, marks: the unfinished marks and the crosses, from the list of such records.
void collectMarks(const Frame& f, const LaneWork& w, std::vector<Prim>& prims) {
    for (auto it = std::lower_bound(w.idx.specials.begin(), w.idx.specials.end(), static_cast<uint32_t>(w.lo));
         it != w.idx.specials.end() && *it <= w.hi; ++it) {
        const TFunc& c = w.calls[*it];
        if (addSat(c.end, w.shift) < f.win.t0 || !f.shown(c.kind)) continue;
        const QRgb rgb = f.palette.rgbFor(c.kind & ~KIND_UNFINISHED);
        if (c.kind == CROSS_KIND)
            prims.push_back({*it, 0, 1, f.win.x(std::max(addSat(c.start, w.shift), f.win.t0)), 0, 0, 0, rgb});
        else
            prims.push_back({*it, 1, 2, f.win.x(std::min(addSat(c.end, w.shift), f.win.t1)), 0, 0, 0, rgb});
    }
}

// Crowded lane, links: per receiving rank, one line for each distinct pair of start and end
// columns. Where starts and receive ends never decrease, those are runs of entries found by
// galloping; otherwise the tree over the entries folds the blocks that draw one line.
void collectLinks(Frame& f, LaneWork& w, std::vector<Prim>& prims) {
    f.index.buildLinks(w.proc, w.idx);
    const int64_t t0 = f.win.t0, t1 = f.win.t1;
    for (const DiagramIndex::LinkGroup& g : w.idx.groups) {
        const int lr = f.layout.laneFor(g.rank);
        if (lr == NO_LANE) continue;
        const int ymTarget = laneMiddle(lr, f.H, f.fills.shape.height);
        const int64_t tshift = f.rankShift(g.rank);
        const auto pb = std::lower_bound(g.entries.begin(), g.entries.end(), w.lo,
                                         [](const DiagramIndex::LinkEntry& e, size_t v) { return e.index < v; });
        const auto pe = std::upper_bound(g.entries.begin(), g.entries.end(), w.hi,
                                         [](size_t v, const DiagramIndex::LinkEntry& e) { return v < e.index; });
        const size_t kb = pb - g.entries.begin(), ke = pe - g.entries.begin();  // entries [kb, ke)
        if (kb >= ke) continue;
        auto entryLink = [&](size_t k) {
            const DiagramIndex::LinkEntry& en = g.entries[k];
            if (addSat(en.end, w.shift) < t0 || !f.shown(en.kind)) return;
            const int64_t s = std::max(addSat(g.starts[k], w.shift), t0);
            int ym = ymTarget, xe = 0;
            linkEnd(f, w.mid, s, addSat(g.tes[k], tshift), ym, xe);
            prims.push_back({en.index, 2, 3, f.win.x(s), w.mid, xe, ym, 0});
        };
        auto visitLinks = [&](auto&& self, uint32_t node, size_t nb, size_t ne) -> void {
            const size_t r0 = nb * DiagramIndex::BLOCK, r1 = ne * DiagramIndex::BLOCK;  // entries [r0, r1)
            if (r1 <= kb || r0 >= ke) return;
            const DiagramIndex::LinkNode& nd = g.tree[node];
            if (addSat(nd.maxE, w.shift) < t0 || (nd.mask & f.anyMask) == 0) return;
            if (r0 >= kb && r1 <= ke && addSat(nd.minE, w.shift) >= t0 && (nd.mask & ~f.shownMask) == 0 &&
                addSat(nd.maxTe, tshift) <= t1) {
                const int xa = f.win.x(std::max(addSat(nd.minS, w.shift), t0));
                const int xb = f.win.x(std::max(addSat(nd.maxS, w.shift), t0));
                const int xc = f.win.x(addSat(nd.minTe, tshift));
                const int xd = f.win.x(addSat(nd.maxTe, tshift));
                if (xa == xb && xc == xd) {
                    // Every link below draws the same line: the last one stands for all.
                    prims.push_back({g.entries[r1 - 1].index, 2, 3, xa, w.mid, xc, ymTarget, 0});
                    return;
                }
            }
            if (ne - nb == 1) {
                for (size_t k = std::max(r0, kb); k < std::min(r1, ke); ++k) entryLink(k);
                return;
            }
            const size_t half = (nb + ne) / 2;
            self(self, 2 * node, nb, half);
            self(self, 2 * node + 1, half, ne);
        };
        if (!g.monotone || !f.allKinds) {
            visitLinks(visitLinks, 1, 0, g.leaves);
            continue;
        }
        // Runs: the entries of one start column, split by the column of the receive's end.
        // Each run draws one line; its last entry stands for it.
        const DiagramIndex::LinkEntry* E = g.entries.data();
        const int64_t* S = g.starts.data();
        const int64_t* T = g.tes.data();
        size_t u = kb;
        for (; u < ke && addSat(S[u], w.shift) < t0; ++u) entryLink(u);  // cut at the left edge
        while (u < ke) {
            const int c = f.win.x(addSat(S[u], w.shift));
            const size_t q = gallop(S, u, ke, [&](int64_t st) { return f.win.x(addSat(st, w.shift)) <= c; });
            for (size_t v = u; v < q;) {
                const int64_t te = addSat(T[v], tshift);
                if (te > t1) {  // so are all later ones: each gets its own cut line
                    for (; v < q; ++v) entryLink(v);
                    break;
                }
                const int xt = f.win.x(te);
                const size_t nx = gallop(T, v, q, [&](int64_t r) {
                    const int64_t t = addSat(r, tshift);
                    return t <= t1 && f.win.x(t) <= xt;
                });
                prims.push_back({E[nx - 1].index, 2, 3, c, w.mid, xt, ymTarget, 0});
                v = nx;
            }
            u = q;
        }
    }
}

// Every message of a lane as a line for the density: one count per message, so that the
// brightness follows how many messages cross a pixel.
void messageLines(Frame& f, LaneWork& w, LinkDensity& density) {
    if (w.proc.links.empty()) return;
    f.index.buildLinks(w.proc, w.idx);
    const int64_t t0 = f.win.t0;
    for (const DiagramIndex::LinkGroup& g : w.idx.groups) {
        const int lr = f.layout.laneFor(g.rank);
        if (lr == NO_LANE) continue;
        const int ymTarget = laneMiddle(lr, f.H, f.fills.shape.height);
        const int64_t tshift = f.rankShift(g.rank);
        const auto pb = std::lower_bound(g.entries.begin(), g.entries.end(), w.lo,
                                         [](const DiagramIndex::LinkEntry& e, size_t v) { return e.index < v; });
        const auto pe = std::upper_bound(g.entries.begin(), g.entries.end(), w.hi,
                                         [](size_t v, const DiagramIndex::LinkEntry& e) { return v < e.index; });
        for (size_t k = pb - g.entries.begin(), ke = pe - g.entries.begin(); k < ke; ++k) {
            const DiagramIndex::LinkEntry& en = g.entries[k];
            if (addSat(en.end, w.shift) < t0 || !f.shown(en.kind)) continue;
            const int64_t s = std::max(addSat(g.starts[k], w.shift), t0);
            int ym = ymTarget, xe = 0;
            linkEnd(f, w.mid, s, addSat(g.tes[k], tshift), ym, xe);
            density.add(f.win.x(s), w.mid, xe, ym);
        }
    }
}

// A line drawn again later with the same ends leaves the same pixels, so only the last of
// each is kept.
void dropRepeatedLinks(std::vector<Prim>& prims) {
    auto geometry = [](const Prim& q) { return std::tie(q.type, q.a, q.b, q.c, q.d); };
    const auto firstLink = std::partition(prims.begin(), prims.end(), [](const Prim& q) { return q.type != 3; });
    std::sort(firstLink, prims.end(), [&](const Prim& a, const Prim& b) {
        return geometry(a) != geometry(b) ? geometry(a) < geometry(b) : a.key > b.key;
    });
    prims.erase(
        std::unique(firstLink, prims.end(), [&](const Prim& a, const Prim& b) { return geometry(a) == geometry(b); }),
        prims.end());
}

// Crowded lane, painting: everything in record order, links once per distinct line.
void paintPrims(Frame& f, const LaneWork& w, std::vector<Prim>& prims) {
    dropRepeatedLinks(prims);
    std::sort(prims.begin(), prims.end(),
              [](const Prim& a, const Prim& b) { return a.key != b.key ? a.key < b.key : a.sub < b.sub; });
    for (const Prim& q : prims) {
        switch (q.type) {
        case 0: f.fills.bar(q.a, q.b, w.mid, q.rgb); break;
        case 1: EventExpl::paintCross(f.p, q.a, w.bottom, q.rgb, f.fills.shape); break;
        case 2: f.fills.mark(q.a, w.bottom, q.rgb); break;
        default: EventExpl::paintLink(f.p, q.a, q.b, q.c, q.d); break;
        }
    }
}

}  // namespace

// The redraw in named steps: the frame (window, lanes, filter masks), then per lane the records
// it visits, drawn one by one when they are few, or folded onto the pixel columns when there are
// more records than columns (bars, marks, links), then painted.
void EventExpl::draw(QPainter& p, int W, int H) {
    p.fillRect(0, 0, W, H, QColor(0, 0, 0));
    if (!open || !trace || !filter) return;
    int64_t t0, t1;
    if (!window(W, t0, t1)) return;

    Frame f(p, *trace, *filter, palette, *index_, Window{TimeScale(zoom), t0, t1}, H);
    f.fills.shape = laneShape(laneH);
    f.links = filter->showLinks != 0;
    f.layout = walkLanes(*trace, *filter, pos, H, f.links, laneH);
    if (f.links) prepareShifts(f);
    prepareMasks(f);
    f.columns = f.win.x(t1) + 1;

    // The records each lane visits.
    std::vector<LaneWork> lanes;
    lanes.reserve(f.layout.lanes.size());
    for (const Lane& lane : f.layout.lanes) {
        const TProcess& proc = *trace->processes[lane.process];
        if (proc.calls.empty()) continue;
        LaneWork w{proc,
                   index_->of(proc),
                   trace->nodeShift(proc.nodeIndex),
                   lane.bottom,
                   lane.bottom - f.fills.shape.mid,
                   proc.calls.data(),
                   proc.calls.size()};
        if (visitedRange(w.idx, w.calls, w.n, w.shift, t0, t1, w.lo, w.hi)) lanes.push_back(w);
    }
    auto crowded = [&](const LaneWork& w) { return w.hi - w.lo + 1 > static_cast<size_t>(std::max(f.columns, 1)); };

    // Links first: how much the messages' lines overlap decides how they are drawn.
    QImage overlay;
    if (f.links && linkDensity) {
        LinkDensity density(W, H);
        for (LaneWork& w : lanes) messageLines(f, w, density);
        const double overlap = density.count();
        f.dense = overlap > DENSE_OVERLAP || density.coveredShare() > DENSE_COVER;
        if (f.dense) overlay = density.overlay();
    }

    // Then the lanes, bottom up; with every link its own line, those of a crowded lane are
    // painted with its bars.
    for (LaneWork& w : lanes) {
        if (!crowded(w)) {
            drawPlainLane(f, w);
            continue;
        }
        std::vector<Prim> prims;
        foldColumns(f, w, prims);
        collectMarks(f, w, prims);
        if (f.links && !f.dense) collectLinks(f, w, prims);
        paintPrims(f, w, prims);
    }
    if (f.dense) f.p.drawImage(0, 0, overlay);
    if (waits_) waits_->draw(p, *trace, *filter, f.layout, zoom, t0, t1, laneH, W);
    drawMarks(p, f.layout, t0, t1);
}

void EventExpl::setWaitOverlay(std::shared_ptr<const WaitOverlay> waits) {
    waits_ = std::move(waits);
    Update();
}

void EventExpl::setMarks(std::shared_ptr<const TMatchSet> marks) {
    marks_ = std::move(marks);
    marksOf_.clear();
    if (marks_)
        for (const TProcessMatches& m : marks_->byProcess) marksOf_[m.proc] = &m;
    cacheValid = false;
    Update();
}

size_t EventExpl::markCount() const { return marks_ ? marks_->count : 0; }

void EventExpl::setCurrentMark(const CallMark& current) {
    current_ = current;
    cacheValid = false;
    Update();
}

void EventExpl::drawMarks(QPainter& p, const LaneLayout& layout, int64_t t0, int64_t t1) const {
    if (marksOf_.empty() && !current_.proc) return;
    const TimeScale scale(zoom);
    auto column = [&](int64_t t) { return scale.xOf(std::clamp(t, t0, t1), t0); };
    // An outline 3 pixels outside the columns x1 .. x2 and inside the lane's band.
    auto outline = [&](int x1, int x2, int bottom) {
        return QRect(QPoint(x1 - 3, bottom - laneH + std::min(3, laneH / 4)), QPoint(std::max(x1, x2) + 3, bottom - std::min(3, laneH / 4)));
    };
    p.save();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 210, 0), 1));
    int currentBottom = INT_MIN;
    for (const Lane& lane : layout.lanes) {
        const TProcess* proc = trace->processes[lane.process].get();
        if (current_.proc == proc) currentBottom = lane.bottom;
        const auto found = marksOf_.find(proc);
        if (found == marksOf_.end()) continue;
        const TProcessMatches& m = *found->second;
        const std::vector<uint32_t>& pos = m.positions;
        const size_t n = pos.size();
        auto endOf = [&](size_t k) { return TimeScale::addTime(proc->calls[pos[k]].end, m.shift); };
        auto firstFrom = [&](size_t from, int64_t t) {
            return static_cast<size_t>(std::lower_bound(pos.begin() + static_cast<std::ptrdiff_t>(from), pos.end(), t,
                                                        [&](uint32_t q, int64_t v) { return m.startOf(q) < v; }) -
                                       pos.begin());
        };
        size_t k = firstFrom(0, t0);
        if (k > 0 && endOf(k - 1) >= t0) --k;  // the call across the left edge
        // Outlines that would touch are drawn as one.
        int runL = 0, runR = INT_MIN;
        while (k < n && m.startOf(pos[k]) <= t1) {
            const int x1 = column(m.startOf(pos[k]));
            int x2 = column(endOf(k));
            // Further matches starting in the same column: a few are looked at, the rest skipped.
            size_t j = k + 1;
            for (int seen = 0; j < n && column(m.startOf(pos[j])) <= x1 && seen < 8; ++j, ++seen)
                x2 = std::max(x2, column(endOf(j)));
            if (j < n && column(m.startOf(pos[j])) <= x1) j = firstFrom(j, scale.firstTimeAt(x1 + 1, t0));
            if (endOf(k) >= t0) {
                if (runR != INT_MIN && x1 <= runR + 6) {
                    runR = std::max(runR, x2);
                } else {
                    if (runR != INT_MIN) p.drawRect(outline(runL, runR, lane.bottom).adjusted(0, 0, -1, -1));
                    runL = x1;
                    runR = x2;
                }
            }
            k = std::max(j, k + 1);
        }
        if (runR != INT_MIN) p.drawRect(outline(runL, runR, lane.bottom).adjusted(0, 0, -1, -1));
    }
    if (currentBottom != INT_MIN && current_.end >= t0 && current_.start <= t1) {
        p.setPen(QPen(QColor(255, 255, 255), 2));
        p.drawRect(outline(column(current_.start), column(current_.end), currentBottom).adjusted(-1, -1, 0, 0));
    }
    p.restore();
}

QString EventExpl::toolTipAt(QPoint at) {
    unsigned process;
    TFunc* call;
    if (!hitTest(at.x(), at.y(), process, call)) return QString();
    static const TFuncTable table;
    const TProcess& proc = *trace->processes[process];
    const uint32_t kind = call->kind & ~KIND_UNFINISHED;
    QString text = QString::fromStdString(table.nameOf(kind));
    if (call->kind & KIND_UNFINISHED) text += tr(" (unfinished)");
    text += QLatin1Char('\n') + durationText(call->end - call->start, zoom);
    text += QLatin1Char('\n') + QString::fromStdString(locationText(*trace, proc.detailOf(*call).location));
    return text;
}

bool EventExpl::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const QString text = toolTipAt(help->pos());
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text, this);
        return true;
    }
    return QWidget::event(e);
}

bool EventExpl::hitTest(int cx, int cy, unsigned& process, TFunc*& call) {
    if (!open || !trace || !filter) return false;
    int64_t t0, t1;
    if (!window(width(), t0, t1)) return false;
    // The times that fall into the clicked column: a record covers the column exactly when its
    // clipped span reaches into them.
    const TimeScale scale(zoom);
    const int64_t ca = scale.firstTimeAt(cx, t0), cb = scale.lastTimeAt(cx, t0);
    const LaneLayout layout = walkLanes(*trace, *filter, pos, height(), false, laneH);
    for (const Lane& lane : layout.lanes) {
        if (cy < lane.bottom - laneH || cy > lane.bottom) continue;
        TProcess& proc = *trace->processes[lane.process];
        if (proc.calls.empty()) continue;
        DiagramIndex::Proc& idx = index_->of(proc);
        const int64_t shift = trace->nodeShift(proc.nodeIndex);
        size_t lo = 0, hi = 0;
        if (!visitedRange(idx, proc.calls.data(), proc.calls.size(), shift, t0, t1, lo, hi)) continue;
        // Records are drawn in order, so the colour left over a column is that of the last
        // record covering it: search from the last record the drawing visits backwards.
        for (size_t i = hi + 1; i-- > lo;) {
            TFunc& c = proc.calls[i];
            const int64_t e = addSat(c.end, shift);
            if (e < t0 || !filter->kindShown(c.kind)) continue;
            const int64_t s = std::max(addSat(c.start, shift), t0), ec = std::min(e, t1);
            if (std::min(s, ec) <= cb && std::max(s, ec) >= ca) {
                process = lane.process;
                call = &c;
                return true;
            }
        }
    }
    return false;
}

void EventExpl::clickAt(QPoint at) {
    unsigned process;
    TFunc* call;
    if (hitTest(at.x(), at.y(), process, call)) emit signalShowTxt(process, call);
}

void EventExpl::mousePressEvent(QMouseEvent* ev) {
    if (ev->button() != Qt::LeftButton) return;
    clickAt(ev->position().toPoint());
}
